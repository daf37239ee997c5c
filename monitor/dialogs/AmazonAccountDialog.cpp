/*
 * Adds an Amazon S3 account or changes an existing one, depending on whether the dialog was given
 * an account. The constructor builds the controls for the chosen mode, and TransferDataToWindow
 * fetches the web access state of an existing account. OK runs TransferDataFromWindow, which
 * collects the fields, leaves the work to ApplyAmazonAccount and turns its outcome into a closed
 * dialog, an error dialog or a red line in the window. After a successful add, account_ points to
 * the new account.
 */
#include "monitor/dialogs/AmazonAccountDialog.h"

#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/ConfigRecords.h"
#include "foundation/errors/TamberDebug.h"
#include "manager/OrvaneManager.h"
#include "monitor/dialogs/AmazonAccountEdit.h"
#include "monitor/dialogs/CredentialDialogs.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

std::string AmazonUtf8(const wxString& text) { return static_cast<const char*>(text.utf8_str()); }
wxString AmazonText(const char* text) { return wxString::FromUTF8(text); }

}  // namespace

// Routes just the Change link to OnChangeSecretKey. The link to the Amazon keys page is created
// with wxID_ANY, so clicking it does not open the secret key field.
wxBEGIN_EVENT_TABLE(AddModifyAmazonAccountDialog, wxDialog)
  EVT_HYPERLINK(AddModifyAmazonAccountDialog::kChangeLinkId, AddModifyAmazonAccountDialog::OnChangeSecretKey)
wxEND_EVENT_TABLE()

