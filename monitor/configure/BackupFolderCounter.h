// The files and bytes of a backup job's folders, counted one folder after
// the other by the service's file counter ("bjo." calls) on a thread of the
// counter's own. The "What to Backup" page's timer asks for a poll and reads
// what the polls answered so far: each call is a round trip to the service,
// and on the GUI thread two of them per tick made the page stutter while it
// counted.
//
// The timer paces the polls (one per request, none while a poll is still in
// flight), so the service is asked as often as before and not at all once
// the page stops its timer. The first failed call ends the counting: nothing
// is called after it, and the failure waits in the progress for the page.
//
// Ownership: the oracle is borrowed and must outlive the counter; the
// folders are the counter's own copies.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/TamberTypes.h"

class BackupDirectoryConfig;
class IBackupJobOracle;
class OVException;

class BackupFolderCounter {
 public:
  // One folder's count as its last poll answered.
  struct FolderCount {
    int folderID = 0;
    int count = 0;
    int64 size = 0;
    // The counter had finished this folder when it was polled.
    bool done = false;
    bool operator==(const FolderCount&) const = default;
  };
  struct Progress {
    // The folders polled so far, in counting order.
    std::vector<FolderCount> folders;
    // Every folder counted and the count cancelled in the service.
    bool finished = false;
    // The first failed call (a copy, the caller's to keep); nothing after.
    std::unique_ptr<OVException> failure;
  };

  // Starts the thread, whose first call starts counting the first folder.
  // folders must not be empty. GUI thread.
  BackupFolderCounter(IBackupJobOracle& oracle, std::vector<std::unique_ptr<BackupDirectoryConfig>> folders);
  // Stop.
  ~BackupFolderCounter();
  BackupFolderCounter(const BackupFolderCounter&) = delete;
  BackupFolderCounter& operator=(const BackupFolderCounter&) = delete;

  // Asks for one poll of the running folder; returns at once. A request made
  // while one waits or runs is the same request. Any thread.
  void RequestPoll();
  // What the polls answered so far. Any thread; never waits for a call.
  Progress GetProgress();
  // True while no poll is asked for and no call runs (also after the end).
  // Any thread.
  bool Idle();
  // Ends the thread: a call in flight is waited for (the transport's time
  // limit bounds it), no call follows it. The oracle is free for the caller
  // afterwards. GUI thread; more than once is harmless.
  void Stop();

 private:
  void Run();
  // Runs call on the counter's thread; a failure is kept and ends counting.
  template <class Call>
  bool Perform(Call&& call);

  IBackupJobOracle& oracle_;
  const std::vector<std::unique_ptr<BackupDirectoryConfig>> folders_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool pollWanted_ = false;
  // The first folder's start is under way from the beginning.
  bool busy_ = true;
  Progress progress_;
  std::thread thread_;
};
