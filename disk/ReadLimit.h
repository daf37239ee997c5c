// The bound a streamed read of outside bytes puts on what it keeps.
//
// A store, or a file another program left, can hand over any number of
// bytes. A reader that gathers them in memory stops at the largest object
// its format allows, before the bytes are kept: a hostile or damaged store
// then gets a clear error, not a buffer that grows until an int length
// wraps. Callers: the chunk downloads of a restore and of the client-side
// clean-up, the restore's local chunk files, the key file "0.key".
//
// Failures: 49 "xFileTooLarge" "<what> is larger than its format allows
// (more than <limit> bytes)". 49 counts as fatal, so retry loops stop at
// once: another attempt would read the same object. Thread rule: none kept.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"

// Throws 49 when size is above limit.
inline void CheckReadLimit(int64 size, int64 limit, const char* what) {
  if (size > limit) {
    OV_THROW_FORMAT(xFileTooLarge, "%s is larger than its format allows (more than %I64d bytes)", what, limit);
  }
}

// Appends length bytes (nothing for length 0 or below) to buffer when the
// result stays within limit (at most CStr::kMaxLength); else throws 49 and
// buffer keeps what it had.
inline void AppendWithinReadLimit(CStr& buffer, const char* data, int length, int64 limit, const char* what) {
  if (length <= 0) return;
  CheckReadLimit(static_cast<int64>(buffer.Len()) + length, limit, what);
  buffer.AppendBytes(data, length);
}
