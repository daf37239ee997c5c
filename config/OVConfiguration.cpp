/*
 * Builds, copies, loads and queries the settings tree: a GlobalConfig with a list of disks
 * (BucketConfig) and a list of account keys, and under each disk its backup jobs. After a copy or
 * a load, an attach step runs from the top down: it sets owners, settles identifiers and moves
 * secret keys from the disks into the shared account list. A disk therefore answers questions
 * about its key, account name or cache path through globalConfig, and needs an owner before they
 * are asked. Bucket numbers come from one atomic counter for the whole process, and the default
 * helper host sits behind a mutex, since constructors read both kinds of state from outside any
 * one configuration.
 */
#include "config/OVConfiguration.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "config/OnlineDiskNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/port/SystemInfo.h"

namespace {

// The highest bucket number given out or kept so far, shared by every GlobalConfig in the process.
// It only grows, so removing a disk does not free its number.
std::atomic<int> g_lastBucketID{0};

// The helper-server host of new disks: an installation setting, read by
// constructors on any thread.
std::mutex g_kestrumLock;
// Null until SetDefaultKestrumServer first runs, which stands for the built-in host. The string is
// never deleted, so it outlives static destruction. Read and write it only while holding
// g_kestrumLock.
CStr* g_defaultKestrumServer = nullptr;
constexpr const char* kBuiltInKestrumServer = "kestrum.orvane.net";

// The buffer has 33 bytes: 32 hex digits and the ending zero that the CStr constructor needs to
// find the end of the text.
CStr RandomHex32() {
  char buffer[33];
  RandomHexString(buffer, 32);
  return CStr(buffer);
}

// The host name of a "host[:port]" text, without its port ("[::1]:80"
// gives "[::1]").
std::string HostWithoutPort(const char* hostPort) {
  std::string host = hostPort != nullptr ? hostPort : "";
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  // A colon counts as the port separator only when it follows the last ']'. In "[::1]" the last
  // colon is at index 2 and the bracket at 4, so nothing is cut; in "[::1]:80" the colon is at 5
  // and the port goes.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) host.erase(colon);
  // Host names compare without regard to case, so the result is lowered for the equality test in
  // LoadFromXML. The cast to unsigned char is needed because std::tolower is undefined for
  // negative char values.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// A bucket-name part "." or ".." would climb out of the cache folder.
void AppendCachePathPart(CStr& path, const char* part, int length) {
  // Only a part made up entirely of one or two dots is special to the file system. ".." becomes
  // "%2E%2E", while "..." and ".hidden" pass through unchanged. The part is a slice of a longer
  // name without an ending zero, so the length must be used throughout.
  bool dotsOnly = (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.');
  if (dotsOnly) {
    for (int i = 0; i < length; ++i) path += "%2E";
  } else {
    path.AppendBytes(part, length);
  }
}

// A bucket identifier kept from elsewhere (a configuration that crossed the
// XML-RPC channel): NextBucketID answers above it from now on.
void KeepBucketID(int id) {
  int last = g_lastBucketID.load();
  // A failed exchange reloads last, so the test runs again against the current value and the
  // counter is never lowered when another thread has raised it meanwhile. With the counter at 5,
  // keeping 9 makes the next number 10; keeping 3 changes nothing.
  while (id > last && !g_lastBucketID.compare_exchange_weak(last, id)) {
  }
}

}  // namespace

// fetch_add returns the value before the addition, hence the + 1. The first number is 1, which
// leaves 0 as the value of a disk that has not been numbered yet.
int NextBucketID() { return g_lastBucketID.fetch_add(1) + 1; }

// ---- BucketConfig -----------------------------------------------------------

CStr BucketConfig::GetDefaultKestrumServer() {
  // Returns a copy made under the lock; a reference to the shared string could change under the
  // reader once the lock is released.
  std::lock_guard<std::mutex> hold(g_kestrumLock);
  return g_defaultKestrumServer != nullptr ? *g_defaultKestrumServer : CStr(kBuiltInKestrumServer);
}

// Null or an empty host brings back the built-in one. Disks that already exist keep their value:
// the new default reaches those constructed afterwards, and those loaded afterwards through the
// replacement rule in LoadFromXML.
void BucketConfig::SetDefaultKestrumServer(const char* host) {
  std::lock_guard<std::mutex> hold(g_kestrumLock);
  if (g_defaultKestrumServer == nullptr) g_defaultKestrumServer = new CStr();
  *g_defaultKestrumServer = host != nullptr && host[0] != 0 ? host : kBuiltInKestrumServer;
}

// The values here are what a disk has before anything is loaded into it. The account type starts
// as unknown on purpose: AttachBackupJobs takes that value as the sign that it must derive the
// type from the secret key.
BucketConfig::BucketConfig()
    : ConfigAggregate("BucketConfig"),
      bucketName("bucketName", ""),
      kestrumServer("kestrumServer", GetDefaultKestrumServer()),
      bucketID("bucketID", 0),
      accountType("accountType", kBucketAccountUnknown),
      accessKey("accessKey", ""),
      secretKey("secretKey", ""),
      cacheCheckInterval("cacheCheckInterval", 120),
      maxCacheSize("maxCacheSize", 1000),
      retryCount("retryCount", 3),
      asyncOperations("asyncOperations", true),
      uploadDsstore("uploadDsstore", false),
      encryptionKey("encryptionKey", ""),
      decryptionKeys("decryptionKeys"),
      useFastCopy("useFastCopy", true),
      uploadResume("uploadResume", true),
      deltaUpdates("deltaUpdates", true),
      kestrumFallback("kestrumFallback", false),
      archiveFlag("archiveFlag", 3),
      archiveConfig("archiveConfig"),
      archiveCleanupConfig("archiveCleanupConfig"),
      networkDrive("networkDrive"),
      localhostDriveMapping("localhostDriveMapping", false),
      archivePath("archivePath", "/~VersionArchive"),
      bucketAccess("bucketAccess", 3),
      bucketDisabledFeatures("bucketDisabledFeatures", 0),
      blockBackupGUID("blockBackupGUID", ""),
      backupJobs("backupJobs"),
      syncConfig("syncConfig"),
      linuxAllowOthers("linuxAllowOthers", false),
      lastBackupValidationResult("lastBackupValidationResult", 0),
      backendBucketID("backendBucketID", "0") {
  SetMembers();
}

// Copies member by member, handing keepModified to each one, so a new member must be added here as
// well as in the default constructor. The jobs keep their numbers but are given this disk as their
// owner, since the copied list would otherwise not be tied to the new object.
BucketConfig::BucketConfig(const BucketConfig& source, bool keepModified)
    : ConfigAggregate(source),
      bucketName(source.bucketName, keepModified),
      kestrumServer(source.kestrumServer, keepModified),
      bucketID(source.bucketID, keepModified),
      accountType(source.accountType, keepModified),
      accessKey(source.accessKey, keepModified),
      secretKey(source.secretKey, keepModified),
      cacheCheckInterval(source.cacheCheckInterval, keepModified),
      maxCacheSize(source.maxCacheSize, keepModified),
      retryCount(source.retryCount, keepModified),
      asyncOperations(source.asyncOperations, keepModified),
      uploadDsstore(source.uploadDsstore, keepModified),
      encryptionKey(source.encryptionKey, keepModified),
      decryptionKeys(source.decryptionKeys, keepModified),
      useFastCopy(source.useFastCopy, keepModified),
      uploadResume(source.uploadResume, keepModified),
      deltaUpdates(source.deltaUpdates, keepModified),
      kestrumFallback(source.kestrumFallback, keepModified),
      archiveFlag(source.archiveFlag, keepModified),
      archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified),
      networkDrive(source.networkDrive, keepModified),
      localhostDriveMapping(source.localhostDriveMapping, keepModified),
      archivePath(source.archivePath, keepModified),
      bucketAccess(source.bucketAccess, keepModified),
      bucketDisabledFeatures(source.bucketDisabledFeatures, keepModified),
      blockBackupGUID(source.blockBackupGUID, keepModified),
      backupJobs(source.backupJobs, keepModified),
      syncConfig(source.syncConfig, keepModified),
      linuxAllowOthers(source.linuxAllowOthers, keepModified),
      lastBackupValidationResult(source.lastBackupValidationResult, keepModified),
      backendBucketID(source.backendBucketID, keepModified) {
  SetMembers();
  AttachBackupJobs(false);
}

BucketConfig::~BucketConfig() = default;

// Registers the addresses of this object's own members, ended by a null pointer. Both constructors
// must call it: addresses taken from another BucketConfig would lead into that object.
void BucketConfig::SetMembers() {
  SetChildren(&bucketName, &kestrumServer, &bucketID, &accountType, &accessKey, &secretKey,
              &cacheCheckInterval, &maxCacheSize, &retryCount, &asyncOperations, &uploadDsstore,
              &encryptionKey, &decryptionKeys, &useFastCopy, &uploadResume, &deltaUpdates,
              &kestrumFallback, &archiveFlag, &archiveConfig, &archiveCleanupConfig, &networkDrive,
              &localhostDriveMapping, &archivePath, &bucketAccess, &bucketDisabledFeatures,
              &blockBackupGUID, &backupJobs, &syncConfig, &linuxAllowOthers,
              &lastBackupValidationResult, nullptr);
}

int BucketConfig::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  // The renumber flag is added for the inherited load only. Whether the backup jobs receive new
  // numbers below still depends on the flags the caller passed.
  int result = ConfigAggregate::LoadFromXML(parent, key, flags | kConfigLoadRenumber);
  // Settings saved while the installation named no helper host hold the
  // built-in one; where the installation names another, that one serves
  // them too, as it serves disks whose settings name none. Settings saved
  // under an earlier host switch hold that switch's helper, and its port
  // is the switch's, not the disk's: a helper on this machine (a stand-in)
  // listens on another port after a restart, and the old one answers no
  // more. The switch in force names the same helper where it is now.
  const CStr stored = kestrumServer.GetValue();
  const CStr installed = GetDefaultKestrumServer();
  const bool builtIn = stored.Equals(kBuiltInKestrumServer);
  // True when the stored and installed hosts are the same but the texts differ, typically by port:
  // stored "localhost:5001" with "localhost:6002" installed is replaced, while "other:5001" is
  // kept. An empty stored host never matches, and an installation that uses the built-in host
  // moves nothing.
  const bool movedPort = !installed.Equals(kBuiltInKestrumServer) && !stored.Equals(installed) &&
                         !HostWithoutPort(stored).empty() && HostWithoutPort(stored) == HostWithoutPort(installed);
  if (builtIn || movedPort) kestrumServer.StoreValue(installed);
  AttachBackupJobs((flags & kConfigLoadRenumber) != 0);
  return result;
}

