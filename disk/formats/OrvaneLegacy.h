// OrvaneLegacy: the "1.0" online disk, the older storage format, kept so
// that existing disks can still be read, written and converted to the 2.0
// format (OrvaneConverter). One object per file and one placeholder per
// directory, in an S3 bucket named "<md5 of the access key>-<disk name>";
// the object names are the flat escaped names of LegacyObjectName, which
// begin with the depth of the path, so a directory's direct children are
// exactly the objects under one prefix and no delimiter is needed. The
// attributes of a file or directory live in the name of an empty ".attr"
// object, which the storage lists right after the entry's own object.
//
// The disk is also the converter's source (IConverterSource).
//
// Thread rule and failures: as OrvaneSimple; the name mapping throws 13
// xInvalidFilename for a malformed name (the listing reports and skips it).
#pragma once

#include "disk/formats/IConverterSource.h"
#include "disk/formats/OrvaneSimple.h"

class OrvaneLegacy final : public OrvaneSimple, public IConverterSource {
 public:
  OrvaneLegacy() = default;
  // Waits until no call into the disk runs, so every call ends before the
  // requests and caches go.
  ~OrvaneLegacy() override;

  // Parses a listed name (LegacyObjectName::GetPathFromObjectNameStatic):
  // needs no disk. Throws 13.
  static CStr GetPathFromObjectNameStatic(int kind, const char* objectName, int* type, CStr* attributes);

  // ---- Slots ------------------------------------------------------------------------------------

  // Replaces the attributes object of path (nothing for the root or when
  // the string is the same). Throws 19 "Path: %s", 97, storage codes.
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override;
  bool SupportsAttributes() override;
  // The depth-prefixed check: passes over "0.", "1.", ... until five passes
  // in a row find nothing.
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override;
  // The keys straight from the configuration. Returns 0.
  int SetupKeyManager() override;

  CStr GetObjectName(const char* path, bool isFile) override;
  CStr GetPathFromObjectName(int kind, const char* objectName, int* type, CStr* attributes) override;
  CStr GetListingPrefix(const char* path) override;
  // None: the depth prefix already holds a listing to the direct children.
  const char* GetListingDelimiter() override;
  // An empty object named after the attributes (type tells file or
  // directory: 0 and 3 are a directory's). Throws storage codes.
  void DeleteAttributesObject(const char* path, int type, const CStr& attributes) override;
  void CreateAttributesObject(const char* path, int type, const CStr& attributes) override;
  // Throws 13 "Invalid escape sequence" / "Invalid hex digits".
  void CheckInvalidHexChars(const char* objectName) override;

  // ---- The converter's source ---------------------------------------------------------------

  DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
  // The name of path as an object of the given type (1: file).
  CStr GetObjectName(const char* path, int type) override;
  using OrvaneBulk::GetStorageRequest;
  BaseStorageRequest* GetStorageRequest() override;
  void CancelActiveOperation(int operationID) override;
};
