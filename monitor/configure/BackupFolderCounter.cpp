/*
 * Counts folders one after another on a worker thread, sharing flags and results with callers
 * under mutex_. RequestPoll sets pollWanted_ and wakes Run, which asks the oracle for the current
 * folder's figures, stores them in progress_ and moves on once that folder is done. Oracle calls
 * are made with mutex_ released, so GetProgress and RequestPoll need not wait for the service.
 */
#include "monitor/configure/BackupFolderCounter.h"

#include <utility>

#include "backup/selection/IBackupJobOracle.h"
#include "config/BackupJobConfig.h"
#include "foundation/errors/OVException.h"

BackupFolderCounter::BackupFolderCounter(IBackupJobOracle& oracle,
                                         std::vector<std::unique_ptr<BackupDirectoryConfig>> folders)
    : oracle_(oracle), folders_(std::move(folders)) {
  // Started in the body, with thread_ declared last, so the members Run touches exist before the
  // thread does.
  thread_ = std::thread([this] { Run(); });
}

BackupFolderCounter::~BackupFolderCounter() { Stop(); }

void BackupFolderCounter::RequestPoll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    pollWanted_ = true;
  }
  wake_.notify_one();
}

BackupFolderCounter::Progress BackupFolderCounter::GetProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  Progress copy;
  copy.folders = progress_.folders;
  copy.finished = progress_.finished;
  // Cloned, not moved, so that the failure stays in progress_ for later callers.
  if (progress_.failure) copy.failure.reset(progress_.failure->Clone());
  return copy;
}

bool BackupFolderCounter::Idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !busy_ && !pollWanted_;
}

void BackupFolderCounter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Takes mutex_ only once call has thrown. Both flags are cleared here because Run's polling loop
// simply returns on false.
template <class Call>
bool BackupFolderCounter::Perform(Call&& call) {
  try {
    call();
    return true;
  } catch (OVException& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.failure.reset(e.Clone());
    busy_ = false;
    pollWanted_ = false;
    return false;
  }
}

void BackupFolderCounter::Run() {
  size_t current = 0;
  if (folders_.empty() || !Perform([&] { oracle_.StartBackupEnumeration(folders_[0].get(), false); })) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    return;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      busy_ = false;
      // stopping_ is tested first after the wait, so a stop wins over a poll still asked for.
      wake_.wait(lock, [&] { return stopping_ || pollWanted_; });
      if (stopping_) return;
      pollWanted_ = false;
      busy_ = true;
    }
    int count = 0;
    int64 size = 0;
    bool active = false;
    // Whether it still counts first, then the counts: a count that ended
    // between the two calls would otherwise leave its last partial figures
    // as the folder's final ones.
    if (!Perform([&] {
          active = oracle_.BackupEnumerationActive();
          oracle_.GetEnumerationCounts(count, size);
        })) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      FolderCount polled{folders_[current]->backupDirectoryID.GetValue(), count, size, !active};
      // A folder's first poll appends its entry and later ones overwrite it: with current 1 and
      // one entry stored, 1 <= 1 appends.
      if (progress_.folders.size() <= current) {
        progress_.folders.push_back(polled);
      } else {
        progress_.folders[current] = polled;
      }
    }
    if (active) continue;
    {
      // A page that stopped the counter may already use the oracle itself.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        busy_ = false;
        return;
      }
    }
    if (++current < folders_.size()) {
      if (!Perform([&] { oracle_.StartBackupEnumeration(folders_[current].get(), false); })) return;
      continue;
    }
    if (!Perform([&] { oracle_.CancelBackupEnumeration(); })) return;
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.finished = true;
    busy_ = false;
    return;
  }
}
