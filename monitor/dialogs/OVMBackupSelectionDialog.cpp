/*
 * Runs the selection dialog as a loop between the user and a selection controller. A tree, list or
 * option event reaches a handler, which passes a node ID, a file name or option values to
 * controller_ and wakes the worker; ThinkBackground on the worker and ThinkForeground on the timer
 * then bring the answer back as calls to the view operations. folderTreeNodes_ maps the
 * controller's node IDs to node objects that the tree items own, so an entry has to leave the
 * index before its item is deleted. The handlers use controller_ without testing it, so Init or
 * InitWithController must come first.
 */
#include "monitor/dialogs/OVMBackupSelectionDialog.h"

#include <cwctype>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "backup/selection/IBackupSelectionController.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "config/BackupJobConfig.h"
#include "config/GenericConfiguration.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "monitor/app/MonitorSession.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/app/WindowState.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/SelectedFileList.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/SelectionPanels.h"
#include "service/proxy/BackupSelectionProxy.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Null becomes an empty string. FromUTF8 also gives an empty string for bytes that are not valid
// UTF-8, so such a name shows as a blank label.
wxString Wx(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

// The destructor writes under these keys and InitWithController and ExpandDefaultTreeNode read
// them back, so a renamed key loses the layout the user had stored.
constexpr char kExpandedNodeKey[] = "backupselection.expandednode";
constexpr char kFileTypesColumns[] = "backupselection.fileTypes";
constexpr char kSelectedFilesColumns[] = "backupselection.selectedFiles";
constexpr char kWindowState[] = "backupselection";

constexpr char kOwnFoldersText[] =
    "These folders are the most common folders that contain data to backup.\nIf you have data to backup in other "
    "folders on your machine, expand the All Folders list and select those folders as well.";
// Shares are logged into by a service on Windows only; elsewhere a share is
// a mounted file system, backed up as the folder it is mounted on.
constexpr char kNoNetworkSharesText[] =
    "Network shares cannot be added here: the service's computer reaches a share through the folder it is mounted "
    "on. Mount the share, then select that folder under its drive.";
constexpr char kAllFoldersText[] =
    "The All Folders list allows you to browse all of the folders on your local machine. You can backup an entire "
    "folder by clicking the check box, or select the folder for more backup options.";

// The precondition failures of the tree lookups name the operation and the
// failed expression.
[[noreturn]] void AssertFailed(const char* function, const char* expression) {
  // Since this never returns, callers may use the pointer they tested right after the check
  // without an else branch.
  throw OVException(xAssertFailed, __FILE__, __LINE__, function, OVErrorCodeName(xAssertFailed),
                    static_cast<const OVException*>(nullptr), expression);
}

// The label's UTF-16 units, each lowered (surrogates as they are).
std::u16string LoweredUnits(const wxString& label) {
  std::u16string units;
  for (wxUniChar c : label) {
    const wxUint32 code = c.GetValue();
    // A code point above the 16-bit range is split into a surrogate pair. For U+1F600 the offset
    // is 0xF600: its upper bits give 0xD800 + 0x3D = 0xD83D, its low ten bits give 0xDC00 + 0x200
    // = 0xDE00.
    if (code >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      // towlower follows the C locale in force, so sort keys can be compared only while that
      // locale stays the same.
      units.push_back(static_cast<char16_t>(std::towlower(static_cast<wint_t>(code))));
    }
  }
  return units;
}

wxStaticText* Label(wxWindow* parent, const char* text) {
  return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText");
}

}  // namespace

// The handlers are bound by control ID on the dialog itself, before the controls exist: tree, list
// and command events travel up from a child to its parent, so the controls that BuildControls
// creates later are covered without being bound one by one.
OVMBackupSelectionDialog::OVMBackupSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                   const wxPoint& position, const wxSize& size, long style,
                                                   const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name),
      AsyncThread("BackupSelectionDialogThink"),
      thinkTimer_(this, kThinkTimerId) {
  Bind(wxEVT_TREE_ITEM_EXPANDING, &OVMBackupSelectionDialog::OnTreeExpanding, this, kTreeId);
  Bind(wxEVT_TREE_SEL_CHANGED, &OVMBackupSelectionDialog::OnTreeSelChanged, this, kTreeId);
  Bind(wxEVT_TREE_SEL_CHANGING, &OVMBackupSelectionDialog::OnTreeSelChanging, this, kTreeId);
  Bind(EVT_CHECKTREE_ITEM_TOGGLED, &OVMBackupSelectionDialog::OnTreeCheckClicked, this, kTreeId);
  Bind(EVT_CHECKLIST_CHECK_CLICKED, &OVMBackupSelectionDialog::OnFileChecked, this, kSelectedFilesId);
  Bind(EVT_CHECKLIST_CHECK_CLICKED, &OVMBackupSelectionDialog::OnFileTypeChecked, this, kFileTypesId);
  // The radio buttons, the type combo box and the subfolder check box share one handler, which
  // reads the whole option state from the panel and so needs no knowledge of which control
  // changed.
  Bind(wxEVT_RADIOBUTTON, &OVMBackupSelectionDialog::OnBackupOptionChanged, this, BackupSelectionPanel::kBackupRadioId);
  Bind(wxEVT_COMBOBOX, &OVMBackupSelectionDialog::OnBackupOptionChanged, this,
       BackupSelectionPanel::kIncludeTypeComboId);
  Bind(wxEVT_CHECKBOX, &OVMBackupSelectionDialog::OnBackupOptionChanged, this,
       BackupSelectionPanel::kSubfoldersCheckId);
  Bind(wxEVT_CHECKBOX, &OVMBackupSelectionDialog::OnFolderExcludedChanged, this, ChildFolderPanel::kExcludeId);
  Bind(wxEVT_TIMER, &OVMBackupSelectionDialog::OnThinkTimer, this, kThinkTimerId);
  // The keyboard starts in the folder tree, where Space ticks the folder the
  // dialog opened on; the focus moves once the window is on the screen.
  Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
    // Skip lets wxDialog's own handling of the event run as well.
    event.Skip();
    CallAfter([this] {
      // The tree is null if the dialog is shown without having been initialized, and it is tested
      // here because the call runs later, from the event loop.
      if (tree != nullptr && tree->IsShownOnScreen()) tree->SetFocus();
    });
  });
}

