// Restores from a backup vault on a real 2.0 disk in the local object
// store: versions are written into the vault through the database and the
// chunk manager as a backup run leaves them, then restored by the vault's
// manager on its worker thread; the restored trees are read back with the
// real tools (cmp, stat). Also the listings the monitor browses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/RestoreFileList.h"
#include "backup/tests/support/BlockTestData.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/VaultTestSupport.h"
#include "foundation/files/FileSnapshotManager.h"
#include "foundation/port/BackupStream.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using chunktest::SqliteRows;
using testenv::RunCommand;
using testenv::ShellQuote;

constexpr char kVault[] = "5d1c7a0e-3b2f-4e8a-9c61-0f7d2a4b8e13";
constexpr char kPassword[] = "restore test password";

// A manager that keeps what each restore ended with.
class RestoreManager : public BlockBackupManager {
 public:
  RestoreManager() { uploadConfirmDelayMs = objectstore::kListingWaitMs; }
  ~RestoreManager() override { Shutdown(); }

  struct Outcome {
    std::string result;
    int errors = 0;
    int files = 0;
    int64 bytes = 0;
    int64 progress = 0;
    int64 progressMax = 0;
    // The report entry at the end: files done of files to restore.
    int64 filesDone = 0;
    int64 filesTotal = 0;
  };
  Outcome last;

 protected:
  void ExecuteRestore(BackupOperationRestore* op) override {
    BlockBackupManager::ExecuteRestore(op);
    last.result = static_cast<const char*>(op->result);
    last.errors = op->errorCount;
    last.files = op->filesRestored;
    last.bytes = op->bytesRestored;
    last.progress = op->progressCurrent.load();
    last.progressMax = op->progressMax.load();
    OperationReport report;
    op->AddToReport(report);
    last.filesDone = report.GetTail()->filesDone;
    last.filesTotal = report.GetTail()->filesTotal;
  }
};

// A restore that takes its report (as the monitor does) when it reads the
// first block of a file.
class ReportingRestore : public BackupOperationRestore {
 public:
  explicit ReportingRestore(RestoreFileList* list) : BackupOperationRestore(list) {}
  OperationReport* seen = nullptr;

 protected:
  CStr FetchBlock(const FileReassemblyInfo& entry) override {
    if (seen != nullptr && seen->GetCount() == 0) AddToReport(*seen);
    return BackupOperationRestore::FetchBlock(entry);
  }
};

// A restore that cancels itself once it has read the first block of a
// file, as a user's cancel in the middle of a file does.
class CancellingRestore : public BackupOperationRestore {
 public:
  explicit CancellingRestore(RestoreFileList* list) : BackupOperationRestore(list) {}

 protected:
  CStr FetchBlock(const FileReassemblyInfo& entry) override {
    CStr plain = BackupOperationRestore::FetchBlock(entry);
    Cancel();
    return plain;
  }
};

// A restore that counts, each time it reads a block, the chunk files in
// the local chunk cache.
class CacheWatchingRestore : public BackupOperationRestore {
 public:
  // The counts go to *mostChunkFiles and *blocksRead, which outlive the
  // operation.
  CacheWatchingRestore(RestoreFileList* list, std::string cacheFolder, int* mostChunkFiles, int* blocksRead)
      : BackupOperationRestore(list), cache(std::move(cacheFolder)), most(mostChunkFiles), read(blocksRead) {}

 protected:
  CStr FetchBlock(const FileReassemblyInfo& entry) override {
    CStr plain = BackupOperationRestore::FetchBlock(entry);
    ++*read;
    int count = 0;
    for (const auto& file : std::filesystem::directory_iterator(cache))
      if (file.path().extension() == ".chunk") ++count;
    *most = std::max(*most, count);
    return plain;
  }

 private:
  std::string cache;
  int* most;
  int* read;
};

