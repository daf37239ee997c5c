// The run command's core (scripts/run-service.sh, what scripts/run.sh runs
// after the set-up and the build) on the test run's object store: its first
// backup of the demo folder completes with the vault's chunks in the store
// and restores byte for byte, a demo file can be shared, its disk is mounted
// (as root, also for the user who started it through sudo), large files
// copied onto its drive and into its sync folder reach the store, and Ctrl-C
// leaves none of the
// processes it started and no mount.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "foundation/strings/TamberText.h"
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

class RunCommandTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (run_ != nullptr && run_->Running()) {
      run_->Signal(SIGINT);
      run_->Wait(180);
    }
    if (!container_.empty()) {
      const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
      testenv::RunCommand("swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                          testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) +
                          " delete --prefix " + testenv::ShellQuote(disk_ + "/") + " " +
                          testenv::ShellQuote(container_) + " >/dev/null 2>&1");
    }
  }

  // Starts the run command and waits until its service runs: the whole
  // start-up (set-up, stand-ins, service) has one allowance here, and what a
  // test waits for next (a mount, a file) only its own shorter one.
  // sudoUser: the SUDO_USER it sees ("" for root itself).
  // mountWith: ORVANE_MOUNT_WITH.
  void StartAndWaitUntilRunning(const std::string& sudoUser = "", const std::string& mountWith = "fuse") {
    ASSERT_NO_FATAL_FAILURE(Start(sudoUser, mountWith));
    const std::string status = runDir_ + "/xdg/runtime/orvane/.orvane.service.status";
    ASSERT_TRUE(servicetest::WaitUntil(
        [&] { return servicetest::StatusField(status, "text") == "running" || !run_->Running(); }, 300,
        // Each look runs xmllint: a few a second, not fifty, which would take
        // a busy machine's processor from the start-up it waits for.
        250))
        << run_->Stderr();
    ASSERT_TRUE(run_->Running()) << run_->Stderr();
  }

  // The same, then waits for the first backup, which only the run folder's
  // first start makes (a later start finds its line at once).
  void StartAndWaitForTheFirstBackup(const std::string& sudoUser = "", const std::string& mountWith = "fuse") {
    ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilRunning(sudoUser, mountWith));
    ASSERT_TRUE(servicetest::WaitUntil(
        [&] { return testenv::ReadWholeFile(log_).find(",COMPLETE,") != std::string::npos || !run_->Running(); },
        300))
        << run_->Stderr();
    ASSERT_NE(testenv::ReadWholeFile(log_).find(",COMPLETE,Demo folder,"), std::string::npos)
        << testenv::ReadWholeFile(log_) << run_->Stderr();
  }

  // Starts the run command (again, on the same run folder, when it ran
  // before).
  void Start(const std::string& sudoUser, const std::string& mountWith) {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    ASSERT_TRUE(testenv::HaveTool("swift"));
    // The demo disk lies in the store's bucket of the access key.
    const testenv::CommandResult md5 =
        testenv::RunCommand("(printf %s " + testenv::ShellQuote(env.S3AccessKey()) + " | md5sum)");
    ASSERT_GE(md5.output.size(), 32u) << md5.output;
    container_ = "ov2-" + md5.output.substr(0, 32) + "-us";
    const std::string program = servicetest::MonitorBinary();
    run_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                                 program.substr(0, program.rfind('/'))},
        std::vector<std::string>{"ORVANE_RUN_DIR=" + runDir_, "ORVANE_SERVICE_PORT=" + std::to_string(port_),
                                 "ORVANE_LISTEN_PORT=" + std::to_string(listenPort_),
                                 "ORVANE_DEMO_DISK=" + disk_, "SUDO_USER=" + sudoUser,
                                 "ORVANE_MOUNT_WITH=" + mountWith, "ORVANE_SYNC_WAIT_CAP=" + syncWaitCap_},
        work_.path());
  }

  // Ctrl-C: the script ends as interrupted, and none of the processes it
  // started (the program and the stand-ins) is left.
  void StopAndExpectNothingLeft() {
    const std::set<pid_t> started = Descendants(run_->pid());
    EXPECT_GE(started.size(), 6u);
    ASSERT_TRUE(run_->Signal(SIGINT));
    EXPECT_EQ(run_->Wait(180), 130) << run_->Stderr();
    for (pid_t pid : started) EXPECT_FALSE(IsAlive(pid)) << "process " << pid << " was left running";
  }

  // The client as the README gives it: one run, words after "--port <port>".
  testenv::CommandResult Client(const std::string& words) {
    return testenv::RunCommand("XDG_RUNTIME_DIR=" + testenv::ShellQuote(runDir_ + "/xdg/runtime") +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " +
                               testenv::ShellQuote(servicetest::XmlRpcClientScript()) + " --port " +
                               std::to_string(port_) + " " + words + " 2>&1");
  }

  // The disk's objects as the swift client lists them, with their sizes.
  std::string StoreListing() {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    return testenv::RunCommand("swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                               testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) +
                               " list --long -p " + testenv::ShellQuote(disk_ + "/") + " " +
                               testenv::ShellQuote(container_) + " 2>&1")
        .output;
  }

  // How many of the disk's objects hold at least size bytes, through the
  // store's Swift API, one curl a look: each run of the swift client, a
  // Python program, costs most of a second of processor time, and the
  // waits on it look once a second. -1 when the store gives no token.
  int ObjectsOfAtLeast(long long size) {
    if (swiftToken_.empty() || swiftStorage_.empty()) {
      const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
      std::istringstream headers(testenv::RunCommand("curl -s -D - -o /dev/null -H " +
                                                     testenv::ShellQuote("X-Auth-User: " + env.SwiftUser()) + " -H " +
                                                     testenv::ShellQuote("X-Auth-Key: " + env.SwiftKey()) + " " +
                                                     testenv::ShellQuote(env.SwiftAuthURL()))
                                     .output);
      for (std::string line; std::getline(headers, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "x-auth-token") swiftToken_ = line.substr(colon + 2);
        if (name == "x-storage-url") swiftStorage_ = line.substr(colon + 2);
      }
      if (swiftToken_.empty() || swiftStorage_.empty()) return -1;
    }
    const std::string json =
        testenv::RunCommand("curl -s -H " + testenv::ShellQuote("X-Auth-Token: " + swiftToken_) + " " +
                            testenv::ShellQuote(swiftStorage_ + "/" + container_ + "?format=json&prefix=" + disk_ + "/"))
            .output;
    int count = 0;
    // One {"bytes": size, ...} per object.
    const std::string field = "\"bytes\":";
    for (size_t at = json.find(field); at != std::string::npos; at = json.find(field, at + 1)) {
      if (std::strtoll(json.c_str() + at + field.size(), nullptr, 10) >= size) ++count;
    }
    return count;
  }

  testenv::TempDir work_;
  const std::string runDir_ = work_.path() + "/run";
  const std::string log_ = runDir_ + "/cache/logs/backuplog.csv";
  const std::string disk_ = objectstore::UniqueBucketName();
  const int port_ = servicetest::UnusedLoopbackPort();
  const int listenPort_ = servicetest::UnusedLoopbackPort();
  std::string container_;
  std::unique_ptr<ChildProcess> run_;
  // ORVANE_SYNC_WAIT_CAP ("" leaves the sync engine's waits as they are).
  std::string syncWaitCap_;
  // The store's Swift token and storage address, once asked for.
  std::string swiftToken_;
  std::string swiftStorage_;
};