OVMBackupSelectionDialog::~OVMBackupSelectionDialog() {
  // The order matters: the stop request is set first, then the semaphore is posted so that a
  // waiting worker wakes and sees it, and the join comes last. Posted before the request, the
  // worker could wake, find nothing to stop for and wait again, and the join would hang. After the
  // join nothing on the worker can touch controller_, which is released further down.
  RequestStop();
  thinkSemaphore_.Post();
  JoinThread();
  thinkTimer_.Stop();
  if (settings_ != nullptr && tree != nullptr) {
    // The numbers are the ones ExpandDefaultTreeNode switches on, with 0 for the own folders or
    // for none of the three. The first match wins: with both the other users and the public
    // folders open, 2 is stored. The controls can still be read here because wxDialog deletes its
    // children after this body has run.
    int expanded = 0;
    if (allFoldersItem_.IsOk() && tree->IsExpanded(allFoldersItem_)) {
      expanded = 1;
    } else if (otherUsersItem_.IsOk() && tree->IsExpanded(otherUsersItem_)) {
      expanded = 2;
    } else if (publicFoldersItem_.IsOk() && tree->IsExpanded(publicFoldersItem_)) {
      expanded = 3;
    }
    settings_->SetInt(kExpandedNodeKey, expanded);
    SaveColumnWidths(*settings_, kFileTypesColumns, fileTypes);
    SaveColumnWidths(*settings_, kSelectedFilesColumns, selectedFiles);
    SaveWindowState(*settings_, kWindowState, this);
  }
  // The proxy releases the service's controller.
  controller_.reset();
  // The nodes belong to the tree items; the index only forgets them.
  if (tree != nullptr && tree->GetRootItem().IsOk()) {
    // ForgetSubtreeNodes leaves out the item it is given, so the root node, ID 0, is removed
    // separately. The index is a member and is destroyed before the wxDialog base deletes the tree
    // and, with it, the nodes.
    ForgetSubtreeNodes(tree->GetRootItem());
    if (FolderTreeNode* root = folderTreeNodes_.Lookup(0)) folderTreeNodes_.Remove(root);
  }
}

void OVMBackupSelectionDialog::SetServiceLossHandlers(std::function<void()> clientReplaced,
                                                      std::function<void()> connectionLost) {
  // Call this before Init. The defaults are filled in only when both handlers are empty, so
  // passing just one leaves the other kind of loss without a report.
  clientReplaced_ = std::move(clientReplaced);
  connectionLost_ = std::move(connectionLost);
}

void OVMBackupSelectionDialog::Init(OVManagerProxy* manager, BackupJobConfig* job) {
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  BackupSelectionProxy* raw = proxy.get();
  // The raw pointer is taken before the move, which leaves proxy empty. The lambda stays usable as
  // long as controller_ holds the proxy, so takeFailure_ must not be called after the controller
  // is released.
  InitWithController(manager, job, std::move(proxy), [raw] { return raw->TakeLastFailure(); });
}

