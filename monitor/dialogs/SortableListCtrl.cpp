/*
 * Turns clicks and the Space key into sorting and check events. A header click updates sortState_
 * and then calls the virtual SortItems, so a subclass sorts by the state already changed. A
 * picture click or Space ends in SendCheckClicked, which runs the owner's handler to its end
 * before it returns.
 */
#include "monitor/dialogs/SortableListCtrl.h"

wxDEFINE_EVENT(EVT_CHECKLIST_CHECK_CLICKED, wxListEvent);

wxIMPLEMENT_ABSTRACT_CLASS(SortableListCtrl, wxListView);
wxIMPLEMENT_ABSTRACT_CLASS(CheckListCtrl, SortableListCtrl);

SortableListCtrl::SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                   long style, const wxValidator& validator, const wxString& name)
    : wxListView(parent, id, position, size, style, validator, name) {
  Bind(wxEVT_LIST_COL_CLICK, &SortableListCtrl::OnColumnClick, this);
}

void SortableListCtrl::ClickColumn(int column) {
  sortState_.Click(column);
  SortItems();
}

void SortableListCtrl::OnColumnClick(wxListEvent& event) { ClickColumn(event.GetColumn()); }

CheckListCtrl::CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                             const wxValidator& validator, const wxString& name)
    : SortableListCtrl(parent, id, position, size, style, validator, name) {
  // The list's own area hands its mouse and key events to the control
  // first, in its coordinates.
  Bind(wxEVT_LEFT_DOWN, &CheckListCtrl::OnLeftDown, this);
  Bind(wxEVT_CHAR, &CheckListCtrl::OnChar, this);
}

std::vector<long> CheckListCtrl::SelectedRows() const {
  std::vector<long> rows;
  for (long row = GetFirstSelected(); row != -1; row = GetNextSelected(row)) rows.push_back(row);
  return rows;
}

void CheckListCtrl::SendCheckClicked(long row) {
  wxListEvent check(EVT_CHECKLIST_CHECK_CLICKED, GetId());
  check.SetEventObject(this);
  check.m_itemIndex = row;
  GetEventHandler()->ProcessEvent(check);
}

void CheckListCtrl::OnLeftDown(wxMouseEvent& event) {
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  // A click on the row's text selects the row without a check event: HitTest has to report the
  // picture itself.
  if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEMICON) != 0) SendCheckClicked(row);
  // The click still selects the row.
  event.Skip();
}

void CheckListCtrl::OnChar(wxKeyEvent& event) {
  if (event.GetKeyCode() != WXK_SPACE) {
    event.Skip();
    return;
  }
  // SelectedRows returns a copy, so a handler that changes the selection does not disturb this
  // loop. Space is not skipped, which keeps the list's own handling of the key from running as
  // well.
  for (long row : SelectedRows()) SendCheckClicked(row);
}
