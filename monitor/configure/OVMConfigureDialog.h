// The monitor's settings dialog: on the left a tree of settings items over a
// private copy of the service's configuration, on the right the page of the
// chosen item. Pages edit the copy; the copy goes to the service with
// "mgr.Reconfigure" and "mgr.SaveConfig" on OK and whenever a page starts
// an operation the service must carry out at once. When the service reports
// a change, the dialog takes a fresh copy, carries over the edits not yet
// sent, rebuilds the tree and selects the pending item.
//
// Pages of the online disks, vaults and jobs plug in through RegisterPanel;
// an item whose page is not registered shows the welcome page.
//
// Thread rule: GUI thread. The one other thread is the background lister,
// whose list arrives as a posted event that hands the list over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/treectrl.h>

#include "disk/BackupVaultRecords.h"

class BackgroundBucketLister;
class BackupJobConfig;
class BucketConfig;
class ConfigureManager;
class GlobalConfig;
class OVException;
class OVMConfigurePanel;
class wxCheckBox;
class wxButton;
class wxScrolledWindow;
class wxBoxSizer;

enum TreeItemKind : int {
  tkNone = 0,
  tkDefault = 1,
  tkApplicationSettings = 2,
  tkAccount = 3,
  tkNetworkSettings = 4,
  tkBandwidthLimiting = 5,
  tkOnlineDisk = 6,
  tkNetworkDrive = 7,
  tkLocalDriveMapping = 8,
  tkEncryption = 9,
  tkPreviousVersions = 10,
  tkLegacyBackup = 11,
  tkBackupJob = 12,
  tkBackupSchedule = 13,
  tkBackupOptions = 14,
  tkWhatToBackup = 15,
  tkCreateOnlineDisk = 16,
  tkDisconnectedOnlineDisk = 17,
  tkSyncFolders = 18,
  tkBackupVault = 19,
  tkOtherBackupVault = 20,
  tkFileSharing = 21,
};

// What a tree item stands for. The record pointers point into the dialog's
// copy or its disconnected disks; the data does not own them.
class TreeConfigData : public wxTreeItemData {
 public:
  TreeConfigData(int kind, BucketConfig* bucket, BackupJobConfig* job, const BackupVaultInfo* vault = nullptr);
  TreeConfigData(const TreeConfigData& other);

  // Same kind and the same records, or records with the same bucketID and
  // backupJobID; the vault copy is not compared.
  bool Equals(const TreeConfigData* other) const;

  int itemKind;
  BucketConfig* bucketConfig;
  BackupJobConfig* backupJobConfig;
  BackupVaultInfo vaultInfo;
  bool hasVault;
};

class OVMConfigureDialog : public wxDialog {
 public:
  static constexpr int kTreeId = 10080;
  static constexpr int kAdvancedId = 10079;
  static constexpr int kSetupResult = 5110;  // wxID_SETUP

  // Makes a page for an item kind: (panel area, dialog, copy, disk, item).
  using PanelMaker = std::function<OVMConfigurePanel*(wxWindow* area, OVMConfigureDialog* dialog,
                                                      GlobalConfig* globalConfig, BucketConfig* bucketConfig,
                                                      void* itemData)>;
  // The page of kind from now on (kinds 6 to 20 of the disks, vaults and
  // jobs; the application pages are built in).
  static void RegisterPanel(int kind, PanelMaker maker);

