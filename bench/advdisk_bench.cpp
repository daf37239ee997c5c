// The 2.0 online disk (names and data encrypted) against rclone with a crypt
// remote, side by side over the same local object store through its S3 API:
// listing 10,000 files with a cold and a warm cache, writing and reading
// 1 GiB in 64 MiB files, writing and reading 10,000 files of 4 KiB. Both
// move files between a local folder and the store, four transfers at a
// time (rclone's default), ours through the disk's own operations on four
// threads. Each line reports both times and the ratio rclone / ours (above
// 1: the disk is faster).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/DiskUpload.h"
#include "bench/support/StoreDisk.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryList.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/TestData.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Quote;
using benchsupport::RcloneCommand;
using benchsupport::Seconds;
using benchsupport::Shell;
using benchsupport::WriteFile;
using benchsupport::WriteRcloneCryptConfig;

constexpr int kTransfers = 4;
constexpr int kSmallCount = 10000;
constexpr size_t kSmallSize = 4096;
constexpr int kLargeCount = 16;
constexpr size_t kLargeSize = 64u << 20;
const char kPassword[] = "bench password";

std::string FileName(int i) {
  char name[32];
  snprintf(name, sizeof name, "f%05d.bin", i);
  return name;
}

// Runs job(i) for i in [0, count) on kTransfers threads.
void RunParallel(int count, const std::function<void(int)>& job) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTransfers; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) job(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// One client of the benchmark's 2.0 disk: its own configuration and cache.
class BenchDisk {
 public:
  BenchDisk(BenchStore& store, const std::string& bucketName) {
    benchsupport::ConfigureStoreDisk(store, bucketName, cacheDir_ + "/", kPassword, global, config, disk);
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
  }
  ~BenchDisk() {
    disk.Shutdown();
    Shell("rm -rf " + Quote(cacheDir_));
  }

  // Uploads the local file as path.
  void Upload(const std::string& local, const std::string& path) {
    benchsupport::UploadLocalFile(disk, local, path);
  }

  // Downloads path into the local file.
  void Download(const std::string& path, const std::string& local) {
    FILE* out = fopen(local.c_str(), "wb");
    if (out == nullptr) OV_THROW(xFileOpenFailed, "cannot create the benchmark's file");
    try {
      disk.ReadFile(path.c_str(), WriteLocal, out, false, true, 0);
    } catch (...) {
      fclose(out);
      throw;
    }
    fclose(out);
  }

  int Count(const std::string& path) {
    DirectoryListHolder listing(disk.GetDirectoryListing(path.c_str(), nullptr));
    return listing->GetCount();
  }

  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;

 private:
  static void WriteLocal(const char* data, int length, const NetworkReadContext*, void* context) {
    fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(context));
  }

  std::string cacheDir_ = [] {
    char temp[] = "/tmp/orvane-advdisk-bench-cache-XXXXXX";
    return std::string(mkdtemp(temp) != nullptr ? temp : "/tmp");
  }();
};

