// The dialogs with which the monitor repairs a credential after its start-up
// failed, so that the start-up can be tried again:
//
//   BadBucketPasswordDialog  "Incorrect online disk password": the online
//       disk's password, checked by the service, stored and saved.
//   BadSecretKeyDialog       "Secret Key Error": the Amazon secret key of the
//       disk's access key, checked against Amazon, stored and saved.
//   PasswordChangedDialog    "Enter your new password": the account password
//       changed elsewhere, stored in the service's configuration.
//
// Results: wxID_OK (stored: try again), wxID_SETUP ("Restart First Time
// Setup"), wxID_CANCEL ("Exit", "Cancel" or the close box).
//
// Each "Verify" takes a fresh copy of the configuration; a failed check or a
// failed hand-back is shown and the dialog stays usable.
//
// Ownership: the manager is borrowed and must outlive the dialog.
// Thread rule: GUI thread only. The first two constructors throw
// xInvalidSettingsData (29) when the configuration has no disk bucketID.
#pragma once

#include <string>

#include <wx/dialog.h>

class CredentialManager;
class OVException;
class StartupConfigStore;
class wxTextCtrl;

class BadBucketPasswordDialog : public wxDialog {
 public:
  static constexpr int kVerifyId = 10081;

  BadBucketPasswordDialog(wxWindow* parent, CredentialManager* manager, int bucketID);

 private:
  void OnVerifyClick(wxCommandEvent& event);
  void OnRestartSetup(wxCommandEvent& event);

  CredentialManager* manager_;
  int bucketID_;
  wxTextCtrl* passwordField_ = nullptr;
};

class BadSecretKeyDialog : public wxDialog {
 public:
  static constexpr int kVerifyId = 10081;

  BadSecretKeyDialog(const std::string& message, CredentialManager* manager, int bucketID, wxWindow* parent);

 private:
  void OnVerifyClick(wxCommandEvent& event);
  void OnRestartSetup(wxCommandEvent& event);

  CredentialManager* manager_;
  int bucketID_;
  wxTextCtrl* secretKeyField_ = nullptr;
};

// Runs a BadSecretKeyDialog modally and gives its result;
// the constructor's exception passes to the caller.
int ShowBadSecretKeyDialog(const std::string& message, CredentialManager* manager, int bucketID, wxWindow* parent);

class PasswordChangedDialog : public wxDialog {
 public:
  explicit PasswordChangedDialog(StartupConfigStore* manager);

 private:
  void OnOK(wxCommandEvent& event);

  StartupConfigStore* manager_;
  wxTextCtrl* passwordField_ = nullptr;
};

// Shows what a failed attempt of a credential dialog left: the error at
// error level under heading, written to the debug log first.
void ShowRepairFailure(OVException& error, const char* heading);
