/*
 * Implements the file and directory operations of a disk whose object names are computed from the
 * path alone, with the naming itself left to virtual hooks such as GetObjectName and
 * GetListingPrefix. Writes, deletes and copies act on the storage first and keep attributes in
 * separate objects beside the file's own; writes and copies then update the directory cache. A
 * directory is marked by a placeholder object whose ETag serves as its change token: listing reads
 * it, CheckPathModified compares it and FlushDirtyDirectory renews it. A listing is built in a
 * callback, one object at a time, and relies on attributes objects arriving directly after the
 * entry they describe.
 */
#include "disk/formats/OrvaneSimple.h"

#include <cstring>
#include <memory>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberTime.h"
#include "net/BaseStorageRequest.h"

namespace {

// What a path-named directory reports as its size.
constexpr int64 kSimpleDirectoryEntrySize = 16;

// The result points into path and lives no longer than it does: "a/b.txt" gives "b.txt", and a
// path without a slash is returned whole.
const char* SimpleLastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The archive step of the base: the old version is copied inside the
// storage under its archive name.
void PlaceArchiveCopy(OrvaneBase* disk, const CStr& archivePath, int64 archiveTime, void* context) {
  (void)archiveTime;
  // ArchiveFile passes the path of the live file as the context; it is only read here.
  const char* path = static_cast<const char*>(context);
  disk->CopyMovePath(path, archivePath, true, false, false, 0);
}

}  // namespace

// State of one listing, kept on the stack of GetNetworkDirectoryListing while the storage calls
// OnFoundObject. lastEntry points at an entry of list and is not owned here.
struct OrvaneSimple::ListingContext {
  OrvaneSimple* disk = nullptr;
  CStr prefix;
  DirectoryList* list = nullptr;
  ActiveOperation* operation = nullptr;
  // The entry last added, and the time of the attributes object it took.
  DirectoryEntry* lastEntry = nullptr;
  // 0 until the last entry has taken an attributes object; it goes back to 0 with each new entry,
  // so times of different entries are never compared.
  int64 lastAttributesTime = 0;
};

OrvaneSimple::OrvaneSimple() = default;

OrvaneSimple::~OrvaneSimple() = default;

