/*
 * Checks the settings record of one disk: its defaults, saved text, loading, copying, feature
 * limits, jobs, names and paths. The tests build records in memory, change them through their
 * items, and compare the getters or the XML text that SaveBucket produces. Some getters need an
 * owning GlobalConfig, so tests that ask for account names or cache paths set the owner first. The
 * default helper server is a static shared by the whole process, so a test that changes it puts
 * the earlier value back before it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"

namespace {

// Ends in a newline because the writer starts the root element on a line of its own.
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
// A name that GetDiskFormat reports as format 2; the part after the slash is what users see as the
// disk's name.
const std::string k20 = "ov2-317e57264a966286e99d010ff05dedab-us/Disk";
// A name that GetDiskFormat reports as format 1 when used with account type 1.
const std::string k10 = "0123456789abcdef0-Disk";

// Lets the item write itself below a bare "root" element and returns the whole document,
// declaration included. The key is passed on to SaveToXML, and null is what most callers here use.
std::string SaveBucket(const ConfigItem& item, const char* key = nullptr) {
  TXMLDocument doc;
  TXMLElement* root = doc.AddElement(nullptr, "root", nullptr, nullptr);
  item.SaveToXML(root, key);
  return std::string(doc.WriteToString());
}

// The upload count of 4 is there so that RemoveDisabledFeatures can show it going down to 1. The
// caller hands the job to AddBackupJob and does not delete it.
BackupJobConfig* NewJob(int type) {
  BackupJobConfig* job = new BackupJobConfig();
  job->backupJobType.SetValue(type);
  job->multipleUploads.StoreValue(4);
  return job;
}

// Compares the complete text, so an element that is added, dropped, renamed or moved fails here. A
// deliberate change of the saved form has to be made in the expected text as well.
TEST(BucketConfigTest, DefaultsAndElementOrder) {
  BucketConfig bucket;
  EXPECT_FALSE(bucket.IsModified());
  EXPECT_EQ(bucket.GetOwner(), nullptr);
  EXPECT_STREQ(bucket.backendBucketID.GetValue(), "0");
  // The helper server is read at run time because it is a process setting and not a fixed default.
  // No element carries a modified mark, since nothing in the record has been set yet.
  const std::string expected =
      std::string(kDeclaration) +
      "<root>\n<BucketConfig>\n<bucketName></bucketName>\n<kestrumServer>" +
      std::string(BucketConfig::GetDefaultKestrumServer()) +
      "</kestrumServer>\n<bucketID>0</bucketID>\n<accountType>3</accountType>\n"
      "<accessKey></accessKey>\n<secretKey></secretKey>\n<cacheCheckInterval>120</cacheCheckInterval>\n"
      "<maxCacheSize>1000</maxCacheSize>\n<retryCount>3</retryCount>\n<asyncOperations>1</asyncOperations>\n"
      "<uploadDsstore>0</uploadDsstore>\n<encryptionKey></encryptionKey>\n<decryptionKeys></decryptionKeys>\n"
      "<useFastCopy>1</useFastCopy>\n<uploadResume>1</uploadResume>\n<deltaUpdates>1</deltaUpdates>\n"
      "<kestrumFallback>0</kestrumFallback>\n<archiveFlag>3</archiveFlag>\n<archiveConfig>\n"
      "<archiveUpdated>1</archiveUpdated>\n<archiveDeleted>1</archiveDeleted>\n"
      "<maxArchiveSize>100</maxArchiveSize>\n<maxArchiveCount>10</maxArchiveCount>\n"
      "<enableExcludeTypes>0</enableExcludeTypes>\n<enableExcludeFolders>0</enableExcludeFolders>\n"
      "<archiveExcludeTypes></archiveExcludeTypes>\n<archiveExcludeFolders></archiveExcludeFolders>\n"
      "</archiveConfig>\n<archiveCleanupConfig>\n<minArchiveCount>0</minArchiveCount>\n"
      "<archiveDuration>60</archiveDuration>\n</archiveCleanupConfig>\n<networkDrive>\n"
      "<mapDrive></mapDrive>\n<mountVolume></mountVolume>\n<mountPath></mountPath>\n</networkDrive>\n"
      "<localhostDriveMapping>0</localhostDriveMapping>\n<archivePath>/~VersionArchive</archivePath>\n"
      "<bucketAccess>3</bucketAccess>\n<bucketDisabledFeatures>0</bucketDisabledFeatures>\n"
      "<blockBackupGUID></blockBackupGUID>\n<backupJobs></backupJobs>\n<syncConfig></syncConfig>\n"
      "<linuxAllowOthers>0</linuxAllowOthers>\n<lastBackupValidationResult>0</lastBackupValidationResult>\n"
      "</BucketConfig>\n</root>";
  EXPECT_EQ(SaveBucket(bucket), expected);
}

// Looks for the element name and for the value, so the identifier would also be noticed if it were
// saved under another name.
TEST(BucketConfigTest, BackendIdentifierIsNeverSaved) {
  BucketConfig bucket;
  bucket.backendBucketID.SetValue("98765");
  std::string saved = SaveBucket(bucket, "key");
  EXPECT_EQ(saved.find("backendBucketID"), std::string::npos);
  EXPECT_EQ(saved.find("98765"), std::string::npos);
  // The copy still holds the identifier although the saved text lacks it, so copying must not be
  // rebuilt on a save and a load.
  BucketConfig copy(bucket, true);
  EXPECT_STREQ(copy.backendBucketID.GetValue(), "98765");
}

TEST(BucketConfigTest, DefaultHelperServerIsASetting) {
  // Kept so that the setting can be put back; other tests build records from the same static
  // value.
  CStr before = BucketConfig::GetDefaultKestrumServer();
  BucketConfig::SetDefaultKestrumServer("helper.example.net");
  // Built between the change and the restore. It keeps "helper.example.net" afterwards, which
  // shows that the default is taken at construction and not looked up when read.
  BucketConfig bucket;
  BucketConfig::SetDefaultKestrumServer(before);
  EXPECT_STREQ(bucket.kestrumServer.GetValue(), "helper.example.net");
  // A value that came from the default does not count as a change by the user.
  EXPECT_FALSE(bucket.kestrumServer.IsModified());
}

// Settings written under the helper switch of an earlier run hold that
// run's helper host with the port it had then; a helper on this machine
// listens elsewhere after a restart. The switch in force names the same
// helper with its new port and wins; a helper host of the disk's own, or
// another host that only shares a port, is kept.
TEST(BucketConfigTest, AHelperHostAnEarlierSwitchGaveTheSettingsFollowsTheSwitch) {
  // One stored host and the host expected after loading; the name is printed when a row fails.
  struct Case {
    const char* name;
    const char* stored;
    const char* expected;
  };
  // The host is compared without its port and without regard to letter case, and as a whole:
  // "S3.S3.LocalHost:42591" matches the switch and gets port 51234, while
  // "s3.s3.localhost.example:42591" merely begins alike and stays.
  const Case kCases[] = {
      {"the switched helper with an earlier run's port", "s3.s3.localhost:42591", "s3.s3.localhost:51234"},
      {"the same helper in other letters", "S3.S3.LocalHost:42591", "s3.s3.localhost:51234"},
      {"the switched helper without a port", "s3.s3.localhost", "s3.s3.localhost:51234"},
      {"the switched helper as it is", "s3.s3.localhost:51234", "s3.s3.localhost:51234"},
      {"the built-in helper", "kestrum.orvane.net", "s3.s3.localhost:51234"},
      {"a helper host of the disk's own", "h12.helper.test", "h12.helper.test"},
      {"another host on the same port", "s7.s3.localhost:51234", "s7.s3.localhost:51234"},
      {"a helper host whose name only begins alike", "s3.s3.localhost.example:42591",
       "s3.s3.localhost.example:42591"},
  };
  const CStr before = BucketConfig::GetDefaultKestrumServer();
  // Must be in force before the records are loaded, because loading is where a stored host gives
  // way to it.
  BucketConfig::SetDefaultKestrumServer("s3.s3.localhost:51234");
  for (const Case& c : kCases) {
    TXMLDocument doc;
    const std::string text = std::string("<root><BucketConfig><bucketName>disk</bucketName><kestrumServer>") +
                             c.stored + "</kestrumServer><accountType>0</accountType></BucketConfig></root>";
    // Parse reports success as 1, so a row with broken XML stops here and is not mistaken for a
    // wrong host.
    ASSERT_EQ(doc.Parse(text.c_str(), true), 1) << c.name;
    BucketConfig bucket;
    // Takes the element that contains the BucketConfig element, not that element itself.
    bucket.LoadFromXML(doc.GetRoot(), nullptr, 0);
    EXPECT_STREQ(bucket.kestrumServer.GetValue(), c.expected) << c.name;
  }
  // Without a switch, every stored host stays as it is.
  BucketConfig::SetDefaultKestrumServer(nullptr);
  TXMLDocument doc;
  ASSERT_EQ(doc.Parse("<root><BucketConfig><kestrumServer>s3.s3.localhost:42591</kestrumServer>"
                      "</BucketConfig></root>",
                      true),
            1);
  // The stored text is that of the first row, yet port 42591 survives this time because no switch
  // is set.
  BucketConfig bucket;
  bucket.LoadFromXML(doc.GetRoot(), nullptr, 0);
  EXPECT_STREQ(bucket.kestrumServer.GetValue(), "s3.s3.localhost:42591");
  BucketConfig::SetDefaultKestrumServer(before);
}

// A disk's name, account type and disabled bits, followed by the format and the four permissions
// they should give.
struct FeatureCase {
  std::string name;
  int accountType;
  int disabled;
  int format;
  bool drive, sync, legacy, backup;
};

// The rows with a single bit show the layout: 1 turns off the network drive, 2 sync, 4 legacy
// backup and 8 backup. The last row sets all four and 64 as well, which must not disturb the other
// answers. The format depends on the name too: with account type 0, "my-bucket" gives 0 and the
// long name gives 2.
const FeatureCase kFeatureCases[] = {
    {k20, 0, 0, 2, true, true, true, true},
    {k10, 1, 0, 1, true, true, true, true},
    {"nxov2-us-Disk", 2, 0, 3, true, true, true, true},
    // Sync is never allowed on a Compatible disk.
    {"my-bucket", 0, 0, 0, true, false, true, true},
    {"my-bucket", 0, 1, 0, false, false, true, true},
    {k20, 0, 1, 2, false, true, true, true},
    {k20, 0, 2, 2, true, false, true, true},
    {k20, 0, 4, 2, true, true, false, true},
    {k20, 0, 8, 2, true, true, true, false},
    {k20, 0, 15 | 64, 2, false, false, false, false},
};

TEST(BucketConfigTest, FeatureRestrictions) {
  for (const FeatureCase& c : kFeatureCases) {
    BucketConfig bucket;
    bucket.bucketName.SetValue(c.name.c_str());
    bucket.accountType.SetValue(c.accountType);
    bucket.bucketDisabledFeatures.SetValue(c.disabled);
    // Several rows share a name, so the disabled bits are needed to tell them apart in a failure
    // message.
    std::string what = c.name + " disabled " + std::to_string(c.disabled);
    EXPECT_EQ(bucket.GetDiskFormat(), c.format) << what;
    EXPECT_EQ(bucket.IsNetworkDriveAllowed(), c.drive) << what;
    EXPECT_EQ(bucket.IsSyncAllowed(), c.sync) << what;
    EXPECT_EQ(bucket.IsLegacyBackupAllowed(), c.legacy) << what;
    EXPECT_EQ(bucket.IsBackupAllowed(), c.backup) << what;
  }
  BucketConfig bucket;
  bucket.bucketName.SetValue(k20.c_str());
  bucket.bucketDisabledFeatures.SetValue(kFeatureSync);
  // Several bits: disabled only when every one of them is.
  EXPECT_FALSE(bucket.IsFeatureDisabled(kFeatureSync | kFeatureBackup));
  EXPECT_TRUE(bucket.IsFeatureDisabled(kFeatureSync));
}

// What should be left after the clean-up. Two legacy jobs are added per row, so legacyLeft is a
// factor: 1 means both stay and 0 means both go. blockLeft is a plain count.
struct RemoveCase {
  const char* what;
  int disabled;
  int legacyLeft, blockLeft;
  bool mountsLeft, syncLeft;
};

// Bit 8 removes the legacy jobs along with the block job, although IsLegacyBackupAllowed still
// answers true for it. The last row's 3 is the drive bit 1 plus the sync bit 2.
const RemoveCase kRemoveCases[] = {
    {"nothing disabled", 0, 1, 1, true, true},
    {"legacy backup disabled", 4, 0, 1, true, true},
    {"backup disabled", 8, 0, 0, true, true},
    {"network drive and sync disabled", 3, 1, 1, false, false},
};

TEST(BucketConfigTest, RemoveDisabledFeatures) {
  for (const RemoveCase& c : kRemoveCases) {
    BucketConfig bucket;
    bucket.bucketName.SetValue(k20.c_str());
    bucket.bucketDisabledFeatures.SetValue(c.disabled);
    // Fills the mount points of all three platforms, since disabling the drive has to clear those
    // of other systems too.
    bucket.networkDrive.SetMountPoint(0, "X:");
    bucket.networkDrive.SetMountPoint(1, "Disk");
    bucket.networkDrive.SetMountPoint(2, "/mnt/disk");
    bucket.syncConfig.Append(new BackupDirectoryConfig());
    // The block job stands between two legacy jobs, so with bit 4 the list loses its first and
    // last entries and must keep the middle one.
    bucket.AddBackupJob(NewJob(kBackupJobLegacy));
    bucket.AddBackupJob(NewJob(kBackupJobBlock));
    bucket.AddBackupJob(NewJob(kBackupJobLegacy));

    bucket.RemoveDisabledFeatures();
    EXPECT_EQ(bucket.CountBackupJobsOfType(kBackupJobLegacy), 2 * c.legacyLeft) << c.what;
    EXPECT_EQ(bucket.CountBackupJobsOfType(kBackupJobBlock), c.blockLeft) << c.what;
    // The total catches a job that the counts by type would miss. With legacy backup disabled it
    // is 2 * 0 + 1 = 1.
    EXPECT_EQ(bucket.backupJobs.GetCount(), 2 * c.legacyLeft + c.blockLeft) << c.what;
    for (int platform = 0; platform < 3; ++platform)
      EXPECT_EQ(bucket.networkDrive.HasMountPoint(platform), c.mountsLeft) << c.what << " " << platform;
    EXPECT_EQ(bucket.syncConfig.GetCount(), c.syncLeft ? 1 : 0) << c.what;
    // The jobs were made with 4 uploads and are expected to hold 1 even in the row where nothing
    // is disabled, so this does not depend on the bits. With bit 8 no job is left and the loop
    // does not run.
    for (BackupJobConfig* job = bucket.backupJobs.GetFirst(); job != nullptr; job = bucket.backupJobs.GetNext(job))
      EXPECT_EQ(job->multipleUploads.GetValue(), 1) << c.what;
  }
}

TEST(BucketConfigTest, JobsGetIdentifiersAndOwner) {
  BucketConfig bucket;
  BackupJobConfig* a = NewJob(kBackupJobBlock);
  BackupJobConfig* b = NewJob(kBackupJobBlock);
  bucket.AddBackupJob(a);
  bucket.AddBackupJob(b);
  // Identifiers rise in the order in which jobs are added; neither job had one set by the test.
  EXPECT_GT(b->backupJobID.GetValue(), a->backupJobID.GetValue());
  EXPECT_EQ(a->GetOwner(), &bucket);
  EXPECT_EQ(bucket.FindBackupJobByID(b->backupJobID.GetValue()), b);
  // An identifier that no job has gives null, not an exception.
  EXPECT_EQ(bucket.FindBackupJobByID(-5), nullptr);
  EXPECT_EQ(bucket.CountBackupJobsOfType(kBackupJobBlock), 2);
  EXPECT_TRUE(bucket.backupJobs.IsModified());

  // The copied jobs must name the copy as their owner, since a pointer to the source would dangle
  // once that is gone. Their identifiers stay those of the source.
  BucketConfig copy(bucket, false);
  EXPECT_EQ(copy.GetOwner(), nullptr);
  EXPECT_EQ(copy.backupJobs.GetCount(), 2);
  EXPECT_EQ(copy.backupJobs.GetHead()->GetOwner(), &copy);
  EXPECT_EQ(copy.backupJobs.GetHead()->backupJobID.GetValue(), a->backupJobID.GetValue());
}

TEST(BucketConfigTest, LoadingAlwaysRenumbersFoldersAndOnRequestJobs) {
  BucketConfig bucket;
  bucket.accountType.SetValue(kBucketAccountServiceS3);
  BackupJobConfig* job = NewJob(kBackupJobBlock);
  job->AddDirectory(new BackupDirectoryConfig());
  bucket.AddBackupJob(job);
  // Noted before the save, to be compared with what the two loads below hand out.
  int jobID = job->backupJobID.GetValue();
  int folderID = job->backupDirectories.GetHead()->backupDirectoryID.GetValue();

  TXMLDocument doc;
  ASSERT_EQ(doc.Parse(SaveBucket(bucket).c_str(), true), 1);
  BucketConfig kept;
  // With flags 0 the job keeps its identifier while its folder gets a higher one, so a folder
  // identifier must not be relied on across a load.
  kept.LoadFromXML(doc.GetRoot(), nullptr, 0);
  BackupJobConfig* keptJob = kept.backupJobs.GetHead();
  ASSERT_NE(keptJob, nullptr);
  EXPECT_EQ(keptJob->backupJobID.GetValue(), jobID);
  EXPECT_GT(keptJob->backupDirectories.GetHead()->backupDirectoryID.GetValue(), folderID);
  EXPECT_EQ(keptJob->GetOwner(), &kept);

  BucketConfig renumbered;
  // The same parsed document serves a second load, now with the flag that gives the jobs new
  // identifiers too.
  renumbered.LoadFromXML(doc.GetRoot(), nullptr, kConfigLoadRenumber);
  EXPECT_GT(renumbered.backupJobs.GetHead()->backupJobID.GetValue(), jobID);
}

// A new record has account type 3, and copying settles it: with a secret key the disk belongs to
// the user's own account, without one to the service.
TEST(BucketConfigTest, UnknownAccountTypeIsResolvedOnCopy) {
  BucketConfig withKey;
  withKey.secretKey.SetValue("SECRET");
  EXPECT_EQ(BucketConfig(withKey, false).GetAccountType(), kBucketAccountOwnS3);
  BucketConfig withoutKey;
  BucketConfig copy(withoutKey, false);
  EXPECT_EQ(copy.GetAccountType(), kBucketAccountServiceS3);
  // The settled type counts as a change, unlike a plain default.
  EXPECT_TRUE(copy.accountType.IsModified());
}

TEST(BucketConfigTest, AccountNames) {
  GlobalConfig config;
  // The one account in the list, which a disk of type 0 can find by its access key "AK".
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AK", "SK"));
  // Type 0 is looked up by access key, so "NONE" gives "Unknown". Types 1 and 2 have fixed names
  // whatever the key is, and other types such as 3 and 7 are "Unknown" even with a key that is in
  // the list.
  struct Case {
    int accountType;
    const char* accessKey;
    const char* expected;
  } cases[] = {
      {0, "AK", "Work"},   {0, "NONE", "Unknown"}, {1, "AK", "Amazon S3"},
      {2, "AK", "Quintrel Nimbox"}, {3, "AK", "Unknown"}, {7, "AK", "Unknown"},
  };
  for (const Case& c : cases) {
    BucketConfig bucket;
    // GetAccountName throws without an owner, as OwnerIsRequired shows.
    bucket.SetOwner(&config);
    bucket.accountType.StoreValue(c.accountType);
    bucket.accessKey.SetValue(c.accessKey);
    EXPECT_STREQ(bucket.GetAccountName(), c.expected) << c.accountType << " " << c.accessKey;
  }
}

TEST(BucketConfigTest, OwnerIsRequired) {
  BucketConfig bucket;
  // The name doubles as the function expected in the first frame of the exception. The lambdas
  // capture nothing, so they convert to plain function pointers.
  struct Call {
    const char* function;
    CStr (*call)(BucketConfig&);
  } calls[] = {
      {"BucketConfig::GetSecretKey", [](BucketConfig& b) { return b.GetSecretKey(); }},
      {"BucketConfig::GetAccountName", [](BucketConfig& b) { return b.GetAccountName(); }},
      {"BucketConfig::GetCachePath", [](BucketConfig& b) { return b.GetCachePath(); }},
  };
  for (const Call& c : calls) {
    try {
      c.call(bucket);
      // Without this line a call that returned normally would pass unnoticed.
      ADD_FAILURE() << c.function << " did not throw";
    } catch (const OVException& e) {
      EXPECT_EQ(e.GetCode(), 89) << c.function;
      EXPECT_STREQ(e.GetErrorDetails(), "globalConfig != NULL") << c.function;
      EXPECT_STREQ(e.GetFirstFrame().function, c.function);
    }
  }
}

TEST(BucketConfigTest, CachePathAndDisplayName) {
  GlobalConfig config;
  // Ends in a slash; the disk's name and another slash are put after it, giving
  // "/var/cache/orvane/my-bucket/".
  config.cacheDirectory.StoreValue("/var/cache/orvane/");
  // A part of the name that is just dots is escaped in the path, so "a/./b" becomes "a/%2E/b",
  // while the display name keeps it as typed. For "nxov2-eu-12 Photos" the display name drops
  // "nxov2-eu-" and leaves "12 Photos".
  struct Case {
    std::string name;
    int accountType;
    std::string path;
    std::string display;
  } cases[] = {
      {"my-bucket", 0, "/var/cache/orvane/my-bucket/", "my-bucket"},
      {k20, 0, "/var/cache/orvane/ov2-317e57264a966286e99d010ff05dedab-us/Disk/", "Disk"},
      {"nxov2-eu-12 Photos", 2, "/var/cache/orvane/nxov2-eu-12 Photos/", "12 Photos"},
      // Path parts made of dots stay inside the cache folder.
      {"ov2-317e57264a966286e99d010ff05dedab-us/..", 0,
       "/var/cache/orvane/ov2-317e57264a966286e99d010ff05dedab-us/%2E%2E/", ".."},
      {"a/./b", 0, "/var/cache/orvane/a/%2E/b/", "a/./b"},
  };
  for (const Case& c : cases) {
    BucketConfig bucket;
    bucket.SetOwner(&config);
    bucket.bucketName.SetValue(c.name.c_str());
    bucket.accountType.SetValue(c.accountType);
    EXPECT_EQ(std::string(bucket.GetCachePath()), c.path) << c.name;
    EXPECT_EQ(std::string(bucket.GetDisplayName()), c.display) << c.name;
  }
}

// Platform 0 uses the mapped drive, 1 the volume and 2 the path. An unknown number such as 7 reads
// the path as well.
TEST(BucketConfigTest, NetworkDriveMountPoints) {
  ConfigNetworkDrive drive("networkDrive");
  drive.SetMountPoint(0, "X:");
  drive.SetMountPoint(1, "Volume");
  drive.SetMountPoint(2, "/mnt/x");
  EXPECT_STREQ(drive.mapDrive.GetValue(), "X:");
  EXPECT_STREQ(drive.mountVolume.GetValue(), "Volume");
  EXPECT_STREQ(drive.mountPath.GetValue(), "/mnt/x");
  EXPECT_STREQ(drive.GetMountPoint(7), "/mnt/x");
  drive.ClearMountPoint(1);
  EXPECT_FALSE(drive.HasMountPoint(1));
  EXPECT_TRUE(drive.HasMountPoint(0));
  // The emptied volume still reads as modified.
  EXPECT_TRUE(drive.mountVolume.IsModified());
}

TEST(BucketConfigTest, FromAFoundDisk) {
  GlobalConfig config;
  FoundBucketInfo found;
  found.fileName = "nxov2-us-Docs";
  found.accountType = 2;
  found.accessKey = "AK";
  found.access = 1;
  found.disabledFeatures = 4;
  found.password = "disk pw";
  found.bucketID = 4711;
  found.kestrumServer = "s12.helper.example";
  // Sets the owner but does not put the record in the owner's list, so the caller must still add
  // it or delete it.
  BucketConfig* bucket = found.CreateBucketConfig(&config);
  EXPECT_EQ(bucket->GetOwner(), &config);
  EXPECT_EQ(config.buckets.GetCount(), 0);
  EXPECT_STREQ(bucket->bucketName.GetValue(), "nxov2-us-Docs");
  EXPECT_EQ(bucket->GetAccountType(), 2);
  EXPECT_STREQ(bucket->accessKey.GetValue(), "AK");
  EXPECT_EQ(bucket->bucketAccess.GetValue(), 1);
  EXPECT_EQ(bucket->bucketDisabledFeatures.GetValue(), 4);
  EXPECT_STREQ(bucket->encryptionKey.GetValue(), "disk pw");
  // The number 4711 of the found disk lands in the text item backendBucketID, the one that is left
  // out of saved settings.
  EXPECT_STREQ(bucket->backendBucketID.GetValue(), "4711");
  EXPECT_STREQ(bucket->kestrumServer.GetValue(), "s12.helper.example");
  EXPECT_TRUE(bucket->bucketName.IsModified());
  EXPECT_STREQ(bucket->GetDisplayName(), "Docs");
  EXPECT_STREQ(bucket->GetAccountName(), "Quintrel Nimbox");
  // Hands the record to the configuration; the test does not delete it.
  config.AddBucket(bucket);
}

TEST(BucketConfigTest, SmallRecordDefaults) {
  // The name given to the constructor becomes the element's tag, whereas the account record below
  // supplies its own.
  std::string cleanup = SaveBucket(ConfigArchiveCleanup("archiveCleanupConfig"));
  EXPECT_NE(cleanup.find("<archiveCleanupConfig>\n<minArchiveCount>0</minArchiveCount>\n"
                         "<archiveDuration>60</archiveDuration>\n</archiveCleanupConfig>"),
            std::string::npos);
  std::string account = SaveBucket(ConfigAmazonAccount());
  EXPECT_NE(account.find("<amazonAccount>\n<accessKey></accessKey>\n<secretKey></secretKey>\n"
                         "<nickname></nickname>\n</amazonAccount>"),
            std::string::npos);
  ConfigAmazonAccount* created = ConfigAmazonAccount::Create("N", "A", "S");
  EXPECT_TRUE(created->nickname.IsModified());
  EXPECT_TRUE(created->accessKey.IsModified());
  EXPECT_TRUE(created->secretKey.IsModified());
  // This account was not appended to a list, so the test has to delete it.
  delete created;
}

}  // namespace
