/*
 * Shows the dialogs that startup may need and turns their toolkit ids into DialogAnswer values, so
 * that the caller needs no toolkit constants. Each dialog lives on the stack and is run through
 * the runModal_ function given at construction. The credential dialogs also need the manager that
 * SetManager supplies; without one they answer kCancel and show nothing.
 */
#include "monitor/app/MonitorStartupDialogs.h"

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>

#include "config/OVConfiguration.h"
#include "monitor/dialogs/AccountVerification.h"
#include "monitor/dialogs/BucketNotFoundDialog.h"
#include "monitor/dialogs/CredentialDialogs.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/dialogs/StartupExceptionDialog.h"
#include "net/TamberWebServices.h"

namespace {

// Text that is not valid UTF-8 becomes an empty string, so a broken message shows as blank.
wxString U(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

// Ids without a case of their own, wxID_NO among them, give kOther and not kCancel, so a caller
// must not take kCancel for every refusal.
DialogAnswer AnswerOf(int toolkitId) {
  switch (toolkitId) {
    case wxID_OK:
      return DialogAnswer::kOk;
    case wxID_CANCEL:
      return DialogAnswer::kCancel;
    case wxID_RETRY:
      return DialogAnswer::kRetry;
    case wxID_YES:
      return DialogAnswer::kYes;
    case wxID_SETUP:
      return DialogAnswer::kSetup;
    case wxID_RESET:
      return DialogAnswer::kReset;
    default:
      return DialogAnswer::kOther;
  }
}

// The parent is asked for anew at each use, so it may change between dialogs. runModal must return
// only when the dialog has closed and must not delete it, as it is a stack object.
MonitorStartupDialogs::MonitorStartupDialogs(std::function<wxWindow*()> parent, std::function<int(wxDialog*)> runModal)
    : parent_(std::move(parent)), runModal_(std::move(runModal)) {}

DialogAnswer MonitorStartupDialogs::ShowStartupError(const StartupErrorDialogContent& content) {
  StartupExceptionDialog dialog(parent_(), content.heading, content.message, content.showRestart, content.exception,
                                content.linkUrl, content.linkText, content.showRetry, content.showMoreInfo);
  return AnswerOf(runModal_(&dialog));
}

DialogAnswer MonitorStartupDialogs::NotAvailable(const char* name) {
  wxMessageDialog box(parent_(), wxString::Format("The %s dialog is not available yet.", name), "Orvane",
                      wxOK | wxICON_INFORMATION);
  runModal_(&box);
  return DialogAnswer::kCancel;
}

// The function is called again for each dialog, so the manager may appear or change later. The
// proxy is kept as a bare pointer and must stay valid for as long as ShowBadUserAccount can be
// called.
void MonitorStartupDialogs::SetManager(std::function<CredentialManager*()> manager, const ConfigProxyServer* proxy) {
  manager_ = std::move(manager);
  proxy_ = proxy;
}

DialogAnswer MonitorStartupDialogs::ShowBadSecretKey(const std::string& message, int bucketID) {
  // Covers both a SetManager that was never called, where calling the empty function would throw,
  // and a function that returns null.
  CredentialManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return DialogAnswer::kCancel;
  BadSecretKeyDialog dialog(message, manager, bucketID, parent_());
  return AnswerOf(runModal_(&dialog));
}

DialogAnswer MonitorStartupDialogs::ShowBadUserAccount(const std::string& message) {
  CredentialManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return DialogAnswer::kCancel;
  BadUserAccountDialog dialog(parent_(), message, manager, proxy_);
  dialog.Init();
  return AnswerOf(runModal_(&dialog));
}

DialogAnswer MonitorStartupDialogs::ShowPasswordChanged() {
  CredentialManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return DialogAnswer::kCancel;
  PasswordChangedDialog dialog(manager);
  return AnswerOf(runModal_(&dialog));
}

DialogAnswer MonitorStartupDialogs::ShowBadBucketPassword(int bucketID) {
  CredentialManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return DialogAnswer::kCancel;
  BadBucketPasswordDialog dialog(parent_(), manager, bucketID);
  return AnswerOf(runModal_(&dialog));
}

DialogAnswer MonitorStartupDialogs::ShowBucketNotFound(const std::string& message, std::optional<SelectedDisk>& selected) {
  // Cleared before the early return, so that a disk from an earlier call cannot pass for this
  // one's choice.
  selected.reset();
  CredentialManager* manager = manager_ ? manager_() : nullptr;
  if (manager == nullptr) return DialogAnswer::kCancel;
  StartupBucketNotFoundDialog dialog(parent_(), message, manager);
  const int result = runModal_(&dialog);
  // The record belongs to the dialog: copied before it goes.
  if (const FoundBucketInfo* disk = dialog.GetSelectedBucket()) {
    // Filled whenever the dialog holds a selection, whatever button closed it; the caller has to
    // look at the answer too.
    SelectedDisk chosen;
    chosen.bucketName = static_cast<const char*>(disk->fileName);
    chosen.accessKey = static_cast<const char*>(disk->accessKey);
    chosen.bucketAccess = disk->access;
    chosen.accountType = disk->accountType;
    selected = chosen;
  }
  return AnswerOf(result);
}

DialogAnswer MonitorStartupDialogs::ChooseDirectory(const std::string& message, const std::string& start,
                                                    std::string& chosen) {
  wxDirDialog dialog(parent_(), U(message), U(start), wxDD_DEFAULT_STYLE, wxDefaultPosition, wxDefaultSize,
                     "wxDirCtrl");
  const int result = runModal_(&dialog);
  // After a cancel, chosen keeps the caller's value. The UTF-8 buffer is a temporary that lasts
  // until the end of this statement, so the text is copied into the string here and the pointer is
  // not kept.
  if (result == wxID_OK) chosen = static_cast<const char*>(dialog.GetPath().utf8_str());
  return AnswerOf(result);
}

void MonitorStartupDialogs::ShowMessage(const std::string& text, const std::string& caption) {
  wxMessageDialog box(parent_(), U(text), U(caption), wxOK);
  runModal_(&box);
}
