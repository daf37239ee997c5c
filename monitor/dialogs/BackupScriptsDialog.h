// "Backup Script Configuration": the command lines a backup job runs before
// a backup, after a successful one and after a failure, edited in the job
// copy of the opener and stored only on OK, as typed.
//
// Thread rule: GUI thread.
#pragma once

#include <wx/dialog.h>

class BackupJobConfig;
class wxTextCtrl;

class BackupScriptsDialog : public wxDialog {
 public:
  // job is borrowed.
  BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

 private:
  BackupJobConfig* job_;
  wxTextCtrl* preBackup_ = nullptr;
  wxTextCtrl* postBackup_ = nullptr;
  wxTextCtrl* failure_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
