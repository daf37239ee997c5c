// The vault database: its file as the sqlite3 tool reads it (version, schema,
// page size, journal left behind), the upgrade of a version-1 file with its
// data, and the operations over real SQLite: directories, atomic commits of
// files and chunks, backup runs and jobs, the search database, cleanup
// indexes, garbage collection and the restore queries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/block/BackupDB.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

// Finds the data folder next to this source file through __FILE__, so the tests do not depend on
// the working directory, but the path the file was compiled under must still resolve.
std::string DataFile(const std::string& name) {
  const std::string self = __FILE__;
  return self.substr(0, self.rfind('/')) + "/data/" + name;
}

// Runs sql with the sqlite3 tool over the file; its output with the final
// line break removed.
std::string Sqlite(const std::string& db, const std::string& sql) {
  // Error output is merged into the result. A script that should print nothing can therefore be
  // checked against the empty string, and an SQL error then shows up as the difference.
  std::string out =
      testenv::RunCommand("sqlite3 " + testenv::ShellQuote(db) + " " + testenv::ShellQuote(sql) + " 2>&1").output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every table and index of the main schema with its columns (or indexed
// columns) and uniqueness, as the sqlite3 tool reports them; the order of
// columns within a table does not count, the index column order does.
std::string SchemaOutline(const std::string& db) {
  // Names starting with "sqlite_" are left out: SQLite adds such tables itself, for example
  // sqlite_sequence for an AUTOINCREMENT key. The columns of a table are sorted by name, so one
  // added by ALTER TABLE at the end compares equal to one created in the middle.
  return Sqlite(db,
                "select m.type || ' ' || m.name || ' (' || "
                "case when m.type='table' then (select group_concat(name, ',') from (select name from "
                "pragma_table_info(m.name) order by name)) else (select group_concat(name, ',') from "
                "pragma_index_info(m.name)) || case when (select \"unique\" from pragma_index_list(m.tbl_name) l "
                "where l.name=m.name) then ' unique' else '' end end || ')' from sqlite_master m where m.name not "
                "like 'sqlite_%' order by m.name;");
}

// Entries are sorted by object name and table columns alphabetically, as SchemaOutline prints
// them; a new column or index goes in at its sorted place. Index columns keep their real order, as
// in "fileid,idx".
const char* const kVersion10Outline =
    "table backupjobs (backupjobguid,backupjobid,cleanupdays)\n"
    "index backupjobs_guid (backupjobguid)\n"
    "table backups (backupid,backupjobid,cleanupindex,startdate,state)\n"
    "table blocks (blockid,chunkid,chunkoffset,cleanupindex,hash1,hash2,size)\n"
    "index blocks_chunkid (chunkid)\n"
    "index blocks_hash (hash1)\n"
    "table chunks (chunkid,deleteflag,garbagesize,md5,totalsize)\n"
    "table directories (directoryid,parentdirectoryid,path)\n"
    "index directories_parentdirectoryid (parentdirectoryid)\n"
    "index directories_path (path unique)\n"
    "table fileblocks (blockid,fileid,idx)\n"
    "index fileblocks_blockid (blockid)\n"
    "index fileblocks_fileid (fileid,idx)\n"
    "table files (addedinbackupid,backupjobid,blockdata,cleanupindex,dataoffset,devicefileid,deviceid,directoryid,"
    "fileid,filename,lastbackupid,lastmodified,metadata,size,type)\n"
    "index files_device (deviceid,devicefileid)\n"
    "index files_directory (directoryid)\n"
    "index files_filename (filename)\n"
    "table keyvalues (intvalue,key,keyvalueid,strvalue)\n"
    "index keyvalues_key (key unique)";

// Gives each test its own folder and a database object that is not yet open. Tests that look at
// the file with the sqlite3 tool close the database first, because the open connection locks the
// file exclusively, and open it again to go on.
class BackupDBTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("vault-backup.db"); }
  void OpenDB() { db.Open(path.c_str()); }

  // Each pragma read on the open connection gives its value.
  struct PragmaCase {
    const char* pragma;
    const char* value;
  };
  template <size_t N>
  void ExpectPragmas(const PragmaCase (&cases)[N]) {
    int rows = 0;
    int columns = 0;
    for (const PragmaCase& c : cases) {
      // The result starts with the column names, so for one row of one column table[0] is the
      // header and table[1] the value.
      char** table = db.GetTable(c.pragma, &rows, &columns);
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_EQ(rows, 1) << c.pragma;
      EXPECT_STREQ(table[1], c.value) << c.pragma;
      BaseDB::FreeTable(table);
    }
  }

  // A committed file version in directory with blocks.
  int64 AddFile(int64 directory, const char* name, int32 backup, std::vector<uint64_t> blocks = {},
                int64 size = 10) {
    ActiveFile file;
    file.fileid = db.GetNextFileID();
    file.directoryid = directory;
    file.filename = name;
    file.size = size;
    file.addedinbackupid = backup;
    file.backupjobid = 1;
    file.blocks = std::move(blocks);
    db.CommitFile(file);
    return file.fileid;
  }

  // A committed chunk of blocks (id, size) laid one after another; each
  // block's digest is its id in the first byte.
  void AddChunk(int64 chunk, std::vector<std::pair<int64, int32>> blocks) {
    std::vector<ChunkBlock> records;
    CStr data;
    for (const auto& [id, size] : blocks) {
      ChunkBlock block;
      block.blockid = id;
      // Only the low byte of the id goes in, so ids used in one test must stay below 256 to have
      // digests of their own. Tests look a block up by building the same digest.
      block.md5[0] = static_cast<uint8_t>(id);
      block.size = size;
      // Taken before the block's bytes are appended, so it is where the block starts: sizes 250
      // and 750 give offsets 0 and 250 in a chunk of 1000 bytes.
      block.offset = data.Len();
      for (int i = 0; i < size; ++i) data += 'x';
      records.push_back(block);
    }
    db.CommitChunk(chunk, data, records.data(), static_cast<int>(records.size()));
  }

  // Declared before db and so destroyed after it: the database object is gone before its folder
  // is.
  testenv::TempDir dir;
  std::string path;
  BackupDB db;
};

// The index is the number of whole weeks of 604800 seconds in time plus days plus offset. 604700 +
// 100 reaches 604800 and gives 1, while 604799 without an offset gives 0. The row with 7 days is
// 1604900 / 604800, which is 2. Negative days give the fixed keep-forever index, whatever the
// time.
TEST(CleanupWeeks, WeeksAreShiftedByTheVaultOffset) {
  struct Case {
    const char* name;
    int64 time;
    int days;
    int64 offset;
    int64 index;
  } const kCases[] = {
      {"just before a boundary", 604799, 0, 0, 0},
      {"on a boundary", 604800, 0, 0, 1},
      {"the offset moves the boundary", 604700, 0, 100, 1},
      {"days move the time", 1000000, 7, 100, (1000000 + 7 * 86400 + 100) / 604800},
      {"kept forever", 1000000, -1, 100, kKeepForeverCleanupIndex},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CleanupIndexAfterDays(c.time, c.days, c.offset), c.index) << c.name;
    // CleanupWeekOf takes no days, so only the rows with zero days must agree with it.
    if (c.days == 0) {
      EXPECT_EQ(CleanupWeekOf(c.time, c.offset), c.index) << c.name;
    }
  }
}

