/*
 * Builds the wizard pages that choose, unlock or create an online disk, and the dialog that picks
 * a disk's type. The pages share their state through the current WizardBucket and the wizard's
 * createNewBucket and newBucketName. TransferDataToWindow fills a page, TransferDataFromWindow
 * writes the choice back, and OnWizardPageChanging then acts on what was written, vetoing the
 * event to hold the user. An existing disk is configured when it is picked or, if it needs a
 * password, on the password page. A new disk is created by CreateBucketPage or, with high
 * security, by NewPasswordPage once the password is known.
 */
#include "monitor/wizards/DiskPages.h"

#include <algorithm>
#include <regex>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/WizardDialogs.h"
#include "net/TamberWebServices.h"

namespace {

CStr Utf8(const wxString& text) { return CStr(text.utf8_str().data()); }
// A null pointer gives an empty string, so callers need not test for a missing text.
wxString Wide(const char* text) { return wxString::FromUTF8(text != nullptr ? text : ""); }

void ErrorBox(wxWindow* parent, const char* caption, const char* text) {
  wxMessageBox(Wide(text), Wide(caption), wxOK | wxICON_ERROR | wxCENTRE, parent);
}

// The context records the file and line of this helper, not those of the caller, so where has to
// name the method that caught the exception.
void ReportAndShow(OVException& e, const char* where, const char* text) {
  e.AddContext(__FILE__, __LINE__, where);
  // The text goes through "%s" so that a percent sign in it is not taken for a format directive.
  OV_REPORT_ERROR(3, 2, &e, "%s", text);
  ShowExceptionMessage(2, e, text);
}

// A row of a picture, a gap and a control, vertically centred.
wxBoxSizer* PictureRow(wxWindow* parent, const char* icon, wxWindow* control) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(parent, wxID_ANY, WizardPicture(icon, 32)), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(parent->FromDIP(10));
  row->Add(control, 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

// A bold text wrapped at wrap DIPs, sized for the bold font (a text
// measured before its font changed would be cut off).
wxStaticText* BoldWrapped(wxWindow* parent, const char* text, int wrap) {
  auto* label = new wxStaticText(parent, wxID_ANY, text);
  // Bold is set before Wrap because wrapping measures with the control's current font. Lines
  // broken for the narrower regular letters could run past the width once they turn bold.
  SetControlFont(label, 0, wxFONTWEIGHT_BOLD, 0);
  label->Wrap(parent->FromDIP(wrap));
  SetWizardFont(label, 0, wxFONTWEIGHT_BOLD, 0);
  return label;
}

// Folds the ASCII letters alone and does not depend on the locale: 'D' (68) becomes 68 - 65 + 97 =
// 100, which is 'd'. Bytes above 127, as in UTF-8 letters, come back unchanged.
int Lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Both strings must be non-null. The casts keep bytes above 127 from becoming negative where char
// is signed.
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Lower(static_cast<unsigned char>(*a)) != Lower(static_cast<unsigned char>(*b))) return false;
  }
  // True only if both strings ended together. For "disk1" and "disk10" the loop stops at the end
  // of the first, and the terminator is compared with '0', which gives false.
  return *a == *b;
}

}  // namespace

wxString BucketListLabel(const char* displayName, int type) {
  return wxString::Format("%s (%s)", Wide(displayName), Wide(GetOnlineDiskTypeName(type)));
}

// Sorts without regard to case. The sort is stable, so labels that differ only in case keep the
// order in which they were found. Label and record move as a pair, which keeps each pointer with
// its text.
void SortBucketLabels(std::vector<std::pair<wxString, void*>>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.CmpNoCase(b.first) < 0; });
}

// ---- ExistingBucketsPage ----------------------------------------------------

wxBEGIN_EVENT_TABLE(ExistingBucketsPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, ExistingBucketsPage::OnWizardPageChanged)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ExistingBucketsPage::OnWizardPageChanging)
  EVT_RADIOBUTTON(ExistingBucketsPage::kUseExistingId, ExistingBucketsPage::OnUseExistingChanged)
  EVT_RADIOBUTTON(ExistingBucketsPage::kCreateNewId, ExistingBucketsPage::OnUseExistingChanged)
wxEND_EVENT_TABLE()

ExistingBucketsPage::ExistingBucketsPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  // Only the header now; the rest when the page is first filled.
  OVMSetupWizardPage::CreateControls();
}

wxBitmapBundle ExistingBucketsPage::GetHeaderBitmap() { return WizardPicture("trashcan_empty", 48); }

// Runs once, from the first TransferDataToWindow, and built_ keeps it from running again. It does
// not call the base method, because the constructor has already done so and a second call would
// build the header twice.
void ExistingBucketsPage::CreateControls() {
  built_ = true;
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "Your storage space can be divided into multiple online disks. We've detected "
                                      "that you have one or more disks already on your account. You can choose to "
                                      "use one of your existing disks, or create a new one.",
                                      8, 0, 400));
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY,
                                      "Note that when installing Orvane on a new computer, you can use your existing "
                                      "online disk. You do not need to create a new disk for each computer.",
                                      8, 0, 400));
  contentSizer_->AddSpacer(FromDIP(20));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, WizardPicture("trashcan_full", 32)), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->SetMinSize(FromDIP(wxSize(200, -1)));
  // wxRB_GROUP starts a new group here. The second button, created without the flag, joins it, so
  // that turning one on turns the other off.
  useExisting = new wxRadioButton(this, kUseExistingId, "Use an existing online disk", wxDefaultPosition,
                                  wxDefaultSize, wxRB_GROUP);
  column->Add(useExisting);
  column->AddSpacer(FromDIP(5));
  buckets = new wxComboBox(this, wxID_ANY, "LONGBUCKETNAMEOFTYPE (BASICTYPE 2.0)", wxDefaultPosition, wxDefaultSize, 0,
                           nullptr, wxCB_READONLY, wxDefaultValidator, "buckets");
  column->Add(buckets, 0, wxLEFT | wxEXPAND, FromDIP(20));
  row->Add(column, 0, wxALIGN_CENTER_VERTICAL);
  contentSizer_->Add(row);
  contentSizer_->AddSpacer(FromDIP(10));
  createNew = new wxRadioButton(this, kCreateNewId, "Create a new online disk");
  contentSizer_->Add(PictureRow(this, "trashcan_new", createNew));
  Layout();
}

// The entries hold plain pointers into the wizard's found list, so they are valid only as long as
// that list is. They are cleared before the search, so a failed search leaves the page with no
// entries instead of old pointers.
void ExistingBucketsPage::FillBucketList() {
  entries.clear();
  if (!wizard_->FindExistingBuckets(nullptr)) return;
  FoundBucketInfoList* found = wizard_->FoundBuckets();
  for (FoundBucketInfo* info = found->GetFirst(); info != nullptr; info = found->GetNext(info)) {
    entries.emplace_back(BucketListLabel(info->displayName, info->type), info);
  }
  SortBucketLabels(entries);
}

