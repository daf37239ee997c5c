// Descriptor-level pieces that the port layer's POSIX implementation files
// share; included by those files only, never above the port layer.
#pragma once

#include <cerrno>

namespace port {

// Keeps errno across clean-up calls, so that callers see the failure that
// mattered and not the close() after it.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

// Opens name (relative to the folder dirfd, or AT_FDCWD) for reading only
// when it is a regular file owned by the effective user. A link at name is
// never followed (ELOOP) and anything else is refused with EPERM, checked on
// the opened descriptor so the entry cannot be swapped after the check.
// Returns the descriptor, which the caller closes, or -1 with errno set.
// Safe for concurrent use.
int OpenOwnedFileAt(int dirfd, const char* name);

}  // namespace port
