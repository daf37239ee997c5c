// The options of one folder of a backup selection: BackupSelectionPanel,
// the panel of the selection dialog that says whether and how the selected
// folder is backed up, and OVMBackupAdvancedOptionsDialog, which edits the
// folder's remote path, exclusion wildcards and "back up unchanged files".
//
// The panel never stores anything itself: the selection dialog reads its
// option and sends it to the service's selection controller; the advanced
// options go to the controller from the panel's button.
//
// Thread rule: GUI thread only.
#pragma once

#include <memory>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/SelectionPanels.h"

class IBackupSelectionController;
class OVException;
class OVManagerProxy;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxRadioButton;
class wxTextCtrl;

// What the folder options panel needs of the dialog it sits in (its parent
// window).
class BackupSelectionPanelHost {
 public:
  // The node id of the folder selected in the tree; -1 when none.
  virtual int GetSelectedNodeID() = 0;
  // Polls the controller at once, then quickly for a few passes.
  virtual void WakeThinkThread() = 0;
  // The failure the controller's last call ended with when the controller
  // only logged it (null after a success); taking it clears it.
  virtual std::unique_ptr<OVException> TakeControllerFailure() = 0;

 protected:
  ~BackupSelectionPanelHost() = default;
};

// The exclusion wildcards typed in a box, one per line: CR and LF both end
// a line, empty lines are dropped; for a service on Windows (platform 0)
// every '/' becomes '\' first. A new array the caller owns.
TamberStringArray* SplitWildcardLines(const CStr& text, int platform);
// The remote path as the controller stores it: '/' separators, one leading
// and one trailing '/'; "" gives "/".
CStr NormalizeRemoteBackupPath(const CStr& path);

class OVMBackupAdvancedOptionsDialog : public wxDialog {
 public:
  static constexpr int kBrowseId = 10066;

  // The variant: which options the dialog shows.
  enum Variant { kFileBackupFolder = 0, kBlockBackupFolder = 1, kSyncFolder = 2 };

  OVMBackupAdvancedOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                                 const wxSize& size, long style, const wxString& name);

  // Builds the controls. Throws OVException 89 "manager != NULL" without a
  // manager (borrowed).
  void Init(OVManagerProxy* manager, int bucketID, int variant);
  // In the file-backup variant "Browse..." then has the focus.
  bool Layout() override;

  void SetRemotePath(const char* path);
  // "" in the variants without a path.
  CStr GetRemotePath() const;
  void SetExcludedFolderWildcards(const TamberStringArray& wildcards);
  void SetExcludedFileWildcards(const TamberStringArray& wildcards);
  // New arrays the caller owns; each asks the service for its platform.
  TamberStringArray* GetExcludedFolderWildcards() const;
  TamberStringArray* GetExcludedFileWildcards() const;
  void SetAlwaysBackup(bool always);
  bool GetAlwaysBackup() const;

  // The controls; null where the variant has none.
  wxTextCtrl* remotePathText = nullptr;
  wxButton* browseButton = nullptr;
  wxCheckBox* alwaysBackupCheck = nullptr;
  wxTextCtrl* folderWildcardsText = nullptr;
  wxTextCtrl* fileWildcardsText = nullptr;

 private:
  void OnBrowse(wxCommandEvent& event);
  int Platform() const;

  OVManagerProxy* manager_ = nullptr;
  int bucketID_ = 0;
  int variant_ = kFileBackupFolder;
};

class BackupSelectionPanel : public SelectionPanelBase {
 public:
  // The ids the selection dialog listens to after the panel.
  static constexpr int kBackupRadioId = 10116;
  static constexpr int kIncludeTypeComboId = 10117;
  static constexpr int kSubfoldersCheckId = 10040;
  static constexpr int kAdvancedOptionsId = 10130;

  // controller and manager are borrowed; backupJobType 0 file-by-file, 1
  // block backup.
  BackupSelectionPanel(wxWindow* parent, IBackupSelectionController* controller, OVManagerProxy* manager,
                       int bucketID, int backupJobType);

  // Shows the option code (0 certain types, 1 all but certain types, 2 all
  // files, 3 files picked one by one, 4 not backed up) without raising any
  // control event.
  void SetBackupOptions(int code, bool includeSubfolders);
  // The option code the controls show.
  int GetBackupOption() const;
  bool GetIncludeSubfolders() const;

  IBackupSelectionController* controller() const { return controller_; }

  wxRadioButton* doNotBackupRadio = nullptr;
  wxRadioButton* backupRadio = nullptr;
  wxComboBox* includeTypeCombo = nullptr;
  wxCheckBox* subfoldersCheck = nullptr;
  wxButton* advancedButton = nullptr;

 private:
  void ApplyEnablingRule(bool fromRadioButton);
  void OnOptionChanged(wxCommandEvent& event);
  void OnAdvancedOptions(wxCommandEvent& event);
  BackupSelectionPanelHost* Host() const;

  OVManagerProxy* manager_;
  int bucketID_;
  int backupJobType_;
};
