// The block backup manager's thread and queue, and the vault database's life
// cycle on a real 2.0 disk in the local object store: creating a vault,
// ownership and take-over, uploads the gzip, zip and bzip2 tools read,
// reopening with the local file current, missing, damaged or older than the
// vault, damaged copies falling back to older ones, thinning out old copies,
// constants versions and the optimisation.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/BackupStats.h"
#include "backup/block/BlockBackupManager.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/BackupJobConfig.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/VaultTestSupport.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using chunktest::SqliteRows;
using chunktest::ManagerDatabaseRows;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ShellQuote;

constexpr char kVault[] = "0b6d9a52-7c1e-4f0a-8d3b-2e9f6c4a1d70";

// A manager whose runs record one backup (with a directory named after the
// job) and upload the database as the real run does at its end, and whose
// collections wait at a gate until released or cancelled.
class TestManager : public BlockBackupManager {
 public:
  TestManager() { uploadConfirmDelayMs = objectstore::kListingWaitMs; }
  ~TestManager() override { Shutdown(); }

  // Before the upload of the next run (may be empty).
  std::function<void()> beforeUpload;
  std::mutex lock;
  std::condition_variable changed;
  bool gateOpen = false;
  bool collectionRunning = false;
  bool collectionSawCancel = false;
  std::vector<int> executed;  // types of the operations that reached an executor
  std::string runFailure;     // chain text of the last run's failure
  int32 lastRunID = -1;

  // Free bytes the cache folder reports; -1: the real value.
  std::atomic<int64> freeSpace{-1};

  // Between runs only.
  void SetLongestConfirmWait(int ms) { uploadConfirmDelayMs = ms; }
  void SetExpansionCeiling(int64 bytes) { databaseExpansionCeiling = bytes; }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(lock);
    gateOpen = true;
    changed.notify_all();
  }
  void WaitForCollection() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return collectionRunning; });
  }

 protected:
  int64 GetCacheFreeSpace() override {
    const int64 forced = freeSpace.load();
    return forced >= 0 ? forced : BlockBackupManager::GetCacheFreeSpace();
  }
  void ExecuteBackup(BackupOperationRunBackup* op) override {
    Note(op);
    try {
      BackupDB& db = GetDatabase();
      const int32 job = db.GetBackupJobIDFromGUID("job-guid", 30);
      const int32 id = db.StartNewBackup(job, 1999999999);
      db.GetDirectoryID(CStr::FromFormat("home/%s", static_cast<const char*>(op->GetJobConfig()->jobName.GetValue())),
                        true);
      db.UpdateBackupState(id, 1);
      if (beforeUpload) beforeUpload();
      UploadBackupDatabase(id, 0);
      DeleteOldBackupDatabases(kKeptDatabaseCopies, GetBackupGUID(), id, 0);
      lastRunID = id;
      runFailure.clear();
    } catch (OVException& e) {
      runFailure = static_cast<const char*>(e.GetChainText());
    }
  }
  void ExecuteBackupSearch(BackupOperationRunBackupSearch* op) override { Note(op); }
  void ExecuteGarbageCollection(BackupOperationGarbageCollection* op) override {
    Note(op);
    std::unique_lock<std::mutex> hold(lock);
    collectionRunning = true;
    changed.notify_all();
    // The cancel only sets the flag: look again while waiting.
    while (!gateOpen && !op->IsCancelled()) changed.wait_for(hold, std::chrono::milliseconds(5));
    collectionSawCancel = op->IsCancelled();
  }

 private:
  void Note(BackupOperation* op) {
    std::lock_guard<std::mutex> hold(lock);
    executed.push_back(op->GetType());
  }
};

// Waits (no limit of its own) until nothing runs and nothing is queued.
void WaitIdle(BlockBackupManager& manager) {
  while (!manager.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One operation of a type no executor takes; notes its deletion.
class MarkerOperation : public BackupOperation {
 public:
  MarkerOperation(int type, std::atomic<int>* deleted) : BackupOperation(type), deleted(deleted) {}
  ~MarkerOperation() override { ++*deleted; }

 private:
  std::atomic<int>* deleted;
};

BackupJobConfig* NewJob(const char* name) {
  auto* job = new BackupJobConfig();
  job->jobName.SetValue(name);
  return job;
}

std::vector<OperationReportEntry*> Entries(OperationReport& report) {
  std::vector<OperationReportEntry*> entries;
  for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e)) entries.push_back(e);
  return entries;
}

// ---- Thread and queue (no vault needed) ----------------------------------------------------------

TEST(BlockBackupManagerQueue, RunsOneAtATimeReportsQueuedWorkAndStopsCleanly) {
  std::atomic<int> markersDeleted{0};
  auto manager = std::make_unique<TestManager>();
  EXPECT_FALSE(manager->IsActive());
  EXPECT_EQ(manager->GetActiveOperationID(), -1);
  EXPECT_EQ(manager->GetTaskType(), 1);

  // A type no executor takes is dropped without effect, and so is one whose
  // type names an executor it was not made for.
  manager->QueueOperation(new MarkerOperation(kOpNone, &markersDeleted), false);
  manager->QueueOperation(new MarkerOperation(kOpBackupSearch, &markersDeleted), false);
  WaitIdle(*manager);
  EXPECT_EQ(markersDeleted.load(), 2);
  EXPECT_TRUE(manager->executed.empty());

  const int running = manager->QueueGarbageCollection(nullptr);
  manager->WaitForCollection();
  EXPECT_TRUE(manager->IsActive());
  EXPECT_EQ(manager->GetActiveOperationID(), running);

  // Queued behind it: listed with its own id and no progress, not active.
  manager->QueueOperation(new MarkerOperation(kOpBackupCleanup, &markersDeleted), false);
  const int searched = manager->QueueBackupSearch(NewJob("docs"), nullptr, 7);
  {
    OperationReport pending;
    manager->GetPendingOperationReport(pending);
    std::vector<OperationReportEntry*> entries = Entries(pending);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]->operationID, searched);
    EXPECT_EQ(entries[1]->opType, kOpBackupSearch);
    EXPECT_EQ(std::string(entries[1]->path), "(docs)");
    EXPECT_EQ(entries[1]->totalProgress, 0);
    OperationReport active;
    manager->GetActiveOperationReport(active);
    ASSERT_EQ(Entries(active).size(), 1u);
    EXPECT_EQ(Entries(active)[0]->operationID, running);
  }

  // The stop cancels the running operation; the queued ones never run.
  manager->Shutdown();
  EXPECT_TRUE(manager->collectionSawCancel);
  EXPECT_EQ(manager->executed, std::vector<int>{kOpBackupCleanup});
  EXPECT_EQ(markersDeleted.load(), 3);
  EXPECT_FALSE(manager->IsActive());

  OVException e = ExpectFailure([&] { manager->CurrentBackupOperation(); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "activeOperation != NULL");
}

