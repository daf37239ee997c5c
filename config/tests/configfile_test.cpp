// The settings file: every protection form through a save and a load (values,
// modified marks and element order), the forms' own shape, the legacy form,
// damaged and missing files, names beside the program, the backup copies,
// modes of files and folders, and saves that fail half-way (full disk, file
// size limit) leaving the previous file as it was.
#include "config/TamberConfigFile.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "config/OVConfiguration.h"
#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/TestEnv.h"

using configtest::Catch;
using configtest::Thrown;

namespace {

// Serves twice: MakeSample stores it as the login password, and the loads pass it as the settings
// password. Saving takes no password argument, so the user key copy has to come from the stored
// login password.
constexpr char kPassword[] = "s3cret login pass";

// Keeps the order of the list, which the round trips compare.
TamberStringArray Strings(std::initializer_list<const char*> texts) {
  TamberStringArray array(50, 25);
  for (const char* text : texts) array.Add(text);
  return array;
}

// A configuration with a little of everything: secrets at each level, lists,
// two disks (one with a job and folders), texts that XML must escape, and a
// mix of changed and unchanged items.
std::unique_ptr<GlobalConfig> MakeSample(int securityFlags) {
  auto config = std::make_unique<GlobalConfig>();
  // Decides how a wrapped save protects the file: 0 leaves it plain, 2 locks it with the settings
  // password, 4 with the machine key, and 6 with both, where either one opens it.
  config->securityFlags.SetValue(securityFlags);
  config->loginAccount.userName.SetValue("alice@example.com");
  config->loginAccount.password.SetValue(kPassword);
  config->listenPort.StoreValue(2700);  // changed without a mark
  config->computerName.SetValue("desk <1> & \"2\"");
  config->proxyServer.SetFromProxyURL("http://bob:p@ss@proxy.local:3128");
  // The name holds a two-byte UTF-8 character, and the access key is the one that the photos disk
  // uses below.
  config->amazonAccounts.Append(ConfigAmazonAccount::Create("Main \xc3\xbc", "AKIAMAIN", "main-secret"));
  config->uploadLimit.enableLimit.SetValue(true);
  config->uploadLimit.rateLimit.SetValue(512);

  BucketConfig* photos = new BucketConfig();
  // The configuration takes the record over here, and the pointer stays usable for filling it in
  // afterwards.
  config->AddBucket(photos);
  photos->bucketName.SetValue("photos");
  photos->accessKey.SetValue("AKIAMAIN");
  photos->accountType.SetValue(kBucketAccountOwnS3);
  photos->encryptionKey.SetValue("disk password");
  // These old passwords are secrets held in a list; the round trip looks for "old one" in the file
  // to prove that lists are encrypted too.
  photos->decryptionKeys.SetValue(Strings({"old one", "old two"}));
  photos->networkDrive.SetMountPoint(2, "/mnt/photos");
  BackupJobConfig* job = new BackupJobConfig();
  job->jobName.SetValue("Documents");
  job->schedule.interval.SetValue(kBackupIntervalWeekly);
  // Holds a quote and a "<", which would break the document if written unescaped.
  job->preBackupScript.StoreValue("echo 'a < b'");
  BackupDirectoryConfig* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/alice/Documents");
  folder->basePath.StoreValue("/Documents/");
  folder->excludeFilesWildcard.SetValue(Strings({"*.tmp", "~*"}));
  job->AddDirectory(folder);
  BackupDirectoryConfig* second = new BackupDirectoryConfig();
  // Stored without marks, so the job has one folder with a marked name and one without.
  second->directoryName.StoreValue("/srv/data");
  second->basePath.StoreValue("/");
  job->AddDirectory(second);
  photos->AddBackupJob(job);

  BucketConfig* music = new BucketConfig();
  config->AddBucket(music);
  // This disk's name and type are stored without marks, in contrast to the photos disk;
  // SampleHasMarkedAndUnmarkedItems relies on it.
  music->bucketName.StoreValue("music");
  music->accountType.StoreValue(kBucketAccountServiceS3);
  return config;
}

// The configuration as comparable text: the key and every value in plain
// text with their marks, in element order. Identifiers are left out: every
// load from a file hands out new ones.
std::string Canonical(GlobalConfig& config) {
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "canonical", nullptr, nullptr);
  // Saved with a null key, so that the key itself can be compared and not an encrypted form of it.
  config.configEncryptionKey.SaveToXML(root, nullptr);
  // The null key leaves secrets readable here. Encrypted secrets could differ between two equal
  // configurations, or hide a wrong value.
  config.SaveToXML(root, nullptr);
  std::string text(document.WriteToString());
  // The whole element is replaced, so a modified mark on an identifier is not compared either.
  for (const std::string name : {"bucketID", "backupJobID", "backupDirectoryID"}) {
    const std::string open = "<" + name;
    const std::string close = "</" + name + ">";
    size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
      // The opening text also matches longer names that begin the same way. A real match is
      // followed by ">" or by a space before an attribute.
      const char after = text[at + open.size()];
      size_t end = text.find(close, at);
      if ((after == '>' || after == ' ') && end != std::string::npos)
        text.replace(at, end + close.size() - at, "<" + name + "/>");
      // Steps past the "<" of the element just handled; without it the search would find the same
      // place again and not end.
      ++at;
    }
  }
  return text;
}

