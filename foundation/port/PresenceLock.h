// Whether a program of an account is running, told by a lock that the
// program holds shared on a file in that account's run-time folder for as
// long as it runs. Others learn of it by trying to lock the file exclusively
// without waiting: refused means someone holds it. The kernel drops the lock
// with the holding process, so a crashed program never looks alive (unlike a
// file whose mere presence would be the sign), and any number of instances
// may hold it at once.
//
// Thread rule: a SharedPresenceLock belongs to one thread at a time; the free
// functions may be called from any thread. Nothing here throws.
#pragma once

#include <string>

#include "foundation/TamberTypes.h"

namespace port {

// The folder of this program's run-time files of account uid, without a
// trailing '/'. For the effective user "$XDG_RUNTIME_DIR/orvane" when that
// is an absolute path, else "/run/orvane" for root and
// "/run/user/<uid>/orvane" for others; for any other account
// "/run/user/<uid>/orvane" ("/run/orvane" for root), where its login session
// keeps it.
std::string RuntimeDirectoryOf(uint32 uid);

class SharedPresenceLock {
 public:
  SharedPresenceLock() = default;
  ~SharedPresenceLock();
  SharedPresenceLock(const SharedPresenceLock&) = delete;
  SharedPresenceLock& operator=(const SharedPresenceLock&) = delete;

  // Takes a shared lock on path, creating the file (mode 0600) and its
  // folder (mode 0700) when missing; a symbolic link at path is refused,
  // never followed. A probe holds the file exclusively only between two
  // system calls, so a refused attempt is retried for up to a second. False,
  // with errno set, when the file cannot be opened or locked. A held lock is
  // released first.
  bool Hold(const std::string& path);
  // Releases the lock; the file stays. A no-op when none is held.
  void Release();
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when another open of path holds a lock on it. False when the path
// does not exist, is a symbolic link or not a regular file, or nobody holds
// it. The file is never created, and its exclusive lock is let go at once.
bool IsPresenceLockHeld(const std::string& path);

}  // namespace port
