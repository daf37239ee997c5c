// The pages of the first-time setup wizard that set up how the chosen
// online disks are used: the choice among existing computer backups, the
// backup schedule and folders, where the disks are mounted, their sync
// folders; and the completion page of both wizards.
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/wizards/OVMSetupWizard.h"

class OVMBackupDirectoryListCtrl;
class OVMBackupScheduleMiniPanel;
class SyncFoldersMiniPanel;
class wxComboBox;
class wxListEvent;
class wxNotebook;
class wxPanel;
class wxRadioButton;
class wxTextCtrl;
class wxWizardEvent;

class ExistingBackupsPage : public OVMSetupWizardPage {
 public:
  static constexpr int kNewId = 10162;
  static constexpr int kReplaceId = 10163;
  static constexpr int kRestoreId = 10164;

  ExistingBackupsPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageExistingBackups; }
  void CreateControls() override;
  wxString GetTitle() override { return "Existing Backups"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  wxRadioButton* newBackup = nullptr;
  wxRadioButton* replaceBackup = nullptr;
  wxRadioButton* restoreBackup = nullptr;
  wxComboBox* backups = nullptr;

 private:
  void OnOptionTextClicked(wxCommandEvent& event);
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class BackupSchedulePage : public OVMSetupWizardPage {
 public:
  static constexpr int kListId = 10040;
  static constexpr int kOtherFoldersId = 10040;

  BackupSchedulePage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageBackupSchedule; }
  void CreateControls() override;
  wxString GetTitle() override { return "Automatic Backup"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void ReloadBackupDirectoryListCtrl();

  // Whether path is a folder the monitor's user may offer for backup; a
  // test replaces it.
  std::function<bool(const char* path)> folderExists;

  OVMBackupScheduleMiniPanel* schedule = nullptr;
  OVMBackupDirectoryListCtrl* folders = nullptr;

 private:
  void OnFolderChecked(wxListEvent& event);
  void OnSelectOtherFolders(wxCommandEvent& event);
  void OnWizardPageChanging(wxWizardEvent& event);
  // The checked rows into the job's folders.
  void StoreCheckedFolders(BackupJobConfig& job);

  wxDECLARE_EVENT_TABLE();
};

// Where the online disks of the wizard are mounted on the service's
// machine (its platform 2) or named (platform 1).
class NetworkDrivePage : public OVMSetupWizardPage {
 public:
  NetworkDrivePage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageNetworkDrive; }
  void CreateControls() override;
  wxString GetTitle() override { return "Network Drive"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // The user's home folder: HOME, else the account's home in the password
  // database; never a shared folder such as /tmp.
  static std::string HomeDirectory();
  // The mount rule of platform 2 for a non-empty text: an absolute path of
  // components of letters, digits and dots joined by single "_" or "-".
  static bool IsValidMountText(const std::string& text);
  // Every check of a mount point text of platform 2: the rule, an existing
  // non-directory, a non-empty directory, and a path equal to or inside
  // (or holding) one of others. Empty text passes. False with the box's
  // caption and text.
  static bool CheckMountPoint(const std::string& text, const std::vector<std::string>& others, std::string& caption,
                              std::string& message);

  wxTextCtrl* driveName = nullptr;
  wxComboBox* cacheSize = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class NetworkDriveSeveralPage : public OVMSetupWizardPage {
 public:
  NetworkDriveSeveralPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageNetworkDriveSeveral; }
  void CreateControls() override;
  wxString GetTitle() override { return "Network Drive"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  struct NetworkDriveControls {
    wxTextCtrl* driveName = nullptr;
  };
  // The row of each listed disk, by the disk's name.
  std::map<std::string, NetworkDriveControls> rows;
  wxPanel* rowsPanel = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class SyncPage : public OVMSetupWizardPage {
 public:
  static constexpr int kPanelId = 10146;

  SyncPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageSync; }
  void CreateControls() override;
  wxString GetTitle() override { return "Sync Folders"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  SyncFoldersMiniPanel* panel = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class SyncSeveralPage : public OVMSetupWizardPage {
 public:
  SyncSeveralPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageSyncSeveral; }
  void CreateControls() override;
  wxString GetTitle() override { return "Sync Folders"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  wxNotebook* notebook = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class CompletePage : public OVMSetupWizardPage {
 public:
  CompletePage(OVMSetupWizard* wizard, WizardManager* manager, bool addBucketWizard);
  int GetPageId() const override { return kPageComplete; }
  void CreateControls() override;
  wxString GetTitle() override { return addBucketWizard_ ? "Online Disk Created" : "Initial Setup Complete"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override { return true; }
  bool TransferDataFromWindow() override { return true; }

 private:
  bool addBucketWizard_;
};
