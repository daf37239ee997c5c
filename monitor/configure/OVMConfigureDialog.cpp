/*
 * Lets the user edit a private copy of the configuration through a tree of items and one page at a
 * time. Create only constructs the window; Init must follow, and reads the copy, builds the
 * controls and then the tree. Changing the selection first takes the old page's input into
 * globalConfig and then builds the next page, and input that fails its check vetoes the change.
 * Operations on disks and jobs send unsent edits before they call the manager. A configuration
 * from the service enters through OnConfigurationChanged, and AdoptConfiguration merges the edits
 * into it, swaps the copies and rebuilds the tree.
 */
#include "monitor/configure/OVMConfigureDialog.h"

#include <map>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/modalhook.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "config/BackupJobConfig.h"
#include "config/FoundBucketInfo.h"
#include "config/GenericConfiguration.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/WindowState.h"
#include "monitor/configure/ConfigCarryOver.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/ConfigurePanels.h"
#include "monitor/configure/SettingsPages.h"
#include "monitor/dialogs/BackgroundBucketLister.h"
#include "monitor/dialogs/BucketConfigAndName.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "net/TamberWebServices.h"

wxBEGIN_EVENT_TABLE(OVMConfigureDialog, wxDialog)
  EVT_ACTIVATE(OVMConfigureDialog::OnActivate)
  EVT_BUTTON(wxID_OK, OVMConfigureDialog::OnOK)
  EVT_CHECKBOX(OVMConfigureDialog::kAdvancedId, OVMConfigureDialog::OnAdvancedOptions)
  EVT_TREE_SEL_CHANGED(OVMConfigureDialog::kTreeId, OVMConfigureDialog::OnTreeSelChanged)
  EVT_TREE_SEL_CHANGING(OVMConfigureDialog::kTreeId, OVMConfigureDialog::OnTreeSelChanging)
  EVT_COMMAND(wxID_ANY, EVT_OVM_BUCKET_LIST, OVMConfigureDialog::OnBucketList)
  EVT_IDLE(OVMConfigureDialog::OnIdle)
wxEND_EVENT_TABLE()

namespace {

constexpr const char kOfflineText[] = "Orvane is offline; only a subset of configuration options are available.";
constexpr const char kApplyError[] = "Error applying new configuration settings";

// The tree's pictures, kinds 2 to 21 in order: the iconpack name and the
// desktop theme's picture of the same meaning where the pack has none.
struct KindIcon {
  const char* name;
  const char* themed;
};
// The position is the key: KindBundle reads the entry at kind minus tkApplicationSettings, and
// Init fills the tree's image list in the same order, so kind 9 is index 7 in both. A new kind
// needs its entry at the matching place, or the pictures after it shift.
constexpr KindIcon kKindIcons[] = {
    {"kcmsystem16", "preferences-system"},       // 2
    {"kgpg_identity16", "avatar-default"},       // 3
    {"network16", "network-workgroup"},          // 4
    {"pipe16", "network-transmit-receive"},      // 5
    {"trashcan_empty16", "drive-harddisk"},      // 6
    {"nfs_unmount16", "folder-remote"},          // 7
    {"nfs_mount16", "drive-removable-media"},    // 8
    {"encrypted16", "dialog-password"},          // 9
    {"save_all16", "document-save-as"},          // 10
    {"autobackup16", "document-save"},           // 11
    {"korganizer16", "x-office-calendar"},       // 12
    {"clock16", "appointment-new"},              // 13
    {"kcontrol16", "preferences-other"},         // 14
    {"view_text16", "text-x-generic"},           // 15
    {"trashcan_add16", "list-add"},              // 16
    {"trashcan_empty_gray", "drive-harddisk"},   // 17
    {"filesync16", "emblem-synchronizing"},      // 18
    {"kfm16", "folder"},                         // 19
    {"kfmbw16", "folder-open"},                  // 20
    {"kuser16", "emblem-shared"},                // 21
};

// Tries four sources until one gives a picture: the pack name, the pack name without its "16"
// ending, the theme's picture and a plain file picture. So "network16" is looked up again as
// "network", while "trashcan_empty_gray" goes straight on to the theme. The kind is used as an
// index unchecked and must be one of the table's.
wxBitmapBundle KindBundle(int kind) {
  const KindIcon& icon = kKindIcons[kind - tkApplicationSettings];
  std::string name = icon.name;
  wxBitmapBundle bundle = IconPackBundle(name.c_str());
  if (!bundle.IsOk() && name.size() > 2 && name.compare(name.size() - 2, 2, "16") == 0) {
    bundle = IconPackBundle(name.substr(0, name.size() - 2).c_str());
  }
  if (!bundle.IsOk()) bundle = wxArtProvider::GetBitmapBundle(icon.themed, wxART_MENU, wxSize(16, 16));
  if (!bundle.IsOk()) bundle = wxArtProvider::GetBitmapBundle(wxART_NORMAL_FILE, wxART_MENU, wxSize(16, 16));
  return bundle;
}

// The map is created at the first call, so registrations do not depend on the order in which
// static objects of different source files are built.
std::map<int, OVMConfigureDialog::PanelMaker>& PanelMakers() {
  static std::map<int, OVMConfigureDialog::PanelMaker> makers;
  return makers;
}

// Refuses every modal dialog while it lives: a check made for the dialog's
// own bookkeeping must not put a question in front of the user.
class RefuseModalDialogs : public wxModalDialogHook {
 public:
  RefuseModalDialogs() { Register(); }
  ~RefuseModalDialogs() override { Unregister(); }
  RefuseModalDialogs(const RefuseModalDialogs&) = delete;
  RefuseModalDialogs& operator=(const RefuseModalDialogs&) = delete;

 protected:
  // An answer other than wxID_NONE keeps the dialog from opening and becomes its result. Page code
  // that shows a message or asks a question during a quiet check thus sees it as cancelled.
  int Enter(wxDialog*) override { return wxID_CANCEL; }
  void Exit(wxDialog*) override {}
};

// SendPageChanges ends the dialog when one of these two codes is in the exception, and shows an
// error box for other failures.
bool IsConfigureTransportLoss(const OVException& e) {
  return e.FindCode(xServiceTransport) != nullptr || e.FindCode(xGatewayTransport) != nullptr;
}

// Writes when g_debugLevel has reached the given level, so a call with 2 is logged at levels 2 and
// 3 and one with 3 is missing at level 2. The lock spans the whole report.
void LogConfigureError(int level, OVException& e, const char* text) {
  if (g_debugLevel >= level) {
    TDebugLogLock lock;
    ReportError(2, &e, "%s", text);
  }
}

// The program's banner: the product's name on its colour band, drawn at the
// display's scale so that it stays sharp.
wxBitmap BannerBitmap(wxWindow* window) {
  const double scale = window->GetDPIScaleFactor();
  wxBitmap bitmap;
  // The size is given in display-independent units: at a scale of 2 the bitmap has 1600 by 122
  // real pixels.
  bitmap.CreateWithDIPSize(wxSize(800, 61), scale);
  wxMemoryDC dc(bitmap);
  dc.GradientFillLinear(wxRect(wxPoint(0, 0), dc.GetSize()), wxColour(0x1d, 0x4f, 0x91), wxColour(0x4a, 0x90, 0xd9));
  dc.SetTextForeground(*wxWHITE);
  wxFont font = window->GetFont();
  font.SetPointSize(20);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  dc.SetFont(font);
  dc.DrawText("Orvane", window->FromDIP(wxPoint(18, 12)));
  // The bitmap must be released from the drawing context before it is used elsewhere, since a
  // bitmap still selected into one cannot be relied on in other calls.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

}  // namespace

// How many modal dialogs of this process are open: a page made at a lower
// count may have a handler waiting below the newer dialogs' loops.
class OVMConfigureDialog::ModalDepth : public wxModalDialogHook {
 public:
  ModalDepth() { Register(); }
  ~ModalDepth() override { Unregister(); }
  ModalDepth(const ModalDepth&) = delete;
  ModalDepth& operator=(const ModalDepth&) = delete;
  int depth = 0;

