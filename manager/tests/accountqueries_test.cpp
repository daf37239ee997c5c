// The addresses and connections the monitor asks the service about: where a
// disk can be browsed on this machine, and whether the storage service of a
// Nimbox disk answers over the vendor's internal network, whose host the
// internal-network prefix names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "disk/DirectoryList.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "manager/tests/support/TcpRelay.h"
#include "net/NXRequest.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/support/StandIn.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;

// The status curl gets for url ("000" when nothing answered).
std::string StatusOf(const std::string& url) {
  return testenv::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 30 " + testenv::ShellQuote(url))
      .output;
}

TEST_F(ManagerTest, TheWebAddressOfADiskIsItsFolderOnTheLocalServer) {
  // The local server answers listings only while the online check does.
  testenv::TempDir checkRoot;
  FolderHTTPServer checkServer(checkRoot.path());
  ASSERT_TRUE(checkServer.ok()) << "python3 http.server did not start";
  ASSERT_TRUE(ServeOnlineCheck(checkServer));
  const int bucketID = Start();
  const std::string prefix = static_cast<const char*>(manager_->GetMountPrefix(bucketID));
  ASSERT_FALSE(prefix.empty()) << "the disk is served by the local server";
  const std::string expected =
      "http://localhost:" + std::to_string(manager_->GetServerPort()) + prefix + "/";

  std::unique_ptr<managertest::Answer> answer = CallManager(
      *manager_, "mgr.GetWebAccessURLByBucketID", [&](TXRMethodCall& call) { call.AddParamInt("bucketID", bucketID); });
  const std::string url = static_cast<const char*>((*answer)->GetParamString("return"));
  EXPECT_EQ(url, expected);
  // The local server's guard takes "localhost" as a name of this machine.
  EXPECT_EQ(StatusOf(url), "200") << url;

  EXPECT_EQ(manager_->GetWebAccessURLByBucketID(bucketID + 1000), CStr()) << "no such disk";
  // No Nimbox disk: nothing to test, nothing asked.
  EXPECT_FALSE(manager_->TestLorvexConnection());
}

// One online check with the proxy settings the monitor sends, apart from the
// running check: its answer and, when it fails, why.
TEST_F(ManagerTest, ASingleOnlineCheckAnswersWithItsFailure) {
  testenv::TempDir checkRoot;
  FolderHTTPServer checkServer(checkRoot.path());
  ASSERT_TRUE(checkServer.ok()) << "python3 http.server did not start";
  TamberOnlineCheck::SetCheckHost(checkServer.host().c_str());
  Start();
  struct Case {
    const char* name;
    const char* answer;  // of the check page
    std::string proxy;   // packed proxy settings
    bool online;
  };
  const Case kCases[] = {
      {"the check page says OK", "OK", "", true},
      {"the check page says something else", "maintenance", "", false},
      {"through a proxy that is not there", "OK", "http://127.0.0.1:1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    checkServer.Serve("onlinecheck/check.txt", c.answer);
    std::unique_ptr<managertest::Answer> answer = CallManager(
        *manager_, "mgr.RunSingleOnlineCheck", [&](TXRMethodCall& call) { call.AddParam("configuration", c.proxy.c_str()); });
    EXPECT_EQ((*answer)->GetParamBool("return"), c.online);
    const std::string failure = static_cast<const char*>((*answer)->GetParamString("lastException"));
    if (c.online) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure.rfind("<exception>", 0), 0u) << failure;
    }
  }
}

