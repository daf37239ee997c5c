// IconOverlayBase: the emblem decision for one path. No emblem when the
// service switched overlays off, when the path is not an absolute local
// path, when this user's desktop monitor is not running (the open database
// is closed then), or when the path lies on a network or the program's own
// mount; otherwise the state the sync databases give (SyncStatusHelper).
//
// Thread rule: one thread at a time (the module's worker owns it). GetStatus
// never throws: a lookup failure is reported to the debug output and gives
// no emblem.
#pragma once

#include <string>

#include "shellext/core/MountRules.h"
#include "shellext/core/ServiceSwitches.h"
#include "shellext/core/SyncStatusHelper.h"

class IconOverlayBase {
 public:
  IconOverlayBase(const ServiceSwitches& switches, const MountRules& mounts, SyncStatusHelper::Clock clock = {});

  SyncOverlayStatus GetStatus(const char* path);

  // The idle tick of the helper.
  void OnIdleTimer() { helper.OnIdleTimer(); }

  SyncStatusHelper& Helper() { return helper; }

 private:
  const ServiceSwitches& switches;
  const MountRules& mounts;
  SyncStatusHelper helper;
};