// The first line where two texts differ, with its number; "" when equal.
std::string FirstDifference(const std::string& a, const std::string& b) {
  // One start position serves both texts, because they are equal up to the character being
  // compared.
  size_t lineStart = 0;
  int line = 1;
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    // A text that ends early counts as different at that point, so a missing tail is reported too.
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
      // Cuts out the current line of one text, up to its newline or the end. The length check
      // keeps substr from throwing when the text is shorter than the line's start.
      auto lineOf = [&](const std::string& s) {
        size_t end = s.find('\n', lineStart);
        return lineStart <= s.size() ? s.substr(lineStart, end == std::string::npos ? std::string::npos : end - lineStart)
                                     : std::string();
      };
      return "line " + std::to_string(line) + ":\n  loaded:   " + lineOf(a) + "\n  original: " + lineOf(b);
    }
    if (a[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "";
}

// A macro so that a failure names the line of the test that used it. It takes the objects
// themselves, not pointers, and shows one differing line in place of two whole documents.
#define EXPECT_SAME_CONFIG(loaded, original) EXPECT_EQ(FirstDifference(Canonical(loaded), Canonical(original)), "")

std::string ReadFile(const std::string& path) { return testenv::ReadWholeFile(path); }

// Looks at direct children of the root. The two marker texts tell a document that does not parse
// from one that lacks the element; an empty result means the element is there without text.
std::string ElementText(const std::string& text, const char* name) {
  TXMLDocument document;
  if (document.Parse(text.c_str(), true) != 1 || document.GetRoot() == nullptr) return "<unparsed>";
  const TXMLElement* element = document.GetRoot()->FindChild(name);
  return element != nullptr ? element->GetText() : "<missing>";
}

// Returns the name as written, letter case included, which matters because the protected form's
// root is matched exactly.
std::string RootName(const std::string& text) {
  TXMLDocument document;
  if (document.Parse(text.c_str(), true) != 1 || document.GetRoot() == nullptr) return "<unparsed>";
  return document.GetRoot()->name.text;
}

// Drops the file type and keeps the permission bits, so 0100600 gives 0600. A path that cannot be
// read gives 0, which equals none of the modes expected here.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks for names with ".tmp-" directly in the folder, not in folders below it. A save, whether it
// succeeds or fails, must leave none behind.
bool HasTemporaryFiles(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// Adds the slash that the tests need in order to append a file name.
std::string ServiceFolder() { return port::CommonAppDataDirectory() + "/"; }

// ---- Round trips of every protection form -------------------------------------

TEST(SettingsFileRoundTrip, EveryProtectionFormKeepsValuesMarksAndOrder) {
  // The settings for one save and load, then what the file must look like. The two copy fields say
  // whether the userKey and machineKey elements hold text.
  struct Case {
    const char* label;
    int securityFlags;
    bool protectKey;             // configuration key as a "PROTECTED:" text
    const char* loadPassword;    // settings password given to the load
    const char* root;
    bool userKeyCopy;
    bool machineKeyCopy;
  };
  // With flags 6 a wrong password still loads, because the machine key copy opens the data. With
  // flags 4 the password plays no part, so "anything" is accepted.
  const Case kCases[] = {
      {"plain", 0, false, nullptr, "configuration", false, false},
      {"plain, protected key", 0, true, nullptr, "configuration", false, false},
      {"settings password", 2, false, kPassword, "protectedConfig", true, false},
      {"settings password, protected key", 2, true, kPassword, "protectedConfig", true, false},
      {"machine key", 4, false, nullptr, "protectedConfig", false, true},
      {"machine key, protected key", 4, true, "anything", "protectedConfig", false, true},
      {"both, right password", 6, false, kPassword, "protectedConfig", true, true},
      {"both, wrong password", 6, true, "wrong", "protectedConfig", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testenv::TempDir dir;
    const std::string path = dir.file("orvane-settings.xml");
    auto original = MakeSample(c.securityFlags);
    // SaveConfigToFile has no argument for protecting the key, so these cases write the buffer
    // form to the file themselves.
    if (c.protectKey) {
      testenv::WriteWholeFile(path, std::string(TamberConfigFile::SaveConfigToBuffer(original.get(), 0, true, true)));
    } else {
      TamberConfigFile::SaveConfigToFile(path.c_str(), original.get(), 0);
    }
    const std::string text = ReadFile(path);
    configtest::ExpectXmllintAcceptsFile(path);
    // A search with rfind from position 0 can match at the start alone, so this is a test of the
    // prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(RootName(text), c.root);
    // No secret is ever in the file as it is.
    for (const char* secret : {kPassword, "main-secret", "disk password", "old one"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    const std::string key(original->configEncryptionKey.GetValue());
    // Flags 0 give no wrapper, so the key is a direct child of the root: readable, or behind the
    // "PROTECTED:" prefix.
    if (c.securityFlags == 0) {
      if (c.protectKey) {
        EXPECT_EQ(ElementText(text, "configEncryptionKey").rfind("PROTECTED:", 0), 0u);
      } else {
        EXPECT_EQ(ElementText(text, "configEncryptionKey"), key);
      }
    } else {
      // In the wrapped forms the key travels inside the encrypted configData and must not be found
      // anywhere in the file's text.
      EXPECT_EQ(text.find(key), std::string::npos) << "configuration key outside the protected data";
      EXPECT_EQ(!ElementText(text, "userKey").empty(), c.userKeyCopy);
      EXPECT_EQ(!ElementText(text, "machineKey").empty(), c.machineKeyCopy);
      EXPECT_FALSE(ElementText(text, "configData").empty());
    }

    std::unique_ptr<GlobalConfig> loaded;
    // Catch turns an exception into a value whose code is 0 when nothing was thrown, so that the
    // checks below can run either way.
    Thrown thrown = Catch([&] {
      loaded.reset(TamberConfigFile::LoadGlobalConfigFromFile(c.loadPassword, false, path.c_str()));
    });
    // Stops here on an error, since the comparison below dereferences the loaded configuration.
    ASSERT_EQ(thrown.code, 0) << thrown.message;
    ASSERT_NE(loaded, nullptr);
    EXPECT_SAME_CONFIG(*loaded, *original);
    EXPECT_EQ(std::string(loaded->configEncryptionKey.GetValue()), key);
    // The load records the full path it used, which later calls can ask for.
    EXPECT_EQ(std::string(TamberConfigFile::GetLastConfigFileName()), path);
  }
}

// "]]>" is a legal part of a Linux file name and of any text a user types;
// a settings file holding it raw would be refused as corrupt at the next
// start, and the whole configuration with it.
TEST(SettingsFileRoundTrip, ValuesHoldingTheEndOfACDataSectionComeBack) {
  // Flags 0 put the values in the file's own XML. Flags 6 put them in an inner document that is
  // encrypted and parsed again after it is opened.
  for (int securityFlags : {0, 6}) {
    SCOPED_TRACE(securityFlags);
    auto original = MakeSample(securityFlags);
    BucketConfig* photos = original->FindBucketByName("photos");
    ASSERT_NE(photos, nullptr);
    photos->bucketName.SetValue("photos]]>");
    BackupJobConfig* job = photos->backupJobs.GetFirst();
    job->jobName.SetValue("a]]>b");
    job->backupDirectories.GetFirst()->directoryName.SetValue("/home/alice/x]]>y");
    original->proxyServer.proxyServer.SetValue("proxy]]>:3128");
    // Once the "]]>" in the middle is taken out, "]]" and ">" close up to form another one, so a
    // single pass of removing it would not be enough.
    original->cacheDirectory.SetValue("/var/cache/]]]]>>/");

    testenv::TempDir dir;
    const std::string path = dir.file("orvane-settings.xml");
    TamberConfigFile::SaveConfigToFile(path.c_str(), original.get(), 0);
    configtest::ExpectXmllintAcceptsFile(path);
    std::unique_ptr<GlobalConfig> loaded;
    Thrown thrown = Catch([&] { loaded.reset(TamberConfigFile::LoadGlobalConfigFromFile(kPassword, false, path.c_str())); });
    ASSERT_EQ(thrown.code, 0) << thrown.message;
    ASSERT_NE(loaded, nullptr);
    EXPECT_SAME_CONFIG(*loaded, *original);
    // Finding the disk by its new name shows that the text came back whole and is still usable as
    // a name.
    EXPECT_NE(loaded->FindBucketByName("photos]]>"), nullptr);
  }
}

TEST(SettingsFileRoundTrip, SampleHasMarkedAndUnmarkedItems) {
  // The round trip above proves marks only if the sample has both kinds.
  auto config = MakeSample(0);
  const std::string text = Canonical(*config);
  // This port was stored without a mark, so its element has no attribute, while the job name below
  // was set and carries modified="1".
  EXPECT_NE(text.find("<listenPort>2700</listenPort>"), std::string::npos) << text;
  EXPECT_NE(text.find("<jobName modified=\"1\">Documents</jobName>"), std::string::npos) << text;
  EXPECT_NE(text.find("<bucketName>music</bucketName>"), std::string::npos) << text;
}

// A file opens as soon as one of its key copies does. With both copies, the right password is
// enough on another machine, while a wrong password there leaves nothing that opens it.
TEST(SettingsFileProtection, KeysThatDoNotOpenTheFile) {
  struct Case {
    const char* label;
    int securityFlags;
    const char* password;
    bool otherMachine;  // another installation's data folder, so another machine key
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {"settings password, wrong one", 2, "wrong", false, 75, "Bad user or machine key"},
      {"settings password, none given", 2, nullptr, false, 75, "Bad user or machine key"},
      {"machine key on another machine", 4, kPassword, true, 75, "Bad user or machine key"},
      {"both, wrong password on another machine", 6, "wrong", true, 75, "Bad user or machine key"},
      {"both, right password on another machine", 6, kPassword, true, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testenv::TempDir dir;
    const std::string path = dir.file("orvane-settings.xml");
    auto original = MakeSample(c.securityFlags);
    TamberConfigFile::SaveConfigToFile(path.c_str(), original.get(), 0);

    // The variable must be set when the test starts, because a string cannot be made from a null
    // pointer.
    const std::string savedDataHome = std::getenv("XDG_DATA_HOME");
    testenv::TempDir otherInstallation;
    // Changed after the save, so the file was made with this installation's machine key and the
    // load finds a different one.
    if (c.otherMachine) setenv("XDG_DATA_HOME", otherInstallation.path().c_str(), 1);
    std::unique_ptr<GlobalConfig> loaded;
    Thrown thrown = Catch([&] {
      loaded.reset(TamberConfigFile::LoadGlobalConfigFromFile(c.password, false, path.c_str()));
    });
    // Put back ahead of the checks, so that a failed assertion cannot leave later tests with the
    // other data folder.
    setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);

    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.message, c.message);
    if (c.code == 0) {
      ASSERT_NE(loaded, nullptr);
      EXPECT_SAME_CONFIG(*loaded, *original);
    } else {
      // The legacy form fails with code 75 too, so the frames prove that it was the current form's
      // decryption that gave up.
      EXPECT_NE(thrown.frames.find("Decrypt25Config;"), std::string::npos) << thrown.frames;
      EXPECT_NE(thrown.frames.find("TamberConfigFile::LoadGlobalConfigFromFile;"), std::string::npos)
          << thrown.frames;
    }
  }
}

TEST(SettingsFileProtection, EverySaveHasANewDataKey) {
  auto config = MakeSample(6);
  // The last argument asks for the protected wrapper and the third for a protected configuration
  // key. Flags 6 make sure that both key copies are filled.
  CStr first = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, true);
  CStr second = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, true);
  EXPECT_STRNE(first, second);
  // Comparing the parts one by one matters: a data key used twice could hide behind a whole text
  // that differs elsewhere.
  for (const char* child : {"userKey", "machineKey", "configData"})
    EXPECT_NE(ElementText(std::string(first), child), ElementText(std::string(second), child)) << child;
  // Without wrap the text is the plain form whatever the flags say.
  EXPECT_EQ(RootName(std::string(TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, false))),
            "configuration");
}

TEST(SettingsFileProtection, DamagedOrIncompleteProtectedForms) {
  auto config = MakeSample(2);
  const std::string good(TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, true));
  // A key copy that does open, so the cases using it get past the key step and fail at a later
  // one.
  const std::string userKey = ElementText(good, "userKey");
  // Well-formed cipher text under a foreign password. Together with the valid userKey it separates
  // "Bad settings decryption key" from "Bad user or machine key".
  const std::string otherData(EncryptWithPassword("<configuration/>", "not the data key"));

  // The last field is what the call returns; it stays false when an exception is expected.
  struct Case {
    const char* label;
    std::string text;
    int code;
    const char* message;
    bool loaded;
  };
  // Parts are looked for in the order userKey, machineKey, configData, so the empty wrapper
  // reports userKey. An empty machineKey element counts as present. The root in other letters is
  // taken for a document without settings, which loads successfully and changes nothing.
  const Case kCases[] = {
      {"data under another key",
       "<protectedConfig><userKey>" + userKey + "</userKey><machineKey></machineKey><configData>" + otherData +
           "</configData></protectedConfig>",
       75, "Bad settings decryption key", false},
      {"no key copy at all",
       "<protectedConfig><userKey></userKey><machineKey></machineKey><configData>" + otherData +
           "</configData></protectedConfig>",
       75, "Bad user or machine key", false},
      // A protected form that lost a part is damaged settings: loaded as a
      // document without settings, the next save would replace them all.
      {"userKey missing",
       "<protectedConfig><machineKey></machineKey><configData>x</configData></protectedConfig>", 30,
       "Error parsing settings file: missing userKey", false},
      {"machineKey missing",
       "<protectedConfig><userKey>" + userKey + "</userKey><configData>x</configData></protectedConfig>", 30,
       "Error parsing settings file: missing machineKey", false},
      {"configData missing",
       "<protectedConfig><userKey>" + userKey + "</userKey><machineKey/></protectedConfig>", 30,
       "Error parsing settings file: missing configData", false},
      {"empty wrapper", "<protectedConfig/>", 30, "Error parsing settings file: missing userKey", false},
      // The root name of the protected form is matched exactly.
      {"root in other letter case",
       "<ProtectedConfig><userKey>" + userKey + "</userKey><machineKey/><configData>x</configData></ProtectedConfig>", 0,
       "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    GlobalConfig target;
    // Noted so that the end of the loop can show that none of these texts altered the target.
    const int before = target.listenPort.GetValue();
    // A fresh buffer per case, because the load may replace the text it is given.
    CStr text(c.text.c_str());
    bool result = false;
    Thrown thrown = Catch([&] { result = TamberConfigFile::LoadConfigFromBuffer(text, &target, kPassword, false, 1); });
    EXPECT_EQ(thrown.code, c.code);
    EXPECT_EQ(thrown.message, c.message);
    EXPECT_EQ(result, c.loaded);
    EXPECT_EQ(target.listenPort.GetValue(), before);
  }
}

// A settings file that cannot be read is left for the user or support to
// look at: the failed load writes nothing, and no load of it reports success.
TEST(SettingsFileProtection, IncompleteProtectedFileFailsAndStaysAsItWas) {
  testenv::TempDir dir;
  const std::string path = dir.file("orvane-settings.xml");
  auto config = MakeSample(6);
  TamberConfigFile::SaveConfigToFile(path.c_str(), config.get(), 0);
  std::string text = ReadFile(path);
  const size_t start = text.find("<configData>");
  const size_t end = text.find("</configData>");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Removes the element with both its tags, leaving well-formed XML, so the failure comes from the
  // missing part and not from the parser.
  text.erase(start, end + strlen("</configData>") - start);
  testenv::WriteWholeFile(path, text);

  // The machine key copy would open the file even without a password. Both tries must end in the
  // same error, which shows that the missing part is reported whatever password is given.
  for (const char* password : {kPassword, static_cast<const char*>(nullptr)}) {
    std::unique_ptr<GlobalConfig> loaded;
    // The second argument asks for key errors to be ignored. It must not hide this one, since a
    // missing part is not a key error.
    Thrown thrown = Catch([&] { loaded.reset(TamberConfigFile::LoadGlobalConfigFromFile(password, true, path.c_str())); });
    EXPECT_EQ(thrown.code, 30);
    EXPECT_EQ(thrown.message, "Error parsing settings file: missing configData");
    EXPECT_TRUE(loaded == nullptr);
    // Checked after each try, since a load that rewrote the file would destroy what is left of it.
    EXPECT_EQ(ReadFile(path), text);
  }
}

TEST(SettingsFileProtection, ProtectedTextIsReplacedByThePlainForm) {
  // The machine key opens the text, so the load below can do without a password.
  auto config = MakeSample(4);
  CStr text = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, true);
  GlobalConfig loaded;
  ASSERT_TRUE(TamberConfigFile::LoadConfigFromBuffer(text, &loaded, nullptr, false, 0));
  // The load decrypts in place, so the caller's buffer now holds readable XML. Code that still
  // needs the protected text must copy it first.
  EXPECT_EQ(RootName(std::string(text)), "configuration");
  EXPECT_EQ(ElementText(std::string(text), "configEncryptionKey"), std::string(config->configEncryptionKey.GetValue()));
  EXPECT_SAME_CONFIG(loaded, *config);
}

