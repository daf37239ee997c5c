/*
 * Puts the Encryption page of a disk on screen and carries its edits to the configuration copy or
 * to the service. RegisterEncryptionPanels installs a factory that the dialog runs when an
 * Encryption item is selected, and the factory picks the page from the disk's format and stored
 * key. The 1.0 page edits the copy through its two transfer methods. The 2.0 pages work by buttons
 * instead: they call ChangeBucketPassword on the manager first and StoreChangedPassword after it,
 * which sends the copy. When the resulting configuration reaches the dialog, the tree is rebuilt
 * and the factory runs again, so enabling or disabling encryption also changes the page shown.
 */
#include "monitor/configure/EncryptionPanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberStringArray.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/wizards/DiskPages.h"

namespace {

// The controls hold wxString and the configuration takes UTF-8. Text crosses through this pair in
// both directions, so a key with accented letters comes back from the page as the same bytes it
// was loaded from.
wxString EncryptionText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }
CStr EncryptionUtf8(const wxString& text) { return CStr(text.utf8_str()); }

// The icon pack comes first; a null result means it has no picture of that name, and the desktop
// theme's password picture stands in.
wxBitmapBundle EncryptedBitmap() {
  if (const char* svg = FindIconPackSvg("encrypted")) return wxBitmapBundle::FromSVG(svg, wxSize(48, 48));
  return wxArtProvider::GetBitmapBundle("dialog-password", wxART_OTHER, wxSize(48, 48));
}

// The level is compared with g_debugLevel: a call with 3 writes nothing while g_debugLevel is 2.
// The lock is held until the report is written. This concerns the log alone, so callers show the
// message to the user separately.
void LogError(int level, OVException& e, const char* text) {
  if (g_debugLevel >= level) {
    TDebugLogLock lock;
    ReportError(2, &e, "%s", text);
  }
}

// One of the two transport codes anywhere in the exception is enough. StoreChangedPassword ends
// the dialog on such a failure, whereas after other failures the dialog stays open and the user
// can press OK to send again.
bool IsEncryptionTransportLoss(const OVException& e) {
  return e.FindCode(xServiceTransport) != nullptr || e.FindCode(xGatewayTransport) != nullptr;
}

void ErrorBox(wxWindow* parent, const char* caption, const char* text) {
  wxMessageBox(text, caption, wxOK | wxICON_ERROR, parent);
}

// The link both 2.0 pages carry: it raises the hyperlink event only.
wxHyperlinkCtrl* LegacyKeysLink(wxWindow* parent, int id) {
  // The address is empty because there is no page to open. The pages' handlers do not call Skip,
  // so wxWidgets treats the click as handled and does not go on to start a browser.
  auto* link = new wxHyperlinkCtrl(parent, id, "Manage decryption keys for upgraded Orvane 1.0 online disks", "",
                                   wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "legacyKeys");
  return link;
}

// The query is appended as it stands, without URL encoding, so callers must pass text that is
// already valid in a query string.
std::string HelpLink(const char* query) { return GetConfigureSettings().helpHost + "/redir.ashx?urlindex=" + query; }

constexpr const char kNotStored[] =
    "The online disk password was changed, but the configuration could not be updated with the new password. Click "
    "OK in the configuration window to send it again; until then Orvane may ask for the new password.";

}  // namespace

wxBitmapBundle EncryptionCompatPanel::GetBitmap() { return EncryptedBitmap(); }
wxBitmapBundle EncryptionOV10Panel::GetBitmap() { return EncryptedBitmap(); }
wxBitmapBundle EncryptionOV20Panel::GetBitmap() { return EncryptedBitmap(); }
wxBitmapBundle EncryptionOV20DisabledPanel::GetBitmap() { return EncryptedBitmap(); }

