// The manager's administration of online disks in storage, through its
// "mgr." methods, against the local object store and the account stand-in:
// creating and listing disks, deleting them (a disk that is a prefix of a
// shared 2.0 bucket, the store taken away half-way), testing credentials,
// and status calls that answer while a request to the store hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/FoundBucketInfo.h"
#include "config/OnlineDiskNames.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/tasks/DeleteBucketTask.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "manager/tests/support/OwnAccountStore.h"
#include "manager/tests/support/TcpRelay.h"
#include "net/RemoteRequestSigner.h"
#include "net/S3Request.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/SwiftAccount.h"

namespace managertest {
namespace {

// Whether the deletion task finds the program online, and how often it
// asked; the store's own address answers no online check.
std::atomic<bool> storeReachable{true};
std::atomic<int> onlineQuestions{0};
bool StoreReachable() {
  ++onlineQuestions;
  return storeReachable.load();
}
// The task's waits for the network and between attempts, a tenth as long:
// the store's absence is a state the test sets, not one that passes.
void ShortPause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 10)); }

struct Found {
  std::string fileName;
  int type;
  int accountType;
  std::string displayName;
  std::string accessKey;
};

// The entries of a "bucketList" text.
std::vector<Found> ReadBucketList(const std::string& text) {
  std::vector<Found> out;
  TXMLDocument document;
  EXPECT_EQ(document.Parse(text.c_str(), false), 1) << text;
  TXMLElement* root = document.GetRoot();
  if (root == nullptr) return out;
  EXPECT_STREQ(root->name.text, "bucketList");
  for (TXMLElement* e = root->children.GetFirst(); e != nullptr; e = root->children.GetNext(e)) {
    FoundBucketInfo info;
    info.ParseFromXML(e);
    out.push_back(Found{static_cast<const char*>(info.fileName), info.type, info.accountType,
                        static_cast<const char*>(info.displayName), static_cast<const char*>(info.accessKey)});
  }
  return out;
}

struct Deletion {
  std::string path;
  int64 maxProgress;
  int64 totalProgress;
};

// The deletion entries (type 21) of the manager's own tasks.
std::vector<Deletion> DeletionEntries(OrvaneManager& manager) {
  std::vector<Deletion> out;
  std::unique_ptr<OperationReport> report = manager.GetActiveOperationReport(0);
  for (OperationReportEntry* e = report->GetFirst(); e != nullptr; e = report->GetNext(e)) {
    if (e->opType == kOpDeleteBucket) out.push_back(Deletion{e->path, e->maxProgress, e->totalProgress});
  }
  return out;
}

std::string UniqueDiskName(const char* tag) {
  std::string name = objectstore::UniqueBucketName();
  if (name.size() > 40) name.erase(0, name.size() - 40);
  while (!name.empty() && name[0] == '-') name.erase(0, 1);
  return std::string(tag) + "-" + name;
}

class BucketAdminTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure() || HasFailure()) return;
    storeReachable = true;
    DeleteBucketTask::SetOnlineTest(StoreReachable);
    DeleteBucketTask::SetPauseFunction(ShortPause);
  }
  void TearDown() override {
    ManagerTest::TearDown();
    DeleteBucketTask::SetOnlineTest(nullptr);
    DeleteBucketTask::SetPauseFunction(nullptr);
  }

  // Writes the objects below the disk bucket/prefix of account with the
  // store's bulk upload (its S3 keys are its Swift login): a disk of a
  // thousand objects costs the store a few requests, not a thousand signed
  // ones.
  static void PutObjects(const OwnAccount& account, const std::string& disk, int count) {
    const size_t slash = disk.find('/');
    const std::string bucket = disk.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? "" : disk.substr(slash + 1) + "/";
    std::map<std::string, std::string> objects;
    for (int i = 0; i < count; ++i) objects[prefix + "obj-" + std::to_string(i)] = "content " + std::to_string(i);
    if (objects.empty()) return;
    swifttest::SwiftAccount swift(objectstore::GetObjectStoreEnv(), account.accessKey, account.secretKey);
    ASSERT_TRUE(swift.ok());
    ASSERT_TRUE(swift.PutMany(bucket, objects, 8));
  }

  void CallDeleteBucket(const std::string& name, const OwnAccount& account) {
    CallManager(*manager_, "mgr.DeleteBucket", [&](TXRMethodCall& c) {
      c.AddParam("accessKey", account.accessKey.c_str());
      c.AddParam("name", name.c_str());
      c.AddParamInt("accountType", 0);
    });
  }

  // Waits until the manager has no task left running.
  bool WaitForTasks() {
    return WaitUntil([&] { return !manager_->IsActive(); }, 120000);
  }
};

// ---- Creating -----------------------------------------------------------------------------

