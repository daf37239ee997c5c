/*
 * Builds the settings pages for one backup job and moves values between their controls and the
 * BackupJobConfig passed in as item data. CreateControls must run before either transfer method,
 * and optional controls stay null when the job's type or the view leaves them out, which the
 * transfer methods test. Check box and spin pairs keep a snapshot of what was shown, so only a
 * real edit changes the stored number. The folder page also runs a background count: a timer tick
 * reads the counter's progress, updates rows and asks for the next poll, and the counter is ended
 * before the oracle it uses.
 */
#include "monitor/configure/BackupSchedulePanels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "backup/selection/IBackupJobOracle.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

// Prefers the icon pack's drawing and falls back to the platform's themed art at 48 by 48 when the
// pack has no entry under iconName.
wxBitmapBundle ScheduleHeaderBitmap(const char* iconName, const wxArtID& themed) {
  if (FindIconPackSvg(iconName) != nullptr) return PageBitmap(iconName);
  return wxArtProvider::GetBitmapBundle(themed, wxART_OTHER, wxSize(48, 48));
}

// Stores value into a check box and spin pair and remembers what was shown.
void ShowCheckedValue(wxCheckBox* box, wxSpinCtrl* spin, bool checked, int value, ShownCheckedValue& shown) {
  box->SetValue(checked);
  // An unchecked pair leaves the spin at the number it already holds, so ticking the box later
  // starts from that number and not from a stored 0.
  if (checked) spin->SetValue(value);
  // The snapshot is read back from the controls instead of copied from the arguments. Touched then
  // compares like with like, even where the spin holds another number than the one stored.
  shown.checked = box->GetValue();
  shown.value = spin->GetValue();
}

// A row of a check box, a spin control and a label after it.
wxBoxSizer* CheckSpinRow(wxWindow* parent, const char* before, int low, int high, int initial, const char* after,
                         const char* name, wxCheckBox*& box, wxSpinCtrl*& spin) {
  // The row is returned without a parent sizer, so the caller has to add it to one. The box and
  // the spin come back through the reference parameters, and the parent window owns both.
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  box = new wxCheckBox(parent, wxID_ANY, before, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, name);
  row->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  // The spin takes the box's name with a suffix, so "limitRunTime" gives "limitRunTimeValue" and
  // the two controls can be told apart by name.
  spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, low,
                        high, initial, std::string(name) + "Value");
  row->Add(spin, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
  row->Add(new wxStaticText(parent, wxID_ANY, after), 0, wxALIGN_CENTER_VERTICAL);
  return row;
}

// Either of the two transport codes counts as losing the service. Callers use the answer to decide
// between staying open after a failure and ending the dialog.
bool IsScheduleTransportLoss(const OVException& e) {
  return e.FindCode(xServiceTransport) != nullptr || e.FindCode(xGatewayTransport) != nullptr;
}

}  // namespace

// ---- Schedule -----------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BackupSchedulePanel, SettingsPanel)
  EVT_COMBOBOX(BackupSchedulePanel::kMissedRunId, BackupSchedulePanel::OnScheduleChanged)
wxEND_EVENT_TABLE()

wxBitmapBundle BackupSchedulePanel::GetBitmap() { return ScheduleHeaderBitmap("clock", wxART_HELP_SETTINGS); }

void BackupSchedulePanel::CreateControls() {
  SettingsPanel::CreateControls();
  schedule = new OVMBackupScheduleMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  contentSizer->Add(schedule, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  // The run time row exists only for job type 0 in the advanced view. Otherwise limitRunTime and
  // maxHours stay null together, so testing limitRunTime is enough to cover both.
  if (dialog != nullptr && dialog->advanced && job->backupJobType.GetValue() == 0) {
    contentSizer->Add(CheckSpinRow(this, "Stop the backup if it runs longer than", 1, 24, 8, "hours", "limitRunTime",
                                   limitRunTime, maxHours),
                      0, wxBOTTOM, FromDIP(10));
  }
  // The missed-run choice and the wake box share one panel, so a single Enable call switches them
  // together.
  missedRunPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE,
                               "missedRunPanel");
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(missedRunPanel, wxID_ANY, "When a scheduled backup time is missed:"), 0);
  // The order of the choices matters: index 1 stands for runMissedAsap being true, and both
  // transfer methods rely on that position.
  const wxString choices[] = {"Backup at the next scheduled time", "Backup as soon as possible"};
  missedRun = new wxComboBox(missedRunPanel, kMissedRunId, choices[0], wxDefaultPosition, wxDefaultSize, 2, choices,
                             wxCB_READONLY, wxDefaultValidator, "missedRun");
  column->Add(missedRun, 0);
  column->AddSpacer(FromDIP(10));
  wake = new wxCheckBox(missedRunPanel, wxID_ANY, "Wake my computer from sleep for scheduled backups",
                        wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "wake");
  column->Add(wake, 0);
  missedRunPanel->SetSizer(column);
  contentSizer->Add(missedRunPanel, 0, wxEXPAND);
}