TEST_F(RunCommandTest, FirstBackupCompletesRestoresAndCtrlCStopsEverythingItStarted) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheFirstBackup());

  // The vault's chunks are in the store.
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  const testenv::CommandResult listed = testenv::RunCommand(
      "swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " + testenv::ShellQuote(env.SwiftUser()) + " -K " +
      testenv::ShellQuote(env.SwiftKey()) + " list -p " + testenv::ShellQuote(disk_ + "/BACKUPS/") + " " +
      testenv::ShellQuote(container_) + " 2>&1");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("/CHUNKS/"), std::string::npos) << listed.output;

  // The run command says how the backup ended, as the history has it.
  EXPECT_TRUE(servicetest::WaitUntil(
      [&] { return run_->Stderr().find("the first backup of the demo folder ended: COMPLETE, ") != std::string::npos; },
      120))
      << run_->Stderr();
  EXPECT_NE(run_->Stderr().find("its line is in " + log_), std::string::npos) << run_->Stderr();

  // The backup restores byte for byte into a new folder, through the
  // client's one session: the manager retained, then asked, then the
  // restore the monitor's dialog would start.
  testenv::TempDir restored;
  const std::string into = restored.path() + "/new";
  const testenv::CommandResult session =
      Client("--hello ManagerRetain mgr.GetManagerState restore-folder from=" + testenv::ShellQuote(runDir_ + "/demo") +
             " to=" + testenv::ShellQuote(into));
  EXPECT_EQ(session.exitCode, 0) << session.output;
  EXPECT_NE(session.output.find("{\"call\": \"mgr.GetManagerState\", \"result\": {\"return\": 2}}"), std::string::npos)
      << session.output;
  EXPECT_NE(session.output.find("\"result\": \"RESTORE COMPLETE\""), std::string::npos) << session.output;
  const testenv::CommandResult same =
      testenv::RunCommand("diff -r " + testenv::ShellQuote(runDir_ + "/demo") + " " + testenv::ShellQuote(into) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output << session.output << testenv::ReadWholeFile(log_) << run_->Stderr();

  // A file of the demo folder is shared from the demo disk as the browser
  // does it: the share command's page, then its form.
  const std::string base = "http://127.0.0.1:" + std::to_string(listenPort_);
  const std::string file = runDir_ + "/demo/letters/hello.txt";
  const std::string paths =
      static_cast<const char*>(Base64EncodeToCStr(file.data(), static_cast<int>(file.size()), '=', '+', '/'));
  const std::string form =
      testenv::RunCommand("curl -s " + testenv::ShellQuote(base + "/~publish?paths=" + paths)).output;
  const size_t rvAt = form.find("name=\"rv\" value=\"");
  ASSERT_NE(rvAt, std::string::npos) << form << run_->Stderr();
  const std::string shared = testenv::RunCommand(
      "curl -s -H " + testenv::ShellQuote("Origin: " + base) + " --data-urlencode " + testenv::ShellQuote("paths=" + paths) +
      " --data-urlencode " + testenv::ShellQuote("rv=" + form.substr(rvAt + 17, 16)) + " " +
      testenv::ShellQuote(base + "/~publish")).output;
  EXPECT_NE(shared.find("File Upload - Complete"), std::string::npos) << shared << run_->Stderr();
  EXPECT_NE(shared.find("class=\"urlLink\""), std::string::npos) << shared;

  StopAndExpectNothingLeft();
}

