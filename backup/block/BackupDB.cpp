/*
 * Holds the SQL side of a vault's backup database: creating and upgrading the schema, and reading
 * and writing directories, backups, jobs, chunks, blocks and files. Statement texts sit in tables
 * indexed by StatementIndex and are registered in groups; operations fetch them through Statement,
 * bind values, step and read rows under this object's lock. AttachBackupSearchDB must precede the
 * search, repacking and restore-log calls, and StartFileBlockCleanup the calls that fill
 * _tempblocks. Versions and blocks carry a cleanup index, and collection removes what lies below
 * the current one. WITH_LOCATION adds the operation's location to a failure.
 */
#include "backup/block/BackupDB.h"

#include <openssl/evp.h>

#include <ctime>
#include <memory>

#include "backup/block/BackupStats.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"

namespace {

// Statement indexes. The main ones are registered at open; the search ones
// after each attach; the block-cleanup ones each time _tempblocks is made,
// so that no statement is compiled before the tables it names exist.
enum StatementIndex : int {
  kMaxBlockID,
  kMaxFileID,
  kMaxChunkID,
  kLastBackupID,
  kSelectDirectory,
  kInsertDirectory,
  // The subquery of parents leaves out null parents for a reason: in SQL a value is never "not in"
  // a list that holds NULL, so the root's null parent would keep the statement from deleting
  // anything.
  kDeleteUnusedDirectories,
  kInsertBackup,
  kUpdateBackupState,
  kCheckIncompleteBackup,
  kBackupList,
  kCountBackups,
  kCountFiles,
  kSelectJobByGUID,
  kInsertJob,
  kSelectJobs,
  kUpdateJob,
  kDeleteJob,
  kFindBlock,
  kInsertChunk,
  kInsertBlock,
  // A new version starts with lastbackupid and cleanupindex at 2000000000, which marks it as
  // current. The update statements further down retire it by writing a real last backup and
  // cleanup index.
  kInsertFile,
  kInsertFileBlock,
  kReuseBlock,
  kBackupDirectoryList,
  kUpdateFileLast,
  // A last backup of 0 lies below the backup that added the version, so VISIBLE_IN_BACKUP matches
  // it for no backup. Cleanup index 0 lets a collection with a positive current index remove it.
  kUpdateFileAborted,
  kUpdateFileDeletedJob,
  kUpdateFileMissingJobs,
  kDeleteFileBlocksAborted,
  kDeleteFilesAborted,
  kBackupsCleanupByIndex,
  kFilesCleanupByIndex,
  kBackupsCleanupByDays,
  // A retired version is dated from the start of the backup after its last one. With a start of
  // 1700000000, 31 days and offset 0, (1700000000 + 2678400) / 604800 gives 2815, a count of whole
  // weeks. When that backup row is gone the version keeps its present index, except that
  // 1999999999 counts as none and gives way to the fallback.
  kFilesCleanupByDays,
  kOrphanedBlocks,
  kUpdateChunksGarbage,
  // Takes exactly the blocks that kUpdateChunksGarbage leaves out, provided both get the same
  // index: one tests >=, the other <. With different indexes the repacking would not match the
  // garbage sizes it was planned from.
  kBlocksToRepack,
  kDeleteFlaggedChunkBlocks,
  kCountFlaggedChunks,
  kNextFlaggedChunk,
  kDeleteFlaggedChunks,
  kDeleteExpiredFileBlocks,
  kDeleteExpiredFiles,
  kDeleteExpiredBackups,
  // VISIBLE_IN_BACKUP reads a version as a span of backups: one added in 3 with last backup 7 is
  // found for 3 to 7 and for no other. A current version ends at 2000000000, so it matches from
  // the backup that added it onwards.
  kFileInfoForPath,
  kFileInfoForDirectory,
  kSubdirInfo,
  kReassembly,
  kDirectoryFiles,
  // Junctions are the rows of type 3. As 3 is odd, kDirectoryFiles, which wants the lowest type
  // bit clear, never returns the same row, so both results can go into one list without
  // duplicates.
  kDirectoryJunctions,
  kDirectorySize,
  kDirectoriesBelow,
  kGetKeyValue,
  kSetKeyValue,
  kStatsFiles,
  kStatsBlocks,
  kStatsChunks,
  kFileByID,
  kFileBlockEntries,
  // Not a statement but the size of the first group. The next group starts at this same number, so
  // a new main statement must be added above this line and at the same place in kMainStatements.
  kMainStatementCount,

  // Search database.
  kGenerateUnvisited = kMainStatementCount,
  kMarkVisited,
  kInsertVisited,
  kMarkVisitedPath,
  kMarkVisitedBelow,
  kInsertMissing,
  kAddSearchFile,
  kDeleteDuplicateSearchFile,
  kNextSearchFile,
  kDeleteSearchFile,
  // Integer division decides here: 299 garbage bytes of 1000 give 29900 / 1000 = 29, which a
  // threshold of 30 does not select. A chunk of total size 0 is not selected either, since SQLite
  // yields NULL for a division by zero.
  kCreateRemoveChunks,
  // Chunks that are garbage throughout stay in removechunks but are passed over here, since they
  // have no block worth copying and only need deleting.
  kNextRepackChunk,
  kInsertRemapping,
  kInsertInstruction,
  kNextInstruction,
  kSortMap,
  // Only instructions with action 2 describe new chunks. Their rows carry no md5, unlike the rows
  // CommitChunk writes, so a reader of chunks.md5 must expect NULL.
  kInsertNewRemappingChunks,
  // The final condition limits the update to remapped blocks. Without it both subqueries would
  // yield NULL for the others and break the not-null columns.
  kUpdateBlocksRemapping,
  kUpdateChunksDeleteFlag,
  kAddRestoreLog,
  kRestorePathFromLog,
  kSearchStatementEnd,