TEST_F(BackupDBTest, NewFileIsVersion10WithTheFullSchemaAndSettings) {
  OpenDB();
  // Exclusive locking: nobody else reads the file while it is open.
  db.SetIntKeyValue("gcoffset", 5);
  // A read that got through would print 1 for the one stored key; the tool's error text is part of
  // the output and compares unequal.
  EXPECT_NE(Sqlite(path, "select count(*) from keyvalues;"), "1");
  db.Close();

  EXPECT_EQ(Sqlite(path, "PRAGMA user_version;"), "10");
  EXPECT_EQ(Sqlite(path, "PRAGMA page_size;"), "4096");
  // Closing leaves a plain rollback-journal file, no write-ahead log.
  EXPECT_EQ(Sqlite(path, "PRAGMA journal_mode;"), "delete");
  // The command exits with 0 when the log file exists, so the comparison must come out false.
  EXPECT_FALSE(testenv::RunCommand("test -e " + testenv::ShellQuote(path + "-wal")).exitCode == 0);
  EXPECT_EQ(SchemaOutline(path), kVersion10Outline);
  EXPECT_EQ(Sqlite(path, "select intvalue from keyvalues where key='gcoffset';"), "5");

  // A second open changes nothing.
  OpenDB();
  // Opening a file that already has the current version must not run an upgrade step again; the
  // outline and the version below would show one that did.
  db.Close();
  EXPECT_EQ(SchemaOutline(path), kVersion10Outline);
  EXPECT_EQ(Sqlite(path, "PRAGMA user_version;"), "10");
}

TEST_F(BackupDBTest, WhileOpenTheConnectionRunsInWALWithItsCacheSize) {
  OpenDB();
  // These are read through db itself, because locking mode, synchronous and cache size belong to a
  // connection and the sqlite3 tool would report its own. Synchronous 1 is SQLite's NORMAL.
  const PragmaCase kCases[] = {
      {"PRAGMA journal_mode;", "wal"},
      {"PRAGMA locking_mode;", "exclusive"},
      {"PRAGMA synchronous;", "1"},
      {"PRAGMA cache_size;", "4000"},
      {"PRAGMA page_size;", "4096"},
  };
  ExpectPragmas(kCases);
}

TEST_F(BackupDBTest, Version1FileUpgradesThroughEveryStepAndKeepsItsData) {
  // Builds the old file from a script before db ever opens it; the empty output shows that no
  // statement failed.
  ASSERT_EQ(Sqlite(path, ".read " + DataFile("vault-v1.sql")), "");
  ASSERT_EQ(Sqlite(path, "PRAGMA user_version;"), "1");
  // Opening runs the upgrade, so the queries that follow already read the new schema through the
  // same connection.
  OpenDB();
  // Rows written before the upgrade have no data offset: they list whole.
  DirectoryList list;
  // Asks for the files of directory 2 as of backup 3, without junctions. Versions that ended
  // earlier, such as old.txt, must not appear.
  db.GetBackupDirectoryFiles(2, 3, false, &list);
  std::map<std::string, int64> sizes;
  for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) sizes[e->path] = e->fileSize;
  EXPECT_EQ(sizes, (std::map<std::string, int64>{{"a.txt", 150}, {"gone.txt", 30}}));
  ActiveFile file;
  // The folder is given with a trailing slash although the stored path is "/home/u". Backup 1 is a
  // time at which old.txt was still there, and its small content comes from the row itself.
  ASSERT_TRUE(db.GetFileInfoForPathAndFile(1, "/home/u/", "old.txt", &file));
  EXPECT_EQ(ToStd(file.blockdata), "tiny");
  db.Close();

  // The tool can read the file only after the Close above. The value 2000000000 in the rows below
  // marks what is still current. By the formula given there, index 7 belongs to a next backup that
  // started between 1555200 and 2159999, since 31 days are 2678400 seconds.
  EXPECT_EQ(Sqlite(path, "PRAGMA user_version;"), "10");
  EXPECT_EQ(SchemaOutline(path), kVersion10Outline);
  // Backups belong to job 1; blocks whose last backup has no cleanup index
  // (or no row at all) are current.
  EXPECT_EQ(Sqlite(path, "select backupid, backupjobid, coalesce(cleanupindex,'null') from backups;"),
            "1|1|null\n2|1|null\n3|1|null");
  EXPECT_EQ(Sqlite(path, "select blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset from blocks;"),
            "1|11|12|2000000000|100|1|0\n2|21|22|2000000000|50|1|100");
  // A version gone after backup n expires 31 days after backup n + 1
  // started: (startdate + 31 * 86400) / 604800, with no later backup NULL.
  EXPECT_EQ(Sqlite(path, "select fileid, filename, coalesce(cleanupindex,'null'), coalesce(dataoffset,'null'), "
                         "coalesce(metadata,'null') from files order by fileid;"),
            "1|a.txt|2000000000|null|meta-a\n2|old.txt|7|null|null\n3|older.txt|9|null|null\n"
            "4|gone.txt|null|null|null");
  // The total is the sum of the chunk's two blocks, 100 and 50.
  EXPECT_EQ(Sqlite(path, "select chunkid, coalesce(md5,'null'), totalsize from chunks;"), "1|null|150");
  EXPECT_EQ(Sqlite(path, "select path from directories order by directoryid;"), "\n/home\n/home/u");
}

TEST_F(BackupDBTest, Version5FileTakesCleanupIndexesFromItsBackupsAndJobsGet31Days) {
  // Starts from the version 1 file and applies the earlier steps by hand, so that the upgrade
  // resumes in the middle with values of its own to preserve.
  ASSERT_EQ(Sqlite(path, ".read " + DataFile("vault-v1.sql")), "");
  // What steps 1 to 4 leave, with cleanup indexes a newer program wrote.
  ASSERT_EQ(Sqlite(path,
                   "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
                   "ALTER TABLE backups ADD COLUMN backupjobid integer not null DEFAULT(1);"
                   "CREATE TABLE backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not "
                   "null);"
                   "CREATE INDEX backupjobs_guid ON backupjobs (backupjobguid);"
                   "CREATE INDEX blocks_chunkid ON blocks (chunkid);"
                   "CREATE TABLE keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
                   "strvalue text);"
                   "CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key);"
                   "ALTER TABLE files ADD COLUMN dataoffset integer null;"
                   "INSERT INTO backupjobs (backupjobguid) VALUES ('{job-a}'), ('{job-b}');"
                   "INSERT INTO keyvalues (key, intvalue) VALUES ('gcoffset', 99);"
                   "UPDATE backups SET cleanupindex=40 WHERE backupid=2;"
                   "UPDATE backups SET cleanupindex=55 WHERE backupid=3;"
                   "PRAGMA user_version = 5;"),
            "");
  OpenDB();
  // The default of -1 would come back if the upgrade had lost the row that was there before.
  EXPECT_EQ(db.GetIntKeyValue("gcoffset", -1), 99);
  db.Close();
  EXPECT_EQ(Sqlite(path, "PRAGMA user_version;"), "10");
  EXPECT_EQ(SchemaOutline(path), kVersion10Outline);
  // Jobs that existed before the column was added get 31 days each.
  EXPECT_EQ(Sqlite(path, "select backupjobguid, cleanupdays from backupjobs;"), "{job-a}|31\n{job-b}|31");
  // Block 1's last backup (3) says 55; block 2's backup (9) does not exist.
  EXPECT_EQ(Sqlite(path, "select blockid, cleanupindex from blocks;"), "1|55\n2|2000000000");
  // Versions take the index of the backup after their last one.
  EXPECT_EQ(Sqlite(path, "select fileid, coalesce(cleanupindex,'null') from files order by fileid;"),
            "1|2000000000\n2|40\n3|55\n4|null");
}

