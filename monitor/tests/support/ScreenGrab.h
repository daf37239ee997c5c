// The window tests' screenshots, read straight from the X server.
#pragma once

#include <string>
#include <vector>

namespace guitest {

// Writes the whole screen of the X display `display` (":3"; empty: the
// process's DISPLAY) to `path` as a PNG with the fastest compression; false
// when the display, its image or the file could not be had.
bool SaveScreen(const std::string& display, const std::string& path);

// The whole screen of `display` as screenshots/<name>.png in the test's
// folder (made when missing), where a failing window test's pictures are
// looked for; the file's path.
std::string SaveScreenshot(const std::string& display, const std::string& name);

// The display ":3" of a desktop's environment lines ("DISPLAY=:3", ...);
// empty when none names one.
std::string DisplayOf(const std::vector<std::string>& environment);

}  // namespace guitest