  // Block cleanup (_tempblocks).
  kApplyTempBlocks = kSearchStatementEnd,
  kCollectJob,
  kCollectAdded,
  kCollectLast,
  kCollectMissingJobs,
  kStatementCount
};

// The columns of an ActiveFile, in the order ReadActiveFile reads them.
#define ACTIVE_FILE_COLUMNS                                                                     \
  "f.fileid, f.directoryid, f.filename, f.metadata, f.size, coalesce(f.dataoffset,0), f.type, " \
  "f.lastmodified, f.addedinbackupid, f.backupjobid, f.deviceid, f.devicefileid, f.blockdata"
// A version visible in backup @backupid.
#define VISIBLE_IN_BACKUP "f.addedinbackupid<=@backupid and f.lastbackupid>=@backupid"

// The position of a text is its StatementIndex, so texts and enumerators must keep the same order.
// The compiler only notices too many texts: a swapped pair would run the wrong query, and a
// missing one would leave a null pointer at the end.
const char* const kMainStatements[kMainStatementCount] = {
    "select max(blockid) from blocks;",
    "select max(fileid) from files;",
    "select max(chunkid) from chunks;",
    "select max(backupid) from backups;",
    "select directoryid from directories where path=@path;",
    "insert into directories (directoryid, parentdirectoryid, path) values (@directoryid, @parentdirectoryid, "
    "@path);",
    "delete from directories where directoryid not in (select distinct directoryid from files) and directoryid "
    "not in (select distinct parentdirectoryid from directories where parentdirectoryid is not null);",
    "insert into backups (startdate, state, cleanupindex, backupjobid) values (@startdate, @state, @cleanupindex, "
    "@backupjobid);",
    "update backups set state=@state where backupid=@backupid;",
    "select backupid from backups where state=0;",
    "select backupid, startdate from backups where state=1 order by startdate desc, backupid desc;",
    "select count(*) from backups;",
    "select count(*) from files;",
    "select backupjobid from backupjobs where backupjobguid=@backupjobguid;",
    "insert into backupjobs (backupjobguid, cleanupdays) values (@backupjobguid, @cleanupdays);",
    "select backupjobid, backupjobguid, cleanupdays from backupjobs;",
    "update backupjobs set cleanupdays=@cleanupdays where backupjobid=@backupjobid;",
    "delete from backupjobs where backupjobid=@backupjobid;",
    "select blockid, cleanupindex from blocks where hash1=@hash1 and hash2=@hash2;",
    "insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (@chunkid, @md5, @totalsize, 0, "
    "0);",
    "insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (@blockid, "
    "@hash1, @hash2, 2000000000, @size, @chunkid, @chunkoffset);",
    "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
    "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) values "
    "(@fileid, @directoryid, @filename, @metadata, @size, @dataoffset, @type, @lastmodified, @addedinbackupid, "
    "2000000000, 2000000000, @backupjobid, @deviceid, @devicefileid, @blockdata);",
    "insert into fileblocks (fileid, blockid, idx) values (@fileid, @blockid, @idx);",
    "update blocks set cleanupindex=2000000000 where blockid=@blockid;",
    "select fileid, filename, lastmodified, size, type, backupjobid, coalesce(dataoffset,0), addedinbackupid "
    "from files where directoryid=@directoryid and "
    "lastbackupid=@lastbackupid;",
    "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where fileid=@fileid;",
    "update files set lastbackupid=0, cleanupindex=0 where addedinbackupid=@backupid;",
    "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where backupjobid=@backupjobid and "
    "lastbackupid=2000000000;",
    "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where cleanupindex=2000000000 and "
    "not exists (select 1 from backupjobs where backupjobs.backupjobid = files.backupjobid);",
    "delete from fileblocks where fileid in (select fileid from files where addedinbackupid=@backupid);",
    "delete from files where addedinbackupid=@backupid;",
    "update backups set cleanupindex=@cleanupindex where backupjobid=@backupjobid;",
    "update files set cleanupindex=@cleanupindex where backupjobid=@backupjobid and lastbackupid<>2000000000;",
    "update backups set cleanupindex=((startdate + @days * 86400) + @offset) / 604800 where "
    "backupjobid=@backupjobid;",
    "update files set cleanupindex=coalesce((select ((b.startdate + @days * 86400) + @offset) / 604800 from "
    "backups b where b.backupid=files.lastbackupid+1), nullif(files.cleanupindex, 1999999999), @fallback) where "
    "backupjobid=@backupjobid and lastbackupid<>2000000000;",
    "update blocks set cleanupindex=0 where not exists(select 1 from fileblocks where fileblocks.blockid = "
    "blocks.blockid);",
    "update chunks set garbagesize=coalesce((select sum(size) from blocks where chunkid=chunks.chunkid and "
    "cleanupindex < @currentcleanupindex),0);",
    "select blockid, chunkoffset, size, cleanupindex from blocks where chunkid=@chunkid and cleanupindex >= "
    "@currentcleanupindex order by chunkoffset;",
    "delete from blocks where chunkid in (select chunkid from chunks where deleteflag=1);",
    "select count(*) from chunks where deleteflag=1;",
    "select chunkid from chunks where deleteflag=1 and chunkid > @lastchunkid order by chunkid asc limit 1;",
    "delete from chunks where deleteflag=1;",
    "delete from fileblocks where exists (select * from files where fileblocks.fileid = files.fileid and "
    "files.cleanupindex < @currentcleanupindex);",
    "delete from files where cleanupindex < @currentcleanupindex;",
    "delete from backups where cleanupindex < @currentcleanupindex;",
    "select " ACTIVE_FILE_COLUMNS
    " from files f join directories d on (f.directoryid=d.directoryid) where "
    "d.path=@path and f.filename=@filename and " VISIBLE_IN_BACKUP " limit 1;",
    "select " ACTIVE_FILE_COLUMNS " from files f where f.directoryid=@directoryid and " VISIBLE_IN_BACKUP ";",
    "select directoryid, path from directories where parentdirectoryid=@directoryid;",
    "select b.chunkid, b.chunkoffset, b.size, b.hash1, b.hash2 from fileblocks fb join blocks b on "
    "(fb.blockid=b.blockid) where "
    "fb.fileid=@fileid order by fb.idx;",
    "select f.filename, f.size - coalesce(f.dataoffset,0), f.lastmodified from files f where "
    "f.directoryid=@directoryid and " VISIBLE_IN_BACKUP " and (f.type & 1)=0;",
    "select f.filename, f.size - coalesce(f.dataoffset,0), f.lastmodified from files f where "
    "f.directoryid=@directoryid and " VISIBLE_IN_BACKUP " and f.type=3;",
    // Each version counts its data bytes, none for a record that claims
    // fewer than none; total() cannot overflow where sum() would fail the
    // whole listing on a record of a damaged size.
    "select count(*), total(max(f.size - max(coalesce(f.dataoffset,0),0), 0)) from files f where "
    "f.directoryid=@directoryid and " VISIBLE_IN_BACKUP " and (f.type & 1)=0;",
    "select directoryid, path, coalesce(parentdirectoryid,-1) from directories where path>=@first and path<@last "
    "order by path;",
    "select intvalue from keyvalues where key=@key;",
    "insert or replace into keyvalues (key, intvalue) values (@key, @intvalue);",
    "select count(*),sum(size), cleanupindex from files group by cleanupindex;",
    "select count(*),sum(size), cleanupindex from blocks group by cleanupindex;",
    "select sum(totalsize), sum(garbagesize) from chunks;",
    "select " ACTIVE_FILE_COLUMNS " from files f where f.fileid=@fileid;",
    "select fb.blockid, b.cleanupindex from fileblocks fb join blocks b on (fb.blockid=b.blockid) where "
    "fb.fileid=@fileid order by fb.idx;",
};

const char* const kSearchStatements[kSearchStatementEnd - kMainStatementCount] = {
    "insert into backupsearch.backupdirectories (directoryid, path, visited) select directoryid, path, 0 from "
    "directories where directoryid in (select directoryid from files where backupjobid=@backupjobid and "
    "lastbackupid=2000000000);",
    "update backupsearch.backupdirectories set visited=1 where directoryid=@directoryid;",
    "insert into backupsearch.backupdirectories (directoryid, path, visited) values (@directoryid, @path, 1);",
    "update backupsearch.backupdirectories set visited=1 where path=@path;",
    // Everything below a folder is the byte range [folder + "/", folder +
    // "0"): '0' follows '/'. A LIKE pattern would let '%' and '_' in the
    // folder's name match other folders, and LIKE ignores letter case.
    "update backupsearch.backupdirectories set visited=1 where path>=@first and path<@last;",
    "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) select f.fileid, "
    "f.directoryid, f.filename, f.size, f.type, 2 from files f join backupsearch.backupdirectories bd on "
    "(f.directoryid=bd.directoryid) where bd.visited=0 and f.backupjobid=@backupjobid and "
    "f.lastbackupid=2000000000;",
    "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) values "
    "(@oldfileid, @directoryid, @filename, @size, @type, @status);",
    "delete from backupsearch.backupfiles where directoryid=@directoryid and filename=@filename and type=@type;",
    "select bf.backupfileid, bf.oldfileid, bf.size, bd.path, bf.filename, bf.type, bf.status from "
    "backupsearch.backupfiles bf join backupsearch.backupdirectories bd on (bf.directoryid=bd.directoryid) where "
    "bf.backupfileid > @lastid and (bf.status & @flags) != 0 order by bf.backupfileid asc limit 1;",
    "delete from backupsearch.backupfiles where backupfileid=@backupfileid;",
    "insert into backupsearch.removechunks (chunkid, garbagesize, totalsize) select chunkid, garbagesize, "
    "totalsize from chunks where (garbagesize * 100) / totalsize >= @threshhold;",
    "select chunkid from backupsearch.removechunks where chunkid > @lastchunkid and garbagesize < totalsize order "
    "by chunkid asc limit 1;",
    "insert into backupsearch.remapping (blockid, blocklen, oldchunkid, oldchunkoffset, newchunkid, "
    "newchunkoffset) values (@blockid, @blocklen, @oldchunkid, @oldchunkoffset, @newchunkid, @newchunkoffset);",
    "insert into backupsearch.instructions (action, chunkid, totalsize) values (@action, @chunkid, @totalsize);",
    "select instructionid, action, chunkid from backupsearch.instructions where instructionid > @lastid order by "
    "instructionid asc limit 1;",
    "select oldchunkoffset, blocklen, newchunkid from backupsearch.remapping where oldchunkid=@chunkid order by "
    "oldchunkoffset;",
    "insert into chunks (chunkid, totalsize, garbagesize, deleteflag) select chunkid, totalsize, 0, 0 from "
    "backupsearch.instructions where action=2;",
    "update blocks set chunkid=(select newchunkid from backupsearch.remapping r where r.blockid=blocks.blockid), "
    "chunkoffset=(select newchunkoffset from backupsearch.remapping r where r.blockid=blocks.blockid) where "
    "blockid in (select blockid from backupsearch.remapping);",
    "update chunks set deleteflag=1 where chunkid in (select chunkid from backupsearch.removechunks);",
    "insert into backupsearch.restorelog (restorefrombackupid, deviceid, devicefileid, backupid, directoryid, "
    "filename, restorepath) values (@restorefrombackupid, @deviceid, @devicefileid, @backupid, @directoryid, "
    "@filename, @restorepath);",
    "select restorepath from backupsearch.restorelog where restorefrombackupid=@restorefrombackupid and "
    "deviceid=@deviceid and devicefileid=@devicefileid and backupid=@backupid and (directoryid<>@directoryid or "
    "filename<>@filename) limit 1;",
};

// Finds the blocks used by a chosen set of files, then groups over every file that uses such a
// block, chosen or not. The highest cleanup index wins, so a block lives as long as its
// longest-kept file: used by versions with 2810 and 2815 it gets 2815, and one current version
// keeps it at 2000000000. Narrowing the outer join to the chosen files would expire blocks that
// other files still need.
#define COLLECT_PREFIX                                                                                            \
  "insert into _tempblocks (blockid, cleanupindex) select blocks.blockid, max(files.cleanupindex) as lb2 from "   \
  "blocks join fileblocks on (blocks.blockid=fileblocks.blockid) join files on (fileblocks.fileid=files.fileid) " \
  "where blocks.blockid in (select blockid from fileblocks where fileblocks.fileid in (select fileid from files " \
  "where "
// Leaves out blocks whose stored index is already right, which keeps _tempblocks and the later
// update small. The min only serves to make a grouped value, as each group holds a single block.
#define COLLECT_SUFFIX ")) group by blocks.blockid having min(blocks.cleanupindex)<>lb2;"

const char* const kCleanupStatements[kStatementCount - kSearchStatementEnd] = {
    "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) where "
    "blockid in (select blockid from _tempblocks);",
    COLLECT_PREFIX "backupjobid=@backupjobid" COLLECT_SUFFIX,
    COLLECT_PREFIX "addedinbackupid=@backupid" COLLECT_SUFFIX,
    COLLECT_PREFIX "lastbackupid=@backupid" COLLECT_SUFFIX,
    COLLECT_PREFIX
    "not exists (select 1 from backupjobs where backupjobs.backupjobid = files.backupjobid)" COLLECT_SUFFIX,
};

// Creates the current schema in a new file and stamps it as version 10, so that no upgrade step
// applies to it later. A change to a table here needs a matching step in kUpgradeSteps and a
// higher version, or files made earlier keep the old shape.
const char kCreateScript[] =
    "PRAGMA user_version = 10;"
    "CREATE TABLE IF NOT EXISTS backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupjobid integer not null);"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not "
    "null, cleanupindex integer not null, size integer not null, chunkid integer not null, chunkoffset integer not "
    "null);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "CREATE TABLE IF NOT EXISTS directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text "
    "not null COLLATE BINARY);"
    "CREATE UNIQUE INDEX IF NOT EXISTS directories_path ON directories (path);"
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not "
    "null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, dataoffset integer not null, type "
    "integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not "
    "null, cleanupindex integer not null, backupjobid integer not null, deviceid integer not null, devicefileid "
    "integer not null, blockdata text);"
    "CREATE INDEX IF NOT EXISTS files_directory ON files (directoryid);"
    "CREATE INDEX IF NOT EXISTS files_device ON files (deviceid, devicefileid);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE TABLE IF NOT EXISTS chunks (chunkid integer PRIMARY KEY, md5 text null, totalsize integer not null, "
    "garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS fileblocks (fileid integer not null, blockid integer not null, idx integer not "
    "null);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid ON fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid ON fileblocks (blockid);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not "
    "null, cleanupdays integer not null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);";

// Step n turns version n into version n + 1.
const char* const kUpgradeSteps[BackupDB::kSchemaVersion] = {
    nullptr,
    // 1
    "PRAGMA user_version = 2;"
    "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backups ADD COLUMN backupjobid integer not null DEFAULT(1);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not "
    "null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);",
    // 2
    "PRAGMA user_version = 3;"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);",
    // 3
    "PRAGMA user_version = 4;"
    "ALTER TABLE files ADD COLUMN dataoffset integer null;",
    // 4
    "PRAGMA user_version = 5;"
    "DROP INDEX IF EXISTS keyvalues_key;"
    "DELETE FROM keyvalues;"
    "CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key);",
    // 5: blocks carry a cleanup index instead of their last backup.
    "pragma synchronous=0;"
    "BEGIN;"
    "CREATE TEMP TABLE _blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
    "cleanupindex integer not null, size integer not null, chunkid integer not null, chunkoffset integer not "
    "null);"
    "INSERT INTO _blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) SELECT blocks.blockid, "
    "blocks.hash1, blocks.hash2, coalesce(backups.cleanupindex, 2000000000), blocks.size, blocks.chunkid, "
    "blocks.chunkoffset FROM blocks LEFT JOIN backups ON (backups.backupid=blocks.lastbackupid);"
    "DROP TABLE blocks;"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
    "cleanupindex integer not null, size integer not null, chunkid integer not null, chunkoffset integer not "
    "null);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) SELECT blockid, hash1, "
    "hash2, cleanupindex, size, chunkid, chunkoffset FROM _blocks;"
    "DROP TABLE _blocks;"
    "ALTER TABLE files ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backupjobs ADD COLUMN cleanupdays integer null;"
    "UPDATE backupjobs SET cleanupdays=31;"
    "UPDATE files SET cleanupindex=2000000000 WHERE lastbackupid=2000000000;"
    "UPDATE files SET cleanupindex=(SELECT coalesce(backups.cleanupindex, (backups.startdate + 31 * 86400) / "
    "604800) FROM backups WHERE backups.backupid=files.lastbackupid+1) WHERE lastbackupid<>2000000000;"
    "COMMIT;"
    "pragma synchronous=1;"
    "PRAGMA user_version = 6;",
    // 6
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "PRAGMA user_version = 7;",
    // 7
    "CREATE INDEX IF NOT EXISTS blocks_cleanupindex ON blocks (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS chunks_deleteflag ON chunks (deleteflag);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjob ON files (backupjobid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackup ON files (lastbackupid);"
    "PRAGMA user_version = 8;",
    // 8
    "DROP INDEX IF EXISTS blocks_cleanupindex;"
    "DROP INDEX IF EXISTS chunks_deleteflag;"
    "DROP INDEX IF EXISTS files_cleanupindex;"
    "DROP INDEX IF EXISTS files_backupjob;"
    "DROP INDEX IF EXISTS files_lastbackup;"
    "PRAGMA user_version = 9;",
    // 9
    "ALTER TABLE chunks ADD COLUMN md5 text null;"
    "PRAGMA user_version = 10;",
};