// A settings file written by hand may hold an empty configuration key. The
// secrets are then saved under the empty key, and the next start must still
// read them: a lost login password stops the service at its next start.
TEST(SettingsFileProtection, AnEmptyKeyKeepsTheSecretsThroughASaveAndTheNextLoad) {
  const std::string handWritten =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<configuration>\n"
      "<configEncryptionKey></configEncryptionKey>\n<GlobalConfig>\n"
      "<loginAccount><userName>alice@example.com</userName><password>" + std::string(kPassword) +
      "</password><domain></domain></loginAccount>\n</GlobalConfig>\n</configuration>\n";
  // The key is written in a different form in each round, and both have to read back as the same
  // key.
  for (bool protectKey : {false, true}) {
    SCOPED_TRACE(protectKey ? "key protected" : "key plain");
    GlobalConfig first;
    CStr text(handWritten.c_str());
    ASSERT_TRUE(TamberConfigFile::LoadConfigFromBuffer(text, &first, nullptr, false, 0));
    // The hand-written password is readable text and must be taken as it stands, not refused for
    // lacking encryption.
    ASSERT_STREQ(first.loginAccount.password.GetValue(), kPassword);
    CStr saved = TamberConfigFile::SaveConfigToBuffer(&first, 0, protectKey, false);
    // The save has to encrypt the password all the same.
    EXPECT_EQ(std::string(saved).find(kPassword), std::string::npos);
    // A second configuration stands for the next start, so nothing can be carried over from the
    // first one's memory.
    GlobalConfig next;
    ASSERT_TRUE(TamberConfigFile::LoadConfigFromBuffer(saved, &next, nullptr, false, 0));
    EXPECT_STREQ(next.loginAccount.password.GetValue(), kPassword);
  }
}

