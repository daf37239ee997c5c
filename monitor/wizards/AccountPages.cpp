/*
 * Runs two wizard pages that take account details from the user and test them before the wizard
 * moves on. On both, TransferDataToWindow fills the fields and TransferDataFromWindow stores them
 * in the page's members; OnWizardPageChanging works from those members, so the transfer has to run
 * first, as wxWizard does. Going forward, the handler writes the account into the active
 * configuration, hands that to the manager and has the wizard search for existing disks. A failure
 * vetoes the event and keeps the user on the page. Errors of the search appear in an error area
 * that is hidden again whenever the page is entered.
 */
#include <algorithm>

#include <wx/dcclient.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/AmazonAccountEdit.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberWebServices.h"

namespace {

// Stands in the secret field for a stored key, so the key itself is not put on screen. It must
// consist of '*' alone: TransferDataFromWindow strips that character, and an untouched field then
// reads as empty and leaves the stored key as it is. With another character in it, that character
// would be saved as the key.
constexpr const char* kSecretPlaceholder = "***************";

// Works on a copy because Trim changes the string in place. Both ends are trimmed and inner blanks
// stay, so "  ab c " becomes "ab c".
std::string Trimmed(const wxString& text) {
  wxString copy = text;
  copy.Trim(true).Trim(false);
  return copy.utf8_string();
}

// The parent window owns the link, as with other wx child windows; callers place it in a sizer and
// need not delete it.
wxHyperLink* RedirectLink(wxWindow* parent, const char* label, const char* key) {
  return new wxHyperLink(parent, wxID_ANY, label, RedirectUrl(key));
}

// The red heading of an error area.
wxStaticText* ErrorHeading(wxWindow* parent, const char* text) {
  auto* heading = new wxStaticText(parent, wxID_ANY, text);
  heading->SetForegroundColour(*wxRED);
  SetWizardFont(heading, 12, wxFONTWEIGHT_BOLD, 0);
  return heading;
}

}  // namespace

// ---- AmazonAccountPage ------------------------------------------------------

wxBEGIN_EVENT_TABLE(AmazonAccountPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, AmazonAccountPage::OnWizardPageChanging)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, AmazonAccountPage::OnWizardPageChanged)
wxEND_EVENT_TABLE()

AmazonAccountPage::AmazonAccountPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

