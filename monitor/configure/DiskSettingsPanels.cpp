/*
 * Builds the configure dialog's pages for online disks: upgrading, disconnecting and deleting a
 * disk, its cache and upload settings, creating one, connecting one the account already has, and
 * sync folders. The registration at the end ties each page to a kind of tree item, and the dialog
 * builds the page from there. Settings pass between controls and the dialog's configuration copy
 * in the two transfer methods, whereas the buttons act at once through the dialog or its manager.
 * Such an action can replace the copy and the page itself, so handlers take the values and the
 * dialog pointer they still need beforehand.
 */
#include "monitor/configure/DiskSettingsPanels.h"

#include <memory>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/UpgradeDiskDialog.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
#include "monitor/wizards/OVMSetupWizard.h"

namespace {

// Shared by both pages that can delete a disk. The word named here and in the next text must stay
// the one ConfirmDeletion compares with.
constexpr const char* kDeleteText =
    "You can delete this online disk and remove all of the files it contains. Note that this may take some time "
    "for large disks. Once deleted you cannot recover the disk or its contents. To confirm that you want to delete "
    "this disk, type the word CONFIRM in the box below.";
constexpr const char* kWrongWord =
    "Please type CONFIRM in the confirmation box to verify that you want to delete this online disk.";
constexpr const char* kFinalQuestion =
    "Are you REALLY sure you want to delete this online disk? You cannot recover your files once deleted.";

// Logs e when the debug level is at least level: a level 3 message is silent at debug level 2. The
// lock lives to the end of the block and so covers the whole report.
void LogAt(int level, OVException& e, const char* text) {
  if (g_debugLevel >= level) {
    TDebugLogLock lock;
    ReportError(2, &e, "%s", text);
  }
}

// The text is decoded as UTF-8; wxString's plain constructor from char* would go by the current
// locale and could spoil a disk name with accents.
wxString U(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }

// An iconpack picture at size, or the desktop theme's of the same meaning.
wxBitmapBundle Picture(const char* name, const char* themed, int size) {
  if (const char* svg = FindIconPackSvg(name)) return wxBitmapBundle::FromSVG(svg, wxSize(size, size));
  return wxArtProvider::GetBitmapBundle(themed, wxART_OTHER, wxSize(size, size));
}

// A box of the page: the icon on the left, the text (wrapped at 430) on its
// right above what the caller adds to the returned column.
wxBoxSizer* AddBox(wxWindow* page, wxSizer* content, const char* label, const char* icon, const char* themed,
                   const char* text, wxStaticBoxSizer** boxOut = nullptr) {
  // The picture and text are created as children of the static box and not of the page, as
  // wxWidgets advises for controls inside a wxStaticBoxSizer.
  auto* box = new wxStaticBoxSizer(wxVERTICAL, page, label);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(box->GetStaticBox(), wxID_ANY, Picture(icon, themed, 32)), 0, wxALL, page->FromDIP(5));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(CreateStaticText(box->GetStaticBox(), wxID_ANY, text, 8, 0, 430), 0, wxBOTTOM, page->FromDIP(5));
  // Proportion 1 gives the column the width that the picture leaves over.
  row->Add(column, 1, wxEXPAND | wxALL, page->FromDIP(5));
  box->Add(row, 0, wxEXPAND);
  // As wide as its text: a long disk name in the page's title must not push
  // the box's buttons out of sight.
  content->Add(box, 0, wxBOTTOM, page->FromDIP(10));
  // A caller that adds controls needs the box as well as the column, because the static box must
  // be their parent too.
  if (boxOut != nullptr) *boxOut = box;
  return column;
}

// A right-aligned button in a box's column.
void AddBoxButton(wxSizer* column, wxWindow* parent, int id, const char* label) {
  column->Add(new wxButton(parent, id, label), 0, wxALIGN_RIGHT);
}