// The worker starts with the first queued operation; a stop asked for before
// then still holds, so work queued afterwards waits to be deleted.
TEST(BlockBackupManagerQueue, AStopBeforeTheFirstOperationKeepsTheWorkerFromStarting) {
  std::atomic<int> markersDeleted{0};
  TestManager manager;
  manager.RequestStop();
  const int searched = manager.QueueBackupSearch(NewJob("docs"), nullptr, 7);
  manager.QueueOperation(new MarkerOperation(kOpNone, &markersDeleted), false);
  OperationReport pending;
  manager.GetPendingOperationReport(pending);
  std::vector<OperationReportEntry*> entries = Entries(pending);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->operationID, searched);
  EXPECT_FALSE(manager.IsActive());
  EXPECT_FALSE(manager.IsRunning());

  manager.Shutdown();
  EXPECT_TRUE(manager.executed.empty());
  EXPECT_EQ(markersDeleted.load(), 1);
  EXPECT_TRUE(manager.IsIdle());
}

TEST(BlockBackupManagerQueue, DatabaseOperationsGoAheadOfQueuedWork) {
  std::atomic<int> deleted{0};
  TestManager manager;
  manager.QueueGarbageCollection(nullptr);
  manager.WaitForCollection();
  manager.QueueOperation(new MarkerOperation(kOpNone, &deleted), false);
  const int front = manager.QueueOperation(new MarkerOperation(kOpNone, &deleted), true);
  OperationReport pending;
  manager.GetPendingOperationReport(pending);
  ASSERT_EQ(Entries(pending).size(), 2u);
  EXPECT_EQ(Entries(pending)[0]->operationID, front);
  manager.OpenGate();
  WaitIdle(manager);
  EXPECT_EQ(deleted.load(), 2);
}

TEST(BlockBackupManagerQueue, ProgressStaysWithinItsMaximum) {
  struct Case {
    int64 current;
    int64 max;
    bool hasMax;
    int64 expected;
  };
  const Case kCases[] = {{5, 10, true, 5}, {15, 10, true, 10}, {-3, 10, true, 0}, {42, 0, false, 42}};
  for (const Case& c : kCases) {
    BackupOperationDownloadBackupDB op(3);
    std::atomic<int64> current{c.current};
    std::atomic<int64> max{c.max};
    EXPECT_EQ(op.GetProgress(), 0);
    op.SetProgressCounters(&current, c.hasMax ? &max : nullptr);
    EXPECT_EQ(op.GetProgress(), c.expected) << c.current << " of " << c.max;
    EXPECT_EQ(op.GetMaxProgress(), c.hasMax ? c.max : 0);
  }
  // A new phase is a new report entry.
  BackupOperationDownloadBackupDB op(3);
  const int first = op.GetOperationID();
  op.SetType(kOpVerifyDB);
  EXPECT_EQ(op.GetType(), kOpVerifyDB);
  EXPECT_NE(op.GetOperationID(), first);
}

// ---- The vault database's life cycle on the store -----------------------------------------------

// What a LateListingS3 hides: copies above newestShown leave its next
// hideLeft listings that hold them, as a store that lists a new object only
// a moment after it was written.
struct LateListing {
  std::atomic<int32> newestShown{INT32_MAX};
  std::atomic<int> hideLeft{0};
  std::atomic<int> hidden{0};  // listings that left a copy out
};

// The real 2.0 disk in the store, its copy listings passed through
// LateListing.
class LateListingS3 : public OrvaneS3<OrvaneAdv> {
 public:
  explicit LateListingS3(LateListing* late) : late(late) {}

  BackupDatabaseInfoList* GetBackupDatabases(const char* vault) override {
    std::unique_ptr<BackupDatabaseInfoList> list(OrvaneS3<OrvaneAdv>::GetBackupDatabases(vault));
    BackupDatabaseInfo* found = nullptr;
    for (BackupDatabaseInfo* c = list->GetFirst(); c != nullptr; c = list->GetNext(c)) {
      if (c->backupID > late->newestShown) {
        found = c;
        list->EndIteration();
        break;
      }
    }
    if (found != nullptr && late->hideLeft > 0) {
      --late->hideLeft;
      ++late->hidden;
      list->Remove(found);
      delete found;
    }
    return list.release();
  }

 private:
  LateListing* late;
};

// The real 2.0 disk in the store; the upload of a database copy (not of a
// collection's journal) first runs duringUpload, while the run has the
// vault database closed for it.
class UploadWatchS3 : public OrvaneS3<OrvaneAdv> {
 public:
  explicit UploadWatchS3(std::function<void()>* duringUpload) : duringUpload(duringUpload) {}

  int64 WriteBackupDatabase(const char* vault, int backupID, int previousBackupID, bool isGC, int64 totalSize,
                            OrvaneWriteCallback getData, void* context, int logID) override {
    if (!isGC && *duringUpload) (*duringUpload)();
    return OrvaneS3<OrvaneAdv>::WriteBackupDatabase(vault, backupID, previousBackupID, isGC, totalSize, getData,
                                                    context, logID);
  }

 private:
  std::function<void()>* duringUpload;
};

class VaultLifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(advtest::OpenSite(site));
    client = NewClient(advtest::kMachineKey);
  }
  void TearDown() override {
    manager.reset();
    other.reset();
    client.reset();
    site.reset();
  }

  std::unique_ptr<advtest::AdvClient> NewClient(const char* configGUID,
                                                const advtest::AdvClient::MakeS3& makeS3 = nullptr) {
    const std::string guid = configGUID;
    return std::make_unique<advtest::AdvClient>(
        *site, "",
        [guid](GlobalConfig& global, BucketConfig&) {
          global.configGUID.SetValue(guid.c_str());
          global.computerName.SetValue("test computer");
        },
        makeS3);
  }

  OrvaneBulk* Disk(advtest::AdvClient& c) { return &c.disk(); }

  // A manager of the vault on client c, opened with type.
  std::unique_ptr<TestManager> Open(advtest::AdvClient& c, int type) {
    auto m = std::make_unique<TestManager>();
    if (prepare) prepare(*m);
    m->OpenBackup(Disk(c), kVault, type);
    localPath = static_cast<const char*>(m->GetLocalBackupDBPath());
    WaitIdle(*m);
    return m;
  }

  // body(c) for each case, each on a fresh disk with a newly created vault.
  template <class Case, size_t N, class Body>
  void OnFreshVaults(const Case (&cases)[N], Body body) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      advtest::ReportingFailures([&] {
        manager = Open(*client, BlockBackupManager::kOpenCreate);
        body(c);
      });
    }
  }

  // One recorded run with an uploaded copy; its backup id.
  int32 Run(const char* jobName) {
    manager->QueueBackup(NewJob(jobName));
    WaitIdle(*manager);
    EXPECT_EQ(manager->runFailure, "");
    return manager->lastRunID;
  }

  std::set<int32> CopyIndexes() {
    std::unique_ptr<BackupDatabaseInfoList> copies(client->disk().GetBackupDatabases(kVault));
    std::set<int32> indexes;
    for (BackupDatabaseInfo* c = copies->GetFirst(); c != nullptr; c = copies->GetNext(c)) indexes.insert(c->backupID);
    return indexes;
  }

  // The copy's bytes as the vault keeps them.
  std::string ReadCopy(int32 index, bool isGC = false) {
    std::string data;
    client->disk().ReadBackupDatabase(
        kVault, index, isGC,
        [](const char* bytes, int length, void* context) {
          static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
        },
        &data, 0);
    return data;
  }

  // Replaces (or makes) a copy or journal with data.
  void WriteCopy(int32 index, const std::string& data, bool isGC = false) {
    vaulttest::StringSource source{&data};
    client->disk().WriteBackupDatabase(kVault, index, -1, isGC, static_cast<int64>(data.size()), vaulttest::TakeBytes,
                                       &source, 0);
  }

  std::string Inode(const std::string& path) { return testenv::RunCommand("stat -c %i " + ShellQuote(path)).output; }

  // The local database of the last manager opened (also after it is gone).
  const std::string& LocalPath() { return localPath; }

  // A query over the local database as the sqlite3 tool reads it (the
  // manager holds the file exclusively while it is open).
  std::vector<std::string> LocalRows(const std::string& sql) { return ManagerDatabaseRows(*manager, sql); }
  std::vector<std::string> RecordedDirectories() {
    return LocalRows("select path from directories where path like 'home/%' order by path;");
  }

  // Names of the vault's local files that end in suffix.
  std::vector<std::string> FilesBeside(const std::string& suffix) {
    const std::string dir = LocalPath().substr(0, LocalPath().rfind('/'));
    std::vector<std::string> found;
    testenv::CommandResult listing = testenv::RunCommand("ls -1 " + ShellQuote(dir));
    size_t start = 0;
    const std::string& text = listing.output;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string name = text.substr(start, end - start);
      if (name.rfind(kVault, 0) == 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(name);
      start = end + 1;
    }
    return found;
  }

  // Overwrites the root page of the closed local database's files table:
  // opening never reads it, its check fails.
  void DamageFilesTable() {
    const std::vector<std::string> root =
        SqliteRows(LocalPath(), "select rootpage from sqlite_master where name = 'files';");
    ASSERT_EQ(root.size(), 1u);
    std::string bytes = testenv::ReadWholeFile(LocalPath());
    const size_t page = std::stoul(root[0]);
    ASSERT_GE(bytes.size(), page * 4096);
    bytes.replace((page - 1) * 4096, 4096, std::string(4096, 'x'));
    testenv::WriteWholeFile(LocalPath(), bytes);
  }

  // Nothing of an upload or download is left beside the open database.
  void ExpectOnlyTheDatabase() {
    for (const std::string& name : FilesBeside(""))
      EXPECT_TRUE(name == std::string(kVault) + "-backup.db" || name == std::string(kVault) + "-backup.db-wal") << name;
  }

  std::unique_ptr<advtest::AdvSite> site;
  std::unique_ptr<advtest::AdvClient> client;
  std::unique_ptr<advtest::AdvClient> other;
  std::unique_ptr<TestManager> manager;
  std::string localPath;
  // Applied to each manager Open makes, before it opens the vault.
  std::function<void(TestManager&)> prepare;
};

TEST_F(VaultLifeCycleTest, NewVaultUploadsGzipCopiesThatTheToolsRead) {
  ASSERT_TRUE(testenv::HaveTool("gzip") && testenv::HaveTool("sqlite3"));
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);
    EXPECT_EQ(CopyIndexes(), std::set<int32>{0});
    EXPECT_EQ(ReadCopy(0), "");
    // The name record says this installation owns the vault.
    std::unique_ptr<BackupVaultInfoList> vaults(client->disk().GetBackupVaultList());
    ASSERT_EQ(vaults->GetCount(), 1);
    EXPECT_EQ(std::string(vaults->GetHead()->configGUID), advtest::kMachineKey);
    EXPECT_EQ(std::string(vaults->GetHead()->computerName), "test computer");
    EXPECT_EQ(LocalRows("select intvalue from keyvalues where key = 'constantsversion';"),
              std::vector<std::string>{"2"});

    const int32 id = Run("docs");
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, id}));
    EXPECT_EQ(manager->GetNewestDatabaseIndex(), id);
    ExpectOnlyTheDatabase();

    testenv::TempDir tools;
    const std::string archive = tools.file("copy.gz");
    const std::string copy = ReadCopy(id);
    ASSERT_GE(copy.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(copy[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(copy[1]), 0x8B);
    testenv::WriteWholeFile(archive, copy);
    ASSERT_EQ(testenv::RunCommand("gzip -d " + ShellQuote(archive) + " 2>&1").exitCode, 0);
    EXPECT_EQ(SqliteRows(tools.file("copy"), "select backupid, state from backups;"),
              std::vector<std::string>{std::to_string(id) + "|1"});
    EXPECT_EQ(SqliteRows(tools.file("copy"), "select path from directories where path like 'home/%';"),
              std::vector<std::string>{"home/docs"});
  });
}

TEST_F(VaultLifeCycleTest, CurrentLocalDatabaseIsVerifiedNotDownloaded) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 id = Run("docs");
    const std::string inode = Inode(LocalPath());
    manager.reset();
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), id);
    // Verified in place: the same file, nothing set aside.
    EXPECT_EQ(Inode(LocalPath()), inode);
    EXPECT_TRUE(FilesBeside("-bad").empty());
    EXPECT_EQ(manager->GetNewestDatabaseIndex(), id);
  });
}

