// IBackupSelectionController: the backup selection model that the monitor's
// selection dialog drives: a tree of folders with tri-state check boxes, the
// files of the selected folder, the file types found there, per-folder
// options and network shares, for one backup job. The model answers through
// the dialog's view (IBackupSelectionView) and hands back the edited job.
//
// The model runs in the service (BackupSelectionController), because the
// folders are those of the service's computer; the monitor reaches it over
// XML-RPC through a proxy that implements this same interface. The folder
// listing reaches the model through the BackupSearchFileFinder callbacks.
//
// Thread rule: one call at a time; ThinkBackground may run on another
// thread than the dialog's, ThinkForeground runs on the dialog's thread.
#pragma once

#include "backup/selection/BackupSearchFileFinder.h"
#include "foundation/strings/CStr.h"

class BackupJobConfig;
class CommonFolderList;
class IBackupSelectionView;
class TamberStringArray;

class IBackupSelectionController : public BackupSearchFileFinder {
 public:
  // Starts the model on view (borrowed) over job and mountPaths (both taken
  // over): the volumes listed in mountPaths (the online disks' own mounts)
  // are never offered; systemUsername is the string SID of the user whose
  // selection this is.
  virtual void Init(IBackupSelectionView* view, BackupJobConfig* job, TamberStringArray* mountPaths,
                    const char* systemUsername) = 0;
  // A new copy of the edited job; the caller owns it.
  virtual BackupJobConfig* CreateBackupJobConfig() = 0;
  // The dialog opens a node that still has its placeholder.
  virtual void ExpandPlaceholderParent(int nodeID) = 0;
  // Opens the tree down to a local folder and selects its node.
  virtual void ExpandPath(const char* path) = 0;
  virtual void OnSelectedNodeChanged(int nodeID, bool refreshFileList) = 0;
  // The user clicked a node's check box.
  virtual void OnNodeChecked(int nodeID) = 0;
  // The user clicked the check box of a file of the selected folder.
  virtual void OnFileChecked(const char* filename) = 0;
  // The user clicked a file type (an extension or a group key).
  virtual void OnFileTypeChecked(const char* typeName) = 0;
  virtual void OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) = 0;
  virtual void OnBackupAdvancedOptionsChanged(int nodeID, const char* remotePath,
                                              const TamberStringArray& folderWildcards,
                                              const TamberStringArray& fileWildcards,
                                              bool backupUnchanged) = 0;
  virtual void OnFolderExcludedChanged(int nodeID, bool excluded) = 0;
  virtual void AddNetworkShare(const char* path, const char* username, const char* password) = 0;
  virtual void UpdateNetworkShare(const char* path, const char* username, const char* password) = 0;
  // Sends what the file counter found since the last call.
  virtual void ThinkBackground() = 0;
  virtual void ThinkForeground() = 0;
  // The remote path, wildcards (appended) and "back up unchanged files" of
  // a backup folder's node; left as they are for another node.
  virtual void GetBackupAdvancedOptions(int nodeID, CStr& remotePath, TamberStringArray& folderWildcards,
                                        TamberStringArray& fileWildcards, bool& backupUnchanged) = 0;
  // A new list of the user's common folders; the caller owns it.
  virtual CommonFolderList* GetPlatformCommonFoldersList(const char* user) = 0;
};
