// One running instance per lock file: an exclusive flock(2) on a file, held
// for as long as the object holds it. The kernel drops the lock with the
// process, so a crashed instance never blocks the next start (unlike a file
// whose mere presence is the lock).
//
// Thread rule: one object belongs to one thread at a time. Never throws.
#pragma once

#include <string>

namespace port {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Opens path (created with mode 0600 when missing; a symbolic link there is
  // refused, never followed) and takes the lock without waiting. False when
  // another open of the file holds it (errno EWOULDBLOCK) or the file cannot
  // be opened (errno of the open). A held lock is released first.
  bool TryAcquire(const std::string& path);

  // Releases the lock; the file stays. A no-op when none is held.
  void Release();

  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace port
