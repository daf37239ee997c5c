/*
 * Edits one proxy address as three text fields and puts it back together as a single address. The
 * panel only creates the fields; the dialog moves the data, splitting proxyURL with
 * ProxyFieldsFromURL when it opens and joining it again with ProxyURLFromFields on OK. wxWidgets
 * makes both transfers itself, through TransferDataToWindow and TransferDataFromWindow, so
 * proxyURL has to be in place before the dialog is shown.
 */
#include "monitor/dialogs/OVMProxyDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "monitor/dialogs/ProxyAddress.h"

namespace {

wxString ProxyText(const std::string& text) { return wxString::FromUTF8(text); }
// The buffer that utf8_str returns lives until the end of the full expression, long enough for the
// returned std::string to copy it.
std::string ProxyUtf8(const wxString& text) { return static_cast<const char*>(text.utf8_str()); }

}  // namespace

OVMProxyPanel::OVMProxyPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1, 100);
  const auto label = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  };
  label("Proxy Server:");
  serverField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, "text");
  grid->Add(serverField, 0, wxEXPAND);
  // An empty cell fills the third column of the server row; without it the next label would land
  // there and the later cells would shift by one.
  grid->Add(1, 1);
  label("Proxy Username:");
  userNameField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "text");
  grid->Add(userNameField, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  label("Proxy Password:");
  passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                 wxDefaultValidator, "password");
  grid->Add(passwordField, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  top->Add(grid, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(5));
}

OVMProxyDialog::OVMProxyDialog(wxWindow* parent, const wxString& title, const wxString& message)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  auto* text = new wxStaticText(this, wxID_ANY, message);
  text->Wrap(FromDIP(450));
  sizer->Add(text, 0, wxALL, FromDIP(10));
  auto* box = new wxBoxSizer(wxVERTICAL);
  // At least as wide as the message's wrap width of 450; the height of 1 leaves the real height to
  // the fields.
  box->SetMinSize(FromDIP(wxSize(450, 1)));
  panel_ = new OVMProxyPanel(this);
  box->Add(panel_, 0, wxEXPAND);
  sizer->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* verify = new wxButton(this, wxID_OK, "Verify");
  verify->SetDefault();
  buttons->Add(verify, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, FromDIP(5));
  sizer->Add(buttons, 0, wxALIGN_RIGHT);
  // Sized first, since centring works from the dialog's final size.
  Fit();
  CentreOnParent(wxBOTH);
  panel_->serverField->SetFocus();
}

bool OVMProxyDialog::TransferDataToWindow() {
  const ProxyFields fields = ProxyFieldsFromURL(static_cast<const char*>(proxyURL));
  // ChangeValue sets the text without sending the text event that SetValue would send.
  panel_->serverField->ChangeValue(ProxyText(fields.server));
  panel_->userNameField->ChangeValue(ProxyText(fields.userName));
  panel_->passwordField->ChangeValue(ProxyText(fields.password));
  return true;
}

bool OVMProxyDialog::TransferDataFromWindow() {
  ProxyFields fields;
  fields.server = ProxyUtf8(panel_->serverField->GetValue());
  fields.userName = ProxyUtf8(panel_->userNameField->GetValue());
  fields.password = ProxyUtf8(panel_->passwordField->GetValue());
  proxyURL = ProxyURLFromFields(fields).c_str();
  return true;
}