TEST_F(BackupDBTest, NewerVersionIsUsedAsItIs) {
  OpenDB();
  db.Close();
  // Sets a version above the 10 this program writes and adds a foreign table; opening must neither
  // lower the number nor drop the table.
  ASSERT_EQ(Sqlite(path, "PRAGMA user_version = 11; CREATE TABLE extra (x);"), "");
  OpenDB();
  // Runs a query to show that the database is usable and not merely opened.
  EXPECT_FALSE(db.HasFiles());
  db.Close();
  EXPECT_EQ(Sqlite(path, "PRAGMA user_version;"), "11");
  EXPECT_EQ(Sqlite(path, "select count(*) from sqlite_master where name='extra';"), "1");
}

TEST_F(BackupDBTest, IdsComeFromCountersSeededOnceFromTheTables) {
  OpenDB();
  // The first request seeds the counter from the table: with no chunks there the first id is 1.
  EXPECT_EQ(db.GetNextChunkID(), 1);
  EXPECT_EQ(db.GetNextChunkID(), 2);
  // Stores chunk 7 and block 40 directly, past both counters. The chunk counter is already seeded
  // and goes on with 3; the block counter has not been asked yet, so its first request reads 40
  // from the table and gives 41.
  AddChunk(7, {{40, 5}});
  // The counter does not look again; ids never repeat in this object.
  EXPECT_EQ(db.GetNextChunkID(), 3);
  EXPECT_EQ(db.GetNextBlockID(), 41);
  EXPECT_EQ(db.GetNextFileID(), 1);
  // Zero stands for no backup so far, and the first run gets 1.
  EXPECT_EQ(db.GetLastBackupID(), 0);
  EXPECT_EQ(db.StartNewBackup(1, 100), 1);
  EXPECT_EQ(db.GetLastBackupID(), 1);
}

TEST_F(BackupDBTest, DirectoriesChainToTheRootAtTheLastSlash) {
  OpenDB();
  // Without the create flag a missing folder gives -1 and adds no row.
  EXPECT_EQ(db.GetDirectoryID("/home/u/docs", false), -1);
  // In a new file even the root is missing; it appears when the first folder below it is created.
  EXPECT_EQ(db.GetDirectoryID("", false), -1);
  const int64 docs = db.GetDirectoryID("/home/u/docs", true);
  // A backslash is part of a name on this platform, never a separator.
  const int64 odd = db.GetDirectoryID("/srv/a\\b/c", true);
  // Asking again for a folder that exists returns the same id even with the create flag set.
  EXPECT_EQ(db.GetDirectoryID("/home/u/docs", true), docs);
  db.Close();
  // The left join keeps the root in the result although it has no parent row. Creating
  // "/home/u/docs" added each folder above it as well, so ids follow the order from the root down.
  EXPECT_EQ(Sqlite(path, "select d.path, coalesce(p.path, 'none') from directories d left join directories p on "
                         "(d.parentdirectoryid=p.directoryid) order by d.directoryid;"),
            "|none\n/home|\n/home/u|/home\n/home/u/docs|/home/u\n/srv|\n/srv/a\\b|/srv\n/srv/a\\b/c|/srv/a\\b");
  // The root has id 0, which is why tests that pass directory 0 to AddFile put their files there.
  EXPECT_EQ(Sqlite(path, "select directoryid from directories where path='';"), "0");
  EXPECT_EQ(Sqlite(path, "select directoryid from directories where path='/srv/a\\b/c';"), std::to_string(odd));
}

TEST_F(BackupDBTest, UnusedDirectoriesGoLevelByLevel) {
  OpenDB();
  const int64 kept = db.GetDirectoryID("/keep", true);
  AddFile(kept, "f", 1);
  // Creates three nested folders without a file. "/e1" has no subfolder only once "/e1/e2" is
  // gone, and that in turn once "/e1/e2/e3" is, so a single pass over the leaves would not be
  // enough.
  db.GetDirectoryID("/e1/e2/e3", true);
  db.DeleteUnusedDirectories();
  db.Close();
  // The root stays while it holds a folder.
  EXPECT_EQ(Sqlite(path, "select path from directories order by path;"), "\n/keep");
}

TEST_F(BackupDBTest, FileVersionIsStoredWholeOrNotAtAll) {
  OpenDB();
  AddChunk(1, {{1, 10}, {2, 10}, {3, 10}});
  // Retires the only version that uses the three blocks, with last backup 1 and index 0. The
  // cleanup run below carries that index over to the blocks, so that the later commit has
  // something to reset.
  db.UpdateFileLastBackupIDandCleanupIndex(AddFile(0, "old", 1, {1, 2, 3}), 1, 0);
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForLastBackup(1);
  db.FinishFileBlockCleanup();
  // Starts at a value that is never stored, so the 0 expected below must have been written by the
  // lookup.
  int64 index = -5;
  // The same digest that AddChunk gives block 2: the id in the first byte and zeros behind it.
  uint8_t digest[16] = {2};
  ASSERT_EQ(db.FindBlockByHash(digest, &index), 2);
  ASSERT_EQ(index, 0);

  ActiveFile file;
  file.fileid = db.GetNextFileID();
  file.filename = "new";
  // Appended by length, because both values contain a zero byte that would end a C string; the hex
  // output below shows all bytes, 6D0064 for the metadata.
  file.metadata.AppendRange("m\0d", 0, 3);
  file.blockdata.AppendRange("\0\1", 0, 2);
  // The bit marks block 2 as reused from an earlier backup. It is taken off before storing, so the
  // list holds plain 2, and it makes the commit set that block to current again.
  file.blocks = {1, 2 | kBlockReusedBit, 3};
  db.CommitFile(file);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select blockid, idx from fileblocks where fileid=2 order by idx;"), "1|0\n2|1\n3|2");
  // Block 2 is in use again by a current version; 1 and 3 were not marked.
  EXPECT_EQ(Sqlite(path, "select blockid, cleanupindex from blocks;"), "1|0\n2|2000000000\n3|0");
  EXPECT_EQ(Sqlite(path, "select hex(metadata), hex(blockdata), lastbackupid, cleanupindex from files where "
                         "fileid=2;"),
            "6D0064|0001|2000000000|2000000000");

  // A third block-list insert that fails leaves neither the version nor its
  // first two block rows.
  ASSERT_EQ(Sqlite(path, "CREATE TRIGGER fail_third BEFORE INSERT ON fileblocks WHEN NEW.idx=2 BEGIN SELECT "
                         "RAISE(ABORT, 'injected'); END;"),
            "");
  OpenDB();
  // The next id is 3. The trigger added above fires at idx 2, when the version row and two block
  // rows have already been written inside the transaction.
  file.fileid = db.GetNextFileID();
  const OVException e = ExpectFailure([&] { db.CommitFile(file); });
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  // The report names the operation that failed, so the test fixes that context along with the
  // error code.
  EXPECT_NE(ToStd(OVException::GetReportText(2, &e, nullptr)).find("BackupDB::CommitFile"), std::string::npos);
  // The name "new" is still found, because version 2 of the successful commit is there. Only a hit
  // with id 3 would mean that the failed version was stored.
  EXPECT_FALSE(db.GetFileInfoForPathAndFile(1, "", "new", &file) && file.fileid == 3);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select count(*) from files where fileid=3;"), "0");
  EXPECT_EQ(Sqlite(path, "select count(*) from fileblocks where fileid=3;"), "0");
}

