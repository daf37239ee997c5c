#include "monitor/app/OVMErrorBox.h"

#include <wx/artprov.h>
#include <wx/dc.h>
#include <wx/settings.h>

#include "monitor/dialogs/ErrorDialogs.h"

wxDEFINE_EVENT(EVT_OVM_ERRORBOX_CHANGED, wxCommandEvent);

OVMErrorBox::OVMErrorBox(wxWindow* parent)
    : wxVListBox(parent, kId, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN, "wxVListBox") {
  const wxSize iconSize(16, 16);
  errorIcon_ = wxArtProvider::GetBitmapBundle(wxART_ERROR, wxART_LIST, iconSize);
  warningIcon_ = wxArtProvider::GetBitmapBundle(wxART_WARNING, wxART_LIST, iconSize);
  infoIcon_ = wxArtProvider::GetBitmapBundle(wxART_INFORMATION, wxART_LIST, iconSize);
  // One step below the system font, as the window's other small texts.
  font_ = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Smaller();
  SetItemCount(0);
  Bind(EVT_OVM_ERRORBOX_CHANGED, &OVMErrorBox::OnChanged, this, kId);
  Bind(wxEVT_LISTBOX, &OVMErrorBox::OnSelect, this, kId);
  Bind(wxEVT_LISTBOX_DCLICK, &OVMErrorBox::OnDetails, this, kId);
}

void OVMErrorBox::OnDetails(wxCommandEvent& event) {
  ErrorListEntry entry;
  if (event.GetInt() < 0 || !entries_.Get(static_cast<size_t>(event.GetInt()), entry)) return;
  ShowExceptionMessage(entry.severity, entry.error, entry.text.c_str());
}

void OVMErrorBox::AddItem(ErrorListEntry entry) {
  entries_.Add(std::move(entry));
  PostChanged();
}

void OVMErrorBox::RemoveByKey(int key, bool fromMonitor) {
  if (entries_.RemoveByKey(key, fromMonitor)) PostChanged();
}

void OVMErrorBox::PostChanged() { wxQueueEvent(this, new wxCommandEvent(EVT_OVM_ERRORBOX_CHANGED, kId)); }

void OVMErrorBox::OnChanged(wxCommandEvent&) {
  SetItemCount(entries_.Count());
  RefreshAll();
}

void OVMErrorBox::OnSelect(wxCommandEvent& event) {
  // The selected entry grows by its detail line, the one left shrinks back.
  // (heights are cached, so the whole list is measured again).
  lastSelection_ = event.GetInt();
  RefreshAll();
  event.Skip();
}

void OVMErrorBox::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
  ErrorListEntry entry;
  if (!entries_.Get(n, entry)) return;
  dc.SetFont(font_);
  wxRect area = rect;
  area.Deflate(FromDIP(2));
  const bool selected = IsSelected(n);
  dc.SetTextForeground(wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT));
  const wxBitmapBundle& icon = entry.severity == 1 ? warningIcon_ : entry.severity == 2 ? errorIcon_ : infoIcon_;
  const wxBitmap bitmap = icon.GetBitmapFor(this);
  dc.DrawBitmap(bitmap, area.GetTopLeft(), true);
  const wxString text = wxString::FromUTF8(entry.text);
  const int x = area.x + bitmap.GetLogicalWidth() + FromDIP(2);
  dc.DrawText(text, x, area.y);
  if (!selected) return;
  const std::string detail = entry.DetailLine();
  if (detail.empty()) return;
  const wxSize extent = dc.GetTextExtent(text);
  dc.DrawText(wxString::FromUTF8(detail), x, area.y + extent.GetHeight() + FromDIP(2));
}

wxCoord OVMErrorBox::OnMeasureItem(size_t n) const { return FromDIP(IsSelected(n) ? 40 : 20); }
