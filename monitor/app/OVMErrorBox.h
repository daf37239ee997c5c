// The main window's list of errors and warnings: one line per entry with
// its icon, and for the selected entry a second line with the error's name
// and message.
//
// Thread rule: GUI thread only (the entries keep their own lock).
#pragma once

#include <wx/bmpbndl.h>
#include <wx/vlbox.h>

#include "monitor/app/ErrorList.h"

wxDECLARE_EVENT(EVT_OVM_ERRORBOX_CHANGED, wxCommandEvent);

class OVMErrorBox : public wxVListBox {
 public:
  static constexpr int kId = 10029;

  explicit OVMErrorBox(wxWindow* parent);

  // Takes the entry; posts the list-changed event.
  void AddItem(ErrorListEntry entry);
  void RemoveByKey(int key, bool fromMonitor);
  ErrorList& entries() { return entries_; }

 private:
  void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
  wxCoord OnMeasureItem(size_t n) const override;
  void OnChanged(wxCommandEvent& event);
  void OnSelect(wxCommandEvent& event);
  // Double-click: the entry in the error dialog with its full report.
  void OnDetails(wxCommandEvent& event);
  void PostChanged();

  ErrorList entries_;
  wxBitmapBundle errorIcon_;
  wxBitmapBundle warningIcon_;
  wxBitmapBundle infoIcon_;
  wxFont font_;
  int lastSelection_ = -1;
};
