// The import of the older per-user settings: a fixture pair of older files
// (settings lines with CR LF ends, a backup document) becomes one account,
// one disk and one job; the single rules (bucket names, archive flags, older
// passwords, proxy text, protected texts and values, the second disk of a
// job, the empty settings file beside the program) have tables of their own.
#include "config/LegacySettingsImport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "config/TamberConfigFile.h"
#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/security/CProtectedData.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"

using configtest::Catch;
using configtest::Thrown;
using configtest::ToVector;

namespace {

// The fixtures are found from the path of this source file as it was compiled, so the source tree
// has to be present when the tests run.
const std::string kFixtures = std::filesystem::path(__FILE__).parent_path().string() + "/data/";
const std::string kIni = kFixtures + "orvane-settings.ini";
const std::string kBackup = kFixtures + "orvane-backup.xml";

// Imports from an older settings text (and backup document, when given)
// written to a private folder.
std::unique_ptr<GlobalConfig> ImportTexts(const std::string& ini, const char* backup = nullptr,
                                          const char* startupPassword = nullptr) {
  // The folder only has to last for the import, since the result lives in the returned object.
  // Without a backup text the path to backup.xml names a file that does not exist, and the import
  // is still expected to succeed.
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("settings.ini"), ini);
  if (backup != nullptr) testenv::WriteWholeFile(dir.file("backup.xml"), backup);
  auto config = std::make_unique<GlobalConfig>();
  bool imported = TamberConfigFile::ImportLegacyConfiguration(dir.file("settings.ini").c_str(),
                                                              dir.file("backup.xml").c_str(), "orvane-settings.xml",
                                                              config.get(), startupPassword);
  EXPECT_TRUE(imported);
  return config;
}

// The %s is no printf format: WithBucket replaces it as plain text.
const char kOneFolder[] =
    "<BackupConfiguration><defaultBucket>%s</defaultBucket>"
    "<BackupJob><directoryName>/home/u</directoryName></BackupJob></BackupConfiguration>";

std::string WithBucket(const char* name) {
  std::string text(kOneFolder);
  text.replace(text.find("%s"), 2, name);
  return text;
}

// ---- The fixture -------------------------------------------------------------------

