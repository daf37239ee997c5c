/*
 * Passes vault object names on to VaultObjectNames and builds and sends the summary report of a
 * finished backup run. PrepareAndSubmitReport zips the run's log when one is wanted, has
 * BuildReportQuery put the figures into a URL query, and hands the query, the archive's path and
 * its open handle to SubmitReport. SubmitReport posts them with retries and then closes and
 * deletes the archive, so the handle must not be used after that call. The report host is the one
 * piece of state kept here between calls; the network share functions only clear their flag and
 * answer false.
 */
#include "backup/jobs/BackupUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ConfigProxyServer.h"
#include "disk/formats/VaultObjectNames.h"
#include "foundation/archive/TamberZipUtil.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/TamberPort.h"
#include "foundation/strings/TamberText.h"
#include "net/HTTPResult.h"
#include "net/ServiceSetting.h"
#include "net/TamberHTTP.h"

namespace BackupUtil {

namespace {

// The setting is built on the first call, which C++ makes safe between threads, and the setter and
// getter share this one instance through the reference.
ServiceSetting& ReportServerHost() {
  static ServiceSetting setting(kDefaultReportServerHost);
  return setting;
}

// All texts of the query go through this one helper, so they are escaped by the same rules; a job
// name holding '&' or '=' cannot split its field.
CStr Encode(const char* text) { return URLEncode(text, true, true, kURLSafeCharacters); }

}  // namespace

// ---- Object names: one implementation, shared with the disk's vault operations ------

CStr EncodeNameSafe(const char* text) { return VaultObjectNames::EncodeNameSafe(text); }

CStr GetBackupNameObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                             const char* computerName, int64 timeStamp) {
  return VaultObjectNames::GetBackupNameObjectName(vaultGUID, configGUID, machineID, computerName, timeStamp);
}

CStr GetChunkObjectName(const char* vaultGUID, int64 chunkID) {
  return VaultObjectNames::GetChunkObjectName(vaultGUID, chunkID);
}

CStr GetBackupDBObjectName(const char* vaultGUID, int32 backupID, bool gcJournal, int32 partIndex) {
  return VaultObjectNames::GetBackupDBObjectName(vaultGUID, backupID, gcJournal, partIndex);
}

CStr GetBackupDBPartPrefix(const char* vaultGUID, int32 backupID, bool gcJournal) {
  return VaultObjectNames::GetBackupDBPartPrefix(vaultGUID, backupID, gcJournal);
}

CStr GetBackupDBPrefix(const char* vaultGUID, bool gcJournal) {
  return VaultObjectNames::GetBackupDBPrefix(vaultGUID, gcJournal);
}

int32 GetBackupID(const char* objectName) { return VaultObjectNames::GetBackupID(objectName); }

// ---- Network shares ----------------------------------------------------------------

bool ConnectIfNetworkShare(const char*, const BackupJobConfig*, bool& impersonated) {
  impersonated = false;
  return false;
}

bool ConnectIfNetworkShareForBucket(const char*, const BucketConfig*, bool& impersonated) {
  impersonated = false;
  return false;
}

// ---- Backup report ----------------------------------------------------------------

void SetReportServerHost(const char* host) { ReportServerHost().Set(host); }

CStr GetReportServerHost() { return ReportServerHost().Get(); }

CStr BuildReportQuery(const char* loginTicket, const char* bucketName, const char* jobName,
                      const char* computerName, int64 startTime, int32 duration, int32 totalFiles,
                      int64 totalBytes, int32 newFiles, int64 newBytes, int32 errors, const char* result) {
  CStr query;
  // The casts are needed because a variadic call does not convert a CStr to a pointer. Each
  // encoded temporary lives until the end of its statement, so the pointer stays valid while the
  // text is formatted.
  query.Format("%s?loginticket=%s", kReportPath, static_cast<const char*>(Encode(loginTicket)));
  query.AppendFormat("&bucketname=%s", static_cast<const char*>(Encode(bucketName)));
  query.AppendFormat("&jobname=%s", static_cast<const char*>(Encode(jobName)));
  query.AppendFormat("&computername=%s", static_cast<const char*>(Encode(computerName)));
  // The format must match the argument's width: %I64d for the int64 times and byte totals, %d for
  // the int32 counts.
  query.AppendFormat("&starttime=%I64d", startTime);
  query.AppendFormat("&duration=%d", duration);
  query.AppendFormat("&totalfiles=%d", totalFiles);
  query.AppendFormat("&totalbytes=%I64d", totalBytes);
  query.AppendFormat("&totalnewfiles=%d", newFiles);
  query.AppendFormat("&totalnewbytes=%I64d", newBytes);
  query.AppendFormat("&totalerrors=%d", errors);
  query.AppendFormat("&result=%s", static_cast<const char*>(Encode(result)));
  return query;
}

