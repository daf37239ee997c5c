// Small secrets that belong to this installation (the machine-key suffix, the
// key of protected data) kept in files of their own in the program's data
// folder, readable by their owner alone.
#pragma once

#include <cstddef>
#include <string>

namespace port {

// The secret of `size` bytes (1 to 256) kept as lower-case hexadecimal text
// in directory/name; when there is no such file yet, one is made from fresh
// bytes of the system's random generator.
//
// The folder and any missing parents are created with mode 0700. A new file
// is written with mode 0600 under a temporary name and linked into place, so
// that of two processes starting at once both end up with the same secret
// and nobody ever reads a half-written file. A symbolic link standing at the
// file's place is never followed (ELOOP); a file that is not a regular file
// owned by this user (EPERM), or whose text is not 2 * size hexadecimal
// digits with an optional line feed (EINVAL), is refused and left as it is:
// it may be the only copy of a key that protects stored data.
//
// True with the bytes in secret; false with errno set otherwise (secret is
// then unchanged). Safe for concurrent use; never throws.
bool LoadOrCreateSecretFile(const std::string& directory, const char* name, size_t size,
                            std::string& secret);

}  // namespace port
