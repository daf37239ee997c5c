// What the service says and clears as it starts: its log entries where no
// system log takes them, who holds its port (nobody, another instance, or
// another program, as OrvaneMonitor tells it), and the work files that a
// restore killed in an earlier run left in its target folders.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/BackupStream.h"
#include "foundation/port/RestoreWorkRecord.h"
#include "foundation/port/SystemLog.h"
#include "foundation/port/Users.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/host/OVService.h"
#include "service/host/ServiceEventLog.h"
#include "service/tests/support/ServiceTestSupport.h"

using servicetest::ChildProcess;
using servicetest::DatagramSink;
using servicetest::WaitUntil;

namespace {

// ---- Log entries without a system log ------------------------------------------------

// Standard error of this process, captured into a file for the life of the
// object.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStandardError() { Restore(); }
  std::string Text() {
    Restore();
    return testenv::ReadWholeFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

enum class LogSocket { kListening, kMissing, kNobodyReads };

struct LogCase {
  const char* name;
  LogSocket socket;
  bool onStandardError;
};

const LogCase kLogCases[] = {
    {"a log daemon listens", LogSocket::kListening, false},
    {"no log socket (a container)", LogSocket::kMissing, true},
    {"a socket file no daemon reads", LogSocket::kNobodyReads, true},
};

TEST(ServiceLogTest, EntriesGoToStandardErrorWhenNoSystemLogTakesThem) {
  testenv::TempDir work;
  DatagramSink sink(work.path() + "/log.sock", work.path());
  ASSERT_TRUE(sink.IsReady());
  // A socket file left by a daemon that has gone: it exists, nobody reads.
  const std::string stale = work.path() + "/stale.sock";
  {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }

  int serial = 0;
  for (const LogCase& c : kLogCases) {
    const std::string path = c.socket == LogSocket::kListening   ? sink.path()
                             : c.socket == LogSocket::kMissing   ? work.path() + "/none.sock"
                                                                 : stale;
    port::SetSystemLogSocketPath(path.c_str());
    const std::string text = "Port 4711 is in use by another program, entry " + std::to_string(++serial);
    std::string captured;
    {
      CapturedStandardError error(work.path() + "/stderr." + std::to_string(serial));
      LogServiceEvent(kServiceEventWarning, "%s", text.c_str());
      captured = error.Text();
    }
    port::SetSystemLogSocketPath(nullptr);

    const std::string line = "OrvaneService[" + std::to_string(getpid()) + "] warning: " + text + "\n";
    if (c.onStandardError) {
      EXPECT_EQ(captured, line) << c.name;
    } else {
      EXPECT_EQ(captured, "") << c.name << ": an entry the log took was written twice";
      EXPECT_TRUE(sink.WaitForMessage(text, 60)) << c.name;
    }
  }
}

// ---- Who holds the port -------------------------------------------------------------------

// A program on a loopback port: it listens, and (when it serves) answers
// each connection with reply once it has read the request's head, then
// closes; a program that does not serve takes connections and says nothing.
class ProgramOnPort {
 public:
  ProgramOnPort(bool serves, std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 8) != 0) return;
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (serves) thread_ = std::thread([this] { Serve(); });
  }
  ~ProgramOnPort() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      const int peer = accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      char buffer[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      if (!reply_.empty()) send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(peer);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct HolderCase {
  const char* name;
  bool serves;
  const char* reply;
};

const HolderCase kOtherPrograms[] = {
    {"a web server", true, "HTTP/1.0 501 Unsupported method ('POST')\r\nServer: SimpleHTTP/0.6\r\n\r\n"},
    {"an HTTP server that asks for its own password", true,
     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"router\"\r\nContent-Length: 0\r\n\r\n"},
    {"a program that speaks something else", true, "220 mail.example ESMTP ready\r\n"},
    {"a program that closes without a word", true, ""},
    {"a program that never answers", false, ""},
};

TEST(PortHolderTest, NobodyAnInstanceOrAnotherProgram) {
  EXPECT_EQ(OVService::FindPortHolder(servicetest::UnusedLoopbackPort(), 5), OVService::PortHolder::kNobody);
  // A bound socket that does not listen refuses connections as a free port
  // does: the service's own bind then fails and says so.
  servicetest::TakenPort bound;
  EXPECT_EQ(OVService::FindPortHolder(bound.port(), 5), OVService::PortHolder::kNobody);
  for (const HolderCase& c : kOtherPrograms) {
    ProgramOnPort program(c.serves, c.reply);
    ASSERT_GT(program.port(), 0) << c.name;
    // The silent one is given a short wait: it answers nothing however long.
    EXPECT_EQ(OVService::FindPortHolder(program.port(), 1), OVService::PortHolder::kOtherProgram) << c.name;
  }
}

// ---- Work files of killed restores ----------------------------------------------------------

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// A restore in a child process: it notes each of folders in its record
// with the rights of noteAs (null: its own), makes a work file beside
// "restored.txt" in each with the rights of makeAs, and is killed (SIGKILL)
// or, with keepRunning, waits until the returned pipe is closed. The work
// files made are returned in made.
struct RestoreInChild {
  pid_t pid = -1;
  int release = -1;  // closing it ends a waiting child
};

RestoreInChild RunRestoreInChild(const std::vector<std::string>& folders, const port::UserAccount* noteAs,
                                 const port::UserAccount* makeAs, bool keepRunning, std::vector<std::string>& made) {
  int report[2];
  int hold[2];
  // Close-on-exec: a program the test starts later must not keep the pipes open.
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(hold[1]);
    std::string names;
    {
      port::RestoreWorkRecord record;
      for (const std::string& folder : folders) {
        if (noteAs != nullptr && !port::BeginFileAccessAs(*noteAs)) _exit(3);
        if (!record.Add(folder)) _exit(4);
        if (noteAs != nullptr && !port::EndFileAccessAs()) _exit(7);
        if (makeAs != nullptr && !port::BeginFileAccessAs(*makeAs)) _exit(3);
        CStr temp;
        const FileHandle h = port::CreateTempFileBeside((folder + "/restored.txt").c_str(), 0644, temp);
        if (h == INVALID_FILE_HANDLE) _exit(5);
        if (write(h, "half a file", 11) != 11) _exit(6);
        close(h);
        if (makeAs != nullptr && !port::EndFileAccessAs()) _exit(7);
        names += std::string(static_cast<const char*>(temp)) + "\n";
      }
      if (write(report[1], names.data(), names.size()) != static_cast<ssize_t>(names.size())) _exit(8);
      close(report[1]);
      if (!keepRunning) raise(SIGKILL);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  std::string names;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) names.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1)
    made.push_back(names.substr(at, end - at));
  if (!keepRunning) {
    int status = 0;
    waitpid(pid, &status, 0);
    close(hold[1]);
    return {};
  }
  return {pid, hold[1]};
}

void EndRestoreInChild(RestoreInChild& child) {
  if (child.pid < 0) return;
  close(child.release);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
}

// The program started as the service, until it has said READY=1 (its first
// pass, and so its clearing, is over), then stopped.
class ServiceStart {
 public:
  explicit ServiceStart(const std::string& workDir)
      : notify_(workDir + "/notify.sock", workDir), work_(workDir) {}
  ::testing::AssertionResult StartAndStop() {
    if (!notify_.IsReady()) return ::testing::AssertionFailure() << "no notification socket";
    ChildProcess daemon({servicetest::MonitorBinary(), "--service",
                         "--servicePort=" + std::to_string(servicetest::UnusedLoopbackPort())},
                        {"NOTIFY_SOCKET=" + notify_.path(), "XDG_RUNTIME_DIR=" + runtime_.path()}, work_);
    if (!notify_.WaitForMessage("READY=1", 120)) return ::testing::AssertionFailure() << daemon.Stderr();
    daemon.Signal(SIGTERM);
    if (daemon.Wait(120) != 0) return ::testing::AssertionFailure() << daemon.Stderr();
    return ::testing::AssertionSuccess();
  }