void AmazonAccountPage::CreateControls() {
  // The base call comes before the first use of contentSizer_, which the rest of the method fills.
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  for (const char* text :
       {"Orvane has detected that you have one or more personal Amazon S3 accounts.",
        "You can configure one of these accounts below or click Next to use Nimbox or a Orvane Managed Amazon S3 "
        "account.",
        "Use the link below to retrieve your keys from the Amazon site.  Copy and paste the keys from the Amazon site "
        "to the boxes below."}) {
    contentSizer_->Add(CreateStaticText(this, wxID_ANY, text, 0, 0, 550));
    contentSizer_->AddSpacer(FromDIP(10));
  }
  contentSizer_->Add(RedirectLink(this, "Retrieve your Amazon S3 keys from the Amazon site", "2"));
  contentSizer_->AddSpacer(FromDIP(10));
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Amazon S3 Account Keys");
  box->SetMinSize(FromDIP(wxSize(450, -1)));
  // Controls inside the frame are children of the static box itself, not of the page, so that they
  // are stacked and drawn correctly within it.
  wxWindow* parent = box->GetStaticBox();
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(parent, wxID_ANY, "Access Key ID:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // An editable drop-down: the user may pick a found account or type a key that is not in the
  // list. TransferDataFromWindow has to tell these two apart.
  accessKey_ = new wxComboBox(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_DROPDOWN,
                              wxDefaultValidator, "accessKey");
  grid->Add(accessKey_, 0, wxEXPAND);
  grid->Add(new wxStaticText(parent, wxID_ANY, "Secret Key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // Masked: the key is a password to the user's storage and bills.
  secretKey_ = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                              wxDefaultValidator, "secretKey");
  grid->Add(secretKey_, 0, wxEXPAND);
  box->Add(grid, 0, wxALL | wxEXPAND, FromDIP(5));
  auto* note = new wxBoxSizer(wxHORIZONTAL);
  note->Add(new wxStaticBitmap(parent, wxID_ANY, WizardPicture("key", 16)), 0, wxALIGN_CENTER_VERTICAL);
  note->AddSpacer(FromDIP(5));
  note->Add(new wxStaticText(parent, wxID_ANY, "Your keys are stored securely on your computer and never sent to anyone."),
            0, wxALIGN_CENTER_VERTICAL);
  box->Add(note, 0, wxALL, FromDIP(5));
  contentSizer_->Add(box);
  contentSizer_->AddSpacer(FromDIP(20));
  errorArea_ = new wxBoxSizer(wxVERTICAL);
  errorArea_->Add(ErrorHeading(this, "Unable to validate your Amazon Account Keys"));
  errorArea_->AddSpacer(FromDIP(5));
  errorText_ = new wxStaticText(this, wxID_ANY, "Error details here.", wxDefaultPosition, wxDefaultSize, 0, "errorText");
  errorArea_->Add(errorText_);
  errorArea_->AddSpacer(FromDIP(10));
  errorArea_->Add(RedirectLink(this, "Verify your Amazon S3 account sign up", "1"));
  errorArea_->AddSpacer(FromDIP(5));
  errorArea_->Add(RedirectLink(this, "Verify your Amazon S3 billing information", "s3billing"));
  contentSizer_->Add(errorArea_);
  // Hiding the sizer item hides each window placed in it. The area stays out of the layout until
  // ShowAccountError shows it.
  contentSizer_->Show(errorArea_, false, true);
}

// Rebuilds the list from the wizard's found accounts on each call. The walk runs to its end
// without a break, so it needs no EndIteration.
bool AmazonAccountPage::TransferDataToWindow() {
  accessKey_->Clear();
  int matched = -1;
  FoundAwsAccountInfoList* accounts = wizard_->AmazonAccounts();
  if (accounts != nullptr) {
    for (FoundAwsAccountInfo* info = accounts->GetFirst(); info != nullptr; info = accounts->GetNext(info)) {
      // The record's address travels with the row as untyped client data, which wx does not
      // delete. The found account list must therefore outlive the rows, since
      // TransferDataFromWindow reads the record back through this pointer.
      const int index = accessKey_->Append(
          wxString::FromUTF8(static_cast<const char*>(info->nickname)) + ": " +
              wxString::FromUTF8(static_cast<const char*>(info->accessKey)),
          static_cast<void*>(info));
      if (info->accessKey == account.accessKey.GetValue()) matched = index;
    }
  }
  // With no found accounts there is no row to select, so the field shows the access key of the
  // current bucket as plain text.
  if (accounts == nullptr || accounts->GetCount() == 0) {
    accessKey_->SetValue(wxString::FromUTF8(static_cast<const char*>(CurrentBucket()->accessKey)));
  } else {
    // Falls back to the first row when no key matched. If the third of three accounts matches,
    // matched is 2 and that row is selected; if none does, it is still -1 and row 0 is taken.
    accessKey_->SetSelection(matched >= 0 ? matched : 0);
  }
  secretKey_->SetValue(account.secretKey.GetValue().IsEmpty() ? "" : kSecretPlaceholder);
  return true;
}

bool AmazonAccountPage::TransferDataFromWindow() {
  const int selected = accessKey_->GetSelection();
  // A row counts as picked only while the text still equals its label. Once the user edits the
  // text, it is read as a typed key even if a selection index remains.
  const bool typed = selected == wxNOT_FOUND || accessKey_->GetValue() != accessKey_->GetString(selected);
  if (!typed) {
    auto* info = static_cast<FoundAwsAccountInfo*>(accessKey_->GetClientData(selected));
    // The explicit CStr gives both branches of the conditional the same type.
    account.nickname.SetValue(info->nickname.IsEmpty() ? CStr(kDefaultAmazonNickname) : info->nickname);
    account.accessKey.SetValue(info->accessKey);
  } else {
    account.nickname.SetValue(kDefaultAmazonNickname);
    account.accessKey.SetValue(Trimmed(accessKey_->GetValue()).c_str());
  }
  std::string secret = Trimmed(secretKey_->GetValue());
  // Removes what is left of the placeholder. Fifteen asterisks alone become empty and the stored
  // secret is kept; asterisks followed by "abc" become "abc", which replaces it.
  secret.erase(std::remove(secret.begin(), secret.end(), '*'), secret.end());
  if (!secret.empty()) account.secretKey.SetValue(secret.c_str());
  return true;
}

// Checks the keys, stores the account in the configuration, then searches it for disks. The steps
// depend on each other in this order: the search needs the account in place, and the account is
// stored only after the key check has passed.
void AmazonAccountPage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  WizardBucket* bucket = CurrentBucket();
  // Cleared first so that each early return below leaves the bucket without a personal account. It
  // is set again only once Reconfigure has returned.
  bucket->accessKey = "";
  // One missing key is enough to ask. On OK the user goes on without a personal account, on Cancel
  // the page stays; in both cases nothing is checked or stored.
  if (account.accessKey.GetValue().IsEmpty() || account.secretKey.GetValue().IsEmpty()) {
    const int answer = wxMessageBox(
        "Do you want to continue without entering Amazon S3 credentials?\n\nIf you wish to add Amazon S3 credentials "
        "in the future you can do so with the Orvane Account panel.",
        "Key missing", wxOK | wxCANCEL, this);
    if (answer != wxOK) event.Veto();
    return;
  }
  // A lost connection here reaches the wizard, which keeps the user on the
  // page: unchecked keys never go on.
  if (!manager_->CheckAmazonS3Credentials(account.accessKey.GetValue(), account.secretKey.GetValue())) {
    wxMessageBox(
        "Unable to verify your Amazon S3 credentials.  Please clear both fields in order to continue without "
        "configuring a personal Amazon S3 account.",
        "Key Verification Error", wxOK, this);
    event.Veto();
    return;
  }
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (config == nullptr) OV_THROW(xAssertFailed, "config != NULL");
    auto& list = config->amazonAccounts;
    // Drops each stored entry with this access key, so that the key appears once after the Append
    // below. Example: with A, B, A stored and A entered, the first A goes, the walk restarts at B,
    // the last A goes, and the new A is appended after B.
    for (ConfigAmazonAccount* stored = list.GetFirst(); stored != nullptr;) {
      ConfigAmazonAccount* next = list.GetNext(stored);
      if (stored->accessKey.GetValue() == account.accessKey.GetValue()) {
        // The iteration is closed by hand only when it is left before its end. Remove unlinks the
        // entry and the delete frees it, so next has to be read before either.
        if (next != nullptr) list.EndIteration();
        list.Remove(stored);
        delete stored;
        next = nullptr;
        stored = list.GetFirst();
        continue;
      }
      stored = next;
    }
    list.Append(new ConfigAmazonAccount(account, true));
    // The configuration is moved away here, so config must not be used after this call.
    manager_->Reconfigure(std::move(config));
    bucket->accessKey = account.accessKey.GetValue();
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "AmazonAccountPage::OnWizardPageChanging");
    OV_REPORT_ERROR(3, 2, &e, "Error while adding Amazon acount to configuration");
    ShowExceptionMessage(2, e, "Error while adding Amazon acount to configuration");
    event.Veto();
    return;
  }
  bucket->accountType = 0;
  // Results found before this account was added are dropped first, so that the search below takes
  // it into account.
  wizard_->ClearFoundBuckets();
  std::unique_ptr<OVException> error;
  wizard_->FindExistingBuckets(&error);
  if (error != nullptr) {
    ShowAccountError(*error);
    event.Veto();
  }
}

