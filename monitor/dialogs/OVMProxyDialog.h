// The HTTP proxy editor: OVMProxyPanel shows the proxy's server, user name
// and password; OVMProxyDialog wraps it around one proxy address
// (proxyURL, the text of ProxyAddress.h) with a message and the buttons
// "Verify" (wxID_OK, proxyURL rebuilt from the fields) and "Exit"
// (wxID_CANCEL, proxyURL unchanged). Nothing is validated.
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include "foundation/strings/CStr.h"

class wxTextCtrl;

class OVMProxyPanel : public wxPanel {
 public:
  explicit OVMProxyPanel(wxWindow* parent);

  wxTextCtrl* serverField = nullptr;
  wxTextCtrl* userNameField = nullptr;
  wxTextCtrl* passwordField = nullptr;
};

class OVMProxyDialog : public wxDialog {
 public:
  OVMProxyDialog(wxWindow* parent, const wxString& title, const wxString& message);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // The address being edited (UTF-8): set before showing, read after OK.
  CStr proxyURL;

 private:
  OVMProxyPanel* panel_ = nullptr;
};
