// OrvaneConverter: upgrades a "1.0" online disk by copying its whole tree
// into a new "2.0" disk. Directories are created with their attributes;
// files are imported by a copy inside the storage (no data passes the
// client). The walk of the old tree runs on the converting thread; the
// files it finds are imported by a few worker threads at once, since each
// import is a handful of round trips to the storage that move no data. While
// the program is offline the converter waits and retries;
// a file that still fails after its retries, or whose object has gone, is
// skipped and counted, and the conversion goes on. The converter never
// deletes anything, and the new disk skips what it already holds, so a
// conversion started again continues where an earlier one stopped.
//
// Names that are not valid UTF-8 cannot live on the new disk. Only the
// offending name component is renamed (its bytes of 128 and above become
// '_'), so children keep the path of their renamed parent; when the new
// name meets another name of the same directory, "-2", "-3"... is added
// before its extension. The choice depends only on the old listing, so a
// restarted conversion renames the same way.
//
// The counters only ever grow by one per file, in whatever order the
// workers finish, so a report reads the same whatever the order was.
//
// Thread rule: Convert runs on one thread at a time and joins its workers
// before it returns; both disks must allow their operations on several
// threads at once. Cancel may be called from any thread meanwhile; the
// counters may be read without locking (a report may see a slightly old
// value). Neither disk is owned; Detach before either goes away, and not
// while Convert runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/strings/CStr.h"

class DirectoryEntry;
class DirectoryList;
class IConverterDestination;
class IConverterSource;
class OVException;

class OrvaneConverter {
 public:
  // Attempts after the first one, for each listing, directory and file.
  static constexpr int kMaxRetries = 10;
  // The offline wait reads the online state this often.
  static constexpr int kOnlinePollMilliseconds = 1000;
  // A file's n-th retry waits n times this long.
  static constexpr int kRetryPauseMilliseconds = 1000;
  // Files imported at once. Each import waits on the storage, not on this
  // computer, so a few more than rclone's four transfers pay off; many more
  // would only crowd a small storage server.
  static constexpr int kImportWorkers = 8;
  // Files found by the walk and not yet taken by a worker: the walk stops
  // there, so a huge directory is not held in memory twice.
  static constexpr int kQueuedImports = 4 * kImportWorkers;

  OrvaneConverter(IConverterSource* source, IConverterDestination* destination);
  ~OrvaneConverter();

  // Copies the tree from the root. Throws (location added) a listing or
  // directory failure that outlived its retries (storage codes of either
  // disk, 18 where a file holds a directory's name), or, after a cancel, the
  // failure being retried (37 xOperationAborted for a cancelled transfer);
  // completed stays false then, and files not yet begun are left. A cancel
  // between steps ends the walk without a failure, completed false. Returns
  // only once no import runs any more.
  void Convert(int expectedFiles);
  // Stops the conversion at the next step and cancels the source's running
  // operations. Any thread.
  void Cancel();
  // Forgets both disks.
  void Detach();

  // Pauses go through this function (milliseconds); tests replace it so
  // that no test waits for real time. null restores the real sleep. It is
  // called from the import workers, several at once. Not while Convert runs.
  using PauseFunction = void (*)(int milliseconds, void* context);
  void SetPauseFunction(PauseFunction pause, void* context);

  // The destination name of a listed name that is not valid UTF-8: its bytes
  // of 128 and above become '_', then MakeUniqueName.
  static CStr MakeValidName(const char* name, bool isDirectory, std::set<std::string>* taken);
  // name, or while that is in taken name + "-N" (N = 2, 3...), before a
  // file's extension, at the end of a directory's name. The result is added
  // to taken.
  static CStr MakeUniqueName(const std::string& name, bool isDirectory, std::set<std::string>* taken);

  // The new names of one directory's entries. A valid name stays, unless an
  // earlier entry of the listing already has it (a file and a directory of
  // one name); such an entry and every invalid name get a new name that no
  // other entry of the listing has. Ask in listing order.
  class NamePlan {
   public:
    explicit NamePlan(DirectoryList* listing);
    CStr NameFor(const DirectoryEntry* entry);

   private:
    std::set<std::string> taken;  // every valid name, and every name given out
    std::set<std::string> given;  // names given out so far
  };

  std::atomic<int> processed{0};
  std::atomic<int> failed{0};
  std::atomic<int> expected{0};
  std::atomic<bool> completed{false};

 private:
  // One file found by the walk: its entry (path already the new disk's)
  // and where it lies on the old disk.
  struct ImportJob {
    std::unique_ptr<DirectoryEntry> entry;
    CStr sourcePath;
  };

  // sourcePath is where the directory lies on the old disk, destinationPath
  // where it goes on the new one (they differ below a renamed directory).
  void RecursiveDirectoryCopy(const char* sourcePath, const char* destinationPath);
  // Hands a file to the workers, waiting while the queue is full. False when
  // the conversion is stopping (the file is dropped).
  bool QueueImport(ImportJob job);
  // A worker: imports queued files until the walk is done and the queue is
  // empty, or the conversion stops. Keeps the first failure.
  void RunImportWorker();
  // True after a cancel or once a worker has failed. Any thread, no lock.
  bool Stopping();
  // Lists sourcePath, retrying like every step. The caller deletes the list.
  DirectoryList* ListWithRetries(const char* sourcePath);
  void CreateDirectoryWithRetries(const char* path, const CStr& attributes);
  // Imports one file; a file given up is counted and left.
  void ImportFileWithRetries(DirectoryEntry* entry, const char* sourcePath);
  // True when online; false only when cancelled while waiting.
  bool WaitUntilOnline();
  // Counts a failed attempt; throws failure (location added) once the
  // retries are used up or when cancelled while waiting for the network.
  void NoteFailedAttempt(OVException& failure, int* retries);
  void Pause(int milliseconds);

  IConverterSource* source;
  IConverterDestination* destination;
  std::atomic<bool> cancelled{false};
  PauseFunction pauseFunction = nullptr;
  void* pauseContext = nullptr;

  // The queue between the walk and the workers.
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<ImportJob> queue;           // guarded by queueLock
  bool walkDone = false;                 // guarded by queueLock
  std::exception_ptr workerFailure;      // guarded by queueLock; the first one
  std::atomic<bool> importFailed{false};  // set with workerFailure, read without the lock
};
