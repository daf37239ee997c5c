// What the main window's commands ask of the service, apart from the toolkit:
// the toolbar's tools, the Help menu's service items, the per-disk menus and
// the larger flows behind them (the configure dialog behind the settings
// password, the restores, the backup preview and the legacy cleanup). Each
// command calls the manager proxy, often after a confirmation, and then wakes
// the connection thread so that its result shows within half a second.
//
// The window is the commands' host (MonitorCommandHost): it gives the
// manager, the configuration, the message boxes, the popups and the desktop's
// opener; the dialogs come from the host's dialog factory
// (MonitorDialogFactory), so that a test plays them from a script.
//
// Errors: every command handles its own as its comment says ("shown":
// a lost connection, 109 or 134, is shown to the user with the command's
// text; every error gets the command's location and goes to the debug log
// at the level named). The search completions and the first steps of a
// restore leave their errors to the caller.
//
// Thread rule: GUI thread only; the manager is called synchronously.
#pragma once

#include <functional>
#include <memory>
#include <string>

class BackupThreadSearchData;
class DeletedFileList;
class GlobalConfig;
class OVException;
class OVManagerProxy;
class RestoreFileList;
template <class Record>
class VaultRecordList;
class BackupVaultInfo;
class wxDialog;
class wxWindow;

// Results of the modal dialogs, the toolkit's standard ids.
enum MonitorDialogResult : int {
  kDialogExit = 5006,
  kDialogClear = 5034,
  kDialogOk = 5100,
  kDialogCancel = 5101,
  kDialogSetup = 5110,
};

// The dialogs of the flows. Every one runs modal through the window's
// RunModalDialog (a lost connection or an exit cancels it).
class MonitorDialogFactory {
 public:
  virtual ~MonitorDialogFactory() = default;

  // The configure dialog while it is open.
  class ConfigureDialog {
   public:
    virtual ~ConfigureDialog() = default;
    // Modal run: kDialogOk, kDialogCancel, kDialogExit or kDialogSetup.
    virtual int Run() = 0;
    // Hands the changes made in the dialog to the service; throws its
    // errors.
    virtual void PersistConfigChanges() = 0;
    // A new configuration of the service while the dialog is open.
    virtual void OnConfigurationChanged(const GlobalConfig& configuration) { (void)configuration; }
  };

  // The configure dialog comes from a library built on the monitor's: the
  // program registers its maker (parent, manager, item kind, bucketID,
  // backupJobID, the window's modal runner). Without one the dialog is not
  // available.
  using ConfigureDialogMaker = std::function<std::unique_ptr<ConfigureDialog>(
      wxWindow* parent, OVManagerProxy& manager, int itemKind, int bucketID, int backupJobID,
      std::function<int(wxDialog*)> runModal)>;
  static void SetConfigureDialogMaker(ConfigureDialogMaker maker);
  static const ConfigureDialogMaker& GetConfigureDialogMaker();

  // "Password required to configure" with its "Clear..." button:
  // kDialogOk with password, kDialogCancel or kDialogClear.
  virtual int PromptConfigurePassword(std::string& password) = 0;
  // "Orvane Configuration", initialised with the manager and opened on the
  // item kind (1 nothing in particular, 11 legacy backup, 19 backup vault)
  // of bucketID (0: the first of that kind) and backupJobID. Throws its
  // errors.
  virtual std::unique_ptr<ConfigureDialog> CreateConfigureDialog(OVManagerProxy& manager, int itemKind, int bucketID,
                                                                 int backupJobID) = 0;
  // The choice between the online disk's own files and one of its vaults:
  // kDialogOk with diskChosen, or else vaultId, set.
  virtual int ChooseRestoreSource(OVManagerProxy& manager, int bucketID,
                                  const VaultRecordList<BackupVaultInfo>& vaults, bool diskHasFiles,
                                  const std::string& blockBackupGUID, bool& diskChosen, std::string& vaultId) = 0;
  // "Restore files" over the disk's own files (vaultId empty) or a vault:
  // -1 when the dialog could not initialise, else its result; on kDialogOk
  // files holds the chosen files. Throws its errors.
  virtual int RunRestore(OVManagerProxy& manager, int bucketID, const std::string& vaultId,
                         std::unique_ptr<RestoreFileList>& files) = 0;
  // "Backup Preview" of a finished search; kDialogOk starts the backup.
  virtual int RunBackupPreview(const BackupThreadSearchData& found, const DeletedFileList& deleted) = 0;
  // "Backup Cleanup Confirmation" of the deleted files; kDialogOk removes
  // them from the backups.
  virtual int RunBackupCleanup(const DeletedFileList& deleted) = 0;
  // "About Orvane".
  virtual void RunAbout() = 0;
};

class MonitorCommandHost {
 public:
  virtual ~MonitorCommandHost() = default;

  // The connected service's manager; throws 129 xManagerNotAvailable when
  // the monitor is not connected.
  virtual OVManagerProxy& Manager() = 0;
  // The window's copy of the configuration; null before the first.
  virtual GlobalConfig* Configuration() = 0;
  virtual MonitorDialogFactory& Dialogs() = 0;
  // 500 ms polls for a few think passes.
  virtual void RequestFastEventPolling() = 0;
  // The toolbar is rebuilt after the current command has returned.
  virtual void PostRebuildToolbar() = 0;
  // The start-backup and restore popups at the mouse, when they exist.
  virtual void PopupStartBackup() = 0;
  virtual void PopupStartRestore() = 0;

