#include "config/ConfigRecords.h"

// ---- ConfigAccount ----------------------------------------------------------

ConfigAccount::ConfigAccount(const char* name)
    : ConfigAggregate(name), userName("userName", ""), password("password", ""), domain("domain", "") {
  SetMembers();
}

ConfigAccount::ConfigAccount(const ConfigAccount& source, bool keepModified)
    : ConfigAggregate(source),
      userName(source.userName, keepModified),
      password(source.password, keepModified),
      domain(source.domain, keepModified) {
  SetMembers();
}

void ConfigAccount::SetMembers() { SetChildren(&userName, &password, &domain, nullptr); }

// ---- ConfigRateLimit --------------------------------------------------------

ConfigRateLimit::ConfigRateLimit(const char* name)
    : ConfigAggregate(name),
      enableLimit("enableLimit", false),
      rateLimit("rateLimit", 200),
      limitTimeRange("limitTimeRange", false),
      startTime("startTime", 0),
      endTime("endTime", 0) {
  SetMembers();
}

ConfigRateLimit::ConfigRateLimit(const ConfigRateLimit& source, bool keepModified)
    : ConfigAggregate(source),
      enableLimit(source.enableLimit, keepModified),
      rateLimit(source.rateLimit, keepModified),
      limitTimeRange(source.limitTimeRange, keepModified),
      startTime(source.startTime, keepModified),
      endTime(source.endTime, keepModified) {
  SetMembers();
}

void ConfigRateLimit::SetMembers() {
  SetChildren(&enableLimit, &rateLimit, &limitTimeRange, &startTime, &endTime, nullptr);
}

// ---- ConfigAmazonAccount ----------------------------------------------------

ConfigAmazonAccount::ConfigAmazonAccount()
    : ConfigAggregate("amazonAccount"), accessKey("accessKey", ""), secretKey("secretKey", ""), nickname("nickname", "") {
  SetMembers();
}

ConfigAmazonAccount::ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified)
    : ConfigAggregate(source),
      accessKey(source.accessKey, keepModified),
      secretKey(source.secretKey, keepModified),
      nickname(source.nickname, keepModified) {
  SetMembers();
}

void ConfigAmazonAccount::SetMembers() { SetChildren(&accessKey, &secretKey, &nickname, nullptr); }

ConfigAmazonAccount* ConfigAmazonAccount::Create(const char* nickname, const char* accessKey,
                                                 const char* secretKey) {
  ConfigAmazonAccount* account = new ConfigAmazonAccount();
  account->nickname.SetValue(CStr(nickname));
  account->accessKey.SetValue(CStr(accessKey));
  account->secretKey.SetValue(CStr(secretKey));
  return account;
}

// ---- PublishConfig ----------------------------------------------------------

PublishConfig::PublishConfig(const char* /*name*/)
    : ConfigAggregate("PublishConfig"),
      publishActive("publishActive", false),
      bucketID("bucketID", 0),
      timeToLive("timeToLive", 7) {
  SetMembers();
}

PublishConfig::PublishConfig(const PublishConfig& source, bool keepModified)
    : ConfigAggregate(source),
      publishActive(source.publishActive, keepModified),
      bucketID(source.bucketID, keepModified),
      timeToLive(source.timeToLive, keepModified) {
  SetMembers();
}

void PublishConfig::SetMembers() { SetChildren(&publishActive, &bucketID, &timeToLive, nullptr); }

// ---- ConfigArchiveSettings --------------------------------------------------

ConfigArchiveSettings::ConfigArchiveSettings(const char* name)
    : ConfigAggregate(name),
      archiveUpdated("archiveUpdated", true),
      archiveDeleted("archiveDeleted", true),
      maxArchiveSize("maxArchiveSize", 100),
      maxArchiveCount("maxArchiveCount", 10),
      enableExcludeTypes("enableExcludeTypes", false),
      enableExcludeFolders("enableExcludeFolders", false),
      archiveExcludeTypes("archiveExcludeTypes"),
      archiveExcludeFolders("archiveExcludeFolders") {
  SetMembers();
}

ConfigArchiveSettings::ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified)
    : ConfigAggregate(source),
      archiveUpdated(source.archiveUpdated, keepModified),
      archiveDeleted(source.archiveDeleted, keepModified),
      maxArchiveSize(source.maxArchiveSize, keepModified),
      maxArchiveCount(source.maxArchiveCount, keepModified),
      enableExcludeTypes(source.enableExcludeTypes, keepModified),
      enableExcludeFolders(source.enableExcludeFolders, keepModified),
      archiveExcludeTypes(source.archiveExcludeTypes, keepModified),
      archiveExcludeFolders(source.archiveExcludeFolders, keepModified) {
  SetMembers();
}

void ConfigArchiveSettings::SetMembers() {
  SetChildren(&archiveUpdated, &archiveDeleted, &maxArchiveSize, &maxArchiveCount, &enableExcludeTypes,
              &enableExcludeFolders, &archiveExcludeTypes, &archiveExcludeFolders, nullptr);
}

// ---- ConfigArchiveCleanup ---------------------------------------------------

ConfigArchiveCleanup::ConfigArchiveCleanup(const char* name)
    : ConfigAggregate(name), minArchiveCount("minArchiveCount", 0), archiveDuration("archiveDuration", 60) {
  SetMembers();
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified)
    : ConfigAggregate(source),
      minArchiveCount(source.minArchiveCount, keepModified),
      archiveDuration(source.archiveDuration, keepModified) {
  SetMembers();
}

void ConfigArchiveCleanup::SetMembers() { SetChildren(&minArchiveCount, &archiveDuration, nullptr); }

// ---- ConfigNetworkDrive -----------------------------------------------------

ConfigNetworkDrive::ConfigNetworkDrive(const char* name)
    : ConfigAggregate(name), mapDrive("mapDrive", ""), mountVolume("mountVolume", ""), mountPath("mountPath", "") {
  SetMembers();
}

ConfigNetworkDrive::ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified)
    : ConfigAggregate(source),
      mapDrive(source.mapDrive, keepModified),
      mountVolume(source.mountVolume, keepModified),
      mountPath(source.mountPath, keepModified) {
  SetMembers();
}

void ConfigNetworkDrive::SetMembers() { SetChildren(&mapDrive, &mountVolume, &mountPath, nullptr); }

ConfigString& ConfigNetworkDrive::MountPointItem(int platform) {
  if (platform == 0) return mapDrive;
  if (platform == 1) return mountVolume;
  return mountPath;
}

CStr ConfigNetworkDrive::GetMountPoint(int platform) const {
  return const_cast<ConfigNetworkDrive*>(this)->MountPointItem(platform).GetValue();
}

void ConfigNetworkDrive::SetMountPoint(int platform, const char* value) {
  MountPointItem(platform).SetValue(CStr(value));
}

void ConfigNetworkDrive::ClearMountPoint(int platform) { MountPointItem(platform).SetValue(CStr()); }

bool ConfigNetworkDrive::HasMountPoint(int platform) const { return GetMountPoint(platform).NotEmpty(); }