void WaitIdle(BlockBackupManager& manager) {
  while (!manager.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One file version as a backup run stores it.
struct Version {
  std::string dir;   // the backed-up folder ("/src/...")
  std::string name;
  std::string data;
  bool withMetadata = true;  // this platform's metadata stream: mode 0640, fixed times
  int type = 0;
  int64 device = 0;
  int64 inode = 0;
  std::string linkTarget;  // a symbolic link's target (type 4)
  std::string rawMetadata;  // replaces the encoded metadata when set
};

Version FileVersion(const std::string& dir, const std::string& name, const std::string& data) {
  Version v;
  v.dir = dir;
  v.name = name;
  v.data = data;
  return v;
}

constexpr int64 kStoredTime = 1500000000;
constexpr int32 kBlockLength = 300000;

std::string Stat(const std::string& format, const std::string& path) {
  std::string out = RunCommand("stat -c " + ShellQuote(format) + " " + ShellQuote(path) + " 2>&1").output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool SameContent(const std::string& path, const std::string& expected, const testenv::TempDir& scratch) {
  const std::string copy = scratch.file("expected");
  testenv::WriteWholeFile(copy, expected);
  return RunCommand("cmp -s " + ShellQuote(copy) + " " + ShellQuote(path)).exitCode == 0;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Names in folder (no "." or "..").
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  const std::string text = RunCommand("ls -A1 " + ShellQuote(folder) + " 2>/dev/null").output;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An encrypted disk: restored blocks are decrypted with its data key.
    vault = std::make_unique<chunktest::AdvVault>(kPassword);
    ASSERT_TRUE(vault->error.empty()) << vault->error;
    manager = std::make_unique<RestoreManager>();
    manager->OpenBackup(&Disk(), kVault, BlockBackupManager::kOpenCreate);
    WaitIdle(*manager);
    ASSERT_EQ(manager->GetDatabaseStatus(), 100);
    chunks.SetDisk(&Disk());
    chunks.SetVaultGUID(kVault);
    chunks.SetDatabase(&manager->GetDatabase());
    chunks.ResetState();
  }
  void TearDown() override {
    manager.reset();
    vault.reset();
  }

  OrvaneBulk& Disk() { return vault->client->disk(); }
  BackupDB& DB() { return manager->GetDatabase(); }

  // A complete backup; its id.
  int32 NewBackup() {
    const int32 job = DB().GetBackupJobIDFromGUID("restore-job", 30);
    const int32 id = DB().StartNewBackup(job, kKeepForeverCleanupIndex);
    DB().UpdateBackupState(id, 1);
    return id;
  }

  // The stream of a version: header and metadata (when any), then data.
  static std::string StreamOf(const Version& v, int64* dataOffset) {
    std::string stream;
    if (v.withMetadata) {
      std::string metadata = v.rawMetadata;
      if (metadata.empty()) {
        port::EntryMetadata m;
        m.hasMode = true;
        m.mode = (v.type & kFileTypeSymbolicLink) != 0 ? (S_IFLNK | 0777)
                 : (v.type & kFileTypeDirectory) != 0  ? (S_IFDIR | 0750)
                                                       : (S_IFREG | 0640);
        m.hasTimes = true;
        m.accessSeconds = kStoredTime;
        m.writeSeconds = kStoredTime;
        if (!v.linkTarget.empty()) {
          m.isLink = true;
          m.linkTarget = v.linkTarget;
        }
        port::EncodeMetadata(m, metadata);
      }
      stream += static_cast<char>(2);
      stream += static_cast<char>(GetPlatformId());
      stream += metadata;
    }
    *dataOffset = static_cast<int64>(stream.size());
    return stream + v.data;
  }

  // Stores v as visible from backupID on: under 100 bytes inline, else in
  // blocks (the metadata in a block of its own) packed into chunks that are
  // uploaded to the vault. Returns the file id.
  int64 Store(int32 backupID, const Version& v) {
    ActiveFile file;
    const std::string stream = StreamOf(v, &file.dataoffset);
    file.fileid = DB().GetNextFileID();
    file.directoryid = DB().GetDirectoryID(v.dir.c_str(), true);
    file.filename = v.name.c_str();
    file.size = static_cast<int64>(stream.size());
    file.type = v.type;
    file.lastmodified = kStoredTime;
    file.addedinbackupid = backupID;
    file.backupjobid = DB().GetBackupJobIDFromGUID("restore-job", 30);
    file.deviceid = v.device;
    file.devicefileid = v.inode;
    file.metadata.SetAttribute("mtime", std::to_string(kStoredTime).c_str());
    if (stream.size() < 100) {
      file.blockdata.AppendRange(stream.data(), 0, static_cast<int>(stream.size()));
    } else {
      chunks.StartUploadThreads(1);
      size_t at = 0;
      while (at < stream.size()) {
        size_t length = std::min<size_t>(kBlockLength, stream.size() - at);
        if (at == 0 && file.dataoffset > 0 && !v.data.empty()) length = static_cast<size_t>(file.dataoffset);
        const std::string digest = blocktest::MD5Of(stream.data() + at, length);
        const int64 blockID = DB().GetNextBlockID();
        chunks.AddBlock(blockID, stream.data() + at, static_cast<int32>(length),
                        reinterpret_cast<const unsigned char*>(digest.data()));
        file.blocks.push_back(static_cast<uint64_t>(blockID));
        at += length;
      }
      chunks.WaitForUploadCompletion();
      chunks.StopUploadThreads();
    }
    DB().CommitFile(file);
    return file.fileid;
  }

  // "first" and "second" in "/src/links": two names of one source file.
  void StoreTwoNamesOfOneFile(int32 backupID) {
    for (const char* name : {"first", "second"}) {
      Version v = FileVersion("/src/links", name, "shared data of one inode");
      v.device = 2049;
      v.inode = 777;
      Store(backupID, v);
    }
  }

  // Runs a restore of list to its end.
  const RestoreManager::Outcome& Restore(RestoreFileList* list) {
    manager->QueueRestore(list);
    WaitIdle(*manager);
    return manager->last;
  }

  static RestoreFileList* NewList(int options = 0) {
    auto* list = new RestoreFileList();
    list->restoreOptions = options;
    return list;
  }
  static void AddFile(RestoreFileList* list, int32 backupID, const std::string& dir, const std::string& name,
                      const std::string& localDir, const std::string& localName) {
    auto* item = new RestoreFileInfo();
    item->remotePath = dir.c_str();
    item->remoteFileName = name.c_str();
    item->localPath = localDir.c_str();
    item->localFileName = localName.c_str();
    item->lastModified = backupID;
    list->AddTail(item);
  }
  static void AddFolder(RestoreFileList* list, int32 backupID, const std::string& dir, const std::string& localDir) {
    auto* item = new RestoreFileInfo();
    item->remotePath = dir.c_str();
    item->localPath = localDir.c_str();
    item->isDir = true;
    item->lastModified = backupID;
    list->AddTail(item);
  }

  // Runs sql on the local database with the sqlite3 tool while the manager
  // lets go of it.
  void EditDatabase(const std::string& sql) {
    manager->CloseLocalBackupDB();
    SqliteRows(static_cast<const char*>(manager->GetLocalBackupDBPath()), sql);
    manager->OpenLocalBackupDB();
  }

  // Rewrites a chunk object in the vault with one byte flipped.
  void DamageChunk(int64 chunkID) {
    std::string data;
    Disk().ReadChunkFile(kVault, chunkID, vaulttest::AppendBytes, &data, 0);
    ASSERT_GT(data.size(), 100u);
    data[data.size() / 2] ^= 0x5A;
    vaulttest::StringSource source{&data};
    Disk().WriteChunkFile(kVault, chunkID, static_cast<int64>(data.size()), vaulttest::TakeBytes, &source, 0, nullptr);
  }

  // Restores list while counting the most chunk files at once in the
  // manager's chunk folder (as the test's own chunk manager of the same
  // vault names it) and the blocks read on the restore's own thread.
  void RestoreWatchingTheChunkCache(RestoreFileList* list, int* mostChunkFiles, int* blocksRead) {
    const std::string chunkFile = static_cast<const char*>(chunks.GetLocalChunkFileName(1));
    const std::string cacheFolder = chunkFile.substr(0, chunkFile.rfind('/'));
    manager->QueueOperation(new CacheWatchingRestore(list, cacheFolder, mostChunkFiles, blocksRead), false);
    WaitIdle(*manager);
  }

  std::unique_ptr<chunktest::AdvVault> vault;
  std::unique_ptr<RestoreManager> manager;
  ChunkManager chunks;
  testenv::TempDir scratch;
};

// ---- Versions as stored --------------------------------------------------------------------------

TEST_F(RestoreTest, VersionsComeBackAsStored) {
  ASSERT_TRUE(testenv::HaveTool("cmp") && testenv::HaveTool("stat"));
  advtest::ReportingFailures([&] {
    struct Case {
      const char* name;
      std::string data;
      bool withMetadata;
      bool downloads;  // needs a chunk
    };
    const Case kCases[] = {
        // The metadata stream (mode and times) takes 50 bytes of the 100.
        {"inline", std::string(40, 'i'), true, false},
        {"inline-plain", std::string(99, 'p'), false, false},
        {"one-block", blocktest::AsString(blocktest::TextBytes(100, 7)), true, true},
        {"no-metadata", blocktest::AsString(blocktest::RandomBytes(400000, 3)), false, true},
        {"empty", "", true, false},
        // Several blocks in several chunks: chunks close at about 1 MiB.
        {"large", blocktest::AsString(blocktest::RandomBytes(3 * 1024 * 1024 + 12345, 11)), true, true},
    };
    const int32 backup = NewBackup();
    for (const Case& c : kCases) {
      Version v = FileVersion("/src/docs", c.name, c.data);
      v.withMetadata = c.withMetadata;
      Store(backup, v);
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string target = scratch.file(std::string("one-") + c.name);
      RestoreFileList* list = NewList();
      AddFile(list, backup, "/src/docs", c.name, target, c.name);
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
      EXPECT_EQ(outcome.files, 1);
      EXPECT_EQ(outcome.filesDone, 1);
      EXPECT_EQ(outcome.filesTotal, 1);
      const std::string path = target + "/" + c.name;
      EXPECT_TRUE(SameContent(path, c.data, scratch));
      // Progress counts the chunk bytes fetched; a version held inline
      // fetches none. Either way the restore ends at its maximum.
      EXPECT_EQ(outcome.progress > 0, c.downloads);
      EXPECT_EQ(outcome.progress, outcome.progressMax);
      if (c.withMetadata) {
        EXPECT_EQ(Stat("%a %Y", path), "640 " + std::to_string(kStoredTime));
      } else {
        EXPECT_EQ(Stat("%Y", path), std::to_string(kStoredTime));  // from the "mtime" pair
      }
      // Only the file: no work name is left beside it.
      EXPECT_EQ(Listing(target), std::set<std::string>{c.name});
    }
  });
}

// A restore names the backup it restores from by the vault's id. An id the
// vault has no complete backup of (beyond the newest, a failed run's, none)
// restores nothing, for a file or a folder alike: the restore fails with
// "No such backup" instead of writing the newest state. The vault's own
// backups restore as they were.
TEST_F(RestoreTest, AnIdTheVaultHasNoBackupOfRestoresNothing) {
  advtest::ReportingFailures([&] {
    const int32 first = NewBackup();
    Store(first, FileVersion("/src/ids", "kept.txt", "as the first backup had it"));
    const int32 second = NewBackup();
    const int32 job = DB().GetBackupJobIDFromGUID("restore-job", 30);
    const int32 failed = DB().StartNewBackup(job, kKeepForeverCleanupIndex);
    DB().UpdateBackupState(failed, 2);
    struct Case {
      const char* name;
      int32 id;
      bool folder;
    };
    const Case kCases[] = {
        {"beyond-newest-file", failed + 5, false},
        {"beyond-newest-folder", failed + 5, true},
        {"failed-run", failed, false},
        {"none", 0, true},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string target = scratch.file(std::string("unknown-") + c.name);
      RestoreFileList* list = NewList();
      if (c.folder) {
        AddFolder(list, c.id, "/src/ids", target + "/ids");
      } else {
        AddFile(list, c.id, "/src/ids", "kept.txt", target, "kept.txt");
      }
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE FAILED");
      EXPECT_GE(outcome.errors, 1);
      EXPECT_EQ(outcome.files, 0);
      EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing is written";
    }
    for (const int32 id : {first, second}) {
      SCOPED_TRACE("backup " + std::to_string(id));
      const std::string target = scratch.file("known-" + std::to_string(id));
      RestoreFileList* list = NewList();
      AddFile(list, id, "/src/ids", "kept.txt", target, "kept.txt");
      EXPECT_EQ(Restore(list).result, "RESTORE COMPLETE");
      EXPECT_TRUE(SameContent(target + "/kept.txt", "as the first backup had it", scratch));
    }
  });
}

// The files of a folder, each of several blocks in chunks shared with
// the others, are restored whole from blocks fetched ahead into memory:
// no chunk goes through the local chunk cache on the way. Only the blocks
// of each file up to the one its data starts in are read on the restore's
// thread (they hold the metadata); the pipeline writes the others into the
// file itself.
TEST_F(RestoreTest, FilesOfAFolderComeFromBlocksFetchedAheadNotFromTheChunkCache) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      const std::string data = i % 2 == 0 ? blocktest::AsString(blocktest::RandomBytes(700000 + i * 1000, 70 + i))
                                          : blocktest::AsString(blocktest::TextBytes(900000, 70 + i));
      Store(backup, FileVersion("/src/ahead", name, data));
      files.emplace_back(name, data);
    }
    const std::string target = scratch.file("restored/ahead");
    RestoreFileList* list = NewList();
    AddFolder(list, backup, "/src/ahead", target);
    int mostChunkFiles = 0;
    int blocksRead = 0;
    RestoreWatchingTheChunkCache(list, &mostChunkFiles, &blocksRead);
    EXPECT_EQ(manager->last.result, "RESTORE COMPLETE");
    EXPECT_EQ(manager->last.files, 6);
    EXPECT_GE(blocksRead, 6);
    EXPECT_LE(blocksRead, 12);
    EXPECT_EQ(mostChunkFiles, 0);
    for (const auto& [name, data] : files) EXPECT_TRUE(SameContent(target + "/" + name, data, scratch)) << name;
  });
}

