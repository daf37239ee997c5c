#include "service/tests/support/ServiceTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/glue/HostSwitches.h"

extern char** environ;

namespace servicetest {

std::string MonitorBinary() { return ORVANE_MONITOR_BINARY; }
std::string ServiceSourceDir() { return ORVANE_SERVICE_SOURCE_DIR; }
std::string DatagramSinkScript() { return ServiceSourceDir() + "/tests/support/datagram_sink.py"; }
std::string XmlRpcClientScript() { return ServiceSourceDir() + "/tests/client/orvane_xmlrpc.py"; }

namespace {

int g_childCounter = 0;

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outputDir) {
  int serial = ++g_childCounter;
  stdoutPath_ = outputDir + "/child" + std::to_string(serial) + ".out";
  stderrPath_ = outputDir + "/child" + std::to_string(serial) + ".err";

  std::map<std::string, std::string> variables;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& entry : env) {
    if (!entry.empty() && entry[0] == '-') {
      variables.erase(entry.substr(1));
      continue;
    }
    size_t eq = entry.find('=');
    variables[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& text : args) argp.push_back(text.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child gets default signal handling whatever the test set (the
  // gtest runner or a sanitizer may have changed it).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  if (!testenv::WaitForChild(pid_, 60, &status_)) {
    // WaitForChild killed and reaped it.
  }
  reaped_ = true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ChildProcess::Signal(int signal) { return pid_ > 0 && !reaped_ && kill(pid_, signal) == 0; }

int ChildProcess::Wait(int seconds) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    bool ended = testenv::WaitForChild(pid_, seconds, &status_);
    reaped_ = true;
    if (!ended) return -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string ChildProcess::EndedHow() {
  if (pid_ <= 0) return "never started";
  if (Running()) return "still running";
  if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const char* name = sigabbrev_np(WTERMSIG(status_));
    return "signal " + std::to_string(WTERMSIG(status_)) + " (" + (name != nullptr ? name : "?") + ")";
  }
  return "status " + std::to_string(status_);
}

std::string ChildProcess::Stdout() const { return testenv::ReadWholeFile(stdoutPath_); }
std::string ChildProcess::Stderr() const { return testenv::ReadWholeFile(stderrPath_); }

DatagramSink::DatagramSink(const std::string& socketPath, const std::string& workDir)
    : socketPath_(socketPath),
      outputPath_(socketPath + ".received"),
      process_({"/usr/bin/env", "python3", DatagramSinkScript(), socketPath, socketPath + ".received"}, {},
               workDir) {
  ready_ = WaitUntil(
      [this] {
        struct stat st {};
        return stat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      60);
}

std::vector<std::string> DatagramSink::Messages() const {
  std::vector<std::string> messages;
  std::istringstream lines(testenv::ReadWholeFile(outputPath_));
  std::string line;
  while (std::getline(lines, line)) {
    // {"data": "..."}: the JSON text of one string; only the escapes
    // json.dumps writes for what the program sends are undone.
    size_t start = line.find(": \"");
    if (start == std::string::npos || line.size() < start + 5) continue;
    std::string raw = line.substr(start + 3, line.size() - start - 5);
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        text += raw[i];
        continue;
      }
      char next = raw[++i];
      switch (next) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'u': {
          unsigned code = static_cast<unsigned>(std::stoul(raw.substr(i + 1, 4), nullptr, 16));
          i += 4;
          if (code < 0x80) {
            text += static_cast<char>(code);
          } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: text += next;
      }
    }
    messages.push_back(text);
  }
  return messages;
}

bool DatagramSink::WaitForMessage(const std::string& text, int seconds) const {
  return WaitUntil(
      [&] {
        for (const std::string& message : Messages()) {
          if (message.find(text) != std::string::npos) return true;
        }
        return false;
      },
      seconds);
}

bool WaitUntil(const std::function<bool()>& condition, int seconds, int pauseMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto asked = Clock::now();
    if (condition()) return true;
    const auto answered = Clock::now();
    if (answered >= deadline) return false;
    // A condition that took long to answer (it ran a program, walked a
    // window's widgets over the accessibility bus) is asked again only after
    // as long again, up to a second: asked back to back, the waiting test
    // would keep a core busy, and on a crowded machine the program it waits
    // for, and every test beside it, would get that much less.
    const auto pause = std::max<Clock::duration>(std::chrono::milliseconds(pauseMilliseconds),
                                                 std::min<Clock::duration>(answered - asked, std::chrono::seconds(1)));
    std::this_thread::sleep_for(pause);
  }
}

