// Runs and restores killed at each of their steps, as a crash or a power
// cut ends them: the next run completes and every complete backup still
// rebuilds and restores; a killed restore leaves every file it had reached
// either as it was or complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/tests/support/VaultRunSupport.h"

namespace {

using testenv::ShellQuote;
using vaultrun::DriverRun;
using vaultrun::kJob;
using vaultrun::VaultRunTest;

// A run killed at each of its steps. The database the killed run leaves
// holds its backup row in state 0 until it committed; the next run's opening
// rolls such a row back (state 2) and makes a garbage collection due for the
// chunks it left, a committed backup stays; the next run completes; every
// complete backup still rebuilds and restores. Killed at its commit point,
// the run leaves the database file with the whole transaction written in
// and a journal that still undoes it: the row is open, as the next opening
// finds it, though the file alone shows it complete.
TEST_F(VaultRunTest, KilledRunsLeaveEveryCompleteBackupRestorable) {
  enum Row { kNoRow, kRolledBack, kCommitted };
  struct Case {
    const char* name;
    const char* crashAt;
    const char* uploads;  // upload threads of the killed run
    Row row;              // what becomes of the killed run's backup row
    bool fileAloneShowsCommit = false;
  };
  const Case kCases[] = {
      {"during the search", "line:Backup Vault: Search - ", "1", kNoRow},
      {"as the file backup starts", "line:Backup Vault: Run File Backup - BEGIN individual files backup", "1",
       kRolledBack},
      {"while chunks upload", "uploaded:1", "3", kRolledBack},
      // The second commit through the journal: the first is the switch
      // out of the log, which rewrites the file's header alone.
      {"at the commit point", "commit:2", "1", kRolledBack, true},
      {"right after the commit", "type:30", "1", kCommitted},
      {"during the database upload", "type:24", "1", kCommitted},
      {"as the run ends", "line:Backup Vault: Execute Backup - END$", "1", kCommitted},
  };
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  MakeVersion(1);
  int32 newest = Backup();
  int version = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeVersion(++version);
    const DriverRun killed =
        Driver({"--backup", source, "--job", kJob, "--uploads", c.uploads, "--crash-at", c.crashAt});
    ASSERT_TRUE(killed.killed) << "the run never got there: " << killed.Describe();
    const std::string after = " from backups where backupid > " + std::to_string(newest) + ";";
    const std::string killedRow = std::to_string(newest + 1) + "|";
    std::vector<std::string> expected;
    if (c.row != kNoRow) expected.push_back(killedRow + (c.row == kCommitted ? "1" : "0"));
    EXPECT_EQ(RowsAsLeft("select backupid, state" + after), expected);
    if (c.fileAloneShowsCommit) {
      // The kill came where it was meant to: past the writes of the commit.
      testenv::TempDir look;
      const std::string alone = look.file("alone.db");
      ASSERT_EQ(testenv::RunCommand("cp " + ShellQuote(databasePath) + " " + ShellQuote(alone)).exitCode, 0);
      EXPECT_EQ(chunktest::SqliteRows(alone, "select backupid, state" + after),
                std::vector<std::string>{killedRow + "1"});
    }

    const int32 next = Backup();
    ASSERT_GT(next, newest);
    expected.clear();
    if (c.row != kNoRow) expected.push_back(killedRow + (c.row == kCommitted ? "1" : "2"));
    expected.push_back(std::to_string(next) + "|1");
    EXPECT_EQ(LocalRows("select backupid, state" + after), expected);
    if (c.row == kRolledBack) {
      EXPECT_EQ(lastRun.Value("gcneeded"), 1) << lastRun.Describe();
      EXPECT_EQ(LocalRows("select (strftime('%s', 'now') + (select intvalue from keyvalues where key = 'gcoffset')) /"
                          " 604800 - (select intvalue from keyvalues where key = 'lastgcindex');"),
                std::vector<std::string>{"1"});
    }
    // A committed backup of the killed run holds the same tree.
    if (c.row == kCommitted) Keep(newest + 1);
    newest = next;
  }
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
}

