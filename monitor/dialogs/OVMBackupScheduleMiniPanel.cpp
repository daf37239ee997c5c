/*
 * Lets the user pick a backup interval and, for the daily and weekly ones, a time on a slider.
 * Control runs one way: an interval change goes through FollowInterval, which sets the slider's
 * range and visibility and then calls FollowSlider. That turns the slider position into the kept
 * day, hour and minute and the label. GetSchedule writes those kept values, so anything that moves
 * the slider in code must call FollowSlider afterwards.
 */
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"

#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "config/BackupJobConfig.h"
#include "monitor/dialogs/ScheduleSlider.h"

// Thumb tracking keeps the label in step during a drag; the changed event reports the final
// position, also after keyboard use.
wxBEGIN_EVENT_TABLE(OVMBackupScheduleMiniPanel, wxPanel)
  EVT_COMMAND_SCROLL_THUMBTRACK(OVMBackupScheduleMiniPanel::kTimeSliderId, OVMBackupScheduleMiniPanel::OnTimeSlider)
  EVT_COMMAND_SCROLL_CHANGED(OVMBackupScheduleMiniPanel::kTimeSliderId, OVMBackupScheduleMiniPanel::OnTimeSlider)
  EVT_COMBOBOX(OVMBackupScheduleMiniPanel::kIntervalId, OVMBackupScheduleMiniPanel::OnIntervalSelected)
wxEND_EVENT_TABLE()

OVMBackupScheduleMiniPanel::OVMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, position, size, style, name) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);

  auto* first = new wxBoxSizer(wxHORIZONTAL);
  auto* every = new wxStaticText(this, wxID_ANY, "Automatically backup my files every:", wxDefaultPosition,
                                 wxDefaultSize, 0, "staticText");
  first->Add(every, 0, wxALIGN_CENTER_VERTICAL);
  first->AddSpacer(FromDIP(5));
  // An entry's index is the interval number that SetScheduleValues selects and GetSchedule stores,
  // so reordering the entries would change the meaning of saved jobs. kScheduleIntervalCount must
  // not exceed the length of this array.
  const wxString entries[] = {"Manual only", "5 minutes", "15 minutes", "Hour", "6 hours", "Day", "Week"};
  interval_ = new wxComboBox(this, kIntervalId, "Day", wxDefaultPosition, wxDefaultSize, kScheduleIntervalCount,
                             entries, wxCB_READONLY, wxDefaultValidator, "comboBox");
  first->Add(interval_, 0, wxALIGN_CENTER_VERTICAL);
  column->Add(first);
  column->AddSpacer(FromDIP(5));
  Layout();

  timeRow_ = new wxBoxSizer(wxHORIZONTAL);
  timeRow_->SetMinSize(FromDIP(wxSize(400, 1)));
  // As wide as the first label, so the slider starts under the combo box.
  const wxSize everySize = every->GetBestSize();
  auto* at = new wxStaticText(this, wxID_ANY, "At:", wxDefaultPosition, everySize,
                              wxALIGN_RIGHT | wxST_NO_AUTORESIZE, "staticText");
  at->SetMinSize(everySize);
  timeRow_->Add(at, 0, wxALIGN_CENTER_VERTICAL);
  timeRow_->AddSpacer(FromDIP(5));
  // This range is provisional: FollowInterval sets the one for the chosen interval before it shows
  // the row.
  slider_ = new wxSlider(this, kTimeSliderId, 0, 0, 167, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL,
                         wxDefaultValidator, "slider");
  slider_->SetLineSize(1);
  slider_->SetPageSize(1);
  timeRow_->Add(slider_, 1, wxEXPAND);
  timeRow_->AddSpacer(FromDIP(5));
  const int height = every->GetSize().GetHeight();
  timeLabel_ = new wxStaticText(this, wxID_ANY, "12:00 AM", wxDefaultPosition, wxSize(-1, height), 0, "timeLabel");
  // The reserved width keeps the slider's length steady while the label's text grows and shrinks.
  timeLabel_->SetMinSize(wxSize(FromDIP(150), height));
  timeRow_->Add(timeLabel_, 0, wxALIGN_CENTER_VERTICAL);
  column->Add(timeRow_, 0, wxEXPAND);
  // The row stays hidden until FollowInterval runs, through a schedule being set or a choice by
  // the user.
  column->Hide(timeRow_);
}