// bucketConfig must be set before this is called, since the secret key, the encryption key and the
// decryption keys are all read from it.
void OrvaneSimple::InstallConfiguredKeys() {
  try {
    keyManager.SetKeys(bucketConfig->GetSecretKey(), bucketConfig->encryptionKey.GetValue(),
                       &bucketConfig->decryptionKeys.GetValue(), false, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneSimple::EnterUploadStep(ActiveOperation* operation, int opType) { operation->Restart(opType); }

BackupVaultInfoList* OrvaneSimple::GetBackupVaultList() { return new BackupVaultInfoList(); }

// ---- Directories --------------------------------------------------------------------------------

void OrvaneSimple::CreateDirectoryW(const char* path, int logID) {
  CallScope call(this);
  ActiveOperation operation(&activeOperations, kOpCreateDir, path);
  try {
    // A false answer ends the call quietly: nothing is stored and no operation is logged.
    if (!CheckCreateDirectoryRequest(path)) return;
    CheckBucketAccess(kBucketAccessWrite);
    const DirectoryEntry entry(path, true, kSimpleDirectoryEntrySize, Now(), 0);
    StoreNewDirectory(&entry, GetObjectName(path, false), "Failed to remove directory placeholder: %s", 3);
    LogOperation(logID, kOpCreateDir, path, 0, 0, operation.startTime, nullptr);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpCreateDir, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
}

// ---- Writes --------------------------------------------------------------------------------------

void OrvaneSimple::NetworkWriteFile(const char* path, int64 size, const CStr* attributes, HTTPReadFn getData,
                                    void* context, ActiveOperation* operation, int64* bytesSent, CStr* etag,
                                    int logID, BackupJobConfig* jobConfig) {
  CallScope call(this);
  try {
    const CStr objectName = GetObjectName(path, true);
    // This is only a first answer: it is withdrawn below when there is no old content worth
    // keeping.
    bool archive = ShouldArchive(path, logID, false, size, jobConfig);

    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(path));
    if (existing != nullptr && existing->isDirectory) {
      OV_THROW_FORMAT(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    }
    // An existing empty file counts as having no old content, so it is neither archived nor
    // offered as the base of a delta. With a size of 0 the test fails, with 1 it holds.
    const bool hasOldContent = existing != nullptr && existing->fileSize >= 1;
    if (!hasOldContent) {
      archive = false;
    } else if (archive) {
      // The archive copy has to be made before the upload, because the upload rewrites the very
      // object that is being copied. The ETag is read at this point for the same reason:
      // afterwards it would be that of the new content.
      ArchiveFile(path, existing->attributes, existing->fileSize, existing->modifiedTime,
                  storage->GetObjectEtag(objectName, nullptr), logID, jobConfig);
    }

    // The object is rewritten in place: it is the delta's base and the
    // helper server's name of a resumed upload.
    FileUpload upload;
    PrepareFileUpload(&upload, hasOldContent, objectName, objectName, size, operation);
    // The name goes percent-encoded, as on the 2.0 disk: a raw name could
    // carry CR or LF into the request's header block.
    const char* fileName = SimpleLastComponent(path);
    upload.headers.AppendCStr(ContentDispositionHeader(fileName));
    upload.headers.AppendFormat("Content-Type: %s\r\n", GetMimeTypeForName(fileName));

    CStr newEtag;
    int64 sent = 0;
    const bool uploaded = SendFileUpload(upload, objectName, size, getData, context, operation, &newEtag, &sent);
    // The helper server's answer may leave the new ETag out.
    if ((upload.delta || upload.resume) && (!uploaded || newEtag.IsEmpty())) {
      // A plain upload keeps the ETag that SendFileUpload delivered; only the delta and resume
      // paths ask the storage again, at the cost of one more request.
      newEtag = storage->GetObjectEtag(objectName, nullptr);
    }
    if (bytesSent != nullptr) *bytesSent = sent;
    if (etag != nullptr) *etag = newEtag;

    // A null attributes pointer keeps what the file had, while an empty string clears it. For a
    // file with "A": null leaves "A" and touches no object, "" deletes the object of "A", and "B"
    // deletes that of "A" and creates that of "B".
    CStr newAttributes = existing != nullptr ? existing->attributes : CStr();
    if (attributes != nullptr) {
      if (existing != nullptr && existing->attributes.NotEmpty()) {
        DeleteAttributesObject(path, kFileAttributesObject, existing->attributes);
      }
      if (attributes->NotEmpty()) CreateAttributesObject(path, kFileAttributesObject, *attributes);
      newAttributes = *attributes;
    }

    DirectoryEntry entry(path, false, size, Now(), 0, newAttributes);
    const CStr parent = GetParentPath(CStr(path), '/');
    // The file is already stored at this point, so a cache failure must not make the write look
    // failed. Dropping the parent's cached listing instead keeps an outdated entry from being
    // served.
    try {
      directoryCache.UpdateCachedDirectoryEntry(parent, &entry);
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 1, &e, "Failed to update local directory cache");
      try {
        directoryCache.RemoveCachedDirectory(parent);
      } catch (OVException&) {
        // The listing is fetched afresh at its expiry at the latest.
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneSimple::ArchiveFile(const char* path, const CStr& attributes, int64 size, int64 modifiedTime,
                               const char* versionTag, int logID, BackupJobConfig* jobConfig) {
  (void)attributes;
  (void)size;
  try {
    // The cast only fits the path into the untyped context; PlaceArchiveCopy turns it back into a
    // const pointer. The path must stay valid until ArchiveFileVersion returns.
    return ArchiveFileVersion(path, modifiedTime, versionTag, logID, jobConfig, PlaceArchiveCopy,
                              const_cast<char*>(path));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Deletes ---------------------------------------------------------------------------------------

void OrvaneSimple::NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) {
  CallScope call(this);
  try {
    // The order matters: the archive copy is made from the live object, so it must be finished
    // before the delete. If archiving throws, the file is left in place.
    if (ShouldArchive(entry->path, logID, true, entry->fileSize, jobConfig)) {
      const CStr versionTag = storage->GetObjectEtag(GetObjectName(entry->path, true), nullptr);
      ArchiveFile(entry->path, entry->attributes, entry->fileSize, 0, versionTag, logID, jobConfig);
    }
    storage->DeleteFileW(GetObjectName(entry->path, true));
    if (entry->attributes.NotEmpty()) DeleteAttributesObject(entry->path, kFileObject, entry->attributes);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneSimple::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logID) {
  (void)logID;
  CallScope call(this);
  try {
    // Nothing here looks for children, so the caller must already know that the directory is
    // empty. The placeholder goes first, then the attributes object if the entry has one.
    storage->DeleteFileW(GetObjectName(entry->path, false));
    if (entry->attributes.NotEmpty()) {
      DeleteAttributesObject(entry->path, kDirectoryAttributesObject, entry->attributes);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Reads and copies --------------------------------------------------------------------------------

CStr OrvaneSimple::GetObjectNameForReadFile(const char* path, CStr* etag) {
  (void)etag;
  // The etag argument is left as it was; the name depends on the path alone.
  return GetObjectName(path, true);
}

void OrvaneSimple::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                bool noCache) {
  CallScope call(this);
  try {
    const CStr sourceObject = GetObjectName(entry->path, true);
    const CStr destinationObject = GetObjectName(destination, true);
    // The destination's old entry is fetched before the copy because its attributes string is
    // needed afterwards to name the object to delete, and the cache update below replaces that
    // entry.
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
    const int64 size =
        FastObjectCopy(entry->path, sourceObject, destinationObject, SimpleLastComponent(destination), operation, nullptr);
    if (existing != nullptr && existing->attributes.NotEmpty()) {
      DeleteAttributesObject(destination, kFileObject, existing->attributes);
    }
    if (entry->attributes.NotEmpty()) CreateAttributesObject(destination, kFileObject, entry->attributes);

    DirectoryEntry copy(destination, false, size, Now(), 0, entry->attributes);
    directoryCache.UpdateCachedDirectoryEntry(GetParentPath(CStr(destination), '/'), &copy);
    // noCache spares only the file cache; the directory cache has been updated either way. A move
    // renames the cached content, as the source path is going away, while a copy leaves the
    // source's cached content in place.
    if (!noCache) {
      if (operation->opType == kOpMoveFile) {
        fileCache.RenameCachedFile(entry->path, destination);
      } else {
        // A copy inside the storage has the source's ETag, so the source's
        // token is the copy's.
        fileCache.CopyCachedFile(entry->path, destination, nullptr);
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Directory provider --------------------------------------------------------------------------------

DirectoryList* OrvaneSimple::GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) {
  CallScope call(this);
  if (markDirty != nullptr) *markDirty = false;
  try {
    // A token handed in by the caller is used as it is and saves the request. Otherwise it is read
    // before the listing, so a placeholder rewritten while the listing runs no longer matches the
    // token, and the next check sees a change.
    if (token->IsEmpty()) {
      const CStr placeholder = GetObjectName(path, false);
      *token = storage->GetObjectEtag(placeholder, nullptr);
      // A folder that another S3 tool filled without a placeholder shows in
      // its parent's listing; it gets its placeholder here, as the root
      // does, rather than looking empty until the next consistency check.
      if (token->IsEmpty()) {
        // A null result, as opposed to an empty list, says that the directory does not exist. The
        // root, whose path is empty, is exempt and gets its placeholder even when the disk holds
        // nothing.
        if (path[0] != 0 && !HasObjectsUnder(GetListingPrefix(path))) return nullptr;
        *token = WritePlaceholderFile(placeholder);
      }
    }
  } catch (OVException& e) {
    RecheckOnlineIfRetryable(e);
    OV_RETHROW(e);
  }

  ActiveOperation operation(&activeOperations, kOpGetDirectoryListing, path);
  // The holder frees a half-built list when the listing throws or is cancelled; release() at the
  // end passes the list to the caller, who must delete it.
  DirectoryListHolder list(new DirectoryList());
  ListingContext context;
  context.disk = this;
  context.list = list.get();
  context.operation = &operation;
  try {
    context.prefix = GetListingPrefix(path);
    storage->GetObjectListCB(context.prefix, OnFoundObject, &context, nullptr, 0, GetListingDelimiter());
  } catch (OVException& e) {
    NoteFailedOperation(e, 0, kOpGetDirectoryListing, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(0, kOpGetDirectoryListing, path, 0, 0, operation.startTime, nullptr);
  return list.release();
}

namespace {

bool StopAtFirstObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                       void* userData) {
  (void)isPrefix;
  (void)name;
  (void)size;
  (void)modifiedTime;
  (void)etag;
  *static_cast<bool*>(userData) = true;
  // False ends the listing, since one object is enough to answer the question; OnFoundObject
  // returns true to receive the rest.
  return false;
}

}  // namespace

// No delimiter is given, so an object at any depth below the prefix counts. found stays false when
// the callback is never called.
bool OrvaneSimple::HasObjectsUnder(const CStr& prefix) {
  bool found = false;
  CStr marker;
  storage->GetObjectListCB(prefix, StopAtFirstObject, &found, &marker, 1, nullptr);
  return found;
}

bool OrvaneSimple::OnFoundObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                                 void* userData) {
  ListingContext* context = static_cast<ListingContext*>(userData);
  // Checked for each object, so a long listing can be cancelled midway; the exception passes
  // through the storage call to the handler in GetNetworkDirectoryListing.
  context->operation->ThrowIfCancelled();
  (void)etag;
  context->disk->AddListedObject(*context, isPrefix ? kListedPrefix : kListedObject, name, size, modifiedTime);
  return true;
}

void OrvaneSimple::AddListedObject(ListingContext& context, int kind, const char* objectName, int64 size,
                                   int64 modifiedTime) {
  // An object named exactly like the prefix stands for the listed directory itself and must not
  // appear as its own child.
  if (std::strcmp(objectName, context.prefix) == 0) return;
  try {
    int type = kFileObject;
    CStr attributes;
    // A malformed name throws here and is caught at the end of this method, so it costs the
    // listing that one object and not the whole result.
    const CStr path = GetPathFromObjectName(kind, objectName, &type, &attributes);
    if (path.IsEmpty()) return;
    if (type == kDirectoryObject || type == kFileObject) {
      const bool isDirectory = type == kDirectoryObject;
      DirectoryEntry* entry =
          context.list->AddEntry(path, isDirectory, isDirectory ? kSimpleDirectoryEntrySize : size, modifiedTime, 0);
      context.lastEntry = entry;
      context.lastAttributesTime = 0;
      return;
    }
    // An attributes object follows its entry in the listing's name order.
    DirectoryEntry* last = context.lastEntry;
    const bool forDirectory = type == kDirectoryAttributesObject;
    // The newest attributes object wins. With times 100 and then 200, the first is taken, then the
    // second replaces it and the first is deleted. With 100 and then 50, the second fails this
    // test and is itself deleted below. On equal times the one listed later wins.
    if (last != nullptr && std::strcmp(last->path, path) == 0 && last->isDirectory == forDirectory &&
        context.lastAttributesTime <= modifiedTime) {
      // Both tests are false for the first attributes object of an entry, so nothing is deleted
      // then. The string is checked too because an object whose time is 0 would otherwise look as
      // if none had been taken.
      if (context.lastAttributesTime != 0 || last->attributes.NotEmpty()) {
        OV_DEBUG_PRINT(3, "Duplicate file attributes found for %s", static_cast<const char*>(path));
        try {
          DeleteAttributesObject(path, type, last->attributes);
        } catch (OVException&) {
          // The next listing meets the older one again.
        }
      }
      last->attributes = attributes;
      context.lastAttributesTime = modifiedTime;
      return;
    }
    OV_DEBUG_PRINT(3, "Extra file attributes found for %s", static_cast<const char*>(path));
    try {
      // Reached by an attributes object that does not belong to the entry just listed, or is older
      // than the one already taken. It is deleted by its listed name, so the name need not be
      // rebuilt.
      storage->DeleteFileW(objectName);
    } catch (OVException&) {
      // The next listing meets it again.
    }
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Invalid S3 Object Name: %s", objectName);
  }
}

// The token is overwritten only when it differs, so after a true result the caller holds the
// current one and an immediate second check returns false unless the object changed again.
bool OrvaneSimple::CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) {
  CallScope call(this);
  try {
    const CStr current = storage->GetObjectEtag(GetObjectName(path, !isDirectory), modifiedTime);
    if (current.EqualsCStr(*token)) return false;
    *token = current;
    return true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Writing the placeholder again renews the directory's token. The new value is handed back so that
// the caller's next CheckPathModified does not take its own change for someone else's.
void OrvaneSimple::FlushDirtyDirectory(const char* path, CStr* token) {
  CallScope call(this);
  try {
    *token = WritePlaceholderFile(GetObjectName(path, false));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
