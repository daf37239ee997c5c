// The online disk lists: the configured disks under names of their own
// (only exactly equal display names are numbered, in sorted order, and the
// configuration's own list is left sorted), and the background lister,
// whose answer reaches the window sorted, or null after a failure, and
// never after the lister was deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "monitor/dialogs/BackgroundBucketLister.h"
#include "monitor/dialogs/BucketConfigAndName.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "net/TamberWebServices.h"

namespace {

TEST(BucketConfigAndNameTest, EqualNamesAreNumberedInSortedOrder) {
  struct Case {
    std::vector<const char*> disks;
    std::vector<std::string> shown;   // in the array's order
    std::vector<std::string> sorted;  // the configuration's list afterwards
  };
  const Case kCases[] = {
      {{}, {}, {}},
      {{"photos"}, {"photos"}, {"photos"}},
      {{"zeta", "Alpha", "beta"}, {"Alpha", "beta", "zeta"}, {"Alpha", "beta", "zeta"}},
      // Sorted together without regard to case; only the exactly equal
      // names are told apart.
      {{"Backup", "backup", "Backup"}, {"Backup [1]", "backup", "Backup [2]"}, {"Backup", "backup", "Backup"}},
      {{"docs", "a", "docs", "docs"}, {"a", "docs [1]", "docs [2]", "docs [3]"}, {"a", "docs", "docs", "docs"}},
      {{"Music", "archive", "music"}, {"archive", "Music", "music"}, {"archive", "Music", "music"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.disks.size());
    GlobalConfig config;
    std::vector<BucketConfig*> added;
    for (const char* name : c.disks) {
      auto* bucket = new BucketConfig();
      bucket->bucketName.SetValue(name);
      config.AddBucket(bucket);
      added.push_back(bucket);
    }
    std::unique_ptr<TamberArray<BucketConfigAndName>> list(BucketConfigAndName::BuildList(config));
    ASSERT_NE(nullptr, list);
    std::vector<std::string> shown;
    for (int i = 0; i < list->GetCount(); ++i) {
      const BucketConfigAndName* entry = list->GetAt(i);
      shown.push_back(static_cast<const char*>(entry->displayName));
      EXPECT_STREQ(entry->bucketConfig->GetDisplayName(), entry->baseName);
      EXPECT_EQ(shown.back() != static_cast<const char*>(entry->baseName), entry->duplicate);
    }
    EXPECT_EQ(c.shown, shown);
    std::vector<std::string> sorted;
    for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) {
      sorted.push_back(static_cast<const char*>(b->GetDisplayName()));
    }
    EXPECT_EQ(c.sorted, sorted);
  }
}

TEST(BucketConfigAndNameTest, TheFirstOfEqualNamesStaysFirst) {
  GlobalConfig config;
  BucketConfig* first = nullptr;
  for (const char* name : {"Backup", "backup", "Backup"}) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue(name);
    config.AddBucket(bucket);
    if (first == nullptr) first = bucket;
  }
  std::unique_ptr<TamberArray<BucketConfigAndName>> list(BucketConfigAndName::BuildList(config));
  EXPECT_EQ(first, list->GetAt(0)->bucketConfig);
  EXPECT_THROW(BucketConfigAndName(nullptr, "a", "a", false), OVException);
}

// A manager whose account query waits until the test lets it answer.
class HeldQuery : public CredentialManager {
 public:
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override { return nullptr; }
  void SetConfig(std::unique_ptr<GlobalConfig>) override {}
  void SaveConfig(int) override {}
  bool CheckBucketPassword(const BucketConfig&, const char*) override { return false; }
  bool CheckAmazonS3Credentials(const char*, const char*) override { return false; }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (fails) OV_THROW(xServiceTransport, "the account service is gone");
    auto list = std::make_unique<FoundBucketInfoList>();
    for (const char* name : names) {
      auto* disk = new Counted();
      disk->displayName = name;
      list->AddTail(disk);
    }
    return list;
  }

  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Disks alive, to see a dropped answer freed.
  struct Counted : FoundBucketInfo {
    Counted() { ++alive; }
    ~Counted() override { --alive; }
  };
  static inline std::atomic<int> alive{0};

  std::vector<const char*> names = {"photos", "Archive", "music", "Archive"};
  bool fails = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The window's side: the lists that arrived, owned.
class ListTarget : public wxEvtHandler {
 public:
  ListTarget() { Bind(EVT_OVM_BUCKET_LIST, &ListTarget::OnList, this); }
  void OnList(wxCommandEvent& event) {
    ++events;
    EXPECT_EQ(-1, event.GetId());
    lists.emplace_back(static_cast<FoundBucketInfoList*>(event.GetClientData()));
  }
  // Runs the queued events until count arrived or a while has passed.
  bool Await(int count) {
    for (int i = 0; i < 1000 && events < count; ++i) {
      wxTheApp->ProcessPendingEvents();
      if (events < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return events == count;
  }
  int events = 0;
  std::vector<std::unique_ptr<FoundBucketInfoList>> lists;
};

// The toolkit delivers what a thread queues to a window.
class BackgroundBucketListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
  }
  monitortest::InProcessDesktop desktop_;
};

TEST_F(BackgroundBucketListerTest, TheAnswerArrivesSortedOrNullAfterAFailure) {
  if (HasFatalFailure() || IsSkipped()) return;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "answering");
    HeldQuery manager;
    manager.fails = fails;
    ListTarget target;
    std::unique_ptr<BackgroundBucketLister> lister(BackgroundBucketLister::Create(&manager, &target));
    ASSERT_EQ(0, lister->StartAsyncThread());
    EXPECT_STREQ("BackgroundBucketLister", lister->GetName());
    manager.Release();
    ASSERT_TRUE(target.Await(1));
    ASSERT_EQ(1u, target.lists.size());
    if (fails) {
      EXPECT_EQ(nullptr, target.lists[0]);
      continue;
    }
    ASSERT_NE(nullptr, target.lists[0]);
    std::vector<std::string> names;
    for (int i = 0; i < target.lists[0]->GetCount(); ++i) {
      names.push_back(static_cast<const char*>(target.lists[0]->GetAt(i)->displayName));
    }
    // Byte order: capitals first.
    EXPECT_EQ((std::vector<std::string>{"Archive", "Archive", "music", "photos"}), names);
  }
}

TEST_F(BackgroundBucketListerTest, DeletedBeforeItsAnswerItPostsNothingAndFreesTheList) {
  if (HasFatalFailure() || IsSkipped()) return;
  HeldQuery manager;
  ListTarget target;
  auto* lister = BackgroundBucketLister::Create(&manager, &target);
  ASSERT_EQ(0, lister->StartAsyncThread());
  manager.WaitEntered();
  // Deleting waits for the query, so it runs beside the test, which lets
  // the query answer once the stop is asked for.
  std::thread closing([lister] { delete lister; });
  while (!lister->IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  manager.Release();
  closing.join();
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(0, target.events);
  EXPECT_EQ(0, HeldQuery::alive.load());
}

}  // namespace