// Makes this disk the owner of each job, gives the jobs new numbers if asked, and then settles an
// unknown account type. A secret key on the disk means the user's own account; no key means the
// service's. A type that is already known is left alone, so running this again after the key has
// been moved away does not change it.
void BucketConfig::AttachBackupJobs(bool renumber) {
  for (BackupJobConfig* job = backupJobs.GetFirst(); job != nullptr; job = backupJobs.GetNext(job)) {
    job->SetOwner(this);
    if (renumber) job->backupJobID.SetValue(NextBackupJobID());
  }
  // Runs while the disk still holds its own secret key, before the owner's
  // attach step moves it into the account list.
  if (accountType.GetValue() == kBucketAccountUnknown)
    accountType.SetValue(secretKey.GetValue().IsEmpty() ? kBucketAccountServiceS3 : kBucketAccountOwnS3);
}

// The job must have been created with new, because RemoveDisabledFeatures deletes the jobs it
// takes out of the list. Any number the job already carries is replaced.
void BucketConfig::AddBackupJob(BackupJobConfig* job) {
  job->SetOwner(this);
  job->backupJobID.SetValue(NextBackupJobID());
  backupJobs.Append(job);
}

BackupJobConfig* BucketConfig::FindBackupJobByID(int id) {
  for (BackupJobConfig* job = backupJobs.GetFirst(); job != nullptr; job = backupJobs.GetNext(job)) {
    if (job->backupJobID.GetValue() == id) {
      // A walk that is left before GetNext returns null must be ended explicitly; the early exits
      // from the other searches over these lists do the same.
      backupJobs.EndIteration();
      return job;
    }
  }
  return nullptr;
}