// The local file gone, damaged or behind the vault: the newest copy comes
// back with everything it recorded.
TEST_F(VaultLifeCycleTest, MissingDamagedOrOlderLocalDatabaseIsReplacedByTheNewestCopy) {
  enum class Harm { kDeleted, kGarbage, kBadPage, kOlder };
  const char* const kRedownload = "Failed to open local copy of backup database. Attempting to redownload.";
  const char* const kFailedCheck = "Failed to open local copy of backup database - downloading previous version";
  struct Case {
    const char* name;
    Harm harm;
    const char* report;  // error report expected, or null
    bool setAside;       // the local file kept as "-bad"
  };
  const Case kCases[] = {
      {"deleted", Harm::kDeleted, nullptr, false},
      {"garbage", Harm::kGarbage, kRedownload, true},
      {"one page overwritten: opens, fails its check", Harm::kBadPage, kFailedCheck, true},
      {"older", Harm::kOlder, nullptr, false},
  };
  OnFreshVaults(kCases, [&](const Case& c) {
    Run("first");
    const std::string older = testenv::ReadWholeFile(LocalPath());
    const int32 id = Run("second");
    manager.reset();
    switch (c.harm) {
      case Harm::kDeleted:
        std::remove(LocalPath().c_str());
        break;
      case Harm::kGarbage:
        testenv::WriteWholeFile(LocalPath(), std::string(8192, 'x'));
        break;
      case Harm::kBadPage:
        ASSERT_NO_FATAL_FAILURE(DamageFilesTable());
        break;
      case Harm::kOlder:
        testenv::WriteWholeFile(LocalPath(), older);
        break;
    }
    vaulttest::ReportCollector reports;
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), id);
    EXPECT_EQ(RecordedDirectories(), (std::vector<std::string>{"home/first", "home/second"}));
    if (c.report != nullptr) {
      EXPECT_EQ(reports.Count(c.report), 1);
    }
    EXPECT_EQ(FilesBeside("-bad").size(), c.setAside ? 1u : 0u);
    EXPECT_EQ(LocalRows("pragma quick_check;"), std::vector<std::string>{"ok"});
    // The vault keeps working: the next run uploads on top.
    const int32 next = Run("third");
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, 1, 2, next}));
  });
}

// A damaged copy in the vault: dropped when an older copy may take its
// place, else the vault stays closed and the copy is kept.
TEST_F(VaultLifeCycleTest, DamagedNewestCopyFallsBackToAnOlderOneWhenARevertIsAllowed) {
  const char* const kReverting =
      "Could not open the backup vault. Some of the data in the vault was invalid. Attempting to repair the data by "
      "reverting to a previous vault snapshot.";
  const char* const kNotRepaired =
      "Could not open the backup vault. Some of the data in the vault was invalid, and could not be automatically "
      "repaired.";
  struct Case {
    const char* name;
    int runs;
    bool journal;            // a garbage-collection journal of an older index exists
    int status;              // after reopening
    int32 lastBackup;        // in the database then
    std::set<int32> copies;  // left in the vault
    const char* report;
  };
  const Case kCases[] = {
      {"only real copy", 1, false, 100, 0, {0}, kReverting},
      {"journal allows the revert", 2, true, 100, 1, {0, 1}, kReverting},
      {"no revert allowed", 2, false, -1, -1, {0, 1, 2}, kNotRepaired},
  };
  OnFreshVaults(kCases, [&](const Case& c) {
    int32 newest = 0;
    for (int i = 0; i < c.runs; ++i) newest = Run(i == 0 ? "first" : "second");
    manager.reset();
    if (c.journal) WriteCopy(1, "journal", true);
    WriteCopy(newest, "this is no archive");
    std::remove(LocalPath().c_str());
    vaulttest::ReportCollector reports;
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), c.status);
    EXPECT_EQ(reports.Count(c.report), 1);
    EXPECT_EQ(CopyIndexes(), c.copies);
    if (c.status == 100) {
      EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), c.lastBackup);
    }
    // The rejected download is kept aside for a look, never used.
    EXPECT_EQ(FilesBeside("-bad-archive").size(), 1u);
  });
}

// A backup a killed run left in state 0 is rolled back when a new process
// opens the database, and the collection that makes due is dated in the
// vault's own cleanup weeks: with an offset that puts the vault a week
// ahead of plain time, one week before the vault's current one.
TEST_F(VaultLifeCycleTest, BackupLeftIncompleteIsRolledBackInTheVaultsCleanupWeeks) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    manager->CloseLocalBackupDB();
    const long long now = time(nullptr);
    const long long week = 604800;
    // The vault's week starts an hour after plain time's next one began.
    const long long offset = now % week > 3600 ? week - now % week + 3600 : 7200;
    ASSERT_EQ(SqliteRows(LocalPath(), "update keyvalues set intvalue = " + std::to_string(offset) +
                                          " where key = 'gcoffset'; insert into backups (startdate, state, "
                                          "cleanupindex, backupjobid) values (" +
                                          std::to_string(now) + ", 0, 1999999999, 1);"),
              std::vector<std::string>{});
    manager.reset();
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(LocalRows("select backupid, state from backups;"),
              (std::vector<std::string>{std::to_string(first) + "|1", std::to_string(first + 1) + "|2"}));
    const long long vaultWeek = (time(nullptr) + offset) / week;
    EXPECT_EQ(LocalRows("select intvalue from keyvalues where key = 'lastgcindex';"),
              std::vector<std::string>{std::to_string(vaultWeek - 1)});
  });
}

TEST_F(VaultLifeCycleTest, OwnershipIsCheckedAndTakenOver) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    manager.reset();
    other = NewClient("fedcba9876543210fedcba9876543210");

    OVException refused = ExpectFailure([&] { Open(*other, BlockBackupManager::kOpenOwnedOnly); });
    EXPECT_EQ(refused.GetCode(), xBackupVaultMismatch);
    EXPECT_EQ(ErrorDetails(refused), "The configured Backup Vault is being used by a different computer");

    // Listing or restoring another computer's vault needs no ownership.
    manager = Open(*other, BlockBackupManager::kOpenUnchecked);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    manager.reset();

    manager = Open(*other, BlockBackupManager::kOpenTakeOver);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    std::unique_ptr<BackupVaultInfoList> vaults(other->disk().GetBackupVaultList());
    ASSERT_EQ(vaults->GetCount(), 1);
    EXPECT_EQ(std::string(vaults->GetHead()->configGUID), "fedcba9876543210fedcba9876543210");
    manager.reset();

    // Now the first computer is the foreign one.
    auto first = std::make_unique<TestManager>();
    OVException mismatch = ExpectFailure([&] { first->OpenBackup(Disk(*client), kVault, 2); });
    EXPECT_EQ(mismatch.GetCode(), xBackupVaultMismatch);
    EXPECT_EQ(first->GetDatabaseStatus(), -1);

    OVException missing = ExpectFailure([&] {
      TestManager m;
      m.SetLongestConfirmWait(300);
      m.OpenBackup(Disk(*client), "11111111-2222-3333-4444-555555555555", 2);
    });
    EXPECT_EQ(missing.GetCode(), xMissingBackupVault);
    EXPECT_EQ(ErrorDetails(missing), "The configured Backup Vault was not found");

    // A GUID must stay one name inside the cache folder.
    for (const char* bad : {"../x", "a/b", "..", "."}) {
      TestManager m;
      EXPECT_EQ(ExpectFailure([&] { m.OpenBackup(Disk(*client), bad, 3); }).GetCode(), xInvalidFilename) << bad;
    }
  });
}

