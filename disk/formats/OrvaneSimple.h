// OrvaneSimple: what the path-named online disks ("Compatible" and "1.0")
// share. Every file is one object named after its path, every directory a
// small placeholder object (16 random bytes whose ETag is the directory's
// change token), and attributes, where a format keeps them, separate objects
// listed right after their entry. The class carries out directories,
// listings, uploads, deletes, copies inside the storage, the version archive
// and the consistency check in terms of the name-mapping operations a format
// fills (GetObjectName ... CheckInvalidHexChars below).
//
// Both formats live in Amazon S3 only: the class is OrvaneS3<OrvaneBulk>,
// which owns the requests and configures the disk; the formats (OrvaneCompat,
// OrvaneLegacy) are the final classes.
//
// Thread rule: every operation may run on several threads at once; state
// lives in the bucket and in the caches, which lock themselves. Writes and
// deletes of one object are ordered by the storage request.
//
// Ownership: listings and entries returned are new; the caller deletes them.
//
// Failures: OVException with the operation's location added. Codes of this
// layer: 13 xInvalidFilename, 18 xFileExists "Can't overwrite existing
// directory with a file of the same name: %s", 19 xFileNotFound, 37
// xOperationAborted, 97 xAccessDenied, and those of the storage, the helper
// server, the caches and the format's name mapping.
#pragma once

#include "disk/OrvaneBulk.h"
#include "disk/formats/OrvaneS3.h"

class OrvaneSimple : public OrvaneS3<OrvaneBulk> {
 public:
  // Object types of GetPathFromObjectName.
  static constexpr int kDirectoryObject = 0;
  static constexpr int kFileObject = 1;
  static constexpr int kFileAttributesObject = 2;
  static constexpr int kDirectoryAttributesObject = 3;
  // The kind of a listed name: an object, or a common prefix (a folder that
  // has objects below it, listed with a delimiter).
  static constexpr int kListedObject = 0;
  static constexpr int kListedPrefix = 1;

  // Objects per page of the consistency check's listing.
  static constexpr int kCheckPageSize = 1000;
  // Depth-prefixed passes without any object after which the check ends.
  static constexpr int kEmptyPassesToStop = 5;
  // A "._" AppleDouble file with only its Finder information, and the same
  // completed by an empty resource fork.
  static constexpr int kShortAppleDoubleSize = 70;
  static constexpr int kFullAppleDoubleSize = 82;

  OrvaneSimple();
  ~OrvaneSimple() override;

  // ---- Directories -----------------------------------------------------------------------

  // Writes the directory's placeholder (nothing for one that exists; its
  // parent must exist). Throws 18 where a file is, 97, storage codes.
  void CreateDirectoryW(const char* path, int logID) override;

  // ---- Network operations of the base -------------------------------------------------------