// Everything is created with "if not exists", so attaching a search file that already has these
// tables succeeds and its rows stay. In the index statements the schema stands before the index
// name and not before the table, because SQLite looks for the table in the index's own database.
const char kSearchTablesScript[] =
    "CREATE TABLE IF NOT EXISTS backupsearch.backupfiles (backupfileid integer PRIMARY KEY AUTOINCREMENT, "
    "oldfileid integer, directoryid integer not null, filename text not null COLLATE BINARY, size integer not "
    "null, type integer not null, status integer not null);"
    // A file met again in its folder (a name the walk reports twice) drops
    // its earlier row: without this index every file found would read all
    // the rows found before it.
    "CREATE INDEX IF NOT EXISTS backupsearch.backupfiles_name ON backupfiles (directoryid, filename);"
    "CREATE TABLE IF NOT EXISTS backupsearch.backupdirectories (directoryid integer PRIMARY KEY, path text not "
    "null COLLATE BINARY, visited integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.removechunks (chunkid integer PRIMARY KEY, garbagesize integer not "
    "null, totalsize integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.remapping (remappingid integer PRIMARY KEY, blockid integer not null, "
    "blocklen integer not null, oldchunkid integer not null, oldchunkoffset integer not null, newchunkid integer "
    "not null, newchunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.instructions (instructionid integer PRIMARY KEY, action integer not "
    "null, chunkid integer not null, totalsize integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.restorelog (restorefrombackupid integer not null, deviceid integer "
    "not null, devicefileid integer not null, backupid integer not null, directoryid integer not null, filename "
    "text not null, restorepath text not null);"
    "CREATE INDEX IF NOT EXISTS backupsearch.restorelog_id ON restorelog (restorefrombackupid, deviceid, "
    "devicefileid);";

// Bytes 0-7 or 8-15 of a digest as a big-endian signed 64-bit number.
int64 DigestHalf(const uint8_t* bytes) {
  // The first byte ends up highest, so 00 00 00 00 00 00 01 02 becomes 258 and eight ff bytes
  // become -1. The values are stored in hash1 and hash2 of blocks, so another byte order would
  // make the digests already in a database unfindable.
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return static_cast<int64>(value);
}

// The digest whose halves DigestHalf gave.
void DigestFromHalves(int64 first, int64 second, uint8_t* bytes) {
  // Byte i of a half is shifted down by 56 - 8 * i, from 56 for the first to 0 for the eighth. For
  // 258 this gives six zero bytes, then 01 and 02, the input DigestHalf had.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(first) >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(second) >> (56 - 8 * i));
  }
}

// The whole text of a column, NULs included: stream bytes are stored as
// text, and a name read from a damaged or hostile database may hold a NUL,
// which a restore must see to refuse the name.
CStr ColumnText(SqlStatement& row, int column) {
  CStr text;
  // The text is fetched before its length, since SQLite may convert the column for the text call
  // and the byte count must be that of the converted form. A NULL column gives an empty string.
  if (const char* bytes = row.GetText(column, nullptr)) text.AppendRange(bytes, 0, row.GetBytes(column, 0));
  return text;
}

// Column numbers follow ACTIVE_FILE_COLUMNS, so a column added there must be added here at the
// same place. Only queries that select exactly this list may be read with it.
void ReadActiveFile(SqlStatement& row, ActiveFile* file) {
  file->fileid = row.GetInt64(0, 0);
  file->directoryid = row.GetInt64(1, 0);
  file->filename = ColumnText(row, 2);
  file->metadata = ColumnText(row, 3);
  file->size = row.GetInt64(4, 0);
  file->dataoffset = row.GetInt64(5, 0);
  file->type = row.GetInt(6, 0);
  file->lastmodified = row.GetInt64(7, 0);
  file->addedinbackupid = row.GetInt(8, 0);
  file->backupjobid = row.GetInt(9, 0);
  file->deviceid = row.GetInt64(10, 0);
  file->devicefileid = row.GetInt64(11, 0);
  file->blockdata = ColumnText(row, 12);
  // The block ids are not among the columns. Clearing the list keeps a reused record from showing
  // the blocks of the file read before; GetFileBlockEntries supplies them.
  file->blocks.clear();
}

// Adds to list a new Record per remaining row of statement, filled by read.
template <typename Record, typename Read>
void AddRowRecords(SqlStatement& statement, TamberList<Record>* list, Read&& read) {
  while (statement.Step()) {
    // The record belongs to the unique_ptr until read has filled it, so a throw in read frees this
    // one, while the records already added stay in the list.
    auto record = std::make_unique<Record>();
    read(statement, record.get());
    list->AddTail(record.release());
  }
}

// The same into a new list for the caller to own; a failure frees the list
// and the records read so far.
template <typename Record, typename Read>
TamberList<Record>* NewRowRecordList(SqlStatement& statement, Read&& read) {
  auto* list = new TamberList<Record>();
  try {
    AddRowRecords(statement, list, read);
    return list;
  } catch (OVException&) {
    list->RemoveAll(true);
    delete list;
    throw;
  }
}

// Binds bytes as text of their exact length, or NULL when there are none.
void BindBytesOrNull(SqlStatement& statement, const char* name, const CStr& bytes) {
  if (bytes.IsEmpty())
    statement.BindText(name, nullptr);
  else
    statement.BindTextLength(name, bytes, bytes.Len());
}

struct NothingToUndo {
  void operator()(OVException&) const {}
};

// Runs body and returns what it returns. A failure leaves with the calling
// operation's location added, as a catch with OV_RETHROW in that operation
// would add it, so that a report names the operation and not this helper;
// undo sees the failure first and puts back what body had begun.
template <typename Undo, typename Body>
decltype(auto) RunAddingLocation(const char* file, int line, const char* prettyFunction, Undo&& undo, Body&& body) {
  try {
    return body();
  } catch (OVException& e) {
    undo(e);
    e.AddContext(file, line, OVShortFunctionName(prettyFunction));
    throw OVException(e);
  }
}

// In the operation whose location a failure is to carry:
// WITH_LOCATION(body) and WITH_LOCATION_UNDOING(undo, body).
#define WITH_LOCATION(...) RunAddingLocation(__FILE__, __LINE__, __PRETTY_FUNCTION__, NothingToUndo(), __VA_ARGS__)
// The body comes last as __VA_ARGS__ because commas between its braces would otherwise split it
// into several macro arguments. The undo argument has no such help: it must not contain a comma
// outside parentheses, and longer ones are named first, as rollBack is.
#define WITH_LOCATION_UNDOING(undo, ...) RunAddingLocation(__FILE__, __LINE__, __PRETTY_FUNCTION__, undo, __VA_ARGS__)

}  // namespace

