// Files that must be this user's alone although they live under a folder
// that every user can write to (the system's temporary folder): a private
// folder of this user, and files in it that are never reached through a
// symbolic link someone else planted.
//
// A downloaded program is the typical case: another local user must neither
// swap the file between the check and its use, nor make our download
// overwrite a file of their choosing through a link.
//
// Every function may be called from any thread; none throws. Failures are
// reported by the result with errno set.
#pragma once

#include "foundation/port/TamberPort.h"

namespace port {

// Makes path a folder that only this user can enter: creates it with mode
// 0700 when missing; an existing entry must be a real folder (a symbolic
// link is refused, never followed: ELOOP or ENOTDIR) owned by the effective
// user (else EPERM), and its mode is set to 0700. The parent must exist.
bool EnsurePrivateDirectory(const char* path);

// Creates a new file for writing with mode 0600. Never opens an existing
// entry (EEXIST) and never follows a link at path. The caller closes the
// handle (CloseFileHandle).
FileHandle CreatePrivateFile(const char* path);

// Opens an existing file for reading only when it is a regular file owned by
// the effective user; a link at path is not followed (ELOOP), anything else
// is refused with EPERM. The caller closes the handle.
FileHandle OpenOwnedFileForReading(const char* path);

// Closes a handle of the two functions above; false when close fails
// (written data may then be lost).
bool CloseFileHandle(FileHandle h);

}  // namespace port