 protected:
  int Enter(wxDialog*) override {
    ++depth;
    // wxID_NONE lets the dialog open as usual; this hook counts and does not interfere.
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {
    // A dialog that was already open when this hook was registered reports its end without having
    // been counted, so the count is kept from going below zero.
    if (depth > 0) --depth;
  }
};

// ---- TreeConfigData -----------------------------------------------------------------

TreeConfigData::TreeConfigData(int kind, BucketConfig* bucket, BackupJobConfig* job, const BackupVaultInfo* vault)
    : itemKind(kind), bucketConfig(bucket), backupJobConfig(job), hasVault(vault != nullptr) {
  // The vault's fields are copied into the item because the list they come from is freed when
  // AddBucketToTree returns. The disk and job pointers, by contrast, are borrowed from the
  // configuration copy, which must outlive the item.
  if (vault != nullptr) {
    vaultInfo.backupGUID = vault->backupGUID;
    vaultInfo.configGUID = vault->configGUID;
    vaultInfo.machineID = vault->machineID;
    vaultInfo.computerName = vault->computerName;
    vaultInfo.timeStamp = vault->timeStamp;
  }
}

// The base class is constructed afresh, so the copy is not tied to a tree item. This is what lets
// it remember a selection while BuildTree deletes the items, the original data included.
TreeConfigData::TreeConfigData(const TreeConfigData& other)
    : wxTreeItemData(),
      itemKind(other.itemKind),
      bucketConfig(other.bucketConfig),
      backupJobConfig(other.backupJobConfig),
      hasVault(other.hasVault) {
  vaultInfo.backupGUID = other.vaultInfo.backupGUID;
  vaultInfo.configGUID = other.vaultInfo.configGUID;
  vaultInfo.machineID = other.vaultInfo.machineID;
  vaultInfo.computerName = other.vaultInfo.computerName;
  vaultInfo.timeStamp = other.vaultInfo.timeStamp;
}

// Pointers are compared first, then ids. After a new configuration the records are different
// objects, so the Encryption item of disk 7 in the old copy still matches that of disk 7 in the
// new one. A disk or job present on one side alone is no match. The id comparison reads the
// records, so both copies must still exist.
bool TreeConfigData::Equals(const TreeConfigData* other) const {
  if (other == nullptr) return false;
  if (itemKind == other->itemKind && bucketConfig == other->bucketConfig &&
      backupJobConfig == other->backupJobConfig) {
    return true;
  }
  if (bucketConfig != other->bucketConfig) {
    if (bucketConfig == nullptr || other->bucketConfig == nullptr) return false;
    if (bucketConfig->bucketID.GetValue() != other->bucketConfig->bucketID.GetValue()) return false;
  }
  if (backupJobConfig != other->backupJobConfig) {
    if (backupJobConfig == nullptr || other->backupJobConfig == nullptr) return false;
    if (backupJobConfig->backupJobID.GetValue() != other->backupJobConfig->backupJobID.GetValue()) return false;
  }
  return itemKind == other->itemKind;
}

// ---- Construction -------------------------------------------------------------------

void OVMConfigureDialog::RegisterPanel(int kind, PanelMaker maker) {
  // Registering a kind again replaces its maker, and an empty maker removes it, after which the
  // welcome page is shown for that kind. The application kinds in the switch of CreatePanelForItem
  // are decided before this map is looked at.
  if (maker) {
    PanelMakers()[kind] = std::move(maker);
  } else {
    PanelMakers().erase(kind);
  }
}

OVMConfigureDialog* OVMConfigureDialog::Create(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name) {
  return new OVMConfigureDialog(parent, id, title, position, size, style, name);
}

// The depth counter is made here, before the dialog is shown, so the dialog's own modal loop is
// counted too: the depth is 1 while it is in front and 2 while a message box is open above it.
OVMConfigureDialog::OVMConfigureDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxPoint& position, const wxSize& size, long style,
                                       const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), modalDepth_(std::make_unique<ModalDepth>()) {}

OVMConfigureDialog::~OVMConfigureDialog() {
  // Emptying the tree below raises selection events: no page is asked for
  // its data any more.
  buildingTree_ = true;
  SaveState();
  // The lister first: its thread may still post to this window.
  bucketLister_.reset();
  // Pages go before the copies they point into; their destruction does not
  // touch the records.
  for (const RetiredPanel& retired : retiredPanels_) retired.panel->Destroy();
  retiredPanels_.clear();
  // Tree items hold pointers into the two configuration copies, so they go before the copies are
  // deleted below.
  if (tree_ != nullptr) tree_->DeleteAllItems();
  delete globalConfig;
  delete previousConfig;
}

void OVMConfigureDialog::SaveState() {
  if (GenericConfiguration* store = GetConfigureSettings().store) SaveWindowState(*store, "config2", this);
}

// Shrinks the window to the usable area of the first display and does not enlarge it. Init calls
// this after loading the saved window state, since that size may have been stored on a larger
// screen.
void OVMConfigureDialog::FitToDisplay() {
  if (wxDisplay::GetCount() < 1) return;
  const wxRect area = wxDisplay(0u).GetClientArea();
  wxSize size = GetSize();
  if (size.x > area.width) size.x = area.width;
  if (size.y > area.height) size.y = area.height;
  if (size != GetSize()) SetSize(size);
}

// The order matters throughout: the copy is read first because pages and tree point into it, the
// saved state is applied once the controls exist, and the tree comes last because it depends on
// the online and advanced flags. The dialog owns the copy from here on and throws when the manager
// has none to give.
void OVMConfigureDialog::Init(ConfigureManager* managerIn) {
  manager = managerIn;
  globalConfig = manager->GetActiveConfiguration().release();
  if (globalConfig == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMConfigureDialog::Init", "xAssertFailed", nullptr,
                      "globalConfig != NULL");
  }
  advanced = false;