// The "Delete Online Disk" box: its confirmation field.
wxTextCtrl* AddDeleteBox(wxWindow* page, wxSizer* content, int deleteId) {
  // Both deletion pages get the same box and differ in the button's id alone, which their event
  // tables bind to their own handlers. The returned field is what ConfirmDeletion reads later.
  wxStaticBoxSizer* box = nullptr;
  wxBoxSizer* column =
      AddBox(page, content, "Delete Online Disk", "cancel32", "process-stop", kDeleteText, &box);
  wxWindow* parent = box->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, "Confirmation:"), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(page->FromDIP(5));
  auto* confirm = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                 "confirmText");
  // The field stretches with the row while the label and the button keep their natural size.
  row->Add(confirm, 1, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(page->FromDIP(5));
  row->Add(new wxButton(parent, deleteId, "Delete this online disk and files"), 0, wxALIGN_CENTER_VERTICAL);
  column->Add(row, 0, wxEXPAND);
  return confirm;
}

std::string DiskDescription(const BucketConfig& disk) {
  // Two lines in one text, for example "Account: Home" and below it "Online Disk Type: Orvane
  // 1.0".
  return "Account: " + std::string(static_cast<const char*>(disk.GetAccountName())) + "\n" + OnlineDiskTypeText(disk);
}

void SetPageTexts(SettingsPanel* page, const wxString& title, const std::string& description) {
  // Both pointers are null until SettingsPanel::CreateControls has run, so an early call changes
  // no text.
  if (page->titleText != nullptr) page->titleText->SetLabel(title);
  if (page->descriptionText != nullptr) {
    page->descriptionText->SetLabel(wxString::FromUTF8(description));
    // SetLabel replaces the text together with its line breaks, so the new one is wrapped again,
    // at the width used when the header was built.
    page->descriptionText->Wrap(page->FromDIP(460));
  }
  // The new texts may be taller or wider than the old ones, and the controls below have to move
  // accordingly.
  page->Layout();
}

}  // namespace

// ---- Shared with the vault pages --------------------------------------------------------

bool ConfirmDeletion(wxWindow* parent, const wxTextCtrl* confirmText, const char* wrongWordText,
                     const char* finalText) {
  // Exactly the word: another case or a blank around it is not a deliberate
  // answer.
  if (confirmText == nullptr || confirmText->GetValue() != "CONFIRM") {
    // The first of two gates: a wrong or missing word ends here, and the final question is not
    // asked.
    wxMessageBox(wrongWordText, "Confirmation needed", wxOK | wxICON_ERROR, parent);
    return false;
  }
  // Closing the message box without choosing counts as Cancel, so only a press of OK lets the
  // deletion go on.
  return wxMessageBox(finalText, "Final Confirmation", wxOK | wxCANCEL | wxICON_QUESTION, parent) == wxOK;
}

void ReportDeleteFailure(OVException& e, const char* location, int level, const char* text) {
  // Added before the log entry and the message, so that both are given the exception with this
  // location in it.
  e.AddContext(__FILE__, __LINE__, location);
  LogAt(level, e, text);
  ShowExceptionMessage(2, e, text);
}

// ---- The disk's own page ------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BucketPanel, SettingsPanel)
  EVT_BUTTON(BucketPanel::kDisconnectId, BucketPanel::OnDisconnectBucket)
  EVT_BUTTON(BucketPanel::kDeleteId, BucketPanel::OnDeleteBucket)
  EVT_BUTTON(BucketPanel::kUpgradeId, BucketPanel::OnUpgradeBucket)
wxEND_EVENT_TABLE()

namespace {
// Before the window exists, so that a failure leaves nothing behind.
BucketConfig* RequireBucket(BucketConfig* bucketConfig) {
  // Called while the base constructor's arguments are evaluated, that is, before wxPanel creates a
  // window. The page's other methods rely on this check and use bucketConfig without testing it.
  if (bucketConfig == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "BucketPanel::BucketPanel", "xAssertFailed", nullptr,
                      "bucketConfig != NULL");
  }
  return bucketConfig;
}
}  // namespace

BucketPanel::BucketPanel(wxWindow* parent, OVMConfigureDialog* dialogIn, GlobalConfig* globalConfigIn,
                         BucketConfig* bucketConfigIn, void* itemDataIn)
    : SettingsPanel(parent, dialogIn, globalConfigIn, RequireBucket(bucketConfigIn), itemDataIn) {}