// Call this after the service has accepted the password, not before: it makes the copy agree with
// a change that has already happened and has no way to take that change back. An empty password is
// a valid argument and records that encryption is off.
bool StoreChangedPassword(OVMConfigurePanel* page, const CStr& password) {
  OVMConfigureDialog* dialog = page->dialog;
  BucketConfig* bucket = page->bucketConfig;
  bucket->encryptionKey.SetValue(password);
  const int bucketID = bucket->bucketID.GetValue();
  try {
    // The kind and disk id passed here become the dialog's pending selection. When the new
    // configuration arrives and the tree is rebuilt, this disk's Encryption item is selected
    // again, and a new page is made for the key just stored.
    dialog->PersistConfigChanges(tkEncryption, bucketID, 0);
  } catch (OVException& e) {
    // The service holds the new password already: the copy keeps it marked
    // as changed, so that the next send (OK) hands it over.
    e.AddContext(__FILE__, __LINE__, "StoreChangedPassword");
    LogError(2, e, kNotStored);
    ShowExceptionMessage(2, e, kNotStored);
    if (IsEncryptionTransportLoss(e)) {
      // The flag is set before the dialog ends, so that OnConfigurationChanged ignores a
      // configuration that arrives while the dialog is going away.
      dialog->closing = true;
      dialog->EndDialog(wxID_CANCEL);
    }
    return false;
  }
  // The callback is optional and is tested before the call; without it the new configuration
  // simply arrives at the usual pace.
  if (GetConfigureSettings().requestFastEventPolling) GetConfigureSettings().requestFastEventPolling();
  return true;
}

// ---- 1.0 disks -----------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(EncryptionOV10Panel, SettingsPanel)
  EVT_BUTTON(EncryptionOV10Panel::kVerifyId, EncryptionOV10Panel::OnVerifySecretKey)
  EVT_RADIOBUTTON(EncryptionOV10Panel::kEncryptId, EncryptionOV10Panel::OnEncryptionChoice)
  EVT_RADIOBUTTON(EncryptionOV10Panel::kPlainId, EncryptionOV10Panel::OnEncryptionChoice)
wxEND_EVENT_TABLE()

