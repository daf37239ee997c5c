/*
 * Carries the common part of a restore dialog: folder tree, file list, the list of items to
 * restore and the destination. Construction has two phases, as the controls exist only after Init
 * or InitWith has found the bucket. Selecting and expanding tree items fills the views through
 * FillViews, and the add buttons lead to OnRestoreFolder and OnRestoreFiles. Chosen entries
 * collect in restoreFileList_, while restoreList_ shows them as rows; a tag ties a row to its
 * entries, so that removing the row removes them too. At the end the caller takes the collected
 * list with TakeRestoreFileList.
 */
#include "monitor/dialogs/OVMRestoreDialog.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "backup/block/RestoreFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/SystemTime.h"
#include "foundation/system/TamberTime.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/app/WindowState.h"
#include "monitor/dialogs/NetworkShareConversion.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/RestoreLocations.h"
#include "monitor/dialogs/RestoreOptionsDialog.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// The pictures of the file list, in the order of the file-type categories.
constexpr const char* kFileTypeIcons[19] = {
    "filetype_other",   "filetype_spreadsheet", "filetype_font",    "filetype_diagram", "filetype_image",
    "filetype_presentation", "filetype_text",   "filetype_package", "filetype_source",  "filetype_document",
    "filetype_web",     "filetype_archive",     "filetype_pdf",     "filetype_audio",   "filetype_video",
    "filetype_program", "filetype_diskimage",   "filetype_xml",     "filetype_contact"};

// Null when the running application is of another class; the callers test for that and then do
// without saved settings or a remote service name.
OrvaneMonitorApp* RestoreMonitorApp() { return dynamic_cast<OrvaneMonitorApp*>(wxTheApp); }

// Null text becomes an empty string.
wxString RestoreFromUtf8(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

// The file list, virtual: a folder of 100,000 files makes no control item
// a row, and the texts are made for the rows drawn. Setting a cell of a
// plain list measures its text for the column's width, a fifth of the time
// of a 20,000-row list, and the control kept a copy of every text.
class RestoreFileListCtrl : public wxListCtrl {
 public:
  RestoreFileListCtrl(wxWindow* parent, const OVMRestoreDialog* dialog)
      : wxListCtrl(parent, OVMRestoreDialog::kFileListId, wxDefaultPosition, wxDefaultSize,
                   wxLC_REPORT | wxLC_VIRTUAL, wxDefaultValidator, "listCtrl"),
        dialog_(dialog) {}

  wxString OnGetItemText(long item, long column) const override { return dialog_->FileListText(item, column); }
  int OnGetItemImage(long item) const override { return dialog_->FileListImage(item); }
  // Only the name column carries a picture; -1 stands for none.
  int OnGetItemColumnImage(long item, long column) const override {
    return column == 0 ? dialog_->FileListImage(item) : -1;
  }

 private:
  const OVMRestoreDialog* dialog_;
};

// The first of the buttons in the order 1, 0, 2 that exists and is set.
int FirstSet(wxRadioButton* const buttons[3], const char* where) {
  // Null slots are passed over, because a layout need not fill all three: CreateRestoreToBox
  // creates only destinationRadio_[1].
  for (int index : {1, 0, 2}) {
    if (buttons[index] != nullptr && buttons[index]->GetValue()) return index;
  }
  throw OVException(xNotImplemented, __FILE__, __LINE__, where, "xNotImplemented");
}

}  // namespace

// Creates the bare window only. The members that work on the tree and the lists need a successful
// InitWith first.
OVMRestoreDialog::OVMRestoreDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                                   const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

OVMRestoreDialog::~OVMRestoreDialog() {
  // tree_ is set only by BuildLayout, so a dialog whose initialisation failed saves nothing and
  // the null list pointers are not used. The child controls still exist here, since the base class
  // destroys them later, and their widths can be read.
  if (OrvaneMonitorApp* app = RestoreMonitorApp(); app != nullptr && tree_ != nullptr) {
    SaveWindowState(app->settings(), "restore", this);
    SaveColumnWidths(app->settings(), "restore.filelist", fileList_);
    SaveColumnWidths(app->settings(), "restore.restorelist", restoreList_);
  }
}

// Fetches what InitWith needs from the service. Nothing is caught here, so a failing call reaches
// the caller before any control has been built.
bool OVMRestoreDialog::Init(OVManagerProxy* manager, int bucketID) {
  std::unique_ptr<GlobalConfig> configuration = manager->GetActiveConfiguration();
  const int platform = manager->GetPlatform();
  return InitWith(manager, std::move(configuration), platform, bucketID);
}