int BucketConfig::CountBackupJobsOfType(int type) {
  int count = 0;
  for (BackupJobConfig* job = backupJobs.GetFirst(); job != nullptr; job = backupJobs.GetNext(job)) {
    if (job->backupJobType.GetValue() == type) ++count;
  }
  return count;
}

// Worked out on every call from the name, access key and account type, never stored, so a change
// to any of the three can change the format and with it the answer of IsFeatureDisabled.
int BucketConfig::GetDiskFormat() const {
  return GetOnlineDiskTypeFromBucketName(bucketName.GetValue(), accessKey.GetValue(), accountType.GetValue());
}

bool BucketConfig::IsFeatureDisabled(int bits) const {
  int disabled = bucketDisabledFeatures.GetValue();
  // The Compatible format has no place for the sync engine's data.
  if (GetDiskFormat() == kOnlineDiskCompatible) disabled |= kFeatureSync;
  // True only when all the asked bits are disabled. With disabled = 1, asking for 3 gives 1 == 3,
  // so false: a combination counts as available while one of its features is. Asking for 0 is true
  // for every disk.
  return (disabled & bits) == bits;
}

// Strips from the disk whatever its feature bits or format forbid. This is destructive: mount
// points, sync settings and job objects are gone afterwards, so pointers to jobs obtained earlier
// may no longer be valid.
void BucketConfig::RemoveDisabledFeatures() {
  if (!IsNetworkDriveAllowed()) {
    // All three platform slots are cleared, not just that of the running system, because the
    // settings hold a mount point for each.
    networkDrive.ClearMountPoint(1);
    networkDrive.ClearMountPoint(0);
    networkDrive.ClearMountPoint(2);
  }
  if (!IsSyncAllowed()) syncConfig.RemoveAll(true);

  // Older jobs need both permissions, block jobs only the general one. With backup allowed but
  // legacy backup not, legacy jobs are deleted and block jobs stay; with backup forbidden, both
  // kinds go.
  bool legacyGone = !(IsLegacyBackupAllowed() && IsBackupAllowed());
  bool blockGone = !IsBackupAllowed();
  if (legacyGone || blockGone) {
    BackupJobConfig* cursor = nullptr;
    // The cursor form of the walk is required here because the current job is removed and deleted
    // inside the loop; GetNext(job) would be handed a deleted object.
    for (BackupJobConfig* job = backupJobs.GetFirstSafe(&cursor); job != nullptr;
         job = backupJobs.GetNextSafe(&cursor)) {
      int type = job->backupJobType.GetValue();
      if ((legacyGone && type == kBackupJobLegacy) || (blockGone && type == kBackupJobBlock)) {
        backupJobs.Remove(job);
        delete job;
      }
    }
  }
  for (BackupJobConfig* job = backupJobs.GetFirst(); job != nullptr; job = backupJobs.GetNext(job))
    job->EnableMultipleUploads();
}