// A list of single files, a folder among them and one file named twice,
// comes back whole with every file's blocks fetched ahead into memory in
// the list's order: had a file been queued behind the ones after it, its
// blocks would have been dropped and read again through the reading path,
// and the count of blocks read there would show it.
TEST_F(RestoreTest, FileEntriesOfAListComeFromBlocksFetchedAheadInTheListsOrder) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "g" + std::to_string(i) + ".bin";
      const std::string data = i % 2 == 0 ? blocktest::AsString(blocktest::RandomBytes(600000 + i * 1000, 90 + i))
                                          : blocktest::AsString(blocktest::TextBytes(800000, 90 + i));
      Store(backup, FileVersion("/src/list", name, data));
      files.emplace_back(name, data);
    }
    const std::string inFolder = blocktest::AsString(blocktest::RandomBytes(400000, 99));
    Store(backup, FileVersion("/src/list/sub", "h.bin", inFolder));
    const std::string target = scratch.file("restored/list");
    RestoreFileList* list = NewList();
    AddFile(list, backup, "/src/list", "g0.bin", target, "g0.bin");
    AddFile(list, backup, "/src/list", "g1.bin", target, "g1.bin");
    AddFolder(list, backup, "/src/list/sub", target + "/sub");
    AddFile(list, backup, "/src/list", "g2.bin", target, "g2.bin");
    AddFile(list, backup, "/src/list", "g3.bin", target, "g3.bin");
    AddFile(list, backup, "/src/list", "g2.bin", target, "again.bin");
    AddFile(list, backup, "/src/list", "g4.bin", target, "g4.bin");
    int mostChunkFiles = 0;
    int blocksRead = 0;
    RestoreWatchingTheChunkCache(list, &mostChunkFiles, &blocksRead);
    EXPECT_EQ(manager->last.result, "RESTORE COMPLETE");
    EXPECT_EQ(manager->last.files, 7);
    // Two blocks at most of each of the seven files are read on the
    // restore's thread, the file named twice too: its second entry is
    // queued again at its turn.
    EXPECT_GE(blocksRead, 7);
    EXPECT_LE(blocksRead, 2 * 7);
    EXPECT_EQ(mostChunkFiles, 0);
    for (const auto& [name, data] : files) EXPECT_TRUE(SameContent(target + "/" + name, data, scratch)) << name;
    EXPECT_TRUE(SameContent(target + "/again.bin", files[2].second, scratch));
    EXPECT_TRUE(SameContent(target + "/sub/h.bin", inFolder, scratch));
  });
}

TEST_F(RestoreTest, FolderRestoresItsEntryThenFilesThenSubfolders) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Version folder;
    folder.dir = "/src";
    folder.name = "tree";
    folder.type = kFileTypeDirectory;
    Store(backup, folder);
    const std::string big = blocktest::AsString(blocktest::RandomBytes(250000, 5));
    const struct {
      const char* dir;
      const char* name;
      std::string data;
    } kFiles[] = {{"/src/tree", "a.txt", "alpha"}, {"/src/tree/sub", "b.bin", big}, {"/src/tree/sub/deep", "c", "c"}};
    int64 total = 0;
    for (const auto& f : kFiles) {
      Version v = FileVersion(f.dir, f.name, f.data);
      int64 dataOffset = 0;
      total += static_cast<int64>(StreamOf(v, &dataOffset).size());
      Store(backup, v);
    }
    const std::string target = scratch.file("restored/tree");
    RestoreFileList* list = NewList();
    AddFolder(list, backup, "/src/tree", target);
    {
      std::unique_ptr<RestoreFileList> sized(NewList());
      AddFolder(sized.get(), backup, "/src/tree", target);
      // Data bytes and files, as the folder sizes count them.
      int32 files = 0;
      EXPECT_EQ(manager->GetRestoreSize(sized.get(), &files), 5 + 250000 + 1);
      EXPECT_EQ(files, 3);
    }
    OperationReport midway;
    auto* op = new ReportingRestore(list);
    op->seen = &midway;
    manager->QueueOperation(op, false);
    WaitIdle(*manager);
    const RestoreManager::Outcome& outcome = manager->last;
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_EQ(outcome.files, 4);  // the folder's own entry and three files
    EXPECT_EQ(outcome.filesDone, 3);
    EXPECT_EQ(outcome.filesTotal, 3);
    // While b.bin is read: a.txt is done, the bytes fetched so far are
    // within the bytes to fetch.
    ASSERT_EQ(midway.GetCount(), 1);
    EXPECT_EQ(midway.GetHead()->opType, kOpRestore);
    EXPECT_EQ(midway.GetHead()->filesDone, 1);
    EXPECT_EQ(midway.GetHead()->filesTotal, 3);
    EXPECT_GT(midway.GetHead()->totalProgress, 0);
    EXPECT_LE(midway.GetHead()->totalProgress, midway.GetHead()->maxProgress);
    // At the end the bytes done are the bytes to do.
    EXPECT_EQ(outcome.progress, outcome.progressMax);
    int64 dataOffset = 0;
    EXPECT_EQ(outcome.bytes, total + static_cast<int64>(StreamOf(folder, &dataOffset).size()));
    // The folder's times are its own, although its contents came after it.
    EXPECT_EQ(Stat("%a %Y", target), "750 " + std::to_string(kStoredTime));
    EXPECT_TRUE(SameContent(target + "/a.txt", "alpha", scratch));
    EXPECT_TRUE(SameContent(target + "/sub/b.bin", big, scratch));
    EXPECT_TRUE(SameContent(target + "/sub/deep/c", "c", scratch));
  });
}

// ---- Existing files -------------------------------------------------------------------------------

TEST_F(RestoreTest, ExistingFilesAreKeptOrReplacedOnlyByCompleteData) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Version v = FileVersion("/src", "report.pdf", blocktest::AsString(blocktest::RandomBytes(500000, 21)));
    Store(backup, v);

    // A folder where the file goes cannot be replaced: that file fails,
    // is reported and counted, and the folder stays as it was, with no
    // temporary left beside it.
    {
      testenv::TempDir target;
      ASSERT_EQ(mkdir(target.file("report.pdf").c_str(), 0755), 0);
      testenv::WriteWholeFile(target.file("report.pdf/inside"), "kept");
      vaulttest::ReportCollector reports;
      RestoreFileList* list = NewList();
      AddFile(list, backup, "/src", "report.pdf", target.path(), "report.pdf");
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE COMPLETE WITH ERRORS");
      EXPECT_EQ(outcome.errors, 1);
      EXPECT_EQ(reports.Count("Restore: Failed to restore file: " + target.file("report.pdf")), 1);
      EXPECT_EQ(testenv::ReadWholeFile(target.file("report.pdf/inside")), "kept");
      EXPECT_EQ(Listing(target.path()), std::set<std::string>{"report.pdf"});
    }

    struct Case {
      const char* name;
      int options;
      bool damaged;
      const char* result;
      bool replaced;
    };
    const Case kCases[] = {
        {"overwrite", 0, false, "RESTORE COMPLETE", true},
        {"do not overwrite", kRestoreOptionDoNotOverwrite, false, "RESTORE COMPLETE", false},
        // The damaged block is found before anything replaces the file; the
        // file is counted as failed.
        {"damaged chunk", 0, true, "RESTORE COMPLETE WITH ERRORS", false},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      testenv::TempDir target;
      const std::string path = target.file("report.pdf");
      testenv::WriteWholeFile(path, "the user's own copy");
      if (c.damaged) DamageChunk(1);
      RestoreFileList* list = NewList(c.options);
      AddFile(list, backup, "/src", "report.pdf", target.path(), "report.pdf");
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, c.result);
      EXPECT_EQ(testenv::ReadWholeFile(path) == v.data, c.replaced);
      if (!c.replaced) {
        EXPECT_EQ(testenv::ReadWholeFile(path), "the user's own copy");
      }
      EXPECT_EQ(Listing(target.path()), std::set<std::string>{"report.pdf"});
    }

  });
}