TEST(SettingsFileProtection, ProtectedKeyThatDoesNotOpen) {
  auto config = MakeSample(0);
  std::string text(TamberConfigFile::SaveConfigToBuffer(config.get(), 0, true, false));
  // Taken from the text so that exactly this value can be swapped for the foreign one.
  const std::string good = ElementText(text, "configEncryptionKey");
  ASSERT_EQ(good.rfind("PROTECTED:", 0), 0u);
  // Another installation's blob: a valid base64 text that does not open here.
  text.replace(text.find(good), good.size(), "PROTECTED:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");

  {
    SCOPED_TRACE("key errors ignored");
    GlobalConfig loaded;
    // A new configuration comes with a key of its own. When the stored key cannot be opened and
    // that is ignored, this one must stay.
    const std::string keyBefore(loaded.configEncryptionKey.GetValue());
    CStr buffer(text.c_str());
    // The fourth argument tells the load to carry on after a key error. The user name still
    // arrives, while the password comes out empty rather than as unreadable text.
    EXPECT_TRUE(TamberConfigFile::LoadConfigFromBuffer(buffer, &loaded, nullptr, true, 0));
    EXPECT_EQ(std::string(loaded.configEncryptionKey.GetValue()), keyBefore);
    EXPECT_STREQ(loaded.loginAccount.userName.GetValue(), "alice@example.com");
    // The secrets were written under the key that could not be opened.
    EXPECT_STREQ(loaded.loginAccount.password.GetValue(), "");
  }
  {
    SCOPED_TRACE("key errors reported");
    GlobalConfig loaded;
    CStr buffer(text.c_str());
    // With key errors reported, the same text ends the load with an exception.
    Thrown thrown = Catch([&] { TamberConfigFile::LoadConfigFromBuffer(buffer, &loaded, nullptr, false, 0); });
    EXPECT_EQ(thrown.code, 40);
    EXPECT_NE(thrown.frames.find("TamberConfigFile::LoadConfigFromBuffer;"), std::string::npos) << thrown.frames;
  }
}

