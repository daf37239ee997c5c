/*
 * Builds a sizer holding a list box, which takes the spare room, and its cancel button; both are
 * children of the given parent, and callers reach them through the accessors.
 */
#include "monitor/app/OVMPendingOperationPanel.h"

#include <wx/button.h>
#include <wx/listbox.h>

OVMPendingOperationPanel::OVMPendingOperationPanel(int orientation, wxWindow* parent, int bucketID, int pageIndex,
                                                   int cancelAllId)
    : wxBoxSizer(orientation), bucketID_(bucketID), pageIndex_(pageIndex) {
  listBox_ = new wxListBox(parent, wxID_ANY);
  Add(listBox_, 100, wxEXPAND);
  cancelAllButton_ = new wxButton(parent, cancelAllId, "Cancel All");
  // The list starts empty: nothing to cancel yet.
  cancelAllButton_->Enable(false);
  Add(cancelAllButton_, 0);
}