// Fills the page from the job. It also takes the snapshot that TransferDataFromWindow compares
// against, so it has to run before that method.
bool BackupSchedulePanel::TransferDataToWindow() {
  schedule->SetSchedule(*job);
  missedRun->SetSelection(job->runMissedAsap.GetValue() ? 1 : 0);
  if (limitRunTime != nullptr) {
    const int minutes = job->maxBackupMin.GetValue();
    // Minutes become whole hours by integer division, and 0 minutes means no limit. A stored 90
    // gives 90 / 60 = 1, so the page shows a checked box with 1 hour.
    ShowCheckedValue(limitRunTime, maxHours, minutes > 0, minutes / 60, shownLimit_);
  }
  wake->SetValue(job->wakeFromSleep.GetValue());
  // With interval index 0 the missed-run and wake controls are greyed out, but they keep their
  // values and are still written back.
  missedRunPanel->Enable(schedule->GetIntervalIndex() != 0);
  return true;
}

bool BackupSchedulePanel::TransferDataFromWindow() {
  schedule->GetSchedule(*job);
  job->runMissedAsap.SetValue(missedRun->GetSelection() == 1);
  // The limit is stored only after an edit, because the hours shown may have been rounded down. A
  // stored 150 shows as 2 and stays 150 if left alone; changing it to 3 stores 180, and unchecking
  // stores 0.
  if (limitRunTime != nullptr && shownLimit_.Touched(limitRunTime->GetValue(), maxHours->GetValue())) {
    job->maxBackupMin.SetValue(limitRunTime->GetValue() ? maxHours->GetValue() * 60 : 0);
  }
  job->wakeFromSleep.SetValue(wake->GetValue());
  return true;
}

// Applies the same enabling rule as TransferDataToWindow, using the interval the schedule control
// holds at this moment.
void BackupSchedulePanel::OnScheduleChanged(wxCommandEvent&) {
  missedRunPanel->Enable(schedule->GetIntervalIndex() != 0);
}

// ---- Options ------------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BackupOptionsPanel, SettingsPanel)
  EVT_RADIOBUTTON(BackupOptionsPanel::kPreviousVersionsId, BackupOptionsPanel::OnPreviousVersionsChoice)
wxEND_EVENT_TABLE()

wxBitmapBundle BackupOptionsPanel::GetBitmap() { return ScheduleHeaderBitmap("kcontrol", wxART_EXECUTABLE_FILE); }

