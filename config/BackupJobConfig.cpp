/*
 * Keeps the settings of backup jobs, with their folders and network shares, as trees of config
 * values that can be copied, loaded from XML and, for a job, written back. The constructors
 * register the fields with the base class through SetMembers. Loading lets the base class fill the
 * fields first and then puts right what depends on them: the separators in a folder's path, and
 * the owner and, on request, the ID of the folders in a job. Whatever puts folders into a job must
 * set their owner, as copying, loading and adding do here. Folder IDs come from a counter shared
 * by the whole process.
 */
#include "config/BackupJobConfig.h"

#include <atomic>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/files/TamberPath.h"
#include "foundation/security/TamberSecurityUtil.h"

namespace {

// Both counters hold the last number given out and start at 0 in each process, so the numbers are
// unique only among those drawn during one run.
std::atomic<int> gLastBackupJobID{0};
std::atomic<int> gLastBackupDirectoryID{0};

// The platform whose separator ('/') the online disk's paths use.
constexpr int kSlashPlatform = 2;

}  // namespace

// fetch_add returns the value before the addition, hence the + 1: the first call turns 0 into 1
// and returns 1. That leaves 0, the default of backupJobID, to mean that no number was drawn yet.
// Being atomic, two threads calling at once get different numbers.
int NextBackupJobID() { return gLastBackupJobID.fetch_add(1) + 1; }

int NextBackupDirectoryID() { return gLastBackupDirectoryID.fetch_add(1) + 1; }

// ---- BackupDirectoryConfig --------------------------------------------------

BackupDirectoryConfig::BackupDirectoryConfig()
    : ConfigAggregate("BackupDirectoryConfig"),
      directoryName("directoryName", ""),
      backupDirectoryID("backupDirectoryID", 0),
      includeSubdirs("includeSubdirs", true),
      alwaysBackup("alwaysBackup", false),
      basePath("basePath", ""),
      fileList("fileList"),
      includeType("includeType", kIncludeAllFiles),
      excludeDirectories("excludeDirectories"),
      excludeFiles("excludeFiles"),
      excludeDirectoriesWildcard("excludeDirectoriesWildcard"),
      excludeFilesWildcard("excludeFilesWildcard"),
      syncDirection("syncDirection", kSyncMerge) {
  SetMembers();
}

// A new field has to be added here, in the default constructor and in SetMembers. If it is left
// out here, a copy silently starts with the field's own default instead of the source's value.
BackupDirectoryConfig::BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified)
    : ConfigAggregate(source),
      directoryName(source.directoryName, keepModified),
      backupDirectoryID(source.backupDirectoryID, keepModified),
      includeSubdirs(source.includeSubdirs, keepModified),
      alwaysBackup(source.alwaysBackup, keepModified),
      basePath(source.basePath, keepModified),
      fileList(source.fileList, keepModified),
      includeType(source.includeType, keepModified),
      excludeDirectories(source.excludeDirectories, keepModified),
      excludeFiles(source.excludeFiles, keepModified),
      excludeDirectoriesWildcard(source.excludeDirectoriesWildcard, keepModified),
      excludeFilesWildcard(source.excludeFilesWildcard, keepModified),
      syncDirection(source.syncDirection, keepModified) {
  SetMembers();
}

// Passes the addresses of this object's own fields, which is why the copy constructor has to call
// it too and cannot rely on the source's registration. The closing nullptr marks the end of the
// list.
void BackupDirectoryConfig::SetMembers() {
  SetChildren(&directoryName, &backupDirectoryID, &includeSubdirs, &alwaysBackup, &basePath,
              &fileList, &includeType, &excludeDirectories, &excludeFiles,
              &excludeDirectoriesWildcard, &excludeFilesWildcard, &syncDirection, nullptr);
}

int BackupDirectoryConfig::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  const int result = ConfigAggregate::LoadFromXML(parent, key, flags);
  // Folders written by older versions or by hand may use '\' and lack the
  // enclosing separators that every path join on the disk side expects.
  CStr path = basePath.GetValue();
  // Works on a local copy of the path, so the result reaches the field only through the StoreValue
  // that follows.
  FixPathSeparators(path, 1, kSlashPlatform);
  basePath.StoreValue(path);
  return result;
}

