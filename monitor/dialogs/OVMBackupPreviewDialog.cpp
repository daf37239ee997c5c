/*
 * Previews a backup run as a sorted, coloured list with a summary line, and ends with OK when the
 * user wants to start it. Init builds the controls, fills the list and then applies the stored
 * window state, which the destructor saves again. The list control holds no cell text: it asks its
 * BackupPreviewRows for text and colour by index. Changes to those rows end in Redraw, which
 * brings the control's item count into line.
 */
#include "monitor/dialogs/OVMBackupPreviewDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/app/WindowState.h"

namespace {

// Null when no application object exists or it is of another type; the callers then leave out
// loading and saving the window state.
OrvaneMonitorApp* MonitorApp() { return dynamic_cast<OrvaneMonitorApp*>(wxTheApp); }

}  // namespace

OVMPreviewListBox::OVMPreviewListBox(wxWindow* parent, wxWindowID id)
    : SortableListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL, "listCtrl") {
  AppendColumn("Local Path", wxLIST_FORMAT_LEFT, FromDIP(300));
  AppendColumn("Size", wxLIST_FORMAT_RIGHT, FromDIP(70));
  AppendColumn("Status", wxLIST_FORMAT_LEFT, FromDIP(70));
  AppendColumn("Remote Path", wxLIST_FORMAT_LEFT, FromDIP(300));
  // This start order takes effect when SetPreviewData first calls SortItems.
  sortState_.ascending = true;
  sortState_.sortColumn = 3;
  sortState_.previousSortColumn = 2;
}

OVMPreviewListBox::~OVMPreviewListBox() = default;

void OVMPreviewListBox::SetPreviewData(const BackupThreadSearchData& found, const DeletedFileList& deleted,
                                       bool hideUnchanged) {
  rows_.SetPreviewData(found, deleted, hideUnchanged);
  // SortItems ends in Redraw, so the new rows need no further call to appear.
  SortItems();
}

// Hiding changes how many rows there are, so the item count is set again; no new sort is made
// here.
void OVMPreviewListBox::SetHideUnchanged(bool hide) {
  rows_.SetHideUnchanged(hide);
  Redraw();
}

void OVMPreviewListBox::Redraw() {
  SetItemCount(rows_.Count());
  wxListView::Refresh();
}

// The rows sort by their own three fields, so the control's sort state must be copied over before
// Sort runs.
void OVMPreviewListBox::SortItems() {
  rows_.sortColumn = sortState_.sortColumn;
  rows_.previousSortColumn = sortState_.previousSortColumn;
  rows_.ascending = sortState_.ascending;
  rows_.Sort();
  Redraw();
}

wxString OVMPreviewListBox::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(rows_.Text(static_cast<int>(item), static_cast<int>(column)));
}

// One attribute object serves all rows and is recoloured at each call, hence mutable in a const
// method. The returned pointer stays valid as long as the control, but its colour holds only until
// the next call.
wxItemAttr* OVMPreviewListBox::OnGetItemAttr(long item) const {
  if (item >= 0 && item < rows_.Count()) {
    const PreviewColour colour = rows_.Colour(static_cast<int>(item));
    attr_.SetTextColour(wxColour(colour.red, colour.green, colour.blue));
  }
  return &attr_;
}

OVMBackupPreviewDialog::OVMBackupPreviewDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

OVMBackupPreviewDialog::~OVMBackupPreviewDialog() {
  // Runs however the dialog was closed. Without Init list_ is null and nothing is saved, so the
  // stored state is not overwritten. The child list still exists here, because the base class
  // destroys the children later.
  if (OrvaneMonitorApp* app = MonitorApp(); app != nullptr && list_ != nullptr) {
    SaveWindowState(app->settings(), "backuppreview", this);
    SaveColumnWidths(app->settings(), "backuppreview.prewviewList", list_);
  }
}

void OVMBackupPreviewDialog::Init(const BackupThreadSearchData& found, const DeletedFileList& deleted) {
  const int five = FromDIP(5);
  const int ten = FromDIP(10);
  auto* top = new wxBoxSizer(wxVERTICAL);
  list_ = new OVMPreviewListBox(this, kListId);
  top->Add(list_, 1, wxEXPAND | wxALL, ten);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  hideUnchanged_ = new wxCheckBox(this, kHideUnchangedId, "Hide unchanged files");
  row->Add(hideUnchanged_, 0, wxALIGN_CENTER_VERTICAL);
  summary_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL,
                              "staticText");
  row->Add(summary_, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, ten);
  auto* start = new wxButton(this, wxID_OK, "Start Backup", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                             "button");
  start->SetDefault();
  row->Add(start, 0, wxALL, five);
  row->Add(new wxButton(this, wxID_CANCEL, "Close", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                        "button"),
           0, wxALL, five);
  top->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, five);
  SetSizer(top);

  // SetValue sends no event, so the list is told to hide separately; box and list must start out
  // in agreement.
  hideUnchanged_->SetValue(true);
  list_->SetPreviewData(found, deleted, true);
  list_->SetHideUnchanged(true);
  // Counted from the search results and not from the visible rows, so hiding unchanged files does
  // not alter the numbers.
  const PreviewSummary summary = SummarisePreview(found, deleted);
  // With nothing unchanged the box would have no effect. Hidden before Layout, it leaves its space
  // to the summary.
  if (summary.unchanged == 0) hideUnchanged_->Hide();
  summary_->SetLabel(wxString::FromUTF8(static_cast<const char*>(FormatPreviewSummary(summary))));
  Layout();
  if (OrvaneMonitorApp* app = MonitorApp()) {
    // The stored size and widths come after the default layout so that they replace it. Both keys
    // must match those in the destructor letter for letter, or the saved values would not be
    // found.
    LoadWindowState(app->settings(), "backuppreview", this);
    LoadColumnWidths(app->settings(), "backuppreview.prewviewList", list_);
  }
  Bind(wxEVT_CHECKBOX, &OVMBackupPreviewDialog::OnHideUnchanged, this, kHideUnchangedId);
}

void OVMBackupPreviewDialog::OnHideUnchanged(wxCommandEvent& event) { list_->SetHideUnchanged(event.IsChecked()); }