// ---- The legacy protected form ----------------------------------------------------

TEST(SettingsFileLegacyForm, OpensWithItsStartupPasswordAndSavesInTheCurrentForm) {
  auto original = MakeSample(0);
  // The unwrapped text is what the legacy forms hold in encrypted form.
  const CStr plain = TamberConfigFile::SaveConfigToBuffer(original.get(), 0, false, false);
  CStr startupKey = GetLegacySettingsKey();
  ASSERT_EQ(startupKey.Len(), 32);
  // In the startup form the password is appended to the 32-character key, so both are needed to
  // open it.
  const std::string startup = "PROTECT-STARTUP:" + std::string(EncryptWithPassword(plain, std::string(startupKey).append("start pw").c_str()));
  // The other tag encrypts with the key alone, so any password given to the load is ignored.
  const std::string other = "PROTECT-AUTO:" + std::string(EncryptWithPassword(plain, startupKey));

  struct Case {
    const char* label;
    std::string text;
    const char* password;
    int code;
  };
  // A wrong password and none at all fail alike. The last row adds a line end after the cipher
  // text, which must not spoil the decryption.
  const Case kCases[] = {
      {"startup, right password", startup, "start pw", 0},
      {"startup, wrong password", startup, "other", 75},
      {"startup, no password", startup, nullptr, 75},
      {"other tag, key alone", other, "ignored", 0},
      {"CR LF line end after the cipher text", startup + "\r\n", "start pw", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testenv::TempDir dir;
    const std::string path = dir.file("orvane-settings.xml");
    testenv::WriteWholeFile(path, c.text);
    std::unique_ptr<GlobalConfig> loaded;
    Thrown thrown =
        Catch([&] { loaded.reset(TamberConfigFile::LoadGlobalConfigFromFile(c.password, false, path.c_str())); });
    EXPECT_EQ(thrown.code, c.code) << thrown.message;
    if (c.code != 0) {
      // The legacy form reports code 75 without a message, unlike the current form with the same
      // code.
      EXPECT_EQ(thrown.message, "");
      EXPECT_NE(thrown.frames.find("DecryptLegacyConfig;"), std::string::npos) << thrown.frames;
      // There is no configuration to compare when the file did not open.
      continue;
    }
    ASSERT_NE(loaded, nullptr);
    EXPECT_SAME_CONFIG(*loaded, *original);
    // The configuration has flags 0, so saving it replaces the legacy text with the plain form and
    // the startup password is no longer needed.
    TamberConfigFile::SaveConfigToFile(path.c_str(), loaded.get(), 0);
    EXPECT_EQ(RootName(ReadFile(path)), "configuration");
  }
}

TEST(SettingsFileLegacyForm, TextsOfOtherFormsAreLeftAlone) {
  // (An empty "protectedConfig" is a damaged protected form: see above.)
  for (const char* text : {"<configuration/>", "protect-startup:abc", "", "<ProtectedConfig/>"}) {
    // Each function gets its own buffer because both may rewrite the text they are given. The tags
    // are matched with their letter case, so "protect-startup:" is not taken for the legacy form.
    CStr legacy(text);
    // False means that the text is of another form and is untouched, so a caller can go on to try
    // the next one.
    EXPECT_FALSE(DecryptLegacyConfig(legacy, "pw")) << text;
    EXPECT_STREQ(legacy, text);
    CStr current(text);
    EXPECT_FALSE(Decrypt25Config(current, "pw")) << text;
    EXPECT_STREQ(current, text);
  }
}

// ---- Damaged, missing and unreadable files -----------------------------------------

TEST(SettingsFileLoad, DamagedMissingAndUnreadableFiles) {
  auto config = MakeSample(0);
  const std::string whole(TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, true));
  testenv::TempDir dir;
  // A folder with the name of a settings file exists but cannot be read as one, which separates
  // "unreadable" from "absent".
  std::filesystem::create_directory(dir.file("folder.xml"));

  // The returned field counts only where the code is 0, because a call that throws returns
  // nothing.
  struct Case {
    const char* label;
    const char* name;
    const char* content;  // null: no file written
    bool returned;
    int code;
    const char* messagePrefix;
  };
  // Kept in a named string because the row below stores just a pointer into it; a temporary would
  // be gone before the loop reads it.
  const std::string half = whole.substr(0, whole.size() / 2);
  const Case kCases[] = {
      {"cut in the middle", "cut.xml", half.c_str(), false, 30, "Error parsing settings file: "},
      {"empty", "empty.xml", "", false, 30, "Error parsing settings file: "},
      {"not XML", "text.xml", "Bucket=photos\n", false, 30, "Error parsing settings file: "},
      {"absent", "absent.xml", nullptr, false, 0, ""},
      {"a folder, not a readable file", "folder.xml", nullptr, false, 31, ""},
      {"document without settings", "other.xml", "<other><x>1</x></other>", true, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file(c.name);
    if (c.content != nullptr) testenv::WriteWholeFile(path, c.content);
    GlobalConfig target;
    // Starts as the opposite of what is expected, so the check passes only if the call really
    // returned a value.
    bool result = !c.returned;
    Thrown thrown =
        Catch([&] { result = TamberConfigFile::LoadConfigFromFile(path.c_str(), &target, nullptr, false, 2); });
    EXPECT_EQ(thrown.code, c.code) << thrown.message;
    // For a file that cannot be read the message is the path itself.
    if (c.code == 31) {
      EXPECT_EQ(thrown.message, path);
    }
    if (c.code != 0) {
      // The text after the prefix depends on what the parser met, so it is not compared.
      EXPECT_EQ(thrown.message.rfind(c.messagePrefix, 0), 0u) << thrown.message;
    } else {
      EXPECT_EQ(result, c.returned);
    }
    // The name is recorded even when the load fails or finds no file.
    EXPECT_EQ(std::string(TamberConfigFile::GetLastConfigFileName()), path);
  }
  // An absent file gives null here, not an exception, so a caller can tell a first start from
  // damaged settings.
  EXPECT_EQ(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, dir.file("absent.xml").c_str()), nullptr);
}

