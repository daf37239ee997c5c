/*
 * Brings the answers of the update check to the GUI thread and shows the dialog for an offered
 * version. Answers travel as queued events to the target, and the dialog takes its title from the
 * check. The updater and the dialog refer to each other, so the dialog's Destroy clears the
 * updater's pointer.
 */
#include "monitor/app/OVMUpdater.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "monitor/app/OrvaneMonitorApp.h"

namespace {

// The package the system's package manager updates.
constexpr char kPackageName[] = "orvane";

}  // namespace

OVMUpdater::OVMUpdater(GenericConfiguration& settings, wxEvtHandler* target)
    : check_(settings, [target](const std::string& text, bool isError) {
        // On the update thread: only queue; the GUI thread does the rest.
        auto* event = new wxCommandEvent(EVT_OVM_UPDATER_MESSAGE, -1);
        event->SetString(wxString::FromUTF8(text.data(), text.size()));
        event->SetInt(isError ? 1 : 0);
        // The queue takes ownership of the event, so it is not deleted here. The target must exist
        // as long as the check can answer.
        wxQueueEvent(target, event);
      }) {}

OVMUpdater::~OVMUpdater() { Shutdown(); }

void OVMUpdater::CheckForUpdates(bool interactive, const char* proxyURL) {
  check_.CheckForUpdates(interactive, proxyURL);
}

void OVMUpdater::CheckNow(const char* proxyURL) { check_.CheckNow(proxyURL); }

void OVMUpdater::ShowUpdateDialog() {
  // A later answer (a check from the Help menu) names the version anew.
  if (dialog_ != nullptr) dialog_->Destroy();
  // The old dialog's Destroy has already cleared dialog_, so the new pointer stands even if the
  // old window is deleted later.
  dialog_ = new OVMUpdateDialog(*this, wxString::FromUTF8(check_.updateTitle()));
  dialog_->Show();
  dialog_->Raise();
}

bool OVMUpdater::IsDialogShown() const { return dialog_ != nullptr && dialog_->IsShown(); }

void OVMUpdater::Shutdown() {
  // The check is stopped first, then the window goes. The destructor calls this again; after an
  // earlier call dialog_ is already null.
  check_.Shutdown();
  if (dialog_ != nullptr) dialog_->Destroy();
}

OVMUpdateDialog::OVMUpdateDialog(OVMUpdater& updater, const wxString& updateTitle)
    : wxDialog(nullptr, wxID_ANY, "Orvane Update Available", wxDefaultPosition, wxSize(300, 200),
               wxDEFAULT_DIALOG_STYLE, "dialogBox"),
      updater_(updater) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  wxString text = wxString::Format("A new version of Orvane (%s) is available.", updateTitle);
  text += wxString::Format(
      "\n\nOrvane is updated with the system's package manager: update the package \"%s\" "
      "(for example: sudo apt install --only-upgrade %s).",
      kPackageName, kPackageName);
  auto* message = new wxStaticText(this, wxID_ANY, text);
  // Must come before SetSizerAndFit, which takes the dialog's size from the wrapped text.
  message->Wrap(FromDIP(300));
  sizer->Add(message, 0, wxALL, 10);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_NO, "Skip this Version"));
  auto* later = new wxButton(this, wxID_CANCEL, "Remind Me Later");
  buttons->Add(later);
  sizer->Add(buttons, 0, wxALL, 10);
  SetSizerAndFit(sizer);
  // With the focus here, a key pressed at once puts the update off instead of skipping the
  // version.
  later->SetFocus();
  Bind(wxEVT_BUTTON, &OVMUpdateDialog::OnSkip, this, wxID_NO);
  // Escape presses it too; the close box does the same.
  Bind(wxEVT_BUTTON, &OVMUpdateDialog::OnRemindLater, this, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
}

bool OVMUpdateDialog::Destroy() {
  // Compared first, so that a dialog already replaced cannot clear the pointer to its successor.
  if (updater_.dialog_ == this) updater_.dialog_ = nullptr;
  return wxDialog::Destroy();
}

void OVMUpdateDialog::OnSkip(wxCommandEvent&) {
  wxMessageBox(
      "Orvane will not prompt you again to install this version.  If you decide to install it later, please use "
      "Check For Updates in the Help menu.",
      "Skip this Version", wxOK, this);
  // Reached once the message box is closed; it records the skip in the check, which outlives this
  // window.
  updater_.check().SkipOfferedVersion();
  Destroy();
}

// Records nothing, so a later check can offer the same version again.
void OVMUpdateDialog::OnRemindLater(wxCommandEvent&) { Destroy(); }