TEST_F(BackupDBTest, ChunkIsRecordedWithAllItsBlocksOnlyWhenCommitted) {
  OpenDB();
  uint8_t digest[16] = {};
  // The first byte is the highest one of hash1, so 5 is stored as 5 times 2 to the 56th, which is
  // 360287970189639680; hash2 stays 0.
  digest[0] = 5;
  int64 index = -7;
  // Blocks of a chunk whose upload never succeeded are never found.
  EXPECT_EQ(db.FindBlockByHash(digest, &index), -1);
  // A failed lookup leaves the caller's index untouched.
  EXPECT_EQ(index, -7);

  AddChunk(1, {{5, 3}, {6, 4}});
  EXPECT_EQ(db.FindBlockByHash(digest, &index), 5);
  // New blocks count as current until a cleanup run gives them an index.
  EXPECT_EQ(index, kCurrentBackupMarker);

  // A chunk whose second block cannot be recorded leaves nothing: no chunk
  // row, and no block that would point at it.
  const OVException e = ExpectFailure([&] { AddChunk(2, {{7, 3}, {6, 4}}); });
  // Block 6 already belongs to chunk 1, so its second insert fails after chunk 2 and block 7 were
  // on their way. The rows read below must be those of chunk 1 alone.
  EXPECT_EQ(e.GetCode(), xDatabaseFailure);
  EXPECT_NE(ToStd(OVException::GetReportText(2, &e, nullptr)).find("BackupDB::CommitChunk"), std::string::npos);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select chunkid, md5, totalsize, garbagesize, deleteflag from chunks;"),
            "1|04adb4e2f055c978c9bb101ee1bc5cd4|7|0|0");  // md5sum of "xxxxxxx"
  EXPECT_EQ(Sqlite(path, "select blockid, chunkid, chunkoffset, size from blocks order by blockid;"),
            "5|1|0|3\n6|1|3|4");
  // The digest halves are big-endian signed numbers.
  EXPECT_EQ(Sqlite(path, "select hash1, hash2 from blocks where blockid=5;"), "360287970189639680|0");
}

TEST_F(BackupDBTest, DigestHalvesAreBigEndianSigned) {
  OpenDB();
  ChunkBlock block;
  block.blockid = 1;
  // Fills the bytes F0 to FF. Both halves then have the top bit set and become negative 64-bit
  // numbers, which wrong byte order or a lost sign would reveal; the hex output prints their bits.
  for (int i = 0; i < 16; ++i) block.md5[i] = static_cast<uint8_t>(0xF0 + i);
  block.size = 1;
  db.CommitChunk(1, CStr("x"), &block, 1);
  int64 index = 0;
  // The lookup must convert the digest in the same way as the insert, also for negative halves.
  EXPECT_EQ(db.FindBlockByHash(block.md5, &index), 1);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select printf('%016X %016X', hash1, hash2) from blocks;"),
            "F0F1F2F3F4F5F6F7 F8F9FAFBFCFDFEFF");
}

TEST_F(BackupDBTest, BackupRunsJobsAndValues) {
  OpenDB();
  EXPECT_FALSE(db.HasBackupHistory());
  const int32 job = db.GetBackupJobIDFromGUID("{A}", 14);
  // A known GUID returns its existing id; the different number of days in the second call creates
  // no second job.
  EXPECT_EQ(db.GetBackupJobIDFromGUID("{A}", 99), job);
  const int32 other = db.GetBackupJobIDFromGUID("{B}", -1);
  db.UpdateBackupJob(other, 3);
  const int32 first = db.StartNewBackup(job, 123);
  int32 incomplete = 0;
  // A started run counts as incomplete until its state is set, here to 1.
  ASSERT_TRUE(db.CheckIncompleteBackup(&incomplete));
  EXPECT_EQ(incomplete, first);
  db.UpdateBackupState(first, 1);
  EXPECT_FALSE(db.CheckIncompleteBackup(&incomplete));
  // The collection gets its own row in the backups table, with state 4 and job 0, but
  // GetBackupList leaves it out, so the list below has one entry.
  const int32 gc = db.AddBackupGarbageCollectionEntry();
  std::unique_ptr<TamberList<BackupInfo>> list(db.GetBackupList());
  ASSERT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->GetHead()->backupID, first);
  // Deletes the entries; the unique_ptr deletes only the list object.
  list->RemoveAll(true);
  std::unique_ptr<TamberList<BackupJob>> jobs(db.GetBackupJobs());
  ASSERT_EQ(jobs->GetCount(), 2);
  // The second job is the last in the list and shows the 3 days set by UpdateBackupJob instead of
  // the -1 it was created with.
  EXPECT_EQ(jobs->GetTail()->cleanupdays, 3);
  jobs->RemoveAll(true);
  db.DeleteBackupJob(other);

  // A key that is not stored gives the default passed in.
  EXPECT_EQ(db.GetIntKeyValue("lastgcindex", 0), 0);
  db.SetIntKeyValue("lastgcindex", 2900);
  // The second write replaces the value under the same key; the row count of 1 at the end shows
  // that no second row was added.
  db.SetIntKeyValue("lastgcindex", 2901);
  EXPECT_EQ(db.GetIntKeyValue("lastgcindex", 0), 2901);
  CStr check;
  EXPECT_TRUE(db.QuickCheck(&check));
  EXPECT_STREQ(check, "ok");
  EXPECT_TRUE(db.HasBackupHistory());
  db.Close();
  // The collection's row carries no cleanup index of an earlier run.
  EXPECT_EQ(Sqlite(path, "select backupid, state, coalesce(cleanupindex,'null'), backupjobid from backups;"),
            std::to_string(first) + "|1|123|" + std::to_string(job) + "\n" + std::to_string(gc) + "|4|null|0");
  EXPECT_EQ(Sqlite(path, "select backupjobguid from backupjobs;"), "{A}");
  EXPECT_EQ(Sqlite(path, "select count(*) from keyvalues;"), "1");
}

