/*
 * Puts the flat-name format on top of OrvaneSimple: the virtual name hooks that the shared reads,
 * writes and listings call are answered here by LegacyObjectName, so a path becomes an object name
 * and back without any index. Attributes travel in the name of an empty object, so changing them
 * means deleting one object and creating another, after which the cached entry is brought into
 * line. The converter reaches the same disk through the overrides at the end, which hand its calls
 * to the inherited listing, request and cancel code.
 */
#include "disk/formats/OrvaneLegacy.h"

#include <memory>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/FileChangeEvent.h"
#include "disk/OperationTypes.h"
#include "disk/formats/LegacyObjectName.h"
#include "foundation/errors/OVException.h"

namespace {

// Either directory type counts, so a caller may pass the type of the entry or that of its
// attributes object and reach the same name.
bool IsDirectoryType(int type) {
  return type == LegacyObjectName::kDirectory || type == LegacyObjectName::kDirectoryAttributes;
}

}  // namespace

// The wait must happen in this destructor and not only in a base one: once this body ends, virtual
// calls no longer reach the name mapping of this class, and a call still running would lose it.
OrvaneLegacy::~OrvaneLegacy() { WaitUntilIdle(); }

CStr OrvaneLegacy::GetPathFromObjectNameStatic(int kind, const char* objectName, int* type, CStr* attributes) {
  return LegacyObjectName::GetPathFromObjectNameStatic(kind, objectName, type, attributes);
}

// ---- The name mapping -------------------------------------------------------------------------

CStr OrvaneLegacy::GetObjectName(const char* path, bool isFile) {
  return LegacyObjectName::GetObjectName(path, isFile ? LegacyObjectName::kFile : LegacyObjectName::kDirectory);
}

CStr OrvaneLegacy::GetObjectName(const char* path, int type) { return LegacyObjectName::GetObjectName(path, type); }

CStr OrvaneLegacy::GetPathFromObjectName(int kind, const char* objectName, int* type, CStr* attributes) {
  return LegacyObjectName::GetPathFromObjectNameStatic(kind, objectName, type, attributes);
}

CStr OrvaneLegacy::GetListingPrefix(const char* path) { return LegacyObjectName::GetListingPrefix(path); }

const char* OrvaneLegacy::GetListingDelimiter() { return nullptr; }

void OrvaneLegacy::CheckInvalidHexChars(const char* objectName) { LegacyObjectName::CheckInvalidHexChars(objectName); }

// ---- Attributes ---------------------------------------------------------------------------------

void OrvaneLegacy::CreateAttributesObject(const char* path, int type, const CStr& attributes) {
  try {
    // The whole content is in the name, so a later delete finds this object only when it is given
    // exactly the same attributes string.
    storage->UploadEmptyFile(LegacyObjectName::GetAttributesObjectName(path, IsDirectoryType(type), attributes),
                             false);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void OrvaneLegacy::DeleteAttributesObject(const char* path, int type, const CStr& attributes) {
  try {
    storage->DeleteFileW(LegacyObjectName::GetAttributesObjectName(path, IsDirectoryType(type), attributes));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneLegacy::SupportsAttributes() { return true; }

void OrvaneLegacy::SetFileAttributesW(const char* path, const CStr& attributes, int logID) {
  if (path[0] == 0) return;
  CallScope call(this);
  ActiveOperation operation(&activeOperations, kOpSetAttr, path);
  try {
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    // Equal attributes end the call before any object is touched, and neither a log line nor a
    // change event follows.
    if (entry->attributes.EqualsCStr(attributes)) return;
    const int type = entry->isDirectory ? kDirectoryAttributesObject : kFileAttributesObject;
    // The old string is part of the old object's name, so creating the new object would not
    // replace it. From "A" to "B" deletes one and creates one; from "A" to an empty string only
    // deletes; from empty to "B" only creates.
    if (entry->attributes.NotEmpty()) DeleteAttributesObject(path, type, entry->attributes);
    if (attributes.NotEmpty()) CreateAttributesObject(path, type, attributes);
    // The cache is told only after the storage calls have succeeded, so a failed change never
    // shows up in the cached listing.
    entry->attributes = attributes;
    directoryCache.UpdateCachedDirectoryEntry(entry->GetParentPath(), entry.get());
    RaiseFileChange(path, entry->isDirectory ? FileChangeEvent::kDirectory : FileChangeEvent::kFile,
                    FileChangeEvent::kChanged);
  } catch (OVException& e) {
    NoteFailedOperation(e, logID, kOpSetAttr, path, 0, 0, operation.startTime);
    OV_RETHROW(e);
  }
  LogOperation(logID, kOpSetAttr, path, 0, 0, operation.startTime, nullptr);
}

// ---- Check and keys -------------------------------------------------------------------------------

void OrvaneLegacy::RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) {
  RunConsistencyCheckInternal(unfixed, fixed, files, directories, true);
}

int OrvaneLegacy::SetupKeyManager() {
  InstallConfiguredKeys();
  return 0;
}

// ---- The converter's source ---------------------------------------------------------------------

DirectoryList* OrvaneLegacy::GetDirectoryListing(const char* path, bool* found) {
  // The base is named explicitly because an unqualified call would come back to this override and
  // recurse without end.
  return OrvaneBase::GetDirectoryListing(path, found);
}

BaseStorageRequest* OrvaneLegacy::GetStorageRequest() { return OrvaneBulk::GetStorageRequest(); }

void OrvaneLegacy::CancelActiveOperation(int operationID) { OrvaneBase::CancelActiveOperation(operationID); }