// Takes ownership of the configuration and looks the bucket up in it. An unknown bucket ID, or no
// configuration, returns false before the layout is built, and the dialog must then not be shown
// as a working one.
bool OVMRestoreDialog::InitWith(OVManagerProxy* manager, std::unique_ptr<GlobalConfig> configuration, int platform,
                                int bucketID) {
  manager_ = manager;
  bucketID_ = bucketID;
  configuration_ = std::move(configuration);
  platform_ = platform;
  bucket_ = configuration_ ? configuration_->FindBucketByID(bucketID) : nullptr;
  if (bucket_ == nullptr) return false;
  restoreFileList_ = std::make_unique<RestoreFileList>();
  BuildLayout();
  if (OrvaneMonitorApp* app = RestoreMonitorApp()) {
    // Saved sizes come after BuildLayout because it creates the two lists whose column widths are
    // set.
    LoadWindowState(app->settings(), "restore", this);
    LoadColumnWidths(app->settings(), "restore.filelist", fileList_);
    LoadColumnWidths(app->settings(), "restore.restorelist", restoreList_);
  }
  ResetTree();
  return true;
}

// Builds the window from top to bottom: source and destination, the splitter with folders and
// files, the items to restore, then the buttons. Keyboard tab order follows the order in which the
// controls are created, so moving a block also moves its place in that order.
void OVMRestoreDialog::BuildLayout() {
  const int five = FromDIP(5);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* sourceAndDestination = new wxBoxSizer(wxHORIZONTAL);
  CreateSourceAndDestinationControls(sourceAndDestination);
  top->Add(sourceAndDestination, 0, wxEXPAND | wxALL, five);

  auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE,
                                        "splitter");
  splitter->SetMinimumPaneSize(FromDIP(216));
  auto* left = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  auto* leftSizer = new wxBoxSizer(wxVERTICAL);
  // Several folders can be selected at once, which is why RefreshViews tells one selection from
  // many and the selecting methods clear the old selection first.
  tree_ = new wxTreeCtrl(left, kTreeId, wxDefaultPosition, wxDefaultSize, wxTR_HAS_BUTTONS | wxTR_MULTIPLE,
                         wxDefaultValidator, "treeCtrl");
  wxVector<wxBitmapBundle> folderImages;
  folderImages.push_back(IconPackBundle("folder"));
  tree_->SetImages(folderImages);
  SetAccessibleName(tree_, "Folders");
  leftSizer->Add(tree_, 1, wxEXPAND);
  auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
  folderRow->Add(new wxStaticBitmap(left, wxID_ANY, IconPackBundle("down_arrow")), 0, wxALIGN_CENTER_VERTICAL);
  addFolderButton_ = new wxButton(left, kAddFolderId, "Add Folder to Restore", wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
  folderRow->Add(addFolderButton_, 0, wxLEFT, five);
  leftSizer->Add(folderRow, 0, wxEXPAND | wxALL, five);
  left->SetSizer(leftSizer);

  auto* right = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  auto* rightSizer = new wxBoxSizer(wxVERTICAL);
  fileList_ = new RestoreFileListCtrl(right, this);
  fileList_->AppendColumn("Name", wxLIST_FORMAT_LEFT, FromDIP(200));
  fileList_->AppendColumn("Size", wxLIST_FORMAT_LEFT, FromDIP(100));
  fileList_->AppendColumn(ThirdColumnTitle(), wxLIST_FORMAT_LEFT, FromDIP(175));
  fileList_->AppendColumn("Deleted", wxLIST_FORMAT_LEFT, FromDIP(150));
  wxVector<wxBitmapBundle> fileImages;
  // The position of a picture is the category number that AddFileListItem stores for a file, so
  // the order of kFileTypeIcons must not change on its own.
  for (const char* icon : kFileTypeIcons) fileImages.push_back(IconPackBundle(icon));
  fileList_->SetSmallImages(fileImages);
  // A list's natural height is that of all its rows: with thousands of
  // rows it would push the buttons below it out of the dialog. The sizer
  // shares the height out instead; the list scrolls.
  fileList_->SetMinSize(FromDIP(wxSize(100, 60)));
  SetAccessibleName(fileList_, "Files");
  rightSizer->Add(fileList_, 100, wxEXPAND);
  auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
  fileRow->Add(new wxStaticBitmap(right, wxID_ANY, IconPackBundle("down_arrow")), 0, wxALIGN_CENTER_VERTICAL);
  fileRow->Add(new wxButton(right, kAddFilesId, "Add File to Restore", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button"),
               0, wxLEFT, five);
  rightSizer->Add(fileRow, 0, wxEXPAND | wxALL, five);
  right->SetSizer(rightSizer);
  splitter->SplitVertically(left, right, FromDIP(216));
  top->Add(splitter, 70, wxEXPAND);

  restoreList_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT, wxDefaultValidator,
                                "listCtrl");
  restoreList_->AppendColumn("Item to Restore", wxLIST_FORMAT_LEFT, FromDIP(280));
  restoreList_->AppendColumn("Restore To", wxLIST_FORMAT_LEFT, FromDIP(280));
  restoreList_->AppendColumn("File Count", wxLIST_FORMAT_LEFT, FromDIP(100));
  restoreList_->AppendColumn("Total Size", wxLIST_FORMAT_LEFT, FromDIP(100));
  wxVector<wxBitmapBundle> rowImages;
  rowImages.push_back(IconPackBundle("folder"));
  // Picture 0 is a folder and picture 1 a file, the two indexes AddRestoreListItem chooses
  // between.
  rowImages.push_back(IconPackBundle(kFileTypeIcons[0]));
  restoreList_->SetSmallImages(rowImages);
  restoreList_->SetMinSize(FromDIP(wxSize(100, 60)));
  SetAccessibleName(restoreList_, "Items to Restore");
  // Spare height is shared 70 to 30 between the splitter above and this list.
  top->Add(restoreList_, 30, wxEXPAND);
  top->AddSpacer(five);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  removeButton_ = new wxButton(this, kRemoveId, "Remove Selected Item", wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "button");
  buttons->Add(removeButton_);
  buttons->Add(new wxButton(this, kOptionsId, "Restore Options...", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button"));
  buttons->AddSpacer(five);
  buttons->AddStretchSpacer(100);
  totalsText_ = new wxStaticText(this, wxID_ANY, "Total files to restore: 0", wxDefaultPosition, wxDefaultSize, 0,
                                 "staticText");
  buttons->Add(totalsText_, 0, wxALIGN_CENTER_VERTICAL);
  startButton_ = new wxButton(this, wxID_OK, "Start Restore", wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "button");
  // Nothing is chosen yet; UpdateRestoreSummary enables the button as soon as the restore list has
  // an entry.
  startButton_->Disable();
  buttons->Add(startButton_);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"));
  buttons->AddSpacer(five);
  top->Add(buttons, 0, wxEXPAND);
  top->AddSpacer(five);
  SetSizer(top);
  Layout();

  tree_->Bind(wxEVT_TREE_ITEM_EXPANDING, &OVMRestoreDialog::OnItemExpanding, this);
  tree_->Bind(wxEVT_TREE_SEL_CHANGED, &OVMRestoreDialog::OnSelectionChanged, this);
  // Buttons inside the splitter panels can be bound here as well, because button events travel up
  // through the parents to the dialog.
  Bind(wxEVT_BUTTON, &OVMRestoreDialog::OnAddFolder, this, kAddFolderId);
  Bind(wxEVT_BUTTON, &OVMRestoreDialog::OnAddFiles, this, kAddFilesId);
  fileList_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &OVMRestoreDialog::OnFileActivated, this);
  fileList_->Bind(wxEVT_LIST_COL_CLICK, &OVMRestoreDialog::OnColumnClick, this);
  Bind(wxEVT_BUTTON, &OVMRestoreDialog::OnRemove, this, kRemoveId);
  Bind(wxEVT_BUTTON, &OVMRestoreDialog::OnBrowse, this, kBrowseId);
  Bind(wxEVT_BUTTON, &OVMRestoreDialog::OnOptions, this, kOptionsId);
}

// Creates the two source buttons and hands asOfRow back unfinished. The row is not yet part of the
// returned box: the caller completes it and adds it, otherwise the second button is left out of
// the layout.
wxStaticBoxSizer* OVMRestoreDialog::CreateRestoreFromBox(const char* latest, wxBoxSizer*& asOfRow) {
  const int five = FromDIP(5);
  auto* from = new wxStaticBoxSizer(wxVERTICAL, this, "Restore From");
  // wxRB_GROUP opens a group that the next radio button, created without the flag, joins. The slot
  // number is the value GetRestoreType returns: 0 for this button, 1 for the dated one.
  restoreTypeRadio_[0] = new wxRadioButton(this, kSourceRadioId, wxString::FromUTF8(latest), wxDefaultPosition,
                                           wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "radioButton");
  restoreTypeRadio_[0]->SetValue(true);
  from->Add(restoreTypeRadio_[0]);
  from->AddSpacer(five);
  asOfRow = new wxBoxSizer(wxHORIZONTAL);
  restoreTypeRadio_[1] = new wxRadioButton(this, kSourceRadioId, "Backup as of:", wxDefaultPosition, wxDefaultSize,
                                           0, wxDefaultValidator, "radioButton");
  restoreTypeRadio_[1]->SetValue(false);
  asOfRow->Add(restoreTypeRadio_[1], 0, wxALIGN_CENTER_VERTICAL);
  asOfRow->AddSpacer(five);
  return from;
}

wxStaticBoxSizer* OVMRestoreDialog::CreateRestoreToBox() {
  const int five = FromDIP(5);
  auto* to = new wxStaticBoxSizer(wxVERTICAL, this, "Restore To");
  auto* localRow = new wxBoxSizer(wxHORIZONTAL);
  // Starts a group of its own, so that choosing a destination does not clear the chosen source. It
  // sits in slot 1, hence GetRestoreDestination answers 1 while it is set.
  destinationRadio_[1] = new wxRadioButton(this, kDestinationRadioId, "This local folder:", wxDefaultPosition,
                                           wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "radioButton");
  destinationRadio_[1]->SetValue(true);
  localRow->Add(destinationRadio_[1], 0, wxALIGN_CENTER_VERTICAL);
  localRow->AddSpacer(five);
  destinationText_ = new wxTextCtrl(this, kFolderTextId, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "text");
  localRow->Add(destinationText_, 1, wxALIGN_CENTER_VERTICAL);
  localRow->AddSpacer(five);
  browse_ = new wxButton(this, kBrowseId, "Browse...", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                         "button");
  localRow->Add(browse_, 0, wxALIGN_CENTER_VERTICAL);
  to->Add(localRow, 0, wxEXPAND);
  to->AddSpacer(five);
  return to;
}

// Translates a visible row into its file. Sorting changes only fileOrder_, not fileRows_: with
// fileOrder_ {2, 0, 1}, row 0 shows fileRows_[2]. A row out of range gives null, and the pointer
// must not be kept across ClearViews.
const RestoreFileListData* OVMRestoreDialog::FileRow(long row) const {
  if (row < 0 || static_cast<size_t>(row) >= fileOrder_.size()) return nullptr;
  return &fileRows_[fileOrder_[static_cast<size_t>(row)]];
}

// Answers the virtual list for one cell while it draws. A row or column that does not exist gives
// an empty text.
wxString OVMRestoreDialog::FileListText(long row, long column) const {
  const RestoreFileListData* file = FileRow(row);
  if (file == nullptr) return wxString();
  switch (column) {
    case 0:
      return RestoreFromUtf8(file->name);
    case 1:
      return RestoreFromUtf8(FormatByteSize(file->size, false));
    case 2:
      // A time of 0 or less counts as unknown and leaves the cell blank instead of showing a date
      // at the start of the Unix epoch; the deleted column below does the same.
      return file->time > 0 ? RestoreFromUtf8(FormatLocalDateTimeFromUnix(file->time)) : wxString();
    case 3:
      return file->deleted > 0 ? RestoreFromUtf8(FormatLocalDateTimeFromUnix(file->deleted)) : wxString();
    default:
      return wxString();
  }
}

int OVMRestoreDialog::FileListImage(long row) const {
  if (row < 0 || static_cast<size_t>(row) >= fileOrder_.size()) return -1;
  // Uses the same translation as FileRow, so picture and text of a row belong to the same file.
  return fileImages_[fileOrder_[static_cast<size_t>(row)]];
}

// Hands the collected list to the caller, who then owns it; a second call returns null.
// AddRestoreFile and OnRemove use the list without a null test, so take it only when the user has
// finished with the dialog.
RestoreFileList* OVMRestoreDialog::TakeRestoreFileList() {
  if (!restoreFileList_) return nullptr;
  // The options are written in only now, so the last choice made in OnOptions counts, even for
  // entries added before it.
  restoreFileList_->restoreOptions = restoreOptions_;
  return restoreFileList_.release();
}

int OVMRestoreDialog::GetRestoreType() const {
  return FirstSet(restoreTypeRadio_, "OVMRestoreDialog::GetRestoreType");
}

int OVMRestoreDialog::GetRestoreDestination() const {
  return FirstSet(destinationRadio_, "OVMRestoreDialog::GetRestoreDestination");
}

// Tells a folder that has not been filled yet: its one direct child is the placeholder
// AddFolderNode put there. The false argument keeps deeper levels out of the count.
bool OVMRestoreDialog::HasPlaceholderChild(const wxTreeItemId& item) const {
  if (!item.IsOk() || tree_->GetChildrenCount(item, false) != 1) return false;
  wxTreeItemIdValue cookie;
  const wxTreeItemId child = tree_->GetFirstChild(item, cookie);
  return child.IsOk() && tree_->GetItemText(child) == kPlaceholder;
}

// Folders and files are cleared independently. Tree children go only when removeChildren and
// clearFolders are both set and the item is valid, so a call that clears only files may pass any
// item.
void OVMRestoreDialog::ClearViews(const wxTreeItemId& item, bool removeChildren, bool clearFolders, bool clearFiles) {
  if (removeChildren && clearFolders && item.IsOk()) tree_->DeleteChildren(item);
  if (clearFiles) {
    // The control drops its rows before the vectors are emptied, so it has none left to ask about.
    // The three vectors are cleared together because fileOrder_ holds indexes into the other two.
    fileList_->DeleteAllItems();
    fileRows_.clear();
    fileImages_.clear();
    fileOrder_.clear();
  }
}

wxTreeItemId OVMRestoreDialog::AddFolderNode(const wxTreeItemId& parent, const char* path) {
  const wxTreeItemId node =
      tree_->AppendItem(parent, RestoreFromUtf8(GetFileNameFromPath(path)), 0, -1, new RestoreTreeData(path));
  // The placeholder gives the node an expand button without a listing of the folder;
  // OnItemExpanding has the real children filled in when the user first opens it.
  tree_->AppendItem(node, kPlaceholder);
  return node;
}

// Appends one file to the rows, the pictures and the order. The new file comes last whatever the
// current sort, so SortFileList has to follow once a batch is complete.
void OVMRestoreDialog::AddFileListItem(const char* path, const DirectoryEntry& entry, bool hasResourceFork) {
  // Picture 0 applies unless MakeRestoreFileRow sets another category.
  int category = 0;
  fileRows_.push_back(MakeRestoreFileRow(path, entry, hasResourceFork, &category));
  fileImages_.push_back(category);
  fileOrder_.push_back(fileRows_.size() - 1);
  // A virtual list has no items of its own; raising the count is what makes the new row appear.
  fileList_->SetItemCount(static_cast<long>(fileOrder_.size()));
}

// Reorders only the index vector. Selected and focused rows are first turned into file indexes
// through the old order, then back into rows through the new one.
void OVMRestoreDialog::SortFileList() {
  // The selection and the focus belong to the files, not to the places:
  // they move with their rows.
  std::vector<size_t> selected;
  for (long row = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = fileList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    selected.push_back(fileOrder_[static_cast<size_t>(row)]);
  }
  const long focusedRow = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
  // One past the last file index, so it cannot be mistaken for a real file.
  const size_t none = fileRows_.size();
  const size_t focused = focusedRow >= 0 ? fileOrder_[static_cast<size_t>(focusedRow)] : none;
  // Stable: rows equal by both keys keep their order.
  std::stable_sort(fileOrder_.begin(), fileOrder_.end(),
                   [this](size_t a, size_t b) { return sort_.Compare(fileRows_[a], fileRows_[b]) < 0; });
  if (!selected.empty() || focused != none) {
    std::vector<long> rowOf(fileRows_.size());
    // Builds the inverse of fileOrder_, from file to row: the order {2, 0, 1} gives rowOf {1, 2,
    // 0}.
    for (size_t row = 0; row < fileOrder_.size(); ++row) rowOf[fileOrder_[row]] = static_cast<long>(row);
    // All old selections are cleared before the new ones are set; doing both in one pass could
    // clear a row that had just been selected.
    for (long row = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
         row = fileList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
      fileList_->SetItemState(row, 0, wxLIST_STATE_SELECTED);
    }
    for (size_t file : selected) fileList_->SetItemState(rowOf[file], wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    if (focused != none) fileList_->SetItemState(rowOf[focused], wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
  }
  // The number of rows is unchanged, so the control has to be told to redraw them with their new
  // texts.
  if (!fileOrder_.empty()) fileList_->RefreshItems(0, static_cast<long>(fileOrder_.size()) - 1);
}

// One selected folder has its files shown. With several, no single folder's files fit the list, so
// it is emptied, and the last selected item is filled with the same flags OnItemExpanding uses.
// Without a selection nothing changes.
void OVMRestoreDialog::RefreshViews() {
  wxArrayTreeItemIds selected;
  const size_t count = tree_->GetSelections(selected);
  if (count == 1) {
    FillViews(selected[0], false, true);
  } else if (count > 1) {
    const wxTreeItemId last = selected[count - 1];
    ClearViews(last, false, false, true);
    FillViews(last, true, false);
  }
}

// Follows a path by the visible names of the tree items, after cutting off the bucket's archive
// path. With the archive path "/arch", "/arch/Users/ann" is followed as "Users", then "ann". When
// a name has no match the walk ends, and the deepest folder reached stays selected.
void OVMRestoreDialog::SelectPath(const char* path, bool expand) {
  CStr rest(path != nullptr ? path : "");
  const CStr archive = bucket_ != nullptr ? bucket_->archivePath.GetValue() : CStr();
  if (!archive.IsEmpty() && std::strncmp(rest, archive, static_cast<size_t>(archive.Len())) == 0) {
    rest = CStr(static_cast<const char*>(rest) + archive.Len());
  }
  std::vector<std::string> parts;
  std::string text(static_cast<const char*>(rest));
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    // Empty pieces are dropped, so "a//b/" gives just "a" and "b".
    if (slash > start) parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // An empty path, or the archive path itself, leaves the selection as it was.
  if (parts.empty()) return;
  wxTreeItemId current = tree_->GetRootItem();
  bool found = true;
  for (const std::string& part : parts) {
    wxTreeItemId match;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree_->GetFirstChild(current, cookie); child.IsOk();
         child = tree_->GetNextChild(current, cookie)) {
      if (tree_->GetItemText(child) == RestoreFromUtf8(part.c_str())) {
        match = child;
        break;
      }
    }
    tree_->Expand(current);
    if (!match.IsOk()) {
      found = false;
      break;
    }
    // SelectItem adds to the selection in a multiple-selection tree, so the previous level is
    // deselected first.
    tree_->UnselectAll();
    tree_->SelectItem(match);
    current = match;
  }
  // Only a path that was followed to its end is opened.
  if (found && expand) tree_->Expand(current);
}

// Finds a folder by the full path stored with its tree item, not by its visible name. Each level
// is opened, an exact match ends the search, and otherwise it goes down into a child whose path
// leads to the target. For "/Users/ann/docs" it passes through "/Users" and "/Users/ann". It
// returns false, with the selection untouched, when no child leads further.
bool OVMRestoreDialog::SelectFolderByPath(const char* path) {
  const std::string target = path != nullptr ? path : "";
  wxTreeItemId current = tree_->GetRootItem();
  while (current.IsOk()) {
    // Opening sends the expanding event, so OnItemExpanding can replace the placeholder before the
    // children are examined.
    tree_->Expand(current);
    wxTreeItemId next;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree_->GetFirstChild(current, cookie); child.IsOk();
         child = tree_->GetNextChild(current, cookie)) {
      const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(child));
      // The placeholder carries no path and is passed over.
      if (data == nullptr) continue;
      std::string stored(static_cast<const char*>(data->path));
      if (stored == target) {
        tree_->UnselectAll();
        tree_->SelectItem(child);
        tree_->EnsureVisible(child);
        return true;
      }
      // The closing slash limits the comparison to whole folder names: "/a/b" must not count as a
      // parent of "/a/bc".
      if (!stored.empty() && stored.back() != '/') stored += '/';
      if (target.compare(0, stored.size(), stored) == 0) next = child;
    }
    current = next;
  }
  return false;
}