// Builds the controls if needed, lists the found disks and restores the earlier choice by
// comparing file names with the current bucket's name.
bool ExistingBucketsPage::TransferDataToWindow() {
  if (!built_) CreateControls();
  buckets->Clear();
  FillBucketList();
  int remembered = -1;
  for (const auto& [label, record] : entries) {
    const int index = buckets->Append(label, record);
    if (static_cast<FoundBucketInfo*>(record)->fileName == CurrentBucket()->name) remembered = index;
  }
  // Without a match the first disk is selected. An empty list gets no selection, since row 0 would
  // not exist.
  if (!entries.empty()) buckets->SetSelection(remembered >= 0 ? remembered : 0);
  // With no disk to choose from, creating one is the only choice left. The flag is set here so
  // that the radio buttons below agree with it.
  if (entries.empty()) wizard_->createNewBucket = true;
  if (!entries.empty() && !wizard_->createNewBucket) {
    useExisting->SetValue(true);
  } else {
    createNew->SetValue(true);
  }
  // Setting a radio button from code sends no event, so OnUseExistingChanged does not run and the
  // list has to be enabled or disabled here.
  buckets->Enable(useExisting->GetValue());
  return true;
}

// Writes the choice into the wizard and the current bucket, from where the later pages take it.
bool ExistingBucketsPage::TransferDataFromWindow() {
  WizardBucket* bucket = CurrentBucket();
  const int selected = buckets != nullptr ? buckets->GetSelection() : wxNOT_FOUND;
  // Three cases lead to a new disk: the controls were not built yet, the user chose to create one,
  // or nothing is selected in the list. The null tests come first because the pointers are used
  // right after them.
  if (createNew == nullptr || createNew->GetValue() || selected == wxNOT_FOUND) {
    wizard_->createNewBucket = true;
    bucket->SetBucketInfo("", kAccessRead | kAccessWrite, 0, "", 3, "", 2);
    return true;
  }
  auto* found = static_cast<FoundBucketInfo*>(buckets->GetClientData(selected));
  if (found == nullptr) OV_THROW(xAssertFailed, "foundBucket != NULL");
  wizard_->createNewBucket = false;
  bucket->SetFromFoundBucket(*found);
  return true;
}

void ExistingBucketsPage::OnWizardPageChanged(wxWizardEvent& event) {
  // With nothing to choose from the page passes itself by in the user's
  // direction: on to creating a disk, or back past it.
  if (ShouldSkipPage(static_cast<int>(entries.size()))) ownerWizard_->AdvancePage(event.GetDirection());
}

// Acts when an existing disk was chosen. A disk that needs a password only gets its configuration
// prepared here, while one that does not is configured at once.
void ExistingBucketsPage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  WizardBucket* bucket = CurrentBucket();
  // Formats 2 and 3 are the ones handled here, the same two for which UpdateOnlineDiskType enables
  // high security.
  if (bucket->format != 2 && bucket->format != 3) return;
  try {
    ScopedProgress progress("Checking Configuration", "Checking Online Disk Configuration", 100, this);
    progress.Update(30);
    if (!wizard_->createNewBucket && bucket->BucketNeedsPassword()) {
      // The password page adds the disk once it has its password.
      bucket->config.reset(bucket->BuildBucketConfig(nullptr, WizardBucket::kProvisionalMode));
      return;
    }
    if (!wizard_->createNewBucket) {
      progress.Update(60);
      // A result of 0 means that the disk could not be configured, so the user stays on the page.
      if (bucket->ConfigureExistingBucket(WizardBucket::kProvisionalMode) == 0) event.Veto();
    }
  } catch (OVException& e) {
    ReportAndShow(e, "ExistingBucketsPage::OnWizardPageChanging",
                  "An error occurred while checking for the online disk password");
    event.Veto();
  }
}

void ExistingBucketsPage::OnUseExistingChanged(wxCommandEvent&) { buckets->Enable(useExisting->GetValue()); }

// ---- BackupBucketSelectPage -------------------------------------------------

wxBEGIN_EVENT_TABLE(BackupBucketSelectPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, BackupBucketSelectPage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

BackupBucketSelectPage::BackupBucketSelectPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle BackupBucketSelectPage::GetHeaderBitmap() { return WizardPicture("trashcan_empty", 48); }

void BackupBucketSelectPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(
      CreateStaticText(this, wxID_ANY, "Please select an online disk to configure your backups on.", 8, 0, 400));
  contentSizer_->AddSpacer(FromDIP(10));
  buckets = new wxComboBox(this, wxID_ANY, "LONGBUCKETNAMEOFTYPE (BASICTYPE 2.0)", wxDefaultPosition, wxDefaultSize, 0,
                           nullptr, wxCB_READONLY, wxDefaultValidator, "buckets");
  contentSizer_->Add(PictureRow(this, "trashcan_empty", buckets));
}

// Lists the disks that allow backups. The pointers are borrowed from the wizard's bucket list,
// which owns the objects, so the entries are rebuilt each time the page is filled.
void BackupBucketSelectPage::FillBucketList() {
  entries.clear();
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->IsBackupAllowed()) continue;
    // The display name comes from the configuration if the bucket has one; otherwise the bucket's
    // own name is shown.
    const CStr display = bucket->config != nullptr ? bucket->config->GetDisplayName() : bucket->name;
    entries.emplace_back(BucketListLabel(display, bucket->format), bucket.get());
  }
  SortBucketLabels(entries);
}

// Selects the wizard's selected bucket again if it is among the entries. If it is not, for example
// because it allows no backups, chosen stays 0 and the first entry is taken.
bool BackupBucketSelectPage::TransferDataToWindow() {
  buckets->Clear();
  FillBucketList();
  WizardBucket* selected = wizard_->GetSelectedBucket();
  int chosen = 0;
  for (const auto& [label, record] : entries) {
    const int index = buckets->Append(label, record);
    if (record == selected) chosen = index;
  }
  if (!entries.empty()) buckets->SetSelection(chosen);
  return true;
}

bool BackupBucketSelectPage::TransferDataFromWindow() {
  const int index = buckets->GetSelection();
  auto* selected = index == wxNOT_FOUND ? nullptr : static_cast<WizardBucket*>(buckets->GetClientData(index));
  if (selected == nullptr) OV_THROW(xAssertFailed, "selectedBucket != NULL");
  // Backup is set on every bucket and not just on the chosen one, so that a disk picked on an
  // earlier visit is switched off and exactly one remains on.
  for (const auto& bucket : wizard_->Buckets()) bucket->SetBackupEnabled(bucket.get() == selected);
  // Makes the chosen disk the current one, so that code asking for the current bucket gets the
  // disk picked here.
  wizard_->SetCurrentBucket(selected);
  return true;
}