AddModifyAmazonAccountDialog::AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account,
                                                           CredentialManager* manager, const ConfigProxyServer* proxy)
    : wxDialog(parent, wxID_ANY, account == nullptr ? "Add Amazon Account" : "Change Amazon Account",
               wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"),
      account_(account),
      adding_(account == nullptr),
      manager_(manager),
      proxy_(proxy) {
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  SetSizer(mainSizer_);

  mainSizer_->Add(CreateStaticText(this, wxID_ANY,
                                   "The nickname is a way for you to easily identify this Amazon S3 account "
                                   "within Orvane.",
                                   8, 0, 350),
                  0, wxALL, FromDIP(10));

  auto* nicknameGrid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  nicknameGrid->Add(new wxStaticText(this, wxID_ANY, "Nickname:", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                    0, wxALIGN_CENTER_VERTICAL);
  nicknameField_ = new wxTextCtrl(this, wxID_ANY, adding_ ? wxString() : AmazonText(account->nickname.GetValue()),
                                  wxDefaultPosition, FromDIP(wxSize(192, -1)), 0, wxDefaultValidator, "nickname");
  nicknameGrid->Add(nicknameField_, 1, wxEXPAND);
  mainSizer_->Add(nicknameGrid, 0, wxLEFT, FromDIP(10));

  auto* header = new wxBoxSizer(wxHORIZONTAL);
  auto* headerText = new wxStaticText(this, wxID_ANY, "Amazon S3 Account", wxDefaultPosition, wxDefaultSize, 0,
                                      "staticText");
  SetControlFont(headerText, 0, wxFONTWEIGHT_BOLD, 0);
  header->Add(headerText, 0, wxALIGN_CENTER_VERTICAL);
  header->AddSpacer(FromDIP(5));
  header->Add(new wxStaticLine(this), 100, wxALIGN_CENTER_VERTICAL);
  mainSizer_->Add(header, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* keysBox = new wxBoxSizer(wxVERTICAL);
  auto* keys = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  keys->Add(new wxStaticText(this, wxID_ANY, "Access Key:", wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
            wxALIGN_CENTER_VERTICAL);
  // The access key can be typed only for a new account; for an existing one it is plain text.
  // accessKeyField_ is not created then, which is why TransferDataFromWindow tests it for null.
  if (adding_) {
    accessKeyField_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, FromDIP(wxSize(256, -1)), 0,
                                     wxDefaultValidator, "accessKey");
    keys->Add(accessKeyField_, 0, wxALIGN_CENTER_VERTICAL);
  } else {
    auto* accessKey = new wxStaticText(this, wxID_ANY, AmazonText(account->accessKey.GetValue()), wxDefaultPosition,
                                       wxDefaultSize, 0, "staticText");
    SetControlFont(accessKey, 0, wxFONTWEIGHT_BOLD, 0);
    keys->Add(accessKey, 0, wxALIGN_CENTER_VERTICAL);
  }
  keys->Add(new wxStaticText(this, wxID_ANY, "Secret Key:", wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
            wxALIGN_CENTER_VERTICAL);
  auto* secretRow = new wxBoxSizer(wxHORIZONTAL);
  // Starts empty in both modes: the stored secret key is not put on the screen. If the user leaves
  // Change alone, the input carries an empty secretKey.
  secretKeyField_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, FromDIP(wxSize(256, -1)), 0,
                                   wxDefaultValidator, "secretKey");
  secretRow->Add(secretKeyField_, 0, wxALIGN_CENTER_VERTICAL);
  if (!adding_) {
    // The stored key stays unless the user asks to change it.
    secretKeyField_->Hide();
    // The ID ties the link to the event table; it has no address, as it acts inside the dialog.
    changeLink_ = new wxHyperLink(this, kChangeLinkId, "Change", wxString());
    secretRow->Add(changeLink_, 0, wxALIGN_CENTER_VERTICAL);
  }
  keys->Add(secretRow, 0, wxALIGN_CENTER_VERTICAL);
  // Fills the label column, so that the check box lands under the input fields.
  keys->AddSpacer(0);
  webAccess_ = new wxCheckBox(this, wxID_ANY, "Enable secure web access for this account");
  keys->Add(webAccess_, 0, wxLEFT, FromDIP(10));
  keysBox->Add(keys, 0, wxLEFT | wxRIGHT, FromDIP(10));
  mainSizer_->Add(keysBox, 0, wxLEFT | wxRIGHT, FromDIP(10));

  // Empty until an attempt to save ends in an outcome that is explained inside the dialog.
  message_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "message");
  message_->SetForegroundColour(*wxRED);
  mainSizer_->Add(message_, 0, wxLEFT, FromDIP(10));

  if (adding_) {
    const wxString site = wxString("http://") + AmazonText(OrvaneManager::GetAccountSiteHost());
    mainSizer_->Add(new wxHyperLink(this, wxID_ANY, "Retrieve your Amazon S3 keys from the Amazon site",
                                    site + "/redir.ashx?urlindex=2"),
                    0, wxLEFT | wxBOTTOM, FromDIP(10));
  }

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  mainSizer_->Add(buttons, 0, wxALIGN_RIGHT);

  // Centring comes last because it depends on the size that Fit has just set.
  mainSizer_->Layout();
  Fit();
  CentreOnParent(wxBOTH);
}

// Swaps the link for the empty secret key field. The dialog offers no way back except Cancel, and
// it must be laid out and fitted again because the field is wider than the link.
void AddModifyAmazonAccountDialog::OnChangeSecretKey(wxHyperlinkEvent&) {
  changeLink_->Hide();
  secretKeyField_->Show();
  mainSizer_->Layout();
  Fit();
}

// wxDialog calls this while the dialog is being initialised. A new account has no state to fetch
// and keeps the unticked box; for an existing one the state is asked for by access key, through
// the proxy.
bool AddModifyAmazonAccountDialog::TransferDataToWindow() {
  if (adding_) return true;
  try {
    webAccess_->SetValue(AmazonWebAccessEnabled(*manager_, account_->accessKey.GetValue(), proxy_));
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "AddModifyAmazonAccountDialog::TransferDataToWindow");
    ShowRepairFailure(e, "Error retrieving account information");
    return false;
  }
  return true;
}

bool AddModifyAmazonAccountDialog::TransferDataFromWindow() {
  AmazonAccountInput input;
  input.nickname = AmazonUtf8(nicknameField_->GetValue());
  input.secretKey = AmazonUtf8(secretKeyField_->GetValue());
  // For an existing account the input's accessKey stays unset; the account itself is passed to
  // ApplyAmazonAccount instead.
  if (accessKeyField_ != nullptr) input.accessKey = AmazonUtf8(accessKeyField_->GetValue());
  input.webAccess = webAccess_->GetValue();

  // A null account asks for a new one, which then comes back in result.created.
  AmazonAccountResult result = ApplyAmazonAccount(*manager_, adding_ ? nullptr : account_, input, proxy_);
  switch (result.outcome) {
    case AmazonAccountOutcome::kDone:
      // The outcome is still kDone when updating the web service failed, so the dialog closes
      // regardless. The error is reported only from debug level 3 upwards.
      if (result.webServiceError && g_debugLevel >= 3) {
        ReportError(2, result.webServiceError.get(), "%s", "Error updating web service");
      }
      // release() keeps the new account alive when result goes out of scope. From here on account_
      // is a plain pointer, and no unique_ptr in this method frees the object.
      if (adding_) account_ = result.created.release();
      return true;
    // This outcome and kConfigureFailed must come with an error set, as it is dereferenced.
    // Returning false keeps the dialog open with the typed values.
    case AmazonAccountOutcome::kCheckFailed:
      ShowRepairFailure(*result.error, "Error while verifying Amazon S3 keys.");
      return false;
    case AmazonAccountOutcome::kConfigureFailed:
      ShowRepairFailure(*result.error, "Error while configuring new Amazon S3 account.");
      return false;
    // Any outcome not named above is explained in the red line. The new text changes the space
    // needed, hence the fresh layout and fit before the user tries again.
    default:
      message_->SetLabel(AmazonAccountMessage(result.outcome));
      mainSizer_->Layout();
      Fit();
      return false;
  }
}