// Adds one visible row for a chosen folder or file. The tag must be the one passed to
// AddRestoreFile for the same item, because OnRemove reads it back to find the entries to drop.
void OVMRestoreDialog::AddRestoreListItem(const char* itemPath, const char* restoreToPath, bool isFolder, int tag,
                                          int fileCount, int64 totalSize) {
  const long row = restoreList_->InsertItem(restoreList_->GetItemCount(), RestoreFromUtf8(itemPath), isFolder ? 0 : 1);
  restoreList_->SetItem(row, 1, RestoreFromUtf8(restoreToPath));
  // Kept as a plain number, since UpdateRestoreSummary reads the count back from this cell.
  restoreList_->SetItem(row, 2, wxString::Format("%d", fileCount));
  restoreList_->SetItem(row, 3, RestoreFromUtf8(FormatByteSize(totalSize, false)));
  restoreList_->SetItemData(row, tag);
}

// Recomputes the totals after each change to the lists. Files are summed from the count column, so
// rows with 3 and 4 give 7, while entries come from restoreFileList_. The start button depends on
// the entries, so a list with entries but a file count of 0 can still be started.
void OVMRestoreDialog::UpdateRestoreSummary() {
  int files = 0;
  for (long row = 0; row < restoreList_->GetItemCount(); ++row) {
    long count = 0;
    if (restoreList_->GetItemText(row, 2).ToLong(&count)) files += static_cast<int>(count);
  }
  const int entries = restoreFileList_ ? restoreFileList_->GetCount() : 0;
  totalsText_->SetLabel(RestoreFromUtf8(FormatRestoreTotals(files, entries, restoreFileList_ ? restoreFileList_->totalSize : 0)));
  startButton_->Enable(entries > 0);
  // The label's width changes with its text, so the button row is laid out again.
  Layout();
}