// Three conditions decide what is built. A type 0 job in the plain view gets the deletion box and
// reporting; the advanced view adds the time-zone box and Previous Versions. A type 1 job gets
// retention and reporting, plus the time-zone box in the advanced view.
void BackupOptionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  const bool legacy = job->backupJobType.GetValue() == 0;
  const bool advanced = dialog != nullptr && dialog->advanced;
  if (legacy) {
    removeDeleted = new wxCheckBox(this, wxID_ANY, "Remove locally deleted files from my remote backup",
                                   wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "removeDeleted");
    contentSizer->Add(removeDeleted, 0);
    contentSizer->Add(CreateStaticText(this, wxID_ANY, "Copies will be kept in your Previous Versions archive, if enabled.",
                                       8, 0, 450),
                      0, wxLEFT, FromDIP(20));
  }
  if (advanced) {
    // The service backs up files in use without snapshots here, so the
    // in-use row is not offered and useSnapshots keeps its value.
    ignoreTimezone = new wxCheckBox(this, wxID_ANY, "Ignore timezone shifts when detecting changed files",
                                    wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "ignoreTimezone");
    contentSizer->Add(ignoreTimezone, 0, wxTOP, FromDIP(5));
    if (legacy) {
      auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Previous Versions");
      // Controls inside the group take the static box as their parent, not the page, as wxWidgets
      // recommends for the contents of a wxStaticBoxSizer.
      wxWindow* parent = box->GetStaticBox();
      // wxRB_GROUP starts a new radio group and the next button, without the flag, joins it, so
      // choosing one clears the other. Both carry the same id, which lets one event table entry
      // serve either button.
      diskVersions = new wxRadioButton(parent, kPreviousVersionsId,
                                       "Use the online disk's previous version settings for this backup job",
                                       wxDefaultPosition, wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "diskVersions");
      customVersions = new wxRadioButton(parent, kPreviousVersionsId,
                                         "Use customized previous version settings for this backup job",
                                         wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "customVersions");
      box->Add(diskVersions, 0, wxALL, FromDIP(2));
      box->Add(customVersions, 0, wxALL, FromDIP(2));
      // The custom settings sit on a panel of their own because disabling a window also disables
      // its children. OnPreviousVersionsChoice can then switch all the rows with one call.
      customGroup = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE,
                                "customGroup");
      auto* group = new wxBoxSizer(wxVERTICAL);
      keepChanged = new wxCheckBox(customGroup, wxID_ANY, "Keep previous versions of changed files",
                                   wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "keepChanged");
      keepDeleted = new wxCheckBox(customGroup, wxID_ANY, "Keep previous versions of deleted files",
                                   wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "keepDeleted");
      group->Add(keepChanged, 0, wxBOTTOM, FromDIP(2));
      group->Add(keepDeleted, 0, wxBOTTOM, FromDIP(2));
      group->Add(CheckSpinRow(customGroup, "Don't keep previous versions for files over", 1, 1000000, 100,
                              "MB in size", "limitSize", limitSize, maxSize),
                 0, wxBOTTOM, FromDIP(2));
      group->Add(CheckSpinRow(customGroup, "Keep at most", 1, 1000, 5,
                              "previous versions of each file (regardless of age)", "limitCount", limitCount, maxCount),
                 0);
      customGroup->SetSizer(group);
      box->Add(customGroup, 0, wxLEFT, FromDIP(20));
      contentSizer->Add(box, 0, wxEXPAND | wxTOP, FromDIP(10));
    }
  }
  // Retention depends on the job type alone and not on the advanced view. For other types expire
  // and expireDays stay null.
  if (job->backupJobType.GetValue() == 1) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Backup Retention");
    auto* panel = new wxPanel(box->GetStaticBox(), wxID_ANY);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(CreateStaticText(panel, wxID_ANY,
                                 "Once a week, Orvane checks for expired data and removes it from the vault. You can "
                                 "choose how long to keep deleted files and previous versions before they expire.\n\n"
                                 "Note: If you uncheck the option your old backups will be kept indefinitely.",
                                 8, 0, 475),
                0, wxBOTTOM, FromDIP(5));
    column->Add(CheckSpinRow(panel, "Expire previous versions and deleted files after", 1, 5000, 5, "days", "expire",
                             expire, expireDays),
                0);
    panel->SetSizer(column);
    box->Add(panel, 0, wxEXPAND | wxALL, FromDIP(5));
    contentSizer->Add(box, 0, wxEXPAND | wxTOP, FromDIP(10));
  }
  // The reporting group is built for every job, which is why the transfer methods use reporting
  // without a null test.
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Backup Reporting");
  reportingPanel = new wxPanel(box->GetStaticBox(), wxID_ANY);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(CreateStaticText(reportingPanel, wxID_ANY,
                               "Backup reporting allows you to view summaries of backup jobs on the web, as well as "
                               "receive e-mail alerts and RSS updates.",
                               8, 0, 475),
              0, wxBOTTOM, FromDIP(5));
  const wxString choices[] = {"Do not report backup job results", "Report backup summaries",
                              "Report backup summaries and detailed logs"};
  reporting = new wxComboBox(reportingPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 3, choices,
                             wxCB_READONLY, wxDefaultValidator, "reporting");
  column->Add(reporting, 0, wxBOTTOM, FromDIP(5));
  column->Add(new wxHyperLink(reportingPanel, wxID_ANY, "Backup Reporting/Management Website",
                              wxString::FromUTF8(GetConfigureSettings().accountHost +
                                                 "/secure/account/backupreporting.aspx")),
              0);
  reportingPanel->SetSizer(column);
  box->Add(reportingPanel, 0, wxEXPAND | wxALL, FromDIP(5));
  contentSizer->Add(box, 0, wxEXPAND | wxTOP, FromDIP(10));
}

