/*
 * Carries out the configuration changes behind the credential dialogs. Each Store function takes
 * its own copy through FreshCopy, edits it and gives it to HandBack, which moves it into SetConfig
 * and saves it where asked. Where the service is asked to check a credential, that happens before
 * the copy is edited, and a refusal or failure drops the copy. An OVException caught on the way
 * becomes a RepairResult instead of reaching the dialog. UnconfiguredDisks stands apart: it
 * changes no configuration and lets exceptions pass.
 */
#include "monitor/dialogs/CredentialRepair.h"

#include <utility>
#include <vector>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "net/TamberWebServices.h"

namespace {

// Turns a caught exception into a result. The exception is copied to the heap because the caught
// object ends with the catch block, while the dialog reads the error later.
RepairResult Failed(RepairOutcome outcome, OVException& e, const char* where) {
  e.AddContext(__FILE__, __LINE__, where);
  RepairResult result;
  result.outcome = outcome;
  result.error = std::make_unique<OVException>(e);
  return result;
}

RepairResult Stored() {
  RepairResult result;
  // Must be set, since a default RepairResult means kRefused.
  result.outcome = RepairOutcome::kStored;
  return result;
}

// A disk that left the configuration since the dialog opened.
RepairResult DiskGone(const char* where) {
  OVException e(xInvalidSettingsData, __FILE__, __LINE__, where, "xInvalidSettingsData", nullptr,
                "The online disk is no longer in the configuration");
  RepairResult result;
  // Not kRefused: the credential was never tested, and the dialog should show this reason rather
  // than call it incorrect.
  result.outcome = RepairOutcome::kCheckFailed;
  result.error = std::make_unique<OVException>(e);
  return result;
}

// Hands config back and saves it when save is set; a failure of either is
// the attempt's outcome, and the dialog stays usable.
RepairResult HandBack(StartupConfigStore& manager, std::unique_ptr<GlobalConfig> config, bool save,
                      const char* where) {
  try {
    // The copy is moved away here, so callers must finish their edits first and not touch it
    // afterwards. When SaveConfig then throws, SetConfig has already returned, so kStoreFailed
    // does not mean that the copy was never handed over.
    manager.SetConfig(std::move(config));
    if (save) manager.SaveConfig(2);
  } catch (OVException& e) {
    return Failed(RepairOutcome::kStoreFailed, e, where);
  }
  return Stored();
}

std::unique_ptr<GlobalConfig> FreshCopy(StartupConfigStore& manager) {
  std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  // Turning null into an exception lets callers use the copy without a test, but they must call
  // this inside their try block.
  if (!config) OV_THROW(xInvalidSettingsData, "No configuration is loaded");
  return config;
}

}  // namespace

std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here. Past this line a non-blank character exists, so the search
  // from the end finds one too.
  if (first == std::string::npos) return {};
  // For two spaces, "ab c" and a tab, first is 2 and the last non-blank is at 5, so 5 - 2 + 1 = 4
  // characters are kept; the blank inside stays.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

RepairResult StoreBucketPassword(CredentialManager& manager, int bucketID, const std::string& password) {
  constexpr const char* kWhere = "BadBucketPasswordDialog::OnVerifyClick";
  std::unique_ptr<GlobalConfig> config;
  try {
    config = FreshCopy(manager);
    BucketConfig* bucket = config->FindBucketByID(bucketID);
    if (bucket == nullptr) return DiskGone(kWhere);
    // An empty result is kRefused without an error. The copy is dropped unedited.
    if (!manager.CheckBucketPassword(*bucket, password.c_str())) return {};
    bucket->encryptionKey.SetValue(password.c_str());
  } catch (OVException& e) {
    return Failed(RepairOutcome::kCheckFailed, e, kWhere);
  }
  // Outside the try block, so that a failure to store is reported as kStoreFailed and not as a
  // failed check.
  return HandBack(manager, std::move(config), true, kWhere);
}

