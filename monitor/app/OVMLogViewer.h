// The log viewer: the service's backup history and operation logs, fetched
// through a logger proxy of its own (the viewer never reads the log files).
// Two modes: backup history (the runs above the operations of the run
// selected) and activity log (a choice of days above the operations of the
// day chosen). The main window makes and shows it, modeless; any number may
// be open, each with its own logger on the service.
//
// Ownership: the dialog owns its logger proxy (deleted with it, which frees
// the service's logger) and, through the operation list, the log shown.
// Thread rule: GUI thread only; every logger call is a synchronous call of
// up to 60 s.
// Failures: BuildContent lets OVException out (the opener reports it and
// destroys the dialog); the selection handlers let it out to the
// application's handler after emptying the operation list.
#pragma once

#include <memory>

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include "monitor/app/LogViewerRows.h"

class GenericConfiguration;
class OVLoggerProxy;
class wxComboBox;

// The file operations of one log, newest first. Virtual: a row's texts are
// made only when the row is painted, so a day of many thousands of
// operations costs no list items.
class OVMOperationsListView : public wxListView {
 public:
  OVMOperationsListView(wxWindow* parent, wxWindowID id);

  // Deletes the previous log, keeps log (may be null) and shows its entries.
  void SetLog(std::unique_ptr<OperationLog> log);
  const OperationRows& rows() const { return rows_; }

 protected:
  wxString OnGetItemText(long item, long column) const override;

 private:
  OperationRows rows_;
};

class OVMLogViewerDialog : public wxDialog {
 public:
  static constexpr int kDateChoiceId = 10042;
  static constexpr int kBackupListId = 10044;

  OVMLogViewerDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                     const wxSize& size, long style, GenericConfiguration& settings);
  ~OVMLogViewerDialog() override;

  // Creates the logger and the lists of the mode and fills what the mode
  // shows at first. Throws OVException as the logger calls do.
  void BuildContent(bool backupHistory);

  OVMOperationsListView* operationList() const { return operationList_; }

 private:
  void OnBackupSelected(wxListEvent& event);
  void OnDateSelected(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  GenericConfiguration& settings_;
  std::unique_ptr<OVLoggerProxy> logger_;
  OVMOperationsListView* operationList_ = nullptr;
  wxListView* backupList_ = nullptr;
  wxComboBox* dateChoice_ = nullptr;
  // Closes the viewer once Escape is released.
  wxTimer escapeTimer_;
};
