/*
 * Maps a state to its emblem name; None, like a value outside the enumeration, leaves the switch
 * and gives null.
 */
#include "shellext/core/SyncOverlayStatus.h"

const char* SyncOverlayEmblem(SyncOverlayStatus status) {
  switch (status) {
    case SyncOverlayStatus::Synced:
      return "orvane-synced";
    case SyncOverlayStatus::InProgress:
      return "orvane-syncing";
    case SyncOverlayStatus::Conflicted:
      return "orvane-conflict";
    case SyncOverlayStatus::None:
      break;
  }
  return nullptr;
}
