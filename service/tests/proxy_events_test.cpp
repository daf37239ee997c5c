// The manager proxy's event poll against the real service endpoint
// (OVServiceServer on a loopback port, in this process, with the scripted
// manager behind it): the events the service queues reach the sink in queue
// order; a broken event costs only itself; the sink runs without the pending
// list's lock; the status record follows the manager; a revoked handle, a
// stopped service and a missing token are the failures the connection
// thread sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManagerEvents.h"
#include "service/api/OVServiceServer.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ProxyTestSupport.h"

namespace {

using testenv::ExpectFailure;

// The sink of the test: notes every call as a line; hooks let a test act
// inside a call.
class NotingSink : public OrvaneManagerEvents {
 public:
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucketID, int backupJobID,
                      int32 notifyParam) override {
    std::unique_ptr<BackupThreadSearchData> ownedFound(found);
    std::unique_ptr<DeletedFileList> ownedDeleted(deleted);
    Note("backupFileList " + std::to_string(bucketID) + " " + std::to_string(backupJobID) + " " +
         std::to_string(notifyParam) + " files " + std::to_string(ownedFound->fileList.GetCount()) + " deleted " +
         std::to_string(ownedDeleted->files.GetCount()));
  }
  void configurationChanged() override { Note("configurationChanged"); }
  void debugPrint(const char* text) override {
    Note(std::string("debugPrint ") + text);
    if (onDebugPrint) onDebugPrint(text);
  }
  void exception(int type, const OVException* e, const char* description) override {
    Note("exception " + std::to_string(type) + " " + description);
    if (e != nullptr) last = std::make_unique<OVException>(*e);
  }
  void clearException(int id) override { Note("clearException " + std::to_string(id)); }
  void mapDrive(const char* skipPrefix, int port, const char* localPath, bool localhost) override {
    Note(std::string("mapDrive ") + skipPrefix + " " + std::to_string(port) + " " + localPath + " " +
         (localhost ? "1" : "0"));
    if (onMapDrive) onMapDrive();
  }
  void unmapDrive(const char* path) override { Note(std::string("unmapDrive ") + path); }
  void fileSync(const char* path, int fse, int fso) override {
    Note(std::string("fileSync ") + path + " " + std::to_string(fse) + " " + std::to_string(fso));
  }
  void refreshSyncFolderIcon(const char* path) override { Note(std::string("refreshSyncFolderIcon ") + path); }
  void moveToTrashOrDelete(const char* path) override { Note(std::string("moveToTrashOrDelete ") + path); }
  void showConfiguration(int sc) override { Note("showConfiguration " + std::to_string(sc)); }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(calls_, {});
  }

  std::function<void(const char*)> onDebugPrint;
  std::function<void()> onMapDrive;
  std::unique_ptr<OVException> last;

 private:
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

class ProxyEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = std::make_unique<proxytest::ServiceEndpoint>();
    server_ = &endpoint_->server();
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
  }
  void TearDown() override {
    proxy_.reset();
    endpoint_.reset();
  }

  // Polls and dispatches once; the sink's calls of that pass.
  std::vector<std::string> PollAndDispatch() {
    int64 modified = 0;
    proxy_->PollForEvents(&modified, nullptr);
    proxy_->DispatchPendingEvents();
    return sink_.Take();
  }

  std::unique_ptr<proxytest::ServiceEndpoint> endpoint_;
  OVServiceServer* server_ = nullptr;
  NotingSink sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

// Every kind of event, as the service writes it, reaches the sink with its
// values, in queue order; configuration changes reach it once per pass.
TEST_F(ProxyEventsTest, EventsReachTheSinkInQueueOrderWithConfigurationChangesOncePerPass) {
  server_->configurationChanged();
  server_->debugPrint("first <line> & more");
  server_->configurationChanged();
  server_->clearException(17);
  server_->configurationChanged();
  server_->mapDrive("/skip", 8080, "/mnt/disk one", true);
  server_->unmapDrive("/mnt/old");
  server_->fileSync("/home/a/sync", 2, 3);
  server_->refreshSyncFolderIcon("/home/a/sync/icons");
  server_->moveToTrashOrDelete("/home/a/gone.txt");
  server_->showConfiguration(4);
  auto* found = new BackupThreadSearchData(nullptr);
  ASSERT_TRUE(found->AddFile("/home/a/x.txt", "/x.txt", "x.txt", 10, 0, 1400000000, 1, 0, false, false));
  auto* deleted = new DeletedFileList(5, 6);
  deleted->AddFile("/home/a/gone", false);
  server_->backupFileList(found, deleted, 5, 6, 7);
  EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{
                                   "configurationChanged",
                                   "debugPrint first <line> & more",
                                   "clearException 17",
                                   "mapDrive /skip 8080 /mnt/disk one 1",
                                   "unmapDrive /mnt/old",
                                   "fileSync /home/a/sync 2 3",
                                   "refreshSyncFolderIcon /home/a/sync/icons",
                                   "moveToTrashOrDelete /home/a/gone.txt",
                                   "showConfiguration 4",
                                   "backupFileList 5 6 7 files 1 deleted 1",
                               }));
  EXPECT_EQ(proxy_->PendingEventCount(), 0);
  // The next pass delivers the next change again.
  server_->configurationChanged();
  server_->configurationChanged();
  EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{"configurationChanged"}));
}