void OVMBackupSelectionDialog::InitWithController(OVManagerProxy* manager, BackupJobConfig* job,
                                                  std::unique_ptr<IBackupSelectionController> controller,
                                                  std::function<std::unique_ptr<OVException>()> takeFailure) {
  // Without a manager the platform counts as 0, the value for which SetBackupView offers the panel
  // for adding shares and IsNetworkShareNodeSelected can answer true.
  servicePlatform_ = manager != nullptr ? manager->GetPlatform() : 0;
  // The folder options panel reads it while the controls are built.
  manager_ = manager;
  // This has to precede BuildControls, which hands controller_.get() to the panels it creates.
  controller_ = std::move(controller);
  takeFailure_ = std::move(takeFailure);
  // A store given through SetSettingsStore is kept. Under an application object of another type
  // settings_ stays null, and the code that loads or saves state tests for that.
  if (settings_ == nullptr) {
    if (auto* app = dynamic_cast<OrvaneMonitorApp*>(wxTheApp)) settings_ = &app->settings();
  }
  if (!clientReplaced_ && !connectionLost_) {
    if (auto* app = dynamic_cast<OrvaneMonitorApp*>(wxTheApp)) {
      clientReplaced_ = [app] { app->session().OnAnotherClientConnected(); };
      connectionLost_ = [app] { app->session().PostServiceDisconnected(false); };
    }
  }
  BucketConfig* bucket = job->GetOwner();
  BuildControls(bucket != nullptr ? bucket->bucketID.GetValue() : 0, static_cast<int>(job->backupJobType.GetValue()));

  images_.Build();
  tree->SetImages(images_.images());

  // The hidden root gets a node of its own with ID 0, so that AddFolderTreeNode can look up parent
  // 0 like any other parent and IsNetworkShareNodeSelected finds node data above a top-level item.
  // The tree owns the node from AddRoot on.
  auto* rootNode = new FolderTreeNode(0, kFolderNodeRoot, "", 0, 0, "");
  folderTreeNodes_.Add(rootNode);
  tree->AddRoot("ROOT", -1, -1, rootNode);

  thinkTimer_.Start(100);
  manager_ = manager;

  // Collects the non-empty mount points, on this computer's platform, of all disks in the
  // configuration, including the job's own. A job without a bucket, or a bucket without a global
  // configuration, gives an empty array, not null.
  auto* mountPaths = new TamberStringArray(50, 25);
  GlobalConfig* global = bucket != nullptr ? bucket->GetOwner() : nullptr;
  if (global != nullptr) {
    for (BucketConfig* disk = global->buckets.GetFirst(); disk != nullptr; disk = global->buckets.GetNext(disk)) {
      const CStr mount = disk->networkDrive.GetMountPoint(GetPlatformId());
      if (!mount.IsEmpty()) mountPaths->Add(mount);
    }
  }
  // The controller gets a copy of the job, so changes to the selection do not reach the caller's
  // object. Neither the copy nor the array is deleted in this class.
  controller_->Init(this, new BackupJobConfig(*job, true), mountPaths, GetCurrentUserSID());
  WakeThinkThread();
  SetMinSize(FromDIP(wxSize(600, 400)));
  if (settings_ != nullptr) {
    // The columns must exist before their widths can be restored, so this follows BuildControls.
    LoadColumnWidths(*settings_, kFileTypesColumns, fileTypes);
    LoadColumnWidths(*settings_, kSelectedFilesColumns, selectedFiles);
    LoadWindowState(*settings_, kWindowState, this);
  }
  // The worker starts last because it calls controller_->ThinkBackground; started earlier, it
  // could do so while the controller's Init was still running on this thread.
  StartAsyncThread(false);
  threadStarted_ = true;
}

