#include "monitor/app/MonitorStartupDialogs.h"

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>

#include "monitor/dialogs/StartupExceptionDialog.h"

namespace {

wxString U(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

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

DialogAnswer MonitorStartupDialogs::ShowBadSecretKey(const std::string&, int) { return NotAvailable("secret key"); }

DialogAnswer MonitorStartupDialogs::ShowBadUserAccount(const std::string&) { return NotAvailable("account"); }

DialogAnswer MonitorStartupDialogs::ShowPasswordChanged() { return NotAvailable("changed password"); }

DialogAnswer MonitorStartupDialogs::ShowBadBucketPassword(int) { return NotAvailable("online disk password"); }

DialogAnswer MonitorStartupDialogs::ShowBucketNotFound(const std::string&, std::optional<SelectedDisk>& selected) {
  selected.reset();
  return NotAvailable("missing online disk");
}

DialogAnswer MonitorStartupDialogs::ChooseDirectory(const std::string& message, const std::string& start,
                                                    std::string& chosen) {
  wxDirDialog dialog(parent_(), U(message), U(start), wxDD_DEFAULT_STYLE, wxDefaultPosition, wxDefaultSize,
                     "wxDirCtrl");
  const int result = runModal_(&dialog);
  if (result == wxID_OK) chosen = static_cast<const char*>(dialog.GetPath().utf8_str());
  return AnswerOf(result);
}

void MonitorStartupDialogs::ShowMessage(const std::string& text, const std::string& caption) {
  wxMessageDialog box(parent_(), U(text), U(caption), wxOK);
  runModal_(&box);
}
