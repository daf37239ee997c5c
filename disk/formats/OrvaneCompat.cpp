/*
 * Translates between disk paths and object names by dropping the leading slash and marking
 * directories with a trailing one. The static functions do this without any disk state and the
 * virtual slots forward to them, so a change to the mapping belongs in the static functions. The
 * attribute slots do nothing. SetupKeyManager edits bucketConfig first and installs the keys from
 * the result.
 */
#include "disk/formats/OrvaneCompat.h"

#include <cstring>

#include "config/OVConfiguration.h"
#include "disk/formats/AdvObjectName.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"

OrvaneCompat::~OrvaneCompat() { WaitUntilIdle(); }

// ---- The name mapping -------------------------------------------------------------------------

CStr OrvaneCompat::ObjectNameOf(const char* path, bool isFile) {
  if (path[0] == 0) return CStr(kRootTokenObject);
  const char* name = path[0] == '/' ? path + 1 : path;
  // Only a file in the root can collide with the token: a directory "/0.dir" becomes "0.dir/" and
  // a file "/a/0.dir" becomes "a/0.dir", so both pass.
  if (isFile && std::strcmp(name, kRootTokenObject) == 0) {
    OV_THROW_FORMAT(xInvalidFilename, "Reserved name: %s", path);
  }
  CStr objectName(name);
  if (!isFile && !objectName.EndsWithChar('/')) objectName += '/';
  return objectName;
}

CStr OrvaneCompat::PathOf(const char* objectName, int* type) {
  *type = kFileObject;
  if (std::strcmp(objectName, kRootTokenObject) == 0) {
    *type = kDirectoryObject;
    return CStr();
  }
  CStr path("/");
  path += objectName;
  // Just one slash is cut: "photos/" gives "/photos", while "a//" still leaves "/a/" and "" leaves
  // an empty path, which the test below refuses.
  if (path.EndsWithChar('/')) {
    *type = kDirectoryObject;
    path.DeleteRight(1);
  }
  // An empty name ("a//b", "/x", "a//") would be an entry whose object is
  // its parent's, so deleting it would take the parent's whole tree.
  if (path.IsEmpty() || path.EndsWithChar('/') || path.FindString("//") >= 0) {
    OV_THROW_FORMAT(xInvalidFilename, "Empty name in object name: %s", objectName);
  }
  return path;
}

CStr OrvaneCompat::ListingPrefixOf(const char* path) {
  // ObjectNameOf answers "0.dir" for the root, and as a prefix that would hide the root's other
  // entries.
  if (path[0] == 0) return CStr();
  return ObjectNameOf(path, false);
}

CStr OrvaneCompat::GetObjectName(const char* path, bool isFile) { return ObjectNameOf(path, isFile); }

CStr OrvaneCompat::GetPathFromObjectName(int kind, const char* objectName, int* type, CStr* attributes) {
  (void)kind;
  if (attributes != nullptr) attributes->Empty();
  return PathOf(objectName, type);
}

CStr OrvaneCompat::GetListingPrefix(const char* path) { return ListingPrefixOf(path); }

const char* OrvaneCompat::GetListingDelimiter() { return "/"; }

// ---- No attributes ------------------------------------------------------------------------------

void OrvaneCompat::DeleteAttributesObject(const char*, int, const CStr&) {}

void OrvaneCompat::CreateAttributesObject(const char*, int, const CStr&) {}

void OrvaneCompat::CheckInvalidHexChars(const char*) {}

void OrvaneCompat::SetFileAttributesW(const char*, const CStr&, int) {}

bool OrvaneCompat::SupportsAttributes() { return false; }

// ---- Check and keys -------------------------------------------------------------------------------

void OrvaneCompat::RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) {
  RunConsistencyCheckInternal(unfixed, fixed, files, directories, false);
}

int OrvaneCompat::SetupKeyManager() {
  try {
    const CStr password = bucketConfig->encryptionKey.GetValue();
    if (password.NotEmpty()) {
      // Data written under this password stays readable; new data is
      // written plain, so other S3 tools read it.
      TamberStringArray keys(bucketConfig->decryptionKeys.GetValue());
      // The password joins the older keys before encryptionKey is emptied, so a failure between
      // the two steps does not lose it.
      if (keys.Find(password) < 0) {
        keys.Add(password);
        bucketConfig->decryptionKeys.SetValue(keys);
      }
      bucketConfig->encryptionKey.SetValue("");
    }
    InstallConfiguredKeys();
    return 0;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
