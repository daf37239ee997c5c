// Two services on one online disk, each started by the run command
// (scripts/run-service.sh) with its own folders and its own sync folder: a
// file put in the first one's sync folder reaches the disk, as the
// independent reader of the disk's format finds it, and the second one's
// sync folder after the second service's first pass; a later one after the
// second service is told to resync.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/OVException.h"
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

  void Start(Daemon& daemon, const std::string& name, bool backup) {
    daemon.runDir = work_.path() + "/" + name;
    daemon.port = servicetest::UnusedLoopbackPort();
    const std::string program = servicetest::MonitorBinary();
    daemon.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                                 program.substr(0, program.rfind('/'))},
        std::vector<std::string>{"ORVANE_RUN_DIR=" + daemon.runDir,
                                 "ORVANE_SERVICE_PORT=" + std::to_string(daemon.port),
                                 "ORVANE_LISTEN_PORT=" + std::to_string(servicetest::UnusedLoopbackPort()),
                                 "ORVANE_DEMO_DISK=" + disk_, std::string("ORVANE_DEMO_BACKUP=") + (backup ? "1" : "0")},
        work_.path());
    ASSERT_TRUE(servicetest::WaitUntil([&] { return daemon.Running() || !daemon.process->Running(); }, 300))
        << daemon.process->Stderr();
    ASSERT_TRUE(daemon.Running()) << daemon.process->Stderr();
  }

  // A manager call of the monitor's kind on a daemon.
  testenv::CommandResult Call(const Daemon& daemon, const std::string& body) {
    const std::string script = work_.path() + "/call.py";
    testenv::WriteWholeFile(script,
                            "import sys\nimport orvane_xmlrpc as ox\n"
                            "c = ox.ServiceClient(int(sys.argv[1]))\nc.hello()\n"
                            "h = c.call('ManagerRetain')['objectHandle']\n" +
                                body);
    return testenv::RunCommand("XDG_RUNTIME_DIR=" + testenv::ShellQuote(daemon.runDir + "/xdg/runtime") +
                               " PYTHONPATH=" +
                               testenv::ShellQuote(std::string(ORVANE_SOURCE_ROOT) + "/service/tests/client") +
                               " /usr/bin/python3 " + testenv::ShellQuote(script) + " " +
                               std::to_string(daemon.port) + " 2>&1");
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

  // Sets the new disk up as the monitor does when it creates one: its key
  // file, under the password the run command gives the demo disk. Without
  // it the first service would store in plain and the second would refuse
  // the disk.
  void CreateDisk() {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    testenv::TempDir cache;
    GlobalConfig global;
    global.cacheDirectory.SetValue(CStr((cache.path() + "/").c_str()));
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("local store", env.S3AccessKey().c_str(), env.S3SecretKey().c_str()));
    BucketConfig config;
    config.SetOwner(&global);
    config.bucketName.SetValue((container_ + "/" + disk_).c_str());
    config.accessKey.SetValue(env.S3AccessKey().c_str());
    config.accountType.SetValue(kBucketAccountOwnS3);
    config.encryptionKey.SetValue(kDiskPassword);
    config.cacheCheckInterval.SetValue(-1);
    ASSERT_EQ(Swift("post " + testenv::ShellQuote(container_)).exitCode, 0);
    OrvaneAdvS3 disk;
    disk.GetStorage().SetEndpointHost(env.S3Host().c_str());
    try {
      disk.SetInitialConfiguration(&config, nullptr, nullptr);
      disk.SetBucketPassword("", kDiskPassword, false, nullptr);
    } catch (OVException& e) {
      ADD_FAILURE() << static_cast<const char*>(OVException::GetReportText(2, &e, nullptr));
    }
    disk.Shutdown();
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

  ASSERT_NO_FATAL_FAILURE(CreateDisk());
  ASSERT_NO_FATAL_FAILURE(Start(a_, "a", false));
  const std::string content = "written on the first computer\n";
  testenv::WriteWholeFile(a_.SyncFolder() + "/from-a.txt", content);

  // A's passes (its first one, or the one its folder's change queues) put
  // the file and the demo file on the disk.
  ASSERT_TRUE(servicetest::WaitUntil([&] { return DiskTree().find("Sync/from-a.txt") != std::string::npos; }, 300))
      << DiskTree() << a_.process->Stderr();
  EXPECT_NE(DiskTree().find("Sync/welcome.txt"), std::string::npos);

  // B comes to the disk once A's folder is there: two computers that both
  // found no folder would each make one of the same name. B's first pass
  // brings the file.
  ASSERT_NO_FATAL_FAILURE(Start(b_, "b", false));
  const std::string arrived = b_.SyncFolder() + "/from-a.txt";
  ASSERT_TRUE(servicetest::WaitUntil([&] { return testenv::ReadWholeFile(arrived) == content; }, 300))
      << b_.process->Stderr();
  const testenv::CommandResult same = testenv::RunCommand("diff -r -x '.sync.db*' -x .directory " +
                                                          testenv::ShellQuote(a_.SyncFolder()) + " " +
                                                          testenv::ShellQuote(b_.SyncFolder()) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;

  // A later file: B's listing of the folder is cached, so only a resync
  // (the manager's switch for sync, as the monitor turns it on) finds it.
  const std::string later = "a second file\n";
  testenv::WriteWholeFile(a_.SyncFolder() + "/later.txt", later);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return DiskTree().find("Sync/later.txt") != std::string::npos; }, 300))
      << DiskTree() << a_.process->Stderr();
  const testenv::CommandResult resync = Call(b_, "c.call('mgr.EnableSync', objectHandle=h, enable=True)\n");
  ASSERT_EQ(resync.exitCode, 0) << resync.output;
  ASSERT_TRUE(servicetest::WaitUntil([&] { return testenv::ReadWholeFile(b_.SyncFolder() + "/later.txt") == later; },
                                     300))
      << b_.process->Stderr();
}

}  // namespace