TEST_F(BackupDBTest, SearchDatabaseComesAndGoesWithItsStatements) {
  OpenDB();
  const std::string search = dir.file("vault-search.db");
  // Search statements exist only while the search database is attached.
  EXPECT_EQ(ExpectFailure([&] { db.AddBackupSearchFile(-1, 0, "x", 1, 0, 1); }).GetCode(), xAssertFailed);
  // The statement's absence must be reported with the name of the operation, as for other database
  // failures.
  const OVException early = ExpectFailure([&] { db.DeleteBackupSearchFile(1); });
  EXPECT_NE(ToStd(OVException::GetReportText(2, &early, nullptr)).find("BackupDB::DeleteBackupSearchFile"),
            std::string::npos);
  db.AttachBackupSearchDB(search.c_str());
  // The database is already attached, so a second attach fails with a database error and leaves
  // the first in use.
  EXPECT_EQ(ExpectFailure([&] { db.AttachBackupSearchDB(search.c_str()); }).GetCode(), xDatabaseFailure);

  const int64 home = db.GetDirectoryID("/home", true);
  const int64 u = db.GetDirectoryID("/home/u", true);
  db.GetBackupJobIDFromGUID("{A}", 7);
  const int64 kept = AddFile(home, "kept", 1);
  const int64 lost = AddFile(u, "lost", 1);
  // Lists the folders of job 1 as not visited. Marking "/home" takes it off that list, and marking
  // 42 adds "/new", which the vault does not know. "/home/u" stays unvisited, so its file "lost"
  // is entered as missing, with status 2.
  db.GenerateUnvisitedDirectories(1);
  db.MarkDirectoryVisited(home, "/home");
  db.MarkDirectoryVisited(42, "/new");
  db.InsertMissingFilesFromUnvisited(1);
  db.AddBackupSearchFile(kept, home, "kept", 11, 0, 4);
  db.AddBackupSearchFile(-1, 42, "fresh", 5, 0, 1);
  db.AddBackupSearchFile(-1, 42, "dup", 5, 0, 1);
  // Takes out the row added just before, so "dup" must appear under none of the masks.
  db.DeleteDuplicateBackupSearchFile(42, "dup", 0);

  struct Case {
    int mask;
    // The mask selects rows by the bits of their status: 5 is 4 + 1 and gives "kept" and "fresh",
    // 6 is 4 + 2 and gives "lost" and "kept", 7 gives all three.
    std::vector<std::string> rows;
  } const kCases[] = {
      {5, {"/home|kept|4|" + std::to_string(kept), "/new|fresh|1|-1"}},
      {6, {"/home/u|lost|2|" + std::to_string(lost), "/home|kept|4|" + std::to_string(kept)}},
      {7, {"/home/u|lost|2|" + std::to_string(lost), "/home|kept|4|" + std::to_string(kept), "/new|fresh|1|-1"}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> rows;
    // A cursor of -1 starts before the first row; each call moves it on, and false ends the walk.
    int64 cursor = -1;
    BackupSearchFile record;
    while (db.GetNextBackupSearchFile(&cursor, c.mask, &record))
      rows.push_back(ToStd(record.path) + "|" + ToStd(record.filename) + "|" +
                     std::to_string(record.status) + "|" + std::to_string(record.oldfileid));
    EXPECT_EQ(rows, c.rows) << "mask " << c.mask;
  }
  int64 cursor = -1;
  BackupSearchFile record;
  ASSERT_TRUE(db.GetNextBackupSearchFile(&cursor, 7, &record));
  // Deletes the first row, which is "lost"; starting again from -1 must then give "kept".
  db.DeleteBackupSearchFile(record.backupfileid);
  cursor = -1;
  ASSERT_TRUE(db.GetNextBackupSearchFile(&cursor, 7, &record));
  EXPECT_EQ(ToStd(record.filename), "kept");

  // The vector arrives with three elements but holds exactly the one file found afterwards, so the
  // call sets its size.
  std::vector<PreviousBackupFile> previous(3);
  db.GetBackupDirectoryList(&previous, home);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(ToStd(previous[0].filename), "kept");

  db.DetachBackupSearchDB();
  // Detaching ends the use of the file but keeps its contents; after attaching again the rows are
  // still found.
  db.AttachBackupSearchDB(search.c_str());
  cursor = -1;
  EXPECT_TRUE(db.GetNextBackupSearchFile(&cursor, 7, &record));
  db.DetachBackupSearchDB();
  db.Close();
  // The three rows are "/home", "/home/u" and "/new".
  EXPECT_EQ(Sqlite(search, "select count(*) from backupdirectories;"), "3");
}

// The compiled statement of db whose text starts with prefix (null when
// none does): the table ends where GetStatement refuses an index.
sqlite3_stmt* StatementStartingWith(BaseDB& db, const std::string& prefix) {
  // Goes through the statement indexes from 0 with no known end; the exception for an index past
  // the table ends the loop. An index that holds no statement is skipped.
  for (int i = 0;; ++i) {
    sqlite3_stmt* statement = nullptr;
    try {
      statement = db.GetStatement(i);
    } catch (OVException&) {
      return nullptr;
    }
    if (statement != nullptr && std::string(sqlite3_sql(statement)).rfind(prefix, 0) == 0) return statement;
  }
}

// The walk drops a name's earlier row before it adds the name: with every
// file of a folder found, that stays a lookup of the one row, not a pass
// over all the rows found before (which made a search of n files cost n
// squared).
TEST_F(BackupDBTest, SearchFileOfANameMetAgainIsFoundWithoutReadingTheOthers) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("vault-search.db").c_str());
  sqlite3_stmt* drop = StatementStartingWith(db, "delete from backupsearch.backupfiles where directoryid=");
  ASSERT_NE(drop, nullptr);
  constexpr int kFiles = 3000;
  // One transaction spans all the pairs; otherwise SQLite would commit every statement by itself.
  db.BeginTransaction();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "file-" + std::to_string(i);
    // Same order as in the walk: drop first, then add. The remainder spreads the files over
    // folders 7, 8 and 9, so "file-1000" and "file-1" both lie in folder 8, since 1000 and 1 leave
    // remainder 1.
    db.DeleteDuplicateBackupSearchFile(7 + i % 3, name.c_str(), 0);
    db.AddBackupSearchFile(-1, 7 + i % 3, name.c_str(), 1, 0, 1);
  }
  db.CommitTransaction();
  // The last argument resets the counter as it is read, so the checks below measure only the one
  // call that follows.
  sqlite3_stmt_status(drop, SQLITE_STMTSTATUS_VM_STEP, 1);
  sqlite3_stmt_status(drop, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  db.DeleteDuplicateBackupSearchFile(8, "file-1000", 0);
  EXPECT_EQ(sqlite3_stmt_status(drop, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0), 0);
  // A pass over the 2999 other rows would take far more than 200 steps, while an index lookup
  // stays well below.
  EXPECT_LT(sqlite3_stmt_status(drop, SQLITE_STMTSTATUS_VM_STEP, 0), 200);
  // The one row of that name and folder went, and only it; a type that
  // differs keeps its row.
  db.DeleteDuplicateBackupSearchFile(8, "file-1", 1);
  int rows = 0;
  int columns = 0;
  char** table = db.GetTable(
      "select count(*), sum(filename='file-1000'), sum(filename='file-1') from backupsearch.backupfiles;", &rows,
      &columns);
  ASSERT_EQ(rows, 1);
  // Three columns put the names in table[0] to table[2], so the values start at table[3]. One row
  // of the 3000 is gone: "file-1000" was deleted, and "file-1" was kept because its type differs
  // from the 1 passed in.
  EXPECT_EQ(std::string(table[3]), std::to_string(kFiles - 1));
  EXPECT_EQ(std::string(table[4]), "0");
  EXPECT_EQ(std::string(table[5]), "1");
  BaseDB::FreeTable(table);
  db.DetachBackupSearchDB();
}

