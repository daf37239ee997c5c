// SortableListCtrl: a report list whose rows the user sorts by clicking a
// column header. It keeps the sort state; a subclass sorts its own rows in
// SortItems.
//
// CheckListCtrl: a sortable list with a check-box picture in front of each
// row. A click on a row's picture, or Space, raises
// EVT_CHECKLIST_CHECK_CLICKED (a wxListEvent with the list's id and the
// row's index) for the row, or for every selected row in order; the list
// never changes a row itself: its owner decides what a tick means.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <vector>

#include <wx/listctrl.h>

#include "monitor/dialogs/BackupDirectoryItems.h"

wxDECLARE_EVENT(EVT_CHECKLIST_CHECK_CLICKED, wxListEvent);

class SortableListCtrl : public wxListView {
 public:
  SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                   const wxValidator& validator, const wxString& name);
  SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                   const wxString& name)
      : SortableListCtrl(parent, id, position, size, style, wxDefaultValidator, name) {}

  // A click on column's header: the sort state changes, then SortItems.
  void ClickColumn(int column);

  const ListSortState& sortState() const { return sortState_; }

 protected:
  // Sorts the rows by the sort state and redraws.
  virtual void SortItems() {}

  ListSortState sortState_;

 private:
  void OnColumnClick(wxListEvent& event);

  wxDECLARE_ABSTRACT_CLASS(SortableListCtrl);
};

class CheckListCtrl : public SortableListCtrl {
 public:
  CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                const wxValidator& validator, const wxString& name);

  // The rows a Space raises the check event for: every selected row, in
  // list order.
  std::vector<long> SelectedRows() const;

 protected:
  // Raises the check event for row and has it handled before returning.
  void SendCheckClicked(long row);

 private:
  void OnLeftDown(wxMouseEvent& event);
  void OnChar(wxKeyEvent& event);

  wxDECLARE_ABSTRACT_CLASS(CheckListCtrl);
};