// Returns a folder the caller owns and that has no job yet; BackupJobConfig::AddDirectory gives it
// an owner and a fresh ID. Text that does not parse ends in an exception, never in a null pointer.
BackupDirectoryConfig* BackupDirectoryConfig::CreateFromXML(const char* text, const char* key,
                                                            int flags) {
  TXMLDocument document;
  if (document.Parse(text, true) != 1)
    OV_THROW_FORMAT(xXMLParseFailed, "Unable to parse backup dir config: %s",
                    document.GetErrorString());
  // Held by a unique_ptr so that an exception during the load frees the half-filled folder.
  std::unique_ptr<BackupDirectoryConfig> folder(new BackupDirectoryConfig());
  folder->LoadFromXML(document.GetRoot(), key, flags);
  return folder.release();
}

// ---- NetworkShareConfig -----------------------------------------------------

NetworkShareConfig::NetworkShareConfig()
    : ConfigAggregate("NetworkShareConfig"),
      uncPath("uncPath", ""),
      username("username", ""),
      password("password", "") {
  SetMembers();
}

// The flag is unnamed because it is ignored: the three fields are copied with false, whatever the
// caller passes.
NetworkShareConfig::NetworkShareConfig(const NetworkShareConfig& source, bool)
    : ConfigAggregate(source),
      uncPath(source.uncPath, false),
      username(source.username, false),
      password(source.password, false) {
  SetMembers();
}

void NetworkShareConfig::SetMembers() { SetChildren(&uncPath, &username, &password, nullptr); }

// ---- BackupJobConfig --------------------------------------------------------

BackupJobConfig::BackupJobConfig()
    : ConfigAggregate("BackupJobConfig"),
      jobName("jobName", "My Backup"),
      enabled("enabled", true),
      backupJobID("backupJobID", 0),
      backupJobGUID("backupJobGUID", ""),
      schedule("schedule"),
      maxBackupMin("maxBackupMin", 0),
      runMissedAsap("runMissedAsap", false),
      wakeFromSleep("wakeFromSleep", true),
      autoCleanup("autoCleanup", false),
      useSnapshots("useSnapshots", true),
      ignoreTZChanges("ignoreTZChanges", false),
      multipleUploads("multipleUploads", 1),
      customArchiveConfig("customArchiveConfig", false),
      archiveConfig("archiveConfig"),
      archiveCleanupConfig("archiveCleanupConfig"),
      backupDirectories("backupDirectories"),
      reportSummaries("reportSummaries", false),
      reportLogs("reportLogs", false),
      networkShares("networkShares"),
      backupJobType("backupJobType", kBackupJobLegacy),
      scriptsEnabled("scriptsEnabled", false),
      preBackupScript("preBackupScript", ""),
      postBackupScript("postBackupScript", ""),
      failureBackupScript("failureBackupScript", "") {
  SetMembers();
  // 16 characters and the terminating zero.
  char guid[17];
  RandomHexString(guid, 16);
  backupJobGUID.SetValue(guid);
}

// The copy keeps the job ID and the GUID of its source, unlike a default-constructed job, which
// draws a new GUID. Code that wants a separate job from a copy has to set both itself.
BackupJobConfig::BackupJobConfig(const BackupJobConfig& source, bool keepModified)
    : ConfigAggregate(source),
      jobName(source.jobName, keepModified),
      enabled(source.enabled, keepModified),
      backupJobID(source.backupJobID, keepModified),
      backupJobGUID(source.backupJobGUID, keepModified),
      schedule(source.schedule, keepModified),
      maxBackupMin(source.maxBackupMin, keepModified),
      runMissedAsap(source.runMissedAsap, keepModified),
      wakeFromSleep(source.wakeFromSleep, keepModified),
      autoCleanup(source.autoCleanup, keepModified),
      useSnapshots(source.useSnapshots, keepModified),
      ignoreTZChanges(source.ignoreTZChanges, keepModified),
      multipleUploads(source.multipleUploads, keepModified),
      customArchiveConfig(source.customArchiveConfig, keepModified),
      archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified),
      backupDirectories(source.backupDirectories, keepModified),
      reportSummaries(source.reportSummaries, keepModified),
      reportLogs(source.reportLogs, keepModified),
      networkShares(source.networkShares, keepModified),
      backupJobType(source.backupJobType, keepModified),
      scriptsEnabled(source.scriptsEnabled, keepModified),
      preBackupScript(source.preBackupScript, keepModified),
      postBackupScript(source.postBackupScript, keepModified),
      failureBackupScript(source.failureBackupScript, keepModified) {
  SetMembers();
  // The folders in this list must name the copy as their owner, not the source job. False leaves
  // their IDs equal to those in the source.
  AttachDirectories(false);
}

