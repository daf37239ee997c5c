// The sync state of a local path as the file manager marks it: one state,
// one emblem.
#pragma once

enum class SyncOverlayStatus : int {
  InProgress = 0,
  Synced = 1,
  Conflicted = 2,
  None = 3,
};

// The emblem name of a state ("orvane-synced", ...), found by the icon theme
// as "emblem-<name>"; null for None.
const char* SyncOverlayEmblem(SyncOverlayStatus status);
