// The host switches under HKLM "SOFTWARE\Orvane\Hosts": taken from a store
// that only root and the service's account can have written, refused as a
// whole from any other, and out of reach of another account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "config/OVConfiguration.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberWebServices.h"
#include "service/glue/HostSwitches.h"

namespace {

constexpr char kPlanted[] = "localhost:4443";

class HostSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port::RegistryCreateKey(HKEY_LOCAL_MACHINE, kHostSwitchKey));
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("AccountService", kPlanted));
    file_ = port::RegistryStoreFile(HKEY_LOCAL_MACHINE);
    folder_ = file_.substr(0, file_.rfind('/'));
    OVWebServices::SetAccountServiceHost(nullptr);
  }
  void TearDown() override { OVWebServices::SetAccountServiceHost(nullptr); }

  // Whether a fresh read of the store sets the planted host.
  bool Applied() {
    OVWebServices::SetAccountServiceHost(nullptr);
    ApplyHostSwitches();
    return std::string(static_cast<const char*>(OVWebServices::GetAccountServiceHost())) == kPlanted;
  }

  std::string file_;
  std::string folder_;
};

struct ModeCase {
  const char* name;
  std::function<void(const std::string& file, const std::string& folder)> change;
  bool taken;
};

const ModeCase kModeCases[] = {
    {"the store as the program writes it", [](const std::string&, const std::string&) {}, true},
    {"a group-writable store folder",
     [](const std::string&, const std::string& folder) { chmod(folder.c_str(), 0775); }, false},
    {"a store file writable by others", [](const std::string& file, const std::string&) { chmod(file.c_str(), 0646); },
     false},
    {"a world-writable folder above the store",
     [](const std::string&, const std::string& folder) {
       chmod(folder.substr(0, folder.rfind('/')).c_str(), 0777);
     },
     false},
    // Others may add entries to a sticky folder, but not replace ours.
    {"a sticky shared folder above the store",
     [](const std::string&, const std::string& folder) {
       chmod(folder.substr(0, folder.rfind('/')).c_str(), 01777);
     },
     true},
    {"a link in place of the store folder",
     [](const std::string&, const std::string& folder) {
       rename(folder.c_str(), (folder + ".real").c_str());
       symlink((folder + ".real").c_str(), folder.c_str());
     },
     false},
};

TEST_F(HostSwitchTest, SwitchesAreTakenOnlyFromAStoreNoOneElseCanWrite) {
  const std::string above = folder_.substr(0, folder_.rfind('/'));
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    c.change(file_, folder_);
    std::string why;
    EXPECT_EQ(IsStoreWritableOnlyBy(file_, geteuid(), &why), c.taken) << why;
    EXPECT_EQ(Applied(), c.taken);
    // Back to the store as it was.
    struct stat st;
    if (lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      unlink(folder_.c_str());
      rename((folder_ + ".real").c_str(), folder_.c_str());
    }
    chmod(folder_.c_str(), 0755);
    chmod(file_.c_str(), 0644);
    chmod(above.c_str(), 0700);
    OVWebServices::SetAccountServiceHost(nullptr);
  }
}

// A root service's store: another account can neither write a switch into
// it nor have one taken from a store it could write.
TEST_F(HostSwitchTest, AnotherAccountCannotPlantASwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The way to the store open to all, as /var/lib/orvane is.
  for (std::string path = folder_; path.size() > testenv::TestRoot().size(); path = path.substr(0, path.rfind('/'))) {
    chmod(path.c_str(), 0755);
  }
  const int planted = testenv::AsNobody([] {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    const bool wrote = key.IsOpen() && key.SetString("AccountService", "attacker.example:443");
    return wrote ? 1 : 0;
  });
  EXPECT_EQ(planted, 0) << "the store let another account write";
  EXPECT_TRUE(Applied()) << "root's own switch stays";

  // A store file handed to another account is refused, whatever it holds.
  ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_FALSE(IsStoreWritableOnlyBy(file_, 0, &why));
  EXPECT_NE(why.find("owned by another account"), std::string::npos) << why;
  EXPECT_FALSE(Applied());
  // The account's own service takes it.
  EXPECT_TRUE(IsStoreWritableOnlyBy(file_, 65534, &why)) << why;
  ASSERT_EQ(chown(file_.c_str(), 0, 0), 0);
}