TEST_F(BucketAdminTest, CreateBucketMakesTheDiskInStorageAndAnswersItsRecord) {
  // The sign server learns of disks made through the service's account;
  // its host is chosen at the login.
  standin::StandIn signServer("signserver.py", {"--ticket", kTicket}, true);
  ASSERT_TRUE(signServer.ok()) << signServer.error();
  const std::string signPort = std::to_string(signServer.port());
  RemoteRequestSigner::SetSignServerSuffix((".s3.localhost:" + signPort).c_str());
  RemoteRequestSigner::SetBackupSignServerSuffix(("-backup.s3.localhost:" + signPort).c_str());
  Start();

  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  const OwnAccount own = FirstAccount();
  struct Case {
    const char* what;
    int accountType;
    int location;
    std::string name;
    std::string expectedName;  // "" : the call fails
    int failureCode;
  };
  const std::string ownName = UniqueDiskName("own");
  const std::string managed = UniqueDiskName("managed");
  const Case kCases[] = {
      {"own account, United States", 0, 0, ownName,
       static_cast<const char*>(GetBucketNameForType(ownName.c_str(), own.accessKey.c_str(), 2, false)), 0},
      // A European bucket is addressed by its own host name, and the store
      // serves one region only: its refusal of the location shows that the
      // bucket was asked for in Europe.
      {"own account, Europe", 0, 1, UniqueDiskName("owneu"), "", xHTTPBadResult},
      {"through the service's account, Europe", 1, 1, managed,
       "ov2-" + s3test::Md5Hex("AKSTANDIN") + "-eu/" + managed, 0},
      {"unknown account type", 3, 0, ownName, "", xFailed},
  };
  for (const Case& c : kCases) {
    // Host names below "localhost" reach the store on 127.0.0.1.
    BucketManager::SetS3EndpointHost(c.location == 1 ? env.Get("OBJSTORE_S3_VHOST_DOMAIN").c_str()
                                                     : env.S3Host().c_str());
    std::unique_ptr<managertest::Answer> answer;
    try {
      answer = CallManager(*manager_, "mgr.CreateBucket", [&](TXRMethodCall& call) {
        call.AddParam("accessKey", own.accessKey.c_str());
        call.AddParam("name", c.name.c_str());
        call.AddParamInt("location", c.location);
        call.AddParamInt("accountType", c.accountType);
        call.AddParamInt("bucketType", 2);
      });
    } catch (OVException& e) {
      EXPECT_TRUE(c.expectedName.empty()) << c.what << ": " << static_cast<const char*>(e.GetChainText());
      EXPECT_EQ(e.GetCode(), c.failureCode) << c.what << ": " << static_cast<const char*>(e.GetChainText());
      if (c.failureCode == xHTTPBadResult) {
        EXPECT_STREQ(static_cast<const char*>(e.GetServerCode()), "InvalidLocationConstraint") << c.what;
      }
      continue;
    }
    ASSERT_FALSE(c.expectedName.empty()) << c.what << " created " << answer->text();
    // The answer is a document whose root holds the record; it reads back
    // as the monitor's AddBucket reads it.
    const CStr text = (*answer)->GetParamString("return");
    EXPECT_EQ(std::string(static_cast<const char*>(text)).rfind("<?xml", 0), 0u) << c.what;
    TXMLDocument document;
    ASSERT_EQ(document.Parse(text, true), 1) << c.what;
    BucketConfig record;
    record.LoadFromXML(document.GetRoot(), "", 0);
    EXPECT_EQ(std::string(static_cast<const char*>(record.bucketName.GetValue())), c.expectedName) << c.what;
    EXPECT_EQ(record.GetAccountType(), c.accountType) << c.what;
    if (c.accountType == 0) {
      EXPECT_EQ(std::string(static_cast<const char*>(record.accessKey.GetValue())), own.accessKey) << c.what;
      EXPECT_TRUE(AccountS3cmd(own).HasBucket(SharedBucket(own))) << c.what << ": s3cmd ls lists the bucket";
    } else {
      int reloads = 0;
      for (const standin::LoggedRequest& r : signServer.Requests()) {
        if (r.target.find("/tambertools/reloadbuckets") == 0) ++reloads;
      }
      EXPECT_EQ(reloads, 1) << c.what;
    }
    // The record is not part of the configuration until AddBucket.
    std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
    EXPECT_EQ(active->FindBucketByName(c.expectedName.c_str()), nullptr) << c.what;
  }
  RemoteRequestSigner::SetSignServerSuffix(nullptr);
  RemoteRequestSigner::SetBackupSignServerSuffix(nullptr);
}

// ---- Listing ------------------------------------------------------------------------------