// The first run after a vault is created checks a name written a moment
// before, which a Swift-style store may list only a moment later: here the
// name comes back while the check is under way.
TEST_F(VaultLifeCycleTest, AVaultNameListedAMomentLateIsFound) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    manager.reset();
    const std::string namePrefix = std::string("BACKUPS/NAMES/") + kVault + ".";
    const auto vaultName = [&] {
      for (const std::string& n : site->SwiftNames()) {
        if (n.rfind(namePrefix, 0) == 0) return n;
      }
      return std::string();
    };
    const std::string name = vaultName();
    ASSERT_FALSE(name.empty());
    std::string output;
    ASSERT_TRUE(site->SwiftCopy(name, "held-name", &output)) << output;
    ASSERT_TRUE(site->SwiftDelete(name, &output)) << output;
    for (int i = 0; i < 300 && !vaultName().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(vaultName().empty());

    bool copiedBack = false;
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      copiedBack = site->SwiftCopy("held-name", name, &output);
    });
    std::unique_ptr<TestManager> opened;
    try {
      opened = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    } catch (...) {
      late.join();
      throw;
    }
    late.join();
    ASSERT_TRUE(copiedBack) << output;
    EXPECT_EQ(opened->GetDatabaseStatus(), 100);
  });
}

TEST_F(VaultLifeCycleTest, UploadOfADeletedLocalDatabaseRevertsToTheNewestCopy) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    manager->beforeUpload = [&] { std::remove(LocalPath().c_str()); };
    manager->QueueBackup(NewJob("second"));
    WaitIdle(*manager);
    EXPECT_NE(manager->runFailure.find("Local backup database was deleted outside the program. Reverting to previous "
                                       "backup database."),
              std::string::npos)
        << manager->runFailure;
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), first);
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first}));
  });
}

// A cancel during the upload stops it: no copy is listed, no archive is left
// and the database is open again for the next run.
TEST_F(VaultLifeCycleTest, CancelledUploadLeavesNoCopyAndReopensTheDatabase) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    manager->beforeUpload = [&] { manager->CancelActiveOperation(); };
    manager->QueueBackup(NewJob("second"));
    WaitIdle(*manager);
    EXPECT_NE(manager->runFailure.find("xOperationAborted"), std::string::npos) << manager->runFailure;
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first}));
    EXPECT_EQ(manager->GetNewestDatabaseIndex(), first);
    EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);
    ExpectOnlyTheDatabase();
    manager->beforeUpload = nullptr;
    const int32 next = Run("third");
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first, next}));
  });
}

// A restore window that asks for the backups, a folder or a folder's size
// while a run uploads the database's copy (the database closed for it) is
// told the database is unavailable, and nothing opens the file behind the
// run: the run completes, reopens it and the listings answer again.
TEST_F(VaultLifeCycleTest, ListingsDuringTheCopysUploadLeaveTheDatabaseToTheRun) {
  std::function<void()> duringUpload;
  client = NewClient(advtest::kMachineKey, [&duringUpload] { return std::make_unique<UploadWatchS3>(&duringUpload); });
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    struct Asked {
      const char* name;
      int code = 0;  // of the failure; 0: answered
    };
    std::vector<Asked> asked = {{"backups"}, {"folder"}, {"folder size"}};
    bool openDuringUpload = true;
    duringUpload = [&] {
      // Another thread, as the service's request threads are.
      std::thread caller([&] {
        const std::function<void()> calls[] = {
            [&] { delete manager->GetBackupList(); },
            [&] { delete manager->GetBackupDirectoryListing(first, "home", true, true); },
            [&] {
              int64 count = 0;
              int64 size = 0;
              manager->GetBackupDirectorySize(first, "home", true, &count, &size);
            },
        };
        for (size_t i = 0; i < asked.size(); ++i) {
          try {
            calls[i]();
          } catch (OVException& e) {
            asked[i].code = e.GetCode();
          }
        }
      });
      caller.join();
      openDuringUpload = manager->GetDatabase().IsOpen();
    };
    manager->QueueBackup(NewJob("second"));
    WaitIdle(*manager);
    duringUpload = nullptr;
    for (const Asked& a : asked) EXPECT_EQ(a.code, xBackupDatabaseUnavailable) << a.name;
    EXPECT_FALSE(openDuringUpload);
    EXPECT_EQ(manager->runFailure, "");
    ASSERT_GT(manager->lastRunID, first);
    EXPECT_EQ(manager->GetNewestDatabaseIndex(), manager->lastRunID);
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first, manager->lastRunID}));
    EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    std::unique_ptr<TamberList<BackupInfo>> backups(manager->GetBackupList());
    ASSERT_NE(backups->GetFirst(), nullptr);
    EXPECT_EQ(backups->GetFirst()->backupID, manager->lastRunID);
    std::unique_ptr<DirectoryList> home(manager->GetBackupDirectoryListing(manager->lastRunID, "home", true, true));
    EXPECT_EQ(home->GetCount(), 2);
  });
}

// The copy is confirmed by the first listing that holds it; a store that
// lists it late is asked again until the longest wait has passed, and only
// a copy still missing then fails the run, leaving the newest index as it was.
TEST_F(VaultLifeCycleTest, UploadIsConfirmedOnceTheStoreListsTheCopy) {
  struct Case {
    const char* name;
    int longestWaitMs;
    int hiddenListings;
    bool confirmed;
    int expectedHidden;  // -1: more than one
  };
  const Case cases[] = {
      {"listed at once", BlockBackupManager::kUploadConfirmDelayMs, 0, true, 0},
      {"listed by the third listing", BlockBackupManager::kUploadConfirmDelayMs, 2, true, 2},
      {"never listed within the wait", 300, 1000, false, -1},
      {"no wait: one listing only", 0, 1000, false, 1},
  };
  // Outlives every disk that refers to it (see the TearDown at the end).
  LateListing late;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    late.newestShown = INT32_MAX;
    late.hideLeft = 0;
    late.hidden = 0;
    client = NewClient(advtest::kMachineKey, [&late] { return std::make_unique<LateListingS3>(&late); });
    advtest::ReportingFailures([&] {
      manager = Open(*client, BlockBackupManager::kOpenCreate);
      const int32 first = Run("first");
      manager->SetLongestConfirmWait(c.longestWaitMs);
      late.newestShown = first;
      late.hideLeft = c.hiddenListings;
      manager->QueueBackup(NewJob("second"));
      WaitIdle(*manager);
      if (c.expectedHidden < 0)
        EXPECT_GT(late.hidden.load(), 1);
      else
        EXPECT_EQ(late.hidden.load(), c.expectedHidden);
      if (c.confirmed) {
        EXPECT_EQ(manager->runFailure, "");
        EXPECT_GT(manager->lastRunID, first);
        EXPECT_EQ(manager->GetNewestDatabaseIndex(), manager->lastRunID);
      } else {
        EXPECT_NE(manager->runFailure.find("Backup vault upload could not be confirmed. It may have been blocked by a "
                                           "network proxy."),
                  std::string::npos)
            << manager->runFailure;
        EXPECT_EQ(manager->GetNewestDatabaseIndex(), first);
        // The copy itself was stored; only its confirmation failed.
        late.hideLeft = 0;
        EXPECT_EQ(CopyIndexes().size(), 3u);
        EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsIdle);
      }
    });
  }
  TearDown();
}

