// The portable helpers: the platform number and the path separators that go
// with it, the per-platform hooks the engines call without asking which
// platform they run on, byte order of 64-bit numbers, a few file functions on
// UTF-8 paths, the host name, a case-insensitive substring search, the test
// whether a folder lies on a case-sensitive file system, and the OpenSSL
// thread-lock set-up of the process entry.
//
// Platform numbers travel with stored backups and over the manager's
// interface: 0 Windows, 1 macOS, 2 Linux (this build). Platforms 1 and 2 use
// '/' in local paths, Windows '\'.
//
// Every function may be called from any thread and none throws.
#pragma once

#include <cstdio>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/PlatformHooks.h"

// ---- Platform and paths -----------------------------------------------------
// GetPlatformId, GetMacVersion and the per-platform hooks are in
// foundation/port/PlatformHooks.h, included here.

// '/' for platforms 1 and 2, '\' for every other number.
char PathSeparatorForPlatform(int platform);
int BoolToInt(bool value);
// '/' when slash, '\' otherwise.
char PathSeparatorFor(bool slash);
// Tells '/' paths (online-disk paths, and local paths here) from Windows
// paths: true for a null or empty path, for a path that starts with '/' (a
// local name here may hold '\'), for a path whose second character is '/',
// and for a path whose second character is not ':' and which holds no '\';
// false for drive paths and other paths with backslashes.
bool IsSlashStylePath(const char* path);

// ---- Numbers and text -----------------------------------------------------------

// A 64-bit big-endian value in host order.
uint64 NetworkToHost64(uint64 value);
// The first place in text where pattern occurs, ASCII case ignored; null
// when text is null or empty or shorter than pattern; text itself when
// pattern is empty. The result points into text.
const char* FindNoCase(const char* text, const char* pattern);
// This computer's name; "" when it cannot be read.
CStr GetHostName();

// ---- Files -----------------------------------------------------------------

// The size of the file in bytes; -1 when it cannot be read.
int64 GetFileSizeUTF8(const char* path);
// True when the file exists but cannot be opened for appending (on this
// platform: no write permission, or a folder); false for a missing file.
bool IsFileLocked(const char* path);
// Sets the last-write and last-access times (Unix seconds); true on success.
bool SetFileModTimeUTF8(const char* path, int64 mtime);
// Whether names in directory that differ only in letter case are different
// files. Probes with two one-byte files ".<n>.aBa.$$$cs-test$$$" and
// ".<n>.AbA.$$$cs-test$$$" (n the first number for which neither exists),
// created only where no file of that name is (an existing file or link is
// never opened), and removes them again. A folder that cannot be written to
// gives false. The answer is kept per path text for the life of the process
// and never tested again.
bool IsCaseSensitiveFileSystem(const char* directory);

// ---- OpenSSL thread locks -----------------------------------------------------
//
// The process entry calls InitOpenSSLThreadLocks before any thread uses
// OpenSSL and CleanupOpenSSLThreadLocks after the other threads have ended.
// The OpenSSL this program links (3.x) guards its own state and ignores
// locking callbacks, so there is no lock table: all three calls do nothing,
// and the two set-up calls always succeed.

bool InitOpenSSLThreadLocks();
void OpenSSLLockingCallback(int mode, int n, const char* file, int line);
bool CleanupOpenSSLThreadLocks();
