// IConverterDestination: what the converter of a "1.0" online disk needs of
// the "2.0" disk it fills: directories, attributes, and files imported by a
// copy inside the storage from an object of the old disk.
//
// Thread rule and failures: those of the implementing disk (OrvaneAdv).
#pragma once

#include "foundation/strings/CStr.h"

class BaseStorageRequest;
class DirectoryEntry;

class IConverterDestination {
 public:
  virtual void CreateDirectoryW(const char* path, int logID) = 0;
  virtual void SetFileAttributesW(const char* path, const CStr& attributes, int logID) = 0;
  // Imports the file entry of the old disk, stored there as sourceObject
  // and read through sourceRequest. A path that exists already is skipped,
  // so a conversion that starts again goes on where it stopped.
  virtual void ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) = 0;

 protected:
  ~IConverterDestination() = default;
};
