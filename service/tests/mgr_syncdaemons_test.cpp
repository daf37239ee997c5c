// Two services on one online disk, each started by the run command
// (scripts/run-service.sh) with its own folders and its own sync folder,
// the second joining the first one's change channels: a file put in the
// first one's sync folder reaches the disk encrypted under the key file the
// run command made for the new disk, as the independent reader of the
// disk's format finds it, and the second one's sync folder after the second
// service's first pass; a later file reaches the second one through the
// disk's change channel alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::ChildProcess;

// One service of the run command.
struct Daemon {
  std::string runDir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;

  std::string SyncFolder() const { return runDir + "/syncdemo"; }
  bool Running() const { return testenv::ReadWholeFile(runDir + "/xdg/runtime/orvane/.orvane.service.status")
                                    .find("<text>running</text>") != std::string::npos; }
};

class SyncDaemonsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Daemon* daemon : {&a_, &b_}) {
      if (daemon->process != nullptr && daemon->process->Running()) {
        daemon->process->Signal(SIGINT);
        daemon->process->Wait(180);
      }
    }
    if (!container_.empty()) Swift("delete --prefix " + testenv::ShellQuote(disk_ + "/") + " " +
                                   testenv::ShellQuote(container_));
  }

  testenv::CommandResult Swift(const std::string& args) {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    return testenv::RunCommand("swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                               testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) +
                               " " + args + " 2>&1");
  }

  // channelHost: the change channels to join ("" starts a stand-in of the
  // daemon's own).
  void Start(Daemon& daemon, const std::string& name, bool backup, const std::string& channelHost = "") {
    daemon.runDir = work_.path() + "/" + name;
    daemon.port = servicetest::UnusedLoopbackPort();
    const std::string program = servicetest::MonitorBinary();
    std::vector<std::string> environment = {
        "ORVANE_RUN_DIR=" + daemon.runDir, "ORVANE_SERVICE_PORT=" + std::to_string(daemon.port),
        "ORVANE_LISTEN_PORT=" + std::to_string(servicetest::UnusedLoopbackPort()), "ORVANE_DEMO_DISK=" + disk_,
        std::string("ORVANE_DEMO_BACKUP=") + (backup ? "1" : "0"),
        // The engine's own waits (30 s between passes, 90 s between polls of
        // the change channels) would take most of the test's time.
        "ORVANE_SYNC_WAIT_CAP=3"};
    if (!channelHost.empty()) environment.push_back("ORVANE_CHANGE_NOTIFICATION_HOST=" + channelHost);
    daemon.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                                 program.substr(0, program.rfind('/'))},
        environment, work_.path());
    ASSERT_TRUE(servicetest::WaitUntil([&] { return daemon.Running() || !daemon.process->Running(); }, 300))
        << daemon.process->Stderr();
    ASSERT_TRUE(daemon.Running()) << daemon.process->Stderr();
  }

  // The disk's files as the independent reader lists them.
  std::string DiskTree() {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    return testenv::RunCommand("/usr/bin/python3 " +
                               testenv::ShellQuote(std::string(ORVANE_SOURCE_ROOT) + "/disk/tests/tools/adv_reader.py") +
                               " --auth " + testenv::ShellQuote(env.SwiftAuthURL()) + " --user " +
                               testenv::ShellQuote(env.SwiftUser()) + " --key " + testenv::ShellQuote(env.SwiftKey()) +
                               " --container " + testenv::ShellQuote(container_) + " --prefix " +
                               testenv::ShellQuote(disk_ + "/") + " --password " + testenv::ShellQuote(kDiskPassword) + " --json 2>&1")
        .output;
  }

  // The disk's objects as the store holds them, downloaded into a folder.
  std::string DownloadDisk() {
    const std::string folder = work_.path() + "/objects";
    testenv::RunCommand("rm -rf " + testenv::ShellQuote(folder));
    const testenv::CommandResult got = Swift("download --prefix " + testenv::ShellQuote(disk_ + "/") + " -D " +
                                             testenv::ShellQuote(folder) + " " + testenv::ShellQuote(container_));
    EXPECT_EQ(got.exitCode, 0) << got.output;
    return folder;
  }

  static constexpr const char* kDiskPassword = "demo disk password";
  testenv::TempDir work_;
  const std::string disk_ = objectstore::UniqueBucketName();
  std::string container_;
  Daemon a_;
  Daemon b_;
};

