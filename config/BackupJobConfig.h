// The backup job and folder records of an online disk: a backup job
// (BackupJobConfig) with its schedule, options, scripts, archive settings,
// backed-up folders (BackupDirectoryConfig) and network-share credentials
// (NetworkShareConfig). A sync folder is a BackupDirectoryConfig in the
// disk's syncConfig list.
//
// The monitor sends single jobs and folders to the service as XML text
// (ToXML, CreateFromXML).
//
// Thread rule: as every configuration record, used by one thread at a time;
// only the identifier counters may be used from any thread.
#pragma once

#include "config/ConfigBackupSchedule.h"
#include "config/ConfigItem.h"
#include "config/ConfigRecords.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BucketConfig;
class BackupJobConfig;

// Kinds of backup job; the numbers are stored in the settings.
enum BackupJobType {
  kBackupJobLegacy = 0,  // file by file
  kBackupJobBlock = 1,   // into a backup vault
};

// Which files of a folder are backed up or synchronised.
enum IncludeTypeSetting {
  kIncludeListedTypes = 0,    // only the file types listed in fileList
  kExcludeListedTypes = 1,    // every file except the listed types
  kIncludeAllFiles = 2,       // every file (the default)
  listOfFiles = 3,            // only the files named in fileList
  kFolderNotBackedUp = 4,     // nothing of the folder (a selection choice)
};

// How a sync folder is reconciled.
enum DirectionSetting {
  kSyncMerge = 0,        // both sides change each other (the default)
  kSyncLocalToDisk = 1,  // the online disk follows the local folder
  kSyncDiskToLocal = 2,  // the local folder follows the online disk
};

// Per-process identifiers of backup jobs and backed-up folders: each call
// returns the next number of its own counter, the first being 1. Numbers are
// never reused within a process. Any thread.
int NextBackupJobID();
int NextBackupDirectoryID();

// A backed-up folder, or a sync folder. Element "BackupDirectoryConfig".
class BackupDirectoryConfig : public ConfigAggregate {
 public:
  BackupDirectoryConfig();
  // Members copied (flags only when keepModified); no owner.
  BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified);

  // The aggregate load, then basePath is brought to the form "/a/b/" ('/'
  // separators, runs collapsed, one leading and one trailing '/'; "" becomes
  // "/") without touching its flag.
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;

  // A new folder (owned by the caller) loaded from text: the folder's element
  // must be a child of the document's root. A text without the element gives
  // a folder with its defaults. Throws OVException 10 (xXMLParseFailed)
  // "Unable to parse backup dir config: %s" when the text does not parse.
  static BackupDirectoryConfig* CreateFromXML(const char* text, const char* key, int flags);

  BackupJobConfig* GetOwner() const { return owner; }
  void SetOwner(BackupJobConfig* job) { owner = job; }

  ConfigString directoryName;  // the local folder
  ConfigInt backupDirectoryID;
  ConfigBool includeSubdirs;
  ConfigBool alwaysBackup;
  ConfigString basePath;  // the folder's place on the online disk, "/.../"
  ConfigStringArray fileList;
  ConfigEnum<IncludeTypeSetting> includeType;
  ConfigStringArray excludeDirectories;
  ConfigStringArray excludeFiles;
  ConfigStringArray excludeDirectoriesWildcard;
  ConfigStringArray excludeFilesWildcard;
  ConfigEnum<DirectionSetting> syncDirection;

 private:
  void SetMembers();

  BackupJobConfig* owner = nullptr;  // null for sync folders and until attached
};

// The credentials of a network share among a job's folders. Element
// "NetworkShareConfig".
class NetworkShareConfig : public ConfigAggregate {
 public:
  NetworkShareConfig();
  // Copies the three values, never their flags, whatever keepModified says.
  NetworkShareConfig(const NetworkShareConfig& source, bool keepModified);

  ConfigString uncPath;
  ConfigString username;
  ConfigEncryptedString password;