// Looks in the owner's account list, not in this disk's secretKey member, which AttachBuckets
// empties. The result is empty when no account has this access key.
CStr BucketConfig::GetSecretKey() const {
  OV_ASSERT(globalConfig != NULL);
  return globalConfig->GetSecretKeyForAccessKey(accessKey.GetValue());
}

CStr BucketConfig::GetAccountName() const {
  OV_ASSERT(globalConfig != NULL);
  switch (accountType.GetValue()) {
    case kBucketAccountServiceS3:
      return CStr("Amazon S3");
    case kBucketAccountNimbox:
      return CStr("Quintrel Nimbox");
    case kBucketAccountOwnS3:
      // Only the user's own accounts have a nickname to look up; the name is "Unknown" as well
      // when the access key is not in the list.
      return globalConfig->GetAccountNickname(accessKey.GetValue());
    default:
      return CStr("Unknown");
  }
}

CStr BucketConfig::GetDisplayName() const {
  return GetDisplayNameFromBucketName(bucketName.GetValue(), accessKey.GetValue(), accountType.GetValue());
}

// Joins the cache directory and the bucket name part by part, with a '/' at the end. Nothing is
// inserted between directory and name, so the directory must itself end in a separator. With "/c/"
// and the name "a/../b" the result is "/c/a/%2E%2E/b/".
CStr BucketConfig::GetCachePath() const {
  OV_ASSERT(globalConfig != NULL);
  CStr path = globalConfig->cacheDirectory.GetValue();
  const char* name = bucketName.GetValue();
  // The '/' inside a 2.0 name stays a separator: the disk's cache is a folder
  // inside its bucket's folder.
  const char* part = name;
  for (const char* p = name;; ++p) {
    // The ending zero closes a part just as '/' does, so the last part is appended before the loop
    // breaks.
    if (*p == '/' || *p == 0) {
      AppendCachePathPart(path, part, static_cast<int>(p - part));
      if (*p == 0) break;
      path += '/';
      part = p + 1;
    }
  }
  path += '/';
  return path;
}

