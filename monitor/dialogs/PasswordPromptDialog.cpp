/*
 * Builds the password widgets from wxWidgets controls and carries the typed text out of them. The
 * account prompt moves its field through a validator into a public member, so the text is there
 * only after a transfer; the user name and password dialog keeps pointers to its fields and is
 * read through getters while it still exists. The panel holds two complete pairs of fields and
 * works on the pair its current pointers name, which must be the one on display.
 */
#include "monitor/dialogs/PasswordPromptDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

namespace {

// FromUTF8 gives an empty string for bytes that are not valid UTF-8, so such a title or message
// shows as blank.
wxString PromptText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }
CStr PromptUtf8(const wxString& text) { return CStr(static_cast<const char*>(text.utf8_str())); }

}  // namespace

PasswordPromptDialog::PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                           const wxPoint& position, const wxSize& size, long style,
                                           const wxString& name, bool withClear)
    : wxDialog(parent, id, title, position, size, style, name) {
  Centre(wxBOTH);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* prompt = new wxStaticText(this, wxID_ANY, "Please enter your Orvane account password.");
  prompt->Wrap(FromDIP(400));
  sizer->Add(prompt, 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  if (withClear) {
    auto* hint = new wxStaticText(this, wxID_ANY,
                                  "If you do not remember your password, you will need to clear your settings and "
                                  "then restart Orvane before your can enter a new password.");
    wxFont font = hint->GetFont();
    font.SetPointSize(8);
    hint->SetFont(font);
    hint->Wrap(FromDIP(377));
    sizer->Add(hint, 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  }
  // wxTE_PROCESS_ENTER turns Enter into a wxEVT_TEXT_ENTER event for the handler bound below. The
  // validator copies password into the field when the dialog opens and the field back into
  // password on a transfer, so a value preset by the caller shows up masked.
  auto* field = new wxTextCtrl(this, kPasswordId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxTextValidator(wxFILTER_NONE, &password),
                               "password");
  sizer->Add(field, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(10));
  if (withClear) {
    buttons->Add(new wxButton(this, wxID_CLEAR, "Clear..."), 0, wxALL, FromDIP(10));
    Bind(wxEVT_BUTTON, &PasswordPromptDialog::OnClear, this, wxID_CLEAR);
  }
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(10));
  sizer->Add(buttons, 0, wxALIGN_RIGHT);
  Bind(wxEVT_TEXT_ENTER, &PasswordPromptDialog::OnPasswordEnter, this, kPasswordId);
  // Fitting comes after the last control is added, since it sizes the dialog to its contents,
  // whatever size the caller passed.
  SetSizerAndFit(sizer);
  field->SetFocus();
}

// Does by hand what wxDialog does for the OK button: without the transfer, password would still
// hold its old value when ShowModal returns.
void PasswordPromptDialog::OnPasswordEnter(wxCommandEvent&) {
  TransferDataFromWindow();
  EndModal(wxID_OK);
}

void PasswordPromptDialog::OnClear(wxCommandEvent&) {
  const int answer = wxMessageBox(
      "If you clear your settings, you will have to reconfigure Orvane, including your backup options. This "
      "operation can not be undone.",
      "Clear Settings", wxOK | wxCANCEL | wxICON_EXCLAMATION);
  // wxMessageBox answers with wxOK, not the button id wxID_OK. Any other answer leaves the dialog
  // open with the typed text in place.
  if (answer != wxOK) return;
  password.clear();
  EndModal(wxID_CLEAR);
}

GenericPasswordDialog::GenericPasswordDialog(const CStr& title, const CStr& message)
    : wxDialog(nullptr, wxID_ANY, PromptText(title), wxDefaultPosition, wxSize(450, 300), wxDEFAULT_DIALOG_STYLE, "dialog") {
  // CreateControls is virtual, but a call from the constructor runs this class's version even in a
  // derived object.
  CreateControls(message);
}

void GenericPasswordDialog::CreateControls(const CStr& message) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  auto* text = new wxStaticText(this, wxID_ANY, PromptText(message));
  text->Wrap(FromDIP(375));
  sizer->Add(text, 0, wxALL, FromDIP(10));
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
  grid->Add(new wxStaticText(this, wxID_ANY, "Username:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // Both fields share kFieldId so that the single binding below catches Enter in either one.
  userNameField_ = new wxTextCtrl(this, kFieldId, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(300, -1)),
                                  wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
  grid->Add(userNameField_, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordField_ = new wxTextCtrl(this, kFieldId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "password");
  grid->Add(passwordField_, 0, wxEXPAND);
  // The spacer fills the label column of the third row, which puts the buttons under the fields.
  grid->Add(1, 1);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_CENTER_VERTICAL);
  buttons->AddSpacer(FromDIP(10));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(buttons, 0, wxALIGN_RIGHT);
  sizer->Add(grid, 100, wxEXPAND | wxALL, FromDIP(10));
  Bind(wxEVT_TEXT_ENTER, &GenericPasswordDialog::OnTextEnter, this, kFieldId);
  Fit();
}

void GenericPasswordDialog::OnTextEnter(wxCommandEvent&) { EndModal(wxID_OK); }

// Reads the live field, so it works after ShowModal has returned but not once the dialog is
// destroyed. It gives the typed text after a cancel too; the caller has to look at the modal
// result first.
CStr& GenericPasswordDialog::GetUsername(CStr& out) const {
  out = PromptUtf8(userNameField_->GetValue());
  return out;
}

CStr& GenericPasswordDialog::GetPassword(CStr& out) const {
  out = PromptUtf8(passwordField_->GetValue());
  return out;
}

BucketPasswordPanel::BucketPasswordPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  showPassword_ = new wxCheckBox(this, kShowPasswordId, "Show the password while I type it (helps to avoid mistakes)");
  sizer->Add(showPassword_);
  sizer->AddSpacer(FromDIP(10));
  const auto grid = [&](long style, wxTextCtrl*& password, wxTextCtrl*& confirm) {
    auto* g = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
    g->AddGrowableCol(1, 100);
    const char* name = (style & wxTE_PASSWORD) != 0 ? "password" : "text";
    g->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    password = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style,
                              wxDefaultValidator, name);
    g->Add(password, 0, wxALIGN_CENTER_VERTICAL | wxEXPAND | wxALL, FromDIP(2));
    g->Add(new wxStaticText(this, wxID_ANY, "Confirm Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    confirm = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style,
                             wxDefaultValidator, name);
    g->Add(confirm, 0, wxALIGN_CENTER_VERTICAL | wxEXPAND | wxALL, FromDIP(2));
    sizer->Add(g, 0, wxEXPAND);
    return g;
  };
  plainGrid_ = grid(0, plainPassword_, plainConfirm_);
  maskedGrid_ = grid(wxTE_PASSWORD, maskedPassword_, maskedConfirm_);
  SetSizer(sizer);
  sizer->Show(maskedGrid_, false);
  // SetValue sends no check box event, so the current pointers are set by hand to match the
  // visible pair.
  showPassword_->SetValue(true);
  currentPassword_ = plainPassword_;
  currentConfirm_ = plainConfirm_;
  Bind(wxEVT_CHECKBOX, &BucketPasswordPanel::OnShowPassword, this, kShowPasswordId);
}

void BucketPasswordPanel::SetPassword(const CStr& password, const CStr& confirmation) {
  // ChangeValue, unlike SetValue, sends no wxEVT_TEXT. The hidden pair keeps its old texts.
  currentPassword_->ChangeValue(PromptText(password));
  currentConfirm_->ChangeValue(PromptText(confirmation));
}

bool BucketPasswordPanel::GetPassword(CStr& out) const {
  const wxString password = currentPassword_->GetValue();
  // out is filled even when the two differ, so the return value alone tells whether to use it.
  out = PromptUtf8(password);
  return password == currentConfirm_->GetValue();
}

// On a switch the texts come from the pair being left: show true copies masked to plain, false
// plain to masked. SetPassword and GetPassword work on the new pair from then on.
void BucketPasswordPanel::ShowPassword(bool show) {
  showPassword_->SetValue(show);
  wxTextCtrl* fromPassword = show ? maskedPassword_ : plainPassword_;
  wxTextCtrl* fromConfirm = show ? maskedConfirm_ : plainConfirm_;
  currentPassword_ = show ? plainPassword_ : maskedPassword_;
  currentConfirm_ = show ? plainConfirm_ : maskedConfirm_;
  currentPassword_->ChangeValue(fromPassword->GetValue());
  currentConfirm_->ChangeValue(fromConfirm->GetValue());
  GetSizer()->Show(plainGrid_, show);
  GetSizer()->Show(maskedGrid_, !show);
  // Showing and hiding in a sizer moves nothing until the next layout.
  GetSizer()->Layout();
}

// The box already has its new state when the event arrives, and ShowPassword setting it again
// raises no further event.
void BucketPasswordPanel::OnShowPassword(wxCommandEvent&) { ShowPassword(showPassword_->GetValue()); }
