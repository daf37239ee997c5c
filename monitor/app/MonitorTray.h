// The monitor's icon in the desktop's tray, in the form the desktop takes:
// a StatusNotifierItem (through libayatana-appindicator3) when a watcher is
// on the session bus (KDE, GNOME with the AppIndicator extension, Xfce),
// else the toolkit's own tray icon (an XEmbed icon under GTK 3).
//
// Both show one of the tray images (TrayState.h) with a tooltip (the
// indicator's title) and the same menu: "&View Activity Monitor",
// "Configure", "Exit". A click opens the menu; "&View Activity Monitor" is
// also the indicator's secondary activation and the icon's double click.
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "monitor/app/TrayState.h"

class MonitorTray {
 public:
  struct Actions {
    std::function<void()> viewActivityMonitor;
    std::function<void()> configure;
    std::function<void()> exit;
  };

  virtual ~MonitorTray() = default;
  // Shows image with tooltip; false when the desktop refused it.
  virtual bool SetIcon(TrayImage image, const std::string& tooltip) = 0;
  // "indicator" or "taskbaricon".
  virtual const char* Kind() const = 0;

  // The tray for this desktop. iconFolder holds the hicolor theme with the
  // tray images (the indicator names them; the icon reads them).
  static std::unique_ptr<MonitorTray> Create(const std::string& iconFolder, Actions actions);

  // True when a StatusNotifierWatcher owns its name on the session bus.
  static bool IsWatcherPresent();
};

// The theme name of a tray image ("orvane-tray-normal", ...).
const char* TrayImageName(TrayImage image);
