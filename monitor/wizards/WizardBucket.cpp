/*
 * Carries one online disk from the choices in the setup wizard to a record in the service's
 * configuration. The setters change only this object; BuildBucketConfig turns its fields into a
 * BucketConfig, and ConfigureExistingBucket or CreateNewBucket hands a copy of that to the
 * wizard's manager. The config member is this object's own copy of the record, and its bucketID is
 * what later lets RemoveFromConfiguration take the disk out again. Provisional mode leaves out the
 * mount point, sync folders and cache size, which only final mode writes.
 */
#include "monitor/wizards/WizardBucket.h"

#include <wx/msgdlg.h>

#include "config/FoundBucketInfo.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/wizards/OVMSetupWizard.h"

namespace {

void ShowAndLog(const OVException& error, const char* text) {
  OV_REPORT_ERROR(3, 2, &error, "%s", text);
  ShowExceptionMessage(2, error, text);
}

void ShowNameTaken(OVMSetupWizard* wizard, int format) {
  wxMessageBox(BucketNameTakenText(format), "Online disk creation failed", wxOK | wxICON_ERROR | wxCENTRE, wizard);
}

}  // namespace

// Format 0 gets the text about names shared across all of Amazon S3; every other format gets the
// short one.
const char* BucketNameTakenText(int format) {
  return format != 0 ? "That online disk name is already in use."
                     : "That name is already in use.  Compatibility names must be unique across all of Amazon S3.";
}

WizardBucket::WizardBucket(OVMSetupWizard* owner) : wizard(owner) {}

WizardBucket::~WizardBucket() = default;

// Needs write access as well as the feature: access 1 (read only) fails, while access 3 passes
// unless bit 8 is set in disabledFeatures. The legacy backup bit, 4, is not looked at here.
bool WizardBucket::IsBackupAllowed() const {
  return (disabledFeatures & kDisabledBackup) == 0 && (access & kAccessWrite) != 0;
}

void WizardBucket::SetBackupEnabled(bool on) {
  if (!on) {
    backupJob.reset();
    return;
  }
  // Switching on twice keeps the existing job, so settings already made in it survive. The job
  // type is fixed from format at creation; a later change of format does not alter it.
  if (backupJob != nullptr) return;
  backupJob = std::make_unique<BackupJobConfig>();
  backupJob->backupJobType.SetValue(format == 2 || format == 3 ? kBackupJobBlock : kBackupJobLegacy);
}

// Switching off also forgets the drive letter, so a later final build writes an empty mount point.
void WizardBucket::SetNetworkDriveEnabled(bool on) {
  networkDrive = on;
  if (!on) driveLetter = "";
}

void WizardBucket::SetSyncEnabled(bool on) {
  if (!on) {
    syncFolders.reset();
  } else if (syncFolders == nullptr) {
    syncFolders = std::make_unique<ConfigList<BackupDirectoryConfig>>("syncConfig");
  }
}

bool WizardBucket::HasBackupVaults() const { return backupVaults != nullptr && backupVaults->GetCount() > 0; }

// The vault list belongs to the disk described before, so it is dropped with the old values. The
// backup job and sync folders are left as they were.
void WizardBucket::SetBucketInfo(const char* newName, int newAccess, int newDisabled, const char* newPassword,
                                 int newAccountType, const char* newAccessKey, int newFormat) {
  name = newName;
  access = newAccess;
  disabledFeatures = newDisabled;
  password = newPassword;
  accountType = newAccountType;
  accessKey = newAccessKey;
  format = newFormat;
  backupVaults.reset();
}

void WizardBucket::SetFromFoundBucket(const FoundBucketInfo& found) {
  SetBucketInfo(found.fileName, found.access, found.disabledFeatures, found.password, found.accountType,
                found.accessKey, found.type);
}

// Replaces the target's folders, so without sync folders here the target ends up with none. Each
// folder is copied, which leaves this object's own list intact.
void WizardBucket::CopySyncFoldersTo(BucketConfig& target) const {
  target.syncConfig.RemoveAll(true);
  if (syncFolders == nullptr) return;
  auto& from = *syncFolders;
  for (BackupDirectoryConfig* folder = from.GetFirst(); folder != nullptr; folder = from.GetNext(folder)) {
    target.syncConfig.Append(new BackupDirectoryConfig(*folder, true));
  }
}

BucketConfig* WizardBucket::BuildBucketConfig(BucketConfig* into, int mode) {
  // Checked before anything is allocated or written, so a null result leaves into unchanged.
  // Account type 0 with an empty access key fails; type 3 with an empty key passes if there is a
  // name.
  if ((accountType == 0 && accessKey.IsEmpty()) || name.IsEmpty()) return nullptr;
  BucketConfig* target = into != nullptr ? into : new BucketConfig();
  target->accountType.SetValue(static_cast<BucketAccountType>(accountType));
  target->accessKey.SetValue(accessKey);
  target->bucketName.SetValue(name);
  target->bucketAccess.SetValue(access);
  target->encryptionKey.SetValue(password);
  target->bucketDisabledFeatures.SetValue(disabledFeatures);
  if (mode == kFinalMode) {
    const int platform = wizard != nullptr ? wizard->platform : 2;
    // The "(Disabled)" choice is display text and must be stored as an empty mount point, not as a
    // path.
    target->networkDrive.SetMountPoint(platform, driveLetter == kDriveDisabled ? "" : static_cast<const char*>(driveLetter));
    // The test matters for a record passed in: without sync folders here, it keeps those it
    // already has.
    if (syncFolders != nullptr) CopySyncFoldersTo(*target);
    if (cacheSize != 0) target->maxCacheSize.SetValue(cacheSize);
  }
  return target;
}