// A local database that holds a backup the vault has no copy of (the
// process ended before its upload) is the only record of that backup. A
// sound one is uploaded at the next opening; one another connection holds
// fails the opening and stays as it is, to open (and upload) once free; a
// damaged one gives way to the newest copy, and the backup it alone held is
// reported lost.
TEST_F(VaultLifeCycleTest, LocalDatabaseNewerThanTheVaultIsUploadedKeptOrReportedLost) {
  enum class Harm { kNone, kHeld, kDamaged };
  struct Case {
    const char* name;
    Harm harm;
  };
  const Case kCases[] = {
      {"sound", Harm::kNone},
      {"held by another connection", Harm::kHeld},
      {"damaged", Harm::kDamaged},
  };
  OnFreshVaults(kCases, [&](const Case& c) {
    const int32 first = Run("first");
    const int32 second = Run("second");
    manager.reset();
    client->disk().DeleteBackupDatabase(kVault, second, 0);
    ASSERT_EQ(CopyIndexes(), (std::set<int32>{0, first}));
    const std::string inode = Inode(LocalPath());
    const std::string bytes = testenv::ReadWholeFile(LocalPath());
    vaulttest::ReportCollector reports;
    if (c.harm == Harm::kHeld) {
      sqlite3* holder = nullptr;
      ASSERT_EQ(sqlite3_open(LocalPath().c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "pragma locking_mode = exclusive; begin exclusive;", nullptr, nullptr, nullptr),
                SQLITE_OK);
      {
        TestManager held;
        EXPECT_EQ(ExpectFailure([&] { held.OpenBackup(Disk(*client), kVault, BlockBackupManager::kOpenOwnedOnly); })
                      .GetCode(),
                  xDatabaseFailure);
        WaitIdle(held);
        EXPECT_EQ(held.GetDatabaseStatus(), -1);
      }
      sqlite3_exec(holder, "rollback;", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
      EXPECT_EQ(Inode(LocalPath()), inode);
      EXPECT_EQ(testenv::ReadWholeFile(LocalPath()), bytes);
      EXPECT_TRUE(FilesBeside("-bad").empty());
      EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first}));
    }
    if (c.harm == Harm::kDamaged) {
      ASSERT_NO_FATAL_FAILURE(DamageFilesTable());
    }

    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    const std::string lost = "The local backup database was damaged; backups " + std::to_string(second) +
                             " were recorded only there and are lost. The vault goes back to its copy " +
                             std::to_string(first) + ".";
    if (c.harm == Harm::kDamaged) {
      EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), first);
      EXPECT_EQ(reports.Count(lost), 1);
      EXPECT_EQ(FilesBeside("-bad").size(), 1u);
      EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first}));
    } else {
      EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), second);
      EXPECT_EQ(reports.Count(lost), 0);
      EXPECT_TRUE(FilesBeside("-bad").empty());
      EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first, second}));
      EXPECT_EQ(manager->GetNewestDatabaseIndex(), second);
      EXPECT_EQ(RecordedDirectories(), (std::vector<std::string>{"home/first", "home/second"}));
      ExpectOnlyTheDatabase();
    }
  });
}

// The opening's check cut short by a cancel says nothing of the database:
// it is closed unchecked, lets no older copy go, and the next opening
// checks it again (and here finds the damage it has).
TEST_F(VaultLifeCycleTest, CancelledCheckLeavesTheDatabaseUnchecked) {
  const char* const kFailedCheck = "Failed to open local copy of backup database - downloading previous version";
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    const int32 second = Run("second");
    manager.reset();
    ASSERT_NO_FATAL_FAILURE(DamageFilesTable());

    auto cancelled = std::make_unique<TestManager>();
    {
      // The check waits for the database's lock: it is cancelled before it
      // can look at a single page.
      TAutoLock hold(&cancelled->GetDatabase());
      cancelled->OpenBackup(Disk(*client), kVault, BlockBackupManager::kOpenOwnedOnly);
      for (;;) {
        OperationReport report;
        cancelled->GetActiveOperationReport(report);
        if (report.GetFirst() != nullptr && report.GetFirst()->opType == kOpVerifyDB) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cancelled->CancelActiveOperation();
    }
    WaitIdle(*cancelled);
    EXPECT_EQ(cancelled->GetDatabaseStatus(), 0);
    EXPECT_FALSE(cancelled->IsDatabaseChecked());
    EXPECT_FALSE(cancelled->GetDatabase().IsOpen());
    EXPECT_TRUE(FilesBeside("-bad").empty());
    cancelled->DeleteOldBackupDatabases(1, kVault, second, 0);
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{0, first, second}));
    cancelled.reset();

    vaulttest::ReportCollector reports;
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(reports.Count(kFailedCheck), 1);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_TRUE(manager->IsDatabaseChecked());
    EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), second);
    EXPECT_EQ(FilesBeside("-bad").size(), 1u);
    EXPECT_EQ(LocalRows("pragma quick_check;"), std::vector<std::string>{"ok"});
  });
}

// What a killed transfer leaves beside the database (a compressed upload,
// a download, its expansion, a file on its way to deletion) goes when the
// vault is opened; rejected downloads and other names stay. Of the
// databases set aside as damaged only the newest few stay.
TEST_F(VaultLifeCycleTest, OpeningClearsTransferLeftoversAndBoundsTheSetAsideDatabases) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    const int32 first = Run("first");
    manager.reset();
    const std::string db = LocalPath();
    const std::vector<std::string> stale = {".3141592653", ".1700000000.1700000001", ".42-1700000000.tmp"};
    const std::vector<std::string> kept = {".1700000000-bad-archive", ".notes", ".12a"};
    for (const std::string& suffix : stale) testenv::WriteWholeFile(db + suffix, "left");
    for (const std::string& suffix : kept) testenv::WriteWholeFile(db + suffix, "kept");
    for (int stamp = 1000; stamp < 1005; ++stamp)
      testenv::WriteWholeFile(db + "." + std::to_string(stamp) + "-bad", "old");
    testenv::WriteWholeFile(db, std::string(8192, 'x'));

    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), 100);
    EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), first);
    for (const std::string& suffix : stale) EXPECT_NE(access((db + suffix).c_str(), F_OK), 0) << suffix;
    for (const std::string& suffix : kept) EXPECT_EQ(access((db + suffix).c_str(), F_OK), 0) << suffix;
    const std::vector<std::string> setAside = FilesBeside("-bad");
    ASSERT_EQ(setAside.size(), static_cast<size_t>(BlockBackupManager::kKeptSetAsideDatabases));
    const std::string name = db.substr(db.rfind('/') + 1);
    // The one just set aside (dated now) and the newest before it.
    EXPECT_EQ(std::count(setAside.begin(), setAside.end(), name + ".1004-bad"), 1);
    EXPECT_EQ(std::count(setAside.begin(), setAside.end(), name + ".1003-bad"), 1);
    EXPECT_EQ(testenv::ReadWholeFile(db + "." + setAside.back().substr(name.size() + 1)), std::string(8192, 'x'));
  });
}