// Adds one entry if AddAcceptedRestoreFile takes it. A refused path is only remembered, so that
// adding a large folder ends in one message from ReportRefusedEntries and not in one for each
// name.
bool OVMRestoreDialog::AddRestoreFile(const char* remotePath, const char* localPath, bool isDir,
                                      bool hasResourceFork, int64 lastModified, bool isLocalRestore, int64 fileSize,
                                      int tag) {
  if (AddAcceptedRestoreFile(*restoreFileList_, remotePath, localPath, isDir, hasResourceFork, lastModified,
                             isLocalRestore, fileSize, tag)) {
    return true;
  }
  refusedEntries_.push_back(remotePath != nullptr ? remotePath : "");
  return false;
}

void OVMRestoreDialog::ReportRefusedEntries() {
  if (refusedEntries_.empty()) return;
  const CStr text = DescribeRefusedRestoreNames(refusedEntries_);
  // Cleared once the text has been made and before the box opens, so the same names are not
  // reported twice.
  refusedEntries_.clear();
  wxMessageBox(RestoreFromUtf8(text), "Names that cannot be restored", wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
}

// Returns false when the user cancels, and the destination field then keeps its text.
bool OVMRestoreDialog::BrowseForDestination() {
  wxString path;
  bool chosen = false;
  OrvaneMonitorApp* app = RestoreMonitorApp();
  // A service reached through the gateway restores on its own computer:
  // only its folders can be offered, not this desktop's.
  if (app != nullptr && !app->GetRemoteServiceName().empty()) {
    OVMRemoteFolderChooserDialog chooser(manager_, this, wxID_ANY, "Select restore directory",
                                         "Choose a remote directory to restore to:", wxDefaultPosition,
                                         wxSize(400, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    chosen = chooser.ShowModal() == wxID_OK;
    if (chosen) path = chooser.GetPath();
  } else {
    wxDirDialog chooser(this, "Select restore directory", wxString(), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                        wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    chosen = chooser.ShowModal() == wxID_OK;
    if (chosen) path = chooser.GetPath();
  }
  if (!chosen) return false;
  // The field is null if the layout was made without CreateRestoreToBox; the choice then counts as
  // made but is not displayed.
  if (destinationText_ != nullptr) destinationText_->SetValue(path);
  return true;
}

// Writes folder only when the typed path is absolute by the rules of the service's platform.
// Otherwise it shows the reason, puts the focus back on the field and leaves folder unchanged.
bool OVMRestoreDialog::TakeLocalFolder(CStr& folder) {
  const CStr typed(destinationText_->GetValue().utf8_str());
  if (!IsAbsoluteLocalFolder(typed, platform_)) {
    wxMessageBox(wxString::FromUTF8(RelativeFolderRefusal(typed, platform_)), "Path Validation Error",
                 wxOK | wxICON_EXCLAMATION, this);
    destinationText_->SetFocus();
    return false;
  }
  folder = typed;
  return true;
}

// Tries to make a network share writeable, in steps from least to most effort: the access that
// exists, the credentials of the bucket's own shares, a connection without a password, and finally
// asking the user. Paths that are not UNC paths, and services other than Windows ones (platform
// 0), pass at once. path is taken by value because it is rewritten on the way.
bool OVMRestoreDialog::CheckRestoreDestination(CStr path) {
  if (!IsUNCPath(path) || platform_ != 0) return true;
  path = ReplacePathSeparators(path, '\\');
  if (manager_->IsDirectoryWriteableUTF8(path)) return true;
  // Windows ignores case in share names, so both sides are lowered: "\\nas\backup\old" matches a
  // configured "\\NAS\Backup".
  path.MakeLower();
  for (BackupJobConfig* job = bucket_->backupJobs.GetFirst(); job != nullptr; job = bucket_->backupJobs.GetNext(job)) {
    for (NetworkShareConfig* share = job->networkShares.GetFirst(); share != nullptr;
         share = job->networkShares.GetNext(share)) {
      CStr prefix = share->uncPath.GetValue();
      prefix.MakeLower();
      if (std::strncmp(path, prefix, static_cast<size_t>(prefix.Len())) != 0) continue;
      if (manager_->NetAddConnection(share->uncPath.GetValue(), share->username.GetValue(),
                                     share->password.GetValue())) {
        return true;
      }
    }
  }
  // Windows refuses a second connection to the same server under another user name, so an existing
  // one is dropped before each new attempt.
  manager_->NetCancelConnection(path);
  CStr user;
  if (NetAddConnectionSmart(manager_, path, user, "") && manager_->IsDirectoryWriteableUTF8(path)) return true;
  GenericPasswordDialog credentials(
      "Restore Destination",
      "Orvane could not connect to the restore destination. The destination folder does not exist or is password "
      "protected.\n\nIf you know the file share is password-protected, please enter a username and password, then "
      "try again.");
  // Asks again after each failed attempt; only Cancel leads to the false below.
  while (credentials.ShowModal() == wxID_OK) {
    CStr name;
    CStr password;
    credentials.GetUsername(name);
    credentials.GetPassword(password);
    manager_->NetCancelConnection(path);
    if (manager_->NetAddConnection(path, name, password) && manager_->IsDirectoryWriteableUTF8(path)) return true;
  }
  return false;
}

// Fills a folder the first time it is opened; once real children have replaced the placeholder,
// opening it again fetches nothing here. The path is remembered together with its open state, and
// items without RestoreTreeData leave the remembered path alone.
void OVMRestoreDialog::OnItemExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk()) return;
  if (HasPlaceholderChild(item)) FillViews(item, true, false);
  if (const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item))) {
    lastSelectedPath_ = data->path;
    lastSelectedExpanded_ = true;
  }
}

