// The garbage collection of a vault on a real 2.0 disk in the local object
// store, with the client-side repacking session (the helper server may not
// clean up): the plan's choice of chunks and grouping of blocks; a
// collection that repacks, uploads the database and only then deletes the
// emptied chunk objects, after which every live block reads back with its
// digest from its new place; a vault with nothing to collect; the versions
// of removed jobs and changed retentions; and cancels and failures (a
// cancel in any repacking step, a database upload that fails, a chunk that
// does not fit its plan), after which every block stays where the database
// and the vault's copies say it is and no chunk object is gone.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/RestoreFileList.h"
#include "backup/tests/support/BlockTestData.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/BackupJobConfig.h"
#include "config/ServerSideSettings.h"
#include "config/TamberLogger.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/formats/OrvaneS3.h"
#include "disk/formats/VaultObjectNames.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/VaultTestSupport.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using blocktest::Bytes;
using chunktest::SqliteRows;
using chunktest::ManagerDatabaseRows;
using testenv::ShellQuote;
using testenv::ToStd;

constexpr char kGcVault[] = "5f1c7e20-3a9b-4d6e-b2c8-7e4d1a0f9b63";
constexpr char kPassword[] = "collection test password";
constexpr char kGcJobGUID[] = "job-A";
constexpr int kJobDays = 30;

// The options document for the test's span: the helper server may not
// clean up, so the disk's hooks go to the manager's client-side session.
class GcClientCleanup {
 public:
  GcClientCleanup() {
    ServerSideSettings::Get().LoadFromText("<options><serversidegc>0</serversidegc></options>", GetCurrentUnixTime());
  }
  ~GcClientCleanup() { ServerSideSettings::Get().LoadFromText("<options/>", GetCurrentUnixTime()); }
};

// A 2.0 disk that notes every vault step the collection takes, in order
// ("start", "create <id>", "repack <id>", "upload <id>", "complete",
// "read <id>", "delete <id>", "journal <id>", "copy <id>"), and hands each
// to onEvent before carrying it out; onEvent may throw to fail the step.
class WatchedDisk : public OrvaneS3<OrvaneAdv> {
 public:
  std::function<void(const std::string&)> onEvent;

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
  }

  CStr GCStart(CStr* sessionID, const char* vault, int logID) override {
    Note("start");
    return OrvaneS3<OrvaneAdv>::GCStart(sessionID, vault, logID);
  }
  bool GCCreateChunk(const char* sessionID, int64 chunkIndex, int logID) override {
    Note("create " + std::to_string(chunkIndex));
    return OrvaneS3<OrvaneAdv>::GCCreateChunk(sessionID, chunkIndex, logID);
  }
  void GCDownloadAndRepackChunk(const char* vault, const char* sessionID, int64 chunkIndex, const char* sortMap,
                                int logID) override {
    Note("repack " + std::to_string(chunkIndex));
    OrvaneS3<OrvaneAdv>::GCDownloadAndRepackChunk(vault, sessionID, chunkIndex, sortMap, logID);
  }
  void GCUploadChunk(const char* vault, const char* sessionID, int64 chunkIndex, int logID) override {
    Note("upload " + std::to_string(chunkIndex));
    OrvaneS3<OrvaneAdv>::GCUploadChunk(vault, sessionID, chunkIndex, logID);
  }
  void GCComplete(const char* sessionID, int logID) override {
    Note("complete");
    OrvaneS3<OrvaneAdv>::GCComplete(sessionID, logID);
  }
  void ReadChunkFile(const char* vault, int64 chunkIndex, BackupReadCallback onData, void* context,
                     int logID) override {
    Note("read " + std::to_string(chunkIndex));
    OrvaneS3<OrvaneAdv>::ReadChunkFile(vault, chunkIndex, onData, context, logID);
  }
  void DeleteChunkFile(const char* vault, int64 chunkIndex, int logID) override {
    Note("delete " + std::to_string(chunkIndex));
    OrvaneS3<OrvaneAdv>::DeleteChunkFile(vault, chunkIndex, logID);
  }
  int64 WriteBackupDatabase(const char* vault, int backupID, int previousBackupID, bool isGC, int64 totalSize,
                            OrvaneWriteCallback getData, void* context, int logID) override {
    Note((isGC ? "journal " : "copy ") + std::to_string(backupID));
    return OrvaneS3<OrvaneAdv>::WriteBackupDatabase(vault, backupID, previousBackupID, isGC, totalSize, getData,
                                                    context, logID);
  }

 private:
  void Note(const std::string& event) {
    {
      std::lock_guard<std::mutex> hold(lock);
      events.push_back(event);
    }
    if (onEvent) onEvent(event);
  }

  std::mutex lock;
  std::vector<std::string> events;
};

// A manager whose backup runs carry out the test's body, when there is one
// (it fills the database and uploads chunks), and upload the database as a
// run does at its end; without a body its runs are real ones. Its
// collections are the real ones, with short retry pauses.
class GCManager : public BlockBackupManager {
 public:
  GCManager() {
    uploadConfirmDelayMs = objectstore::kListingWaitMs;
    GarbageCollectionHelper::Waits fast;
    fast.retryMs = fast.offlinePollMs = 1;
    gcHelper.SetWaits(fast);
  }
  ~GCManager() override { Shutdown(); }

  using BlockBackupManager::GenerateRepackingInstructions;

  int64 Week() const { return GetCurrentCleanupWeek(); }
  int GCOffset() { return static_cast<int>(GetDatabase().GetIntKeyValue("gcoffset", 0)); }
  bool SessionActive() const { return gcHelper.IsActive(); }
  IGarbageCollectionHelper* Session() { return &gcHelper; }

  // The run's body returns the id of the backup to upload the database as.
  std::function<int32(BackupDB&)> runBody;
  std::string runFailure;
  std::string restoreResult;

