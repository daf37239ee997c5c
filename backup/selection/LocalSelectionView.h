// LocalSelectionView: the service's own copy of what the selection dialog
// shows: the folder tree with each node's check state, the files of the
// selected folder with theirs, and the checked file types. The selection
// model reads it to decide what a click means, so it must see every change
// before the dialog does (DualBackupSelectionView calls it first).
//
// Only the tree, the file list and the checked types are kept; the other
// operations do nothing here. Thread rule: one thread at a time (the
// controller's current call); nothing here locks.
#pragma once

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/IBackupSelectionView.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

// Kinds of tree node; the group nodes cannot be checked (check state 0).
enum SelectionTreeNodeType {
  kNodeRoot = 0,           // id 0, kept by the local view only
  kNodeOwnFolders = 1,     // "<name>'s Common Folders"
  kNodeOtherUsers = 2,     // "Other Users"
  kNodePublicFolders = 3,  // "Public Folders"
  kNodeAllFolders = 4,     // "All Folders"
  kNodeUser = 5,           // one other user; data is the user's SID
  kNodeNetworkShares = 6,  // "Network Shares"
  kNodeFolder = 7,         // a folder, drive or share; path is its own
};

// One node of the tree. Links 0 chain it in the view's node table, links 1
// in its parent's children.
struct SelectionTreeNode : public TamberListLinks<SelectionTreeNode, 2> {
  int GetKey() const { return nodeID; }

  int nodeID = 0;
  CStr name;
  int type = kNodeRoot;
  int checkState = 0;
  bool isDrive = false;  // added with folder type 1
  CStr path;
  CStr data;
  SelectionTreeNode* parent = nullptr;
  TamberList<SelectionTreeNode, TNullMutex, 1> children;  // insertion order
};

// One file of the selected folder's list.
struct SelectedFile : public TamberListLinks<SelectedFile> {
  const char* GetKey() const { return name; }

  CStr name;
  int checkState = 0;
};

class LocalSelectionView : public IBackupSelectionView {
 public:
  // The tree holds the root node (id 0).
  LocalSelectionView();
  virtual ~LocalSelectionView();
  LocalSelectionView(const LocalSelectionView&) = delete;
  LocalSelectionView& operator=(const LocalSelectionView&) = delete;

  // ---- Lookups for the model; results belong to the view and live until
  // the node is collapsed away or the list is cleared. ----
  SelectionTreeNode* GetNode(int nodeID);
  SelectedFile* FindFile(const char* filename);
  // The FileTypeCheckState of a type (letter case ignored): 1 when the type
  // is not held.
  int GetFileTypeState(const char* typeName);
  // Checked types held, group keys and extensions; for checks.
  int GetCheckedTypeCount() const { return checkedTypes_.GetCount(); }
  int GetFileCount() const { return files_.GetCount(); }

  // ---- IBackupSelectionView ----
  // Throws 89 "NULL != parentNode" for a parent not in the tree and
  // "folderTreeHash.Lookup(nodeID) == NULL" for an id that is taken.
  int AddFolderTreeNode(int nodeID, int parent, int type, const char* name, const char* path,
                        bool placeholder, int checkState, int folderType,
                        const char* data) override;
  // The size is not kept.
  void AddFile(const char* filename, int64 size, int checkState) override;
  void AddFiles(TFoundBackupFileList& files) override;
  void ExpandDefaultTreeNode() override {}
  void SelectTreeNode(int) override {}
  void SetBackupView(int) override {}
  void SetBackupOptionsExcludedReason(int) override {}
  void SetBackupOptionsIncludeType(int, bool) override {}
  void SetBackupOptionsExcludeFolder(bool) override {}
  void SetBackupOptionsNetworkShareLogin(const char*, const char*) override {}
  // Removes the node's whole subtree (not the node); nothing for an
  // unknown id.
  void CollapseToPlaceholder(int nodeID) override;
  // Throws 89 "NULL != node" for an unknown id.
  void SetFolderTreeNodeCheckState(int nodeID, int checkState) override;
  // Nothing for a file not in the list.
  void SetFileCheckState(const char* filename, int checkState) override;
  void UpdateFileTypeCount(const char*, int, int64, const TamberStringArray*) override {}
  // Checking (0) or checking through a group (2) holds the type, 1 drops
  // it. A group key carries its extensions along: checked through the
  // group while the key is checked, dropped otherwise.
  void UpdateFileTypeChecked(const char* filename, int checkState) override;
  // Both return their entries to the pools, which keep their blocks.
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char*, const char*) override {}

 private:
  static constexpr int kBuckets = 100;
  using NodeTable = TamberHash<SelectionTreeNode, int, int, kBuckets>;
  using FileTable = TamberHash<SelectedFile, const char*, const char*, kBuckets>;
  using TypeTable = TamberHash<FileTypeCounts, const char*, const char*, kBuckets>;

  void RemoveChildren(SelectionTreeNode* node);
  void SetTypeState(const char* typeName, int checkState);

  SelectionTreeNode root_;
  NodeTable folderTreeHash_;
  FileTable files_;
  TamberLASPool<SelectedFile> filePool_;
  TypeTable checkedTypes_;
  TamberLASPool<FileTypeCounts> typePool_;
};