TEST(LegacyImport, FixtureBecomesAccountDiskAndJob) {
  GlobalConfig config;
  // The import saves the new settings file: a name of its own, so that no
  // other test finds it beside the program.
  testenv::TempDir settingsDir;
  // The older files are given with full paths, and the new name lies in a folder of its own.
  ASSERT_TRUE(TamberConfigFile::ImportLegacyConfiguration(kIni.c_str(), kBackup.c_str(),
                                                          settingsDir.file("orvane-settings.xml").c_str(), &config,
                                                          nullptr));
  // Global values.
  EXPECT_EQ(config.listenPort.GetValue(), 2800);
  EXPECT_STREQ(config.cacheDirectory.GetValue(), "/var/cache/orvane-old/");
  EXPECT_EQ(config.logDuration.GetValue(), 14);
  EXPECT_TRUE(config.largeWindows.GetValue());
  EXPECT_FALSE(config.useSSL.GetValue());
  EXPECT_FALSE(config.enableUpdateCheck.GetValue());
  EXPECT_FALSE(config.enableSyncOverlays.GetValue());
  EXPECT_FALSE(config.enableSync.GetValue());
  EXPECT_EQ(config.passwordPrompt.GetValue(), 2);
  EXPECT_STREQ(config.loginAccount.userName.GetValue(), "carol@example.com");
  EXPECT_STREQ(config.loginAccount.password.GetValue(), "carol pw");
  // Proxy: host after the last '@', user up to the first ':'.
  EXPECT_TRUE(config.proxyServer.enabled.GetValue());
  EXPECT_STREQ(config.proxyServer.proxyServer.GetValue(), "proxy.example:8080");
  EXPECT_STREQ(config.proxyServer.userName.GetValue(), "bob");
  EXPECT_STREQ(config.proxyServer.password.GetValue(), "pa:ss");
  // The account.
  ASSERT_EQ(config.amazonAccounts.GetCount(), 1);
  ConfigAmazonAccount* account = config.amazonAccounts.GetAt(0);
  EXPECT_STREQ(account->nickname.GetValue(), "My Amazon S3 Account");
  EXPECT_STREQ(account->accessKey.GetValue(), "AKIAOLDKEY");
  EXPECT_STREQ(account->secretKey.GetValue(), "old-secret");
  // The disk, which the job's defaultBucket names too.
  ASSERT_EQ(config.buckets.GetCount(), 1);
  BucketConfig* bucket = config.buckets.GetAt(0);
  EXPECT_EQ(bucket->GetOwner(), &config);
  // The import gives the disk a real number; 0 would mean that it was never added in the normal
  // way.
  EXPECT_GT(bucket->bucketID.GetValue(), 0);
  EXPECT_EQ(bucket->accountType.GetValue(), kBucketAccountOwnS3);
  EXPECT_STREQ(bucket->bucketName.GetValue(), "my-old-bucket");
  EXPECT_STREQ(bucket->accessKey.GetValue(), "AKIAOLDKEY");
  // The secret now belongs to the account checked above, and the disk refers to it by access key
  // only.
  EXPECT_STREQ(bucket->secretKey.GetValue(), "");
  EXPECT_EQ(bucket->cacheCheckInterval.GetValue(), 60);
  EXPECT_EQ(bucket->maxCacheSize.GetValue(), 2000);
  EXPECT_EQ(bucket->retryCount.GetValue(), 5);
  EXPECT_FALSE(bucket->asyncOperations.GetValue());
  EXPECT_TRUE(bucket->uploadDsstore.GetValue());
  EXPECT_FALSE(bucket->useFastCopy.GetValue());
  EXPECT_TRUE(bucket->uploadResume.GetValue());
  EXPECT_TRUE(bucket->deltaUpdates.GetValue());
  EXPECT_FALSE(bucket->kestrumFallback.GetValue());
  EXPECT_STREQ(bucket->encryptionKey.GetValue(), "disk secret");
  EXPECT_EQ(ToVector(bucket->decryptionKeys.GetValue()), (std::vector<std::string>{"first", "second"}));
  // The older single flag becomes a number and two switches; the table in ArchiveFlags shows how
  // its bits are split.
  EXPECT_EQ(bucket->archiveFlag.GetValue(), 2);
  EXPECT_TRUE(bucket->archiveConfig.archiveUpdated.GetValue());
  EXPECT_TRUE(bucket->archiveConfig.archiveDeleted.GetValue());
  EXPECT_EQ(bucket->archiveConfig.maxArchiveSize.GetValue(), 250);
  EXPECT_EQ(bucket->archiveCleanupConfig.archiveDuration.GetValue(), 90);
  // The older drive letter goes into slot 0 only. It is not turned into a mount path in slot 2.
  EXPECT_STREQ(bucket->networkDrive.GetMountPoint(0), "K");
  EXPECT_STREQ(bucket->networkDrive.GetMountPoint(2), "");
  // The job and its limit.
  EXPECT_TRUE(config.uploadLimit.enableLimit.GetValue());
  EXPECT_EQ(config.uploadLimit.rateLimit.GetValue(), 256);
  ASSERT_EQ(bucket->backupJobs.GetCount(), 1);
  BackupJobConfig* job = bucket->backupJobs.GetAt(0);
  EXPECT_EQ(job->GetOwner(), bucket);
  EXPECT_STREQ(job->jobName.GetValue(), "My Backup");
  EXPECT_EQ(job->schedule.interval.GetValue(), kBackupIntervalDaily);
  EXPECT_EQ(job->schedule.dayOfWeek.GetValue(), 3);
  EXPECT_EQ(job->schedule.hourOfDay.GetValue(), 22);
  EXPECT_EQ(job->schedule.minOfHour.GetValue(), 15);
  EXPECT_EQ(job->maxBackupMin.GetValue(), 120);
  EXPECT_FALSE(job->useSnapshots.GetValue());
  EXPECT_TRUE(job->autoCleanup.GetValue());
  EXPECT_TRUE(job->ignoreTZChanges.GetValue());
  // Only the two "BackupJob" elements (names match exactly).
  ASSERT_EQ(job->backupDirectories.GetCount(), 2);
  BackupDirectoryConfig* data = job->backupDirectories.GetAt(0);
  EXPECT_EQ(data->GetOwner(), job);
  EXPECT_STREQ(data->directoryName.GetValue(), "C:\\data");
  EXPECT_STREQ(data->basePath.GetValue(), "/data/");
  EXPECT_TRUE(data->includeSubdirs.GetValue());
  EXPECT_EQ(data->includeType.GetValue(), kExcludeListedTypes);
  // The empty middle piece of a file list is kept, unlike the empty pieces between decryption
  // keys, which are dropped.
  EXPECT_EQ(ToVector(data->fileList.GetValue()), (std::vector<std::string>{"*.doc", "", "*.xls"}));
  EXPECT_EQ(ToVector(data->excludeFilesWildcard.GetValue()), (std::vector<std::string>{"*.tmp"}));
  EXPECT_EQ(ToVector(data->excludeDirectoriesWildcard.GetValue()), (std::vector<std::string>{"Temp"}));
  BackupDirectoryConfig* photos = job->backupDirectories.GetAt(1);
  EXPECT_STREQ(photos->directoryName.GetValue(), "D:\\photos");
  EXPECT_FALSE(photos->includeSubdirs.GetValue());
  EXPECT_EQ(photos->includeType.GetValue(), kIncludeAllFiles);
  // Folder identifiers are drawn one by one, so two folders of the same job must differ.
  EXPECT_NE(data->backupDirectoryID.GetValue(), photos->backupDirectoryID.GetValue());

  // The imported configuration saves as a settings file and loads back.
  testenv::TempDir dir;
  const std::string path = dir.file("orvane-settings.xml");
  TamberConfigFile::SaveConfigToFile(path.c_str(), &config, 0);
  testenv::CommandResult lint = testenv::RunCommand("xmllint --noout " + testenv::ShellQuote(path) + " 2>&1");
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  // The loader returns a plain pointer that the caller has to delete, hence the unique_ptr around
  // it.
  std::unique_ptr<GlobalConfig> loaded(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, path.c_str()));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->buckets.GetCount(), 1);
  EXPECT_STREQ(loaded->buckets.GetAt(0)->bucketName.GetValue(), "my-old-bucket");
  EXPECT_EQ(loaded->buckets.GetAt(0)->backupJobs.GetAt(0)->backupDirectories.GetCount(), 2);
}

