// OrvaneCompat: the "Compatible" online disk (type 0). Its object names are
// the plain paths, so any S3 tool reads and writes the bucket:
//
//   file /photos/a.jpg     photos/a.jpg
//   directory /photos      photos/          (a placeholder object)
//   root                   0.dir            (its change token)
//
// A directory's children are listed under "<path>/" with the delimiter "/",
// so folders that other tools made without a placeholder still appear (as
// common prefixes). There are no attribute objects: SetFileAttributesW does
// nothing and SupportsAttributes answers false. A Compatible disk never
// encrypts new data: a configured password moves to the older keys, with
// which data written before is still read.
//
// A file "0.dir" in the root would be the root's token: writing, copying or
// reading it is refused (13) rather than the file being shown nowhere and
// overwritten by the next change of the root.
//
// Thread rule and failures: as OrvaneSimple.
#pragma once

#include "disk/formats/OrvaneSimple.h"

class OrvaneCompat final : public OrvaneSimple {
 public:
  OrvaneCompat() = default;
  // Waits until no call into the disk runs, so every call ends before the
  // requests and caches go.
  ~OrvaneCompat() override;

  // ---- The name mapping, also without a disk (listings, the check, tests) --------------------

  // "0.dir" for the root; the path without its leading '/', and a trailing
  // '/' for a directory. The file "/0.dir" throws 13 xInvalidFilename
  // "Reserved name: %s".
  static CStr ObjectNameOf(const char* path, bool isFile);
  // The path of a listed name: "" for "0.dir" (the root); a name ending in
  // '/' is a directory (*type kDirectoryObject), else a file. A name with an
  // empty part ("", "/", "a//b", "/x") throws 13 xInvalidFilename "Empty
  // name in object name: %s": the listing leaves it out, the check counts it.
  // Used by GetPathFromObjectName.
  static CStr PathOf(const char* objectName, int* type);
  // "" for the root, else the path without its leading '/' and with a
  // trailing '/'.
  static CStr ListingPrefixOf(const char* path);

  // ---- Slots ------------------------------------------------------------------------------------

  // Nothing: no attributes are stored.
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;
  bool SupportsAttributes() override;
  // One pass over the whole bucket (OrvaneSimple::RunConsistencyCheckInternal).
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override;
  // A configured "encryptionKey" joins "decryptionKeys" (once) and is
  // emptied; then the keys of the configuration are installed. Returns 0.
  int SetupKeyManager() override;

  CStr GetObjectName(const char* path, bool isFile) override;
  CStr GetPathFromObjectName(int kind, const char* objectName, int* type, CStr* attributes) override;
  CStr GetListingPrefix(const char* path) override;
  const char* GetListingDelimiter() override;
  void DeleteAttributesObject(const char* path, int type, const CStr& attributes) override;
  void CreateAttributesObject(const char* path, int type, const CStr& attributes) override;
  void CheckInvalidHexChars(const char* objectName) override;
};
