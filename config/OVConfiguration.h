// The service's whole configuration: one GlobalConfig (general options, the
// proxy, the account login, bandwidth limits, stored Amazon S3 accounts) that
// holds one BucketConfig per online disk, each with its backup jobs and sync
// folders.
//
// Identifiers: bucketID, backupJobID and backupDirectoryID are per-process
// numbers from three counters that start at 1 and are never reused. A record
// gets a new one when it is added to its owner and, when the load flags ask
// for it (kConfigLoadRenumber), when it is loaded: a settings file always
// renumbers, a configuration that crosses the XML-RPC channel keeps its
// bucket and job numbers.
//
// Secret keys of the user's own Amazon S3 disks live only in amazonAccounts;
// a bucket loaded with a key of its own hands it over (AttachBuckets).
//
// Thread rule: records have no locks; a configuration is used by one thread
// at a time (the manager's lock guards the service's). The identifier
// counters and the default helper-server host may be used from any thread.
#pragma once

#include <cstddef>

#include "config/BackupJobConfig.h"
#include "config/ConfigItem.h"
#include "config/ConfigProxyServer.h"
#include "config/ConfigRecords.h"
#include "foundation/strings/CStr.h"

class GlobalConfig;

// Whose storage an online disk lives in; the numbers are stored.
enum BucketAccountType {
  kBucketAccountOwnS3 = 0,      // the user's own Amazon S3 account (key in amazonAccounts)
  kBucketAccountServiceS3 = 1,  // Amazon S3 without a stored secret key (service's account)
  kBucketAccountNimbox = 2,
  kBucketAccountUnknown = 3,    // not yet known; resolved when the disk is loaded or copied
};

// Feature bits of bucketDisabledFeatures, set from the account service.
enum BucketFeature {
  kFeatureNetworkDrive = 1,
  kFeatureSync = 2,
  kFeatureLegacyBackup = 4,
  kFeatureBackup = 8,
  kFeatureSharing = 16,
};

// The next bucket identifier of this process (the first is 1). Any thread.
int NextBucketID();

// One online disk. Element "BucketConfig".
class BucketConfig : public ConfigAggregate {
 public:
  BucketConfig();
  // Every member copied with keepModified (backendBucketID too); no owner;
  // then AttachBackupJobs(false).
  BucketConfig(const BucketConfig& source, bool keepModified);
  ~BucketConfig() override;

  // The aggregate load with bit 0 always set for the members (the folders of
  // its jobs always get new identifiers), then AttachBackupJobs(flags bit 0).
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;

  // Makes this disk the owner of every job; renumber gives each job the next
  // job identifier. Then an unknown accountType (3) becomes 1 without a
  // secret key and 0 with one (through SetValue).
  void AttachBackupJobs(bool renumber);
  // Takes ownership of job: owner set, next job identifier, appended.
  void AddBackupJob(BackupJobConfig* job);
  // First job with that backupJobID, or null. The job belongs to the disk.
  BackupJobConfig* FindBackupJobByID(int id);
  int CountBackupJobsOfType(int type);
  int GetAccountType() const { return accountType.GetValue(); }

  // 0 Compatible, 1 "1.0", 2 "2.0", 3 "2.0" on Nimbox (from the bucket name).
  int GetDiskFormat() const;
  // True when every given bit is disabled; on a Compatible disk sync (2)
  // always counts as disabled.
  bool IsFeatureDisabled(int bits) const;
  bool IsNetworkDriveAllowed() const { return !IsFeatureDisabled(kFeatureNetworkDrive); }
  bool IsSyncAllowed() const { return !IsFeatureDisabled(kFeatureSync); }
  bool IsLegacyBackupAllowed() const { return !IsFeatureDisabled(kFeatureLegacyBackup); }
  bool IsBackupAllowed() const { return !IsFeatureDisabled(kFeatureBackup); }
  // Whether files of this disk may be published (public file sharing).
  bool IsSharingAllowed() const { return !IsFeatureDisabled(kFeatureSharing); }
  // Drops what the disabled features forbid: mount points, sync folders,
  // legacy and/or block backup jobs (deleted); every job left gets
  // multipleUploads 1.
  void RemoveDisabledFeatures();

  // The secret key of the disk's access key from the owner's accounts ("" when
  // none). Throws OVException 89 "globalConfig != NULL" without an owner.
  CStr GetSecretKey() const;
  // "Amazon S3" (1), "Quintrel Nimbox" (2), the stored account's nickname
  // (0; "Unknown" when not stored), "Unknown" otherwise. Throws OVException
  // 89 "globalConfig != NULL" without an owner.
  CStr GetAccountName() const;
  // The name the user sees (GetDisplayNameFromBucketName).
  CStr GetDisplayName() const;
  // The folder of the disk's local cache: the owner's cacheDirectory, the
  // bucket name and '/'. A path part "." or ".." of the bucket name is
  // written with "%2E" for its dots, so no name leads out of the cache
  // folder. Throws OVException 89 "globalConfig != NULL" without an owner.
  CStr GetCachePath() const;

  GlobalConfig* GetOwner() const { return globalConfig; }
  void SetOwner(GlobalConfig* owner) { globalConfig = owner; }

  // The helper-server host that new disks start with (a setting of the
  // installation: the service's "S3Helper" host switch). Loaded settings
  // that hold the built-in host, or this host's name with another port (a
  // host an earlier switch gave them), take this one instead. Null or ""
  // restores the built-in host. Any thread.
  static CStr GetDefaultKestrumServer();
  static void SetDefaultKestrumServer(const char* host);