// Loads every control that exists and takes the snapshots for the three check and spin pairs.
// Setting values from code sends no radio button event, so the custom group's enabled state has to
// be set here as well.
bool BackupOptionsPanel::TransferDataToWindow() {
  if (removeDeleted != nullptr) removeDeleted->SetValue(job->autoCleanup.GetValue());
  if (ignoreTimezone != nullptr) ignoreTimezone->SetValue(job->ignoreTZChanges.GetValue());
  if (diskVersions != nullptr && customVersions != nullptr) {
    if (job->customArchiveConfig.GetValue()) {
      customVersions->SetValue(true);
    } else {
      diskVersions->SetValue(true);
    }
  }
  // customGroup is created in the same block as the controls on it, so this one test covers
  // keepChanged, keepDeleted and both limit rows.
  if (customGroup != nullptr) {
    const ConfigArchiveSettings& archive = job->archiveConfig;
    keepChanged->SetValue(archive.archiveUpdated.GetValue());
    keepDeleted->SetValue(archive.archiveDeleted.GetValue());
    // A stored size or count of 0 means no limit and shows as an unchecked box. The spin then
    // keeps its earlier number, at first 100 MB for the size and 5 for the count.
    ShowCheckedValue(limitSize, maxSize, archive.maxArchiveSize.GetValue() > 0, archive.maxArchiveSize.GetValue(),
                     shownSize_);
    ShowCheckedValue(limitCount, maxCount, archive.maxArchiveCount.GetValue() > 0,
                     archive.maxArchiveCount.GetValue(), shownCount_);
    customGroup->Enable(customVersions->GetValue());
  }
  if (expire != nullptr) {
    // Here -1 and not 0 means that nothing expires. ShowCheckedValue is not used because an
    // unchecked box should offer 60 days, while that helper would leave the spin as it was.
    const int days = job->archiveCleanupConfig.archiveDuration.GetValue();
    expire->SetValue(days != -1);
    expireDays->SetValue(days != -1 ? days : 60);
    shownExpire_.checked = expire->GetValue();
    shownExpire_.value = expireDays->GetValue();
  }
  const bool summaries = job->reportSummaries.GetValue();
  // Summaries and logs fold into one index: 0 without summaries, 1 with summaries only, 2 with
  // summaries and logs.
  reporting->SetSelection(!summaries ? 0 : job->reportLogs.GetValue() ? 2 : 1);
  return true;
}

// Writes the controls back to the job, skipping those that were not created. The custom archive
// values are stored even while their group is disabled, so switching to the disk's settings does
// not lose them.
bool BackupOptionsPanel::TransferDataFromWindow() {
  if (removeDeleted != nullptr) job->autoCleanup.SetValue(removeDeleted->GetValue());
  if (ignoreTimezone != nullptr) job->ignoreTZChanges.SetValue(ignoreTimezone->GetValue());
  if (customVersions != nullptr) job->customArchiveConfig.SetValue(customVersions->GetValue());
  if (customGroup != nullptr) {
    ConfigArchiveSettings& archive = job->archiveConfig;
    archive.archiveUpdated.SetValue(keepChanged->GetValue());
    archive.archiveDeleted.SetValue(keepDeleted->GetValue());
    // Only an edited pair is written, with unchecked stored as 0. Ticking the box at 100 stores
    // 100, and clearing it again later stores 0.
    if (shownSize_.Touched(limitSize->GetValue(), maxSize->GetValue())) {
      archive.maxArchiveSize.SetValue(limitSize->GetValue() ? maxSize->GetValue() : 0);
    }
    if (shownCount_.Touched(limitCount->GetValue(), maxCount->GetValue())) {
      archive.maxArchiveCount.SetValue(limitCount->GetValue() ? maxCount->GetValue() : 0);
    }
  }
  // Unchecking stores -1, the value TransferDataToWindow reads as no expiry. An untouched pair
  // leaves the stored duration alone, even if the spin could not show it exactly.
  if (expire != nullptr && shownExpire_.Touched(expire->GetValue(), expireDays->GetValue())) {
    job->archiveCleanupConfig.archiveDuration.SetValue(expire->GetValue() ? expireDays->GetValue() : -1);
  }
  const int selection = reporting->GetSelection();
  // A combo box without a selection reports a negative index. The user is asked to choose, and the
  // false result tells the caller that the page's data was not accepted.
  if (selection < 0) {
    wxMessageBox("Please make a backup reporting selection.", "Message", wxOK | wxCENTRE, nullptr);
    return false;
  }
  // Splits the index back into two flags: 1 gives summaries without logs, 2 gives both, and 0
  // clears both.
  job->reportSummaries.SetValue(selection >= 1);
  job->reportLogs.SetValue(selection == 2);
  return true;
}

