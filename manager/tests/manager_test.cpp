// The manager's life cycle, its online disks and its method table, against
// the local object store and the account stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <string>
#include <thread>

#include "disk/BackupVaultRecords.h"
#include "foundation/errors/OVException.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "sync/SyncUtil.h"

namespace {

using managertest::CallManager;
using managertest::ManagerTest;

// Accepts exactly 32 lowercase hex digits. isxdigit alone would let 'A' through, so isupper turns
// it away; the casts are needed because both functions are undefined for a negative char.
bool IsVaultName(const std::string& guid) {
  if (guid.size() != 32) return false;
  for (char c : guid) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST_F(ManagerTest, StartupLogsInStartsTheDisksAndReportsTheChangeOnce) {
  EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
  EXPECT_FALSE(manager_->IsConfigured());
  // Start brings the manager up with one disk and returns that disk's ID. The counts of events and
  // logins below are absolute, so they rely on nothing having been started before.
  const int bucketID = Start();
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
  EXPECT_TRUE(manager_->IsConfigured());
  EXPECT_EQ(events_.ConfigurationChanges(), 1);
  EXPECT_EQ(LoginRequests(), 1);
  std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
  ASSERT_NE(bucket, nullptr);
  EXPECT_TRUE(bucket->IsStarted());
  EXPECT_EQ(bucket->GetDiskFormat(), 2);
  std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
  EXPECT_STREQ(active->loginTicket.GetValue(), managertest::kTicket);
  // Let go before the shutdown, since a held handle keeps a disk from being stopped, as
  // DiskStopsOnlyAfterTheLastHandleIsLetGo shows for a removal.
  bucket.reset();

  // A second start only logs: no login, no event.
  manager_->Startup();
  EXPECT_EQ(events_.ConfigurationChanges(), 1);
  EXPECT_EQ(LoginRequests(), 1);

  // After a shutdown nothing is configured and thinking touches nothing.
  manager_->Shutdown();
  EXPECT_EQ(manager_->GetManagerState(), msStopped);
  EXPECT_FALSE(manager_->IsConfigured());
  EXPECT_EQ(manager_->GetRunningBucketCount(), 0);
  // The time lies 100000 seconds ahead, nearly 28 hours, to give a leftover timed login the chance
  // to fire; the count must stay at the one login of the start.
  manager_->Think(GetCurrentUnixTime() + 100000);
  EXPECT_EQ(LoginRequests(), 1);
}

TEST_F(ManagerTest, CreatedVaultIsListedAndASecondCreateKeepsIt) {
  const int bucketID = Start();
  // Start has already reported a change, so the creation is measured against this count and must
  // add exactly one.
  const int changesBefore = events_.ConfigurationChanges();
  manager_->CreateBackupVault(bucketID);
  EXPECT_EQ(events_.ConfigurationChanges(), changesBefore + 1);
  // GetActiveConfiguration hands out an owned object that dies at the end of this statement, so
  // the name is copied into a string instead of being kept as a pointer.
  const std::string guid = static_cast<const char*>(
      manager_->GetActiveConfiguration()->buckets.GetHead()->blockBackupGUID.GetValue());
  EXPECT_TRUE(IsVaultName(guid)) << guid;

  std::unique_ptr<managertest::Answer> listed = CallManager(*manager_, "mgr.GetBackupVaultList", [&](TXRMethodCall& c) {
    c.AddParamInt("bucketID", bucketID);
  });
  const std::string text = static_cast<const char*>((*listed)->GetParamString("return"));
  // rfind with position 0 can only match at the very start, so the result 0 means that the text
  // begins with this prefix, the vault's name included.
  EXPECT_EQ(text.rfind("<backupVaultList><backupVaultInfo backupGUID='" + guid + "' ", 0), 0u) << text;
  // The opening tag takes 17 characters, so the first entry starts at index 17. Searching from 20
  // passes over it and finds only a second one.
  EXPECT_EQ(text.find("<backupVaultInfo", 20), std::string::npos) << "one vault only: " << text;

  // The disk has its vault: another create changes nothing.
  manager_->CreateBackupVault(bucketID);
  EXPECT_STREQ(manager_->GetActiveConfiguration()->buckets.GetHead()->blockBackupGUID.GetValue(), guid.c_str());
  // The list comes back as a raw pointer that the caller owns. Its count shows that the second
  // creation added no further vault, which the unchanged name alone would not prove.
  std::unique_ptr<BackupVaultInfoList> vaults(manager_->GetBackupVaultList(bucketID));
  EXPECT_EQ(vaults->GetCount(), 1);

  // An unknown disk answers an empty list text.
  std::unique_ptr<managertest::Answer> none = CallManager(*manager_, "mgr.GetBackupVaultList", [&](TXRMethodCall& c) {
    // An ID that belongs to no disk of this manager; the call still succeeds.
    c.AddParamInt("bucketID", bucketID + 1000);
  });
  EXPECT_STREQ((*none)->GetParamString("return"), "<backupVaultList></backupVaultList>");
}

// A thread that holds a disk's handle (a change event, a drive request)
// keeps the disk whole: its removal waits until the holder lets go.
TEST_F(ManagerTest, DiskStopsOnlyAfterTheLastHandleIsLetGo) {
  const int bucketID = Start();
  std::shared_ptr<BucketManager> held = manager_->GetBucketManager(bucketID);
  ASSERT_NE(held, nullptr);
  // Atomic because the remover thread writes it while this thread reads it.
  std::atomic<bool> removed{false};
  // RemoveBucket blocks until held is released, so on this thread it would never return.
  std::thread remover([&] {
    manager_->RemoveBucket(bucketID);
    removed = true;
  });
  // The removal takes the disk out of the list first: no new handle.
  ASSERT_TRUE(managertest::WaitUntil([&] { return manager_->GetRunningBucketCount() == 0; }));
  EXPECT_FALSE(removed.load());
  // The disk has left the manager's list but still works through the handle: it is started, has
  // its online disk and answers the vault query, with none because none was created.
  EXPECT_TRUE(held->IsStarted()) << "the disk was stopped under its holder";
  ASSERT_NE(held->GetOnlineDisk(), nullptr);
  std::unique_ptr<BackupVaultInfoList> vaults(held->GetBackupVaultList());
  EXPECT_EQ(vaults->GetCount(), 0);
  // This must come before the join: the remover waits for this handle, so joining first would hang
  // the test.
  held.reset();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(manager_->GetBucketManager(bucketID), nullptr);
  EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetCount(), 0);
}

TEST_F(ManagerTest, TwoDisksOfOneNameStopTheFirstAndNameTheSecond) {
  int second = 0;
  try {
    Start([&](GlobalConfig& config) {
      // The twin copies the first disk's settings, name included, which is what provokes the
      // clash. Its ID is kept in second because the failure is expected to carry it.
      auto* twin = new BucketConfig(*config.buckets.GetHead(), false);
      config.AddBucket(twin);
      second = twin->bucketID.GetValue();
    });
    FAIL() << "two disks of one name started";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xDuplicateBucketInConfig);
    // The result code carries the ID of the disk that clashed, so a caller can tell which of the
    // two to name.
    EXPECT_EQ(e.GetResultCode(), second);
  }
  // The first disk is not left running on its own: a failed start leaves no disk behind.
  EXPECT_EQ(manager_->GetRunningBucketCount(), 0);
  EXPECT_NE(manager_->GetManagerState(), msStarted);
}