  wxSize size = FromDIP(wxSize(780, 550));
  if (wxDisplay::GetCount() > 0) {
    const wxRect area = wxDisplay(0u).GetClientArea();
    if (size.x > area.width) size.x = area.width;
    if (size.y > area.height) size.y = area.height;
  }
  SetSize(size);
  // Minimum and maximum width are the same, which fixes the width. The height has a minimum and,
  // with -1, no upper limit.
  SetSizeHints(size.x, size.y, size.x, -1);

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticBitmap(this, wxID_ANY, BannerBitmap(this)), 0, wxEXPAND);
  // Asked once while the window is built. BuildTree uses the stored answer on each rebuild, so the
  // tree keeps agreeing with the notice shown above it.
  online = manager->IsOnline(true);
  if (!online) {
    // Yellow with black text in every theme: the notice must stand out the
    // same way on a dark desktop.
    auto* notice = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "offlineNotice");
    notice->SetBackgroundColour(wxColour(255, 255, 0));
    auto* noticeSizer = new wxBoxSizer(wxVERTICAL);
    OVStaticText* text = CreateStaticText(notice, wxID_ANY, kOfflineText, 12, 0, 0);
    text->SetForegroundColour(*wxBLACK);
    text->SetBackgroundColour(wxColour(255, 255, 0));
    noticeSizer->Add(text, 0, wxALL, FromDIP(8));
    notice->SetSizer(noticeSizer);
    top->Add(notice, 0, wxEXPAND);
    top->Add(new wxStaticLine(this), 0, wxEXPAND);
    offlineNotice_ = notice;
  }
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  tree_ = new wxTreeCtrl(this, kTreeId, wxDefaultPosition, wxDefaultSize,
                         wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxBORDER_NONE, wxDefaultValidator,
                         "settingsTree");
  tree_->SetMinSize(FromDIP(wxSize(220, -1)));
  SetAccessibleName(tree_, "Settings");
  row->Add(tree_, 0, wxEXPAND);
  row->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0, wxEXPAND);
  panelArea_ = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxHSCROLL | wxVSCROLL | wxBORDER_NONE, "panelArea");
  panelArea_->SetScrollRate(10, 10);
  panelSizer_ = new wxBoxSizer(wxVERTICAL);
  panelArea_->SetSizer(panelSizer_);
  currentPanel_ = BuildPage<WelcomePanel>(panelArea_, this, globalConfig, nullptr, nullptr);
  panelSizer_->Insert(0, currentPanel_, 100, wxEXPAND);
  row->Add(panelArea_, 1, wxEXPAND);
  top->Add(row, 100, wxEXPAND);
  top->Add(new wxStaticLine(this), 0, wxEXPAND);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddSpacer(FromDIP(20));
  advancedBox_ = new wxCheckBox(this, kAdvancedId, "Show Advanced Options");
  buttons->Add(advancedBox_, 0, wxALIGN_CENTER_VERTICAL);
  buttons->AddStretchSpacer();
  okButton_ = new wxButton(this, wxID_OK, "OK");
  okButton_->SetDefault();
  buttons->Add(okButton_, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  top->Add(buttons, 0, wxEXPAND | wxALL, FromDIP(5));
  SetSizer(top);

  wxVector<wxBitmapBundle> images;
  // The images must be pushed in the order of the kinds, because Append uses the kind minus
  // tkApplicationSettings as the image index.
  for (int kind = tkApplicationSettings; kind <= tkFileSharing; ++kind) images.push_back(KindBundle(kind));
  tree_->SetImages(images);
  wxFont font = tree_->GetFont();
  if (font.GetPointSize() < 10) {
    font.SetPointSize(10);
    tree_->SetFont(font);
  }

  if (GenericConfiguration* store = GetConfigureSettings().store) LoadWindowState(*store, "config2", this);
  FitToDisplay();
  Layout();

  if (!advanced && GetConfigureSettings().store != nullptr &&
      GetConfigureSettings().store->GetInt("config.advanced", 0) == 1) {
    advanced = true;
    // Setting the box from code raises no event, so OnAdvancedOptions does not run; the BuildTree
    // call that follows uses the flag.
    advancedBox_->SetValue(true);
  }
  BuildTree();
  // Until now OnConfigurationChanged has ignored incoming configurations, because the tree and
  // pages were not complete.
  initialising = false;
}

// ---- The tree --------------------------------------------------------------------------

TreeConfigData* OVMConfigureDialog::DataOf(const wxTreeItemId& item) const {
  // Null is an ordinary answer here: for an invalid item, and for the hidden root, which is added
  // without data. Callers test for it.
  if (!item.IsOk() || tree_ == nullptr) return nullptr;
  return dynamic_cast<TreeConfigData*>(tree_->GetItemData(item));
}

// The tree takes ownership of the data and deletes it with the item. The same picture serves for
// the plain and the selected state.
wxTreeItemId OVMConfigureDialog::Append(const wxTreeItemId& parent, const wxString& label, TreeConfigData* data) {
  const int image = data->itemKind - tkApplicationSettings;
  return tree_->AppendItem(parent, label, image, image, data);
}

bool OVMConfigureDialog::IsFileSharingEnabled() const {
  if (globalConfig == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMConfigureDialog::IsFileSharingEnabled", "xAssertFailed",
                      nullptr, "NULL != globalConfig");
  }
  return globalConfig->buckets.GetCount() > 0;
}

// Empties the tree and builds it anew from globalConfig, ending on the welcome page; callers that
// want the old selection back must remember it beforehand and restore it afterwards. buildingTree_
// mutes the selection events that deleting items raises, which would otherwise ask a page for its
// data or build pages for items about to vanish.
void OVMConfigureDialog::BuildTree() {
  wxBusyCursor busy;
  tree_->Freeze();
  buildingTree_ = true;
  tree_->DeleteAllItems();
  // The old id belongs to an item that has just been deleted. AddBucketToTree tests it, so it must
  // be cleared before disks are added.
  createItem_ = wxTreeItemId();

  // The simple view fits exactly one disk with exactly one job.
  bool simpleFits = false;
  if (globalConfig->buckets.GetCount() == 1) {
    BucketConfig* only = globalConfig->buckets.GetFirst();
    simpleFits = only->backupJobs.GetCount() == 1;
    // GetFirst has begun an iteration that is not run to its end here, so it is closed explicitly,
    // as in OnBucketList before the break.
    globalConfig->buckets.EndIteration();
  }
  if (!simpleFits) {
    advanced = true;
    advancedBox_->SetValue(true);
    // The simple view has no nodes for disks or jobs, so with two disks their items could not be
    // told apart. The advanced view is forced then, and the box is disabled to keep the user from
    // leaving it.
    advancedBox_->Disable();
  }

  const wxTreeItemId root = tree_->AddRoot("ROOT");
  const wxTreeItemId app =
      Append(root, "Application Settings", new TreeConfigData(tkApplicationSettings, nullptr, nullptr));
  Append(app, "Orvane Account", new TreeConfigData(tkAccount, nullptr, nullptr));
  Append(app, "Network Settings", new TreeConfigData(tkNetworkSettings, nullptr, nullptr));
  Append(app, "Bandwidth Limiting", new TreeConfigData(tkBandwidthLimiting, nullptr, nullptr));
  if (IsFileSharingEnabled()) Append(app, "File Sharing", new TreeConfigData(tkFileSharing, nullptr, nullptr));

  if (online) {
    std::unique_ptr<TamberArray<BucketConfigAndName>> disks(BucketConfigAndName::BuildList(*globalConfig));
    for (int i = 0; disks && i < disks->GetCount(); ++i) {
      BucketConfigAndName* disk = disks->GetAt(i);
      AddBucketToTree(root, disk->bucketConfig, disk->displayName);
    }
  }
  if ((advanced || globalConfig->buckets.GetCount() == 0) && online) {
    createItem_ = Append(root, "Create an online disk...", new TreeConfigData(tkCreateOnlineDisk, nullptr, nullptr));
  }
  tree_->Collapse(app);
  buildingTree_ = false;
  // The selection is empty after a rebuild, and an invalid item leads to the welcome page. This
  // also retires the page that was shown for a deleted item.
  ShowPanelForItem(wxTreeItemId());

  bucketLister_.reset();
  tree_->Thaw();
  if (online) {
    // Each rebuild needs a new listing, because clearing the tree also removed the unconfigured
    // disks that the last one had added. The result comes back as an event to OnBucketList.
    bucketLister_.reset(BackgroundBucketLister::Create(manager, this));
    bucketLister_->StartAsyncThread();
  }
}

