// IBackupSelectionView: what the backup selection model tells the dialog
// that shows it: the folder tree with tri-state check boxes, the files of
// the selected folder, the file types found there, the options page of the
// selected node and message boxes.
//
// The model runs in the service and never talks to the dialog directly. The
// service keeps its own copy of what the dialog shows (LocalSelectionView),
// turns every call into an event the monitor polls (RemoteSelectionView),
// and feeds both through DualBackupSelectionView; the monitor replays the
// events on its dialog, which implements the same operations.
//
// Check states: of a folder node the BackupFolderCheckState (1 to 9; group
// and user nodes 0); of a file its BackupExclusionReason (0 to 6); of a file
// type 0 checked, 1 not checked, 2 checked through its group.
//
// Views are deleted by their exact type (no virtual destructor). Thread
// rule: the operations of one view are called by one thread at a time.
#pragma once

#include "foundation/TamberTypes.h"

class TamberStringArray;
class TFoundBackupFileList;

// The options page the dialog shows for the selected node (SetBackupView).
enum BackupSelectionViewPage {
  kBackupViewOwnFolders = 0,        // the own common folders group
  kBackupViewFolderOptions = 1,     // a folder outside a backup folder, or one itself
  kBackupViewUsers = 2,             // "Other Users" or one user
  kBackupViewAllFolders = 3,        // "All Folders"
  kBackupViewNetworkShares = 4,     // "Network Shares"
  kBackupViewIncludedByParent = 5,  // a folder included through its parent
  kBackupViewExcludedByParent = 6,  // a folder excluded through its parent
};

// States of a file type in the type list.
enum FileTypeCheckState {
  kFileTypeChecked = 0,
  kFileTypeNotChecked = 1,
  kFileTypeCheckedByGroup = 2,
};

class IBackupSelectionView {
 public:
  // Adds a node under parent; data may be null. Returns nodeID.
  virtual int AddFolderTreeNode(int nodeID, int parent, int type, const char* name,
                                const char* path, bool placeholder, int checkState,
                                int folderType, const char* data) = 0;
  virtual void AddFile(const char* filename, int64 size, int checkState) = 0;
  // The list stays the caller's.
  virtual void AddFiles(TFoundBackupFileList& files) = 0;
  virtual void ExpandDefaultTreeNode() = 0;
  virtual void SelectTreeNode(int nodeID) = 0;
  // A BackupSelectionViewPage.
  virtual void SetBackupView(int view) = 0;
  // Why the selected folder is excluded through its parent (8 or 9).
  virtual void SetBackupOptionsExcludedReason(int reason) = 0;
  virtual void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) = 0;
  virtual void SetBackupOptionsExcludeFolder(bool excluded) = 0;
  virtual void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) = 0;
  // Removes the node's children; the node stays, to be expanded again.
  virtual void CollapseToPlaceholder(int nodeID) = 0;
  virtual void SetFolderTreeNodeCheckState(int nodeID, int checkState) = 0;
  virtual void SetFileCheckState(const char* filename, int checkState) = 0;
  // Files and bytes of one type (an extension or a group key); list, which
  // may be null and stays the caller's, holds a group's extensions seen.
  virtual void UpdateFileTypeCount(const char* filename, int count, int64 size,
                                   const TamberStringArray* list) = 0;
  // A FileTypeCheckState.
  virtual void UpdateFileTypeChecked(const char* filename, int checkState) = 0;
  virtual void ClearFileList() = 0;
  virtual void ClearTypesList() = 0;
  // A message box: name is its title.
  virtual void DisplayErrorMessage(const char* message, const char* name) = 0;

 protected:
  ~IBackupSelectionView() = default;
};