 protected:
  void ExecuteRestore(BackupOperationRestore* op) override {
    BlockBackupManager::ExecuteRestore(op);
    restoreResult = static_cast<const char*>(op->result);
  }
  void ExecuteBackup(BackupOperationRunBackup* op) override {
    if (!runBody) {
      BlockBackupManager::ExecuteBackup(op);
      return;
    }
    try {
      const int32 id = runBody(GetDatabase());
      UploadBackupDatabase(id, 0);
      runFailure.clear();
    } catch (OVException& e) {
      runFailure = static_cast<const char*>(e.GetChainText());
    }
  }
};

void WaitGcIdle(BlockBackupManager& manager) {
  while (!manager.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A block of a test vault: its plain bytes and cleanup index as planned,
// its place as the database recorded it when the vault was made.
struct VaultBlock {
  std::string plain;
  std::string digest;
  int64 cleanup = 0;
  int64 chunk = -1;
  int32 offset = 0;
  int32 size = 0;  // stored
};

// Where the database places a block now.
struct Place {
  int64 chunk = -1;
  int32 offset = 0;
  int32 size = 0;
  bool operator==(const Place& o) const { return chunk == o.chunk && offset == o.offset && size == o.size; }
};

// One planned block: plain size and the cleanup index of its file.
struct PlannedBlock {
  int size;
  int64 cleanup;
};

BackupJobConfig* NewGcJob(const char* guid, int days) {
  auto* job = new BackupJobConfig();
  job->jobName.SetValue(guid);
  job->backupJobGUID.SetValue(guid);
  job->archiveCleanupConfig.archiveDuration.SetValue(days);
  return job;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class GCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(advtest::OpenSite(site));
    client = std::make_unique<advtest::AdvClient>(*site, kPassword, nullptr, [this] {
      auto made = std::make_unique<WatchedDisk>();
      disk = made.get();
      return made;
    });
    client->disk().SetBucketPassword("", kPassword, false, nullptr);
    logger.SetLogDirectory(logFolder.path().c_str());
    disk->SetOperationLogger(&logger);
    manager = std::make_unique<GCManager>();
    advtest::ReportingFailures([&] { manager->OpenBackup(disk, kGcVault, BlockBackupManager::kOpenCreate); });
    WaitGcIdle(*manager);
    ASSERT_EQ(manager->GetDatabaseStatus(), 100);
    W = manager->Week();
  }
  void TearDown() override {
    manager.reset();
    if (disk != nullptr) disk->SetOperationLogger(nullptr);
    client.reset();
    site.reset();
  }

  // A backup run of job kGcJobGUID that stores one file per block and packs
  // each group of blocks into one chunk object; the database copy of the
  // run is uploaded. Returns the run's backup id.
  int32 Build(const std::vector<std::vector<PlannedBlock>>& chunks) {
    manager->runBody = [&](BackupDB& db) {
      const int32 job = db.GetBackupJobIDFromGUID(kGcJobGUID, kJobDays);
      const int32 backup = db.StartNewBackup(job, kKeepForeverCleanupIndex);
      ChunkManager packer;
      packer.SetDisk(disk);
      packer.SetVaultGUID(kGcVault);
      packer.SetDatabase(&db);
      packer.ResetState();
      std::vector<int64> ids;
      for (const auto& group : chunks) {
        for (const PlannedBlock& planned : group) {
          const int64 id = db.GetNextBlockID();
          const Bytes plain = blocktest::RandomBytes(static_cast<size_t>(planned.size), static_cast<unsigned>(id * 7919));
          VaultBlock& b = blocks[id];
          b.plain = blocktest::AsString(plain);
          b.digest = blocktest::MD5Of(plain.data(), plain.size());
          b.cleanup = planned.cleanup;
          packer.AddBlock(id, plain.data(), planned.size, reinterpret_cast<const unsigned char*>(b.digest.data()));
          ids.push_back(id);
        }
        packer.WaitForUploadCompletion();
      }
      const int64 directory = db.GetDirectoryID("home/docs", true);
      for (int64 id : ids) {
        ActiveFile file;
        file.fileid = db.GetNextFileID();
        file.directoryid = directory;
        file.filename = CStr::FromFormat("file-%I64d", id);
        file.size = static_cast<int64>(blocks[id].plain.size());
        file.lastmodified = 1;
        file.addedinbackupid = backup;
        file.backupjobid = job;
        file.blocks = {static_cast<uint64_t>(id)};
        db.CommitFile(file);
        if (blocks[id].cleanup != kCurrentBackupMarker)
          db.UpdateFileLastBackupIDandCleanupIndex(file.fileid, backup, blocks[id].cleanup);
      }
      db.StartFileBlockCleanup();
      db.FileBlockCleanupForBackupJobID(job);
      db.FinishFileBlockCleanup();
      db.UpdateBackupState(backup, 1);
      return backup;
    };
    manager->QueueBackup(NewGcJob(kGcJobGUID, kJobDays));
    WaitGcIdle(*manager);
    EXPECT_EQ(manager->runFailure, "");
    for (const auto& [id, place] : Places()) {
      VaultBlock& b = blocks.at(id);
      b.chunk = place.chunk;
      b.offset = place.offset;
      b.size = place.size;
    }
    return manager->GetNewestDatabaseIndex();
  }

  // Runs one collection of the configured jobs (kGcJobGUID by default) and
  // returns its backup id.
  int32 Collect(ConfigList<BackupJobConfig>* jobs = nullptr) {
    if (jobs == nullptr) {
      jobs = new ConfigList<BackupJobConfig>("backupJobs");
      jobs->Append(NewGcJob(kGcJobGUID, kJobDays));
    }
    disk->ClearEvents();
    manager->QueueGarbageCollection(jobs);
    WaitGcIdle(*manager);
    const std::vector<std::string> last = LocalRows("select max(backupid) from backups where backupjobid = 0;");
    return last.empty() ? -1 : std::stoi(last[0]);
  }

  // A query over the local database as the sqlite3 tool reads it (the
  // manager holds the file exclusively while it is open).
  std::vector<std::string> LocalRows(const std::string& sql) { return ManagerDatabaseRows(*manager, sql); }
  std::string LocalValue(const std::string& sql) {
    const std::vector<std::string> rows = LocalRows(sql);
    return rows.empty() ? "" : rows[0];
  }

  static constexpr char kPlacesQuery[] = "select blockid, chunkid, chunkoffset, size from blocks;";
  static std::map<int64, Place> PlacesOf(const std::vector<std::string>& rows) {
    std::map<int64, Place> places;
    for (const std::string& row : rows) {
      const std::vector<std::string> f = Split(row, '|');
      places[std::stoll(f[0])] = Place{std::stoll(f[1]), std::stoi(f[2]), std::stoi(f[3])};
    }
    return places;
  }
  std::map<int64, Place> Places() { return PlacesOf(LocalRows(kPlacesQuery)); }

  // Downloads the vault's database copy of index and expands it with the
  // gzip tool into folder; returns the plain file's path.
  std::string DownloadCopy(int32 index, const testenv::TempDir& folder) {
    std::string copy;
    disk->ReadBackupDatabase(
        kGcVault, index, false,
        [](const char* bytes, int length, void* context) {
          static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
        },
        &copy, 0);
    const std::string archive = folder.file("copy-" + std::to_string(index) + ".gz");
    testenv::WriteWholeFile(archive, copy);
    EXPECT_EQ(testenv::RunCommand("gzip -d " + ShellQuote(archive) + " 2>&1").exitCode, 0);
    return archive.substr(0, archive.size() - 3);
  }

  // The chunk objects of the vault as the swift tool lists them.
  std::set<int64> StoredChunks() {
    const std::string prefix = static_cast<const char*>(VaultObjectNames::GetChunkObjectName(kGcVault, 0));
    const std::string stem = prefix.substr(0, prefix.size() - 10);
    std::set<int64> ids;
    for (const std::string& name : site->SwiftNames())
      if (StartsWith(name, stem)) ids.insert(std::stoll(name.substr(stem.size())));
    return ids;
  }
  std::set<int64> ChunksOf(const std::function<bool(const VaultBlock&)>& which) {
    std::set<int64> ids;
    for (const auto& [id, b] : blocks)
      if (which(b)) ids.insert(b.chunk);
    return ids;
  }

  // Every block that which picks reads back, digest checked, from where
  // places puts it.
  void ExpectBlocksReadBack(const std::map<int64, Place>& places, const std::function<bool(const VaultBlock&)>& which) {
    ChunkManager reader;
    // A missing chunk fails at once instead of after the retries.
    ChunkManager::Waits fast;
    fast.retryUnitMs = fast.offlinePollMs = 1;
    reader.SetWaits(fast);
    reader.SetDisk(disk);
    reader.SetVaultGUID(kGcVault);
    reader.ResetState();
    int checked = 0;
    for (const auto& [id, b] : blocks) {
      if (!which(b)) continue;
      auto found = places.find(id);
      ASSERT_NE(found, places.end()) << "block " << id << " has no place";
      const Place& p = found->second;
      advtest::ReportingFailures([&] {
        reader.EnsureDownloadedChunk(p.chunk);
        EXPECT_TRUE(b.plain == ToStd(reader.ReadBlockData(p.chunk, p.offset, p.size,
                                                          reinterpret_cast<const unsigned char*>(b.digest.data()))))
            << "block " << id << " at " << p.chunk << "+" << p.offset;
      });
      ++checked;
    }
    reader.ClearRestoreCache();
    EXPECT_GT(checked, 0);
  }

  bool Live(const VaultBlock& b) const { return b.cleanup >= W; }

  std::string LastResult() { return chunktest::LastBackupLogResult(logFolder.path()); }

  // Restores the folder remote as backup backupID shows it into a new
  // folder and compares that with expected (diff -r).
  void ExpectFolderRestores(const std::string& remote, int32 backupID, const std::string& expected) {
    testenv::TempDir restored;
    auto* list = new RestoreFileList();
    auto* folder = new RestoreFileInfo();
    folder->remotePath = remote.c_str();
    folder->localPath = restored.path().c_str();
    folder->isDir = true;
    folder->lastModified = backupID;
    list->AddTail(folder);
    manager->QueueRestore(list);
    WaitGcIdle(*manager);
    EXPECT_EQ(manager->restoreResult, "RESTORE COMPLETE");
    const testenv::CommandResult diff =
        testenv::RunCommand("diff -r " + ShellQuote(expected) + " " + ShellQuote(restored.path()) + " 2>&1");
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }

  // The operation's report entry as the monitor would read it now.
  std::string Report() {
    OperationReport report;
    manager->GetActiveOperationReport(report);
    OperationReportEntry* e = report.GetFirst();
    if (e == nullptr) return "none";
    return std::to_string(e->opType) + ":" + std::to_string(e->totalProgress) + "/" + std::to_string(e->maxProgress);
  }

  GcClientCleanup options;
  testenv::TempDir logFolder;
  TamberLogger logger{30};
  std::unique_ptr<advtest::AdvSite> site;
  std::unique_ptr<advtest::AdvClient> client;
  WatchedDisk* disk = nullptr;
  std::unique_ptr<GCManager> manager;
  std::map<int64, VaultBlock> blocks;
  int64 W = 0;
};

// ---- The plan -------------------------------------------------------------------------------------

// Chunk and block rows written straight into the database: which chunks the
// plan repacks, which new chunk each live block goes to and at which
// offset, and the order of the instructions. New chunk ids show as N1, N2...
// in the order of their creation.
TEST_F(GCTest, PlanChoosesChunksAndGroupsBlocksByExpiryWeek) {
  struct Row {
    int64 chunk;
    int32 size;
    int64 cleanup;  // relative to the current week W unless kAbsolute is added
  };
  constexpr int64 kAbsolute = 1000000000;
  const int64 kCurrent = kAbsolute + kCurrentBackupMarker;
  const int64 kForever = kAbsolute + kKeepForeverCleanupIndex;
  struct Case {
    const char* name;
    std::vector<Row> rows;  // blocks in offset order per chunk; the chunk's total is their sum
    std::vector<std::string> instructions;
    std::vector<std::string> remapping;  // "<block>-><new chunk>@<offset>", in block order
  };
  const Case kCases[] = {
      {"a quarter garbage is repacked", {{1, 250, -1}, {1, 750, kCurrent}}, {"create N1", "repack 1", "upload N1 750"},
       {"2->N1@0"}},
      {"less than a quarter is left alone", {{1, 249, -1}, {1, 751, kCurrent}}, {}, {}},
      {"all garbage is not downloaded", {{1, 600, -1}, {1, 400, 0 - 3}}, {}, {}},
      {"later weeks, kept forever and current share the last group",
       {{1, 500, -1}, {1, 100, 60}, {1, 100, kForever}, {1, 100, kCurrent}, {1, 100, 53}},
       {"create N1", "repack 1", "upload N1 400"},
       {"2->N1@0", "3->N1@100", "4->N1@200", "5->N1@300"}},
      {"one group each week below the last",
       {{1, 500, -1}, {1, 100, 2}, {1, 100, 52}, {1, 100, 2}, {1, 100, 0}},
       {"create N1", "create N2", "create N3", "repack 1", "upload N1 200", "upload N2 100", "upload N3 100"},
       {"2->N1@0", "3->N2@0", "4->N1@100", "5->N3@0"}},
      {"two old chunks fill one new chunk, uploaded after both",
       {{1, 300, -1}, {1, 200, 2}, {2, 400, -1}, {2, 100, 2}},
       {"create N1", "repack 1", "repack 2", "upload N1 300"},
       {"2->N1@0", "4->N1@200"}},
      {"a block that would pass 1 MiB closes the chunk after its old chunk's repack",
       {{1, 400000, -1}, {1, 600000, 2}, {2, 400000, -1}, {2, 500000, 2}},
       {"create N1", "repack 1", "create N2", "repack 2", "upload N1 600000", "upload N2 500000"},
       {"2->N1@0", "4->N2@0"}},
      {"exactly 1 MiB still fits", {{1, 400000, -1}, {1, 524288, 2}, {1, 524288, 2}},
       {"create N1", "repack 1", "upload N1 1048576"},
       {"2->N1@0", "3->N1@524288"}},
      {"a block above 1 MiB gets a chunk of its own", {{1, 1000000, -1}, {1, 1100000, 2}, {1, 10, 2}},
       {"create N1", "create N2", "repack 1", "upload N1 1100000", "upload N2 10"},
       {"2->N1@0", "3->N2@0"}},
  };
  BackupDB& db = manager->GetDatabase();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    advtest::ReportingFailures([&] {
      db.Exec("delete from blocks; delete from chunks;");
      std::map<int64, int32> totals;
      int64 blockID = 0;
      for (const Row& r : c.rows) {
        const int64 cleanup = r.cleanup >= kAbsolute ? r.cleanup - kAbsolute : W + r.cleanup;
        ++blockID;
        db.Exec(CStr::FromFormat("insert into blocks values (%I64d, %I64d, 0, %I64d, %d, %I64d, %d);", blockID,
                                 blockID, cleanup, r.size, r.chunk, totals[r.chunk]));
        totals[r.chunk] += r.size;
      }
      for (const auto& [chunk, total] : totals)
        db.Exec(CStr::FromFormat("insert into chunks values (%I64d, null, %d, 0, 0);", chunk, total));
      db.UpdateChunksGarbageSize(W);
      manager->DeleteBackupSearchDB();
      db.AttachBackupSearchDB(manager->GetLocalSearchDBPath());
      const int32 last = manager->GenerateRepackingInstructions(W);

      std::map<std::string, std::string> names;  // new chunk id -> N<k>
      auto nameOf = [&](const std::string& id) {
        auto found = names.find(id);
        return found != names.end() ? found->second : id;
      };
      std::vector<std::string> instructions;
      int rows = 0, columns = 0;
      char** table = db.GetTable("select action, chunkid, totalsize from backupsearch.instructions order by instructionid;",
                                 &rows, &columns);
      for (int i = 1; i <= rows; ++i) {
        const std::string action = table[i * 3], chunk = table[i * 3 + 1], total = table[i * 3 + 2];
        if (action == "0") names[chunk] = "N" + std::to_string(names.size() + 1);
        instructions.push_back(action == "0"   ? "create " + nameOf(chunk)
                               : action == "1" ? "repack " + chunk
                                               : "upload " + nameOf(chunk) + " " + total);
      }
      BaseDB::FreeTable(table);
      // The chunks still open at the end go in the table's bucket order,
      // which follows the week numbers: compare those uploads as a set.
      std::vector<std::string> expected = c.instructions;
      for (std::vector<std::string>* list : {&instructions, &expected}) {
        auto lastRepack = std::find_if(list->rbegin(), list->rend(),
                                       [](const std::string& i) { return StartsWith(i, "repack "); });
        std::sort(lastRepack.base(), list->end());
      }
      EXPECT_EQ(instructions, expected);
      EXPECT_EQ(last, static_cast<int32>(c.instructions.size()));

      std::vector<std::string> remapping;
      table = db.GetTable("select blockid, newchunkid, newchunkoffset from backupsearch.remapping order by blockid;",
                          &rows, &columns);
      for (int i = 1; i <= rows; ++i)
        remapping.push_back(std::string(table[i * 3]) + "->" + nameOf(table[i * 3 + 1]) + "@" + table[i * 3 + 2]);
      BaseDB::FreeTable(table);
      EXPECT_EQ(remapping, c.remapping);
      db.DetachBackupSearchDB();
    });
  }
  manager->DeleteBackupSearchDB();
}

