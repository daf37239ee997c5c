// A sync pass over a disk whose listing holds a name that is no local
// name: a store where another program put an object under a path with a
// ".." segment. The pass must leave it on the disk rather than follow the
// name out of the sync folder: neither a folder nor a file may appear
// beside the sync folder.
#include <gtest/gtest.h>

#include "disk/tests/support/CompatTestDisk.h"
#include "sync/tests/support/SyncJobTestSupport.h"

namespace {

using syncjobtest::TestSyncHost;
using testenv::ShellQuote;

class SyncJobNamesTest : public compattest::CompatSiteTest {
 protected:
  void SetUp() override {
    compattest::CompatSiteTest::SetUp();
    RestoreTask::SetOnlineTest([] { return true; });
  }
  void TearDown() override {
    RestoreTask::SetOnlineTest(nullptr);
    compattest::CompatSiteTest::TearDown();
  }

  // Puts data under objectName, which may hold "." or ".." segments, by a
  // server-side copy of the swift client, so that the store keeps the name
  // whatever an HTTP client would make of such segments.
  void PutDotted(const std::string& objectName, const std::string& data) {
    ASSERT_EQ(site().Put("stash", data), "");
    const objectstore::ObjectStoreEnv& env = site().env();
    const std::string swift = "swift -A " + ShellQuote(env.SwiftAuthURL()) + " -U " + ShellQuote(env.SwiftUser()) +
                              " -K " + ShellQuote(env.SwiftKey());
    testenv::CommandResult copy = testenv::RunCommand(
        swift + " copy -d " + ShellQuote("/" + site().bucketName() + "/" + objectName) + " " +
        ShellQuote(site().bucketName()) + " stash 2>&1 && " + swift + " delete " + ShellQuote(site().bucketName()) +
        " stash 2>&1");
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
  }
};

TEST_F(SyncJobNamesTest, ARemoteNameThatClimbsOutOfTheFolderIsNeverFollowed) {
  ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) puts dotted names in place";
  PutDotted("sync/../made-outside/escape.txt", "outside");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(site().Put("sync/inside.txt", "inside"), "");
  std::unique_ptr<compattest::CompatClient> client = Client();

  testenv::TempDir top;
  const std::string folder = top.path() + "/Sync";
  BackupDirectoryConfig config;
  config.directoryName.SetValue(folder.c_str());
  config.basePath.SetValue("/sync/");
  config.includeSubdirs.SetValue(true);
  QueuedSyncOperation operation(config, &client->disk(), nullptr, false);
  TestSyncHost host;
  SyncJob job(&operation, &host);
  try {
    job.Run();
  } catch (OVException& e) {
    FAIL() << static_cast<const char*>(OVException::GetReportText(2, &e, nullptr));
  }
  EXPECT_EQ(testenv::ReadWholeFile(folder + "/inside.txt"), "inside");
  EXPECT_EQ(syncjobtest::Tree(top.path()), (std::map<std::string, std::string>{{"Sync/", ""}, {"Sync/inside.txt", "inside"}}));
}

}  // namespace
