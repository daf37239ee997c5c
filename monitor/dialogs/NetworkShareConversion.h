// Connecting the service to a network share with a typed login, and the
// dialog that turns a backup folder on a mapped network drive into a
// network share of its job.
//
// NetAddConnectionSmart tries the forms of the user name in a fixed order
// and stops at the first the service's connection accepts:
//   plain name (no '\' or '@'), share path longer than 3 characters:
//     server\name, COMPUTER\name (when the name is a local account), name
//   a name with '\' or '@', or a share path of 3 characters or fewer: name
//   empty: the empty name, COMPUTER\current user (when it resolves), the
//     current user
// On success through a changed name, username becomes that name.
//
// ChangeNetworkShareDialog asks to convert mapped drive X: to its UNC path
// and tests the typed login (dropping any connection to the share first);
// it ends with wxID_OK only after a successful test, with the name that
// worked in its user name field. Failures show "Network Error" and keep
// the dialog open.
//
// Ownership: the manager is borrowed. Thread rule: GUI thread only; every
// attempt is a synchronous call to the service. Manager failures
// (OVException) pass to the caller.
#pragma once

#include <functional>

#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "foundation/strings/CStr.h"

class OVManagerProxy;

// The service's two share calls, as the share operations need them.
struct NetworkShareConnector {
  // (UNC path, user name, password) → whether the connection was made.
  std::function<bool(const char* path, const char* username, const char* password)> addConnection;
  // (UNC path) → 0, or the system's error code for dropping the connection.
  std::function<int(const char* path)> cancelConnection;

  // The calls of manager (borrowed; it must outlive the connector).
  static NetworkShareConnector Of(OVManagerProxy* manager);
};

bool NetAddConnectionSmart(const NetworkShareConnector& connector, const char* path, CStr& username,
                           const char* password);
bool NetAddConnectionSmart(OVManagerProxy* manager, const char* path, CStr& username, const char* password);

class ChangeNetworkShareDialog : public wxDialog {
 public:
  static constexpr int kConnectId = 10128;  // "OK"
  static constexpr int kFieldId = 10137;

  // No parent; title "Convert Mapped Drive X:" for driveLetter x. Texts are
  // UTF-8; null is empty.
  ChangeNetworkShareDialog(char driveLetter, const char* uncPath, const char* userName, const char* password,
                           OVManagerProxy* manager);
  ChangeNetworkShareDialog(char driveLetter, const char* uncPath, const char* userName, const char* password,
                           NetworkShareConnector connector);

  // The fields' texts as UTF-8 without trailing spaces.
  void GetUserName(CStr& out) const;
  void GetPassword(CStr& out) const;

  // "X:"
  const char* driveText() const { return driveText_; }

 protected:
  virtual void CreateControls();

 private:
  void OnConnect(wxCommandEvent& event);

  char driveText_[3];
  CStr uncPath_;
  CStr initialUserName_;
  CStr initialPassword_;
  NetworkShareConnector connector_;
  wxTextCtrl* userNameField_ = nullptr;
  wxTextCtrl* passwordField_ = nullptr;
};