// ---- Hard links -----------------------------------------------------------------------------------

TEST_F(RestoreTest, TwoNamesOfOneFileBecomeHardLinksInEachRestore) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    StoreTwoNamesOfOneFile(backup);
    Version other = FileVersion("/src/links", "other", "another inode");
    other.device = 2049;
    other.inode = 778;
    Store(backup, other);

    for (const char* run : {"one", "two"}) {
      SCOPED_TRACE(run);
      const std::string target = scratch.file(run);
      RestoreFileList* list = NewList();
      AddFolder(list, backup, "/src/links", target);
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
      // The link is not counted as a restored file.
      EXPECT_EQ(outcome.files, 2);
      EXPECT_EQ(Stat("%i", target + "/first"), Stat("%i", target + "/second"));
      EXPECT_EQ(Stat("%h", target + "/first"), "2");
      EXPECT_EQ(Stat("%h", target + "/other"), "1");
      EXPECT_EQ(testenv::ReadWholeFile(target + "/second"), "shared data of one inode");
    }
    // Each restore wrote its own copy.
    EXPECT_NE(Stat("%i", scratch.file("one/first")), Stat("%i", scratch.file("two/first")));
  });
}

TEST_F(RestoreTest, ANameOnAnotherFileSystemGetsACopyOfItsOwn) {
  // Memory-backed /dev/shm is another file system than the test's folders.
  if (Stat("%d", "/dev/shm") == Stat("%d", scratch.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    StoreTwoNamesOfOneFile(backup);
    const std::string elsewhere = "/dev/shm/" + std::string(kVault) + "-" + std::to_string(getpid());
    RestoreFileList* list = NewList();
    AddFile(list, backup, "/src/links", "first", scratch.path(), "first");
    AddFile(list, backup, "/src/links", "second", elsewhere, "second");
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_EQ(outcome.files, 2);
    EXPECT_EQ(testenv::ReadWholeFile(elsewhere + "/second"), "shared data of one inode");
    RunCommand("rm -rf " + ShellQuote(elsewhere));
  });
}

// ---- Missing and refused items --------------------------------------------------------------------

TEST_F(RestoreTest, MissingItemsAreReportedAndCounted) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Version v = FileVersion("/src", "here.txt", "present");
    Store(backup, v);
    vaulttest::ReportCollector reports;
    testenv::TempDir logs;
    TamberLogger logger(TamberLogger::kNeverExpire);
    logger.SetLogDirectory(logs.path().c_str());
    Disk().SetOperationLogger(&logger);
    RestoreFileList* list = NewList();
    AddFile(list, backup, "/src", "gone.txt", scratch.path(), "gone.txt");
    AddFolder(list, backup, "/src/nowhere", scratch.file("nowhere"));
    AddFile(list, backup, "/src", "here.txt", scratch.path(), "here.txt");
    const RestoreManager::Outcome& outcome = Restore(list);
    Disk().SetOperationLogger(nullptr);
    logger.CloseFiles();
    // The history line carries the result and the error count; the run's
    // own log names the file written and the whole restore.
    const std::string history = testenv::ReadWholeFile(logs.file("backuplog.csv"));
    EXPECT_NE(history.find("RESTORE COMPLETE WITH ERRORS"), std::string::npos) << history;
    EXPECT_NE(history.find(",2,RESTORE COMPLETE WITH ERRORS"), std::string::npos) << history;
    const std::string runLog = RunCommand("cat " + ShellQuote(logs.path()) + "/backup-*.csv").output;
    EXPECT_NE(runLog.find(scratch.file("here.txt")), std::string::npos) << runLog;
    EXPECT_NE(runLog.find("Overall restore"), std::string::npos) << runLog;
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE WITH ERRORS");
    EXPECT_EQ(outcome.errors, 2);
    EXPECT_EQ(outcome.files, 1);
    EXPECT_EQ(testenv::ReadWholeFile(scratch.file("here.txt")), "present");
    EXPECT_EQ(reports.Count("Restore: Failed to restore file: /src/gone.txt"), 1);
    EXPECT_EQ(reports.Count("Restore: Failed to restore folder: /src/nowhere"), 1);
  });
}

TEST_F(RestoreTest, NamesThatLeaveTheTargetAreRefused) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    testenv::TempDir outside;
    struct Entry {
      const char* dir;
      const char* name;
      int type;
      std::string linkTarget;
    };
    const Entry kEntries[] = {
        {"/src/t", "..", 0, ""},
        {"/src/t", "a/b", 0, ""},
        {"/src/t", "back\\slash", 0, ""},
        {"/src/t", "xzy", 0, ""},  // becomes "x", NUL, "y" below
        {"/src/t", "ok.txt", 0, ""},
        // A folder name ".." in the database, with a file inside it.
        {"/src/t/..", "escaped.txt", 0, ""},
        // A link in the backup where a folder of the backup follows.
        {"/src/t", "sub", kFileTypeSymbolicLink, outside.path()},
        {"/src/t/sub", "through-link.txt", 0, ""},
    };
    for (const Entry& e : kEntries) {
      Version v;
      v.dir = e.dir;
      v.name = e.name;
      v.type = e.type;
      v.linkTarget = e.linkTarget;
      if (e.type == 0) v.data = std::string("data of ") + e.name;
      Store(backup, v);
    }
    EditDatabase("update files set filename = cast(x'780079' as text) where filename = 'xzy';");

    const std::string target = scratch.file("t");
    // A link placed in the target before the restore leads out as well.
    Version planted = FileVersion("/src/t/planted", "through-planted.txt", "planted");
    Store(backup, planted);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (target + "/planted").c_str()), 0);

    RestoreFileList* list = NewList();
    AddFolder(list, backup, "/src/t", target);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE WITH ERRORS");
    // "..", "a/b", "back\slash", "x<NUL>y", the folder "..", and the files
    // under the two links.
    EXPECT_EQ(outcome.errors, 7);
    EXPECT_EQ(outcome.files, 2);  // ok.txt and the link
    EXPECT_EQ(testenv::ReadWholeFile(target + "/ok.txt"), "data of ok.txt");
    EXPECT_EQ(Listing(outside.path()), std::set<std::string>{});
    EXPECT_EQ(Listing(scratch.path()), std::set<std::string>{"t"});
    EXPECT_EQ(Listing(target), (std::set<std::string>{"ok.txt", "sub", "planted"}));
  });
}

TEST_F(RestoreTest, FoldersOfAVaultWithBackslashPathsComeBackAsFolders) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    // As another platform's client records them: '\' paths, each folder
    // under its parent.
    const struct {
      const char* dir;
      const char* name;
    } kFiles[] = {{"C:\\src\\win", "w.txt"},
                  {"C:\\src\\win\\sub", "f.txt"},
                  {"C:\\src\\win\\..", "escaped.txt"},
                  {"C:\\src\\win\\a/b", "slash.txt"}};
    for (const auto& f : kFiles) {
      Version v = FileVersion(f.dir, f.name, std::string("data of ") + f.name);
      v.withMetadata = false;  // stored by another platform: data only
      Store(backup, v);
    }
    EditDatabase(
        "update directories set parentdirectoryid = (select directoryid from directories where path = "
        "'C:\\src\\win') where path like 'C:\\src\\win\\%';");
    testenv::TempDir outside;
    const std::string target = outside.file("win");
    RestoreFileList* list = NewList();
    AddFolder(list, backup, "C:\\src\\win", target);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE WITH ERRORS");
    EXPECT_EQ(outcome.errors, 2);  // the folders ".." and "a/b"
    EXPECT_EQ(testenv::ReadWholeFile(target + "/w.txt"), "data of w.txt");
    EXPECT_EQ(testenv::ReadWholeFile(target + "/sub/f.txt"), "data of f.txt");
    EXPECT_EQ(Listing(target), (std::set<std::string>{"w.txt", "sub"}));
    EXPECT_EQ(Listing(outside.path()), std::set<std::string>{"win"});
  });
}