TEST_F(SyncDaemonsTest, AFileInOneServicesFolderReachesTheDiskAndTheOthersFolder) {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  ASSERT_TRUE(testenv::HaveTool("swift"));
  const testenv::CommandResult md5 =
      testenv::RunCommand("(printf %s " + testenv::ShellQuote(env.S3AccessKey()) + " | md5sum)");
  ASSERT_GE(md5.output.size(), 32u) << md5.output;
  container_ = "ov2-" + md5.output.substr(0, 32) + "-us";

  // A finds the disk empty: the run command makes its key file.
  ASSERT_NO_FATAL_FAILURE(Start(a_, "a", false));
  const std::string content = "written on the first computer\n";
  testenv::WriteWholeFile(a_.SyncFolder() + "/from-a.txt", content);

  // A's passes (its first one, or the one its folder's change queues) put
  // the file and the demo file on the disk.
  // The reader is a Python program that lists and decrypts the disk: one
  // look a second.
  ASSERT_TRUE(servicetest::WaitUntil([&] { return DiskTree().find("Sync/from-a.txt") != std::string::npos; }, 300,
                                     1000))
      << DiskTree() << a_.process->Stderr();
  EXPECT_NE(DiskTree().find("Sync/welcome.txt"), std::string::npos);

  // Stored under the disk's key: the key file is there, and no object holds
  // the file's text or its name in plain.
  const std::string objects = DownloadDisk();
  EXPECT_EQ(access((objects + "/" + disk_ + "/0.key").c_str(), F_OK), 0)
      << Swift("list " + testenv::ShellQuote(container_)).output;
  const testenv::CommandResult plain = testenv::RunCommand("grep -rlF " + testenv::ShellQuote("written on the first") +
                                                           " " + testenv::ShellQuote(objects) + " 2>&1");
  EXPECT_EQ(plain.exitCode, 1) << "stored in plain: " << plain.output;
  const testenv::CommandResult names = Swift("list --prefix " + testenv::ShellQuote(disk_ + "/") + " " +
                                             testenv::ShellQuote(container_));
  EXPECT_EQ(names.output.find("from-a"), std::string::npos) << "a name stored in plain: " << names.output;

  // B comes to the disk once A's folder is there (two computers that both
  // found no folder would each make one of the same name), and joins A's
  // change channels. B's first pass brings the file.
  std::string channelPort = testenv::ReadWholeFile(a_.runDir + "/standins/vigilo.port");
  channelPort.erase(channelPort.find_last_not_of(" \n") + 1);
  const std::string channels = "localhost:" + channelPort;
  ASSERT_NO_FATAL_FAILURE(Start(b_, "b", false, channels));
  const std::string arrived = b_.SyncFolder() + "/from-a.txt";
  ASSERT_TRUE(servicetest::WaitUntil([&] { return testenv::ReadWholeFile(arrived) == content; }, 300))
      << b_.process->Stderr();
  const testenv::CommandResult same = testenv::RunCommand("diff -r -x '.sync.db*' -x .directory " +
                                                          testenv::ShellQuote(a_.SyncFolder()) + " " +
                                                          testenv::ShellQuote(b_.SyncFolder()) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;

  // A later file: B's listing of the folder is cached and nothing asks B
  // to look again, but A's upload posts the folder on the disk's channel,
  // and B's poll of the channel expires the listing and queues the pass.
  // The file is moved in with the time it was written an hour ago, as a
  // file moved or copied with its times is: a pass leaves a file written
  // less than 15 s ago alone until then, which would add that much to the
  // crossing.
  const std::string later = "a second file\n";
  const std::string outside = work_.path() + "/later.txt";
  testenv::WriteWholeFile(outside, later);
  const struct timeval hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(outside.c_str(), hourAgo), 0);
  ASSERT_EQ(rename(outside.c_str(), (a_.SyncFolder() + "/later.txt").c_str()), 0);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return testenv::ReadWholeFile(b_.SyncFolder() + "/later.txt") == later; },
                                     400))
      << testenv::ReadWholeFile(a_.runDir + "/standins/vigilo.log") << b_.process->Stderr();
}

}  // namespace
