/*
 * Fills a GlobalConfig in memory from older settings: a text of "Key=value" lines and an XML
 * document that describes one backup job. ImportLegacyConfiguration reads the text into an
 * OVConfiguration, whose constructor supplies the value of a key that is missing, then the
 * document into a BackupJobConfig, and only after both does it change config. The access key takes
 * part in working out bucket names, so it must be known before a name is converted. The login
 * password has to be set before the text is loaded, because it is handed to the decryption.
 */
#include "config/LegacySettingsImport.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "config/TamberConfigFile.h"
#include "foundation/security/CProtectedData.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/AtomicFile.h"
#include "foundation/port/TamberPort.h"

namespace {

// The mount point that the older drive letter becomes: the older settings
// come from Windows, where the letter was the disk's drive, so it is kept as
// the Windows mount point rather than as a mount path of this platform.
constexpr int kDriveLetterPlatform = 0;

// At most this many older passwords of a disk; the last one keeps the rest.
constexpr int kMaxDecryptionKeys = 20;

int ParseInteger(const char* text) {
  return static_cast<int>(std::strtol(text != nullptr ? text : "", nullptr, 10));
}

// Only a number equal to 1 counts as true: "1" does, while "0", "2" and "true" do not, the last
// because it has no digits and reads as 0.
bool ParseFlag(const char* text) { return ParseInteger(text) == 1; }

// The first drive letter from J upward that is free; Z when none before it
// is.
CStr FirstFreeDriveLetter() {
  const int freeMask = GetUnusedDriveMask();
  // Bit 0 of the mask stands for A, so J is bit 9. With J and K taken and L free, bits 9 and 10
  // are clear, bit 11 is set and the result is "L". Z is returned without a test of its bit.
  char letter = 'J';
  while (letter < 'Z' && (freeMask & (1 << (letter - 'A'))) == 0) ++letter;
  char text[2] = {letter, 0};
  return CStr(text);
}

// A bucket value of the older settings as a bucket name: "---" marks a name
// given as it is; any other is the disk name of the "1.0" format.
CStr LegacyBucketName(const CStr& value, const CStr& accessKey) {
  if (value.StartsWith("---")) {
    CStr name;
    value.Mid(3, value.Len(), name);
    return name;
  }
  return GetBucketNameForType(value, accessKey, kOnlineDisk10, false);
}

void ReadImportText(const char* text, const char* key, CStr& member) { OVConfiguration::GetSetting(text, key, member); }

void ReadInteger(const char* text, const char* key, int& member) {
  CStr value;
  // A missing key leaves the member at its default, but a key with no digits after it stores 0.
  if (OVConfiguration::GetSetting(text, key, value)) member = ParseInteger(value);
}

void ReadFlag(const char* text, const char* key, bool& member) {
  CStr value;
  if (OVConfiguration::GetSetting(text, key, value)) member = ParseFlag(value);
}

// The texts of the children of element, in order; empty ones only when
// keepEmpty.
void CollectChildTexts(const TXMLElement* element, bool keepEmpty, TamberStringArray& out) {
  auto& children = const_cast<TXMLElement*>(element)->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    if (keepEmpty || !child->text.IsEmpty()) out.Add(child->GetText());
  }
}

// Appends texts to a list item.
void AppendToList(ConfigStringArray& item, const TamberStringArray& texts) {
  // With nothing to add the item is not touched at all; otherwise the whole list is copied,
  // extended and set again, so the texts already there stay in front.
  if (texts.GetCount() == 0) return;
  TamberStringArray all(item.GetValue());
  all.AddAll(texts);
  item.SetValue(all);
}

}  // namespace

// ---- OVConfiguration ------------------------------------------------------------

OVConfiguration::OVConfiguration()
    : bucket("default"),
      cacheDirectory(GlobalConfig::GetDefaultCacheDirectory()),
      listenPort(2667),
      cacheCheckInterval(120),
      maxCacheSize(1000),
      retryCount(3),
      logDuration(30),
      asyncOperations(true),
      uploadDsstore(false),
      encrypt(false),
      useSSL(true),
      fastCopy(true),
      webAccess(false),
      updateCheck(true),
      enableSyncOverlays(true),
      enableSync(true),
      uploadResume(false),
      deltaUpdates(false),
      largeWindows(false),
      passwordPrompt(0),
      archiveFlag(5),
      archiveDuration(60),
      maxArchiveSize(100),
      kestrumFallback(true),
      mapDrive(FirstFreeDriveLetter()),
      archivePath("/~VersionArchive") {}