// ---- Whole collections ------------------------------------------------------------------------------

// Chunk 1 half garbage, chunk 2 all garbage, chunk 3 under a quarter, chunk
// 4 with a block kept two weeks: 1 and 4 are repacked into one new chunk
// each (their live blocks expire in different weeks), 2 is deleted without
// being downloaded, 3 stays. Chunk objects go only after the database copy
// that no longer names them, and the report counts both phases.
TEST_F(GCTest, RepacksThenUploadsTheDatabaseThenDeletesTheEmptiedChunks) {
  const int64 kExpired = W - 1;
  const int32 run = Build({
      {{100000, kCurrentBackupMarker}, {100000, kExpired}, {100000, kCurrentBackupMarker}, {100000, kExpired}},
      {{60000, kExpired}, {60000, kExpired}},
      {{100000, kCurrentBackupMarker}, {100000, kCurrentBackupMarker}, {20000, kExpired}},
      {{100000, W + 2}, {200000, kExpired}},
  });
  const std::set<int64> oldChunks = ChunksOf([](const VaultBlock&) { return true; });
  ASSERT_EQ(oldChunks, (std::set<int64>{1, 2, 3, 4}));
  ASSERT_EQ(StoredChunks(), oldChunks);
  EXPECT_NE(disk->GetGarbageCollectionHelper(), nullptr);
  EXPECT_EQ(disk->GetGarbageCollectionHelper(), manager->Session());

  std::vector<std::string> reports;
  disk->onEvent = [&](const std::string& event) {
    if (!StartsWith(event, "read ")) reports.push_back(event + " " + Report());
  };
  const int32 g = Collect();
  disk->onEvent = nullptr;
  ASSERT_GT(g, run);
  const std::string G = std::to_string(g);

  // The steps in order: the plan, the journal, the copy, then the deletes.
  std::vector<std::string> steps;
  std::vector<std::string> reads;
  for (const std::string& e : disk->Events()) (StartsWith(e, "read ") ? reads : steps).push_back(e);
  ASSERT_EQ(steps.size(), 13u) << testing::PrintToString(steps);
  EXPECT_EQ(steps[0], "start");
  EXPECT_EQ(steps[1], "create 5");
  EXPECT_EQ(steps[2], "repack 1");
  EXPECT_EQ(steps[3], "create 6");
  EXPECT_EQ(steps[4], "repack 4");
  EXPECT_EQ((std::set<std::string>{steps[5], steps[6]}), (std::set<std::string>{"upload 5", "upload 6"}));
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 7, steps.end()),
            (std::vector<std::string>{"complete", "journal " + G, "copy " + G, "delete 1", "delete 2", "delete 4"}));
  // Only the repacked chunks were downloaded.
  EXPECT_EQ(reads, (std::vector<std::string>{"read 1", "read 4"}));

  // Instructions done of planned while repacking, chunks deleted of those to
  // delete afterwards.
  const std::string cleanup = std::to_string(kOpBackupCleanup) + ":";
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(reports[static_cast<size_t>(i)], steps[static_cast<size_t>(i)] + " " + cleanup + std::to_string(i - 1) + "/6");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reports[static_cast<size_t>(10 + i)],
              steps[static_cast<size_t>(10 + i)] + " " + cleanup + std::to_string(i) + "/3");

  EXPECT_EQ(StoredChunks(), (std::set<int64>{3, 5, 6}));
  const std::map<int64, Place> places = Places();
  ExpectBlocksReadBack(places, [&](const VaultBlock& b) { return Live(b); });
  // The live blocks of chunk 1 lie back to back in 5, chunk 4's in 6.
  EXPECT_EQ(places.at(1), (Place{5, 0, blocks.at(1).size}));
  EXPECT_EQ(places.at(3), (Place{5, blocks.at(1).size, blocks.at(3).size}));
  EXPECT_EQ(places.at(10), (Place{6, 0, blocks.at(10).size}));
  // Blocks of chunk 3 did not move, its garbage block is still its own.
  for (int64 id : {7, 8, 9}) EXPECT_EQ(places.at(id), (Place{3, blocks.at(id).offset, blocks.at(id).size}));
  EXPECT_EQ(places.size(), 6u);

  EXPECT_EQ(LocalRows("select chunkid, md5 is null, totalsize, deleteflag from chunks order by chunkid;"),
            (std::vector<std::string>{
                "3|0|" + std::to_string(blocks.at(7).size + blocks.at(8).size + blocks.at(9).size) + "|0",
                "5|1|" + std::to_string(blocks.at(1).size + blocks.at(3).size) + "|0",
                "6|1|" + std::to_string(blocks.at(10).size) + "|0"}));
  EXPECT_EQ(LocalRows("select count(*) from files;"), std::vector<std::string>{"5"});
  EXPECT_EQ(LocalValue("select state from backups where backupid = " + G + ";"), "3");
  EXPECT_EQ(LocalValue("select intvalue from keyvalues where key = 'lastgcindex';"), std::to_string(W));
  EXPECT_EQ(manager->GetNewestDatabaseIndex(), g);
  EXPECT_EQ(LastResult(), "CLEANUP");
  EXPECT_FALSE(manager->SessionActive());

  // The copy in the vault already names the new chunks and the flagged old
  // ones: the gzip and sqlite3 tools read it.
  testenv::TempDir tools;
  const std::string copy = DownloadCopy(g, tools);
  EXPECT_EQ(SqliteRows(copy, "select chunkid, deleteflag from chunks order by chunkid;"),
            (std::vector<std::string>{"1|1", "2|1", "3|0", "4|1", "5|0", "6|0"}));
  EXPECT_EQ(SqliteRows(copy, "select state from backups where backupid = " + G + ";"), std::vector<std::string>{"3"});

  // The collection's own log lists the deletes.
  std::string runLog;
  for (const std::string& name : Split(testenv::RunCommand("ls -1 " + ShellQuote(logFolder.path())).output, '\n'))
    if (StartsWith(name, "backup-")) runLog = testenv::ReadWholeFile(logFolder.file(name));
  for (int64 id : {1, 2, 4})
    EXPECT_NE(runLog.find(static_cast<const char*>(VaultObjectNames::GetChunkObjectName(kGcVault, id))), std::string::npos)
        << id;

  // The manager gives the disk's slot back when it goes.
  manager.reset();
  EXPECT_EQ(disk->GetGarbageCollectionHelper(), nullptr);
}

