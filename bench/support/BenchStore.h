// The local object store of the storage benchmarks, and the shell and file
// helpers they share.
//
// The store is the one the tests use when OBJSTORE_ENV names a running
// store's env file; otherwise the first benchmark that asks starts one of its
// own in a temporary folder, wiped when the process ends.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/LatencyProxy.h"

namespace benchsupport {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; its output goes to log so that a failure can say why.
inline bool Shell(const std::string& command, std::string* log = nullptr) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  std::string output;
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  if (log != nullptr) *log = output;
  return status == 0;
}

inline bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store, its description and a scratch folder, for the whole process.
class BenchStore {
 public:
  static BenchStore& Get() {
    static BenchStore store;
    return store;
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // A value of the store's env file; with a round trip set, the S3 host
  // and the Swift auth URL name the latency relay instead of the store.
  std::string Value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::string();
    if (relay_ != nullptr && (name == "OBJSTORE_S3_HOST" || name == "OBJSTORE_SWIFT_AUTH_URL")) {
      std::string value = it->second;
      const std::string direct = values_.at("OBJSTORE_S3_HOST");
      const size_t at = value.find(direct);
      if (at != std::string::npos) value.replace(at, direct.size(), "127.0.0.1:" + std::to_string(relay_->port()));
      return value;
    }
    return it->second;
  }
  // Puts a relay in front of the store that holds each request and each
  // answer for half of roundTripMs (LatencyProxy): the clients made from
  // Value() afterwards pay that round trip, as they would to a distant
  // store. 0 takes the relay away (clients made before keep its address).
  // False, with the reason in error, when the relay cannot start.
  bool SetRoundTrip(int roundTripMs, std::string* error) {
    relay_.reset();
    roundTripMs_ = 0;
    if (roundTripMs <= 0) return true;
    const std::string direct = Value("OBJSTORE_S3_HOST");
    const size_t colon = direct.rfind(':');
    if (colon == std::string::npos) {
      *error = "the store's S3 host has no port: " + direct;
      return false;
    }
    auto relay = std::make_unique<LatencyProxy>(direct.substr(0, colon), std::atoi(direct.c_str() + colon + 1),
                                                roundTripMs);
    if (!relay->Start(error)) return false;
    relay_ = std::move(relay);
    roundTripMs_ = roundTripMs;
    return true;
  }
  int roundTripMs() const { return roundTripMs_; }
  // Processor seconds of the relay's threads so far (0 without one).
  double RelayCpuSeconds() const { return relay_ != nullptr ? relay_->CpuSeconds() : 0; }
  // Connections opened through the relay so far (-1 without one): a client
  // that reuses its connections opens few.
  long long RelayConnections() const { return relay_ != nullptr ? relay_->connections() : -1; }
  const std::string& scratch() const { return scratch_; }
  const std::string& s3cmdConfig() const { return s3cmdConfig_; }
  // Worker processes of each of the store's servers (proxy, object,
  // container, account); 0 when the store is the tests' one (one process
  // each) or was started elsewhere.
  int workers() const { return workers_; }
  // CPU seconds the store's processes (every server, its workers and
  // memcached) have used since they started; -1 when the store was started
  // elsewhere. The difference around a step is what the step cost the
  // store: a client that needs more requests for the same bytes pays there.
  double CpuSeconds() const {
    if (startedDir_.empty()) return -1;
    std::vector<long> sessions;
    DIR* run = opendir((startedDir_ + "/run").c_str());
    if (run == nullptr) return -1;
    while (dirent* e = readdir(run)) {
      const std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
      long pid = 0;
      std::ifstream(startedDir_ + "/run/" + name) >> pid;
      if (pid > 0) sessions.push_back(pid);
    }
    closedir(run);
    double ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
      // The fields after the command name, which may hold spaces itself.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field[15];
      for (std::string& f : field) fields >> f;
      // field[3] is the session; [11] and [12] are user and system time,
      // [13] and [14] those of waited-for children.
      const long session = std::atol(field[3].c_str());
      if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) continue;
      for (int i = 11; i <= 14; ++i) ticks += std::atof(field[i].c_str());
    }
    closedir(proc);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Requests the store's proxy has answered since it started (one line of
  // its log each); -1 when the store was started elsewhere. Each request
  // costs the store a share of CPU of its own, apart from the bytes.
  long long RequestCount() const {
    if (startedDir_.empty()) return -1;
    std::ifstream log(startedDir_ + "/log/proxy-server.log", std::ios::binary);
    if (!log) return -1;
    long long lines = 0;
    char buffer[65536];
    while (log.read(buffer, sizeof buffer) || log.gcount() > 0) {
      lines += std::count(buffer, buffer + log.gcount(), '\n');
    }
    return lines;
  }
  std::string SwiftPrefix() const {
    return "LC_ALL=C.UTF-8 swift -A " + Quote(Value("OBJSTORE_SWIFT_AUTH_URL")) + " -U " +
           Quote(Value("OBJSTORE_SWIFT_USER")) + " -K " + Quote(Value("OBJSTORE_SWIFT_KEY")) + " ";
  }
  std::string S3cmdPrefix() const {
    return "LC_ALL=C.UTF-8 s3cmd --signature-v2 --no-progress -c " + Quote(s3cmdConfig_) + " ";
  }

  // A fresh bucket name for one benchmark.
  std::string NewBucket(const char* what) {
    return std::string("bench-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
  }

  ~BenchStore() {
    if (!startedDir_.empty()) {
      Shell("bash " + Quote(script_) + " wipe " + Quote(startedDir_));
    }
    if (!scratch_.empty()) Shell("rm -rf " + Quote(scratch_));
  }

 private:
  BenchStore() {
    char temp[] = "/tmp/orvane-storage-bench-XXXXXX";
    if (mkdtemp(temp) == nullptr) {
      error_ = "cannot make a scratch folder";
      return;
    }
    scratch_ = temp;
    std::string envFile;
    const char* given = std::getenv("OBJSTORE_ENV");
    if (given != nullptr && *given != 0) {
      envFile = given;
    } else if (!StartOwnStore(&envFile)) {
      return;
    }
    if (!LoadEnv(envFile)) return;
    s3cmdConfig_ = scratch_ + "/s3cfg";
    const std::string host = Value("OBJSTORE_S3_HOST");
    WriteFile(s3cmdConfig_, "[default]\naccess_key = " + Value("OBJSTORE_S3_ACCESS_KEY") +
                                "\nsecret_key = " + Value("OBJSTORE_S3_SECRET_KEY") + "\nhost_base = " + host +
                                "\nhost_bucket = " + host +
                                "\nuse_https = False\nsignature_v2 = True\ncheck_ssl_certificate = False\n"
                                "guess_mime_type = False\n");
    ready_ = true;
  }

  bool StartOwnStore(std::string* envFile) {
    // The script lies beside the tests in the source tree this file is in.
    std::string root = __FILE__;
    root = root.substr(0, root.rfind("/bench/"));
    if (const char* source = std::getenv("ORVANE_SOURCE_DIR")) root = source;
    script_ = root + "/net/tests/objectstore/objectstore.sh";
    // A port block of our own, away from the blocks the test builds use
    // (20000 up) and below the kernel's ephemeral ports (32768 up): there a
    // client socket lingering in TIME_WAIT on one of the ports kept a
    // server from binding it, and the store did not start.
    const int base = 10000 + static_cast<int>(getpid() % 200) * 10;
    const char* names[] = {"OBJSTORE_PROXY_PORT",     "OBJSTORE_TLS_PORT",    "OBJSTORE_ACCOUNT_PORT",
                           "OBJSTORE_CONTAINER_PORT", "OBJSTORE_OBJECT_PORT", "OBJSTORE_MEMCACHED_PORT"};
    for (int i = 0; i < 6; ++i) setenv(names[i], std::to_string(base + i).c_str(), 1);
    // No benchmark reads the account's totals, and the container updater's
    // pass every second would count against whichever side runs meanwhile.
    setenv("OBJSTORE_UPDATER_INTERVAL", "0", 1);
    // One Python process per server serves one request at a time between
    // its waits: a client with many small objects in flight then measures
    // that process, not itself. A worker per core the benchmark may use
    // lets the store take what the machine can, for every side alike.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    workers_ = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    if (workers_ < 1) workers_ = 1;
    setenv("OBJSTORE_WORKERS", std::to_string(workers_).c_str(), 1);
    const std::string dir = scratch_ + "/store";
    std::string log;
    if (!Shell("bash " + Quote(script_) + " start " + Quote(dir), &log)) {
      error_ = "the object store did not start: " + log;
      return false;
    }
    startedDir_ = dir;
    *envFile = dir + "/env";
    StopStoreOnAnyEnd(dir);
    return true;
  }

  // The store's servers lead sessions of their own, so nothing ends them
  // with the benchmark: a crash or a Ctrl-C used to leave some thirty store
  // processes behind. Every fatal signal now ends their process groups
  // before the benchmark dies of it (the normal end wipes the store in the
  // destructor). The groups are read once here, since a handler may only
  // do what is safe in a signal.
  static void StopStoreOnAnyEnd(const std::string& dir) {
    DIR* run = opendir((dir + "/run").c_str());
    if (run == nullptr) return;
    while (dirent* e = readdir(run)) {
      const std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
      long pid = 0;
      std::ifstream(dir + "/run/" + name) >> pid;
      if (pid > 1 && storeGroupCount() < kMaxStoreGroups) storeGroups()[storeGroupCount()++] = static_cast<pid_t>(pid);
    }
    closedir(run);
    struct sigaction action {};
    action.sa_handler = [](int signal) {
      for (int i = 0; i < storeGroupCount(); ++i) kill(-storeGroups()[i], SIGTERM);
      // SA_RESETHAND put the default action back: the benchmark ends of
      // the signal as it would have, with its core or its exit status.
      raise(signal);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
      sigaction(signal, &action, nullptr);
  }
  static constexpr int kMaxStoreGroups = 64;
  static pid_t* storeGroups() {
    static pid_t groups[kMaxStoreGroups];
    return groups;
  }
  static int& storeGroupCount() {
    static int count = 0;
    return count;
  }

  bool LoadEnv(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t pos = line.rfind("export ", 0) == 0 ? 7 : 0;
      const size_t eq = line.find('=', pos);
      if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '\'') continue;
      const size_t close = line.find('\'', eq + 2);
      if (close == std::string::npos) continue;
      values_[line.substr(pos, eq - pos)] = line.substr(eq + 2, close - eq - 2);
    }
    if (values_.empty()) error_ = "no values in " + path;
    return !values_.empty();
  }

  bool ready_ = false;
  std::string error_;
  std::map<std::string, std::string> values_;
  std::string scratch_;
  std::string script_;
  std::string startedDir_;
  std::string s3cmdConfig_;
  int workers_ = 0;
  int counter_ = 0;
  std::unique_ptr<LatencyProxy> relay_;
  int roundTripMs_ = 0;
};