void PrepareAndSubmitReport(const char* bucketName, const char* jobName, const char* cacheDirectory,
                            const char* loginTicket, const ConfigProxyServer* proxy, bool attachLog,
                            int32 backupLogID, int64 startTime, int32 duration, int32 totalFiles,
                            int64 totalBytes, int32 newFiles, int64 newBytes, int32 errors,
                            const char* result, SemaphoreHandle& stopSemaphore,
                            const std::atomic<int>& stopFlag, const char* computerName) {
  CStr archivePath;
  FILE* archive = nullptr;
  // With 0 new files and 2 errors the log goes along; with 0 of both, archive stays null and
  // archivePath empty, and only the query is sent.
  if (attachLog && (newFiles > 0 || errors > 0)) {
    const int32 usedBackupID = backupLogID;
    // Stands outside the try block, so its exception reaches the caller instead of being logged
    // below.
    OV_ASSERT(usedBackupID != 0);
    const CStr logPath =
        JoinPath(JoinPath(cacheDirectory, "logs"), CStr::FromFormat("backup-%d.csv", usedBackupID));
    // For id 7 the log backup-7.csv is packed into backup-7.csv.zip beside it.
    archivePath = CStrConcatString(logPath, ".zip");
    try {
      ZipSingleFile(logPath, "backup.csv", archivePath, "backup log");
      archive = FOpenUTF8(archivePath, "rb");
      if (archive == nullptr)
        OV_THROW_FORMAT(xFileOpenFailed, "Unable to open the compressed backup log %s",
                        static_cast<const char*>(archivePath));
    } catch (OVException& e) {
      // No handle needs closing here, since whatever throws in the block does so before archive
      // holds an open file. The return ends the whole report: the summary is not sent without its
      // log.
      OV_REPORT_ERROR(2, 2, &e, "Error occurred while compressing backup log");
      UnlinkUTF8(archivePath);
      return;
    }
  }
  CStr computer(computerName);
  if (computer.IsEmpty()) computer = GetHostName();
  const CStr query = BuildReportQuery(loginTicket, bucketName, jobName, computer, startTime, duration,
                                      totalFiles, totalBytes, newFiles, newBytes, errors, result);
  SubmitReport(query, archivePath, archive, proxy, stopSemaphore, stopFlag);
}

void SubmitReport(const char* query, const char* archivePath, FILE* archiveFile,
                  const ConfigProxyServer* proxy, SemaphoreHandle& stopSemaphore,
                  const std::atomic<int>& stopFlag) {
  TamberHTTP client;
  // The query carries the login ticket, which opens every service of the
  // account: no protocol trace.
  client.traceRequests = false;
  client.verifyHost = true;
  client.SetProxyServer(proxy != nullptr ? static_cast<const char*>(proxy->GetProxyURL()) : nullptr);
  // Read once, so a host set during the retries applies only to later reports.
  const CStr host = GetReportServerHost();
  int failures = 0;
  // A stop flag of 1 ends the attempts. Another nonzero value lets them go on but skips the wait
  // between them.
  while (stopFlag.load() != 1) {
    try {
      HTTPResult result;
      if (archiveFile != nullptr) {
        // Every attempt sends the whole archive again.
        SeekStream64(archiveFile, 0, SEEK_SET);
        client.MakePostRequestFromFile(result, true, host, query, nullptr, archiveFile, kReportTimeoutSeconds);
      } else {
        client.MakePostRequest(result, true, host, query, nullptr, CStr(), kReportTimeoutSeconds);
      }
      // The break leaves the retry loop. Any other status is turned into an exception, so that a
      // refused report counts as a failed attempt just as a failed transfer does.
      if (result.status == 200) break;
      OV_THROW_HTTP(xHTTPBadResult, "Backup report was not accepted", result.status, result.headers,
                    result.body);
    } catch (OVException& e) {
      // Failures 1 to 3 go on to the wait without being logged; the 4th is logged and ends the
      // loop. The waits thus add at most 3 times 5000 ms to the transfers.
      if (++failures >= kReportAttempts) {
        OV_REPORT_ERROR(3, 2, &e, "Error while submitting backup report");
        break;
      }
    }
    if (stopFlag.load() == 0 && SemaphoreTimedWait(stopSemaphore, kReportRetryWaitMs)) {
      SemaphorePost(stopSemaphore, 1);
    }
  }
  // Reached after success, after the last failure and after a stop, even one set before the first
  // attempt, so the archive does not stay behind in the log directory.
  if (archiveFile != nullptr) fclose(archiveFile);
  if (archivePath != nullptr && archivePath[0] != 0) UnlinkUTF8(archivePath);
}

}  // namespace BackupUtil