  enum class Box {
    kOkCancelQuestion,  // OK and Cancel, question icon
    kYesNo,             // Yes and No
    kInformation,       // OK, information icon, centred
    kError,             // OK, error icon, centred
  };
  // A modal message box; true for OK or Yes.
  virtual bool MessageBox(Box kind, const char* caption, const char* text) = 0;
  // The error dialog for error under heading (severity 2).
  virtual void ShowException(const OVException& error, const char* heading) = 0;
  // Opens an address in the default web browser, a folder in the file
  // manager; false when the desktop could not.
  virtual bool OpenAddress(const std::string& address) = 0;
  virtual bool OpenFolder(const std::string& path) = 0;
  // The host of the maker's help-redirect pages ("https://..." without a
  // path), a setting.
  virtual std::string HelpHost() = 0;

  // The application's side of "Clear..." in the password prompt: the
  // service's settings cleared, the first-time set-up, and start-up again
  // once the service is online.
  virtual void ClearConfigAndRunSetup() = 0;
  // The application ends (forced) / runs the first-time set-up.
  virtual void RequestExit() = 0;
  virtual void RunFirstTimeSetupWizard() = 0;
};

class MonitorCommands {
 public:
  // Paths of the help-redirect page.
  static constexpr const char* kManualPage = "/redir.ashx?urlindex=manual";
  static constexpr const char* kActivityReportPage = "/redir.ashx?urlindex=3";
  static constexpr const char* kDriveMappingPage = "/redir.ashx?urlindex=drivemapping";

  explicit MonitorCommands(MonitorCommandHost& host) : host_(host) {}

  // Toolbar. "Start Backup": with a backup running, stops every disk's
  // backups; else no job opens the configure dialog on the first
  // backup-vault page, one job starts it, several pop up the job list.
  // Shown, level 2.
  void ToolbarStart(bool backupRunning);
  // "Disable Backups" / "Enable Backups": flips the setting and saves it;
  // without jobs opens the configure dialog on the first legacy-backup page.
  void ToolbarPause();
  void ToolbarSyncPause();
  // "Restore Files": the one disk's restore, or the popup of disks.
  void ToolbarRestore();

  // Help menu.
  void OpenManual();
  void OpenActivityReport();
  void CheckConsistency();
  void CheckOnlineStatus();

  // Per-disk commands (bucketID, backupJobID 0 for all jobs or none).
  void StartBackup(int bucketID, int backupJobID);
  // The running backups, searches and restores of this disk (of the job
  // when backupJobID is not 0); the other disks' go on.
  void CancelBackup(int bucketID, int backupJobID);
  void ConfigureBackup(int bucketID);
  void Restore(int bucketID);
  void BackupGarbageCollection(int bucketID);
  void BackupOptimization(int bucketID);
  void OpenWebInterface(int bucketID);
  void OpenNetworkDrive(int bucketID);
  void RemapNetworkDrive(int bucketID);
  void ExpireCache(int bucketID);
  void DeleteDirCache(int bucketID);
  void DeleteFileCache(int bucketID);

  // The backup preview and the legacy cleanup: a search in the service whose
  // result comes back as an event with notifyParam.
  void StartBackupPreview(int bucketID, int backupJobID, int notifyParam);
  void StartBackupCleanup(int bucketID, int backupJobID, int notifyParam);
  // The finished searches; errors go to the caller.
  void OnPreviewSearchComplete(std::unique_ptr<BackupThreadSearchData> found,
                               std::unique_ptr<DeletedFileList> deleted, int bucketID, int backupJobID);
  void OnCleanupSearchComplete(std::unique_ptr<BackupThreadSearchData> found,
                               std::unique_ptr<DeletedFileList> deleted);

  // Stops the backups, searches and restores of every disk (bucketID 0) or
  // of one.
  void StopRunningBackups(int bucketID);

  // The configure dialog, behind the settings password when the
  // configuration asks for one; a second request while it is open does
  // nothing.
  void ShowConfiguration(int itemKind, int bucketID, int backupJobID);
  bool configureOpen() const { return configureOpen_; }
  // Hands a new configuration of the service to the open configure dialog.
  void ForwardConfiguration(const GlobalConfig& configuration);
  // The restore of one disk: its own files or one of its vaults.
  void ShowRestoreDialog(int bucketID);
  void About();

  // On the first configuration: the drives' system prerequisites. Nothing
  // to change on this platform (no WebClient limits); only the manager is
  // asked, and errors other than not connected go to the caller.
  void CheckDriveMappingSettings(GlobalConfig& config);
  // Always true here: the system needs nothing for the drives.
  bool CheckWebClientLimits();

  // The standard error treatments: "shown" shows a lost connection with
  // text; both add where and write to the debug log at level or above.
  void ReportShown(OVException& error, const char* where, const char* text, int level);
  static void ReportLogged(OVException& error, const char* where, const char* text, int level);

 private:
  // Starts the service's search for action ("Backup Preview", "Backup
  // Cleanup"); a running backup holds it off with a message, and an error is
  // reported as coming from where with errorText.
  void StartBackupSearch(int bucketID, int backupJobID, int notifyParam, const char* action, const char* where,
                         const char* errorText);
  // "A backup is currently in progress ..." before running action.
  void ShowBackupInProgress(const char* action);
  // "The mount path is not mounted" and the like: thrown with 1 xFailed.
  void OpenNetworkDriveOrThrow(int bucketID);

  MonitorCommandHost& host_;
  bool configureOpen_ = false;
  MonitorDialogFactory::ConfigureDialog* openConfigure_ = nullptr;
};