// Files of the tree at root (relative paths, "./" first) that are not the
// same as the file of that path in any of the trees given, one a line.
// Read here rather than by a cmp per file and tree: the kill tests look at
// every file after every kill.
std::string FilesMatchingNone(const std::string& root, const std::vector<std::string>& trees) {
  std::set<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->symlink_status().type() == std::filesystem::file_type::regular)
      paths.insert(std::filesystem::relative(it->path(), root).string());
  }
  EXPECT_FALSE(error) << root << ": " << error.message();
  std::string listed;
  for (const std::string& path : paths) {
    const std::string bytes = testenv::ReadWholeFile(root + "/" + path);
    const bool matched = std::any_of(trees.begin(), trees.end(), [&](const std::string& tree) {
      const std::string other = tree + "/" + path;
      std::error_code missing;
      return std::filesystem::is_regular_file(other, missing) && testenv::ReadWholeFile(other) == bytes;
    });
    if (!matched) listed += "./" + path + "\n";
  }
  return listed;
}

// Files below root that are not the same as the file of that path in any
// of the trees, other than the temporaries a restore writes before it
// renames them into place.
std::string FilesMatchingNoneButTemporaries(const std::string& root, const std::vector<std::string>& trees) {
  std::string left;
  const std::string listed = FilesMatchingNone(root, trees);
  size_t start = 0;
  while (start < listed.size()) {
    size_t end = listed.find('\n', start);
    if (end == std::string::npos) end = listed.size();
    const std::string path = listed.substr(start, end - start);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!path.empty() && name.rfind(".ovrestore-", 0) != 0) left += path + "\n";
    start = end + 1;
  }
  return left;
}

// Restores of two backups in turn into one folder, each killed after a
// delay drawn from a seeded generator over span milliseconds (the time a
// whole restore takes): at every kill each file is one backup's version or
// a temporary of ours. The next complete restore of the older backup leaves
// no temporary and every file of the older backup in place.
class RestoreKillTest : public VaultRunTest {
 protected:
  // One kill in each of `trials` equal parts of the span, at a seeded
  // random point of it: the restore's phases are each reached as surely as
  // by many more uniform draws, which mostly land again where others did.
  void KillRestoresAtRandom(unsigned seed, int trials, int32 older, int32 newer, const std::string& into,
                            const std::string& keptOlder, const std::string& keptNewer, long long span) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int killedCount = 0;
    for (int trial = 0; trial < trials; ++trial) {
      const int32 backup = trial % 2 == 0 ? older : newer;
      const long long ms = static_cast<long long>((trial + within(random)) * static_cast<double>(span) / trials);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ": backup " +
                   std::to_string(backup) + " killed after " + std::to_string(ms) + " ms");
      const DriverRun run = Driver({"--restore-from", source, "--restore", std::to_string(backup) + "=" + into,
                                    "--crash-at", "after:" + std::to_string(ms)});
      ASSERT_TRUE(run.killed || run.exitCode == 0) << run.Describe();
      if (run.killed) ++killedCount;
      EXPECT_EQ(FilesMatchingNoneButTemporaries(into, {keptOlder, keptNewer}), "");
    }
    EXPECT_GT(killedCount, 0);
    RecordProperty("killed restores", killedCount);

    const DriverRun again = Driver({"--restore-from", source, "--restore", std::to_string(older) + "=" + into});
    ASSERT_EQ(again.exitCode, 0) << again.Describe();
    EXPECT_EQ(testenv::RunCommand("cd " + ShellQuote(into) + " && find . -name '.ovrestore-*'").output, "");
    EXPECT_EQ(FilesMatchingNone(keptOlder, {into}), "");
  }
};

// A restore of an older backup over a newer one's files, killed while it
// writes them: every file is the older or the newer version, none half
// written (a file being written is a temporary of ours beside it); the next
// restore then gives the older backup's files back and leaves no temporary.
TEST_F(VaultRunTest, KilledRestoreLeavesEachFileOldOrNew) {
  testenv::TempDir target;
  const std::string into = target.file("restored");
  vaultrun::TwoBackups two;
  ASSERT_NO_FATAL_FAILURE(BackUpTwoVersionsAndRestoreTheNewer(into, &two));
  const int32 older = two.older;
  const std::string& keptOlder = two.keptOlder;
  const std::string& keptNewer = two.keptNewer;

  const DriverRun killed = Driver(
      {"--restore-from", source, "--restore", std::to_string(older) + "=" + into, "--crash-at", "restored:2000000"});
  ASSERT_TRUE(killed.killed) << "the restore never got there: " << killed.Describe();
  EXPECT_EQ(FilesMatchingNoneButTemporaries(into, {keptOlder, keptNewer}), "");

  const DriverRun again = Driver({"--restore-from", source, "--restore", std::to_string(older) + "=" + into});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(testenv::RunCommand("cd " + ShellQuote(into) + " && find . -name '.ovrestore-*'").output, "");
  // Every file of the older backup is back; the newer backup's own files
  // stay, as a restore deletes nothing.
  EXPECT_EQ(FilesMatchingNone(keptOlder, {into}), "");
  EXPECT_EQ(FilesMatchingNone(into, {keptOlder, keptNewer}), "");
}