void BackupOptionsPanel::OnPreviousVersionsChoice(wxCommandEvent&) {
  if (customGroup != nullptr) customGroup->Enable(customVersions->GetValue());
}

// ---- What to back up --------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(WhatToBackupPanel, SettingsPanel)
  EVT_BUTTON(WhatToBackupPanel::kChangeId, WhatToBackupPanel::OnChangeFolders)
  EVT_BUTTON(WhatToBackupPanel::kRemoveId, WhatToBackupPanel::OnRemoveFolder)
  EVT_TIMER(WhatToBackupPanel::kTimerId, WhatToBackupPanel::OnEnumerationTimer)
wxEND_EVENT_TABLE()

WhatToBackupPanel::WhatToBackupPanel(wxWindow* parent, OVMConfigureDialog* dialogIn, GlobalConfig* globalConfigIn,
                                     BucketConfig* bucketConfigIn, void* itemDataIn)
    : SettingsPanel(parent, dialogIn, globalConfigIn, bucketConfigIn, itemDataIn),
      job(static_cast<BackupJobConfig*>(itemDataIn)),
      enumTimer(this, kTimerId) {}

// The timer stops first so that no further tick asks for the counter while it is being taken down.
WhatToBackupPanel::~WhatToBackupPanel() {
  enumTimer.Stop();
  // The counter's thread uses the oracle: it ends first.
  counter.reset();
  // The proxy's destructor sends "bjo.Delete" and logs its failure.
  oracle.reset();
}

wxBitmapBundle WhatToBackupPanel::GetBitmap() { return ScheduleHeaderBitmap("view_text", wxART_LIST_VIEW); }

void WhatToBackupPanel::CreateControls() {
  SettingsPanel::CreateControls();
  list = new wxListView(this, kListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL,
                        wxDefaultValidator, "folders");
  list->AppendColumn("Folder", wxLIST_FORMAT_LEFT, FromDIP(300));
  list->AppendColumn("Files", wxLIST_FORMAT_LEFT, FromDIP(100));
  list->AppendColumn("Size", wxLIST_FORMAT_LEFT, FromDIP(100));
  list->SetMinSize(FromDIP(wxSize(-1, 200)));
  contentSizer->Add(list, 1, wxEXPAND | wxALL, FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(this, kChangeId, "Add or Change Backup Folders"), 0, wxRIGHT, FromDIP(10));
  row->Add(new wxButton(this, kRemoveId, "Remove Selected Folder"), 0);
  contentSizer->Add(row, 0, wxLEFT | wxRIGHT, FromDIP(10));
  totalLine = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "totalLine");
  contentSizer->Add(totalLine, 0, wxEXPAND | wxALL, FromDIP(10));
  // The service-side object is created once for the page and reused by each new count. It needs a
  // dialog with a manager, and a failure here leaves the method as an exception after the controls
  // have been built.
  oracle = dialog->manager->CreateBackupJobOracle(*job);
}

// Rebuilds the list from the job and starts a fresh count. It serves both for showing the page and
// for refreshing it after OnRemoveFolder or OnChangeFolders has altered the job's folders.
bool WhatToBackupPanel::TransferDataToWindow() {
  // A count of the folders shown before has nothing to tell any more.
  StopCounting();
  list->DeleteAllItems();
  auto& folders = job->backupDirectories;
  std::vector<std::unique_ptr<BackupDirectoryConfig>> copies;
  long row = 0;
  for (BackupDirectoryConfig* folder = folders.GetFirst(); folder != nullptr; folder = folders.GetNext(folder)) {
    const long index = list->InsertItem(row++, wxString::FromUTF8(static_cast<const char*>(folder->directoryName.GetValue())));
    // The row carries the folder's id as item data. The timer uses it to find the row for a count,
    // and OnRemoveFolder uses it to find the folder in the job.
    list->SetItemData(index, folder->backupDirectoryID.GetValue());
    // The counter gets its own copies of the folders, so removing and deleting one from the job
    // cannot pull it away from the counter's thread.
    copies.push_back(std::make_unique<BackupDirectoryConfig>(*folder, false));
  }
  totalFiles = 0;
  totalBytes = 0;
  // Clearing the flag gives counting a new try each time the list is filled, even after an earlier
  // failure.
  countingFailed = false;
  // The new rows have empty count cells. With old counts left here, a tick could find an equal
  // count, skip the row and leave it blank.
  shownCounts_.clear();
  ShowTotals();
  // Without folders or an oracle there is nothing to poll: the counter stays null, the timer stays
  // off and the total line stays empty.
  if (!copies.empty() && oracle) {
    counter = std::make_unique<BackupFolderCounter>(*oracle, std::move(copies));
    enumTimer.Start(kTickMs, wxTIMER_CONTINUOUS);
  }
  return true;
}

