// Asks for the HTTP proxy through which the monitor reaches the Internet,
// when it finds no connection: a message, the proxy as one URL
// ("http://user:password@host:port", parts optional, empty for none), and
// the buttons "Verify" (result 5100) and "Exit" (result 5101).
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/dialog.h>

class wxTextCtrl;

class OVMProxyDialog : public wxDialog {
 public:
  OVMProxyDialog(wxWindow* parent, const wxString& title, const wxString& message);

  // The proxy URL field: preset by the caller, read after the dialog closed.
  void SetProxyURL(const wxString& url);
  wxString GetProxyURL() const;

 private:
  wxTextCtrl* urlField_ = nullptr;
};