// A disk added to a running manager that cannot start leaves no record
// behind; a disk removed while not running still loses its record.
TEST_F(ManagerTest, AddedDiskThatFailsToStartAndRemovedIdleDiskLeaveNoRecord) {
  const int bucketID = Start();
  // The configuration returned here is a temporary, so the twin has to be a copy that outlives it.
  // AddBucket then receives it as a raw pointer.
  auto* twin = new BucketConfig(*manager_->GetActiveConfiguration()->buckets.GetHead(), false);
  try {
    manager_->AddBucket(twin);
    FAIL() << "a second disk of one name started";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xDuplicateBucketInConfig);
  }
  EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetCount(), 1);
  // Unlike a failed start, a failed addition leaves the disk that was already running alone.
  EXPECT_EQ(manager_->GetRunningBucketCount(), 1);

  manager_->Shutdown();
  // The manager is given a configuration but not started, so its disk has a record and no running
  // counterpart.
  manager_->SetConfig(Config().release());
  const int idle = manager_->GetActiveConfiguration()->buckets.GetHead()->bucketID.GetValue();
  // A fresh configuration brings a new disk ID, so the removal below cannot be hitting the disk of
  // the first part.
  EXPECT_NE(idle, bucketID);
  const int changes = events_.ConfigurationChanges();
  manager_->RemoveBucket(idle);
  EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetCount(), 0);
  EXPECT_EQ(events_.ConfigurationChanges(), changes + 1);
}

