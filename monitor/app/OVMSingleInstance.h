// One desktop monitor per user: the toolkit's instance checker
// ".orvaneinstance" in the user's run-time folder, a Unix socket beside it on
// which a second monitor tells the first to show itself, and the presence
// lock that tells the sync engine and the file-manager extension that a
// monitor runs. All three go with the process, so a crashed monitor blocks no
// later start.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <memory>
#include <string>

#include "foundation/port/PresenceLock.h"

class wxSingleInstanceChecker;

class OVMSingleInstance {
 public:
  // Takes the checker, listens for a second monitor (first instance only)
  // and holds the presence lock, all in the run-time folder
  // ($XDG_RUNTIME_DIR/orvane), created 0700 when missing.
  explicit OVMSingleInstance(const char* name);
  ~OVMSingleInstance();
  OVMSingleInstance(const OVMSingleInstance&) = delete;
  OVMSingleInstance& operator=(const OVMSingleInstance&) = delete;

  // True when another monitor of this user took the checker first.
  bool IsAnotherRunning() const;
  // Tells the running monitor to show itself, then waits milliseconds (the
  // running one looks once per think pass).
  void SignalFirstInstance(int milliseconds);
  // True once for each second monitor that signalled since the last call.
  bool IsSignalled();

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string socketPath_;
  std::unique_ptr<wxSingleInstanceChecker> checker_;
  int listener_ = -1;
  port::SharedPresenceLock presence_;
};