void EncryptionOV10Panel::CreateControls() {
  // Builds two panels that take turns in the same place: the secret key prompt, and the settings,
  // which stay hidden until OnVerifySecretKey swaps them. Both exist from the start, so the
  // transfer methods can use the setting controls whether or not the key has been entered.
  SettingsPanel::CreateControls();
  const int gap = FromDIP(5);

  verifyPanel = new wxPanel(this, wxID_ANY);
  auto* verify = new wxBoxSizer(wxVERTICAL);
  auto* prompt = new wxStaticText(verifyPanel, wxID_ANY,
                                  "For security purposes, re-enter your Secret Access Key to view or edit encryption "
                                  "settings:");
  prompt->Wrap(FromDIP(430));
  verify->Add(prompt, 0, wxBOTTOM, gap);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  secretKey = new wxTextCtrl(verifyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                             wxDefaultValidator, "secretKey");
  row->Add(secretKey, 1, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(gap);
  row->Add(new wxButton(verifyPanel, kVerifyId, "Verify"), 0);
  verify->Add(row, 0, wxEXPAND);
  verify->Add(new wxHyperLink(verifyPanel, wxID_ANY, "Retrieve your Secret Access Key from the Amazon site",
                              wxString::FromUTF8(HelpLink("2"))),
              0, wxTOP, gap);
  verifyPanel->SetSizer(verify);
  contentSizer->Add(verifyPanel, 0, wxEXPAND);

  settingsPanel = new wxPanel(this, wxID_ANY);
  auto* settings = new wxBoxSizer(wxVERTICAL);
  // wxRB_GROUP starts the group here and the next button leaves the style out, which makes the two
  // exclude each other. The creation order therefore matters: a radio button placed before this
  // one would not belong to the pair.
  plain = new wxRadioButton(settingsPanel, kPlainId, "Do not encrypt my files before uploading", wxDefaultPosition,
                            wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "plain");
  settings->Add(plain, 0, wxBOTTOM, gap);
  encrypt = new wxRadioButton(settingsPanel, kEncryptId, "Encrypt my files using a personal key", wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "encrypt");
  settings->Add(encrypt, 0, wxBOTTOM, gap);
  keyPanel = new wxPanel(settingsPanel, wxID_ANY);
  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  keyRow->Add(new wxStaticText(keyPanel, wxID_ANY, "Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL);
  keyRow->AddSpacer(gap);
  key = new wxTextCtrl(keyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD, wxDefaultValidator,
                       "personalKey");
  keyRow->Add(key, 1, wxALIGN_CENTER_VERTICAL);
  keyPanel->SetSizer(keyRow);
  settings->Add(keyPanel, 0, wxEXPAND | wxLEFT, FromDIP(20));
  settings->AddSpacer(FromDIP(10));

  auto* box = new wxStaticBoxSizer(wxVERTICAL, settingsPanel, "Previous Encryption Keys");
  box->SetMinSize(wxSize(-1, FromDIP(200)));
  wxWindow* boxWindow = box->GetStaticBox();
  auto* note = new wxStaticText(boxWindow, wxID_ANY,
                                "If you ever change your encryption key, you need to keep a list of the previous keys "
                                "you have used so that files encrypted using those keys can still be accessed. Add "
                                "any previous encryption keys to the list below, one per line.");
  note->Wrap(FromDIP(400));
  box->Add(note, 0, wxALL, gap);
  // wxHSCROLL turns off line wrapping, so a long key stays on one visible line and a line on
  // screen matches one key. The text is readable here, unlike in the password fields, and shows
  // after verification.
  previousKeys = new wxTextCtrl(boxWindow, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxHSCROLL, wxDefaultValidator, "previousKeys");
  box->Add(previousKeys, 1, wxEXPAND | wxLEFT | wxRIGHT, gap);
  box->Add(new wxHyperLink(boxWindow, wxID_ANY, "Important note for users of Orvane prior to November 2007",
                           wxString::FromUTF8(HelpLink("awsencryptionkeynotice"))),
           0, wxALL, gap);
  settings->Add(box, 1, wxEXPAND);
  settingsPanel->SetSizer(settings);
  contentSizer->Add(settingsPanel, 1, wxEXPAND);
  // Sizers give no room to hidden windows, so the prompt has the page to itself until the panel is
  // shown and laid out again.
  settingsPanel->Hide();
}

// Fills the controls even while they are hidden. TransferDataFromWindow does not look at
// verified_, so leaving the page without entering the secret key writes back what was loaded here.
// Were the loading skipped until verification, such a visit would store an empty key and an empty
// list of earlier keys.
bool EncryptionOV10Panel::TransferDataToWindow() {
  const bool encrypted = !bucketConfig->encryptionKey.GetValue().IsEmpty();
  (encrypted ? encrypt : plain)->SetValue(true);
  key->ChangeValue(EncryptionText(bucketConfig->encryptionKey.GetValue()));
  wxString keys;
  const TamberStringArray& stored = bucketConfig->decryptionKeys.GetValue();
  for (int i = 0; i < stored.GetCount(); ++i) {
    // The line break goes between keys and not after the last: two stored keys "a" and "b" become
    // "a", a break and "b". SplitKeys takes the same form apart again in TransferDataFromWindow.
    if (i > 0) keys += "\n";
    keys += EncryptionText(*stored.GetAt(i));
  }
  previousKeys->ChangeValue(keys);
  // Setting a radio button from code raises no event, so OnEncryptionChoice does not run and the
  // key row has to be brought in line here.
  keyPanel->Enable(encrypt->GetValue());
  return true;
}

bool EncryptionOV10Panel::TransferDataFromWindow() {
  // Choosing no encryption stores an empty key even if text is still in the disabled key box. An
  // empty key is the configuration's sign for an unencrypted disk, and TransferDataToWindow reads
  // it that way.
  bucketConfig->encryptionKey.SetValue(encrypt->GetValue() ? EncryptionUtf8(key->GetValue()) : CStr());
  // Every line is a key of its own, as the setup wizard reads them: a cap
  // that folded the rest into one entry would make a key nothing was
  // encrypted with.
  TamberStringArray keys(8, 50);
  ExistingPassword1Page::SplitKeys(EncryptionUtf8(previousKeys->GetValue()), keys);
  bucketConfig->decryptionKeys.SetValue(keys);
  return true;
}

void EncryptionOV10Panel::OnVerifySecretKey(wxCommandEvent&) {
  // Spaces and line ends around the entry are removed first, since a pasted key often brings them
  // along. The comparison itself is exact and is made against the secret key in the configuration
  // copy, without a call to the service.
  const wxString entered = secretKey->GetValue().Strip(wxString::both);
  if (EncryptionUtf8(entered) == bucketConfig->GetSecretKey()) {
    // The flag belongs to this page object. Selecting another item and coming back builds a new
    // page, which asks for the secret key again.
    verified_ = true;
    verifyPanel->Hide();
    settingsPanel->Show();
    Layout();
    // The settings are taller than the prompt they replace, so the area around the page is laid
    // out too and not just the page.
    if (GetParent() != nullptr) GetParent()->Layout();
  } else {
    ErrorBox(this, "Failed to verify secret key", "The key you entered was not correct");
  }
}

void EncryptionOV10Panel::OnEncryptionChoice(wxCommandEvent&) { keyPanel->Enable(encrypt->GetValue()); }

// ---- 2.0 disks with a password -------------------------------------------------------------

wxBEGIN_EVENT_TABLE(EncryptionOV20Panel, SettingsPanel)
  EVT_HYPERLINK(EncryptionOV20Panel::kLegacyKeysId, EncryptionOV20Panel::OnManageLegacyKeys)
  EVT_BUTTON(EncryptionOV20Panel::kChangeId, EncryptionOV20Panel::OnChangePassword)
  EVT_TEXT(EncryptionOV20Panel::kOldId, EncryptionOV20Panel::OnPasswordText)
  EVT_TEXT(EncryptionOV20Panel::kNewId, EncryptionOV20Panel::OnPasswordText)
  EVT_TEXT(EncryptionOV20Panel::kConfirmId, EncryptionOV20Panel::OnPasswordText)
  EVT_BUTTON(EncryptionOV20Panel::kDisableId, EncryptionOV20Panel::OnDisableEncryption)
wxEND_EVENT_TABLE()

void EncryptionOV20Panel::CreateControls() {
  SettingsPanel::CreateControls();
  const int gap = FromDIP(5);

  auto* change = new wxStaticBoxSizer(wxVERTICAL, this, "Change Online Disk Password");
  change->SetMinSize(wxSize(FromDIP(400), -1));
  wxWindow* changeBox = change->GetStaticBox();
  auto* grid = new wxFlexGridSizer(2, gap, gap);
  grid->AddGrowableCol(1);
  // Adds one label and one password box as a row of the two-column grid. The id matters: the event
  // table sends text changes of the three ids to OnPasswordText, which keeps the button's state.
  auto field = [&](const char* label, int id, const char* name) {
    grid->Add(new wxStaticText(changeBox, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    auto* text = new wxTextCtrl(changeBox, id, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                wxDefaultValidator, name);
    grid->Add(text, 1, wxEXPAND);
    return text;
  };
  oldPassword = field("Old Online Disk Password:", kOldId, "oldPassword");
  newPassword = field("New Online Disk Password:", kNewId, "newPassword");
  confirmPassword = field("Confirm Password:", kConfirmId, "confirmPassword");
  change->Add(grid, 0, wxEXPAND | wxALL, gap);
  changeButton = new wxButton(changeBox, kChangeId, "Change Password");
  // The fields start empty, so the button starts disabled; OnPasswordText enables it once the
  // three entries fit together.
  changeButton->Disable();
  change->Add(changeButton, 0, wxALIGN_RIGHT | wxALL, gap);
  contentSizer->Add(change, 0, wxEXPAND);
  contentSizer->AddSpacer(FromDIP(10));

  auto* disable = new wxStaticBoxSizer(wxVERTICAL, this, "Disable Encryption");
  wxWindow* disableBox = disable->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  wxBitmapBundle icon;
  if (const char* svg = FindIconPackSvg("kgpg_show32")) {
    icon = wxBitmapBundle::FromSVG(svg, wxSize(32, 32));
  } else {
    icon = wxArtProvider::GetBitmapBundle("dialog-warning", wxART_OTHER, wxSize(32, 32));
  }
  row->Add(new wxStaticBitmap(disableBox, wxID_ANY, icon), 0, wxALL, gap);
  auto* text = new wxStaticText(disableBox, wxID_ANY,
                                "If you disable encryption, any new files you upload will not be stored encrypted. "
                                "Any existing encrypted files will still be encrypted, however the encryption key "
                                "will be stored with the files so that they can be accessed without your online disk "
                                "password.");
  text->Wrap(FromDIP(430));
  row->Add(text, 1, wxALL, gap);
  disable->Add(row, 0, wxEXPAND);
  disableButton = new wxButton(disableBox, kDisableId, "Disable Encryption");
  disable->Add(disableButton, 0, wxALIGN_RIGHT | wxALL, gap);
  contentSizer->Add(disable, 0, wxEXPAND);
  contentSizer->AddSpacer(FromDIP(10));
  contentSizer->Add(LegacyKeysLink(this, kLegacyKeysId), 0);
}

// Runs on each change in one of the three boxes. With "old" as the old password, "new1" as the new
// one and "new" as its confirmation the button stays off; typing the last "1" turns it on. Whether
// the old password is right is left for the service to decide.
void EncryptionOV20Panel::OnPasswordText(wxCommandEvent&) {
  const wxString fresh = newPassword->GetValue();
  changeButton->Enable(!oldPassword->IsEmpty() && !fresh.empty() && !confirmPassword->IsEmpty() &&
                       fresh == confirmPassword->GetValue());
}

// The service is asked first and the copy is touched afterwards. A wrong old password or an
// exception therefore returns with encryptionKey unchanged, and the configuration goes on holding
// the password that the disk still accepts.
void EncryptionOV20Panel::OnChangePassword(wxCommandEvent&) {
  if (newPassword->GetValue() != confirmPassword->GetValue()) {
    ErrorBox(this, "Error", "New passwords do not match.");
    return;
  }
  const CStr old = EncryptionUtf8(oldPassword->GetValue());
  const CStr fresh = EncryptionUtf8(newPassword->GetValue());
  try {
    // A false result means that the old password was refused, while other failures come as
    // exceptions. The last argument is the list of legacy keys to add, which ManageLegacyKeys
    // fills; a password change passes none.
    if (!dialog->manager->ChangeBucketPassword(bucketConfig->bucketID.GetValue(), old, fresh, false, nullptr)) {
      ErrorBox(this, "Password Not Changed", "Old password is incorrect.");
      return;
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "EncryptionOV20Panel::OnChangePassword");
    LogError(3, e, "An error occurred while changing the onine disk password");
    ShowExceptionMessage(2, e, "An error occurred while changing the onine disk password");
    return;
  }
  // Only a password the configuration holds too counts as changed.
  if (!StoreChangedPassword(this, fresh)) return;
  wxMessageBox("Password successfully changed.", "Password Changed", wxOK | wxICON_INFORMATION, this);
}

// The old password comes from the configuration copy and not from the text boxes, so the user need
// not type it to disable encryption.
void EncryptionOV20Panel::OnDisableEncryption(wxCommandEvent&) {
  try {
    // An empty new password takes the protection off the key file; an
    // absent one would keep it (the call only adding keys), and the
    // configuration's empty key would then no longer open the disk.
    if (!dialog->manager->ChangeBucketPassword(bucketConfig->bucketID.GetValue(),
                                               bucketConfig->encryptionKey.GetValue(), "", false, nullptr)) {
      ErrorBox(this, "Failed to Disable Encryption", "Unable to disable encryption..");
      return;
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "EncryptionOV20Panel::OnDisableEncryption");
    LogError(3, e, "An error occurred while disabling encryption.");
    ShowExceptionMessage(2, e, "An error occurred while disabling encryption.");
    return;
  }
  // The empty key makes the factory choose the page for disks without a password the next time it
  // runs. No success message is shown here; the change of page tells the user.
  StoreChangedPassword(this, CStr());
}

void EncryptionOV20Panel::OnManageLegacyKeys(wxHyperlinkEvent&) { dialog->ManageLegacyKeys(bucketConfig); }

// ---- 2.0 disks without a password ----------------------------------------------------------

wxBEGIN_EVENT_TABLE(EncryptionOV20DisabledPanel, SettingsPanel)
  EVT_BUTTON(EncryptionOV20DisabledPanel::kEnableId, EncryptionOV20DisabledPanel::OnEnableEncryption)
  EVT_HYPERLINK(EncryptionOV20DisabledPanel::kLegacyKeysId, EncryptionOV20DisabledPanel::OnManageLegacyKeys)
wxEND_EVENT_TABLE()

void EncryptionOV20DisabledPanel::CreateControls() {
  SettingsPanel::CreateControls();
  const int gap = FromDIP(5);
  auto* enable = new wxStaticBoxSizer(wxVERTICAL, this, "Enable Encryption");
  wxWindow* enableBox = enable->GetStaticBox();
  auto* text = new wxStaticText(enableBox, wxID_ANY,
                                "Encryption is currently disabled on this online disk. You can enable encryption and "
                                "choose a password below, however any files you have already uploaded will not be "
                                "encrypted unless you upload them again.");
  text->Wrap(FromDIP(430));
  enable->Add(text, 0, wxALL, gap);
  auto* grid = new wxFlexGridSizer(2, gap, gap);
  grid->SetMinSize(wxSize(FromDIP(400), -1));
  grid->AddGrowableCol(1);
  // The empty first cell puts the password fields in the second column, the one that grows. The
  // button's row below does the same, so both share a left edge.
  grid->AddSpacer(0);
  password = new BucketPasswordPanel(enableBox, wxID_ANY);
  grid->Add(password, 1, wxEXPAND);
  grid->AddSpacer(0);
  enableButton = new wxButton(enableBox, kEnableId, "Enable Encryption");
  grid->Add(enableButton, 0, wxALIGN_RIGHT);
  enable->Add(grid, 0, wxEXPAND | wxALL, gap);
  contentSizer->Add(enable, 0, wxEXPAND);
  contentSizer->AddSpacer(FromDIP(10));
  contentSizer->Add(CreateStaticText(this, wxID_ANY,
                                     "Keep a copy of your online disk password in a safe location. If you forget or "
                                     "lose your password you will not be able to access your files.",
                                     0, wxFONTWEIGHT_BOLD, 430),
                    0);
  contentSizer->AddSpacer(FromDIP(10));
  contentSizer->Add(LegacyKeysLink(this, kLegacyKeysId), 0);
}

// A mismatch is reported by GetPassword and an empty entry is tested for separately, because two
// empty boxes do match. An empty password must not get through: for ChangeBucketPassword it means
// taking the protection off, and in the configuration it stands for a disk without encryption.
void EncryptionOV20DisabledPanel::OnEnableEncryption(wxCommandEvent&) {
  CStr entered;
  if (!password->GetPassword(entered)) {
    wxMessageBox("The two passwords you entered do not match.\n\nPlease try again.", "Password mismatch",
                 wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  if (entered.IsEmpty()) {
    wxMessageBox("Please enter a password.", "No password supplied", wxOK | wxICON_ERROR | wxCENTRE, this);
    return;
  }
  try {
    // The null old password says that the disk has none yet. As on the other page, the copy is
    // changed after the service has agreed.
    if (!dialog->manager->ChangeBucketPassword(bucketConfig->bucketID.GetValue(), nullptr, entered, false,
                                               nullptr)) {
      ErrorBox(this, "Error", "Error Enabling Encryption");
      return;
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "EncryptionOV20DisabledPanel::OnEnableEncryption");
    LogError(3, e, "Unable to enable encryption on this online disk");
    ShowExceptionMessage(2, e, "Unable to enable encryption on this online disk");
    return;
  }
  StoreChangedPassword(this, entered);
}

void EncryptionOV20DisabledPanel::OnManageLegacyKeys(wxHyperlinkEvent&) { dialog->ManageLegacyKeys(bucketConfig); }

// ---- Registration --------------------------------------------------------------------------

void RegisterEncryptionPanels() {
  // The factory runs each time the item is selected and not once per disk, so it sees the key as
  // it is in the copy at that moment.
  OVMConfigureDialog::RegisterPanel(tkEncryption, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                     GlobalConfig* globalConfig, BucketConfig* bucketConfig,
                                                     void* itemData) -> OVMConfigurePanel* {
    const int format = bucketConfig->GetDiskFormat();
    // The format is tested before the key. A 1.0 disk with an empty key is merely unencrypted and
    // still needs its own page; testing the key first would give it the 2.0 page that enables a
    // password. Formats other than 0 and 1 are handled as 2.0 disks.
    if (format == 0) return BuildPage<EncryptionCompatPanel>(area, dialog, globalConfig, bucketConfig, itemData);
    if (format == 1) return BuildPage<EncryptionOV10Panel>(area, dialog, globalConfig, bucketConfig, itemData);
    if (bucketConfig->encryptionKey.GetValue().IsEmpty()) {
      return BuildPage<EncryptionOV20DisabledPanel>(area, dialog, globalConfig, bucketConfig, itemData);
    }
    return BuildPage<EncryptionOV20Panel>(area, dialog, globalConfig, bucketConfig, itemData);
  });
}
