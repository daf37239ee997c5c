#include "monitor/dialogs/OVMProxyDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

OVMProxyDialog::OVMProxyDialog(wxWindow* parent, const wxString& title, const wxString& message)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialogBox") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, message);
  text->Wrap(FromDIP(400));
  sizer->Add(text, 0, wxALL, FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, "Proxy URL:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(10));
  urlField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(FromDIP(300), -1),
                             wxTE_PROCESS_ENTER);
  urlField_->SetHint("http://host:port");
  row->Add(urlField_, 1, wxEXPAND);
  sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* verify = new wxButton(this, wxID_OK, "Verify");
  verify->SetDefault();
  buttons->Add(verify, 0, wxALL, FromDIP(10));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, FromDIP(10));
  sizer->Add(buttons, 0, wxALIGN_RIGHT);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_OK); }, wxID_OK);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, wxID_CANCEL);
  urlField_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { EndModal(wxID_OK); });
  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  urlField_->SetFocus();
}

void OVMProxyDialog::SetProxyURL(const wxString& url) { urlField_->SetValue(url); }

wxString OVMProxyDialog::GetProxyURL() const { return urlField_->GetValue().Strip(wxString::both); }