TEST_F(RestoreTest, FoldersNestedAHundredDeepAreRefused) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    struct Case {
      int levels;
      const char* result;
    };
    const Case kCases[] = {{99, "RESTORE COMPLETE"}, {100, "RESTORE FAILED"}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.levels);
      const std::string top = "/deep" + std::to_string(c.levels);
      std::string dir = top;
      for (int i = 0; i < c.levels; ++i) dir += "/d";
      Version v = FileVersion(dir, "bottom", "b");
      Store(backup, v);
      vaulttest::ReportCollector reports;
      const std::string target = scratch.file("deep" + std::to_string(c.levels));
      RestoreFileList* list = NewList();
      AddFolder(list, backup, top, target);
      EXPECT_EQ(Restore(list).result, c.result);
      EXPECT_EQ(reports.Count("Restore Failed"), c.levels >= 100 ? 1 : 0);
      std::string local = target;
      for (int i = 0; i < c.levels; ++i) local += "/d";
      EXPECT_EQ(Exists(local + "/bottom"), c.levels < 100);
    }
  });
}

// ---- Cancel and metadata --------------------------------------------------------------------------

TEST_F(RestoreTest, CancelInTheMiddleOfAFileLeavesNothing) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Version v = FileVersion("/src", "big.bin", blocktest::AsString(blocktest::RandomBytes(900000, 8)));
    Store(backup, v);
    vaulttest::ReportCollector reports;
    testenv::TempDir target;
    RestoreFileList* list = NewList();
    AddFile(list, backup, "/src", "big.bin", target.path(), "big.bin");
    manager->QueueOperation(new CancellingRestore(list), false);
    WaitIdle(*manager);
    EXPECT_EQ(manager->last.result, "RESTORE CANCELED");
    EXPECT_EQ(reports.Count("Restore Failed"), 0);
    EXPECT_EQ(Listing(target.path()), std::set<std::string>{});
  });
}

TEST_F(RestoreTest, MetadataTheSystemRefusesIsLeftOutForThatFileAlone) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    for (const char* name : {"bad-meta", "good-meta"}) {
      Version v = FileVersion("/src", name, std::string(150, 'm'));
      if (std::string(name) == "bad-meta") v.rawMetadata = "not a metadata stream of this platform";
      Store(backup, v);
    }
    Version link;
    link.dir = "/src";
    link.name = "later-link";
    link.type = kFileTypeSymbolicLink;
    link.linkTarget = "good-meta";
    Store(backup, link);
    vaulttest::ReportCollector reports;
    testenv::TempDir target;
    RestoreFileList* list = NewList();
    for (const char* name : {"bad-meta", "good-meta", "later-link"}) AddFile(list, backup, "/src", name, target.path(), name);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_EQ(outcome.files, 3);
    EXPECT_EQ(testenv::ReadWholeFile(target.file("bad-meta")), std::string(150, 'm'));
    EXPECT_EQ(testenv::ReadWholeFile(target.file("good-meta")), std::string(150, 'm'));
    EXPECT_EQ(reports.Count("An error was encoutered restoring extended filesystem metadata. Retrying restore "
                            "without metadata for \"" + target.file("bad-meta") + "\""),
              1);
    // The files after it keep theirs: the mode and times, the link as a link.
    EXPECT_NE(Stat("%a", target.file("bad-meta")), "640");
    EXPECT_EQ(Stat("%a %Y", target.file("good-meta")), "640 " + std::to_string(kStoredTime));
    EXPECT_EQ(Stat("%F %N", target.file("later-link")),
              "symbolic link '" + target.file("later-link") + "' -> 'good-meta'");
  });
}

// ---- Long names and stale temporaries -------------------------------------------------------------

TEST_F(RestoreTest, NamesUpToTheFileSystemLimitAreRestored) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    const std::string big = blocktest::AsString(blocktest::RandomBytes(200000, 31));
    struct Case {
      size_t length;
      bool inBlocks;
      int type;
    };
    const Case kCases[] = {{245, false, 0}, {250, true, 0}, {255, false, 0}, {255, true, 0},
                           {254, false, kFileTypeSymbolicLink}, {255, false, kFileTypeDirectory}};
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      std::string name(c.length, static_cast<char>('a' + i));
      Version v;
      v.dir = "/src/long";
      v.name = name;
      v.type = c.type;
      if (c.type == kFileTypeSymbolicLink) v.linkTarget = "elsewhere";
      if (c.type == 0) v.data = c.inBlocks ? big : "short";
      Store(backup, v);
      names.push_back(name);
    }
    Version after = FileVersion("/src/long", "zz-after", "after the long names");
    Store(backup, after);
    names.push_back("zz-after");
    const std::string target = scratch.file("long");
    RestoreFileList* list = NewList();
    AddFolder(list, backup, "/src/long", target);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_EQ(outcome.errors, 0);
    EXPECT_EQ(Listing(target), std::set<std::string>(names.begin(), names.end()));
    EXPECT_TRUE(SameContent(target + "/" + names[1], big, scratch));
    EXPECT_TRUE(SameContent(target + "/" + names[3], big, scratch));
    EXPECT_EQ(testenv::ReadWholeFile(target + "/" + names[2]), "short");
    EXPECT_EQ(testenv::ReadWholeFile(target + "/zz-after"), "after the long names");
  });
}

TEST_F(RestoreTest, StaleTemporariesOfEarlierRestoresAreRemovedAndNothingElse) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Store(backup, FileVersion("/src/t", "file.txt", "restored data"));
    Store(backup, FileVersion("/src/t/sub", "inner.txt", "inner data"));
    const std::string target = scratch.file("t");
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(target + "/sub") + " " + ShellQuote(target + "/untouched")).exitCode,
              0);
    // As a killed restore leaves them: a complete file and a link under
    // our temporary names, in folders this restore writes.
    testenv::WriteWholeFile(target + "/.ovrestore-0123456789ab", "restored data");
    ASSERT_EQ(symlink("file.txt", (target + "/sub/.ovrestore-a1b2c3d4e5f6").c_str()), 0);
    // Not ours, or not in a folder the restore writes: kept.
    const std::vector<std::string> kept = {
        "/.ovrestore-0123456789AB", "/.ovrestore-0123456789a", "/.ovrestore-0123456789abc",
        "/.ovrestore-0123456789ab.txt", "/ovrestore-0123456789ab", "/file.txt.123456",
        "/untouched/.ovrestore-ffffffffffff"};
    for (const std::string& name : kept) testenv::WriteWholeFile(target + name, "the user's");
    ASSERT_EQ(mkdir((target + "/.ovrestore-bbbbbbbbbbbb").c_str(), 0755), 0);

    RestoreFileList* list = NewList();
    AddFolder(list, backup, "/src/t", target);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_FALSE(Exists(target + "/.ovrestore-0123456789ab"));
    EXPECT_FALSE(Exists(target + "/sub/.ovrestore-a1b2c3d4e5f6"));
    for (const std::string& name : kept) EXPECT_EQ(testenv::ReadWholeFile(target + name), "the user's") << name;
    EXPECT_TRUE(Exists(target + "/.ovrestore-bbbbbbbbbbbb"));
    EXPECT_EQ(testenv::ReadWholeFile(target + "/file.txt"), "restored data");
    EXPECT_EQ(testenv::ReadWholeFile(target + "/sub/inner.txt"), "inner data");
  });
}

// ---- Damaged vault databases ----------------------------------------------------------------------

// The statement's file, found by name (every name below is unique).
std::string FileIDOf(const std::string& name) {
  return "(select fileid from files where filename = '" + name + "')";
}
std::string BlocksOf(const std::string& name) {
  return "(select blockid from fileblocks where fileid = " + FileIDOf(name) + ")";
}
std::string DirectoryIDOf(const std::string& path) {
  return "(select directoryid from directories where path = '" + path + "')";
}