OVConfiguration::~OVConfiguration() = default;

bool OVConfiguration::GetSetting(const char* text, const char* key, CStr& value) {
  if (text == nullptr || key == nullptr) return false;
  // The first match counts, wherever it stands in the text and with exact case. The '=' in the key
  // keeps "EnableSync=" from matching "EnableSyncOverlays=", and a new key must not be the tail of
  // another one that can come before it.
  const char* found = std::strstr(text, key);
  if (found == nullptr) return false;
  const char* begin = found + std::strlen(key);
  const size_t length = std::strcspn(begin, "\r\n");
  CStr read;
  read.AppendBytes(begin, static_cast<int>(length));
  // The ten characters of the prefix are skipped, and the key without its '=' is handed over as
  // the description, "SecretKey" for "SecretKey=". When decryption throws an OVException, the
  // value becomes empty and the key still counts as found, so the caller's default is replaced.
  if (read.StartsWith("PROTECTED:")) {
    CStr description(key);
    if (description.EndsWithChar('=')) description.DeleteRight(1);
    try {
      read = DecryptSettingsData(description, static_cast<const char*>(read) + 10);
    } catch (OVException&) {
      read.Empty();
    }
  }
  value = read;
  return true;
}

void OVConfiguration::LoadSettingsFromString(const char* source) {
  CStr text(source != nullptr ? source : "");
  // This comes first because the searches below need plain text. loginPassword must already hold
  // the password to decrypt with; a "LoginPassword=" line replaces it afterwards. An exception
  // leaves before any of the settings below is read.
  try {
    DecryptLegacyConfig(text, loginPassword);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }

  ReadImportText(text, "AccessKeyID=", accessKey);
  ReadImportText(text, "SecretKey=", secretKey);
  ReadImportText(text, "LoginUsername=", loginUsername);
  ReadImportText(text, "LoginPassword=", loginPassword);
  ReadImportText(text, "LoginTicket=", loginTicket);
  ReadImportText(text, "Bucket=", bucket);
  ReadImportText(text, "CacheDirectory=", cacheDirectory);
  ReadInteger(text, "ListenPort=", listenPort);
  ReadInteger(text, "CacheCheckInterval=", cacheCheckInterval);
  ReadInteger(text, "MaxCacheSize=", maxCacheSize);
  ReadInteger(text, "RetryCount=", retryCount);
  ReadInteger(text, "LogDuration=", logDuration);
  ReadFlag(text, "AsyncOperations=", asyncOperations);
  ReadFlag(text, "UploadDsstore=", uploadDsstore);
  ReadFlag(text, "Encrypt=", encrypt);
  ReadFlag(text, "UseSSL=", useSSL);
  ReadFlag(text, "FastCopy=", fastCopy);
  ReadFlag(text, "WebAccess=", webAccess);
  ReadFlag(text, "UpdateCheck=", updateCheck);
  ReadFlag(text, "EnableSyncOverlays=", enableSyncOverlays);
  ReadFlag(text, "EnableSync=", enableSync);
  ReadFlag(text, "UploadResume=", uploadResume);
  ReadFlag(text, "DeltaUpdates=", deltaUpdates);
  ReadFlag(text, "LargeWindows=", largeWindows);
  ReadInteger(text, "PasswordPrompt=", passwordPrompt);
  ReadInteger(text, "ArchiveFlag=", archiveFlag);
  ReadInteger(text, "ArchiveDuration=", archiveDuration);
  ReadInteger(text, "MaxArchiveSize=", maxArchiveSize);
  ReadFlag(text, "KestrumFallback=", kestrumFallback);
  ReadImportText(text, "ProxyServer=", proxy);
  ReadImportText(text, "EncryptionKey=", encryptionKey);
  ReadImportText(text, "DecryptionKeys=", decryptionKeys);
  ReadImportText(text, "MapDrive=", mapDrive);

  // accessKey has been read by now, as the conversion needs it. The initial name "default" is
  // converted too when the text has no "Bucket=" line.
  bucket = LegacyBucketName(bucket, accessKey);
  if (cacheDirectory.NotEmpty() && !cacheDirectory.EndsWithChar('/')) cacheDirectory += '/';
  if (encryptionKey.IsEmpty()) encrypt = false;
}