TEST_F(BackupDBTest, SearchDatabaseWritesUnsyncedAndACrashLeavesTheVaultWhole) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("vault-search.db").c_str());
  const PragmaCase kCases[] = {
      {"PRAGMA backupsearch.synchronous;", "0"},
      {"PRAGMA backupsearch.journal_mode;", "memory"},
      {"PRAGMA backupsearch.locking_mode;", "exclusive"},
      {"PRAGMA main.synchronous;", "1"},
      {"PRAGMA main.journal_mode;", "wal"},
      {"PRAGMA main.locking_mode;", "exclusive"},
  };
  ExpectPragmas(kCases);
  db.DetachBackupSearchDB();
  // Closed before the fork, since an SQLite connection must not be carried into a child process;
  // the child opens its own.
  db.Close();

  // A process killed while it writes restore-log rows, with a vault commit
  // before them and one left open across both files, leaves the vault
  // database whole with its committed rows.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BackupDB writer;
    writer.Open(path.c_str());
    writer.AttachBackupSearchDB(dir.file("vault-search.db").c_str());
    const int64 docs = writer.GetDirectoryID("/docs", true);
    // Committed on its own, before the transaction begins. The 8 written inside the open
    // transaction must vanish with the crash, so 7 is the value to find.
    writer.SetIntKeyValue("gcoffset", 7);
    writer.BeginTransaction();
    writer.SetIntKeyValue("gcoffset", 8);
    for (int i = 0; i < 500; ++i)
      writer.AddRestoreLogEntry(2, 5, i, 2, docs, "r.txt", "/restore/r.txt");
    // This signal cannot be caught: no destructor runs, nothing is rolled back and neither
    // database is closed.
    kill(getpid(), SIGKILL);
    // Keeps the child from running on into the parent's part of the test should the signal not end
    // it.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Shows that the child reached its kill instead of ending in another way, without which the
  // checks below would prove little.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The first open after the crash recovers from the write-ahead log; SQLite takes over committed
  // changes only.
  EXPECT_EQ(Sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(Sqlite(path, "select path from directories where path='/docs';"), "/docs");
  EXPECT_EQ(Sqlite(path, "select intvalue from keyvalues where key='gcoffset';"), "7");
  OpenDB();
  EXPECT_EQ(db.GetIntKeyValue("gcoffset", 0), 7);
}

TEST_F(BackupDBTest, FolderMarksMatchPathsExactly) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("search.db").c_str());
  // The underscore and percent sign are wildcards in LIKE, which also ignores the case of ASCII
  // letters. A pattern match for "/a_b" would therefore take in "/axb" and "/A_b/z", and one for
  // "/100%" would take in "/1000". "/a_bc" and "/100%x" share a prefix but are not inside the
  // folder.
  const char* const kPaths[] = {"/a_b", "/a_b/c", "/axb", "/axb/c", "/A_b/z", "/a_bc", "/100%", "/100%/y",
                                "/1000", "/1000/x", "/100%x", "/p", "/p/q/r"};
  int64 id = 1;
  for (const char* p : kPaths) db.MarkDirectoryVisited(id++, p);
  db.Exec("update backupsearch.backupdirectories set visited=0;");
  struct Case {
    const char* folder;
    std::set<std::string> marked;
  } const kCases[] = {
      {"/a_b", {"/a_b", "/a_b/c"}},
      {"/100%", {"/100%", "/100%/y"}},
      {"/p", {"/p", "/p/q/r"}},
      {"/missing", {}},
  };
  for (const Case& c : kCases) {
    // Marks add up, so each case starts with all rows cleared.
    db.Exec("update backupsearch.backupdirectories set visited=0;");
    db.MarkDirectoryAndSubDirectoriesVisited(c.folder);
    std::set<std::string> marked;
    int rows = 0;
    int columns = 0;
    char** table = db.GetTable("select path from backupsearch.backupdirectories where visited=1;", &rows, &columns);
    // Row 0 holds the column name, so the paths are at 1 to rows.
    for (int r = 1; r <= rows; ++r) marked.insert(table[r]);
    BaseDB::FreeTable(table);
    EXPECT_EQ(marked, c.marked) << c.folder;
  }
  db.DetachBackupSearchDB();
}

TEST_F(BackupDBTest, BlockCleanupFollowsTheVersionsThatUseEachBlock) {
  OpenDB();
  AddChunk(1, {{1, 10}, {2, 20}, {3, 30}});
  const int64 a = AddFile(0, "a", 1, {1, 2});
  const int64 b = AddFile(0, "b", 1, {2});
  AddFile(0, "c", 2, {3});
  // Backup 2 retires a (index 50) and b (index 60).
  db.UpdateFileLastBackupIDandCleanupIndex(a, 1, 50);
  // Block 2 is used by a with 50 and by b with 60 and must get 60; block 1 is used by a alone and
  // gets 50. Block 3 belongs to the version of backup 2 and stays current.
  db.UpdateFileLastBackupIDandCleanupIndex(b, 1, 60);
  // The three calls belong together: start, collect the blocks of the versions concerned, then
  // finish, after which the blocks carry their new index.
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForLastBackup(1);
  db.FinishFileBlockCleanup();
  // A block takes the largest index of the versions that use it.
  db.Close();
  EXPECT_EQ(Sqlite(path, "select blockid, cleanupindex from blocks order by blockid;"),
            "1|50\n2|60\n3|2000000000");
  OpenDB();
  // Backup 2 aborted: its versions expire at once, and so do their blocks.
  db.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(2);
  db.StartFileBlockCleanup();
  db.FileBlockCleanupForAbortedBackup(2);
  db.FinishFileBlockCleanup();
  db.DeleteFilesForAbortedBackup(2);
  // Removes versions with an index below 55: a with 50 goes and b with 60 stays.
  db.DeleteExpiredFiles(55);
  // Must come after the versions are deleted, as only then is block 1 without a user; its index
  // drops from 50 to 0. Block 2 is still held by b and keeps 60.
  db.FileBlockCleanupForOrphanedBlocks();
  db.Close();
  EXPECT_EQ(Sqlite(path, "select blockid, cleanupindex from blocks order by blockid;"), "1|0\n2|60\n3|0");
  EXPECT_EQ(Sqlite(path, "select filename from files;"), "b");
  // Only the block row of b is left; deleting a version takes its block list along.
  EXPECT_EQ(Sqlite(path, "select count(*) from fileblocks;"), "1");
}