void OVMBackupSelectionDialog::BuildControls(int bucketID, int backupJobType) {
  topSizer_ = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);

  auto* folders = new wxBoxSizer(wxVERTICAL);
  folders->Add(Label(this, "Folders"));
  folders->AddSpacer(FromDIP(2));
  // With wxTR_HIDE_ROOT the root item exists but is not drawn, so its children look like the top
  // level of the tree.
  tree = new CheckTreeCtrl(this, kTreeId, wxDefaultPosition, wxDefaultSize,
                           wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT, wxDefaultValidator, "treeCtrl");
  SetAccessibleName(tree, "Folders");
  folders->Add(tree, 100, wxEXPAND);
  row->Add(folders, 100, wxEXPAND | wxTOP | wxLEFT, FromDIP(10));

  optionsSizer_ = new wxBoxSizer(wxVERTICAL);
  optionsSizer_->SetMinSize(FromDIP(wxSize(300, -1)));
  optionsSizer_->Add(Label(this, "Backup Options"));
  optionsSizer_->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(400, -1)), wxLI_HORIZONTAL,
                                      "staticLine"),
                     0, wxBOTTOM, FromDIP(5));
  optionsPanel = new BackupSelectionPanel(this, controller_.get(), manager_, bucketID, backupJobType);
  informationPanel = new InformationPanel(this, controller_.get());
  // Has to run before the loop below, which adds addSharePanel to the sizer, and before
  // shareLoginPanel is added at the end of the column.
  BuildSharePanels();
  childFolderPanel = new ChildFolderPanel(this, controller_.get());
  excludedFolderPanel = new ExcludedFolderPanel(this, controller_.get());
  for (wxWindow* panel : {static_cast<wxWindow*>(optionsPanel), static_cast<wxWindow*>(informationPanel),
                          addSharePanel, static_cast<wxWindow*>(childFolderPanel),
                          static_cast<wxWindow*>(excludedFolderPanel)}) {
    optionsSizer_->Add(panel, 0, wxEXPAND);
    // Exactly one of the five panels is visible, and currentPanel_ must name it: SetBackupView
    // hides that one panel and no other, so a mismatch would leave two on the screen.
    panel->Show(panel == informationPanel);
  }
  currentPanel_ = informationPanel;

  fileTypesSizer_ = new wxBoxSizer(wxVERTICAL);
  fileTypesHeading = Label(this, "File types to backup");
  fileTypesSizer_->Add(fileTypesHeading);
  fileTypesSizer_->AddSpacer(FromDIP(2));
  // In a virtual list the control stores no rows and asks the list class for the text of each row
  // it draws, so changed data appears only after a refresh; ThinkForegroundStep requests it.
  fileTypes = new FileTypesList(this, kFileTypesId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL,
                                "listCtrl");
  fileTypes->AppendColumn("File Type", wxLIST_FORMAT_LEFT, FromDIP(100));
  fileTypes->AppendColumn("Count", wxLIST_FORMAT_LEFT, FromDIP(75));
  fileTypes->AppendColumn("Total Size", wxLIST_FORMAT_LEFT, FromDIP(75));
  fileTypes->AppendColumn("Extensions", wxLIST_FORMAT_LEFT, FromDIP(125));
  fileTypesSizer_->Add(fileTypes, 100, wxEXPAND);
  optionsSizer_->Add(fileTypesSizer_, 50, wxEXPAND | wxTOP, FromDIP(10));
  // Hidden to match fileTypesShown_, which starts false. SetBackupOptionsIncludeType acts only on
  // a difference between that flag and the wanted state.
  optionsSizer_->Show(fileTypesSizer_, false, true);

  selectedFilesSizer_ = new wxBoxSizer(wxVERTICAL);
  selectedFilesSizer_->SetMinSize(FromDIP(wxSize(275, -1)));
  selectedFilesSizer_->Add(Label(this, "Selected Files"));
  selectedFilesSizer_->AddSpacer(FromDIP(2));
  selectedFiles = new SelectedFileList(this, kSelectedFilesId, wxDefaultPosition, wxDefaultSize,
                                       wxLC_REPORT | wxLC_VIRTUAL, wxDefaultValidator, "listCtrl");
  selectedFiles->AppendColumn("File name", wxLIST_FORMAT_LEFT, FromDIP(150));
  selectedFiles->AppendColumn("Size", wxLIST_FORMAT_LEFT, FromDIP(75));
  selectedFilesSizer_->Add(selectedFiles, 100, wxEXPAND);
  optionsSizer_->Add(selectedFilesSizer_, 50, wxEXPAND | wxTOP, FromDIP(10));
  optionsSizer_->Show(selectedFilesSizer_, false, true);

  // The login panel stays out of the loop above because it accompanies one of the option panels
  // instead of replacing it; SetBackupView shows it next to the current panel when a share is
  // selected.
  optionsSizer_->Add(shareLoginPanel, 0, wxEXPAND);
  shareLoginPanel->Hide();
  row->Add(optionsSizer_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  topSizer_->Add(row, 100, wxEXPAND);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(
      new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button"), 0,
      wxALL, FromDIP(5));
  // Enter now presses OK. Neither button needs a handler here, as wxDialog ends the modal loop
  // itself for wxID_OK and wxID_CANCEL.
  ok->SetDefault();
  topSizer_->Add(buttons, 0, wxEXPAND);
  SetSizer(topSizer_);
}

BackupJobConfig* OVMBackupSelectionDialog::GetBackupJobConfig() {
  // Login edits are otherwise saved when the selection moves away from the share. Pressing OK
  // moves no selection, so they are saved here, before the job is created from the controller's
  // state.
  if (IsNetworkShareNodeSelected() && ShareLoginModified())
    SaveNetworkShareCredentials(ShareLoginUsername(), ShareLoginPassword());
  return controller_->CreateBackupJobConfig();
}

int OVMBackupSelectionDialog::GetSelectedNodeID() {
  if (tree == nullptr) return -1;
  const wxTreeItemId selected = tree->GetSelection();
  if (!selected.IsOk()) return -1;
  // A placeholder item carries no node data, so it gives -1, the same answer as no selection or no
  // tree.
  auto* node = dynamic_cast<FolderTreeNode*>(tree->GetItemData(selected));
  return node != nullptr ? node->nodeID : -1;
}

void OVMBackupSelectionDialog::WakeThinkThread() { pacer_.Wake(); }

std::unique_ptr<OVException> OVMBackupSelectionDialog::TakeControllerFailure() {
  // Null means either that there is no failure or that the dialog was given no source to ask.
  return takeFailure_ ? takeFailure_() : nullptr;
}

// ---- Think cycle ----

int OVMBackupSelectionDialog::ExecuteAsyncThread() {
  while (!IsStopRequested()) {
    try {
      pacer_.Pass([this] {
        // The stop flag is tested again inside the pass, because the request may have come while
        // the worker was waiting; without it a closing dialog would start one more fetch.
        if (!IsStopRequested()) controller_->ThinkBackground();
      });
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVMBackupSelectionDialog::ExecuteAsyncThread");
      // A dialog that no longer hears from the service must not stay open
      // taking clicks: the GUI thread ends it as it ends a failed apply.
      // The destructor joins this thread first, so the call cannot outlive
      // the dialog.
      std::shared_ptr<OVException> failure(e.Clone());
      // The exception object ends with the catch block, so a clone travels to the GUI thread; the
      // shared pointer lets the queued lambda be copied. Returning afterwards ends the worker, so
      // it reports at most one failure.
      CallAfter([this, failure] { OnThinkFailed(*failure); });
      return 0;
    }
  }
  return 0;
}

void OVMBackupSelectionDialog::OnThinkTimer(wxTimerEvent&) { ThinkForegroundStep(); }

