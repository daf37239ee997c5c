// Backup runs and searches of a vault on a real 2.0 disk in the local object
// store, driven through the manager's queue over real folders: blocks,
// inline streams and de-duplication, what a second run stores, new, changed
// and missing versions, failed files, cancel and upload failures rolling the
// backup back, retention, another job's files, folders the walk could not
// read, the search alone, and the database copy of each run. The vault
// database is read with the sqlite3 tool and the run's result from the
// backup log.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/BlockBackupManager.h"
#include "backup/jobs/BackupJobEvents.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "backup/tests/support/BlockTestData.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/BackupJobConfig.h"
#include "config/TamberLogger.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/formats/OrvaneS3.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/port/PlatformHooks.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using chunktest::SqliteRows;
using chunktest::ManagerDatabaseRows;
using testenv::ShellQuote;

constexpr char kRunVault[] = "5f1c2b7e-93a4-4d06-b8e1-7a2c9d3e6f10";
constexpr char kJobGUID[] = "a1b2c3d4e5f60718";
constexpr uid_t kNobody = 65534;

// The 2.0 disk on the store's S3 API, with a seam on chunk uploads: a gate
// that holds them and a number of uploads to refuse. A refusal is final
// (the upload is not tried again), as a store that rejects the object.
class SeamAdvS3 : public OrvaneS3<OrvaneAdv>, public chunktest::UploadGate {
 public:
  bool WriteChunkFile(const char* vault, int64 chunkIndex, int64 size, OrvaneWriteCallback getData, void* context,
                      int logID, unsigned char* outMD5) override {
    if (PassUpload()) OV_THROW(xFileTooLarge, "Chunk upload refused by the test");
    return OrvaneS3<OrvaneAdv>::WriteChunkFile(vault, chunkIndex, size, getData, context, logID, outMD5);
  }
};

// The configuration and the seam disk of one installation, as the bucket
// manager sets them up for a vault.
class RunClient {
 public:
  explicit RunClient(advtest::AdvSite& site) : logger(TamberLogger::kNeverExpire) {
    global.cacheDirectory.SetValue(CStr((cacheRoot.path() + "/").c_str()));
    global.configGUID.SetValue(advtest::kMachineKey);
    global.computerName.SetValue("test computer");
    config.SetOwner(&global);
    config.bucketName.SetValue(site.bucketName().c_str());
    config.cacheCheckInterval.SetValue(-1);
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("local store", site.accessKey().c_str(), site.secretKey().c_str()));
    config.accessKey.SetValue(site.accessKey().c_str());
    config.accountType.SetValue(kBucketAccountOwnS3);
    global.useSSL.SetValue(false);
    disk.GetStorage().SetEndpointHost(site.env().S3Host().c_str());
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
    logger.SetLogDirectory((logRoot.path() + "/").c_str());
    disk.SetOperationLogger(&logger);
  }
  ~RunClient() {
    disk.SetOperationLogger(nullptr);
    disk.Shutdown();
  }

  GlobalConfig global;
  BucketConfig config;
  testenv::TempDir cacheRoot;
  testenv::TempDir logRoot;
  TamberLogger logger;
  SeamAdvS3 disk;
};

// A manager whose runs may read the file system as another user (the
// worker thread's file-system identity only), as the service reads a
// user's folders it has no right to.
class RunManager : public BlockBackupManager {
 public:
  RunManager() { uploadConfirmDelayMs = objectstore::kListingWaitMs; }
  ~RunManager() override { Shutdown(); }

  std::atomic<uid_t> walkAs{0};
  // Free bytes the cache folder reports; -1: the real value.
  std::atomic<int64> freeSpace{-1};
  // The ids the last run showed before its search (as the pending list and
  // the first poll of a run show it) and on its upload entry.
  std::atomic<int> firstRunID{-1};
  std::atomic<int> uploadRunID{-1};

 protected:
  int64 GetCacheFreeSpace() override {
    const int64 forced = freeSpace.load();
    return forced >= 0 ? forced : BlockBackupManager::GetCacheFreeSpace();
  }
  void ExecuteBackup(BackupOperationRunBackup* op) override {
    firstRunID = op->GetOperationID();
    uploadRunID = op->GetUploadOperationID();
    const uid_t as = walkAs.load();
    if (as != 0) setfsuid(as);
    BlockBackupManager::ExecuteBackup(op);
    if (as != 0) setfsuid(0);
  }
};

// Takes the result of a search alone.
class SearchReceiver : public BackupJobEvents {
 public:
  void backupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int bucket, int job,
                      int32 notify) override {
    this->found.reset(found);
    this->deleted.reset(deleted);
    bucketID = bucket;
    jobID = job;
    notifyValue = notify;
    ++calls;
  }
  std::unique_ptr<BackupThreadSearchData> found;
  std::unique_ptr<DeletedFileList> deleted;
  int bucketID = -1;
  int jobID = -1;
  int32 notifyValue = -1;
  int calls = 0;
};

