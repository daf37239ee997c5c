// "Incorrect username/password": when the service could not log in to the
// account at start-up, the monitor asks for the account's e-mail address
// and password again, checks them with the account service itself (through
// the monitor's proxy) and hands them to the service, so that the start-up
// can be tried again. Results: wxID_OK (verified and stored), wxID_CANCEL.
//
// Each "Verify" takes a fresh copy of the configuration; a failed log-in or
// a failed hand-back is shown and the dialog stays usable.
//
// Ownership: manager and proxy are borrowed and must outlive the dialog.
// Thread rule: GUI thread only; the log-in blocks it behind a progress
// window.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "foundation/strings/CStr.h"

class ConfigProxyServer;
class StartupConfigStore;
class wxTextCtrl;

class BadUserAccountDialog : public wxDialog {
 public:
  BadUserAccountDialog(wxWindow* parent, const std::string& message, StartupConfigStore* manager,
                       const ConfigProxyServer* proxy);

  // Builds the controls; once, before the dialog is shown.
  virtual void Init();
  // True when the typed credentials were verified and handed to the service.
  bool TransferDataFromWindow() override;
  // The log-in check of the typed texts and, on success, their storing.
  bool VerifyAccount();

 private:
  StartupConfigStore* manager_;
  const ConfigProxyServer* proxy_;
  std::string message_;
  std::string domain_;
  std::string userName_;
  std::string password_;
  wxTextCtrl* userNameField_ = nullptr;
  wxTextCtrl* passwordField_ = nullptr;
};

int ShowBadUserAccountDialog(wxWindow* parent, const std::string& message, StartupConfigStore* manager,
                             const ConfigProxyServer* proxy);

// Logs in at the account service; the ticket, or "" after the failure was
// shown to the user ("Login Error").
CStr VerifyAccountLogin(const char* domain, const char* userName, const char* password, bool& isSubAccount,
                        const ConfigProxyServer* proxy);

// The address of a page of the maker's redirect service ("buyorvane",
// "passwordreset", "connectionhelp").
std::string RedirectPageAddress(const char* key);