// Stores nothing, since the folder edits went straight into the job when they were made. Its work
// is to end the counting, and it returns true even if that fails, so a counting error does not
// hold the user on the page.
bool WhatToBackupPanel::TransferDataFromWindow() {
  if (std::unique_ptr<OVException> failure = StopCounting()) {
    CountingFailed(*failure, "WhatToBackupPanel::TransferDataFromWindow");
    return true;
  }
  // The cancel call is skipped once counting has failed. StopCounting has already ended the
  // counter, so this call does not run beside one of its polls.
  if (oracle && !countingFailed) {
    try {
      oracle->CancelBackupEnumeration();
    } catch (OVException& e) {
      CountingFailed(e, "WhatToBackupPanel::TransferDataFromWindow");
    }
  }
  return true;
}

std::unique_ptr<OVException> WhatToBackupPanel::StopCounting() {
  enumTimer.Stop();
  if (!counter) return nullptr;
  // The order matters: stopping first lets the progress include a failure from the last poll, and
  // the progress must be taken before the counter is destroyed.
  counter->Stop();
  BackupFolderCounter::Progress progress = counter->GetProgress();
  counter.reset();
  // A failure the page has already reported is dropped, so the same error is not logged twice.
  return countingFailed ? nullptr : std::move(progress.failure);
}

// A failure takes precedence over any totals. A finished count of 0 files and 0 bytes leaves the
// line empty, just like a count still under way.
void WhatToBackupPanel::ShowTotals() {
  if (countingFailed) {
    totalLine->SetLabel("Counting is unavailable: the service could not count the files.");
  } else if (totalBytes != 0 || totalFiles != 0) {
    // The casts give the format string exactly the argument types that %d and %s expect.
    totalLine->SetLabel(wxString::Format("Total Backup Size: %d files (%s)", static_cast<int>(totalFiles),
                                         static_cast<const char*>(FormatByteSize(totalBytes, false))));
  } else {
    totalLine->SetLabel("");
  }
}

void WhatToBackupPanel::OnEnumerationTimer(wxTimerEvent&) {
  if (!counter) {
    enumTimer.Stop();
    return;
  }
  // Only what the counter's thread answered since the last tick: the GUI
  // thread never waits for the service here.
  BackupFolderCounter::Progress progress = counter->GetProgress();
  for (size_t i = 0; i < progress.folders.size(); ++i) {
    const BackupFolderCounter::FolderCount& polled = progress.folders[i];
    // Counts are compared by position with those of the last tick. If the first folder still has
    // 10 files and the second went from 3 to 7, only the second row is redrawn, which avoids
    // needless repainting four times a second.
    if (i < shownCounts_.size() && shownCounts_[i] == polled) continue;
    // The search goes by folder id and not by position, and a count whose folder has no row is
    // passed over.
    const long row = list->FindItem(-1, static_cast<wxUIntPtr>(polled.folderID));
    if (row == wxNOT_FOUND) continue;
    list->SetItem(row, 1, wxString::Format("%d", polled.count));
    list->SetItem(row, 2, wxString::FromUTF8(static_cast<const char*>(FormatByteSize(polled.size, false))));
    list->RefreshItem(row);
  }
  shownCounts_ = progress.folders;
  // The failure is handled after the rows are updated, so counts that arrived before it remain
  // visible.
  if (progress.failure) {
    CountingFailed(*progress.failure, "WhatToBackupPanel::OnEnumerationTimer");
    return;
  }
  if (!progress.finished) {
    // Each tick asks for at most one further poll, and a later tick picks up the answer.
    counter->RequestPoll();
    return;
  }
  // Totals are summed only when all folders are done, and from zero. Folders with 10, 20 and 5
  // files give 35.
  totalFiles = 0;
  totalBytes = 0;
  for (const BackupFolderCounter::FolderCount& folder : progress.folders) {
    totalFiles += folder.count;
    totalBytes += folder.size;
  }
  enumTimer.Stop();
  ShowTotals();
}

