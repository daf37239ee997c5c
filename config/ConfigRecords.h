// The small records of the configuration: the account login, a bandwidth
// limit, a stored Amazon S3 account, file sharing, the version-archive
// settings and their clean-up, and the mount points of an online disk.
//
// Each record saves as an element holding its members' elements in the order
// they are declared here. Records whose element is "named by its key" take
// the key from their owner; the others have a fixed element name.
//
// Thread rule: used by one thread at a time, as every configuration record.
// Nothing here throws except the XML pool's std::bad_alloc on saving.
#pragma once

#include "config/ConfigItem.h"
#include "foundation/strings/CStr.h"

// The login to the account service ("loginAccount"); its password is the
// settings password.
class ConfigAccount : public ConfigAggregate {
 public:
  explicit ConfigAccount(const char* name);
  ConfigAccount(const ConfigAccount& source, bool keepModified);

  ConfigString userName;
  ConfigEncryptedString password;
  ConfigString domain;

 private:
  void SetMembers();
};

// One bandwidth limit ("uploadLimit", "downloadLimit").
class ConfigRateLimit : public ConfigAggregate {
 public:
  explicit ConfigRateLimit(const char* name);
  ConfigRateLimit(const ConfigRateLimit& source, bool keepModified);

  ConfigBool enableLimit;
  ConfigInt rateLimit;  // kilobits per second
  ConfigBool limitTimeRange;
  ConfigInt startTime;  // minutes after midnight
  ConfigInt endTime;    // minutes after midnight

 private:
  void SetMembers();
};

// A stored Amazon S3 account, element "amazonAccount". Secret keys of the
// user's own S3 disks live only here.
class ConfigAmazonAccount : public ConfigAggregate {
 public:
  ConfigAmazonAccount();
  ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified);

  // A new account whose three values are set through SetValue (so they start
  // modified). The caller owns it.
  static ConfigAmazonAccount* Create(const char* nickname, const char* accessKey, const char* secretKey);

  ConfigString accessKey;
  ConfigEncryptedString secretKey;
  ConfigString nickname;

 private:
  void SetMembers();
};

// File sharing. The element is always "PublishConfig", whatever name the
// owner passes.
class PublishConfig : public ConfigAggregate {
 public:
  explicit PublishConfig(const char* name = "PublishConfig");
  PublishConfig(const PublishConfig& source, bool keepModified);

  ConfigBool publishActive;
  ConfigInt bucketID;  // the online disk that holds published files
  ConfigInt timeToLive;

 private:
  void SetMembers();
};

// Version-archive settings ("archiveConfig" of a disk or a backup job).
class ConfigArchiveSettings : public ConfigAggregate {
 public:
  explicit ConfigArchiveSettings(const char* name);
  ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified);

  ConfigBool archiveUpdated;
  ConfigBool archiveDeleted;
  ConfigInt maxArchiveSize;
  ConfigInt maxArchiveCount;
  ConfigBool enableExcludeTypes;
  ConfigBool enableExcludeFolders;
  ConfigStringArray archiveExcludeTypes;
  ConfigStringArray archiveExcludeFolders;

 private:
  void SetMembers();
};

// Clean-up of the version archive ("archiveCleanupConfig").
class ConfigArchiveCleanup : public ConfigAggregate {
 public:
  explicit ConfigArchiveCleanup(const char* name);
  ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified);

  ConfigInt minArchiveCount;
  ConfigInt archiveDuration;

 private:
  void SetMembers();
};

// The mount points of an online disk ("networkDrive"), one per platform:
// 0 Windows drive, 1 volume-style mount point, 2 (this build) mount path.
class ConfigNetworkDrive : public ConfigAggregate {
 public:
  explicit ConfigNetworkDrive(const char* name);
  ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified);

  // 0 mapDrive, 1 mountVolume, any other value mountPath.
  CStr GetMountPoint(int platform) const;
  // Through SetValue: a real change sets the flag.
  void SetMountPoint(int platform, const char* value);
  void ClearMountPoint(int platform);
  bool HasMountPoint(int platform) const;

  ConfigString mapDrive;
  ConfigString mountVolume;
  ConfigString mountPath;

 private:
  ConfigString& MountPointItem(int platform);
  void SetMembers();
};