void OVConfiguration::LoadSettingsFromFile(const char* name) {
  CStr path = TamberConfigFile::ResolveFileName(name, kConfigLocationUser, nullptr);
  CStr text;
  if (!ReadSettingsText(path, text)) {
    OV_DEBUG_PRINT(3, "Unable to open configuration file: %s", static_cast<const char*>(path));
    return;
  }
  LoadSettingsFromString(text);
}

// ---- The older backup document ----------------------------------------------------

BackupDirectoryConfig* ImportLegacyBackupDirectory(const TXMLElement* backupJob) {
  // Held by a smart pointer until release, so an exception on the way deletes the half-filled
  // folder; after release the caller owns it.
  std::unique_ptr<BackupDirectoryConfig> folder(new BackupDirectoryConfig());
  if (const TXMLElement* e = backupJob->FindChild("directoryName")) {
    CStr name = e->GetText();
    // Only a drive letter is raised to upper case: "c:\data" becomes "C:\data", and the rest of
    // the path keeps its case.
    if (name.Len() >= 2 && name[1] == ':') {
      char first = name[0];
      if (first >= 'a' && first <= 'z') name.SetAt(0, static_cast<char>(first - 'a' + 'A'));
    }
    folder->directoryName.StoreValue(name);
  }
  if (const TXMLElement* e = backupJob->FindChild("basePath")) folder->basePath.StoreValue(CStr(e->GetText()));
  if (const TXMLElement* e = backupJob->FindChild("includeSubdirs"))
    folder->includeSubdirs.StoreValue(ParseFlag(e->GetText()));
  const TXMLElement* includeType = backupJob->FindChild("includeTypeSetting");
  folder->includeType.StoreValue(includeType != nullptr ? ParseInteger(includeType->GetText()) : kIncludeAllFiles);
  if (const TXMLElement* e = backupJob->FindChild("fileList")) {
    TamberStringArray texts(50, 25);
    CollectChildTexts(e, true, texts);
    AppendToList(folder->fileList, texts);
  }
  if (const TXMLElement* e = backupJob->FindChild("excludeFiles")) {
    TamberStringArray texts(50, 25);
    CollectChildTexts(e, false, texts);
    AppendToList(folder->excludeFilesWildcard, texts);
  }
  if (const TXMLElement* e = backupJob->FindChild("excludeDirs")) {
    TamberStringArray texts(50, 25);
    CollectChildTexts(e, false, texts);
    AppendToList(folder->excludeDirectoriesWildcard, texts);
  }
  return folder.release();
}

// Returns null when the root is not "BackupConfiguration", compared without regard to case;
// otherwise the caller owns the job. defaultBucket and speedLimit are written only when their
// elements occur, so the caller must give them starting values. Each "BackupJob" element adds one
// folder to the single job, while a repeated setting keeps its last value.
BackupJobConfig* ImportLegacyBackupConfiguration(TXMLDocument& document, CStr& defaultBucket, int& speedLimit) {
  TXMLElement* root = document.GetRoot();
  if (root == nullptr || root->name.text == nullptr || strcasecmp(root->name.text, "BackupConfiguration") != 0)
    return nullptr;
  std::unique_ptr<BackupJobConfig> job(new BackupJobConfig());
  job->jobName.StoreValue(CStr("My Backup"));

  auto& children = root->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    const TXMLString& name = child->name;
    const char* text = child->GetText();
    if (name.Equals("BackupJob")) {
      BackupDirectoryConfig* folder;
      try {
        folder = ImportLegacyBackupDirectory(child);
      } catch (...) {
        // The exception leaves the walk half-way, so the iteration is closed before it goes on;
        // job is freed by its smart pointer.
        children.EndIteration();
        throw;
      }
      job->AddDirectory(folder);
    } else if (name.Equals("defaultBucket")) {
      defaultBucket = text;
    } else if (name.Equals("backupInterval")) {
      job->schedule.interval.StoreValue(ParseInteger(text));
    } else if (name.Equals("dayOfWeek")) {
      job->schedule.dayOfWeek.StoreValue(ParseInteger(text));
    } else if (name.Equals("hourOfDay")) {
      job->schedule.hourOfDay.StoreValue(ParseInteger(text));
    } else if (name.Equals("minOfHour")) {
      job->schedule.minOfHour.StoreValue(ParseInteger(text));
    } else if (name.Equals("speedLimit")) {
      speedLimit = ParseInteger(text);
    } else if (name.Equals("useSnapshots")) {
      job->useSnapshots.StoreValue(ParseFlag(text));
    } else if (name.Equals("autoCleanup")) {
      job->autoCleanup.StoreValue(ParseFlag(text));
    } else if (name.Equals("ignoreTZChanges")) {
      job->ignoreTZChanges.StoreValue(ParseFlag(text));
    } else if (name.Equals("maxBackupMin")) {
      job->maxBackupMin.StoreValue(ParseInteger(text));
    }
  }
  return job.release();
}

