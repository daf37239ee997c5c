// SortableListCtrl: a report list whose rows the user sorts by clicking a
// column header. It keeps the sort state; a subclass sorts its own rows in
// SortItems. The list is virtual: subclasses give each row's texts when it
// is painted.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <wx/listctrl.h>

#include "monitor/dialogs/BackupDirectoryItems.h"

class SortableListCtrl : public wxListCtrl {
 public:
  SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                   const wxString& name);

  // A click on column's header: the sort state changes, then SortItems.
  void ClickColumn(int column);

  const ListSortState& sortState() const { return sortState_; }

 protected:
  // Sorts the rows by the sort state and redraws.
  virtual void SortItems() {}

  ListSortState sortState_;

 private:
  void OnColumnClick(wxListEvent& event);
};
