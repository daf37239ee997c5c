// RestoreFileList: what one restore from a backup vault writes back, as the
// owner of the vault hands it to the vault's manager: one entry per file or
// folder chosen in a backup, with the place it goes to, and the options of
// the whole restore.
//
// Ownership: the list owns its entries; a restore operation owns the list
// from the moment it is queued. Thread rule: one thread at a time (the
// owner while it fills the list, then the manager's worker thread).
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

// Options of a restore (restoreOptions).
// Bits 1 and 2 together: the files' metadata streams are not written. The
// restore sets them itself after the file system refused a stored stream,
// for the rest of that restore.
inline constexpr int kRestoreOptionNoMetadata = 3;
// An existing local file is left as it is.
inline constexpr int kRestoreOptionDoNotOverwrite = 4;

struct RestoreFileInfo : TamberListLinks<RestoreFileInfo> {
  // Where the item was backed up from: its folder and, for a file, its name;
  // for a folder, remotePath is the folder itself.
  CStr remotePath;
  CStr remoteFileName;
  // Where it goes: the local folder and, for a file, the local name; for a
  // folder, localPath is the folder itself.
  CStr localPath;
  CStr localFileName;
  // For a vault restore the low 32 bits carry the backup id to restore from.
  int64 lastModified = 0;
  bool hasResourceFork = false;
  bool isLocalRestore = false;
  bool isDir = false;
  int64 fileSize = 0;

  int32 BackupID() const { return static_cast<int32>(static_cast<uint32>(lastModified & 0xFFFFFFFF)); }
};

class RestoreFileList : public TamberList<RestoreFileInfo> {
 public:
  RestoreFileList() = default;
  ~RestoreFileList() override { RemoveAll(true); }

  int restoreOptions = 0;
};