TEST_F(ManagerTest, NextBackupJobInfoWithoutAJobAnswersNone) {
  Start();
  std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, "mgr.GetNextBackupJobInfo");
  // Having no job is told by time 0 and an empty name; "return" is true all the same, so a caller
  // must not take it as a sign that a job exists.
  EXPECT_EQ((*answer)->GetParamInt("time"), 0);
  EXPECT_STREQ((*answer)->GetParamString("name"), "");
  EXPECT_TRUE((*answer)->GetParamBool("return"));
}

// How calls that do not fit the table fail, as one table.
TEST_F(ManagerTest, CallsThatDoNotFitTheTableFailWithTheirCodes) {
  // The manager is started so that the checks after the loop have a state and a running disk that
  // a bad call could have disturbed.
  Start();
  struct Case {
    const char* name;
    const char* method;
    // Left null where the call is to go out without parameters, as in the rows about a missing
    // element.
    std::function<void(TXRMethodCall&)> write;
    int code;
    // An empty text is found at position 0 of every string, so the rows with "" check the code
    // alone.
    const char* message;  // part of the error text
  };
  const Case kCases[] = {
      {"another letter case", "mgr.getmanagerstate", nullptr, xMethodNotFound,
       "Method mgr.getmanagerstate not recognized."},
      {"an unknown name", "mgr.NoSuchMethod", nullptr, xMethodNotFound, "Method mgr.NoSuchMethod not recognized."},
      {"a missing bucketID", "mgr.GetBackupVaultList", nullptr, xXMLParseFailed,
       "Element with name=bucketID not found"},
      {"a boolean for an int", "mgr.SaveConfig", [](TXRMethodCall& c) { c.AddParamBool("allowUserInteraction", true); },
       xXMLParseFailed, "Expected int/i4 value not found"},
      {"a settings text that is not one", "mgr.SetConfig",
       [](TXRMethodCall& c) { c.AddParam("configuration", "<configuration><nothing/></configuration"); },
       xCorruptedSettingsData, ""},
      {"a deleted-file list that is not XML", "mgr.StartBackupCleanup",
       [](TXRMethodCall& c) { c.AddParam("list", "<deletedFileList"); }, xXMLParseFailed, ""},
      {"a creation without its access key", "mgr.CreateBucket", nullptr, xXMLParseFailed,
       "Element with name=accessKey not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      CallManager(*manager_, c.method, c.write);
      ADD_FAILURE() << "the call was answered";
    } catch (OVException& e) {
      // The whole error chain is printed on a mismatch, and the next check searches it too, so the
      // expected words may stand at any level of the chain.
      EXPECT_EQ(e.GetCode(), c.code) << static_cast<const char*>(e.GetChainText());
      EXPECT_NE(std::string(static_cast<const char*>(e.GetChainText())).find(c.message), std::string::npos)
          << static_cast<const char*>(e.GetChainText());
    }
  }
  // The calls changed nothing.
  EXPECT_EQ(manager_->GetManagerState(), msStarted);
  EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
}

TEST_F(ManagerTest, StateAndPlatformAnswersAreTheTablesResults) {
  struct Case {
    const char* method;
    std::string expected;  // the answer's "return" as text
  };
  // There is no Start in this test, so the first two rows are the answers of a manager without a
  // configuration.
  const Case kCases[] = {
      {"mgr.GetManagerState", "<value><int>0</int></value>"},
      {"mgr.IsConfigured", "<value><boolean>0</boolean></value>"},
      {"mgr.GetPlatform", "<value><int>2</int></value>"},
      {"mgr.GetWindowsVersion", "<value><int>6</int></value>"},
      {"mgr.GetMacVersion", "<value><int>0</int></value>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, c.method);
    // The type tag is compared along with the value, so a boolean sent as an int would fail even
    // with the same digit. The closing tags keep 0 from matching a longer number.
    EXPECT_NE(answer->text().find("<param name=\"return\">" + c.expected), std::string::npos) << answer->text();
  }
}

}  // namespace

// A service that serves one owner asks about that owner's desktop monitor
// when sync deletes locally, not about its own account's.
TEST(ManagerOwner, TheServiceOwnerIsTheMonitorOwnerSyncAsksAbout) {
  // The owner is process-wide and outlives this test, so it is read first and put back at the end
  // for the tests that follow.
  const uint32 before = SyncUtil::GetMonitorOwner();
  OrvaneManager::SetServiceOwner(65534);
  EXPECT_EQ(SyncUtil::GetMonitorOwner(), 65534u);
  OrvaneManager::SetServiceOwner(before);
}
