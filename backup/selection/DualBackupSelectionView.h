// DualBackupSelectionView: one view that forwards every operation to two,
// first then second. The selection controller puts its LocalSelectionView
// first and its RemoteSelectionView second, so the service's copy is updated
// before the monitor's event is queued, and an operation the copy refuses
// (it throws) never reaches the monitor.
//
// Both views are borrowed. Thread rule: as the views'.
#pragma once

#include "backup/selection/IBackupSelectionView.h"

class DualBackupSelectionView : public IBackupSelectionView {
 public:
  DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second)
      : first_(first), second_(second) {}
  virtual ~DualBackupSelectionView() = default;

  int AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path,
                        bool placeholder, int checkState, int folderType,
                        const char* data) override;
  void AddFile(const char* filename, int64 size, int checkState) override;
  void AddFiles(TFoundBackupFileList& files) override;
  void ExpandDefaultTreeNode() override;
  void SelectTreeNode(int nodeID) override;
  void SetBackupView(int view) override;
  void SetBackupOptionsExcludedReason(int reason) override;
  void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) override;
  void SetBackupOptionsExcludeFolder(bool excluded) override;
  void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override;
  void CollapseToPlaceholder(int nodeID) override;
  void SetFolderTreeNodeCheckState(int nodeID, int checkState) override;
  void SetFileCheckState(const char* filename, int checkState) override;
  void UpdateFileTypeCount(const char* filename, int count, int64 size,
                           const TamberStringArray* list) override;
  void UpdateFileTypeChecked(const char* filename, int checkState) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char* message, const char* name) override;

 private:
  IBackupSelectionView* first_;
  IBackupSelectionView* second_;
};
