// The backup-selection proxies: the real controller and enumeration oracle
// behind the service endpoint, driven as the monitor's dialogs drive them;
// and the replay of scripted "backupsel.Think" answers from a recording
// peer, where a broken event costs only the rest of its answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/selection/BackupSelectionController.h"
#include "backup/selection/CommonFolderInfo.h"
#include "backup/selection/DualBackupSelectionView.h"
#include "backup/selection/LocalSelectionView.h"
#include "backup/selection/RemoteSelectionView.h"
#include "backup/tests/support/RecordingSelectionView.h"
#include "config/BackupJobConfig.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/proxy/BackupSelectionProxy.h"
#include "service/tests/support/ProxyTestSupport.h"

namespace {

using proxytest::Param;
using proxytest::Response;
using testenv::ExpectFailure;
using testenv::RecordingSelectionView;

std::string Str(const CStr& text) { return std::string(static_cast<const char*>(text), text.Len()); }

SelectionTreeNode* FindFolder(SelectionTreeNode* node, const std::string& path) {
  if (node == nullptr) return nullptr;
  if (node->type == kNodeFolder && path == static_cast<const char*>(node->path)) return node;
  for (SelectionTreeNode* c = node->children.GetFirst(); c != nullptr; c = node->children.GetNext(c)) {
    if (SelectionTreeNode* hit = FindFolder(c, path)) {
      node->children.EndIteration();
      return hit;
    }
  }
  return nullptr;
}

// A tree of folders and files: tree/a/a1, tree/a/a2, tree/b; three files in
// tree/a.
class ProxySelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/tree";
    for (const char* folder : {"", "/a", "/a/a1", "/a/a2", "/b"}) ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
    for (const char* name : {"x.txt", "y.jpg", "z.doc"}) testenv::WriteWholeFile(root_ + "/a/" + name, std::string(10, 'q'));
    self_ = Str(GetCurrentUserSID());
  }

  // Fetches and replays until an answer brings nothing new.
  void Pump(BackupSelectionProxy& proxy, RecordingSelectionView& log) {
    for (int round = 0; round < 1000; ++round) {
      const size_t before = log.calls.size();
      proxy.ThinkBackground();
      proxy.ThinkForeground();
      if (log.calls.size() == before) return;
    }
    ADD_FAILURE() << "the controller never went quiet";
  }

  testenv::TempDir tmp_;
  std::string root_;
  std::string self_;
};

// The dialog's copy of the tree, built from the replayed events alone, is
// the controller's own; the requests of the dialog reach the controller.
TEST_F(ProxySelectionTest, TheViewGetsTheControllersEventsInOrder) {
  proxytest::ServiceEndpoint endpoint;
  LocalSelectionView mirror;
  RecordingSelectionView log;
  DualBackupSelectionView dialog(&mirror, &log);
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  auto* job = new BackupJobConfig();
  job->jobName.SetValue("Selection");
  proxy->Init(&dialog, job, new TamberStringArray(50, 25), self_.c_str());
  Pump(*proxy, log);
  EXPECT_EQ(log.Named("ExpandDefaultTreeNode").size(), 1u);

  proxy->ExpandPath((root_ + "/a").c_str());
  Pump(*proxy, log);
  SelectionTreeNode* a = FindFolder(mirror.GetNode(0), root_ + "/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(log.Named("SelectTreeNode").back(), "SelectTreeNode(" + std::to_string(a->nodeID) + ")");

  std::shared_ptr<TXRCallable> callable = endpoint.server().GetDispatcher().LookupCallable(proxy->GetObjectHandle());
  auto* controller = dynamic_cast<BackupSelectionController*>(callable.get());
  ASSERT_NE(controller, nullptr);
  int nodes = 0;
  for (int id = 0; id <= 1000; ++id) {
    SelectionTreeNode* theirs = controller->GetLocalView().GetNode(id);
    SelectionTreeNode* mine = mirror.GetNode(id);
    ASSERT_EQ(theirs == nullptr, mine == nullptr) << id;
    if (mine == nullptr) continue;
    ++nodes;
    EXPECT_EQ(Str(mine->path), Str(theirs->path)) << id;
    EXPECT_EQ(mine->checkState, theirs->checkState) << id;
    EXPECT_EQ(mine->type, theirs->type) << id;
  }
  EXPECT_GT(nodes, 4);

  // A folder ticked in the dialog is in the job the controller hands back.
  proxy->OnNodeChecked(a->nodeID);
  Pump(*proxy, log);
  std::unique_ptr<BackupJobConfig> made(proxy->CreateBackupJobConfig());
  ASSERT_NE(made, nullptr);
  bool found = false;
  for (BackupDirectoryConfig* d = made->backupDirectories.GetFirst(); d != nullptr;
       d = made->backupDirectories.GetNext(d)) {
    found = found || root_ + "/a" == static_cast<const char*>(d->directoryName.GetValue());
  }
  EXPECT_TRUE(found);

  CStr path("untouched");
  TamberStringArray folders(50, 25);
  TamberStringArray files(50, 25);
  bool unchanged = true;
  proxy->GetBackupAdvancedOptions(a->nodeID, path, folders, files, unchanged);
  std::unique_ptr<CommonFolderList> common(proxy->GetPlatformCommonFoldersList(self_.c_str()));
  ASSERT_NE(common, nullptr);

  // The walk runs in the service: the proxy refuses to be a file finder.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  bool stop = false;
  const Case kCases[] = {
      {"OnFile", [&] { proxy->OnFile("/x", nullptr, 0, &stop); }},
      {"OnDirectory", [&] { proxy->OnDirectory("/x", nullptr, 0, &stop); }},
      {"OnSkippedEntry", [&] { proxy->OnSkippedEntry("/x", false, 1, 0, &stop); }},
  };
  for (const Case& c : kCases) {
    const OVException e = ExpectFailure(c.call);
    EXPECT_EQ(e.GetCode(), xNotSupported) << c.name;
    EXPECT_STREQ(e.GetErrorDetails(), "Should not be called in the proxy.") << c.name;
  }
}

// The enumeration oracle counts the files of a folder in the service.
TEST_F(ProxySelectionTest, TheOracleCountsAFolderInTheService) {
  proxytest::ServiceEndpoint endpoint;
  auto* job = new BackupJobConfig();
  job->jobName.SetValue("Counted");
  BackupJobOracleProxy oracle(job);
  BackupDirectoryConfig folder;
  folder.directoryName.SetValue(root_.c_str());
  oracle.StartBackupEnumeration(&folder, true);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return !oracle.BackupEnumerationActive(); }, 120));
  int count = 0;
  int64 size = 0;
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 30);
}