TEST_F(VaultLifeCycleTest, OldCopiesAreThinnedOutBeyondTheKeptNumber) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    // Ten copies (0, 2, ..., 18): nothing goes.
    for (int32 i = 2; i <= 18; i += 2) WriteCopy(i, "copy " + std::to_string(i));
    manager->DeleteOldBackupDatabases(10, kVault, 18, 0);
    EXPECT_EQ(CopyIndexes().size(), 10u);
    // Eleven copies up to 20: those below 10 go.
    WriteCopy(20, "copy 20");
    manager->DeleteOldBackupDatabases(10, kVault, 20, 0);
    EXPECT_EQ(CopyIndexes(), (std::set<int32>{10, 12, 14, 16, 18, 20}));
  });
}

// Each constants version's archive, read by its own tool and expanded again
// by the manager; a file of no known kind is refused.
TEST_F(VaultLifeCycleTest, CopiesAreCompressedByTheVaultsConstantsVersion) {
  struct Case {
    int version;
    const char* magic;
    const char* unpack;  // command that writes the plain file to "plain"
  };
  const Case kCases[] = {
      {1, "PK", "cd %d && unzip -p archive > plain"},
      {2, "\x1f\x8b", "cd %d && gzip -dc archive > plain"},
      {3, "BZh", "cd %d && bzip2 -dc archive > plain"},
  };
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    Run("docs");
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.version);
      manager->CloseLocalBackupDB();
      ASSERT_EQ(testenv::RunCommand("sqlite3 " + ShellQuote(LocalPath()) + " \"update keyvalues set intvalue = " +
                                    std::to_string(c.version) + " where key = 'constantsversion';\"")
                    .exitCode,
                0);
      manager->OpenLocalBackupDB();
      manager->CloseLocalBackupDB();
      int64 progress = 0;
      const CStr archive = manager->CompressBackupDatabase(LocalPath().c_str(), progress);
      EXPECT_EQ(progress, static_cast<int64>(testenv::ReadWholeFile(LocalPath()).size()));
      const std::string bytes = testenv::ReadWholeFile(static_cast<const char*>(archive));
      EXPECT_EQ(bytes.compare(0, std::strlen(c.magic), c.magic), 0);

      testenv::TempDir tools;
      testenv::WriteWholeFile(tools.file("archive"), bytes);
      std::string command = c.unpack;
      command.replace(command.find("%d"), 2, ShellQuote(tools.path()));
      ASSERT_EQ(testenv::RunCommand(command + " 2>&1").exitCode, 0) << command;
      EXPECT_EQ(SqliteRows(tools.file("plain"), "select path from directories where path like 'home/%';"),
                std::vector<std::string>{"home/docs"});

      const CStr plain = manager->DecompressBackupDatabase(archive);
      EXPECT_EQ(testenv::ReadWholeFile(static_cast<const char*>(plain)), testenv::ReadWholeFile(LocalPath()));
      std::remove(static_cast<const char*>(plain));
      std::remove(static_cast<const char*>(archive));
      manager->OpenLocalBackupDB();
    }
    testenv::TempDir junk;
    testenv::WriteWholeFile(junk.file("copy"), "MZ this is no archive");
    EXPECT_EQ(ExpectFailure([&] { manager->DecompressBackupDatabase(junk.file("copy").c_str()); }).GetCode(),
              xFileDecompressFailed);
  });
}

