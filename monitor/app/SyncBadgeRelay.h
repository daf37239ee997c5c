// SyncBadgeRelay: passes the service's "the emblem of this path may have
// changed" events (fileSync, refreshSyncFolderIcon) to the file-manager
// extension as the session-bus signal Changed(ay path) of interface
// "org.orvane.SyncBadge1" on object "/org/orvane/SyncBadge". The path goes
// as bytes, not as text: a local file name need not be UTF-8.
//
// Thread rule: any thread; one connection to the session bus, made at the
// first event and kept. Nothing throws: without a session bus the events
// are dropped (the file manager then redraws on its own refreshes).
#pragma once

#include <mutex>

typedef struct _GDBusConnection GDBusConnection;

class SyncBadgeRelay {
 public:
  static constexpr const char* kObjectPath = "/org/orvane/SyncBadge";
  static constexpr const char* kInterface = "org.orvane.SyncBadge1";
  static constexpr const char* kSignal = "Changed";

  SyncBadgeRelay() = default;
  ~SyncBadgeRelay();
  SyncBadgeRelay(const SyncBadgeRelay&) = delete;
  SyncBadgeRelay& operator=(const SyncBadgeRelay&) = delete;

  // The monitor's one relay, alive until the process ends.
  static SyncBadgeRelay& ForMonitor();

  // Emits Changed(path) for a non-empty path. False when it could not be
  // sent.
  bool PathChanged(const char* path);

 private:
  std::mutex lock;
  GDBusConnection* bus = nullptr;
  bool connectTried = false;
};