// An "exception" event that cannot be read is dropped alone: the events
// after it in the same answer are still delivered.
TEST_F(ProxyEventsTest, MalformedExceptionEventIsSkippedAloneAndTheEventsAfterItKept) {
  struct Case {
    const char* name;
    const char* payload;
  };
  const Case kCases[] = {
      {"no exception element", "<type>1</type><description>d</description>"},
      {"no type element", "<exception><params/><stackFrames/></exception><description>d</description>"},
      {"no description element", "<type>1</type><exception><params/><stackFrames/></exception>"},
      {"an exception nested past any real chain", nullptr},
  };
  std::string deep = "<type>1</type>";
  for (int i = 0; i < 100; ++i) deep += "<exception><params/><stackFrames/><nestedException>";
  for (int i = 0; i < 100; ++i) deep += "</nestedException></exception>";
  deep += "<description>d</description>";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->debugPrint("before");
    server_->QueueEvent("exception", c.payload != nullptr ? c.payload : deep.c_str(), false);
    server_->mapDrive("", 1, "/m", false);
    server_->debugPrint("after");
    EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{"debugPrint before", "mapDrive  1 /m 0", "debugPrint after"}));
  }
  // A sound one still arrives whole.
  OVException inner(xFileNotFound, "Inner.cpp", 3, "Inner::Open", "xFileNotFound", nullptr, "inner text");
  OVException outer(xFailed, "Outer.cpp", 10, "Outer::First", "xFailed", &inner, "outer text");
  outer.AddContext("Outer.cpp", 20, "Outer::Second");
  outer.AddContext("Outer.cpp", 30, "Outer::Third");
  server_->exception(2, &outer, "three frames");
  EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{"exception 2 three frames"}));
  ASSERT_NE(sink_.last, nullptr);
  std::vector<std::string> functions;
  for (const OVStackFrame* f = &sink_.last->GetFirstFrame(); f != nullptr; f = f->next)
    functions.push_back(static_cast<const char*>(f->function));
  EXPECT_EQ(functions, (std::vector<std::string>{"Outer::First", "Outer::Second", "Outer::Third"}));
  EXPECT_STREQ(sink_.last->GetErrorDetails(), "outer text");
  ASSERT_NE(sink_.last->GetNestedException(), nullptr);
  EXPECT_EQ(sink_.last->GetNestedException()->GetCode(), xFileNotFound);
  EXPECT_STREQ(sink_.last->GetNestedException()->GetErrorDetails(), "inner text");
}

// The sink is called without the pending list's lock: while a sink call
// waits (as a modal dialog does), the connection thread still polls and
// queues; a dispatch started inside the sink does nothing, and what was
// queued meanwhile comes with the next pass.
TEST_F(ProxyEventsTest, SinkRunsWithoutTheListLockSoPollingGoesOnDuringADialog) {
  std::mutex lock;
  std::condition_variable changed;
  bool polled = false;
  bool polledDuringDialog = false;
  std::thread connection;
  sink_.onDebugPrint = [&](const char* text) {
    if (std::string(text) != "open dialog") return;
    server_->debugPrint("queued during the dialog");
    connection = std::thread([&] {
      int64 modified = 0;
      proxy_->PollForEvents(&modified, nullptr);
      std::lock_guard<std::mutex> guard(lock);
      polled = true;
      changed.notify_all();
    });
    // A deadline only so that a lock held here cannot hang the run: the
    // poll then finishes once the pass is over.
    std::unique_lock<std::mutex> guard(lock);
    polledDuringDialog = changed.wait_for(guard, std::chrono::seconds(60), [&] { return polled; });
    guard.unlock();
    proxy_->DispatchPendingEvents();
  };
  server_->debugPrint("open dialog");
  server_->unmapDrive("/still/this/pass");
  EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{"debugPrint open dialog", "unmapDrive /still/this/pass"}));
  if (connection.joinable()) connection.join();
  EXPECT_TRUE(polledDuringDialog);
  EXPECT_EQ(proxy_->PendingEventCount(), 1);
  proxy_->DispatchPendingEvents();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"debugPrint queued during the dialog"}));
}