// ---- GlobalConfig -----------------------------------------------------------

GlobalConfig::GlobalConfig()
    : BaseConfigFile("GlobalConfig"),
      configGUID("configGUID", ""),
      proxyServer("proxyServer"),
      listenPort("listenPort", 2667),
      cacheDirectory("cacheDirectory", ""),
      logDuration("logDuration", 30),
      largeWindows("largeWindows", false),
      useSSL("useSSL", true),
      loginAccount("loginAccount"),
      enableUpdateCheck("enableUpdateCheck", true),
      enableSyncOverlays("enableSyncOverlays", true),
      sendGrowlNotifications("sendGrowlNotifications", true),
      enableUpdateInstall("enableUpdateInstall", false),
      enableSync("enableSync", true),
      passwordPrompt("passwordPrompt", 0),
      securityFlags("securityFlags", 0),
      computerName("computerName", ""),
      useFileSystemDriver("useFileSystemDriver", true),
      useFileSystemNetworkRedirector("useFileSystemNetworkRedirector", GetWindowsVersion() <= 4),
      uploadLimit("uploadLimit"),
      downloadLimit("downloadLimit"),
      amazonAccounts("amazonAccounts"),
      buckets("buckets"),
      loginTicket("loginTicket", ""),
      enableDebugMode("enableDebugMode", false),
      useLorvex("useLorvex", false),
      publishConfig("PublishConfig"),
      subAccountFlag("subAccountFlag", false) {
  SetMembers();
  // Each newly constructed configuration starts with its own random key and GUID; a load may then
  // replace them with stored values. The values that depend on the machine are also filled in
  // here, after the members exist.
  configEncryptionKey.StoreValue(RandomHex32());
  configGUID.StoreValue(RandomHex32());
  cacheDirectory.StoreValue(GetDefaultCacheDirectory());
  computerName.StoreValue(GetHostName());
}

