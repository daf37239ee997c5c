// The two dialogs of a sync folder: OVMSyncFolderOptionsDialog adds a sync
// folder to an online disk or edits one (its local folder, its remote
// folder, which files and in which direction), and
// OVMRemoteSyncFolderDialog, opened from its "Advanced...", chooses the
// remote side: a name under "/sync" or any folder of the online disk.
//
// The options dialog writes into the record it was given only when OK
// passed every check (the wildcards of "Edit Wildcards..." too); a missing
// local folder is created only then. The checks (SyncFolderRules.h) compare
// the folder with the other rows of the sync folders panel.
//
// Ownership: the manager, the record and the rows are borrowed.
// Thread rule: GUI thread only; the network check and the sub-dialogs call
// the service synchronously.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/BackupDirectoryItems.h"

class BackupDirectoryConfig;
class FileTypesList;
class OVManagerProxy;
class wxBoxSizer;
class wxButton;
class wxComboBox;
class wxListEvent;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

class OVMRemoteSyncFolderDialog : public wxDialog {
 public:
  static constexpr int kModeRadioId = 10069;
  static constexpr int kBrowseId = 10066;

  OVMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                            const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(400, 200),
                            long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

  // Keeps the values and builds the controls. A null manager: OVException
  // xAssertFailed "manager != NULL", and nothing is built.
  void Init(OVManagerProxy* manager, int bucketID, const char* remoteFolder);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // The chosen folder (UTF-8) after wxID_OK; as given to Init otherwise.
  const CStr& GetRemoteFolder() const { return remoteFolder_; }

  wxRadioButton* nameRadio = nullptr;
  wxTextCtrl* nameText = nullptr;
  wxRadioButton* pathRadio = nullptr;
  wxTextCtrl* pathText = nullptr;
  wxButton* browseButton = nullptr;

 private:
  void OnModeChosen(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);
  void EnableForMode(bool nameMode);

  CStr remoteFolder_;
  OVManagerProxy* manager_ = nullptr;
  int bucketID_ = 0;

  wxDECLARE_EVENT_TABLE();
};

class OVMSyncFolderOptionsDialog : public wxDialog {
 public:
  static constexpr int kFileTypesId = 10127;
  static constexpr int kLocalFolderId = 10149;
  static constexpr int kAdvancedId = 10150;
  static constexpr int kIncludeTypeId = 10151;
  static constexpr int kEditWildcardsId = 10152;
  static constexpr int kBrowseId = 10153;

  OVMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                             long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

  // Keeps the values (all borrowed; rows are read while the dialog runs)
  // and builds the controls.
  void Init(OVManagerProxy* manager, BackupDirectoryConfig* record, BackupDirectoryItemArray* rows, int bucketID,
            bool newFolder);

  bool TransferDataToWindow() override;
  // The checks of CheckSyncFolder, each refusal in its box; true once the
  // record holds the new values.
  bool TransferDataFromWindow() override;

  // "What to Sync" and the record's includeType: 2 all files, 0 only the
  // ticked types, 1 all but them; 4 with nothing chosen. A value other than
  // 0, 1, 2 leaves the choice alone.
  int GetIncludeType() const;
  void SetIncludeType(int includeType);
  // "How to Sync" and the record's syncDirection (0, 1, 2); 3 with nothing
  // chosen.
  int GetSyncDirection() const;
  void SetSyncDirection(int direction);

  // The file-type list's own operations, for an owner that fills the list
  // with counts and ticks of its own (the dialog itself only adds the group
  // rows).
  void UpdateFileTypeCount(const char* key, int count, int64 size, const TamberStringArray* extensions);
  void UpdateFileTypeChecked(const char* key, int state);
  void ClearFileTypes();

  // The message box of a refusal: OK and the exclamation icon.
  void ShowMessage(const wxString& message, const wxString& caption);

  wxTextCtrl* localFolderText = nullptr;
  wxStaticText* remoteNameLabel = nullptr;
  wxButton* advancedButton = nullptr;
  wxComboBox* whatToSync = nullptr;
  wxComboBox* howToSync = nullptr;
  FileTypesList* fileTypes = nullptr;

 private:
  void OnLocalFolderChanged(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);
  void OnAdvanced(wxCommandEvent& event);
  void OnEditWildcards(wxCommandEvent& event);
  void OnIncludeTypeChosen(wxCommandEvent& event);
  void OnFileTypeClicked(wxListEvent& event);
  void ShowFileTypeArea();
  // The records of the rows other than the edited one.
  std::vector<const BackupDirectoryConfig*> OtherFolders() const;
  // The network check with the service's configuration.
  bool IsOnNetworkDrive(const std::string& local);

  OVManagerProxy* manager_ = nullptr;
  BackupDirectoryConfig* record_ = nullptr;
  BackupDirectoryItemArray* rows_ = nullptr;
  int bucketID_ = 0;
  bool newFolder_ = false;
  bool nameFollowsLocalFolder_ = true;
  // The wildcards confirmed in "Edit Wildcards...", written with the rest
  // on OK.
  std::unique_ptr<TamberStringArray> folderWildcards_;
  std::unique_ptr<TamberStringArray> fileWildcards_;
  wxStaticText* fileTypesHeader_ = nullptr;
  wxBoxSizer* fileTypeArea_ = nullptr;
  wxBoxSizer* topSizer_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
