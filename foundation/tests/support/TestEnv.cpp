#include "foundation/tests/support/TestEnv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace testenv {

namespace {
std::string& RootStorage() {
  static std::string root;
  return root;
}
}  // namespace

const std::string& TestRoot() { return RootStorage(); }

void InitTestRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  RootStorage() = tmpl;
  // Tests never touch the real user or system folders: every XDG folder the
  // port layer consults lives under the run's own root.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    std::string dir = tmpl + "/" + name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(name, dir.c_str(), 1);
  }
  std::string tmp = tmpl + "/tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  // Tests run their Python helpers as "python3" from PATH. A version
  // manager's shim found first there costs dozens of processes at each start
  // and lacks the packages the set-up installs from Debian (gi, swiftclient,
  // cryptography): the run finds the system's Python first.
  if (access("/usr/bin/python3", X_OK) == 0) {
    std::string bin = tmpl + "/bin";
    std::filesystem::create_directories(bin);
    std::error_code linkError;
    std::filesystem::create_symlink("/usr/bin/python3", bin + "/python3", linkError);
    const char* path = getenv("PATH");
    if (!linkError) setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
}

void RemoveTestRoot() {
  if (RootStorage().empty() || getenv("ORVANE_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  std::filesystem::remove_all(RootStorage(), ec);
}

TempDir::TempDir() {
  std::string base = TestRoot().empty() ? std::filesystem::temp_directory_path().string() : TestRoot();
  std::string tmpl = base + "/dir-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

namespace {

struct FailedCommands {
  std::mutex lock;
  std::deque<std::string> notes;
};

FailedCommands& FailedCommandNotes() {
  static FailedCommands* notes = new FailedCommands;
  return *notes;
}

// The end of a command's output: what it said last is what tells why it failed.
std::string OutputTail(const std::string& text) {
  constexpr size_t kKept = 4000;
  if (text.size() <= kKept) return text;
  return "[...]" + text.substr(text.size() - kKept);
}

void NoteFailedCommand(const std::string& command, const CommandResult& result) {
  std::string note = "$ " + command + "\n(exit " + std::to_string(result.exitCode) + ")\n";
  if (!result.output.empty()) note += "standard output:\n" + OutputTail(result.output) + "\n";
  if (!result.errors.empty()) note += "standard error:\n" + OutputTail(result.errors) + "\n";
  FailedCommands& failed = FailedCommandNotes();
  std::lock_guard<std::mutex> guard(failed.lock);
  failed.notes.push_back(std::move(note));
  while (failed.notes.size() > 20) failed.notes.pop_front();
}

}  // namespace

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Standard error goes to a file of its own, kept with the result: a
  // failed command's words are shown with the test's failure.
  std::string errorsFile = (std::filesystem::temp_directory_path() / "command-errors-XXXXXX").string();
  const int errorsFd = mkstemp(errorsFile.data());
  if (errorsFd < 0) errorsFile.clear();
  // The whole command reads the empty input, not only its last part: a
  // redirection after a pipeline binds to the pipeline's last command,
  // which would then read nothing and leave the rest of the output unread.
  // The newline ends a comment the command may end with.
  std::string full = "{ " + command + "\n} </dev/null";
  if (errorsFd >= 0) full += " 2>" + ShellQuote(errorsFile);
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) {
    if (errorsFd >= 0) {
      close(errorsFd);
      unlink(errorsFile.c_str());
    }
    return result;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (errorsFd >= 0) {
    ssize_t got;
    while ((got = read(errorsFd, buffer, sizeof buffer)) > 0) result.errors.append(buffer, static_cast<size_t>(got));
    close(errorsFd);
    unlink(errorsFile.c_str());
    if (!result.errors.empty()) std::fwrite(result.errors.data(), 1, result.errors.size(), stderr);
  }
  if (result.exitCode != 0) NoteFailedCommand(command, result);
  return result;
}

std::string FailedCommandsReport() {
  FailedCommands& failed = FailedCommandNotes();
  std::lock_guard<std::mutex> guard(failed.lock);
  std::string report;
  for (const std::string& note : failed.notes) report += note;
  return report;
}

void ForgetFailedCommands() {
  FailedCommands& failed = FailedCommandNotes();
  std::lock_guard<std::mutex> guard(failed.lock);
  failed.notes.clear();
}

bool HaveTool(const std::string& tool) {
  return RunCommand("command -v " + ShellQuote(tool) + " >/dev/null 2>&1").exitCode == 0;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool WaitForChild(pid_t pid, int seconds, int* status, std::string* stacks) {
  bool ended = false;
  for (int i = 0; i < seconds * 100 && !ended; ++i) {
    ended = waitpid(pid, status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    if (stacks != nullptr) {
      *stacks = HaveTool("gdb") ? RunCommand("env -u DEBUGINFOD_URLS timeout 120 gdb -p " + std::to_string(pid) +
                                             " -batch -nx -ex 'thread apply all bt' 2>&1 </dev/null")
                                      .output
                                : "(no gdb to show the stacks)";
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return ended;
}

int AsNobody(const std::function<int()>& body, int seconds) {
  const std::string root = TestRoot();
  chmod(root.c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  const bool ended = WaitForChild(pid, seconds, &status);
  chmod(root.c_str(), 0700);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RefusedPort::RefusedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusedPort::~RefusedPort() { Release(); }

void RefusedPort::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace testenv