// Both sides of the benchmark: the 2.0 disk and rclone's crypt remote, the
// local folders they copy from and to, and the sets already written.
class AdvBench {
 public:
  static AdvBench& Get(BenchStore& store) {
    static AdvBench bench(store);
    return bench;
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  BenchStore& store() { return store_; }
  const std::string& bucketName() const { return bucketName_; }
  std::string Local(const char* folder) const { return store_.scratch() + "/advdisk/" + folder; }

  // rclone with its configuration; its output goes to log.
  bool RClone(const std::string& arguments, std::string* log = nullptr) {
    return Shell(RcloneCommand(rcloneConfig_) + arguments, log);
  }
  std::string RCloneTransfers() const {
    return " --transfers " + std::to_string(kTransfers) + " --checkers " + std::to_string(kTransfers);
  }

  // The set of n files of size bytes in a local folder (made once).
  std::string SourceFolder(const char* name, int n, size_t size) {
    const std::string folder = Local(name);
    if (Shell("test -d " + Quote(folder))) return folder;
    Shell("mkdir -p " + Quote(folder));
    for (int i = 0; i < n; ++i) WriteFile(folder + "/" + FileName(i), testdata::PatternBytes(size, 7000 + i));
    return folder;
  }

  bool smallWritten = false;
  bool largeWritten = false;

 private:
  explicit AdvBench(BenchStore& store) : store_(store) {
    // The online check asks the store, never the outside.
    TamberOnlineCheck::SetCheckHost(store.Value("OBJSTORE_S3_HOST").c_str());
    const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
    const std::string diskName = store.NewBucket("advdisk");
    bucketName_ = static_cast<const char*>(GetBucketNameForType(diskName.c_str(), accessKey.c_str(), 2, false));
    try {
      S3Request admin;
      admin.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
      admin.SetKeys(accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
      admin.CreateAndSetBucket(bucketName_.substr(0, bucketName_.find('/')).c_str(), nullptr);
      // A fresh disk with names and data encrypted, as rclone's crypt remote.
      BenchDisk disk(store, bucketName_);
      disk.disk.SetBucketPassword("", kPassword, true, nullptr);
      disk.disk.CreateDirectoryW("/small", 0);
      disk.disk.CreateDirectoryW("/large", 0);
    } catch (OVException& e) {
      error_ = static_cast<const char*>(e.GetChainText());
      return;
    }
    std::string log;
    Shell("mkdir -p " + Quote(Local("")));
    rcloneConfig_ = Local("rclone.conf");
    if (!WriteRcloneCryptConfig(store, accessKey, kPassword, "rclone", rcloneConfig_, &rcloneBucket_, &log)) {
      error_ = "rclone is missing (Debian package rclone): " + log;
      return;
    }
    if (!RClone("mkdir store:" + rcloneBucket_, &log)) error_ = "rclone mkdir: " + log;
  }

  BenchStore& store_;
  std::string bucketName_;
  std::string rcloneConfig_;
  std::string rcloneBucket_;
  std::string error_;
};

#define REQUIRE_BENCH(state, bench)                        \
  REQUIRE_STORE(state, store);                             \
  AdvBench& bench = AdvBench::Get(store);                  \
  if (!bench.ready()) {                                    \
    state.SkipWithError(bench.error().c_str());            \
    for (auto _ : state) {                                 \
    }                                                      \
    return;                                                \
  }

void Report(benchmark::State& state, double ours, double rclone) {
  state.SetIterationTime(ours);
  state.counters["ours_s"] = ours;
  state.counters["rclone_s"] = rclone;
  state.counters["ratio"] = rclone / ours;
}

// Times ours and rclone's side of one line; a failure skips the line.
void RunLine(benchmark::State& state, const std::function<void()>& ours, const std::function<bool(std::string*)>& rclone) {
  for (auto _ : state) {
    try {
      auto t = std::chrono::steady_clock::now();
      ours();
      const double ourSeconds = Seconds(t);
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!rclone(&log)) {
        state.SkipWithError(("rclone: " + log).c_str());
        break;
      }
      Report(state, ourSeconds, Seconds(t));
    } catch (OVException& e) {
      state.SkipWithError(static_cast<const char*>(e.GetChainText()));
      break;
    }
  }
}

// Writes the files of a local set into a folder of both sides.
void WriteLine(benchmark::State& state, AdvBench& bench, const std::string& source, const std::string& folder,
               int count) {
  RunLine(
      state,
      [&] {
        BenchDisk disk(bench.store(), bench.bucketName());
        RunParallel(count, [&](int i) { disk.Upload(source + "/" + FileName(i), "/" + folder + "/" + FileName(i)); });
      },
      [&](std::string* log) {
        return bench.RClone("copy " + Quote(source) + " secret:" + folder + bench.RCloneTransfers(), log);
      });
}

// Reads a folder of both sides into local folders; ours must equal source.
void ReadLine(benchmark::State& state, AdvBench& bench, const std::string& source, const std::string& folder,
              int count) {
  const std::string ours = bench.Local((folder + "-ours").c_str());
  const std::string theirs = bench.Local((folder + "-rclone").c_str());
  Shell("rm -rf " + Quote(ours) + " " + Quote(theirs) + " && mkdir -p " + Quote(ours));
  RunLine(
      state,
      [&] {
        BenchDisk disk(bench.store(), bench.bucketName());
        RunParallel(count, [&](int i) { disk.Download("/" + folder + "/" + FileName(i), ours + "/" + FileName(i)); });
      },
      [&](std::string* log) {
        return bench.RClone("copy secret:" + folder + " " + Quote(theirs) + bench.RCloneTransfers(), log);
      });
  if (!Shell("diff -r -q " + Quote(source) + " " + Quote(ours))) {
    state.SkipWithError("our downloads differ from the sources");
  }
  Shell("rm -rf " + Quote(ours) + " " + Quote(theirs));
}

// ---- 10,000 files of 4 KiB -------------------------------------------------------------------

std::string SmallSource(AdvBench& bench) { return bench.SourceFolder("small-source", kSmallCount, kSmallSize); }

void EnsureSmallWritten(AdvBench& bench) {
  if (bench.smallWritten) return;
  const std::string source = SmallSource(bench);
  BenchDisk disk(bench.store(), bench.bucketName());
  RunParallel(kSmallCount, [&](int i) { disk.Upload(source + "/" + FileName(i), "/small/" + FileName(i)); });
  bench.RClone("copy " + Quote(source) + " secret:small" + bench.RCloneTransfers());
  bench.smallWritten = true;
}

void BM_Write10000Files4KiB(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  WriteLine(state, bench, SmallSource(bench), "small", kSmallCount);
  bench.smallWritten = true;
}
BENCHMARK(BM_Write10000Files4KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_List10000FilesCold(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  EnsureSmallWritten(bench);
  int listed = 0;
  RunLine(
      state,
      [&] {
        // A client with an empty cache: the listing comes from the store.
        BenchDisk disk(bench.store(), bench.bucketName());
        listed = disk.Count("/small");
      },
      [&](std::string* log) { return bench.RClone("lsf secret:small > /dev/null", log); });
  if (listed != kSmallCount) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
}
BENCHMARK(BM_List10000FilesCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_List10000FilesWarm(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  EnsureSmallWritten(bench);
  BenchDisk disk(bench.store(), bench.bucketName());
  disk.Count("/small");
  bench.RClone("lsf secret:small > /dev/null");
  int listed = 0;
  RunLine(
      state, [&] { listed = disk.Count("/small"); },
      [&](std::string* log) { return bench.RClone("lsf secret:small > /dev/null", log); });
  if (listed != kSmallCount) state.SkipWithError(("listed " + std::to_string(listed)).c_str());
}
BENCHMARK(BM_List10000FilesWarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Read10000Files4KiB(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  EnsureSmallWritten(bench);
  ReadLine(state, bench, SmallSource(bench), "small", kSmallCount);
}
BENCHMARK(BM_Read10000Files4KiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 1 GiB in 64 MiB files ---------------------------------------------------------------------

std::string LargeSource(AdvBench& bench) { return bench.SourceFolder("large-source", kLargeCount, kLargeSize); }

void BM_Write1GiBIn64MiBFiles(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  WriteLine(state, bench, LargeSource(bench), "large", kLargeCount);
  bench.largeWritten = true;
}
BENCHMARK(BM_Write1GiBIn64MiBFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Read1GiBIn64MiBFiles(benchmark::State& state) {
  REQUIRE_BENCH(state, bench);
  if (!bench.largeWritten) {
    state.SkipWithError("runs after BM_Write1GiBIn64MiBFiles");
    for (auto _ : state) {
    }
    return;
  }
  ReadLine(state, bench, LargeSource(bench), "large", kLargeCount);
}
BENCHMARK(BM_Read1GiBIn64MiBFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