void WizardBucket::RemoveFromConfiguration() {
  bucketID = 0;
  if (config == nullptr) return;
  // The id is read before config is moved away. Moving first means config is already null if the
  // manager throws, and a second call does nothing.
  const int id = config->bucketID.GetValue();
  std::unique_ptr<BucketConfig> gone = std::move(config);
  wizard->GetManager()->RemoveBucket(id);
}

// Replaces any earlier entry of this disk with one built afresh, so it can run repeatedly as the
// pages change. Returns the new id, or 0 when the record is incomplete or the service refuses it.
int WizardBucket::ConfigureExistingBucket(int mode) {
  WizardManager* manager = wizard->GetManager();
  RemoveFromConfiguration();
  config.reset(BuildBucketConfig(nullptr, mode));
  if (config == nullptr) return 0;
  if (legacyKeys.GetCount() > 0) {
    // SetValue stores a whole array, so the legacy keys are appended to a copy of the present
    // keys.
    TamberStringArray keys(config->decryptionKeys.GetValue());
    for (int i = 0; i < legacyKeys.GetCount(); ++i) keys.Add(*legacyKeys.GetAt(i));
    config->decryptionKeys.SetValue(keys);
  }
  try {
    // The manager takes ownership of a copy; the id it returns is then written to the copy kept
    // here.
    bucketID = manager->AddBucket(std::make_unique<BucketConfig>(*config, true));
    config->bucketID.SetValue(bucketID);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // A wrong password while trying an existing disk is asked for next.
    if (mode != kFinalMode && e.FindCode(xIncorrectBucketPassword) != nullptr) return 0;
    ShowAndLog(e, "Error adding online disk to configuration; please contact Orvane support.");
    return 0;
  }
  // A failure to add the job is shown, but the disk stays configured and its id is still returned.
  if (mode == kFinalMode && backupJob != nullptr && newBackup) {
    try {
      manager->AddBackupJob(bucketID, std::make_unique<BackupJobConfig>(*backupJob, true));
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      ShowAndLog(e, "Error adding backup job to online disk; please contact Orvane support.");
    }
  }
  backupVaults.reset();
  if (format == 2 || format == 3) {
    try {
      backupVaults = manager->GetBackupVaultList(bucketID);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      ShowAndLog(e, "Error querying existing online disk info; please contact Orvane support.");
    }
  }
  return bucketID;
}

// Creates the disk in storage, then adds it to the configuration. Errors of the first step are
// shown and give false; those of the second are passed on to the caller, except the one that means
// the name is taken.
bool WizardBucket::CreateNewBucket(const char* newName) {
  WizardManager* manager = wizard->GetManager();
  bucketID = 0;
  try {
    config = manager->CreateBucket(format, accountType, newName, location, accessKey);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    if (e.GetCode() == xHTTPBadResult && std::string(e.GetServerCode()) == "BucketAlreadyExists") {
      ShowNameTaken(wizard, format);
    } else {
      ShowAndLog(e, "Online disk creation failed");
    }
    return false;
  }
  if (config == nullptr) OV_THROW(xAssertFailed, "bucketConfig != NULL");
  // Name and, for account types 1 and 2, access key are read back from the returned record,
  // because BuildBucketConfig next writes this object's fields over that same record.
  name = config->bucketName.GetValue();
  if (accountType == 1 || accountType == 2) accessKey = config->accessKey.GetValue();
  if (BuildBucketConfig(config.get(), kProvisionalMode) == nullptr) OV_THROW(xAssertFailed, "bucketConfig != NULL");
  try {
    bucketID = manager->AddBucket(std::make_unique<BucketConfig>(*config, true));
    config->bucketID.SetValue(bucketID);
    // Without a password there is nothing more to set; encryptFilenames is passed on only in the
    // call below.
    if (password.IsEmpty()) return true;
    manager->ChangeBucketPassword(bucketID, password, password, encryptFilenames, nullptr);
    return true;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // A wrong password nested in "bucket not found" is reported as a name already in use.
    if (e.GetCode() == xBucketNotFound && e.GetNestedException() != nullptr &&
        e.GetNestedException()->GetCode() == xIncorrectBucketPassword) {
      ShowNameTaken(wizard, format);
      return false;
    }
    throw;
  }
}

// Asks the manager whether the present password opens the disk and remembers the answer with its
// inputs. If "a" failed, asking again with "a" returns true at once, while "b" causes a new check.
// An incomplete record gives false and is not remembered.
bool WizardBucket::BucketNeedsPassword() {
  const CStr& proxy = wizard->proxyText;
  if (checked && accessKey == checkedAccessKey && name == checkedName && proxy == checkedProxy &&
      password == checkedPassword) {
    return checkedNeedsPassword;
  }
  std::unique_ptr<BucketConfig> probe(BuildBucketConfig(nullptr, kProvisionalMode));
  if (probe == nullptr) return false;
  bool opens = false;
  try {
    opens = wizard->GetManager()->CheckBucketPassword(*probe, password);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    throw;
  }
  // Stored only after the check has returned, so an exception leaves the previous answer and its
  // inputs together.
  checkedNeedsPassword = !opens;
  checked = true;
  checkedAccessKey = accessKey;
  checkedName = name;
  checkedProxy = proxy;
  checkedPassword = password;
  return checkedNeedsPassword;
}