// Writes an rclone configuration at configPath with two remotes: "store:",
// the object store under the given access key, and "secret:", rclone's crypt
// remote over a new bucket of the store (named from what) under password, so
// that rclone stores what our encrypted disks store. Gives the bucket's name,
// or false with rclone's own output in error when rclone is missing.
inline bool WriteRcloneCryptConfig(BenchStore& store, const std::string& accessKey, const std::string& password,
                                   const char* what, const std::string& configPath, std::string* bucket,
                                   std::string* error) {
  std::string obscured;
  std::string obscuredSalt;
  if (!Shell("rclone obscure " + Quote(password), &obscured) || !Shell("rclone obscure salt", &obscuredSalt)) {
    *error = obscured;
    return false;
  }
  while (!obscured.empty() && obscured.back() == '\n') obscured.pop_back();
  while (!obscuredSalt.empty() && obscuredSalt.back() == '\n') obscuredSalt.pop_back();
  *bucket = store.NewBucket(what);
  WriteFile(configPath, "[store]\ntype = s3\nprovider = Other\naccess_key_id = " + accessKey +
                            "\nsecret_access_key = " + store.Value("OBJSTORE_S3_SECRET_KEY") + "\nendpoint = http://" +
                            store.Value("OBJSTORE_S3_HOST") +
                            "\nregion = us-east-1\nforce_path_style = true\n\n[secret]\ntype = crypt\n"
                            "remote = store:" + *bucket + "/crypt\npassword = " + obscured +
                            "\npassword2 = " + obscuredSalt + "\n");
  return true;
}

// The start of an rclone command line reading the configuration at
// configPath. The environment's CA bundle for the AWS tools would turn the
// store's plain endpoint into an error in this rclone, so it is dropped.
inline std::string RcloneCommand(const std::string& configPath) {
  return "env -u AWS_CA_BUNDLE rclone --config " + Quote(configPath) + " ";
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Divides every counter by the number of iterations.
inline void AverageCounters(benchmark::State& state) {
  for (auto& counter : state.counters) counter.second.value /= static_cast<double>(state.iterations());
}

// A child process (rclone mount or serve, nginx) in a process group of its
// own, ended with the benchmark or by Stop.
class Child {
 public:
  explicit Child(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }
  pid_t pid() const { return pid_; }
  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace benchsupport

// Skips the benchmark with the reason when the store is not there.
#define REQUIRE_STORE(state, store)                                       \
  ::benchsupport::BenchStore& store = ::benchsupport::BenchStore::Get(); \
  if (!store.ready()) {                                                   \
    state.SkipWithError(store.error().c_str());                           \
    for (auto _ : state) {                                                \
    }                                                                     \
    return;                                                               \
  }