void OVMBackupSelectionDialog::ThinkForegroundStep() {
  // A message box of a view operation runs a nested event loop whose timer
  // ticks land here.
  if (inThinkTimer_) return;
  // Stays set through OnThinkFailed too, whose message box can run an event loop of its own.
  inThinkTimer_ = true;
  try {
    controller_->ThinkForeground();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMBackupSelectionDialog::OnThinkTimer");
    OnThinkFailed(e);
    inThinkTimer_ = false;
    return;
  }
  // The list is redrawn at most once per step, however many of its rows the controller's answers
  // changed.
  if (fileTypes->NeedsRefresh()) {
    fileTypes->ClearNeedsRefresh();
    fileTypes->Refresh(true);
  }
  inThinkTimer_ = false;
}

void OVMBackupSelectionDialog::OnThinkFailed(const OVException& failure) {
  // The timer stops first, so that no further step reaches the failed controller while a message
  // box is open. The IsModal test matters because EndModal may be called only on a dialog shown
  // modally, and a second failure can arrive after the first has ended it.
  thinkTimer_.Stop();
  if (IsModal()) EndModal(wxID_CANCEL);
  // Tested before the transport codes, so a failure that matches both counts as a takeover and
  // calls clientReplaced_ alone.
  if (failure.FindCode(xBadObjectHandle) != nullptr) {
    if (clientReplaced_) clientReplaced_();
  } else if (failure.GetCode() == xServiceTransport || failure.GetCode() == xGatewayTransport) {
    if (connectionLost_) connectionLost_();
  } else {
    if (g_debugLevel > 2) ReportError(2, &failure, "Error updating backup selection");
    ShowExceptionMessage(2, failure, "Error updating backup selection");
  }
}

// ---- View operations ----

int OVMBackupSelectionDialog::AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path,
                                                bool placeholder, int checkState, int folderType, const char* data) {
  // Nodes must arrive parent first, and an ID may be used again only after its old node has left
  // the index, as CollapseToPlaceholder arranges. Either breach throws before the tree is changed.
  FolderTreeNode* parentNode = folderTreeNodes_.Lookup(parent);
  if (parentNode == nullptr) AssertFailed("OVMBackupSelectionDialog::AddFolderTreeNode", "parentNode");
  if (folderTreeNodes_.Lookup(nodeID) != nullptr)
    AssertFailed("OVMBackupSelectionDialog::AddFolderTreeNode", "folderTreeNodes.Lookup(nodeID) == NULL");
  const wxTreeItemId parentItem = parentNode->GetId();
  // The first real child replaces the placeholder. Later children find a real item there and
  // delete nothing.
  if (HasPlaceholderChild(parentItem)) tree->DeleteChildren(parentItem);
  auto* node = new FolderTreeNode(nodeID, type, path, checkState, folderType, data);
  // The index only points to the node; the tree takes ownership when the item is inserted below.
  // node->GetId() is valid only from that insertion on, so the code that uses it comes after.
  folderTreeNodes_.Add(node);
  const int image = images_.GetFolderImageIndex(type, checkState, folderType);
  const wxString label = Wx(name);
  // Labels order case-insensitively, UTF-16 unit by unit, a prefix first.
  node->sortKey = LoweredUnits(label);
  // Only plain folders are sorted. Other nodes keep the order in which the controller sends them.
  if (type == kFolderNodeFolder && folderType == 0) {
    InsertFolderSorted(parentItem, label, image, node);
  } else {
    tree->AppendItem(parentItem, label, image, image, node);
  }
  // wxTreeCtrl does not allow a hidden root to be expanded, hence the test. Expanding any other
  // parent raises OnTreeExpanding, which returns at once unless the parent's single child is a
  // placeholder.
  if (parentNode->type != kFolderNodeRoot) tree->Expand(parentItem);
  // The placeholder has no node data. It gives the item an expand button, and OnTreeExpanding asks
  // for the real children when the user first uses it.
  if (placeholder) tree->AppendItem(node->GetId(), kPlaceholderLabel);
  // These items are remembered for ExpandDefaultTreeNode, which opens one of them, and for the
  // destructor, which stores which one was open.
  switch (type) {
    case kFolderNodeOwnFolders:
      ownFoldersItem_ = node->GetId();
      break;
    case kFolderNodeOtherUsers:
      otherUsersItem_ = node->GetId();
      break;
    case kFolderNodePublicFolders:
      publicFoldersItem_ = node->GetId();
      break;
    case kFolderNodeAllFolders:
      allFoldersItem_ = node->GetId();
      break;
    default:
      break;
  }
  return nodeID;
}

