// OrvaneAdv: the online disk of the "2.0" storage format (AdvObjectName.h
// tells the object layout).
//
// A file's content is written once, under a new marker, as a new data
// object; a new pointer object then names it and the old pointer and data
// go (or the old data stays as the archived version). A reader therefore
// never sees half a file. A move or rename of a file or a whole tree
// rewrites one pointer; copies are made inside the storage. Wherever a
// pointer is replaced, the new one is written before the old one is
// deleted, so a crash between the two leaves a second name for a while,
// never a lost file; the listing shows a pointer and its stale twin (same
// marker, same name) as one entry.
//
// The class is abstract: the storage bindings (OrvaneS3<OrvaneAdv>,
// OrvaneNX<OrvaneAdv>; the final classes OrvaneAdvS3 and OrvaneAdvNX) own
// the requests and configure the disk.
//
// Thread rule: every operation may run on several threads at once; state
// lives in the bucket and in the caches, which lock themselves. Two clients
// writing one path at once both keep their file: the next listing leaves
// the newest under the name and renames the other to name-marker.
//
// Failures: OVException with the operation's location added. Codes of this
// format: 13 xInvalidFilename, 18 xFileExists, 19 xFileNotFound, 84
// xParentDirectoryNotFound "Missing parent directory for: %s", 85
// xMissingMarker "Missing marker for: %s", 86 xInvalidPath, 89
// xAssertFailed, 97 xAccessDenied, 121 xInvalidMarker, and those of the
// storage, the helper server, the caches and the key file.
#pragma once

#include "disk/OrvaneBulk.h"
#include "disk/formats/AdvObjectName.h"
#include "disk/formats/IConverterDestination.h"
#include "foundation/strings/TamberStringArray.h"

class OrvaneAdv : public OrvaneBulk, public IConverterDestination, public AdvObjectLayout {
 public:
  using AdvObjectLayout::DecryptName;

  OrvaneAdv();
  ~OrvaneAdv() override;

  // ---- Directories and attributes ------------------------------------------------------

  // One directory whose parent exists (nothing for an existing one). Throws
  // 89 "path && path[0] != '\0'" for an empty path, 86 "Create Directory -
  // invalid path: %s" without '/', 18 where a file is, 97, storage codes.
  void CreateDirectoryW(const char* path, int logID) override;
  // Replaces the attribute string (nothing when it is the same); the entry
  // keeps its marker and data. Throws 19 "Path: %s", 97, storage codes.
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;

  // ---- Network operations of the base --------------------------------------------------------

  // New data object under a new marker (*etag receives the marker), new
  // pointer with "md5" of the plain data, then the old pointer and data go
  // (the old data may become the archived version). Delta and resumed
  // uploads go through the helper server when the base allows them. Throws
  // 18 "Can't overwrite existing directory with a file of the same name: %s".
  void NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData, void* context,
                        ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                        BackupJobConfig* jobConfig) override;
  // Archives the file when the policy says so, else deletes its data; then
  // its pointer.
  void NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) override;
  void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) override;
  // A move to a new path rewrites one pointer; a copy, or a move onto an
  // existing directory (a merge), walks the tree. Throws 18 "Can't overwrite
  // file %s with directory %s", 86 for a destination at or below the source.
  void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                ActiveOperation* operation, int logID) override;
  // A file at destination is deleted (or archived) first. A move rewrites
  // the pointer; a copy is made inside the storage. Throws 18 "Can't
  // overwrite directory %s with file %s".
  bool NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                           int logID) override;
  const char* GetMetadataPrefix() override = 0;
  // Checks and repairs the bucket (AdvConsistencyCheck.h tells how);
  // "/lost and found" receives what has no place. Throws 83 and storage
  // codes; a cancelled check returns without repairs.
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override;

  // ---- Slots of the bulk layer ---------------------------------------------------------------

  // Reads "0.key" with the disk password and installs its keys. Returns 0.
  // Throws 91 for a wrong password, 105 for a disk with data and a password
  // but no key file, storage codes.
  int SetupKeyManager() override;
  // "FILES/<marker>/0" of the file at path; *etag receives the marker (the
  // file's version token). Throws 19 "File not found: %s".
  CStr GetObjectNameForReadFile(const char* path, CStr* etag) override;
  // Copies the data object inside the storage under a new marker and writes
  // the destination's pointer. With encrypted names no file name travels
  // with the copy.
  void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                    bool noCache) override;

  // ---- Directory provider --------------------------------------------------------------------

  DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) override;
  bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) override;
  void FlushDirtyDirectory(const char* path, CStr* token) override;

  // ---- The converter's destination ---------------------------------------------------------

  void ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) override;

  // ---- The layout on this disk -----------------------------------------------------------------

  // The pointer name with this disk's name encryption.
  CStr GetPointerObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                            int64 size, int32 blockSize, const CStr* attributes);
  // The pointer name of entry; "0.dir" for the root. Throws 84, 85.
  CStr GetObjectNameFromEntry(const DirectoryEntry* entry);
  // "ROOT" for the root, else the marker of the entry at path; false when
  // nothing is there. Throws 85 for an entry without marker.
  bool GetMarkerForPath(const char* path, CStr* marker);
  // Decrypts a listed name token in place when this disk encrypts names.
  void DecryptName(char* name, const char* marker);
  // Adds one listed object to a listing of directory path; an object that
  // does not read as a pointer is left out (reported at debug level 3).
  void AddObjectToDirectoryList(DirectoryList* list, const char* path, const char* objectName, int64 size,
                                int64 lastModified);
  // Two pointers of one name: all but the newest get "-<marker>" before the
  // extension. True when an entry was renamed. The listing ends up sorted by
  // path, time and marker.
  bool CheckDuplicateDirectoryEntries(DirectoryList* list);
  // Rewrites entry's pointer under newPath (same marker, data and children);
  // *token (may be null) receives the new pointer's ETag.
  void RenameFile(const DirectoryEntry* entry, const char* newPath, CStr* token);
  // The old version becomes the archived version by a new pointer to its
  // data. True when the file now lives in the version archive.
  bool ArchiveFile(const DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig);
  // Sets or changes the disk password (the key file is re-encrypted).
  void SetBucketPassword(const char* oldPassword, const char* newPassword, bool checkRoot,
                         const TamberStringArray* legacyKeys);

 private:
  // The name key when this disk encrypts names; false otherwise.
  bool GetNameKey(unsigned char key[kAdvNameKeyLength]);
  // The pointer of entry as it would be with other attributes.
  CStr GetObjectNameWithAttributes(const DirectoryEntry* entry, const CStr& attributes);
  // Deletes an object whose failure is only reported (clean-up steps).
  void DeleteObjectQuietly(const char* objectName, const char* why);
  CStr MachineKey() const;
  // Whether the version archive can take versions at all: a version the
  // policy wants archived that was not archived now was archived before.
  bool HasUsableArchivePath() const;
};
