// Sync passes over an encrypted 2.0 online disk beside rclone bisync
// between the same local tree and a crypt remote on the same local object
// store, and the no-change scan beside unison between two local trees.
//
// One run: a tree of 10,000 small files in 300 folders; the first pass
// (everything uploaded), a pass with nothing changed, and a pass after one
// file changed. Each line gives the wall time and the store's requests of
// both sides (counted in the store's proxy log, by bucket) and their
// ratios. Not a test: scripts/bench.sh sync runs it.
//
// The no-change scan is timed twice: with the disk's cached listings fresh
// (checked within the cache's interval, so the store is not asked), and with
// them expired, when every folder's version is checked with the store. Each
// gets the split of its wall time on the pass's thread. --scan-only leaves
// rclone out (its passes take minutes); --repeat=N times each scan N times
// (default 5) and gives the median.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backup/jobs/RestoreTask.h"
#include "bench/support/BenchStore.h"
#include "bench/support/StoreDisk.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "sync/SyncJob.h"
#include "sync/SyncManager.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Quote;
using benchsupport::RcloneCommand;
using benchsupport::Shell;
using benchsupport::WriteFile;
using benchsupport::WriteRcloneCryptConfig;

constexpr int kFolders = 300;
constexpr int kFiles = 10000;
constexpr const char* kPassword = "sync bench password";

// The disk's sync manager needs no one above it here.
class BenchHost : public ISyncManagerHost {
 public:
  explicit BenchHost(BucketConfig* config) : config(config) {}
  BucketConfig* GetBucketConfig() override { return config; }
  void ExpireCacheForPath(const char*) override {}
  void NotifyExternalFileChange(const char*, const char*, int) override {}
  void FileSync(const char*, int, int) override {}
  void RefreshSyncFolderIcon(const char*) override {}
  void MoveToTrashOrDelete(const char*) override {}

 private:
  BucketConfig* config;
};

void SetTime(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  utimes(path.c_str(), times);
}

// The tree: folder dNNN/ (some two levels deep) with files of 200 bytes to
// 8 KiB, all written an hour ago (a pass leaves files younger than 15 s for
// later).
bool MakeTree(const std::string& root) {
  std::mt19937 random(1);
  const time_t past = time(nullptr) - 3600;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) {
    char name[64];
    if (i % 3 == 2)
      snprintf(name, sizeof name, "/d%03d/sub%03d", i - 1, i);
    else
      snprintf(name, sizeof name, "/d%03d", i);
    folders.push_back(root + name);
    std::filesystem::create_directories(root + name);
  }
  std::string data;
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = 200 + random() % 8000;
    data.resize(size);
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    char name[32];
    snprintf(name, sizeof name, "/f%05d.txt", i);
    const std::string path = folders[static_cast<size_t>(i) % folders.size()] + name;
    if (!WriteFile(path, data)) return false;
    SetTime(path, past);
  }
  return true;
}

// Requests in the store's proxy log that name bucket, from offset on; a
// marker request shows when the log has caught up.
class RequestLog {
 public:
  explicit RequestLog(const BenchStore& store) : path_(store.Value("OBJSTORE_DIR") + "/log/proxy-server.log"), store_(store) {}

  size_t Mark() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    return error ? 0 : static_cast<size_t>(size);
  }

  int CountSince(size_t start, const std::string& bucket) {
    const std::string marker = "sync-bench-marker-" + std::to_string(++markers_);
    Shell(store_.S3cmdPrefix() + "info s3://" + bucket + "/" + marker + " >/dev/null");
    std::string tail;
    for (int i = 0; i < 500; ++i) {
      const std::string all = benchsupport::ReadFile(path_);
      tail = start < all.size() ? all.substr(start) : std::string();
      if (tail.find(marker) != std::string::npos) break;
      usleep(20000);
    }
    int count = 0;
    size_t at = 0;
    while (at < tail.size()) {
      size_t end = tail.find('\n', at);
      if (end == std::string::npos) end = tail.size();
      const std::string line = tail.substr(at, end - at);
      if (line.find("/" + bucket) != std::string::npos && line.find(marker) == std::string::npos &&
          line.find("sync-bench-marker-") == std::string::npos)
        ++count;
      at = end + 1;
    }
    return count;
  }

 private:
  std::string path_;
  const BenchStore& store_;
  int markers_ = 0;
};

struct Measure {
  double seconds = 0;
  int requests = 0;
};

template <class F>
Measure Run(RequestLog& log, const std::string& bucket, F&& work) {
  const size_t start = log.Mark();
  const auto began = std::chrono::steady_clock::now();
  work();
  Measure m;
  m.seconds = benchsupport::Seconds(began);
  m.requests = log.CountSince(start, bucket);
  return m;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string LoadAverage() {
  std::string text = benchsupport::ReadFile("/proc/loadavg");
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return third == std::string::npos ? text : text.substr(0, third);
}

void PrintSplit(const SyncJob::ScanProfile& p) {
  const double plan = p.total - p.localWalk - p.sort - p.listingWait - p.database;
  printf("  split: local walk and stat %.3f, sort %.3f, waits on listings %.3f (%d folders, %d fetched ahead), "
         "database %.3f, plan %.3f; scan %.3f s\n",
         p.localWalk, p.sort, p.listingWait, p.listings, p.listingsAhead, p.database, plan, p.total);
}

}  // namespace

