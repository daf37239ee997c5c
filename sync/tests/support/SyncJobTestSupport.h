// The world of the sync pass tests: a 2.0 disk in the local object store,
// local sync folders synced with one folder of it, a small host that does
// for a pass what the sync manager does (deletes files, records what the
// pass tells the desktop and the drive), and loop-mounted ext4 volumes for
// the tests that need a file system of their own.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/jobs/RestoreTask.h"
#include "config/BackupJobConfig.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/ProxyLog.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/TestEnv.h"
#include "sync/ISyncJobHost.h"
#include "sync/QueuedSyncOperation.h"
#include "sync/SyncDB.h"
#include "sync/SyncJob.h"

namespace syncjobtest {

// What a pass asks of its sync manager, done on the local disk and noted.
class TestSyncHost : public ISyncJobHost {
 public:
  bool WaitUntilOnline() override { return cancelRequested.load() != 0; }
  bool MoveToTrashOrDelete(const char* localPath) override {
    handedToMonitor.emplace_back(localPath);
    return IsDirectoryUTF8(localPath) ? DeleteDirectoryTree(localPath) == 0 : UnlinkUTF8(localPath) == 0;
  }
  void FileSync(const char* localPath, int kind, int origin) override {
    (void)origin;
    fileSyncs.emplace_back(std::string(localPath) + (kind == 1 ? "/" : ""));
  }
  void NotifyExternalFileChange(const char* path, const char* secondPath, int kind) override {
    (void)secondPath;
    driveChanges.emplace_back(path);
    driveChangeKinds.push_back(kind);
  }
  void DeleteSyncDatabaseFromFolder(const char* localFolder) override {
    databasesDropped.emplace_back(localFolder);
    const std::string db = SyncDB::PathInFolder(localFolder).operator const char*();
    for (const char* suffix : {"", "-journal", "-shm", "-wal"}) UnlinkUTF8((db + suffix).c_str());
  }
  void RequeueFolder(const char* localFolder, const char* remoteFolder) override {
    requeued.emplace_back(std::string(localFolder) + " " + remoteFolder);
  }
  CStr GetRootVolume(const char* localRoot) override {
    auto it = rootVolumes.find(localRoot);
    return it == rootVolumes.end() ? CStr() : CStr(it->second.c_str());
  }
  void SetRootVolume(const char* localRoot, const char* mountPoint) override { rootVolumes[localRoot] = mountPoint; }
  std::atomic<int>& CancelRequested() override { return cancelRequested; }

  std::atomic<int> cancelRequested{0};
  std::vector<std::string> handedToMonitor;
  std::vector<std::string> fileSyncs;
  std::vector<std::string> driveChanges;
  std::vector<int> driveChangeKinds;
  std::vector<std::string> databasesDropped;
  std::vector<std::string> requeued;
  std::map<std::string, std::string> rootVolumes;
};

// An ext4 file system in an image file on a loop device, mounted on a
// folder of the test's own; unmounted and detached when the object goes.
class LoopVolume {
 public:
  // casefold: the file system may hold folders that ignore letter case.
  explicit LoopVolume(bool casefold) {
    if (geteuid() != 0) {
      error_ = "loop devices and mounts need root";
      return;
    }
    for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "chattr"}) {
      if (!testenv::HaveTool(tool)) {
        error_ = std::string(tool) + " is not installed";
        return;
      }
    }
    image_ = dir_.file("volume.img");
    mountPoint_ = dir_.file("mnt");
    ::mkdir(mountPoint_.c_str(), 0755);
    testenv::RunCommand("truncate -s 64M " + testenv::ShellQuote(image_));
    testenv::CommandResult made = testenv::RunCommand(std::string("mkfs.ext4 -q -F ") +
                                                      (casefold ? "-O casefold -E encoding=utf8 " : "") +
                                                      testenv::ShellQuote(image_) + " 2>&1");
    if (made.exitCode != 0) {
      error_ = "mkfs.ext4 failed: " + made.output;
      return;
    }
    testenv::CommandResult loop = testenv::RunCommand("losetup --find --show " + testenv::ShellQuote(image_) + " 2>&1");
    if (loop.exitCode != 0 || loop.output.rfind("/dev/", 0) != 0) {
      error_ = "no loop device: " + loop.output;
      return;
    }
    device_ = loop.output.substr(0, loop.output.find('\n'));
    if (!Mount()) {
      error_ = casefold ? "this kernel mounts no case-folding ext4 volume (built without ext4 case folding?): "
                        : "the ext4 volume did not mount: ";
      error_ += mountOutput_;
      return;
    }
    // A fresh ext4 has it; a sync folder on the mount point would carry it.
    ::rmdir((mountPoint_ + "/lost+found").c_str());
  }

  ~LoopVolume() {
    if (mounted_) Unmount();
    if (!device_.empty()) testenv::RunCommand("losetup -d " + testenv::ShellQuote(device_) + " 2>&1");
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& mountPoint() const { return mountPoint_; }

  bool Mount() {
    const testenv::CommandResult mounted = testenv::RunCommand("mount " + testenv::ShellQuote(device_) + " " +
                                                               testenv::ShellQuote(mountPoint_) + " 2>&1");
    mounted_ = mounted.exitCode == 0;
    mountOutput_ = mounted.output;
    return mounted_;
  }
  bool Unmount() {
    const bool done = testenv::RunCommand("umount " + testenv::ShellQuote(mountPoint_) + " 2>&1").exitCode == 0;
    if (done) mounted_ = false;
    return done;
  }

 private:
  testenv::TempDir dir_;
  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string mountOutput_;
  std::string error_;
  bool mounted_ = false;
};