// In the advanced view the disk gets a node of its own and its pages go below it. In the simple
// view they go straight under the given parent, and displayName is not used.
void OVMConfigureDialog::AddBucketToTree(const wxTreeItemId& parent, BucketConfig* bucket, const char* displayName) {
  wxTreeItemId node = parent;
  if (advanced) {
    const wxString label = wxString::FromUTF8(displayName) + " Online Disk";
    auto* data = new TreeConfigData(tkOnlineDisk, bucket, nullptr);
    if (createItem_.IsOk()) {
      // The tree control inserts after a given item, not before it. To land above "Create an
      // online disk..." the new node is placed after that item's predecessor, or at the very top
      // when there is none.
      wxTreeItemId before = tree_->GetPrevSibling(createItem_);
      node = before.IsOk() ? tree_->InsertItem(parent, before, label, tkOnlineDisk - 2, tkOnlineDisk - 2, data)
                           : tree_->PrependItem(parent, label, tkOnlineDisk - 2, tkOnlineDisk - 2, data);
    } else {
      node = Append(parent, label, data);
    }
  }
  Append(node, "Encryption", new TreeConfigData(tkEncryption, bucket, nullptr));
  const bool drive = bucket->IsNetworkDriveAllowed();
  const bool sync = bucket->IsSyncAllowed();
  if (drive || sync) {
    const wxTreeItemId driveItem = Append(node, "Network Drive", new TreeConfigData(tkNetworkDrive, bucket, nullptr));
    if (drive) {
      Append(driveItem, "Local Drive Mapping", new TreeConfigData(tkLocalDriveMapping, bucket, nullptr));
      Append(driveItem, "Previous Versions", new TreeConfigData(tkPreviousVersions, bucket, nullptr));
    }
    if (sync) Append(driveItem, "Sync Folders", new TreeConfigData(tkSyncFolders, bucket, nullptr));
    if (bucket->IsLegacyBackupAllowed() && bucket->IsBackupAllowed()) {
      const wxTreeItemId legacy =
          Append(driveItem, "Legacy Backup", new TreeConfigData(tkLegacyBackup, bucket, nullptr));
      for (BackupJobConfig* job = bucket->backupJobs.GetFirst(); job != nullptr;
           job = bucket->backupJobs.GetNext(job)) {
        // Jobs of type 0 are listed under Legacy Backup and jobs of type 1 under the disk's own
        // vault further down; other types get no item in either place.
        if (job->backupJobType.GetValue() == 0) AddBackupJobToTree(legacy, bucket, job);
      }
      tree_->Collapse(legacy);
    }
    tree_->Collapse(driveItem);
  }
  if (bucket->IsBackupAllowed()) {
    // A failure to list the vaults is logged and does not stop the tree: the items added so far
    // stay, and the rest of the backup items is left out.
    try {
      std::unique_ptr<BackupVaultInfoList> vaults = manager->GetBackupVaultList(bucket->bucketID.GetValue());
      const CStr ownGuid = bucket->blockBackupGUID.GetValue();
      if (vaults) {
        for (BackupVaultInfo* vault = vaults->GetFirst(); vault != nullptr; vault = vaults->GetNext(vault)) {
          // The vaults are walked twice to fix the order: first the one whose GUID is this disk's
          // own, with its jobs, then the setup item if the disk has none, then the others. With an
          // empty own GUID and two vaults of other computers, the first walk adds nothing, the
          // setup item follows and both vaults end up below it.
          if (vault->backupGUID != ownGuid) continue;
          const wxString label = wxString::Format("%s Backup Vault", wxString::FromUTF8(vault->computerName));
          const wxTreeItemId item = Append(node, label, new TreeConfigData(tkBackupVault, bucket, nullptr, vault));
          for (BackupJobConfig* job = bucket->backupJobs.GetFirst(); job != nullptr;
               job = bucket->backupJobs.GetNext(job)) {
            if (job->backupJobType.GetValue() == 1) AddBackupJobToTree(item, bucket, job);
          }
          tree_->Collapse(item);
        }
      }
      const int format = bucket->GetDiskFormat();
      if (ownGuid.IsEmpty() && (format == 2 || format == 3)) {
        Append(node, "Setup Automatic Backup...", new TreeConfigData(tkBackupVault, bucket, nullptr));
      }
      if (vaults) {
        for (BackupVaultInfo* vault = vaults->GetFirst(); vault != nullptr; vault = vaults->GetNext(vault)) {
          if (vault->backupGUID == ownGuid) continue;
          const wxString label = wxString::Format("%s Backup Vault", wxString::FromUTF8(vault->computerName));
          Append(node, label, new TreeConfigData(tkOtherBackupVault, bucket, nullptr, vault));
        }
      }
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::AddBucketToTree");
      LogConfigureError(3, e, "Unable to list the backup vaults");
    }
  }
  // In the simple view node is the hidden root, which must stay open or its items would not be
  // visible.
  if (advanced) tree_->Collapse(node);
}

void OVMConfigureDialog::AddBackupJobToTree(const wxTreeItemId& parent, BucketConfig* bucket, BackupJobConfig* job) {
  wxString name = wxString::FromUTF8(job->jobName.GetValue());
  if (name.empty()) name = "Backup Job";
  wxTreeItemId node = parent;
  if (advanced) node = Append(parent, name, new TreeConfigData(tkBackupJob, bucket, job));
  Append(node, "Schedule", new TreeConfigData(tkBackupSchedule, bucket, job));
  Append(node, "What to Backup", new TreeConfigData(tkWhatToBackup, bucket, job));
  Append(node, "Backup Options", new TreeConfigData(tkBackupOptions, bucket, job));
  tree_->Collapse(node);
}

// Searches depth first in display order, beginning with the start item itself, and returns the
// first hit. Starting at a disk's item limits the search to that disk; starting at the root covers
// the tree.
wxTreeItemId OVMConfigureDialog::FindItemOfKind(const wxTreeItemId& start, int kind) const {
  if (!start.IsOk()) return wxTreeItemId();
  if (TreeConfigData* data = DataOf(start); data != nullptr && data->itemKind == kind) return start;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree_->GetFirstChild(start, cookie); child.IsOk();
       child = tree_->GetNextChild(start, cookie)) {
    const wxTreeItemId found = FindItemOfKind(child, kind);
    if (found.IsOk()) return found;
  }
  return wxTreeItemId();
}

// Looks at the root's direct children and compares addresses, so the record must come from the
// current globalConfig; one from the replaced copy finds nothing. In the simple view, where disks
// have no node, the first match is the disk's Encryption item.
wxTreeItemId OVMConfigureDialog::FindBucketItem(const BucketConfig* bucket) const {
  const wxTreeItemId root = tree_->GetRootItem();
  if (!root.IsOk()) return wxTreeItemId();
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree_->GetFirstChild(root, cookie); child.IsOk();
       child = tree_->GetNextChild(root, cookie)) {
    TreeConfigData* data = DataOf(child);
    if (data != nullptr && data->bucketConfig == bucket) return child;
  }
  return wxTreeItemId();
}

