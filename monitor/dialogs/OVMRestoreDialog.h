// The base of the monitor's two restore dialogs (from the network drive and
// from a backup vault): a tree of the restore source's folders, read as
// they are opened, beside the selected folder's files; the restore list of
// what the user chose with its destinations and totals, and the restore
// list for the service behind it; the options, the destination browser and
// the destination check.
//
// A variant supplies the "Restore From" and "Restore To" controls, the
// listings and the conversion of chosen files and folders into rows and
// entries. Each restore-list row has a tag that every entry added for it
// carries, so that removing the row removes exactly those entries.
//
// Ownership: the manager is borrowed; the dialog owns its configuration
// copy and the restore list until TakeRestoreFileList hands it over.
// Thread rule: GUI thread only; manager calls are synchronous.
// Failures: OVExceptions of manager calls leave the handlers (the monitor's
// event dispatch reports them) unless an operation says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/treectrl.h>

#include "foundation/strings/CStr.h"
#include "monitor/dialogs/RestoreFileRows.h"

class DirectoryEntry;
class GlobalConfig;
class BucketConfig;
class OVManagerProxy;
class RestoreFileList;
class wxButton;
class wxRadioButton;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;

// The item data of a folder node: the folder's full path in the source.
class RestoreTreeData : public wxTreeItemData {
 public:
  explicit RestoreTreeData(const char* path) : path(path != nullptr ? path : "") {}
  CStr path;
};

class OVMRestoreDialog : public wxDialog {
 public:
  // Control ids of the event bindings.
  static constexpr int kTreeId = 10055;
  // The variants' "Restore To" and "Restore From" radio buttons (each box
  // one id) and the destination text.
  static constexpr int kDestinationRadioId = 10056;
  static constexpr int kSourceRadioId = 10057;
  static constexpr int kFolderTextId = 10073;
  static constexpr int kAddFilesId = 10063;
  static constexpr int kAddFolderId = 10064;
  static constexpr int kBrowseId = 10066;
  static constexpr int kRemoveId = 10070;
  static constexpr int kFileListId = 10071;
  static constexpr int kOptionsId = 10175;
  // The text of the child that marks a folder not listed yet.
  static constexpr const char* kPlaceholder = "/--PLACEHOLDER--/";

  OVMRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                   const wxSize& size, long style, const wxString& name);
  ~OVMRestoreDialog() override;

  // Reads the configuration and the platform from manager, then builds the
  // dialog as InitWith does. Throws what the manager calls throw.
  bool Init(OVManagerProxy* manager, int bucketID);
  // Builds the dialog over configuration (taken over) for a service of
  // platform: false, with nothing built, when bucketID is not in it.
  bool InitWith(OVManagerProxy* manager, std::unique_ptr<GlobalConfig> configuration, int platform, int bucketID);

  // The restore list with the chosen options; the caller owns it and the
  // dialog has none afterwards.
  RestoreFileList* TakeRestoreFileList();
  // 0, 1 or 2 from the variant's radio buttons; OVException 114
  // xNotImplemented when none of the group is set.
  int GetRestoreType() const;
  int GetRestoreDestination() const;
  int GetRestoreOptions() const { return restoreOptions_; }

  // Opens the tree down to the folder whose stored path is path (each
  // level listed as it is opened) and selects it; false when the folder is
  // not found. For an opener that starts at a known folder.
  bool SelectFolderByPath(const char* path);

  wxTreeCtrl* tree() const { return tree_; }
  wxListCtrl* fileList() const { return fileList_; }
  wxListCtrl* restoreList() const { return restoreList_; }
  wxStaticText* totalsText() const { return totalsText_; }
  wxButton* startButton() const { return startButton_; }
  const RestoreFileList* restoreFileList() const { return restoreFileList_.get(); }
  // The variant's controls (null until built).
  wxRadioButton* sourceRadio(int type) const { return restoreTypeRadio_[type]; }
  wxRadioButton* destinationRadio(int destination) const { return destinationRadio_[destination]; }
  wxTextCtrl* folderText() const { return destinationText_; }
  wxButton* browseButton() const { return browse_; }
  const CStr& originalFolder() const { return originalFolder_; }
  // The file row shown in a file-list row, or null.
  const RestoreFileListData* FileRow(long row) const;
  // A file-list row's text in column (name, size, time, deleted time) and
  // its picture: the list is virtual and draws its rows from these.
  wxString FileListText(long row, long column) const;
  int FileListImage(long row) const;

 protected:
  // ---- What a variant implements ----
  // Adds the "Restore From" and "Restore To" controls to sizer and sets the
  // destination text, the radio buttons and a "Browse..." button (kBrowseId),
  // the shared rows of "Restore From" and "Restore To" through
  // CreateRestoreFromBox and CreateRestoreToBox.
  virtual void CreateSourceAndDestinationControls(wxSizer* sizer) = 0;
  virtual void OnTreeSelectionChanged(wxTreeEvent& event) = 0;
  virtual void OnRestoreFolder(wxCommandEvent& event) = 0;
  virtual void OnRestoreFiles(wxCommandEvent& event) = 0;
  // Lists item's folder: child nodes with fillFolders (only while it has its
  // placeholder), the file list with fillFiles; clears the views first.
  virtual void FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) = 0;
  // Empties the tree and the file list and builds the root with its first
  // listing.
  virtual void ResetTree() = 0;

  // The file list's third column: the time the variant's rows show.
  virtual wxString ThirdColumnTitle() const { return "Modified"; }

  // ---- What the base gives a variant ----
  // Starts the "Restore To" box with the row both variants share: "This
  // local folder:" (destinationRadio_[1], set, first of its group), the
  // destination text and "Browse...", then a spacer. The variant adds its
  // other destinations and puts the box into its sizer.
  wxStaticBoxSizer* CreateRestoreToBox();
  // Starts the "Restore From" box with what both variants share: the radio
  // button of the newest contents, labelled latest (restoreTypeRadio_[0],
  // set, first of its group), a spacer, and the row that begins with
  // "Backup as of:" (restoreTypeRadio_[1]) and a spacer, handed back in
  // asOfRow. The variant ends the row with its moment's controls, adds the
  // row to the box and puts the box into its sizer.
  wxStaticBoxSizer* CreateRestoreFromBox(const char* latest, wxBoxSizer*& asOfRow);
  bool HasPlaceholderChild(const wxTreeItemId& item) const;
  void ClearViews(const wxTreeItemId& item, bool removeChildren, bool clearFolders, bool clearFiles);
  wxTreeItemId AddFolderNode(const wxTreeItemId& parent, const char* path);
  void AddFileListItem(const char* path, const DirectoryEntry& entry, bool hasResourceFork);
  void RefreshViews();
  // Walks the listed part of the tree to path (without the archive folder
  // in front), selecting each folder found; the first part not found has
  // its parent expanded and the walk ends there.
  void SelectPath(const char* path, bool expand);
  void AddRestoreListItem(const char* itemPath, const char* restoreToPath, bool isFolder, int tag, int fileCount,
                          int64 totalSize);
  void UpdateRestoreSummary();
  // The destination folder picked into the destination text; false when
  // the user cancelled.
  bool BrowseForDestination();
  // True when the local destination can be written to, after connecting
  // the network shares it needs; false only when the user cancelled the
  // credentials.
  bool CheckRestoreDestination(CStr path);
  // The folder typed for "This local folder:" when it is absolute; a
  // relative one would land below the monitor's working folder, so it is
  // refused with "Path Validation Error" and false returned.
  bool TakeLocalFolder(CStr& folder);
  // Adds an entry unless the service would refuse it; a refused one is
  // remembered and named by ReportRefusedEntries.
  bool AddRestoreFile(const char* remotePath, const char* localPath, bool isDir, bool hasResourceFork,
                      int64 lastModified, bool isLocalRestore, int64 fileSize, int tag);
  // One box naming the entries left out since the last report.
  void ReportRefusedEntries();
  void SortFileList();

  OVManagerProxy* manager_ = nullptr;
  int bucketID_ = 0;
  std::unique_ptr<GlobalConfig> configuration_;
  BucketConfig* bucket_ = nullptr;
  int platform_ = 0;
  wxTreeCtrl* tree_ = nullptr;
  wxListCtrl* fileList_ = nullptr;
  wxListCtrl* restoreList_ = nullptr;
  wxButton* addFolderButton_ = nullptr;
  wxButton* removeButton_ = nullptr;
  wxButton* startButton_ = nullptr;
  wxStaticText* totalsText_ = nullptr;
  wxTextCtrl* destinationText_ = nullptr;
  wxButton* browse_ = nullptr;
  wxRadioButton* restoreTypeRadio_[3] = {nullptr, nullptr, nullptr};
  wxRadioButton* destinationRadio_[3] = {nullptr, nullptr, nullptr};
  // The listed files in the order listed, their pictures, and the list's
  // rows: the index of the file each row shows.
  std::vector<RestoreFileListData> fileRows_;
  std::vector<int> fileImages_;
  std::vector<size_t> fileOrder_;
  std::unique_ptr<RestoreFileList> restoreFileList_;
  int nextTag_ = 0;
  CStr originalFolder_;
  RestoreFileSort sort_;
  CStr lastSelectedPath_;
  bool lastSelectedExpanded_ = false;
  int restoreOptions_ = 0;
  std::vector<std::string> refusedEntries_;

 private:
  void BuildLayout();
  void OnItemExpanding(wxTreeEvent& event);
  void OnSelectionChanged(wxTreeEvent& event);
  void OnAddFolder(wxCommandEvent& event);
  void OnAddFiles(wxCommandEvent& event);
  void OnFileActivated(wxListEvent& event);
  void OnColumnClick(wxListEvent& event);
  void OnRemove(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);
  void OnOptions(wxCommandEvent& event);
};
