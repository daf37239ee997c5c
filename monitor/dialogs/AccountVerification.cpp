/*
 * Asks again for the account's e-mail address and password, checks them with a log-in and stores
 * them through the start-up configuration store. ShowBadUserAccountDialog creates the dialog, has
 * Init build the controls and runs it modally. The Verify button leads to TransferDataFromWindow,
 * which passes complete input to VerifyAccount; a true result lets the dialog close. A refused
 * log-in is shown by VerifyAccountLogin and a failed store by VerifyAccount, and either way the
 * dialog stays open for another try.
 */
#include "monitor/dialogs/AccountVerification.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "manager/OrvaneManager.h"
#include "monitor/dialogs/CredentialDialogs.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "net/TamberWebServices.h"

namespace {

wxString VerificationText(const std::string& text) { return wxString::FromUTF8(text); }
std::string Utf8(const wxString& text) { return static_cast<const char*>(text.utf8_str()); }

}  // namespace

// key goes into the query as it stands, so it must need no URL escaping.
std::string RedirectPageAddress(const char* key) {
  return std::string("http://") + static_cast<const char*>(OrvaneManager::GetAccountSiteHost()) +
         "/redir.ashx?urlindex=" + key;
}

// Takes over the pointers and the message only. The text fields stay null until Init, which must
// therefore run before TransferDataFromWindow.
BadUserAccountDialog::BadUserAccountDialog(wxWindow* parent, const std::string& message, StartupConfigStore* manager,
                                           const ConfigProxyServer* proxy)
    : wxDialog(parent, wxID_ANY, "Incorrect username/password", wxDefaultPosition, wxSize(500, 250),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      manager_(manager),
      proxy_(proxy),
      message_(message) {}

void BadUserAccountDialog::Init() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  auto* text = new wxStaticText(this, wxID_ANY, VerificationText(message_));
  text->Wrap(FromDIP(460));
  top->Add(text, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  top->AddSpacer(FromDIP(10));

  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1, 100);
  grid->Add(new wxStaticText(this, wxID_ANY, "E-mail Address:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  userNameField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "text");
  grid->Add(userNameField_, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                  wxDefaultValidator, "password");
  grid->Add(passwordField_, 0, wxEXPAND);
  // The wxID_OK button makes wxDialog call TransferDataFromWindow before it closes, so the check
  // needs no handler of its own.
  auto* verify = new wxButton(this, wxID_OK, "Verify");
  verify->SetDefault();
  grid->Add(verify);
  // The grid fills row by row with three cells each; the 1 by 1 spacers hold the empty cells, and
  // without them the later links and Cancel would slip into other columns.
  grid->Add(1, 1);
  grid->Add(new wxHyperLink(this, wxID_ANY, "Sign up for Orvane", VerificationText(RedirectPageAddress("buyorvane"))));
  grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
  grid->Add(1, 1);
  grid->Add(new wxHyperLink(this, wxID_ANY, "Forgot password?", VerificationText(RedirectPageAddress("passwordreset"))));
  grid->Add(1, 1);
  top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));

  SetSize(FromDIP(wxSize(500, 250)));
  const wxSize needed = GetBestSize();
  const wxSize size = GetSize();
  // Grows just the dimension that is too small: contents needing 520 by 200 in a window of 500 by
  // 250 give 520 by 250.
  if (needed.x > size.x || needed.y > size.y) SetSize(wxSize(std::max(needed.x, size.x), std::max(needed.y, size.y)));
  CentreOnParent(wxBOTH);
  // Link events travel up from the controls to the dialog, so one handler serves both links.
  Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) { OpenUrlInBrowser(event.GetURL()); });
  userNameField_->SetFocus();
}

bool BadUserAccountDialog::TransferDataFromWindow() {
  domain_.clear();
  // Blanks are trimmed before the test, so an entry made of blanks counts as missing.
  userName_ = TrimBlanks(Utf8(userNameField_->GetValue()));
  password_ = TrimBlanks(Utf8(passwordField_->GetValue()));
  if (!userName_.empty() && !password_.empty()) return VerifyAccount();
  wxMessageBox("Please enter both your email address and password.", "Missing Information", wxOK | wxICON_ERROR);
  return false;
}

bool BadUserAccountDialog::VerifyAccount() {
  bool subAccount = false;
  // The inner block destroys the progress window, which is modal for the whole application, before
  // the login is stored or a storing failure is shown.
  CStr ticket;
  {
    wxProgressDialog progress("Verifying Account", "Checking your account information...", 100, nullptr,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress.Update(50);
    ticket = VerifyAccountLogin(domain_.c_str(), userName_.c_str(), password_.c_str(), subAccount, proxy_);
    progress.Update(100);
  }
  if (ticket.IsEmpty()) return false;
  // The ticket merely proves that the log-in worked. What gets stored is the typed login, with the
  // sub-account flag that the log-in filled in.
  const RepairResult result = StoreVerifiedLogin(*manager_, domain_, userName_, password_, subAccount);
  if (result.outcome != RepairOutcome::kStored) {
    ShowRepairFailure(*result.error, "Unable to store your account information");
    return false;
  }
  return true;
}

int ShowBadUserAccountDialog(wxWindow* parent, const std::string& message, StartupConfigStore* manager,
                             const ConfigProxyServer* proxy) {
  BadUserAccountDialog dialog(parent, message, manager, proxy);
  dialog.Init();
  return dialog.ShowModal();
}

CStr VerifyAccountLogin(const char* domain, const char* userName, const char* password, bool& isSubAccount,
                        const ConfigProxyServer* proxy) {
  // domain must not be null, since its first character is read: a leading dot picks the text that
  // also mentions the domain. errorText is passed on by address, so this is the default that the
  // log-in call can replace.
  CStr errorText = domain[0] == '.' ? "Incorrect username, password, or domain. Please try again."
                                    : "The username or password was incorrect. Please try again.";
  const CStr ticket = OVWebServices::GetLoginTicket(domain, userName, password, proxy, 0, false, nullptr, nullptr,
                                                    false, 0, nullptr, &isSubAccount, &errorText, nullptr, nullptr,
                                                    nullptr, nullptr);
  if (ticket.IsEmpty()) {
    // The failure is shown here, so callers need only test the ticket for being empty.
    ShowErrorDialog(nullptr, "Login Error", "Could not log in", errorText, errorText, 2);
  }
  return ticket;
}
