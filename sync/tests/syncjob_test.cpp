// Sync passes between local folders and one folder of a real 2.0 disk in the
// local object store: two folders A and B synced with the same online
// folder, every change on one side, the other or both, in the three
// directions; the outcome compared between the folders, with the disk as
// an independent reader sees it, and with rclone bisync over copies of the
// same trees. Then the passes' own guards: content compared before moving
// bytes, names that differ only by letter case, files still being written
// or rewritten during their upload, and a sync folder whose volume is gone.
#include <gtest/gtest.h>

#include <optional>

#include "sync/tests/support/SyncJobTestSupport.h"

namespace {

using syncjobtest::LoopVolume;
using syncjobtest::ModifiedTime;
using syncjobtest::ProxyLog;
using syncjobtest::SyncJobTest;
using syncjobtest::Tree;
using syncjobtest::WriteFile;
using testenv::ShellQuote;

using FileTree = std::map<std::string, std::string>;

std::string Describe(const FileTree& tree) {
  std::string out;
  for (const auto& [path, content] : tree) out += "  " + path + (path.back() == '/' ? "" : " = " + content) + "\n";
  return out;
}

// One change to a folder: write (content given), delete, or make a folder.
struct Change {
  char side;  // 'A' or 'B'
  const char* path;
  std::optional<std::string> content;  // nullopt: delete (a folder with its tree)
  int64 modified = 2000;
};

struct ScenarioCase {
  const char* name;
  int direction;  // of A; B always syncs both ways
  std::vector<Change> changes;
  // What differs from the seed tree in the end: path -> content, nullopt
  // for a path that is gone.
  std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  bool oneSided;  // rclone bisync must agree
};

const FileTree kSeed = {{"keep.txt", "K"}, {"x.txt", "x1"}, {"sub/", ""}, {"sub/y.txt", "y1"}};

void Apply(const std::string& folder, const Change& change) {
  const std::string path = folder + "/" + change.path;
  if (!change.content) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  } else if (std::string(change.path).back() == '/') {
    std::filesystem::create_directories(path);
  } else {
    WriteFile(path, *change.content, change.modified);
  }
}

FileTree Expected(const ScenarioCase& c) {
  FileTree tree = kSeed;
  for (const auto& [path, content] : c.expected) {
    if (content) {
      tree[path] = *content;
    } else {
      for (auto it = tree.begin(); it != tree.end();) {
        it = it->first == path || it->first.rfind(path + "/", 0) == 0 ? tree.erase(it) : std::next(it);
      }
      tree.erase(path + "/");
    }
  }
  // Folders of every file.
  FileTree withFolders = tree;
  for (const auto& [path, content] : tree) {
    for (size_t at = path.find('/'); at != std::string::npos && at + 1 < path.size(); at = path.find('/', at + 1)) {
      withFolders[path.substr(0, at + 1)] = "";
    }
  }
  return withFolders;
}

const std::vector<ScenarioCase>& ScenarioCases() {
  using E = std::vector<std::pair<std::string, std::optional<std::string>>>;
  static const std::vector<ScenarioCase> cases = {
      {"new on A", 0, {{'A', "n.txt", "nA"}}, E{{"n.txt", "nA"}}, true},
      {"new on B", 0, {{'B', "n.txt", "nB"}}, E{{"n.txt", "nB"}}, true},
      {"new folder on B", 0, {{'B', "nd/z.txt", "zB"}}, E{{"nd/z.txt", "zB"}}, true},
      {"changed on A", 0, {{'A', "x.txt", "xA"}}, E{{"x.txt", "xA"}}, true},
      {"changed on B", 0, {{'B', "sub/y.txt", "yB"}}, E{{"sub/y.txt", "yB"}}, true},
      {"deleted on A", 0, {{'A', "sub/y.txt", std::nullopt}}, E{{"sub/y.txt", std::nullopt}, {"sub/", ""}}, true},
      {"deleted on B", 0, {{'B', "x.txt", std::nullopt}}, E{{"x.txt", std::nullopt}}, true},
      {"folder deleted on A", 0, {{'A', "sub", std::nullopt}}, E{{"sub", std::nullopt}}, true},
      {"new on both", 0, {{'A', "n.txt", "nA", 2000}, {'B', "n.txt", "nB", 3000}},
       E{{"n.txt", "nB"}, {"n - Conflict 1.txt", "nA"}}, false},
      {"new on both, same bytes", 0, {{'A', "n.txt", "same", 2000}, {'B', "n.txt", "same", 3000}},
       E{{"n.txt", "same"}}, false},
      {"changed on both", 0, {{'A', "x.txt", "xA", 2000}, {'B', "x.txt", "xB", 3000}},
       E{{"x.txt", "xB"}, {"x - Conflict 1.txt", "xA"}}, false},
      {"deleted on both", 0, {{'A', "x.txt", std::nullopt}, {'B', "x.txt", std::nullopt}}, E{{"x.txt", std::nullopt}},
       false},
      {"deleted on A, changed on B", 0, {{'A', "x.txt", std::nullopt}, {'B', "x.txt", "xB"}}, E{{"x.txt", "xB"}},
       false},
      {"changed on A, deleted on B", 0, {{'A', "x.txt", "xA"}, {'B', "x.txt", std::nullopt}}, E{{"x.txt", "xA"}},
       false},
      {"to the disk: new on A", 1, {{'A', "n.txt", "nA"}}, E{{"n.txt", "nA"}}, false},
      {"to the disk: new on B", 1, {{'B', "n.txt", "nB"}}, E{}, false},
      {"to the disk: changed on B", 1, {{'B', "x.txt", "xB", 3000}}, E{}, false},
      {"to the disk: deleted on B", 1, {{'B', "sub/y.txt", std::nullopt}}, E{}, false},
      {"to the disk: changed on both", 1, {{'A', "x.txt", "xA", 2000}, {'B', "x.txt", "xB", 3000}},
       E{{"x.txt", "xA"}}, false},
      {"from the disk: new on A", 2, {{'A', "n.txt", "nA"}}, E{}, false},
      {"from the disk: changed on A", 2, {{'A', "x.txt", "xA"}}, E{}, false},
      {"from the disk: deleted on A", 2, {{'A', "sub", std::nullopt}}, E{}, false},
      {"from the disk: changed on B", 2, {{'B', "x.txt", "xB", 3000}}, E{{"x.txt", "xB"}}, false},
      {"from the disk: changed on both", 2, {{'A', "x.txt", "xA", 2000}, {'B', "x.txt", "xB", 3000}},
       E{{"x.txt", "xB"}}, false},
  };
  return cases;
}