// Compares through Equals, so data remembered from the replaced copy finds its counterpart by id.
// Unlike FindItemOfKind, the start item itself is not examined.
wxTreeItemId OVMConfigureDialog::FindMatchingItem(const wxTreeItemId& start, const TreeConfigData& data) const {
  if (!start.IsOk()) return wxTreeItemId();
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree_->GetFirstChild(start, cookie); child.IsOk();
       child = tree_->GetNextChild(start, cookie)) {
    if (data.Equals(DataOf(child))) return child;
    const wxTreeItemId found = FindMatchingItem(child, data);
    if (found.IsOk()) return found;
  }
  return wxTreeItemId();
}

// A disk id of 0 means that the kind is searched in the whole tree. When the disk or item does not
// exist, the selection is left alone without an error. Selecting raises the usual events, so the
// page is built by OnTreeSelChanged.
void OVMConfigureDialog::SelectTreeItem(int kind, int bucketID, int backupJobID) {
  (void)backupJobID;  // no caller names a job
  if (kind == tkDefault) return;
  wxTreeItemId found;
  if (bucketID == 0) {
    found = FindItemOfKind(tree_->GetRootItem(), kind);
  } else {
    BucketConfig* bucket = globalConfig->FindBucketByID(bucketID);
    if (bucket == nullptr) return;
    found = FindItemOfKind(FindBucketItem(bucket), kind);
  }
  if (!found.IsOk()) return;
  tree_->SelectItem(found);
  tree_->Expand(found);
}

void OVMConfigureDialog::SelectBucketItem(int bucketID) {
  BucketConfig* bucket = globalConfig->FindBucketByID(bucketID);
  if (bucket == nullptr) return;
  const wxTreeItemId item = FindBucketItem(bucket);
  if (item.IsOk()) tree_->SelectItem(item);
}

void OVMConfigureDialog::RebuildTreeKeepSelection() {
  std::unique_ptr<TreeConfigData> remembered;
  // The data is copied because BuildTree deletes the original. If the item has no counterpart
  // afterwards, as with a disk's node after switching to the simple view, the welcome page stays.
  if (TreeConfigData* data = DataOf(tree_->GetSelection())) remembered = std::make_unique<TreeConfigData>(*data);
  BuildTree();
  if (remembered && remembered->itemKind != tkNone) {
    const wxTreeItemId found = FindMatchingItem(tree_->GetRootItem(), *remembered);
    if (found.IsOk()) tree_->SelectItem(found);
  }
}

// ---- Pages ------------------------------------------------------------------------------

OVMConfigurePanel* OVMConfigureDialog::CreatePanelForItem(const wxTreeItemId& item) {
  // Finds the page in three steps: the application pages built in here, then the registered
  // makers, then the welcome page. The last also covers a maker that returns null, so a kind
  // without a page still gets something to show.
  TreeConfigData* data = DataOf(item);
  if (data == nullptr || data->itemKind < tkApplicationSettings || data->itemKind > tkFileSharing) {
    return BuildPage<WelcomePanel>(panelArea_, this, globalConfig, nullptr, nullptr);
  }
  void* itemData = nullptr;
  if (data->itemKind >= tkBackupJob && data->itemKind <= tkWhatToBackup) itemData = data->backupJobConfig;
  if ((data->itemKind == tkBackupVault || data->itemKind == tkOtherBackupVault) && data->hasVault) {
    // This points into the tree item's own data, so it is valid until the item is deleted, which
    // the next BuildTree does. What itemData points to depends on the kind: a job for the job
    // pages, vault details for the vault pages, null otherwise.
    itemData = &data->vaultInfo;
  }
  switch (data->itemKind) {
    case tkApplicationSettings:
      return BuildPage<AppOptionsPanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    case tkAccount:
      return BuildPage<AccountPanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    case tkNetworkSettings:
      return BuildPage<NetworkSettingsPanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    case tkBandwidthLimiting:
      return BuildPage<BandwidthLimitingPanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    case tkFileSharing:
      return BuildPage<FileSharingSettingsPanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    default:
      break;
  }
  auto maker = PanelMakers().find(data->itemKind);
  if (maker != PanelMakers().end()) {
    if (OVMConfigurePanel* page = maker->second(panelArea_, this, globalConfig, data->bucketConfig, itemData)) {
      return page;
    }
  }
  return BuildPage<WelcomePanel>(panelArea_, this, globalConfig, data->bucketConfig, itemData);
}

// Tests the bit with value 2 and ignores the others: an access value of 3 gives true, a value of 1
// gives false.
bool OVMConfigureDialog::HasWriteAccess(BucketConfig* bucketConfig) {
  return (bucketConfig->bucketAccess.GetValue() & 2) != 0;
}

// Swaps the page without destroying the old one, because this can run from within a handler of
// that page, for instance when a message box it opened lets a configuration change through. The
// old page is hidden and kept with its modal depth until OnIdle finds that it can go.
void OVMConfigureDialog::ShowPanelForItem(const wxTreeItemId& item) {
  Freeze();
  if (currentPanel_ != nullptr) {
    panelSizer_->Detach(currentPanel_);
    currentPanel_->Hide();
    retiredPanels_.push_back(RetiredPanel{currentPanel_, currentPanelDepth_});
    currentPanel_ = nullptr;
  }
  currentPanelDepth_ = modalDepth_->depth;
  try {
    currentPanel_ = CreatePanelForItem(item);
  } catch (OVException& e) {
    // A page that cannot be built must not leave the area empty: the
    // failure is shown and the welcome page stands in.
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::ShowPanelForItem");
    LogConfigureError(2, e, "Unable to show the settings page");
    currentPanel_ = BuildPage<WelcomePanel>(panelArea_, this, globalConfig, nullptr, nullptr);
    // The window is thawed while the message is open, so that it can repaint, and frozen again
    // afterwards to pair with the final Thaw.
    Thaw();
    ShowExceptionMessage(2, e, "Unable to show the settings page");
    Freeze();
  }
  panelSizer_->Insert(0, currentPanel_, 100, wxEXPAND);
  panelSizer_->Layout();
  panelArea_->FitInside();
  panelArea_->Layout();
  // The page is filled last, once it is in place and laid out.
  currentPanel_->TransferDataToWindow();
  Thaw();
}

// The transfer runs only after validation has passed, so input that fails its validators does not
// reach the copy. False means that the page must stay: callers veto the selection, undo the
// advanced box or keep the dialog open.
bool OVMConfigureDialog::TakePanelData() {
  if (currentPanel_ == nullptr) return true;
  return currentPanel_->Validate() && currentPanel_->TransferDataFromWindow();
}

// Does the same as TakePanelData for changes that come from outside while the user may be typing.
// quietTake_ is set for exactly this span, and the catch block clears it before passing the
// exception on, so that later checks speak up again.
bool OVMConfigureDialog::TakePanelDataQuietly() {
  if (currentPanel_ == nullptr) return true;
  const RefuseModalDialogs refuse;
  quietTake_ = true;
  bool taken = false;
  try {
    taken = currentPanel_->Validate() && currentPanel_->TransferDataFromWindow();
  } catch (...) {
    quietTake_ = false;
    throw;
  }
  quietTake_ = false;
  return taken;
}

