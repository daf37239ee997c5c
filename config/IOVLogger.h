// The log interface through which the monitor's log viewer reads the backup
// history and the operation logs, and the records it reads them into.
//
// The service's TamberLogger implements it over the files of its log folder;
// the monitor-side proxy implements it over the "logger." XML-RPC methods, so
// the viewer reads the logs the same way in both processes.
//
// Records and lists have no locks of their own: a list returned to a caller
// belongs to that caller's thread.
#pragma once

#include "foundation/files/TFileFinder.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

class CStr;
class TXMLElement;

// One line of the backup history "backuplog.csv": one finished backup,
// restore or clean-up run.
struct _BackupLog {
  // Room for the texts and their terminators.
  static constexpr int kBucketBytes = 128;
  static constexpr int kResultBytes = 64;
  static constexpr int kJobNameBytes = 64;

  int32 backupID = 0;
  uint32 startTime = 0;  // Unix seconds; unsigned so that runs after 2038 keep their date
  int32 duration = 0;    // seconds
  char bucket[kBucketBytes + 1] = {};
  int32 totalFileCount = 0;
  int64 totalBackupSize = 0;  // bytes
  int32 backupFileCount = 0;
  int64 backupFileSize = 0;   // bytes
  int32 errorCount = 0;
  char result[kResultBytes + 1] = {};
  char jobName[kJobNameBytes + 1] = {};
  // The vault's id of the backup the run made or restored from (what a
  // restore names); 0 for none and for lines written without it.
  int32 vaultBackupID = 0;

  _BackupLog* next[1] = {};
  _BackupLog* previous[1] = {};
};

// The history as a list that owns its entries: deleting the list deletes them.
class BackupLogList : public TamberList<_BackupLog, TNullMutex, 0> {
 public:
  BackupLogList() = default;
  ~BackupLogList() override { RemoveAll(true); }
};

// A list of found files that owns them: deleting the list deletes them.
class FoundFileList : public TamberList<TFoundFile, TNullMutex, 0> {
 public:
  FoundFileList() = default;
  ~FoundFileList() override { RemoveAll(true); }
};

// One line of an operation log: one network operation of an online disk.
// The texts live in the owning OperationLog's pool; an empty details text is
// the pool's shared empty string.
struct _OperationInfo {
  int32 opType = 0;  // 1 write, 2 delete, 4 directory creation, 5 read, 6 listing, 8 attributes
  const char* bucket = nullptr;
  const char* remotePath = nullptr;
  int64 fileSize = 0;
  int64 amountTransferred = 0;
  int64 startTime = 0;  // Unix seconds
  int32 duration = 0;   // seconds
  const char* result = nullptr;   // "OK", or the failure's x-name
  const char* details = nullptr;  // empty, or the failure's message

  _OperationInfo* next[1] = {};
  _OperationInfo* previous[1] = {};
};

// The entries of one operation log file, in file order, with the pool that
// holds their texts. Deleting it deletes the entries and frees the pool.
class OperationLog : public TamberList<_OperationInfo, TNullMutex, 0> {
 public:
  OperationLog();
  ~OperationLog() override;

  OperationLog(const OperationLog&) = delete;
  OperationLog& operator=(const OperationLog&) = delete;

  // Appends an entry with copies of the texts (null texts count as empty;
  // empty details stay the shared empty string).
  void AddEntry(int opType, const char* bucket, const char* remotePath, int64 fileSize,
                int64 amountTransferred, int64 startTime, int duration, const char* result,
                const char* details);

  // Appends "<operationLog>", one "<info ... />" per entry (texts
  // XML-encoded), "</operationLog>".
  void SerializeTo(CStr& out) const;

  // Appends one entry per child element of element, whatever its name, from
  // the attributes opType, bucket, remotePath, fileSize, amountTransferred,
  // startTime, duration, result and details (names matched ignoring case); a
  // missing number reads as 0, a missing text as empty. startTime is taken
  // as an unsigned 32-bit time, so a negative text from a signed writer names
  // the same moment. Never fails.
  void DeserializeFrom(const TXMLElement* element);

 private:
  TamberBlockPool pool_;
};

class IOVLogger {
 public:
  virtual ~IOVLogger() = default;

  // The last-write time of the backup history in Unix seconds; 0 when there
  // is none.
  virtual int64 GetLastModifiedTime() = 0;
  // The daily operation logs ("daily-YYYYMMDD.csv"), oldest first. New list,
  // owned by the caller.
  virtual FoundFileList* EnumerateOperationLogFiles() = 0;
  // The entries of one operation log named by its plain file name; empty
  // when it cannot be read. New log, owned by the caller.
  virtual OperationLog* LoadOperationLog(const char* fileName) = 0;
  // The backup history in file order, or null when there is none. New list,
  // owned by the caller.
  virtual BackupLogList* LoadBackupLog() = 0;
  // The operation log of one backup run. New log, owned by the caller.
  virtual OperationLog* LoadBackupOperationLog(int backupID) = 0;
};