// A database edited by one statement, as damage or a hostile store leaves
// it: the entry it touches is one counted error, never a wrong file, and
// every other file comes back byte for byte.
TEST_F(RestoreTest, EachDamagedRecordIsOneErrorAndTheRestIsRestored) {
  ASSERT_TRUE(testenv::HaveTool("sqlite3") && testenv::HaveTool("diff"));
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    struct Stored {
      const char* dir;
      const char* name;
      std::string data;
      bool withMetadata;
    };
    const Stored kTree[] = {
        {"/src/t", "a.txt", "alpha", true},
        {"/src/t", "big.bin", blocktest::AsString(blocktest::RandomBytes(300000, 41)), true},
        {"/src/t", "plain.txt", "gamma", false},
        {"/src/t/sub", "b.txt", "beta", true},
        {"/src/t/sub", "mid.bin", blocktest::AsString(blocktest::RandomBytes(150000, 42)), true},
        {"/src/t/sub/deep", "c.txt", "gamma delta", true},
        {"/src/t/sub/deep", "d.bin", blocktest::AsString(blocktest::RandomBytes(120000, 43)), false},
        {"/src/t/other", "e.txt", "epsilon", true},
    };
    const std::string expected = scratch.file("expected");
    for (const Stored& f : kTree) {
      Version v = FileVersion(f.dir, f.name, f.data);
      v.withMetadata = f.withMetadata;
      Store(backup, v);
      const std::string folder = expected + (std::string(f.dir) + "/").substr(6);
      ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(folder)).exitCode, 0);
      testenv::WriteWholeFile(folder + f.name, f.data);
    }
    const std::string longName(256, 'n');

    struct Case {
      const char* name;
      std::string sql;
      const char* lost;  // the file the damage costs, below the tree; "" for none
    };
    const Case kCases[] = {
        {"negative size", "update files set size = -1 where filename = 'big.bin';", "big.bin"},
        {"size past the blocks", "update files set size = size + 1000 where filename = 'big.bin';", "big.bin"},
        {"size short of the blocks", "update files set size = size - 1000 where filename = 'big.bin';", "big.bin"},
        {"largest size", "update files set size = 9223372036854775807 where filename = 'mid.bin';", "sub/mid.bin"},
        {"inline size too large", "update files set size = size + 5 where filename = 'a.txt';", "a.txt"},
        {"inline bytes too long", "update files set blockdata = 'gamma!' where filename = 'plain.txt';",
         "plain.txt"},
        {"negative data offset", "update files set dataoffset = -4 where filename = 'big.bin';", "big.bin"},
        {"data offset 1", "update files set dataoffset = 1 where filename = 'b.txt';",
         "sub/b.txt"},
        {"data offset past the stream", "update files set dataoffset = size + 1 where filename = 'mid.bin';",
         "sub/mid.bin"},
        {"block run cut short",
         "delete from fileblocks where fileid = " + FileIDOf("big.bin") +
             " and idx = (select max(idx) from fileblocks where fileid = " + FileIDOf("big.bin") + ");",
         "big.bin"},
        {"block past its chunk's end",
         "update blocks set chunkoffset = chunkoffset + 50000000 where blockid in " + BlocksOf("d.bin") + ";",
         "sub/deep/d.bin"},
        {"offset beyond 32 bits",
         "update blocks set chunkoffset = chunkoffset + 4294967296 where blockid in " + BlocksOf("mid.bin") + ";",
         "sub/mid.bin"},
        {"missing chunk", "update blocks set chunkid = 987654 where blockid in " + BlocksOf("d.bin") + ";",
         "sub/deep/d.bin"},
        {"name too long", "update files set filename = '" + longName + "' where filename = 'c.txt';",
         "sub/deep/c.txt"},
        {"folder its own parent",
         "update directories set parentdirectoryid = directoryid where path = '/src/t/sub';", ""},
        {"folders naming each other",
         "update directories set parentdirectoryid = " + DirectoryIDOf("/src/t/sub/deep") +
             " where path = '/src/t/sub';",
         ""},
    };
    const std::string database = static_cast<const char*>(manager->GetLocalBackupDBPath());
    const std::string pristine = scratch.file("pristine.db");
    manager->CloseLocalBackupDB();
    ASSERT_EQ(RunCommand("cp " + ShellQuote(database) + " " + ShellQuote(pristine)).exitCode, 0);
    manager->OpenLocalBackupDB();
    int number = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      manager->CloseLocalBackupDB();
      ASSERT_EQ(RunCommand("rm -f " + ShellQuote(database) + "-wal " + ShellQuote(database) + "-shm && cp " +
                           ShellQuote(pristine) + " " + ShellQuote(database))
                    .exitCode,
                0);
      const testenv::CommandResult edit = RunCommand("sqlite3 " + ShellQuote(database) + " " + ShellQuote(c.sql) + " 2>&1");
      ASSERT_EQ(edit.exitCode, 0) << edit.output;
      ASSERT_EQ(edit.output, "");
      manager->OpenLocalBackupDB();

      const std::string target = scratch.file("case" + std::to_string(++number));
      RestoreFileList* list = NewList();
      AddFolder(list, backup, "/src/t", target);
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE COMPLETE WITH ERRORS");
      EXPECT_EQ(outcome.errors, 1);
      const std::string rest = scratch.file("rest" + std::to_string(number));
      ASSERT_EQ(RunCommand("cp -r " + ShellQuote(expected) + " " + ShellQuote(rest)).exitCode, 0);
      if (c.lost[0] != 0) {
        ASSERT_EQ(std::remove((rest + "/" + c.lost).c_str()), 0) << c.lost;
      }
      const testenv::CommandResult diff = RunCommand("diff -r " + ShellQuote(rest) + " " + ShellQuote(target) + " 2>&1");
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
    }
    manager->CloseLocalBackupDB();
    ASSERT_EQ(RunCommand("rm -f " + ShellQuote(database) + "-wal " + ShellQuote(database) + "-shm && cp " +
                         ShellQuote(pristine) + " " + ShellQuote(database))
                  .exitCode,
              0);
    manager->OpenLocalBackupDB();
  });
}

TEST_F(RestoreTest, FolderSizesOfRecordsOfAnySizeDoNotOverflow) {
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    for (const char* dir : {"/src/s", "/src/s/sub"}) {
      for (const char* name : {"one", "two"}) Store(backup, FileVersion(dir, name, "x"));
    }
    EditDatabase("update files set size = 9223372036854775807, dataoffset = 0 where filename = 'one';"
                 "update files set size = 9223372036854775000, dataoffset = -9223372036854775000 "
                 "where filename = 'two' and directoryid = " + DirectoryIDOf("/src/s") + ";");
    struct Case {
      bool recursive;
      int64 count;
    };
    for (const Case& c : {Case{false, 2}, Case{true, 4}}) {
      int64 count = -1;
      int64 size = -1;
      manager->GetBackupDirectorySize(backup, "/src/s", c.recursive, &count, &size);
      EXPECT_EQ(count, c.count) << c.recursive;
      EXPECT_EQ(size, INT64_MAX) << c.recursive;
    }
    std::unique_ptr<RestoreFileList> list(NewList());
    AddFolder(list.get(), backup, "/src/s", scratch.file("s"));
    AddFile(list.get(), backup, "/src/s/sub", "one", scratch.file("s"), "one");
    int32 files = 0;
    EXPECT_EQ(manager->GetRestoreSize(list.get(), &files), INT64_MAX);
    EXPECT_EQ(files, 5);
  });
}

// ---- Listings -------------------------------------------------------------------------------------

