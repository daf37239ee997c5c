// IConverterSource: what the converter needs of the "1.0" online disk it
// copies from: its listings, the object name of a file, the storage request
// through which the new disk copies that object, its consistency check, and
// a way to stop its running transfers.
//
// Thread rule and failures: those of the implementing disk (OrvaneLegacy).
// CancelActiveOperation may be called from any thread while the others run.
#pragma once

#include "foundation/strings/CStr.h"

class BaseStorageRequest;
class DirectoryList;

class IConverterSource {
 public:
  // The directory's listing; the caller deletes it. *found (when given)
  // tells whether the directory exists.
  virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
  // The stored object name of path (type 1: a file).
  virtual CStr GetObjectName(const char* path, int type) = 0;
  // The old disk's storage request; owned by the disk.
  virtual BaseStorageRequest* GetStorageRequest() = 0;
  virtual void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) = 0;
  // Cancels one running operation, or all of them for -1.
  virtual void CancelActiveOperation(int operationID) = 0;

 protected:
  ~IConverterSource() = default;
};