BackupDB::BackupDB() : lastBlockID(-1), lastFileID(-1), lastChunkID(-1) {}

BackupDB::~BackupDB() { Close(); }

// The order counts. SQLite cannot change the page size once a database is in WAL mode, so
// page_size comes before journal_mode, and exclusive locking set before WAL is entered lets SQLite
// keep the WAL index in its own memory. The cache of 4000 pages of 4096 bytes comes to about 16
// MB. With synchronous NORMAL a power cut may lose the last commits but leaves the database
// consistent. Exclusive locking also keeps other connections out of the file while this one holds
// it.
void BackupDB::SetPragmas() {
  Exec(
      "PRAGMA legacy_file_format = OFF;"
      "PRAGMA page_size = 4096;"
      "PRAGMA cache_size = 4000;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA locking_mode = EXCLUSIVE;"
      "PRAGMA journal_mode = WAL;");
}

void BackupDB::SetSearchPragmas() {
  // The search database is thrown away before and after every search,
  // restore and collection, so nothing in it needs to survive a crash: its
  // writes are not synced and its journal stays in memory. The pragmas name
  // the schema, so the vault database keeps its write-ahead log and its
  // syncs; as the vault runs in WAL mode, no transaction ties its commit to
  // the search file's journal, and a crash can damage only the search file.
  Exec(
      "PRAGMA backupsearch.page_size = 4096;"
      "PRAGMA backupsearch.cache_size = 4000;"
      "PRAGMA backupsearch.locking_mode = EXCLUSIVE;"
      "PRAGMA backupsearch.journal_mode = MEMORY;"
      "PRAGMA backupsearch.synchronous = OFF;");
}

// A new file has user_version 0 and gets the whole current schema. An older one climbs step by
// step: a version 8 file runs steps 8 and 9 and ends at 10, as the steps set the new number
// themselves.
void BackupDB::CreateDatabaseTables() {
  WITH_LOCATION([&] {
    int rows = 0;
    int columns = 0;
    char** table = GetTable("PRAGMA user_version;", &rows, &columns);
    int64 version = 0;
    // The array starts with the column names, so with one column entry 0 is the heading and entry
    // 1 the first value.
    if (rows == 1 && columns == 1 && table[1] != nullptr) version = strtoll(table[1], nullptr, 10);
    FreeTable(table);
    if (version == 0) {
      Exec(kCreateScript);
      return;
    }
    // A newer file matches no step and is used as it is.
    for (int64 step = version; step >= 1 && step < kSchemaVersion; ++step) {
      OV_DEBUG_PRINT(3, "Upgrading backup database from version %d", static_cast<int>(step));
      Exec(kUpgradeSteps[step]);
    }
  });
}

void BackupDB::RegisterSQLStatements() {
  for (int i = 0; i < kMainStatementCount; ++i) SetStatement(i, kMainStatements[i]);
}

sqlite3_stmt* BackupDB::Statement(int index) {
  // Search and cleanup statements sit beyond the main ones; before their
  // first registration the table ends earlier (89 from GetStatement).
  sqlite3_stmt* statement = GetStatement(index);
  if (statement == nullptr) OV_THROW(xAssertFailed, "\"statement registered\"");
  return statement;
}

// ---- Search database ---------------------------------------------------------

void BackupDB::AttachBackupSearchDB(const char* path) {
  // Taken outside WITH_LOCATION, as in many operations here, so it is still held while a failure
  // is handled. Operations call one another, as GetDirectoryID calls itself and others call Run,
  // so one thread may take this lock several times over.
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    sqlite3_stmt* attach = nullptr;
    // The path is bound as a value and not pasted into the SQL, so a quote in it cannot break the
    // statement. The statement is prepared by hand because it is used once and has no place in the
    // statement table.
    if (sqlite3_prepare_v2(database, "attach database @dbpath as backupsearch;", -1, &attach, nullptr) != SQLITE_OK)
      OV_THROW_FORMAT(xDatabaseFailure, "Error preparing statement: %s", GetErrorMessage());
    try {
      // The wrapper lives only inside this try block, so it is gone before the handle is finalized
      // on either path.
      SqlStatement statement(attach);
      statement.BindText("@dbpath", path);
      statement.Step();
    } catch (OVException&) {
      sqlite3_finalize(attach);
      throw;
    }
    sqlite3_finalize(attach);
    SetSearchPragmas();
    Exec(kSearchTablesScript);
    for (int i = kMainStatementCount; i < kSearchStatementEnd; ++i)
      SetStatement(i, kSearchStatements[i - kMainStatementCount]);
  });
}

void BackupDB::DetachBackupSearchDB() {
  TAutoLock hold(this);
  // SQLite refuses to detach inside a transaction, so none may be open here. The search statements
  // now name a schema that is gone and are of use again only after the next attach has registered
  // them anew.
  WITH_LOCATION([&] { Exec("detach database backupsearch;"); });
}

// ---- Ids and directories -------------------------------------------------------

int64 BackupDB::NextID(int64* counter, int maxQuery) {
  TAutoLock hold(this);
  // The table is read once; after that the counter alone gives the ids, so an id handed out is not
  // given again even when its row has not been written yet. An empty table makes max return NULL,
  // read as 0, and the first id is 1.
  if (*counter < 0) {
    SqlStatement statement(Statement(maxQuery));
    *counter = statement.Step() ? statement.GetInt64(0, 0) : 0;
  }
  return ++*counter;
}

int64 BackupDB::GetNextBlockID() {
  return WITH_LOCATION([&]() -> int64 { return NextID(&lastBlockID, kMaxBlockID); });
}

int64 BackupDB::GetNextFileID() {
  return WITH_LOCATION([&]() -> int64 { return NextID(&lastFileID, kMaxFileID); });
}

int64 BackupDB::GetNextChunkID() {
  return WITH_LOCATION([&]() -> int64 { return NextID(&lastChunkID, kMaxChunkID); });
}

int32 BackupDB::GetLastBackupID() {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int32 {
    SqlStatement statement(Statement(kLastBackupID));
    return statement.Step() ? statement.GetInt(0, 0) : 0;
  });
}

int BackupDB::GetBackupState(int32 backupID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int {
    int rows = 0;
    int columns = 0;
    char** table =
        GetTable(CStr::FromFormat("select state from backups where backupid=%d;", static_cast<int>(backupID)), &rows,
                 &columns);
    // -1 means that the backup has no row, which differs from state 0, the state of a backup still
    // running or cut short.
    int state = -1;
    if (rows == 1 && columns == 1 && table[1] != nullptr) state = static_cast<int>(strtol(table[1], nullptr, 10));
    FreeTable(table);
    return state;
  });
}

bool BackupDB::ReadCompleteBackupsAfter(const char* path, int32 after, std::vector<int32>* ids) {
  // Opens its own read-only connection, so it needs neither this object's handle nor its
  // statements. Ids are appended in ascending order without clearing the vector first. The result
  // is true only when the query ran to SQLITE_DONE: on false, ids may already hold part of the
  // list.
  sqlite3* handle = nullptr;
  bool complete = false;
  if (sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(handle, "select backupid from backups where state = 1 and backupid > ? order by backupid;",
                           -1, &query, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(query, 1, after);
      int rc;
      while ((rc = sqlite3_step(query)) == SQLITE_ROW) ids->push_back(sqlite3_column_int(query, 0));
      complete = rc == SQLITE_DONE;
    }
    // Finalizing a null statement and closing the handle of a failed open are both allowed in
    // SQLite, so every path runs through the same cleanup. The statement has to go before the
    // connection.
    sqlite3_finalize(query);
  }
  sqlite3_close(handle);
  return complete;
}

int64 BackupDB::GetDirectoryID(const char* path, bool create) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int64 {
    {
      // The inner block ends the use of this statement before the recursive call below takes the
      // same one from the table for the parent path.
      SqlStatement select(Statement(kSelectDirectory));
      select.BindText("@path", path);
      if (select.Step()) return select.GetInt64(0, -1);
    }
    if (!create) return -1;
    const CStr text(path);
    if (text.IsEmpty()) {
      // The root has the fixed id 0 and no parent, and it ends the recursion.
      SqlStatement insert(Statement(kInsertDirectory));
      insert.BindInt64("@directoryid", 0);
      insert.BindText("@parentdirectoryid", nullptr);
      insert.BindText("@path", "");
      insert.Step();
      return 0;
    }
    // Local paths here are '/'-separated: the parent ends at the last '/'
    // (for "/home" that is the root, "").
    const int slash = text.ReverseFind('/', -1);
    CStr parent;
    // A slash at 0, or none at all, leaves parent empty. For "/home/user" the parent is "/home",
    // so in an empty database the recursion inserts three rows, from the top down: the root,
    // "/home" and "/home/user".
    if (slash > 0) text.Left(slash, parent);
    const int64 parentID = GetDirectoryID(parent, true);
    SqlStatement insert(Statement(kInsertDirectory));
    // A NULL value for an integer primary key makes SQLite choose the id, which GetLastInsertRowID
    // then reports. The lock held since the top keeps another thread's insert from coming between.
    insert.BindText("@directoryid", nullptr);
    insert.BindInt64("@parentdirectoryid", parentID);
    insert.BindText("@path", path);
    insert.Step();
    return GetLastInsertRowID();
  });
}

void BackupDB::DeleteUnusedDirectories() {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    // Each pass removes only folders without files and subfolders, so an empty branch shrinks from
    // its leaves: for "/a/b/c" the first pass drops c, the second b, the third a. A pass that
    // deletes nothing ends the loop; otherwise it stops after 51 passes, and what is left waits
    // for a later call.
    for (int run = 0; run < 51; ++run) {
      SqlStatement statement(Statement(kDeleteUnusedDirectories));
      statement.Step();
      if (GetChanges() == 0) break;
    }
  });
}

// ---- Backup runs and jobs ------------------------------------------------------