void WaitRunIdle(BlockBackupManager& manager) {
  while (!manager.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void WriteFile(const std::string& path, const std::string& data) { testenv::WriteWholeFile(path, data); }

void SetMTime(const std::string& path, int64 seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

class BlockRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(advtest::OpenSite(site));
    client = std::make_unique<RunClient>(*site);
    manager = std::make_unique<RunManager>();
    advtest::ReportingFailures([&] {
      manager->OpenBackup(&client->disk, kRunVault, BlockBackupManager::kOpenCreate);
      WaitRunIdle(*manager);
    });
    root = tree.path();
  }
  void TearDown() override {
    manager.reset();
    client.reset();
    site.reset();
  }

  // A job over folders (the tree when none is given).
  BackupJobConfig* NewJob(std::vector<std::string> folders = {}, const char* guid = kJobGUID) {
    if (folders.empty()) folders.push_back(root);
    auto* job = new BackupJobConfig();
    job->jobName.SetValue("docs");
    job->backupJobGUID.SetValue(guid);
    job->archiveCleanupConfig.archiveDuration.SetValue(30);
    for (const std::string& folder : folders) {
      auto* directory = new BackupDirectoryConfig();
      directory->directoryName.SetValue(folder.c_str());
      job->AddDirectory(directory);
    }
    return job;
  }

  // Runs job through the queue; the run's result as the backup log has it.
  std::string Run(BackupJobConfig* job = nullptr) {
    manager->QueueBackup(job != nullptr ? job : NewJob());
    WaitRunIdle(*manager);
    return LastResult();
  }

  // The result field of the backup log's last line.
  std::string LastResult() { return chunktest::LastBackupLogResult(client->logRoot.path()); }

  // Rows of a query over the vault database (closed around the query, as
  // the manager holds it exclusively).
  std::vector<std::string> Rows(const std::string& sql) { return ManagerDatabaseRows(*manager, sql); }
  std::string Row(const std::string& sql) {
    std::vector<std::string> rows = Rows(sql);
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }

  // "<addedinbackupid>|<lastbackupid>" of every version of the file, oldest
  // first.
  std::vector<std::string> Versions(const std::string& directory, const std::string& name) {
    return Rows("select f.addedinbackupid || '|' || f.lastbackupid from files f join directories d on "
                "f.directoryid = d.directoryid where d.path = '" + directory + "' and f.filename = '" + name +
                "' order by f.fileid;");
  }
  std::vector<std::string> Versions(const std::string& name) { return Versions(root, name); }

  std::set<int32> CopyIndexes() {
    std::unique_ptr<BackupDatabaseInfoList> copies(client->disk.GetBackupDatabases(kRunVault));
    std::set<int32> indexes;
    for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c)) indexes.insert(c->backupID);
    return indexes;
  }

  std::string Path(const std::string& name) { return root + "/" + name; }

  std::unique_ptr<advtest::AdvSite> site;
  std::unique_ptr<RunClient> client;
  std::unique_ptr<RunManager> manager;
  testenv::TempDir tree;
  std::string root;
};

// ---- Blocks, inline streams, de-duplication, database copy --------------------------------------

TEST_F(BlockRunTest, StoresBlocksInlineStreamsAndUploadsTheDatabaseCopy) {
  ASSERT_TRUE(testenv::HaveTool("sqlite3"));
  WriteFile(Path("empty.txt"), "");
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Row("select backupid, state from backups;"), "1|1");
  EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, 1}));
  EXPECT_EQ(manager->GetNewestDatabaseIndex(), 1);
  EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);

  // An empty file's stream is its header and metadata, kept in its row.
  const int streamOverhead = std::stoi(Row("select length(cast(blockdata as blob)) from files where filename = "
                                           "'empty.txt';"));
  ASSERT_GT(streamOverhead, 2);
  ASSERT_LT(streamOverhead, 99);
  EXPECT_EQ(Row("select size, dataoffset from files where filename = 'empty.txt';"),
            std::to_string(streamOverhead) + "|" + std::to_string(streamOverhead));

  // Streams of 99 and 100 bytes (same metadata shape as the empty file).
  const std::string content100 = RandomText(100, 7);
  WriteFile(Path("stream99.txt"), std::string(99 - streamOverhead, 'a'));
  WriteFile(Path("stream100.txt"), std::string(100 - streamOverhead, 'b'));
  WriteFile(Path("data99.txt"), RandomText(99, 3));
  WriteFile(Path("data100.txt"), content100);
  WriteFile(Path("same100.txt"), content100);
  SetMTime(Path("data100.txt"), 1500000000);
  SetMTime(Path("same100.txt"), 1600000000);
  ASSERT_EQ(Run(), "COMPLETE");

  struct Case {
    const char* name;
    bool inlined;
    int blocks;
  };
  const Case kCases[] = {
      {"stream99.txt", true, 0},
      {"stream100.txt", false, 1},
      // Short data stays in one block with its metadata.
      {"data99.txt", false, 1},
      // 100 bytes of data make a block of their own behind the metadata's.
      {"data100.txt", false, 2},
      {"same100.txt", false, 2},
  };
  for (const Case& c : kCases) {
    const std::string file = std::string("(select fileid from files where filename = '") + c.name + "')";
    EXPECT_EQ(Row("select blockdata is not null from files where fileid = " + file + ";"), c.inlined ? "1" : "0")
        << c.name;
    EXPECT_EQ(Row("select count(*) from fileblocks where fileid = " + file + ";"), std::to_string(c.blocks)) << c.name;
  }
  // The same 100 bytes are one block, shared by both files.
  EXPECT_EQ(Row("select count(distinct blockid) from fileblocks where idx = 1 and fileid in (select fileid from files "
                "where filename in ('data100.txt', 'same100.txt'));"),
            "1");
  EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, 1, 2}));

  // The copy of run 2 in the vault is the database the run completed.
  testenv::TempDir tools;
  std::string copy;
  client->disk.ReadBackupDatabase(
      kRunVault, 2, false,
      [](const char* bytes, int length, void* context) {
        static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
      },
      &copy, 0);
  testenv::WriteWholeFile(tools.file("copy.gz"), copy);
  ASSERT_EQ(testenv::RunCommand("gzip -d " + ShellQuote(tools.file("copy.gz")) + " 2>&1").exitCode, 0);
  EXPECT_EQ(SqliteRows(tools.file("copy"), "select backupid || '|' || state from backups order by backupid;"),
            (std::vector<std::string>{"1|1", "2|1"}));
  EXPECT_EQ(SqliteRows(tools.file("copy"), "select count(*) from files where filename = 'same100.txt';"),
            std::vector<std::string>{"1"});
}

// ---- What later runs store ------------------------------------------------------------------------

