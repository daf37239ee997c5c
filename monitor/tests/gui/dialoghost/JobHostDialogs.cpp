/*
 * Shows one of two modal dialogs on a job and, when it ends with wxID_OK, hands the whole
 * configuration to the service. The schedule panel works apart from the job, so its values are
 * copied in and out here, while the scripts dialog gets the job's pointer. Since job lies inside
 * config, its edits must be complete before config is moved away.
 */
#include "monitor/tests/gui/dialoghost/JobHostDialogs.h"

#include <wx/dialog.h>
#include <wx/sizer.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "monitor/dialogs/BackupScriptsDialog.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

int RunSchedule(BackupJobConfig& job) {
  wxDialog frame(nullptr, wxID_ANY, "Backup Schedule", wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* panel = new OVMBackupScheduleMiniPanel(&frame);
  top->Add(panel, 1, wxEXPAND | wxALL, frame.FromDIP(10));
  top->Add(frame.CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, frame.FromDIP(5));
  panel->SetSchedule(job);
  frame.SetSizerAndFit(top);
  frame.Centre(wxBOTH);
  const int result = frame.ShowModal();
  // Read while frame, which owns the panel, still exists; after Cancel the job is left alone.
  if (result == wxID_OK) panel->GetSchedule(job);
  return result;
}

}  // namespace

bool IsJobHostDialog(const std::string& name) { return name == "schedule" || name == "scripts"; }

int RunJobHostDialog(const std::string& name, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                     BackupJobConfig& job, const std::function<void(const std::string&)>& say) {
  int result = wxID_CANCEL;
  if (name == "schedule") {
    result = RunSchedule(job);
  } else {
    // Any name but "schedule" lands here, so ask IsJobHostDialog first.
    BackupScriptsDialog dialog(nullptr, &job);
    dialog.Centre(wxBOTH);
    result = dialog.ShowModal();
  }
  say("result " + std::to_string(result));
  if (result == wxID_OK) {
    // Gives config up, and job with it: use neither afterwards.
    manager.SetConfig(std::move(config));
    say("stored");
  }
  return result;
}
