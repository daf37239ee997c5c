// The configure dialog's pages of one backup job: when it runs (schedule,
// maximum run time, missed runs, waking), how it behaves (deletions,
// time-zone shifts, previous versions, retention, reporting) and which
// folders it backs up, with their files counted by the service one folder
// after the other while the page is shown.
//
// Which controls exist depends on the job's type (0 legacy, 1 block) and on
// the dialog's advanced view; a control that does not exist leaves its
// field as it is. A control the user did not touch writes the stored value
// back, also where it cannot show it (90 minutes shown as 1 hour).
//
// Thread rule: GUI thread. The counting runs in the service; the page's
// timer has the folder counter poll it on the counter's thread and shows
// what the polls answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/timer.h>

#include "foundation/TamberTypes.h"
#include "monitor/configure/BackupFolderCounter.h"
#include "monitor/configure/ConfigurePanels.h"

class BackupJobConfig;
class IBackupJobOracle;
class OVException;
class OVMBackupScheduleMiniPanel;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxListView;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticText;

// A check box and spin control pair as the page showed it: left alone, the
// stored value goes back unchanged.
struct ShownCheckedValue {
  bool checked = false;
  int value = 0;
  bool Touched(bool nowChecked, int nowValue) const { return nowChecked != checked || nowValue != value; }
};

class BackupSchedulePanel : public SettingsPanel {
 public:
  static constexpr int kMissedRunId = 10021;

  BackupSchedulePanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                      BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData),
        job(static_cast<BackupJobConfig*>(itemData)) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Automatic Backup Schedule"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Your Automatic Backup will run at the time you configure below. You can also start a backup any time "
           "in the Orvane Monitor window.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnScheduleChanged(wxCommandEvent& event);

  BackupJobConfig* job;
  OVMBackupScheduleMiniPanel* schedule = nullptr;
  wxCheckBox* limitRunTime = nullptr;  // null unless advanced view and legacy job
  wxSpinCtrl* maxHours = nullptr;
  wxPanel* missedRunPanel = nullptr;
  wxComboBox* missedRun = nullptr;
  wxCheckBox* wake = nullptr;

 private:
  ShownCheckedValue shownLimit_;

  wxDECLARE_EVENT_TABLE();
};

class BackupOptionsPanel : public SettingsPanel {
 public:
  static constexpr int kPreviousVersionsId = 10178;

  BackupOptionsPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                     BucketConfig* bucketConfig, void* itemData)
      : SettingsPanel(parent, dialog, globalConfig, bucketConfig, itemData),
        job(static_cast<BackupJobConfig*>(itemData)) {}

  void CreateControls() override;
  std::string GetTitle() override { return "Automatic Backup Options"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override { return "These options control various settings for this backup job."; }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnPreviousVersionsChoice(wxCommandEvent& event);

  BackupJobConfig* job;
  wxCheckBox* removeDeleted = nullptr;
  wxCheckBox* ignoreTimezone = nullptr;
  wxRadioButton* diskVersions = nullptr;
  wxRadioButton* customVersions = nullptr;
  wxPanel* customGroup = nullptr;
  wxCheckBox* keepChanged = nullptr;
  wxCheckBox* keepDeleted = nullptr;
  wxCheckBox* limitSize = nullptr;
  wxSpinCtrl* maxSize = nullptr;
  wxCheckBox* limitCount = nullptr;
  wxSpinCtrl* maxCount = nullptr;
  wxCheckBox* expire = nullptr;
  wxSpinCtrl* expireDays = nullptr;
  wxPanel* reportingPanel = nullptr;
  wxComboBox* reporting = nullptr;

 private:
  ShownCheckedValue shownSize_;
  ShownCheckedValue shownCount_;
  ShownCheckedValue shownExpire_;

  wxDECLARE_EVENT_TABLE();
};

class WhatToBackupPanel : public SettingsPanel {
 public:
  static constexpr int kListId = 10040;
  static constexpr int kChangeId = 10107;
  static constexpr int kRemoveId = 10012;
  static constexpr int kTimerId = 10078;
  static constexpr int kTickMs = 250;

  WhatToBackupPanel(wxWindow* parent, OVMConfigureDialog* dialog, GlobalConfig* globalConfig,
                    BucketConfig* bucketConfig, void* itemData);
  ~WhatToBackupPanel() override;

  // Throws what "bjo.Create" throws.
  void CreateControls() override;
  std::string GetTitle() override { return "What To Backup"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "This is a list of the folders you are currently backing up. Use the button below to open the Backup "
           "Selection window and change your selections.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void ShowTotals();

  void OnChangeFolders(wxCommandEvent& event);
  void OnRemoveFolder(wxCommandEvent& event);
  void OnEnumerationTimer(wxTimerEvent& event);

  BackupJobConfig* job;
  wxListView* list = nullptr;
  wxStaticText* totalLine = nullptr;
  std::unique_ptr<IBackupJobOracle> oracle;
  // Counts the shown folders while the timer runs; null when not counting.
  std::unique_ptr<BackupFolderCounter> counter;
  wxTimer enumTimer;
  int32 totalFiles = 0;
  int64 totalBytes = 0;
  // Counting failed; the page counts no more until it is shown again.
  bool countingFailed = false;

 private:
  // A failed "bjo." call: the timer stops, the total line says so, and a
  // lost service ends the dialog.
  void CountingFailed(OVException& e, const char* location);
  // The timer stopped and the counter's thread ended; the failure the
  // counter had met and the page had not shown yet (null without one).
  std::unique_ptr<OVException> StopCounting();

  // The folder counts as the rows show them, so that a tick touches only the
  // rows whose count moved.
  std::vector<BackupFolderCounter::FolderCount> shownCounts_;

  wxDECLARE_EVENT_TABLE();
};
