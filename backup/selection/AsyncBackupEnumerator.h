// AsyncBackupEnumerator: counts the files and bytes of one backup folder on
// its own thread ("AsyncBackupEnumerator"), with the reasons why files are
// left out, and optionally per file type, so that the selection dialog can
// show counts that grow while it polls.
//
// The counter walks a copy of the folder record with BackupDirectorySearch:
// subfolders as the record says, excluded folders not entered, links not
// followed. Files it cannot list are not counted.
//
// Thread rule: the owner starts and deletes the counter; the counts and
// ForEachTypeCount may be read from any thread while the walk runs (the
// counts are recent values, the type table is locked per bucket). The
// destructor stops the walk and joins the thread.
#pragma once

#include <atomic>

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupSearchFileFinder.h"
#include "config/BackupJobConfig.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TamberLock.h"

class AsyncBackupEnumerator : public AsyncThread, public BackupSearchFileFinder {
 public:
  // The type table's bucket count.
  static constexpr int kTypeBuckets = 100;

  // Copies directory and makes job (borrowed; the oracle's job, which
  // outlives the counter) the copy's owner. With readerSID (not null or
  // empty) the walk opens folders with that user's rights, so it counts
  // only what the user may read, and nothing when those rights cannot be
  // taken on. Does not start the thread.
  AsyncBackupEnumerator(const BackupDirectoryConfig& directory, BackupJobConfig* job,
                        bool countTypes, const char* readerSID = nullptr);
  // Stops the walk, joins the thread and frees the type entries.
  ~AsyncBackupEnumerator() override;

  int GetFilesSeen() const { return filesSeen_.load(std::memory_order_relaxed); }
  int GetIncludedFiles() const { return includedFiles_.load(std::memory_order_relaxed); }
  int64 GetIncludedBytes() const { return includedBytes_.load(std::memory_order_relaxed); }
  int GetExcludedFiles() const { return excludedFiles_.load(std::memory_order_relaxed); }
  int64 GetExcludedBytes() const { return excludedBytes_.load(std::memory_order_relaxed); }

  // Calls function for every type entry, bucket by bucket, until it returns
  // false. The entry's bucket is locked during the call, so function must
  // not keep the entry or call back into the counter.
  void ForEachTypeCount(bool (*function)(FileTypeCounts* entry, void* context), void* context);
  // The entry of a type name (case-insensitive), or null; for checks while
  // no walk runs.
  FileTypeCounts* FindTypeCount(const char* name);

  // BackupSearchFileFinder, called by the walk.
  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override;
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                      bool* stop) override;

 protected:
  int ExecuteAsyncThread() override;

 private:
  using TypeTable = TamberHash<FileTypeCounts, const char*, const char*, kTypeBuckets, TFastMutex>;

  void CountType(const char* fileName, int64 size);
  // Adds one file of size to the entry named name, creating it with state
  // and, for a group entry, recording extension.
  void AddToTypeEntry(const char* name, int64 size, int newState, const char* extension);

  std::atomic<int> filesSeen_{0};
  std::atomic<int> includedFiles_{0};
  std::atomic<int64> includedBytes_{0};
  std::atomic<int> excludedFiles_{0};
  std::atomic<int64> excludedBytes_{0};
  BackupDirectoryConfig directory_;
  TypeTable types_;
  bool countTypes_;
  CStr readerSID_;
};
