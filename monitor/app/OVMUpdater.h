// The update dialog and the updater that opens it: the application's one
// OVMUpdater starts checks (automatic ones from the think pass, the user's
// from the Help menu), receives the update thread's answers as
// EVT_OVM_UPDATER_MESSAGE events and shows "Orvane Update Available" when a
// newer version exists. The program is a Debian package: the dialog says how
// to update it with the system's package manager and offers "Skip this
// Version" and "Remind Me Later"; nothing is downloaded or run.
//
// Ownership: the application owns the updater; the dialog is a top-level
// window that destroys itself and clears the updater's pointer as it goes.
// Thread rule: GUI thread only, except the update thread's posts.
// Never throws.
#pragma once

#include <memory>

#include <wx/dialog.h>

#include "monitor/app/UpdateCheck.h"

class GenericConfiguration;
class OVMUpdateDialog;

class OVMUpdater {
 public:
  // Answers are posted to target (the application).
  OVMUpdater(GenericConfiguration& settings, wxEvtHandler* target);
  ~OVMUpdater();
  OVMUpdater(const OVMUpdater&) = delete;
  OVMUpdater& operator=(const OVMUpdater&) = delete;

  // Starts a check with the proxy of the application's settings (empty:
  // none); ignored while one runs.
  void CheckForUpdates(bool interactive, const char* proxyURL);
  // The Help menu's check: a skipped version is offered again.
  void CheckNow(const char* proxyURL);
  // Opens the dialog for the version of the last answer (once).
  void ShowUpdateDialog();
  // True while the dialog is open: no automatic check starts then.
  bool IsDialogShown() const;
  // Stops the update thread, waits for it and destroys the dialog.
  void Shutdown();

  UpdateCheck& check() { return check_; }
  OVMUpdateDialog* dialog() const { return dialog_; }

 private:
  friend class OVMUpdateDialog;

  UpdateCheck check_;
  OVMUpdateDialog* dialog_ = nullptr;
};

class OVMUpdateDialog : public wxDialog {
 public:
  OVMUpdateDialog(OVMUpdater& updater, const wxString& updateTitle);
  // Forgets the dialog in the updater, then destroys the window as usual.
  bool Destroy() override;

 private:
  void OnSkip(wxCommandEvent& event);
  void OnRemindLater(wxCommandEvent& event);

  OVMUpdater& updater_;
};