TEST_F(ManagerTest, TheDisksOwnListingAndSubAccountAnswers) {
  const int bucketID = Start();
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  advtest::ReportingFailures([&] {
    bucket->GetOnlineDisk()->CreateDirectoryW("/shown", 0);
    disktest::WriteText(*bucket->GetOnlineDisk(), "/shown/a.txt", "a");
  });
  bucket.reset();
  std::unique_ptr<managertest::Answer> listed = CallManager(*manager_, "mgr.GetDirectoryListing", [&](TXRMethodCall& call) {
    call.AddParam("path", "/shown");
    call.AddParamInt("bucketID", bucketID);
  });
  DirectoryList listing;
  (*listed)->GetParamObject("return", listing);
  ASSERT_EQ(listing.GetCount(), 1);
  EXPECT_STREQ(listing.GetFirst()->path, "/shown/a.txt");
  EXPECT_EQ(manager_->GetDirectoryListing(bucketID + 1000, "/")->GetCount(), 0) << "no such disk";
  CallManager(*manager_, "mgr.RestartKeyManagerForBucketByID",
              [&](TXRMethodCall& call) { call.AddParamInt("bucketID", bucketID); });

  struct Case {
    const char* method;
    std::function<void(TXRMethodCall&)> write;
    bool expected;
  };
  const Case kCases[] = {
      {"mgr.UpdateSubAccount", [](TXRMethodCall& call) { call.AddParam("password", "new"); }, true},
      {"mgr.IsSubAccountPasswordUpdatable", nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ((*CallManager(*manager_, c.method, c.write))->GetParamBool("return"), c.expected);
  }
}

// A manager over one Nimbox disk whose storage is reached only over the
// internal network: the disk's storage host, with the internal-network
// prefix before it, is a route (a relay) to the local store.
class NimboxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    advtest::OpenSite(site_, advtest::Store::kNimbox);
    if (HasFatalFailure()) return;
    advtest::ReportingFailures([&] {
      advtest::AdvClient creator(*site_, managertest::kDiskPassword);
      creator->SetBucketPassword("", managertest::kDiskPassword, false, nullptr);
    });
    if (HasFailure()) return;
    // "localhost:<port>/v1/AUTH_test": the relay leads to that port.
    const std::string location = site_->accessKey();
    const size_t slash = location.find('/');
    const std::string storePort = location.substr(location.rfind(':', slash) + 1, slash - location.rfind(':', slash) - 1);
    storagePath_ = location.substr(slash);
    relay_ = std::make_unique<managertest::TcpRelay>("127.0.0.1:" + storePort);
    ASSERT_TRUE(relay_->Start());
    account_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", managertest::kUser, "--password", managertest::kPassword, "--ticket",
                                 site_->token(), "--answer-dir", answers_.path()},
        true);
    ASSERT_TRUE(account_->ok()) << account_->error();
    OVWebServices::SetAccountServiceHost(account_->host().c_str());
    ServerSideSettings::Get().SetEndpoint("http://127.0.0.1:1");
    ServerSideSettings::Get().LoadFromText(
        "<options><signservercount>0</signservercount><backupsignservercount>0</backupsignservercount></options>",
        GetCurrentUnixTime());
    // "local" before "host:<port>" names the relay on this machine.
    NXRequest::SetLorvexHostPrefix("local");
    manager_ = OrvaneManager::Create(&events_, nullptr);
  }

  void TearDown() override {
    if (manager_ != nullptr) manager_->Shutdown();
    manager_.reset();
    NXRequest::SetLorvexHostPrefix(NXRequest::kDefaultLorvexHostPrefix);
    OVWebServices::SetAccountServiceHost(nullptr);
  }

  void Start() {
    auto global = std::make_unique<GlobalConfig>();
    global->cacheDirectory.SetValue(CStr((cache_.path() + "/").c_str()));
    global->listenPort.SetValue(0);
    global->useLorvex.SetValue(true);
    global->loginAccount.userName.SetValue(managertest::kUser);
    global->loginAccount.password.SetValue(managertest::kPassword);
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue(site_->bucketName().c_str());
    const std::string relayHost = relay_->host();
    bucket->accessKey.SetValue(("host" + relayHost.substr(relayHost.find(':')) + storagePath_).c_str());
    bucket->accountType.SetValue(kBucketAccountNimbox);
    bucket->encryptionKey.SetValue(managertest::kDiskPassword);
    bucket->kestrumServer.SetValue(site_->helperHost().c_str());
    bucket->cacheCheckInterval.SetValue(-1);
    global->AddBucket(bucket);
    manager_->SetConfig(global.release());
    manager_->Startup();
  }

  std::unique_ptr<advtest::AdvSite> site_;
  std::string storagePath_;
  std::unique_ptr<managertest::TcpRelay> relay_;
  std::unique_ptr<standin::StandIn> account_;
  testenv::TempDir cache_;
  testenv::TempDir answers_;
  managertest::RecordingEvents events_;
  std::unique_ptr<OrvaneManager> manager_;
};

TEST_F(NimboxManagerTest, TheInternalNetworkTestAsksTheStorageHostUnderThePrefix) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetRunningBucketCount(), 1) << "the disk started over the internal network";
  const int connectionsBefore = relay_->accepted();
  std::unique_ptr<managertest::Answer> reached = CallManager(*manager_, "mgr.TestLorvexConnection");
  EXPECT_TRUE((*reached)->GetParamBool("return"));
  EXPECT_GT(relay_->accepted(), connectionsBefore) << "the test went through the prefixed host";

  // The route is gone: the host does not answer.
  relay_->Stop();
  EXPECT_FALSE(manager_->TestLorvexConnection());
}

}  // namespace