// What a backup shows before the collection comes back byte for byte from
// the repacked chunks (diff reads both trees).
TEST_F(GCTest, RestoreAfterTheCollectionGivesBackTheSameFiles) {
  ASSERT_TRUE(testenv::HaveTool("diff"));
  const int32 run = Build({
      {{150000, kCurrentBackupMarker}, {150000, W - 1}, {90000, W + 2}},
      {{100000, W - 3}, {120000, kCurrentBackupMarker}, {110000, kKeepForeverCleanupIndex}},
  });
  testenv::TempDir expected;
  for (const auto& [id, b] : blocks)
    if (Live(b)) testenv::WriteWholeFile(expected.file("file-" + std::to_string(id)), b.plain);
  const int32 g = Collect();
  ASSERT_EQ(LocalValue("select state from backups where backupid = " + std::to_string(g) + ";"), "3");
  ASSERT_EQ(StoredChunks(), (std::set<int64>{3, 4}));

  ExpectFolderRestores("home/docs", run, expected.path());
}

// Real runs over a folder: a file rewritten between two runs leaves its old
// blocks behind. Two weeks on for the vault (its week offset moved, as the
// clock would), a collection repacks the first run's chunk, deletes it, and
// the second backup restores the folder as it is.
TEST_F(GCTest, AfterRealRunsTheRewrittenFilesOldBlocksGoAndTheFolderRestores) {
  ASSERT_TRUE(testenv::HaveTool("diff"));
  testenv::TempDir tree;
  auto runJob = [&] {
    auto* job = NewGcJob(kGcJobGUID, 1);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(tree.path().c_str());
    job->AddDirectory(folder);
    return job;
  };
  testenv::WriteWholeFile(tree.file("a"), blocktest::AsString(blocktest::RandomBytes(300000, 1)));
  testenv::WriteWholeFile(tree.file("b"), blocktest::AsString(blocktest::RandomBytes(300000, 2)));
  manager->QueueBackup(runJob());
  WaitGcIdle(*manager);
  ASSERT_EQ(LastResult(), "COMPLETE");
  ASSERT_EQ(StoredChunks(), std::set<int64>{1});
  testenv::WriteWholeFile(tree.file("a"), blocktest::AsString(blocktest::RandomBytes(300000, 4)));
  // A rewrite in the same second with the same size would look unchanged.
  const struct timeval later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(tree.file("a").c_str(), later), 0);
  manager->QueueBackup(runJob());
  WaitGcIdle(*manager);
  ASSERT_EQ(LastResult(), "COMPLETE");
  const int32 second = manager->GetNewestDatabaseIndex();
  ASSERT_EQ(StoredChunks(), (std::set<int64>{1, 2}));

  BackupDB& db = manager->GetDatabase();
  db.SetIntKeyValue("gcoffset", db.GetIntKeyValue("gcoffset", 0) + 2 * kCleanupWeekSeconds);
  manager->CloseLocalBackupDB();
  manager->OpenLocalBackupDB();
  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(runJob());
  const int32 g = Collect(jobs);
  const std::string G = std::to_string(g);
  EXPECT_EQ(disk->Events(), (std::vector<std::string>{"start", "create 3", "repack 1", "read 1", "upload 3", "complete",
                                                      "journal " + G, "copy " + G, "delete 1"}));
  EXPECT_EQ(LastResult(), "CLEANUP");
  EXPECT_EQ(StoredChunks(), (std::set<int64>{2, 3}));

  ExpectFolderRestores(tree.path(), second, tree.path());
}