// ---- The import -----------------------------------------------------------------

bool TamberConfigFile::ImportLegacyConfiguration(const char* iniName, const char* backupName,
                                                 const char* settingsName, GlobalConfig* config,
                                                 const char* startupPassword) {
  OV_ASSERT(config != nullptr);
  bool besideProgram = false;
  CStr iniPath = ResolveFileName(iniName, kConfigLocationUser, &besideProgram);
  FILE* probe = FOpenUTF8(iniPath, "r");
  if (probe == nullptr) return false;
  fclose(probe);

  OVConfiguration legacy;
  // Set before the load, which decrypts with it. It also remains the login password when the text
  // brings none, and is then stored in loginAccount.
  legacy.loginPassword = startupPassword != nullptr ? startupPassword : "";
  legacy.LoadSettingsFromFile(iniName);

  std::unique_ptr<BackupJobConfig> job;
  CStr defaultBucket;
  int speedLimit = 0;
  {
    CStr backupPath = ResolveFileName(backupName, kConfigLocationUser, nullptr);
    TXMLDocument document;
    if (document.LoadFromFile(backupPath)) {
      job.reset(ImportLegacyBackupConfiguration(document, defaultBucket, speedLimit));
      // A job without folders is dropped, and with it the speed limit and the default bucket,
      // which are used only when there is a job.
      if (job && job->backupDirectories.GetCount() == 0) job.reset();
    }
  }

  // Proxy "user:password@host:port": the host after the last '@', the user
  // up to the first ':' before it.
  ConfigProxyServer& proxy = config->proxyServer;
  if (legacy.proxy.NotEmpty()) {
    // In "user:p@ss@host:8080" the last '@' is at 9, which gives "host:8080" and "user:p@ss"; the
    // first ':' at 4 then gives "user" and "p@ss". So a password may hold '@' and ':'. Without an
    // '@' the whole text is the server, and the user and password already in config stay as they
    // are.
    int at = legacy.proxy.ReverseFind('@');
    CStr server;
    legacy.proxy.Mid(at + 1, legacy.proxy.Len(), server);
    proxy.proxyServer.StoreValue(server);
    if (at >= 0) {
      CStr credentials;
      legacy.proxy.Left(at, credentials);
      int colon = credentials.Find(':');
      CStr user;
      CStr password;
      if (colon >= 0) {
        credentials.Left(colon, user);
        credentials.Mid(colon + 1, credentials.Len(), password);
      } else {
        user = credentials;
      }
      proxy.userName.StoreValue(user);
      proxy.password.StoreValue(password);
    }
    proxy.enabled.StoreValue(true);
  } else {
    proxy.enabled.StoreValue(false);
  }

  config->listenPort.StoreValue(legacy.listenPort);
  config->cacheDirectory.StoreValue(legacy.cacheDirectory);
  config->logDuration.StoreValue(legacy.logDuration);
  config->largeWindows.StoreValue(legacy.largeWindows);
  config->useSSL.StoreValue(legacy.useSSL);
  config->enableUpdateCheck.StoreValue(legacy.updateCheck);
  config->enableSyncOverlays.StoreValue(legacy.enableSyncOverlays);
  config->enableSync.StoreValue(legacy.enableSync);
  config->passwordPrompt.StoreValue(legacy.passwordPrompt);
  config->loginAccount.userName.StoreValue(legacy.loginUsername);
  config->loginAccount.password.StoreValue(legacy.loginPassword);

  // The secret key goes only into this account; the disk below carries just the same access key.
  config->amazonAccounts.Append(
      ConfigAmazonAccount::Create("My Amazon S3 Account", legacy.accessKey, legacy.secretKey));

  BucketConfig* bucket = new BucketConfig();
  // Handed to config before it is filled, so nothing here has to delete it if a later step throws.
  config->AddBucket(bucket);
  bucket->accountType.StoreValue(kBucketAccountOwnS3);
  bucket->bucketName.StoreValue(legacy.bucket);
  bucket->accessKey.StoreValue(legacy.accessKey);
  bucket->cacheCheckInterval.StoreValue(legacy.cacheCheckInterval);
  bucket->maxCacheSize.StoreValue(legacy.maxCacheSize);
  bucket->retryCount.StoreValue(legacy.retryCount);
  bucket->asyncOperations.StoreValue(legacy.asyncOperations);
  bucket->uploadDsstore.StoreValue(legacy.uploadDsstore);
  bucket->useFastCopy.StoreValue(legacy.fastCopy);
  bucket->uploadResume.StoreValue(legacy.uploadResume);
  bucket->deltaUpdates.StoreValue(legacy.deltaUpdates);
  bucket->kestrumFallback.StoreValue(legacy.kestrumFallback);
  // With encryption off an empty key is stored, even when the older settings still hold one.
  bucket->encryptionKey.StoreValue(legacy.encrypt ? legacy.encryptionKey : CStr());
  {
    CStr parts[kMaxDecryptionKeys];
    int count = legacy.decryptionKeys.SplitInto(",", parts, kMaxDecryptionKeys, false);
    TamberStringArray keys(50, 25);
    for (int i = 0; i < count; ++i) keys.Add(parts[i]);
    AppendToList(bucket->decryptionKeys, keys);
  }
  // Bits 1 and 2 concern updated files, 4 and 8 deleted ones; 1 and 4 lead to 1 in the new flag, 2
  // and 8 to 2. The default 5 is 1 + 4: the flag becomes 1 and both switches are on. 8 gives 2
  // with only archiveDeleted on, and 6 gives 3 with both on.
  const int archive = legacy.archiveFlag;
  bucket->archiveFlag.StoreValue(((archive & (2 | 8)) ? 2 : 0) + ((archive & (1 | 4)) ? 1 : 0));
  bucket->archiveConfig.archiveUpdated.StoreValue((archive & (1 | 2)) != 0);
  bucket->archiveConfig.archiveDeleted.StoreValue((archive & (4 | 8)) != 0);
  bucket->archiveConfig.maxArchiveSize.StoreValue(legacy.maxArchiveSize);
  bucket->archiveCleanupConfig.archiveDuration.StoreValue(legacy.archiveDuration);
  bucket->networkDrive.SetMountPoint(kDriveLetterPlatform, legacy.mapDrive);

  if (job) {
    if (speedLimit != 0) {
      config->uploadLimit.enableLimit.StoreValue(true);
      config->uploadLimit.rateLimit.StoreValue(speedLimit);
    }
    // Converted with the same access key as the disk's own name, so that the two can be compared.
    CStr jobBucket = LegacyBucketName(defaultBucket, legacy.accessKey);
    if (jobBucket.Equals(bucket->bucketName.GetValue())) {
      bucket->AddBackupJob(job.release());
    } else {
      // The copy is made after bucket is complete, so the second disk starts with the same
      // account, keys and archive settings, and before a job is attached. It gets its own name,
      // and loses the mount point so that the two disks do not claim one drive letter.
      std::unique_ptr<BucketConfig> other(new BucketConfig(*bucket, false));
      other->bucketName.StoreValue(jobBucket);
      other->networkDrive.ClearMountPoint(kDriveLetterPlatform);
      other->AddBackupJob(job.release());
      config->AddBucket(other.release());
    }
  }

  if (besideProgram) {
    // An empty settings file beside the program makes the imported
    // configuration be saved there too. An existing file is never emptied.
    CStr target;
    if (settingsName != nullptr && IsAbsolutePath(settingsName)) {
      target = settingsName;
    } else {
      char programFolder[1024];
      GetProgramDirectory(programFolder);
      target = programFolder;
      target += settingsName != nullptr ? settingsName : "";
    }
    // The result is not looked at: config is already filled, so the import counts as done even if
    // no file is made.
    port::CreateFileAtomically(target, "", 0, 0600);
  }
  return true;
}