TEST(SettingsFileLoad, LocationsOtherThanUserAndService) {
  // Numbers just outside the valid range, and a negative one.
  for (int location : {0, 3, -1}) {
    SCOPED_TRACE(location);
    Thrown exists = Catch([&] { TamberConfigFile::Exists("orvane-settings.xml", location); });
    EXPECT_EQ(exists.code, 14);
    EXPECT_EQ(exists.message, "Invalid location");
    EXPECT_NE(exists.frames.find("TamberConfigFile::Exists"), std::string::npos) << exists.frames;
    GlobalConfig target;
    // The file does not exist either, yet the location is refused and not answered as an absent
    // file.
    Thrown load = Catch([&] { TamberConfigFile::LoadConfigFromFile("x.xml", &target, nullptr, false, location); });
    EXPECT_EQ(load.code, 14);
    EXPECT_EQ(load.message, "Invalid location");
  }
}

// ---- Identifiers ---------------------------------------------------------------------

TEST(SettingsFileIdentifiers, FileLoadsRenumberAndTheChannelKeepsThem) {
  auto config = MakeSample(0);
  testenv::TempDir dir;
  const std::string path = dir.file("ids.xml");
  TamberConfigFile::SaveConfigToFile(path.c_str(), config.get(), 0);

  // Both results stay alive together, so their identifiers can be compared with each other and
  // with the original's.
  std::unique_ptr<GlobalConfig> first(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, path.c_str()));
  std::unique_ptr<GlobalConfig> second(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, path.c_str()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int original = config->buckets.GetAt(0)->bucketID.GetValue();
  const int a = first->buckets.GetAt(0)->bucketID.GetValue();
  const int b = second->buckets.GetAt(0)->bucketID.GetValue();
  EXPECT_NE(a, original);
  EXPECT_NE(b, original);
  // Two loads of one file differ as well, so the new numbers are not derived from the file's
  // content.
  EXPECT_NE(a, b);

  // The XML-RPC channel: no wrapper, plain key, flags 0.
  CStr text = TamberConfigFile::SaveConfigToBuffer(config.get(), 1, false, false);
  GlobalConfig received;
  ASSERT_TRUE(TamberConfigFile::LoadConfigFromBuffer(text, &received, "", true, 0));
  // The count must be right before the list is indexed below.
  ASSERT_EQ(received.buckets.GetCount(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(received.buckets.GetAt(i)->bucketID.GetValue(), config->buckets.GetAt(i)->bucketID.GetValue());
  }
  // Jobs keep their identifiers as well as disks, so both ends of the channel can name the same
  // job.
  EXPECT_EQ(received.buckets.GetAt(0)->backupJobs.GetAt(0)->backupJobID.GetValue(),
            config->buckets.GetAt(0)->backupJobs.GetAt(0)->backupJobID.GetValue());
  EXPECT_SAME_CONFIG(received, *config);
}

// ---- Names, locations and the folder beside the program --------------------------------

TEST(SettingsFileNames, RelativeNamesLiveInTheirLocationUnlessBesideTheProgram) {
  // The process number keeps runs apart that share the program and service folders.
  const std::string name = "configfile-test-" + std::to_string(getpid()) + ".xml";
  const std::string programCopy = port::ProgramDirectory() + name;
  const std::string serviceCopy = ServiceFolder() + name;
  // A copy left beside the program by an earlier run would take precedence and spoil the first
  // half of the test.
  std::filesystem::remove(programCopy);
  auto config = MakeSample(0);

  // Not beside the program: the service folder.
  EXPECT_FALSE(TamberConfigFile::Exists(name.c_str(), kConfigLocationService));
  TamberConfigFile::SaveConfigToFile(name.c_str(), config.get(), 0);
  EXPECT_TRUE(std::filesystem::exists(serviceCopy));
  EXPECT_FALSE(std::filesystem::exists(programCopy));
  EXPECT_TRUE(TamberConfigFile::Exists(name.c_str(), kConfigLocationService));
  // A file in the service folder must not be reported for the user location.
  EXPECT_FALSE(TamberConfigFile::Exists(name.c_str(), kConfigLocationUser));
  EXPECT_EQ(std::string(TamberConfigFile::GetLastConfigFileName()), serviceCopy);

  // A file beside the program wins for reading and writing.
  testenv::WriteWholeFile(programCopy, "<configuration><GlobalConfig><listenPort>3111</listenPort></GlobalConfig></configuration>");
  bool beside = false;
  // Asked for the user location, the call still returns the copy beside the program and sets the
  // flag to say so.
  EXPECT_EQ(std::string(TamberConfigFile::ResolveFileName(name.c_str(), kConfigLocationUser, &beside)), programCopy);
  EXPECT_TRUE(beside);
  std::unique_ptr<GlobalConfig> loaded(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, name.c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->listenPort.GetValue(), 3111);
  // Noted so that the check after the save can prove that the service copy was not written as
  // well.
  const std::string serviceBefore = ReadFile(serviceCopy);
  loaded->listenPort.SetValue(3222);
  TamberConfigFile::SaveConfigToFile(name.c_str(), loaded.get(), 0);
  EXPECT_NE(ReadFile(programCopy).find("<listenPort modified=\"1\">3222</listenPort>"), std::string::npos);
  EXPECT_EQ(ReadFile(serviceCopy), serviceBefore);
  // The file was created by the test helper; the save must give it owner-only permissions here
  // too.
  EXPECT_EQ(ModeOf(programCopy), 0600u);

  // Must not stay behind, because a copy beside the program overrides the other locations.
  std::filesystem::remove(programCopy);
  std::filesystem::remove(serviceCopy);
}

TEST(SettingsFileNames, PathLimits) {
  // 1100 characters are too long for a path, which must be refused and not cut, since a cut name
  // could point to another file.
  const std::string longName(1100, 'n');
  Thrown thrown = Catch([&] { TamberConfigFile::ResolveFileName(longName.c_str(), kConfigLocationService, nullptr); });
  EXPECT_EQ(thrown.code, 13);

  // This name has 2001 characters and is kept cut to 1023. Unlike ResolveFileName above, storing
  // the last name does not fail.
  TamberConfigFile::SetLastConfigFileName(("/" + std::string(2000, 'p')).c_str());
  EXPECT_EQ(TamberConfigFile::GetLastConfigFileName().Len(), 1023);
  // Null clears the remembered name, which then reads as an empty text.
  TamberConfigFile::SetLastConfigFileName(nullptr);
  EXPECT_STREQ(TamberConfigFile::GetLastConfigFileName(), "");
}

// ---- Backup copies ---------------------------------------------------------------------

TEST(SettingsFileBackups, CopiesAreNumberedAndGapsRefilled) {
  const std::string name = "backups-" + std::to_string(getpid()) + ".xml";
  const std::string base = ServiceFolder() + name;
  auto config = MakeSample(0);
  TamberConfigFile::SaveConfigToFile(name.c_str(), config.get(), 0);
  const std::string content = ReadFile(base);
  // Mirrors the naming of the copies: number 0 is the settings path followed by "-backup-0".
  auto copy = [&](int n) { return base + "-backup-" + std::to_string(n); };

  // Three calls on an unchanged file must give three copies, numbered 0 to 2.
  for (int i = 0; i < 3; ++i) TamberConfigFile::BackupConfigFile(name.c_str());
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(std::filesystem::exists(copy(n)));
    EXPECT_EQ(ReadFile(copy(n)), content);
    EXPECT_EQ(ModeOf(copy(n)), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(copy(3)));

  // Copies are never rotated away; a missing number is filled first.
  std::filesystem::remove(copy(1));
  // Changes the content so that the refilled copy 1 can be told from copy 0, which must keep the
  // old text.
  config->listenPort.SetValue(4000);
  TamberConfigFile::SaveConfigToFile(name.c_str(), config.get(), 0);
  TamberConfigFile::BackupConfigFile(name.c_str());
  EXPECT_NE(ReadFile(copy(1)).find(">4000<"), std::string::npos);
  EXPECT_EQ(ReadFile(copy(0)), content);
  EXPECT_FALSE(std::filesystem::exists(copy(3)));

  // An older, wider file still gives an owner-only copy.
  chmod(base.c_str(), 0644);
  // Numbers 0 to 2 are all in use again, so this copy becomes number 3.
  TamberConfigFile::BackupConfigFile(name.c_str());
  EXPECT_EQ(ModeOf(copy(3)), 0600u);

  // The service folder is shared by the tests, so the copies are removed by hand.
  for (int n = 0; n < 4; ++n) std::filesystem::remove(copy(n));
  std::filesystem::remove(base);
}

TEST(SettingsFileBackups, CopyIsByteForByte) {
  testenv::TempDir dir;
  const std::string path = dir.file("windows.xml");
  // The length has to be given because the text contains a zero byte, where a plain conversion
  // would stop. It is 17 + 17 + 18 for the three lines with their CR LF, plus 5 for the zero byte
  // and "tail", which makes 57.
  const std::string content("<configuration>\r\n<GlobalConfig/>\r\n</configuration>\r\n\0tail", 57);
  testenv::WriteWholeFile(path, content);
  TamberConfigFile::BackupConfigFile(path.c_str());
  EXPECT_EQ(ReadFile(path + "-backup-0"), content);
}

TEST(SettingsFileBackups, MissingSourceCopiesNothingAndUnreadableSourceFails) {
  const std::string name = "nosource-" + std::to_string(getpid()) + ".xml";
  // A settings file that does not exist yet is no error: the call returns and creates nothing.
  TamberConfigFile::BackupConfigFile(name.c_str());
  EXPECT_FALSE(std::filesystem::exists(ServiceFolder() + name + "-backup-0"));

  testenv::TempDir dir;
  // A folder in place of the file exists but cannot be read, so the backup must fail and must not
  // leave an empty copy behind.
  const std::string folder = dir.file("settings.xml");
  std::filesystem::create_directory(folder);
  Thrown thrown = Catch([&] { TamberConfigFile::BackupConfigFile(folder.c_str()); });
  EXPECT_EQ(thrown.code, 174);
  EXPECT_EQ(thrown.message, "Unable to backup configuration file");
  EXPECT_FALSE(std::filesystem::exists(folder + "-backup-0"));
}

// ---- Modes -------------------------------------------------------------------------------

TEST(SettingsFileModes, OwnerOnlyFileInOwnerOnlyFolder) {
  testenv::TempDir dir;
  // Neither "new" nor "settings" exists, so the save has to create both levels.
  const std::string folder = dir.file("new/settings");
  const std::string path = folder + "/orvane-settings.xml";
  auto config = MakeSample(0);
  const mode_t oldMask = umask(0);  // even a permissive umask gives owner-only modes
  TamberConfigFile::SaveConfigToFile(path.c_str(), config.get(), 0);
  // The mask belongs to the whole process, so it is put back before the checks.
  umask(oldMask);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // A file that was readable by others is replaced by an owner-only one.
  chmod(path.c_str(), 0644);
  TamberConfigFile::SaveConfigToFile(path.c_str(), config.get(), 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(HasTemporaryFiles(folder));
}

// ---- Saves that fail ---------------------------------------------------------------------

// A configuration whose text is large: many disks.
std::unique_ptr<GlobalConfig> MakeLarge(int buckets) {
  // The sample brings two disks of its own, so MakeLarge(40) gives 42 in all.
  auto config = MakeSample(0);
  for (int i = 0; i < buckets; ++i) {
    BucketConfig* bucket = new BucketConfig();
    config->AddBucket(bucket);
    bucket->bucketName.SetValue(("disk-" + std::to_string(i)).c_str());
  }
  return config;
}

// The folder must already hold the settings file with the text in old, and conditions must be such
// that saving the larger configuration fails with the given error number.
void ExpectFailedSaveKeepsOldFile(const std::string& folder, GlobalConfig& larger, const std::string& old,
                                  int expectedErrno) {
  const std::string path = folder + "/orvane-settings.xml";
  Thrown thrown = Catch([&] { TamberConfigFile::SaveConfigToFile(path.c_str(), &larger, 0); });
  EXPECT_EQ(thrown.code, 15);
  // The message names the settings file itself and ends with the system's text and number for the
  // error, so the cause must survive the clean-up after the failed write.
  const std::string expected = "Unable to open settings file: " + path + " (" +
                               std::string(GetSystemErrorText(expectedErrno)) + " - " +
                               std::to_string(expectedErrno) + ")";
  EXPECT_EQ(thrown.message, expected);
  // Shows that the new text was not written over the old file as it went along.
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_FALSE(HasTemporaryFiles(folder));
  std::unique_ptr<GlobalConfig> loaded(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, path.c_str()));
  ASSERT_NE(loaded, nullptr);
  // The two disks of the small sample, so the earlier configuration is still there and loads.
  EXPECT_EQ(loaded->buckets.GetCount(), 2);
}

TEST(SettingsFileFailedSave, FullDiskLeavesTheOldFile) {
  // A small file system of our own in a private mount namespace, so nothing
  // outside this process ever sees it.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
  // Mounts may be shared with the parent namespace even after the split. Making them private first
  // keeps the small file system from showing up outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << strerror(errno);
  testenv::TempDir dir;
  // 64 KiB are enough for the sample's first save and can be filled quickly.
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted: " << strerror(errno);

  auto small = MakeSample(0);
  const std::string path = dir.file("orvane-settings.xml");
  // Must come before the filling, as it makes the old file that has to survive.
  TamberConfigFile::SaveConfigToFile(path.c_str(), small.get(), 0);
  const std::string old = ReadFile(path);
  {
    // Fill every byte that is left.
    FILE* filler = fopen(dir.file("filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    std::string block(4096, 'x');
    // The flush after each block makes a full disk show at once; otherwise the stream's buffer
    // could accept data that was not written.
    while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }
  auto larger = MakeLarge(40);
  // The old file already has its space, so writing over it directly could damage it; the save has
  // to fail before the old file is touched.
  ExpectFailedSaveKeepsOldFile(dir.path(), *larger, old, ENOSPC);
  // Detaches the file system even if something in it is still open, so that the folder can be
  // removed afterwards.
  umount2(dir.path().c_str(), MNT_DETACH);
}

TEST(SettingsFileFailedSave, FileSizeLimitLeavesTheOldFile) {
  // Works for every user: the kernel refuses writes beyond the process's
  // file size limit (EFBIG once the signal is ignored).
  testenv::TempDir dir;
  auto small = MakeSample(0);
  const std::string path = dir.file("orvane-settings.xml");
  TamberConfigFile::SaveConfigToFile(path.c_str(), small.get(), 0);
  const std::string old = ReadFile(path);
  // Built before the limit is set, so that the limited stretch holds little besides the save.
  auto larger = MakeLarge(40);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Leaves 100 bytes more than the old file needs, so a text of that size would fit and the one
  // with 42 disks does not. Lowering just the soft limit allows it to be raised again.
  limited.rlim_cur = old.size() + 100;
  // Unless ignored, this signal ends the process; once it is ignored, the write returns an error
  // that the save can report.
  auto previousHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string folder = dir.path();
  Thrown thrown = Catch([&] { TamberConfigFile::SaveConfigToFile(path.c_str(), larger.get(), 0); });
  // Restored before any check, because the limit would also apply to whatever files the test
  // program writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(thrown.code, 15);
  // The error number closes the message in parentheses, so this finds EFBIG without repeating the
  // system's wording.
  EXPECT_NE(thrown.message.find(" - " + std::to_string(EFBIG) + ")"), std::string::npos) << thrown.message;
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_FALSE(HasTemporaryFiles(folder));
  // With the limit gone the same save succeeds.
  TamberConfigFile::SaveConfigToFile(path.c_str(), larger.get(), 0);
  std::unique_ptr<GlobalConfig> loaded(TamberConfigFile::LoadGlobalConfigFromFile(nullptr, false, path.c_str()));
  ASSERT_NE(loaded, nullptr);
  // The 40 added disks plus the sample's two, so the file that replaced the old one is complete.
  EXPECT_EQ(loaded->buckets.GetCount(), 42);
}

}  // namespace