std::string StatusField(const std::string& statusFile, const std::string& element) {
  testenv::CommandResult result = testenv::RunCommand(
      "xmllint --nonet --xpath " + testenv::ShellQuote("string(/serviceStatus/" + element + ")") + " " +
      testenv::ShellQuote(statusFile) + " 2>/dev/null");
  if (result.exitCode != 0) return "";
  std::string text = result.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

namespace {

int BindLoopback(int port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (reuse) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Two test programs that chose the same free port at once both start a
// service on it, and the later one is refused. A choice is claimed by a lock
// on a file named after the port, shared by every test program on the
// machine and held until this process ends (with the services it started).
bool ClaimPort(int port) {
  static const std::string folder = [] {
    const std::string path = "/tmp/orvane-test-ports";
    if (mkdir(path.c_str(), 01777) == 0) chmod(path.c_str(), 01777);
    return path;
  }();
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no claims where /tmp refuses them: as before
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts the process
}

}  // namespace

// The highest port the kernel hands out by itself, to connections without
// a port of their own and to bind(0).
int EphemeralHigh() {
  int low = 32768;
  int high = 60999;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) high = 60999;
    std::fclose(range);
  }
  return high;
}

int UnusedLoopbackPort() {
  // A port the kernel chose is free only at that moment: until the program
  // under test binds it, any outgoing connection of the busy test run may
  // get it as its own port. Above the kernel's range none does; the choice
  // is random there so that tests running at once seldom meet.
  const int first = EphemeralHigh() + 1;
  if (first < 65535) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, 65535);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = pick(random);
      const int fd = BindLoopback(port, false);
      if (fd < 0) continue;
      close(fd);
      if (!ClaimPort(port)) continue;
      return port;
    }
  }
  int fd = BindLoopback(0, false);
  if (fd < 0) return 0;
  int port = LocalPort(fd);
  close(fd);
  return port;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string UnitValue(const std::string& unitText, const std::string& key) {
  std::istringstream lines(unitText);
  std::string line;
  std::string value;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) value = line.substr(key.size() + 1);
  }
  return value;
}

std::vector<std::string> UnitLimitsLauncher(const std::string& unitText) {
  std::vector<std::string> words{"/usr/bin/setpriv"};
  if (UnitValue(unitText, "NoNewPrivileges") == "yes") words.push_back("--no-new-privs");
  const std::string kept = UnitValue(unitText, "CapabilityBoundingSet");
  if (!kept.empty()) {
    std::string bounding = "--bounding-set=-all";
    std::istringstream names(kept);
    std::string name;
    while (names >> name) {
      if (name.compare(0, 4, "CAP_") == 0) name = name.substr(4);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bounding += ",+" + name;
    }
    words.push_back(bounding);
  }
  return words;
}

void SetHostSwitches(const std::string& account, const std::string& check, int checkPort, const std::string& s3) {
  const std::string local = ".s3.localhost:" + std::to_string(checkPort);
  const std::map<std::string, std::string> switches = {
      {"AccountService", account},
      {"AccountSite", account},
      {"OnlineCheck", check},
      {"ServerSideOptions", "http://" + check},
      {"S3Endpoint", s3},
      // Empty: the own account's requests sign with version 4.
      {"S3SignatureVersion", ""},
      {"SignServerSuffix", local},
      {"BackupSignServerSuffix", "-backup" + local},
      {"KestrumDomainSuffix", local},
      {"S3Helper", "s3" + local},
      {"NimboxHelper", "nx" + local},
      {"EuropeanHelper", "eu" + local},
      {"ReportServer", check},
      // No update feed: a monitor's check fails quietly on the account
      // stand-in unless a test puts the feed's stand-in there.
      {"UpdateService", account},
      {"ChangeNotificationHost", check},
      {"ChangeNotificationKey", "channel key of the test"},
      {"ShareSigningKey", "share signing key of the test"},
      // Not a peer: empty leaves the sync engine's waits as they are.
      {"SyncWaitCapSeconds", ""},
      // No gateway unless a test names its stand-in.
      {"Gateway", ""},
  };
  ASSERT_EQ(static_cast<int>(switches.size()), kHostSwitchCount) << "every switch is set";
  ASSERT_TRUE(port::RegistryCreateKey(HKEY_LOCAL_MACHINE, kHostSwitchKey));
  ASSERT_TRUE(port::RegistryCreateKey(HKEY_MACHINE_SECRETS, kHostSwitchKey));
  TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
  TRegistryKey secrets(HKEY_MACHINE_SECRETS, kHostSwitchKey, KEY_SET_VALUE);
  for (int i = 0; i < kHostSwitchCount; ++i) {
    const HostSwitch& entry = kHostSwitches[i];
    const std::string value = switches.at(entry.valueName);
    ASSERT_TRUE((entry.secret ? secrets : key).SetString(entry.valueName, value.c_str())) << entry.valueName;
  }
}

}  // namespace servicetest
