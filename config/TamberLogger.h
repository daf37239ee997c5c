// TamberLogger: the service's CSV logs in its log folder.
//
//   "backuplog.csv"          the backup history, one line per finished run
//   "daily-YYYYMMDD.csv"     operations outside any backup, one file per local day
//   "backup-<id>.csv"        the operations of one backup run
//
// It writes them, expires them after logDuration days, reads them back as
// records and answers the "logger." XML-RPC methods with which the monitor
// shows them. The manager owns one writing logger; the service host makes a
// reading one (logDuration 0) for each monitor that asks.
//
// Every line ends with a comma after its last field. Text fields are escaped
// (EscapeCommas) so that commas inside them never split a field; the history
// writes "*" for an empty text.
//
// Thread rule: safe for concurrent use. One recursive lock serialises the
// writers, the table of open files and the expiry; LoadOperationLog reads
// without it after flushing under it. Nothing here throws except the
// XML-RPC handler (OVException 113 for an unknown method, the parameter
// readers' codes) and BackupLogFromStruct (105).
#pragma once

#include <cstdio>

#include "config/IOVLogger.h"
#include "foundation/strings/CStr.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"
#include "rpc/TXRCallable.h"

class TXRStruct;

// The open "backup-<id>.csv" of one running backup; deleting it closes the file.
class BackupLogFile : public TamberListLinks<BackupLogFile> {
 public:
  // Takes ownership of file.
  BackupLogFile(int backupID, FILE* file) : backupID(backupID), file(file) {}
  ~BackupLogFile();
  BackupLogFile(const BackupLogFile&) = delete;
  BackupLogFile& operator=(const BackupLogFile&) = delete;

  int GetKey() const { return backupID; }

  int backupID;
  FILE* file;
};

class TamberLogger : public IOVLogger, public TXRCallable {
 public:
  // logDuration in days: 0 turns logging off (nothing is opened, written or
  // expired), kNeverExpire keeps logs for ever. The folder starts empty; a
  // logger without a folder opens no file.
  explicit TamberLogger(int logDuration);
  // Closes every open file.
  ~TamberLogger() override;

  TamberLogger(const TamberLogger&) = delete;
  TamberLogger& operator=(const TamberLogger&) = delete;

  static constexpr int kNeverExpire = 2147483647;

  // The folder the service keeps its logs in when its configuration names no
  // other: "logs" under the common application-data folder, with a trailing
  // '/'.
  static CStr GetDefaultLogDirectory();

  void SetLogDuration(int days);

  // Stores path with a trailing '/' as the log folder and closes every open
  // file. When the path or one of its ancestors exists, the missing folders
  // of the path are created.
  void SetLogDirectory(const char* path);

  // Starts the operation log of a backup run: a new id (the current Unix time
  // cut to 32 bits, or the last id + 1 when that is not larger), expiry, and
  // "backup-<id>.csv" opened and kept. -1 when logging is off or the file
  // cannot be opened.
  int StartBackupLog();

  // Appends one operation line to the file of backupId, or to today's daily
  // file when backupId is 0. Nothing is written when that file is not open.
  // Callers ask ShouldLogOperation(opType) first.
  void LogOperation(int backupId, int opType, const char* bucket, const char* remotePath,
                    int64 fileSize, int64 amountTransferred, int64 startTime, int duration,
                    const char* result, const char* details);

  // Closes the run's operation log and appends one history line (only while
  // logging is on). backupId is the run's log id; vaultBackupID, written
  // after the job name, the vault's own id of the backup the run made or
  // restored from (what a restore names), 0 for none.
  void LogBackupResult(int backupId, int64 startTime, int duration, const char* bucket,
                       int totalFileCount, int64 totalBackupSize, int backupFileCount,
                       int64 backupFileSize, int errorCount, const char* result,
                       const char* jobName, int vaultBackupID = 0);

  // False for directory listings and entry lookups (6), which are never
  // logged; true for every other operation type.
  static bool ShouldLogOperation(int opType);

  // Flushes every open file.
  void FlushAll();
  // Closes the daily file and every backup file.
  void CloseFiles();

  // ---- IOVLogger -------------------------------------------------------------
  int64 GetLastModifiedTime() override;
  FoundFileList* EnumerateOperationLogFiles() override;
  // fileName must be a plain name of the log folder: one holding '\', '/' or
  // ':', or naming "." or "..", reads as a missing file (an empty log).
  OperationLog* LoadOperationLog(const char* fileName) override;
  BackupLogList* LoadBackupLog() override;
  OperationLog* LoadBackupOperationLog(int backupID) override;

  // ---- TXRCallable: the "logger." methods --------------------------------------
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                        TXRMethodResponse* response) override;

  // "logger.Delete" ends the logger's life through the dispatcher that owns
  // it: the dispatcher takes the logger out of its handle table without
  // deleting it and deletes it once the current call has been answered. The
  // dispatcher belongs to the service host, which installs this at start-up;
  // until then "logger.Delete" leaves the logger registered. Set before any
  // request is served. The hook is the process's one (SetTXRDeferredDeleteHook),
  // shared by every callable.
  using DeferredDeleteHook = TXRDeferredDeleteHook;
  static void SetDeferredDeleteHook(DeferredDeleteHook hook);

  // ---- The struct form of a history entry ----------------------------------------
  // A new struct (caller owns it) with backupID, startTime, duration, bucket,
  // totalFileCount, backupFileCount, backupFileSize, errorCount, result and
  // jobName; totalBackupSize is not carried.
  static TXRStruct* BackupLogToStruct(const _BackupLog& entry);
  // A new entry (caller owns it) read from those members; bucket, result and
  // jobName are cut to 64 bytes, totalBackupSize is 0. A missing member
  // throws 105 xKeyNotFound, a member of another type 115.
  static _BackupLog* BackupLogFromStruct(TXRStruct& value);

  // ---- Line escaping ----------------------------------------------------------------
  // An empty or null text becomes " " so that no field is ever empty; a text
  // holding neither ',' nor '"' is kept; otherwise every ',' becomes
  // "&comma;" and every '"' "&quot;" (a leading quote would make CSV readers
  // take the field as quoted).
  static CStr EscapeCommas(const char* text);
  // Turns "&comma;" back into ',' and "&quot;" into '"'.
  static void UnescapeCommas(CStr& text);

  // Where "now" comes from (GetCurrentUnixTime unless a test moves the
  // clock); null restores the system clock.
  using TimeSource = int64 (*)();
  void SetTimeSource(TimeSource now);

 private:
  using BackupLogTable = TamberHash<BackupLogFile, int, int, 1, TNullMutex, 0>;

  int64 Now() const;
  bool LoggingOn() const { return logDuration_ != 0; }
  FILE* GetDailyLogFile();
  void CheckLogExpiration();
  void ExpireOldFiles(int64 now, int64 ageLimit);
  void ExpireBackupHistory(int64 now, int64 ageLimit);
  bool IsBackupLogOpen(int backupID);

  TFastMutex lock_;
  CStr logDirectory_;
  BackupLogTable openBackupFiles_;
  FILE* dailyFile_ = nullptr;
  int32 dayKey_ = 0;
  int32 logDuration_;
  int32 lastBackupID_ = 0;
  TimeSource timeSource_ = nullptr;
};