// A database copy is expanded within a bound: the cache folder's free space
// less a margin, and a ceiling above any real vault database. A bzip2 bomb
// from the store (a few hundred bytes for many mebibytes of zeros) stops at
// the ceiling as invalid data, and a sound copy with too little room fails
// without counting as invalid (it stays in the vault); neither leaves a
// partial file.
TEST_F(VaultLifeCycleTest, DatabaseCopyExpandsOnlyWithinItsBound) {
  ASSERT_TRUE(testenv::HaveTool("bzip2"));
  constexpr int64 kMiB = 1 << 20;
  testenv::TempDir bombs;
  // Grouped: RunCommand gives the whole command an empty standard input,
  // which must not become bzip2's.
  ASSERT_EQ(testenv::RunCommand("{ head -c 16M /dev/zero | bzip2 -9; } > " + ShellQuote(bombs.file("bomb"))).exitCode,
            0);
  const std::string bomb = testenv::ReadWholeFile(bombs.file("bomb"));
  ASSERT_GT(bomb.size(), 20u) << "bzip2 made the stream of no bytes";
  ASSERT_LT(bomb.size(), 1000u);
  auto onlyTheBomb = [&] {
    const testenv::CommandResult listing = testenv::RunCommand("ls -1 " + ShellQuote(bombs.path()));
    EXPECT_EQ(listing.output, "bomb\n");
  };
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    // On the expansion itself.
    manager->SetExpansionCeiling(kMiB);
    OVException e = ExpectFailure([&] { manager->DecompressBackupDatabase(bombs.file("bomb").c_str()); });
    EXPECT_EQ(e.GetCode(), xFileTooLarge) << static_cast<const char*>(e.GetChainText());
    onlyTheBomb();
    manager->SetExpansionCeiling(16 * kMiB);
    manager->freeSpace = BlockBackupManager::kDatabaseExpansionMargin + 2 * kMiB;
    e = ExpectFailure([&] { manager->DecompressBackupDatabase(bombs.file("bomb").c_str()); });
    EXPECT_EQ(e.GetCode(), xLowDiskSpace) << static_cast<const char*>(e.GetChainText());
    onlyTheBomb();
    // Exactly the ceiling, with room for it: expands.
    manager->freeSpace = -1;
    const CStr plain = manager->DecompressBackupDatabase(bombs.file("bomb").c_str());
    const std::string expanded = testenv::ReadWholeFile(static_cast<const char*>(plain));
    EXPECT_EQ(expanded.size(), static_cast<size_t>(16 * kMiB));
    EXPECT_EQ(expanded.find_first_not_of('\0'), std::string::npos);
    std::remove(static_cast<const char*>(plain));
    manager.reset();
  });

  const char* const kReverting =
      "Could not open the backup vault. Some of the data in the vault was invalid. Attempting to repair the data by "
      "reverting to a previous vault snapshot.";
  const char* const kNoRoom = "Could not open the backup vault: too little free disk space to expand its database.";
  struct Case {
    const char* name;
    bool bomb;        // the newest copy is the bomb, else the sound copy
    int64 freeSpace;  // -1: the real value
    int status;
    const char* report;
    size_t rejected;  // downloads kept aside as "-bad-archive"
  };
  const Case kCases[] = {
      {"bomb past the ceiling", true, -1, 100, kReverting, 1},
      {"sound copy without room", false, BlockBackupManager::kDatabaseExpansionMargin + 1000, -1, kNoRoom, 0},
  };
  OnFreshVaults(kCases, [&](const Case& c) {
    // One run: its copy is the only real one, so a bad copy may be dropped.
    const int32 newest = Run("first");
    const std::set<int32> copies = CopyIndexes();
    manager.reset();
    if (c.bomb) WriteCopy(newest, bomb);
    std::remove(LocalPath().c_str());
    prepare = [&](TestManager& m) {
      m.SetExpansionCeiling(kMiB);
      m.freeSpace = c.freeSpace;
    };
    vaulttest::ReportCollector reports;
    manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
    EXPECT_EQ(manager->GetDatabaseStatus(), c.status);
    EXPECT_EQ(reports.Count(c.report), 1);
    EXPECT_EQ(FilesBeside("-bad-archive").size(), c.rejected);
    for (const std::string& name : FilesBeside("")) {
      const bool expected = name == std::string(kVault) + "-backup.db" ||
                            name == std::string(kVault) + "-backup.db-wal" || name.ends_with("-bad-archive");
      EXPECT_TRUE(expected) << "left beside the database: " << name;
    }
    if (!c.bomb) {
      // The copy was sound: it stays, and opens once there is room.
      EXPECT_EQ(CopyIndexes(), copies);
      manager.reset();
      prepare = nullptr;
      manager = Open(*client, BlockBackupManager::kOpenOwnedOnly);
      EXPECT_EQ(manager->GetDatabaseStatus(), 100);
      EXPECT_EQ(manager->GetDatabase().GetLastBackupID(), newest);
    } else {
      EXPECT_EQ(CopyIndexes().count(newest), 0u) << "the bomb is dropped from the vault";
    }
    prepare = nullptr;
  });
}

// A version 1 vault whose database outgrew zip's 2 GiB moves to version 3;
// an optimisation brings any vault back to version 2.
TEST_F(VaultLifeCycleTest, ConstantsVersionFollowsTheDatabaseSizeAndTheOptimisation) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    Run("docs");
    manager->CloseLocalBackupDB();
    ASSERT_EQ(testenv::RunCommand("sqlite3 " + ShellQuote(LocalPath()) +
                                  " \"update keyvalues set intvalue = 1 where key = 'constantsversion';\"")
                  .exitCode,
              0);
    manager->OpenLocalBackupDB();
    EXPECT_EQ(manager->GetBackupConstants()->GetDbCompressionMethod(), BlockBackupConstants::kDbCompressionZip);
    manager->CloseLocalBackupDB();
    // Sparse: the pages past the database's own end are never read.
    ASSERT_EQ(testenv::RunCommand("truncate -s 2147483648 " + ShellQuote(LocalPath())).exitCode, 0);
    manager->OpenLocalBackupDB();
    EXPECT_EQ(manager->GetBackupConstants()->GetDbCompressionMethod(), BlockBackupConstants::kDbCompressionBzip2);
    EXPECT_EQ(manager->GetDatabase().GetIntKeyValue("constantsversion", 0), 3);

    std::atomic<int64> progress{-1};
    manager->OptimizeBackupDB(progress);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(manager->GetDatabase().GetIntKeyValue("constantsversion", 0), 2);
    manager->CloseLocalBackupDB();
    manager->OpenLocalBackupDB();
    EXPECT_EQ(manager->GetBackupConstants()->GetDbCompressionMethod(), BlockBackupConstants::kDbCompressionGzip);
    EXPECT_EQ(manager->GetDatabase().GetIntKeyValue("constantsversion", 0), 2);
    EXPECT_EQ(RecordedDirectories(), std::vector<std::string>{"home/docs"});

    // Past every format's limit the database is refused and left closed.
    manager->CloseLocalBackupDB();
    ASSERT_EQ(testenv::RunCommand("truncate -s 2199023255552 " + ShellQuote(LocalPath())).exitCode, 0);
    OVException tooLarge = ExpectFailure([&] { manager->OpenLocalBackupDB(); });
    EXPECT_EQ(tooLarge.GetCode(), xAssertFailed);
    EXPECT_EQ(ErrorDetails(tooLarge), "dbSize < backupConstantsV3.GetMaxDbSizeSupported()");
    EXPECT_FALSE(manager->GetDatabase().IsOpen());
    EXPECT_EQ(manager->GetBackupState(), BlockBackupManager::bsClosed);
  });
}

// The statistics come from their own thread: the poll answers "not yet"
// until the query has finished, and a failed query keeps the last result.
TEST_F(VaultLifeCycleTest, StatisticsAreQueriedOnTheirOwnThread) {
  advtest::ReportingFailures([&] {
    manager = Open(*client, BlockBackupManager::kOpenCreate);
    Run("docs");
    BackupStats stats;
    stats.currentBackupFiles = 99;
    EXPECT_TRUE(manager->QueryBackupStatusAsync(false, &stats));
    EXPECT_EQ(stats.currentBackupFiles, 0);

    LocalRows("insert into files values (1, 1, 'a', null, 1234, 0, 0, 0, 1, 1, 2000000000, 1, 0, 0, null);");
    auto query = [&] {
      EXPECT_FALSE(manager->QueryBackupStatusAsync(true, nullptr));
      while (!manager->QueryBackupStatusAsync(false, &stats)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    query();
    EXPECT_EQ(stats.currentBackupFiles, 1);
    EXPECT_EQ(stats.currentBackupTotalSize, 1234);

    manager->CloseLocalBackupDB();
    vaulttest::ReportCollector reports;
    stats = BackupStats();
    query();
    EXPECT_EQ(reports.Count("An error occurred while querying Backup Vault stats"), 1);
    EXPECT_EQ(stats.currentBackupFiles, 1);
    manager->OpenLocalBackupDB();
  });
}

}  // namespace
