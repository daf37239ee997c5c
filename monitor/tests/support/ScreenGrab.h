// The window tests' screenshots, read straight from the X server.
#pragma once

#include <string>

namespace guitest {

// Writes the whole screen of the X display `display` (":3"; empty: the
// process's DISPLAY) to `path` as a PNG with the fastest compression; false
// when the display, its image or the file could not be had.
bool SaveScreen(const std::string& display, const std::string& path);

}  // namespace guitest