inline void SetModifiedTime(const std::string& path, int64 modified) {
  struct timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Writes data to path (parents made) with the given modification time.
inline void WriteFile(const std::string& path, const std::string& data, int64 modified) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  testenv::WriteWholeFile(path, data);
  SetModifiedTime(path, modified);
}

inline int64 ModifiedTime(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64>(info.st_mtime) : -1;
}

// The files below folder (relative paths, folders with a trailing '/'),
// without the sync database and its companions.
inline std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = std::filesystem::relative(it->path(), folder).string();
    if (it->path().filename().string().rfind(".sync.db", 0) == 0) continue;
    if (it->is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = testenv::ReadWholeFile(it->path().string());
    }
  }
  return tree;
}

// The sync pass tests' fixture: one disk in the store, one client of it, and
// a host per test.
class SyncJobTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "sync pass";
  static constexpr const char* kBasePath = "/sync/";

  void SetUp() override {
    RestoreTask::SetOnlineTest([] { return true; });
    advtest::OpenSite(site_);
    if (HasFatalFailure()) return;
    client_ = std::make_unique<advtest::AdvClient>(*site_, kPassword);
  }
  void TearDown() override {
    client_.reset();
    site_.reset();
    RestoreTask::SetOnlineTest(nullptr);
  }

  OrvaneAdv& disk() { return client_->disk(); }

  // Writes a file on the disk, its folders first; attributes may be null.
  void Put(const std::string& path, const std::string& data, const CStr* attributes = nullptr) {
    try {
      disk().CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
      client_->Write(path, data, attributes);
    } catch (OVException& e) {
      ADD_FAILURE() << static_cast<const char*>(OVException::GetReportText(2, &e, nullptr));
    }
  }

  // One pass of folder synced with basePath; the exception's code (0 when
  // the pass succeeded). prepare (may be empty) sets the job's seams.
  // event (may be null) is the change the pass covers; the pass owns it.
  int RunPass(const std::string& folder, int direction = 0,
              const std::function<void(SyncJob&)>& prepare = nullptr, const char* basePath = kBasePath,
              SyncFileSystemEvent* event = nullptr) {
    BackupDirectoryConfig config;
    config.directoryName.SetValue(folder.c_str());
    config.basePath.SetValue(basePath);
    config.includeSubdirs.SetValue(true);
    config.syncDirection.SetValue(static_cast<DirectionSetting>(direction));
    if (configure_) configure_(config);
    QueuedSyncOperation operation(config, &disk(), event, false);
    SyncJob job(&operation, &host_);
    operation_ = &operation;
    if (prepare) prepare(job);
    int code = 0;
    lastError_.clear();
    try {
      job.Run();
    } catch (OVException& e) {
      lastError_ = static_cast<const char*>(OVException::GetReportText(2, &e, nullptr));
      code = e.GetCode();
    }
    operation_ = nullptr;
    return code;
  }

  // The disk's sync folder compared with folder by the independent reader;
  // "" when they match, else what the reader said.
  std::string ReaderDifferences(const std::string& folder) {
    testenv::TempDir mirror;
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(mirror.path() + "/sync") + " && cp -a " +
                        testenv::ShellQuote(folder) + "/. " + testenv::ShellQuote(mirror.path() + "/sync") +
                        " && rm -f " + testenv::ShellQuote(mirror.path() + "/sync") + "/.sync.db*");
    std::string output;
    const int code = site_->RunReader(kPassword, mirror.path(), {"/~VersionArchive"}, &output);
    return code == 0 ? std::string() : output;
  }

  // The row of path in folder's database: "time size", or "" without one.
  static std::string Row(const std::string& folder, const std::string& path) {
    SyncDB db(false);
    db.Open(SyncDB::PathInFolder(folder.c_str()));
    std::unique_ptr<SyncDirectoryFile> row = db.GetSyncDirectoryFile(path.c_str());
    db.Close();
    return row == nullptr ? std::string()
                          : std::to_string(row->lastModified) + " " + std::to_string(row->fileSize);
  }

  std::unique_ptr<advtest::AdvSite> site_;
  std::unique_ptr<advtest::AdvClient> client_;
  TestSyncHost host_;
  std::string lastError_;
  QueuedSyncOperation* operation_ = nullptr;  // the running pass's request
  // Adjusts every pass's folder settings (exclusions...); may be empty.
  std::function<void(BackupDirectoryConfig&)> configure_;
};

}  // namespace syncjobtest