// A sink call that throws stops only its own event.
TEST_F(ProxyEventsTest, SinkFailureStopsOnlyItsOwnEvent) {
  sink_.onMapDrive = [] { OV_THROW(xFailed, "the drive letter is taken"); };
  server_->mapDrive("", 80, "/m", false);
  server_->unmapDrive("/n");
  EXPECT_EQ(PollAndDispatch(), (std::vector<std::string>{"mapDrive  80 /m 0", "unmapDrive /n"}));
}

// The status record after a poll with data: the manager's state, one pair
// per online disk, the pending report of the disk the window follows, the
// log time.
TEST_F(ProxyEventsTest, StatusRecordFollowsTheManagersReports) {
  // Unconfigured: the service sends no log time; the caller's stands.
  OVManagerMonitorData data;
  int64 modified = 55;
  proxy_->PollForEvents(&modified, &data);
  {
    std::lock_guard<std::recursive_mutex> guard(data.lock);
    EXPECT_FALSE(data.isConfigured);
    EXPECT_TRUE(data.isOnline);
    EXPECT_TRUE(data.operationReports.empty());
    EXPECT_EQ(modified, 55);
  }

  std::vector<int> bucketIDs = {0};
  for (const char* name : {"first", "second"}) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue(name);
    endpoint_->script.config.AddBucket(bucket);
    bucketIDs.push_back(bucket->bucketID.GetValue());
  }
  endpoint_->script.configured = true;
  ASSERT_TRUE(server_->GetManager()->LoadConfig("", false, nullptr));
  data.pendingReportBucketID = bucketIDs[2];
  ASSERT_FALSE(proxy_->PollForEvents(&modified, &data));
  std::lock_guard<std::recursive_mutex> guard(data.lock);
  EXPECT_TRUE(data.isConfigured);
  EXPECT_FALSE(data.isActive);
  std::vector<int> reported;
  for (const auto& pair : data.operationReports) {
    reported.push_back(pair->bucketID);
    ASSERT_NE(pair->activeReport, nullptr);
    CStr ours;
    CStr managers;
    pair->activeReport->SerializeTo(ours);
    server_->GetManager()->GetActiveOperationReport(pair->bucketID)->SerializeTo(managers);
    EXPECT_STREQ(ours, managers);
  }
  EXPECT_EQ(reported, bucketIDs);
  EXPECT_NE(data.pendingOperationReport, nullptr);
  EXPECT_FALSE(data.nextBackupJobSchedule);
  EXPECT_GT(data.serverTime, 0);
  EXPECT_EQ(modified, 55) << "the scripted manager has no log; the service sends back what it was given";
}

// The failures of the poll: each reaches the connection thread with the
// poll's location.
TEST_F(ProxyEventsTest, PollFailsForARevokedHandleAStoppedServiceAndAMissingToken) {
  int64 modified = 0;
  {
    OVManagerProxy other(&sink_);
    other.Retain();
    const OVException revoked = ExpectFailure([&] { proxy_->PollForEvents(&modified, nullptr); });
    EXPECT_EQ(revoked.GetCode(), xBadObjectHandle);
    const OVStackFrame* last = &revoked.GetFirstFrame();
    while (last->next != nullptr) last = last->next;
    EXPECT_STREQ(last->function, "OVManagerProxy::PollForEvents");
    // The newer client polls on.
    EXPECT_FALSE(other.PollForEvents(&modified, nullptr));
    proxy_->Retain();
  }

  const std::string token = endpoint_->TokenFile();
  const int port = endpoint_->port();
  ASSERT_EQ(rename(token.c_str(), (token + ".away").c_str()), 0);
  const OVException noToken = ExpectFailure([&] { proxy_->PollForEvents(&modified, nullptr); });
  EXPECT_EQ(noToken.GetCode(), xServiceTransport);
  EXPECT_NE(std::string(noToken.GetErrorDetails()).find(std::to_string(port)), std::string::npos)
      << static_cast<const char*>(noToken.GetErrorDetails());
  EXPECT_NE(std::string(noToken.GetErrorDetails()).find(static_cast<const char*>(ServiceRuntimeDirectory())),
            std::string::npos)
      << static_cast<const char*>(noToken.GetErrorDetails());
  ASSERT_EQ(rename((token + ".away").c_str(), token.c_str()), 0);

  endpoint_->Kill();
  const OVException stopped = ExpectFailure([&] { proxy_->PollForEvents(&modified, nullptr); });
  EXPECT_EQ(stopped.GetCode(), xServiceTransport);
  EXPECT_STREQ(stopped.GetErrorDetails(), "Transport error during GetEvents");
  // Operations with quiet or log policies answer their defaults meanwhile.
  EXPECT_TRUE(proxy_->IsSyncEnabled());
  EXPECT_EQ(proxy_->GetPlatform(), 0);
}

}  // namespace
