/*
 * Shows the entries of an ErrorList as a virtual list: the control knows only the number of rows
 * and asks OnDrawItem and OnMeasureItem for each. AddItem and RemoveByKey change the entries at
 * once and queue an event, whose handler then brings the row count into line. Until it runs, the
 * control's count and the entries may differ, so the code that reads a row checks the result of
 * Get. ClearAll updates both directly.
 */
#include "monitor/app/OVMErrorBox.h"

#include <wx/app.h>
#include <wx/dc.h>
#include <wx/menu.h>
#include <wx/toplevel.h>
#include <wx/settings.h>

#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMImages.h"

wxDEFINE_EVENT(EVT_OVM_ERRORS_CHANGED, wxCommandEvent);

OVMErrorBox::OVMErrorBox(wxWindow* parent)
    : wxVListBox(parent, kId, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN, "wxVListBox") {
  // The program's own level pictures, sharp at any scale and alike in
  // every theme.
  errorIcon_ = IconPackBundle("error");
  warningIcon_ = IconPackBundle("warning");
  infoIcon_ = IconPackBundle("info");
  // One step below the system font, as the window's other small texts.
  font_ = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Smaller();
  SetItemCount(0);
  // Bound to kId, the id PostChanged puts in its event; the two must agree.
  Bind(EVT_OVM_ERRORS_CHANGED, &OVMErrorBox::OnErrorsChanged, this, kId);
  Bind(wxEVT_LISTBOX, &OVMErrorBox::OnSelectionChanged, this, kId);
  Bind(wxEVT_LISTBOX_DCLICK, &OVMErrorBox::OnShowDetails, this, kId);
  Bind(wxEVT_CONTEXT_MENU, &OVMErrorBox::OnContextMenu, this);
  Bind(wxEVT_MENU, &OVMErrorBox::OnShowDetails, this, kShowDetailsId);
  Bind(wxEVT_MENU, &OVMErrorBox::OnCopyToClipboard, this, kCopyId);
  Bind(wxEVT_MENU, &OVMErrorBox::OnCopyAllToClipboard, this, kCopyAllId);
  Bind(wxEVT_MENU, &OVMErrorBox::OnClearAll, this, kClearAllId);
}

// Works on a copy of the entry, so the list may change while the dialog is open. A selection
// without an entry behind it is ignored.
void OVMErrorBox::OnShowDetails(wxCommandEvent&) {
  const int selection = GetSelection();
  ErrorListEntry entry;
  if (selection == wxNOT_FOUND || !entries_.Get(static_cast<size_t>(selection), entry)) return;
  ShowExceptionMessage(entry.severity, entry.error, entry.text.c_str());
}

void OVMErrorBox::OnContextMenu(wxContextMenuEvent&) {
  wxMenu menu;
  menu.Append(kShowDetailsId, "Show Details...");
  menu.AppendSeparator();
  menu.Append(kCopyId, "Copy to Clipboard");
  menu.Append(kCopyAllId, "Copy All Errors to Clipboard");
  menu.AppendSeparator();
  menu.Append(kClearAllId, "Clear All Errors");
  PopupMenu(&menu);
}

void OVMErrorBox::CopyToClipboard(int index) {
  CopyTextToClipboard(wxString::FromUTF8(entries_.ClipboardText(index)));
}

void OVMErrorBox::OnCopyToClipboard(wxCommandEvent&) {
  const int selection = GetSelection();
  // The check is needed: wxNOT_FOUND is -1, which CopyToClipboard would take as a request for
  // every entry.
  if (selection != wxNOT_FOUND) CopyToClipboard(selection);
}

void OVMErrorBox::OnCopyAllToClipboard(wxCommandEvent&) { CopyToClipboard(-1); }

void OVMErrorBox::OnClearAll(wxCommandEvent&) { ClearAll(); }

// The count goes to zero first, so that the control asks for no row whose entry is gone.
void OVMErrorBox::ClearAll() {
  SetItemCount(0);
  entries_.Clear();
  RefreshAll();
}

void OVMErrorBox::AddItem(ErrorListEntry entry) {
  entries_.Add(std::move(entry));
  PostChanged();
}

// A key that matches nothing posts no event and so causes no repaint.
void OVMErrorBox::RemoveByKey(int key, bool fromMonitor) {
  if (entries_.RemoveByKey(key, fromMonitor)) PostChanged();
}

// The queue takes ownership of the event. The handler runs in a later pass of the event loop, not
// inside the caller.
void OVMErrorBox::PostChanged() { wxQueueEvent(this, new wxCommandEvent(EVT_OVM_ERRORS_CHANGED, kId)); }

void OVMErrorBox::OnErrorsChanged(wxCommandEvent&) {
  // The count is read now, not when the event was posted, so several queued events end in the
  // same, current state.
  SetItemCount(entries_.Count());
  RefreshAll();
  // A new error while the user works in another program: the window asks
  // for attention (its urgency hint), once, as the desktop shows it.
  if (entries_.NewestSeverity() == 2 && !wxTheApp->IsActive()) {
    if (wxWindow* top = wxGetTopLevelParent(this)) {
      if (auto* window = dynamic_cast<wxTopLevelWindow*>(top)) window->RequestUserAttention(wxUSER_ATTENTION_INFO);
    }
  }
}

void OVMErrorBox::OnSelectionChanged(wxCommandEvent& event) {
  // The selected entry grows by its detail line, the one left shrinks back
  // (heights are cached, so the whole list is measured again).
  lastSelection_ = event.GetInt();
  RefreshAll();
  // Lets other handlers of the selection event see it too.
  event.Skip();
}

// A row whose entry has gone since the last count is left blank.
void OVMErrorBox::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
  ErrorListEntry entry;
  if (!entries_.Get(n, entry)) return;
  dc.SetFont(font_);
  wxRect area = rect;
  area.Deflate(FromDIP(2));
  const bool selected = IsSelected(n);
  dc.SetTextForeground(wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT));
  // Severity 1 is a warning and 2 an error; any other value gets the information icon.
  const wxBitmapBundle& icon = entry.severity == 1 ? warningIcon_ : entry.severity == 2 ? errorIcon_ : infoIcon_;
  const wxBitmap bitmap = icon.GetBitmapFor(this);
  dc.DrawBitmap(bitmap, area.GetTopLeft(), true);
  const wxString text = wxString::FromUTF8(entry.text);
  // The text starts past the icon's logical width, so it keeps its distance at any display scale;
  // the detail line uses the same x.
  const int x = area.x + bitmap.GetLogicalWidth() + FromDIP(2);
  dc.DrawText(text, x, area.y);
  if (!selected) return;
  const std::string detail = entry.DetailLine();
  if (detail.empty()) return;
  const wxSize extent = dc.GetTextExtent(text);
  dc.DrawText(wxString::FromUTF8(detail), x, area.y + extent.GetHeight() + FromDIP(2));
}

// The selected row has double height for the detail line OnDrawItem adds. Both must test the
// selection the same way, or the second line would be cut off.
wxCoord OVMErrorBox::OnMeasureItem(size_t n) const { return FromDIP(IsSelected(n) ? 40 : 20); }
