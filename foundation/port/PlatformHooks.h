// The platform number and the small per-platform hooks that the backup, sync
// and restore engines call without asking which platform they run on.
//
// Platform numbers travel with stored backups and over the manager's
// interface: 0 Windows, 1 macOS, 2 Linux (this build). Every function may be
// called from any thread and none throws.
#pragma once

#include <string>

class IRestoreCallback;

// The platform number of this build: 2.
int GetPlatformId();
// The macOS version the manager reports ("mgr.GetMacVersion"): always 0 here.
int GetMacVersion();

// Called after a restored file has been moved into place. The restore itself
// has applied the file's data and metadata: nothing is left to do here.
void FinishRestoredFile(const char* path, IRestoreCallback& source);
// Extra per-file data of the legacy backup: none on this platform (data null,
// length 0).
void GetPlatformExtraData(const char* path, char*& data, int& length);
// The effective user and group of this process (the owner of sync jobs).
void GetProcessUserIds(int& uid, int& gid);
// The owner and group of a path (links followed); both -1 when it cannot be
// read.
void GetPathOwnerIds(const char* path, int& uid, int& gid);
// Receives the text of every reported error; the service writes its own
// system-log entries, so nothing more happens here.
void PlatformErrorSink(const char* text);
// Marks a folder when sync starts (on) and stops on it; no mark is needed
// here. Always true.
bool MarkSyncFolder(const char* path, bool on);

namespace port {
// This computer's host name as the system reports it; "" when it cannot be
// read.
std::string HostName();
}  // namespace port