// Hides an error left from an earlier attempt, so that a returning user does not see it beside new
// input.
void AmazonAccountPage::OnWizardPageChanged(wxWizardEvent&) {
  contentSizer_->Show(errorArea_, false, true);
  Layout();
}

void AmazonAccountPage::ShowAccountError(const OVException& error) {
  wxString text;
  if (error.GetCode() == xHTTPBadResult) {
    // Held as a std::string so that the comparisons below compare the text and not the pointers.
    const std::string code = static_cast<const char*>(error.GetServerCode());
    if (code == "NotSignedUp") {
      text = "You are not signed up for S3 or your billing information is incorrect or expired.\nUse the links below "
             "to verify your account signup and billing information.";
    } else if (code == "InvalidAccessKeyId") {
      text = "The Access Key ID you entered is not valid.\nWe recommend you copy and paste the key from the Amazon "
             "site to avoid errors.";
    } else if (code == "SignatureDoesNotMatch") {
      text = "The Secret Key you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site "
             "to avoid errors.";
    } else {
      text = wxString::Format("Amazon S3 returned an error while trying to access your account (%d)\n%s - %s",
                              error.GetResultCode(), wxString::FromUTF8(static_cast<const char*>(error.GetServerCode())),
                              wxString::FromUTF8(static_cast<const char*>(error.GetServerMessage())));
    }
  } else {
    text = wxString::FromUTF8(static_cast<const char*>(error.GetChainText()));
  }
  errorText_->SetLabel(text);
  // Wrap puts line breaks into the label that is set at that moment, so it has to follow SetLabel.
  errorText_->Wrap(FromDIP(550));
  contentSizer_->Show(errorArea_, true, true);
  RelayoutAndFit();
}

