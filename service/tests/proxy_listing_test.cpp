// The manager proxy's listing of an online disk's folder against the program
// itself (OrvaneMonitor --service over a 2.0 disk of the local object store,
// as DiskServiceTest sets it up): the entries the disk holds come back with
// their kinds, sizes and times, and a listing that fails is tried three
// times with growing time-outs before the caller hears of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"
#include "service/tests/support/ProxyTestSupport.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using proxytest::LastFunction;
using testenv::ExpectFailure;

// A transport that notes the time-out of each call and hands the first
// `failing` calls to a transport aimed at a port nobody listens on, the
// rest to the service's own: the listing's attempts are seen without
// waiting out any of their time-outs.
class AttemptNotingTransport : public TXRTransport {
 public:
  AttemptNotingTransport(std::shared_ptr<TXRTransport> service, int failing)
      : service_(std::move(service)),
        closed_(std::make_shared<TXRHTTPTransport>("127.0.0.1", servicetest::UnusedLoopbackPort(), "/xmlrpc")),
        failing_(failing) {}
  void Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) override {
    timeouts.push_back(timeoutSeconds);
    if (static_cast<int>(timeouts.size()) <= failing_) {
      closed_->Perform(call, response, timeoutSeconds);
    } else {
      service_->Perform(call, response, timeoutSeconds);
    }
  }
  std::vector<int> timeouts;

 private:
  std::shared_ptr<TXRTransport> service_;
  std::shared_ptr<TXRTransport> closed_;
  int failing_;
};

// One file or folder written onto the disk before the program starts (a
// folder's time is the disk's own).
struct Entry {
  const char* name;
  bool isDirectory;
  std::string content;
  int64 modifiedTime;
};

class ProxyListingTest : public servicetest::DiskServiceTest {
 protected:
  void TearDown() override {
    proxy_.reset();
    ResetTransport();
    DiskServiceTest::TearDown();
  }

  // Writes entries into the disk's folder, starts the program and hands it
  // the disk's configuration through the proxy, as the monitor's set-up does.
  void StartWith(const std::string& folder, const std::vector<Entry>& entries) {
    advtest::ReportingFailures([&] {
      advtest::AdvClient writer(*site_, servicetest::kDiskPassword);
      writer->CreateDirectoryRecursive(folder.c_str(), 0);
      for (const Entry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (entry.isDirectory) {
          writer->CreateDirectoryRecursive(path.c_str(), 0);
          continue;
        }
        CStr attributes;
        attributes.SetAttributeInt64(kAttrModifiedTime, entry.modifiedTime);
        disktest::WriteText(writer.disk(), path.c_str(), entry.content, 0, nullptr, &attributes);
      }
    });
    if (HasFailure()) return;
    StartDaemon();
    if (HasFatalFailure()) return;
    SetTransportAddress("127.0.0.1", port_);
    OVManagerProxy::SayHello("");
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
    proxy_->SetConfig(NewConfig());
    proxy_->Startup();
    ASSERT_TRUE(proxy_->IsConfigured());
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

TEST_F(ProxyListingTest, EntriesOfTheDisksFolderComeBackWithKindSizeAndTime) {
  const std::vector<Entry> entries = {
      {"letter.txt", false, "Dear reader,\nthe disk keeps this.\n", 1400000000},
      {"empty.txt", false, "", 1400001000},
      {"name with space \xC3\xA9 & <angle> 'quote'.txt", false, "a name of its own", 1400002000},
      {"deep", true, "", 0},
      {"large.bin", false, std::string(300000, 'x'), 1400004000},
  };
  StartWith("/docs", entries);
  if (HasFatalFailure() || HasFailure()) return;

  std::unique_ptr<DirectoryList> listing = proxy_->GetDirectoryListing(bucketID_, "/docs");
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(listing->GetCount(), static_cast<int>(entries.size()));
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    const DirectoryEntry* found = listing->FindByName(entry.name);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->path, ("/docs/" + std::string(entry.name)).c_str());
    EXPECT_EQ(found->isDirectory, entry.isDirectory);
    if (entry.isDirectory) continue;
    EXPECT_EQ(found->fileSize, static_cast<int64>(entry.content.size()));
    EXPECT_EQ(found->GetModifiedTimeAttr(0), entry.modifiedTime);
  }

  // The root names the folder; a folder the disk does not hold lists empty.
  std::unique_ptr<DirectoryList> root = proxy_->GetDirectoryListing(bucketID_, "");
  ASSERT_NE(root->FindByName("docs"), nullptr);
  EXPECT_TRUE(root->FindByName("docs")->isDirectory);
  EXPECT_EQ(proxy_->GetDirectoryListing(bucketID_, "/docs/missing")->GetCount(), 0);
}

TEST_F(ProxyListingTest, FailedListingIsTriedThreeTimesWithGrowingTimeOutsThenThrown) {
  StartWith("/docs", {{"letter.txt", false, "kept", 1400000000}});
  if (HasFatalFailure() || HasFailure()) return;
  const std::shared_ptr<TXRTransport> service = GetTransport();

  // A second attempt that reaches the service ends the retries.
  {
    auto noting = std::make_shared<AttemptNotingTransport>(service, 1);
    SetTransport(noting);
    std::unique_ptr<DirectoryList> listing = proxy_->GetDirectoryListing(bucketID_, "/docs");
    EXPECT_NE(listing->FindByName("letter.txt"), nullptr);
    EXPECT_EQ(noting->timeouts, (std::vector<int>{300, 600}));
  }

  struct Case {
    const char* what;
    bool snapshot;
    int code;
  };
  const Case kCases[] = {
      // Another monitor took the manager: the service answers each attempt
      // with a fault.
      {"a fault from the service", false, xBadObjectHandle},
      {"a fault from the service", true, xBadObjectHandle},
      // The service is gone: each attempt meets a closed port.
      {"a killed service", false, xServiceTransport},
      {"a killed service", true, xServiceTransport},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + (c.snapshot ? ", snapshot listing" : ", listing"));
    if (c.code == xBadObjectHandle && daemon_->Running()) {
      const testenv::CommandResult other =
          testenv::RunCommand("PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " +
                              testenv::ShellQuote(servicetest::XmlRpcClientScript()) + " --port " +
                              std::to_string(port_) + " ManagerRetain 2>&1");
      ASSERT_EQ(other.exitCode, 0) << other.output;
    }
    if (c.code == xServiceTransport && daemon_->Running()) {
      ASSERT_TRUE(daemon_->Signal(SIGKILL));
      daemon_->Wait(60);
    }
    auto noting = std::make_shared<AttemptNotingTransport>(service, 0);
    SetTransport(noting);
    const OVException e = ExpectFailure([&] {
      if (c.snapshot) {
        proxy_->GetSnapshotDirectoryListing(bucketID_, "/docs", 1400000000);
      } else {
        proxy_->GetDirectoryListing(bucketID_, "/docs");
      }
    });
    EXPECT_NE(e.FindCode(c.code), nullptr) << static_cast<const char*>(e.GetChainText());
    EXPECT_EQ(LastFunction(e), c.snapshot ? "OVManagerProxy::GetSnapshotDirectoryListing"
                                          : "OVManagerProxy::GetDirectoryListing");
    EXPECT_EQ(noting->timeouts, (std::vector<int>{300, 600, 1200}));
  }
}

}  // namespace
