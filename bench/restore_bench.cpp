// The file-by-file restore (RestoreTask) of 2,000 files, 1 GiB in mixed
// sizes, from a 2.0 online disk (names and data encrypted) into a new local
// folder, beside "rclone copy" of the same files from a crypt remote (which
// decrypts too) on the same local object store. One run each; the line
// reports both wall times and the ratio rclone / ours (above 1: the restore
// is faster). rclone keeps its default of four transfers at a time, as the
// background restore does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "backup/jobs/RestoreTask.h"
#include "bench/support/BenchStore.h"
#include "bench/support/DiskUpload.h"
#include "bench/support/StoreDisk.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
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

const char kPassword[] = "restore bench password";
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;

// Mixed sizes that add up to about 1 GiB over 2,000 files: mostly small
// documents, some photos, a few large files.
size_t FileSize(int i) {
  if (i % 50 == 0) return 14438u << 10;  // 40 files, 564 MiB
  if (i % 5 == 0) return 1u << 20;       // 360 files, 360 MiB
  return 64u << 10;                      // 1,600 files, 100 MiB
}

std::string RelativePath(int i) {
  char name[64];
  snprintf(name, sizeof name, "d%02d/f%04d.bin", i / kFilesPerFolder, i);
  return name;
}

class RestoreBenchDisk {
 public:
  RestoreBenchDisk(BenchStore& store, const std::string& bucketName, const std::string& cacheDir) {
    benchsupport::ConfigureStoreDisk(store, bucketName, cacheDir + "/", kPassword, global, config, disk);
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
  }
  ~RestoreBenchDisk() { disk.Shutdown(); }

  void Upload(const std::string& local, const std::string& path) {
    benchsupport::UploadLocalFile(disk, local, path);
  }

  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;

};

void BM_LegacyRestore2000Files1GiB(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  RestoreTask::SetOnlineTest([] { return true; });
  TamberOnlineCheck::SetCheckHost(store.Value("OBJSTORE_S3_HOST").c_str());
  const std::string root = store.scratch() + "/restore";
  const std::string source = root + "/source";
  const std::string ours = root + "/ours";
  const std::string theirs = root + "/rclone";
  Shell("rm -rf " + Quote(root) + " && mkdir -p " + Quote(source) + " " + Quote(ours) + " " + Quote(root + "/cache"));
  for (int f = 0; f < kFolders; ++f) Shell("mkdir -p " + Quote(source + "/" + RelativePath(f * kFilesPerFolder).substr(0, 3)));
  const int count = kFolders * kFilesPerFolder;
  for (int i = 0; i < count; ++i) WriteFile(source + "/" + RelativePath(i), testdata::PatternBytes(FileSize(i), 9000 + i));

  const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
  const std::string bucketName =
      static_cast<const char*>(GetBucketNameForType(store.NewBucket("restore").c_str(), accessKey.c_str(), 2, false));
  // rclone's crypt remote over the same store.
  const std::string rcloneConfig = root + "/rclone.conf";
  std::string rcloneBucket;
  std::string log;
  if (!WriteRcloneCryptConfig(store, accessKey, kPassword, "rclone-restore", rcloneConfig, &rcloneBucket, &log)) {
    state.SkipWithError(("rclone is missing (Debian package rclone): " + log).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string rclone = RcloneCommand(rcloneConfig);

  for (auto _ : state) {
    try {
      S3Request admin;
      admin.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
      admin.SetKeys(accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
      admin.CreateAndSetBucket(bucketName.substr(0, bucketName.find('/')).c_str(), nullptr);
      {
        RestoreBenchDisk writer(store, bucketName, root + "/cache-upload");
        writer.disk.SetBucketPassword("", kPassword, true, nullptr);
        for (int f = 0; f < kFolders; ++f) {
          writer.disk.CreateDirectoryW(("/" + RelativePath(f * kFilesPerFolder).substr(0, 3)).c_str(), 0);
        }
        for (int i = 0; i < count; ++i) writer.Upload(source + "/" + RelativePath(i), "/" + RelativePath(i));
      }
      if (!Shell(rclone + "mkdir store:" + rcloneBucket, &log) ||
          !Shell(rclone + "copy " + Quote(source) + " secret:data --transfers 4", &log)) {
        state.SkipWithError(("rclone upload: " + log).c_str());
        break;
      }

      // Ours: a fresh client (cold cache), a background restore of the list.
      RestoreBenchDisk reader(store, bucketName, root + "/cache");
      auto* list = new RestoreFileList();
      for (int i = 0; i < count; ++i) {
        list->AddFile(("/" + RelativePath(i)).c_str(), (ours + "/" + RelativePath(i)).c_str(), false, false, 0, true,
                      0);
      }
      RestoreTask task(&reader.disk);
      auto t = std::chrono::steady_clock::now();
      if (!task.StartRestore(list)) {
        delete list;
        state.SkipWithError("the restore did not start");
        break;
      }
      while (task.IsActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double ourSeconds = Seconds(t);

      t = std::chrono::steady_clock::now();
      if (!Shell(rclone + "copy secret:data " + Quote(theirs) + " --transfers 4 --checkers 4", &log)) {
        state.SkipWithError(("rclone: " + log).c_str());
        break;
      }
      const double rcloneSeconds = Seconds(t);
      if (!Shell("diff -r -q " + Quote(source) + " " + Quote(ours), &log)) {
        state.SkipWithError(("the restored folder differs: " + log).c_str());
        break;
      }
      state.SetIterationTime(ourSeconds);
      state.counters["ours_s"] = ourSeconds;
      state.counters["rclone_s"] = rcloneSeconds;
      state.counters["ratio"] = rcloneSeconds / ourSeconds;
      state.counters["files"] = task.GetFileCount();
    } catch (OVException& e) {
      state.SkipWithError(static_cast<const char*>(e.GetChainText()));
      break;
    }
  }
  RestoreTask::SetOnlineTest(nullptr);
  Shell("rm -rf " + Quote(root));
}
BENCHMARK(BM_LegacyRestore2000Files1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