RepairResult StoreSecretKey(CredentialManager& manager, int bucketID, const std::string& typed) {
  constexpr const char* kWhere = "BadSecretKeyDialog::OnVerifyClick";
  const std::string secretKey = TrimBlanks(typed);
  std::unique_ptr<GlobalConfig> config;
  try {
    config = FreshCopy(manager);
    BucketConfig* bucket = config->FindBucketByID(bucketID);
    if (bucket == nullptr) return DiskGone(kWhere);
    const CStr accessKey = bucket->accessKey.GetValue();
    if (!manager.CheckAmazonS3Credentials(accessKey, secretKey.c_str())) return {};
    // The whole walk: a walk left early keeps the list locked.
    ConfigAmazonAccount* account = nullptr;
    for (ConfigAmazonAccount* a = config->amazonAccounts.GetFirst(); a != nullptr;
         a = config->amazonAccounts.GetNext(a)) {
      // The first entry with this access key is taken; later entries with the same key stay as
      // they are.
      if (account == nullptr && a->accessKey.GetValue().EqualsCStr(accessKey)) account = a;
    }
    if (account != nullptr) {
      account->secretKey.SetValue(secretKey.c_str());
    } else {
      config->amazonAccounts.Append(ConfigAmazonAccount::Create("My Amazon S3 Account", accessKey, secretKey.c_str()));
    }
    // The account's disks as a check that the service can list them.
    manager.GetBucketList();
  } catch (OVException& e) {
    return Failed(RepairOutcome::kCheckFailed, e, kWhere);
  }
  return HandBack(manager, std::move(config), true, kWhere);
}

RepairResult StoreChangedPassword(StartupConfigStore& manager, const std::string& typed) {
  constexpr const char* kWhere = "PasswordChangedDialog::OnOK";
  std::unique_ptr<GlobalConfig> config;
  try {
    config = FreshCopy(manager);
  } catch (OVException& e) {
    // There is no check in this function, so even a missing configuration counts as kStoreFailed.
    return Failed(RepairOutcome::kStoreFailed, e, kWhere);
  }
  config->loginAccount.password.StoreValue(TrimBlanks(typed).c_str());
  return HandBack(manager, std::move(config), false, kWhere);
}

// Makes no check of its own and trims nothing: the caller must have verified these texts. All four
// values go into one copy, so they are handed over together.
RepairResult StoreVerifiedLogin(StartupConfigStore& manager, const std::string& domain, const std::string& userName,
                                const std::string& password, bool subAccount) {
  constexpr const char* kWhere = "BadUserAccountDialog::VerifyAccount";
  std::unique_ptr<GlobalConfig> config;
  try {
    config = FreshCopy(manager);
  } catch (OVException& e) {
    return Failed(RepairOutcome::kStoreFailed, e, kWhere);
  }
  config->loginAccount.userName.SetValue(userName.c_str());
  config->loginAccount.password.SetValue(password.c_str());
  config->loginAccount.domain.SetValue(domain.c_str());
  config->subAccountFlag.SetValue(subAccount);
  return HandBack(manager, std::move(config), true, kWhere);
}

std::unique_ptr<FoundBucketInfoList> UnconfiguredDisks(CredentialManager& manager) {
  std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  if (!config) return nullptr;
  std::vector<CStr> names;
  for (BucketConfig* b = config->buckets.GetFirst(); b != nullptr; b = config->buckets.GetNext(b)) {
    names.push_back(b->bucketName.GetValue());
  }
  // Returns before the service is asked for its list. Null therefore differs from an empty list,
  // which means that every disk found is already configured.
  if (names.empty()) return nullptr;
  std::unique_ptr<FoundBucketInfoList> found = manager.GetBucketList();
  if (!found) return nullptr;
  // Matches are collected first and removed after the walk, because GetNext needs the current
  // entry still in the list. With "a" and "b" configured and "a", "c", "b" found, "c" remains.
  std::vector<FoundBucketInfo*> configured;
  for (FoundBucketInfo* disk = found->GetFirst(); disk != nullptr; disk = found->GetNext(disk)) {
    for (const CStr& name : names) {
      if (name.EqualsCStr(disk->fileName)) {
        configured.push_back(disk);
        // Leaves the loop over the names, not the walk of the list. It also keeps a disk from
        // being collected twice when two configured disks share a name, which would delete it
        // twice below.
        break;
      }
    }
  }
  for (FoundBucketInfo* disk : configured) {
    // Taken out of the list before it is deleted, so the returned list holds no pointer to a freed
    // entry.
    found->Remove(disk);
    delete disk;
  }
  return found;
}
