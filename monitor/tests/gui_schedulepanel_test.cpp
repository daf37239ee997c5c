// The backup schedule panel in this process on a private display: a stored
// schedule shown and written back, the interval changes carrying the slider
// along, the host told of a user's choice only, the label following the
// keyboard on GTK's scale, and a stored interval the panel cannot show kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "config/BackupJobConfig.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "monitor/tests/support/InProcessDesktop.h"

namespace {

using monitortest::PumpUntil;

// A host as the wizards and the configure dialog are: it counts the
// interval selections handed up to it.
class Host : public wxFrame {
 public:
  Host() : wxFrame(nullptr, wxID_ANY, "schedule host") {
    SetSizer(new wxBoxSizer(wxVERTICAL));
    panel = new OVMBackupScheduleMiniPanel(this);
    GetSizer()->Add(panel, 1, wxEXPAND | wxALL, 10);
    // The handler hears the combo box through the parent chain, since wxWidgets command events
    // travel upwards. The count therefore rises only when a selection gets past the panel to its
    // host.
    Bind(wxEVT_COMBOBOX, [this](wxCommandEvent& e) {
      if (e.GetId() == OVMBackupScheduleMiniPanel::kIntervalId) ++selections;
    });
  }
  OVMBackupScheduleMiniPanel* panel;
  int selections = 0;
};

class SchedulePanelTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion leaves the later pointers null. A fatal failure inside Start()
  // returns only from Start(), hence the check after it. The controls are looked up by id and
  // name, so the tests depend on those staying the same in the panel.
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    if (HasFatalFailure()) return;
    host_ = new Host();
    host_->SetSize(600, 160);
    host_->Show();
    ASSERT_TRUE(PumpUntil([&] { return host_->IsShownOnScreen(); }, 10));
    interval_ = dynamic_cast<wxComboBox*>(host_->FindWindow(OVMBackupScheduleMiniPanel::kIntervalId));
    slider_ = dynamic_cast<wxSlider*>(host_->FindWindow(OVMBackupScheduleMiniPanel::kTimeSliderId));
    label_ = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("timeLabel", host_));
    ASSERT_NE(nullptr, interval_);
    ASSERT_NE(nullptr, slider_);
    ASSERT_NE(nullptr, label_);
  }
  // This also runs after a skipped or failed SetUp(), when there may be no host. Destroying the
  // frame takes the panel and its controls with it.
  void TearDown() override {
    if (host_ != nullptr) host_->Destroy();
  }

  // The user picks entry index, as the combo box reports it.
  void Choose(int index) {
    // SetSelection() sends no event of its own, so one is built by hand. ProcessEvent() handles it
    // before returning, and callers can check the results at once.
    interval_->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, OVMBackupScheduleMiniPanel::kIntervalId);
    event.SetInt(index);
    event.SetEventObject(interval_);
    interval_->GetEventHandler()->ProcessEvent(event);
  }

  monitortest::InProcessDesktop desktop_;
  Host* host_ = nullptr;
  wxComboBox* interval_ = nullptr;
  wxSlider* slider_ = nullptr;
  wxStaticText* label_ = nullptr;
};

TEST_F(SchedulePanelTest, StoredSchedulesAreShownAndWrittenBack) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    int interval, day, hour, minute;
    const char* label;
    bool timeRow;
    int day2, hour2, minute2;  // written back
  };
  // Interval 5 works in quarter hours, so 17:55 comes back as 17:45; interval 6 works in whole
  // hours, so 9:30 becomes 9:00. Only interval 6 keeps the day, the others write 0. The slider
  // shows for 5 and 6 alone.
  const Case kCases[] = {
      {5, 2, 17, 55, "5:45 PM", true, 0, 17, 45},
      {6, 3, 9, 30, "Wednesday 9:00 AM", true, 3, 9, 0},
      {6, 1, 13, 0, "Monday 1:00 PM", true, 1, 13, 0},
      {3, 5, 8, 20, "8:15 AM", false, 0, 8, 15},
      {0, 0, 0, 0, "12:00 AM", false, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    BackupJobConfig job;
    job.schedule.interval.SetValue(c.interval);
    job.schedule.dayOfWeek.SetValue(c.day);
    job.schedule.hourOfDay.SetValue(c.hour);
    job.schedule.minOfHour.SetValue(c.minute);
    host_->panel->SetSchedule(job);
    EXPECT_EQ(c.interval, host_->panel->GetIntervalIndex());
    EXPECT_EQ(c.label, label_->GetLabel());
    EXPECT_EQ(c.timeRow, slider_->IsShown());
    // The same job is written over, so a day of 2 turning into 0 proves that the panel stores the
    // 0 itself.
    host_->panel->GetSchedule(job);
    EXPECT_EQ(c.interval, job.schedule.interval.GetValue());
    EXPECT_EQ(c.day2, job.schedule.dayOfWeek.GetValue());
    EXPECT_EQ(c.hour2, job.schedule.hourOfDay.GetValue());
    EXPECT_EQ(c.minute2, job.schedule.minOfHour.GetValue());
  }
  EXPECT_EQ(0, host_->selections) << "a schedule set by the host is no user's choice";

  // Values the panel writes back unchanged mark nothing.
  BackupJobConfig job;
  // Monday 13:00 lies exactly on the hourly scale, so nothing is rounded on the way back.
  job.schedule.interval.SetValue(6);
  job.schedule.dayOfWeek.SetValue(1);
  job.schedule.hourOfDay.SetValue(13);
  job.schedule.minOfHour.SetValue(0);
  BackupJobConfig loaded(job, false);
  host_->panel->SetSchedule(loaded);
  host_->panel->GetSchedule(loaded);
  EXPECT_FALSE(loaded.schedule.IsModified());
}

