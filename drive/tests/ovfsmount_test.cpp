// The drive mounted through FUSE over real disks in the local object store:
// real programs (rsync, diff, sqlite3, sh, curl) work on the mount, and what
// reaches the store is read back by other clients, by the independent reader
// of the 2.0 format and from the store's own request log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/DirectoryList.h"
#include "disk/FileChangeEvent.h"
#include "disk/OrvaneAsync.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneNorm.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/tests/support/OVFSMountSupport.h"
#include "drive/tests/support/StoredObjectFile.h"
#include "drive/tests/support/WebDAVTestServer.h"
#include "foundation/port/TamberPort.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace {

using compattest::CompatClient;
using compattest::CompatSiteTest;
using ovfstest::MountedDrive;
using ovfstest::ReadFile;
using ovfstest::WriteFile;

constexpr int kCompatibleFormat = 0;
constexpr int kAdvFormat = 2;

int Shell(const std::string& command, std::string* output = nullptr) {
  const testenv::CommandResult r = testenv::RunCommand(command + " 2>&1");
  if (output != nullptr) *output = r.output;
  return r.exitCode;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Listed(const std::string& folder, const std::string& name) {
  const std::vector<std::string> names = Names(folder);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- a "Compatible" disk: its objects are the files, by name ----------------------------

class OVFSMountTest : public CompatSiteTest {
 protected:
  void SetUp() override {
    CompatSiteTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_unique<ovfstest::StoreRequestLog>(site().env());
  }

  void TearDown() override {
    mount_.reset();
    client_.reset();
    CompatSiteTest::TearDown();
  }

  // A fresh client and drive over the same copies' folder: what the next
  // start of the service sees.
  void MountDisk(bool allowOthers = false) {
    mount_.reset();
    client_ = Client();
    mount_ = std::make_unique<MountedDrive>(&client_->disk(), kCompatibleFormat, cacheBase_.path(), allowOthers);
  }

  std::string At(const std::string& name) const { return mount_->Path(name); }

  // A mark in the store's log after everything requested so far.
  size_t Mark() { return log_->Mark(site().Admin()); }

  // Waits until this computer's clock has passed the second the store
  // stamped on the object at path.
  void PassStoreStamp(const std::string& path) {
    std::unique_ptr<CompatClient> probe = Client();
    std::unique_ptr<DirectoryEntry> entry(probe->disk().GetDirectoryEntry(path.c_str()));
    ASSERT_NE(entry, nullptr) << path;
    while (GetCurrentUnixTime() <= entry->modifiedTime) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The process of ovfs_mount_helper: its pid and the pipe that keeps it
  // serving.
  struct ServiceProcess {
    pid_t pid = -1;
    int input = -1;
  };

  // Starts the helper mounting this test's bucket at point, with its copies
  // under cacheBase_ (through the offline queue when checkHost is given),
  // and waits until it has mounted.
  void StartService(const std::string& point, const char* checkHost, ServiceProcess* service) {
    StartServiceOver(cacheBase_.path(), point, checkHost, service);
  }
  void StartServiceOver(const std::string& cacheBase, const std::string& point, const char* checkHost,
                        ServiceProcess* service) {
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl(ORVANE_OVFS_MOUNT_HELPER, ORVANE_OVFS_MOUNT_HELPER, site().bucketName().c_str(), cacheBase.c_str(),
            point.c_str(), checkHost, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    service->pid = pid;
    service->input = toChild[1];
    char said[16] = {};
    const ssize_t n = read(fromChild[0], said, sizeof(said) - 1);
    close(fromChild[0]);
    ASSERT_EQ(std::string(said, n > 0 ? static_cast<size_t>(n) : 0), "mounted\n");
  }

  // Kills the helper as a crash would (SIGKILL) and waits for it to end.
  void KillService(ServiceProcess* service) {
    ASSERT_EQ(kill(service->pid, SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(testenv::WaitForChild(service->pid, 60, &status));
    close(service->input);
  }

  int Requests(size_t mark, const std::string& method, const std::string& key) {
    return log_->Count(mark, site().Admin(), site().bucketName(), method, key);
  }

  // Waits up to five minutes until neither the queue nor the disk has an
  // operation left.
  static void WaitUntilDrained(OrvaneAsync& queue, CompatClient& client) {
    const auto drained = [&] {
      OperationReport pending;
      queue.GetActiveOperationReport(&pending);
      return pending.GetCount() == 0 && client.disk().GetActiveOperationList().GetCount() == 0;
    };
    for (int wait = 0; wait < 3000 && !drained(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::string Stored(const std::string& key) {
    bool ok = false;
    std::string data = site().Get(key, &ok);
    return ok ? data : "<missing: " + data + ">";
  }

  testenv::TempDir cacheBase_;
  testenv::TempDir work_;
  std::unique_ptr<CompatClient> client_;
  std::unique_ptr<MountedDrive> mount_;
  std::unique_ptr<ovfstest::StoreRequestLog> log_;
};

TEST_F(OVFSMountTest, ADatabaseThatSyncsEveryTransactionIsUploadedAtItsCloseOnly) {
  REQUIRE_FUSE_MOUNT();
  if (!testenv::HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 is missing";
  MountDisk();
  std::vector<int> puts;
  for (int transactions : {1, 200}) {
    const std::string name = "db" + std::to_string(transactions) + ".sqlite";
    std::string script = "PRAGMA journal_mode=MEMORY;\nCREATE TABLE t(x INTEGER, y TEXT);\n";
    for (int i = 0; i < transactions; ++i) {
      script += "BEGIN; INSERT INTO t VALUES(" + std::to_string(i) + ", hex(randomblob(300))); COMMIT;\n";
    }
    testenv::WriteWholeFile(work_.file("script.sql"), script);
    const size_t mark = Mark();
    std::string output;
    ASSERT_EQ(Shell("sqlite3 -bail " + testenv::ShellQuote(At(name)) + " " +
                        testenv::ShellQuote(".read " + work_.file("script.sql")),
                    &output),
              0)
        << output;
    puts.push_back(Requests(mark, "PUT", name));
    // The store has the whole database.
    testenv::WriteWholeFile(work_.file(name), Stored(name));
    ASSERT_EQ(Shell("sqlite3 " + testenv::ShellQuote(work_.file(name)) + " 'SELECT count(*) FROM t;'", &output), 0)
        << output;
    EXPECT_EQ(output, std::to_string(transactions) + "\n") << name;
  }
  // The empty file at its create and the database at its close, however
  // often it was written and synced.
  EXPECT_EQ(puts[0], 2);
  EXPECT_EQ(puts[1], puts[0]);
}

TEST_F(OVFSMountTest, TwoProcessesWritingOneFileUploadAtTheLastCloseOnly) {
  REQUIRE_FUSE_MOUNT();
  MountDisk();
  const int fd = open(At("shared.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const size_t mark = Mark();
  ASSERT_EQ(write(fd, "first ", 6), 6);
  // Another process opens, appends and closes while this one holds the file.
  ASSERT_EQ(Shell("printf second >> " + testenv::ShellQuote(At("shared.txt"))), 0);
  EXPECT_EQ(Requests(mark, "PUT", "shared.txt"), 0) << "no upload while a handle is open";
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(Requests(mark, "PUT", "shared.txt"), 1);
  EXPECT_EQ(Stored("shared.txt"), "first second");
}

TEST_F(OVFSMountTest, AFileReadTwiceIsDownloadedOnce) {
  REQUIRE_FUSE_MOUNT();
  ASSERT_EQ(site().Put("read.txt", "read me twice"), "");
  // A copy closed in the second the store stamps on the object (rounded
  // up) could not tell that it holds that version.
  PassStoreStamp("/read.txt");
  MountDisk();
  const size_t mark = Mark();
  EXPECT_EQ(ReadFile(At("read.txt")), "read me twice");
  EXPECT_EQ(ReadFile(At("read.txt")), "read me twice");
  EXPECT_EQ(Requests(mark, "GET", "read.txt"), 1);
  EXPECT_EQ(Requests(mark, "PUT", "read.txt"), 0) << "nothing was written";
}

TEST_F(OVFSMountTest, AFileDamagedOnTheStoreFailsToReadWithEIOUntilTheStoreHasItsBytesAgain) {
  REQUIRE_FUSE_MOUNT();
  std::string data = site().bucketName() + "\n";
  for (int line = 0; data.size() < 400000; ++line) data += "line " + std::to_string(line) + " of the report\n";
  ASSERT_EQ(site().Put("report.txt", data), "");
  ovfstest::StoredObjectFile stored(site().env(), data, site().SwiftPath("report.txt"));
  ASSERT_EQ(stored.Why(), "");
  ASSERT_TRUE(stored.Damage(data.size() - 5000));
  MountDisk();
  // cat may have printed the start of the file by then (it is not checked
  // before its last byte is in); its read of the end fails. (The store
  // withdraws an object once it noticed the damage itself: an open after
  // this one finds the file gone.)
  std::string output;
  EXPECT_NE(Shell("{ cat '" + At("report.txt") + "' > /dev/null; }", &output), 0);
  EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
  EXPECT_EQ(Names(cacheBase_.path() + "/ovfs"), std::vector<std::string>{});

  ASSERT_TRUE(stored.Restore());
  int error = -1;
  EXPECT_EQ(ReadFile(At("report.txt"), &error), data);
  EXPECT_EQ(error, 0) << strerror(error);
}

// A file of a few MiB comes from the store in about one round trip: no
// program reading it through the drive gets a byte of it before the whole
// object has matched the store's digest. Damaged, it gives EIO and nothing.
TEST_F(OVFSMountTest, AFileOfAFewMiBDamagedOnTheStoreGivesNoByteBeforeItsCheck) {
  REQUIRE_FUSE_MOUNT();
  std::string data = site().bucketName() + "\n";
  for (int line = 0; data.size() < 300000; ++line) data += "line " + std::to_string(line) + " of the letter\n";
  struct Case {
    const char* name;
    bool withCat;  // else read(2) in pieces of 64 KiB
  };
  const Case kCases[] = {{"letter-read.txt", false}, {"letter-cat.txt", true}};
  std::vector<std::unique_ptr<ovfstest::StoredObjectFile>> damaged;
  for (const Case& c : kCases) {
    ASSERT_EQ(site().Put(c.name, data), "");
    damaged.push_back(std::make_unique<ovfstest::StoredObjectFile>(site().env(), data, site().SwiftPath(c.name)));
    ASSERT_EQ(damaged.back()->Why(), "");
    ASSERT_TRUE(damaged.back()->Damage(1000));
  }
  MountDisk();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.withCat) {
      const std::string out = work_.file("cat-output");
      std::string output;
      EXPECT_NE(Shell("{ cat '" + At(c.name) + "' > '" + out + "'; }", &output), 0);
      EXPECT_NE(output.find("Input/output error"), std::string::npos) << output;
      EXPECT_EQ(testenv::ReadWholeFile(out).size(), 0u) << "cat printed bytes of the damaged file";
    } else {
      int error = 0;
      EXPECT_EQ(ReadFile(At(c.name), &error).size(), 0u) << "bytes of the damaged file were read";
      EXPECT_EQ(error, EIO) << strerror(error);
    }
  }
}

TEST_F(OVFSMountTest, AnUploadTheStoreRefusesFailsTheCloseWithEIOAndKeepsTheCopy) {
  REQUIRE_FUSE_MOUNT();
  MountDisk();
  const int fd = open(At("keep.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The store refuses every upload while the bucket is gone.
  ASSERT_TRUE(site().Admin().DeleteBucketAndContents(site().bucketName().c_str()));
  ASSERT_EQ(write(fd, "precious", 8), 8);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << "the program that wrote learns that its data did not reach the store";
  OVFSCache* cache = mount_->drive().GetFileCache();
  EXPECT_EQ(cache->GetUnsentCount(), 1);
  // The mount still shows what was written.
  int error = 0;
  EXPECT_EQ(ReadFile(At("keep.txt"), &error), "precious");
  EXPECT_EQ(error, 0) << strerror(error);

  site().Admin().CreateAndSetBucket(site().bucketName().c_str(), nullptr);
  EXPECT_EQ(cache->UploadUnsentCopies(), 0);
  EXPECT_EQ(Stored("keep.txt"), "precious");
}

TEST_F(OVFSMountTest, AFileOpenWhenTheServiceIsKilledReachesTheStoreAtTheNextStart) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir point;
  ServiceProcess service;
  StartService(point.path(), nullptr, &service);
  if (HasFatalFailure()) return;

  const std::string file = point.path() + "/unsaved.txt";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "work in progress", 16), 16);
  // The service dies with the file open and its data only in the local copy.
  KillService(&service);
  close(fd);
  EXPECT_EQ(Stored("unsaved.txt"), "") << "only the empty file of the create reached the store";

  // The next start over the same copies' folder sends it; the mount left
  // dead at the mount point is taken away and the point used again.
  client_ = Client();
  OVFS restarted("Test Disk", 0, kCompatibleFormat, cacheBase_.path().c_str(), &client_->disk());
  EXPECT_EQ(restarted.GetFileCache()->UploadUnsentCopies(), 0);
  EXPECT_EQ(Stored("unsaved.txt"), "work in progress");
  restarted.Mount(point.path().c_str(), geteuid(), getegid(), false);
  EXPECT_EQ(ReadFile(file), "work in progress");
}

TEST_F(OVFSMountTest, FilesClosedBeforeTheQueuedServiceIsKilledAreAllStoredAfterTheNextStart) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir point;
  ServiceProcess service;
  // The killed service's queue never finds the store online: every file
  // is still only queued (its row in cache.db, its copy beside it) when the
  // service dies.
  StartService(point.path(), "127.0.0.1:1", &service);
  if (HasFatalFailure()) return;
  // The last file is created and closed empty: it must reach the store too.
  constexpr int kFiles = 61;
  const auto name = [](int i) { return "closed" + std::to_string(i) + ".txt"; };
  const auto content = [](int i) {
    return i == kFiles - 1 ? std::string() : "file " + std::to_string(i) + ":" + std::string(i * 97 % 6000, 'a' + i % 26);
  };
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open((point.path() + "/" + name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name(i) << ": " << strerror(errno);
    const std::string data = content(i);
    if (!data.empty()) {
      ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << name(i);
    }
    ASSERT_EQ(close(fd), 0) << name(i) << ": " << strerror(errno);
  }
  KillService(&service);
  // Nothing mounts at the point again here: the dead mount the kill left is
  // taken away as the next mount would, so that it does not outlive the test.
  Shell(std::string(geteuid() == 0 ? "umount -l " : "fusermount3 -u -z ") + testenv::ShellQuote(point.path()));
  // One queued upload per file: the close's write took the place of the
  // create's empty file. Only the first file's may stay beside it, when the
  // runner (which holds the oldest operation while offline) took it first.
  std::string database;
  for (const auto& item : std::filesystem::recursive_directory_iterator(cacheBase_.path())) {
    if (item.path().filename() == "cache.db") database = item.path().string();
  }
  ASSERT_FALSE(database.empty()) << "no cache.db below " << cacheBase_.path();
  const testenv::CommandResult rows =
      testenv::RunCommand("sqlite3 " + testenv::ShellQuote(database) + " 'select count(*) from queuedoperations'");
  ASSERT_EQ(rows.exitCode, 0) << rows.output;
  EXPECT_GE(std::atoi(rows.output.c_str()), kFiles);
  EXPECT_LE(std::atoi(rows.output.c_str()), kFiles + 1);
  // The names s3cmd finds of the files (the disk keeps objects of its own
  // beside them).
  const auto files = [](std::vector<std::string> names) {
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("closed", 0) != 0; }),
                names.end());
    return names;
  };
  EXPECT_EQ(files(site().Names()), std::vector<std::string>())
      << "the queue ran before the kill: the restart is not what carries the files";

  // The next start over the same cache folder, online this time.
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(ServeOnlineCheck(check));
  std::unique_ptr<CompatClient> restarted = Client([&](GlobalConfig& global, BucketConfig&) {
    global.cacheDirectory.SetValue((cacheBase_.path() + "/disk/").c_str());
  });
  OrvaneAsync queue;
  queue.Start(&restarted->disk());
  WaitUntilDrained(queue, *restarted);
  queue.Stop();

  // What s3cmd downloads of the whole bucket.
  testenv::TempDir fetched;
  const testenv::CommandResult got =
      site().s3cmd().Run("get --recursive " + s3test::S3Url(site().bucketName(), "") + " " +
                         testenv::ShellQuote(fetched.path() + "/"));
  ASSERT_EQ(got.exitCode, 0) << got.output;
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) expected.push_back(name(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(Names(fetched.path())), expected);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(testenv::ReadWholeFile(fetched.file(name(i))), content(i)) << name(i);
}

// A small ext4 volume on a loop device (size as truncate takes it, no
// blocks kept back for root) whose power can be cut: Cut keeps only what
// its file system had sent to the device (what was flushed, and what the
// system happened to write back), as a power cut does, and mounts that
// state again in the volume's place. Needs root and a free loop device;
// why not is in reason().
class LoopVolume {
 public:
  explicit LoopVolume(const std::string& folder, const std::string& size = "96M") : folder_(folder) {
    if (geteuid() != 0) {
      reason_ = "a loop device needs root";
      return;
    }
    if (!testenv::HaveTool("losetup") || !testenv::HaveTool("mkfs.ext4")) {
      reason_ = "losetup or mkfs.ext4 is missing";
      return;
    }
    image_ = folder_ + "/volume.img";
    mount_ = folder_ + "/volume";
    std::filesystem::create_directories(mount_);
    std::string out;
    if (Shell("truncate -s " + size + " " + testenv::ShellQuote(image_), &out) != 0 || !Attach(image_, &out) ||
        Shell("mkfs.ext4 -q -m 0 " + device_, &out) != 0 || !MountDevice(&out)) {
      reason_ = "no loop volume here: " + out;
      Release();
    }
  }
  ~LoopVolume() { Release(); }

  const std::string& reason() const { return reason_; }
  const std::string& path() const { return mount_; }

  // The power goes: what the device holds now is taken as it is (the
  // writes still in the page cache never reach it), and mounted again.
  bool Cut(std::string* out) {
    const std::string snapshot = folder_ + "/after-cut.img";
    if (Shell("cp --sparse=always " + testenv::ShellQuote(image_) + " " + testenv::ShellQuote(snapshot), out) != 0)
      return false;
    Release();
    return Attach(snapshot, out) && MountDevice(out);
  }

 private:
  bool Attach(const std::string& image, std::string* out) {
    if (Shell("losetup -f --show " + testenv::ShellQuote(image), out) != 0) return false;
    device_ = out->substr(0, out->find('\n'));
    image_ = image;
    return !device_.empty();
  }
  bool MountDevice(std::string* out) {
    if (Shell("mount -t ext4 " + device_ + " " + testenv::ShellQuote(mount_), out) != 0) return false;
    mounted_ = true;
    return true;
  }
  void Release() {
    if (mounted_) Shell("umount -l " + testenv::ShellQuote(mount_));
    mounted_ = false;
    if (!device_.empty()) Shell("losetup -d " + device_);
    device_.clear();
  }

  std::string folder_;
  std::string image_;
  std::string mount_;
  std::string device_;
  bool mounted_ = false;
  std::string reason_;
};

// The contract of a local disk: a file a program flushed (fsync) survives a
// power cut; one that was only closed may be lost, but what reaches the
// store is never a part of it. The service dies with the power: its queue
// never found the store online, and the system had written the queue's
// database log back to the disk but not yet the copies it names (the
// order a power cut may leave behind).
TEST_F(OVFSMountTest, AfterAPowerCutEveryFlushedFileIsStoredAndNoneOnlyInPart) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir volumeFolder;
  LoopVolume volume(volumeFolder.path());
  if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
  const std::string cacheBase = volume.path() + "/cache";
  ASSERT_EQ(mkdir(cacheBase.c_str(), 0700), 0) << strerror(errno);
  testenv::TempDir point;
  ServiceProcess service;
  StartServiceOver(cacheBase, point.path(), "127.0.0.1:1", &service);
  if (HasFatalFailure()) return;

  constexpr int kFlushed = 12;
  constexpr int kClosed = 24;
  const auto content = [](const std::string& name) {
    std::string data = name + ":";
    while (data.size() < 9000) data += name;
    return data;
  };
  const auto put = [&](const std::string& name, bool flush) {
    const int fd = open((point.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    const std::string data = content(name);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << name;
    if (flush) {
      ASSERT_EQ(fsync(fd), 0) << name << ": " << strerror(errno);
    }
    ASSERT_EQ(close(fd), 0) << name << ": " << strerror(errno);
  };
  // Flushed files, one of them flushed while open and closed after; then
  // files only closed, right before the power goes.
  for (int i = 0; i < kFlushed; ++i) put("flushed" + std::to_string(i) + ".txt", true);
  for (int i = 0; i < kClosed; ++i) put("closed" + std::to_string(i) + ".txt", false);
  // The system wrote the queue's log back on its own, the copies not yet.
  std::string database;
  for (const auto& item : std::filesystem::recursive_directory_iterator(cacheBase)) {
    if (item.path().filename() == "cache.db") database = item.path().string();
  }
  ASSERT_FALSE(database.empty()) << "no cache.db below " << cacheBase;
  const int log = open((database + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log, 0) << "the queue keeps no write-ahead log: " << strerror(errno);
  EXPECT_EQ(fsync(log), 0);
  close(log);
  // The service and the power go together.
  KillService(&service);
  std::string out;
  ASSERT_TRUE(volume.Cut(&out)) << out;
  Shell("umount -l " + testenv::ShellQuote(point.path()));

  // The next start over the same cache folder, online this time: the
  // queue and the drive's journal of unsent copies.
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(ServeOnlineCheck(check));
  std::unique_ptr<CompatClient> restarted = Client([&](GlobalConfig& global, BucketConfig&) {
    global.cacheDirectory.SetValue((cacheBase + "/disk/").c_str());
  });
  {
    OrvaneAsync queue;
    queue.Start(&restarted->disk());
    {
      OVFS drive("Test Disk", 0, kCompatibleFormat, cacheBase.c_str(), &queue);
      drive.GetFileCache()->UploadUnsentCopies();
    }
    WaitUntilDrained(queue, *restarted);
    queue.Stop();
  }

  // All read back in one run of the other S3 tool.
  bool read = false;
  const std::map<std::string, std::string> stored = site().GetAll(&read);
  ASSERT_TRUE(read) << "the store's objects could not be read back";
  const auto storedAs = [&](const std::string& name) {
    const auto it = stored.find(name);
    return it != stored.end() ? it->second : "<missing>";
  };
  for (int i = 0; i < kFlushed; ++i) {
    const std::string name = "flushed" + std::to_string(i) + ".txt";
    EXPECT_EQ(storedAs(name), content(name)) << name << " was flushed before the power cut";
  }
  int lost = 0;
  for (int i = 0; i < kClosed; ++i) {
    const std::string name = "closed" + std::to_string(i) + ".txt";
    const auto it = stored.find(name);
    if (it == stored.end() || it->second.empty()) {
      // Lost, or only its create reached the disk: as on a local disk.
      ++lost;
      continue;
    }
    EXPECT_EQ(it->second, content(name)) << name << " reached the store only in part";
  }
  RecordProperty("closed files lost to the power cut", lost);
}

// The drive over the offline queue with every copy on a small volume of its
// own: the disk's cache folder and the drive's copies, as the service keeps
// them in one cache folder.
struct DriveOnSmallVolume {
  DriveOnSmallVolume(const std::function<std::unique_ptr<CompatClient>(const std::string&)>& client,
                     const std::string& cacheBase)
      : disk(client(cacheBase + "/disk/")) {
    queue.Start(&disk->disk());
    mount = std::make_unique<MountedDrive>(&queue, kCompatibleFormat, cacheBase);
  }
  ~DriveOnSmallVolume() {
    mount.reset();
    queue.Stop();
  }
  std::unique_ptr<CompatClient> disk;
  OrvaneAsync queue;
  std::unique_ptr<MountedDrive> mount;
};

// Writes data into path (made or emptied) in pieces of 1 MiB; the errno of
// the first write that failed (0: none) and of the close.
struct WriteOutcome {
  int write = 0;
  int close = 0;
};
WriteOutcome WriteInPieces(const std::string& path, const std::string& data) {
  WriteOutcome outcome;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    outcome.write = errno;
    return outcome;
  }
  for (size_t at = 0; at < data.size() && outcome.write == 0;) {
    const ssize_t n = write(fd, data.data() + at, std::min<size_t>(1048576, data.size() - at));
    if (n < 0) {
      outcome.write = errno;
    } else {
      at += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0) outcome.close = errno;
  return outcome;
}

std::string Bytes(size_t size, char seed) {
  std::string data(size, seed);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7919 % 251);
  return data;
}

// A volume whose room is taken by copies of files the store already holds
// (the drive's closed copies and the disk's copies of sent files) still
// takes a new large file: those copies are only a cache, and they make way
// before the write fails for space, first for the drive's copy of the file,
// then for the queue's.
TEST_F(OVFSMountTest, CopiesOfStoredFilesMakeWayForAWriteOnAFullCacheVolume) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir volumeFolder;
  LoopVolume volume(volumeFolder.path(), "64M");
  if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(ServeOnlineCheck(check));
  const std::string cacheBase = volume.path() + "/cache";
  ASSERT_EQ(mkdir(cacheBase.c_str(), 0700), 0) << strerror(errno);
  DriveOnSmallVolume drive(
      [&](const std::string& folder) {
        return Client([&](GlobalConfig& global, BucketConfig&) { global.cacheDirectory.SetValue(folder.c_str()); });
      },
      cacheBase);
  // Three stored files whose copies stay twice on the volume.
  constexpr size_t kStored = 6 * 1048576;
  for (char c : {'a', 'b', 'c'}) {
    const std::string name = std::string("stored-") + c + ".bin";
    const WriteOutcome put = WriteInPieces(drive.mount->Path(name), Bytes(kStored, c));
    ASSERT_EQ(put.write, 0) << name << ": " << strerror(put.write);
    ASSERT_EQ(put.close, 0) << name << ": " << strerror(put.close);
  }
  WaitUntilDrained(drive.queue, *drive.disk);
  int64 free = 0;
  ASSERT_TRUE(GetFreeDiskSpaceUTF8(volume.path().c_str(), free));
  const size_t large = 24 * 1048576;
  ASSERT_LT(free, static_cast<int64>(2 * large)) << "the volume has room for both copies without the cache";

  const std::string data = Bytes(large, 'L');
  const WriteOutcome outcome = WriteInPieces(drive.mount->Path("large.bin"), data);
  EXPECT_EQ(outcome.write, 0) << strerror(outcome.write);
  EXPECT_EQ(outcome.close, 0) << strerror(outcome.close);
  WaitUntilDrained(drive.queue, *drive.disk);
  EXPECT_TRUE(Stored("large.bin") == data) << "the large file did not reach the store whole";
  for (char c : {'a', 'b', 'c'}) {
    const std::string name = std::string("stored-") + c + ".bin";
    EXPECT_TRUE(Stored(name) == Bytes(kStored, c)) << name;
  }
}

// A write that fails because the volume is full, even with every cached
// copy gone, fails its write and its close with ENOSPC, and the store keeps
// the file as it was (its earlier content, or no content) also once room is
// back and the unsent copies are tried again: a copy a write failed on is
// never sent.
TEST_F(OVFSMountTest, AWriteThatFailedForSpaceIsNeverStoredInPart) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir volumeFolder;
  LoopVolume volume(volumeFolder.path(), "48M");
  if (!volume.reason().empty()) GTEST_SKIP() << volume.reason();
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(ServeOnlineCheck(check));
  const std::string cacheBase = volume.path() + "/cache";
  ASSERT_EQ(mkdir(cacheBase.c_str(), 0700), 0) << strerror(errno);
  DriveOnSmallVolume drive(
      [&](const std::string& folder) {
        return Client([&](GlobalConfig& global, BucketConfig&) { global.cacheDirectory.SetValue(folder.c_str()); });
      },
      cacheBase);
  const std::string earlier = Bytes(512 * 1024, 'e');
  const WriteOutcome first = WriteInPieces(drive.mount->Path("earlier.bin"), earlier);
  ASSERT_EQ(first.write, 0) << strerror(first.write);
  ASSERT_EQ(first.close, 0) << strerror(first.close);
  WaitUntilDrained(drive.queue, *drive.disk);
  ASSERT_EQ(Stored("earlier.bin"), earlier);

  // Something else takes the volume, all but a little room.
  int64 free = 0;
  ASSERT_TRUE(GetFreeDiskSpaceUTF8(volume.path().c_str(), free));
  const std::string filler = volume.path() + "/filler";
  ASSERT_EQ(Shell("fallocate -l " + std::to_string(free - 1048576) + " " + testenv::ShellQuote(filler)), 0);

  struct Case {
    const char* name;
    std::string stored;  // what the store holds before and after
  };
  const Case kCases[] = {
      {"earlier.bin", earlier},
      {"new.bin", ""},
  };
  const std::string data = Bytes(8 * 1048576, 'n');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const WriteOutcome outcome = WriteInPieces(drive.mount->Path(c.name), data);
    EXPECT_EQ(outcome.write, ENOSPC) << strerror(outcome.write);
    EXPECT_EQ(outcome.close, ENOSPC) << strerror(outcome.close);
  }
  // Room again, and the drive tries what it holds unsent.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  drive.mount->drive().GetFileCache()->UploadUnsentCopies();
  WaitUntilDrained(drive.queue, *drive.disk);
  for (const Case& c : kCases) {
    bool exists = false;
    const std::string stored = site().Get(c.name, &exists);
    if (c.stored.empty() && !exists) continue;
    EXPECT_TRUE(stored == c.stored) << c.name << ": " << stored.size() << " bytes stored of the "
                                    << data.size() << " whose write failed";
  }
  EXPECT_EQ(drive.mount->drive().GetFileCache()->GetUnsentCount(), 0);
}

// Over the offline queue a new file is queued empty at its create, so that
// listings show it at once, and its content replaces that at the close. A
// file deleted while still open and unwritten must not come back with the
// close, and one closed empty is stored empty.
TEST_F(OVFSMountTest, OverTheQueueNewFilesAreListedAtOnceAndOneDeletedWhileOpenStaysDeleted) {
  REQUIRE_FUSE_MOUNT();
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(ServeOnlineCheck(check));
  client_ = Client();
  OrvaneAsync queue;
  queue.Start(&client_->disk());
  mount_ = std::make_unique<MountedDrive>(&queue, kCompatibleFormat, cacheBase_.path());

  const int written = open(At("written.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  ASSERT_GE(written, 0) << strerror(errno);
  const int empty = open(At("empty.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(empty, 0) << strerror(errno);
  const int gone = open(At("gone.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(gone, 0) << strerror(errno);
  for (const char* name : {"written.txt", "empty.txt", "gone.txt"}) EXPECT_TRUE(Listed(At(""), name)) << name;
  EXPECT_EQ(unlink(At("gone.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(close(gone), 0) << strerror(errno);
  EXPECT_FALSE(Listed(At(""), "gone.txt"));
  ASSERT_EQ(write(written, "its content", 11), 11);
  EXPECT_EQ(close(written), 0) << strerror(errno);
  // A sync of the new empty file makes its queued create durable at once.
  EXPECT_EQ(fsync(empty), 0) << strerror(errno);
  EXPECT_EQ(close(empty), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(At("written.txt").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the create's mode went with the content";

  WaitUntilDrained(queue, *client_);
  mount_.reset();
  queue.Stop();
  EXPECT_EQ(Stored("written.txt"), "its content");
  EXPECT_EQ(Stored("empty.txt"), "");
  bool stored = true;
  site().Get("gone.txt", &stored);
  EXPECT_FALSE(stored) << "the file deleted while open came back";
}

TEST_F(OVFSMountTest, UnmountUploadsFilesStillOpenForWriting) {
  REQUIRE_FUSE_MOUNT();
  MountDisk();
  const int fd = open(At("open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "still open", 10), 10);
  // The drive goes while the program still holds the file.
  mount_->Unmount();
  close(fd);
  EXPECT_EQ(Stored("open.txt"), "still open");
  EXPECT_EQ(Requests(0, "PUT", "open.txt"), 2) << "the empty file at its create, the data at the unmount";
}

TEST_F(OVFSMountTest, OpenFilesShowWhatIsWrittenAndAreNotDeletedUnderTheWriter) {
  REQUIRE_FUSE_MOUNT();
  ASSERT_EQ(site().Put("cut.txt", "five!"), "");
  ASSERT_EQ(site().Put("idle.txt", "idle"), "");
  MountDisk();
  const int fd = open(At("cut.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "a copy cut to nothing is nothing, whatever the disk still holds";
  ASSERT_EQ(stat(At("cut.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Its data would come back with the upload at the close.
  errno = 0;
  EXPECT_EQ(unlink(At("cut.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(Stored("cut.txt"), "");
  EXPECT_EQ(unlink(At("cut.txt").c_str()), 0) << strerror(errno);

  // A file only read may go while it is open, as on any Linux file system.
  const int reader = open(At("idle.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(unlink(At("idle.txt").c_str()), 0) << strerror(errno);
  close(reader);
  EXPECT_EQ(Names(mount_->Path()), std::vector<std::string>{});
}

TEST_F(OVFSMountTest, NamesAndRenamesAnswerAsLinuxProgramsExpect) {
  REQUIRE_FUSE_MOUNT();
  MountDisk();
  // Names that differ only in case are two files.
  ASSERT_EQ(WriteFile(At("a.txt"), "small a"), 0);
  ASSERT_EQ(WriteFile(At("A.txt"), "capital A"), 0);
  EXPECT_EQ(ReadFile(At("a.txt")), "small a");
  EXPECT_EQ(ReadFile(At("A.txt")), "capital A");
  EXPECT_TRUE(Listed(mount_->Path(), "a.txt") && Listed(mount_->Path(), "A.txt"));
  EXPECT_EQ(Stored("a.txt"), "small a");
  EXPECT_EQ(Stored("A.txt"), "capital A");
  ASSERT_EQ(mkdir(At("full").c_str(), 0755), 0);
  ASSERT_EQ(WriteFile(At("full/inside.txt"), "x"), 0);

  const std::string bad = At("bad-\xff\xfe.txt");
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  const Case kCases[] = {
      {"renameat2 RENAME_NOREPLACE onto a file",
       [&] { return renameat2(AT_FDCWD, At("a.txt").c_str(), AT_FDCWD, At("A.txt").c_str(), RENAME_NOREPLACE); },
       EEXIST},
      {"renameat2 RENAME_EXCHANGE",
       [&] { return renameat2(AT_FDCWD, At("a.txt").c_str(), AT_FDCWD, At("A.txt").c_str(), RENAME_EXCHANGE); },
       EINVAL},
      {"create a name that is not UTF-8", [&] { return open(bad.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); },
       EINVAL},
      {"mkdir a name that is not UTF-8", [&] { return mkdir(bad.c_str(), 0755); }, EINVAL},
      {"create over an existing file", [&] { return open(At("a.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); },
       EEXIST},
      {"mkdir over a file", [&] { return mkdir(At("a.txt").c_str(), 0755); }, EEXIST},
      {"rmdir of a folder with a file", [&] { return rmdir(At("full").c_str()); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return rmdir(At("a.txt").c_str()); }, ENOTDIR},
      {"unlink of a folder", [&] { return unlink(At("full").c_str()); }, EISDIR},
      {"unlink of a missing file", [&] { return unlink(At("missing.txt").c_str()); }, ENOENT},
      {"rename of a missing file", [&] { return rename(At("missing.txt").c_str(), At("b.txt").c_str()); }, ENOENT},
      {"rename a file over a folder", [&] { return rename(At("a.txt").c_str(), At("full").c_str()); }, EISDIR},
  };
  for (const Case& c : kCases) {
    errno = 0;
    const int result = c.call();
    if (result >= 0 && c.error != 0) close(result);
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name << ": " << strerror(errno);
  }
  // The failed calls changed nothing.
  EXPECT_EQ(ReadFile(At("a.txt")), "small a");
  EXPECT_EQ(ReadFile(At("A.txt")), "capital A");
  EXPECT_EQ(Names(mount_->Path()), (std::vector<std::string>{"A.txt", "a.txt", "full"}));

  // A plain rename replaces the target, as rename(2) does.
  ASSERT_EQ(rename(At("a.txt").c_str(), At("A.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(At("A.txt")), "small a");
  EXPECT_EQ(Stored("A.txt"), "small a");
  EXPECT_EQ(Names(mount_->Path()), (std::vector<std::string>{"A.txt", "full"}));
}

TEST_F(OVFSMountTest, AnotherAccountGetsOnlyWhatTheModesSay) {
  REQUIRE_FUSE_MOUNT();
  if (geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  struct Case {
    const char* name;
    bool allowOthers;
    std::function<int()> call;  // as the other account: 0 or errno
    int error;
  };
  std::string folder;
  auto errnoOf = [](int result) { return result < 0 ? errno : 0; };
  auto openAs = [&](const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  };
  const Case kCases[] = {
      {"list the root, private", false, [&] { return errnoOf(access(folder.c_str(), R_OK)); }, EACCES},
      {"read a file, private", false, [&] { return openAs(folder + "/mine.txt", O_RDONLY); }, EACCES},
      {"stat a file, private", false,
       [&] {
         struct stat st;
         return errnoOf(stat((folder + "/mine.txt").c_str(), &st));
       },
       EACCES},
      {"list the root, shared", true, [&] { return errnoOf(access(folder.c_str(), R_OK | X_OK)); }, 0},
      {"read a file, shared", true, [&] { return openAs(folder + "/mine.txt", O_RDONLY); }, 0},
      {"write a file, shared", true, [&] { return openAs(folder + "/mine.txt", O_WRONLY); }, EACCES},
      {"truncate a file, shared", true, [&] { return errnoOf(truncate((folder + "/mine.txt").c_str(), 0)); }, EACCES},
      {"create a file, shared", true, [&] { return openAs(folder + "/theirs.txt", O_WRONLY | O_CREAT); }, EACCES},
      {"delete a file, shared", true, [&] { return errnoOf(unlink((folder + "/mine.txt").c_str())); }, EACCES},
      {"change the modes, shared", true, [&] { return errnoOf(chmod((folder + "/mine.txt").c_str(), 0666)); },
       EPERM},
  };
  for (bool allowOthers : {false, true}) {
    MountDisk(allowOthers);
    folder = mount_->Path();
    ASSERT_EQ(WriteFile(At("mine.txt"), "the owner's"), 0);
    for (const Case& c : kCases) {
      if (c.allowOthers != allowOthers) continue;
      const int result = testenv::AsNobody(c.call);
      EXPECT_EQ(result, c.error) << c.name << ": " << strerror(result);
    }
    EXPECT_EQ(ReadFile(At("mine.txt")), "the owner's");
    EXPECT_EQ(Stored("mine.txt"), "the owner's");
    EXPECT_FALSE(Listed(folder, "theirs.txt"));
  }
}

TEST_F(OVFSMountTest, AChangeNotifiedFromAnotherComputerShowsWithoutAStaleListing) {
  REQUIRE_FUSE_MOUNT();
  ASSERT_EQ(site().Put("notes.txt", "first"), "");
  MountDisk();
  EXPECT_EQ(Names(mount_->Path()), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ReadFile(At("notes.txt")), "first");
  // Another computer adds a file and rewrites one; this disk's listings are
  // kept until a change note says otherwise.
  std::unique_ptr<CompatClient> other = Client();
  other->Write("/added.txt", "from elsewhere");
  other->Write("/notes.txt", "second, longer");
  EXPECT_EQ(Names(mount_->Path()), std::vector<std::string>{"notes.txt"}) << "the disk's listing is cached";

  for (const char* path : {"", "/notes.txt"}) {
    FileChangeEvent event;
    event.path = path;
    event.kind = path[0] == 0 ? FileChangeEvent::kDirectory : FileChangeEvent::kFile;
    event.action = FileChangeEvent::kChanged;
    event.origin = FileChangeEvent::kRemoteNotification;
    client_->disk().ExpireClearCacheForFileChange(event);
    mount_->drive().NotifyDirectoryChange(path, OVFS::kActionModified);
  }
  mount_->drive().WaitForNotifications();
  EXPECT_EQ(Names(mount_->Path()), (std::vector<std::string>{"added.txt", "notes.txt"}));
  EXPECT_EQ(ReadFile(At("added.txt")), "from elsewhere");
  EXPECT_EQ(ReadFile(At("notes.txt")), "second, longer");
}

// ---- a 2.0 disk ---------------------------------------------------------------------------

constexpr char kPassword[] = "mount test password";

TEST(OVFSMountAdvTest, AnRsyncedTreeReadsBackAfterARemountAndThroughTheIndependentReader) {
  REQUIRE_FUSE_MOUNT();
  if (!testenv::HaveTool("rsync")) GTEST_SKIP() << "rsync is missing";
  std::unique_ptr<advtest::AdvSite> site;
  advtest::OpenSite(site);
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  const std::string src = source.file("tree");
  ASSERT_EQ(Shell("mkdir -p '" + src + "/sub dir/deeper' '" + src + "/empty dir'"), 0);
  testenv::WriteWholeFile(src + "/a.txt", "alpha\n");
  testenv::WriteWholeFile(src + "/A.txt", "capital alpha\n");
  testenv::WriteWholeFile(src + "/zero", "");
  testenv::WriteWholeFile(src + "/sub dir/caf\xc3\xa9 it's.txt", std::string(70000, 'x'));
  ASSERT_EQ(Shell("head -c 1500000 /dev/urandom > '" + src + "/sub dir/deeper/random.bin'"), 0);
  ASSERT_EQ(Shell("chmod 755 '" + src + "/a.txt'"), 0);

  advtest::ReportingFailures([&] {
    {
      advtest::AdvClient client(*site, kPassword);
      client->SetBucketPassword("", kPassword, false, nullptr);
      testenv::TempDir cacheBase;
      MountedDrive mount(&client.disk(), kAdvFormat, cacheBase.path());
      std::string output;
      ASSERT_EQ(Shell("rsync -a '" + src + "/' '" + mount.Path() + "/'", &output), 0) << output;
      EXPECT_EQ(Shell("diff -r '" + src + "' '" + mount.Path() + "'", &output), 0) << output;
    }
    // A new client and drive: nothing comes from the first one's memory.
    advtest::AdvClient client(*site, kPassword);
    testenv::TempDir cacheBase;
    MountedDrive mount(&client.disk(), kAdvFormat, cacheBase.path());
    std::string output;
    EXPECT_EQ(Shell("diff -r '" + src + "' '" + mount.Path() + "'", &output), 0) << output;
    struct stat st;
    ASSERT_EQ(stat(mount.Path("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the executable bit rsync set is kept for the owner";
    EXPECT_EQ(st.st_mtime, [&] {
      struct stat local;
      stat((src + "/a.txt").c_str(), &local);
      return local.st_mtime;
    }()) << "rsync's times are kept";
  });
  std::string output;
  EXPECT_EQ(site->RunReader(kPassword, src, {}, &output), 0) << output;
}

// Writes through the mount of a first client, which sets the disk's
// password, and unmounts it: what another computer then finds on the disk.
void WriteThroughAFirstClient(advtest::AdvSite& site, const std::function<void(MountedDrive&)>& write) {
  advtest::AdvClient writer(site, kPassword);
  writer->SetBucketPassword("", kPassword, false, nullptr);
  testenv::TempDir cacheBase;
  MountedDrive mount(&writer.disk(), kAdvFormat, cacheBase.path());
  write(mount);
}

// A client whose listings stay fresh for the setting's default check
// interval, where the tests' clients look again at once.
void KeepTheDefaultCheckInterval(GlobalConfig&, BucketConfig& config) {
  config.cacheCheckInterval.SetValue(BucketConfig().cacheCheckInterval.GetValue());
}

// Opening a file in a folder already listed makes one request: the file's
// data. The listing is fresh (within the disk's check interval, the
// setting's default here), so neither the folder's change token nor its
// listing is fetched again before the download, which is what the first
// byte of a file waits for.
TEST(OVFSMountAdvTest, AFileInAFolderListedBeforeIsOpenedWithItsDownloadAlone) {
  REQUIRE_FUSE_MOUNT();
  std::unique_ptr<advtest::AdvSite> site;
  advtest::OpenSite(site);
  if (HasFatalFailure()) return;
  advtest::ReportingFailures([&] {
    WriteThroughAFirstClient(*site, [](MountedDrive& mount) {
      ASSERT_EQ(mkdir(mount.Path("sub").c_str(), 0700), 0);
      ASSERT_EQ(WriteFile(mount.Path("top.txt"), "in the root"), 0);
      ASSERT_EQ(WriteFile(mount.Path("sub/inner.txt"), "in a folder"), 0);
    });
    if (HasFatalFailure()) return;
    // Another computer, which knows nothing of the disk yet.
    advtest::AdvClient reader(*site, kPassword, KeepTheDefaultCheckInterval);
    testenv::TempDir cacheBase;
    MountedDrive mount(&reader.disk(), kAdvFormat, cacheBase.path());
    EXPECT_EQ(Names(mount.Path()), (std::vector<std::string>{"sub", "top.txt"}));
    EXPECT_EQ(Names(mount.Path("sub")), std::vector<std::string>{"inner.txt"});

    ovfstest::StoreRequestLog log(site->env());
    std::unique_ptr<BaseStorageRequest> admin = site->Admin();
    S3Request& s3 = dynamic_cast<S3Request&>(*admin);
    const size_t mark = log.Mark(s3);
    EXPECT_EQ(ReadFile(mount.Path("top.txt")), "in the root");
    EXPECT_EQ(ReadFile(mount.Path("sub/inner.txt")), "in a folder");
    EXPECT_EQ(log.CountHolding(mark, s3, site->diskName(), "GET", "/FILES/"), 2) << "each file's data, once";
    EXPECT_EQ(log.CountHolding(mark, s3, site->diskName(), "GET", "prefix"), 0) << "no folder was listed again";
    EXPECT_EQ(log.CountHolding(mark, s3, site->diskName(), "HEAD", "/", "log-marker-"), 0) << "no folder's change token was asked for";
  });
}

// A program that lists a folder and then looks at each file (ls -l, a file
// manager, rsync) is answered from the listing: no request per file, which
// a distant store would charge a round trip each. A name the listing lacks
// is answered from it too.
TEST(OVFSMountAdvTest, FilesOfAFolderListedBeforeAreStatedWithoutARequest) {
  REQUIRE_FUSE_MOUNT();
  std::unique_ptr<advtest::AdvSite> site;
  advtest::OpenSite(site);
  if (HasFatalFailure()) return;
  constexpr int kFiles = 12;
  const auto content = [](int i) { return "file " + std::string(static_cast<size_t>(i) + 1, 'x'); };
  advtest::ReportingFailures([&] {
    WriteThroughAFirstClient(*site, [&](MountedDrive& mount) {
      ASSERT_EQ(mkdir(mount.Path("sub").c_str(), 0700), 0);
      for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(WriteFile(mount.Path("sub/f" + std::to_string(i) + ".txt"), content(i)), 0);
      }
    });
    if (HasFatalFailure()) return;
    // Another computer, which knows nothing of the disk yet.
    advtest::AdvClient reader(*site, kPassword, KeepTheDefaultCheckInterval);
    testenv::TempDir cacheBase;
    MountedDrive mount(&reader.disk(), kAdvFormat, cacheBase.path());
    ASSERT_EQ(Names(mount.Path("sub")).size(), static_cast<size_t>(kFiles));

    ovfstest::StoreRequestLog log(site->env());
    std::unique_ptr<BaseStorageRequest> admin = site->Admin();
    S3Request& s3 = dynamic_cast<S3Request&>(*admin);
    const size_t mark = log.Mark(s3);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "sub/f" + std::to_string(i) + ".txt";
      struct stat st;
      ASSERT_EQ(lstat(mount.Path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_size, static_cast<off_t>(content(i).size())) << name;
    }
    struct stat st;
    EXPECT_EQ(lstat(mount.Path("sub/missing.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    const std::vector<std::string> requests = log.RequestsHolding(mark, s3, site->diskName());
    std::string made;
    for (const std::string& request : requests) made += "\n  " + request;
    EXPECT_TRUE(requests.empty()) << "requests of the disk:" << made;
  });
}

class OVFSMountWebDAVTest : public drivetest::WebDAVFixture {};

TEST_F(OVFSMountWebDAVTest, AChangeMadeThroughWebDAVShowsOnTheMount) {
  REQUIRE_FUSE_MOUNT();
  advtest::ReportingFailures([&] {
    client->Write("/a.txt", "alpha");
    testenv::TempDir cacheBase;
    MountedDrive mount(&client->disk(), kAdvFormat, cacheBase.path());
    EXPECT_EQ(Names(mount.Path()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(mount.Path("a.txt")), "alpha");

    const std::string put = temp.file("put.txt");
    testenv::WriteWholeFile(put, "through WebDAV");
    EXPECT_EQ(Curl("-T " + put + " " + Url("/Docs/new.txt")).status / 100, 2);
    testenv::WriteWholeFile(put, "alpha, rewritten");
    EXPECT_EQ(Curl("-T " + put + " " + Url("/Docs/a.txt")).status / 100, 2);
    EXPECT_EQ(Names(mount.Path()), (std::vector<std::string>{"a.txt", "new.txt"}));
    EXPECT_EQ(ReadFile(mount.Path("new.txt")), "through WebDAV");
    EXPECT_EQ(ReadFile(mount.Path("a.txt")), "alpha, rewritten");

    EXPECT_EQ(Curl("-X DELETE " + Url("/Docs/new.txt")).status / 100, 2);
    EXPECT_EQ(Names(mount.Path()), std::vector<std::string>{"a.txt"});
  });
}

}  // namespace