// The keys of the service's peers are read from the secrets store, which
// only the service's account reads; a key an older version left in the
// machine store, which every account reads, is moved there (the secrets
// store keeps a key of its own) and taken.
TEST_F(HostSwitchTest, KeysLeftInTheMachineStoreMoveToTheSecretsStore) {
  struct Case {
    const char* name;
    const char* inMachineStore;  // null: none
    const char* inSecretsStore;  // null: none
    const char* taken;
  };
  const Case kCases[] = {
      {"only in the machine store", "11111111-1111-1111-1111-111111111111", nullptr,
       "11111111-1111-1111-1111-111111111111"},
      {"in both", "11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222",
       "22222222-2222-2222-2222-222222222222"},
      {"only in the secrets store", nullptr, "22222222-2222-2222-2222-222222222222",
       "22222222-2222-2222-2222-222222222222"},
  };
  const std::string secretsFile = port::RegistryStoreFile(HKEY_MACHINE_SECRETS);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(secretsFile.c_str());
    if (c.inMachineStore != nullptr) {
      TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
      ASSERT_TRUE(key.SetString("ShareSigningKey", c.inMachineStore));
    }
    if (c.inSecretsStore != nullptr) {
      ASSERT_TRUE(port::RegistryCreateKey(HKEY_MACHINE_SECRETS, kHostSwitchKey));
      TRegistryKey key(HKEY_MACHINE_SECRETS, kHostSwitchKey, KEY_SET_VALUE);
      ASSERT_TRUE(key.SetString("ShareSigningKey", c.inSecretsStore));
    }
    OVWebServices::SetShareSigningKey(nullptr);
    ApplyHostSwitches();
    EXPECT_EQ(std::string(static_cast<const char*>(OVWebServices::GetShareSigningKey())), c.taken);
    const std::string machineText = testenv::ReadWholeFile(file_);
    EXPECT_EQ(machineText.find("ShareSigningKey"), std::string::npos) << machineText;
    EXPECT_EQ(machineText.find("1111"), std::string::npos) << machineText;
    EXPECT_NE(testenv::ReadWholeFile(secretsFile).find(c.taken), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(secretsFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(Applied()) << "the machine store's other switches stay";
  }
  OVWebServices::SetShareSigningKey(nullptr);
}

// The "S3Helper" switch names the helper host of the disks too: a disk
// whose settings name none, or the built-in one, uploads through the
// switched host; a disk with a helper host of its own keeps it.
TEST_F(HostSwitchTest, TheHelperSwitchIsTheHelperHostOfDisksThatNameNoneOfTheirOwn) {
  constexpr char kHelper[] = "s3.s3.localhost:4444";
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("S3Helper", kHelper));
  }
  const std::string builtIn = static_cast<const char*>(BucketConfig::GetDefaultKestrumServer());
  ApplyHostSwitches();
  EXPECT_STREQ(OVWebServices::GetS3HelperHost(), kHelper);

  struct Case {
    const char* name;
    std::string element;
    std::string expected;
  };
  const Case cases[] = {
      {"no helper host in the settings", "", kHelper},
      {"the built-in helper host in the settings", "<kestrumServer>" + builtIn + "</kestrumServer>", kHelper},
      {"a helper host of its own", "<kestrumServer>h12.helper.test</kestrumServer>", "h12.helper.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TXMLDocument doc;
    const std::string text = "<root><BucketConfig><bucketName>disk</bucketName>" + c.element +
                             "<accountType>0</accountType></BucketConfig></root>";
    ASSERT_EQ(doc.Parse(text.c_str(), true), 1);
    BucketConfig bucket;
    bucket.LoadFromXML(doc.GetRoot(), nullptr, 0);
    EXPECT_EQ(std::string(static_cast<const char*>(bucket.kestrumServer.GetValue())), c.expected);
  }

  // An empty value leaves the built-in host to the other tests.
  TRegistryKey(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE).SetString("S3Helper", "");
  OVWebServices::SetS3HelperHost(nullptr);
  BucketConfig::SetDefaultKestrumServer(nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(BucketConfig::GetDefaultKestrumServer())), builtIn);
}

}  // namespace
