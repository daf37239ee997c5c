// "Backup Vault Usage Information": how much a backup vault holds for the
// latest backup against what it keeps only for older versions, as totals
// and as two pie charts. The service computes the figures in a thread of
// its own, which may take minutes: the dialog starts the query, shows a
// loading notice and polls once a second until the answer is there.
//
// The charts are drawn here (VaultStatsPie): the figures of a vault never
// leave the machine for a chart service.
//
// Ownership: the manager is borrowed.
// Thread rule: GUI thread only; each poll is a synchronous service call
// that answers at once.
#pragma once

#include <functional>

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include "backup/block/BackupStats.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class OVException;
class OVManagerProxy;
class wxStaticBitmap;
class wxStaticText;

// A 250 x 100 pie of the two shares of a and b in the colours 404040 (a)
// and cc0000 (b), each labelled, on a transparent ground; the labels in
// textColour. scale: the display's scale factor.
wxBitmap VaultStatsPie(int64 a, int64 b, const char* firstLabel, const char* secondLabel, const wxColour& textColour,
                       double scale);

class BackupVaultStatsDialog : public wxDialog {
 public:
  static constexpr int kTimerId = 10078;

  // Builds the controls and starts the query; throws what the first query
  // call throws (the dialog is then not shown).
  BackupVaultStatsDialog(wxWindow* parent, OVManagerProxy* manager, int bucketID, const char* backupGUID);
  ~BackupVaultStatsDialog() override;

  // What a failed poll tells the application: another monitor took the
  // service over (110), the service is gone (109, 134). The application's
  // session unless set.
  void SetServiceLossHandlers(std::function<void()> clientReplaced, std::function<void()> connectionLost);

  const BackupStats& stats() const { return stats_; }
  bool Loading() const { return timer_.IsRunning(); }

  wxStaticText* lines[5] = {};
  wxStaticBitmap* fileChart = nullptr;
  wxStaticBitmap* dataChart = nullptr;

 protected:
  virtual void CreateControls();

 private:
  void OnPollTimer(wxTimerEvent& event);
  void ShowStatistics();
  void OnPollFailed(const OVException& failure);

  OVManagerProxy* manager_;
  int bucketID_;
  CStr backupGUID_;
  BackupStats stats_;
  wxTimer timer_;
  std::function<void()> clientReplaced_;
  std::function<void()> connectionLost_;

  wxDECLARE_EVENT_TABLE();
};