 private:
  void SetMembers();
};

// One backup job of an online disk. Element "BackupJobConfig".
class BackupJobConfig : public ConfigAggregate {
 public:
  // Defaults; backupJobGUID gets 16 random hexadecimal characters through
  // SetValue, so a new job reports modified; the schedule draws its start
  // time at random.
  BackupJobConfig();
  // Every member copied with keepModified (folders and shares record by
  // record); no owner; the copied folders are attached to the copy.
  BackupJobConfig(const BackupJobConfig& source, bool keepModified);

  // The aggregate load, then AttachDirectories(flags bit 0).
  int LoadFromXML(const TXMLElement* parent, const char* key, int flags) override;

  // Makes this job the owner of every folder; renumber gives each folder the
  // next folder identifier (through SetValue).
  void AttachDirectories(bool renumber);
  // Takes ownership of folder: owner set, next folder identifier, appended.
  void AddDirectory(BackupDirectoryConfig* folder);
  // Replaces this job's folders and shares by those of other (folders get
  // new identifiers); other is left with neither.
  void TakeSelectionFrom(BackupJobConfig& other);

  // The first share whose uncPath equals uncPath exactly; null when none.
  // The share belongs to the job.
  NetworkShareConfig* FindNetworkShare(const char* uncPath);
  // Updates the share with that uncPath, or appends a new one; the values go
  // through SetValue. Always true.
  bool SetNetworkShare(const char* uncPath, const char* username, const char* password);

  // multipleUploads = 1, without touching its flag.
  void EnableMultipleUploads();

  // The job as the text of a document whose root is "document", saved with
  // no key: share passwords are written in plain text, so the text is for
  // the local channel only.
  CStr ToXML() const;
  // A new job (owned by the caller) loaded from text (namespace processing
  // on) with LoadFromXML(root, key, flags). A text without the job's element
  // gives a job with its defaults. Throws OVException 10 (xXMLParseFailed)
  // "Unable to parse backup config: %s" when the text does not parse.
  static BackupJobConfig* CreateFromXML(const char* text, const char* key, int flags);

  // The schedule arithmetic of ConfigBackupSchedule, for this job's schedule.
  int GetIntervalSeconds(int defaultValue) const { return schedule.GetIntervalSeconds(defaultValue); }
  int64 GetStartOffset(int64 dayStart) const { return schedule.GetStartOffset(dayStart); }
  int64 GetScheduleDayStart(int64 t) const { return schedule.GetScheduleDayStart(t); }
  int64 GetNextRunTime(int64 after) const { return schedule.GetNextRunTime(after); }

  BucketConfig* GetOwner() const { return owner; }
  void SetOwner(BucketConfig* bucket) { owner = bucket; }

  ConfigString jobName;
  ConfigBool enabled;
  ConfigInt backupJobID;
  ConfigString backupJobGUID;
  ConfigBackupSchedule schedule;
  ConfigInt maxBackupMin;  // 0: no limit
  ConfigBool runMissedAsap;
  ConfigBool wakeFromSleep;
  ConfigBool autoCleanup;
  ConfigBool useSnapshots;
  ConfigBool ignoreTZChanges;
  ConfigInt multipleUploads;
  ConfigBool customArchiveConfig;
  ConfigArchiveSettings archiveConfig;
  ConfigArchiveCleanup archiveCleanupConfig;
  ConfigList<BackupDirectoryConfig> backupDirectories;
  ConfigBool reportSummaries;
  ConfigBool reportLogs;
  ConfigList<NetworkShareConfig> networkShares;
  ConfigEnum<BackupJobType> backupJobType;
  ConfigBool scriptsEnabled;
  ConfigString preBackupScript;
  ConfigString postBackupScript;
  ConfigString failureBackupScript;

 private:
  void SetMembers();

  BucketConfig* owner = nullptr;  // null until attached
};