  // Uploads the file as its own object, archiving the old version first when
  // the policy says so; delta and resumed uploads go through the helper
  // server when the base allows them. The file's name travels in
  // "Content-Disposition" percent-encoded, never raw. *etag receives the
  // object's ETag. Throws 18 "Can't overwrite existing directory with a file
  // of the same name: %s".
  void NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData, void* context,
                        ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                        BackupJobConfig* jobConfig) override;
  // Archives the file when the policy says so, then deletes its object and
  // its attributes object.
  void NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) override;
  void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) override;

  // ---- Slots of the bulk layer ----------------------------------------------------------------

  // GetObjectName (path, true); *etag is left alone (the answer's ETag is
  // the file's token).
  CStr GetObjectNameForReadFile(const char* path, CStr* etag) override;
  // A copy inside the storage with the source's metadata; the destination
  // takes the source's attributes.
  void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                    bool noCache) override;

  // Path-named disks hold no backup vaults: an empty list (new, the caller
  // deletes it).
  BackupVaultInfoList* GetBackupVaultList() override;

  // ---- Directory provider ------------------------------------------------------------------------

  // The objects under the directory's listing prefix. Null for a non-root
  // directory without placeholder and without objects under it; the
  // placeholder of the root, and of a folder that other tools filled
  // without one, is written when missing. Names that do not map are reported (debug level 3) and left
  // out; a second attributes object of one entry is deleted.
  DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) override;
  // Compares token with the ETag of the path's object (file or placeholder).
  bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) override;
  // Rewrites the directory's placeholder, which gives it a new ETag.
  void FlushDirtyDirectory(const char* path, CStr* token) override;

  // ---- Version archive -----------------------------------------------------------------------------

  // Copies the version of path about to be replaced or deleted into the
  // version archive (nothing when the archive takes no version of it).
  // versionTag (may be null; the old object's ETag) tells apart two versions
  // of one second. Throws what the folder creation and the copy throw.
  bool ArchiveFile(const char* path, const CStr& attributes, int64 size, int64 modifiedTime, const char* versionTag,
                   int logID, BackupJobConfig* jobConfig);

  // ---- Consistency check ---------------------------------------------------------------------------

  // Reads every object of the bucket once (depthPrefixed: level by level
  // under "0.", "1.", ... until kEmptyPassesToStop passes find nothing),
  // writes the missing directory placeholders, completes short "._" files,
  // and counts: *issues (problems left), *fixed (repairs), *files, *dirs.
  // Listed as a running operation (type 9); cancelling it ends the scan
  // after the current page with the counts so far. Throws listing failures
  // (repairs made stay).
  void RunConsistencyCheckInternal(int* issues, int* fixed, int* files, int* dirs, bool depthPrefixed);
  // Completes the short AppleDouble file at path by an empty resource fork
  // (read and written through this disk). A file that is not exactly
  // kShortAppleDoubleSize bytes long is left alone (false).
  bool FixResourceFork(const char* path);
  // The completion itself: the kShortAppleDoubleSize bytes of in as the
  // kFullAppleDoubleSize bytes of out (entry count 2, the Finder information
  // moved to offset 50, a resource-fork entry of length 0 at offset 82).
  static void CompleteAppleDouble(const unsigned char* in, unsigned char* out);

  // ---- Name mapping: the format's ---------------------------------------------------------------

  // The object of a file (isFile) or of a directory's placeholder.
  virtual CStr GetObjectName(const char* path, bool isFile) = 0;
  // The path of a listed name (kind kListedObject or kListedPrefix) and its
  // type (k...Object); *attributes (may be null) receives the attribute
  // string of an attributes object. "" for a name that is not part of the
  // disk. Throws 13 for a malformed name.
  virtual CStr GetPathFromObjectName(int kind, const char* objectName, int* type, CStr* attributes) = 0;
  // The prefix under which a directory's direct children are listed.
  virtual CStr GetListingPrefix(const char* path) = 0;
  // The listing's delimiter, or null.
  virtual const char* GetListingDelimiter() = 0;
  // Remove / store the attributes of path (type: an attributes type above,
  // or kFileObject for a file).
  virtual void DeleteAttributesObject(const char* path, int type, const CStr& attributes) = 0;
  virtual void CreateAttributesObject(const char* path, int type, const CStr& attributes) = 0;
  // Throws 13 when an object name is malformed.
  virtual void CheckInvalidHexChars(const char* objectName) = 0;

 protected:
  // The key set-up of the path-named formats: the account's secret key, the
  // configured "encryptionKey" as data key and "decryptionKeys", no name
  // encryption.
  void InstallConfiguredKeys();
  // Each helper-server step of an upload is reported as an operation of
  // its own, started afresh.
  void EnterUploadStep(ActiveOperation* operation, int opType) override;

 private:
  struct ListingContext;
  static bool OnFoundObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                            void* userData);
  void AddListedObject(ListingContext& context, int kind, const char* objectName, int64 size, int64 modifiedTime);
  // Whether any object's name begins with prefix (one short listing).
  bool HasObjectsUnder(const CStr& prefix);
};