void BackupBucketSelectPage::OnWizardPageChanging(wxWizardEvent&) {}

// ---- ExistingPassword1Page --------------------------------------------------

wxBEGIN_EVENT_TABLE(ExistingPassword1Page, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ExistingPassword1Page::OnWizardPageChanging)
  EVT_RADIOBUTTON(ExistingPassword1Page::kEncryptId, ExistingPassword1Page::OnKeyChoiceChanged)
  EVT_RADIOBUTTON(ExistingPassword1Page::kNoKeyId, ExistingPassword1Page::OnKeyChoiceChanged)
wxEND_EVENT_TABLE()

ExistingPassword1Page::ExistingPassword1Page(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle ExistingPassword1Page::GetHeaderBitmap() { return WizardPicture("encrypted", 48); }

void ExistingPassword1Page::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "Orvane can optionally encrypt files you store in this online disk using a personal encryption key. If you "
      "lose or forget your personal key, the files you stored with it cannot be recovered. Without a personal key "
      "your data is still encrypted over the network using SSL, and protected when stored by your Amazon secret "
      "key.",
      8, 0, 550));
  contentSizer_->AddSpacer(FromDIP(20));
  noKey = new wxRadioButton(this, kNoKeyId, "Do not use a personal key", wxDefaultPosition, wxDefaultSize,
                            wxRB_GROUP);
  contentSizer_->Add(noKey);
  contentSizer_->AddSpacer(FromDIP(10));
  encrypt = new wxRadioButton(this, kEncryptId, "Encrypt my files using a personal key");
  contentSizer_->Add(encrypt);
  contentSizer_->AddSpacer(FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, "Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  // Masked: the key opens every file of the disk.
  key = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD, wxDefaultValidator,
                       "personalKey");
  row->Add(key, 1, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(FromDIP(5));
  row->Add(new wxStaticBitmap(this, wxID_ANY, WizardPicture("key", 16)), 0, wxALIGN_CENTER_VERTICAL);
  contentSizer_->Add(row, 0, wxEXPAND | wxRIGHT, FromDIP(10));
  contentSizer_->AddSpacer(FromDIP(20));
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Additional Decryption Keys");
  box->SetMinSize(FromDIP(wxSize(400, 200)));
  wxWindow* parent = box->GetStaticBox();
  box->Add(CreateStaticText(parent, wxID_ANY,
                            "If you have changed encryption keys in the past, you need to keep your previous "
                            "encryption keys in the list below so that files encrypted using those keys can be "
                            "properly decrypted. Enter one key per line.",
                            8, 0, 500),
           0, wxALL, FromDIP(5));
  additionalKeys = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE,
                                  wxDefaultValidator, "additionalKeys");
  box->Add(additionalKeys, 1, wxEXPAND | wxALL, FromDIP(5));
  contentSizer_->Add(box, 1, wxEXPAND | wxRIGHT | wxBOTTOM, FromDIP(10));
}

// Adds to keys without clearing it, so the caller empties the array first. Blank lines are left
// out and a '\r' at the end of a line is removed: "a\r\n\nb" gives "a" and "b". Other blanks are
// kept, as they may be part of a key.
void ExistingPassword1Page::SplitKeys(const CStr& text, TamberStringArray& keys) {
  // One key per line, however many there are: a cap that folded the rest
  // into one entry would make a key nothing was encrypted with.
  std::string all = static_cast<const char*>(text);
  size_t start = 0;
  // The test is <= so that the text after the last line break is looked at too. For "a\n" the
  // second pass starts at 2, the size, finds an empty line, skips it, and sets start to 3, which
  // ends the loop. An empty text takes a single pass and adds nothing.
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) keys.Add(CStr(line.c_str()));
    start = end + 1;
  }
}

// A stored password decides which radio button is on. The legacy keys are joined one per line, the
// form that SplitKeys takes apart again.
bool ExistingPassword1Page::TransferDataToWindow() {
  WizardBucket* bucket = CurrentBucket();
  const bool personal = !bucket->password.IsEmpty();
  noKey->SetValue(!personal);
  encrypt->SetValue(personal);
  key->SetValue(Wide(bucket->password));
  key->Enable(personal);
  wxString joined;
  for (int i = 0; i < bucket->legacyKeys.GetCount(); ++i) {
    if (i > 0) joined += "\n";
    joined += Wide(*bucket->legacyKeys.GetAt(i));
  }
  additionalKeys->SetValue(joined);
  return true;
}

bool ExistingPassword1Page::TransferDataFromWindow() {
  WizardBucket* bucket = CurrentBucket();
  // Choosing no personal key stores an empty password even if the disabled field still holds text,
  // so the radio button decides and not the field.
  bucket->password = encrypt->GetValue() ? Utf8(key->GetValue()) : CStr("");
  // SplitKeys appends, so without this each pass through the page would add the same keys again.
  bucket->legacyKeys.RemoveAll();
  SplitKeys(Utf8(additionalKeys->GetValue()), bucket->legacyKeys);
  return true;
}

void ExistingPassword1Page::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  // An empty key would be stored just like the choice of no key, so the page refuses it while
  // encryption is selected.
  if (encrypt->GetValue() && key->GetValue().empty()) {
    ErrorBox(this, "No password supplied", "You must enter a password if you wish to enable encryption.\nPlease try again.");
    event.Veto();
  }
}

void ExistingPassword1Page::OnKeyChoiceChanged(wxCommandEvent&) { key->Enable(encrypt->GetValue()); }

// ---- ExistingPassword2Page --------------------------------------------------

wxBEGIN_EVENT_TABLE(ExistingPassword2Page, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ExistingPassword2Page::OnWizardPageChanging)
wxEND_EVENT_TABLE()

ExistingPassword2Page::ExistingPassword2Page(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle ExistingPassword2Page::GetHeaderBitmap() { return WizardPicture("encrypted", 48); }

void ExistingPassword2Page::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "The online disk you selected is encrypted and protected by a password. Enter the password below to access "
      "it. If you have lost or forgotten your password we cannot help you recover it, and you will not be able to "
      "access your files.",
      8, 0, 500));
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password:"));
  // The password rows are created later, in TransferDataToWindow, because the disks that need one
  // are known only when the page is entered. The window scrolls if there are more rows than fit.
  scroller = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL,
                                  "passwordRows");
  scroller->SetScrollRate(5, 5);
  contentSizer_->Add(scroller, 1, wxEXPAND);
}