void OVMBackupSelectionDialog::InsertFolderSorted(const wxTreeItemId& parent, const wxString& label, int image,
                                                  FolderTreeNode* node) {
  // After the last child that sorts before the label. The children are
  // taken in one pass and each one's key is kept in its node: a folder of
  // many sub-folders arriving in reverse order would otherwise walk the
  // siblings from the end once per sibling and lower every label again.
  std::vector<wxTreeItemId> children;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
       child = tree->GetNextChild(parent, cookie))
    children.push_back(child);
  // Walks back from the last child. With Alpha and Delta present and Beta arriving, delta is not
  // less than beta, alpha is, so Beta goes in at index 0 + 1, between the two.
  for (size_t i = children.size(); i-- > 0;) {
    const auto* sibling = dynamic_cast<const FolderTreeNode*>(tree->GetItemData(children[i]));
    const std::u16string lowered = sibling == nullptr ? LoweredUnits(tree->GetItemText(children[i])) : std::u16string();
    // A child without node data has no stored key, so its label is lowered on the spot. An equal
    // key does not count as less, so a new folder lands before siblings whose labels differ from
    // its own in case alone.
    if ((sibling != nullptr ? sibling->sortKey : lowered).compare(node->sortKey) < 0) {
      tree->InsertItem(parent, i + 1, label, image, image, node);
      return;
    }
  }
  // No sibling sorts before the label, or there are none yet, so the folder becomes the first
  // child.
  tree->InsertItem(parent, 0, label, image, image, node);
}

void OVMBackupSelectionDialog::AddFile(const char* filename, int64 size, int checkState) {
  selectedFiles->AddFile(filename, size, checkState);
}

void OVMBackupSelectionDialog::AddFiles(TFoundBackupFileList& files) {
  // Freezing holds back repainting until Thaw, so a long list is drawn once and not after each
  // file.
  selectedFiles->Freeze();
  // One walk of the list: reaching each file by its index would walk it
  // from the start every time, which for a folder of 100,000 files held
  // the window for minutes.
  for (TFoundBackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file))
    selectedFiles->AddFile(file->filename, file->size, file->checkState);
  selectedFiles->Thaw();
}

void OVMBackupSelectionDialog::ExpandDefaultTreeNode() {
  // A given path takes precedence over the remembered node, and the controller does the opening.
  if (!initialPath_.IsEmpty()) {
    controller_->ExpandPath(initialPath_);
    return;
  }
  const int value = settings_ != nullptr ? settings_->GetInt(kExpandedNodeKey, 0) : 0;
  wxTreeItemId item;
  switch (value) {
    case 1:
      item = allFoldersItem_;
      break;
    case 2:
      item = otherUsersItem_;
      break;
    case 3:
      item = publicFoldersItem_;
      break;
    default:
      // Covers 0, a missing setting and any number that the destructor does not write.
      item = ownFoldersItem_;
      break;
  }
  // The item is invalid if the controller sent no such top-level node, and then nothing is opened.
  // Otherwise Expand raises the same event as a click, so OnTreeExpanding fetches the children
  // behind a placeholder.
  if (item.IsOk()) tree->Expand(item);
}

void OVMBackupSelectionDialog::SelectTreeNode(int nodeID) {
  FolderTreeNode* node = folderTreeNodes_.Lookup(nodeID);
  if (node == nullptr) AssertFailed("OVMBackupSelectionDialog::SelectTreeNode", "node");
  // Selecting from code raises the same selection events as a click, so OnTreeSelChanged also
  // reports this choice to the controller.
  tree->SelectItem(node->GetId());
  tree->ScrollTo(node->GetId());
}

void OVMBackupSelectionDialog::SetBackupView(int view) {
  currentPanel_->Hide();
  switch (view) {
    case kBackupViewOwnFolders:
      informationPanel->SetText(kOwnFoldersText);
      currentPanel_ = informationPanel;
      break;
    case kBackupViewFolderOptions:
      currentPanel_ = optionsPanel;
      break;
    case kBackupViewUsers:
      currentPanel_ = informationPanel;
      break;
    case kBackupViewAllFolders:
      informationPanel->SetText(kAllFoldersText);
      currentPanel_ = informationPanel;
      break;
    case kBackupViewNetworkShares:
      // On other platforms the panel for adding a share is replaced by a text that explains how to
      // reach one.
      if (servicePlatform_ == 0) {
        currentPanel_ = addSharePanel;
      } else {
        informationPanel->SetText(kNoNetworkSharesText);
        currentPanel_ = informationPanel;
      }
      break;
    case kBackupViewIncludedByParent:
      currentPanel_ = childFolderPanel;
      break;
    case kBackupViewExcludedByParent:
      currentPanel_ = excludedFolderPanel;
      break;
    // An unknown view keeps the current panel: it was hidden above and is shown again below.
    default:
      break;
  }
  currentPanel_->Show();
  shareLoginPanel->Hide();
  optionsSizer_->Show(selectedFilesSizer_, false, true);
  // These three views concern one particular folder, so they get the file list, and the login
  // fields as well if that folder is a network share. For the rest both stay hidden, as set just
  // above.
  if (view == kBackupViewFolderOptions || view == kBackupViewIncludedByParent || view == kBackupViewExcludedByParent) {
    if (IsNetworkShareNodeSelected()) shareLoginPanel->Show();
    optionsSizer_->Show(selectedFilesSizer_, true, true);
  }
  // This function only hides the file types. Showing them is left to SetBackupOptionsIncludeType,
  // which knows whether the include type uses the list. Flag and sizer change together so that the
  // next comparison holds.
  if (view != kBackupViewFolderOptions && fileTypesShown_) {
    fileTypesShown_ = false;
    optionsSizer_->Show(fileTypesSizer_, false, true);
  }
  // Showing and hiding do not move the neighbouring controls by themselves; the layout has to be
  // computed again.
  topSizer_->Layout();
}

