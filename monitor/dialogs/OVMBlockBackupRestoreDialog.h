// The restore of files and folders from one backup vault of an online disk,
// as they stood in one completed backup: "Most recent backup" or "Backup as
// of:" a backup picked from the vault's list, into a chosen local folder or
// back to the folder they came from. Every listing shown and every entry
// added carries that backup's id (the service's block restore reads it from
// the entry's lastModified field).
//
// With several folders restored to their original places, a folder whose
// path is not of the service's style (a Windows folder on a Linux service)
// has no original place: it is left out and named in one box.
//
// The radio buttons of each box form one toolkit group, so that one of
// them is always the set one (GTK cannot clear a lone radio button).
//
// Ownership: the manager is borrowed; the dialog owns the backup list.
// Thread rule: GUI thread only; every call to the service is synchronous.
// Failures: listings throw on (the opener or the event dispatch shows
// them); a failed folder size is shown and the folder added with 0 files.
#pragma once

#include <functional>
#include <memory>

#include "disk/BackupVaultRecords.h"
#include "monitor/dialogs/OVMRestoreDialog.h"

struct BackupInfo;
class DirectoryList;
class wxChoice;

// What the dialog asks of the service about one vault; each call throws
// the service's OVException.
struct VaultRestoreCalls {
  std::function<std::unique_ptr<VaultRecordList<BackupInfo>>()> backupList;
  std::function<std::unique_ptr<DirectoryList>(int backupID, const char* path, bool folders, bool files)> listing;
  std::function<void(int backupID, const char* path, int& fileCount, int64& totalSize)> folderSize;

  // The calls of a connected manager proxy (borrowed) for the vault.
  static VaultRestoreCalls Of(OVManagerProxy* manager, int bucketID, const char* vaultGUID);
};

class OVMBlockBackupRestoreDialog : public OVMRestoreDialog {
 public:
  static constexpr int kBackupChoiceId = 10058;

  OVMBlockBackupRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                              const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(864, 550),
                              long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");
  ~OVMBlockBackupRestoreDialog() override;

  // Keeps vaultGUID and builds the dialog (OVMRestoreDialog::Init); false
  // when the disk is not configured.
  bool Init(OVManagerProxy* manager, int bucketID, const char* vaultGUID);
  // Calls other than the manager's (before Init or InitWith).
  void SetCalls(VaultRestoreCalls calls) { calls_ = std::move(calls); }

  int currentBackupID() const { return currentBackupID_; }
  int newestBackupID() const { return newestBackupID_; }
  wxChoice* backupChoice() const { return choice_; }

  // What the "Restore From" controls do: asOf false for "Most recent
  // backup", true for "Backup as of:" and a pick in the backup choice.
  void SetSourceMode(bool asOf);
  // A click of "This local folder:" (1) or "Original local folder" (0).
  void ChooseDestination(int destination);

 protected:
  void CreateSourceAndDestinationControls(wxSizer* sizer) override;
  void OnTreeSelectionChanged(wxTreeEvent& event) override;
  void OnRestoreFolder(wxCommandEvent& event) override;
  void OnRestoreFiles(wxCommandEvent& event) override;
  void FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) override;
  void ResetTree() override;

 private:
  void UpdateOriginalFolder(const char* path);
  // The destination for the add, checked; "" when the add is to stop.
  CStr GetDestinationFolder();
  void OnSourceRadio(wxCommandEvent& event);
  void OnBackupChoice(wxCommandEvent& event);
  void OnDestinationRadio(wxCommandEvent& event);

  VaultRestoreCalls calls_;
  CStr vaultGUID_;
  std::unique_ptr<VaultRecordList<BackupInfo>> backups_;
  int newestBackupID_ = 0;
  int currentBackupID_ = 0;
  wxChoice* choice_ = nullptr;
};