int32 BackupDB::StartNewBackup(int32 backupJobID, int64 cleanupIndex) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int32 {
    SqlStatement statement(Statement(kInsertBackup));
    statement.BindInt("@startdate", static_cast<int>(time(nullptr)));
    // State 0 stays until UpdateBackupState replaces it, so a run that is cut short leaves a row
    // which CheckIncompleteBackup finds later.
    statement.BindInt("@state", 0);
    statement.BindInt64("@cleanupindex", cleanupIndex);
    statement.BindInt("@backupjobid", backupJobID);
    statement.Step();
    return static_cast<int32>(GetLastInsertRowID());
  });
}

int32 BackupDB::AddBackupGarbageCollectionEntry() {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int32 {
    SqlStatement statement(Statement(kInsertBackup));
    statement.BindInt("@startdate", static_cast<int>(time(nullptr)));
    // State 4 keeps this row out of the queries for unfinished backups (0) and complete ones (1),
    // although it uses up a backup id and counts in HasBackupHistory.
    statement.BindInt("@state", 4);
    // Bound on purpose: left unbound the row would take whatever cleanup
    // index the last StartNewBackup of this connection used. A collection's
    // history row is kept.
    statement.BindText("@cleanupindex", nullptr);
    statement.BindInt("@backupjobid", 0);
    statement.Step();
    return static_cast<int32>(GetLastInsertRowID());
  });
}

void BackupDB::UpdateBackupState(int32 backupID, int state) {
  WITH_LOCATION([&] { Run(kUpdateBackupState, {{"@state", state}, {"@backupid", backupID}}); });
}

bool BackupDB::CheckIncompleteBackup(int32* backupID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    // The query has no order and only one row is taken. To deal with several unfinished backups
    // the caller must change the state of the one returned and ask again.
    SqlStatement statement(Statement(kCheckIncompleteBackup));
    if (!statement.Step()) return false;
    *backupID = statement.GetInt(0, 0);
    return true;
  });
}

TamberList<BackupInfo>* BackupDB::GetBackupList() {
  TAutoLock hold(this);
  return WITH_LOCATION([&] {
    SqlStatement statement(Statement(kBackupList));
    return NewRowRecordList<BackupInfo>(statement, [](SqlStatement& row, BackupInfo* info) {
      info->backupID = row.GetInt(0, 0);
      info->startTime = row.GetInt64(1, 0);
    });
  });
}

bool BackupDB::HasBackupHistory() {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    SqlStatement statement(Statement(kCountBackups));
    return statement.Step() && statement.GetInt64(0, 0) != 0;
  });
}

bool BackupDB::HasFiles() {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    SqlStatement statement(Statement(kCountFiles));
    return statement.Step() && statement.GetInt64(0, 0) != 0;
  });
}

int32 BackupDB::GetBackupJobIDFromGUID(const char* guid, int32 cleanupDays) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int32 {
    {
      SqlStatement select(Statement(kSelectJobByGUID));
      select.BindText("@backupjobguid", guid);
      // A known job keeps its stored cleanup days: cleanupDays is used only for a new row, and
      // UpdateBackupJob is the way to change it later.
      if (select.Step()) return select.GetInt(0, 0);
    }
    SqlStatement insert(Statement(kInsertJob));
    insert.BindText("@backupjobguid", guid);
    insert.BindInt("@cleanupdays", cleanupDays);
    insert.Step();
    return static_cast<int32>(GetLastInsertRowID());
  });
}

TamberList<BackupJob>* BackupDB::GetBackupJobs() {
  TAutoLock hold(this);
  return WITH_LOCATION([&] {
    SqlStatement statement(Statement(kSelectJobs));
    return NewRowRecordList<BackupJob>(statement, [](SqlStatement& row, BackupJob* job) {
      job->backupjobid = row.GetInt(0, 0);
      job->backupjobguid = row.GetText(1, "");
      job->cleanupdays = row.GetInt(2, 0);
    });
  });
}

void BackupDB::UpdateBackupJob(int32 backupJobID, int32 cleanupDays) {
  WITH_LOCATION([&] { Run(kUpdateJob, {{"@cleanupdays", cleanupDays}, {"@backupjobid", backupJobID}}); });
}

void BackupDB::DeleteBackupJob(int32 backupJobID) {
  // Only the job row goes. The job's versions stay current until they are retired, either by job
  // id or by the statement that looks for files whose job row is missing.
  WITH_LOCATION([&] { Run(kDeleteJob, {{"@backupjobid", backupJobID}}); });
}

// ---- Chunks and files ----------------------------------------------------------

int64 BackupDB::FindBlockByHash(const uint8_t md5[16], int64* cleanupIndex) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int64 {
    SqlStatement statement(Statement(kFindBlock));
    // The index covers hash1 only; hash2 then settles the match on the full digest. When nothing
    // matches, cleanupIndex is left as it was, so callers must look at it only after an id other
    // than -1.
    statement.BindInt64("@hash1", DigestHalf(md5));
    statement.BindInt64("@hash2", DigestHalf(md5 + 8));
    if (!statement.Step()) return -1;
    *cleanupIndex = statement.GetInt64(1, 0);
    return statement.GetInt64(0, -1);
  });
}

void BackupDB::CommitChunk(int64 chunkID, const CStr& data, const ChunkBlock* blocks, int blockCount) {
  uint8_t digest[16] = {};
  // Hashing a whole chunk takes far longer than its rows: it is done before
  // the lock, so the backup run's block lookups do not queue behind it.
  WITH_LOCATION_UNDOING(
      [](OVException& e) { OV_REPORT_ERROR(3, 2, &e, "Failed to commit Chunk in Backup DB"); },
      [&] {
        if (EVP_Digest(static_cast<const char*>(data), static_cast<size_t>(data.Len()), digest, nullptr, EVP_md5(),
                       nullptr) != 1)
          OV_THROW(xFailed, "MD5 digest failed");
      });
  CommitChunk(chunkID, data, digest, blocks, blockCount);
}

void BackupDB::CommitChunk(int64 chunkID, const CStr& data, const uint8_t dataMD5[16], const ChunkBlock* blocks,
                           int blockCount) {
  char hex[33] = {};
  bool begun = false;
  // Works together with begun: a failure inside BeginTransaction itself leaves begun false, so no
  // rollback is tried for a transaction that never opened. A failed commit does roll back.
  const auto rollBack = [&](OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to commit Chunk in Backup DB");
    if (begun) RollbackTransaction();
  };
  // Each call writes two digits and a terminating NUL that the next one overwrites. The last NUL
  // lands at index 32, which is why hex has 33 bytes.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", dataMD5[i]);
  // Taken before the transaction and held until the undo has run.
  TAutoLock hold(this);
  WITH_LOCATION_UNDOING(rollBack, [&] {
    // The chunk row and its block rows are written in one transaction, so the database holds
    // either the chunk with all its blocks or nothing of it.
    BeginTransaction();
    begun = true;
    {
      SqlStatement chunk(Statement(kInsertChunk));
      chunk.BindInt64("@chunkid", chunkID);
      chunk.BindText("@md5", hex);
      chunk.BindInt64("@totalsize", data.Len());
      chunk.Step();
    }
    for (int i = 0; i < blockCount; ++i) {
      SqlStatement block(Statement(kInsertBlock));
      block.BindInt64("@blockid", blocks[i].blockid);
      block.BindInt64("@hash1", DigestHalf(blocks[i].md5));
      block.BindInt64("@hash2", DigestHalf(blocks[i].md5 + 8));
      block.BindInt("@size", blocks[i].size);
      block.BindInt64("@chunkid", chunkID);
      block.BindInt("@chunkoffset", blocks[i].offset);
      block.Step();
    }
    CommitTransaction();
  });
}

void BackupDB::CommitFile(const ActiveFile& file) {
  TAutoLock hold(this);
  bool begun = false;
  const auto rollBack = [&](OVException&) {
    if (begun) RollbackTransaction();
  };
  WITH_LOCATION_UNDOING(rollBack, [&] {
    // The file row, its block list and the revived blocks belong together: a version without its
    // full list could not be rebuilt, and a block not revived could be collected while the version
    // still uses it.
    BeginTransaction();
    begun = true;
    {
      SqlStatement insert(Statement(kInsertFile));
      insert.BindInt64("@fileid", file.fileid);
      insert.BindInt64("@directoryid", file.directoryid);
      insert.BindText("@filename", file.filename);
      BindBytesOrNull(insert, "@metadata", file.metadata);
      insert.BindInt64("@size", file.size);
      insert.BindInt64("@dataoffset", file.dataoffset);
      insert.BindInt("@type", file.type);
      insert.BindInt("@lastmodified", static_cast<int>(file.lastmodified));
      insert.BindInt("@addedinbackupid", file.addedinbackupid);
      insert.BindInt("@backupjobid", file.backupjobid);
      insert.BindInt64("@deviceid", file.deviceid);
      insert.BindInt64("@devicefileid", file.devicefileid);
      BindBytesOrNull(insert, "@blockdata", file.blockdata);
      insert.Step();
    }
    for (size_t i = 0; i < file.blocks.size(); ++i) {
      // An entry is a block id with kBlockReusedBit mixed in as a flag. The bit is masked off
      // before the id reaches the database, or the row would point at a block that does not exist.
      const int64 blockID = static_cast<int64>(file.blocks[i] & ~kBlockReusedBit);
      {
        SqlStatement fileBlock(Statement(kInsertFileBlock));
        fileBlock.BindInt64("@fileid", file.fileid);
        fileBlock.BindInt64("@blockid", blockID);
        // The position in the list is the order in which the file's bytes are put together again,
        // and it tells two uses of the same block apart.
        fileBlock.BindInt64("@idx", static_cast<int64>(i));
        fileBlock.Step();
      }
      // A flagged block gets its cleanup index set back to 2000000000, so a collection no longer
      // counts it as garbage.
      if ((file.blocks[i] & kBlockReusedBit) != 0) {
        SqlStatement reuse(Statement(kReuseBlock));
        reuse.BindInt64("@blockid", blockID);
        reuse.Step();
      }
    }
    CommitTransaction();
  });
}