void OVMRestoreDialog::OnSelectionChanged(wxTreeEvent& event) { OnTreeSelectionChanged(event); }

void OVMRestoreDialog::OnAddFolder(wxCommandEvent& event) { OnRestoreFolder(event); }

void OVMRestoreDialog::OnAddFiles(wxCommandEvent& event) { OnRestoreFiles(event); }

void OVMRestoreDialog::OnFileActivated(wxListEvent&) {
  // Activating a row does the same as the add button, so OnRestoreFiles is given an event with
  // that button's type and id.
  wxCommandEvent fresh(wxEVT_BUTTON, kAddFilesId);
  OnRestoreFiles(fresh);
}

void OVMRestoreDialog::OnColumnClick(wxListEvent& event) {
  // The sort state has to take in the clicked column first, because SortFileList compares by it.
  sort_.Click(event.GetColumn());
  SortFileList();
}

void OVMRestoreDialog::OnRemove(wxCommandEvent&) {
  std::vector<long> selected;
  // The count from before the removal, which RowToSelectAfterRemoval needs along with the old row
  // numbers.
  const long rows = restoreList_->GetItemCount();
  for (long row = restoreList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = restoreList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    selected.push_back(row);
  }
  // From the bottom up, so that the indexes still name the selected rows.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    // The tag is stored in the row, so it is read before the row is deleted.
    const int tag = static_cast<int>(restoreList_->GetItemData(*it));
    restoreList_->DeleteItem(*it);
    restoreFileList_->RemoveFilesWithTag(tag);
  }
  const long select = RowToSelectAfterRemoval(rows, selected);
  // A negative answer means no row is to be selected.
  if (select >= 0) restoreList_->SetItemState(select, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  UpdateRestoreSummary();
}

void OVMRestoreDialog::OnBrowse(wxCommandEvent&) { BrowseForDestination(); }

// The dialog works on the options passed to it, and they replace restoreOptions_ only on OK; they
// reach the restore list later, in TakeRestoreFileList.
void OVMRestoreDialog::OnOptions(wxCommandEvent&) {
  RestoreOptionsDialog options(this, restoreOptions_);
  if (options.ShowModal() == wxID_OK) restoreOptions_ = options.GetRestoreOptions();
}