TEST_F(SchedulePanelTest, IntervalChangesCarryTheSliderAndTellTheHost) {
  if (IsSkipped() || HasFatalFailure()) return;
  // With interval 6 the slider counts hours from Sunday midnight: Thursday 4:00 is 4 * 24 + 4 =
  // 100.
  host_->panel->SetScheduleValues(6, 4, 4, 0);
  EXPECT_EQ(100, slider_->GetValue());
  EXPECT_EQ("Thursday 4:00 AM", label_->GetLabel());
  Choose(5);
  // A day has 96 quarter hours, 0 to 95, so the 100 is cut to 95, which reads as 23:45.
  EXPECT_EQ(95, slider_->GetMax());
  EXPECT_EQ(95, slider_->GetValue());
  EXPECT_EQ("11:45 PM", label_->GetLabel());
  Choose(6);
  // A week has 168 hours, 0 to 167. The position stays at 95 and is read anew as 3 * 24 + 23,
  // Wednesday 23:00.
  EXPECT_EQ(167, slider_->GetMax());
  EXPECT_EQ(95, slider_->GetValue());
  EXPECT_EQ("Wednesday 11:00 PM", label_->GetLabel());
  Choose(0);
  // The condition never holds, so this just runs the event loop for its full time before
  // visibility is checked.
  PumpUntil([] { return false; }, 1);
  EXPECT_FALSE(slider_->IsShownOnScreen());
  EXPECT_EQ(0, host_->panel->GetIntervalIndex());
  EXPECT_EQ(3, host_->selections);
}

TEST_F(SchedulePanelTest, TheLabelFollowsTheKeyboard) {
  if (IsSkipped() || HasFatalFailure()) return;
  host_->panel->SetScheduleValues(6, 1, 12, 0);
  PumpUntil([] { return false; }, 1);
  ASSERT_EQ("Monday 12:00 PM", label_->GetLabel());
  slider_->SetFocus();
  // The key press goes to whichever window has the focus, so the slider must hold it first.
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == slider_; }, 10));
  ASSERT_EQ(0, testenv::RunCommand("xdotool key Right").exitCode);
  // Monday noon is 24 + 12 = 36, and one press moves the slider by one hour.
  EXPECT_TRUE(PumpUntil([&] { return slider_->GetValue() == 37; }, 10)) << slider_->GetValue();
  EXPECT_TRUE(PumpUntil([&] { return label_->GetLabel() == "Monday 1:00 PM"; }, 10)) << label_->GetLabel();
  BackupJobConfig job;
  host_->panel->GetSchedule(job);
  EXPECT_EQ(6, job.schedule.interval.GetValue());
  EXPECT_EQ(1, job.schedule.dayOfWeek.GetValue());
  EXPECT_EQ(13, job.schedule.hourOfDay.GetValue());
  // The slider starts under the combo box.
  EXPECT_EQ(interval_->GetPosition().x, slider_->GetPosition().x);
  monitortest::ScreenshotIfAsked("schedule-week");
}

TEST_F(SchedulePanelTest, AnIntervalThePanelCannotShowIsKept) {
  if (IsSkipped() || HasFatalFailure()) return;
  BackupJobConfig job;
  job.schedule.interval.SetValue(9);
  job.schedule.hourOfDay.SetValue(7);
  host_->panel->SetSchedule(job);
  EXPECT_EQ(-1, host_->panel->GetIntervalIndex());
  EXPECT_FALSE(slider_->IsShown());
  // The job still holds 9 and 7, so the check fails if the panel writes its own index or a slider
  // time over them.
  host_->panel->GetSchedule(job);
  EXPECT_EQ(9, job.schedule.interval.GetValue()) << "not -1, nor an entry nobody chose";
  EXPECT_EQ(7, job.schedule.hourOfDay.GetValue());
}

}  // namespace