// PageBitmap has no themed entry for this name, so without the pack's icon the page shows the
// general information picture.
wxBitmapBundle BucketPanel::GetBitmap() { return PageBitmap("trashcan_empty"); }

void BucketPanel::CreateControls() {
  // Builds the header and sets contentSizer to the column below it, which the boxes that follow
  // are added to.
  SettingsPanel::CreateControls();
  wxBoxSizer* column = AddBox(
      this, contentSizer, "Upgrade Online Disk", "duparrow32", "go-up",
      "This online disk uses an older format. Orvane 2.0 and later supports a newer format with additional features. "
      "You can upgrade this disk to the Orvane 2.0 format to enable these features. Note: This may take several "
      "hours to complete for a large online disk.",
      &upgradeSizer);
  // The upgrade box is built for every disk, whatever its format; TransferDataToWindow decides
  // whether it is visible.
  AddBoxButton(column, upgradeSizer->GetStaticBox(), kUpgradeId, "Upgrade to Orvane 2.0 Online Disk");

  wxStaticBoxSizer* box = nullptr;
  column = AddBox(this, contentSizer, "Disconnect Online Disk", "connect_creating", "network-offline",
                  "If you no longer need to access this online disk on this computer you can disconnect it. Any disk "
                  "settings and backup job configurations will be lost.  Your remote data will not be affected.",
                  &box);
  AddBoxButton(column, box->GetStaticBox(), kDisconnectId, "Disconnect Online Disk");

  confirmText = AddDeleteBox(this, contentSizer, kDeleteId);
}

bool BucketPanel::TransferDataToWindow() {
  // Format 1 is the one that is offered the upgrade; for 0, 2 and 3 the box is hidden. Layout then
  // closes the gap it leaves.
  contentSizer->Show(upgradeSizer, bucketConfig->GetDiskFormat() == 1, true);
  Layout();
  SetPageTexts(this, U(bucketConfig->GetDisplayName()) + " Online Disk", DiskDescription(*bucketConfig));
  return true;
}

void BucketPanel::OnDisconnectBucket(wxCommandEvent&) {
  if (wxMessageBox("Are you sure you want to remove this online disk from the configuration?  Any disk settings and "
                   "backup job configurations will be lost.  Your remote data will not be affected.",
                   "Confirmation Needed", wxOK | wxCANCEL | wxICON_QUESTION, this) != wxOK) {
    return;
  }
  // Nothing of the page is used after this call, because the removal replaces the dialog's copy
  // and this record with it.
  dialog->RemoveBucket(bucketConfig);
}

void BucketPanel::OnDeleteBucket(wxCommandEvent&) {
  if (!ConfirmDeletion(this, confirmText, kWrongWord, kFinalQuestion)) return;
  // Copies first: the removal replaces the dialog's copy and this record.
  const int accountType = bucketConfig->accountType.GetValue();
  const CStr accessKey = bucketConfig->accessKey.GetValue();
  const CStr bucketName = bucketConfig->bucketName.GetValue();
  // The page may go away with the removal, so everything below works through this local pointer
  // and the copied values, not through members.
  OVMConfigureDialog* owner = dialog;

  // The storage goes only once the disk is out of the configuration: a disk
  // still configured and mounted must not lose its storage underneath.
  std::unique_ptr<OVException> refused;
  if (!owner->RemoveBucket(bucketConfig, &refused)) {
    // A false result comes in two kinds: with an exception, which is reported here, and without
    // one, which ends quietly. Either way the storage is left alone.
    if (refused) {
      ReportDeleteFailure(*refused, "BucketPanel::OnDeleteBucket", 3,
                          "An unexpected error while deleting the online disk");
    }
    return;
  }
  try {
    // The disk is already out of the configuration at this point. A failure is reported but does
    // not put it back.
    owner->manager->DeleteBucket(accountType, bucketName, accessKey);
  } catch (OVException& e) {
    ReportDeleteFailure(e, "BucketPanel::OnDeleteBucket", 3, "An unexpected error while deleting the online disk");
  }
}

