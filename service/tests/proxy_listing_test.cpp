// The manager proxy's listing of an online disk's folder against the program
// itself (OrvaneMonitor --service over a 2.0 disk of the local object store,
// as DiskServiceTest sets it up): the entries the disk holds come back with
// their kinds, sizes and times, and a listing that fails is tried three
// times with growing time-outs before the caller hears of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  void StartWith(const std::string& folder, const std::vector<Entry>& entries) { StartWith({{folder, entries}}); }

  // The same with several folders.
  void StartWith(const std::vector<std::pair<std::string, std::vector<Entry>>>& folders) {
    advtest::ReportingFailures([&] {
      advtest::AdvClient writer(*site_, servicetest::kDiskPassword);
      for (const auto& [folder, entries] : folders) {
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

// The names a listing holds, in order.
std::vector<std::string> NamesOf(const DirectoryList& listing) {
  std::vector<std::string> names;
  for (DirectoryEntry* e = const_cast<DirectoryList&>(listing).GetFirst(); e != nullptr;
       e = const_cast<DirectoryList&>(listing).GetNext(e)) {
    names.push_back(static_cast<const char*>(e->path));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Listings from threads of their own through one proxy, each answer checked
// against its folder; what each kind of answer counted.
class ListingThreads {
 public:
  ListingThreads(OVManagerProxy& proxy, int bucketID, std::map<std::string, std::vector<std::string>> expected,
                 int threads)
      : proxy_(proxy), bucketID_(bucketID), expected_(std::move(expected)), right_(threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~ListingThreads() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Every thread had `more` right answers after this call.
  bool EachAnsweredRight(int more, int seconds) {
    std::vector<int> before;
    for (const std::atomic<int>& r : right_) before.push_back(r.load());
    return servicetest::WaitUntil(
        [&] {
          for (size_t t = 0; t < right_.size(); ++t) {
            if (right_[t].load() < before[t] + more) return false;
          }
          return true;
        },
        seconds);
  }

  std::vector<std::string> Wrong() {
    std::lock_guard<std::mutex> hold(lock_);
    return wrong_;
  }
  int Empty() const { return empty_.load(); }
  int Failed() const { return failed_.load(); }
  // The counts and the last failure, for a failed check.
  std::string Describe() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = std::to_string(empty_.load()) + " empty, " + std::to_string(failed_.load()) + " failed";
    for (const std::atomic<int>& r : right_) text += ", " + std::to_string(r.load()) + " right";
    return text + "; last failure: " + lastFailure_;
  }

 private:
  void Run(int t) {
    auto folder = expected_.begin();
    std::advance(folder, t % expected_.size());
    for (int round = 0; !stop_; ++round) {
      // The plain listing and the as-of one (a moment after every file).
      const bool asOf = (round + t) % 2 == 1;
      try {
        std::unique_ptr<DirectoryList> listing =
            asOf ? std::unique_ptr<DirectoryList>(
                       proxy_.GetSnapshotDirectoryListing(bucketID_, folder->first.c_str(), 4102444800LL))
                 : proxy_.GetDirectoryListing(bucketID_, folder->first.c_str());
        const std::vector<std::string> names = NamesOf(*listing);
        if (names == folder->second) {
          ++right_[t];
        } else if (names.empty()) {
          ++empty_;
        } else {
          std::lock_guard<std::mutex> hold(lock_);
          wrong_.push_back(folder->first + (asOf ? " as of" : "") + ": " + testing::PrintToString(names));
        }
      } catch (OVException& e) {
        ++failed_;
        std::lock_guard<std::mutex> hold(lock_);
        lastFailure_ = static_cast<const char*>(e.GetChainText());
      }
      if (++folder == expected_.end()) folder = expected_.begin();
    }
  }

  OVManagerProxy& proxy_;
  const int bucketID_;
  const std::map<std::string, std::vector<std::string>> expected_;
  std::vector<std::atomic<int>> right_;
  std::atomic<int> empty_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> wrong_;
  std::string lastFailure_;
  std::vector<std::thread> threads_;
};

std::map<std::string, std::vector<std::string>> ExpectedNames(
    const std::vector<std::pair<std::string, std::vector<Entry>>>& folders) {
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& [folder, entries] : folders) {
    for (const Entry& e : entries) expected[folder].push_back(folder + "/" + e.name);
    std::sort(expected[folder].begin(), expected[folder].end());
  }
  return expected;
}

// Four folders of files of their own below /docs; names holds the entries'
// names for as long as they are used.
std::vector<std::pair<std::string, std::vector<Entry>>> FourFolders(std::vector<std::string>& names) {
  names.clear();
  names.reserve(20);
  std::vector<std::pair<std::string, std::vector<Entry>>> folders;
  for (int f = 0; f < 4; ++f) {
    std::vector<Entry> entries;
    for (int i = 0; i <= f + 1; ++i) {
      names.push_back("d" + std::to_string(f) + "-file" + std::to_string(i) + ".txt");
      entries.push_back({names.back().c_str(), false, std::string(10 * f + i, 'x'), 1400000000 + f * 100 + i});
    }
    folders.push_back({"/docs/d" + std::to_string(f), entries});
  }
  return folders;
}

// Several listings at once, plain and as of a moment, each come back with
// exactly their own folder's entries.
TEST_F(ProxyListingTest, SeveralListingsAtOnceEachHoldTheirOwnFolder) {
  std::vector<std::string> names;
  const auto folders = FourFolders(names);
  StartWith(folders);
  if (HasFatalFailure() || HasFailure()) return;
  ListingThreads listings(*proxy_, bucketID_, ExpectedNames(folders), 6);
  EXPECT_TRUE(listings.EachAnsweredRight(8, 300)) << listings.Describe();
  listings.Stop();
  EXPECT_EQ(listings.Wrong(), std::vector<std::string>{});
  EXPECT_EQ(listings.Empty(), 0);
  EXPECT_EQ(listings.Failed(), 0);
}

// Listings under way while the disk's settings change, while the disk is
// removed and while the service's disks are stopped and started again:
// every answer is its folder's entries, an empty listing (no such disk) or
// a failure, the service answers right again after each step, and it ends
// cleanly (the fixture checks its exit status; a sanitizer's report fails it).
TEST_F(ProxyListingTest, ListingsUnderWayWhileTheDiskChangesStopsOrGoesLeaveTheServiceWhole) {
  std::vector<std::string> names;
  const auto folders = FourFolders(names);
  StartWith(folders);
  if (HasFatalFailure() || HasFailure()) return;
  ListingThreads listings(*proxy_, bucketID_, ExpectedNames(folders), 4);
  ASSERT_TRUE(listings.EachAnsweredRight(2, 300)) << listings.Describe();

  // The same disk (its id kept) in each new configuration.
  const int id = bucketID_;
  auto sameDisk = [&](int interval) {
    return NewConfig([id, interval](GlobalConfig&, BucketConfig& b) {
      b.bucketID.SetValue(id);
      b.cacheCheckInterval.SetValue(interval);
    });
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step kSteps[] = {
      {"settings changed",
       [&] {
         for (int i = 0; i < 3; ++i) {
           proxy_->Reconfigure(sameDisk(60 + i));
         }
       }},
      {"disk removed, then set up again",
       [&] {
         proxy_->RemoveBucket(bucketID_);
         proxy_->SetConfig(sameDisk(-1));
         proxy_->Startup();
       }},
      {"configuration replaced", [&] {
         proxy_->SetConfig(sameDisk(-1));
         proxy_->Startup();
       }},
      {"service's disks stopped and started", [&] {
         proxy_->Shutdown();
         proxy_->SetConfig(sameDisk(-1));
         proxy_->Startup();
       }},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.run();
    ASSERT_TRUE(listings.EachAnsweredRight(2, 300)) << listings.Describe();
    ASSERT_TRUE(daemon_->Running()) << daemon_->Stderr();
  }
  listings.Stop();
  EXPECT_EQ(listings.Wrong(), std::vector<std::string>{});
  std::unique_ptr<DirectoryList> last = proxy_->GetDirectoryListing(bucketID_, "/docs/d3");
  EXPECT_EQ(NamesOf(*last), ExpectedNames(folders)["/docs/d3"]);
}

}  // namespace