void BackupDB::Run(int index, std::initializer_list<std::pair<const char*, int64>> values) {
  TAutoLock hold(this);
  // For statements that take only whole numbers and whose rows, if any, do not matter. Every
  // parameter the text names has to be in values, since one left out would keep the value bound by
  // an earlier use.
  SqlStatement statement(Statement(index));
  for (const auto& value : values) statement.BindInt64(value.first, value.second);
  statement.Step();
}

bool BackupDB::NextKey(int index, const char* cursorName, int64* cursor) {
  TAutoLock hold(this);
  // Fetches one row past the cursor and then lets go of the statement, so the caller may change
  // the tables between calls. The cursor moves to the key found: with keys 4 and 9, a start at 0
  // gives 4, then 9, then false with the cursor still at 9.
  SqlStatement statement(Statement(index));
  statement.BindInt64(cursorName, *cursor);
  if (!statement.Step()) return false;
  *cursor = statement.GetInt64(0, 0);
  return true;
}

// ---- Backup search ---------------------------------------------------------------

void BackupDB::GenerateUnvisitedDirectories(int32 backupJobID) {
  // Lists each folder that holds a current file of the job, with visited 0. It has to run before
  // folders are marked, since it inserts plainly and a folder already listed would break the
  // primary key.
  WITH_LOCATION([&] { Run(kGenerateUnvisited, {{"@backupjobid", backupJobID}}); });
}

void BackupDB::MarkDirectoryVisited(int64 directoryID, const char* path) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    Run(kMarkVisited, {{"@directoryid", directoryID}});
    // SQLite counts a row as changed even when it was already 1, so zero means the folder is not
    // listed at all and has to be inserted. The lock held here keeps the count from being that of
    // another thread's statement.
    if (GetChanges() != 0) return;
    SqlStatement insert(Statement(kInsertVisited));
    insert.BindInt64("@directoryid", directoryID);
    insert.BindText("@path", path);
    insert.Step();
  });
}

void BackupDB::MarkDirectoryAndSubDirectoriesVisited(const char* path) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    {
      SqlStatement same(Statement(kMarkVisitedPath));
      same.BindText("@path", path);
      same.Step();
    }
    CStr first(path);
    first += '/';
    CStr last(path);
    // For "/a" the range runs from "/a/" up to but not including "/a0": "/a/b" lies inside, while
    // "/ab" and "/a-b" lie outside. The folder itself is outside too, hence the separate update
    // above.
    last += '0';
    SqlStatement below(Statement(kMarkVisitedBelow));
    below.BindText("@first", first);
    below.BindText("@last", last);
    below.Step();
  });
}

void BackupDB::InsertMissingFilesFromUnvisited(int32 backupJobID) {
  // What is still unvisited counts as missing, so the current files there are added with status 2.
  // Called before all marking is done, it would also report files in folders that are still to be
  // visited.
  WITH_LOCATION([&] { Run(kInsertMissing, {{"@backupjobid", backupJobID}}); });
}

void BackupDB::AddBackupSearchFile(int64 oldFileID, int64 directoryID, const char* fileName, int64 size, int type,
                                   int status) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement insert(Statement(kAddSearchFile));
    insert.BindInt64("@oldfileid", oldFileID);
    insert.BindInt64("@directoryid", directoryID);
    insert.BindText("@filename", fileName);
    insert.BindInt64("@size", size);
    insert.BindInt("@type", type);
    insert.BindInt("@status", status);
    insert.Step();
  });
}

void BackupDB::DeleteDuplicateBackupSearchFile(int64 directoryID, const char* fileName, int type) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kDeleteDuplicateSearchFile));
    statement.BindInt64("@directoryid", directoryID);
    statement.BindText("@filename", fileName);
    statement.BindInt("@type", type);
    statement.Step();
  });
}

bool BackupDB::GetNextBackupSearchFile(int64* cursor, int statusMask, BackupSearchFile* record) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    SqlStatement statement(Statement(kNextSearchFile));
    statement.BindInt64("@lastid", *cursor);
    // The mask picks rows by shared bits: with 2 a row of status 2 or 3 comes back and one of
    // status 1 does not. Ids only grow, so rows the caller deletes on the way do not disturb the
    // cursor.
    statement.BindInt("@flags", statusMask);
    if (!statement.Step()) return false;
    record->backupfileid = statement.GetInt64(0, 0);
    record->oldfileid = statement.GetInt64(1, -1);
    record->size = statement.GetInt64(2, 0);
    record->path = statement.GetText(3, "");
    record->filename = statement.GetText(4, "");
    record->type = statement.GetInt(5, 0);
    record->status = statement.GetInt(6, 0);
    *cursor = record->backupfileid;
    return true;
  });
}

void BackupDB::DeleteBackupSearchFile(int64 backupFileID) {
  WITH_LOCATION([&] { Run(kDeleteSearchFile, {{"@backupfileid", backupFileID}}); });
}

void BackupDB::GetBackupDirectoryList(std::vector<PreviousBackupFile>* table, int64 directoryID) {
  TAutoLock hold(this);
  table->clear();
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kBackupDirectoryList));
    statement.BindInt64("@directoryid", directoryID);
    // Only versions still marked current are returned, for every job that has files in this
    // folder; backupjobid in each record tells them apart.
    statement.BindInt64("@lastbackupid", kCurrentBackupMarker);
    while (statement.Step()) {
      PreviousBackupFile file;
      file.fileid = statement.GetInt64(0, 0);
      file.filename = statement.GetText(1, "");
      file.lastmodified = statement.GetInt64(2, 0);
      file.size = statement.GetInt64(3, 0);
      file.type = statement.GetInt(4, 0);
      file.backupjobid = statement.GetInt(5, 0);
      file.dataoffset = statement.GetInt64(6, 0);
      file.addedinbackupid = statement.GetInt(7, 0);
      table->push_back(file);
    }
  });
}

// ---- Retiring versions and cleanup indexes ---------------------------------------

void BackupDB::UpdateFileLastBackupIDandCleanupIndex(int64 fileID, int32 lastBackupID, int64 cleanupIndex) {
  WITH_LOCATION([&] {
    Run(kUpdateFileLast, {{"@fileid", fileID}, {"@lastbackupid", lastBackupID}, {"@cleanupindex", cleanupIndex}});
  });
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int32 backupID) {
  WITH_LOCATION([&] { Run(kUpdateFileAborted, {{"@backupid", backupID}}); });
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int32 backupJobID, int32 lastBackupID,
                                                                        int64 cleanupIndex) {
  WITH_LOCATION([&] {
    // Touches only versions still current; those retired earlier keep the span and cleanup index
    // they have.
    Run(kUpdateFileDeletedJob,
        {{"@backupjobid", backupJobID}, {"@lastbackupid", lastBackupID}, {"@cleanupindex", cleanupIndex}});
  });
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int32 lastBackupID, int64 cleanupIndex) {
  WITH_LOCATION([&] {
    Run(kUpdateFileMissingJobs, {{"@lastbackupid", lastBackupID}, {"@cleanupindex", cleanupIndex}});
  });
}

void BackupDB::DeleteFilesForAbortedBackup(int32 backupID) {
  WITH_LOCATION([&] {
    // The block list goes first because the statement finds its rows through files; with the files
    // gone it would match nothing and leave the list behind.
    Run(kDeleteFileBlocksAborted, {{"@backupid", backupID}});
    Run(kDeleteFilesAborted, {{"@backupid", backupID}});
  });
}

void BackupDB::UpdateCleanupIndexesForJobByIndex(int32 backupJobID, int64 cleanupIndex) {
  WITH_LOCATION([&] {
    // Every backup row of the job gets the index, but only retired versions do: a current file
    // must keep 2000000000, or a collection could remove it.
    Run(kBackupsCleanupByIndex, {{"@backupjobid", backupJobID}, {"@cleanupindex", cleanupIndex}});
    Run(kFilesCleanupByIndex, {{"@backupjobid", backupJobID}, {"@cleanupindex", cleanupIndex}});
  });
}

void BackupDB::UpdateCleanupIndexesForJobByDays(int32 backupJobID, int32 cleanupDays, int64 offset,
                                                int64 fallbackCleanupIndex) {
  if (cleanupDays < 0) OV_THROW(xAssertFailed, "cleanupDays >= 0");
  WITH_LOCATION([&] {
    Run(kBackupsCleanupByDays, {{"@backupjobid", backupJobID}, {"@days", cleanupDays}, {"@offset", offset}});
    Run(kFilesCleanupByDays, {{"@backupjobid", backupJobID},
                              {"@days", cleanupDays},
                              {"@offset", offset},
                              {"@fallback", fallbackCleanupIndex}});
  });
}

// ---- Block cleanup -------------------------------------------------------------------

void BackupDB::StartFileBlockCleanup() {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    Exec(
        "drop table if exists _tempblocks;"
        "create temp table _tempblocks (blockid integer PRIMARY KEY NOT NULL, cleanupindex integer);");
    for (int i = kSearchStatementEnd; i < kStatementCount; ++i)
      SetStatement(i, kCleanupStatements[i - kSearchStatementEnd]);
  });
}

void BackupDB::FileBlockCleanupForAbortedBackup(int32 backupID) {
  // Reads the files and fileblocks rows of the backup, so it has to come after their cleanup index
  // was set and before DeleteFilesForAbortedBackup removes them.
  WITH_LOCATION([&] { Run(kCollectAdded, {{"@backupid", backupID}}); });
}

void BackupDB::FileBlockCleanupForLastBackup(int32 backupID) {
  // Covers the versions whose span ends with this backup. It takes the index that files holds at
  // that moment, so the versions must have been retired before.
  WITH_LOCATION([&] { Run(kCollectLast, {{"@backupid", backupID}}); });
}

void BackupDB::FileBlockCleanupForBackupJobID(int32 backupJobID) {
  WITH_LOCATION([&] { Run(kCollectJob, {{"@backupjobid", backupJobID}}); });
}