// Restores of two backups in turn into one folder, each killed after a
// delay drawn from a seeded generator over the time a whole restore takes:
// at every kill each file is one backup's version or a temporary of ours,
// and the next complete restore leaves no temporary anywhere and every
// file a version of its path.
TEST_F(RestoreKillTest, RestoresKilledAtRandomPointsLeaveNoTemporaryBehind) {
  testenv::TempDir target;
  const std::string into = target.file("restored");
  vaultrun::TwoBackups two;
  ASSERT_NO_FATAL_FAILURE(BackUpTwoVersionsAndRestoreTheNewer(into, &two));
  const int32 older = two.older;
  const int32 newer = two.newer;
  const std::string& keptOlder = two.keptOlder;
  const std::string& keptNewer = two.keptNewer;
  const long long span = std::max(1LL, two.restoreElapsed);

  ASSERT_NO_FATAL_FAILURE(KillRestoresAtRandom(24, 8, older, newer, into, keptOlder, keptNewer, span));
  // A restore deletes nothing: the newer backup's own files stay.
  EXPECT_EQ(FilesMatchingNone(into, {keptOlder, keptNewer}), "");
}

// Many files of one folder, each rewritten between two backups: the restore
// fetches and decodes the blocks of the files after the one it writes, so
// a kill lands while many files are in flight at once. Restores of the two
// backups in turn, each killed after a seeded random delay: every file is
// one backup's version or a temporary of ours, and the next complete
// restore leaves each file its version and no temporary.
TEST_F(RestoreKillTest, RestoresOfManyFilesKilledAtRandomPointsLeaveEachFileOldOrNew) {
  constexpr int kFiles = 48;
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  ASSERT_EQ(mkdir((source + "/many").c_str(), 0755), 0);
  auto writeVersion = [&](int version) {
    for (int i = 0; i < kFiles; ++i) {
      // Sizes from under one block to several chunks.
      const size_t size = 1000 + static_cast<size_t>(i % 7) * 190000 + (i % 11 == 0 ? 2500000 : 0);
      vaultrun::WriteRandomFile(source + "/many/file" + std::to_string(i) + ".bin", size,
                                static_cast<uint64_t>(version * 1000 + i), mtimeBase + version * 100);
    }
  };
  writeVersion(1);
  const int32 older = Backup();
  writeVersion(2);
  const int32 newer = Backup();
  const std::string keptOlder = work.file("kept/" + std::to_string(older));
  const std::string keptNewer = work.file("kept/" + std::to_string(newer));
  testenv::TempDir target;
  const std::string into = target.file("restored");
  const DriverRun whole = Driver({"--restore-from", source, "--restore", std::to_string(newer) + "=" + into});
  ASSERT_EQ(whole.exitCode, 0) << whole.Describe();
  ASSERT_EQ(vaultrun::TreeDifferences(keptNewer, into), "");
  const long long span = std::max(1LL, static_cast<long long>(whole.Value("elapsed")));

  // One kill in each sixth of the restore: it writes many files at once
  // for most of its span, so every part past the first lands among files in
  // flight; the phases before and after the writing are those of the small
  // tree, whose restores are killed in eighths
  // (RestoresKilledAtRandomPointsLeaveNoTemporaryBehind). Each trial is a
  // restore of all the files.
  ASSERT_NO_FATAL_FAILURE(KillRestoresAtRandom(33, 6, older, newer, into, keptOlder, keptNewer, span));
  // Every file was rewritten, so each is the older version now.
  EXPECT_EQ(FilesMatchingNone(into, {keptOlder}), "");
}

