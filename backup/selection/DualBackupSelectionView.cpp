/*
 * Repeats each view operation on two borrowed views with the same arguments, and keeps no state
 * beyond the two pointers. The calls run one after the other on the caller's thread, so an
 * exception from the first view leaves the second untouched, while one from the second finds the
 * first already changed. A new operation of the interface has to keep this order.
 */
#include "backup/selection/DualBackupSelectionView.h"

// Returns the caller's nodeID and ignores what the views return: both know the node by the same
// number, which later calls use to address it.
int DualBackupSelectionView::AddFolderTreeNode(int nodeID, int parent, int type, const char* name,
                                               const char* path, bool placeholder, int checkState,
                                               int folderType, const char* data) {
  first_->AddFolderTreeNode(nodeID, parent, type, name, path, placeholder, checkState, folderType, data);
  second_->AddFolderTreeNode(nodeID, parent, type, name, path, placeholder, checkState, folderType, data);
  return nodeID;
}

void DualBackupSelectionView::AddFile(const char* filename, int64 size, int checkState) {
  first_->AddFile(filename, size, checkState);
  second_->AddFile(filename, size, checkState);
}

// Both views walk the same list object, so the first must leave its entries in place for the
// second.
void DualBackupSelectionView::AddFiles(TFoundBackupFileList& files) {
  first_->AddFiles(files);
  second_->AddFiles(files);
}

void DualBackupSelectionView::ExpandDefaultTreeNode() {
  first_->ExpandDefaultTreeNode();
  second_->ExpandDefaultTreeNode();
}

void DualBackupSelectionView::SelectTreeNode(int nodeID) {
  first_->SelectTreeNode(nodeID);
  second_->SelectTreeNode(nodeID);
}

void DualBackupSelectionView::SetBackupView(int view) {
  first_->SetBackupView(view);
  second_->SetBackupView(view);
}

void DualBackupSelectionView::SetBackupOptionsExcludedReason(int reason) {
  first_->SetBackupOptionsExcludedReason(reason);
  second_->SetBackupOptionsExcludedReason(reason);
}

void DualBackupSelectionView::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  first_->SetBackupOptionsIncludeType(includeType, includeSubdirs);
  second_->SetBackupOptionsIncludeType(includeType, includeSubdirs);
}

void DualBackupSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
  first_->SetBackupOptionsExcludeFolder(excluded);
  second_->SetBackupOptionsExcludeFolder(excluded);
}

void DualBackupSelectionView::SetBackupOptionsNetworkShareLogin(const char* username, const char* password) {
  first_->SetBackupOptionsNetworkShareLogin(username, password);
  second_->SetBackupOptionsNetworkShareLogin(username, password);
}

// LocalSelectionView drops the nodes below this one from its table, so their IDs can be added
// again when the node is expanded anew.
void DualBackupSelectionView::CollapseToPlaceholder(int nodeID) {
  first_->CollapseToPlaceholder(nodeID);
  second_->CollapseToPlaceholder(nodeID);
}

// LocalSelectionView asserts that the node exists, so the node must have been added through this
// view before its state is set.
void DualBackupSelectionView::SetFolderTreeNodeCheckState(int nodeID, int checkState) {
  first_->SetFolderTreeNodeCheckState(nodeID, checkState);
  second_->SetFolderTreeNodeCheckState(nodeID, checkState);
}

// Unlike an unknown node, a file name that LocalSelectionView does not hold is ignored there, and
// the call still goes on to the second view.
void DualBackupSelectionView::SetFileCheckState(const char* filename, int checkState) {
  first_->SetFileCheckState(filename, checkState);
  second_->SetFileCheckState(filename, checkState);
}

// The same list pointer, which may be null, goes to both views; neither may keep or delete it.
void DualBackupSelectionView::UpdateFileTypeCount(const char* filename, int count, int64 size,
                                                  const TamberStringArray* list) {
  first_->UpdateFileTypeCount(filename, count, size, list);
  second_->UpdateFileTypeCount(filename, count, size, list);
}

// A group key is forwarded as one call; LocalSelectionView works out the states of the group's
// extensions itself.
void DualBackupSelectionView::UpdateFileTypeChecked(const char* filename, int checkState) {
  first_->UpdateFileTypeChecked(filename, checkState);
  second_->UpdateFileTypeChecked(filename, checkState);
}

void DualBackupSelectionView::ClearFileList() {
  first_->ClearFileList();
  second_->ClearFileList();
}

void DualBackupSelectionView::ClearTypesList() {
  first_->ClearTypesList();
  second_->ClearTypesList();
}

void DualBackupSelectionView::DisplayErrorMessage(const char* message, const char* name) {
  first_->DisplayErrorMessage(message, name);
  second_->DisplayErrorMessage(message, name);
}
