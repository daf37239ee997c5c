/*
 * Shows local folders as rows of a virtual list: the rows live in rows_, and the control asks for
 * each cell's text and image by index while it draws. A change to rows_ therefore needs a new item
 * count or a refresh to become visible. Resizing the control or a column refits the last column,
 * and mouse movement sets the tip. SyncFoldersList adds the choice between replacing a row and
 * adding one.
 */
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"

#include <algorithm>

#include <wx/imaglist.h>

#include "monitor/dialogs/OVMImages.h"

OVMBackupDirectoryListCtrl::OVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxValidator& validator,
                                                       const wxString& name)
    : CheckListCtrl(parent, id, position, size, style | wxLC_REPORT | wxLC_VIRTUAL, validator, name) {
  sortState_.ascending = false;
  // Index 0 unchecked, 1 checked, 2 checked on grey (not used here).
  wxVector<wxBitmapBundle> images;
  // OnGetItemImage returns positions in this list, so the order must stay as it is.
  for (const char* name : {"cb_unchecked", "cb_checked", "cb_checked_graybg"}) images.push_back(IconPackBundle(name));
  SetSmallImages(images);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    // The rows' window takes its new size after this handler.
    CallAfter(&OVMBackupDirectoryListCtrl::FitLastColumn);
  });
  // Dragging a column's edge changes what is left for the last one, so it is fitted again.
  Bind(wxEVT_LIST_COL_END_DRAG, [this](wxListEvent& event) {
    event.Skip();
    CallAfter(&OVMBackupDirectoryListCtrl::FitLastColumn);
  });
  Bind(wxEVT_MOTION, &OVMBackupDirectoryListCtrl::OnMotion, this);
}

OVMBackupDirectoryListCtrl::~OVMBackupDirectoryListCtrl() = default;

void OVMBackupDirectoryListCtrl::Clear() {
  // The count drops to zero before the rows go, so the control has no reason to ask for a row that
  // no longer exists.
  SetItemCount(0);
  rows_.Clear();
  Refresh(true);
}

int OVMBackupDirectoryListCtrl::AddDirectory(BackupDirectoryConfig* config, const char* displayText, int unchecked) {
  const int row = rows_.Add(config, displayText, unchecked);
  // The count is read back from rows_ instead of being raised by one, because an insertion can
  // fail and leave it unchanged.
  SetItemCount(rows_.Count());
  return row;
}

bool OVMBackupDirectoryListCtrl::UpdateDirectory(BackupDirectoryConfig* config, const char* displayText,
                                                 int unchecked) {
  if (!rows_.Update(config, displayText, unchecked)) return false;
  Refresh();
  return true;
}

BackupDirectoryItem* OVMBackupDirectoryListCtrl::GetItem(const wxListEvent& event) const {
  // The index is negative when the event concerns no row; that gives null just like an index past
  // the end.
  const long index = event.GetIndex();
  if (index < 0 || index >= rows_.Count()) return nullptr;
  return rows_.At(static_cast<int>(index));
}

BackupDirectoryConfig* OVMBackupDirectoryListCtrl::GetSelectedDirectory() const {
  const long row = GetFirstSelected();
  if (row < 0 || row >= rows_.Count()) return nullptr;
  return rows_.At(static_cast<int>(row))->config;
}

// The control argument must point to an OVMBackupDirectoryListCtrl, since the cast from void*
// checks nothing.
int OVMBackupDirectoryListCtrl::CompareByColumn(BackupDirectoryItem* a, BackupDirectoryItem* b, void* control) {
  return BackupDirectoryItems::CompareByColumn(a, b,
                                              static_cast<OVMBackupDirectoryListCtrl*>(control)->sortState());
}

int OVMBackupDirectoryListCtrl::CompareItems(OVMBackupDirectoryListCtrl*, BackupDirectoryItem* newItem,
                                             BackupDirectoryItem* other) {
  return BackupDirectoryItems::CompareNew(newItem, other);
}

