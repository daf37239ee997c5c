// What the tray shows for each state of the monitor, and the rule that keeps
// it from redrawing what it already shows.
//
// States: 1 normal, 2 error pending, 3 active (two frames in turn), 4
// offline, 5 connecting; any other value shows as normal.
//
// Thread rule: GUI thread only (the tray follows the think pass). Never
// throws.
#pragma once

#include <string>

// The images the tray can show.
enum class TrayImage { kNormal, kError, kActive0, kActive1, kOffline, kConnecting };

struct TrayLook {
  TrayImage image = TrayImage::kNormal;
  std::string tooltip;
};

class TrayStateTracker {
 public:
  // The look to show for state, or false when the tray already shows it
  // (the same state again, except the busy animation, which steps on each
  // call). The first busy call shows frame 0.
  bool Next(int state, TrayLook& look);

  int state() const { return state_; }

 private:
  int state_ = 0;
  int frame_ = -1;
};