// A run killed once all its chunks are stored, before it completes, whose
// new file is gone before the next run: blocks of its chunks are used by no
// backup. The collection the
// rollback made due removes the chunks that hold nothing else from the store
// and keeps every chunk a backup needs; every backup still rebuilds and
// restores.
TEST_F(VaultRunTest, CollectionAfterAKilledRunRemovesTheChunksItLeft) {
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  MakeVersion(1);
  Backup();
  MakeVersion(2);
  const DriverRun killed = Driver({"--backup", source, "--job", kJob, "--crash-at",
                                   "line:Backup Vault: Run File Backup - END wait for upload completion"});
  ASSERT_TRUE(killed.killed) << "the run never got there: " << killed.Describe();
  ASSERT_EQ(std::remove((source + "/media/new2.bin").c_str()), 0);
  Backup();
  EXPECT_EQ(lastRun.Value("gcneeded"), 1) << lastRun.Describe();
  const std::map<long long, long long> before = StoredChunks();

  const DriverRun collected = Driver({"--collect", "--job", kJob});
  ASSERT_EQ(collected.exitCode, 0) << collected.Describe();
  std::set<long long> stored;
  for (const auto& [id, size] : StoredChunks()) stored.insert(id);
  EXPECT_LT(stored.size(), before.size());
  // The store holds exactly the chunks the database knows, each with a
  // block some version uses.
  std::set<long long> known;
  for (const std::string& row : LocalRows("select chunkid from chunks;")) known.insert(std::atoll(row.c_str()));
  EXPECT_EQ(stored, known);
  EXPECT_EQ(LocalRows("select count(*) from chunks where chunkid not in (select chunkid from blocks);"),
            std::vector<std::string>{"0"});
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
}

// The names beside the vault's local database that start with its name
// and a dot: what a database transfer leaves (set-aside files apart).
std::vector<std::string> TransferFilesBeside(const std::string& databasePath) {
  const std::string folder = databasePath.substr(0, databasePath.rfind('/'));
  const std::string prefix = databasePath.substr(databasePath.rfind('/') + 1) + ".";
  std::vector<std::string> found;
  const std::string listing = testenv::RunCommand("ls -1 " + ShellQuote(folder)).output;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string name = listing.substr(start, end - start);
    if (name.rfind(prefix, 0) == 0 && name.find("-bad") == std::string::npos) found.push_back(name);
    start = end + 1;
  }
  return found;
}

// Runs killed at random points of their database phases (check, compress,
// upload, confirmation, thinning), drawn from a seeded delay after the
// check began: each run committed its backup before. The next start
// removes what the killed upload left, uploads the local database when the
// vault's newest copy is older, and every backup still rebuilds from the
// vault and restores.
TEST_F(VaultRunTest, KilledDatabaseUploadsLoseNoBackupAndLeaveNothingBehind) {
  // One kill in each tenth of the window, at a seeded random point of it:
  // the phases are each reached as surely as by twice as many uniform
  // draws, which mostly land again where others did, and every backup a
  // trial adds is one more to rebuild and restore at the end.
  constexpr int kTrials = 10;
  constexpr int kLongestDelayUs = 300000;
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  MakeVersion(1);
  int32 newest = Backup();
  std::mt19937 random(24);
  std::uniform_int_distribution<int> within(0, kLongestDelayUs / kTrials - 1);
  int killedRuns = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int delay = trial * (kLongestDelayUs / kTrials) + within(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed " + std::to_string(delay) + " us into the check");
    // A small change, so each run commits a backup of its own.
    vaultrun::WriteTextFile(source + "/trial.txt", "trial " + std::to_string(trial) + "\n",
                            mtimeBase + 10000 + trial);
    const DriverRun run = Driver({"--backup", source, "--job", kJob, "--crash-at", "type:30", "--crash-delay-us",
                                  std::to_string(delay)});
    ASSERT_TRUE(run.killed || run.exitCode == 0) << run.Describe();
    killedRuns += run.killed ? 1 : 0;
    const int32 committed = newest + 1;
    ASSERT_EQ(RowsAsLeft("select max(backupid) from backups where state = 1;"),
              std::vector<std::string>{std::to_string(committed)});
    Keep(committed);

    const DriverRun next = Driver({});
    ASSERT_EQ(next.exitCode, 0) << next.Describe();
    EXPECT_EQ(next.Value("status"), 100) << next.Describe();
    EXPECT_EQ(next.Value("newest"), committed) << next.Describe();
    EXPECT_EQ(TransferFilesBeside(databasePath), std::vector<std::string>{}) << next.Describe();
    newest = committed;
  }
  EXPECT_GT(killedRuns, 0);
  RecordProperty("killed runs", killedRuns);
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
}