TEST_F(RestoreTest, ListingsShowTheVaultAsOfABackup) {
  advtest::ReportingFailures([&] {
    const int32 first = NewBackup();
    Version kept = FileVersion("/src/docs", "kept.txt", "0123456789");
    Store(first, kept);
    Version dropped = kept;
    dropped.name = "dropped.txt";
    dropped.data = "01234";
    const int64 droppedID = Store(first, dropped);
    Version nested = kept;
    nested.dir = "/src/docs/sub";
    nested.name = "n.txt";
    nested.data = "abc";
    Store(first, nested);
    const int32 second = NewBackup();
    DB().UpdateFileLastBackupIDandCleanupIndex(droppedID, first, kKeepForeverCleanupIndex);

    std::unique_ptr<TamberList<BackupInfo>> backups(manager->GetBackupList());
    std::vector<int32> ids;
    for (BackupInfo* b = backups->GetFirst(); b != nullptr; b = backups->GetNext(b)) ids.push_back(b->backupID);
    backups->RemoveAll(true);
    EXPECT_EQ(ids, (std::vector<int32>{second, first}));

    struct Case {
      int32 backup;
      bool dirs;
      bool files;
      std::vector<std::string> names;
    };
    const Case kCases[] = {
        {first, true, true, {"/src/docs/sub", "dropped.txt", "kept.txt"}},
        {second, true, true, {"/src/docs/sub", "kept.txt"}},
        {second, false, true, {"kept.txt"}},
        {second, true, false, {"/src/docs/sub"}},
    };
    for (const Case& c : kCases) {
      std::unique_ptr<DirectoryList> listing(manager->GetBackupDirectoryListing(c.backup, "/src/docs", c.dirs, c.files));
      std::vector<std::string> names;
      for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) names.push_back(e->path);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names) << c.backup << " " << c.dirs << c.files;
    }
    std::unique_ptr<DirectoryList> unknown(manager->GetBackupDirectoryListing(first, "/no/such", true, true));
    EXPECT_EQ(unknown->GetCount(), 0);

    const struct {
      int32 backup;
      bool recursive;
      int64 count;
      int64 size;
    } kSizes[] = {{first, false, 2, 15}, {first, true, 3, 18}, {second, true, 2, 13}};
    for (const auto& s : kSizes) {
      int64 count = -1;
      int64 size = -1;
      manager->GetBackupDirectorySize(s.backup, "/src/docs", s.recursive, &count, &size);
      EXPECT_EQ(count, s.count) << s.backup << " " << s.recursive;
      EXPECT_EQ(size, s.size) << s.backup << " " << s.recursive;
    }
    int64 count = -1;
    int64 size = -1;
    manager->GetBackupDirectorySize(first, "/no/such", true, &count, &size);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0);
  });
}

}  // namespace

// ---- The round trip -------------------------------------------------------------------------------

namespace roundtrip {

// Runs command in folder; its output, or a note of its failure.
std::string In(const std::string& folder, const std::string& command) {
  // In a subshell: RunCommand gives the whole line an empty input, which
  // must not become the input of the last command of a pipe.
  const testenv::CommandResult r = RunCommand("cd " + ShellQuote(folder) + " && (" + command + ") 2>&1");
  return r.exitCode == 0 ? r.output : "(exit " + std::to_string(r.exitCode) + ") " + r.output;
}

// What the tools say of a tree below its top folder (a job backs up what
// its folder holds, not the folder's own entry): every entry's type, mode, size, link
// count, write time to the nanosecond and link target; the extended
// attributes and the ACLs of every entry that is not a link.
struct TreeView {
  std::string entries;
  std::string attributes;
  std::string acls;
};

TreeView View(const std::string& folder) {
  TreeView view;
  view.entries = In(folder, "find . -mindepth 1 -printf '%p %y %m %s %n %T@ %l\\n' | LC_ALL=C sort");
  const std::string entries = "find . -mindepth 1 ! -type l | LC_ALL=C sort | xargs -d '\\n' ";
  view.attributes = In(folder, entries + "getfattr -d -m '^user\\.' --absolute-names");
  view.acls = In(folder, entries + "getfacl -p");
  return view;
}

}  // namespace roundtrip

TEST_F(RestoreTest, TreeBackedUpByARunComesBackTheSame) {
  for (const char* tool : {"diff", "find", "getfattr", "setfattr", "getfacl", "setfacl", "touch"})
    ASSERT_TRUE(testenv::HaveTool(tool)) << tool;
  advtest::ReportingFailures([&] {
    testenv::TempDir source;
    const std::string tree = source.file("tree");
    auto sh = [&](const std::string& command) {
      const testenv::CommandResult r = RunCommand("cd " + ShellQuote(tree) + " && " + command + " 2>&1");
      ASSERT_EQ(r.exitCode, 0) << command << ": " << r.output;
    };
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    sh("mkdir -p sub/deep emptydir");
    testenv::WriteWholeFile(tree + "/empty", "");
    testenv::WriteWholeFile(tree + "/n99", std::string(99, 'a'));
    testenv::WriteWholeFile(tree + "/n100", std::string(100, 'b'));
    // Several megabytes, several chunks, and a repeated run that is stored once.
    const std::string noise = blocktest::AsString(blocktest::RandomBytes(2 * 1024 * 1024, 42));
    testenv::WriteWholeFile(tree + "/large.bin", noise + std::string(1500000, 'z') + noise);
    testenv::WriteWholeFile(tree + "/sub/deep/file.txt", "deep text\n");
    testenv::WriteWholeFile(tree + "/hard1", "one inode, two names\n");
    sh("ln hard1 sub/hard2 && ln -s sub/deep/file.txt link && ln -s /nonexistent/target dangling");
    sh("chmod 0600 n99 && chmod 0750 sub && chmod 1777 emptydir");
    sh("setfattr -n user.note -v hello n100 && setfattr -n user.empty large.bin && setfattr -n user.dir -v d sub");
    sh("setfacl -m u:nobody:r large.bin && setfacl -m g:nogroup:rw,m::rw n100 && setfacl -d -m u:nobody:rx sub");
    sh("touch -h -d '2001-02-03 04:05:06.123456789' link dangling");
    sh("touch -d '2002-03-04 05:06:07.5' empty n99 n100 large.bin hard1 sub/deep/file.txt");
    sh("touch -d '2003-04-05 06:07:08' sub/deep sub emptydir .");

    auto* job = new BackupJobConfig();
    job->jobName.SetValue("round trip");
    job->backupJobGUID.SetValue("0f1e2d3c4b5a6978");
    job->archiveCleanupConfig.archiveDuration.SetValue(30);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(tree.c_str());
    job->AddDirectory(folder);
    const roundtrip::TreeView before = roundtrip::View(tree);
    manager->QueueBackup(job);
    WaitIdle(*manager);
    std::unique_ptr<TamberList<BackupInfo>> backups(manager->GetBackupList());
    ASSERT_EQ(backups->GetCount(), 1);
    const int32 backup = backups->GetFirst()->backupID;
    backups->EndIteration();
    backups->RemoveAll(true);

    const std::string restored = scratch.file("restored/tree");
    RestoreFileList* list = NewList();
    AddFolder(list, backup, tree, restored);
    const RestoreManager::Outcome& outcome = Restore(list);
    EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
    EXPECT_EQ(outcome.errors, 0);

    const testenv::CommandResult diff =
        RunCommand("diff -r --no-dereference " + ShellQuote(tree) + " " + ShellQuote(restored) + " 2>&1");
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    const roundtrip::TreeView after = roundtrip::View(restored);
    EXPECT_EQ(after.entries, before.entries);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.acls, before.acls);
    // The backup read the tree without changing it.
    EXPECT_EQ(roundtrip::View(tree).entries, before.entries);
    EXPECT_EQ(Stat("%i", restored + "/hard1"), Stat("%i", restored + "/sub/hard2"));

    // Again over the restored tree: folders are kept in place, files, links
    // and hard links replaced, and the tree still reads the same.
    RestoreFileList* again = NewList();
    AddFolder(again, backup, tree, restored);
    EXPECT_EQ(Restore(again).result, "RESTORE COMPLETE");
    EXPECT_EQ(RunCommand("diff -r --no-dereference " + ShellQuote(tree) + " " + ShellQuote(restored)).exitCode, 0);
    const roundtrip::TreeView twice = roundtrip::View(restored);
    EXPECT_EQ(twice.entries, before.entries);
    EXPECT_EQ(twice.attributes, before.attributes);
    EXPECT_EQ(twice.acls, before.acls);
    EXPECT_NE(before.attributes.find("user.note=\"hello\""), std::string::npos) << before.attributes;
    EXPECT_NE(before.acls.find("user:nobody:r"), std::string::npos) << before.acls;
  });
}

// ---- A restore for the account a root service serves --------------------------------------------

// The account the service serves, for the life of the object.
class ServedAccount {
 public:
  explicit ServedAccount(uint32 uid) { SetServedAccount(uid); }
  ~ServedAccount() { SetServedAccount(static_cast<uint32>(-1)); }
};