void OVMConfigureDialog::OnIdle(wxIdleEvent& event) {
  event.Skip();
  const int depth = modalDepth_->depth;
  for (auto it = retiredPanels_.begin(); it != retiredPanels_.end();) {
    // A page made at depth 1 whose handler has opened a message box is retired while the depth is
    // 2; 1 is less than 2, so it stays. Once the box is closed the depth is 1 again, the handler
    // has had its chance to return, and the page is destroyed at the next idle time.
    if (it->modalDepth >= depth) {
      it->panel->Destroy();
      it = retiredPanels_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Handlers ---------------------------------------------------------------------------

void OVMConfigureDialog::OnActivate(wxActivateEvent& event) {
  if (event.GetActive() && okButton_ != nullptr) {
    okButton_->SetFocus();
  } else {
    event.Skip();
  }
}

// The edits stay in globalConfig and the result code reports OK; nothing is sent in this handler.
// A page with bad input keeps the dialog open.
void OVMConfigureDialog::OnOK(wxCommandEvent&) {
  if (!TakePanelData()) return;
  // A change that waited for this page goes under the edits now, so that
  // what OK sends does not undo it.
  if (deferredConfig_) AdoptConfiguration(std::move(deferredConfig_), false);
  SaveState();
  if (GenericConfiguration* store = GetConfigureSettings().store) store->SetInt("config.advanced", advanced ? 1 : 0);
  closing = true;
  EndDialog(wxID_OK);
}

// The page's input is taken before the tree is rebuilt, as the rebuild replaces the page. If the
// page refuses, both the flag and the box go back to their former state. With a change waiting,
// applying it rebuilds the tree in the new view as well, so a separate rebuild is not needed.
void OVMConfigureDialog::OnAdvancedOptions(wxCommandEvent&) {
  const bool before = advanced;
  advanced = advancedBox_->GetValue();
  if (TakePanelData()) {
    if (deferredConfig_) {
      ApplyDeferredChange();
    } else {
      RebuildTreeKeepSelection();
    }
  } else {
    advanced = before;
    advancedBox_->SetValue(before);
  }
}

void OVMConfigureDialog::OnTreeSelChanging(wxTreeEvent& event) {
  if (buildingTree_) return;
  // Without an old item, as after a rebuild, no settings item's page is open and nothing has to be
  // taken. Otherwise the veto keeps the user on the page until its input passes.
  if (event.GetItem() != event.GetOldItem() && event.GetOldItem().IsOk() && !TakePanelData()) event.Veto();
}

void OVMConfigureDialog::OnTreeSelChanged(wxTreeEvent& event) {
  if (buildingTree_) return;
  if (event.GetItem() != event.GetOldItem()) ShowPanelForItem(event.GetItem());
  // The page that held the change back gave its data: the change follows
  // once the tree has finished this selection.
  if (deferredConfig_) CallAfter([this] { ApplyDeferredChange(); });
}

void OVMConfigureDialog::OnBucketList(wxCommandEvent& event) {
  // The event carries the list as a bare pointer. Ownership is taken at once and the event's
  // pointer cleared, so the list is freed on the early returns too.
  std::unique_ptr<FoundBucketInfoList> list(static_cast<FoundBucketInfoList*>(event.GetClientData()));
  event.SetClientData(nullptr);
  if (!list || tree_ == nullptr || globalConfig == nullptr) return;
  const wxTreeItemId root = tree_->GetRootItem();
  // New items go after the one before "Create an online disk...", which keeps that entry at the
  // bottom; without it they go to the end of the tree.
  wxTreeItemId anchor = createItem_.IsOk() ? tree_->GetPrevSibling(createItem_) : tree_->GetLastChild(root);
  if (!anchor.IsOk()) return;

  std::vector<CStr> keys;
  for (FoundBucketInfo* info = list->GetFirst(); info != nullptr; info = list->GetNext(info)) {
    keys.push_back(info->accessKey);
  }
  const bool severalAccounts = FoundBucketsSpanSeveralAccounts(keys);

  tree_->Freeze();
  for (FoundBucketInfo* info = list->GetFirst(); info != nullptr; info = list->GetNext(info)) {
    bool configured = false;
    for (BucketConfig* disk = globalConfig->buckets.GetFirst(); disk != nullptr;
         disk = globalConfig->buckets.GetNext(disk)) {
      // Name and access key must both agree for a disk to count as configured. A disk of the same
      // name found under another account's key is still offered.
      if (disk->bucketName.GetValue() == info->fileName && disk->accessKey.GetValue() == info->accessKey) {
        configured = true;
        globalConfig->buckets.EndIteration();
        break;
      }
    }
    if (configured) continue;
    const wxString name = wxString::FromUTF8(info->displayName);
    const wxString nickname = wxString::FromUTF8(info->accountNickname);
    wxString label;
    // Types 2 and 3 show the bare name and others add their kind. With several accounts the
    // nickname joins in: a type 1 disk "photos" of account "home" reads "photos (1.0, home)", and
    // one of type 2 reads "photos (home)".
    if (info->type == 2 || info->type == 3) {
      label = severalAccounts ? wxString::Format("%s (%s)", name, nickname) : name;
    } else {
      const char* shortName = info->type == 0 ? "Compatible" : info->type == 1 ? "1.0" : "Unknown";
      label = severalAccounts ? wxString::Format("%s (%s, %s)", name, shortName, nickname)
                              : wxString::Format("%s (%s)", name, shortName);
    }
    // The tree item holds a plain pointer, so this container keeps the record alive. Each record
    // is allocated separately, and its address does not change when more are added.
    disconnectedBuckets_.emplace_back(info->CreateBucketConfig(globalConfig));
    auto* data = new TreeConfigData(tkDisconnectedOnlineDisk, disconnectedBuckets_.back().get(), nullptr);
    const int image = tkDisconnectedOnlineDisk - tkApplicationSettings;
    tree_->InsertItem(root, anchor, label, image, image, data);
  }
  tree_->Thaw();
}

// Works for both ways of showing the dialog: a modal one leaves its loop, while for another the
// result code is just recorded. ended_ also stops a deferred change that was queued with CallAfter
// and runs after this point.
void OVMConfigureDialog::EndDialog(int code) {
  ended_ = true;
  if (IsModal()) {
    EndModal(code);
  } else {
    SetReturnCode(code);
  }
}

// ---- Sending and following changes ----------------------------------------------------

void OVMConfigureDialog::PersistConfigChanges(int kind, int bucketID, int backupJobID) {
  try {
    // The selection to restore is noted when there is something to send, because it is used up
    // when the resulting configuration arrives. SaveConfig below runs in both cases.
    if (globalConfig->IsModified()) {
      pendingKind = kind;
      pendingBucketID = bucketID;
      pendingJobID = backupJobID;
      wxBusyCursor busy;
      auto sent = std::make_unique<GlobalConfig>(*globalConfig, true);
      // Reconfigure takes ownership of what it is given, so a second copy of the same state is
      // made beforehand. It becomes sentConfig_ after the call has succeeded, and
      // AdoptConfiguration passes it to CarryOverEdits as the record of what was last sent.
      auto kept = std::make_unique<GlobalConfig>(*globalConfig, true);
      manager->Reconfigure(std::move(sent));
      sentConfig_ = std::move(kept);
      if (GetConfigureSettings().setNotificationsEnabled) {
        GetConfigureSettings().setNotificationsEnabled(globalConfig->sendGrowlNotifications.GetValue());
      }
    }
    manager->SaveConfig(2);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::PersistConfigChanges");
    throw;
  }
}

bool OVMConfigureDialog::SendPendingChanges() { return SendPageChanges(0, 0, 0); }

// Turns the exception of PersistConfigChanges into a result: false means that nothing further
// should be started. The user has then either seen the error and can correct the settings, or the
// link to the service is lost and the dialog has been ended.
bool OVMConfigureDialog::SendPageChanges(int kind, int bucketID, int backupJobID) {
  try {
    PersistConfigChanges(kind, bucketID, backupJobID);
    return true;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::SendPageChanges");
    LogConfigureError(2, e, kApplyError);
    if (IsConfigureTransportLoss(e)) {
      closing = true;
      EndDialog(wxID_CANCEL);
    } else {
      ShowExceptionMessage(2, e, kApplyError);
    }
    return false;
  }
}

// A null configuration means that the caller has just a signal, and the new state is fetched from
// the manager. If that fails, the dialog keeps the copy it has. Changes are ignored while the
// dialog is starting or closing.
void OVMConfigureDialog::OnConfigurationChanged(const GlobalConfig* configuration) {
  if (closing || initialising) return;
  std::unique_ptr<GlobalConfig> fresh;
  try {
    fresh = configuration != nullptr ? std::make_unique<GlobalConfig>(*configuration, false)
                                     : manager->GetActiveConfiguration();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::OnConfigurationChanged");
    LogConfigureError(2, e, "Unable to read the new configuration");
    return;
  }
  if (!fresh) return;
  ApplyConfigurationChange(std::move(fresh));
}

void OVMConfigureDialog::ApplyConfigurationChange(std::unique_ptr<GlobalConfig> fresh) {
  // What the shown page holds goes onto the new copy with the copy's unsent
  // edits. The change arrives while the user may be typing: the page is
  // checked without a word to the user, and a page whose input does not
  // pass (a half-typed path) keeps it and holds the change back.
  if (!TakePanelDataQuietly()) {
    // Each change is a whole configuration, so a newer one may simply replace one that is still
    // waiting. It is taken up again on the next selection, on a change of the advanced box, or on
    // OK.
    deferredConfig_ = std::move(fresh);
    return;
  }
  deferredConfig_.reset();
  AdoptConfiguration(std::move(fresh), true);
}

void OVMConfigureDialog::ApplyDeferredChange() {
  if (!deferredConfig_ || closing || ended_) return;
  std::unique_ptr<TreeConfigData> remembered;
  if (TreeConfigData* data = DataOf(tree_->GetSelection())) remembered = std::make_unique<TreeConfigData>(*data);
  // This has to be read before the change is applied, because AdoptConfiguration clears these
  // fields. If an operation has asked for an item, that item wins and the remembered selection is
  // not restored.
  const bool pending = pendingKind != 0 || pendingBucketID != 0;
  ApplyConfigurationChange(std::move(deferredConfig_));
  // A configuration that is waiting again means that the page refused its data once more; the tree
  // was not rebuilt and the selection is still in place.
  if (deferredConfig_ || pending || !remembered || remembered->itemKind == tkNone) return;
  // The records of the remembered item belong to the replaced copy, which
  // lives on as previousConfig until the next change.
  const wxTreeItemId found = FindMatchingItem(tree_->GetRootItem(), *remembered);
  if (found.IsOk()) tree_->SelectItem(found);
}

// Keeps two generations alive. With A as previousConfig, B as globalConfig and C arriving, C
// becomes current, B is set aside for pages that still point into it, and A is deleted. Edits must
// be carried over before the swap, while B is still the current copy.
void OVMConfigureDialog::AdoptConfiguration(std::unique_ptr<GlobalConfig> fresh, bool rebuild) {
  std::vector<std::string> dropped;
  try {
    dropped = CarryOverEdits(*globalConfig, *fresh, sentConfig_.get());
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::AdoptConfiguration");
    LogConfigureError(2, e, "Unable to keep the unsent changes");
  }

  sentConfig_.reset();
  GlobalConfig* setAside = previousConfig;
  previousConfig = globalConfig;
  globalConfig = fresh.release();
  if (rebuild) {
    BuildTree();
    // With a kind, that item is selected; a disk id alone, as AddBucket leaves it, selects the
    // disk's own item. The three fields are cleared afterwards, so that a later, unrelated change
    // does not move the user's selection.
    if (pendingKind != 0) {
      SelectTreeItem(pendingKind, pendingBucketID, pendingJobID);
    } else if (pendingBucketID != 0) {
      SelectBucketItem(pendingBucketID);
    }
  }
  pendingKind = pendingBucketID = pendingJobID = 0;
  // Retired pages may still point into the set-aside copy: they go first.
  for (const RetiredPanel& retired : retiredPanels_) {
    // A page that outlives the copy it was made for has its pointer cleared, so page code must
    // expect a null globalConfig once its page has been retired for long enough.
    if (retired.panel->globalConfig == setAside) retired.panel->globalConfig = nullptr;
  }
  if (currentPanel_ != nullptr && currentPanel_->globalConfig == setAside) currentPanel_->globalConfig = nullptr;
  delete setAside;

  // The message comes last because its modal loop handles further events, another configuration
  // among them. By now the copies, the tree and the pending fields agree.
  if (!dropped.empty()) {
    std::string text = "These settings were removed while you edited them; your changes to them were dropped:\n";
    for (const std::string& name : dropped) text += "\n" + name;
    wxMessageBox(wxString::FromUTF8(text), "Changes Dropped", wxOK | wxICON_INFORMATION | wxCENTRE, this);
  }
}

// ---- Operations that the service carries out at once ------------------------------------

namespace {
void FastPoll() {
  if (GetConfigureSettings().requestFastEventPolling) GetConfigureSettings().requestFastEventPolling();
}
}  // namespace

void OVMConfigureDialog::AddBucket(BucketConfig* bucketConfig) {
  // Unsent edits go out first, here and in the operations below, so the service works on the state
  // that the user sees. If that fails, the operation is not started.
  if (!SendPendingChanges()) return;
  try {
    const int id = manager->AddBucket(std::make_unique<BucketConfig>(*bucketConfig, true));
    // The disk does not exist in this dialog's copy yet. Its id is remembered without a kind, and
    // AdoptConfiguration selects the new disk when the configuration containing it arrives.
    if (id != 0) pendingBucketID = id;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::AddBucket");
    LogConfigureError(3, e, "Error adding new online disk");
    ShowExceptionMessage(2, e, "Error adding new online disk");
    return;
  }
  FastPoll();
}

void OVMConfigureDialog::UpgradeBucket(BucketConfig* bucketConfig, const char* name, bool highSecurity,
                                       const char* password, bool encryptFilenames, bool deleteOld) {
  if (!SendPendingChanges()) return;
  try {
    manager->UpgradeBucket(bucketConfig->bucketID.GetValue(), name, highSecurity, password, encryptFilenames,
                           deleteOld);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::UpgradeBucket");
    LogConfigureError(3, e, "An error occurred while starting the online disk upgrade");
    ShowExceptionMessage(2, e, "An error occurred while starting the online disk upgrade");
    return;
  }
  // An upgrade that has been started ends the dialog with OK. Setting closing first keeps
  // configurations that arrive meanwhile from rebuilding the tree.
  closing = true;
  EndDialog(wxID_OK);
}

// Shows no message for a failed removal; the exception is handed to the caller through failure, if
// that is given. A false result with failure left empty means that sending the edits failed
// beforehand, which has been dealt with already. Polling is requested whether or not the removal
// worked.
bool OVMConfigureDialog::RemoveBucket(BucketConfig* bucketConfig, std::unique_ptr<OVException>* failure) {
  if (!SendPendingChanges()) return false;
  bool removed = true;
  try {
    manager->RemoveBucket(bucketConfig->bucketID.GetValue());
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::RemoveBucket");
    LogConfigureError(2, e, "Error");
    if (failure != nullptr) *failure = std::make_unique<OVException>(e);
    removed = false;
  }
  FastPoll();
  return removed;
}

// Failure is logged without a message, and fast polling is requested in either case, so the tree
// follows what the service really holds. A job without an owner is sent with disk id 0.
void OVMConfigureDialog::RemoveBackupJob(BackupJobConfig* job) {
  SetPendingSelectionForJob(job, 0);
  const int bucketID = job->GetOwner() != nullptr ? job->GetOwner()->bucketID.GetValue() : 0;
  const int jobID = job->backupJobID.GetValue();
  if (!SendPendingChanges()) return;
  try {
    manager->RemoveBackupJob(bucketID, jobID);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::RemoveBackupJob");
    LogConfigureError(2, e, "Error");
  }
  FastPoll();
}

void OVMConfigureDialog::CreateBackupJob(BucketConfig* bucketConfig, const char* jobName, int backupJobType) {
  auto* job = new BackupJobConfig();
  job->jobName.SetValue(jobName);
  CreateBackupJobWithConfig(bucketConfig, job, backupJobType);
}

// Takes over the job: it is deleted here if the edits cannot be sent, and handed to the disk's
// record otherwise. The edits go out before the job joins the record, or the job would travel
// inside that configuration and then a second time through AddBackupJob, which gets a copy of its
// own.
bool OVMConfigureDialog::CreateBackupJobWithConfig(BucketConfig* bucketConfig, BackupJobConfig* job,
                                                   int backupJobType) {
  job->backupJobType.SetValue(static_cast<BackupJobType>(backupJobType));
  if (!SendPendingChanges()) {
    delete job;
    return false;
  }
  bucketConfig->AddBackupJob(job);
  bool added = false;
  try {
    // An id of 0 means that no job was added, although nothing was thrown; the selection is then
    // left as it was.
    added = manager->AddBackupJob(bucketConfig->bucketID.GetValue(), std::make_unique<BackupJobConfig>(*job, true)) != 0;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::CreateBackupJobWithConfig");
    LogConfigureError(3, e, "Error adding new backup job");
    ShowExceptionMessage(2, e, "Error adding new backup job");
    return false;
  }
  if (added) SetPendingSelectionForJob(job, 0);
  FastPoll();
  return added;
}

void OVMConfigureDialog::KeepUntilClosed(BucketConfig* bucketConfig) { removedBuckets_.emplace_back(bucketConfig); }

// Points the next rebuild at the item where jobs of this type are listed: type 0 at Legacy Backup,
// type 1 at the backup vault, others at the network drive. For a job without an owner the disk id
// is 0, and the kind is searched in the whole tree.
void OVMConfigureDialog::SetPendingSelectionForJob(BackupJobConfig* job, int jobID) {
  const int type = job->backupJobType.GetValue();
  pendingKind = type == 0 ? tkLegacyBackup : type == 1 ? tkBackupVault : tkNetworkDrive;
  pendingBucketID = job->GetOwner() != nullptr ? job->GetOwner()->bucketID.GetValue() : 0;
  pendingJobID = jobID;
}

// Each carriage return or line feed ends a key, and empty pieces are dropped. In "a\r\nb" the
// first break stores "a", the second finds nothing collected, and "b" is stored after the loop, so
// Windows and Unix line ends give the same two keys. Spaces are kept, as they may belong to a key.
std::vector<std::string> SplitLegacyKeys(const std::string& text) {
  std::vector<std::string> keys;
  std::string current;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') {
      if (!current.empty()) keys.push_back(current);
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) keys.push_back(current);
  return keys;
}

void OVMConfigureDialog::ManageLegacyKeys(BucketConfig* bucketConfig) {
  if (!SendPendingChanges()) return;
  const wxString answer = ShowMultilineTextDialog(
      "Enter legacy encryption keys below, one per line.  These keys will be used to decrypt files encrypted with "
      "an older encryption key.",
      "Add Legacy Encryption Keys", "", this, wxDefaultPosition, FromDIP(wxSize(300, 300)));
  // Cancelling and entering nothing look the same here and both end quietly. Input of nothing but
  // line breaks passes this test and is caught by the one on the split keys.
  if (answer.empty()) return;
  const std::vector<std::string> keys = SplitLegacyKeys(answer.utf8_string());
  if (keys.empty()) return;
  TamberStringArray array(8, 50);
  for (const std::string& key : keys) array.Add(key.c_str());
  const int bucketID = bucketConfig->bucketID.GetValue();
  try {
    // A null new password leaves the password as it is and makes the call add the keys in the
    // array. False means that the stored password was refused. The key manager is restarted after
    // the configuration has been sent and saved.
    if (manager->ChangeBucketPassword(bucketID, bucketConfig->encryptionKey.GetValue(), nullptr, false, &array)) {
      PersistConfigChanges(tkEncryption, bucketID, 0);
      manager->RestartKeyManagerForBucketByID(bucketID);
      wxMessageBox(wxString::Format("%d keys added.", static_cast<int>(keys.size())), "Manage Legacy Keys",
                   wxOK | wxICON_INFORMATION, this);
    } else {
      wxMessageBox("The online disk password is incorrect", "Error", wxOK | wxICON_ERROR, this);
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::ManageLegacyKeys");
    LogConfigureError(3, e, "Unable to manage legacy keys");
    ShowExceptionMessage(2, e, "Unable to manage legacy keys");
    return;
  }
  FastPoll();
}

// The dialog ends after the configuration has been erased; if erasing fails, it stays open with
// the settings intact on screen.
void OVMConfigureDialog::Logout() {
  const int answer = wxMessageBox(
      "Orvane will now erase its configuration from your system and start the First Time Setup Wizard.  A backup "
      "copy of your configuration will be saved.\n\nAre you sure you want to erase the Orvane configuration from "
      "this computer?",
      "Confirm Remove Configuration", wxOK | wxCANCEL | wxICON_QUESTION, this);
  if (answer != wxOK) return;
  try {
    if (GetConfigureSettings().clearConfig) GetConfigureSettings().clearConfig();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVMConfigureDialog::Logout");
    LogConfigureError(3, e, "Unable to erase configuration");
    ShowExceptionMessage(2, e, "Unable to erase configuration");
    return;
  }
  // This result differs from OK and Cancel, so the code that opened the dialog can tell that the
  // setup wizard has to follow.
  EndDialog(kSetupResult);
}