void BackupJobConfig::SetMembers() {
  SetChildren(&jobName, &enabled, &backupJobID, &backupJobGUID, &schedule, &maxBackupMin,
              &runMissedAsap, &wakeFromSleep, &autoCleanup, &useSnapshots, &ignoreTZChanges,
              &multipleUploads, &customArchiveConfig, &archiveConfig, &archiveCleanupConfig,
              &backupDirectories, &reportSummaries, &reportLogs, &networkShares, &backupJobType,
              &scriptsEnabled, &preBackupScript, &postBackupScript, &failureBackupScript,
              nullptr);
}

int BackupJobConfig::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  const int result = ConfigAggregate::LoadFromXML(parent, key, flags);
  // Has to follow the base class's load, since only then does the list hold the folders read from
  // the XML. Without kConfigLoadRenumber they keep the IDs they were loaded with.
  AttachDirectories((flags & kConfigLoadRenumber) != 0);
  return result;
}

void BackupJobConfig::AttachDirectories(bool renumber) {
  for (BackupDirectoryConfig* folder = backupDirectories.GetFirst(); folder != nullptr;
       folder = backupDirectories.GetNext(folder)) {
    folder->SetOwner(this);
    if (renumber) folder->backupDirectoryID.SetValue(NextBackupDirectoryID());
  }
}

// Any ID the folder brings along is replaced, so a number noted before this call no longer finds
// it.
void BackupJobConfig::AddDirectory(BackupDirectoryConfig* folder) {
  folder->SetOwner(this);
  folder->backupDirectoryID.SetValue(NextBackupDirectoryID());
  backupDirectories.Append(folder);
}

// Moves the folders and shares over instead of copying them, leaving both lists of the other job
// empty. The folders go through AddDirectory for their new owner and IDs: if the last ID given out
// was 7, three folders become 8, 9 and 10 in their old order. The other job must not be this one,
// because the first RemoveAll would empty the very list to be moved.
void BackupJobConfig::TakeSelectionFrom(BackupJobConfig& other) {
  backupDirectories.RemoveAll(true);
  while (BackupDirectoryConfig* folder = other.backupDirectories.RemoveHead()) AddDirectory(folder);
  networkShares.RemoveAll(true);
  while (NetworkShareConfig* share = other.networkShares.RemoveHead()) networkShares.Append(share);
}

NetworkShareConfig* BackupJobConfig::FindNetworkShare(const char* uncPath) {
  for (NetworkShareConfig* share = networkShares.GetFirst(); share != nullptr;
       share = networkShares.GetNext(share)) {
    if (share->uncPath.GetValue().Equals(uncPath)) {
      // Leaving the loop before GetNext has returned null means the iteration has to be ended by
      // hand.
      networkShares.EndIteration();
      return share;
    }
  }
  return nullptr;
}

// Updates the share in place if the path is already listed, and otherwise appends a new one, so
// repeated calls with one path leave a single entry holding the last name and password.
bool BackupJobConfig::SetNetworkShare(const char* uncPath, const char* username,
                                      const char* password) {
  NetworkShareConfig* share = FindNetworkShare(uncPath);
  if (share == nullptr) {
    share = new NetworkShareConfig();
    share->uncPath.SetValue(uncPath);
    networkShares.Append(share);
  }
  share->username.SetValue(username);
  share->password.SetValue(password);
  return true;
}

void BackupJobConfig::EnableMultipleUploads() { multipleUploads.StoreValue(1); }

CStr BackupJobConfig::ToXML() const {
  TXMLDocument document;
  // The job is saved beneath an enclosing root element, matching CreateFromXML, which hands the
  // document's root to LoadFromXML as the parent.
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  if (root == nullptr) ThrowPoolExhausted();
  SaveToXML(root, nullptr);
  return document.WriteToString();
}

BackupJobConfig* BackupJobConfig::CreateFromXML(const char* text, const char* key, int flags) {
  TXMLDocument document;
  if (document.Parse(text, true) != 1)
    OV_THROW_FORMAT(xXMLParseFailed, "Unable to parse backup config: %s", document.GetErrorString());
  // The new job starts with a random GUID, which stays unless the load replaces it. The caller
  // owns the returned job; if the load throws, the unique_ptr frees it.
  std::unique_ptr<BackupJobConfig> job(new BackupJobConfig());
  job->LoadFromXML(document.GetRoot(), key, flags);
  return job.release();
}
