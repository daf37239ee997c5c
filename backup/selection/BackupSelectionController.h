// BackupSelectionController: the backup selection model in the service,
// driven by the monitor's selection dialog over the "backupsel." methods.
//
// It edits a private copy of one job through its BackupJobOracle, keeps its
// own copy of the dialog's tree, file list and checked types
// (LocalSelectionView) and tells the dialog every change through events
// (RemoteSelectionView) that the dialog fetches with "backupsel.Think". The
// tree starts with the group nodes (the user's common folders, "Other
// Users", "All Folders") and grows one level per expand; only one group is
// open at a time.
//
// On this platform drives are the mounted file systems, and the service,
// running as root, shows a user only the folders and files that user may
// read: the group lists, every listed folder and every file list are cut to
// what the reader may open: the user the service host knows at the other
// end of the connection, else the user "backupsel.Init" names. Logging on to network
// shares is not offered: a share is mounted and shows among the drives.
//
// Node ids that name no node, and nodes of the wrong kind, are ignored.
// Operations that need the model before "backupsel.Init" throw 89
// "NULL != oracle". Faults of the oracle and the views pass on unchanged;
// the model keeps what it did up to them.
//
// Thread rule: no lock; the dispatcher serves one call at a time for one
// controller. Only the oracle's file counter runs on its own thread, whose
// counts ThinkBackground reads.
#pragma once

#include <memory>

#include "backup/selection/BackupJobOracle.h"
#include "backup/selection/DualBackupSelectionView.h"
#include "backup/selection/IBackupSelectionController.h"
#include "backup/selection/LocalSelectionView.h"
#include "backup/selection/RemoteSelectionView.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"
#include "rpc/TXRCallable.h"

class BackupSelectionController : public IBackupSelectionController, public TXRCallable {
 public:
  // Files per "AddFiles" event while a folder is listed.
  static constexpr int kFilesPerBatch = 100000;
  // Bytes of events one "backupsel.Think" answer carries (whole events;
  // one larger event goes alone).
  static constexpr int kEventsPerThink = 131072;

  // readerSID: the user (string SID) the service host knows at the other
  // end of the connection, whose rights every listing takes; null or empty:
  // the user "backupsel.Init" names.
  explicit BackupSelectionController(const char* readerSID = nullptr);
  // Ends the file count and lets go of share connections no folder needs
  // (through the oracle), then frees the views and the lists.
  ~BackupSelectionController() override;
  BackupSelectionController(const BackupSelectionController&) = delete;
  BackupSelectionController& operator=(const BackupSelectionController&) = delete;

  // ---- IBackupSelectionController ----
  // Throws 89 "NULL == oracle" when called a second time.
  void Init(IBackupSelectionView* view, BackupJobConfig* job, TamberStringArray* mountPaths,
            const char* systemUsername) override;
  BackupJobConfig* CreateBackupJobConfig() override;
  void ExpandPlaceholderParent(int nodeID) override;
  void ExpandPath(const char* path) override;
  void OnSelectedNodeChanged(int nodeID, bool refreshFileList) override;
  void OnNodeChecked(int nodeID) override;
  // Throws 89 when the file's state does not fit the folder's record.
  void OnFileChecked(const char* filename) override;
  void OnFileTypeChecked(const char* typeName) override;
  void OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) override;
  void OnBackupAdvancedOptionsChanged(int nodeID, const char* remotePath,
                                      const TamberStringArray& folderWildcards,
                                      const TamberStringArray& fileWildcards,
                                      bool backupUnchanged) override;
  void OnFolderExcludedChanged(int nodeID, bool excluded) override;
  // Both throw 87: shares are mounted, not logged on to, on this platform.
  void AddNetworkShare(const char* path, const char* username, const char* password) override;
  void UpdateNetworkShare(const char* path, const char* username, const char* password) override;
  void ThinkBackground() override;
  void ThinkForeground() override {}
  void GetBackupAdvancedOptions(int nodeID, CStr& remotePath, TamberStringArray& folderWildcards,
                                TamberStringArray& fileWildcards, bool& backupUnchanged) override;
  // The common folders of user that the selection's user may read.
  CommonFolderList* GetPlatformCommonFoldersList(const char* user) override;

  // ---- BackupSearchFileFinder: the files of the folder being listed ----
  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error, bool* stop) override;

  // ---- XML-RPC ----
  // "backupsel.Create": a new controller (readerSID as in the constructor)
  // handed to registerCallable (the dispatcher's table, which owns it from
  // then on), whose handle is answered as "objectHandle". What
  // registerCallable throws passes on after the controller is deleted.
  // Returns the handle.
  static int CreateFromCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response,
                             TXRRegisterCallableHook registerCallable, const char* readerSID = nullptr);
  // The "backupsel." methods. "backupsel.Delete" hands the controller to
  // the deferred-delete hook. An unknown name throws 113 "Method %s not
  // found".
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override;

  // ---- For checks ----
  LocalSelectionView& GetLocalView() { return local_; }
  RemoteSelectionView& GetRemoteView() { return remote_; }
  BackupJobOracle* GetOracle() const { return oracle_.get(); }
  int GetAllFoldersNode() const { return allFoldersNode_; }
  int GetOwnFoldersNode() const { return ownFoldersNode_; }
  int GetOtherUsersNode() const { return otherUsersNode_; }
  int GetPublicFoldersNode() const { return publicFoldersNode_; }
  int GetNetworkSharesNode() const { return networkSharesNode_; }
  int GetSelectedNode() const { return selectedNodeID_; }

 private:
  void RequireInit() const;
  int AddNode(int parent, int type, const char* name, const char* path, bool placeholder, int checkState,
              int folderType, const char* data);
  int AddGroupNode(int type, const char* name);
  void CollapseGroup(int nodeID);
  void ExpandNode(SelectionTreeNode* node, bool placeholders);
  void AddCommonFolders(SelectionTreeNode* parent, const char* user);
  void AddPublicFolders(SelectionTreeNode* parent);
  void AddOtherUsers(SelectionTreeNode* parent, bool placeholders);
  void AddDrives(SelectionTreeNode* parent, bool placeholders);
  void AddSubfolders(SelectionTreeNode* parent, const char* path, bool placeholders);
  void AddFolderList(SelectionTreeNode* parent, CommonFolderList& list);
  void RefreshCheckState(SelectionTreeNode* node);
  void RefreshCheckStates(SelectionTreeNode* node, bool withAncestors);
  void SetBackupViewForFolder(SelectionTreeNode* node, bool refreshFileList);
  void RefreshFileList(const char* path, BackupDirectoryConfig* directory);
  void FlushFoundFiles();
  int GetSelectedCheckState();
  SelectionTreeNode* FindNodeForPath(const char* path, int nodeID);

  RemoteSelectionView remote_;
  LocalSelectionView local_;
  std::unique_ptr<DualBackupSelectionView> view_;
  std::unique_ptr<BackupJobOracle> oracle_;
  std::unique_ptr<TamberStringArray> mountPaths_;
  int nodeCounter_ = 0;
  int selectedNodeID_ = 0;
  int allFoldersNode_ = -1;
  int ownFoldersNode_ = -1;
  int otherUsersNode_ = -1;
  int publicFoldersNode_ = -1;
  int networkSharesNode_ = -1;
  int filesSeen_ = 0;
  CStr systemUsername_;
  CStr reader_;  // whose rights the listings take
  bool canShowOtherUsers_ = false;
  TFoundBackupFileList foundFiles_;
};