// As root, the run command's disk is mounted at its mount path, a folder
// made there reaches the disk's listing, and Ctrl-C leaves no mount behind.
// The same run folder is started again: through sudo, the mount point made
// by the first run becomes the invoking user's, for whom the disk is
// mounted; then through davfs2 where it is installed.
TEST_F(RunCommandTest, DiskIsMountedAndUnmountedAtCtrlC) {
  if (geteuid() != 0) GTEST_SKIP() << "the run command's mount for another account needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the drive and davfs2 need /dev/fuse";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to start the run command for through sudo";
  struct Case {
    const char* sudoUser;
    const char* mountWith;
    uid_t owner;
  };
  std::vector<Case> cases = {{"", "fuse", 0}, {"nobody", "fuse", nobody->pw_uid}};
  if (testenv::HaveTool("mount.davfs")) cases.push_back({"", "davfs2", 0});
  const std::string drive = runDir_ + "/drive";
  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SUDO_USER=") + c.sudoUser + " ORVANE_MOUNT_WITH=" + c.mountWith);
    const std::string made = drive + "/made through " + c.mountWith + " for " + std::to_string(c.owner);
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheFirstBackup(c.sudoUser, c.mountWith));
    ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
    struct stat point {};
    ASSERT_EQ(stat(drive.c_str(), &point), 0);
    EXPECT_EQ(point.st_uid, c.owner);
    EXPECT_EQ(testenv::RunCommand("mkdir " + testenv::ShellQuote(made) + " 2>&1").exitCode, 0);
    EXPECT_NE(testenv::RunCommand("ls " + testenv::ShellQuote(drive) + " 2>&1").output.find(made.substr(drive.size() + 1)),
              std::string::npos);
    StopAndExpectNothingLeft();
    EXPECT_FALSE(mounted()) << "the disk was left mounted";
  }
}