// Collects the display names that the other disks of this account use, for the upgrade dialog to
// check a new name against. With this disk "A", a configured "B" and an unconnected "C", the
// result holds "B" and "C". A name may occur twice, since a configured disk can also be in the
// service's list.
std::vector<std::string> BucketPanel::TakenNames() {
  std::vector<std::string> names;
  const CStr accessKey = bucketConfig->accessKey.GetValue();
  const CStr ownName = bucketConfig->bucketName.GetValue();
  for (BucketConfig* disk = globalConfig->buckets.GetFirst(); disk != nullptr;
       disk = globalConfig->buckets.GetNext(disk)) {
    // Disks of another access key do not count, and neither does this disk itself.
    if (disk == bucketConfig || disk->accessKey.GetValue() != accessKey) continue;
    names.emplace_back(static_cast<const char*>(disk->GetDisplayName()));
  }
  // The account's disks that are not configured here: asked now, so that a
  // list still on its way to the tree does not let a name through.
  std::unique_ptr<FoundBucketInfoList> listed;
  try {
    // Shows the busy cursor while the call blocks; it ends with the try block, also when the call
    // throws.
    wxBusyCursor busy;
    listed = dialog->manager->GetBucketList();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BucketPanel::TakenNames");
    // Logged without a message to the user. listed stays null, which selects the tree as the
    // source below.
    LogAt(3, e, "Unable to list the online disks");
  }
  if (listed) {
    for (FoundBucketInfo* info = listed->GetFirst(); info != nullptr; info = listed->GetNext(info)) {
      // The listed entries are separate objects, so this disk is recognised by its storage name
      // and not by its address as in the loop above.
      if (info->accessKey != accessKey || info->fileName == ownName) continue;
      names.emplace_back(static_cast<const char*>(info->displayName));
    }
  } else {
    // Without an answer, the disks the tree lists.
    wxTreeCtrl* tree = dialog->tree();
    wxTreeItemIdValue cookie;
    // Walks the root's direct children. Other kinds of item and items without a disk are skipped,
    // since the names sought here belong to unconnected disks.
    for (wxTreeItemId item = tree->GetFirstChild(tree->GetRootItem(), cookie); item.IsOk();
         item = tree->GetNextChild(tree->GetRootItem(), cookie)) {
      TreeConfigData* data = dialog->DataOf(item);
      if (data == nullptr || data->itemKind != tkDisconnectedOnlineDisk || data->bucketConfig == nullptr) continue;
      if (data->bucketConfig->accessKey.GetValue() != accessKey) continue;
      names.emplace_back(static_cast<const char*>(data->bucketConfig->GetDisplayName()));
    }
  }
  return names;
}

void BucketPanel::OnUpgradeBucket(wxCommandEvent&) {
  // Asked before the dialog opens, because the query blocks until the service answers.
  std::vector<std::string> taken = TakenNames();
  BucketUpgradeDialog upgrade(this, wxID_ANY, "Upgrade Online Disk", wxDefaultPosition, wxDefaultSize,
                              wxDEFAULT_DIALOG_STYLE, "dialogBox");
  upgrade.SetDiskName(U(bucketConfig->GetDisplayName()));
  upgrade.SetTakenNames(std::move(taken));
  // Cancelling leaves the disk and the configuration as they were.
  if (upgrade.ShowModal() != wxID_OK) return;
  // Always the US location of the current format, whatever the old disk's.
  const CStr newBucketName = GetBucketNameForType(upgrade.name.c_str(), bucketConfig->accessKey.GetValue(), 2, false);
  // The dialog receives the storage name built above, not the name as typed.
  dialog->UpgradeBucket(bucketConfig, newBucketName, upgrade.highSecurity, upgrade.password.c_str(),
                        upgrade.encryptFilenames, upgrade.deleteOld);
}

// ---- Network drive settings ---------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BucketSettingsPanel, SettingsPanel)
  EVT_RADIOBUTTON(BucketSettingsPanel::kCacheChoiceId, BucketSettingsPanel::OnCacheValidationChoice)
wxEND_EVENT_TABLE()

wxBitmapBundle BucketSettingsPanel::GetBitmap() { return PageBitmap("nfs_unmount"); }

bool BucketSettingsPanel::HasSyncFolders() const {
  return bucketConfig != nullptr && bucketConfig->syncConfig.GetCount() > 0;
}

void BucketSettingsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  // With sync folders the disk must be checked for changes, so the choice between one computer and
  // several is fixed; the explanation gains a note and the controls concerned are disabled below.
  const bool hasSync = HasSyncFolders();
  std::string explanation =
      "Orvane stores recently accessed files and directories locally to minimize network traffic. If you use the "
      "same online disk from multiple computers or use sync folders, Orvane is notified of changes made by other "
      "computers. Orvane will also check for changes at the interval you specify.";
  if (hasSync) explanation += "\n\nNote: You cannot change this setting while you have sync folders configured.";

  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Local Cache Validation");
  wxWindow* parent = box->GetStaticBox();
  OVStaticText* text = CreateStaticText(parent, wxID_ANY, wxString::FromUTF8(explanation), 8, 0, 400);
  box->Add(text, 0, wxALL, FromDIP(5));
  // wxRB_GROUP starts the group that the next button joins, so one excludes the other. Both carry
  // the same id, which lets a single event table entry serve them.
  singleComputer = new wxRadioButton(parent, kCacheChoiceId, "I use this online disk only on this computer",
                                     wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  box->Add(singleComputer, 0, wxALL, FromDIP(5));
  multipleComputers = new wxRadioButton(parent, kCacheChoiceId, "I use this online disk on multiple computers");
  box->Add(multipleComputers, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(5));
  // A panel of its own, so that one Enable call switches the label, the field and the unit
  // together.
  intervalPanel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "intervalPanel");
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(intervalPanel, wxID_ANY, "Check for changes every:"), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  // Counted in minutes from 1 to 120, while the configuration stores seconds: 60 to 7200 for what
  // can be entered here.
  checkInterval = new wxSpinCtrl(intervalPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                                 120, 2, "checkInterval");
  row->Add(checkInterval, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  row->Add(new wxStaticText(intervalPanel, wxID_ANY, "minutes"), 0, wxALIGN_CENTER_VERTICAL);
  intervalPanel->SetSizer(row);
  box->Add(intervalPanel, 0, wxLEFT | wxBOTTOM, FromDIP(24));
  if (hasSync) {
    text->Disable();
    singleComputer->Disable();
    multipleComputers->Disable();
  }
  contentSizer->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));

  // These controls exist in advanced mode only. The transfer methods therefore test each pointer
  // and leave the stored value alone when its control was not made.
  if (dialog != nullptr && dialog->advanced) {
    auto* retryRow = new wxBoxSizer(wxHORIZONTAL);
    retryRow->Add(new wxStaticText(this, wxID_ANY, "Retry failed uploads:"), 0, wxALIGN_CENTER_VERTICAL);
    retryRow->AddSpacer(FromDIP(5));
    retryCount = new wxSpinCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0, 100, 5,
                                "retryCount");
    retryRow->Add(retryCount, 0, wxALIGN_CENTER_VERTICAL);
    retryRow->AddSpacer(FromDIP(5));
    retryRow->Add(new wxStaticText(this, wxID_ANY, "times"), 0, wxALIGN_CENTER_VERTICAL);
    contentSizer->Add(retryRow, 0, wxBOTTOM, FromDIP(5));
    retryText = CreateStaticText(this, wxID_ANY,
                                 "If a network or file system error occurs while uploading, Orvane will retry "
                                 "automatically. You can configure the number of retries here. If the retry count is "
                                 "exceeded Orvane will move on to the next file to be uploaded.",
                                 8, 0, 400);
    contentSizer->Add(retryText, 0, wxBOTTOM, FromDIP(10));
    uploadResume = new wxCheckBox(this, wxID_ANY, "Enable upload resume for large files", wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "uploadResume");
    contentSizer->Add(uploadResume, 0, wxBOTTOM, FromDIP(5));
    deltaUpdates = new wxCheckBox(this, wxID_ANY, "Only upload changed portions of large files", wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "deltaUpdates");
    contentSizer->Add(deltaUpdates, 0);
  }
}