  ConfigString bucketName;
  ConfigString kestrumServer;
  ConfigInt bucketID;
  ConfigEnum<BucketAccountType> accountType;
  ConfigString accessKey;
  ConfigEncryptedString secretKey;  // handed to amazonAccounts and emptied on attach
  ConfigInt cacheCheckInterval;
  ConfigInt maxCacheSize;  // MB
  ConfigInt retryCount;
  ConfigBool asyncOperations;
  ConfigBool uploadDsstore;
  ConfigEncryptedString encryptionKey;  // the disk's password
  ConfigEncryptedStringArray decryptionKeys;  // its older passwords
  ConfigBool useFastCopy;
  ConfigBool uploadResume;
  ConfigBool deltaUpdates;
  ConfigBool kestrumFallback;
  ConfigInt archiveFlag;
  ConfigArchiveSettings archiveConfig;
  ConfigArchiveCleanup archiveCleanupConfig;
  ConfigNetworkDrive networkDrive;
  ConfigBool localhostDriveMapping;
  ConfigString archivePath;
  ConfigInt bucketAccess;
  ConfigInt bucketDisabledFeatures;
  ConfigString blockBackupGUID;
  ConfigList<BackupJobConfig> backupJobs;
  ConfigList<BackupDirectoryConfig> syncConfig;
  ConfigBool linuxAllowOthers;
  ConfigInt lastBackupValidationResult;

  // The account service's identifier of the disk as text; copied with the
  // record but neither saved nor loaded.
  ConfigEncryptedString backendBucketID;

 private:
  void SetMembers();

  GlobalConfig* globalConfig = nullptr;  // the owner; null until attached
};

// The root record. Element "GlobalConfig"; the settings file saves the
// configuration key (configEncryptionKey) before it.
class GlobalConfig : public BaseConfigFile {
 public:
  // Defaults; configEncryptionKey and configGUID get 32 random hexadecimal
  // characters, cacheDirectory the default cache folder, computerName this
  // computer's name, all without setting a flag.
  GlobalConfig();
  // Members copied with keepModified (the configuration key never keeps its
  // flag), then AttachBuckets(false).
  GlobalConfig(const GlobalConfig& source, bool keepModified);
  ~GlobalConfig() override;

  // The aggregate load, then AttachBuckets(flags bit 0); an empty
  // computerName becomes this computer's name (without the flag).
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;

  // Makes this configuration the owner of every bucket; renumber gives each
  // the next bucket identifier. A bucket's own secret key moves into a new
  // account "My Amazon S3 Account" unless one for its access key exists, and
  // the bucket's copy is emptied.
  void AttachBuckets(bool renumber);
  // Takes ownership of bucket: owner set, next bucket identifier, appended.
  // A duplicate (same name and access key) is added too, with a debug
  // message at level 4.
  void AddBucket(BucketConfig* bucket);
  // Lookups; the result belongs to the configuration. Null when none.
  BucketConfig* FindBucketByName(const char* name);
  BucketConfig* FindBucketByID(int id);
  // The first bucket whose mount point for this platform is set and is path
  // itself or a folder above it. out (may be null) receives it.
  bool FindBucketByMountPath(const char* path, BucketConfig** out);
  // The secret key / nickname of the first stored account with that access
  // key; "" / "Unknown" when none.
  CStr GetSecretKeyForAccessKey(const char* accessKey);
  CStr GetAccountNickname(const char* accessKey);
  // True when there is no bucket or one bucket does not have all the bits
  // disabled.
  bool IsFeatureAllowedOnAnyBucket(int bits);
  bool IsSyncAllowedOnAnyBucket() { return IsFeatureAllowedOnAnyBucket(kFeatureSync); }
  // enableSync off (without the flag) when no bucket allows sync; then every
  // bucket drops its disabled features.
  void RemoveDisabledFeatures();

  // The settings folder followed by "cache/".
  static CStr GetDefaultCacheDirectory();

  int GetSecurityFlags() const override { return securityFlags.GetValue(); }
  // The login account's password.
  CStr GetSettingsPassword() const override { return loginAccount.password.GetValue(); }

  ConfigString configGUID;
  ConfigProxyServer proxyServer;
  ConfigInt listenPort;
  ConfigString cacheDirectory;
  ConfigInt logDuration;  // days
  ConfigBool largeWindows;
  ConfigBool useSSL;
  ConfigAccount loginAccount;
  ConfigBool enableUpdateCheck;
  ConfigBool enableSyncOverlays;
  ConfigBool sendGrowlNotifications;
  ConfigBool enableUpdateInstall;
  ConfigBool enableSync;
  ConfigInt passwordPrompt;
  ConfigInt securityFlags;  // 2: data key under the settings password; 4: under the machine key
  ConfigString computerName;
  ConfigBool useFileSystemDriver;
  ConfigBool useFileSystemNetworkRedirector;
  ConfigRateLimit uploadLimit;
  ConfigRateLimit downloadLimit;
  ConfigList<ConfigAmazonAccount> amazonAccounts;
  ConfigList<BucketConfig> buckets;
  ConfigString loginTicket;
  ConfigBool enableDebugMode;
  ConfigBool useLorvex;
  PublishConfig publishConfig;
  ConfigBool subAccountFlag;

 private:
  void SetMembers();
};
