#include "monitor/dialogs/PasswordPromptDialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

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
    hint->SetFont(hint->GetFont().Smaller());
    hint->Wrap(FromDIP(377));
    sizer->Add(hint, 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  }
  auto* field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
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
  field->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) {
    TransferDataFromWindow();
    EndModal(wxID_OK);
  });
  SetSizerAndFit(sizer);
  field->SetFocus();
}

void PasswordPromptDialog::OnClear(wxCommandEvent&) {
  const int answer = wxMessageBox(
      "If you clear your settings, you will have to reconfigure Orvane, including your backup options. This "
      "operation can not be undone.",
      "Clear Settings", wxOK | wxCANCEL | wxICON_EXCLAMATION);
  if (answer != wxOK) return;
  password.clear();
  EndModal(wxID_CLEAR);
}
