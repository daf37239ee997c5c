// The manager's long tasks on online disks beside the usual tools, on one
// local object store:
//   - deleting an online disk of 10,000 objects (the deletion task: a
//     counting pass, then one delete per object, then the bucket) beside
//     "s3cmd del --recursive" and "s3cmd rb" of a copy of the same bucket;
//   - upgrading a 1.0 disk of 2,000 files into a 2.0 disk (what the upgrade
//     task does: the old disk's check, the copy inside the store, the new
//     disk's check) beside "rclone copy" of the same objects into another
//     bucket of the store (server-side copies too).
// Each runs once; the counters give both times (and the upgrade's phases:
// the old disk's check, the copy, the new disk's check), the ratio ours /
// tool and
// the one-minute load average at the end (the machine may be shared, and a
// ratio taken under load says less).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchStore.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/formats/LegacyObjectName.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "disk/formats/OrvaneConverter.h"
#include "disk/formats/OrvaneLegacy.h"
#include "foundation/errors/OVException.h"
#include "manager/tasks/DeleteBucketTask.h"
#include "net/S3Request.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Quote;
using benchsupport::Seconds;
using benchsupport::Shell;

// Each benchmark builds its objects in memory and has Fill upload the same set into one bucket for
// the manager's code and another for the outside tool. The manager's side is timed first on the
// steady clock, then the tool's shell command, and Report turns the two durations into counters.
// Setup stays outside both timed spans. A failure on either side ends the run through
// SkipWithError before Report, so a ratio is given only when both sides finished.
constexpr int kDeleteObjects = 10000;
constexpr int kUpgradeFolders = 20;
constexpr int kUpgradeFilesPerFolder = 100;

bool AlwaysOnline() { return true; }

// An empty bucket name leaves the request without a bucket, which is how the callers get one for
// CreateAndSetBucket. A new request is built on each call, so every upload thread has its own.
std::unique_ptr<S3Request> Request(BenchStore& store, const std::string& bucket) {
  auto request = std::make_unique<S3Request>();
  request->SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
  request->SetKeys(store.Value("OBJSTORE_S3_ACCESS_KEY").c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
  if (!bucket.empty()) request->SetBucket(bucket.c_str(), true);
  return request;
}

// A read cursor over a string it does not own; the string has to stay alive and unchanged until
// the upload has finished.
struct Bytes {
  const std::string* data;
  size_t position = 0;
};

// Upload callback: copies the next piece of at most capacity bytes and moves the cursor on. With
// 4096 bytes and a capacity of 1000 it gives four pieces of 1000, one of 96, then a count of 0 and
// false. An empty source gives false at once.
bool GiveBytes(char* buffer, int* count, int capacity, void* context) {
  Bytes* source = static_cast<Bytes*>(context);
  const size_t n = std::min(static_cast<size_t>(capacity), source->data->size() - source->position);
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *count = static_cast<int>(n);
  return n > 0;
}

// Creates bucket and writes the objects (name, content) on 16 threads.
void Fill(BenchStore& store, const std::string& bucket, const std::vector<std::pair<std::string, std::string>>& objects) {
  // The bucket has to exist before the first worker writes into it.
  Request(store, "")->CreateAndSetBucket(bucket.c_str(), nullptr);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 16; ++t) {
    workers.emplace_back([&] {
      std::unique_ptr<S3Request> request = Request(store, bucket);
      // The atomic increment hands each index to exactly one worker. Every worker stops on its
      // first index past the end, so the counter finishes 16 above the number of objects.
      for (size_t i = next++; i < objects.size(); i = next++) {
        Bytes source{&objects[i].second};
        request->WriteFile(objects[i].first.c_str(), static_cast<int64>(objects[i].second.size()), GiveBytes, &source,
                           false, nullptr, nullptr);
      }
    });
  }
  // The workers hold references to this function's locals and arguments, so all must be joined
  // before it returns.
  for (std::thread& t : workers) t.join();
}