// Unmounts a tmpfs mounted on a test's folder when the test ends.
class TmpfsMount {
 public:
  // Mounts a tmpfs of size on path; mounted() tells whether it worked and
  // error() why not.
  TmpfsMount(const std::string& path, const std::string& size) : path(path) {
    const testenv::CommandResult mount =
        testenv::RunCommand("mount -t tmpfs -o size=" + size + " tmpfs " + ShellQuote(path) + " 2>&1");
    mountedOk = mount.exitCode == 0;
    why = mount.output;
  }
  ~TmpfsMount() {
    if (mountedOk) testenv::RunCommand("umount " + ShellQuote(path) + " 2>&1");
  }
  bool mounted() const { return mountedOk; }
  const std::string& error() const { return why; }

 private:
  std::string path;
  bool mountedOk = false;
  std::string why;
};

// A backup committed locally whose database copy never reached the vault
// (the run was killed in its database phases), then a cache folder with no
// space left: the open fails and leaves the local database as it is, and
// once there is room again the backup restores, and its copy goes up.
TEST_F(VaultRunTest, FullCacheDiskKeepsALocallyCommittedBackup) {
  // Room for the run's own free-space check (100 MB) and little more.
  TmpfsMount tmpfs(cache.path(), "128m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a small tmpfs for the cache folder needs root: " << tmpfs.error();
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  MakeVersion(1);
  const int32 first = Backup();
  MakeVersion(2);
  const DriverRun killed = Driver({"--backup", source, "--job", kJob, "--crash-at", "type:30"});
  ASSERT_TRUE(killed.killed) << "the run never got there: " << killed.Describe();
  const int32 committed = first + 1;
  ASSERT_EQ(RowsAsLeft("select max(backupid) from backups where state = 1;"),
            std::vector<std::string>{std::to_string(committed)});
  Keep(committed);
  const std::string database = testenv::ReadWholeFile(databasePath);

  // The disk's own cache database opens first; then the volume is full.
  const std::string fill = cache.file("fill");
  testenv::TempDir target;
  const std::string restoreArg = std::to_string(committed) + "=" + target.file("full");
  const DriverRun full = Driver({"--fill-before-open", fill, "--restore-from", source, "--restore", restoreArg});
  ASSERT_EQ(full.Value("room"), 0) << full.Describe();
  // Whether the opening itself needs room depends on how much of its log
  // and shared memory the killed run left behind: when those leftovers
  // suffice, the vault opens, and the restore, which holds the chunks it
  // reads in memory, needs no room in the cache folder and completes.
  // Either way nothing may be set aside or lost.
  if (full.output.find("status 100") == std::string::npos) {
    // It is the vault database's opening that failed (its pragmas need
    // room for a journal), and it left the file as it was.
    EXPECT_NE(full.exitCode, 0) << full.Describe();
    EXPECT_EQ(full.output.find("restored"), std::string::npos) << full.Describe();
    EXPECT_NE(full.errors.find("PRAGMA journal_mode = WAL"), std::string::npos) << full.Describe();
    EXPECT_TRUE(testenv::ReadWholeFile(databasePath) == database) << "the local database changed";
  } else {
    EXPECT_EQ(full.exitCode, 0) << full.Describe();
    EXPECT_EQ(vaultrun::TreeDifferences(work.file("kept/" + std::to_string(committed)), target.file("full")), "");
  }
  EXPECT_EQ(testenv::RunCommand("ls " + ShellQuote(databasePath) + ".*-bad 2>/dev/null").output, "");

  ASSERT_EQ(std::remove(fill.c_str()), 0);
  const DriverRun roomy = Driver({});
  ASSERT_EQ(roomy.exitCode, 0) << roomy.Describe();
  EXPECT_EQ(roomy.Value("newest"), committed) << roomy.Describe();
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
}

// Files enough that the run's reading and cutting threads have several
// in flight at once, a third of them new in each version.
void WriteManyFiles(const std::string& folder, int version, time_t mtime) {
  if (version == 1) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  for (int i = 0; i < 30; ++i) {
    if (version > 1 && i % 3 != version % 3) continue;
    const size_t size = 20000 + static_cast<size_t>(i) * 37000;
    ASSERT_NO_FATAL_FAILURE(vaultrun::WriteRandomFile(folder + "/file" + std::to_string(i) + ".bin", size,
                                                      static_cast<uint64_t>(version * 100 + i), mtime));
  }
}

// Backup runs killed after a delay drawn from a seeded generator over the
// time a whole run takes, most of them while files are being read and cut
// on several threads: after each kill the vault holds the backups complete
// before it and, when the kill came after its commit, the killed run's own
// as well, never a half one; the next run completes; every complete backup
// rebuilds and restores with all its files.
TEST_F(VaultRunTest, BackupsKilledAtRandomPointsLeaveTheOldOrTheNewBackup) {
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  const std::string many = source + "/many";
  MakeVersion(1);
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(many, 1, mtimeBase + 100));
  Backup();
  // The span the kills are drawn over is that of a run like the killed
  // ones, which store a third of the many files and one new large file:
  // the first run stores everything and takes longer, and kills drawn
  // over its span could come after the run had ended.
  MakeVersion(2);
  ASSERT_NO_FATAL_FAILURE(WriteManyFiles(many, 2, mtimeBase + 200));
  const auto started = std::chrono::steady_clock::now();
  int32 seen = Backup();
  const long long span = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  // One kill in each fifth of the span, at a seeded random point of it:
  // the first fifths land while files are read and cut on several threads
  // and their chunks go up, the last in the commit and the database
  // phases. The commit and each database phase are also killed at their
  // own marks (KilledRunsLeaveEveryCompleteBackupRestorable,
  // KilledDatabaseUploadsLoseNoBackupAndLeaveNothingBehind); more draws
  // here would land again where others did, and every trial adds a backup
  // that the checks at the end rebuild and restore.
  constexpr unsigned kSeed = 33;
  constexpr int kTrials = 5;
  std::mt19937 random(kSeed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killedCount = 0;
  int killedInFileBackup = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int version = trial + 3;
    MakeVersion(version);
    ASSERT_NO_FATAL_FAILURE(WriteManyFiles(many, version, mtimeBase + version * 100));
    const long long ms = static_cast<long long>((trial + within(random)) * static_cast<double>(span) / kTrials);
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", trial " + std::to_string(trial) + ": killed after " +
                 std::to_string(ms) + " ms");
    const DriverRun run = Driver({"--backup", source, "--job", kJob, "--crash-at", "after:" + std::to_string(ms)});
    ASSERT_TRUE(run.killed || run.exitCode == 0) << run.Describe();
    if (run.killed) ++killedCount;
    if (!run.killed) databasePath = run.Text("database");
    // At most the killed run's own row is new: open (0) when it died before
    // its commit, complete (1) after it. An open row of an earlier kill was
    // rolled back (2) by this run's opening.
    const std::vector<std::string> rows =
        RowsAsLeft("select backupid, state from backups where backupid > " + std::to_string(seen) + ";");
    ASSERT_LE(rows.size(), 1u) << run.Describe();
    EXPECT_EQ(RowsAsLeft("select count(*) from backups where state = 0 and backupid <= " + std::to_string(seen) +
                         ";"),
              std::vector<std::string>{"0"});
    if (rows.empty()) continue;
    const int32 id = std::atoi(rows[0].c_str());
    const std::string state = rows[0].substr(rows[0].find('|') + 1);
    ASSERT_TRUE(state == "0" || state == "1") << rows[0];
    if (state == "1") Keep(id);
    if (state == "0") ++killedInFileBackup;
    seen = id;
  }
  EXPECT_GT(killedCount, 0);
  // The file backup is most of a run: some kills landed in it.
  EXPECT_GT(killedInFileBackup, 0);
  RecordProperty("killed runs", killedCount);
  RecordProperty("killed before the commit", killedInFileBackup);

  const int32 last = Backup();
  ASSERT_GT(last, seen);
  EXPECT_EQ(LocalRows("select count(*) from backups where state not in (1, 2);"), std::vector<std::string>{"0"});
  ExpectEveryBackupRebuilds();
  ExpectEveryBackupRestores();
}

}  // namespace