int main(int argc, char** argv) {
  bool withRclone = true;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg(argv[i]);
    if (arg == "--scan-only") withRclone = false;
    if (arg.rfind("--repeat=", 0) == 0) repeat = std::max(1, atoi(arg.c_str() + 9));
  }
  BenchStore& store = BenchStore::Get();
  if (!store.ready()) {
    fprintf(stderr, "no object store: %s\n", store.error().c_str());
    return 1;
  }
  const std::string scratch = store.scratch();
  std::string log;

  std::filesystem::create_directories(scratch + "/check");
  FolderHTTPServer check(scratch + "/check");
  if (!ServeOnlineCheck(check)) {
    fprintf(stderr, "the online check failed on %s\n", check.host().c_str());
    return 1;
  }
  RestoreTask::SetOnlineTest([] { return true; });

  fprintf(stderr, "making %d files in %d folders...\n", kFiles, kFolders);
  const std::string ourTree = scratch + "/ours";
  const std::string rcloneTree = scratch + "/rclone";
  if (!MakeTree(ourTree) || !Shell("cp -a " + Quote(ourTree) + " " + Quote(rcloneTree), &log) ||
      !Shell("cp -a " + Quote(ourTree) + " " + Quote(scratch + "/unison-a") + " && cp -a " + Quote(ourTree) + " " +
                 Quote(scratch + "/unison-b"),
             &log)) {
    fprintf(stderr, "the trees: %s\n", log.c_str());
    return 1;
  }

  // Ours: a 2.0 disk with names and data encrypted, as rclone's crypt.
  const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
  const std::string bucketName = static_cast<const char*>(
      GetBucketNameForType(store.NewBucket("sync").c_str(), accessKey.c_str(), 2, false));
  const std::string ourBucket = bucketName.substr(0, bucketName.find('/'));
  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
  try {
    S3Request admin;
    admin.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
    admin.SetKeys(accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
    admin.CreateAndSetBucket(ourBucket.c_str(), nullptr);
    benchsupport::ConfigureStoreDisk(store, bucketName, scratch + "/cache/", kPassword, global, config, disk);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(ourTree.c_str());
    folder->basePath.SetValue("/Sync/");
    config.syncConfig.Append(folder);
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
    disk.SetBucketPassword("", kPassword, true, nullptr);
  } catch (OVException& e) {
    fprintf(stderr, "our disk: %s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }
  BenchHost host(&config);
  SyncManager manager(&host, &disk);
  manager.SetOnlineTest([] { return true; });
  SyncJob::ScanProfile lastScan;
  manager.SetPassRunner([&](QueuedSyncOperation& request, SyncManager& runner) {
    SyncJob job(&request, &runner);
    job.Run();
    lastScan = job.GetScanProfile();
  });
  const auto pass = [&] {
    manager.QueueAllFolders(false);
    manager.RunNextRequest();
  };

  // rclone: a crypt remote over its own bucket of the same store.
  const std::string rcloneConfig = scratch + "/rclone.conf";
  std::string rcloneBucket;
  if (withRclone &&
      !WriteRcloneCryptConfig(store, accessKey, kPassword, "rclone-sync", rcloneConfig, &rcloneBucket, &log)) {
    fprintf(stderr, "rclone is missing: %s\n", log.c_str());
    return 1;
  }
  const std::string rclone = RcloneCommand(rcloneConfig);
  if (withRclone && !Shell(rclone + "mkdir store:" + rcloneBucket, &log)) {
    fprintf(stderr, "rclone: %s\n", log.c_str());
    return 1;
  }
  const std::string bisync =
      rclone + "bisync " + Quote(rcloneTree) + " secret: --workdir " + Quote(scratch + "/bisync") + " ";
  bool rcloneOk = true;
  const auto rclonePass = [&](bool first) {
    if (!withRclone) return;
    if (!Shell(bisync + (first ? "--resync" : ""), &log)) {
      fprintf(stderr, "rclone bisync: %s\n", log.c_str());
      rcloneOk = false;
    }
  };

  RequestLog requests(store);
  const auto RunRclone = [&](auto&& work) { return withRclone ? Run(requests, rcloneBucket, work) : Measure(); };
  struct Line {
    const char* name;
    Measure ours;
    Measure theirs;
  };
  std::vector<Line> lines;
  fprintf(stderr, "first passes...\n");
  lines.push_back({"first pass", Run(requests, ourBucket, pass), RunRclone([&] { rclonePass(true); })});
  fprintf(stderr, "no-change passes...\n");
  lines.push_back({"no-change pass", Run(requests, ourBucket, pass), RunRclone([&] { rclonePass(false); })});
  fprintf(stderr, "one-file passes...\n");
  const time_t changed = time(nullptr) - 60;
  for (const std::string& tree : {ourTree, rcloneTree}) {
    WriteFile(tree + "/d000/f00000.txt", "changed content of one file\n");
    SetTime(tree + "/d000/f00000.txt", changed);
  }
  lines.push_back({"one file changed", Run(requests, ourBucket, pass), RunRclone([&] { rclonePass(false); })});

  // Did the changed file reach the store? Read it through a second client of
  // the disk with its own empty cache, so that nothing this process holds
  // can answer.
  std::string reached;
  try {
    GlobalConfig otherGlobal;
    BucketConfig otherConfig;
    OrvaneAdvS3 other;
    benchsupport::ConfigureStoreDisk(store, bucketName, scratch + "/cache-check/", kPassword, otherGlobal, otherConfig,
                                     other);
    other.SetInitialConfiguration(&otherConfig, nullptr, nullptr);
    other.ReadFile(
        "/Sync/d000/f00000.txt",
        [](const char* data, int length, const NetworkReadContext*, void* context) {
          static_cast<std::string*>(context)->append(data, static_cast<size_t>(length));
        },
        &reached, false, true, 0);
    other.Shutdown();
  } catch (OVException& e) {
    reached = std::string("(read failed: ") + static_cast<const char*>(e.GetChainText()) + ")";
  }
  const bool changedReached = reached == "changed content of one file\n";

  // unison between two local trees: the archive is made first, then the
  // scan of an unchanged pair is timed.
  const std::string unison = "UNISON=" + Quote(scratch + "/unison-state") + " unison -batch -silent " +
                             Quote(scratch + "/unison-a") + " " + Quote(scratch + "/unison-b") + " ";
  Shell(unison, &log);
  bool unisonOk = true;
  std::vector<double> unisonRuns;
  for (int i = 0; i < repeat; ++i) {
    const auto unisonBegan = std::chrono::steady_clock::now();
    unisonOk = Shell(unison, &log) && unisonOk;
    unisonRuns.push_back(benchsupport::Seconds(unisonBegan));
  }
  std::sort(unisonRuns.begin(), unisonRuns.end());
  const double unisonSeconds = unisonRuns[unisonRuns.size() / 2];
  // Fresh: a pass just confirmed every listing. Expired: as after the
  // cache's interval, every listing's version is asked of the store. Each
  // is the median of several runs: the machine's load varies.
  struct Scan {
    Measure measure;
    SyncJob::ScanProfile split;
  };
  const auto medianScan = [&](bool expire) {
    std::vector<Scan> runs;
    for (int i = 0; i < repeat; ++i) {
      if (expire) disk.ExpireDirectoryCache();
      const Measure m = Run(requests, ourBucket, pass);
      runs.push_back({m, lastScan});
    }
    std::sort(runs.begin(), runs.end(), [](const Scan& a, const Scan& b) { return a.measure.seconds < b.measure.seconds; });
    return runs[runs.size() / 2];
  };
  fprintf(stderr, "no-change scans, listings fresh...\n");
  pass();
  const Scan fresh = medianScan(false);
  fprintf(stderr, "no-change scans, listings expired...\n");
  const Scan expired = medianScan(true);
  const Measure& freshScan = fresh.measure;
  const SyncJob::ScanProfile& freshSplit = fresh.split;
  const Measure& expiredScan = expired.measure;
  const SyncJob::ScanProfile& expiredSplit = expired.split;

  printf("%d files in %d folders\n", kFiles, kFolders);
  printf("%-18s %9s %9s %8s %9s %9s %8s\n", "pass", "ours s", "rclone s", "ours/rcl", "ours req", "rcl req",
         "ours/rcl");
  for (const Line& line : lines) {
    printf("%-18s %9.2f %9.2f %8.2f %9d %9d %8.2f\n", line.name, line.ours.seconds, line.theirs.seconds,
           Ratio(line.ours.seconds, line.theirs.seconds), line.ours.requests, line.theirs.requests,
           Ratio(line.ours.requests, line.theirs.requests));
  }
  printf("no-change scan beside unison between two local trees (unison %.2f s, no request):\n", unisonSeconds);
  printf("%-18s %9.2f s %5d req  ours/unison %.2f\n", "listings fresh", freshScan.seconds, freshScan.requests,
         Ratio(freshScan.seconds, unisonSeconds));
  PrintSplit(freshSplit);
  printf("%-18s %9.2f s %5d req  ours/unison %.2f\n", "listings expired", expiredScan.seconds,
         expiredScan.requests, Ratio(expiredScan.seconds, unisonSeconds));
  PrintSplit(expiredSplit);
  printf("load average at the end: %s\n", LoadAverage().c_str());
  printf("changed file on the store after the one-file pass: %s\n",
         changedReached ? "yes, its new content" : ("NO: " + reached.substr(0, 80)).c_str());
  if (!rcloneOk) printf("rclone bisync reported a failure (see above)\n");
  if (!unisonOk) printf("unison failed: %s\n", log.c_str());
  RestoreTask::SetOnlineTest(nullptr);
  return 0;
}
