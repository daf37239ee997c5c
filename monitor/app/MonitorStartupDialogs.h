// The dialogs of the start-up recovery as the monitor shows them: the
// start-up error dialog, the credential dialogs (online disk password,
// secret key, account login, changed password), the missing-disk dialog,
// the folder chooser (the desktop's own) and message boxes.
//
// Every dialog runs through the main window when there is one, so that a
// lost connection, a takeover or an exit closes it and the window names it
// in its error list.
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>

#include "monitor/app/StartupRecovery.h"

class ConfigProxyServer;
class CredentialManager;
class wxDialog;
class wxWindow;

class MonitorStartupDialogs : public StartupDialogs {
 public:
  // parent gives the parent window (may give null); runModal runs a dialog
  // modally and gives its toolkit result.
  MonitorStartupDialogs(std::function<wxWindow*()> parent, std::function<int(wxDialog*)> runModal);

  // The service's manager the credential dialogs use (may give null: they
  // then answer as cancelled), and the monitor's own proxy for the log-in
  // check. Both borrowed.
  void SetManager(std::function<CredentialManager*()> manager, const ConfigProxyServer* proxy);

  DialogAnswer ShowStartupError(const StartupErrorDialogContent& content) override;
  DialogAnswer ShowBadSecretKey(const std::string& message, int bucketID) override;
  DialogAnswer ShowBadUserAccount(const std::string& message) override;
  DialogAnswer ShowPasswordChanged() override;
  DialogAnswer ShowBadBucketPassword(int bucketID) override;
  DialogAnswer ShowBucketNotFound(const std::string& message, std::optional<SelectedDisk>& selected) override;
  DialogAnswer ChooseDirectory(const std::string& message, const std::string& start, std::string& chosen) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;

  // A dialog this build does not have: says so; the answer of a cancel.
  DialogAnswer NotAvailable(const char* name);

 private:
  std::function<wxWindow*()> parent_;
  std::function<int(wxDialog*)> runModal_;
  std::function<CredentialManager*()> manager_;
  const ConfigProxyServer* proxy_ = nullptr;
};

// The toolkit's result as an answer.
DialogAnswer AnswerOf(int toolkitId);