// ---- OrvaneAccountPage ------------------------------------------------------

wxBEGIN_EVENT_TABLE(OrvaneAccountPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, OrvaneAccountPage::OnWizardPageChanging)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, OrvaneAccountPage::OnWizardPageChanged)
wxEND_EVENT_TABLE()

OrvaneAccountPage::OrvaneAccountPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

void OrvaneAccountPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY, "Please note that your Orvane account is separate from your Amazon account.", 0, 0, 600));
  contentSizer_->AddSpacer(FromDIP(10));
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "E-mail Address:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  emailField_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "email");
  grid->Add(emailField_, 0, wxEXPAND);
  // An empty third cell. The grid fills its three columns from left to right, so each row has to
  // add three items or the following rows would shift.
  grid->Add(1, 1);
  grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordField_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                  wxDefaultValidator, "password");
  grid->Add(passwordField_, 0, wxEXPAND);
  grid->Add(1, 1);
  grid->Add(1, 1);
  grid->Add(RedirectLink(this, "Forgot password?", "passwordreset"));
  grid->Add(1, 1);
  contentSizer_->Add(grid, 0, wxALL | wxEXPAND, FromDIP(5));
  contentSizer_->AddSpacer(FromDIP(20));
  errorArea_ = new wxBoxSizer(wxVERTICAL);
  errorArea_->Add(ErrorHeading(this, "Unable to sign in to your Orvane account"));
  errorArea_->AddSpacer(FromDIP(5));
  errorText_ = new wxStaticText(this, wxID_ANY, "Error details here.", wxDefaultPosition, wxDefaultSize, 0, "errorText");
  errorArea_->Add(errorText_);
  errorArea_->AddSpacer(FromDIP(5));
  resetLink_ = RedirectLink(this, "Reset your Orvane password", "passwordreset");
  errorArea_->Add(resetLink_);
  contentSizer_->Add(errorArea_);
  contentSizer_->Show(errorArea_, false, true);
}

bool OrvaneAccountPage::TransferDataToWindow() {
  emailField_->SetValue(wxString::FromUTF8(email));
  passwordField_->SetValue(wxString::FromUTF8(password));
  return true;
}