bool BucketSettingsPanel::TransferDataToWindow() {
  if (retryCount != nullptr) {
    retryCount->SetValue(bucketConfig->retryCount.GetValue());
    // Read back from the control and not from the record: a stored count outside 0 to 100 cannot
    // be shown, and comparing with what is shown keeps an untouched page from overwriting it.
    shownRetries_ = retryCount->GetValue();
  }
  if (uploadResume != nullptr) uploadResume->SetValue(bucketConfig->uploadResume.GetValue());
  if (deltaUpdates != nullptr) deltaUpdates->SetValue(bucketConfig->deltaUpdates.GetValue());
  const int interval = bucketConfig->cacheCheckInterval.GetValue();
  // A stored -1 means no regular checks, shown as use on one computer. A disk with sync folders is
  // shown as used on several even then.
  const bool single = interval == -1 && !HasSyncFolders();
  singleComputer->SetValue(single);
  multipleComputers->SetValue(!single);
  // Whole minutes, rounded down: 90 seconds shows as 1 and 600 as 10. For -1 the field starts at 2
  // minutes, ready for a user who switches to several computers.
  checkInterval->SetValue((interval == -1 ? 120 : interval) / 60);
  intervalPanel->Enable(!single);
  // What the page shows now, kept so that TransferDataFromWindow can tell an edit from a value
  // that was merely rounded or substituted.
  shownMultiple_ = !single;
  shownMinutes_ = checkInterval->GetValue();
  return true;
}

bool BucketSettingsPanel::TransferDataFromWindow() {
  // Written only after a change, so a count that the control could not show survives a visit to
  // the page.
  if (retryCount != nullptr && retryCount->GetValue() != shownRetries_) {
    bucketConfig->retryCount.SetValue(retryCount->GetValue());
  }
  if (uploadResume != nullptr) bucketConfig->uploadResume.SetValue(uploadResume->GetValue());
  if (deltaUpdates != nullptr) bucketConfig->deltaUpdates.SetValue(deltaUpdates->GetValue());
  const bool multiple = multipleComputers->GetValue();
  const int stored = bucketConfig->cacheCheckInterval.GetValue();
  // Left alone, the stored interval stays, also one that is no whole number
  // of minutes; only a disk with sync folders is never left unchecked.
  const bool untouched = multiple == shownMultiple_ && checkInterval->GetValue() == shownMinutes_;
  // A stored 90, shown as 1 and left alone, stays 90. The exception is a stored -1 on a disk with
  // sync folders: it is shown as several computers at 2 minutes, and falls through to be stored as
  // 120 although nothing was touched.
  if (untouched && !(stored == -1 && multiple)) return true;
  // Minutes become seconds again: 3 is stored as 180, and the choice of one computer as -1.
  bucketConfig->cacheCheckInterval.SetValue(multiple ? checkInterval->GetValue() * 60 : -1);
  return true;
}

void BucketSettingsPanel::OnCacheValidationChoice(wxCommandEvent&) {
  // The interval has a meaning only with several computers, so its panel follows that button at
  // once, before anything is stored.
  intervalPanel->Enable(multipleComputers->GetValue());
}

// ---- Creating a disk ------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(AddBucketPanel, SettingsPanel)
  EVT_BUTTON(AddBucketPanel::kAddId, AddBucketPanel::OnAddBucket)
wxEND_EVENT_TABLE()

wxBitmapBundle AddBucketPanel::GetBitmap() { return Picture("trashcan_add", "list-add", 48); }

void AddBucketPanel::CreateControls() {
  SettingsPanel::CreateControls();
  contentSizer->Add(new wxButton(this, kAddId, "Create an Online Disk"), 0);
}

void AddBucketPanel::OnAddBucket(wxCommandEvent&) {
  // Saving and selecting below can lead to this page being replaced, so the handler keeps the
  // dialog in a local pointer.
  OVMConfigureDialog* owner = dialog;
  try {
    OVMAddBucketWizard* wizard = CreateAddBucketWizard(owner, owner->manager);
    if (wizard == nullptr) return;
    int newBucketID = 0;
    // Run delivers the new disk's id through its argument; any result other than wxID_OK ends here
    // with nothing saved or selected.
    if (wizard->Run(newBucketID) != wxID_OK) return;
    // A failure of this save, after the wizard has finished, is caught and reported in the same
    // way as one of the wizard itself.
    owner->manager->SaveConfig(2);
    owner->SelectBucketItem(newBucketID);
    // The copy learns of the new disk with the service's change event: the
    // disk is selected when that rebuilds the tree.
    if (owner->globalConfig->FindBucketByID(newBucketID) == nullptr) owner->pendingBucketID = newBucketID;
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "AddBucketPanel::OnAddBucket");
    LogAt(3, e, "Unable to create the online disk");
    ShowExceptionMessage(2, e, "Unable to create the online disk");
  }
}