void Report(benchmark::State& state, double ours, double tool) {
  state.counters["ours_s"] = ours;
  state.counters["tool_s"] = tool;
  // Above 1 means the manager's code was slower: 12 s beside 8 s gives 1.5.
  state.counters["ratio"] = ours / tool;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

void BM_DeleteDiskBesideS3cmd(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> objects;
    // Contents run from "x0" to "x9999", 2 to 5 bytes, so the cost per object outweighs the data.
    for (int i = 0; i < kDeleteObjects; ++i) objects.emplace_back("obj/" + std::to_string(i), "x" + std::to_string(i));
    const std::string ours = store.NewBucket("delete-ours");
    const std::string theirs = store.NewBucket("delete-s3cmd");
    try {
      Fill(store, ours, objects);
      Fill(store, theirs, objects);
    } catch (OVException& e) {
      state.SkipWithError(static_cast<const char*>(e.GetChainText()));
      return;
    }
    DeleteBucketTask::SetOnlineTest(AlwaysOnline);
    S3AccountAccess access;
    access.accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY").c_str();
    access.secretKey = store.Value("OBJSTORE_S3_SECRET_KEY").c_str();
    access.endpointHost = store.Value("OBJSTORE_S3_HOST").c_str();
    access.useSSL = false;
    auto start = std::chrono::steady_clock::now();
    DeleteBucketTask task;
    task.DeleteBucket(access, ours.c_str());
    while (task.IsActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above polls every 5 ms, so this time can include about that much idle sleep.
    const double oursSeconds = Seconds(start);
    // The count is checked as well as the success flag, since a time for fewer objects would not
    // compare with the tool's.
    if (!task.Succeeded() || task.GetDeletedObjects() != kDeleteObjects) {
      state.SkipWithError("the deletion task did not delete every object");
      return;
    }
    start = std::chrono::steady_clock::now();
    std::string log;
    // The bucket is removed only if the recursive delete succeeded, because rb needs an empty
    // bucket. Both commands and their process start-up count in the tool's time.
    if (!Shell(store.S3cmdPrefix() + "del --recursive --force " + Quote("s3://" + theirs + "/") + " >/dev/null", &log) ||
        !Shell(store.S3cmdPrefix() + "rb " + Quote("s3://" + theirs) + " >/dev/null", &log)) {
      state.SkipWithError(("s3cmd: " + log).c_str());
      return;
    }
    Report(state, oursSeconds, Seconds(start));
  }
}
BENCHMARK(BM_DeleteDiskBesideS3cmd)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UpgradeDiskBesideRcloneCopy(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  for (auto _ : state) {
    const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
    const std::string secretKey = store.Value("OBJSTORE_S3_SECRET_KEY");
    const std::string host = store.Value("OBJSTORE_S3_HOST");
    // The 1.0 disk, object by object as the format stores it.
    std::vector<std::pair<std::string, std::string>> objects;
    // Each folder adds one 16-byte object of its own besides its 100 files, so 2,020 objects are
    // uploaded for 2,000 files.
    for (int f = 0; f < kUpgradeFolders; ++f) {
      const std::string folder = "/folder" + std::to_string(f);
      objects.emplace_back(static_cast<const char*>(LegacyObjectName::GetObjectName(folder.c_str(), 0)),
                           "0123456789abcdef");
      for (int i = 0; i < kUpgradeFilesPerFolder; ++i) {
        const std::string path = folder + "/file" + std::to_string(i) + ".txt";
        objects.emplace_back(static_cast<const char*>(LegacyObjectName::GetObjectName(path.c_str(), 1)),
                             std::string(4096, static_cast<char>('a' + i % 26)));
      }
    }
    // This one string names the bucket that is filled and later goes into oldConfig; the two must
    // agree or the old disk would open a different bucket.
    const std::string oldBucket = static_cast<const char*>(
        GetBucketNameForType(store.NewBucket("up").c_str(), accessKey.c_str(), 1, false));
    const std::string source = store.NewBucket("rclone-src");
    const std::string target = store.NewBucket("rclone-dst");
    try {
      Fill(store, oldBucket, objects);
      Fill(store, source, objects);
      Request(store, "")->CreateAndSetBucket(target.c_str(), nullptr);
      const std::string shared = static_cast<const char*>(GetBucketNameForType("x", accessKey.c_str(), 2, false));
      // Only the part before the first slash is created as a bucket: "a/b" would give "a". Without
      // a slash, find returns npos and substr keeps the whole name.
      Request(store, "")->CreateAndSetBucket(shared.substr(0, shared.find('/')).c_str(), nullptr);
    } catch (OVException& e) {
      state.SkipWithError(static_cast<const char*>(e.GetChainText()));
      return;
    }

    GlobalConfig global;
    global.cacheDirectory.SetValue((store.scratch() + "/cache-" + oldBucket + "/").c_str());
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(ConfigAmazonAccount::Create("bench", accessKey.c_str(), secretKey.c_str()));
    auto* oldConfig = new BucketConfig();
    oldConfig->bucketName.SetValue(oldBucket.c_str());
    oldConfig->accessKey.SetValue(accessKey.c_str());
    global.AddBucket(oldConfig);
    auto* newConfig = new BucketConfig();
    newConfig->bucketName.SetValue(GetBucketNameForType(store.NewBucket("upnew").c_str(), accessKey.c_str(), 2, false));
    newConfig->accessKey.SetValue(accessKey.c_str());
    global.AddBucket(newConfig);

    double oursSeconds = 0;
    try {
      // The total also covers setting up and shutting down both disks, so ours_s is larger than
      // the three phase counters added together.
      const auto start = std::chrono::steady_clock::now();
      OrvaneLegacy oldDisk;
      oldDisk.GetStorage().SetEndpointHost(host.c_str());
      oldDisk.SetInitialConfiguration(oldConfig, nullptr, nullptr);
      OrvaneAdvS3 newDisk;
      newDisk.GetStorage().SetEndpointHost(host.c_str());
      newDisk.SetInitialConfiguration(newConfig, nullptr, nullptr);
      newDisk.SetBucketPassword(nullptr, nullptr, false, nullptr);
      // Both checks write into these same variables. Convert takes the file count from the old
      // disk's check, so that check has to come first.
      int unfixed = 0, fixed = 0, files = 0, directories = 0;
      auto phase = std::chrono::steady_clock::now();
      oldDisk.RunConsistencyCheck(&unfixed, &fixed, &files, &directories);
      state.counters["check_old_s"] = Seconds(phase);
      phase = std::chrono::steady_clock::now();
      OrvaneConverter converter(&oldDisk, &newDisk);
      converter.Convert(files);
      // Directory listings cached up to now are expired before the new disk's check, and the cost
      // counts as part of the copy.
      newDisk.ExpireDirectoryCache();
      state.counters["copy_s"] = Seconds(phase);
      // The expected count is 20 * 100 = 2000: files only, without the 20 folder objects.
      const bool complete = converter.completed && converter.failed == 0 &&
                            converter.processed == kUpgradeFolders * kUpgradeFilesPerFolder;
      phase = std::chrono::steady_clock::now();
      newDisk.RunConsistencyCheck(&unfixed, &fixed, &files, &directories);
      state.counters["check_new_s"] = Seconds(phase);
      // The converter holds pointers to both disks, so it is detached before they shut down.
      converter.Detach();
      oldDisk.Shutdown();
      newDisk.Shutdown();
      oursSeconds = Seconds(start);
      // Tested only now so that an incomplete conversion still detaches the converter and shuts
      // both disks down.
      if (!complete) {
        state.SkipWithError("the conversion did not copy every file");
        return;
      }
    } catch (OVException& e) {
      state.SkipWithError(static_cast<const char*>(e.GetChainText()));
      return;
    }

    const std::string config = store.scratch() + "/rclone.conf";
    // The section name is the "store:" remote used in the command below. Path style keeps the
    // bucket name out of the host name, so the plain host of the local store is enough.
    benchsupport::WriteFile(config, "[store]\ntype = s3\nprovider = Other\naccess_key_id = " + accessKey +
                                        "\nsecret_access_key = " + secretKey + "\nendpoint = http://" + host +
                                        "\nforce_path_style = true\nv2_auth = true\n");
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    if (!Shell("env -u AWS_CA_BUNDLE rclone --config " + Quote(config) + " copy " + Quote("store:" + source) + " " +
                   Quote("store:" + target),
               &log)) {
      state.SkipWithError(("rclone: " + log).c_str());
      return;
    }
    Report(state, oursSeconds, Seconds(start));
  }
}
// The library's own time for the iteration includes filling the buckets; the comparison is in the
// counters.
BENCHMARK(BM_UpgradeDiskBesideRcloneCopy)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
