// The pages under an online disk's "Network Drive" item: where the disk is
// mounted with its cache and background uploads ("Local Drive Mapping"),
// and how it keeps earlier versions of changed and deleted files
// ("Previous Versions") with the two dialogs that list the file types and
// the folders left out. Each edits the disk's record in the dialog's copy;
// the copy reaches the service when the dialog sends it.
//
// This service mounts a disk through FUSE where /dev/fuse opens and through
// davfs2 otherwise and reads neither the drive-type switches nor the
// localhost option: the page builds no controls for them and their stored
// values stay as they are.
//
// Thread rule: GUI thread; the folder dialog's tree lists the disk's
// folders through synchronous manager calls.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/treebase.h>

#include "monitor/configure/ConfigurePanels.h"
#include "monitor/configure/SettingsPages.h"

class BucketBrowserTreeCtrl;
class ConfigureManager;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxListBox;
class wxSpinCtrl;
class wxTextCtrl;
class wxTreeEvent;

class DriveMappingPanel : public SettingsPanel {
 public:
  static constexpr int kLetterId = 10178;
  static constexpr int kMountTextId = 10179;

  DriveMappingPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                    BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Local Drive Mapping"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Orvane can make your online storage space appear as a local network drive. This allows you to easily "
           "copy files back and forth via drag and drop, and open files directly from your online storage.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void OnControlChanged(wxCommandEvent&) {}

  // Checks text as the mount point of the service's platform and stores it
  // in the record; on refusal shows "Validation Error" and stores nothing.
  bool ValidateMountText(int platform, const wxString& text);
  // The check alone: true when text may be stored as the mount point of
  // platform, where stored is the record's present one and others the
  // mount points of the other disks; else caption and message say why.
  static bool CheckMountText(int platform, const std::string& text, const std::string& stored,
                             const std::vector<std::string>& others, std::string& caption, std::string& message);

  wxComboBox* driveLetter = nullptr;
  wxTextCtrl* mountText = nullptr;
  wxPanel* optionsPanel = nullptr;
  wxSpinCtrl* cacheSize = nullptr;
  wxCheckBox* asyncUploads = nullptr;

 private:
  int ServicePlatform();
  int platform_ = 0;
  int shownCacheSize_ = 0;

  wxDECLARE_EVENT_TABLE();
};

class PreviousVersionsPanel : public SettingsPanel {
 public:
  static constexpr int kKeepChangedId = 10178;
  static constexpr int kKeepDeletedId = 10179;
  static constexpr int kSelectTypesId = 10099;
  static constexpr int kSelectFoldersId = 10100;

  PreviousVersionsPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                        BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Previous Versions"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Orvane can optionally keep copies of previous versions of files when they are modified or deleted. This "
           "allows you to restore an earlier version if a file is accidentally deleted or overwritten.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnKeepChanged(wxCommandEvent& event);
  void OnSelectTypes(wxCommandEvent& event);
  void OnSelectFolders(wxCommandEvent& event);

  wxCheckBox* keepChanged = nullptr;
  wxCheckBox* keepDeleted = nullptr;
  wxPanel* optionsPanel = nullptr;
  wxComboBox* keepFor = nullptr;
  wxCheckBox* sizeBox = nullptr;
  wxSpinCtrl* sizeSpin = nullptr;
  wxCheckBox* typesBox = nullptr;
  wxButton* typesButton = nullptr;
  wxCheckBox* foldersBox = nullptr;
  wxButton* foldersButton = nullptr;
  wxCheckBox* durationBox = nullptr;
  wxSpinCtrl* durationSpin = nullptr;
  wxCheckBox* minimumBox = nullptr;
  wxSpinCtrl* minimumSpin = nullptr;
  wxCheckBox* maximumBox = nullptr;
  wxSpinCtrl* maximumSpin = nullptr;

 private:
  // A check box with its number as the page showed them: left alone, the
  // stored number goes back unchanged, also one the pair cannot show.
  struct ShownPair {
    bool checked = false;
    int value = 0;
    bool Touched(const wxCheckBox* box, const wxSpinCtrl* spin) const;
  };
  void UpdateOptions();

  ShownChoice shownFlag_;
  ShownPair shownSize_;
  ShownPair shownDuration_;
  ShownPair shownMinimum_;
  ShownPair shownMaximum_;

  wxDECLARE_EVENT_TABLE();
};

class PrevVerIgnoreTypesDialog : public wxDialog {
 public:
  static constexpr int kTextId = 10103;

  PrevVerIgnoreTypesDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                           const wxSize& size, long style, const wxString& name)
      : wxDialog(parent, id, title, position, size, style, name) {}

  // Throws OVException xAssertFailed without a manager or a record.
  void Init(ConfigureManager* manager, BucketConfig* bucketConfig);
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  wxTextCtrl* text = nullptr;

 private:
  BucketConfig* bucketConfig_ = nullptr;
};

class PrevVerIgnoreFoldersDialog : public wxDialog {
 public:
  static constexpr int kTreeId = 10101;
  static constexpr int kListId = 10102;
  static constexpr int kAddId = 10104;
  static constexpr int kRemoveId = 10105;

  PrevVerIgnoreFoldersDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                             const wxSize& size, long style, const wxString& name)
      : wxDialog(parent, id, title, position, size, style, name) {}

  // Throws OVException xAssertFailed without a manager or a record.
  void Init(ConfigureManager* manager, BucketConfig* bucketConfig);
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // Adds path to the list or takes it out; item is its tree node, or
  // invalid to look the node up.
  void ToggleFolder(const wxString& path, const wxTreeItemId& item);
  void UpdateButtons();

  void OnTreeSelChanged(wxTreeEvent& event);
  void OnListSelected(wxCommandEvent& event);
  void OnAddOrRemove(wxCommandEvent& event);

  // The excluded folders in list order, and whether the tree found each.
  struct Entry {
    std::string path;
    bool found = true;
  };
  const std::vector<Entry>& entries() const { return entries_; }

  // How a folder the tree cannot find is listed.
  static wxString NotFoundLabel(const wxString& path) { return path + " (not found)"; }

  BucketBrowserTreeCtrl* tree = nullptr;
  wxListBox* list = nullptr;
  wxButton* addButton = nullptr;
  wxButton* removeButton = nullptr;

 private:
  int IndexOf(const wxString& path) const;

  BucketConfig* bucketConfig_ = nullptr;
  std::vector<Entry> entries_;

  wxDECLARE_EVENT_TABLE();
};

// Registers the two pages with the configure dialog.
void RegisterDriveSettingsPanels();
// Those two and the Encryption page.
void RegisterDriveAndEncryptionPanels();
