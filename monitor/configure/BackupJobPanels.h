// The configure dialog's pages of an online disk's automatic backup as a
// whole: creating a backup job (empty, or imported from a file), creating,
// taking over and deleting backup vaults, and enabling, removing and
// exporting one job. The job's schedule, options and folders are in
// BackupSchedulePanels.
//
// The backup job file: the XML text of a document whose root "BackupJob"
// holds the job's "BackupJobConfig" element (the items' "modified" marks
// kept), network-share passwords written empty.
//
// Thread rule: GUI thread; every manager call blocks until the service
// answers.
#pragma once

#include <memory>
#include <string>

#include "disk/BackupVaultRecords.h"
#include "monitor/configure/ConfigurePanels.h"

class BackupJobConfig;
class OVException;
class wxCheckBox;
class wxHyperlinkEvent;
class wxTextCtrl;

// Registers the pages of the vaults, the jobs and their details with the
// configure dialog.
void RegisterBackupPanels();

// ---- The backup job file ----
// The file's text for job (passwords of its network shares empty).
std::string BackupJobFileText(const BackupJobConfig& job);
// Writes the file's text to path through a temporary file beside it that
// then replaces path, so that a failed write leaves an earlier file whole.
// Throws OVException 16 (xFileWriteFailed) "Unable to save configuration to
// %s.".
void WriteBackupJobFile(const BackupJobConfig& job, const std::string& path);
// The job of the file at path, with the defaults for what it lacks and new
// folder identifiers. Throws OVException 11 (xBadXML) "Unable to load %s."
// when it does not load, "Unable to locate root XML element in %s." when its
// root is not "BackupJob".
std::unique_ptr<BackupJobConfig> ReadBackupJobFile(const std::string& path);
// The file name first offered for job: its name and ".xml", or
// "backupjob.xml".
std::string SuggestedBackupJobFileName(const BackupJobConfig& job);

// What a page does with a failure of its handler: the location added; a
// lost service connection ends the dialog with Cancel (when endOnLoss);
// else the failure is shown under heading (when show) and logged at
// logLevel.
void HandleBackupPageFailure(OVMConfigureDialog* dialog, OVException& e, const char* location, const char* heading,
                             bool endOnLoss, bool show, int logLevel);

class BaseBackupPanel : public SettingsPanel {
 public:
  static constexpr int kJobNameId = 10122;
  static constexpr int kCreateJobId = 10092;
  static constexpr int kImportId = 10098;

  BaseBackupPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                  BucketConfig* bucketConfig, void* itemData, int jobType)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData), jobType(jobType) {}

  // The "Create a new Backup Job" and "Import a Backup Job" boxes; no header.
  void CreateJobControls();

  void OnCreateJob(wxCommandEvent& event);
  void OnImportBackup(wxCommandEvent& event);
  // The import after the file chooser: the job of path joins the disk.
  void ImportBackupFrom(const std::string& path);

  int jobType;
  wxTextCtrl* jobName = nullptr;
};

class LegacyBackupPanel : public BaseBackupPanel {
 public:
  LegacyBackupPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                    BucketConfig* bucketConfig, void* itemData)
      : BaseBackupPanel(parent, dialog, globalConfig, bucketConfig, itemData, 0) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Automatic Backup"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "The Legacy Backup feature allows you to backup files to your Network Drive. The new Backup Vault feature "
           "provides faster, more efficient backups into a separate Backup Vault.";
  }

 private:
  wxDECLARE_EVENT_TABLE();
};

// The confirmation both vault pages ask before deleting a vault: the exact
// word, then a last question. True to go on.
bool ConfirmVaultDeletion(wxTextCtrl* confirmation);

class BackupVaultPanel : public BaseBackupPanel {
 public:
  static constexpr int kCreateVaultId = 10093;
  static constexpr int kDeleteVaultId = 10089;
  static constexpr int kUsageId = 10161;

  // itemData: the vault's record, or null when the disk has no vault for
  // this computer.
  BackupVaultPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                   BucketConfig* bucketConfig, void* itemData);

  void CreateControls() override;
  std::string GetTitle() override { return "Backup Vault"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override { return true; }

  void OnCreateVault(wxCommandEvent& event);
  void OnDeleteVault(wxCommandEvent& event);
  void OnViewUsage(wxHyperlinkEvent& event);

  BackupVaultInfo vault;
  bool hasVault = false;
  wxTextCtrl* confirmation = nullptr;
  wxCheckBox* removeJobs = nullptr;
  wxWindow* createVaultButton = nullptr;
  wxWindow* usageLink = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};

class DisconnectedVaultPanel : public SettingsPanel {
 public:
  static constexpr int kTakeOverId = 10133;
  static constexpr int kDeleteVaultId = 10089;

  DisconnectedVaultPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                         BucketConfig* bucketConfig, void* itemData);

  void CreateControls() override;
  std::string GetTitle() override { return "Backup Vault"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override { return ""; }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override { return true; }

  void OnTakeOverVault(wxCommandEvent& event);
  void OnDeleteVault(wxCommandEvent& event);

  BackupVaultInfo vault;
  wxTextCtrl* confirmation = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};

class BackupJobPanel : public SettingsPanel {
 public:
  static constexpr int kRemoveId = 10090;
  static constexpr int kExportId = 10091;

  BackupJobPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                 BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData),
        job(static_cast<BackupJobConfig*>(itemData)) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Backup Job"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Each backup job has a schedule and a set of files to backup at that time. You can temporarily disable "
           "this backup job using the option below, or remove it entirely.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnRemoveJob(wxCommandEvent& event);
  void ExportBackupJob(wxCommandEvent& event);
  // The export after the file chooser.
  void ExportBackupJobTo(const std::string& path);

  BackupJobConfig* job;
  wxCheckBox* allowRun = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};