// Rebuilds one row for each disk that needs a password, so that the rows follow the wizard's
// current bucket list.
bool ExistingPassword2Page::TransferDataToWindow() {
  // The map holds pointers to the fields that the next line destroys, so both are emptied
  // together.
  rows.clear();
  scroller->DestroyChildren();
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(5));
  for (const auto& bucket : wizard_->Buckets()) {
    if (!bucket->BucketNeedsPassword()) continue;
    // Starts with the password the bucket already holds, so that coming back to the page does not
    // lose what was typed.
    auto* field = new wxTextCtrl(scroller, wxID_ANY, Wide(bucket->password), wxDefaultPosition,
                                 FromDIP(wxSize(200, -1)), wxTE_PASSWORD, wxDefaultValidator, "diskPassword");
    grid->Add(field, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticBitmap(scroller, wxID_ANY, WizardPicture("key", 16)), 0, wxALIGN_CENTER_VERTICAL);
    auto* label = new wxBoxSizer(wxHORIZONTAL);
    label->Add(new wxStaticText(scroller, wxID_ANY, "for "), 0, wxALIGN_CENTER_VERTICAL);
    auto* name = new wxStaticText(scroller, wxID_ANY,
                                  Wide(bucket->config != nullptr ? bucket->config->GetDisplayName() : bucket->name));
    SetWizardFont(name, 0, wxFONTWEIGHT_BOLD, 0);
    label->Add(name, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    // The disk's name is the key by which TransferDataFromWindow and OnWizardPageChanging find
    // this field again. The scrolled window owns the field; the map only refers to it.
    rows[static_cast<const char*>(bucket->name)].password = field;
  }
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(grid, 0, wxALL, FromDIP(10));
  // The second argument deletes the sizer of the previous fill.
  scroller->SetSizer(outer, true);
  // Recomputes the scrollable area from the new sizer without changing the size of the window
  // itself.
  scroller->FitInside();
  Layout();
  return true;
}

bool ExistingPassword2Page::TransferDataFromWindow() {
  for (const auto& bucket : wizard_->Buckets()) {
    auto row = rows.find(static_cast<const char*>(bucket->name));
    // Buckets without a row, or that need no password, keep the password they have.
    if (row == rows.end() || !bucket->BucketNeedsPassword()) continue;
    bucket->password = Utf8(row->second.password->GetValue());
  }
  return true;
}

// Goes through all buckets of the wizard: checks the password where one is needed, then configures
// the disk. A wrong password or an exception vetoes the move but does not end the loop, so the
// remaining disks are still tried.
void ExistingPassword2Page::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  ScopedProgress progress("Checking online disk password", "Checking online disk password...", 100, this);
  bool wrongPassword = false;
  for (const auto& bucket : wizard_->Buckets()) {
    progress.Update(50);
    auto row = rows.find(static_cast<const char*>(bucket->name));
    // Null for a disk that has no row on this page; the uses below test for that.
    wxTextCtrl* field = row != rows.end() ? row->second.password : nullptr;
    // A configuration made for the check alone. It is owned here and released before the bucket is
    // configured.
    std::unique_ptr<BucketConfig> prepared(bucket->BuildBucketConfig(nullptr, WizardBucket::kProvisionalMode));
    if (prepared == nullptr) {
      ErrorBox(this, "Error Checking Password",
               "An error occurred while checking the online disk password. (1)  Please contact Orvane Support.");
      event.Veto();
      return;
    }
    try {
      bool correct = true;
      // A disk that needs no password skips the check, keeps correct as true and goes straight on
      // to being configured.
      if (bucket->BucketNeedsPassword()) correct = manager_->CheckBucketPassword(*prepared, bucket->password);
      prepared.reset();
      if (correct) {
        if (bucket->ConfigureExistingBucket(WizardBucket::kProvisionalMode) == 0) {
          ErrorBox(this, "Error Checking Password",
                   "An error occurred while checking the online disk password. (2)  Please contact Orvane Support.");
          event.Veto();
        }
      } else {
        // Only noted here, so that a single message follows the loop however many passwords were
        // wrong. Each wrong field is cleared, which shows the user which disks to enter again.
        wrongPassword = true;
        if (field != nullptr) field->SetValue("");
      }
    } catch (OVException& e) {
      ReportAndShow(e, "ExistingPassword2Page::OnWizardPageChanging",
                    "An error occurred while checking the online disk password. (3) Please contact Orvane Support.");
      if (field != nullptr) field->SetValue("");
      event.Veto();
    }
  }
  if (wrongPassword) {
    ErrorBox(this, "Incorrect Online Disk Password",
             "The password you provided does not match the current online disk password.");
    event.Veto();
  }
}

// ---- NewPasswordPage --------------------------------------------------------

wxBEGIN_EVENT_TABLE(NewPasswordPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, NewPasswordPage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

NewPasswordPage::NewPasswordPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

wxBitmapBundle NewPasswordPage::GetHeaderBitmap() { return WizardPicture("encrypted", 48); }

void NewPasswordPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "Your data will be encrypted using a random, 256-bit encryption key. This encryption key will be protected by "
      "the password you provide below. You are responsible for remembering your password.",
      8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(
      BoldWrapped(this, "If you forget or lose your password you will not be able to retrieve your data.", 600));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "Remember that it may be months or years before you need to restore your data. Be sure to choose a password "
      "that you can remember. We recommend writing it down and keeping it in a secure location.",
      8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "If you prefer to use standard security instead, you can go back and change your selection at this time.", 8,
      0, 640));
  contentSizer_->AddSpacer(FromDIP(20));
  passwordPanel = new BucketPasswordPanel(this, wxID_ANY);
  contentSizer_->Add(passwordPanel, 0, wxEXPAND | wxRIGHT, FromDIP(10));
}

bool NewPasswordPage::TransferDataToWindow() {
  passwordPanel->SetPassword(CurrentBucket()->password, "");
  return true;
}

// When the two entries differ, GetPassword returns false and the bucket keeps its earlier
// password. The transfer still succeeds, because OnWizardPageChanging reports the mismatch with
// its own message.
bool NewPasswordPage::TransferDataFromWindow() {
  CStr password;
  if (passwordPanel->GetPassword(password)) CurrentBucket()->password = password;
  return true;
}

