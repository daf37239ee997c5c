// The monitor's side of the backup-selection objects that run in the
// service: BackupSelectionProxy drives a BackupSelectionController over
// "backupsel." calls, BackupJobOracleProxy a BackupJobOracle over "bjo."
// calls. Each call names its object by "objectHandle" and uses the
// process-wide transport with a 60 s time-out.
//
// The controller talks to its view only through events: ThinkBackground
// fetches them ("backupsel.Think") on a worker thread, ThinkForeground
// replays them on the view's thread, in the order they were fetched.
//
// Failures: operations whose result the dialog needs (Init,
// CreateBackupJobConfig, ThinkBackground, GetPlatformCommonFoldersList's
// call, every oracle operation) rethrow with their location; the
// notifications of the dialog's changes only log theirs. OnFile,
// OnDirectory and OnSkippedEntry throw 87 "Should not be called in the
// proxy.": the walk runs in the service.
//
// Ownership: Init takes the job and the mount paths once its call
// succeeded; results are new objects owned by the caller; the view is not
// owned.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "backup/selection/IBackupJobOracle.h"
#include "backup/selection/IBackupSelectionController.h"
#include "foundation/errors/OVException.h"
#include "rpc/TXRMethodResponse.h"

class TXRMethodCall;

class BackupSelectionProxy : public IBackupSelectionController {
 public:
  // "backupsel.Create". A fault of the service gets this location added.
  static std::unique_ptr<BackupSelectionProxy> Create();
  // "backupsel.Delete" (failure logged); queued responses are freed either
  // way.
  ~BackupSelectionProxy() override;
  BackupSelectionProxy(const BackupSelectionProxy&) = delete;
  BackupSelectionProxy& operator=(const BackupSelectionProxy&) = delete;

  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error, bool* stop) override;

  void Init(IBackupSelectionView* view, BackupJobConfig* job, TamberStringArray* mountPaths,
            const char* systemUsername) override;
  BackupJobConfig* CreateBackupJobConfig() override;
  void ExpandPlaceholderParent(int nodeID) override;
  void ExpandPath(const char* path) override;
  void OnSelectedNodeChanged(int nodeID, bool refreshFileList) override;
  void OnNodeChecked(int nodeID) override;
  void OnFileChecked(const char* filename) override;
  void OnFileTypeChecked(const char* typeName) override;
  void OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) override;
  void OnBackupAdvancedOptionsChanged(int nodeID, const char* remotePath, const TamberStringArray& folderWildcards,
                                      const TamberStringArray& fileWildcards, bool backupUnchanged) override;
  void OnFolderExcludedChanged(int nodeID, bool excluded) override;
  void AddNetworkShare(const char* path, const char* username, const char* password) override;
  void UpdateNetworkShare(const char* path, const char* username, const char* password) override;
  // Any thread but the view's; rethrows.
  void ThinkBackground() override;
  // The view's thread. An event that cannot be replayed is logged and ends
  // the replay of its response; the next response is replayed as usual.
  void ThinkForeground() override;
  // A failed call is logged and leaves the outputs as they were.
  void GetBackupAdvancedOptions(int nodeID, CStr& remotePath, TamberStringArray& folderWildcards,
                                TamberStringArray& fileWildcards, bool& backupUnchanged) override;
  // A malformed entry is logged; the entries before it are returned.
  CommonFolderList* GetPlatformCommonFoldersList(const char* user) override;

  int GetObjectHandle() const { return objectHandle_; }
  int PendingResponseCount();
  // The failure the last call that only logs its failures ended with (null
  // after its success), for a window that must tell the user; taking it
  // clears it. The view's thread.
  std::unique_ptr<OVException> TakeLastFailure() { return std::move(lastFailure_); }

 private:
  explicit BackupSelectionProxy(int handle) : objectHandle_(handle) {}
  std::unique_ptr<TXRMethodCall> NewCall(const char* method);
  // Performs call; failures rethrown (rethrow) or logged (!rethrow), with
  // function as location.
  bool Perform(TXRMethodCall& call, TXRMethodResponse& response, const char* function, bool rethrow);

  int objectHandle_;
  IBackupSelectionView* view_ = nullptr;
  std::mutex responsesLock_;
  std::deque<std::unique_ptr<TXRMethodResponse>> responses_;
  std::unique_ptr<OVException> lastFailure_;
};

class BackupJobOracleProxy : public IBackupJobOracle {
 public:
  // "bjo.Create" with the job's XML; the job is deleted at once. Failures
  // get this location and are rethrown.
  explicit BackupJobOracleProxy(BackupJobConfig* job);
  // "bjo.Delete"; a failure is logged.
  ~BackupJobOracleProxy() override;
  BackupJobOracleProxy(const BackupJobOracleProxy&) = delete;
  BackupJobOracleProxy& operator=(const BackupJobOracleProxy&) = delete;

  void StartBackupEnumeration(const BackupDirectoryConfig* directory, bool countTypes) override;
  void CancelBackupEnumeration() override;
  void GetEnumerationCounts(int& count, int64& size) override;
  bool BackupEnumerationActive() override;

  int GetObjectHandle() const { return objectHandle_; }

 private:
  int objectHandle_ = -1;
};