// What a run leaves in the service's cache, data and state folders and in the
// run folder's stand-in logs (decrypted copies, databases that list every
// name, logins) is the running account's alone: after a backup and a copy
// made through the drive, no entry there lets another account in, `nobody`
// reads no copy, and no long-lived process shows a password on its command
// line. Entries an older run left open are closed by the next start.
TEST_F(RunCommandTest, RunLeavesNothingAnotherAccountCanRead) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as another account (runuser -u nobody) needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the drive's copies need /dev/fuse";
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account \"nobody\" to read as";
  const std::string cache = runDir_ + "/cache";
  const std::string data = runDir_ + "/xdg/data/orvane";
  const std::string state = runDir_ + "/xdg/state/orvane";
  const std::string standins = runDir_ + "/standins";
  const std::string drive = runDir_ + "/drive";
  // The folders there are (the debug log's folder only once it logs).
  const auto folders = [&] {
    std::string list;
    for (const std::string& folder : {cache, state, standins}) {
      if (access(folder.c_str(), F_OK) == 0) list += " " + testenv::ShellQuote(folder);
    }
    return list;
  };
  // Entries others may reach: everything below the folders, and the data
  // folder itself with more than its search bit (others pass through it to
  // the machine registry, which keeps its own modes).
  const auto open = [&] {
    return testenv::RunCommand("find" + folders() + " -perm /077 2>&1; find " + testenv::ShellQuote(data) +
                               " -maxdepth 0 -perm /066 2>&1; find " + testenv::ShellQuote(data) + " -mindepth 1 -path " +
                               testenv::ShellQuote(data + "/registry") + " -prune -o -perm /077 -print 2>&1")
        .output;
  };
  const auto copies = [&] {
    return testenv::RunCommand("find " + testenv::ShellQuote(cache) + " -path '*/ovfs/*' -type f ! -name unsent 2>/dev/null")
        .output;
  };
  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };

  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheFirstBackup());
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
  testenv::WriteWholeFile(drive + "/diary.txt", "dear diary, the plain text of an encrypted disk\n");
  ASSERT_TRUE(servicetest::WaitUntil([&] { return !copies().empty(); }, 60)) << run_->Stderr();

  EXPECT_EQ(open(), "");
  for (const std::string& file : {copies().substr(0, copies().find('\n')), cache + "/logs/backuplog.csv"}) {
    const testenv::CommandResult read =
        testenv::RunCommand("runuser -u nobody -- cat " + testenv::ShellQuote(file) + " 2>/dev/null");
    EXPECT_NE(read.exitCode, 0) << file << " was read by nobody: " << read.output;
  }
  for (pid_t pid : Descendants(run_->pid())) {
    std::string line = testenv::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) c = c == 0 ? ' ' : c;
    for (const char* secret : {"demo password", "demo disk password", "DEMO-TICKET"})
      EXPECT_EQ(line.find(secret), std::string::npos) << "process " << pid << ": " << line;
  }
  StopAndExpectNothingLeft();

  // What a run before private files left behind.
  const std::string loosen = "find" + folders() + " " + testenv::ShellQuote(data) + " -path " +
                             testenv::ShellQuote(data + "/registry") +
                             " -prune -o \\( -type d -exec chmod 755 {} + \\) -o \\( -type f -exec chmod 644 {} + \\)";
  ASSERT_EQ(testenv::RunCommand(loosen).exitCode, 0);
  ASSERT_NE(open(), "");
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheFirstBackup());
  const std::string status = runDir_ + "/xdg/runtime/orvane/.orvane.service.status";
  ASSERT_TRUE(servicetest::WaitUntil([&] { return servicetest::StatusField(status, "text") == "running"; }, 120, 250))
      << run_->Stderr();
  EXPECT_EQ(open(), "");
  StopAndExpectNothingLeft();
}