// rclone bisync carries files only: its folders are not compared.
FileTree FilesOnly(const FileTree& tree) {
  FileTree files;
  for (const auto& [path, content] : tree) {
    if (path.back() != '/') files[path] = content;
  }
  return files;
}

void CopyTree(const std::string& from, const std::string& to) {
  testenv::RunCommand("mkdir -p " + ShellQuote(to) + " && cp -a " + ShellQuote(from) + "/. " + ShellQuote(to) +
                      " && rm -f " + ShellQuote(to) + "/.sync.db*");
}

TEST_F(SyncJobTest, EveryChangeReachesBothFoldersAndTheDisk) {
  const bool haveRclone = testenv::HaveTool("rclone");
  for (const ScenarioCase& c : ScenarioCases()) {
    SCOPED_TRACE(c.name);
    // Each case on a disk folder of its own.
    const std::string base = std::string("/case") + std::to_string(&c - &ScenarioCases()[0]) + "/";
    testenv::TempDir a;
    testenv::TempDir b;
    for (const auto& [path, content] : kSeed) {
      if (path.back() != '/') WriteFile(a.path() + "/" + path, content, 1000);
    }
    ASSERT_EQ(RunPass(a.path(), 0, nullptr, base.c_str()), 0) << lastError_;
    ASSERT_EQ(RunPass(b.path(), 0, nullptr, base.c_str()), 0) << lastError_;
    ASSERT_EQ(Tree(b.path()), kSeed) << Describe(Tree(b.path()));

    // The same trees for rclone, with its baseline taken now.
    testenv::TempDir rclone;
    const std::string ra = rclone.path() + "/A";
    const std::string rb = rclone.path() + "/B";
    const std::string bisync = "rclone bisync --workdir " + ShellQuote(rclone.path() + "/work") + " " +
                               ShellQuote(ra) + " " + ShellQuote(rb) + " 2>&1";
    const bool crossCheck = c.oneSided && haveRclone;
    if (crossCheck) {
      CopyTree(a.path(), ra);
      CopyTree(b.path(), rb);
      testenv::CommandResult baseline = testenv::RunCommand(bisync + " --resync");
      ASSERT_EQ(baseline.exitCode, 0) << baseline.output;
    }

    for (const Change& change : c.changes) {
      Apply(change.side == 'A' ? a.path() : b.path(), change);
      if (crossCheck) Apply(change.side == 'A' ? ra : rb, change);
    }
    // B brings its changes to the disk, A syncs (twice, so that a conflict
    // copy made there goes up too), and B takes what A did.
    ASSERT_EQ(RunPass(b.path(), 0, nullptr, base.c_str()), 0) << lastError_;
    ASSERT_EQ(RunPass(a.path(), c.direction, nullptr, base.c_str()), 0) << lastError_;
    ASSERT_EQ(RunPass(a.path(), c.direction, nullptr, base.c_str()), 0) << lastError_;
    ASSERT_EQ(RunPass(b.path(), 0, nullptr, base.c_str()), 0) << lastError_;

    const FileTree expected = Expected(c);
    EXPECT_EQ(Tree(a.path()), expected) << "A holds\n" << Describe(Tree(a.path())) << "expected\n" << Describe(expected);
    testenv::CommandResult diff =
        testenv::RunCommand("diff -r -x '.sync.db*' " + ShellQuote(a.path()) + " " + ShellQuote(b.path()) + " 2>&1");
    EXPECT_EQ(diff.exitCode, 0) << diff.output;

    // The disk's folder as a reader written apart from this program sees it.
    testenv::TempDir mirror;
    const std::string folder = mirror.path() + base.substr(0, base.size() - 1);
    CopyTree(a.path(), folder);
    std::string output;
    std::vector<std::string> skip = {"/~VersionArchive"};
    for (const ScenarioCase& other : ScenarioCases()) {
      const std::string otherBase = std::string("/case") + std::to_string(&other - &ScenarioCases()[0]);
      if (otherBase + "/" != base) skip.push_back(otherBase);
    }
    EXPECT_EQ(site_->RunReader(kPassword, mirror.path(), skip, &output), 0) << output;

    if (crossCheck) {
      testenv::CommandResult run = testenv::RunCommand(bisync);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(FilesOnly(Tree(ra)), FilesOnly(Tree(a.path()))) << "rclone made\n" << Describe(Tree(ra));
      EXPECT_EQ(FilesOnly(Tree(rb)), FilesOnly(Tree(a.path()))) << "rclone made\n" << Describe(Tree(rb));
    }
  }
}

}  // namespace