void OVMBackupSelectionDialog::SetBackupOptionsExcludedReason(int reason) {
  excludedFolderPanel->SetExcludedReason(reason);
}

void OVMBackupSelectionDialog::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  optionsPanel->SetBackupOptions(includeType, includeSubdirs);
  // Types 0 and 1 both work with the list, as the types to take and the types to leave out. Other
  // values hide it, and the heading then keeps its last text.
  const bool show = includeType == 0 || includeType == 1;
  if (show != fileTypesShown_) {
    fileTypesShown_ = show;
    optionsSizer_->Show(fileTypesSizer_, show, true);
    optionsSizer_->Layout();
  }
  if (includeType == 0) fileTypesHeading->SetLabel("File types to backup");
  if (includeType == 1) fileTypesHeading->SetLabel("File types to exclude");
}

void OVMBackupSelectionDialog::SetBackupOptionsExcludeFolder(bool excluded) {
  childFolderPanel->SetExcluded(excluded);
}

void OVMBackupSelectionDialog::CollapseToPlaceholder(int nodeID) {
  // -1 is what GetSelectedNodeID returns for no node, so it is ignored here, while any other
  // unknown ID throws.
  if (nodeID == -1) return;
  FolderTreeNode* node = folderTreeNodes_.Lookup(nodeID);
  if (node == nullptr) AssertFailed("OVMBackupSelectionDialog::CollapseToPlaceholder", "NULL != node");
  const wxTreeItemId item = node->GetId();
  // The children were never fetched or are already folded away, so there is nothing to forget.
  if (HasPlaceholderChild(item)) return;
  // Read before the children go, since afterwards the tree can no longer tell which of them was
  // selected.
  const int selectedID = GetSelectedNodeID();
  // Must come before DeleteChildren, which destroys the node objects; the index would otherwise
  // keep pointers to freed nodes, and the same IDs could not be added again.
  ForgetSubtreeNodes(item);
  tree->Collapse(item);
  tree->DeleteChildren(item);
  tree->AppendItem(item, kPlaceholderLabel);
  // A selected ID that is gone from the index lay inside the removed subtree. With node 12
  // selected below node 5, collapsing 5 drops 12 and the selection moves to 5; if 5 itself was
  // selected, it is still indexed and nothing changes.
  if (selectedID != -1 && folderTreeNodes_.Lookup(selectedID) == nullptr) tree->SelectItem(item);
}

void OVMBackupSelectionDialog::SetFolderTreeNodeCheckState(int nodeID, int checkState) {
  FolderTreeNode* node = folderTreeNodes_.Lookup(nodeID);
  if (node == nullptr) AssertFailed("OVMBackupSelectionDialog::SetFolderTreeNodeCheckState", "node");
  // Kept in the node as well as in the image, because OnTreeCheckClicked reads it to decide
  // whether to ask for confirmation.
  node->checkState = checkState;
  const int image = images_.GetFolderImageIndex(node->type, checkState, node->folderType);
  if (node->GetId().IsOk()) {
    // Both images have to change, or the check box would show its old state whenever the row is
    // selected.
    tree->SetItemImage(node->GetId(), image, wxTreeItemIcon_Normal);
    tree->SetItemImage(node->GetId(), image, wxTreeItemIcon_Selected);
  }
}

void OVMBackupSelectionDialog::SetFileCheckState(const char* filename, int checkState) {
  selectedFiles->SetFileCheckState(filename, checkState);
}

void OVMBackupSelectionDialog::UpdateFileTypeCount(const char* filename, int count, int64 size,
                                                   const TamberStringArray* list) {
  fileTypes->UpdateFileTypeCount(filename, count, size, list);
}

void OVMBackupSelectionDialog::UpdateFileTypeChecked(const char* filename, int checkState) {
  fileTypes->UpdateFileTypeChecked(filename, checkState);
}

void OVMBackupSelectionDialog::ClearFileList() { selectedFiles->ClearFiles(); }

void OVMBackupSelectionDialog::ClearTypesList() { fileTypes->ClearFileTypes(); }

