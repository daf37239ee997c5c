/*
 * Stores a file tree as pointer objects, whose names carry an entry's name, marker, parent marker,
 * size and attributes, plus one data object per file version, named by the version's marker. A
 * directory's children are listed under its marker and not its path, so a rename replaces one
 * pointer and leaves data and children where they are. A write stores the data, then the new
 * pointer, and only then removes the old version. A file's marker doubles as its version token; a
 * directory's token is the etag of its pointer. Most methods resolve a path to its entry first and
 * build object names from that.
 */
#include "disk/formats/OrvaneAdv.h"

#include <cstring>
#include <memory>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/KeyFileManager.h"
#include "disk/formats/AdvConsistencyCheck.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/BaseStorageRequest.h"
#include "net/TamberServerRequest.h"

namespace {

// What a 2.0 directory reports as its size.
constexpr int64 kDirectoryEntrySize = 16;

// The part of a remote path after its last '/' (the whole path without one).
const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The parent of a remote path: the text before its last '/'.
CStr ParentOf(const char* path) {
  // "/a/b" gives "/a"; both "/a" and a path without a slash give the empty path, which stands for
  // the root.
  const char* slash = std::strrchr(path, '/');
  CStr parent;
  if (slash != nullptr) parent.AppendBytes(path, static_cast<int>(slash - path));
  return parent;
}

bool SameAttributes(const CStr& a, const CStr& b) {
  // Attribute strings hold NUL bytes between their parts, so a string compare would stop at the
  // first one. Equal lengths are checked first and bound the memcmp.
  return a.Len() == b.Len() && std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b), a.Len()) == 0;
}

// Borrowed pointers for OnFoundObjectAdv. GetNetworkDirectoryListing keeps the struct on its stack
// while the storage call runs.
struct ListingContext {
  OrvaneAdv* disk = nullptr;
  DirectoryList* list = nullptr;
  const char* path = nullptr;
  ActiveOperation* operation = nullptr;
};

bool OnFoundObjectAdv(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                      void* userData) {
  (void)etag;
  ListingContext* context = static_cast<ListingContext*>(userData);
  // Checked for each object, so a long listing can be stopped between two of them.
  context->operation->ThrowIfCancelled();
  if (isPrefix) return true;
  // A damaged name is reported inside this call and not thrown, so the listing goes on with the
  // next object.
  context->disk->AddObjectToDirectoryList(context->list, context->path, name, size, modifiedTime);
  return true;
}

// Puts the archived version's pointer in place (the base's archive step).
struct ArchivePlacement {
  OrvaneAdv* disk = nullptr;
  const DirectoryEntry* entry = nullptr;
};

void PlaceArchivedVersion(OrvaneBase* base, const CStr& archivePath, int64 archiveTime, void* context) {
  (void)base;
  (void)archiveTime;
  ArchivePlacement* placement = static_cast<ArchivePlacement*>(context);
  // The archived version points at the old data: nothing is copied.
  std::unique_ptr<DirectoryEntry> copy(placement->entry->Clone());
  copy->SetPath(archivePath);
  copy->modifiedTime = placement->entry->modifiedTime;
  copy->SetCreationTime(placement->entry->modifiedTime);
  // Naming the pointer looks up the marker of the directory that holds archivePath, so that
  // directory must exist by now. Without it this throws, and the cache update below is not
  // reached.
  placement->disk->WritePlaceholderFile(placement->disk->GetObjectNameFromEntry(copy.get()));
  placement->disk->GetDirectoryCache().UpdateCachedDirectoryEntry(ParentOf(archivePath), copy.get());
}

}  // namespace

OrvaneAdv::OrvaneAdv() = default;

OrvaneAdv::~OrvaneAdv() = default;

// ---- The layout on this disk ----------------------------------------------------------------

bool OrvaneAdv::GetNameKey(unsigned char key[kAdvNameKeyLength]) {
  // False means that names are stored plain, and key must not be used then. Callers take it as the
  // cue to build names without a key or to send the file name along with the data.
  return keyManager.GetEncryptFilenames() && keyManager.GetFilenameKey(key);
}

