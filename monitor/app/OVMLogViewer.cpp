/*
 * Builds the log viewer in one of two modes and feeds a virtual operation list from logs fetched
 * through the logger proxy. BuildContent must follow the constructor, because it creates the proxy
 * and the lists that the event handlers use. Choosing a run or a day takes the same path in both
 * modes: the operation list is emptied, the choice is turned into a run id or a file name, and the
 * loaded log passes to SetLog, which owns it from then on. Column widths and window state are
 * loaded while building and saved on closing.
 */
#include "monitor/app/OVMLogViewer.h"

#include <string>

#include <wx/combobox.h>
#include <wx/datetime.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/utils.h>
#include <wx/stattext.h>

#include "config/IOVLogger.h"
#include "service/proxy/OVLoggerProxy.h"
#include "monitor/app/WindowState.h"

namespace {

// The explicit length keeps text after an embedded zero byte; bytes that are not valid UTF-8 give
// an empty string.
wxString LogViewerText(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// One column's heading, alignment and first width. Its position in the table is the column number
// given to the cell text functions, so reordering a table without them puts texts under the wrong
// headings.
struct ColumnSpec {
  const char* title;
  wxListColumnFormat format;
  int width;
};

// The Result columns are wide enough for the longest results ("COMPLETE
// WITH ERRORS", "RESTORE CANCELED", an error's name), which narrower ones
// cut to a few letters.
const ColumnSpec kOperationColumns[kOperationColumnCount] = {
    {"Time", wxLIST_FORMAT_LEFT, 80},       {"Operation", wxLIST_FORMAT_LEFT, 80},
    {"Path", wxLIST_FORMAT_LEFT, 230},      {"Size", wxLIST_FORMAT_RIGHT, 70},
    {"Duration", wxLIST_FORMAT_RIGHT, 80},  {"Result", wxLIST_FORMAT_LEFT, 150},
    {"Details", wxLIST_FORMAT_LEFT, 120},
};

const ColumnSpec kBackupColumns[kBackupColumnCount] = {
    {"Start Time", wxLIST_FORMAT_LEFT, 175},    {"Duration", wxLIST_FORMAT_LEFT, 80},
    {"Total Files", wxLIST_FORMAT_RIGHT, 80},   {"Total Size", wxLIST_FORMAT_RIGHT, 80},
    {"Changed Files", wxLIST_FORMAT_RIGHT, 100}, {"Upload Size", wxLIST_FORMAT_RIGHT, 100},
    {"Errors", wxLIST_FORMAT_RIGHT, 60},        {"Result", wxLIST_FORMAT_LEFT, 170},
    {"Backup Job", wxLIST_FORMAT_LEFT, 90},
};

// N is deduced from the table, so a list gets as many columns as its table has entries. It runs
// before LoadColumnWidths, which is given a list whose columns exist.
template <size_t N>
void AddColumns(wxListView* list, const ColumnSpec (&columns)[N]) {
  for (size_t i = 0; i < N; ++i) {
    list->AppendColumn(columns[i].title, columns[i].format, columns[i].width);
  }
}

// Keys for the stored window state and column widths; loading and saving must use the same one.
// Both modes share the window's and the operation list's keys, so sizes set in one mode carry over
// to the other.
constexpr char kWindowName[] = "logviewer";
constexpr char kOperationViewName[] = "logviewer.operationview";
constexpr char kBackupViewName[] = "logviewer.backupview";

}  // namespace

OVMOperationsListView::OVMOperationsListView(wxWindow* parent, wxWindowID id)
    : wxListView(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL, wxDefaultValidator,
                 "operationList") {
  AddColumns(this, kOperationColumns);
}

void OVMOperationsListView::SetLog(std::unique_ptr<OperationLog> log) {
  rows_.SetLog(std::move(log));
  // A virtual list has no rows of its own, so its count must follow each change of log; Refresh
  // repaints even when the new log has as many rows as the old one.
  SetItemCount(rows_.Count());
  Refresh();
}

wxString OVMOperationsListView::OnGetItemText(long item, long column) const {
  return LogViewerText(rows_.Text(item, static_cast<int>(column)));
}

OVMLogViewerDialog::OVMLogViewerDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxPoint& position, const wxSize& size, long style,
                                       GenericConfiguration& settings)
    : wxDialog(parent, id, title, position, size, style, "dialogBox"), settings_(settings) {
  Bind(wxEVT_CLOSE_WINDOW, &OVMLogViewerDialog::OnClose, this);
  Bind(wxEVT_COMBOBOX, &OVMLogViewerDialog::OnDateSelected, this, kDateChoiceId);
  Bind(wxEVT_LIST_ITEM_SELECTED, &OVMLogViewerDialog::OnBackupSelected, this, kBackupListId);
  // Escape closes the viewer as its close box does (keeping its sizes): it
  // has no Cancel button for the dialog's own Escape handling to press.
  // It closes once the key is up: closed while the key is down, the key's
  // repeats would go to the main window, which puts itself away on Escape.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
      // Repeats from a held key find the timer running and leave it alone, so they cannot put off
      // its next tick.
      if (!escapeTimer_.IsRunning()) escapeTimer_.Start(20);
      return;
    }
    event.Skip();
  });
  escapeTimer_.SetOwner(this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // Polls every 20 ms: with the key held for 50 ms, the ticks at 20 and 40 return here and the
    // one at 60 closes the dialog.
    if (wxGetKeyState(WXK_ESCAPE)) return;
    escapeTimer_.Stop();
    Close();
  }, escapeTimer_.GetId());
}