// Files large enough to be uploaded through the helper host, one copied onto
// the mounted disk and one put into the sync folder, stay on the drive and
// reach the store: after a restart without the disk's local cache, the drive
// reads both back byte for byte from the store, and no upload was given up.
TEST_F(RunCommandTest, LargeFilesOnTheDriveAndInTheSyncFolderReachTheStore) {
  std::string mountWith = "fuse";
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    if (geteuid() != 0 || !testenv::HaveTool("mount.davfs"))
      GTEST_SKIP() << "the drive needs /dev/fuse, or root with davfs2";
    mountWith = "davfs2";
  }
  const std::string drive = runDir_ + "/drive";
  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };
  // The sync engine's waits between passes (30 s each) capped, as for the
  // other set-ups that wait on passes: the file put into the sync folder
  // goes up at the next pass, not half a minute or a minute later.
  syncWaitCap_ = "3";
  // 8 MB each (uploads of 5 MiB and more go through the helper host), of
  // different content, so one cannot stand in for the other.
  constexpr long long kSize = 8000000;
  const std::string onDrive = work_.path() + "/onto the drive.bin";
  const std::string inSync = work_.path() + "/into the sync folder.bin";
  for (const std::string& file : {onDrive, inSync}) {
    ASSERT_EQ(testenv::RunCommand("head -c " + std::to_string(kSize) + " /dev/urandom > " + testenv::ShellQuote(file))
                  .exitCode,
              0);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheFirstBackup("", mountWith));
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
  const std::string driveCopy = drive + "/onto the drive.bin";
  const std::string syncCopy = runDir_ + "/syncdemo/into the sync folder.bin";
  ASSERT_EQ(testenv::RunCommand("cp " + testenv::ShellQuote(onDrive) + " " + testenv::ShellQuote(driveCopy) + " 2>&1")
                .exitCode,
            0);
  ASSERT_EQ(testenv::RunCommand("cp " + testenv::ShellQuote(inSync) + " " + testenv::ShellQuote(syncCopy) + " 2>&1")
                .exitCode,
            0);

  // Both reach the store: two objects of the disk that hold 8 MB each.
  const auto largeObjects = [&] { return ObjectsOfAtLeast(kSize); };
  ASSERT_GE(largeObjects(), 0) << "the store gave no Swift token";
  const std::string failedUploads = runDir_ + "/cache/FailedUploads";
  // One look a second.
  EXPECT_TRUE(servicetest::WaitUntil([&] { return largeObjects() >= 2 || access(failedUploads.c_str(), F_OK) == 0; },
                                     600, 1000))
      << StoreListing() << run_->Stderr();
  EXPECT_NE(access(failedUploads.c_str(), F_OK), 0) << "an upload was given up";
  EXPECT_EQ(access(driveCopy.c_str(), F_OK), 0) << "the file vanished from the drive";
  EXPECT_EQ(largeObjects(), 2) << StoreListing();
  StopAndExpectNothingLeft();

  // Read back from the store alone: the disk's local cache is gone.
  const testenv::CommandResult removed =
      testenv::RunCommand("rm -rf " + testenv::ShellQuote(runDir_ + "/cache/" + container_) + " 2>&1");
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilRunning("", mountWith));
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
  for (const auto& [source, copy] : {std::pair<std::string, std::string>{onDrive, driveCopy},
                                     {inSync, drive + "/Sync/into the sync folder.bin"}}) {
    const testenv::CommandResult same =
        testenv::RunCommand("cmp " + testenv::ShellQuote(source) + " " + testenv::ShellQuote(copy) + " 2>&1");
    EXPECT_EQ(same.exitCode, 0) << same.output << run_->Stderr();
  }
  StopAndExpectNothingLeft();
}

