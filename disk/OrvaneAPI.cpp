/*
 * Provides default behaviour for optional disk operations and the path helpers shared by the
 * implementations. The helpers reach storage only through virtual calls, so they follow whatever
 * an implementation overrides.
 */
#include "disk/OrvaneAPI.h"

#include <memory>

#include "disk/DirectoryEntry.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"

bool WriteNoData(char*, int* length, int, void*) {
  *length = 0;
  // Returning false on the first call ends the data at once, which fits the size of 0 that
  // CreateEmptyFile announces.
  return false;
}

bool OrvaneAPI::CreateEmptyFile(const char* path, const CStr* attributes, int logID) {
  WriteFile(path, 0, WriteNoData, nullptr, false, false, attributes, nullptr, nullptr, logID, nullptr);
  return true;
}

void OrvaneAPI::SyncAcceptedWrites() {}

int64 OrvaneAPI::ReleaseCachedCopies(int64) { return 0; }

bool OrvaneAPI::PathExists(const char* path) {
  // The root always exists; no storage request for it.
  if (path == nullptr || path[0] == 0) return true;
  try {
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    return entry != nullptr;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneAPI::CheckCreateDirectoryRequest(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  // The text checks come before the lookup, so a malformed path costs no storage request.
  if (!IsValidUTF8(path)) OV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
  if (CStr(path).EndsWithChar('/'))
    OV_THROW_FORMAT(xInvalidFilename, "Unable to create empty directory name: %s", path);
  std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
  if (entry == nullptr) return true;
  if (entry->isDirectory) return false;
  OV_THROW_FORMAT(xFileExists, "File already exists with same name: %s", path);
}

void OrvaneAPI::CreateDirectoryRecursive(const char* path, int logID) {
  try {
    CStr directory(path);
    // With the slash left on, the parent of "/a/b/" would be "/a/b", the directory itself.
    if (directory.EndsWithChar('/')) directory.DeleteRight(1);
    const CStr parent = GetParentDirectory(directory, true, '/');
    // If only "/a" exists, "/a/b/c" first recurses to create "/a/b". An empty parent is the root
    // and ends the climb.
    if (!parent.EqualsCStr(directory) && parent.NotEmpty() && !PathExists(parent))
      CreateDirectoryRecursive(parent, logID);
    CreateDirectoryW(directory, logID);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
