// Throughput of the S3 storage request against the local object store, side
// by side with two independent clients on the same data: s3cmd (signature
// v2, the same S3 endpoint) and the swift client (the store's native API).
// Every benchmark reports each client's MB/s and the ratio of ours to each.
//
// The store is the one the tests use. When OBJSTORE_ENV names a running
// store's env file that one is used; otherwise the benchmark starts its own
// in a temporary folder and wipes it when the process ends.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/tests/support/TestData.h"

namespace {

using testdata::PatternBytes;

constexpr size_t kLargeSize = 64u << 20;
constexpr int kSmallCount = 1000;
constexpr size_t kSmallSize = 4096;

std::string Quote(const std::string& s) {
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
bool Shell(const std::string& command, std::string* log = nullptr) {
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

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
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
  std::string Value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  const std::string& scratch() const { return scratch_; }
  const std::string& s3cmdConfig() const { return s3cmdConfig_; }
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
    // A port block of our own, away from the blocks the test builds use.
    const int base = 33000 + static_cast<int>(getpid() % 200) * 10;
    const char* names[] = {"OBJSTORE_PROXY_PORT",     "OBJSTORE_TLS_PORT",    "OBJSTORE_ACCOUNT_PORT",
                           "OBJSTORE_CONTAINER_PORT", "OBJSTORE_OBJECT_PORT", "OBJSTORE_MEMCACHED_PORT"};
    for (int i = 0; i < 6; ++i) setenv(names[i], std::to_string(base + i).c_str(), 1);
    const std::string dir = scratch_ + "/store";
    std::string log;
    if (!Shell("bash " + Quote(script_) + " start " + Quote(dir), &log)) {
      error_ = "the object store did not start: " + log;
      return false;
    }
    startedDir_ = dir;
    *envFile = dir + "/env";
    return true;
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
  int counter_ = 0;
};

// ---- Our client --------------------------------------------------------------------------

struct MemorySource {
  const std::string* data;
  size_t position;
};

bool ReadFromMemory(char* buffer, int* outCount, int maxCount, void* readData) {
  MemorySource* source = static_cast<MemorySource*>(readData);
  size_t n = std::min(source->data->size() - source->position, static_cast<size_t>(maxCount));
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Downloads go to a file, as the other clients' do.
void WriteToFile(const char* data, int length, const HTTPWriteInfo* info) {
  fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(info->writeData));
}
void IgnoreHeaders(int, int64, const CStr&, void*) {}

// An S3Request on the store's plain endpoint, in a bucket of its own.
class OurBucket {
 public:
  explicit OurBucket(BenchStore& store, const char* what) : name_(store.NewBucket(what)) {
    request_.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
    request_.SetKeys(store.Value("OBJSTORE_S3_ACCESS_KEY").c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
    request_.CreateAndSetBucket(name_.c_str(), nullptr);
  }
  ~OurBucket() {
    try {
      S3Request cleaner;
      cleaner.SetEndpointHost(BenchStore::Get().Value("OBJSTORE_S3_HOST").c_str());
      cleaner.SetKeys(BenchStore::Get().Value("OBJSTORE_S3_ACCESS_KEY").c_str(),
                      BenchStore::Get().Value("OBJSTORE_S3_SECRET_KEY").c_str());
      cleaner.DeleteBucketAndContents(name_.c_str());
    } catch (OVException&) {
    }
  }
  S3Request& request() { return request_; }
  const std::string& name() const { return name_; }

  void Put(const std::string& key, const std::string& data) {
    MemorySource source{&data, 0};
    request_.WriteFile(key.c_str(), static_cast<int64>(data.size()), ReadFromMemory, &source, false, nullptr,
                       nullptr);
  }
  void GetToFile(const std::string& key, const std::string& path) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) OV_THROW(xFileOpenFailed, "cannot open the download file");
    try {
      request_.ReadFile(key.c_str(), WriteToFile, IgnoreHeaders, out, 0);
    } catch (...) {
      fclose(out);
      throw;
    }
    fclose(out);
  }

 private:
  std::string name_;
  S3Request request_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Our time is the benchmark's time; the others' throughputs and the ratios
// (ours over theirs, above 1 = we are faster) are counters.
void Report(benchmark::State& state, double bytes, double ours, double s3cmd, double swift) {
  state.SetIterationTime(ours);
  state.counters["ours_MBps"] += bytes / ours / 1e6;
  state.counters["s3cmd_MBps"] += bytes / s3cmd / 1e6;
  state.counters["swift_MBps"] += bytes / swift / 1e6;
  state.counters["ratio_vs_s3cmd"] += s3cmd / ours;
  state.counters["ratio_vs_swift"] += swift / ours;
}

void AverageCounters(benchmark::State& state) {
  for (auto& counter : state.counters) counter.second.value /= static_cast<double>(state.iterations());
}

#define REQUIRE_STORE(state, store)               \
  BenchStore& store = BenchStore::Get();          \
  if (!store.ready()) {                           \
    state.SkipWithError(store.error().c_str());   \
    for (auto _ : state) {                        \
    }                                             \
    return;                                       \
  }

// ---- 64 MiB objects -------------------------------------------------------------------------

void BM_Upload64MiB(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::string data = PatternBytes(kLargeSize, 1);
  const std::string file = store.scratch() + "/large.bin";
  WriteFile(file, data);
  try {
    OurBucket ours(store, "up-large");
    for (auto _ : state) {
      auto t = std::chrono::steady_clock::now();
      ours.Put("large.bin", data);
      const double ourSeconds = Seconds(t);
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "put " + Quote(file) + " " + Quote("s3://" + ours.name() + "/s3cmd.bin"),
                 &log)) {
        state.SkipWithError(("s3cmd put: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      if (!Shell("cd " + Quote(store.scratch()) + " && " + store.SwiftPrefix() + "upload " + Quote(ours.name()) +
                     " large.bin --object-name swift.bin",
                 &log)) {
        state.SkipWithError(("swift upload: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kLargeSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  unlink(file.c_str());
}
BENCHMARK(BM_Upload64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download64MiB(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::string data = PatternBytes(kLargeSize, 2);
  const std::string out = store.scratch() + "/large.out";
  try {
    OurBucket ours(store, "down-large");
    ours.Put("large.bin", data);
    for (auto _ : state) {
      unlink(out.c_str());
      auto t = std::chrono::steady_clock::now();
      ours.GetToFile("large.bin", out);
      const double ourSeconds = Seconds(t);
      if (ReadFile(out) != data) {
        state.SkipWithError("our download differs from the object");
        break;
      }
      unlink(out.c_str());
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "get " + Quote("s3://" + ours.name() + "/large.bin") + " " + Quote(out),
                 &log)) {
        state.SkipWithError(("s3cmd get: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      unlink(out.c_str());
      t = std::chrono::steady_clock::now();
      if (!Shell(store.SwiftPrefix() + "download " + Quote(ours.name()) + " large.bin -o " + Quote(out), &log)) {
        state.SkipWithError(("swift download: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kLargeSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  unlink(out.c_str());
}
BENCHMARK(BM_Download64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 1,000 small objects ----------------------------------------------------------------------
// One connection's worth of work for every client: ours on one thread, s3cmd
// as it always runs, swift with one object thread.

std::vector<std::string> SmallObjects() {
  std::vector<std::string> objects;
  for (int i = 0; i < kSmallCount; ++i) objects.push_back(PatternBytes(kSmallSize, 1000 + i));
  return objects;
}

std::string SmallName(int i) {
  char name[32];
  snprintf(name, sizeof name, "f%04d.bin", i);
  return name;
}

void BM_Upload1000Small(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::vector<std::string> objects = SmallObjects();
  const std::string folder = store.scratch() + "/small";
  mkdir(folder.c_str(), 0700);
  for (int i = 0; i < kSmallCount; ++i) WriteFile(folder + "/" + SmallName(i), objects[i]);
  try {
    OurBucket ours(store, "up-small");
    for (auto _ : state) {
      auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < kSmallCount; ++i) ours.Put("ours/" + SmallName(i), objects[i]);
      const double ourSeconds = Seconds(t);
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "put --recursive " + Quote(folder + "/") + " " +
                     Quote("s3://" + ours.name() + "/s3cmd/"),
                 &log)) {
        state.SkipWithError(("s3cmd put: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      if (!Shell("cd " + Quote(store.scratch()) + " && " + store.SwiftPrefix() + "upload --object-threads 1 " +
                     Quote(ours.name()) + " small",
                 &log)) {
        state.SkipWithError(("swift upload: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kSmallCount * kSmallSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  Shell("rm -rf " + Quote(folder));
}
BENCHMARK(BM_Upload1000Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download1000Small(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::vector<std::string> objects = SmallObjects();
  const std::string folder = store.scratch() + "/small-out";
  try {
    OurBucket ours(store, "down-small");
    for (int i = 0; i < kSmallCount; ++i) ours.Put("small/" + SmallName(i), objects[i]);
    for (auto _ : state) {
      Shell("rm -rf " + Quote(folder) + " && mkdir -p " + Quote(folder + "/ours") + " " + Quote(folder + "/s3cmd"));
      auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < kSmallCount; ++i) {
        ours.GetToFile("small/" + SmallName(i), folder + "/ours/" + SmallName(i));
      }
      const double ourSeconds = Seconds(t);
      if (ReadFile(folder + "/ours/" + SmallName(kSmallCount - 1)) != objects[kSmallCount - 1]) {
        state.SkipWithError("our download differs from the object");
        break;
      }
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "get --recursive " + Quote("s3://" + ours.name() + "/small/") + " " +
                     Quote(folder + "/s3cmd/"),
                 &log)) {
        state.SkipWithError(("s3cmd get: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      if (!Shell(store.SwiftPrefix() + "download --object-threads 1 " + Quote(ours.name()) +
                     " --prefix small/ -D " + Quote(folder + "/swift"),
                 &log)) {
        state.SkipWithError(("swift download: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kSmallCount * kSmallSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  Shell("rm -rf " + Quote(folder));
}
BENCHMARK(BM_Download1000Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
