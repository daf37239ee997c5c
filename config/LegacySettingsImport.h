// The settings of older versions of the product, kept per user in two files:
// "orvane-settings.ini", lines of a key, '=' and a value (the whole text
// possibly protected as "PROTECT-<tag>:<cipher text>", single values as
// "PROTECTED:" texts), and "orvane-backup.xml", the folders and schedule of
// the one backup job ("BackupConfiguration"). TamberConfigFile::
// ImportLegacyConfiguration turns them into a GlobalConfig with one storage
// account, one online disk (two when the backup named another) and at most
// one backup job. Nothing here writes the older formats.
//
// Thread rule: an OVConfiguration is used by one thread at a time; the free
// functions keep no state.
#pragma once

#include "foundation/strings/CStr.h"

class BackupDirectoryConfig;
class BackupJobConfig;
class TXMLDocument;
class TXMLElement;

// The older settings, read from the lines of "orvane-settings.ini".
class OVConfiguration {
 public:
  // The older defaults (cache folder under the settings folder, drive letter
  // the first free one from J).
  OVConfiguration();
  ~OVConfiguration();
  OVConfiguration(const OVConfiguration&) = delete;
  OVConfiguration& operator=(const OVConfiguration&) = delete;

  // Reads the file that name resolves to in the user location (text mode)
  // and loads its text; a file that cannot be opened loads nothing (debug
  // message "Unable to open configuration file: %s" at level 3). Throws as
  // LoadSettingsFromString, and xInvalidFilename (13) for a path that is too
  // long.
  void LoadSettingsFromFile(const char* name);

  // Reads every known key of text; absent keys leave their member as it is.
  // A protected text ("PROTECT-") is opened first with the legacy key (and,
  // for "PROTECT-STARTUP:", the login password member); when it does not
  // open, throws xSettingsPasswordInvalid (75) without a message.
  void LoadSettingsFromString(const char* text);

  // value = the bytes after the first occurrence of key (which includes its
  // '=') up to the line end; a "PROTECTED:" value is unprotected ("" when it
  // does not open). False, value untouched, when key does not occur.
  static bool GetSetting(const char* text, const char* key, CStr& value);

  CStr accessKey;
  CStr secretKey;
  CStr loginUsername;
  CStr loginPassword;
  CStr loginTicket;
  CStr bucket;
  CStr cacheDirectory;
  int listenPort;
  int cacheCheckInterval;
  int maxCacheSize;  // MB
  int retryCount;
  int logDuration;  // days
  bool asyncOperations;
  bool uploadDsstore;
  bool encrypt;
  bool useSSL;
  bool fastCopy;
  bool webAccess;
  bool updateCheck;
  bool enableSyncOverlays;
  bool enableSync;
  bool uploadResume;
  bool deltaUpdates;
  bool largeWindows;
  int passwordPrompt;
  int archiveFlag;  // bits 1, 2: keep updated files; 4, 8: keep deleted files
  int archiveDuration;
  int maxArchiveSize;
  bool kestrumFallback;
  CStr proxy;  // "user:password@host:port"
  CStr encryptionKey;
  CStr decryptionKeys;  // comma-separated
  CStr mapDrive;        // a Windows drive letter
  CStr archivePath;
};

// The backup job of an older backup document (root "BackupConfiguration"),
// named "My Backup", or null for any other document. defaultBucket and
// speedLimit receive the document's values when it has them. The caller
// owns the job.
BackupJobConfig* ImportLegacyBackupConfiguration(TXMLDocument& document, CStr& defaultBucket, int& speedLimit);

// One backed-up folder of an older "BackupJob" element. The caller owns it.
BackupDirectoryConfig* ImportLegacyBackupDirectory(const TXMLElement* backupJob);
