// One online disk offered by the account service (or found in the user's own
// Amazon S3 account): the record that the account web services fill, that
// crosses the XML-RPC channel as a "foundBucketInfo" element, and that turns
// into a BucketConfig when the user adds the disk.
//
// Thread rule: used by one thread at a time. Only the XML pool's
// std::bad_alloc is thrown.
#pragma once

#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/TamberTypes.h"

class BucketConfig;
class GlobalConfig;
class TXMLElement;

// True when a list of found disks, given by their access keys in list order,
// comes from more than one account: two keys differ. Empty keys are passed
// over only until the first non-empty one; an empty key after it is a
// different account. Never fails.
bool FoundBucketsSpanSeveralAccounts(const std::vector<CStr>& accessKeys);

class FoundBucketInfo : public TamberListLinks<FoundBucketInfo> {
 public:
  FoundBucketInfo();
  virtual ~FoundBucketInfo();
  FoundBucketInfo(const FoundBucketInfo&) = delete;
  FoundBucketInfo& operator=(const FoundBucketInfo&) = delete;

  // Appends "<foundBucketInfo type='%d' accountType='%d' displayName='%s'
  // fileName='%s' accessKey='%s' secretKey='%s' password='%s' access='%d'
  // accountNickname='%s' disabledFeatures='%d' kestrumServer='%s' />" with
  // the texts XML-encoded. bucketID, legacyDecryptionKeys and
  // backupVaultActionRequired are not written.
  virtual void SerializeToXML(CStr& out) const;
  // Reads the same attributes (names in any ASCII case; the element's own
  // name is not checked): a missing number reads as 0, a missing text as "".
  virtual void ParseFromXML(const TXMLElement* element);

  // A new BucketConfig (owned by the caller) for this disk, its owner set to
  // owner but not yet added to it. Values go through SetValue.
  BucketConfig* CreateBucketConfig(GlobalConfig* owner) const;

  CStr fileName;         // the bucket name in storage
  int32 type = 2;        // storage format 0-3
  int32 accountType = 0;
  CStr displayName;
  CStr accountNickname;
  CStr accessKey;
  CStr secretKey;
  CStr password;         // the disk's password
  int32 access = 3;      // 1 read, 2 write
  int32 bucketID = 0;    // the account service's identifier of the disk
  int32 disabledFeatures = 0;
  TamberStringArray legacyDecryptionKeys;
  CStr kestrumServer;    // helper-server host of the disk
  int32 backupVaultActionRequired = 0;
};