CStr OrvaneAdv::GetPointerObjectName(const char* name, const char* marker, const char* parentMarker,
                                     bool isDirectory, int64 size, int32 blockSize, const CStr* attributes) {
  unsigned char key[kAdvNameKeyLength];
  const bool encrypted = GetNameKey(key);
  return BuildPointerObjectName(name, marker, parentMarker, isDirectory, size, blockSize, attributes,
                                encrypted ? key : nullptr);
}

// Tells a path that doesn't exist (false) from an entry that exists without a marker (an
// exception). The root needs no lookup and gets a fixed marker.
bool OrvaneAdv::GetMarkerForPath(const char* path, CStr* marker) {
  if (path == nullptr || path[0] == 0) {
    *marker = kRootMarker;
    return true;
  }
  std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
  if (entry == nullptr) return false;
  if (entry->marker == nullptr) OV_THROW_FORMAT(xMissingMarker, "Missing marker for: %s", path);
  *marker = entry->marker;
  return true;
}

CStr OrvaneAdv::GetObjectNameFromEntry(const DirectoryEntry* entry) {
  return GetObjectNameWithAttributes(entry, entry->attributes);
}

// Works out the name an entry's pointer has in storage. For "/a/b" the marker of "/a" and the name
// "b" go in, but not the full path, which is why the children of a moved directory keep their
// pointers. Size and attributes are part of the name, so the old name has to be taken before an
// entry is changed. The parent directory must exist, and the root maps to its fixed token object.
CStr OrvaneAdv::GetObjectNameWithAttributes(const DirectoryEntry* entry, const CStr& attributes) {
  if (entry->path[0] == 0) return CStr(kRootTokenObject);
  CStr parentMarker;
  if (!GetMarkerForPath(ParentOf(entry->path), &parentMarker)) {
    OV_THROW_FORMAT(xParentDirectoryNotFound, "Missing parent directory for: %s", entry->path);
  }
  if (entry->marker == nullptr) OV_THROW_FORMAT(xMissingMarker, "Missing marker for: %s", entry->path);
  return GetPointerObjectName(LastComponent(entry->path), entry->marker, parentMarker, entry->isDirectory,
                              entry->fileSize, static_cast<int32>(entry->blockSize), &attributes);
}

// Succeeds without touching name when names are stored plain. Otherwise the overload with the key
// decides, and the caller reads the plain name from the same buffer.
bool OrvaneAdv::DecryptName(char* name, const char* marker) {
  unsigned char key[kAdvNameKeyLength];
  return !GetNameKey(key) || DecryptName(name, marker, key);
}

// Asked where archiving was wanted but ArchiveFile returned false: with an archive path that
// begins with '/', the data is taken to be archived already and is kept.
bool OrvaneAdv::HasUsableArchivePath() const {
  return bucketConfig != nullptr && bucketConfig->archivePath.GetValue().StartsWithChar('/');
}

// ---- Directories and attributes ------------------------------------------------------------

void OrvaneAdv::CreateDirectoryW(const char* path, int logID) {
  if (!(path != nullptr && path[0] != '\0')) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "path && path[0] != '\\0'");
  }
  CallScope call(this);
  ActiveOperation operation(&activeOperations, kOpCreateDir, path);
  try {
    // A false result ends the call with no error and no log entry here.
    if (!CheckCreateDirectoryRequest(path)) return;
    CheckBucketAccess(kBucketAccessWrite);
    // ParentOf gives the root for a path without a slash, so "a" would otherwise be stored as a
    // child of the root under a path that lacks its '/'.
    if (std::strchr(path, '/') == nullptr) OV_THROW_FORMAT(xInvalidPath, "Create Directory - invalid path: %s", path);

    DirectoryEntry entry(path, true, kDirectoryEntrySize, Now(), 0);
    char marker[STANDARD_MARKER_LENGTH + 1];
    CreateMarker(marker);
    // Has to come before the pointer is named, since GetObjectNameFromEntry throws for an entry
    // without a marker.
    entry.SetMarker(marker);
    StoreNewDirectory(&entry, GetObjectNameFromEntry(&entry), "Failed to remove directory pointer: %s", 4);
    LogOperation(logID, kOpCreateDir, path, 0, 0, operation.startTime, nullptr);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpCreateDir, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
}

