// The main window's list of errors and warnings: one line per entry with
// its icon, and for the selected entry a second line with the error's name
// and message. Its context menu shows an entry's details, copies one or
// every report and clears the list; a new error while another program is
// active asks for the user's attention (the window's urgency hint).
//
// Thread rule: GUI thread only (the entries keep their own lock).
#pragma once

#include <wx/bmpbndl.h>
#include <wx/vlbox.h>

#include "monitor/app/ErrorList.h"

wxDECLARE_EVENT(EVT_OVM_ERRORS_CHANGED, wxCommandEvent);

class OVMErrorBox : public wxVListBox {
 public:
  static constexpr int kId = 10029;
  static constexpr int kShowDetailsId = 10030;
  static constexpr int kCopyId = 10031;
  static constexpr int kCopyAllId = 10032;
  static constexpr int kClearAllId = 10036;

  explicit OVMErrorBox(wxWindow* parent);

  // Takes the entry; posts the list-changed event.
  void AddItem(ErrorListEntry entry);
  void RemoveByKey(int key, bool fromMonitor);
  ErrorList& entries() { return entries_; }

  // Puts the report of entry index, or of every entry (-1), on the
  // clipboard.
  void CopyToClipboard(int index);
  // Empties the list at once (no list-changed event).
  void ClearAll();

 private:
  void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
  wxCoord OnMeasureItem(size_t n) const override;
  void OnErrorsChanged(wxCommandEvent& event);
  void OnSelectionChanged(wxCommandEvent& event);
  void OnContextMenu(wxContextMenuEvent& event);
  // Double-click and "Show Details...": the selected entry in the error
  // dialog with its full report.
  void OnShowDetails(wxCommandEvent& event);
  void OnCopyToClipboard(wxCommandEvent& event);
  void OnCopyAllToClipboard(wxCommandEvent& event);
  void OnClearAll(wxCommandEvent& event);
  void PostChanged();

  ErrorList entries_;
  wxBitmapBundle errorIcon_;
  wxBitmapBundle warningIcon_;
  wxBitmapBundle infoIcon_;
  wxFont font_;
  int lastSelection_ = -1;
};