void OVMBackupScheduleMiniPanel::FollowInterval() {
  const int chosen = interval_->GetSelection();
  if (chosen == kScheduleIntervalDay || chosen == kScheduleIntervalWeek) {
    // Setting the range brings a position beyond it down to the maximum.
    slider_->SetRange(0, ScheduleSliderMaximum(chosen));
    GetSizer()->Show(timeRow_);
  } else {
    GetSizer()->Hide(timeRow_);
  }
  GetSizer()->Layout();
  // Showing or hiding the row changes the height this panel needs, so the host's sizer has to
  // place its contents anew.
  if (GetParent() != nullptr && GetParent()->GetSizer() != nullptr) GetParent()->GetSizer()->Layout();
  // A shorter range may have moved the slider, and the same position can mean another time under
  // another interval, so the kept values are worked out again.
  FollowSlider();
}

// Label and kept values come from one result and so cannot disagree. GetSchedule consequently
// returns the time the slider position stands for, not the exact numbers once passed to
// SetScheduleValues.
void OVMBackupScheduleMiniPanel::FollowSlider() {
  const ScheduleTime time = ScheduleTimeAt(interval_->GetSelection(), slider_->GetValue());
  keptDay_ = time.day;
  keptHour_ = time.hour;
  keptMinute_ = time.minute;
  timeLabel_->SetLabel(wxString::FromUTF8(time.label));
}

void OVMBackupScheduleMiniPanel::OnIntervalSelected(wxCommandEvent& event) {
  // The panel updates itself first, so a host that calls GetSchedule while handling the event
  // already gets the new values.
  FollowInterval();
  // The host reacts to the user's choice through the same event.
  if (GetParent() != nullptr) GetParent()->GetEventHandler()->ProcessEvent(event);
}

void OVMBackupScheduleMiniPanel::OnTimeSlider(wxScrollEvent&) { FollowSlider(); }

void OVMBackupScheduleMiniPanel::SetSchedule(const BackupJobConfig& job) {
  SetScheduleValues(job.schedule.interval.GetValue(), job.schedule.dayOfWeek.GetValue(),
                    job.schedule.hourOfDay.GetValue(), job.schedule.minOfHour.GetValue());
}

// The order matters: the interval sets the slider's range, and only then can the position be set
// without being cut to the previous maximum. SetValue sends no event, so FollowSlider is called
// once more for the final position.
void OVMBackupScheduleMiniPanel::SetScheduleValues(int interval, int day, int hour, int minute) {
  // An interval the panel has no entry for selects none.
  interval_->SetSelection(interval >= 0 && interval < kScheduleIntervalCount ? interval : wxNOT_FOUND);
  if (interval < 0 || interval >= kScheduleIntervalCount) interval_->SetValue(wxString());
  FollowInterval();
  slider_->SetValue(SchedulePosition(interval, day, hour, minute));
  FollowSlider();
}

void OVMBackupScheduleMiniPanel::GetSchedule(BackupJobConfig& job) const {
  const int chosen = interval_->GetSelection();
  // With no entry selected the job's interval is left untouched, so a stored -1 remains -1. Day,
  // hour and minute are written in either case, even when the time row is hidden.
  if (chosen != wxNOT_FOUND) job.schedule.interval.SetValue(chosen);
  job.schedule.dayOfWeek.SetValue(keptDay_);
  job.schedule.hourOfDay.SetValue(keptHour_);
  job.schedule.minOfHour.SetValue(keptMinute_);
}

int OVMBackupScheduleMiniPanel::GetIntervalIndex() const { return interval_->GetSelection(); }
