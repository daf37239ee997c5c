// The configure dialog's pages of an online disk as a whole: the disk's own
// page (upgrade a 1.0 disk, disconnect, delete), its network drive settings
// (how the local cache is validated, upload retries), the page that starts
// the add-disk wizard, the page of an account's disk that is not connected
// here (connect or delete), and the disk's sync folders.
//
// Deleting a disk: the storage is deleted only after the service took the
// disk out of its configuration, so that no configured, mounted disk is
// left over deleted storage; a deletion that fails is shown, not only
// logged. The vault pages delete the same way through ConfirmDeletion and
// ReportDeleteFailure.
//
// Thread rule: GUI thread.
#pragma once

#include <string>
#include <vector>

#include "monitor/configure/ConfigurePanels.h"

class OVException;
class SyncFoldersMiniPanel;
class wxCheckBox;
class wxCommandEvent;
class wxPanel;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticBoxSizer;
class wxTextCtrl;

// The two questions before anything is deleted: the word "CONFIRM" typed
// exactly (else the box "Confirmation needed" with wrongWordText) and
// "Final Confirmation" with finalText answered with OK. True when both
// were passed; nothing else happens.
bool ConfirmDeletion(wxWindow* parent, const wxTextCtrl* confirmText, const char* wrongWordText,
                     const char* finalText);

// A deletion that did not happen: the location added, text in the debug
// log from level on, and the failure shown under text, so that the user
// does not take storage for deleted that still exists.
void ReportDeleteFailure(OVException& e, const char* location, int level, const char* text);

class BucketPanel : public SettingsPanel {
 public:
  static constexpr int kUpgradeId = 10082;
  static constexpr int kDisconnectId = 10088;
  static constexpr int kDeleteId = 10089;

  // Throws OVException xAssertFailed "bucketConfig != NULL" without a disk.
  BucketPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig, BucketConfig* bucketConfig,
              void* itemData);

  void CreateControls() override;
  std::string GetTitle() override { return "Online Disk"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override { return ""; }
  bool TransferDataToWindow() override;

  virtual void OnDisconnectBucket(wxCommandEvent& event);
  virtual void OnDeleteBucket(wxCommandEvent& event);
  virtual void OnUpgradeBucket(wxCommandEvent& event);

  wxStaticBoxSizer* upgradeSizer = nullptr;
  wxTextCtrl* confirmText = nullptr;

 private:
  // Display names the new disk may not take: the account's other disks of
  // the same access key, configured or listed.
  std::vector<std::string> TakenNames();

  wxDECLARE_EVENT_TABLE();
};

class BucketSettingsPanel : public SettingsPanel {
 public:
  static constexpr int kCacheChoiceId = 10178;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Network Drive Settings"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "These settings apply only to this specific online disk, for both the network drive and automatic "
           "backup.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void OnCacheValidationChoice(wxCommandEvent& event);

  wxRadioButton* singleComputer = nullptr;
  wxRadioButton* multipleComputers = nullptr;
  wxPanel* intervalPanel = nullptr;
  wxSpinCtrl* checkInterval = nullptr;
  // Advanced view only.
  wxSpinCtrl* retryCount = nullptr;
  OVStaticText* retryText = nullptr;
  wxCheckBox* uploadResume = nullptr;
  wxCheckBox* deltaUpdates = nullptr;

 private:
  bool HasSyncFolders() const;

  // What the page showed: left alone, the stored values go back unchanged,
  // also an interval that is no whole number of minutes.
  bool shownMultiple_ = false;
  int shownMinutes_ = 0;
  int shownRetries_ = 0;

  wxDECLARE_EVENT_TABLE();
};

class AddBucketPanel : public SettingsPanel {
 public:
  static constexpr int kAddId = 10094;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Create an Online Disk"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Orvane allows you to connect to multiple online disks at the same time. Each disk can have its own "
           "network drive and automatic backup settings. Use the button below to create an online disk.";
  }
  void OnAddBucket(wxCommandEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class DisconnectedBucketPanel : public SettingsPanel {
 public:
  static constexpr int kDeleteId = 10089;
  static constexpr int kConnectId = 10133;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Disconnected Online Disk"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override { return ""; }
  bool TransferDataToWindow() override;
  void OnConnectBucket(wxCommandEvent& event);
  void OnDeleteBucket(wxCommandEvent& event);

  wxTextCtrl* confirmText = nullptr;

  wxDECLARE_EVENT_TABLE();
};

class SyncFolderPanel : public SettingsPanel {
 public:
  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Sync Folders"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "These are the sync folders on this online disk. Checked folders are currently synced to a local folder "
           "on this computer.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  SyncFoldersMiniPanel* miniPanel = nullptr;

  wxDECLARE_EVENT_TABLE();
};

// The disk pages (kinds 6, 7, 16, 17 and 18) registered with the dialog.
void RegisterDiskSettingsPanels();
