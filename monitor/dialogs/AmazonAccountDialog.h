// "Add Amazon Account" / "Change Amazon Account": an Amazon S3 account's
// nickname and keys, proved by the service before they are taken. The
// dialog edits the record it was given in place, or makes a new one that
// the opener takes with GetAccount after wxID_OK; it stores nothing itself.
//
// Thread rule: GUI thread.
#pragma once

#include <wx/dialog.h>

class ConfigAmazonAccount;
class ConfigProxyServer;
class CredentialManager;
class wxBoxSizer;
class wxCheckBox;
class wxHyperlinkEvent;
class wxHyperLink;
class wxStaticText;
class wxTextCtrl;

class AddModifyAmazonAccountDialog : public wxDialog {
 public:
  static constexpr int kChangeLinkId = 10143;

  // account null adds one; manager and proxy (the monitor's proxy settings,
  // null for none) are borrowed.
  AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account, CredentialManager* manager,
                               const ConfigProxyServer* proxy = nullptr);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // The changed record, or the new one (null before a successful OK).
  ConfigAmazonAccount* GetAccount() const { return account_; }

 private:
  void OnChangeSecretKey(wxHyperlinkEvent& event);

  ConfigAmazonAccount* account_;
  const bool adding_;
  CredentialManager* manager_;
  const ConfigProxyServer* proxy_;
  wxBoxSizer* mainSizer_ = nullptr;
  wxHyperLink* changeLink_ = nullptr;
  wxStaticText* message_ = nullptr;
  wxTextCtrl* nicknameField_ = nullptr;
  wxTextCtrl* accessKeyField_ = nullptr;
  wxTextCtrl* secretKeyField_ = nullptr;
  wxCheckBox* webAccess_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