  static OVMConfigureDialog* Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                                    const wxSize& size, long style, const wxString& name);
  OVMConfigureDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                     const wxSize& size, long style, const wxString& name);
  ~OVMConfigureDialog() override;

  // Builds the window and the tree from the service's configuration.
  void Init(ConfigureManager* manager);
  void SelectTreeItem(int kind, int bucketID, int backupJobID);
  void SelectBucketItem(int bucketID);
  void BuildTree();
  void RebuildTreeKeepSelection();

  // ---- Operations of the pages ----
  // Sends the copy when it has changes ((kind, bucketID, backupJobID) then
  // become the pending selection), and always saves. Throws.
  void PersistConfigChanges(int kind, int bucketID, int backupJobID);
  // A page's own sending of the copy, caught as the operations catch: a lost
  // service connection ends the dialog with Cancel, another failure shows
  // "Error applying new configuration settings". True when sent and saved.
  bool SendPageChanges(int kind, int bucketID, int backupJobID);
  // A fresh copy (configuration, or the service's when null), the unsent
  // edits carried over, the tree rebuilt and the pending item selected.
  // While the shown page holds input that does not pass its checks, the
  // change waits, with the page and its input untouched, until the page's
  // data are next accepted (leaving the page, OK, the advanced view).
  void OnConfigurationChanged(const GlobalConfig* configuration);
  // True while the dialog takes the shown page's data for a change of the
  // service's configuration: nothing is asked (message boxes are refused)
  // and a page acts on nothing it would otherwise do for the user (a
  // folder is not created); a page that cannot take its data so returns
  // false and keeps its input.
  bool TakingDataQuietly() const { return quietTake_; }
  void AddBucket(BucketConfig* bucketConfig);
  void UpgradeBucket(BucketConfig* bucketConfig, const char* name, bool highSecurity, const char* password,
                     bool encryptFilenames, bool deleteOld);
  // True when the service took the disk out of its configuration; a
  // failure is logged and false returned, so that nothing that must follow
  // a removal (deleting the disk's storage) runs after a failed one. The
  // service's refusal goes to failure when given (a failed send of the
  // pending changes has been shown already and leaves it empty).
  bool RemoveBucket(BucketConfig* bucketConfig, std::unique_ptr<OVException>* failure = nullptr);
  void RemoveBackupJob(BackupJobConfig* backupJobConfig);
  void CreateBackupJob(BucketConfig* bucketConfig, const char* jobName, int backupJobType);
  // True when the service added the job (failures are shown here).
  bool CreateBackupJobWithConfig(BucketConfig* bucketConfig, BackupJobConfig* backupJobConfig, int backupJobType);
  void ManageLegacyKeys(BucketConfig* bucketConfig);
  void Logout();
  void SetPendingSelectionForJob(BackupJobConfig* job, int jobID);
  // Takes a record a page removed from the copy: tree items still point at
  // it until the next rebuild, so it lives as long as the dialog.
  void KeepUntilClosed(BucketConfig* bucketConfig);

  virtual OVMConfigurePanel* CreatePanelForItem(const wxTreeItemId& item);
  virtual bool HasWriteAccess(BucketConfig* bucketConfig);

  // Ends the dialog with code (the modal loop's result; outside a modal run
  // the code is kept as the return code).
  void EndDialog(int code);

  // ---- Read by pages and tests ----
  ConfigureManager* manager = nullptr;
  GlobalConfig* globalConfig = nullptr;
  GlobalConfig* previousConfig = nullptr;
  bool advanced = false;
  bool online = false;
  bool closing = false;
  bool initialising = true;
  int pendingKind = 0;
  int pendingBucketID = 0;
  int pendingJobID = 0;

  wxTreeCtrl* tree() const { return tree_; }
  OVMConfigurePanel* currentPanel() const { return currentPanel_; }
  wxCheckBox* advancedBox() const { return advancedBox_; }
  wxWindow* offlineNotice() const { return offlineNotice_; }
  bool ended() const { return ended_; }
  // The data of an item, null for the root or an invalid item.
  TreeConfigData* DataOf(const wxTreeItemId& item) const;
  wxTreeItemId FindItemOfKind(const wxTreeItemId& start, int kind) const;
  wxTreeItemId FindBucketItem(const BucketConfig* bucket) const;
  wxTreeItemId FindMatchingItem(const wxTreeItemId& start, const TreeConfigData& data) const;

  // Handlers (bound in the event table).
  void OnActivate(wxActivateEvent& event);
  void OnOK(wxCommandEvent& event);
  void OnAdvancedOptions(wxCommandEvent& event);
  void OnTreeSelChanged(wxTreeEvent& event);
  void OnTreeSelChanging(wxTreeEvent& event);
  void OnBucketList(wxCommandEvent& event);
  // Destroys the retired pages none of whose handlers can still be running.
  void OnIdle(wxIdleEvent& event);

 private:
  void AddBucketToTree(const wxTreeItemId& parent, BucketConfig* bucket, const char* displayName);
  void AddBackupJobToTree(const wxTreeItemId& parent, BucketConfig* bucket, BackupJobConfig* job);
  wxTreeItemId Append(const wxTreeItemId& parent, const wxString& label, TreeConfigData* data);
  void ShowPanelForItem(const wxTreeItemId& item);
  bool IsFileSharingEnabled() const;
  // The current page's Validate and TransferDataFromWindow.
  bool TakePanelData();
  // The same without asking the user anything or acting (see
  // TakingDataQuietly).
  bool TakePanelDataQuietly();
  // The page's data taken quietly, then fresh adopted; fresh waits in
  // deferredConfig_ when the page cannot give its data.
  void ApplyConfigurationChange(std::unique_ptr<GlobalConfig> fresh);
  // fresh becomes the copy with the unsent edits carried over; the tree is
  // rebuilt and the pending item selected when rebuild is set.
  void AdoptConfiguration(std::unique_ptr<GlobalConfig> fresh, bool rebuild);
  // A waiting change applied after the page's data were accepted, the
  // selected item kept when no pending item is named.
  void ApplyDeferredChange();
  // The common first step of the operations; false when it failed (the
  // failure handled).
  bool SendPendingChanges();
  void FitToDisplay();
  void SaveState();

  wxTreeCtrl* tree_ = nullptr;
  wxScrolledWindow* panelArea_ = nullptr;
  wxBoxSizer* panelSizer_ = nullptr;
  OVMConfigurePanel* currentPanel_ = nullptr;
  // A page taken off screen: a handler of it may still be running (a page's
  // button can open a modal wizard during which changes retire the page),
  // so it is destroyed at idle time, and only once no modal dialog opened
  // after the page was made is still open.
  struct RetiredPanel {
    OVMConfigurePanel* panel;
    int modalDepth;
  };
  class ModalDepth;
  std::unique_ptr<ModalDepth> modalDepth_;
  std::vector<RetiredPanel> retiredPanels_;
  int currentPanelDepth_ = 0;
  std::unique_ptr<GlobalConfig> deferredConfig_;
  bool quietTake_ = false;
  wxCheckBox* advancedBox_ = nullptr;
  wxButton* okButton_ = nullptr;
  wxWindow* offlineNotice_ = nullptr;
  wxTreeItemId createItem_;
  std::unique_ptr<BackgroundBucketLister> bucketLister_;
  std::vector<std::unique_ptr<BucketConfig>> disconnectedBuckets_;
  std::vector<std::unique_ptr<BucketConfig>> removedBuckets_;
  // What the last send handed to the service, until the next change.
  std::unique_ptr<GlobalConfig> sentConfig_;
  bool ended_ = false;
  bool buildingTree_ = false;

  wxDECLARE_EVENT_TABLE();
};

// "%d keys added." and the like come from ManageLegacyKeys; this splits its
// text into keys at every line break, dropping empty parts.
std::vector<std::string> SplitLegacyKeys(const std::string& text);
