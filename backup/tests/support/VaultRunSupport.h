// The fixture of the whole-run tests: a vault on a real 2.0 disk in the
// local object store whose runs are programs of their own (vault_driver, so
// that a run can be killed or find its local database gone), a source tree
// that changes a little with each version, the trees kept for the complete
// backups, and the independent reader (vault_reader.py, written from the
// stored formats) that rebuilds backups from the vault alone.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/tests/support/ChunkTestSupport.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "net/tests/support/TestData.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/ObjectStoreEnv.h"

#ifndef ORVANE_VAULT_DRIVER
#error "ORVANE_VAULT_DRIVER names the vault driver program"
#endif

namespace vaultrun {

constexpr char kVault[] = "5d0c7f3e-2b8a-4e61-9f4d-0a7c3e1b9d52";
constexpr char kJob[] = "7e2e0b1a9c3d5f64";
constexpr char kPassword[] = "whole run password";

// One run of the driver.
struct DriverRun {
  int exitCode = -1;    // when it ended by itself
  bool killed = false;  // ended by SIGKILL
  std::string output;
  std::string errors;

  // The number after "<key> " on the last line that starts so; -1 when
  // none.
  long long Value(const std::string& key) const {
    const std::string text = Text(key);
    return text.empty() ? -1 : std::atoll(text.c_str());
  }
  // The rest of that line; "" when none.
  std::string Text(const std::string& key) const {
    const std::string text = "\n" + output;
    const size_t at = text.rfind("\n" + key + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
  std::string Describe() const {
    return "exit " + std::to_string(exitCode) + (killed ? " (killed)" : "") + "\n" + output + errors;
  }
};

inline void SetModificationTime(const std::string& path, time_t mtime) {
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes size seeded random bytes to path, with extra put in at insertAt
// (the bytes after it are those that followed before), and sets the
// modification time.
inline void WriteRandomFile(const std::string& path, size_t size, uint64_t seed, time_t mtime,
                            size_t insertAt = SIZE_MAX, const std::string& extra = "") {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  testdata::SeededRandom random(seed);
  std::vector<char> buffer(1 << 20);
  size_t written = 0;
  while (written < size) {
    const size_t n = std::min(buffer.size(), size - written);
    random.Fill(buffer.data(), n);
    if (insertAt >= written && insertAt < written + n) {
      const size_t head = insertAt - written;
      ASSERT_EQ(std::fwrite(buffer.data(), 1, head, f), head);
      ASSERT_EQ(std::fwrite(extra.data(), 1, extra.size(), f), extra.size());
      ASSERT_EQ(std::fwrite(buffer.data() + head, 1, n - head, f), n - head);
    } else {
      ASSERT_EQ(std::fwrite(buffer.data(), 1, n, f), n);
    }
    written += n;
  }
  ASSERT_EQ(std::fclose(f), 0);
  SetModificationTime(path, mtime);
}

inline void WriteTextFile(const std::string& path, const std::string& text, time_t mtime) {
  testenv::WriteWholeFile(path, text);
  SetModificationTime(path, mtime);
}

// Differences between two trees as diff tells them ("" when none).
inline std::string TreeDifferences(const std::string& a, const std::string& b) {
  const testenv::CommandResult diff = testenv::RunCommand("diff -r --no-dereference " + testenv::ShellQuote(a) + " " +
                                                          testenv::ShellQuote(b) + " 2>&1");
  return diff.exitCode == 0 ? "" : diff.output + " (diff exit " + std::to_string(diff.exitCode) + ")";
}

// A vault of the test's own on a fresh 2.0 disk (data encrypted), its
// source tree, the trees kept for its complete backups, and the driver and
// the reader to work on it.
// Two backups of the tree's two versions, kept for comparing, and the newer
// one restored into `into`: where the killed-restore tests start.
struct TwoBackups {
  int32 older = 0;
  int32 newer = 0;
  std::string keptOlder;
  std::string keptNewer;
  long long restoreElapsed = 0;  // how long the whole restore ran, in ms
};

class VaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"diff", "sqlite3", "swift", "getfattr", "setfattr", "getfacl", "setfacl"})
      ASSERT_TRUE(testenv::HaveTool(tool)) << tool;
    ASSERT_NO_FATAL_FAILURE(advtest::OpenSite(site));
    source = work.file("src");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.file("kept").c_str(), 0755), 0);
    mtimeBase = time(nullptr) - 1000000;
  }

  // Runs the driver on the test's vault with args added; waits for it.
  DriverRun Driver(std::vector<std::string> args) {
    std::vector<std::string> all = {ORVANE_VAULT_DRIVER, "--disk", site->diskName(), "--cache", cache.path(),
                                    "--vault",           kVault,   "--password",     kPassword};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = work.file("driver.out");
    const std::string err = work.file("driver.err");
    DriverRun run;
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    std::string stacks;
    if (pid > 0 && testenv::WaitForChild(pid, 600, &status, &stacks)) {
      if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
      run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    run.output = testenv::ReadWholeFile(out);
    run.errors = testenv::ReadWholeFile(err);
    if (!stacks.empty()) run.errors += "\nno end after 600 s; its threads then:\n" + stacks;
    return run;
  }

  // A backup of the source tree that must complete; its id, and (with
  // keep) the tree kept under that id.
  int32 Backup(const std::vector<std::string>& extra = {}, bool keep = true) {
    std::vector<std::string> args = {"--backup", source, "--job", kJob};
    args.insert(args.end(), extra.begin(), extra.end());
    const DriverRun run = Driver(args);
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    lastRun = run;
    databasePath = run.Text("database");
    const int32 id = static_cast<int32>(run.Value("backup"));
    if (run.exitCode == 0 && keep) Keep(id);
    return id;
  }

  void Keep(int32 id) {
    const std::string kept = work.file("kept/" + std::to_string(id));
    ASSERT_EQ(testenv::RunCommand("rm -rf " + testenv::ShellQuote(kept) + " && cp -a " + testenv::ShellQuote(source) +
                                  " " + testenv::ShellQuote(kept) + " 2>&1")
                  .exitCode,
              0);
    keptIDs.insert(id);
  }

  // Runs the independent reader; *out receives what it printed.
  int Reader(const std::vector<std::string>& args, std::string* out) {
    std::string command = "/usr/bin/python3 " + testenv::ShellQuote(ReaderPath()) + " --auth " +
                          testenv::ShellQuote(site->env().SwiftAuthURL()) + " --user " +
                          testenv::ShellQuote(site->env().SwiftUser()) + " --key " +
                          testenv::ShellQuote(site->env().SwiftKey()) + " --container " +
                          testenv::ShellQuote(site->container()) + " --prefix " +
                          testenv::ShellQuote(site->objectPrefix()) + " --password " + testenv::ShellQuote(kPassword) +
                          " --vault " + kVault + " --root " + testenv::ShellQuote(source);
    for (const std::string& a : args) command += " " + testenv::ShellQuote(a);
    const testenv::CommandResult result = testenv::RunCommand(command + " 2>&1");
    *out = result.output;
    return result.exitCode;
  }

  // Every complete backup of the newest database copy (or of a local
  // database file) rebuilt by the reader equals the tree it was taken of,
  // and the complete backups are exactly the kept ones.
  void ExpectEveryBackupRebuilds(const std::string& databaseFile = "") {
    testenv::TempDir rebuilt;
    std::vector<std::string> args = {"--out", rebuilt.path(), "--backup", "all"};
    if (!databaseFile.empty()) {
      args.push_back("--database-file");
      args.push_back(databaseFile);
    }
    std::string output;
    ASSERT_EQ(Reader(args, &output), 0) << output;
    std::vector<int32> listed;
    for (size_t at = output.find("backup "); at != std::string::npos; at = output.find("\nbackup ", at + 1)) {
      listed.push_back(std::atoi(output.c_str() + output.find(' ', at) + 1));
    }
    EXPECT_EQ(listed, std::vector<int32>(keptIDs.begin(), keptIDs.end())) << output;
    // The kept trees are kept/<id> and the rebuilt ones <out>/<id>: one look
    // at each whole folder compares every backup (a look per backup costs
    // its processes again for each of a kill test's many backups).
    EXPECT_EQ(TreeDifferences(work.file("kept"), rebuilt.path()), "");
    EXPECT_EQ(FileStats(rebuilt.path()), FileStats(work.file("kept")));
  }

  // Arguments that have the driver restore every kept backup into
  // <into>/<id>.
  std::vector<std::string> RestoreEveryBackup(const std::string& into) {
    std::vector<std::string> args = {"--restore-from", source};
    for (int32 id : keptIDs) {
      args.push_back("--restore");
      args.push_back(std::to_string(id) + "=" + into + "/" + std::to_string(id));
    }
    return args;
  }

  // The restored trees equal the kept ones (symbolic links included), the
  // files with their size, permissions, hard links, modification time,
  // extended attributes and access lists. The kept trees are kept/<id> and
  // the restored ones <into>/<id>: one look at each whole folder compares
  // every backup.
  void ExpectRestored(const std::string& into) {
    const std::string kept = work.file("kept");
    EXPECT_EQ(TreeDifferences(kept, into), "");
    const std::string stats = FileStats(kept);
    for (int32 id : keptIDs) {
      EXPECT_NE(("\n" + stats).find("\n" + std::to_string(id) + "/"), std::string::npos)
          << "backup " << id << " is empty:\n" << stats;
    }
    EXPECT_EQ(FileStats(into), stats);
    // Each kept tree has a file with an extended attribute and one with an
    // access list, so that their loss would show.
    const std::string attributes = ExtendedAttributes(kept);
    EXPECT_GE(Occurrences(attributes, "user.e2e.note="), keptIDs.size()) << attributes;
    EXPECT_EQ(ExtendedAttributes(into), attributes);
    const std::string lists = AccessLists(kept);
    EXPECT_GE(Occurrences(lists, "user:nobody:r--"), keptIDs.size()) << lists;
    EXPECT_EQ(AccessLists(into), lists);
  }

  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  // Path, size, permissions, link count and modification time of every
  // file below root.
  // The access lists of the files below root as getfacl prints them.
  static std::string AccessLists(const std::string& root) {
    return testenv::RunCommand("{ cd " + testenv::ShellQuote(root) +
                               " && find . -type f | sort | xargs -d '\\n' getfacl 2>&1; }")
        .output;
  }

  // The extended attributes below root as getfattr dumps them.
  static std::string ExtendedAttributes(const std::string& root) {
    return testenv::RunCommand("{ cd " + testenv::ShellQuote(root) + " && getfattr -R -d -m - . 2>&1; }").output;
  }

  static std::string FileStats(const std::string& root) {
    // In a group: the command's input redirection must not reach sort.
    return testenv::RunCommand("{ cd " + testenv::ShellQuote(root) +
                               " && find . -type f -printf '%P %s %m %n %T@\\n' | sort; }")
        .output;
  }

  // Restores every kept backup through the engine and compares.
  void ExpectEveryBackupRestores() {
    testenv::TempDir restored;
    const DriverRun run = Driver(RestoreEveryBackup(restored.path()));
    ASSERT_EQ(run.exitCode, 0) << run.Describe();
    ExpectRestored(restored.path());
  }

  // Backs up the tree's two versions and restores the newer into `into`,
  // checking it arrived whole.
  void BackUpTwoVersionsAndRestoreTheNewer(const std::string& into, TwoBackups* two) {
    const DriverRun created = Driver({"--create"});
    ASSERT_EQ(created.exitCode, 0) << created.Describe();
    MakeVersion(1);
    two->older = Backup();
    MakeVersion(2);
    two->newer = Backup();
    two->keptOlder = work.file("kept/" + std::to_string(two->older));
    two->keptNewer = work.file("kept/" + std::to_string(two->newer));
    const DriverRun whole = Driver({"--restore-from", source, "--restore", std::to_string(two->newer) + "=" + into});
    ASSERT_EQ(whole.exitCode, 0) << whole.Describe();
    ASSERT_EQ(vaultrun::TreeDifferences(two->keptNewer, into), "");
    two->restoreElapsed = whole.Value("elapsed");
  }

  // Rows of the local database as a killed driver left it, read from a copy
  // so that the next run finds the files as they were. The copy takes the
  // file's log and journal along, as the next opening does: a run killed
  // at its commit point leaves the whole transaction written into the file
  // and a journal that undoes it, and the file alone would show a backup
  // complete that the next opening rolls back.
  std::vector<std::string> RowsAsLeft(const std::string& sql) {
    testenv::TempDir look;
    const std::string copy = look.file("left.db");
    std::string command = "cp " + testenv::ShellQuote(databasePath) + " " + testenv::ShellQuote(copy);
    for (const char* suffix : {"-wal", "-journal"}) {
      const std::string from = testenv::ShellQuote(databasePath + suffix);
      command += " && { [ ! -e " + from + " ] || cp " + from + " " + testenv::ShellQuote(copy + suffix) + "; }";
    }
    EXPECT_EQ(testenv::RunCommand(command).exitCode, 0);
    return chunktest::SqliteRows(copy, sql);
  }

  // Rows of the vault's local database (the driver has closed it).
  std::vector<std::string> LocalRows(const std::string& sql) { return chunktest::SqliteRows(databasePath, sql); }

  // The vault's chunk objects as the store lists them: chunk id and size.
  std::map<long long, long long> StoredChunks() {
    const std::string prefix = site->objectPrefix() + "BACKUPS/" + kVault + "/CHUNKS/";
    const testenv::CommandResult listing =
        testenv::RunCommand(site->SwiftCommand() + " list --long --prefix " + testenv::ShellQuote(prefix) + " " +
                            testenv::ShellQuote(site->container()) + " 2>&1");
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    std::map<long long, long long> chunks;
    size_t start = 0;
    while (start < listing.output.size()) {
      size_t end = listing.output.find('\n', start);
      if (end == std::string::npos) end = listing.output.size();
      const std::string line = listing.output.substr(start, end - start);
      // "<bytes> <date> <time> <type> <name>"; the summary line has no name.
      const size_t name = line.find(prefix);
      if (name != std::string::npos) chunks[std::atoll(line.c_str() + name + prefix.size())] = std::atoll(line.c_str());
      start = end + 1;
    }
    return chunks;
  }

  // Bytes the store received in writes to the test's disk so far, from
  // the store's own request log: the body length the proxy logs for every
  // PUT ("<path> <protocol> <status> <referer> <agent> <token> <bytes
  // received> ...").
  long long ReceivedBytes() {
    const std::string log = site->env().DataDir() + "/log/proxy-server.log";
    const std::string path = "/" + site->container() + "/" + site->objectPrefix();
    std::ifstream in(log);
    EXPECT_TRUE(in.good()) << log;
    long long total = 0;
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find(" PUT " + path);
      if (at == std::string::npos) continue;
      std::istringstream fields(line.substr(at + 5));
      std::string field;
      for (int i = 0; i < 7 && fields >> field; ++i) {
        if (i == 6) total += std::atoll(field.c_str());
      }
    }
    return total;
  }

  // Total bytes of the vault's chunk objects.
  long long StoredChunkBytes() {
    long long total = 0;
    for (const auto& [id, size] : StoredChunks()) total += size;
    EXPECT_GT(total, 0);
    return total;
  }

  static std::string ReaderPath() {
    const std::string self = __FILE__;
    return self.substr(0, self.rfind("/support/")) + "/vault_reader.py";
  }

  // The source tree's files, changed a little more with each version: files
  // of either side of the inline limit, text, random data over several
  // chunks, nested and empty folders, a name with blanks and accents; later
  // versions change, add and remove files.
  void MakeVersion(int version) {
    const time_t t = mtimeBase + version * 100;
    auto at = [&](const std::string& relative) { return source + "/" + relative; };
    if (version == 1) {
      for (const char* folder : {"docs", "docs/deep", "docs/deep/deeper", "media", "empty folder"}) {
        ASSERT_EQ(mkdir(at(folder).c_str(), 0755), 0) << folder;
      }
      WriteTextFile(at("empty.txt"), "", t);
      WriteTextFile(at("tiny.txt"), "tiny\n", t);
      WriteRandomFile(at("edge99.bin"), 99, 99, t);
      WriteRandomFile(at("edge100.bin"), 100, 100, t);
      WriteRandomFile(at("docs/deep/deeper/data.bin"), 2000000, 3, t);
      // A second name of the same file: restored as a hard link again.
      ASSERT_EQ(link(at("docs/deep/deeper/data.bin").c_str(), at("docs/data link.bin").c_str()), 0);
      // A symbolic link, and an access list that lets one more user read.
      ASSERT_EQ(symlink("notes.txt", at("docs/link to notes").c_str()), 0);
      ASSERT_EQ(
          testenv::RunCommand("setfacl -m u:nobody:r " + testenv::ShellQuote(at("docs/deep/deeper/data.bin")) + " 2>&1")
              .exitCode,
          0);
      WriteRandomFile(at("media/big.bin"), 3000000, 5, t);
      WriteTextFile(at("name with blanks \xc3\xa9t\xc3\xa9.txt"), std::string(1000, 'n'), t);
    }
    std::string notes;
    for (int line = 0; line < 3000 * version; ++line) notes += "line " + std::to_string(line) + " of the notes\n";
    WriteTextFile(at("docs/notes.txt"), notes, t);
    // An extended attribute of this version: it travels in the metadata
    // stream and must come back with the file.
    ASSERT_EQ(testenv::RunCommand("setfattr -n user.e2e.note -v " +
                                  testenv::ShellQuote("version " + std::to_string(version)) + " " +
                                  testenv::ShellQuote(at("docs/notes.txt")) + " 2>&1")
                  .exitCode,
              0);
    SetModificationTime(at("docs/notes.txt"), t);
    if (version >= 2) {
      // New data (several chunks), one file gone, one changed in place.
      WriteRandomFile(at("media/new" + std::to_string(version) + ".bin"), 3000000, 1000 + version, t);
      std::remove(at(version == 2 ? "edge99.bin" : "media/new" + std::to_string(version - 1) + ".bin").c_str());
      WriteRandomFile(at("media/big.bin"), 3000000, 5, t, 1500000, "version " + std::to_string(version));
    }
  }

  std::unique_ptr<advtest::AdvSite> site;
  testenv::TempDir cache;
  testenv::TempDir work;
  std::string source;
  std::string databasePath;
  DriverRun lastRun;        // of Backup
  std::set<int32> keptIDs;  // the complete backups, each with its tree kept
  time_t mtimeBase = 0;
};

}  // namespace vaultrun