// Common end for a failure met by a tick or while leaving the page. It logs only at debug level 2
// or higher, while the total line changes at any level. Only a lost service closes the dialog;
// after other errors the page stays usable.
void WhatToBackupPanel::CountingFailed(OVException& e, const char* location) {
  // Without this a broken counter would fail again on every tick. The
  // counter's thread has ended with its failure.
  enumTimer.Stop();
  // Set before ShowTotals, which picks its message from this flag. StopCounting and
  // TransferDataFromWindow also read it to avoid a second report or a useless cancel.
  countingFailed = true;
  e.AddContext(__FILE__, __LINE__, location);
  if (g_debugLevel >= 2) {
    TDebugLogLock lock;
    ReportError(2, &e, "%s", "Unable to count the backup folders");
  }
  ShowTotals();
  if (IsScheduleTransportLoss(e) && dialog != nullptr) {
    dialog->closing = true;
    dialog->EndDialog(wxID_CANCEL);
  }
}

// Removes the selected folder from the job at once, without waiting for the page to be accepted by
// TransferDataFromWindow. With no selection it does nothing.
void WhatToBackupPanel::OnRemoveFolder(wxCommandEvent&) {
  const long row = list->GetFirstSelected();
  if (row < 0) return;
  const int folderID = static_cast<int>(list->GetItemData(row));
  auto& folders = job->backupDirectories;
  for (BackupDirectoryConfig* folder = folders.GetFirst(); folder != nullptr; folder = folders.GetNext(folder)) {
    if (folder->backupDirectoryID.GetValue() == folderID) {
      // Remove only unlinks the folder, so it is deleted here. The loop has to end right after,
      // because GetNext would otherwise be called on a deleted object.
      folders.Remove(folder);
      delete folder;
      break;
    }
  }
  list->DeleteItem(row);
  enumTimer.Stop();
  // Refilling the list also drops the running count and starts a new one over the folders that
  // remain.
  TransferDataToWindow();
}

// Lets the user edit the selection in a modal dialog and takes it over only on OK. Without a proxy
// to the service the button does nothing.
void WhatToBackupPanel::OnChangeFolders(wxCommandEvent&) {
  OVManagerProxy* proxy = dialog->manager->Proxy();
  if (proxy == nullptr) return;
  auto* selection = new OVMBackupSelectionDialog(this, wxID_ANY, "Select Folders for Backup", wxDefaultPosition,
                                                 FromDIP(wxSize(800, 600)),
                                                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  try {
    selection->Init(proxy, job);
    const long row = list->GetFirstSelected();
    // A selected row opens the dialog at that folder. The text goes back to UTF-8, the encoding it
    // was read from when the list was filled.
    if (row >= 0) selection->SetInitialPath(list->GetItemText(row, 0).utf8_str());
    if (selection->ShowModal() == wxID_OK) {
      // The returned configuration is owned here and freed at the end of the block. The job takes
      // over its selection and remains the same object, so the page's job pointer stays valid.
      std::unique_ptr<BackupJobConfig> chosen(selection->GetBackupJobConfig());
      if (chosen) job->TakeSelectionFrom(*chosen);
      enumTimer.Stop();
      TransferDataToWindow();
    }
  } catch (OVException& e) {
    // The dialog was created with new and is released through Destroy, as wxWidgets asks for
    // top-level windows. This path returns early, so it needs its own call beside the one at the
    // end.
    selection->Destroy();
    e.AddContext(__FILE__, __LINE__, "WhatToBackupPanel::OnChangeFolders");
    if (g_debugLevel >= 2) {
      TDebugLogLock lock;
      ReportError(2, &e, "%s", "Unable to open the backup selection");
    }
    // As in CountingFailed, a lost service ends the whole configure dialog, while any other error
    // only abandons this change.
    if (IsScheduleTransportLoss(e)) {
      dialog->closing = true;
      dialog->EndDialog(wxID_CANCEL);
    }
    return;
  }
  selection->Destroy();
}
