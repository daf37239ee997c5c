// Asks for the account password that unlocks a protected configuration, or
// for the user's decision to clear the settings instead.
//
// Modal result: wxID_OK with password filled, wxID_CANCEL, or wxID_CLEAR
// (after the user confirmed "Clear Settings") with password empty.
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/dialog.h>

class PasswordPromptDialog : public wxDialog {
 public:
  PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                       const wxSize& size, long style, const wxString& name, bool withClear);

  // The entered password, filled when the data leave the window (OK, Enter).
  wxString password;

 private:
  void OnClear(wxCommandEvent& event);
};