constexpr uid_t kNobody = 65534;

// Lets every account pass through the folders above path and into path, as
// the folders above a user's home let it: the test's temporary folders are
// root's alone.
void LetOthersPass(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat info;
    const std::string above = path.substr(0, slash);
    if (stat(above.c_str(), &info) == 0) chmod(above.c_str(), (info.st_mode & 07777) | 0111);
  }
  chmod(path.c_str(), 0755);
}

// A root service restoring for the account it serves writes with that
// account's rights only: into a folder of root's it writes nothing, and
// what it writes belongs to the account, whatever owner and set-id bits
// the vault recorded.
TEST_F(RestoreTest, ARestoreForAnotherAccountWritesOnlyWhereThatAccountMayAndAsThatAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  advtest::ReportingFailures([&] {
    const int32 backup = NewBackup();
    Version folder = FileVersion("/src", "owned", "");
    folder.type = kFileTypeDirectory;
    Store(backup, folder);
    Store(backup, FileVersion("/src/owned", "short.txt", "short"));
    const std::string large = blocktest::AsString(blocktest::RandomBytes(700000, 9));
    Store(backup, FileVersion("/src/owned", "large.bin", large));
    // Recorded as root's own, set-user-id.
    Version rootsOwn = FileVersion("/src/owned", "setuid", std::string(200, 'x'));
    port::EntryMetadata m;
    m.hasMode = true;
    m.mode = S_IFREG | 04755;
    m.hasOwner = true;
    m.hasSecurity = true;
    m.uid = 0;
    m.gid = 0;
    port::EncodeMetadata(m, rootsOwn.rawMetadata);
    Store(backup, rootsOwn);

    LetOthersPass(scratch.path());
    const std::string mine = scratch.file("mine");
    const std::string locked = scratch.file("locked");
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ServedAccount served(kNobody);

    // Into root's folder: every entry fails, as a folder and as single files.
    RestoreFileList* refused = NewList();
    AddFolder(refused, backup, "/src/owned", locked + "/restored");
    AddFile(refused, backup, "/src/owned", "large.bin", locked, "large.bin");
    const RestoreManager::Outcome& denied = Restore(refused);
    EXPECT_EQ(denied.result, "RESTORE COMPLETE WITH ERRORS");
    EXPECT_GE(denied.errors, 2);
    EXPECT_EQ(denied.files, 0);
    EXPECT_TRUE(Listing(locked).empty());

    // Into the account's own folder: everything, the account's.
    const std::string target = mine + "/restored";
    RestoreFileList* allowed = NewList();
    AddFolder(allowed, backup, "/src/owned", target);
    const RestoreManager::Outcome& done = Restore(allowed);
    EXPECT_EQ(done.result, "RESTORE COMPLETE");
    EXPECT_EQ(done.errors, 0);
    EXPECT_EQ(Listing(target), (std::set<std::string>{"large.bin", "setuid", "short.txt"}));
    EXPECT_TRUE(SameContent(target + "/large.bin", large, scratch));
    EXPECT_TRUE(SameContent(target + "/short.txt", "short", scratch));
    for (const char* name : {"", "/large.bin", "/short.txt", "/setuid"})
      EXPECT_EQ(Stat("%u:%g", target + name), "65534:65534") << name;
    // A set-user-id file of root's never comes out of the account's restore.
    EXPECT_EQ(Stat("%u", target + "/setuid"), "65534");
  });
}

// A change of mode, owner or extended attributes alone leaves a file's time
// and size as they were; the next backup stores it all the same, for a
// file of many blocks (its data kept as stored), a short file and a folder,
// whether the files are read on the run's thread or on cutting threads.
TEST_F(RestoreTest, AChangeOfModeOwnerOrAttributesAloneReachesTheNextBackup) {
  for (const char* tool : {"diff", "find", "getfattr", "setfattr", "chown", "touch"})
    ASSERT_TRUE(testenv::HaveTool(tool)) << tool;
  advtest::ReportingFailures([&] {
    int round = 0;
    for (const int workers : {0, 3}) {
      SCOPED_TRACE("cutting workers " + std::to_string(workers));
      manager->SetCuttingWorkers(workers);
      testenv::TempDir source;
      const std::string tree = source.file("tree");
      auto sh = [&](const std::string& command) {
        const testenv::CommandResult r = RunCommand("cd " + ShellQuote(tree) + " && " + command + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << command << ": " << r.output;
      };
      ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
      sh("mkdir sub");
      const std::string large = blocktest::AsString(blocktest::RandomBytes(900000, 31 + round));
      testenv::WriteWholeFile(tree + "/large.bin", large);
      testenv::WriteWholeFile(tree + "/short.txt", "short text\n");
      testenv::WriteWholeFile(tree + "/sub/inner.txt", "inner text\n");
      sh("setfattr -n user.note -v before large.bin");
      sh("touch -d '2004-05-06 07:08:09' large.bin short.txt sub/inner.txt sub");

      auto newJob = [&] {
        auto* job = new BackupJobConfig();
        job->jobName.SetValue("metadata");
        job->backupJobGUID.SetValue(workers == 0 ? "1a2b3c4d5e6f7081" : "8a7b6c5d4e3f2019");
        job->archiveCleanupConfig.archiveDuration.SetValue(30);
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.SetValue(tree.c_str());
        job->AddDirectory(folder);
        return job;
      };
      const roundtrip::TreeView before = roundtrip::View(tree);
      manager->QueueBackup(newJob());
      WaitIdle(*manager);
      std::unique_ptr<TamberList<BackupInfo>> backups(manager->GetBackupList());
      ASSERT_GE(backups->GetCount(), 1);
      const int32 first = backups->GetFirst()->backupID;
      const int64 firstStart = backups->GetFirst()->startTime;
      backups->EndIteration();
      backups->RemoveAll(true);
      // The vault tells changes apart from its backups by whole seconds.
      while (std::time(nullptr) <= firstStart) std::this_thread::sleep_for(std::chrono::milliseconds(50));

      sh("chmod 0600 large.bin && setfattr -n user.note -v after large.bin && setfattr -n user.added -v 1 large.bin");
      sh("chmod 0751 short.txt && setfattr -n user.tag -v short short.txt");
      sh("chmod 0700 sub && setfattr -n user.dir -v d sub");
      if (geteuid() == 0) sh("chown 65534:65534 sub/inner.txt");
      const roundtrip::TreeView changed = roundtrip::View(tree);
      ASSERT_NE(changed.entries, before.entries);
      ASSERT_NE(changed.attributes, before.attributes);

      manager->QueueBackup(newJob());
      WaitIdle(*manager);
      backups.reset(manager->GetBackupList());
      const int32 second = backups->GetFirst()->backupID;
      backups->EndIteration();
      backups->RemoveAll(true);
      ASSERT_GT(second, first);
      for (const char* name : {"large.bin", "short.txt"}) {
        ActiveFile version;
        ASSERT_TRUE(DB().GetFileInfoForPathAndFile(second, tree.c_str(), name, &version)) << name;
        EXPECT_EQ(version.addedinbackupid, second) << name;
      }

      const std::string restored = scratch.file("restored-" + std::to_string(round));
      RestoreFileList* list = NewList();
      AddFolder(list, second, tree, restored);
      const RestoreManager::Outcome& outcome = Restore(list);
      EXPECT_EQ(outcome.result, "RESTORE COMPLETE");
      const testenv::CommandResult diff = RunCommand("diff -r " + ShellQuote(tree) + " " + ShellQuote(restored) + " 2>&1");
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
      const roundtrip::TreeView after = roundtrip::View(restored);
      EXPECT_EQ(after.entries, changed.entries);
      EXPECT_EQ(after.attributes, changed.attributes);
      if (geteuid() == 0) {
        EXPECT_EQ(Stat("%u", restored + "/sub/inner.txt"), "65534");
      }

      // The first backup still holds the metadata it read.
      const std::string older = scratch.file("older-" + std::to_string(round));
      RestoreFileList* firstList = NewList();
      AddFolder(firstList, first, tree, older);
      EXPECT_EQ(Restore(firstList).result, "RESTORE COMPLETE");
      EXPECT_EQ(roundtrip::View(older).entries, before.entries);
      EXPECT_EQ(roundtrip::View(older).attributes, before.attributes);
      EXPECT_TRUE(SameContent(older + "/large.bin", large, scratch));
      ++round;
    }
  });
}