bool OrvaneAccountPage::TransferDataFromWindow() {
  email = Trimmed(emailField_->GetValue());
  password = Trimmed(passwordField_->GetValue());
  return true;
}

// Signs in with the entered account. The credentials reach Login by way of the configuration, not
// as arguments, so Reconfigure has to come before it.
void OrvaneAccountPage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  if (emailField_->GetValue().empty() || passwordField_->GetValue().empty()) {
    wxMessageBox("Please fill in all account information.", "Missing Information", wxOK | wxICON_ERROR, this);
    event.Veto();
    return;
  }
  ScopedProgress progress("Checking Account Information", "Checking your account information...", 100, this);
  progress.Update(20);
  try {
    wizard_->ClearFoundBuckets();
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (config == nullptr) OV_THROW(xAssertFailed, "config != NULL");
    config->loginAccount.userName.SetValue(email.c_str());
    config->loginAccount.password.SetValue(password.c_str());
    config->loginAccount.domain.SetValue(domain.c_str());
    manager_->Reconfigure(std::move(config));
    progress.Update(50);
    manager_->Login(true);
    manager_->Startup();
    progress.Update(80);
    wizard_->PostLogin();
    progress.Update(100);
    // The progress window is closed before the search, and in the handler below before the error
    // is shown.
    progress.Close();
    // A failed search is not "no disks": a user who has disks would be led
    // to create one. (With personal Amazon accounts the Amazon page searches.)
    if (wizard_->HasAmazonAccounts()) return;
    std::unique_ptr<OVException> error;
    wizard_->FindExistingBuckets(&error);
    if (error != nullptr) {
      ShowLoginError(*error);
      event.Veto();
    }
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OrvaneAccountPage::OnWizardPageChanging");
    progress.Close();
    ShowLoginError(e);
    event.Veto();
  }
}

void OrvaneAccountPage::OnWizardPageChanged(wxWizardEvent&) {
  contentSizer_->Show(errorArea_, false, true);
  Layout();
}

void OrvaneAccountPage::ShowLoginError(const OVException& error) {
  // Shown before the text is chosen, because showing the area makes all its windows visible again.
  // That brings back a reset link hidden by an earlier failure, and lets the socket case below
  // hide it after all.
  contentSizer_->Show(errorArea_, true, true);
  wxString text;
  if (error.GetCode() == xBindSocketFailed) {
    text = "Orvane was unable to open the necessary network connections.  If you are running any other copies of "
           "this software, please close them and try again.\n\n" +
           wxString::FromUTF8(static_cast<const char*>(error.GetChainText()));
    // A new password would not help when the network connection could not be opened, so the link
    // is taken away for this case.
    resetLink_->Hide();
  } else if (error.GetCode() == xAccountLoginFailed) {
    text = wxString::Format("Error logging in to your account (%s): %s.\n\n",
                            wxString::FromUTF8(static_cast<const char*>(error.GetServerCode())),
                            wxString::FromUTF8(static_cast<const char*>(error.GetServerMessage()))) +
           "Please use the Reset Password link below to reset your account password. " +
           "If you've forgotten your Orvane account e-mail address contact " +
           wxString::FromUTF8(GetSetupWizardSettings().billingContact) + ".\n\n";
  } else {
    text = wxString::FromUTF8(static_cast<const char*>(error.GetChainText()));
  }
  errorText_->SetLabel(text);
  SetWizardFont(errorText_, 8, 0, 0);
  errorText_->Wrap(FromDIP(400));
  // Measured again once wrapped, by the text alone: the size taken with the
  // font was that of the unwrapped text, one long line that widened the
  // page past the screen and pushed Cancel out of sight (and the control's
  // own best size still holds that line).
  wxClientDC dc(errorText_);
  dc.SetFont(errorText_->GetFont());
  wxSize wrapped = dc.GetMultiLineTextExtent(errorText_->GetLabel());
  wrapped.x += FromDIP(2);
  errorText_->SetMinSize(wrapped);
  errorText_->SetSize(wrapped);
  RelayoutAndFit();
}
