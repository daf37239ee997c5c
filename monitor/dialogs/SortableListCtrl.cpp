#include "monitor/dialogs/SortableListCtrl.h"

SortableListCtrl::SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                   long style, const wxString& name)
    : wxListCtrl(parent, id, position, size, style, wxDefaultValidator, name) {
  Bind(wxEVT_LIST_COL_CLICK, &SortableListCtrl::OnColumnClick, this);
}

void SortableListCtrl::ClickColumn(int column) {
  sortState_.Click(column);
  SortItems();
}

void SortableListCtrl::OnColumnClick(wxListEvent& event) { ClickColumn(event.GetColumn()); }
