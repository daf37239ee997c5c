// The small panel with which a backup job's schedule is chosen: how often
// it runs and, daily or weekly, when. It edits only the schedule values of
// a job its host owns; a selection of the interval by the user is handed on
// to the host as the combo box's selection event (id 10021).
//
// Thread rule: GUI thread.
#pragma once

#include <wx/panel.h>

class BackupJobConfig;
class wxBoxSizer;
class wxComboBox;
class wxSlider;
class wxStaticText;

class OVMBackupScheduleMiniPanel : public wxPanel {
 public:
  static constexpr int kIntervalId = 10021;
  static constexpr int kTimeSliderId = 10022;

  OVMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& position = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                             const wxString& name = "panel");

  void SetSchedule(const BackupJobConfig& job);
  void SetScheduleValues(int interval, int day, int hour, int minute);
  // Writes the chosen interval and the kept day, hour and minute; a stored
  // interval the panel cannot show is written back as it was.
  void GetSchedule(BackupJobConfig& job) const;
  // The chosen entry (0 manual only), -1 when none is.
  int GetIntervalIndex() const;

 private:
  void OnIntervalSelected(wxCommandEvent& event);
  void OnTimeSlider(wxScrollEvent& event);
  void FollowInterval();
  void FollowSlider();

  wxComboBox* interval_ = nullptr;
  wxBoxSizer* timeRow_ = nullptr;
  wxSlider* slider_ = nullptr;
  wxStaticText* timeLabel_ = nullptr;
  int keptDay_ = 0;
  int keptHour_ = 0;
  int keptMinute_ = 0;

  wxDECLARE_EVENT_TABLE();
};