GlobalConfig::GlobalConfig(const GlobalConfig& source, bool keepModified)
    : BaseConfigFile(source),
      configGUID(source.configGUID, keepModified),
      proxyServer(source.proxyServer, keepModified),
      listenPort(source.listenPort, keepModified),
      cacheDirectory(source.cacheDirectory, keepModified),
      logDuration(source.logDuration, keepModified),
      largeWindows(source.largeWindows, keepModified),
      useSSL(source.useSSL, keepModified),
      loginAccount(source.loginAccount, keepModified),
      enableUpdateCheck(source.enableUpdateCheck, keepModified),
      enableSyncOverlays(source.enableSyncOverlays, keepModified),
      sendGrowlNotifications(source.sendGrowlNotifications, keepModified),
      enableUpdateInstall(source.enableUpdateInstall, keepModified),
      enableSync(source.enableSync, keepModified),
      passwordPrompt(source.passwordPrompt, keepModified),
      securityFlags(source.securityFlags, keepModified),
      computerName(source.computerName, keepModified),
      useFileSystemDriver(source.useFileSystemDriver, keepModified),
      useFileSystemNetworkRedirector(source.useFileSystemNetworkRedirector, keepModified),
      uploadLimit(source.uploadLimit, keepModified),
      downloadLimit(source.downloadLimit, keepModified),
      amazonAccounts(source.amazonAccounts, keepModified),
      buckets(source.buckets, keepModified),
      loginTicket(source.loginTicket, keepModified),
      enableDebugMode(source.enableDebugMode, keepModified),
      useLorvex(source.useLorvex, keepModified),
      publishConfig(source.publishConfig, keepModified),
      subAccountFlag(source.subAccountFlag, keepModified) {
  SetMembers();
  // Makes this object the owner of the copied disks and keeps their numbers, so a disk in the copy
  // can still be matched with its source through FindBucketByID.
  AttachBuckets(false);
}

GlobalConfig::~GlobalConfig() = default;

void GlobalConfig::SetMembers() {
  SetChildren(&configGUID, &proxyServer, &listenPort, &cacheDirectory, &logDuration, &largeWindows,
              &useSSL, &loginAccount, &enableUpdateCheck, &enableSyncOverlays,
              &sendGrowlNotifications, &enableUpdateInstall, &enableSync, &passwordPrompt,
              &securityFlags, &computerName, &useFileSystemDriver, &useFileSystemNetworkRedirector,
              &uploadLimit, &downloadLimit, &amazonAccounts, &buckets, &loginTicket,
              &enableDebugMode, &useLorvex, &publishConfig, &subAccountFlag, nullptr);
}

int GlobalConfig::LoadFromXML(const TXMLElement* parent, const char* key, int flags) {
  int result = ConfigAggregate::LoadFromXML(parent, key, flags);
  // Must follow the inherited load: it walks the disks just read and checks the accounts just read
  // before adding any.
  AttachBuckets((flags & kConfigLoadRenumber) != 0);
  if (computerName.GetValue().IsEmpty()) computerName.StoreValue(GetHostName());
  return result;
}

void GlobalConfig::AttachBuckets(bool renumber) {
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket)) {
    bucket->SetOwner(this);
    // A kept number is never handed out again here: the service numbers
    // the disks it adds after taking a configuration made elsewhere, and
    // two disks of one number would be removed or changed for each other.
    if (renumber) {
      bucket->bucketID.SetValue(NextBucketID());
    } else {
      KeepBucketID(bucket->bucketID.GetValue());
    }
    // Moves a key stored on the disk into the account list. Two disks with the same access key end
    // up sharing one account: the first adds it, the second finds it and only loses its own copy.
    // When the list already holds a secret for that access key, the list's value wins over the
    // disk's.
    if (bucket->secretKey.GetValue().NotEmpty()) {
      const CStr& access = bucket->accessKey.GetValue();
      if (GetSecretKeyForAccessKey(access).IsEmpty()) {
        amazonAccounts.Append(
            ConfigAmazonAccount::Create("My Amazon S3 Account", access, bucket->secretKey.GetValue()));
      }
      bucket->secretKey.SetValue(CStr());
    }
  }
}

// Takes the disk under a new number whatever number it had. A duplicate is only reported in the
// debug log and is still added. The disk's secretKey stays where it is, unlike in AttachBuckets,
// so the account list must get the key separately for GetSecretKey to find it.
void GlobalConfig::AddBucket(BucketConfig* bucket) {
  if (g_debugLevel >= 4) {
    BucketConfig* same = FindBucketByName(bucket->bucketName.GetValue());
    if (same != nullptr && same->accessKey.GetValue() == bucket->accessKey.GetValue()) {
      TDebugLogLock hold;
      DebugPrint("Duplicate bucket being added to configuration.");
    }
  }
  bucket->SetOwner(this);
  bucket->bucketID.SetValue(NextBucketID());
  buckets.Append(bucket);
}