// Creates the disk, the step that CreateBucketPage leaves to this page when high security is
// chosen. A mismatch is tested before an empty entry, so each mistake gets its own message.
void NewPasswordPage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  CStr password;
  if (!passwordPanel->GetPassword(password)) {
    ErrorBox(this, "Password mismatch", "The passwords you entered do not match.");
    event.Veto();
    return;
  }
  if (password.IsEmpty()) {
    ErrorBox(this, "No password supplied", "You must enter a password when creating a high security online disk.");
    event.Veto();
    return;
  }
  // Uses the name that CreateBucketPage stored in the wizard and has already checked. If the disk
  // cannot be created, the user stays here with the password entered.
  if (!CurrentBucket()->CreateNewBucket(wizard_->newBucketName)) event.Veto();
}

// ---- CreateBucketPage -------------------------------------------------------

wxBEGIN_EVENT_TABLE(CreateBucketPage, OVMSetupWizardPage)
  EVT_HYPERLINK(CreateBucketPage::kChangeNameId, CreateBucketPage::OnChangeName)
  EVT_HYPERLINK(CreateBucketPage::kChangeAccountId, CreateBucketPage::OnChangeAmazonAccount)
  EVT_HYPERLINK(CreateBucketPage::kChangeLocationId, CreateBucketPage::OnChangeLocation)
  EVT_HYPERLINK(CreateBucketPage::kChangeTypeId, CreateBucketPage::OnChangeOnlineDiskType)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CreateBucketPage::OnWizardPageChanging)
  EVT_RADIOBUTTON(CreateBucketPage::kHighId, CreateBucketPage::OnSecurityChanged)
  EVT_RADIOBUTTON(CreateBucketPage::kStandardId, CreateBucketPage::OnSecurityChanged)
wxEND_EVENT_TABLE()

CreateBucketPage::CreateBucketPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  // Held as a callable member, so OnChangeOnlineDiskType depends only on its result: the chosen
  // type, or -1 when the dialog is closed without OK.
  chooseOnlineDiskType = [this](int current) {
    BucketTypeSelectionDialog dialog(this, wxID_ANY, "Select Online Type", wxDefaultPosition,
                                     FromDIP(wxSize(450, 400)), wxDEFAULT_DIALOG_STYLE, "dialogBox");
    dialog.SetOnlineDiskType(current);
    return dialog.ShowModal() == wxID_OK ? dialog.GetOnlineDiskType() : -1;
  };
}

CreateBucketPage::~CreateBucketPage() = default;

wxBitmapBundle CreateBucketPage::GetHeaderBitmap() { return WizardPicture("trashcan_empty", 48); }