// Defined here because the header only declares OVLoggerProxy, and deleting it through the
// unique_ptr needs the full type.
OVMLogViewerDialog::~OVMLogViewerDialog() = default;

void OVMLogViewerDialog::BuildContent(bool backupHistory) {
  logger_ = OVLoggerProxy::Create();
  auto* outer = new wxBoxSizer(wxVERTICAL);
  SetSizer(outer);
  auto* inner = new wxBoxSizer(wxVERTICAL);

  if (backupHistory) {
    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_3D | wxSP_LIVE_UPDATE | wxTAB_TRAVERSAL);
    // The upper pane takes a quarter of any change in height: 100 pixels more give the runs 25 and
    // the operations 75.
    splitter->SetSashGravity(0.25);
    splitter->SetMinimumPaneSize(50);
    operationList_ = new OVMOperationsListView(splitter, wxID_ANY);
    LoadColumnWidths(settings_, kOperationViewName, operationList_);
    backupList_ = new wxListView(splitter, kBackupListId, wxDefaultPosition, wxDefaultSize,
                                 wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "backupList");
    AddColumns(backupList_, kBackupColumns);
    LoadColumnWidths(settings_, kBackupViewName, backupList_);
    splitter->SplitHorizontally(backupList_, operationList_);
    inner->Add(splitter, 100, wxEXPAND);
    // Tab goes from the runs to their operations, as they are shown.
    operationList_->MoveAfterInTabOrder(backupList_);

    // The cells are copied into the list control, so the fetched runs can be deleted at the end of
    // this block. A null result leaves the list empty.
    std::unique_ptr<BackupLogList> runs(logger_->LoadBackupLog());
    if (runs) {
      long row = 0;
      for (_BackupLog* run = runs->GetFirst(); run != nullptr; run = runs->GetNext(run), ++row) {
        backupList_->InsertItem(row, LogViewerText(BackupCellText(*run, 0)));
        // InsertItem has already made the row and filled column 0, so the rest start at 1.
        for (int column = 1; column < kBackupColumnCount; ++column) {
          backupList_->SetItem(row, column, LogViewerText(BackupCellText(*run, column)));
        }
        // Ties the row to its run: OnBackupSelected reads this id back to load the run's
        // operations.
        backupList_->SetItemData(row, run->backupID);
      }
    }
  } else {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(this, wxID_ANY, "All activity by date:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    // Read-only, so the value OnDateSelected reads is one of the listed days or empty.
    dateChoice_ = new wxComboBox(this, kDateChoiceId, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                                 wxCB_READONLY, wxDefaultValidator, "dateChoice");
    row->Add(dateChoice_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    inner->Add(row, 0, wxBOTTOM, 5);

    std::unique_ptr<FoundFileList> files(logger_->EnumerateOperationLogFiles());
    if (files) {
      for (TFoundFile* file = files->GetFirst(); file != nullptr; file = files->GetNext(file)) {
        std::string day;
        // A file whose name yields no day is left out of the choice.
        if (DayOfOperationLogFile(file->name, day)) dateChoice_->Append(LogViewerText(day));
      }
    }
    operationList_ = new OVMOperationsListView(this, wxID_ANY);
    LoadColumnWidths(settings_, kOperationViewName, operationList_);
    inner->Add(operationList_, 100, wxEXPAND);
    // The log opens on today's activity (the newest day when today has
    // none yet) rather than on an empty list.
    if (dateChoice_->GetCount() > 0) {
      const int today = dateChoice_->FindString(wxDateTime::Now().Format("%Y-%m-%d"));
      // The fallback takes the last entry as the newest day: with 12 days and none of them today,
      // index 11 is selected.
      dateChoice_->SetSelection(today != wxNOT_FOUND ? today : static_cast<int>(dateChoice_->GetCount()) - 1);
      wxCommandEvent chosen(wxEVT_COMBOBOX, kDateChoiceId);
      // SetSelection sends no event, so the handler is called directly; it ignores its argument
      // and reads the choice itself.
      OnDateSelected(chosen);
    }
  }
  outer->Add(inner, 1, wxEXPAND | wxALL, 10);
  LoadWindowState(settings_, kWindowName, this);
}

void OVMLogViewerDialog::OnBackupSelected(wxListEvent&) {
  operationList_->SetLog(nullptr);
  const long row = backupList_->GetFirstSelected();
  if (row < 0) return;
  // The id comes from the row's data, not its position: row 0 may well hold run 57.
  const int backupID = static_cast<int>(backupList_->GetItemData(row));
  operationList_->SetLog(std::unique_ptr<OperationLog>(logger_->LoadBackupOperationLog(backupID)));
}

void OVMLogViewerDialog::OnDateSelected(wxCommandEvent&) {
  operationList_->SetLog(nullptr);
  std::string fileName;
  // Text that gives no file name, such as an empty choice, leaves the list empty.
  if (!OperationLogFileOfDay(dateChoice_->GetValue().utf8_str(), fileName)) return;
  operationList_->SetLog(std::unique_ptr<OperationLog>(logger_->LoadOperationLog(fileName.c_str())));
}

// Runs for the close box and for Escape. Sizes are saved before Destroy, while the controls still
// exist; a direct Destroy bypasses this and saves nothing.
void OVMLogViewerDialog::OnClose(wxCloseEvent&) {
  escapeTimer_.Stop();
  SaveWindowState(settings_, kWindowName, this);
  // Null in activity mode, which has no list of runs.
  if (backupList_ != nullptr) SaveColumnWidths(settings_, kBackupViewName, backupList_);
  if (operationList_ != nullptr) SaveColumnWidths(settings_, kOperationViewName, operationList_);
  Destroy();
}