TEST_F(BlockRunTest, LaterRunsStoreOnlyNewAndChangedFilesAndRetireMissingOnes) {
  WriteFile(Path("keep.txt"), "unchanged content");
  WriteFile(Path("edit.txt"), "first content");
  WriteFile(Path("gone.txt"), "to be deleted");
  WriteFile(Path("Report.txt"), "case");
  WriteFile(Path("resized.txt"), "0123456789");
  ::mkdir(Path("sub").c_str(), 0755);
  WriteFile(Path("sub/inner.txt"), "inner");
  SetMTime(Path("resized.txt"), 1400000000);
  ASSERT_EQ(Run(), "COMPLETE");
  const std::string filesAfterFirst = Row("select count(*) from files;");

  // Nothing changed: a new backup row, no new version.
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Row("select count(*) from files;"), filesAfterFirst);
  EXPECT_EQ(Row("select count(*) from files where addedinbackupid = 2;"), "0");
  EXPECT_EQ(Row("select count(*) from files where lastbackupid <> 2000000000;"), "0");

  WriteFile(Path("edit.txt"), "second content, longer");
  SetMTime(Path("edit.txt"), 1700000000);
  WriteFile(Path("new.txt"), "new");
  ::unlink(Path("gone.txt").c_str());
  ::rename(Path("Report.txt").c_str(), Path("report.txt").c_str());
  // Another size, the same modification time.
  WriteFile(Path("resized.txt"), "01234567890123");
  SetMTime(Path("resized.txt"), 1400000000);
  ASSERT_EQ(Run(), "COMPLETE");

  struct Case {
    const char* name;
    std::vector<std::string> versions;  // added|last, oldest first
  };
  const Case kCases[] = {
      {"keep.txt", {"1|2000000000"}},
      {"edit.txt", {"1|2", "3|2000000000"}},
      {"gone.txt", {"1|2"}},
      {"new.txt", {"3|2000000000"}},
      // Names compare byte for byte: another case is another file.
      {"Report.txt", {"1|2"}},
      {"report.txt", {"3|2000000000"}},
      {"resized.txt", {"1|2", "3|2000000000"}},
      {"sub", {"1|2000000000"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Versions(c.name), c.versions) << c.name;
  EXPECT_EQ(Versions(root + "/sub", "inner.txt"), std::vector<std::string>{"1|2000000000"});
  // Retired versions keep their data until the retention runs out.
  EXPECT_EQ(Row("select count(*) from files f where lastbackupid = 2 and cleanupindex >= 2000000000;"), "0");
}

TEST_F(BlockRunTest, LinksAreStoredAsLinksWhateverTheyPointAt) {
  ::mkdir(Path("folder").c_str(), 0755);
  WriteFile(Path("file.txt"), "file");
  ASSERT_EQ(::symlink("folder", Path("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("file.txt", Path("to-file").c_str()), 0);
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Rows("select filename || '|' || type || '|' || (size = dataoffset) from files order by filename;"),
            (std::vector<std::string>{"file.txt|0|0", "folder|1|1", "to-file|4|1", "to-folder|4|1"}));
  // Unchanged links are recognised by the next search.
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Row("select count(*) from files;"), "4");
}

TEST_F(BlockRunTest, AlwaysBackupStoresEveryFileAgain) {
  WriteFile(Path("a.txt"), "a");
  WriteFile(Path("b.txt"), "b");
  ASSERT_EQ(Run(), "COMPLETE");
  BackupJobConfig* job = NewJob();
  job->backupDirectories.GetFirst()->alwaysBackup.SetValue(true);
  ASSERT_EQ(Run(job), "COMPLETE");
  EXPECT_EQ(Versions("a.txt"), (std::vector<std::string>{"1|1", "2|2000000000"}));
  EXPECT_EQ(Versions("b.txt"), (std::vector<std::string>{"1|1", "2|2000000000"}));
}

TEST_F(BlockRunTest, ABlockInUseAgainGetsItsCleanupIndexBackAndIsNotStoredTwice) {
  const std::string content = RandomText(5000, 11);
  WriteFile(Path("first.bin"), content);
  ASSERT_EQ(Run(), "COMPLETE");
  const std::string dataBlock = Row("select blockid from fileblocks where idx = 1 and fileid = (select fileid from "
                                    "files where filename = 'first.bin');");
  ::unlink(Path("first.bin").c_str());
  ASSERT_EQ(Run(), "COMPLETE");
  // Retired with its only version: the block now expires with it.
  EXPECT_NE(Row("select cleanupindex from blocks where blockid = " + dataBlock + ";"), "2000000000");
  const std::string blocksBefore = Row("select count(*) from blocks;");

  WriteFile(Path("second.bin"), content);
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Row("select blockid from fileblocks where idx = 1 and fileid = (select fileid from files where filename "
                "= 'second.bin');"),
            dataBlock);
  EXPECT_EQ(Row("select cleanupindex from blocks where blockid = " + dataBlock + ";"), "2000000000");
  // Only the new file's metadata block is new.
  EXPECT_EQ(std::stoi(Row("select count(*) from blocks;")), std::stoi(blocksBefore) + 1);
}

// Files read and cut on several threads store what the one-thread way
// stores: the same file, block, chunk and directory rows, ids and order
// included, over a first run and a second that meets changed files, blocks
// of the vault and blocks repeated within the run (some still being
// encoded when they come again), streams either side of the inline limit
// and extensions with boundary parameters of their own.
TEST_F(BlockRunTest, CuttingOnWorkersStoresWhatTheOneThreadWayStores) {
  ASSERT_TRUE(testenv::HaveTool("sqlite3"));
  std::mt19937 sizes(42);
  const char* kExtensions[] = {".bin", ".txt", ".jpg", ".zip", ""};
  ASSERT_EQ(::mkdir(Path("deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("deep/er").c_str(), 0755), 0);
  std::vector<std::string> randomFiles;
  for (int i = 0; i < 40; ++i) {
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "deep/" : "deep/er/";
    const std::string name = folder + "file" + std::to_string(i) + kExtensions[i % 5];
    const size_t n = i % 7 == 0 ? sizes() % 200 : sizes() % (3 << 20);
    if (i % 4 == 1) {
      const blocktest::Bytes text = blocktest::TextBytes(n, static_cast<unsigned>(i));
      WriteFile(Path(name), std::string(text.begin(), text.end()));
    } else {
      WriteFile(Path(name), RandomText(n, static_cast<unsigned>(i)));
      randomFiles.push_back(name);
    }
  }
  WriteFile(Path("empty.txt"), "");
  WriteFile(Path("edge99.bin"), RandomText(99, 99));
  WriteFile(Path("edge100.bin"), RandomText(100, 100));
  // Copies and a file made of two others: blocks met again in the run.
  const std::string big = RandomText(5 << 20, 500);
  WriteFile(Path("big.bin"), big);
  WriteFile(Path("deep/er/zz copy of big.bin"), big);
  WriteFile(Path("joined.bin"), testenv::ReadWholeFile(Path(randomFiles[3])) + big);

  // Reading a file can move its access time, which the stored metadata
  // holds: one read first, so both ways see the same.
  const auto readEverything = [&] {
    ASSERT_EQ(testenv::RunCommand("find " + ShellQuote(root) + " -type f -exec cat {} + > /dev/null").exitCode, 0);
  };
  readEverything();

  auto parallel = std::make_unique<RunManager>();
  advtest::ReportingFailures([&] {
    parallel->OpenBackup(&client->disk, "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d", BlockBackupManager::kOpenCreate);
    WaitRunIdle(*parallel);
  });
  manager->SetCuttingWorkers(0);
  parallel->SetCuttingWorkers(4);
  const auto runBoth = [&] {
    ASSERT_EQ(Run(), "COMPLETE");
    parallel->QueueBackup(NewJob());
    WaitRunIdle(*parallel);
    ASSERT_EQ(LastResult(), "COMPLETE");
  };
  // A cleanup index counts weeks from the vault's own random offset, so two
  // vaults agree on the markers of current and kept rows, not on weeks.
  const char* kQueries[] = {
      "select fileid, directoryid, filename, size, dataoffset, hex(blockdata), hex(metadata), addedinbackupid, "
      "lastbackupid, case when cleanupindex >= 1999999999 then cleanupindex else -1 end from files "
      "order by fileid;",
      "select fileid, idx, blockid from fileblocks order by fileid, idx;",
      "select blockid, hash1, hash2, case when cleanupindex >= 1999999999 then cleanupindex else -1 end, size, "
      "chunkid, chunkoffset from blocks order by blockid;",
      "select chunkid, totalsize from chunks order by chunkid;",
      "select * from directories order by directoryid;",
  };
  const auto expectSameRows = [&](const char* step) {
    for (const char* sql : kQueries) {
      const std::vector<std::string> one = Rows(sql);
      EXPECT_EQ(ManagerDatabaseRows(*parallel, sql), one) << step << ": " << sql;
      EXPECT_FALSE(one.empty()) << sql;
    }
  };
  ASSERT_NO_FATAL_FAILURE(runBoth());
  expectSameRows("first run");
  EXPECT_GE(std::stoi(Row("select count(*) from chunks;")), 4);

  // Second run: some files changed in the middle, one gone, new ones that
  // repeat blocks of the vault.
  for (size_t i = 0; i < randomFiles.size(); i += 5) {
    std::string data = testenv::ReadWholeFile(Path(randomFiles[i]));
    data.insert(data.size() / 2, "a change in the middle");
    WriteFile(Path(randomFiles[i]), data);
  }
  ::unlink(Path(randomFiles[1]).c_str());
  WriteFile(Path("deep/again.bin"), big + RandomText(300000, 77));
  readEverything();
  ASSERT_NO_FATAL_FAILURE(runBoth());
  expectSameRows("second run");
  // Blocks of the vault were used again rather than stored twice.
  EXPECT_EQ(Row("select count(*) from (select hash1, hash2 from blocks group by hash1, hash2 having count(*) > 1);"),
            "0");
  parallel.reset();
}

TEST_F(BlockRunTest, KeepingVersionsForeverGivesTheLastCleanupIndex) {
  WriteFile(Path("a.txt"), "a");
  BackupJobConfig* job = NewJob();
  job->archiveCleanupConfig.archiveDuration.SetValue(-1);
  ASSERT_EQ(Run(job), "COMPLETE");
  ::unlink(Path("a.txt").c_str());
  job = NewJob();
  job->archiveCleanupConfig.archiveDuration.SetValue(-1);
  ASSERT_EQ(Run(job), "COMPLETE");
  EXPECT_EQ(Rows("select cleanupindex from backups order by backupid;"),
            (std::vector<std::string>{"1999999999", "1999999999"}));
  EXPECT_EQ(Row("select lastbackupid || '|' || cleanupindex from files where filename = 'a.txt';"), "1|1999999999");
}

TEST_F(BlockRunTest, TooLittleRoomForTheDatabaseFailsBeforeAnyBackupRow) {
  WriteFile(Path("a.txt"), "a");
  ASSERT_EQ(Run(), "COMPLETE");
  WriteFile(Path("b.txt"), "b");
  manager->freeSpace = 50 << 20;
  EXPECT_EQ(Run(), "FAILED");
  EXPECT_EQ(Rows("select backupid from backups;"), std::vector<std::string>{"1"});
  EXPECT_EQ(Versions("b.txt"), std::vector<std::string>{});
  // Enough again: the run goes on as if nothing had happened.
  manager->freeSpace = -1;
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("b.txt"), std::vector<std::string>{"2|2000000000"});
}

// ---- Shared folders --------------------------------------------------------------------------------

TEST_F(BlockRunTest, AnotherJobsFilesInASharedFolderAreNeverMissing) {
  WriteFile(Path("mine.txt"), "job a");
  WriteFile(Path("theirs.txt"), "job b");
  BackupJobConfig* other = NewJob({}, "b0b0b0b0b0b0b0b0");
  other->backupDirectories.GetFirst()->excludeFiles.SetValue([] {
    TamberStringArray names(1, 100);
    names.Add("mine.txt");
    return names;
  }());
  ASSERT_EQ(Run(other), "COMPLETE");
  BackupJobConfig* mine = NewJob();
  mine->backupDirectories.GetFirst()->excludeFiles.SetValue([] {
    TamberStringArray names(1, 100);
    names.Add("theirs.txt");
    return names;
  }());
  ASSERT_EQ(Run(mine), "COMPLETE");
  EXPECT_EQ(Versions("theirs.txt"), std::vector<std::string>{"1|2000000000"});
  EXPECT_EQ(Versions("mine.txt"), std::vector<std::string>{"2|2000000000"});
}

TEST_F(BlockRunTest, TheProgramsOwnDrivesAreNotWalked) {
  WriteFile(Path("a.txt"), "a");
  ::mkdir(Path("drive").c_str(), 0755);
  WriteFile(Path("drive/remote.txt"), "a file of an online disk");
  // Another online disk of this installation, mounted inside the folder.
  auto* mounted = new BucketConfig();
  mounted->networkDrive.SetMountPoint(GetPlatformId(), (Path("drive") + "/").c_str());
  client->global.buckets.Append(mounted);
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("a.txt"), std::vector<std::string>{"1|2000000000"});
  EXPECT_EQ(Versions("drive"), std::vector<std::string>{});
  EXPECT_EQ(Versions(Path("drive"), "remote.txt"), std::vector<std::string>{});
}

// ---- Failures ---------------------------------------------------------------------------------------

// Opens the folders a run as nobody walks and writes: the cache folder and
// its files, the log folder, the tree. Closed again when it goes.
class OpenToNobody {
 public:
  OpenToNobody(BlockRunTest* test, RunClient& client, const std::string& tree) : client_(client) {
    chmod(testenv::TestRoot().c_str(), 0755);
    for (const std::string& dir : {client.cacheRoot.path(), client.logRoot.path()}) {
      chmod(dir.c_str(), 0777);
      testenv::RunCommand("chmod -R a+rwX " + ShellQuote(dir));  // X: the cache's folders are 0700
    }
    chmod(tree.c_str(), 0755);
    (void)test;
  }
  ~OpenToNobody() { chmod(testenv::TestRoot().c_str(), 0700); }

 private:
  RunClient& client_;
};

TEST_F(BlockRunTest, FailedFilesKeepTheirOldVersionAndUnreadableFoldersStayCurrent) {
  ASSERT_EQ(geteuid(), 0u) << "the test reads as nobody";
  WriteFile(Path("ok.txt"), "fine");
  WriteFile(Path("locked.txt"), "first");
  ::mkdir(Path("closed").c_str(), 0755);
  WriteFile(Path("closed/inside.txt"), "inside");
  ASSERT_EQ(Run(), "COMPLETE");

  WriteFile(Path("locked.txt"), "second version");
  SetMTime(Path("locked.txt"), 1700000000);
  WriteFile(Path("newlocked.txt"), "never readable");
  WriteFile(Path("ok.txt"), "fine again");
  SetMTime(Path("ok.txt"), 1700000000);
  chmod(Path("locked.txt").c_str(), 0);
  chmod(Path("newlocked.txt").c_str(), 0);
  chmod(Path("closed").c_str(), 0);
  std::string result;
  {
    OpenToNobody open(this, *client, root);
    manager->walkAs = kNobody;
    result = Run();
    manager->walkAs = 0;
  }
  chmod(Path("closed").c_str(), 0755);
  EXPECT_EQ(result, "COMPLETE WITH ERRORS");
  EXPECT_EQ(Row("select state from backups where backupid = 2;"), "1");
  // The changed file that could not be read keeps its version current, the
  // new one leaves none; the readable one is stored.
  EXPECT_EQ(Versions("locked.txt"), std::vector<std::string>{"1|2000000000"});
  EXPECT_EQ(Versions("newlocked.txt"), std::vector<std::string>{});
  EXPECT_EQ(Versions("ok.txt"), (std::vector<std::string>{"1|1", "2|2000000000"}));
  // What the walk could not list is not gone.
  EXPECT_EQ(Versions("closed"), std::vector<std::string>{"1|2000000000"});
  EXPECT_EQ(Versions(root + "/closed", "inside.txt"), std::vector<std::string>{"1|2000000000"});
}

// A root service backs up for the account it serves (the served account)
// only what that account may read, on the run's thread and on cutting
// threads alike, while its own cache and logs stay closed to the account:
// what the account may not read is reported and not stored, what it may is
// stored as usual.
TEST_F(BlockRunTest, ABackupForAnotherAccountStoresOnlyWhatThatAccountMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  struct ServedNobody {
    ServedNobody() {
      SetServedAccount(kNobody);
      chmod(testenv::TestRoot().c_str(), 0711);
    }
    ~ServedNobody() {
      SetServedAccount(static_cast<uint32>(-1));
      chmod(testenv::TestRoot().c_str(), 0700);
    }
  };
  for (const int workers : {0, 3}) {
    SCOPED_TRACE("cutting workers " + std::to_string(workers));
    const std::string folder = Path("w" + std::to_string(workers));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    WriteFile(folder + "/mine.txt", RandomText(200000, 11));
    ASSERT_EQ(::chown((folder + "/mine.txt").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod((folder + "/mine.txt").c_str(), 0600), 0);
    WriteFile(folder + "/public.txt", "anyone may read this");
    ASSERT_EQ(::chmod((folder + "/public.txt").c_str(), 0644), 0);
    WriteFile(folder + "/secret.txt", "root's alone");
    ASSERT_EQ(::chmod((folder + "/secret.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder + "/locked").c_str(), 0700), 0);
    WriteFile(folder + "/locked/inside.txt", "root's alone too");
    manager->SetCuttingWorkers(workers);
    std::string result;
    {
      ServedNobody served;
      result = Run(NewJob({folder}, workers == 0 ? "c0ffee0000000000" : "c0ffee0000000003"));
    }
    EXPECT_EQ(result, "COMPLETE WITH ERRORS");
    EXPECT_EQ(Versions(folder, "mine.txt").size(), 1u);
    EXPECT_EQ(Versions(folder, "public.txt").size(), 1u);
    EXPECT_EQ(Versions(folder, "secret.txt"), std::vector<std::string>{});
    EXPECT_EQ(Versions(folder, "locked"), std::vector<std::string>{});
    EXPECT_EQ(Versions(folder + "/locked", "inside.txt"), std::vector<std::string>{});
    // The vault's own files stay root's and private to it.
    EXPECT_EQ(testenv::RunCommand("find " + ShellQuote(client->cacheRoot.path()) + " " +
                                  ShellQuote(client->logRoot.path()) + " ! -uid 0")
                  .output,
              "");
  }
}

TEST_F(BlockRunTest, CancelRollsTheBackupBackAndReportsProgressUntilThen) {
  WriteFile(Path("big.bin"), RandomText(6 << 20, 5));
  WriteFile(Path("small.txt"), "small");
  client->disk.SetGate(false);
  manager->QueueBackup(NewJob());
  client->disk.WaitForWriteCalls(1);
  {
    OperationReport report;
    manager->GetActiveOperationReport(report);
    ASSERT_GE(report.GetCount(), 1);
    OperationReportEntry* entry = report.GetHead();
    EXPECT_EQ(entry->opType, kOpBlockBackup);
    EXPECT_EQ(std::string(entry->path), "(docs)");
    EXPECT_EQ(entry->maxProgress, (6 << 20) + 5);
    EXPECT_EQ(entry->filesTotal, 2);
    EXPECT_LE(entry->totalProgress, entry->maxProgress);
    // Nothing is uploaded yet: bytes read and waiting do not count as done.
    EXPECT_LT(entry->totalProgress, 1 << 20);
  }
  manager->CancelActiveOperation();
  client->disk.SetGate(true);
  WaitRunIdle(*manager);
  EXPECT_EQ(LastResult(), "CANCELED");
  EXPECT_EQ(Row("select backupid, state from backups;"), "1|2");
  EXPECT_EQ(Row("select count(*) from files where addedinbackupid = 1 and lastbackupid <> 0;"), "0");
  EXPECT_EQ(CopyIndexes(), std::set<int32>{0});

  // The next run stores everything.
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("big.bin"), std::vector<std::string>{"2|2000000000"});
}

// The bytes this process has read so far through read calls of any kind
// (files, sockets), from /proc/self/io.
int64 BytesReadSoFar() {
  const std::string io = testenv::ReadWholeFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// The fixture's manager in a task list, which must not delete it.
class VaultInList : public ManagerTask {
 public:
  explicit VaultInList(BlockBackupManager& manager) : manager(manager) {}
  void CancelActiveOperation() override { manager.CancelActiveOperation(); }
  bool IsActive() override { return manager.IsActive(); }
  void GetActiveOperationReport(OperationReport& report) override { manager.GetActiveOperationReport(report); }
  int GetActiveOperationID() override { return manager.GetActiveOperationID(); }
  void Shutdown() override {}
  int GetTaskType() override { return manager.GetTaskType(); }
  bool RunsOperation(int operationID) override { return manager.RunsOperation(operationID); }

 private:
  BlockBackupManager& manager;
};

// The monitor cancels the row it last showed, and a run shows its search,
// its file phase and its uploads each under an id of its own: a cancel
// aimed at an id the run showed earlier still stops it in the middle of a
// large file, and the run says it was cancelled.
TEST_F(BlockRunTest, ACancelOfAnIdTheRunShowedEarlierStopsItMidFile) {
  constexpr size_t kBig = 48u << 20;
  enum Which { kBeforeTheSearch, kUploadEntry };
  struct Case {
    const char* name;
    Which which;
    int workers;
  };
  const Case kCases[] = {
      {"the id shown before the search, cut on workers", kBeforeTheSearch, 3},
      {"the id shown before the search, one thread", kBeforeTheSearch, 0},
      {"the upload entry's id", kUploadEntry, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A file of its own each time: a run that missed its cancel would have
    // stored the last one, and would have nothing to upload.
    const std::string name = "big" + std::to_string(&c - kCases) + ".bin";
    WriteFile(Path(name), RandomText(kBig, 21 + static_cast<unsigned>(&c - kCases)));
    manager->SetCuttingWorkers(c.workers);
    client->disk.SetGate(false);
    const int callsBefore = client->disk.WriteCalls();
    const int64 readBefore = BytesReadSoFar();
    ASSERT_GE(readBefore, 0);
    manager->QueueBackup(NewJob());
    // Held at its first chunk upload: the run is in its file phase.
    client->disk.WaitForWriteCalls(callsBefore + 1);
    const int id = c.which == kBeforeTheSearch ? manager->firstRunID.load() : manager->uploadRunID.load();
    ASSERT_NE(id, manager->GetActiveOperationID());
    // Through the list the disk keeps its vaults in, as the monitor's
    // cancel travels: an id no one showed reaches no one.
    TaskList<ManagerTask> vaults;
    vaults.Add(new VaultInList(*manager));
    EXPECT_FALSE(vaults.CancelActiveOperation(manager->GetActiveOperationID() + 100000));
    EXPECT_TRUE(vaults.CancelActiveOperation(id));
    client->disk.SetGate(true);
    WaitRunIdle(*manager);
    EXPECT_EQ(LastResult(), "CANCELED");
    EXPECT_EQ(Versions(name), std::vector<std::string>{});
    // The run let go of the file before its end.
    EXPECT_LT(BytesReadSoFar() - readBefore, static_cast<int64>(kBig));
  }
}

TEST_F(BlockRunTest, AChunkUploadFailureRollsTheBackupBack) {
  WriteFile(Path("big.bin"), RandomText(3 << 20, 9));
  client->disk.RefuseWrites(1);
  EXPECT_EQ(Run(), "FAILED");
  EXPECT_EQ(Row("select backupid, state from backups;"), "1|2");
  EXPECT_EQ(CopyIndexes(), std::set<int32>{0});
  EXPECT_EQ(Row("select count(*) from files where lastbackupid = 2000000000;"), "0");
  // A garbage collection becomes due for the chunks the run stored.
  EXPECT_EQ(Row("select count(*) from keyvalues where key = 'lastgcindex';"), "1");

  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("big.bin"), std::vector<std::string>{"2|2000000000"});
  // Every block the version names lies in a stored chunk.
  EXPECT_EQ(Row("select count(*) from fileblocks fb left join blocks b on fb.blockid = b.blockid left join chunks c "
                "on b.chunkid = c.chunkid where c.chunkid is null;"),
            "0");
}

// ---- The search ------------------------------------------------------------------------------------

TEST(BlockBackupSearchRules, FileChangesByTime) {
  struct Case {
    int64 shift;
    bool ignoreTZChanges;
    bool changed;
  };
  std::vector<Case> cases = {{0, true, false}, {0, false, false}, {13 * 3600, true, true},   {-13 * 3600, true, true},
                             {5400, true, true}, {1, true, true},  {3600, false, true},       {1, false, true}};
  for (int hours = 1; hours <= 12; ++hours) {
    cases.push_back({hours * 3600, true, false});
    cases.push_back({-hours * 3600, true, false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(BlockBackupManager::IsFileChanged(1700000000, 1700000000 + c.shift, c.ignoreTZChanges), c.changed)
        << c.shift << " s, ignoreTZChanges " << c.ignoreTZChanges;
  }
}

TEST_F(BlockRunTest, AZoneShiftIsNoChangeWhenTheJobSaysSo) {
  WriteFile(Path("shifted.txt"), "same");
  SetMTime(Path("shifted.txt"), 1700000000);
  ASSERT_EQ(Run(), "COMPLETE");
  SetMTime(Path("shifted.txt"), 1700000000 + 3 * 3600);
  BackupJobConfig* job = NewJob();
  job->ignoreTZChanges.SetValue(true);
  ASSERT_EQ(Run(job), "COMPLETE");
  EXPECT_EQ(Versions("shifted.txt"), std::vector<std::string>{"1|2000000000"});
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("shifted.txt"), (std::vector<std::string>{"1|2", "3|2000000000"}));
}

// The run has read a file and the file changes within the very second the
// backup began: its mode and an extended attribute (time and size stay as
// they were). The next backup stores a new version of it all the same.
TEST_F(BlockRunTest, AChangeInTheSecondTheBackupBeganReachesTheNextBackup) {
  ASSERT_TRUE(testenv::HaveTool("setfattr"));
  // The change must fall in the second the backup began. Uploads are held
  // until the files are read and changed; a run whose change still fell in
  // a later second tries again with a folder of its own.
  int sameSecond = 0;
  for (int round = 0; round < 5 && sameSecond == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = Path("round" + std::to_string(round));
    const std::string guid = "5ec0d0000000000" + std::to_string(round);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/large.bin", RandomText(900000, 60 + round));
    WriteFile(folder + "/short.txt", "short text");
    client->disk.SetGate(false);
    const int uploads = client->disk.WriteCalls();
    manager->QueueBackup(NewJob({folder}, guid.c_str()));
    // Both files are read (one chunk holds them): the chunk waits at the gate.
    client->disk.WaitForWriteCalls(uploads + 1);
    const testenv::CommandResult changed =
        testenv::RunCommand("cd " + ShellQuote(folder) + " && chmod 600 large.bin short.txt && setfattr -n "
                            "user.note -v after large.bin && setfattr -n user.note -v after short.txt 2>&1");
    struct stat info {};
    const int statted = ::stat((folder + "/large.bin").c_str(), &info);
    client->disk.SetGate(true);
    WaitRunIdle(*manager);
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    ASSERT_EQ(statted, 0);
    ASSERT_EQ(LastResult(), "COMPLETE");
    const std::string backup = Row("select max(backupid) from backups where state = 1;");
    if (Row("select startdate from backups where backupid = " + backup + ";") != std::to_string(info.st_ctime))
      continue;
    sameSecond = std::stoi(backup);

    ASSERT_EQ(Run(NewJob({folder}, guid.c_str())), "COMPLETE");
    const std::string next = Row("select max(backupid) from backups where state = 1;");
    for (const char* name : {"large.bin", "short.txt"}) {
      EXPECT_EQ(Versions(folder, name),
                (std::vector<std::string>{backup + "|" + backup, next + "|2000000000"}))
          << name;
    }
    EXPECT_EQ(chunktest::LastBackupLogFields(client->logRoot.path()).at(6), "2") << "files backed up";
  }
  if (sameSecond == 0) GTEST_SKIP() << "no run read its files in the second it began";
}

// A file written again to the same size in the second its data was read
// keeps its time and size; only the time lying within the backup that read
// it tells. Its data is read again (not only its metadata), once: the
// version that read stores is found unchanged from then on.
TEST_F(BlockRunTest, DataWrittenAgainWithinItsBackupIsReadAgain) {
  // A time the first backup begins before: its run reads the file "within"
  // it, as a run reads a file written while it runs.
  const int64 within = std::time(nullptr) + 3;
  const std::string large = RandomText(900000, 71);
  const std::string old = RandomText(900000, 73);
  WriteFile(Path("large.bin"), large);
  SetMTime(Path("large.bin"), within);
  WriteFile(Path("old.bin"), old);
  SetMTime(Path("old.bin"), 1600000000);
  ASSERT_EQ(Run(), "COMPLETE");
  ASSERT_LE(std::stoll(Row("select startdate from backups where backupid = 1;")), within);
  // Until that second has passed, the file could not be written in it.
  while (std::time(nullptr) < within) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Its end written again: the same size, the same start, another end.
  WriteFile(Path("large.bin"), large.substr(0, large.size() - 10) + std::string(10, 'E'));
  SetMTime(Path("large.bin"), within);
  WriteFile(Path("old.bin"), old);
  SetMTime(Path("old.bin"), 1600000000);
  ASSERT_EQ(Run(), "COMPLETE");

  struct Case {
    const char* name;
    bool dataReadAgain;  // else only its metadata is new
  };
  const Case kCases[] = {
      // Its new version ends in the new data's block.
      {"large.bin", true},
      // Written long before the backup, rewritten the same: time, size and
      // data as they were, nothing but its metadata to store.
      {"old.bin", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Versions(c.name), (std::vector<std::string>{"1|1", "2|2000000000"}));
    const std::string version = "(select fileid from files where filename = '" + std::string(c.name) +
                                "' and addedinbackupid = ";
    const int shared = std::stoi(Row("select count(*) from fileblocks a join fileblocks b on a.blockid = b.blockid "
                                     "and a.idx = b.idx where a.idx > 0 and a.fileid = " + version + "1) and "
                                     "b.fileid = " + version + "2);"));
    const int dataBlocks = std::stoi(Row("select count(*) from fileblocks where idx > 0 and fileid = " + version + "2);"));
    ASSERT_GT(dataBlocks, 1);
    if (c.dataReadAgain) {
      EXPECT_LT(shared, dataBlocks);
    } else {
      EXPECT_EQ(shared, dataBlocks);
    }
  }
  // Read after its time, the file is unchanged for the backups after.
  ASSERT_EQ(Run(), "COMPLETE");
  EXPECT_EQ(Versions("large.bin"), (std::vector<std::string>{"1|1", "2|2000000000"}));
}

// ---- The backup history ----------------------------------------------------------------------

// The history line of a run counts files (a folder is none) and their
// bytes, and names the vault's backup the run made, which a restore takes;
// a run that made none names 0.
TEST_F(BlockRunTest, TheHistoryCountsFilesAndNamesTheBackupARestoreTakes) {
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  WriteFile(Path("one.txt"), "1");
  WriteFile(Path("two.txt"), "22");
  WriteFile(Path("folder/three.txt"), "333");
  struct Case {
    const char* name;
    std::function<void()> before;
    const char* result;
    const char* filesFound;
    const char* bytesFound;
    const char* filesBackedUp;  // null: not asked
    bool namesBackup;
  };
  const Case kCases[] = {
      {"first run: three files in two folders", [] {}, "COMPLETE", "3", "6", "3", true},
      {"nothing changed", [] {}, "COMPLETE", "3", "6", "0", true},
      {"a new file", [&] { WriteFile(Path("folder/four.txt"), "4444"); }, "COMPLETE", "4", "10", "1", true},
      {"a run that fails", [&] { client->disk.RefuseWrites(1); WriteFile(Path("big.bin"), RandomText(300000, 3)); },
       "FAILED", "5", "300010", nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(Run(), c.result);
    const std::vector<std::string> fields = chunktest::LastBackupLogFields(client->logRoot.path());
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[4], c.filesFound);
    EXPECT_EQ(fields[5], c.bytesFound);
    if (c.filesBackedUp != nullptr) {
      EXPECT_EQ(fields[6], c.filesBackedUp);
    }
    EXPECT_EQ(fields[11], c.namesBackup ? Row("select max(backupid) from backups where state = 1;") : "0");
    EXPECT_EQ(fields[12], "");
  }
}

// A folder of the selection that the account the run acts for cannot read
// is not backed up: an error of the run, with its path and reason in the
// run's log, so that the run ends COMPLETE WITH ERRORS, never a clean
// COMPLETE, whether it is the job's own folder or one inside it.
TEST_F(BlockRunTest, AFolderOfTheSelectionThatCannotBeReadIsAnErrorOfTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  struct ServedNobody {
    ServedNobody() {
      SetServedAccount(kNobody);
      chmod(testenv::TestRoot().c_str(), 0711);
    }
    ~ServedNobody() {
      SetServedAccount(static_cast<uint32>(-1));
      chmod(testenv::TestRoot().c_str(), 0700);
    }
  };
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* folder;   // of the job, below the tree
    const char* locked;   // root's alone, mode 0700, below the job's folder ("" the folder itself)
    const char* guid;
    const char* filesFound;
  };
  const Case kCases[] = {
      {"the job's own folder", "own", "", "10c4ed0000000001", "0"},
      {"a folder inside it", "inside", "/locked", "10c4ed0000000002", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path(c.folder);
    const std::string locked = folder + c.locked;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    if (locked != folder) {
      ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    }
    WriteFile(folder + "/open.txt", "anyone may read this");
    WriteFile(locked + "/secret.txt", "root's alone");
    ASSERT_EQ(::chmod((folder + "/open.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    std::string result;
    {
      ServedNobody served;
      result = Run(NewJob({folder}, c.guid));
    }
    EXPECT_EQ(result, "COMPLETE WITH ERRORS");
    const std::vector<std::string> fields = chunktest::LastBackupLogFields(client->logRoot.path());
    ASSERT_GE(fields.size(), 9u);
    EXPECT_EQ(fields[4], c.filesFound);
    // The run's own log names the folder and why.
    const std::string log = testenv::ReadWholeFile(client->logRoot.path() + "/backup-" + fields[0] + ".csv");
    EXPECT_EQ(fields[8], "1") << "errors: " << log;
    EXPECT_NE(log.find("," + locked + ","), std::string::npos) << log;
    EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
    EXPECT_EQ(Versions(locked, "secret.txt"), std::vector<std::string>{});
  }
}

TEST_F(BlockRunTest, ASearchAloneDeliversFoundAndDeletedListsAndStoresNothing) {
  WriteFile(Path("stays.txt"), "stays");
  WriteFile(Path("changes.txt"), "before");
  WriteFile(Path("vanishes.txt"), "vanishes");
  ASSERT_EQ(Run(), "COMPLETE");
  WriteFile(Path("changes.txt"), "after, longer");
  WriteFile(Path("arrives.txt"), "arrives");
  ::unlink(Path("vanishes.txt").c_str());

  SearchReceiver receiver;
  manager->QueueBackupSearch(NewJob(), &receiver, 42);
  WaitRunIdle(*manager);
  ASSERT_EQ(receiver.calls, 1);
  EXPECT_EQ(receiver.notifyValue, 42);
  EXPECT_EQ(receiver.jobID, 1);
  std::set<std::string> found;
  for (BackupFile* f = receiver.found->fileList.GetFirst(); f != nullptr; f = receiver.found->fileList.GetNext(f)) {
    EXPECT_EQ(std::string(f->localPath), root);
    found.insert(std::string(f->filename) + ":" + std::to_string(f->fileStatus));
  }
  EXPECT_EQ(found, (std::set<std::string>{"arrives.txt:2", "changes.txt:3"}));
  std::vector<std::string> deleted;
  for (DeletedFileInfo* d = receiver.deleted->files.GetFirst(); d != nullptr; d = receiver.deleted->files.GetNext(d))
    deleted.push_back(d->path);
  EXPECT_EQ(deleted, std::vector<std::string>{Path("vanishes.txt")});
  // No backup row, nothing retired.
  EXPECT_EQ(Row("select count(*) from backups;"), "1");
  EXPECT_EQ(Versions("vanishes.txt"), std::vector<std::string>{"1|2000000000"});
  EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);
}

}  // namespace