// ---- A disk of the account that is not connected here ---------------------------------------

wxBEGIN_EVENT_TABLE(DisconnectedBucketPanel, SettingsPanel)
  EVT_BUTTON(DisconnectedBucketPanel::kDeleteId, DisconnectedBucketPanel::OnDeleteBucket)
  EVT_BUTTON(DisconnectedBucketPanel::kConnectId, DisconnectedBucketPanel::OnConnectBucket)
wxEND_EVENT_TABLE()

wxBitmapBundle DisconnectedBucketPanel::GetBitmap() { return PageBitmap("trashcan_empty"); }

void DisconnectedBucketPanel::CreateControls() {
  SettingsPanel::CreateControls();
  wxStaticBoxSizer* box = nullptr;
  wxBoxSizer* column = AddBox(this, contentSizer, "Connect Online Disk", "connect_creating", "network-wired",
                              "This online disk is not connected.  You can configure it as a network drive or backup "
                              "files to it by connecting it.",
                              &box);
  AddBoxButton(column, box->GetStaticBox(), kConnectId, "Connect Online Disk");
  // The same box as on a connected disk's page, though its button leads to a handler that has no
  // configuration entry to remove first.
  confirmText = AddDeleteBox(this, contentSizer, kDeleteId);
}

bool DisconnectedBucketPanel::TransferDataToWindow() {
  if (bucketConfig == nullptr) return true;
  SetPageTexts(this, wxString::Format("%s Online Disk (Disconnected)", U(bucketConfig->GetDisplayName())),
               DiskDescription(*bucketConfig));
  return true;
}

void DisconnectedBucketPanel::OnConnectBucket(wxCommandEvent&) {
  OVMConfigureDialog* owner = dialog;
  try {
    // The key in the record is tried first, and the user is asked only when it fails. A wrong
    // entry leads to another round with the other wording, and the loop ends with the right
    // password, a cancel or an exception.
    for (;;) {
      const CStr tried = bucketConfig->encryptionKey.GetValue();
      if (owner->manager->CheckBucketPassword(*bucketConfig, tried)) {
        // Returns straight away: adding the disk changes the dialog's configuration and may take
        // this page with it.
        owner->AddBucket(bucketConfig);
        return;
      }
      wxTextEntryDialog prompt(owner,
                               tried.IsEmpty() ? "This online disk is encrypted.  Please enter its password."
                                               : "The password is incorrect.  Please try again.",
                               "Password Required", "", wxOK | wxCANCEL | wxCENTRE | wxTE_PASSWORD);
      if (prompt.ShowModal() != wxID_OK) return;
      // Stored in the record, as UTF-8, because the next round reads its password from there and
      // AddBucket gets the same record once the password is accepted.
      bucketConfig->encryptionKey.SetValue(CStr(prompt.GetValue().utf8_str()));
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "DisconnectedBucketPanel::OnConnectBucket");
    LogAt(3, e, "Unable to connect to the online disk.");
    ShowExceptionMessage(2, e, "Unable to connect to the online disk.");
  }
}

void DisconnectedBucketPanel::OnDeleteBucket(wxCommandEvent&) {
  if (!ConfirmDeletion(this, confirmText, kWrongWord, kFinalQuestion)) return;
  OVMConfigureDialog* owner = dialog;
  try {
    // This disk is not in the configuration, so its storage can be deleted without the removal
    // that BucketPanel has to make first.
    owner->manager->DeleteBucket(bucketConfig->accountType.GetValue(), bucketConfig->bucketName.GetValue(),
                                 bucketConfig->accessKey.GetValue());
  } catch (OVException& e) {
    // Reported without returning: the tree is refreshed after a failure as well, so that it shows
    // what the service lists now.
    ReportDeleteFailure(e, "DisconnectedBucketPanel::OnDeleteBucket", 3, "Unexpected error while deleting online disk");
  }
  // The tree from the service's configuration and list: this page goes.
  owner->OnConfigurationChanged(nullptr);
}

