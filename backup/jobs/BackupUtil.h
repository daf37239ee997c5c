// BackupUtil: the names of every object a backup vault keeps on its online
// disk, the backup id read back from a vault database object name, network
// shares of backup folders, and the summary report of a finished backup run.
//
// The object names are a storage format: vaults written by one installation
// are found and read by another, so every name binds character for
// character. %010 fields are decimal, zero-padded to at least 10 digits.
//
// Network shares: on this platform backup folders are local paths (shares
// are mounted by the system, not logged on to by the program), so there is
// no share connection and no impersonation: ConnectIfNetworkShare and
// ConnectIfNetworkShareForBucket do nothing and answer false, as they do for
// any folder that is not a network path.
//
// Thread rule: every function may run on any thread; the report sender runs
// on the calling job's thread and watches that job's stop flag and stop
// semaphore.
#pragma once

#include <atomic>

#include "disk/formats/VaultObjectNames.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BackupJobConfig;
class BucketConfig;
class ConfigProxyServer;

namespace BackupUtil {

// The listing prefix of all vault names.
inline constexpr const char* kVaultNamePrefix = VaultObjectNames::kVaultNamePrefix;
// The backup-report server's path and the host it is sent to by default.
inline constexpr const char* kReportPath = "/services/submitbackupreport.ashx";
inline constexpr const char* kDefaultReportServerHost = "reports.orvane.net";
// Seconds in which at least one byte of a report must move.
inline constexpr unsigned kReportTimeoutSeconds = 30;
inline constexpr int kReportAttempts = 4;
inline constexpr int kReportRetryWaitMs = 5000;

// ---- Object names (no failure except where noted) -----------------------------
// The names live with the online disk's vault operations
// (disk/formats/VaultObjectNames.h); these forms pass on to them.

// Name-safe Base64 of the text's bytes: A-Z, a-z, 0-9, '[' for 62, ']' for
// 63, '_' as padding, so that the result holds neither '/' nor '.'.
CStr EncodeNameSafe(const char* text);

// "BACKUPS/NAMES/<vault>.<configGUID>.<machineID>.<name-safe computer
// name>", followed by ".<timeStamp>" when the time stamp is above 0.
CStr GetBackupNameObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                             const char* computerName, int64 timeStamp);

// "BACKUPS/<vault>/CHUNKS/%010I64d".
CStr GetChunkObjectName(const char* vaultGUID, int64 chunkID);

// The vault database copy ("DB") or, with gcJournal, the garbage-collection
// journal ("GC") of a backup id: "BACKUPS/<vault>/DB/%010d" for part 0,
// "BACKUPS/<vault>/DB/%010d/%010d" for a further part. Throws 89
// xAssertFailed "blockIndex > -1" for a negative part index.
CStr GetBackupDBObjectName(const char* vaultGUID, int32 backupID, bool gcJournal, int32 partIndex);

// Listing prefixes: "BACKUPS/<vault>/DB/%010d/" (the further parts of one
// copy) and "BACKUPS/<vault>/DB/" (all copies); "GC" with gcJournal.
CStr GetBackupDBPartPrefix(const char* vaultGUID, int32 backupID, bool gcJournal);
CStr GetBackupDBPrefix(const char* vaultGUID, bool gcJournal);

// The backup id of a database object name: the fourth '/'-separated part,
// read as a decimal number, of a name with 4 or 5 parts (the fifth part
// takes the rest). Throws 13 xInvalidFilename "Invalid backup db name: %s"
// for a name without '/' or with another number of parts.
int32 GetBackupID(const char* objectName);

// ---- Network shares (not offered on this platform; see above) ---------------------

// Clears impersonated and answers false: the folder is used as it is.
bool ConnectIfNetworkShare(const char* directory, const BackupJobConfig* job, bool& impersonated);
bool ConnectIfNetworkShareForBucket(const char* directory, const BucketConfig* bucket, bool& impersonated);

// ---- Backup report ---------------------------------------------------------------

// The host ("name" or "name:port") reports go to, always over HTTPS. Null or
// "" restores kDefaultReportServerHost. Process-wide; any thread.
void SetReportServerHost(const char* host);
CStr GetReportServerHost();

// The query of a report: kReportPath, then loginticket, bucketname, jobname,
// computername, starttime, duration, totalfiles, totalbytes, totalnewfiles,
// totalnewbytes, totalerrors and result, in this order; the texts
// URL-encoded ('+' for a space, '%' and two lower-case hex digits for every
// byte outside the unreserved set, '/' included).
CStr BuildReportQuery(const char* loginTicket, const char* bucketName, const char* jobName,
                      const char* computerName, int64 startTime, int32 duration, int32 totalFiles,
                      int64 totalBytes, int32 newFiles, int64 newBytes, int32 errors, const char* result);

// Sends the summary of a finished run. With attachLog, and when the run
// stored new files or had errors, the run's log ("logs/backup-<id>.csv" in
// the cache directory) goes along as a zip archive whose one entry is
// "backup.csv"; the archive is deleted afterwards. An empty computerName
// sends this computer's host name. proxy may be null. Sending never fails
// the caller: every failure ends in the debug log, except 89 xAssertFailed
// "usedBackupID != 0" when a log is to be attached and backupLogID is 0.
void PrepareAndSubmitReport(const char* bucketName, const char* jobName, const char* cacheDirectory,
                            const char* loginTicket, const ConfigProxyServer* proxy, bool attachLog,
                            int32 backupLogID, int64 startTime, int32 duration, int32 totalFiles,
                            int64 totalBytes, int32 newFiles, int64 newBytes, int32 errors,
                            const char* result, SemaphoreHandle& stopSemaphore,
                            const std::atomic<int>& stopFlag, const char* computerName);

// The transfer: POSTs the archive (or an empty body) while stopFlag is not 1,
// up to kReportAttempts times; between attempts, while stopFlag is 0, it
// waits up to kReportRetryWaitMs on stopSemaphore and posts the semaphore
// again when it was signalled, so that its owner still sees the request.
// archiveFile (may be null) is closed and archivePath (may be null or "")
// deleted at the end. Never throws.
void SubmitReport(const char* query, const char* archivePath, FILE* archiveFile,
                  const ConfigProxyServer* proxy, SemaphoreHandle& stopSemaphore,
                  const std::atomic<int>& stopFlag);

}  // namespace BackupUtil