 private:
  DatagramSink notify_;
  std::string work_;
  testenv::TempDir runtime_;
};

TEST(RestoreWorkFilesTest, KilledRestoresWorkFilesAreClearedAtTheNextStartAndNothingElse) {
  testenv::TempDir work;
  testenv::TempDir targets;
  const std::string written = targets.file("written");
  const std::string sub = written + "/sub";
  const std::string notNoted = targets.file("not-noted");
  const std::string running = targets.file("running");
  for (const std::string& folder : {written, sub, notNoted, running}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

  // Not ours, or ours in a folder no record names: they stay.
  const std::vector<std::string> kept = {
      written + "/restored.txt",          written + "/.ovrestore-0123456789AB", written + "/.ovrestore-0123456789abc",
      written + "/.ovrestore-12345.txt",  sub + "/ovrestore-0123456789ab",      notNoted + "/.ovrestore-0123456789ab",
  };
  for (const std::string& path : kept) testenv::WriteWholeFile(path, "the user's");
  ASSERT_EQ(mkdir((written + "/.ovrestore-bbbbbbbbbbbb").c_str(), 0755), 0);

  std::vector<std::string> killedWork;
  RunRestoreInChild({written, sub}, nullptr, nullptr, false, killedWork);
  ASSERT_EQ(killedWork.size(), 2u);
  // A link made as a killed restore makes it, in a folder the record names.
  const std::string linkWork = written + "/.ovrestore-a1b2c3d4e5f6";
  ASSERT_EQ(symlink("restored.txt", linkWork.c_str()), 0);
  killedWork.push_back(linkWork);
  // A restore that still runs (in another process) keeps its work file.
  std::vector<std::string> runningWork;
  RestoreInChild live = RunRestoreInChild({running}, nullptr, nullptr, true, runningWork);
  ASSERT_EQ(runningWork.size(), 1u);
  for (const std::string& path : killedWork) ASSERT_TRUE(Exists(path)) << path;

  ServiceStart service(work.path());
  ASSERT_TRUE(service.StartAndStop());

  for (const std::string& path : killedWork) EXPECT_FALSE(Exists(path)) << path << " was left";
  for (const std::string& path : kept) EXPECT_EQ(testenv::ReadWholeFile(path), "the user's") << path;
  EXPECT_TRUE(Exists(written + "/.ovrestore-bbbbbbbbbbbb")) << "a folder is never taken for a work file";
  EXPECT_TRUE(Exists(runningWork[0])) << "the work file of a restore still running was removed";

  // Once that restore ends as it should, its record goes with it; the one
  // the killed restore left went at the start.
  EndRestoreInChild(live);
  const testenv::CommandResult records =
      testenv::RunCommand("ls -A " + testenv::ShellQuote(port::RestoreWorkRecord::RecordDirectory()));
  EXPECT_EQ(records.output, "") << "records left behind";
}

TEST(RestoreWorkFilesTest, ClearingActsWithTheRightsTheRestoreHad) {
  if (geteuid() != 0) GTEST_SKIP() << "a restore writing with another account's rights needs root";
  port::UserAccount nobody;
  if (!port::FindUserByName("nobody", nobody)) GTEST_SKIP() << "no account \"nobody\" on this machine";
  // Folders that nobody can reach: the test's own root is private.
  char base[] = "/tmp/orvane-rights-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string root = base;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  const std::string nobodys = root + "/nobodys";
  const std::string roots = root + "/roots";
  ASSERT_EQ(mkdir(nobodys.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
  ASSERT_EQ(chown(nobodys.c_str(), nobody.uid, nobody.gid), 0);

  // The restore wrote as "nobody" into that account's folder. A work file
  // in a folder of root's, noted under the rights of "nobody", is one that
  // account could never remove (what a planted record would ask for): the
  // clearing may not remove it in that account's name either.
  std::vector<std::string> work;
  RunRestoreInChild({nobodys}, &nobody, &nobody, false, work);
  RunRestoreInChild({roots}, &nobody, nullptr, false, work);
  ASSERT_EQ(work.size(), 2u);

  testenv::TempDir scratch;
  ServiceStart service(scratch.path());
  ASSERT_TRUE(service.StartAndStop());
  EXPECT_FALSE(Exists(work[0])) << "the work file in the folder of \"nobody\" was left";
  EXPECT_TRUE(Exists(work[1])) << "a work file \"nobody\" could not remove was removed in its name";
  testenv::RunCommand("rm -rf " + testenv::ShellQuote(root));
}

}  // namespace