// ---- Sync folders -----------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(SyncFolderPanel, SettingsPanel)
wxEND_EVENT_TABLE()

wxBitmapBundle SyncFolderPanel::GetBitmap() { return PageBitmap("filesync"); }

void SyncFolderPanel::CreateControls() {
  SettingsPanel::CreateControls();
  // Created empty here; the folders are filled in by TransferDataToWindow when the page is shown.
  miniPanel = new SyncFoldersMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  contentSizer->Add(miniPanel, 1, wxEXPAND | wxRIGHT, FromDIP(10));
}

bool SyncFolderPanel::TransferDataToWindow() {
  try {
    miniPanel->Init(dialog->manager->Proxy(), bucketConfig->bucketID.GetValue(), bucketConfig->syncConfig);
  } catch (OVException& e) {
    // The configured folders are listed all the same.
    e.AddContext(__FILE__, __LINE__, "SyncFolderPanel::TransferDataToWindow");
    // The failure goes to the log without a message box, and the page opens normally because the
    // result is true in both cases.
    LogAt(3, e, "Unable to list the sync folders of the online disk");
  }
  return true;
}

bool SyncFolderPanel::TransferDataFromWindow() {
  // Must come before the count is tested, so that folders added on this page are included. With
  // the first folder added, a stored -1 becomes 120.
  miniPanel->GetSyncFolders(bucketConfig->syncConfig);
  // A disk with sync folders is always checked for changes; the setter
  // marks the interval, so that the service applies it.
  if (bucketConfig->syncConfig.GetCount() > 0 && bucketConfig->cacheCheckInterval.GetValue() == -1) {
    // Two minutes in seconds, the same value that BucketSettingsPanel offers in place of -1. An
    // interval already set, such as 600, is kept, and removing the last folder does not bring -1
    // back.
    bucketConfig->cacheCheckInterval.SetValue(120);
  }
  return true;
}

// ---- Registration -------------------------------------------------------------------------------

void RegisterDiskSettingsPanels() {
  // The dialog calls this maker when it needs the page. BuildPage creates the controls after the
  // constructor has finished, so the virtual title and picture methods reach the concrete page.
  OVMConfigureDialog::RegisterPanel(tkOnlineDisk, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                     GlobalConfig* globalConfig, BucketConfig* bucket, void* item) {
    return BuildPage<BucketPanel>(area, dialog, globalConfig, bucket, item);
  });
  OVMConfigureDialog::RegisterPanel(tkNetworkDrive, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                       GlobalConfig* globalConfig, BucketConfig* bucket, void* item) {
    return BuildPage<BucketSettingsPanel>(area, dialog, globalConfig, bucket, item);
  });
  OVMConfigureDialog::RegisterPanel(tkCreateOnlineDisk, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                           GlobalConfig* globalConfig, BucketConfig*, void*) {
    // There is no disk yet, so the page is given neither a disk nor item data and must not use
    // them.
    return BuildPage<AddBucketPanel>(area, dialog, globalConfig, nullptr, nullptr);
  });
  OVMConfigureDialog::RegisterPanel(tkDisconnectedOnlineDisk,
                                    [](wxWindow* area, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                                       BucketConfig* bucket, void*) {
                                      // The disk passed here is one that is not connected; the
                                      // item data is withheld because the page works from the disk
                                      // record alone.
                                      return BuildPage<DisconnectedBucketPanel>(area, dialog, globalConfig, bucket,
                                                                                nullptr);
                                    });
  OVMConfigureDialog::RegisterPanel(tkSyncFolders, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                      GlobalConfig* globalConfig, BucketConfig* bucket, void*) {
    return BuildPage<SyncFolderPanel>(area, dialog, globalConfig, bucket, nullptr);
  });
}
