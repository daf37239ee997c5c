// The monitor's scalable icons, compiled in so that the program needs no
// installed file to draw its tray and windows, and written out as a private
// hicolor theme for the desktop services that take icons by name.
//
// Thread rule: any thread. Never throws.
#pragma once

#include <string>

struct MonitorIcon {
  const char* name;  // theme name, "orvane-tray-normal"
  const char* svg;   // the SVG text
};

// Every icon, ended by an entry whose name is null.
extern const MonitorIcon kMonitorIcons[];

// The SVG text of name, or null.
const char* FindMonitorIcon(const char* name);

// Writes the icons as folder/hicolor/scalable/apps/<name>.svg (folders 0700,
// files 0600, each written whole). False when a file could not be written.
bool WriteMonitorIconTheme(const std::string& folder);
