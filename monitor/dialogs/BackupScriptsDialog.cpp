/*
 * Edits three script settings of a job that the opener lends and that must outlive the dialog. The
 * constructor builds the fields and then fills them from the job. The standard wxWidgets OK
 * handling calls TransferDataFromWindow, which writes all three back, while Cancel leaves the job
 * as it was. Two small helpers convert between the job's UTF-8 text and wxString.
 */
#include "monitor/dialogs/BackupScriptsDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "monitor/dialogs/OVMWidgets.h"

wxBEGIN_EVENT_TABLE(BackupScriptsDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {

wxString ScriptsText(const char* text) { return wxString::FromUTF8(text); }
// utf8_str() returns a temporary buffer that lasts only to the end of this expression, so the
// pointer must not be kept for later use.
CStr ScriptsUtf8(const wxTextCtrl* field) { return CStr(static_cast<const char*>(field->GetValue().utf8_str())); }

}  // namespace

BackupScriptsDialog::BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job)
    : wxDialog(parent, wxID_ANY, "Backup Script Configuration", wxDefaultPosition, wxSize(700, 600),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      job_(job) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Pre/Post Backup Scripts");
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));

  // Each call fills four cells of the two-column grid: label and field in one row, then an empty
  // cell and the explanation below the field. An added item must keep the count even, or all later
  // rows shift by a column. field is a reference to the member pointer, so the new control lands
  // in the member.
  auto addScript = [&](const char* label, wxTextCtrl*& field, const char* name, const char* explanation) {
    grid->Add(new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    field = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, name);
    grid->Add(field, 0, wxEXPAND);
    grid->Add(1, 1);
    grid->Add(CreateStaticText(this, wxID_ANY, explanation, 8, 0, 292));
  };
  addScript("Pre-backup Script:", preBackup_, "preBackupScript",
            "Specifiy the script to run before execution of the backup job.  Failure (indicated by non-zero value) "
            "will result in a failed backup");
  addScript("Post-backup Script:", postBackup_, "postBackupScript",
            "Specifiy the script to run after successful execution of the backup job.");
  addScript("Failure Script:", failure_, "failureBackupScript",
            "Specifiy the script to run in case of a failure. This script will only run if a failure occurs during "
            "the backup process or if a backup is cancelled by the user");
  box->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(5));
  column->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  column->Add(buttons, 0, wxALIGN_RIGHT);

  // Needs the three fields created above, as it sets their values without a null check.
  TransferDataToWindow();
  column->Layout();
  Fit();
}

bool BackupScriptsDialog::TransferDataToWindow() {
  // Without a job the dialog still opens, with empty fields.
  if (job_ == nullptr) return true;
  preBackup_->SetValue(ScriptsText(job_->preBackupScript.GetValue()));
  postBackup_->SetValue(ScriptsText(job_->postBackupScript.GetValue()));
  failure_->SetValue(ScriptsText(job_->failureBackupScript.GetValue()));
  return true;
}

bool BackupScriptsDialog::TransferDataFromWindow() {
  // False makes the standard OK handling keep the dialog open, as there is no job to store the
  // text in.
  if (job_ == nullptr) return false;
  // As typed: nothing trimmed, and whether the scripts exist is the
  // backup's business when it runs them.
  job_->preBackupScript.SetValue(ScriptsUtf8(preBackup_));
  job_->postBackupScript.SetValue(ScriptsUtf8(postBackup_));
  job_->failureBackupScript.SetValue(ScriptsUtf8(failure_));
  return true;
}