void OVMBackupSelectionDialog::DisplayErrorMessage(const char* message, const char* name) {
  wxMessageBox(Wx(message), Wx(name), wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
}

// ---- Tree lookups ----

FolderTreeNode* OVMBackupSelectionDialog::GetTreeNodeData(const wxTreeItemId& node) {
  // Throws for an invalid item and for one without node data, such as a placeholder. Callers that
  // may meet those use GetSelectedNodeID or test the item first.
  if (!node.IsOk()) AssertFailed("OVMBackupSelectionDialog::GetTreeNodeData", "node.IsOk()");
  auto* ret = dynamic_cast<FolderTreeNode*>(tree->GetItemData(node));
  if (ret == nullptr) AssertFailed("OVMBackupSelectionDialog::GetTreeNodeData", "ret != NULL");
  return ret;
}

FolderTreeNode* OVMBackupSelectionDialog::GetSelectedTreeNodeData() {
  const wxTreeItemId itemId = tree->GetSelection();
  if (!itemId.IsOk()) AssertFailed("OVMBackupSelectionDialog::GetSelectedTreeNodeData", "itemId.IsOk()");
  return GetTreeNodeData(itemId);
}

bool OVMBackupSelectionDialog::HasPlaceholderChild(const wxTreeItemId& item) {
  // Counts direct children only. An item qualifies if its single child bears the placeholder
  // label, whose slashes cannot occur in a folder name.
  if (!item.IsOk() || tree->GetChildrenCount(item, false) != 1) return false;
  wxTreeItemIdValue cookie;
  const wxTreeItemId child = tree->GetFirstChild(item, cookie);
  return child.IsOk() && tree->GetItemText(child) == kPlaceholderLabel;
}

bool OVMBackupSelectionDialog::IsNetworkShareNodeSelected() {
  if (servicePlatform_ != 0 || tree == nullptr) return false;
  const wxTreeItemId selected = tree->GetSelection();
  if (!selected.IsOk()) return false;
  // Only a direct child of the network shares node counts as a share; a folder further down inside
  // a share does not.
  const wxTreeItemId parent = tree->GetItemParent(selected);
  if (!parent.IsOk()) return false;
  return GetTreeNodeData(parent)->type == kFolderNodeNetworkShares;
}

void OVMBackupSelectionDialog::SaveNetworkShareCredentials(const char* username, const char* password) {
  FolderTreeNode* node = GetSelectedTreeNodeData();
  // The share is identified by the selected node's path, so this must run while that share is
  // still the selected item.
  controller_->UpdateNetworkShare(node->path, username, password);
}

void OVMBackupSelectionDialog::ForgetSubtreeNodes(const wxTreeItemId& item) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    if (auto* node = dynamic_cast<FolderTreeNode*>(tree->GetItemData(child))) {
      // The entry is removed only if it refers to this very node, so a different node registered
      // under the same ID would stay. Items without node data are passed over.
      if (folderTreeNodes_.Lookup(node->nodeID) == node) folderTreeNodes_.Remove(node);
    }
    ForgetSubtreeNodes(child);
  }
}

// ---- Event handlers ----

void OVMBackupSelectionDialog::OnTreeExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  // The children are fetched on the first expansion only; after that the placeholder is gone and
  // the tree expands what it holds.
  if (!item.IsOk() || !HasPlaceholderChild(item)) return;
  FolderTreeNode* node = GetTreeNodeData(item);
  // Selecting comes before the expand request, so the controller hears of the new selection first
  // and can switch the view on the right to match.
  if (node->type == kFolderNodeAllFolders || node->type == kFolderNodeOwnFolders ||
      node->type == kFolderNodeOtherUsers)
    tree->SelectItem(item);
  // The item stays empty until the answer comes. AddFolderTreeNode then adds the children and
  // expands it; a folder without subfolders simply ends up with no children.
  tree->DeleteChildren(item);
  controller_->ExpandPlaceholderParent(node->nodeID);
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnTreeSelChanged(wxTreeEvent& event) {
  FolderTreeNode* node = GetTreeNodeData(event.GetItem());
  controller_->OnSelectedNodeChanged(node->nodeID, true);
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnTreeSelChanging(wxTreeEvent&) {
  // This event comes before the selection moves, so the login typed for the share being left is
  // saved under that share's path and not under the next one.
  if (IsNetworkShareNodeSelected() && ShareLoginModified())
    SaveNetworkShareCredentials(ShareLoginUsername(), ShareLoginPassword());
}

void OVMBackupSelectionDialog::OnTreeCheckClicked(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (!item.IsOk()) return;
  FolderTreeNode* node = GetTreeNodeData(item);
  // Any answer but Yes returns before the controller hears of the click, so the selection stays as
  // it was.
  if (node->checkState == 4) {
    const wxString question = wxString::Format(wxString::FromUTF8("Are you sure you no longer want to backup %s?"),
                                               tree->GetItemText(item));
    if (wxMessageBox(question, "Confirmation required", wxYES_NO | wxICON_QUESTION | wxCENTRE, this) != wxYES)
      return;
  }
  // The node's box is not changed here. Its new state comes back through
  // SetFolderTreeNodeCheckState, which keeps the display in step with the controller.
  controller_->OnNodeChecked(node->nodeID);
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnFileChecked(wxListEvent& event) {
  // The row number has meaning only inside this list, so the file is passed to the controller by
  // name.
  controller_->OnFileChecked(selectedFiles->GetFileName(event.GetIndex()));
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnFileTypeChecked(wxListEvent& event) {
  controller_->OnFileTypeChecked(fileTypes->GetItemKey(event.GetIndex()));
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnBackupOptionChanged(wxCommandEvent&) {
  // The options belong to the selected folder, so without a selection there is no node to apply
  // them to. Both option values are sent together, whichever control was used.
  if (!tree->GetSelection().IsOk()) return;
  controller_->OnBackupOptionsChanged(GetSelectedNodeID(), optionsPanel->GetBackupOption(),
                                      optionsPanel->GetIncludeSubfolders());
  WakeThinkThread();
}

void OVMBackupSelectionDialog::OnFolderExcludedChanged(wxCommandEvent& event) {
  if (!tree->GetSelection().IsOk()) return;
  controller_->OnFolderExcludedChanged(GetSelectedNodeID(), event.IsChecked());
  WakeThinkThread();
}
