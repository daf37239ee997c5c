// One online disk's queued operations in the main window: a list of them and
// a "Cancel All" button with an id of its own.
//
// Thread rule: GUI thread only. The controls belong to the parent window.
#pragma once

#include <wx/sizer.h>

class wxButton;
class wxListBox;

class OVMPendingOperationPanel : public wxBoxSizer {
 public:
  OVMPendingOperationPanel(int orientation, wxWindow* parent, int bucketID, int pageIndex, int cancelAllId);

  int GetPageIndex() const { return pageIndex_; }
  int bucketID() const { return bucketID_; }
  wxListBox* listBox() const { return listBox_; }
  wxButton* cancelAllButton() const { return cancelAllButton_; }

 private:
  int bucketID_;
  int pageIndex_;
  wxListBox* listBox_;
  wxButton* cancelAllButton_;
};