TEST_F(BucketAdminTest, BucketListHasOneEntryPerDiskOfASharedBucketAndNoneForADiskBeingDeleted) {
  Start();
  const OwnAccount own = FirstAccount();
  const std::string bucket = SharedBucket(own);
  const std::string base = UniqueDiskName("three");
  std::vector<std::string> disks;
  for (const char* part : {"a", "b", "c"}) {
    disks.push_back(bucket + "/" + base + "-" + part);
    PutObjects(own, disks.back(), 1);
  }
  auto mine = [&](const std::vector<Found>& list) {
    std::vector<std::string> names;
    for (const Found& f : list) {
      EXPECT_NE(f.fileName, bucket) << "the shared bucket is no disk itself";
      if (f.fileName.rfind(bucket + "/" + base + "-", 0) != 0) continue;
      names.push_back(f.fileName);
      EXPECT_EQ(f.type, 2) << f.fileName;
      EXPECT_EQ(f.accountType, 0) << f.fileName;
      EXPECT_EQ(f.accessKey, own.accessKey) << f.fileName;
      EXPECT_EQ(f.displayName, f.fileName.substr(bucket.size() + 1)) << f.fileName;
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto list = [&] {
    return ReadBucketList(static_cast<const char*>(CallManager(*manager_, "mgr.GetBucketList")->
                                                   operator->()->GetParamString("return")));
  };
  EXPECT_EQ(mine(list()), disks);

  // A disk whose deletion runs is not offered: the task waits for the
  // network before its first object.
  storeReachable = false;
  CallDeleteBucket(disks[1], own);
  ASSERT_TRUE(WaitUntil([&] { return onlineQuestions.load() > 0; }));
  EXPECT_EQ(mine(list()), (std::vector<std::string>{disks[0], disks[2]}));
  storeReachable = true;
  ASSERT_TRUE(WaitForTasks());
  EXPECT_EQ(mine(list()), (std::vector<std::string>{disks[0], disks[2]})) << "deleted now";
}

// ---- Deleting -----------------------------------------------------------------------------

// Two disks share the account's 2.0 bucket; one is deleted while the store
// goes away for a while.
TEST_F(BucketAdminTest, DeletingOneDiskOfASharedBucketLeavesTheOtherAndWaitsForTheStore) {
  const int siteID = Start();
  (void)siteID;
  const OwnAccount own = FirstAccount();
  const std::string bucket = SharedBucket(own);
  const std::string gone = bucket + "/" + UniqueDiskName("gone");
  const std::string kept = bucket + "/" + UniqueDiskName("kept");
  constexpr int kGoneObjects = 1000;
  PutObjects(own, gone, kGoneObjects);
  PutObjects(own, kept, 5);

  TcpRelay relay(objectstore::GetObjectStoreEnv().S3Host());
  ASSERT_TRUE(relay.Start());
  BucketManager::SetS3EndpointHost(relay.host().c_str());
  CallDeleteBucket(gone, own);

  std::vector<int64> progress;
  auto sample = [&] {
    std::vector<Deletion> entries = DeletionEntries(*manager_);
    if (entries.empty()) return false;
    EXPECT_EQ(entries[0].path, gone.substr(bucket.size() + 1));
    if (entries[0].maxProgress == kGoneObjects) progress.push_back(entries[0].totalProgress);
    return true;
  };
  ASSERT_TRUE(WaitUntil([&] { return sample() && !progress.empty() && progress.back() >= 20; }))
      << "the deletion shows in the report and gets going";

  // The store goes away: the task waits and asks for the network again.
  relay.Stop();
  storeReachable = false;
  const int asked = onlineQuestions.load();
  ASSERT_TRUE(WaitUntil([&] { return onlineQuestions.load() >= asked + 3; }));
  ASSERT_TRUE(sample()) << "still running while the store is away";
  const int64 whileAway = progress.back();
  EXPECT_LT(whileAway, kGoneObjects);
  ASSERT_TRUE(sample());
  EXPECT_EQ(progress.back(), whileAway) << "nothing is deleted while the store is away";

  ASSERT_TRUE(relay.Start());
  storeReachable = true;
  while (sample()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(WaitForTasks());

  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress only grows";
  const AccountS3cmd s3cmd(own);
  EXPECT_TRUE(s3cmd.Objects(bucket, gone.substr(bucket.size() + 1) + "/").empty());
  EXPECT_EQ(s3cmd.Objects(bucket, kept.substr(bucket.size() + 1) + "/").size(), 5u)
      << "the other disk's objects are untouched";
  EXPECT_TRUE(s3cmd.HasBucket(bucket)) << "the bucket stays while another disk lives in it";
  EXPECT_TRUE(events_.ReportsOf(xFailed).empty());
}

// In a bucket of its own, the last disk takes the bucket with it; so does
// a disk that is a whole bucket, also an empty one.
TEST_F(BucketAdminTest, DeletingTheLastDiskOfABucketDeletesTheBucket) {
  const OwnAccount second = SecondAccount();
  Start([&](GlobalConfig& config) {
    config.amazonAccounts.Append(
        ConfigAmazonAccount::Create("second", second.accessKey.c_str(), second.secretKey.c_str()));
  });
  const std::string shared = SharedBucket(second);
  struct Case {
    const char* what;
    std::string name;
    int objects;
  };
  const Case kCases[] = {
      {"the only disk of the account's 2.0 bucket", shared + "/" + UniqueDiskName("last"), 12},
      {"a disk that is a whole bucket", UniqueDiskName("whole"), 7},
      {"a whole bucket that is already empty", UniqueDiskName("empty"), 0},
  };
  const AccountS3cmd s3cmd(second);
  for (const Case& c : kCases) {
    const std::string bucket = c.name.substr(0, c.name.find('/'));
    AccountRequest(second, "")->CreateAndSetBucket(bucket.c_str(), nullptr);
    PutObjects(second, c.name, c.objects);
    ASSERT_TRUE(s3cmd.HasBucket(bucket)) << c.what;
    CallDeleteBucket(c.name, second);
    ASSERT_TRUE(WaitForTasks()) << c.what;
    EXPECT_FALSE(s3cmd.HasBucket(bucket)) << c.what;
  }
  EXPECT_TRUE(events_.ReportsOf(xFailed).empty());
}

// ---- Credentials --------------------------------------------------------------------------

TEST_F(BucketAdminTest, AmazonS3CredentialsAreTestedAgainstTheStore) {
  Start();
  const OwnAccount own = FirstAccount();
  struct Case {
    const char* what;
    std::string accessKey;
    std::string secretKey;
    bool expected;
  };
  const Case kCases[] = {
      {"right keys", own.accessKey, own.secretKey, true},
      {"wrong secret", own.accessKey, own.secretKey + "x", false},
      {"unknown access key", "nobody:none", own.secretKey, false},
      // Only the first 100 characters of a key count.
      {"secret longer than 100 characters", own.accessKey, own.secretKey + std::string(120, 'z'), false},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, "mgr.CheckAmazonS3Credentials", [&](TXRMethodCall& call) {
      call.AddParam("secretKey", c.secretKey.c_str());
      call.AddParam("accessKey", c.accessKey.c_str());
    });
    EXPECT_EQ((*answer)->GetParamBool("return"), c.expected) << c.what;
  }
}

// ---- The manager's lock -------------------------------------------------------------------

// While one of these calls waits for a store that does not answer, a call
// that takes the manager's lock still answers: the request runs without it.
TEST_F(BucketAdminTest, StatusCallsAnswerWhileAStoreRequestHangs) {
  const int siteID = Start();
  const OwnAccount own = FirstAccount();
  std::string siteRecord;
  {
    std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
    TXMLDocument document;
    TXMLElement* root = document.AddElement(nullptr, "BucketConfig", nullptr, nullptr);
    active->FindBucketByID(siteID)->SaveToXML(root, "BucketConfig");
    siteRecord = static_cast<const char*>(document.WriteToString());
  }
  struct Case {
    const char* method;
    std::function<void(TXRMethodCall&)> write;
  };
  const Case kCases[] = {
      {"mgr.CheckAmazonS3Credentials",
       [&](TXRMethodCall& c) {
         c.AddParam("secretKey", own.secretKey.c_str());
         c.AddParam("accessKey", own.accessKey.c_str());
       }},
      {"mgr.GetBucketList", nullptr},
      {"mgr.CreateBucket",
       [&](TXRMethodCall& c) {
         c.AddParam("accessKey", own.accessKey.c_str());
         c.AddParam("name", "never-made");
         c.AddParamInt("location", 0);
         c.AddParamInt("accountType", 0);
         c.AddParamInt("bucketType", 2);
       }},
      {"mgr.CheckBucketPassword",
       [&](TXRMethodCall& c) {
         c.AddParam("configuration", siteRecord.c_str());
         c.AddParam("password", kDiskPassword);
       }},
  };
  for (const Case& c : kCases) {
    TcpRelay stalled("");
    ASSERT_TRUE(stalled.Start());
    BucketManager::SetS3EndpointHost(stalled.host().c_str());
    std::future<void> call = std::async(std::launch::async, [&] {
      try {
        CallManager(*manager_, c.method, c.write);
      } catch (OVException&) {
        // The store never answered; only the timing matters here.
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return stalled.accepted() > 0; })) << c.method << " reached the store";
    CallManager(*manager_, "mgr.IsActive");
    EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << c.method << ": the status call waited for it";
    stalled.Stop();
    call.wait();
  }
}

}  // namespace
}  // namespace managertest