void BackupDB::FileBlockCleanupForMissingBackupJobs() {
  WITH_LOCATION([&] { Run(kCollectMissingJobs, {}); });
}

void BackupDB::FinishFileBlockCleanup() {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    // The indexes are written back before the table goes. Until this call the collected values
    // have no effect on blocks, so a cleanup that stops halfway leaves their old indexes in place.
    Run(kApplyTempBlocks, {});
    Exec("drop table if exists _tempblocks;");
  });
}

void BackupDB::FileBlockCleanupForOrphanedBlocks() {
  // Works on blocks directly and does not need _tempblocks: the collecting statements start from
  // files and so cannot reach a block that no file uses.
  WITH_LOCATION([&] { Run(kOrphanedBlocks, {}); });
}

// ---- Garbage collection ---------------------------------------------------------------

void BackupDB::UpdateChunksGarbageSize(int64 currentCleanupIndex) {
  // A chunk whose blocks of 100 and 200 bytes have expired gets garbage size 300; one without
  // expired blocks gets 0 through coalesce. CreateRemoveChunksList chooses by these sums, so it
  // must run after this.
  WITH_LOCATION([&] { Run(kUpdateChunksGarbage, {{"@currentcleanupindex", currentCleanupIndex}}); });
}

void BackupDB::CreateRemoveChunksList(int threshold) {
  WITH_LOCATION([&] { Run(kCreateRemoveChunks, {{"@threshhold", threshold}}); });
}

bool BackupDB::GetNextRepackChunk(int64* cursor) {
  return WITH_LOCATION([&] { return NextKey(kNextRepackChunk, "@lastchunkid", cursor); });
}

void BackupDB::GetBlocksToRepackForChunk(int64 chunkID, std::vector<BlockToRepack>* blocks, int64 currentCleanupIndex) {
  TAutoLock hold(this);
  blocks->clear();
  WITH_LOCATION([&] {
    // Rows come in the order of their offsets, so the caller can copy the live ranges from front
    // to back.
    SqlStatement statement(Statement(kBlocksToRepack));
    statement.BindInt64("@chunkid", chunkID);
    statement.BindInt64("@currentcleanupindex", currentCleanupIndex);
    while (statement.Step()) {
      BlockToRepack block;
      block.blockid = statement.GetInt64(0, 0);
      block.chunkoffset = statement.GetInt(1, 0);
      block.size = statement.GetInt(2, 0);
      block.cleanupindex = statement.GetInt(3, 0);
      blocks->push_back(block);
    }
  });
}

void BackupDB::InsertRemapping(int64 blockID, int32 length, int64 oldChunkID, int32 oldOffset, int64 newChunkID,
                               int32 newOffset) {
  WITH_LOCATION([&] {
    // Only notes the move in the search database. The blocks table still points to the old chunk
    // until UpdateBlocksRemapping is called, so the old chunk must remain until then.
    Run(kInsertRemapping, {{"@blockid", blockID},
                           {"@blocklen", length},
                           {"@oldchunkid", oldChunkID},
                           {"@oldchunkoffset", oldOffset},
                           {"@newchunkid", newChunkID},
                           {"@newchunkoffset", newOffset}});
  });
}

int32 BackupDB::InsertRepackingInstruction(int action, int64 chunkID, int64 totalSize) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int32 {
    // Run and the id query share the lock taken above, so the id returned is that of this row.
    // GetNextRepackingInstruction plays the rows back by rising id, thus in the order they were
    // inserted.
    Run(kInsertInstruction, {{"@action", action}, {"@chunkid", chunkID}, {"@totalsize", totalSize}});
    return static_cast<int32>(GetLastInsertRowID());
  });
}

bool BackupDB::GetNextRepackingInstruction(int64* cursor, int* action, int64* chunkID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    SqlStatement statement(Statement(kNextInstruction));
    statement.BindInt64("@lastid", *cursor);
    if (!statement.Step()) return false;
    *cursor = statement.GetInt64(0, 0);
    *action = statement.GetInt(1, 0);
    *chunkID = statement.GetInt64(2, 0);
    return true;
  });
}

CStr BackupDB::GenerateSortMapForRemappingChunk(int64 oldChunkID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> CStr {
    // Joins neighbouring blocks that go to the same new chunk into one line of offset, length and
    // chunk. Rows (0, 100, 7), (100, 50, 7) and (150, 20, 8) give one line with 0, 150, 7 and one
    // with 150, 20, 8. The offsets are those in the old chunk; the new ones are not written.
    CStr map;
    SqlStatement statement(Statement(kSortMap));
    statement.BindInt64("@chunkid", oldChunkID);
    bool open = false;
    int64 runOffset = 0;
    int64 runLength = 0;
    int64 runChunk = 0;
    while (statement.Step()) {
      const int64 offset = statement.GetInt64(0, 0);
      const int64 length = statement.GetInt64(1, 0);
      const int64 chunk = statement.GetInt64(2, 0);
      // A gap left by a block that was not remapped ends the run, even when the next block goes to
      // the same chunk, since the bytes between do not belong to the move.
      if (open && chunk == runChunk && runOffset + runLength == offset) {
        runLength += length;
        continue;
      }
      // A run is written only when the next one starts, so the last is still waiting after the
      // loop and is written there. The open flag keeps a chunk without remapped blocks from giving
      // a line.
      if (open) map.AppendFormat("%d\t%d\t%I64d\n", static_cast<int>(runOffset), static_cast<int>(runLength), runChunk);
      open = true;
      runOffset = offset;
      runLength = length;
      runChunk = chunk;
    }
    if (open) map.AppendFormat("%d\t%d\t%I64d\n", static_cast<int>(runOffset), static_cast<int>(runLength), runChunk);
    return map;
  });
}

void BackupDB::InsertNewRemappingChunks() {
  WITH_LOCATION([&] { Run(kInsertNewRemappingChunks, {}); });
}

void BackupDB::UpdateBlocksRemapping() {
  // Must come before the flagged chunks' blocks are deleted. That delete goes by chunkid, so a
  // live block still carrying its old chunk would be lost with it.
  WITH_LOCATION([&] { Run(kUpdateBlocksRemapping, {}); });
}

void BackupDB::UpdateChunksDeleteFlag() {
  // Flags every chunk chosen by CreateRemoveChunksList, repacked or garbage throughout. The flag
  // is stored in the vault database, so the deletion can go on after the search database is gone.
  WITH_LOCATION([&] { Run(kUpdateChunksDeleteFlag, {}); });
}

void BackupDB::DeleteFlaggedChunkBlocks() {
  WITH_LOCATION([&] { Run(kDeleteFlaggedChunkBlocks, {}); });
}

int64 BackupDB::CountFlaggedChunks() {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int64 {
    SqlStatement statement(Statement(kCountFlaggedChunks));
    return statement.Step() ? statement.GetInt64(0, 0) : 0;
  });
}

bool BackupDB::GetNextFlaggedChunk(int64* cursor) {
  // Reads the flagged rows themselves, so a walk over them has to be finished before
  // DeleteFlaggedChunks removes them.
  return WITH_LOCATION([&] { return NextKey(kNextFlaggedChunk, "@lastchunkid", cursor); });
}

void BackupDB::DeleteFlaggedChunks() {
  WITH_LOCATION([&] {
    // The blocks go first, as they are found through the flag in chunks. After an earlier
    // DeleteFlaggedChunkBlocks this statement simply matches nothing.
    Run(kDeleteFlaggedChunkBlocks, {});
    Run(kDeleteFlaggedChunks, {});
  });
}

void BackupDB::DeleteExpiredFiles(int64 currentCleanupIndex) {
  WITH_LOCATION([&] {
    // The list entries are found through files, so they go before the files do. The test is
    // strict: a version with index 2815 stays while the current index is 2815 and goes at 2816.
    Run(kDeleteExpiredFileBlocks, {{"@currentcleanupindex", currentCleanupIndex}});
    Run(kDeleteExpiredFiles, {{"@currentcleanupindex", currentCleanupIndex}});
  });
}

void BackupDB::DeleteExpiredBackups(int64 currentCleanupIndex) {
  // Rows with a null cleanup index, such as those of collections, are kept because a comparison
  // with NULL is not true in SQL.
  WITH_LOCATION([&] { Run(kDeleteExpiredBackups, {{"@currentcleanupindex", currentCleanupIndex}}); });
}

// ---- Restore and listings ----------------------------------------------------------------

bool BackupDB::GetFileInfoForPathAndFile(int32 backupID, const char* path, const char* fileName, ActiveFile* file) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    CStr directory(path);
    // GetDirectoryID stores the root as an empty path, so "/" has to become "" to find it.
    if (directory.EndsWithChar('/')) directory.DeleteRight(1);
    SqlStatement statement(Statement(kFileInfoForPath));
    statement.BindText("@path", directory);
    statement.BindText("@filename", fileName);
    statement.BindInt("@backupid", backupID);
    if (!statement.Step()) return false;
    ReadActiveFile(statement, file);
    return true;
  });
}

void BackupDB::FileInfoForDirectoryID(int32 backupID, int64 directoryID, TamberList<ActiveFile>* files) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kFileInfoForDirectory));
    statement.BindInt64("@directoryid", directoryID);
    statement.BindInt("@backupid", backupID);
    // Records are added after those the list already holds, and stay there if a later row fails.
    AddRowRecords(statement, files, ReadActiveFile);
  });
}

void BackupDB::SubdirInfoForDirectoryID(int64 directoryID, TamberList<BackupDirectory>* directories) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kSubdirInfo));
    statement.BindInt64("@directoryid", directoryID);
    AddRowRecords(statement, directories, [](SqlStatement& row, BackupDirectory* directory) {
      directory->directoryid = row.GetInt64(0, 0);
      directory->path = ColumnText(row, 1);
    });
  });
}

std::vector<int64> BackupDB::SubDirsForParentID(int64 directoryID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> std::vector<int64> {
    std::vector<int64> ids;
    SqlStatement statement(Statement(kSubdirInfo));
    statement.BindInt64("@directoryid", directoryID);
    while (statement.Step()) ids.push_back(statement.GetInt64(0, 0));
    return ids;
  });
}