TEST_F(BackupDBTest, CleanupIndexesOfAJob) {
  OpenDB();
  // Negative days are refused when the fallback index is 0.
  EXPECT_EQ(ExpectFailure([&] { db.UpdateCleanupIndexesForJobByDays(1, -1, 0, 0); }).GetCode(), xAssertFailed);
  const int32 first = db.StartNewBackup(1, 0);
  const int32 second = db.StartNewBackup(1, 0);
  const int64 gone1 = AddFile(0, "gone-after-1", first);
  const int64 forever = AddFile(0, "forever", first);
  const int64 orphan = AddFile(0, "orphan", first);
  AddFile(0, "current", second);
  db.UpdateFileLastBackupIDandCleanupIndex(gone1, first, 5);
  // Backup 1000 does not exist and no run follows it, so for this version and the next no index
  // can be taken from a later run.
  db.UpdateFileLastBackupIDandCleanupIndex(forever, 1000, kKeepForeverCleanupIndex);
  db.UpdateFileLastBackupIDandCleanupIndex(orphan, 1000, 77);
  // Replaces the real start times by a fixed one, so that the expected index can be computed.
  db.Exec("update backups set startdate=1000000;");
  db.UpdateCleanupIndexesForJobByDays(1, 7, 100, 4242);
  db.Close();
  // This is 1604900 / 604800, rounded down to 2.
  const int64 expected = (1000000 + 7 * 86400 + 100) / 604800;
  EXPECT_EQ(Sqlite(path, "select distinct cleanupindex from backups;"), std::to_string(expected));
  // From the run after the last one that held it; else its own index unless
  // kept forever; else the fallback. The current version keeps its marker.
  EXPECT_EQ(Sqlite(path, "select filename, cleanupindex from files order by fileid;"),
            "gone-after-1|" + std::to_string(expected) + "\nforever|4242\norphan|77\ncurrent|2000000000");
  OpenDB();
  db.UpdateCleanupIndexesForJobByIndex(1, kKeepForeverCleanupIndex);
  // Only versions that are still current are retired, here with last backup 2 and index 300; the
  // three already retired keep what they have.
  db.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(1, second, 300);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select filename, lastbackupid, cleanupindex from files order by fileid;"),
            "gone-after-1|1|1999999999\nforever|1000|1999999999\norphan|1000|1999999999\ncurrent|2|300");
}

TEST_F(BackupDBTest, VersionsOfMissingJobsAreRetired) {
  OpenDB();
  db.GetBackupJobIDFromGUID("{A}", 7);
  AddFile(0, "of-job-1", 1);
  ActiveFile file;
  file.fileid = db.GetNextFileID();
  file.filename = "of-job-9";
  // No job with this id was created, so the version has no job row; the other one belongs to the
  // job made above.
  file.backupjobid = 9;
  file.blocks = {};
  db.CommitFile(file);
  // The arguments become the last backup and the cleanup index of the versions it retires.
  db.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(4, 12);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select filename, lastbackupid, cleanupindex from files order by fileid;"),
            "of-job-1|2000000000|2000000000\nof-job-9|4|12");
}

TEST_F(BackupDBTest, GarbageCollectionSteps) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("search.db").c_str());
  AddChunk(1, {{1, 250}, {2, 750}});
  AddChunk(2, {{3, 249}, {4, 751}});
  AddChunk(3, {{5, 100}});
  // Blocks 1, 3 and 5 expire. The garbage then is 250 of 1000 bytes in chunk 1, 249 of 1000 in
  // chunk 2 and all 100 in chunk 3.
  db.Exec("update blocks set cleanupindex=10 where blockid in (1, 3, 5);");
  // Counts blocks with an index below 11, so the 10 set above is garbage and the current mark is
  // not.
  db.UpdateChunksGarbageSize(11);
  // The limit is a percentage and is inclusive: 250 of 1000 is exactly 25 and qualifies, 249 does
  // not.
  db.CreateRemoveChunksList(25);
  int64 cursor = -1;
  std::vector<int64> repack;
  while (db.GetNextRepackChunk(&cursor)) repack.push_back(cursor);
  // Chunk 1 has 25 % garbage, chunk 2 less; chunk 3 is all garbage and
  // needs no repacking.
  EXPECT_EQ(repack, std::vector<int64>{1});
  std::vector<BlockToRepack> live(2);
  // The same limit as for the garbage size leaves out block 1, so only block 2 has to be moved;
  // the vector shrinks from two elements to one.
  db.GetBlocksToRepackForChunk(1, &live, 11);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].blockid, 2);
  EXPECT_EQ(live[0].chunkoffset, 250);

  // Plans the move of block 2, 750 bytes long, from chunk 1 at offset 250 to chunk 4 at offset 0.
  db.InsertRemapping(2, 750, 1, 250, 4, 0);
  EXPECT_EQ(db.InsertRepackingInstruction(0, 4, 0), 1);
  EXPECT_EQ(db.InsertRepackingInstruction(1, 1, 0), 2);
  EXPECT_EQ(db.InsertRepackingInstruction(2, 4, 750), 3);
  cursor = -1;
  int action = -1;
  int64 chunk = -1;
  std::vector<std::string> plan;
  // The instructions come back in the order they were inserted, each with its action and chunk.
  while (db.GetNextRepackingInstruction(&cursor, &action, &chunk))
    plan.push_back(std::to_string(action) + ":" + std::to_string(chunk));
  EXPECT_EQ(plan, (std::vector<std::string>{"0:4", "1:1", "2:4"}));
  // One line per run: the offset in the old chunk, the length and the new chunk.
  EXPECT_EQ(ToStd(db.GenerateSortMapForRemappingChunk(1)), "250\t750\t4\n");

  // The order matters: chunk 4 is recorded first, then block 2 is pointed at it, and only then are
  // chunks flagged. Chunk 1 has nothing live left by that time and is flagged together with chunk
  // 3.
  db.InsertNewRemappingChunks();
  db.UpdateBlocksRemapping();
  db.UpdateChunksDeleteFlag();
  // Chunk 3, all garbage, goes without repacking.
  EXPECT_EQ(db.CountFlaggedChunks(), 2);
  cursor = -1;
  std::vector<int64> flagged;
  while (db.GetNextFlaggedChunk(&cursor)) flagged.push_back(cursor);
  EXPECT_EQ(flagged, (std::vector<int64>{1, 3}));
  // The blocks of the flagged chunks go with them: 1 and 5 are missing from the list below, while
  // expired block 3 stays because chunk 2 was not repacked.
  db.DeleteFlaggedChunks();
  db.DetachBackupSearchDB();
  db.Close();
  EXPECT_EQ(Sqlite(path, "select chunkid, coalesce(md5,'null'), totalsize, garbagesize, deleteflag from chunks "
                         "where chunkid=4;"),
            "4|null|750|0|0");
  EXPECT_EQ(Sqlite(path, "select blockid, chunkid, chunkoffset from blocks order by blockid;"),
            "2|4|0\n3|2|0\n4|2|249");
  EXPECT_EQ(Sqlite(path, "select chunkid, garbagesize from chunks order by chunkid;"), "2|249\n4|0");
}

