// The online disks of a configuration, one record each, under names that
// tell apart disks whose display names are exactly alike: the first holder
// of a shared name becomes "N [1]", the next "N [2]", and so on.
//
// Thread rule: none; the records point into the configuration, which must
// outlive them.
#pragma once

#include "foundation/containers/TamberArray.h"
#include "foundation/strings/CStr.h"

class BucketConfig;
class GlobalConfig;

class BucketConfigAndName {
 public:
  // Throws xAssertFailed "bucketConfig != NULL" for a null disk.
  BucketConfigAndName(BucketConfig* bucketConfig, const char* baseName, const char* displayName, bool duplicate);

  // Sorts the configuration's own list of disks by display name, without
  // regard to case and keeping the order of equal names, then names each.
  // The caller owns the array, the array its records.
  static TamberArray<BucketConfigAndName>* BuildList(GlobalConfig& configuration);

  BucketConfig* bucketConfig;
  CStr baseName;
  CStr displayName;
  bool duplicate;
};
