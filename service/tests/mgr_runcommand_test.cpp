// The run command's core (scripts/run-service.sh, what scripts/run.sh runs
// after the set-up and the build) on the test run's object store: its first
// backup of the demo folder completes with the vault's chunks in the store
// and restores byte for byte, and Ctrl-C leaves none of the processes it started.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::ChildProcess;

// The parent's pid and the state letter of a live process; false when it
// has gone.
bool ReadStat(pid_t pid, pid_t& parent, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  state = text[close + 2];
  parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
}

bool IsAlive(pid_t pid) {
  pid_t parent = 0;
  char state = 0;
  return ReadStat(pid, parent, state) && state != 'Z' && state != 'X';
}

// Every live process below root.
std::set<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      pid_t parent = 0;
      char state = 0;
      if (pid > 0 && ReadStat(pid, parent, state) && state != 'Z') all.emplace_back(pid, parent);
    }
    closedir(proc);
  }
  std::set<pid_t> found = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : all) {
      if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
    }
  }
  found.erase(root);
  return found;
}

TEST(RunCommandTest, FirstBackupCompletesAndCtrlCStopsEverythingItStarted) {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  ASSERT_TRUE(testenv::HaveTool("swift"));
  testenv::TempDir work;
  const std::string runDir = work.path() + "/run";
  const std::string disk = objectstore::UniqueBucketName();
  const std::string program = servicetest::MonitorBinary();
  const int port = servicetest::UnusedLoopbackPort();
  ChildProcess run({"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                    program.substr(0, program.rfind('/'))},
                   {"ORVANE_RUN_DIR=" + runDir, "ORVANE_SERVICE_PORT=" + std::to_string(port),
                    "ORVANE_LISTEN_PORT=" + std::to_string(servicetest::UnusedLoopbackPort()),
                    "ORVANE_DEMO_DISK=" + disk},
                   work.path());

  const std::string log = runDir + "/cache/logs/backuplog.csv";
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] { return testenv::ReadWholeFile(log).find(",COMPLETE,") != std::string::npos || !run.Running(); }, 300))
      << run.Stderr();
  ASSERT_NE(testenv::ReadWholeFile(log).find(",COMPLETE,Demo folder,"), std::string::npos)
      << testenv::ReadWholeFile(log) << run.Stderr();

  // The demo disk lies in the store's bucket of the access key; the vault's
  // chunks are there.
  const testenv::CommandResult md5 =
      testenv::RunCommand("(printf %s " + testenv::ShellQuote(env.S3AccessKey()) + " | md5sum)");
  ASSERT_GE(md5.output.size(), 32u) << md5.output;
  const std::string container = "ov2-" + md5.output.substr(0, 32) + "-us";
  const testenv::CommandResult listed = testenv::RunCommand(
      "swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " + testenv::ShellQuote(env.SwiftUser()) + " -K " +
      testenv::ShellQuote(env.SwiftKey()) + " list -p " + testenv::ShellQuote(disk + "/BACKUPS/") + " " +
      testenv::ShellQuote(container) + " 2>&1");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("/CHUNKS/"), std::string::npos) << listed.output;

  // The backup restores byte for byte, asked for as the monitor asks.
  // Runs a Python script with a greeted client c and the manager's handle h.
  auto session = [&](const std::string& name, const std::string& body) {
    const std::string script = work.path() + "/" + name + ".py";
    testenv::WriteWholeFile(script,
                            "import sys\nimport xml.etree.ElementTree as ET\nimport orvane_xmlrpc as ox\n"
                            "c = ox.ServiceClient(int(sys.argv[1]))\nc.hello()\n"
                            "h = c.call('ManagerRetain')['objectHandle']\n" +
                                body);
    return testenv::RunCommand(
        "XDG_RUNTIME_DIR=" + testenv::ShellQuote(runDir + "/xdg/runtime") + " PYTHONPATH=" +
        testenv::ShellQuote(std::string(ORVANE_SOURCE_ROOT) + "/service/tests/client") + " /usr/bin/python3 " +
        testenv::ShellQuote(script) + " " + std::to_string(port) + " 2>&1");
  };
  const testenv::CommandResult found = session(
      "find",
      "config = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
      "guid = config.find('.//BucketConfig/blockBackupGUID').text\n"
      "backups = ET.fromstring(c.call('mgr.GetBackupList', objectHandle=h, bucketID=1, backupGUID=guid)['return'])\n"
      "print('FOUND %s %s' % (guid, backups.findall('backupInfo')[-1].get('backupID')))\n");
  const size_t at = found.output.find("FOUND ");
  ASSERT_TRUE(found.exitCode == 0 && at != std::string::npos) << found.output;
  const std::string guid = found.output.substr(at + 6, 32);
  const int backupID = std::atoi(found.output.c_str() + at + 6 + 33);
  ASSERT_GT(backupID, 0) << found.output;
  testenv::TempDir restored;
  RestoreFileList list;
  list.AddFile((runDir + "/demo").c_str(), restored.path().c_str(), true, false, backupID, true, 0);
  CStr listText;
  list.SerializeTo(listText);
  testenv::WriteWholeFile(work.path() + "/list.xml", static_cast<const char*>(listText));
  const testenv::CommandResult asked =
      session("restore", "c.call('mgr.StartBlockRestore', objectHandle=h, bucketID=1, backupGUID='" + guid +
                             "', rfList=ox.RawValue(open(" + "'" + work.path() + "/list.xml').read()))\n");
  ASSERT_EQ(asked.exitCode, 0) << asked.output;
  const std::string compare =
      "diff -r " + testenv::ShellQuote(runDir + "/demo") + " " + testenv::ShellQuote(restored.path()) + " 2>&1";
  servicetest::WaitUntil([&] { return testenv::RunCommand(compare).exitCode == 0; }, 120);
  const testenv::CommandResult same = testenv::RunCommand(compare);
  EXPECT_EQ(same.exitCode, 0) << same.output << found.output << asked.output << testenv::ReadWholeFile(log)
                              << run.Stderr();

  // As root with davfs2 there, the disk is mounted at its mount path, and
  // the folder written there reaches the disk.
  const std::string drive = runDir + "/drive";
  const bool mounts = geteuid() == 0 && testenv::HaveTool("mount.davfs");
  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };
  if (mounts) {
    EXPECT_TRUE(servicetest::WaitUntil(mounted, 120)) << run.Stderr();
    EXPECT_EQ(testenv::RunCommand("mkdir " + testenv::ShellQuote(drive + "/from the mount") + " 2>&1").exitCode, 0);
    EXPECT_EQ(testenv::RunCommand("ls " + testenv::ShellQuote(drive) + " 2>&1").output.find("from the mount") !=
                  std::string::npos,
              true);
  } else {
    std::printf("not checked: the disk's mount needs root and davfs2's mount.davfs\n");
  }

  // The program and the stand-ins (account, sign, online check, helper,
  // report), each started by the script itself.
  const std::set<pid_t> started = Descendants(run.pid());
  EXPECT_GE(started.size(), 6u);
  ASSERT_TRUE(run.Signal(SIGINT));
  EXPECT_EQ(run.Wait(180), 130) << run.Stderr();
  for (pid_t pid : started) EXPECT_FALSE(IsAlive(pid)) << "process " << pid << " was left running";
  if (mounts) {
    EXPECT_FALSE(mounted()) << "the disk was left mounted";
  }

  testenv::RunCommand("swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                      testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) +
                      " delete --prefix " + testenv::ShellQuote(disk + "/") + " " + testenv::ShellQuote(container) +
                      " >/dev/null 2>&1");
}

}  // namespace
