// RestoreFileList: the files to bring back from an online disk, each with
// the place it lies on the disk and the place it is to go, and the options
// of the whole restore. The monitor's restore dialogs send it as the
// "rfList" parameter of the restore calls; the block restore of a backup
// vault reads it, the file-by-file restore (RestoreTask) reads it, and the
// sync engine builds one for the downloads of a pass.
//
// Its XML text (SerializeTo / DeserializeFrom) is the value of "rfList":
//   <restoreFileList defaultOwner='..' restoreOptions='..'>
//     <restoreFiles><file remotePath='<index>' remoteFileName='..'
//       localPath='<index>' localFileName='..' lastModified='..'
//       hasResourceFork='0|1' isLocalRestore='0|1' isDir='0|1'
//       fileSize='..' /> ...</restoreFiles>
//     <strings><s>directory text</s> ...</strings>
//   </restoreFileList>
// Directory texts are written once in the string table and named by their
// index.
//
// The text comes from outside the service, so the reader takes a list only
// when every entry is sound (see IsSafeLocalName, IsSafeDirectoryPath): a
// name that could climb out of its folder or a string index out of the
// table fails the whole list with 10 and nothing of it is kept.
//
// Ownership: the list owns its entries; a restore owns the list from the
// moment it is handed over. Thread rule: one thread at a time (the owner
// while it fills the list, then the restore's thread).
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "rpc/TXRSerializable.h"

class RestoreSyncClient;
class TXMLElement;

// Options of a restore (restoreOptions).
// Bits 1 and 2 together: the files' metadata streams are not written. The
// block restore sets them itself after the file system refused a stored
// stream, for the rest of that restore.
inline constexpr int kRestoreOptionNoMetadata = 3;
// An existing target is left as it is.
inline constexpr int kRestoreOptionDoNotOverwrite = 4;

struct RestoreFileInfo : TamberListLinks<RestoreFileInfo> {
  // Where the item lies: its directory (ending with '/'; "/" for the top)
  // and, for a file, its name; for a directory remotePath is the whole
  // directory and remoteFileName is empty.
  CStr remotePath;
  CStr remoteFileName;
  // Where it goes: the target directory (ending with its separator) and,
  // for a file, the target name; for a directory localPath is the whole
  // directory and localFileName is empty.
  CStr localPath;
  CStr localFileName;
  // Unix seconds of the file's modification (below 1: none given). For a
  // restore from a backup vault the low 32 bits carry the backup id instead.
  int64 lastModified = 0;
  // The file has an AppleDouble companion "._name" restored with it.
  bool hasResourceFork = false;
  // True: the target is a local path; false: another place on the same disk.
  bool isLocalRestore = true;
  bool isDir = false;
  int64 fileSize = 0;
  // The sync job that asked for the file (null for a restore the user
  // started); not part of the XML text.
  RestoreSyncClient* syncJob = nullptr;
  // For a sync entry: an existing local file goes to a conflict name first.
  int moveExistingToConflict = 0;
  // A number the restore dialogs use to take entries out again.
  int tag = 0;

  int32 BackupID() const { return static_cast<int32>(static_cast<uint32>(lastModified & 0xFFFFFFFF)); }
};

// True when name may become the name of a local file inside a target
// folder: not "", "." or "..", and no '/' or NUL byte (length is the
// name's whole length, so an embedded NUL is seen).
bool IsSafeLocalName(const char* name, int length);
inline bool IsSafeLocalName(const CStr& name) { return IsSafeLocalName(name, name.Len()); }
// True when path names a directory by an absolute path whose every part is
// a safe name: a name joined to it cannot end up anywhere but below it.
// Empty parts (doubled or trailing '/') are allowed.
bool IsSafeDirectoryPath(const CStr& path);

class RestoreFileList : public TamberList<RestoreFileInfo>, public TXRDirectlySerializable {
 public:
  RestoreFileList() = default;
  ~RestoreFileList() override { RemoveAll(true); }
  RestoreFileList(const RestoreFileList&) = delete;
  RestoreFileList& operator=(const RestoreFileList&) = delete;

  // Appends one entry. For a directory both whole paths become the entry's
  // paths and the names stay empty. For a file each path is split at its
  // last separator ('/' when the path starts with '/', else '\'); the
  // directory keeps the separator, and a path without one gives "/" and the
  // whole path as name. fileSize is added to totalSize. Returns the entry
  // (owned by the list).
  RestoreFileInfo* AddFile(const char* remotePath, const char* localPath, bool isDir, bool hasResourceFork,
                           int64 lastModified, bool isLocalRestore, int64 fileSize,
                           RestoreSyncClient* syncJob = nullptr, int moveExistingToConflict = 0, int tag = 0);
  // Removes the entries with tag and their sizes from totalSize.
  void RemoveFilesWithTag(int tag);
  // Every bit of mask is set in restoreOptions.
  bool HasOptions(int mask) const { return (restoreOptions & mask) == mask; }
  // Orders the entries by target directory, then target name (bytes), and
  // drops every entry whose target equals the one kept before it.
  void SortAndRemoveDuplicates();

  // The value text of "rfList" (appended to out).
  void SerializeTo(CStr& out) const override;
  // Appends the entries of the "restoreFileList" child of element (a value
  // element). Throws 10 xXMLParseFailed "Expected restoreFileList", "Unable
  // to find files", "Unable to find strings", "String index out of range:
  // %d", "Unsafe name in restore list: %s"; the list is then unchanged.
  void DeserializeFrom(const TXMLElement* element) override;
  // Deletes every entry; totalSize back to 0.
  void Clear();

  CStr defaultOwner;
  int restoreOptions = 0;
  int64 totalSize = 0;
};
