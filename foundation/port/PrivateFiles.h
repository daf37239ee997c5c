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

#include <cstdio>
#include <string>
#include <vector>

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

// ---- The service's own files ------------------------------------------------
// What the service keeps in its cache, data and state folders (decrypted
// copies, databases that list every name of a disk, logs) is its account's
// alone, whatever the umask it was started with.

// Sets the process umask to 077, so that every file and folder made from now
// on, by our code or a library's, is private unless made with an explicit
// wider mode. Process-wide: call once at start, before any thread exists.
void KeepNewFilesPrivate();

// fopen for the program's own files: mode is fopen's ("r", "w", "a", "+",
// "x" for exclusive creation, "b" is ignored). A file it creates is made
// with mode 0600; an existing regular file of this user that group or others
// may reach is tightened to its owner's bits when opened for writing. A link
// at path is followed as fopen follows it (the folders these files live in
// are private; tests put a link to /dev/full there), and anything but a
// regular file it reaches keeps its mode. Null with errno on failure; the
// caller fcloses the stream.
FILE* OpenPrivateStream(const char* path, const char* mode);

// Takes group and other rights away from root and everything below it that
// this user owns: a folder of older files made before they were kept
// private. Symbolic links are never followed or changed, other file systems
// mounted below (a drive's mount point) and folders owned by another account
// are not entered, and the entries named in leaveAlone (full paths, as root
// is spelled, with no trailing '/') are neither changed nor entered. The
// root itself keeps the group and other bits in rootKeeps (for example 011
// so that others may still pass through it to a shared file below); it must
// be a real folder of this user (a link there is not followed: false with
// ELOOP or ENOTDIR; another account's folder: EPERM).
// Returns false with errno when root cannot be opened; entries that cannot be
// read or changed are skipped. changed, when given, receives the number of
// entries tightened. Safe to call from any thread; never throws.
bool TightenPrivateTree(const std::string& root, const std::vector<std::string>& leaveAlone = {},
                        unsigned rootKeeps = 0, int* changed = nullptr);

}  // namespace port