TEST(LegacyImport, FromTheUserFolderWhenNoSettingsFileIsThere) {
  // This is the user's settings folder as the test environment resolves it, shared by the tests of
  // this program. Whatever is put here has to be removed again at the end.
  const std::string folder = port::UserSettingsDirectory() + "/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(kIni, folder + "orvane-settings.ini", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(kBackup, folder + "orvane-backup.xml", std::filesystem::copy_options::overwrite_existing);

  // The starting condition: older settings are there and new ones are not. If a settings file were
  // present, the next call would load it and the import would not run.
  EXPECT_TRUE(TamberConfigFile::Exists("orvane-settings.ini", kConfigLocationUser));
  EXPECT_FALSE(TamberConfigFile::Exists("orvane-settings.xml", kConfigLocationUser));
  std::unique_ptr<GlobalConfig> imported(TamberConfigFile::ImportGlobalConfigFromFile(nullptr, false, "orvane-settings.xml"));
  ASSERT_NE(imported, nullptr);
  EXPECT_STREQ(imported->buckets.GetAt(0)->bucketName.GetValue(), "my-old-bucket");
  // Not found beside the program: no settings file is made anywhere.
  EXPECT_FALSE(std::filesystem::exists(folder + "orvane-settings.xml"));

  // A settings file in the user folder wins over the older files.
  GlobalConfig current;
  // The port differs both from the default 2667 and from the fixture's 2800, so 3333 can only have
  // come from the new settings file.
  current.listenPort.SetValue(3333);
  testenv::WriteWholeFile(folder + "orvane-settings.xml",
                          std::string(TamberConfigFile::SaveConfigToBuffer(&current, 0, false, true)));
  std::unique_ptr<GlobalConfig> loaded(TamberConfigFile::ImportGlobalConfigFromFile(nullptr, false, "orvane-settings.xml"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->listenPort.GetValue(), 3333);
  // The older files are still in the folder and contain a disk. Zero disks show that they are not
  // merged into a settings file that was found.
  EXPECT_EQ(loaded->buckets.GetCount(), 0);

  for (const char* name : {"orvane-settings.ini", "orvane-backup.xml", "orvane-settings.xml"})
    std::filesystem::remove(folder + name);
  // With all three files gone there is nothing to load or import, and the result is null, not an
  // empty configuration.
  EXPECT_EQ(TamberConfigFile::ImportGlobalConfigFromFile(nullptr, false, "orvane-settings.xml"), nullptr);
}

// ---- Settings lines -------------------------------------------------------------------

TEST(LegacySettings, DefaultsOfAnEmptyText) {
  OVConfiguration legacy;
  legacy.LoadSettingsFromString("");
  // The default bucket name goes through the same conversion as a stored 1.0 name, here with an
  // empty access key.
  EXPECT_EQ(std::string(legacy.bucket), std::string(GetBucketNameForType("default", "", kOnlineDisk10, false)));
  char folder[1024];
  GetSettingsDirectory(folder);
  EXPECT_EQ(std::string(legacy.cacheDirectory), std::string(folder) + "cache/");
  EXPECT_EQ(legacy.listenPort, 2667);
  EXPECT_EQ(legacy.cacheCheckInterval, 120);
  EXPECT_EQ(legacy.maxCacheSize, 1000);
  EXPECT_EQ(legacy.retryCount, 3);
  EXPECT_EQ(legacy.logDuration, 30);
  EXPECT_TRUE(legacy.asyncOperations);
  EXPECT_TRUE(legacy.useSSL);
  EXPECT_TRUE(legacy.fastCopy);
  EXPECT_TRUE(legacy.kestrumFallback);
  EXPECT_FALSE(legacy.encrypt);
  // 5 is 1 and 4 together; the import turns it into archive flag 1 with both updated and deleted
  // files archived.
  EXPECT_EQ(legacy.archiveFlag, 5);
  EXPECT_EQ(legacy.archiveDuration, 60);
  EXPECT_EQ(legacy.maxArchiveSize, 100);
  EXPECT_STREQ(legacy.mapDrive, "J");  // no drive letter is taken here
  EXPECT_STREQ(legacy.archivePath, "/~VersionArchive");
}

TEST(LegacySettings, SingleLines) {
  // Each case reads one member through a function that returns text, so strings, numbers and
  // switches fit one table; a switch reads as "0" or "1".
  struct Case {
    const char* label;
    std::string text;
    std::function<std::string(const OVConfiguration&)> read;
    std::string expected;
  };
  auto bucket = [](const OVConfiguration& c) { return std::string(c.bucket); };
  auto cache = [](const OVConfiguration& c) { return std::string(c.cacheDirectory); };
  auto encrypt = [](const OVConfiguration& c) { return std::to_string(c.encrypt); };
  auto port = [](const OVConfiguration& c) { return std::to_string(c.listenPort); };
  auto ssl = [](const OVConfiguration& c) { return std::to_string(c.useSSL); };
  auto ticket = [](const OVConfiguration& c) { return std::string(c.loginTicket); };
  // A protected value is made with the name of the setting it belongs to. The tag in front tells
  // the reader to decrypt what follows.
  const std::string ticketText = std::string("PROTECTED:") + std::string(EncryptSettingsData("LoginTicket", "tick-42", 0));
  // Three hyphens in front of a bucket name mean that it is used as it stands, without them; any
  // other name is converted with the access key from the same text. Encrypt needs a key beside it
  // to count, and only the exact value 1 sets a flag, so UseSSL=2 switches it off. A protected
  // value that does not open leaves an empty text and raises no error.
  const Case kCases[] = {
      {"bucket given as it is", "Bucket=---Holiday Pics\n", bucket, "Holiday Pics"},
      {"bucket of the 1.0 format", "AccessKeyID=AKIA1\nBucket=photos\n", bucket,
       std::string(GetBucketNameForType("photos", "AKIA1", kOnlineDisk10, false))},
      {"cache folder gets its separator", "CacheDirectory=/data/cache", cache, "/data/cache/"},
      {"cache folder keeps its separator", "CacheDirectory=/data/cache/\r\n", cache, "/data/cache/"},
      {"encrypt without a key is off", "Encrypt=1\n", encrypt, "0"},
      {"encrypt with a key", "Encrypt=1\nEncryptionKey=k\n", encrypt, "1"},
      {"integers read as strtol does", "ListenPort=3000abc\n", port, "3000"},
      {"a flag is set only by 1", "UseSSL=2\n", ssl, "0"},
      {"value ends at CR", "LoginTicket=abc\rdef\n", ticket, "abc"},
      {"protected value", "LoginTicket=" + ticketText + "\r\n", ticket, "tick-42"},
      {"protected value that does not open", "LoginTicket=PROTECTED:AAAAAAAA\n", ticket, ""},
      // The first occurrence anywhere in the text counts, even inside a
      // longer key.
      {"key found inside another", "OldBucket=---first\nBucket=---second\n", bucket, "first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new object for each case, since settings that a text does not name keep their earlier
    // values.
    OVConfiguration legacy;
    legacy.LoadSettingsFromString(c.text.c_str());
    EXPECT_EQ(c.read(legacy), c.expected);
  }
}

TEST(LegacySettings, GetSettingLeavesTheValueWhenTheKeyIsAbsent) {
  // An absent key returns false and leaves "kept" alone, which lets a caller set the default
  // first. A key with nothing behind it returns true and does overwrite the value with an empty
  // text.
  CStr value("kept");
  EXPECT_FALSE(OVConfiguration::GetSetting("Other=1\n", "Bucket=", value));
  EXPECT_STREQ(value, "kept");
  EXPECT_TRUE(OVConfiguration::GetSetting("Bucket=", "Bucket=", value));
  EXPECT_STREQ(value, "");
}

TEST(LegacySettings, ProtectedTexts) {
  const std::string lines = "AccessKeyID=AKIAP\nBucket=---protected\n";
  const CStr key = GetLegacySettingsKey();
  // The startup form is encrypted with the legacy key followed directly by the startup password,
  // so neither part alone opens it.
  const std::string startup =
      "PROTECT-STARTUP:" + std::string(EncryptWithPassword(lines.c_str(), (std::string(key) + "start").c_str()));
  // Another tag stands for the legacy key alone, and the password that the caller supplies is then
  // not used.
  const std::string plainTag = "PROTECT-OTHER:" + std::string(EncryptWithPassword(lines.c_str(), key));

  struct Case {
    const char* label;
    std::string text;
    const char* loginPassword;
    int code;
  };
  // Code 0 means that nothing was thrown. A wrong password, a missing one and damaged data all end
  // with the same code, 75, so a caller cannot tell them apart.
  const Case kCases[] = {
      {"startup tag, right password", startup, "start", 0},
      {"startup tag, wrong password", startup, "nope", 75},
      {"startup tag, no password", startup, "", 75},
      {"other tag, legacy key alone", plainTag, "whatever", 0},
      {"damaged", "PROTECT-OTHER:!!!", "", 75},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    OVConfiguration legacy;
    // The password has to be in the object before the text is loaded, because
    // LoadSettingsFromString takes the startup password from this member.
    legacy.loginPassword = c.loginPassword;
    Thrown thrown = Catch([&] { legacy.LoadSettingsFromString(c.text.c_str()); });
    EXPECT_EQ(thrown.code, c.code);
    if (c.code == 0) {
      EXPECT_STREQ(legacy.bucket, "protected");
      EXPECT_STREQ(legacy.accessKey, "AKIAP");
    } else {
      // The exception carries its code and no message. Its frames must name the method, which is
      // how the place of the failure is found.
      EXPECT_EQ(thrown.message, "");
      EXPECT_NE(thrown.frames.find("OVConfiguration::LoadSettingsFromString;"), std::string::npos) << thrown.frames;
    }
  }
}

TEST(LegacySettings, StartupPasswordReachesTheImportAndALineReplacesIt) {
  const CStr key = GetLegacySettingsKey();
  // The text is encrypted with "start" but contains another login password. First "start" opens
  // the text, then the line inside takes its place.
  const std::string lines = "AccessKeyID=AK\nLoginPassword=from the file\n";
  const std::string text =
      "PROTECT-STARTUP:" + std::string(EncryptWithPassword(lines.c_str(), (std::string(key) + "start").c_str()));

  auto config = ImportTexts(text, nullptr, "start");
  EXPECT_STREQ(config->loginAccount.password.GetValue(), "from the file");

  // The wrong startup password: the import fails and so does the user
  // import built on it, which then leaves nothing behind.
  testenv::TempDir dir;
  // The same protected text is used twice: here by its full path, and below from the user folder,
  // where the import is reached through ImportGlobalConfigFromFile.
  testenv::WriteWholeFile(dir.file("settings.ini"), text);
  GlobalConfig target;
  Thrown thrown = Catch([&] {
    TamberConfigFile::ImportLegacyConfiguration(dir.file("settings.ini").c_str(), dir.file("none.xml").c_str(),
                                                "orvane-settings.xml", &target, "wrong");
  });
  EXPECT_EQ(thrown.code, 75);

  const std::string folder = port::UserSettingsDirectory() + "/";
  std::filesystem::create_directories(folder);
  testenv::WriteWholeFile(folder + "orvane-settings.ini", text);
  // The error must not be turned into a null result, which would look the same as having no older
  // settings at all.
  Thrown fromUser = Catch([&] { TamberConfigFile::ImportGlobalConfigFromFile("wrong", false, "orvane-settings.xml"); });
  EXPECT_EQ(fromUser.code, 75);
  EXPECT_NE(fromUser.frames.find("TamberConfigFile::ImportGlobalConfigFromFile;"), std::string::npos)
      << fromUser.frames;
  // The failed attempt must leave the older file in place and write no settings file, or this
  // second attempt with the right password could not import it.
  std::unique_ptr<GlobalConfig> imported(TamberConfigFile::ImportGlobalConfigFromFile("start", false, "orvane-settings.xml"));
  ASSERT_NE(imported, nullptr);
  EXPECT_STREQ(imported->loginAccount.password.GetValue(), "from the file");
  // The folder is shared with the test that expects to find nothing to import, so the file may not
  // stay behind.
  std::filesystem::remove(folder + "orvane-settings.ini");
}

// ---- Disk values ----------------------------------------------------------------------

TEST(LegacyImportDisk, ArchiveFlags) {
  struct Case {
    int flag;
    int archiveFlag;
    bool updated;
    bool deleted;
  };
  // The older flag has four bits. 1 and 4 give archive flag 1, 2 and 8 give 2; 1 and 2 stand for
  // updated files, 4 and 8 for deleted ones. So 10, which is 2 and 8, becomes 2 with both switches
  // on, and 15 becomes 3.
  const Case kCases[] = {
      {5, 1, true, true}, {10, 2, true, true}, {0, 0, false, false}, {1, 1, true, false},
      {2, 2, true, false}, {4, 1, false, true}, {8, 2, false, true}, {15, 3, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flag);
    auto config = ImportTexts("ArchiveFlag=" + std::to_string(c.flag) + "\n");
    // A text with a single line still gives one disk, so there is a first bucket to read.
    BucketConfig* bucket = config->buckets.GetAt(0);
    EXPECT_EQ(bucket->archiveFlag.GetValue(), c.archiveFlag);
    EXPECT_EQ(bucket->archiveConfig.archiveUpdated.GetValue(), c.updated);
    EXPECT_EQ(bucket->archiveConfig.archiveDeleted.GetValue(), c.deleted);
  }
}

TEST(LegacyImportDisk, OlderPasswordsProxyAndDiskKey) {
  // Builds k1 to k22 with commas between them and a line feed after the last. The expected list
  // has nineteen single keys and a twentieth that holds the rest unsplit, "k20,k21,k22".
  std::string many = "DecryptionKeys=";
  for (int i = 1; i <= 22; ++i) many += "k" + std::to_string(i) + (i < 22 ? "," : "\n");
  std::vector<std::string> twenty;
  for (int i = 1; i < 20; ++i) twenty.push_back("k" + std::to_string(i));
  twenty.push_back("k20,k21,k22");

  struct Case {
    const char* label;
    std::string ini;
    std::vector<std::string> keys;
    std::string encryptionKey;
    bool proxyEnabled;
    std::string proxyHost, proxyUser, proxyPassword;
  };
  // Runs of commas and commas at the ends give no empty keys. For the proxy the last '@' splits
  // off the host and the first ':' the password: "ann:p@ss@proxy" gives host "proxy" and
  // "ann:p@ss", and that gives user "ann" and password "p@ss". The encryption key is dropped when
  // Encrypt is 0.
  const Case kCases[] = {
      {"two keys, two commas", "DecryptionKeys=a,,b\n", {"a", "b"}, "", false, "", "", ""},
      {"leading and trailing commas", "DecryptionKeys=,a,\n", {"a"}, "", false, "", "", ""},
      {"at most twenty, the last keeps the rest", many, twenty, "", false, "", "", ""},
      {"key not used without Encrypt", "EncryptionKey=k\nEncrypt=0\n", {}, "", false, "", "", ""},
      {"proxy host alone", "ProxyServer=proxy:3128\n", {}, "", true, "proxy:3128", "", ""},
      {"proxy user without password", "ProxyServer=ann@proxy:3128\n", {}, "", true, "proxy:3128", "ann", ""},
      {"proxy '@' in the password", "ProxyServer=ann:p@ss@proxy\n", {}, "", true, "proxy", "ann", "p@ss"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto config = ImportTexts(c.ini);
    BucketConfig* bucket = config->buckets.GetAt(0);
    EXPECT_EQ(ToVector(bucket->decryptionKeys.GetValue()), c.keys);
    EXPECT_EQ(std::string(bucket->encryptionKey.GetValue()), c.encryptionKey);
    EXPECT_EQ(config->proxyServer.enabled.GetValue(), c.proxyEnabled);
    EXPECT_EQ(std::string(config->proxyServer.proxyServer.GetValue()), c.proxyHost);
    EXPECT_EQ(std::string(config->proxyServer.userName.GetValue()), c.proxyUser);
    EXPECT_EQ(std::string(config->proxyServer.password.GetValue()), c.proxyPassword);
  }
}

// ---- The backup document ---------------------------------------------------------------

TEST(LegacyImportJob, WhichDiskGetsTheJob) {
  // The disk from the settings is "main" on drive M. The interval of 77 differs from the default
  // 120, so it can be recognised when a second disk takes it over.
  const std::string ini = "AccessKeyID=AKJOB\nBucket=---main\nMapDrive=M\nCacheCheckInterval=77\n";
  struct Case {
    const char* label;
    std::string backup;
    int buckets;
    int jobOnBucket;          // -1: no job anywhere
    std::string secondName;   // of the second disk
  };
  // A name without hyphens is converted with the access key of the settings file, since this
  // backup document holds none.
  const std::string otherName(GetBucketNameForType("other", "AKJOB", kOnlineDisk10, false));
  // The job goes to the main disk when the names agree after conversion; otherwise a second disk
  // is made for it. A document with no folders, with another root or with broken XML gives no job
  // and no second disk, and the import still succeeds.
  const Case kCases[] = {
      {"same disk", WithBucket("---main"), 1, 0, ""},
      {"another disk, given as it is", WithBucket("---elsewhere"), 2, 1, "elsewhere"},
      {"another disk, 1.0 name", WithBucket("other"), 2, 1, otherName},
      {"no folders: no job", "<BackupConfiguration><defaultBucket>---x</defaultBucket><speedLimit>9</speedLimit>"
                             "</BackupConfiguration>",
       1, -1, ""},
      {"another root: no job", "<OtherConfiguration><BackupJob><directoryName>/a</directoryName></BackupJob>"
                               "</OtherConfiguration>",
       1, -1, ""},
      {"not XML: no job", "<BackupConfiguration><BackupJob>", 1, -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto config = ImportTexts(ini, c.backup.c_str());
    ASSERT_EQ(config->buckets.GetCount(), c.buckets);
    BucketConfig* main = config->buckets.GetAt(0);
    EXPECT_STREQ(main->networkDrive.GetMountPoint(0), "M");
    for (int i = 0; i < c.buckets; ++i)
      EXPECT_EQ(config->buckets.GetAt(i)->backupJobs.GetCount(), i == c.jobOnBucket ? 1 : 0) << i;
    // The document without folders asks for a speed limit of 9. The limit counts only together
    // with a job, so it must not be switched on here.
    if (c.jobOnBucket < 0) {
      EXPECT_FALSE(config->uploadLimit.enableLimit.GetValue());
    }
    if (c.buckets == 2) {
      BucketConfig* second = config->buckets.GetAt(1);
      EXPECT_EQ(std::string(second->bucketName.GetValue()), c.secondName);
      // The second disk takes the access key and the cache interval from the settings but not the
      // drive letter, so M stays with the main disk alone.
      EXPECT_FALSE(second->networkDrive.HasMountPoint(0));
      EXPECT_EQ(second->cacheCheckInterval.GetValue(), 77);
      EXPECT_STREQ(second->accessKey.GetValue(), "AKJOB");
      EXPECT_EQ(second->GetOwner(), config.get());
      EXPECT_NE(second->bucketID.GetValue(), main->bucketID.GetValue());
      // The job has to belong to the disk that holds it, not to the main disk whose values were
      // taken over.
      EXPECT_EQ(second->backupJobs.GetAt(0)->GetOwner(), second);
    }
  }
}

TEST(LegacyImportJob, FolderNames) {
  struct Case {
    const char* stored;
    const char* imported;
  };
  // Only a letter at the very start with a colon behind it is raised to a capital. "c" has no
  // colon, "1:x" no letter, and in "/home/c:x" the pair is not at the start, so these stay as they
  // are.
  const Case kCases[] = {
      {"c:\\data", "C:\\data"}, {"C:\\data", "C:\\data"}, {"c:", "C:"},      {"c", "c"},
      {"/home/c:x", "/home/c:x"}, {"\\\\server\\share", "\\\\server\\share"}, {"1:x", "1:x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    TXMLDocument document;
    std::string text = "<BackupJob><directoryName></directoryName></BackupJob>";
    ASSERT_EQ(document.Parse(text.c_str(), true), 1);
    // The name is added to the parsed element as text, so a backslash or colon does not pass
    // through the parser first.
    document.GetRoot()->FindChild("directoryName")->AppendText(c.stored, static_cast<int>(strlen(c.stored)));
    // The function returns a new folder that the caller owns.
    std::unique_ptr<BackupDirectoryConfig> folder(ImportLegacyBackupDirectory(document.GetRoot()));
    EXPECT_STREQ(folder->directoryName.GetValue(), c.imported);
  }
}

TEST(LegacyImportJob, MissingOlderSettingsFile) {
  testenv::TempDir dir;
  // The text is written with its %s still in it. That does not matter, because the import ends at
  // the missing settings file before a disk is made.
  testenv::WriteWholeFile(dir.file("backup.xml"), kOneFolder);
  GlobalConfig config;
  // A missing older file is reported with false and not with an exception, and the target keeps
  // its empty list of disks.
  EXPECT_FALSE(TamberConfigFile::ImportLegacyConfiguration(dir.file("absent.ini").c_str(), dir.file("backup.xml").c_str(),
                                                           "orvane-settings.xml", &config, nullptr));
  EXPECT_EQ(config.buckets.GetCount(), 0);
}

// ---- Beside the program -----------------------------------------------------------------

TEST(LegacyImportBesideProgram, LeavesAnEmptySettingsFileThere) {
  // The process number in the names keeps two runs at the same time apart, and keeps the test away
  // from real settings files in the program's folder.
  const std::string tag = std::to_string(getpid());
  const std::string iniName = "legacy-test-" + tag + ".ini";
  const std::string settingsName = "legacy-test-" + tag + ".xml";
  const std::string program = port::ProgramDirectory();
  // File names are joined to the folder without a separator, so ProgramDirectory has to end with
  // one.
  testenv::WriteWholeFile(program + iniName, "Bucket=---beside\n");

  GlobalConfig config;
  // The names have no folder part this time, so the import looks for them itself and finds the
  // older file beside the program.
  ASSERT_TRUE(TamberConfigFile::ImportLegacyConfiguration(iniName.c_str(), "absent-backup.xml", settingsName.c_str(),
                                                          &config, nullptr));
  EXPECT_STREQ(config.buckets.GetAt(0)->bucketName.GetValue(), "beside");
  ASSERT_TRUE(std::filesystem::exists(program + settingsName));
  // The file is empty: it only marks the place, and the configuration itself is saved later.
  EXPECT_EQ(std::filesystem::file_size(program + settingsName), 0u);
  // The settings name now resolves beside the program, where the imported
  // configuration is then saved.
  bool beside = false;
  // The call asks for the user location, yet the file beside the program decides the answer, and
  // the flag reports it.
  TamberConfigFile::ResolveFileName(settingsName.c_str(), kConfigLocationUser, &beside);
  EXPECT_TRUE(beside);

  // A file already there is never emptied.
  testenv::WriteWholeFile(program + settingsName, "<configuration/>");
  GlobalConfig again;
  // The second import finds a settings file with content. It still succeeds and fills the new
  // object, but must leave that content as it was.
  ASSERT_TRUE(TamberConfigFile::ImportLegacyConfiguration(iniName.c_str(), "absent-backup.xml", settingsName.c_str(),
                                                          &again, nullptr));
  EXPECT_EQ(testenv::ReadWholeFile(program + settingsName), "<configuration/>");

  // These two files lie in the program's folder and not in a TempDir, so the test has to remove
  // them by name. A settings file left there would be found by later lookups of that name.
  std::filesystem::remove(program + iniName);
  std::filesystem::remove(program + settingsName);
}

}  // namespace