void OrvaneAdv::SetFileAttributesW(const char* path, const CStr& attributes, int logID) {
  if (path == nullptr || path[0] == 0) return;
  CallScope call(this);
  CheckBucketAccess(kBucketAccessWrite);
  ActiveOperation operation(&activeOperations, kOpSetAttr, path);
  try {
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    // Unchanged attributes end here: no pointer is rewritten, no change event is raised and
    // nothing is logged.
    if (SameAttributes(entry->attributes, attributes)) return;

    // The new pointer goes up before the old one goes: in between a listing
    // sees the entry twice under one marker and shows it once, where the
    // other order would leave it missing, or lost after a crash.
    const CStr oldPointer = GetObjectNameFromEntry(entry.get());
    entry->attributes = attributes;
    const CStr newPointer = GetObjectNameFromEntry(entry.get());
    const CStr token = WritePlaceholderFile(newPointer);
    // If both names come out equal, the write above went to the same object, and this delete would
    // remove the only pointer.
    if (!oldPointer.EqualsCStr(newPointer)) storage->DeleteFileW(oldPointer);
    entry->modifiedTime = Now();
    directoryCache.UpdateCachedDirectoryEntry(ParentOf(path), entry.get());
    // A directory's token is that of its pointer, which has just been written anew. With the old
    // token the cached listing would look outdated.
    if (entry->isDirectory) directoryCache.UpdateCachedDirectoryEtag(path, token);
    RaiseFileChange(path, entry->isDirectory ? FileChangeEvent::kDirectory : FileChangeEvent::kFile,
                    FileChangeEvent::kChanged);
    LogOperation(logID, kOpSetAttr, path, entry->fileSize, 0, operation.startTime, nullptr);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpSetAttr, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
}

// ---- Writes ------------------------------------------------------------------------------------

void OrvaneAdv::NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData,
                                 void* context, ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                                 BackupJobConfig* jobConfig) {
  // The steps keep one version reachable throughout: data object first, then the pointer, then the
  // removal of the old pointer and data. A failure up to the new pointer fails the write; a later
  // one is only reported, because the new version already stands.
  try {
    bool archive = ShouldArchive(path, logID, false, size, jobConfig);

    std::unique_ptr<DirectoryEntry> old(GetDirectoryEntry(path));
    if (old != nullptr && old->isDirectory) {
      OV_THROW_FORMAT(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    }
    CStr oldData;
    CStr oldPointer;
    CStr oldAttributes;
    if (old != nullptr) {
      oldData = GetObjectNameForFile(old->marker, 0);
      oldPointer = GetObjectNameFromEntry(old.get());
      oldAttributes = old->attributes;
    }
    // A zero-length old file counts as no old content, so it is not archived, whatever the policy
    // said.
    const bool hasOldContent = old != nullptr && old->fileSize != 0;
    if (!hasOldContent) archive = false;

    // Each version is a data object of its own: a resumed upload is known
    // to the helper server by the file's path, not by the object's name.
    FileUpload upload;
    PrepareFileUpload(&upload, hasOldContent, oldData, path, size, operation);
    unsigned char nameKey[kAdvNameKeyLength];
    if (!GetNameKey(nameKey)) {
      // Only a disk whose names are plain in storage says a name in a header.
      const char* fileName = LastComponent(path);
      upload.headers.AppendCStr(ContentDispositionHeader(fileName));
      upload.headers.AppendFormat("Content-Type: %s\r\n", GetMimeTypeForName(fileName));
    }

    char marker[STANDARD_MARKER_LENGTH + 1];
    CreateMarker(marker);
    // Set before the upload; the branch for unchanged content below puts the old marker back.
    if (etag != nullptr) *etag = marker;
    const CStr dataObject = GetObjectNameForFile(marker, 0);
    if (!SendFileUpload(upload, dataObject, size, getData, context, operation, nullptr, bytesSent)) {
      // The content is as stored: the old object stays, with its marker.
      if (etag != nullptr) *etag = old->marker;
      // The attributes may differ even where the content doesn't, and setting them replaces only
      // the pointer.
      if (attributes != nullptr) SetFileAttributesW(path, *attributes, logID);
      return;
    }

    // Another client or thread may have replaced the file meanwhile: what is
    // there now is what this write replaces.
    bool recheckFailed = false;
    std::unique_ptr<DirectoryEntry> current;
    try {
      // The three old names are cleared only after this lookup succeeds; if it throws, those taken
      // before the upload stay in force. If the file is gone, or a directory stands there now,
      // they end up empty and nothing old is deleted below.
      current.reset(GetDirectoryEntry(path));
      oldData.Empty();
      oldPointer.Empty();
      oldAttributes.Empty();
      if (current != nullptr && !current->isDirectory) {
        oldData = GetObjectNameForFile(current->marker, 0);
        oldPointer = GetObjectNameFromEntry(current.get());
        oldAttributes = current->attributes;
      }
    } catch (OVException& e) {
      recheckFailed = true;
      OV_REPORT_ERROR(4, 1, &e, "Failed to recheck directory entry in write file: %s", path);
    }

    // Null attributes mean that the caller gave none, so those last seen on the replaced file
    // carry over.
    DirectoryEntry entry(path, false, size, Now(), 0, attributes != nullptr ? *attributes : oldAttributes);
    entry.SetMarker(marker);
    CStr md5;
    operation->FinalHex(md5);
    // The hash goes in before the pointer is named, because the attributes are part of the
    // pointer's name.
    entry.SetAttribute(kAttrMD5, md5);
    try {
      WritePlaceholderFile(GetObjectNameFromEntry(&entry));
    } catch (OVException&) {
      // No pointer names the new data yet, so it would stay in storage with nothing leading to it.
      // The old version is still untouched, and the original error is the one passed on.
      DeleteObjectQuietly(dataObject, "Failed to remove data object of failed write: %s", 4);
      throw;
    }

    // The new pointer stands; now the old version goes, or stays as the
    // archived version.
    try {
      // Pointer before data: if the second delete fails, what is left is data without a pointer,
      // not a pointer to missing data.
      if (oldPointer.NotEmpty()) storage->DeleteFileW(oldPointer);
      if (oldData.NotEmpty()) {
        bool keepOldData = false;
        // With oldData set, current can be null only after a failed recheck; had the file simply
        // gone, oldData would be empty.
        if (archive && current != nullptr) {
          // Not archived now although the policy wants it: this version was
          // archived a moment ago (two writes racing), and its archive
          // pointer still names the data.
          keepOldData = ArchiveFile(current.get(), logID, jobConfig) || HasUsableArchivePath();
        } else if (archive && recheckFailed) {
          // Unknown what the old data is now: it stays.
          keepOldData = true;
        }
        if (!keepOldData) storage->DeleteFileW(oldData);
      }
    } catch (OVException& e) {
      OV_REPORT_ERROR(4, 1, &e, "Failed to remove old pointer file: %s", path);
    }

    try {
      directoryCache.UpdateCachedDirectoryEntry(ParentOf(path), &entry);
    } catch (OVException& e) {
      OV_REPORT_ERROR(2, 2, &e, "Error");
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneAdv::ArchiveFile(const DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) {
  // placement borrows entry and lives on this stack frame, so it is valid only while
  // ArchiveFileVersion runs. Both callers delete the old data after this returns, so an exception
  // here leaves that data in storage.
  ArchivePlacement placement;
  placement.disk = this;
  placement.entry = entry;
  try {
    return ArchiveFileVersion(entry->path, entry->modifiedTime, entry->marker, logID, jobConfig,
                              PlaceArchivedVersion, &placement);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Deletes -------------------------------------------------------------------------------------

void OrvaneAdv::NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) {
  try {
    bool keepData = false;
    if (ShouldArchive(entry->path, logID, true, entry->fileSize, jobConfig)) {
      // Archived now, or a moment ago by another step: either way an archive
      // pointer names the data, so it stays.
      keepData = ArchiveFile(entry, logID, jobConfig) || HasUsableArchivePath();
    }
    if (!keepData) storage->DeleteFileW(GetObjectNameForFile(entry->marker, 0));
    // Goes in either case: an archived version has a pointer of its own at the archive path.
    storage->DeleteFileW(GetObjectNameFromEntry(entry));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneAdv::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) {
  (void)logID;
  try {
    // A directory has no data object, only its pointer. Its children are found through its marker,
    // so they must be gone first, or no path would lead to them afterwards.
    storage->DeleteFileW(GetObjectNameFromEntry(entry));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Moves and copies ----------------------------------------------------------------------------

void OrvaneAdv::RenameFile(const DirectoryEntry* entry, const char* newPath, CStr* token) {
  // Serves files and directories alike. The clone keeps the marker, so the data object, or the
  // children listed under that marker, belong to the new pointer at once. Both pointer names are
  // worked out before the first write, so a missing target directory throws with nothing changed.
  try {
    std::unique_ptr<DirectoryEntry> copy(entry->Clone());
    copy->SetPath(newPath);
    const CStr oldPointer = GetObjectNameFromEntry(entry);
    const CStr newToken = WritePlaceholderFile(GetObjectNameFromEntry(copy.get()));
    if (token != nullptr) *token = newToken;
    // The new pointer already stands, so a crash before this point leaves the entry under both
    // names and not under neither.
    storage->DeleteFileW(oldPointer);
    // Close to what a later listing will show, since listings take the time from the pointer
    // object and that was written just now.
    copy->modifiedTime = Now();
    directoryCache.RemoveCachedDirectoryEntry(ParentOf(entry->path), LastComponent(entry->path));
    directoryCache.UpdateCachedDirectoryEntry(ParentOf(newPath), copy.get());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneAdv::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                    int logID) {
  try {
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
    if (existing != nullptr) {
      if (existing->isDirectory) {
        OV_THROW_FORMAT(xFileExists, "Can't overwrite directory %s with file %s", destination, entry->path);
      }
      // Otherwise the destination would have two pointers with different markers, and the next
      // listing would treat them as duplicates and rename one. This delete follows the archive
      // policy like any other.
      NetworkDeleteFile(existing.get(), logID, nullptr);
    }
    // A copy needs data of its own and goes through the base class; the move below touches only
    // the pointer.
    if (!move) return OrvaneBulk::NetworkCopyMoveFile(entry, destination, false, noCache, logID);
    const int64 start = GetCurrentUnixTime();
    RenameFile(entry, destination, nullptr);
    // The content is the same under both paths, so what is cached can move along with the file.
    fileCache.RenameCachedFile(entry->path, destination);
    LogOperation(logID, kOpMoveFile, destination, entry->fileSize, 0, start, nullptr);
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneAdv::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                         ActiveOperation* operation, int logID) {
  try {
    // A directory moved below itself would end up in a loop of parent markers that no path from
    // the root reaches.
    CheckNotIntoItself(entry->path, destination);
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
    if (existing != nullptr && !existing->isDirectory) {
      OV_THROW_FORMAT(xFileExists, "Can't overwrite file %s with directory %s", destination, entry->path);
    }
    if (move && existing == nullptr) {
      // One pointer moves, whatever lies below it.
      fileCache.RemoveCachedFilesUnderPath(destination);
      // Whatever is still cached for the destination belongs to an earlier directory of that name,
      // so it is dropped before the moved one takes its place.
      directoryCache.DeleteCachedDirectoryAndSubdirectories(destination);
      directoryCache.ClearDirtyFlag(entry->path, false, nullptr);
      CStr token;
      RenameFile(entry, destination, &token);
      // Hands on the token of the pointer just written; the old token belonged to the pointer that
      // is now deleted.
      directoryCache.RenamePath(entry->path, destination, token);
      return;
    }
    // Reached for a copy and for a move into a directory that already exists. Replacing one
    // pointer can do neither: copied files need markers of their own, and merged children need
    // pointers that name the other parent.
    OrvaneBulk::NetworkCopyMoveDirectory(entry, destination, move, noCache, operation, logID);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneAdv::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                             bool noCache) {
  try {
    const CStr sourceObject = GetObjectNameForFile(entry->marker, 0);
    char marker[STANDARD_MARKER_LENGTH + 1];
    // With a marker of its own the copy gets its own data object. If it shared the source's,
    // deleting either file would take the data from both.
    CreateMarker(marker);
    const CStr destinationObject = GetObjectNameForFile(marker, 0);
    unsigned char nameKey[kAdvNameKeyLength];
    // A disk whose names are secret sends no name along with the copy.
    const char* fileName = GetNameKey(nameKey) ? nullptr : LastComponent(destination);
    // The size comes back from the copy and goes into the pointer's name, where later listings
    // read it.
    const int64 size = FastObjectCopy(entry->path, sourceObject, destinationObject, fileName, operation, nullptr);
    DirectoryEntry copy(destination, false, size, Now(), 0, entry->attributes);
    copy.SetMarker(marker);
    try {
      WritePlaceholderFile(GetObjectNameFromEntry(&copy));
    } catch (OVException&) {
      // As in NetworkWriteFile, data that got no pointer is removed again before the error goes
      // on.
      DeleteObjectQuietly(destinationObject, "Failed to remove data object of failed copy: %s", 4);
      throw;
    }
    directoryCache.UpdateCachedDirectoryEntry(ParentOf(destination), &copy);
    if (!noCache) {
      // The marker is also what GetObjectNameForReadFile hands out as a file's etag, so the cached
      // copy is filed under the value that belongs to the new file.
      const CStr token(marker);
      fileCache.CopyCachedFile(entry->path, destination, &token);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Reads and keys ------------------------------------------------------------------------------

CStr OrvaneAdv::GetObjectNameForReadFile(const char* path, CStr* etag) {
  std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
  // A directory is refused like a missing file, since it has no data object to read.
  if (entry == nullptr || entry->isDirectory) OV_THROW_FORMAT(xFileNotFound, "File not found: %s", path);
  if (etag != nullptr && entry->marker != nullptr) *etag = entry->marker;
  return GetObjectNameForFile(entry->marker, 0);
}

int OrvaneAdv::SetupKeyManager() {
  try {
    // keyFile lives for this call only and is given the member keyManager, the one GetNameKey asks
    // for the name key. The result is 0 or an exception; there is no other failure value.
    KeyFileManager keyFile(&keyManager, bucketConfig->GetSecretKey(), &activeOperations, storage,
                           GetMetadataPrefix());
    keyFile.SetupKeyManager(bucketConfig->encryptionKey.GetValue());
    return 0;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneAdv::SetBucketPassword(const char* oldPassword, const char* newPassword, bool checkRoot,
                                  const TamberStringArray* legacyKeys) {
  CallScope call(this);
  try {
    KeyFileManager keyFile(&keyManager, bucketConfig->GetSecretKey(), &activeOperations, storage,
                           GetMetadataPrefix());
    keyFile.SetBucketPassword(oldPassword, newPassword, checkRoot, legacyKeys);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneAdv::RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) {
  CallScope call(this);
  try {
    AdvConsistencyCheck check(this);
    check.Run(unfixed, fixed, files, directories);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Directory provider ----------------------------------------------------------------------------

DirectoryList* OrvaneAdv::GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) {
  // A token passed in is kept, and an empty one is filled. *markDirty tells the caller that the
  // listing itself changed storage, by writing a missing pointer anew or by renaming a duplicate.
  // The result is null when path or its parent directory isn't there; otherwise the caller owns
  // the list.
  CallScope call(this);
  if (markDirty != nullptr) *markDirty = false;
  CStr prefix;
  try {
    if (path == nullptr || path[0] == 0) {
      prefix = "ROOT/";
      // Read before the objects are listed: a change that renews the token meanwhile makes this
      // one outdated, where a token read afterwards could hide the change.
      if (token->IsEmpty()) *token = storage->GetObjectEtag(kRootTokenObject, nullptr);
      if (token->IsEmpty()) *token = WritePlaceholderFile(kRootTokenObject);
    } else {
      // Two passes at most. If pass 0 finds no pointer object, the parent's cached listing is
      // dropped and path is looked up again; if pass 1 finds none either, the pointer is written
      // anew.
      for (int pass = 0;; ++pass) {
        std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
        if (entry == nullptr) return nullptr;
        CStr pointer;
        try {
          pointer = GetObjectNameFromEntry(entry.get());
        } catch (OVException& e) {
          // If the parent is gone, path is gone with it, so the caller gets null as for a missing
          // entry.
          if (e.GetCode() == xParentDirectoryNotFound) return nullptr;
          throw;
        }
        if (token->IsEmpty()) *token = storage->GetObjectEtag(pointer, nullptr);
        if (token->IsEmpty()) {
          if (pass == 0) {
            // The cached entry may be stale: look at the parent afresh.
            OV_DEBUG_PRINT(5, "Directory pointer does not exist; flushing parent directory : %s",
                           static_cast<const char*>(pointer));
            directoryCache.RemoveCachedDirectory(ParentOf(path));
            continue;
          }
          *token = WritePlaceholderFile(pointer);
          if (markDirty != nullptr) *markDirty = true;
        }
        prefix = entry->marker;
        prefix += '/';
        break;
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }

  ActiveOperation operation(&activeOperations, kOpGetDirectoryListing, path);
  // The holder frees the list if the storage call or the duplicate check throws; release() at the
  // end hands it to the caller.
  DirectoryListHolder list(new DirectoryList());
  ListingContext context;
  context.disk = this;
  context.list = list.get();
  context.path = path;
  context.operation = &operation;
  try {
    storage->GetObjectListCB(prefix, OnFoundObjectAdv, &context, nullptr, 0, nullptr);
    // Has to wait for the complete list, because duplicates are found by sorting it.
    if (CheckDuplicateDirectoryEntries(list.get()) && markDirty != nullptr) *markDirty = true;
  } catch (OVException& e) {
    NoteFailedOperation(e, 0, kOpGetDirectoryListing, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(0, kOpGetDirectoryListing, path, 0, 0, operation.startTime, nullptr);
  return list.release();
}

// The size passed in is that of the pointer object and is ignored; the entry's size is read from
// the object name. Errors are caught here for each object, so one bad name is left out of the
// listing and the others remain.
void OrvaneAdv::AddObjectToDirectoryList(DirectoryList* list, const char* path, const char* objectName, int64 size,
                                         int64 lastModified) {
  (void)size;
  try {
    AdvObjectFields fields;
    if (ParseAdvObject(objectName, &fields) == kAdvDataObject) {
      OV_THROW_FORMAT(xInvalidFilename, "Got file object instead of pointer: %s", objectName);
    }
    CStr attributes;
    if (fields.attributes != nullptr) attributes = DecodeAttributes(fields.attributes);
    // A damaged name token (or a hostile store) can give a name that is no
    // name: as a path it would stand for the folder itself, its parent or a
    // place deeper down, and every cache and operation would follow it
    // there. The consistency check finds such pointers and places them.
    if (!DecryptName(fields.name, fields.marker) || !IsEntryName(fields.name)) {
      OV_THROW_FORMAT(xInvalidFilename, "Damaged name in pointer: %s", objectName);
    }
    // "/docs" and "a.txt" give "/docs/a.txt"; an empty path gives "/a.txt".
    CStr entryPath(path);
    entryPath += '/';
    entryPath += fields.name;
    DirectoryEntry* entry =
        list->AddEntry(entryPath, fields.isDirectory, fields.size, lastModified, static_cast<uint32>(fields.blockSize));
    entry->SetMarker(fields.marker);
    entry->attributes = attributes;
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Invalid filename found: %s", objectName);
  }
}

// Makes the paths in a listing unique, in storage as well as in the list, and returns true if a
// pointer was renamed. Of three entries with one path and three markers, the first two in sort
// order are renamed and the last keeps the name.
bool OrvaneAdv::CheckDuplicateDirectoryEntries(DirectoryList* list) {
  // The loop compares only neighbours, so entries with the same path have to stand side by side.
  list->Sort(CompareEntriesPathTimeMarker);
  bool renamed = false;
  DirectoryEntry* previous = nullptr;
  for (DirectoryEntry* entry = list->GetHead(); entry != nullptr;) {
    DirectoryEntry* next = entry->next[0];
    if (previous == nullptr || std::strcmp(previous->path, entry->path) != 0) {
      previous = entry;
      entry = next;
      continue;
    }
    if (previous->marker != nullptr && entry->marker != nullptr && std::strcmp(previous->marker, entry->marker) == 0) {
      // One entry whose pointer is being replaced (the new one is written
      // before the old one goes): the same file, shown once.
      list->DeleteEntry(previous);
      // entry takes the place of the deleted one, so a third entry of this path is compared with
      // it.
      previous = entry;
      entry = next;
      continue;
    }
    // Two files of one name, written by two clients at once: the older one
    // takes its marker into its name.
    CStr newPath(previous->path);
    const char* text = newPath;
    const char* dot = std::strrchr(text, '.');
    const char* slash = std::strrchr(text, '/');
    CStr suffix("-");
    suffix += previous->marker != nullptr ? previous->marker : "";
    // A dot counts only within the last component. With marker M, "/d/a.txt" becomes "/d/a-M.txt",
    // while "/d.x/a" has its last dot before the slash and becomes "/d.x/a-M".
    if (dot != nullptr && (slash == nullptr || dot > slash)) {
      newPath.Insert(static_cast<int>(dot - text), suffix);
    } else {
      newPath.AppendCStr(suffix);
    }
    try {
      // Taken before SetPath, since the old pointer's name is built from the old path.
      const CStr oldPointer = GetObjectNameFromEntry(previous);
      const CStr oldPath(previous->path);
      previous->SetPath(newPath);
      // The new name goes up before the old one goes, so a crash between
      // leaves both names, never none.
      WritePlaceholderFile(GetObjectNameFromEntry(previous));
      storage->DeleteFileW(oldPointer);
      renamed = true;
      if (g_debugLevel >= 3) {
        OVException notice(xDuplicateDirectoryEntry, __FILE__, __LINE__, OV_FUNCTION, "xDuplicateDirectoryEntry",
                           static_cast<const OVException*>(nullptr), static_cast<const char*>(oldPointer));
        TDebugLogLock lock;
        ReportError(0, &notice, "%s duplicate directory entry (extra copy renamed to %s)",
                    static_cast<const char*>(oldPath), static_cast<const char*>(newPath));
      }
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
    // The renamed entry stays in the list under its new path; entry keeps the shared name and is
    // compared with what follows.
    previous = entry;
    entry = next;
  }
  return renamed;
}

// Compares the caller's token with the present one and replaces it if they differ. For the root
// and directories that is the etag of the token object or pointer, asked from storage. For a file
// it is the marker from its entry, and *modifiedTime is not set in that case.
bool OrvaneAdv::CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) {
  CallScope call(this);
  try {
    CStr current;
    if (path == nullptr || path[0] == 0) {
      current = storage->GetObjectEtag(kRootTokenObject, modifiedTime);
    } else {
      std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
      // An entry that is gone counts as modified, and *token keeps its old value.
      if (entry == nullptr) return true;
      if (isDirectory) {
        current = storage->GetObjectEtag(GetObjectNameFromEntry(entry.get()), modifiedTime);
      } else {
        // A rewritten file always has a new marker.
        current = entry->marker != nullptr ? entry->marker : "";
      }
    }
    if (current.EqualsCStr(*token)) return false;
    *token = current;
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Writes the directory's pointer, or the root's token object, again under its present name and
// returns the token that CheckPathModified will compare with. This is how a change among the
// children shows on the directory, as their own pointers are separate objects.
void OrvaneAdv::FlushDirtyDirectory(const char* path, CStr* token) {
  CallScope call(this);
  try {
    if (path == nullptr || path[0] == 0) {
      *token = WritePlaceholderFile(kRootTokenObject);
      return;
    }
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
      // With the directory gone there is nothing to write again: its cached listing is dropped and
      // *token stays as it was.
      directoryCache.RemoveCachedDirectory(path);
      return;
    }
    *token = WritePlaceholderFile(GetObjectNameFromEntry(entry.get()));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Import from a 1.0 disk --------------------------------------------------------------------

void OrvaneAdv::ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) {
  CallScope call(this);
  try {
    // A path that already exists is left alone, so an import that broke off can be run again and
    // only adds what is missing.
    if (PathExists(entry->path)) return;
    // Checked before the copy, so a bad path leaves no data object behind.
    if (!IsValidUTF8(entry->path)) {
      OV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", entry->path);
    }
    ActiveOperation operation(&activeOperations, kOpCopyFile, entry->path);
    char marker[STANDARD_MARKER_LENGTH + 1];
    CreateMarker(marker);
    const CStr dataObject = GetObjectNameForFile(marker, 0);
    unsigned char nameKey[kAdvNameKeyLength];
    const char* fileName = GetNameKey(nameKey) ? nullptr : LastComponent(entry->path);
    // sourceRequest goes along because the source object belongs to the other disk; FastFileCopy
    // passes null for an object of this one.
    const int64 size = FastObjectCopy(entry->path, sourceObject, dataObject, fileName, &operation, sourceRequest);
    try {
      DirectoryEntry imported(entry->path, false, size, Now(), 0, entry->attributes);
      imported.SetMarker(marker);
      WritePlaceholderFile(GetObjectNameFromEntry(&imported));
      directoryCache.UpdateCachedDirectoryEntry(ParentOf(entry->path), &imported);
    } catch (OVException&) {
      DeleteObjectQuietly(dataObject, "Failed to remove data object of failed import: %s", 4);
      throw;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
