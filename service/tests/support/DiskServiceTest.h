// OrvaneMonitor --service with the real manager behind its port and a 2.0
// disk of the test's own in the local object store: the program's host
// switches point it at the account stand-in, a plain stand-in for the online
// check and the server-side options, and the store. The fixture prepares all
// of it; a test writes what it needs onto the disk, starts the program and
// hands it a configuration (ConfigText or NewConfig) through the port.
//
// Header only: the stand-ins' and the store's helpers it uses are the test
// binary's own. One thread; the fixture owns the program and the stand-ins
// and stops them when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/host/OVService.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace servicetest {

// The account of the stand-in and the disk's password, as the manager's
// own tests have them.
using managertest::kDiskPassword;
using managertest::kPassword;
using managertest::kTicket;
using managertest::kUser;

class DiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testenv::HaveTool("xmllint")) << "xmllint reads the status file";
    advtest::OpenSite(site_);
    if (HasFatalFailure()) return;
    // The disk is set up as the monitor creates one: its key file holds the
    // data key under the disk's password.
    advtest::ReportingFailures([&] {
      advtest::AdvClient creator(*site_, kDiskPassword);
      creator->SetBucketPassword("", kDiskPassword, false, nullptr);
    });
    if (HasFailure()) return;
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();

    // The program and this test share the XDG folders of the test run: the
    // program's certificate bundle and machine store are where this test
    // writes them. A bundle beside the program would be taken first.
    const std::string program = MonitorBinary();
    ASSERT_NE(access((program.substr(0, program.rfind('/')) + "/cacert.pem").c_str(), F_OK), 0)
        << "a cacert.pem beside OrvaneMonitor would hide the store's certificate";
    const std::string appData = port::CommonAppDataDirectory();
    ASSERT_TRUE(port::EnsureDirectory(appData, 0700));
    testenv::WriteWholeFile(appData + "/cacert.pem", testenv::ReadWholeFile(env.CAFile()));

    account_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", kUser, "--password", kPassword, "--ticket", kTicket, "--answer-dir",
                                 answers_.path()},
        true);
    ASSERT_TRUE(account_->ok()) << account_->error();
    testenv::WriteWholeFile(work_.file("options.xml"),
                            "<options><signservercount>0</signservercount>"
                            "<backupsignservercount>0</backupsignservercount></options>");
    // While OfflineFile() exists the online check fails.
    check_ = std::make_unique<standin::StandIn>(
        "signserver.py",
        std::vector<std::string>{"--ticket", kTicket, "--options-file", work_.file("options.xml"), "--check-fail-file",
                                 OfflineFile()},
        false);
    ASSERT_TRUE(check_->ok()) << check_->error();

    SetHostSwitches(account_->host(), check_->host(), check_->port(), env.S3Host());
    if (HasFatalFailure()) return;

    port_ = UnusedLoopbackPort();
  }

  void TearDown() override {
    if (daemon_ != nullptr && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(120), 0) << daemon_->Stderr();
    }
  }

  // A configuration of the stand-in's login and one 2.0 disk on the test's
  // site (after tweak); bucketID_ is the disk's id. The caller owns it.
  std::unique_ptr<GlobalConfig> NewConfig(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    std::unique_ptr<GlobalConfig> global = managertest::StoreDiskConfig(cache_.path(), *site_);
    BucketConfig* bucket = global->buckets.GetAt(0);
    // The local WebDAV server starts with the disks: on a port of the
    // system's choice, so that services of tests running at once do not
    // meet on the default one.
    global->listenPort.SetValue(0);
    if (tweak) tweak(*global, *bucket);
    bucketID_ = bucket->bucketID.GetValue();
    return global;
  }

  // Adds to bucket a block backup job of one folder, without snapshots: the
  // job the service scenarios back up. The bucket takes the job.
  static void AddBlockJob(BucketConfig& bucket, const char* name, const std::string& folderPath) {
    auto* job = new BackupJobConfig();
    job->jobName.SetValue(name);
    job->backupJobType.SetValue(kBackupJobBlock);
    job->useSnapshots.SetValue(false);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(folderPath.c_str());
    job->AddDirectory(folder);
    bucket.AddBackupJob(job);
  }

  // The settings text of NewConfig (tweak).
  std::string ConfigText(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    std::unique_ptr<GlobalConfig> global = NewConfig(tweak);
    const CStr text = TamberConfigFile::SaveConfigToBuffer(global.get(), 0, false, true);
    return std::string(static_cast<const char*>(text), text.Len());
  }

  // Starts the program (through launcher_, when set) and waits for its first
  // pass.
  void StartDaemon() {
    std::vector<std::string> argv = launcher_;
    for (const std::string& word : {MonitorBinary(), std::string("--service"), "--servicePort=" + std::to_string(port_)})
      argv.push_back(word);
    daemon_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
    const std::string status = std::string(static_cast<const char*>(ServiceRuntimeDirectory())) + "/" +
                               OVService::kStatusFileName;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = StatusField(status, "text");
          return !text.empty() && text != "startup";
        },
        120))
        << daemon_->Stderr();
    ASSERT_EQ(StatusField(status, "text"), "unconfigured") << "no settings file yet";
  }

  // Starts the program, points this process's transport at it and hands it
  // config through proxy, made here and retained with its events going to
  // sink: the service as a monitor leaves it once set up. A fatal failure
  // when the service does not take the configuration.
  void StartConfigured(std::unique_ptr<GlobalConfig> config, OrvaneManagerEvents* sink,
                       std::unique_ptr<OVManagerProxy>& proxy) {
    StartDaemon();
    if (HasFatalFailure()) return;
    SetTransportAddress("127.0.0.1", port_);
    OVManagerProxy::SayHello("");
    proxy = std::make_unique<OVManagerProxy>(sink);
    proxy->Retain();
    try {
      proxy->SetConfig(std::move(config));
      proxy->Startup();
    } catch (OVException& e) {
      FAIL() << "the service does not take the configuration: " << e.GetChainText();
    }
  }

  // The file whose presence fails the online check (the program is
  // offline until it is gone).
  std::string OfflineFile() const { return work_.file("offline"); }

  // The account stand-in's answer to the service's next calls of service
  // (e.g. "sublogin.ashx").
  void Answer(const std::string& service, int status, const std::string& body) {
    testenv::WriteWholeFile(answers_.file(service + ".status"), std::to_string(status));
    testenv::WriteWholeFile(answers_.file(service + ".body"), body);
  }

  std::unique_ptr<advtest::AdvSite> site_;
  testenv::TempDir work_;
  testenv::TempDir cache_;
  testenv::TempDir answers_;
  std::unique_ptr<standin::StandIn> account_;
  std::unique_ptr<standin::StandIn> check_;
  std::unique_ptr<ChildProcess> daemon_;
  // The words before the program's own on its command line (e.g. setpriv
  // with the limits of the systemd unit).
  std::vector<std::string> launcher_;
  int port_ = 0;
  int bucketID_ = 0;
};

}  // namespace servicetest
