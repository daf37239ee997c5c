/*
 * Checks the global configuration as a tree of records: its defaults, its exact XML text, its
 * copies and its lookups. Most round trips run one way: Populate fills a configuration, SaveGlobal
 * turns it into text, and Load reads that text into a second object that is compared with the
 * first. Two things run through the tests: the "modified" mark that a value carries into the file,
 * and the bucket numbers, which come from one counter shared by the whole process. Because of that
 * counter the tests compare numbers with each other and not with constants; the one test that
 * expects 1 and 2 starts a child process. Disks, jobs and folders are made with new and not
 * deleted here once they are handed to their parent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"

using configtest::ExpectXmllintAccepts;

namespace {

const char* const kGlobalDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
// Disks named with this text and a folder part pass the name rule for sync, which a plain name
// such as "my-bucket" does not; the sync test depends on the difference.
const std::string k20Name = "ov2-317e57264a966286e99d010ff05dedab-us";

// The record's element, saved into a root of its own, as document text.
std::string SaveGlobal(const ConfigItem& item, const char* key) {
  // The document lives only inside this function, so the text is copied into a std::string before
  // it goes away. A loader must be given the same key that was used here.
  TXMLDocument doc;
  TXMLElement* root = doc.AddElement(nullptr, "configuration", nullptr, nullptr);
  item.SaveToXML(root, key);
  return std::string(doc.WriteToString());
}

// Loads text (as SaveGlobal writes it) into config.
void Load(GlobalConfig& config, const std::string& text, const char* key, int flags) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // whatever config then holds.
  TXMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), true), 1) << doc.GetErrorString();
  ASSERT_GT(config.LoadFromXML(doc.GetRoot(), key, flags), 0);
}

// Capital A to F are refused. An empty text passes, which is why the callers check for a length of
// 32 as well.
bool IsLowerHex(const CStr& text) {
  for (int i = 0; i < text.Len(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives the numbers in list order, so index 0 and 1 stand for the first and the second disk that
// Populate adds.
std::vector<int> BucketIDs(GlobalConfig& config) {
  std::vector<int> ids;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b))
    ids.push_back(b->bucketID.GetValue());
  return ids;
}

// Both limits save the same five fields with the same defaults and differ only in the element
// name, so one text serves for upload and download.
std::string RateLimitDefaults(const char* name) {
  return std::string("<") + name +
         ">\n<enableLimit>0</enableLimit>\n<rateLimit>200</rateLimit>\n<limitTimeRange>0</limitTimeRange>\n"
         "<startTime>0</startTime>\n<endTime>0</endTime>\n</" + name + ">\n";
}

TEST(GlobalConfigTest, NewConfigurationDefaults) {
  GlobalConfig config;
  EXPECT_EQ(config.configGUID.GetValue().Len(), 32);
  EXPECT_TRUE(IsLowerHex(config.configGUID.GetValue()));
  EXPECT_EQ(config.configEncryptionKey.GetValue().Len(), 32);
  EXPECT_TRUE(IsLowerHex(config.configEncryptionKey.GetValue()));
  // The identifier and the key are two separate draws, and the next line shows that another object
  // gets an identifier of its own.
  EXPECT_NE(config.configGUID.GetValue(), config.configEncryptionKey.GetValue());
  EXPECT_NE(GlobalConfig().configGUID.GetValue(), config.configGUID.GetValue());

  char settings[1024];
  // The folder comes back with its trailing separator, since "cache/" is appended to it directly.
  // The check below looks for the test root at position 0, so the folder has to start with it.
  GetSettingsDirectory(settings);
  EXPECT_EQ(std::string(config.cacheDirectory.GetValue()), std::string(settings) + "cache/");
  EXPECT_STREQ(GlobalConfig::GetDefaultCacheDirectory(), config.cacheDirectory.GetValue());
  // The settings folder lies in the test's own data root, never the user's.
  EXPECT_EQ(std::string(settings).rfind(testenv::TestRoot(), 0), 0u) << settings;
  EXPECT_STREQ(config.computerName.GetValue(), GetHostName());

  // Drawing the identifier and the key and filling in the cache folder and computer name must not
  // count as changes, or every new object would look edited.
  EXPECT_FALSE(config.IsModified());
  EXPECT_FALSE(config.configEncryptionKey.IsModified());
  EXPECT_EQ(config.GetSecurityFlags(), 0);
  EXPECT_STREQ(config.GetSettingsPassword(), "");

  // Identifier, cache folder and computer name differ between runs and are read from the object;
  // the rest of the text is fixed, in element order. The encryption key has no element of its own,
  // and no element carries a "modified" mark.
  const std::string expected =
      std::string(kGlobalDeclaration) + "<configuration>\n<GlobalConfig>\n<configGUID>" +
      std::string(config.configGUID.GetValue()) +
      "</configGUID>\n<proxyServer>\n<enabled>0</enabled>\n<proxyServer></proxyServer>\n"
      "<userName></userName>\n<password></password>\n<proxyType>0</proxyType>\n</proxyServer>\n"
      "<listenPort>2667</listenPort>\n<cacheDirectory>" +
      std::string(config.cacheDirectory.GetValue()) +
      "</cacheDirectory>\n<logDuration>30</logDuration>\n<largeWindows>0</largeWindows>\n"
      "<useSSL>1</useSSL>\n<loginAccount>\n<userName></userName>\n<password></password>\n"
      "<domain></domain>\n</loginAccount>\n<enableUpdateCheck>1</enableUpdateCheck>\n"
      "<enableSyncOverlays>1</enableSyncOverlays>\n<sendGrowlNotifications>1</sendGrowlNotifications>\n"
      "<enableUpdateInstall>0</enableUpdateInstall>\n<enableSync>1</enableSync>\n"
      "<passwordPrompt>0</passwordPrompt>\n<securityFlags>0</securityFlags>\n<computerName>" +
      std::string(config.computerName.GetValue()) +
      "</computerName>\n<useFileSystemDriver>1</useFileSystemDriver>\n"
      "<useFileSystemNetworkRedirector>0</useFileSystemNetworkRedirector>\n" +
      RateLimitDefaults("uploadLimit") + RateLimitDefaults("downloadLimit") +
      "<amazonAccounts></amazonAccounts>\n<buckets></buckets>\n<loginTicket></loginTicket>\n"
      "<enableDebugMode>0</enableDebugMode>\n<useLorvex>0</useLorvex>\n<PublishConfig>\n"
      "<publishActive>0</publishActive>\n<bucketID>0</bucketID>\n<timeToLive>7</timeToLive>\n"
      "</PublishConfig>\n<subAccountFlag>0</subAccountFlag>\n</GlobalConfig>\n</configuration>";
  // A real key is passed, yet the empty passwords appear as empty elements: an empty secret is not
  // turned into an encrypted text.
  std::string saved = SaveGlobal(config, config.configEncryptionKey.GetValue());
  EXPECT_EQ(saved, expected);
  ExpectXmllintAccepts(saved);
}

TEST(GlobalConfigTest, PublishConfigKeepsItsElementName) {
  // The constructor's argument has no effect on the name. The element must stay "PublishConfig"
  // wherever the record is used.
  PublishConfig publish("somethingElse");
  EXPECT_STREQ(publish.GetName(), "PublishConfig");
}

// A configuration with something in every kind of place: flags set through
// SetValue, values stored without flags, secrets, lists of records.
void Populate(GlobalConfig& config) {
  // The password part holds a colon itself, so the round trip shows whether the URL is taken apart
  // and put together again without loss.
  config.proxyServer.SetFromProxyURL("socks5://u:p:w@proxy:1080");
  // StoreValue sets a value without marking it; SetValue marks it. The saved text later shows
  // listenPort as 8080 with no "modified" attribute.
  config.listenPort.StoreValue(8080);
  config.loginAccount.userName.SetValue("user@example.com");
  config.loginAccount.password.SetValue("login secret");
  config.securityFlags.SetValue(2);
  config.uploadLimit.enableLimit.SetValue(true);
  config.uploadLimit.rateLimit.SetValue(512);
  config.publishConfig.timeToLive.StoreValue(14);
  // The secret contains characters that have a meaning in XML. The search for leaked secrets uses
  // only "SK1", the part in front of them, so it would also find the secret in escaped form.
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AK1", "SK1 <&>"));

  BucketConfig* photos = new BucketConfig();
  photos->bucketName.SetValue((k20Name + "/Photos").c_str());
  photos->accountType.SetValue(kBucketAccountOwnS3);
  photos->accessKey.SetValue("AK1");
  photos->encryptionKey.SetValue("disk password");
  TamberStringArray old(50, 25);
  old.Add("old one");
  old.Add("old two");
  photos->decryptionKeys.SetValue(old);
  // Slot 2 holds a mount path here; the import of older settings puts a drive letter into slot 0.
  photos->networkDrive.SetMountPoint(2, "/mnt/photos");
  photos->linuxAllowOthers.SetValue(true);
  BackupJobConfig* job = new BackupJobConfig();
  job->jobName.SetValue("Nightly");
  job->backupJobType.SetValue(kBackupJobBlock);
  BackupDirectoryConfig* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/user/Pictures");
  folder->basePath.SetValue("/Pictures/");
  job->AddDirectory(folder);
  job->SetNetworkShare("//server/share", "bob", "share secret");
  photos->AddBackupJob(job);
  BackupDirectoryConfig* sync = new BackupDirectoryConfig();
  sync->directoryName.SetValue("/home/user/Sync");
  sync->basePath.SetValue("/Sync/");
  photos->syncConfig.Append(sync);
  // The disk is filled first and added last, because AddBucket compares its bucket name and access
  // key with those of the disks already present.
  config.AddBucket(photos);

  // The values of this disk are stored without marks. It still counts as changed, since AddBucket
  // marks the number that it gives out.
  BucketConfig* docs = new BucketConfig();
  docs->bucketName.StoreValue("nxov2-eu-Docs");
  docs->accountType.StoreValue(kBucketAccountNimbox);
  config.AddBucket(docs);
}

// Folder identifiers are renewed at every load of a disk; everything else
// must come back as it was.
std::string WithoutFolderIDs(const std::string& text) {
  // The first group keeps the optional "modified" attribute, so only the number is masked. A
  // difference in the mark of a folder identifier still fails the comparison.
  static const std::regex id("<backupDirectoryID( modified=\"1\")?>[0-9]+</backupDirectoryID>");
  return std::regex_replace(text, id, "<backupDirectoryID$1>N</backupDirectoryID>");
}

TEST(GlobalConfigTest, SaveAndLoadKeepValuesFlagsAndOrder) {
  GlobalConfig config;
  Populate(config);
  // The second configuration draws a key of its own, so the load has to be given the key of the
  // one that was saved.
  const char* key = config.configEncryptionKey.GetValue();
  std::string stored = SaveGlobal(config, key);
  ExpectXmllintAccepts(stored);
  // Secrets are stored only in encrypted form.
  for (const char* secret : {"login secret", "disk password", "old one", "share secret", "SK1"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  EXPECT_NE(stored.find("<password modified=\"1\">ENCRYPTED:"), std::string::npos);
  // Unchanged records carry no mark; changed ones and their parents do.
  EXPECT_NE(stored.find("<downloadLimit>\n"), std::string::npos);
  EXPECT_NE(stored.find("<uploadLimit modified=\"1\">"), std::string::npos);
  EXPECT_NE(stored.find("<listenPort>8080</listenPort>"), std::string::npos);
  EXPECT_NE(stored.find("<GlobalConfig modified=\"1\">"), std::string::npos);

  GlobalConfig loaded;
  Load(loaded, stored, key, 0);
  // Both sides are saved with a null key, so neither object's own key enters the comparison. The
  // text covers values, marks and the order of records together.
  EXPECT_EQ(WithoutFolderIDs(SaveGlobal(loaded, nullptr)), WithoutFolderIDs(SaveGlobal(config, nullptr)));
  EXPECT_STREQ(loaded.loginAccount.password.GetValue(), "login secret");
  EXPECT_STREQ(loaded.proxyServer.GetProxyURL(), "socks5://u:p:w@proxy:1080");
  EXPECT_STREQ(loaded.GetSettingsPassword(), "login secret");
  EXPECT_EQ(loaded.GetSecurityFlags(), 2);
  EXPECT_FALSE(loaded.downloadLimit.IsModified());
  EXPECT_FALSE(loaded.listenPort.IsModified());

  // Every disk and job knows its owner after the load.
  for (BucketConfig* b = loaded.buckets.GetFirst(); b != nullptr; b = loaded.buckets.GetNext(b)) {
    // The owner has to be the object just loaded; a disk without the right owner could not reach
    // the account list of its configuration.
    EXPECT_EQ(b->GetOwner(), &loaded);
    for (BackupJobConfig* j = b->backupJobs.GetFirst(); j != nullptr; j = b->backupJobs.GetNext(j))
      EXPECT_EQ(j->GetOwner(), b);
  }
}

TEST(GlobalConfigTest, LoadingFromAFileRenumbersBuckets) {
  GlobalConfig config;
  Populate(config);
  std::vector<int> before = BucketIDs(config);
  std::string stored = SaveGlobal(config, nullptr);

  // Flags 0 (the XML-RPC channel): bucket and job identifiers survive.
  GlobalConfig same;
  // Numbers that pass over the channel must stay the same, since both sides use them to name a
  // disk.
  Load(same, stored, nullptr, 0);
  EXPECT_EQ(BucketIDs(same), before);
  EXPECT_EQ(same.buckets.GetHead()->backupJobs.GetHead()->backupJobID.GetValue(),
            config.buckets.GetHead()->backupJobs.GetHead()->backupJobID.GetValue());

  // Flag bit 0 (a settings file): new, higher identifiers at every load.
  GlobalConfig first, second;
  Load(first, stored, nullptr, kConfigLoadRenumber);
  Load(second, stored, nullptr, kConfigLoadRenumber);
  // One text loaded twice gives two separate sets. If the saved disks had 5 and 6, the first load
  // might give 7 and 8 and the second 9 and 10; the checks ask only for this rising order, as
  // other tests draw from the same counter.
  std::vector<int> a = BucketIDs(first), b = BucketIDs(second);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_GT(a[0], before[1]);
  EXPECT_GT(a[1], a[0]);
  EXPECT_GT(b[0], a[1]);
  EXPECT_GT(b[1], b[0]);
  EXPECT_GT(second.buckets.GetHead()->backupJobs.GetHead()->backupJobID.GetValue(),
            first.buckets.GetHead()->backupJobs.GetHead()->backupJobID.GetValue());
  EXPECT_EQ(second.FindBucketByID(b[1]), second.buckets.GetTail());
  // The number a[1] belongs to a disk of the first load, so the second configuration must not know
  // it, although both came from the same text.
  EXPECT_EQ(second.FindBucketByID(a[1]), nullptr);
}

// A configuration made in another process (the monitor, a test) keeps its
// numbers across the channel; the disks numbered here afterwards get
// numbers of their own, so that removing one never takes the other.
TEST(GlobalConfigTest, NumbersKeptFromTheChannelAreNotHandedOutAgain) {
  GlobalConfig elsewhere;
  Populate(elsewhere);
  // The sum lies far above what this process has handed out, as if another process had counted
  // further. NextBucketID itself uses up a number.
  const int keptBucket = NextBucketID() + 1000;
  elsewhere.buckets.GetTail()->bucketID.SetValue(keptBucket);

  GlobalConfig taken;
  // Loading with flags 0 keeps the foreign number and must also lift this process's counter past
  // it. With a counter left at 10 and a kept number of 1010, the disk added next would get 11, and
  // a later one would in time collide with 1010.
  Load(taken, SaveGlobal(elsewhere, nullptr), nullptr, 0);
  BucketConfig* keptDisk = taken.FindBucketByID(keptBucket);
  ASSERT_NE(keptDisk, nullptr);
  auto* added = new BucketConfig();
  taken.AddBucket(added);
  EXPECT_GT(added->bucketID.GetValue(), keptBucket);
  EXPECT_EQ(taken.FindBucketByID(keptBucket), keptDisk);
  EXPECT_EQ(taken.FindBucketByID(added->bucketID.GetValue()), added);
}

// Run in a child process of its own, where no bucket has been numbered yet.
TEST(GlobalConfigTest, FirstBucketOfAProcessGetsOne) {
  // This branch runs in the child. The early return keeps the child from starting another child.
  if (std::getenv("ORVANE_FRESH_BUCKET_PROCESS") != nullptr) {
    GlobalConfig config;
    BucketConfig* bucket = new BucketConfig();
    config.AddBucket(bucket);
    EXPECT_EQ(bucket->bucketID.GetValue(), 1);
    BucketConfig* next = new BucketConfig();
    config.AddBucket(next);
    EXPECT_EQ(next->bucketID.GetValue(), 2);
    return;
  }
  char self[4096];
  // readlink writes no terminating zero. One byte of the buffer is held back, so that setting
  // self[n] stays inside it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The program runs itself again with a filter for this one test, and the variable set in front
  // of the command selects the branch above.
  testenv::CommandResult r = testenv::RunCommand(
      "ORVANE_FRESH_BUCKET_PROCESS=1 " + testenv::ShellQuote(self) +
      " --gtest_filter=GlobalConfigTest.FirstBucketOfAProcessGetsOne 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The exit code can also be 0 when the filter matches nothing, so the output has to show that
  // one test ran and passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// One bucket as written by hand, with the state expected after the load. The access key is AK in
// every case.
struct SecretCase {
  const char* what;
  int accountType;
  const char* secretKey;
  // True when AK is in the account list with the secret "STORED" before the load.
  bool accountExists;
  int expectedType;
  const char* expectedAccountSecret;  // secret of AK in amazonAccounts afterwards ("" none)
  int expectedAccounts;
};

// Type 3 is settled by the key: with a secret, or an account already stored, the bucket becomes
// type 0; with an empty one it becomes type 1. A stored account wins over the secret in the
// bucket, so "STORED" stays and no second account is added.
const SecretCase kSecretCases[] = {
    {"unknown type, no key", 3, "", false, 1, "", 0},
    {"unknown type, own key", 3, "SECRET", false, 0, "SECRET", 1},
    {"unknown type, key already stored", 3, "SECRET", true, 0, "STORED", 1},
    {"own account type, own key", 0, "SECRET", false, 0, "SECRET", 1},
    {"Nimbox keeps its type", 2, "", false, 2, "", 0},
};

TEST(GlobalConfigTest, SecretKeysMoveIntoTheAccountList) {
  for (const SecretCase& c : kSecretCases) {
    GlobalConfig source;
    if (c.accountExists) source.amazonAccounts.Append(ConfigAmazonAccount::Create("Mine", "AK", "STORED"));
    // A bucket as an older settings file holds it: written by hand.
    std::string text = SaveGlobal(source, nullptr);
    std::string bucket = std::string("<value>\n<BucketConfig>\n<bucketName>b</bucketName>\n<accountType>") +
                         std::to_string(c.accountType) + "</accountType>\n<accessKey>AK</accessKey>\n" +
                         "<secretKey>" + c.secretKey + "</secretKey>\n</BucketConfig>\n</value>\n";
    // 19 is the length of the empty buckets element, 9 characters for the opening tag and 10 for
    // the closing one. The source has no disks, so this text is present to be replaced.
    text.replace(text.find("<buckets></buckets>"), 19, "<buckets>\n" + bucket + "</buckets>");

    GlobalConfig config;
    Load(config, text, nullptr, kConfigLoadRenumber);
    BucketConfig* loaded = config.FindBucketByName("b");
    ASSERT_NE(loaded, nullptr) << c.what;
    EXPECT_EQ(loaded->GetAccountType(), c.expectedType) << c.what;
    // The bucket gives up its own copy of the secret. GetSecretKey still finds it below, now
    // through the account that has the same access key.
    EXPECT_STREQ(loaded->secretKey.GetValue(), "") << c.what;
    EXPECT_STREQ(config.GetSecretKeyForAccessKey("AK"), c.expectedAccountSecret) << c.what;
    EXPECT_STREQ(loaded->GetSecretKey(), c.expectedAccountSecret) << c.what;
    EXPECT_EQ(config.amazonAccounts.GetCount(), c.expectedAccounts) << c.what;
    // Only accounts created by the load itself are checked here: they get the standard nickname
    // and are marked as modified.
    if (c.expectedAccounts == 1 && !c.accountExists) {
      EXPECT_STREQ(config.GetAccountNickname("AK"), "My Amazon S3 Account") << c.what;
      EXPECT_TRUE(config.amazonAccounts.GetHead()->IsModified()) << c.what;
    }
  }
}

// Collects debug output by taking the Application slot for its lifetime. The destructor leaves the
// slot empty, so no pointer to a destroyed catcher stays registered.
class DebugCatcher : public IDebugEventReceiver {
 public:
  DebugCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~DebugCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char* text) override { printed += text; }
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int) override {}
  std::string printed;
};

TEST(GlobalConfigTest, DuplicateBucketIsAddedWithAMessage) {
  // Declared before the configuration and so destroyed after it: the receiver is still alive for
  // anything printed while the disks go away.
  DebugCatcher catcher;
  GlobalConfig config;
  {
    testenv::ScopedDebugLevel level(4);
    // The bucket name is the same three times and only the access key varies. The pair decides:
    // "same" with OTHER is no duplicate, "same" with AK for the second time is.
    for (const char* access : {"AK", "OTHER", "AK"}) {
      BucketConfig* bucket = new BucketConfig();
      bucket->bucketName.SetValue("same");
      bucket->accessKey.SetValue(access);
      config.AddBucket(bucket);
    }
  }
  // The message does not stop the disk from being added. All three get an owner, a marked number
  // and a number of their own.
  EXPECT_EQ(config.buckets.GetCount(), 3);
  // Only the third one has the name and the access key of an earlier one.
  size_t first = catcher.printed.find("Duplicate bucket being added to configuration.");
  EXPECT_NE(first, std::string::npos) << catcher.printed;
  EXPECT_EQ(catcher.printed.find("Duplicate bucket", first + 1), std::string::npos);
  std::set<int> ids;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
    EXPECT_EQ(b->GetOwner(), &config);
    EXPECT_TRUE(b->bucketID.IsModified());
    ids.insert(b->bucketID.GetValue());
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(GlobalConfigTest, Lookups) {
  GlobalConfig config;
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AK1", "SK1"));
  // A second account with the same access key is accepted into the list, but the lookups stop at
  // the first match and return "SK1" and "Work".
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Again", "AK1", "SK2"));
  EXPECT_STREQ(config.GetSecretKeyForAccessKey("AK1"), "SK1");
  EXPECT_STREQ(config.GetAccountNickname("AK1"), "Work");
  // Access keys are compared with regard to case. An unknown key gives an empty secret but the
  // nickname "Unknown".
  EXPECT_STREQ(config.GetSecretKeyForAccessKey("ak1"), "");
  EXPECT_STREQ(config.GetAccountNickname("nobody"), "Unknown");

  // The first mount is a textual prefix of the second, and the third ends with a separator; both
  // are there to test where a match may end.
  const char* mounts[] = {"/mnt/disk", "/mnt/disk2", "/media/x/"};
  BucketConfig* added[3];
  for (int i = 0; i < 3; ++i) {
    added[i] = new BucketConfig();
    added[i]->bucketName.SetValue(CStr::FromFormat("bucket%d", i));
    added[i]->networkDrive.SetMountPoint(2, mounts[i]);
    config.AddBucket(added[i]);
  }
  EXPECT_EQ(config.FindBucketByName("bucket1"), added[1]);
  EXPECT_EQ(config.FindBucketByName("Bucket1"), nullptr);
  EXPECT_EQ(config.FindBucketByID(added[2]->bucketID.GetValue()), added[2]);

  // A mount matches the path itself or anything below it, and the match has to end at a separator:
  // "/mnt/disk2/file" must not find "/mnt/disk". A parent folder and an empty path match nothing.
  struct MountCase {
    const char* path;
    BucketConfig* expected;
  } cases[] = {
      {"/mnt/disk", added[0]},        {"/mnt/disk/a/b.txt", added[0]},  {"/mnt/disk2/file", added[1]},
      {"/mnt/disk3", nullptr},        {"/media/x/y", added[2]},         {"/mnt", nullptr},
      {"", nullptr},
  };
  for (const MountCase& c : cases) {
    // The pointer starts as null and has to stay null when nothing is found. The last check passes
    // a null pointer, for callers who only want the yes or no.
    BucketConfig* found = nullptr;
    EXPECT_EQ(config.FindBucketByMountPath(c.path, &found), c.expected != nullptr) << c.path;
    EXPECT_EQ(found, c.expected) << c.path;
  }
  EXPECT_TRUE(config.FindBucketByMountPath("/mnt/disk/x", nullptr));
}

TEST(GlobalConfigTest, SyncSwitchFollowsTheDisks) {
  GlobalConfig empty;
  // With no disks at all sync counts as allowed; the restriction comes only from disks that are
  // present.
  EXPECT_TRUE(empty.IsSyncAllowedOnAnyBucket());

  GlobalConfig config;
  BucketConfig* compatible = new BucketConfig();
  // No feature is disabled on this disk, but its plain name rules out sync. It still allows
  // backup.
  compatible->bucketName.SetValue("my-bucket");
  config.AddBucket(compatible);
  BucketConfig* blocked = new BucketConfig();
  blocked->bucketName.SetValue((k20Name + "/x").c_str());
  // Here the name would permit sync and the disabled bits forbid it, so neither disk is left to
  // allow it.
  blocked->bucketDisabledFeatures.SetValue(kFeatureSync | kFeatureBackup);
  config.AddBucket(blocked);
  EXPECT_FALSE(config.IsSyncAllowedOnAnyBucket());
  EXPECT_TRUE(config.IsFeatureAllowedOnAnyBucket(kFeatureBackup));
  // Only a disk that has both disabled counts against both.
  EXPECT_TRUE(config.IsFeatureAllowedOnAnyBucket(kFeatureSync | kFeatureBackup));
  compatible->bucketDisabledFeatures.SetValue(kFeatureBackup);
  // The name rule counts like a disabled sync bit: this disk now lacks sync by its name and backup
  // by its bit, and the other lacks both by its bits.
  EXPECT_FALSE(config.IsFeatureAllowedOnAnyBucket(kFeatureSync | kFeatureBackup));
  EXPECT_FALSE(config.IsFeatureAllowedOnAnyBucket(kFeatureBackup));

  config.RemoveDisabledFeatures();
  // The switch is on by default and is turned off here because no disk can sync. It is changed
  // without a mark, so it does not count as the user's edit.
  EXPECT_FALSE(config.enableSync.GetValue());
  EXPECT_FALSE(config.enableSync.IsModified());

  BucketConfig* open = new BucketConfig();
  open->bucketName.SetValue((k20Name + "/y").c_str());
  config.AddBucket(open);
  EXPECT_TRUE(config.IsSyncAllowedOnAnyBucket());
}

TEST(GlobalConfigTest, CopyKeepsFlagsOnlyWhenAsked) {
  GlobalConfig config;
  Populate(config);
  // The key is not part of the saved text, so the text comparison cannot cover it. Its value and
  // mark are checked separately: a copy takes the value and drops the mark, even when marks are
  // kept.
  config.configEncryptionKey.SetValue("new key");
  // Network shares never keep their flags in a copy; leave them out here.
  config.buckets.GetHead()->backupJobs.GetHead()->networkShares.RemoveAll(true);

  GlobalConfig kept(config, true);
  GlobalConfig plain(config, false);
  EXPECT_EQ(SaveGlobal(kept, nullptr), SaveGlobal(config, nullptr));
  EXPECT_STREQ(kept.configEncryptionKey.GetValue(), "new key");
  EXPECT_FALSE(kept.configEncryptionKey.IsModified());
  EXPECT_TRUE(kept.IsModified());
  EXPECT_FALSE(plain.IsModified());
  EXPECT_STREQ(plain.loginAccount.password.GetValue(), "login secret");
  // A copy keeps the disk numbers and draws no new ones, but its disks must point to the copy as
  // their owner, not to the source.
  EXPECT_EQ(BucketIDs(plain), BucketIDs(config));
  for (BucketConfig* b = plain.buckets.GetFirst(); b != nullptr; b = plain.buckets.GetNext(b))
    EXPECT_EQ(b->GetOwner(), &plain);
}

TEST(GlobalConfigTest, EmptyComputerNameIsFilledOnLoad) {
  GlobalConfig source;
  source.computerName.SetValue("");
  GlobalConfig loaded;
  // An empty computer name in the text is replaced by the host name on load, even with flags 0.
  // The second half shows that a name which is present stays, even when it is not this host's.
  Load(loaded, SaveGlobal(source, nullptr), nullptr, 0);
  EXPECT_STREQ(loaded.computerName.GetValue(), GetHostName());

  GlobalConfig named;
  named.computerName.StoreValue("elsewhere");
  GlobalConfig back;
  Load(back, SaveGlobal(named, nullptr), nullptr, 0);
  EXPECT_STREQ(back.computerName.GetValue(), "elsewhere");
}

TEST(GlobalConfigTest, MissingElementLeavesTheConfigurationAlone) {
  GlobalConfig config;
  // A copy of the identifier from before the load, so that the later comparison would show a
  // change.
  CStr guid = config.configGUID.GetValue();
  TXMLDocument doc;
  ASSERT_EQ(doc.Parse("<configuration><Other/></configuration>", true), 1);
  // The root has no GlobalConfig child, and the load reports that with 0, where the Load helper
  // above asks for more than 0. The renumbering flag must have no effect either.
  EXPECT_EQ(config.LoadFromXML(doc.GetRoot(), nullptr, kConfigLoadRenumber), 0);
  EXPECT_STREQ(config.configGUID.GetValue(), guid);
  EXPECT_FALSE(config.IsModified());
}

}  // namespace