// Scripted answers: an event that cannot be replayed ends the replay of its
// own answer only; an answer without "events" is dropped.
TEST_F(ProxySelectionTest, AnUnknownEventDropsOnlyTheRestOfItsAnswer) {
  proxytest::Recorder recorder;
  ASSERT_TRUE(recorder.ok());
  proxytest::TransportTarget target(recorder.port());
  recorder.Answer("backupsel.Create", Response(Param("objectHandle", "<int>9</int>")));
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  RecordingSelectionView log;
  recorder.Answer("backupsel.Init", Response(""));
  proxy->Init(&log, new BackupJobConfig(), nullptr, "user");

  // The events as the service's own view writes them.
  RemoteSelectionView service;
  service.SelectTreeNode(1);
  const std::string first = static_cast<const char*>(service.DequeueEvents(1 << 20));
  service.SelectTreeNode(2);
  const std::string after = static_cast<const char*>(service.DequeueEvents(1 << 20));
  service.SelectTreeNode(3);
  service.SetBackupOptionsExcludeFolder(true);
  const std::string next = static_cast<const char*>(service.DequeueEvents(1 << 20));

  recorder.Answer("backupsel.Think",
                  Response(Param("events", first + "<event type=\"NoSuchEvent\"></event>" + after)));
  proxy->ThinkBackground();
  recorder.Answer("backupsel.Think", Response(""));
  proxy->ThinkBackground();
  recorder.Answer("backupsel.Think",
                  Response(Param("events", next + "<event type=\"SetBackupOptionsExcludeFolder\">2</event>")));
  proxy->ThinkBackground();
  EXPECT_EQ(proxy->PendingResponseCount(), 2);
  proxy->ThinkForeground();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"SelectTreeNode(1)", "SelectTreeNode(3)",
                                                 "SetBackupOptionsExcludeFolder(1)",
                                                 "SetBackupOptionsExcludeFolder(0)"}));

  // The service's object is gone: deleting the proxy only logs.
  recorder.Answer("backupsel.Delete",
                  proxytest::FaultResponse(OVException(xBadObjectHandle, "T.cpp", 1, "T::Lookup", "xBadObjectHandle",
                                                       static_cast<const OVException*>(nullptr), "gone")));
  recorder.Answer("backupsel.Think", Response(Param("events", next)));
  proxy->ThinkBackground();
  proxy.reset();
  std::vector<proxytest::Recorded> sent = recorder.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "backupsel.Delete");
}

}  // namespace

namespace {

// The calls that only log their failures keep the last one for the window
// that must show it: a folder node without a backup record fails
// GetBackupAdvancedOptions in the service; a later success clears it.
TEST_F(ProxySelectionTest, AFailureOnlyLoggedIsKeptForTheWindow) {
  proxytest::ServiceEndpoint endpoint;
  RecordingSelectionView log;
  std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
  proxy->Init(&log, new BackupJobConfig(), new TamberStringArray(50, 25), self_.c_str());
  proxy->ExpandPath((root_ + "/a").c_str());
  Pump(*proxy, log);
  EXPECT_EQ(proxy->TakeLastFailure(), nullptr);
  ASSERT_FALSE(log.Named("SelectTreeNode").empty());
  const std::string select = log.Named("SelectTreeNode").back();
  const int node = std::stoi(select.substr(select.find('(') + 1));

  CStr path("unchanged");
  TamberStringArray folders(50, 25);
  TamberStringArray files(50, 25);
  bool unchanged = false;
  proxy->GetBackupAdvancedOptions(node, path, folders, files, unchanged);
  EXPECT_EQ(Str(path), "unchanged") << "the outputs stay as they were";
  std::unique_ptr<OVException> failure = proxy->TakeLastFailure();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(proxy->TakeLastFailure(), nullptr) << "taking it clears it";

  proxy->OnBackupAdvancedOptionsChanged(9999, "/x/", folders, files, false);
  proxy->OnSelectedNodeChanged(node, false);
  EXPECT_EQ(proxy->TakeLastFailure(), nullptr) << "the last call succeeded";
}

}  // namespace
