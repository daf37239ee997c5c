// IDirectoryProvider: how the directory cache fetches listings and version
// tokens from storage. Every concrete disk implements it.
//
// Thread rule: the cache calls from its callers' threads and from its flush
// thread; the disk guards its own state. Failures are the disk's storage
// failures (OVException), which the cache passes on.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class DirectoryList;

class IDirectoryProvider {
 public:
  // The listing read from storage, never from a cache; null when the
  // directory does not exist. The caller deletes the listing. A token that
  // is not empty on entry is taken as the directory's current version token
  // and not fetched again; an empty one is filled with the current token.
  // *markDirty set asks the cache to mark its new entry dirty.
  virtual DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) = 0;
  // True when the stored version token of path differs from *token, which is
  // replaced by the current one; *modifiedTime (when given) receives the
  // object's last-modified time in Unix seconds.
  virtual bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) = 0;
  // Rewrites the stored object of the directory so that its version token
  // changes; *token receives the new token.
  virtual void FlushDirtyDirectory(const char* path, CStr* token) = 0;

 protected:
  ~IDirectoryProvider() = default;
};