TEST_F(GCTest, NothingExpiredStillRunsTheSessionAndAdvancesTheWeek) {
  Build({{{50000, kCurrentBackupMarker}, {50000, W + 3}}});
  manager->GetDatabase().SetIntKeyValue("lastgcindex", W - 3);
  std::vector<std::string> reports;
  disk->onEvent = [&](const std::string& event) { reports.push_back(event + " " + Report()); };
  const int32 g = Collect();
  disk->onEvent = nullptr;
  const std::string G = std::to_string(g);
  EXPECT_EQ(disk->Events(), (std::vector<std::string>{"start", "complete", "journal " + G, "copy " + G}));
  EXPECT_EQ(reports[1], "complete " + std::to_string(kOpBackupCleanup) + ":0/0");
  EXPECT_EQ(LocalValue("select state from backups where backupid = " + G + ";"), "3");
  EXPECT_EQ(LocalValue("select intvalue from keyvalues where key = 'lastgcindex';"), std::to_string(W));
  EXPECT_EQ(StoredChunks(), std::set<int64>{1});
  ExpectBlocksReadBack(Places(), [](const VaultBlock&) { return true; });
  EXPECT_EQ(LastResult(), "CLEANUP");
}

// An optimisation is a collection that also optimises the database after
// the expiry: the copy it uploads is the optimised one.
TEST_F(GCTest, OptimisationRunsBeforeTheDatabaseUpload) {
  ASSERT_TRUE(testenv::HaveTool("gzip") && testenv::HaveTool("sqlite3"));
  Build({{{80000, W - 1}, {80000, kCurrentBackupMarker}}});
  // The optimisation brings every vault back to constants version 2.
  manager->GetDatabase().SetIntKeyValue("constantsversion", 3);
  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(NewGcJob(kGcJobGUID, kJobDays));
  disk->ClearEvents();
  manager->QueueOptimization(jobs);
  WaitGcIdle(*manager);
  const std::string G = LocalValue("select max(backupid) from backups where backupjobid = 0;");
  EXPECT_EQ(disk->Events(), (std::vector<std::string>{"start", "create 2", "repack 1", "read 1", "upload 2", "complete",
                                                      "journal " + G, "copy " + G, "delete 1"}));
  testenv::TempDir tools;
  EXPECT_EQ(SqliteRows(DownloadCopy(std::stoi(G), tools), "select intvalue from keyvalues where key = 'constantsversion';"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(LastResult(), "CLEANUP");
  ExpectBlocksReadBack(Places(), [&](const VaultBlock& b) { return Live(b); });
}

// Jobs gone from the configuration and retentions changed in it.
TEST_F(GCTest, RemovedJobsExpireAndChangedRetentionsApply) {
  // Rows: A configured unchanged, B removed (kept 14 days), C now kept
  // forever, D now 20 days; job 99 never had a row.
  struct Version {
    const char* job;  // GUID, or "" for job 99
    bool current;
    int64 cleanup;    // of an old version
  };
  const Version kVersions[] = {
      {"A", true, 0}, {"A", false, W + 5},                   // unchanged
      {"B", true, 0}, {"B", false, W + 5},                   // removed
      {"C", true, 0}, {"C", false, W + 5},                   // -1 now
      {"D", true, 0}, {"D", false, kKeepForeverCleanupIndex},  // 20 days now
      {"", true, 0},
  };
  std::map<std::string, int32> jobIDs;
  std::vector<int64> fileIDs;
  manager->runBody = [&](BackupDB& db) {
    jobIDs["A"] = db.GetBackupJobIDFromGUID("A", 30);
    jobIDs["B"] = db.GetBackupJobIDFromGUID("B", 14);
    jobIDs["C"] = db.GetBackupJobIDFromGUID("C", 30);
    jobIDs["D"] = db.GetBackupJobIDFromGUID("D", 10);
    jobIDs[""] = 99;
    const int32 backup = db.StartNewBackup(jobIDs["A"], kKeepForeverCleanupIndex);
    const int64 directory = db.GetDirectoryID("home", true);
    for (const Version& v : kVersions) {
      ActiveFile file;
      file.fileid = db.GetNextFileID();
      file.directoryid = directory;
      file.filename = CStr::FromFormat("%s-%d", v.job, v.current ? 1 : 0);
      file.addedinbackupid = backup;
      file.backupjobid = jobIDs[v.job];
      db.CommitFile(file);
      if (!v.current) db.UpdateFileLastBackupIDandCleanupIndex(file.fileid, backup, v.cleanup);
      fileIDs.push_back(file.fileid);
    }
    db.UpdateBackupState(backup, 1);
    return backup;
  };
  manager->QueueBackup(NewGcJob("A", 30));
  WaitGcIdle(*manager);
  ASSERT_EQ(manager->runFailure, "");

  auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
  jobs->Append(NewGcJob("A", 30));
  jobs->Append(NewGcJob("C", -1));
  jobs->Append(NewGcJob("D", 20));
  const int64 before = GetCurrentUnixTime();
  const int32 g = Collect(jobs);
  const int64 after = GetCurrentUnixTime();
  ASSERT_GT(g, 0);
  const int offset = manager->GCOffset();
  // A cleanup index "days from the collection", whichever second it took.
  auto within = [&](const std::string& value, int days) {
    const int64 v = std::stoll(value);
    return v >= CleanupIndexAfterDays(before, days, offset) && v <= CleanupIndexAfterDays(after, days, offset);
  };

  std::map<int64, std::string> rows;
  for (const std::string& row : LocalRows("select fileid, lastbackupid, cleanupindex from files;")) {
    const size_t bar = row.find('|');
    rows[std::stoll(row.substr(0, bar))] = row.substr(bar + 1);
  }
  auto fileRow = [&](size_t i) { return rows[fileIDs[i]]; };
  const std::string current = "2000000000|2000000000";
  const std::string gone = std::to_string(g - 1) + "|";
  EXPECT_EQ(fileRow(0), current);
  EXPECT_EQ(Split(fileRow(1), '|')[1], std::to_string(W + 5));
  // B's current version is retired by the collection and kept its 14 days.
  EXPECT_TRUE(StartsWith(fileRow(2), gone)) << fileRow(2);
  EXPECT_TRUE(within(Split(fileRow(2), '|')[1], 14)) << fileRow(2);
  EXPECT_EQ(Split(fileRow(3), '|')[1], std::to_string(W + 5));
  // C keeps old versions for ever now, D 20 days from the collection.
  EXPECT_EQ(fileRow(4), current);
  EXPECT_EQ(Split(fileRow(5), '|')[1], "1999999999");
  EXPECT_EQ(fileRow(6), current);
  EXPECT_TRUE(within(Split(fileRow(7), '|')[1], 20)) << fileRow(7);
  // Job 99's version has 60 days from the collection.
  EXPECT_TRUE(StartsWith(fileRow(8), gone)) << fileRow(8);
  EXPECT_TRUE(within(Split(fileRow(8), '|')[1], 60)) << fileRow(8);

  EXPECT_EQ(LocalRows("select backupjobguid, cleanupdays from backupjobs order by backupjobguid;"),
            (std::vector<std::string>{"A|30", "C|-1", "D|20"}));
  EXPECT_EQ(LastResult(), "CLEANUP");
}

// ---- Cancels and failures --------------------------------------------------------------------------

// A cancel in any step of the repacking: the session is completed, nothing
// of the plan reaches the database, no chunk object is deleted and the
// transfer in hand stops at once.
TEST_F(GCTest, CancelInAnyRepackingStepLeavesEveryBlockWhereItWas) {
  struct Case {
    const char* at;             // the first step with this prefix cancels
    bool oldChunkDownloaded;    // the transfer of that step did not start
  };
  const Case kCases[] = {{"create ", false}, {"repack ", false}, {"upload ", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.at);
    TearDown();
    blocks.clear();
    SetUp();
    advtest::ReportingFailures([&] {
      Build({{{100000, kCurrentBackupMarker}, {100000, W - 1}}, {{80000, W - 2}, {80000, W + 4}}});
      const std::map<int64, Place> before = Places();
      const std::string chunksBefore = testing::PrintToString(LocalRows("select chunkid, md5, totalsize, deleteflag from chunks order by chunkid;"));
      const std::string lastGC = LocalValue("select intvalue from keyvalues where key = 'lastgcindex';");
      bool cancelled = false;
      disk->onEvent = [&](const std::string& event) {
        if (!cancelled && StartsWith(event, c.at)) {
          cancelled = true;
          manager->CancelActiveOperation();
        }
      };
      const int32 g = Collect();
      disk->onEvent = nullptr;
      ASSERT_TRUE(cancelled);
      const std::vector<std::string> events = disk->Events();
      EXPECT_EQ(events.front(), "start");
      EXPECT_NE(std::find(events.begin(), events.end(), "complete"), events.end());
      EXPECT_EQ(std::count(events.begin(), events.end(), "read 1"), c.oldChunkDownloaded ? 1 : 0)
          << testing::PrintToString(events);
      for (const std::string& e : events) {
        EXPECT_FALSE(StartsWith(e, "delete ") || StartsWith(e, "copy ") || StartsWith(e, "journal ")) << e;
      }
      EXPECT_EQ(LastResult(), "CLEANUP CANCELED");
      EXPECT_EQ(LocalValue("select state from backups where backupid = " + std::to_string(g) + ";"), "6");
      EXPECT_EQ(Places(), before);
      EXPECT_EQ(testing::PrintToString(LocalRows("select chunkid, md5, totalsize, deleteflag from chunks order by chunkid;")), chunksBefore);
      EXPECT_EQ(LocalValue("select intvalue from keyvalues where key = 'lastgcindex';"), lastGC);
      EXPECT_EQ(StoredChunks(), (std::set<int64>{1, 2}));
      EXPECT_FALSE(manager->SessionActive());
      ExpectBlocksReadBack(Places(), [](const VaultBlock&) { return true; });
    });
  }
}

// The database upload fails after the repacking: no chunk object goes, the
// copy already in the vault still gives every block it names, and the next
// collection finishes the job after its own upload.
TEST_F(GCTest, FailedDatabaseUploadDeletesNoChunkAndTheNextCollectionDoes) {
  ASSERT_TRUE(testenv::HaveTool("gzip") && testenv::HaveTool("sqlite3"));
  const int32 run = Build({{{100000, kCurrentBackupMarker}, {100000, W - 1}}, {{90000, W - 1}}});
  const std::string lastGC = LocalValue("select intvalue from keyvalues where key = 'lastgcindex';");
  disk->onEvent = [&](const std::string& event) {
    if (StartsWith(event, "copy ")) OV_THROW(xFileWriteFailed, "Database upload refused by the test");
  };
  vaulttest::ReportCollector reports;
  const int32 failed = Collect();
  disk->onEvent = nullptr;
  EXPECT_EQ(reports.Count("Backup Cleanup Process failed"), 1);
  EXPECT_EQ(LastResult(), "CLEANUP FAILED");
  EXPECT_EQ(LocalValue("select state from backups where backupid = " + std::to_string(failed) + ";"), "5");
  for (const std::string& e : disk->Events()) EXPECT_FALSE(StartsWith(e, "delete ")) << e;
  EXPECT_EQ(StoredChunks(), (std::set<int64>{1, 2, 3}));
  EXPECT_EQ(manager->GetNewestDatabaseIndex(), run);
  EXPECT_EQ(LocalValue("select intvalue from keyvalues where key = 'lastgcindex';"), lastGC);
  // The local database went on to the new chunk, which holds the block.
  EXPECT_EQ(Places().at(1).chunk, 3);
  ExpectBlocksReadBack(Places(), [&](const VaultBlock& b) { return Live(b); });

  // The vault's newest copy names only old chunks; each of its blocks, the
  // garbage ones too, is still there.
  testenv::TempDir tools;
  const std::map<int64, Place> oldPlaces = PlacesOf(SqliteRows(DownloadCopy(run, tools), kPlacesQuery));
  EXPECT_EQ(oldPlaces.size(), blocks.size());
  ExpectBlocksReadBack(oldPlaces, [](const VaultBlock&) { return true; });

  // The next collection plans nothing new, uploads, then deletes the chunks
  // the failed one emptied.
  const int32 g = Collect();
  const std::string G = std::to_string(g);
  EXPECT_EQ(disk->Events(),
            (std::vector<std::string>{"start", "complete", "journal " + G, "copy " + G, "delete 1", "delete 2"}));
  EXPECT_EQ(StoredChunks(), std::set<int64>{3});
  EXPECT_EQ(LocalRows("select chunkid from chunks;"), std::vector<std::string>{"3"});
  EXPECT_EQ(LocalValue("select intvalue from keyvalues where key = 'lastgcindex';"), std::to_string(W));
  ExpectBlocksReadBack(Places(), [&](const VaultBlock& b) { return Live(b); });
}

// A chunk object shorter than the database says: the sort map does not fit
// it, the collection fails before the database changes, and nothing goes.
TEST_F(GCTest, ChunkThatDoesNotFitItsPlanFailsTheCollectionCleanly) {
  Build({{{100000, W - 1}, {100000, kCurrentBackupMarker}}});
  const std::map<int64, Place> before = Places();
  // Cut chunk 1 to its first half behind the vault's back.
  std::string half;
  disk->ReadChunkFile(
      kGcVault, 1,
      [](const char* bytes, int length, void* context) {
        static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
      },
      &half, 0);
  half.resize(half.size() / 2);
  struct Source {
    const std::string* data;
    size_t at;
  } source{&half, 0};
  disk->WriteChunkFile(
      kGcVault, 1, static_cast<int64>(half.size()),
      [](char* buffer, int* length, int capacity, void* context) {
        Source* s = static_cast<Source*>(context);
        const size_t n = std::min(static_cast<size_t>(capacity), s->data->size() - s->at);
        std::copy_n(s->data->data() + s->at, n, buffer);
        s->at += n;
        *length = static_cast<int>(n);
        return true;
      },
      &source, 0, nullptr);

  vaulttest::ReportCollector reports;
  const int32 g = Collect();
  EXPECT_EQ(reports.Count("Backup Cleanup Process failed"), 1);
  EXPECT_EQ(LastResult(), "CLEANUP FAILED");
  EXPECT_EQ(LocalValue("select state from backups where backupid = " + std::to_string(g) + ";"), "5");
  const std::vector<std::string> events = disk->Events();
  EXPECT_EQ(events, (std::vector<std::string>{"start", "create 2", "repack 1", "read 1", "complete"}));
  EXPECT_EQ(Places(), before);
  EXPECT_EQ(LocalRows("select chunkid, deleteflag from chunks;"), std::vector<std::string>{"1|0"});
  EXPECT_EQ(StoredChunks(), std::set<int64>{1});
  EXPECT_FALSE(manager->SessionActive());
}

}  // namespace
