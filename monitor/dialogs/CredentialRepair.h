// What the credential and missing-disk dialogs do to the service's
// configuration, apart from the toolkit: check what the user typed, store it
// in a new copy of the configuration and hand the copy back. The dialogs
// show the outcome; the tests drive these steps on a scripted manager.
//
// Every attempt takes its own fresh copy of the configuration: a copy handed
// to a SetConfig that failed is gone, and the user may try again with the
// dialog still open.
//
// Thread rule: GUI thread (the dialogs' handlers). Nothing here throws
// except UnconfiguredDisks, which passes the manager's failure on.
#pragma once

#include <memory>
#include <string>

#include "foundation/errors/OVException.h"
#include "monitor/app/StartupRecovery.h"

class BucketConfig;
class FoundBucketInfoList;

// The manager as the credential and missing-disk dialogs use it.
class CredentialManager : public StartupConfigStore {
 public:
  virtual bool CheckBucketPassword(const BucketConfig& bucket, const char* password) = 0;
  virtual bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) = 0;
  // The account's online disks (never null on return).
  virtual std::unique_ptr<FoundBucketInfoList> GetBucketList() = 0;
};

// How one attempt ended.
enum class RepairOutcome {
  kStored,       // checked, stored, handed back (and saved where asked)
  kRefused,      // the check said no
  kCheckFailed,  // the check could not be made: error says why
  kStoreFailed,  // checked, but SetConfig or SaveConfig failed: error says why
};

struct RepairResult {
  RepairOutcome outcome = RepairOutcome::kRefused;
  std::unique_ptr<OVException> error;  // with kCheckFailed and kStoreFailed
};

// The online disk's password: CheckBucketPassword with password as typed;
// on success its "encryptionKey", SetConfig, SaveConfig(2).
RepairResult StoreBucketPassword(CredentialManager& manager, int bucketID, const std::string& password);

// The secret key (trimmed) of the disk's access key: CheckAmazonS3Credentials;
// on success the "secretKey" of the "amazonAccounts" entry of that access
// key (a new "My Amazon S3 Account" entry when none), GetBucketList as a
// check of the whole, SetConfig, SaveConfig(2).
RepairResult StoreSecretKey(CredentialManager& manager, int bucketID, const std::string& secretKey);

// The account's new password (trimmed), stored as it is without marking it
// changed; SetConfig. Not saved to the settings file.
RepairResult StoreChangedPassword(StartupConfigStore& manager, const std::string& password);

// Verified log-in texts: "loginAccount" user name, password and domain and
// "subAccountFlag", SetConfig, SaveConfig(2).
RepairResult StoreVerifiedLogin(StartupConfigStore& manager, const std::string& domain, const std::string& userName,
                                const std::string& password, bool subAccount);

// The account's online disks that no disk of the configuration uses yet
// (compared by exact name), in the manager's order; null when the
// configuration has no disk at all. Throws what GetBucketList throws.
std::unique_ptr<FoundBucketInfoList> UnconfiguredDisks(CredentialManager& manager);

// text without the blanks (spaces, tabs, line ends) at both ends.
std::string TrimBlanks(const std::string& text);