namespace {

// A label, a bold value and a "Change" link in a row.
wxBoxSizer* ChangeRow(wxWindow* parent, const char* label, wxStaticText*& value, int linkId) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
  value = new wxStaticText(parent, wxID_ANY, "Nimbox");
  SetWizardFont(value, 0, wxFONTWEIGHT_BOLD, 0);
  row->Add(value, 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(parent->FromDIP(5));
  row->Add(new wxHyperLink(parent, linkId, "Change", ""), 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

}  // namespace

// Called from the constructors of the derived pages and not from this class's own. During a base
// constructor a virtual call does not reach a derived override, so IntroText would not give the
// text of the page being built.
void CreateBucketPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(this, wxID_ANY, IntroText(), 8, 0, 600));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(ChangeRow(this, "Online Disk Location: ", locationText, kChangeLocationId));
  contentSizer_->AddSpacer(FromDIP(10));
  accountPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "accountPanel");
  auto* accountSizer = new wxBoxSizer(wxVERTICAL);
  accountSizer->Add(ChangeRow(accountPanel, "Amazon Account: ", accountText, kChangeAccountId));
  accountSizer->AddSpacer(FromDIP(12));
  // A child of accountPanel, so hiding the account row hides the type row as well, while
  // UpdateAccountLabel can still hide the type row alone.
  typePanel = new wxPanel(accountPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "typePanel");
  auto* typeSizer = new wxBoxSizer(wxVERTICAL);
  typeSizer->Add(ChangeRow(typePanel, "Online Disk Type: ", typeText, kChangeTypeId));
  typePanel->SetSizer(typeSizer);
  accountSizer->Add(typePanel);
  accountPanel->SetSizer(accountSizer);
  contentSizer_->Add(accountPanel);
  contentSizer_->AddSpacer(FromDIP(10));
  namePanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "namePanel");
  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  nameRow->Add(new wxStaticText(namePanel, wxID_ANY, "Online Disk Name: "), 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(FromDIP(5));
  name = new wxTextCtrl(namePanel, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(200, -1)), 0,
                        CreateBucketNameValidator(), "diskName");
  // The name starts out locked. EnableName opens it, either through the "Change" link or when the
  // page proposes a name itself.
  name->Disable();
  nameRow->Add(name, 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(FromDIP(5));
  changeName = new wxHyperLink(namePanel, kChangeNameId, "Change", "");
  nameRow->Add(changeName, 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(FromDIP(5));
  nameHint = CreateStaticText(namePanel, wxID_ANY, "Use only lowercase letters (a-z), numbers, and dashes (-).", 8, 0, 0);
  nameHint->Hide();
  nameRow->Add(nameHint, 0, wxALIGN_CENTER_VERTICAL);
  namePanel->SetSizer(nameRow);
  contentSizer_->Add(namePanel, 0, wxEXPAND);
  contentSizer_->AddSpacer(FromDIP(20));
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Online Disk Security");
  wxWindow* parent = box->GetStaticBox();
  auto* standardRow = new wxBoxSizer(wxHORIZONTAL);
  // Starts the radio group that "High" joins below. Standard security is on until the user or a
  // later visit says otherwise.
  standard = new wxRadioButton(parent, kStandardId, "Standard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  standard->SetValue(true);
  standardRow->Add(standard, 0, wxALIGN_CENTER_VERTICAL);
  standardRow->Add(new wxStaticBitmap(parent, wxID_ANY, WizardPicture("encrypted", 16)), 0,
                   wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
  box->Add(standardRow);
  box->Add(CreateStaticText(parent, wxID_ANY,
                            "With standard security, your data is encrypted over the network using SSL. Once "
                            "uploaded, your data is protected by your account password.",
                            0, 0, 500),
           0, wxLEFT | wxRIGHT, FromDIP(20));
  box->AddSpacer(FromDIP(10));
  auto* highRow = new wxBoxSizer(wxHORIZONTAL);
  high = new wxRadioButton(parent, kHighId, "High");
  highRow->Add(high, 0, wxALIGN_CENTER_VERTICAL);
  highRow->Add(new wxStaticBitmap(parent, wxID_ANY, WizardPicture("encrypted", 16)), 0,
               wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
  highRow->Add(new wxStaticBitmap(parent, wxID_ANY, WizardPicture("key", 16)), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(highRow);
  box->Add(CreateStaticText(parent, wxID_ANY,
                            "With high security, your data is encrypted at all times using a personal, secret "
                            "password known only to you.",
                            0, 0, 500),
           0, wxLEFT | wxRIGHT, FromDIP(20));
  box->Add(BoldWrapped(parent, "If you forget or lose your password you will not be able to recover your stored files.",
                       500),
           0, wxLEFT | wxRIGHT, FromDIP(20));
  encryptNames = new wxCheckBox(parent, wxID_ANY, "Encrypt file names in addition to file contents",
                                wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "encryptNames");
  box->Add(encryptNames, 0, wxLEFT | wxTOP, FromDIP(20));
  // The texts and the box keep clear of the frame, which the toolkit draws
  // on the box's own edge.
  box->AddSpacer(FromDIP(5));
  contentSizer_->Add(box, 0, wxRIGHT, FromDIP(10));
}

// Settles where the disk will be stored, proposes a name, loads the personal account if there is
// one, and only then updates the labels, which are drawn from these values.
bool CreateBucketPage::TransferDataToWindow() {
  WizardBucket* bucket = CurrentBucket();
  // Type 3 means that no storage has been settled yet. It is replaced here by 0 for a personal
  // Amazon account, 1 for the managed one or 2 for the vendor's storage, and the block is then
  // skipped on later visits, so a choice made in a dialog is kept.
  if (bucket->accountType == 3) {
    try {
      std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
      if (config != nullptr && config->amazonAccounts.GetCount() > 0) {
        bucket->accountType = 0;
        // A personal account takes precedence over the server's default; the first one in the
        // configuration is used.
        bucket->accessKey = config->amazonAccounts.GetHead()->accessKey.GetValue();
      }
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "CreateBucketPage::TransferDataToWindow");
      throw;
    }
    // Still 3 only if the configuration offered no personal account.
    if (bucket->accountType == 3) {
      // The monitor's default storage: Nimbox when the maker's settings
      // say "nx", else Amazon S3 through the service's account.
      const char* proxy = wizard_->proxyText.IsEmpty() ? nullptr : static_cast<const char*>(wizard_->proxyText);
      ServerSideSettings& settings = ServerSideSettings::Get();
      vendorStorageDisabled = settings.GetSetting("nxdisabled", "0", proxy, -1) == "1";
      bucket->accountType = settings.GetSetting("defaultstorage", "s3", proxy, -1) == "nx" ? 2 : 1;
      // With storage type 2, format 2 becomes 3. UpdateOnlineDiskType treats both as secure, so
      // high security remains available.
      if (bucket->accountType == 2 && bucket->format == 2) bucket->format = 3;
    }
  }
  // A name from an earlier visit is kept, which also avoids proposing a new one over what the user
  // typed.
  if (!wizard_->newBucketName.IsEmpty()) {
    name->SetValue(Wide(wizard_->newBucketName));
  } else if (wizard_->FindExistingBuckets(nullptr)) {
    const std::string base = static_cast<const char*>(wizard_->GetDefaultBucketName());
    FoundBucketInfoList* found = wizard_->FoundBuckets();
    std::string proposed;
    // Tries base1, base2 and so on until no found disk has the name. With disk1 and DISK2 present
    // and the base "disk", the result is disk3, since case is ignored. The list is finite, so a
    // free number is reached after at most one more try than there are disks.
    for (int n = 1;; ++n) {
      proposed = base + std::to_string(n);
      bool taken = false;
      for (FoundBucketInfo* info = found->GetFirst(); info != nullptr; info = found->GetNext(info)) {
        if (EqualsIgnoringCase(info->displayName, proposed.c_str())) {
          taken = true;
          // The inner loop is left early, so the iteration is closed by hand before the next
          // number starts the list again.
          found->EndIteration();
          break;
        }
      }
      if (!taken) break;
    }
    name->SetValue(Wide(proposed.c_str()));
    EnableName();
  } else {
    // Without a list of disks no number can be checked, so the plain default name is shown.
    name->SetValue(Wide(wizard_->GetDefaultBucketName()));
  }
  encryptNames->SetValue(bucket->encryptFilenames);
  // Loads the account once. When amazonAccount is already set, from an earlier visit or from the
  // account dialog, it is left alone.
  if (bucket->accountType == 0 && amazonAccount == nullptr && !bucket->accessKey.IsEmpty()) {
    try {
      std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
      auto& list = config->amazonAccounts;
      for (ConfigAmazonAccount* stored = list.GetFirst(); stored != nullptr; stored = list.GetNext(stored)) {
        if (stored->accessKey.GetValue() == bucket->accessKey) {
          // The page keeps its own copy, because the list belongs to config, which is destroyed at
          // the end of this block.
          amazonAccount = std::make_unique<ConfigAmazonAccount>(*stored, true);
          list.EndIteration();
          break;
        }
      }
    } catch (OVException& e) {
      ReportAndShow(e, "CreateBucketPage::TransferDataToWindow", "Error obtaining account information");
    }
  }
  UpdateLocationLabel();
  UpdateOnlineDiskType();
  namePanel->Show();
  // File names can be encrypted only with high security, so the box follows that button.
  encryptNames->Enable(high->GetValue());
  Layout();
  return true;
}

// Stores the name and the security choice. OnWizardPageChanging reads both from the wizard and the
// bucket, and passwordProtect decides which page creates the disk.
bool CreateBucketPage::TransferDataFromWindow() {
  wizard_->newBucketName = Utf8(name->GetValue());
  WizardBucket* bucket = CurrentBucket();
  bucket->encryptFilenames = encryptNames->GetValue();
  bucket->passwordProtect = high->GetValue();
  wizard_->createNewBucket = true;
  return true;
}

// A null amazonAccount stands for the managed account. The disk type can be changed only with a
// personal account, so its row is hidden otherwise.
void CreateBucketPage::UpdateAccountLabel() {
  accountText->SetLabel(amazonAccount != nullptr ? Wide(amazonAccount->nickname.GetValue())
                                                 : wxString("Orvane Managed Account"));
  // The font is applied again after each new label because the control's size is taken along with
  // it; a longer text could otherwise be cut off.
  SetWizardFont(accountText, 0, wxFONTWEIGHT_BOLD, 0);
  typePanel->Show(amazonAccount != nullptr);
  accountPanel->Layout();
  Layout();
  Refresh();
}

// Location 0 is the United States and any other value Europe, so type 1 with location 1 reads
// "Amazon S3 in Europe".
void CreateBucketPage::UpdateLocationLabel() {
  UpdateAccountLabel();
  WizardBucket* bucket = CurrentBucket();
  // Storage type 2 uses no Amazon account, so the whole account row goes, and the type row inside
  // it.
  accountPanel->Show(bucket->accountType != 2);
  if (bucket->accountType == 0 || bucket->accountType == 1) {
    locationText->SetLabel(wxString("Amazon S3 in ") + (bucket->location == 0 ? "the United States" : "Europe"));
  } else if (bucket->accountType == 2) {
    locationText->SetLabel("Quintrel Nimbox");
  }
  SetWizardFont(locationText, 0, wxFONTWEIGHT_BOLD, 0);
  Layout();
}

// Brings the name rules and the security choices into line with the format. It has to run after
// each change of format, as its callers do.
void CreateBucketPage::UpdateOnlineDiskType() {
  WizardBucket* bucket = CurrentBucket();
  typeText->SetLabel(bucket->format == 0 ? "Compatible" : "Orvane");
  SetWizardFont(typeText, 0, wxFONTWEIGHT_BOLD, 0);
  if (bucket->format != 0) {
    name->SetValidator(CreateBucketNameValidator());
    // The hint is about typing a name, so it appears only while the field can be edited.
    if (name->IsEnabled()) nameHint->Show();
  } else {
    // Format 0 has no high security. Standard is selected before "High" is disabled below, so that
    // a disabled button is not left as the choice.
    standard->SetValue(true);
    name->SetValidator(wxDefaultValidator);
    nameHint->Hide();
  }
  const bool secure = bucket->format == 2 || bucket->format == 3;
  high->Enable(secure);
  encryptNames->Enable(secure && high->GetValue());
  namePanel->Layout();
  Layout();
}

// Unlocks the name field. The link has done its work and gives its place to the hint about allowed
// characters.
void CreateBucketPage::EnableName() {
  name->Enable();
  changeName->Hide();
  nameHint->Show();
  namePanel->Layout();
}

void CreateBucketPage::OnChangeName(wxHyperlinkEvent&) { EnableName(); }

void CreateBucketPage::OnSecurityChanged(wxCommandEvent&) { encryptNames->Enable(high->GetValue()); }

// The page's own account changes last, after the configuration has been stored, so Cancel or an
// error leaves the earlier account in use.
void CreateBucketPage::OnChangeAmazonAccount(wxHyperlinkEvent&) {
  AmazonAccountDialog dialog(this, wxID_ANY, "Select Amazon Account",
                             amazonAccount != nullptr ? Wide(amazonAccount->nickname.GetValue()) : wxString(),
                             manager_);
  if (dialog.ShowModal() != wxID_OK) return;
  // Taken before the dialog's accounts move into the configuration.
  std::unique_ptr<ConfigAmazonAccount> chosen;
  // With no account selected, chosen stays null, which further down means the managed account.
  if (ConfigAmazonAccount* selected = dialog.GetSelectedAccount()) {
    chosen = std::make_unique<ConfigAmazonAccount>(*selected, true);
  }
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    dialog.MoveAccountsTo(*config);
    // The manager is reconfigured only if the dialog brought a change. The configuration is moved
    // away, so it must not be used after this.
    if (config->IsModified()) manager_->Reconfigure(std::move(config));
  } catch (OVException& e) {
    ReportAndShow(e, "CreateBucketPage::OnChangeAmazonAccount", "Error adding Amazon accounts to configuration");
    return;
  }
  amazonAccount = std::move(chosen);
  WizardBucket* bucket = CurrentBucket();
  bucket->accountType = amazonAccount != nullptr ? 0 : 1;
  bucket->accessKey = amazonAccount != nullptr ? amazonAccount->accessKey.GetValue() : CStr("");
  // The disks found so far belong to the earlier choice of account. They are dropped and searched
  // for again, so that the test for an existing name uses the new list.
  wizard_->ClearFoundBuckets();
  wizard_->FindExistingBuckets(nullptr);
  UpdateAccountLabel();
  Layout();
}

// Location, storage and format come back from one dialog, so both update methods run: the first
// for the storage and account rows, the second for the format, name rules and security choices.
void CreateBucketPage::OnChangeLocation(wxHyperlinkEvent&) {
  WizardBucket* bucket = CurrentBucket();
  AccountTypeLocationSelectionDialog dialog(this, wxID_ANY, "Select Location", amazonAccount != nullptr ? 0 : 1,
                                            bucket->accountType, bucket->location, bucket->format,
                                            vendorStorageDisabled, wizard_->proxyText);
  if (dialog.ShowModal() != wxID_OK) return;
  bucket->accountType = dialog.GetAccountType();
  bucket->location = dialog.GetLocation();
  bucket->format = dialog.GetOnlineDiskType();
  UpdateLocationLabel();
  UpdateOnlineDiskType();
}

void CreateBucketPage::OnChangeOnlineDiskType(wxHyperlinkEvent&) {
  const int chosen = chooseOnlineDiskType(CurrentBucket()->format);
  // A negative result means that the user cancelled, and the format stays as it is.
  if (chosen < 0) return;
  CurrentBucket()->format = chosen;
  UpdateOnlineDiskType();
}

// Applies the rules in order, and the first one broken supplies the message. Format 0 has its own
// table and every other format uses the first one. Examples for the first table: "ab" is too
// short, "my_disk" has a character that is not allowed, and "disk-" passes two rules but fails on
// the last dash.
bool CreateBucketPage::ValidateOnlineDiskName(const std::string& text, int type, std::string& message) {
  // The rules as regular expressions; the brackets of the character rules
  // name the backslash nowhere, so a backslash is refused by them.
  struct Rule {
    const char* pattern;
    bool mustMatch;
    const char* message;
  };
  static const Rule kOrvane[] = {
      {"^.{3,}", true, "Online disk names must be at least 3 letters long"},
      {"^[a-z0-9-]{3,}$", true, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"^.*[^-]$", true, "Online disk names cannot end in a dash (-)"},
  };
  static const Rule kCompatible[] = {
      {"^.{3,63}$", true, "Online disk names must be between 3 and 63 letters long."},
      {"^[a-z0-9.-]*$", true,
       "Online disk names must contain only lowercase letters, numbers, periods (.), and dashes (-)."},
      {"^[a-z0-9].*", true, "Online disk names must begin with a letter or number."},
      {"^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$", false,
       "Online disk names must not resemble an IP address."},
      {"[a-z0-9]$", true, "Online disk names must end with a lowercase letter or number."},
      {"^[a-z0-9]*([a-z0-9]+[.-])*[a-z0-9]+$", true,
       "Dashes and periods must not appear in succession in online disk names."},
  };
  // The name is matched as bytes: a multi-byte letter is more than one
  // character and never one of the admitted ones.
  const Rule* begin = type == 0 ? std::begin(kCompatible) : std::begin(kOrvane);
  const Rule* end = type == 0 ? std::end(kCompatible) : std::end(kOrvane);
  for (const Rule* rule = begin; rule != end; ++rule) {
    // regex_search accepts a match anywhere in the text, so each pattern carries the anchors it
    // needs.
    const bool matches = std::regex_search(text, std::regex(rule->pattern, std::regex::extended));
    if (matches != rule->mustMatch) {
      message = rule->message;
      return false;
    }
  }
  // Cleared on success, so that a message from an earlier call does not remain with the caller.
  message.clear();
  return true;
}

// Checks the name, asks for confirmation, looks for a disk of the same name, then creates the
// disk. The checks come before the creation because the disk cannot be renamed afterwards.
void CreateBucketPage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  WizardBucket* bucket = CurrentBucket();
  std::string message;
  if (!ValidateOnlineDiskName(static_cast<const char*>(wizard_->newBucketName), bucket->format, message)) {
    ErrorBox(this, "Invalid Online Disk Name", message.c_str());
    event.Veto();
    return;
  }
  if (wxMessageBox("Orvane is about to create your new online disk.  You will not be able to rename this disk, but "
                   "you can delete it at a later time.  Are you sure you want to continue?",
                   "Creating New Online Disk", wxYES_NO | wxICON_QUESTION, wizard_) != wxYES) {
    event.Veto();
    return;
  }
  ScopedProgress progress("Creating New Online Disk", "Creating New Online Disk", 100, this);
  progress.Update(10);
  if (wizard_->FindExistingBuckets(nullptr)) {
    FoundBucketInfoList* found = wizard_->FoundBuckets();
    for (FoundBucketInfo* info = found->GetFirst(); info != nullptr; info = found->GetNext(info)) {
      // Name and access key must both agree, so a disk of the same name under a different access
      // key does not count as a clash.
      if (info->displayName == wizard_->newBucketName && info->accessKey == bucket->accessKey) {
        found->EndIteration();
        progress.Close();
        ErrorBox(this, "Online Disk Exists", "The online disk name you have chosen already exists.");
        event.Veto();
        return;
      }
    }
  }
  if (bucket->accountType == 0) {
    if (amazonAccount == nullptr) OV_THROW(xAssertFailed, "amazonAccount != NULL");
    bucket->accessKey = amazonAccount->accessKey.GetValue();
  }
  // With password protection nothing is created yet; NewPasswordPage does that after the password
  // has been entered.
  if (!bucket->passwordProtect && !bucket->CreateNewBucket(wizard_->newBucketName)) event.Veto();
}

CreateBucketPageSetup::CreateBucketPageSetup(OVMSetupWizard* wizard, WizardManager* manager)
    : CreateBucketPage(wizard, manager) {
  // Called here, in the derived constructor, so that CreateControls gets this class's IntroText.
  CreateControls();
}

const char* CreateBucketPageSetup::IntroText() const {
  return "Your storage space is divided into multiple online disks. We'll create one disk now to get you started. "
         "Most users will only need a single disk, even if using Orvane on multiple computers. However you can "
         "create more later if needed.";
}

CreateBucketPageAddBucket::CreateBucketPageAddBucket(OVMSetupWizard* wizard, WizardManager* manager)
    : CreateBucketPage(wizard, manager) {
  // As in CreateBucketPageSetup, the controls are built only once IntroText resolves to this
  // class.
  CreateControls();
}

const char* CreateBucketPageAddBucket::IntroText() const {
  return "Your online storage space is divided into multiple online disks. Most users only need a single disk but "
         "you can create as many as you like.";
}

// ---- BucketTypeSelectionDialog ----------------------------------------------

BucketTypeSelectionDialog::BucketTypeSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                     const wxPoint& position, const wxSize& size, long style,
                                                     const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(CreateStaticText(this, wxID_ANY,
                              "Orvane supports two different types of Amazon S3 online disks. Orvane online disks "
                              "are the default and are the best option for most users. Please see the details below "
                              "for the differences between the online disk types. ",
                              8, 0, 400));
  // Makes one row per point, with a green picture for true and an orange one for false, in a grid
  // of two columns.
  auto bullets = [this](std::initializer_list<std::pair<bool, const char*>> rows) {
    auto* grid = new wxFlexGridSizer(2, FromDIP(5), FromDIP(5));
    for (const auto& [green, text] : rows) {
      grid->Add(new wxStaticBitmap(this, wxID_ANY, WizardPicture(green ? "bullet_green" : "bullet_orange", 16)), 0,
                wxALIGN_CENTER_VERTICAL);
      grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
    }
    return grid;
  };
  inner->AddSpacer(FromDIP(10));
  orvane = new wxRadioButton(this, wxID_ANY, "Orvane", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  inner->Add(orvane);
  inner->Add(bullets({{true, "Instant file / directory renaming"},
                      {true, "Instant previous version archiving"},
                      {true, "Preserves file modification times"},
                      {true, "Full encryption support"}}),
             0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(5));
  // Replaces the border of 5 given in Add for the grid just added. The flags stay, so the 20
  // applies to the left, top and bottom.
  inner->GetItem(inner->GetItemCount() - 1)->SetBorder(FromDIP(20));
  compatible = new wxRadioButton(this, wxID_ANY, "Compatible");
  inner->Add(compatible);
  inner->Add(bullets({{true, "Compatible with other Amazon S3 applications"},
                      {true, "Suitable for web content hosting"},
                      {false, "Requires globally unique disk name"},
                      {false, "Only encrypts data on the network (SSL)"}}),
             0, wxLEFT | wxTOP, FromDIP(20));
  inner->AddSpacer(FromDIP(20));
  inner->Add(new wxHyperLink(this, wxID_ANY, "Click here for more details on the online disk types",
                             RedirectUrl("buckettypes")));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  inner->Add(buttons, 0, wxALIGN_RIGHT);
  top->Add(inner, 1, wxEXPAND | wxALL, FromDIP(8));
  // A group always has one button on: this hidden one stands for "neither".
  neither_ = new wxRadioButton(this, wxID_ANY, "");
  neither_->Hide();
  SetSizer(top);
  // Fit sizes the dialog to its contents, so it comes after SetSizer; Centre then works with the
  // final size.
  Fit();
  Centre();
  neither_->SetValue(true);
}

// Shows types 2 and 0 on their buttons. Another value, such as 3, turns on the hidden button,
// which switches both visible ones off.
void BucketTypeSelectionDialog::SetOnlineDiskType(int type) {
  if (type == 2) {
    orvane->SetValue(true);
  } else if (type == 0) {
    compatible->SetValue(true);
  } else {
    neither_->SetValue(true);
  }
}

int BucketTypeSelectionDialog::GetOnlineDiskType() const { return orvane->GetValue() ? 2 : 0; }