BucketConfig* GlobalConfig::FindBucketByName(const char* name) {
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket)) {
    if (bucket->bucketName.GetValue().Equals(name)) {
      buckets.EndIteration();
      return bucket;
    }
  }
  return nullptr;
}

BucketConfig* GlobalConfig::FindBucketByID(int id) {
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket)) {
    if (bucket->bucketID.GetValue() == id) {
      buckets.EndIteration();
      return bucket;
    }
  }
  return nullptr;
}

// Finds the first disk, in list order, whose mount point on this platform is a prefix of path
// ending at a path boundary. The comparison is case-sensitive. out may be null, and is left
// untouched when nothing matches.
bool GlobalConfig::FindBucketByMountPath(const char* path, BucketConfig** out) {
  if (path == nullptr) return false;
  int platform = GetPlatformId();
  // On this platform the mount point is compared without the "/Volumes/" prefix of 9 characters,
  // so "/Volumes/Disk/a" is matched as "Disk/a".
  if (platform == 1 && std::strncmp(path, "/Volumes/", 9) == 0) path += 9;
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket)) {
    CStr mount = bucket->networkDrive.GetMountPoint(platform);
    // An empty mount point has to be skipped, since a prefix of length zero would match every
    // path. Once the comparison succeeds, path has at least mount.Len() characters, so reading the
    // one after them stays within the text or on its ending zero.
    if (mount.IsEmpty() || std::strncmp(path, mount, mount.Len()) != 0) continue;
    // "/mnt/disk" is not the mount point of "/mnt/disk2/file".
    char next = path[mount.Len()];
    bool boundary = next == 0 || next == '/' || next == '\\' || mount.EndsWithChar('/') ||
                    mount.EndsWithChar('\\');
    if (!boundary) continue;
    buckets.EndIteration();
    if (out != nullptr) *out = bucket;
    return true;
  }
  return false;
}

CStr GlobalConfig::GetSecretKeyForAccessKey(const char* accessKey) {
  for (ConfigAmazonAccount* account = amazonAccounts.GetFirst(); account != nullptr;
       account = amazonAccounts.GetNext(account)) {
    if (account->accessKey.GetValue().Equals(accessKey)) {
      amazonAccounts.EndIteration();
      return account->secretKey.GetValue();
    }
  }
  return CStr();
}

CStr GlobalConfig::GetAccountNickname(const char* accessKey) {
  for (ConfigAmazonAccount* account = amazonAccounts.GetFirst(); account != nullptr;
       account = amazonAccounts.GetNext(account)) {
    if (account->accessKey.GetValue().Equals(accessKey)) {
      amazonAccounts.EndIteration();
      return account->nickname.GetValue();
    }
  }
  return CStr("Unknown");
}

bool GlobalConfig::IsFeatureAllowedOnAnyBucket(int bits) {
  // Without disks there is nothing that could forbid a feature, so the answer is true; the loop
  // alone would give false.
  if (buckets.GetCount() == 0) return true;
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket)) {
    if (!bucket->IsFeatureDisabled(bits)) {
      buckets.EndIteration();
      return true;
    }
  }
  return false;
}

// The global sync switch is turned off only when no disk allows sync; one disk that does is enough
// to keep it, while the others lose their own sync settings in the loop.
void GlobalConfig::RemoveDisabledFeatures() {
  if (!IsSyncAllowedOnAnyBucket()) enableSync.StoreValue(false);
  for (BucketConfig* bucket = buckets.GetFirst(); bucket != nullptr; bucket = buckets.GetNext(bucket))
    bucket->RemoveDisabledFeatures();
}

// The ending '/' is part of the contract with GetCachePath, which appends the bucket name
// directly. The settings folder must likewise end in a separator, as "cache/" is added straight
// after it.
CStr GlobalConfig::GetDefaultCacheDirectory() {
  char folder[1024];
  GetSettingsDirectory(folder);
  CStr path(folder);
  path += "cache/";
  return path;
}