TEST_F(BackupDBTest, SortMapMergesRunsThatMoveTogether) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("search.db").c_str());
  // A chunk without planned moves gives an empty map.
  EXPECT_EQ(ToStd(db.GenerateSortMapForRemappingChunk(9)), "");
  db.InsertRemapping(1, 100, 9, 0, 7, 0);
  // Follows the first block without a gap in both the old and the new chunk, so the two merge into
  // one run of 150 bytes from offset 0.
  db.InsertRemapping(2, 50, 9, 100, 7, 100);
  // Starts at 200 in the old chunk while the run before ends at 150; the gap begins a new line,
  // though the target offsets go on without a break.
  db.InsertRemapping(3, 10, 9, 200, 7, 150);
  // Continues at 210 in the old chunk but goes to chunk 8, and a run has only one target.
  db.InsertRemapping(4, 5, 9, 210, 8, 0);
  EXPECT_EQ(ToStd(db.GenerateSortMapForRemappingChunk(9)), "0\t150\t7\n200\t10\t7\n210\t5\t8\n");
  db.DetachBackupSearchDB();
}

TEST_F(BackupDBTest, ExpiredBackupsGoAndUndatedOnesStay) {
  OpenDB();
  db.StartNewBackup(1, 5);
  db.StartNewBackup(1, 6);
  db.AddBackupGarbageCollectionEntry();
  // Only an index below 6 is expired, so the run with 5 goes and the one with 6 stays. The
  // collection's row has NULL, for which an SQL comparison is not true.
  db.DeleteExpiredBackups(6);
  db.Close();
  EXPECT_EQ(Sqlite(path, "select coalesce(cleanupindex,'null') from backups order by backupid;"), "6\nnull");
}

TEST_F(BackupDBTest, RestoreQueriesSeeTheVersionsOfOneBackup) {
  OpenDB();
  db.AttachBackupSearchDB(dir.file("search.db").c_str());
  const int64 docs = db.GetDirectoryID("/home/docs", true);
  db.GetDirectoryID("/home/docs/sub", true);
  db.GetDirectoryID("/home/docs/sub2", true);
  AddChunk(1, {{1, 10}, {2, 20}});
  ActiveFile file;
  file.fileid = db.GetNextFileID();
  file.directoryid = docs;
  file.filename = "r.txt";
  file.size = 130;
  // The first 30 of the 130 bytes are not file content, so the listings and the folder size below
  // show 100.
  file.dataoffset = 30;
  file.lastmodified = 1700000000;
  file.addedinbackupid = 2;
  file.deviceid = 5;
  file.devicefileid = 6;
  // Listed in the reverse of their order in the chunk, so the pieces must follow the file's block
  // list and not the chunk offsets.
  file.blocks = {2, 1};
  db.CommitFile(file);
  // Added in backup 2 and last held in 3, so backups 2 and 3 see the version, while 1 and 4 do
  // not.
  db.UpdateFileLastBackupIDandCleanupIndex(file.fileid, 3, 9);
  // Copies size and offset too, so the junction would also count as 100 bytes if a query took it
  // for a file.
  ActiveFile junction = file;
  junction.fileid = db.GetNextFileID();
  junction.filename = "j";
  junction.type = 3;
  junction.blocks = {};
  // Not retired, so this version remains current.
  db.CommitFile(junction);

  ActiveFile found;
  EXPECT_FALSE(db.GetFileInfoForPathAndFile(1, "/home/docs", "r.txt", &found));
  EXPECT_FALSE(db.GetFileInfoForPathAndFile(4, "/home/docs", "r.txt", &found));
  ASSERT_TRUE(db.GetFileInfoForPathAndFile(3, "/home/docs/", "r.txt", &found));
  EXPECT_EQ(found.fileid, file.fileid);
  EXPECT_EQ(found.dataoffset, 30);
  EXPECT_EQ(found.devicefileid, 6);

  TamberList<FileReassemblyInfo> pieces;
  db.GetReassemblyInfoForFileID(file.fileid, &pieces);
  std::vector<std::string> where;
  for (FileReassemblyInfo* p = pieces.GetFirst(); p != nullptr; p = pieces.GetNext(p))
    where.push_back(std::to_string(p->chunkid) + "@" + std::to_string(p->chunkoffset) + "+" + std::to_string(p->size));
  pieces.RemoveAll(true);
  // Block 2 comes first, 20 bytes at offset 10 of chunk 1, then block 1, 10 bytes at offset 0.
  EXPECT_EQ(where, (std::vector<std::string>{"1@10+20", "1@0+10"}));

  TamberList<ActiveFile> versions;
  db.FileInfoForDirectoryID(2, docs, &versions);
  // This listing includes the junction; GetBackupDirectoryFiles below does so only when asked.
  EXPECT_EQ(versions.GetCount(), 2);
  versions.RemoveAll(true);

  struct Case {
    bool junctions;
    std::set<std::string> names;
  } const kCases[] = {{false, {"r.txt 100"}}, {true, {"r.txt 100", "j 100"}}};
  for (const Case& c : kCases) {
    DirectoryList list;
    db.GetBackupDirectoryFiles(docs, 2, c.junctions, &list);
    std::set<std::string> names;
    for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e))
      names.insert(std::string(e->path) + " " + std::to_string(e->fileSize));
    EXPECT_EQ(names, c.names) << c.junctions;
  }
  int64 count = -1;
  int64 size = -1;
  db.GetBackupDirectorySize(docs, 2, &count, &size);
  // The junction is not counted, neither as a file nor in the size.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 100);
  // In backup 9 the file is long retired; both results must be written as 0 and not keep the
  // values of the call before.
  db.GetBackupDirectorySize(docs, 9, &count, &size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);

  DirectoryList children;
  db.GetBackupDirectories(docs, &children);
  std::set<std::string> paths;
  for (DirectoryEntry* e = children.GetFirst(); e != nullptr; e = children.GetNext(e)) paths.insert(e->path);
  EXPECT_EQ(paths, (std::set<std::string>{"/home/docs/sub", "/home/docs/sub2"}));
  EXPECT_EQ(db.SubDirsForParentID(docs).size(), 2u);
  TamberList<BackupDirectory> subdirs;
  db.SubdirInfoForDirectoryID(docs, &subdirs);
  EXPECT_EQ(subdirs.GetCount(), 2);
  subdirs.RemoveAll(true);

  // A hard link restored under another name is found; the same name is not.
  db.AddRestoreLogEntry(2, 5, 6, 2, docs, "r.txt", "/restore/r.txt");
  EXPECT_EQ(ToStd(db.GetRestorePathFromLog(2, 5, 6, 2, docs, "r.txt")), "");
  EXPECT_EQ(ToStd(db.GetRestorePathFromLog(2, 5, 6, 2, docs, "link.txt")), "/restore/r.txt");
  // Another file id on the same device is another file, so no restored path is found.
  EXPECT_EQ(ToStd(db.GetRestorePathFromLog(2, 5, 7, 2, docs, "link.txt")), "");
  db.DetachBackupSearchDB();
}

}  // namespace