bool BackupDB::GetFileByID(int64 fileID, ActiveFile* file) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    SqlStatement statement(Statement(kFileByID));
    statement.BindInt64("@fileid", fileID);
    if (!statement.Step()) return false;
    ReadActiveFile(statement, file);
    return true;
  });
}

std::vector<uint64_t> BackupDB::GetFileBlockEntries(int64 fileID) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> std::vector<uint64_t> {
    std::vector<uint64_t> entries;
    SqlStatement statement(Statement(kFileBlockEntries));
    statement.BindInt64("@fileid", fileID);
    while (statement.Step()) {
      uint64_t entry = static_cast<uint64_t>(statement.GetInt64(0, 0));
      // The flag tells CommitFile to revive the block, should these entries be committed again as
      // part of a new version: a block whose index is not the current marker could otherwise
      // expire under it.
      if (statement.GetInt64(1, 0) != kCurrentBackupMarker) entry |= kBlockReusedBit;
      entries.push_back(entry);
    }
    return entries;
  });
}

void BackupDB::GetReassemblyInfoForFileID(int64 fileID, TamberList<FileReassemblyInfo>* blocks) {
  TAutoLock hold(this);
  blocks->RemoveAll(false);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kReassembly));
    statement.BindInt64("@fileid", fileID);
    AddRowRecords(statement, blocks, [fileID](SqlStatement& row, FileReassemblyInfo* block) {
      block->chunkid = row.GetInt64(0, 0);
      // A chunk holds fewer than 2 GiB: an offset or a length beyond that
      // is damage, which cut to 32 bits would name other bytes of the chunk.
      const int64 offset = row.GetInt64(1, 0);
      const int64 size = row.GetInt64(2, 0);
      // An offset of 3000000000 is refused here; cast to int32 it would have become -1294967296.
      // The throw also frees the record being filled, while those before it stay in blocks.
      if (offset < 0 || offset > INT32_MAX || size < 0 || size > INT32_MAX) {
        OV_THROW_FORMAT(xDatabaseCorrupt, "A block of file %lld claims %lld bytes at offset %lld of chunk %lld",
                        static_cast<long long>(fileID), static_cast<long long>(size), static_cast<long long>(offset),
                        static_cast<long long>(block->chunkid));
      }
      block->chunkoffset = static_cast<int32>(offset);
      block->size = static_cast<int32>(size);
      DigestFromHalves(row.GetInt64(3, 0), row.GetInt64(4, 0), block->md5);
    });
  });
}

void BackupDB::DirectoriesBelowPath(const char* path, char separator, TamberList<BackupDirectory>* directories) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    // Everything below is the byte range [path + separator, path +
    // separator + 1), as the paths compare as bytes.
    CStr first(path);
    // A path that already ends in the separator, such as "/", is not given a second one. For
    // "/home" the bounds become "/home/" and "/home0", as '0' is the byte after '/'.
    if (!first.EndsWithChar(separator)) first += separator;
    CStr last = first;
    last.DeleteRight(1);
    last += static_cast<char>(separator + 1);
    SqlStatement statement(Statement(kDirectoriesBelow));
    statement.BindText("@first", first);
    statement.BindText("@last", last);
    // The rows are ordered by path, and a path sorts before any longer path that starts with it,
    // so a parent comes before its subfolders. A null parent is reported as -1.
    AddRowRecords(statement, directories, [](SqlStatement& row, BackupDirectory* directory) {
      directory->directoryid = row.GetInt64(0, 0);
      directory->path = ColumnText(row, 1);
      directory->parentdirectoryid = row.GetInt64(2, -1);
    });
  });
}

void BackupDB::GetBackupDirectories(int64 parentDirectoryID, DirectoryList* list) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kSubdirInfo));
    statement.BindInt64("@directoryid", parentDirectoryID);
    while (statement.Step()) list->AddEntry(statement.GetText(1, ""), true, 0, 0, 0);
  });
}

void BackupDB::GetBackupDirectoryFiles(int64 directoryID, int32 backupID, bool includeJunctions, DirectoryList* list) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    for (int index : {static_cast<int>(kDirectoryFiles), static_cast<int>(kDirectoryJunctions)}) {
      // Junctions come only on request; as their query is the last one, leaving the loop is enough
      // to skip it.
      if (index == kDirectoryJunctions && !includeJunctions) break;
      SqlStatement statement(Statement(index));
      statement.BindInt64("@directoryid", directoryID);
      statement.BindInt("@backupid", backupID);
      while (statement.Step())
        list->AddEntry(statement.GetText(0, ""), false, statement.GetInt64(1, 0), statement.GetInt64(2, 0), 0);
    }
  });
}

void BackupDB::GetBackupDirectorySize(int64 directoryID, int32 backupID, int64* count, int64* size) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    *count = 0;
    *size = 0;
    // Covers only the files lying directly in the folder, not those of its subfolders. The total
    // arrives as a floating-point number and is read as a whole one.
    SqlStatement statement(Statement(kDirectorySize));
    statement.BindInt64("@directoryid", directoryID);
    statement.BindInt("@backupid", backupID);
    if (statement.Step()) {
      *count = statement.GetInt64(0, 0);
      *size = statement.GetInt64(1, 0);
    }
  });
}

void BackupDB::AddRestoreLogEntry(int32 restoreFromBackupID, int64 deviceID, int64 deviceFileID, int32 backupID,
                                  int64 directoryID, const char* fileName, const char* restorePath) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    SqlStatement statement(Statement(kAddRestoreLog));
    statement.BindInt("@restorefrombackupid", restoreFromBackupID);
    statement.BindInt64("@deviceid", deviceID);
    statement.BindInt64("@devicefileid", deviceFileID);
    statement.BindInt("@backupid", backupID);
    statement.BindInt64("@directoryid", directoryID);
    statement.BindText("@filename", fileName);
    statement.BindText("@restorepath", restorePath);
    statement.Step();
  });
}

CStr BackupDB::GetRestorePathFromLog(int32 restoreFromBackupID, int64 deviceID, int64 deviceFileID, int32 backupID,
                                     int64 directoryID, const char* fileName) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> CStr {
    // Looks for the same device file, in the same restore and backup, logged under another folder
    // or name, and returns where it was put. The entry for the very name asked about is left out,
    // so an empty result means that no other name of it has been logged.
    SqlStatement statement(Statement(kRestorePathFromLog));
    statement.BindInt("@restorefrombackupid", restoreFromBackupID);
    statement.BindInt64("@deviceid", deviceID);
    statement.BindInt64("@devicefileid", deviceFileID);
    statement.BindInt("@backupid", backupID);
    statement.BindInt64("@directoryid", directoryID);
    statement.BindText("@filename", fileName);
    return CStr(statement.Step() ? statement.GetText(0, "") : "");
  });
}

// ---- Values and checks -----------------------------------------------------------------

int64 BackupDB::GetIntKeyValue(const char* key, int64 defaultValue) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> int64 {
    SqlStatement statement(Statement(kGetKeyValue));
    statement.BindText("@key", key);
    return statement.Step() ? statement.GetInt64(0, defaultValue) : defaultValue;
  });
}

void BackupDB::SetIntKeyValue(const char* key, int64 value) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    // Replacing depends on the unique index on key; without it each call would add another row.
    // The old row is deleted and a new one made, so a strvalue it held is lost and becomes NULL.
    SqlStatement statement(Statement(kSetKeyValue));
    statement.BindText("@key", key);
    statement.BindInt64("@intvalue", value);
    statement.Step();
  });
}

bool BackupDB::QuickCheck(CStr* result) {
  TAutoLock hold(this);
  return WITH_LOCATION([&]() -> bool {
    int rows = 0;
    int columns = 0;
    char** table = GetTable("pragma quick_check;", &rows, &columns);
    result->Empty();
    // With the headings first in the array, table[columns] is the first value. Only that first
    // message is kept in result, though a damaged database may yield several.
    if (rows >= 1 && columns >= 1 && table[columns] != nullptr) *result = table[columns];
    FreeTable(table);
    // SQLite answers with a single "ok" when it finds nothing wrong. No row at all is taken as
    // success too, with result left empty.
    return rows == 0 || strcmp(*result, "ok") == 0;
  });
}

void BackupDB::GetBackupStats(BackupStats* stats) {
  TAutoLock hold(this);
  WITH_LOCATION([&] {
    stats->Clear();
    {
      SqlStatement files(Statement(kStatsFiles));
      while (files.Step()) {
        const int64 index = files.GetInt64(2, 0);
        // One row comes per cleanup index, so the rows of many past weeks add up in the old
        // totals. Files with kKeepForeverCleanupIndex count as current here.
        const bool current = index == kCurrentBackupMarker || index == kKeepForeverCleanupIndex;
        (current ? stats->currentBackupFiles : stats->oldBackupFiles) += files.GetInt(0, 0);
        (current ? stats->currentBackupTotalSize : stats->oldBackupTotalSize) += files.GetInt64(1, 0);
      }
    }
    {
      SqlStatement blocks(Statement(kStatsBlocks));
      while (blocks.Step()) {
        // Blocks have a narrower test than files: a block with kKeepForeverCleanupIndex falls
        // under the old ones.
        const bool current = blocks.GetInt64(2, 0) == kCurrentBackupMarker;
        (current ? stats->currentBackupBlockSize : stats->oldBackupBlockSize) += blocks.GetInt64(1, 0);
      }
    }
    SqlStatement chunks(Statement(kStatsChunks));
    // Column 1 is the sum of the garbage sizes as they are stored, so it is only as fresh as the
    // last UpdateChunksGarbageSize.
    if (chunks.Step()) stats->garbageSize = chunks.GetInt64(1, 0);
  });
}

// The file is compiled in a group with others: its macros end here.
#undef ACTIVE_FILE_COLUMNS
#undef VISIBLE_IN_BACKUP
#undef COLLECT_PREFIX
#undef COLLECT_SUFFIX
#undef WITH_LOCATION
#undef WITH_LOCATION_UNDOING