// The settings the first start wrote name the helper host as the host
// switch gave it then, with the port of that start's helper stand-in; a
// later start runs its stand-ins on other ports. A file large enough to go
// through the helper host, copied onto the drive after such a restart,
// reaches the store all the same, and reads back from the store alone
// after one more restart without the disk's local cache.
TEST_F(RunCommandTest, ALargeFileCopiedOntoTheDriveAfterARestartReachesTheStore) {
  std::string mountWith = "fuse";
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    if (geteuid() != 0 || !testenv::HaveTool("mount.davfs"))
      GTEST_SKIP() << "the drive needs /dev/fuse, or root with davfs2";
    mountWith = "davfs2";
  }
  const std::string drive = runDir_ + "/drive";
  const auto mounted = [&] {
    return testenv::ReadWholeFile("/proc/self/mounts").find(" " + drive + " ") != std::string::npos;
  };
  const std::string settings = runDir_ + "/xdg/data/orvane/orvane-settings.xml";
  const std::string helperPort = runDir_ + "/standins/helper.port";
  constexpr long long kSize = 20000000;
  const std::string source = work_.path() + "/after the restart.bin";
  ASSERT_EQ(testenv::RunCommand("head -c " + std::to_string(kSize) + " /dev/urandom > " + testenv::ShellQuote(source))
                .exitCode,
            0);

  // The first start writes the helper host into the settings.
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilRunning("", mountWith));
  const std::string firstPort = testenv::ReadWholeFile(helperPort);
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] { return testenv::ReadWholeFile(settings).find("<kestrumServer>") != std::string::npos; }, 300, 1000))
      << run_->Stderr();
  EXPECT_NE(testenv::ReadWholeFile(settings).find(":" + firstPort.substr(0, firstPort.find('\n')) + "</kestrumServer>"),
            std::string::npos)
      << testenv::ReadWholeFile(settings);
  StopAndExpectNothingLeft();

  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilRunning("", mountWith));
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
  if (testenv::ReadWholeFile(helperPort) == firstPort) {
    std::cout << "note: the helper stand-in got the port of the first start again\n";
  }
  const std::string copy = drive + "/after the restart.bin";
  const testenv::CommandResult copied =
      testenv::RunCommand("cp " + testenv::ShellQuote(source) + " " + testenv::ShellQuote(copy) + " 2>&1");
  ASSERT_EQ(copied.exitCode, 0) << copied.output;
  const std::string failedUploads = runDir_ + "/cache/FailedUploads";
  EXPECT_TRUE(servicetest::WaitUntil(
      [&] { return ObjectsOfAtLeast(kSize) >= 1 || access(failedUploads.c_str(), F_OK) == 0; }, 600, 1000))
      << StoreListing() << run_->Stderr();
  EXPECT_NE(access(failedUploads.c_str(), F_OK), 0) << "the upload was given up";
  StopAndExpectNothingLeft();

  const testenv::CommandResult removed =
      testenv::RunCommand("rm -rf " + testenv::ShellQuote(runDir_ + "/cache/" + container_) + " 2>&1");
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  ASSERT_NO_FATAL_FAILURE(StartAndWaitUntilRunning("", mountWith));
  ASSERT_TRUE(servicetest::WaitUntil(mounted, 120)) << run_->Stderr();
  const testenv::CommandResult same =
      testenv::RunCommand("cmp " + testenv::ShellQuote(source) + " " + testenv::ShellQuote(copy) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output << run_->Stderr();
  StopAndExpectNothingLeft();
}

// The change channels to join go into a line of the service's machine store:
// a value that is no host and port would break the line (a port read from
// a file keeps its newline) and the service would start without its host
// switches. The run command refuses it before it starts anything.
TEST_F(RunCommandTest, RefusesAChangeChannelHostThatIsNoHostAndPort) {
  const char* const kRefused[] = {"localhost:4000\n", "localhost:4000\nV \"S3Endpoint\" 1 s\"elsewhere\"",
                                  "local host:4000", "localhost:40a0", "\"localhost\""};
  const std::string program = servicetest::MonitorBinary();
  for (const char* host : kRefused) {
    ChildProcess run({"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                      program.substr(0, program.rfind('/'))},
                     {"ORVANE_RUN_DIR=" + runDir_, "ORVANE_SERVICE_PORT=" + std::to_string(port_),
                      std::string("ORVANE_CHANGE_NOTIFICATION_HOST=") + host},
                     work_.path());
    EXPECT_EQ(run.Wait(60), 2) << host << ": " << run.Stderr();
    EXPECT_NE(run.Stderr().find("ORVANE_CHANGE_NOTIFICATION_HOST"), std::string::npos) << host;
    EXPECT_TRUE(testenv::ReadWholeFile(runDir_ + "/xdg/data/orvane/registry/machine.reg").empty()) << host;
  }
}

}  // namespace