wxWindow* OVMBackupDirectoryListCtrl::RowsWindow() {
  // The toolkit's list keeps its rows' window as a member of a type it does
  // not publish: it is the child at that address.
  const void* rows = m_mainWin;
  for (wxWindow* child : GetChildren()) {
    if (static_cast<const void*>(child) == rows) return child;
  }
  return this;
}

// With two columns, a client width of 500 and a first column of 200, a last column given as 150
// grows to 300. If the width shrinks to 300, only 100 is left and the column stays at 150. The
// owner must set the column widths before the first fit, which takes the last one as the minimum.
void OVMBackupDirectoryListCtrl::FitLastColumn() {
  const int columns = GetColumnCount();
  if (columns < 2) return;
  int left = RowsWindow()->GetClientSize().x;
  for (int column = 0; column < columns - 1; ++column) left -= GetColumnWidth(column);
  // Zero means not measured yet. This has to come before SetColumnWidth, or a stretched width
  // would become the minimum.
  if (lastColumnMinimum_ == 0) lastColumnMinimum_ = GetColumnWidth(columns - 1);
  const int width = std::max(left, lastColumnMinimum_);
  if (width != GetColumnWidth(columns - 1)) SetColumnWidth(columns - 1, width);
}

void OVMBackupDirectoryListCtrl::OnMotion(wxMouseEvent& event) {
  event.Skip();
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  wxString tip;
  if (row >= 0 && row < rows_.Count() && (flags & wxLIST_HITTEST_ONITEM) != 0) {
    const BackupDirectoryItem* item = rows_.At(static_cast<int>(row));
    if (item->config != nullptr) tip = wxString::FromUTF8(static_cast<const char*>(item->config->directoryName.GetValue()));
  }
  // Most movements stay within one row; leaving the tip alone then avoids setting it anew at each
  // mouse event.
  if (tip == tip_) return;
  tip_ = tip;
  wxWindow* rows = RowsWindow();
  if (tip_.empty()) rows->UnsetToolTip();
  else rows->SetToolTip(tip_);
}

void OVMBackupDirectoryListCtrl::SortItems() {
  rows_.Sort(sortState_);
  Refresh(true);
}

wxString OVMBackupDirectoryListCtrl::OnGetItemText(long row, long column) const {
  // The row is checked because the control may ask with an index that rows_ does not hold; such a
  // cell is empty.
  if (row < 0 || row >= rows_.Count()) return wxString();
  const BackupDirectoryItem* item = rows_.At(static_cast<int>(row));
  if (column == 0) return wxString::FromUTF8(static_cast<const char*>(item->displayText));
  if (column == 1 && item->config != nullptr) {
    return wxString::FromUTF8(static_cast<const char*>(item->config->directoryName.GetValue()));
  }
  return wxString();
}

int OVMBackupDirectoryListCtrl::OnGetItemImage(long row) const {
  if (row < 0 || row >= rows_.Count()) return -1;
  // The item stores "unchecked", so the sense is turned round: 0 gives image 1, the ticked box.
  return rows_.At(static_cast<int>(row))->unchecked == 0 ? 1 : 0;
}

void SyncFoldersList::AddSyncFolder(BackupDirectoryConfig* config) {
  const int unchecked = config->directoryName.GetValue().IsEmpty() ? 1 : 0;
  const std::string text = SyncDisplayPath(CStr(config->basePath.GetValue()));
  // The order settles who owns config. A successful update has taken it over and ends the
  // condition; after a failed one it is still the caller's and goes to AddDirectory. Two configs
  // with the same display text thus share one row, and the later one wins.
  if (!UpdateDirectory(config, text.c_str(), unchecked)) AddDirectory(config, text.c_str(), unchecked);
}

wxString SyncDisplayPathText(const CStr& path) { return wxString::FromUTF8(SyncDisplayPath(path)); }
