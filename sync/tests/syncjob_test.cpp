// Sync passes between local folders and one folder of a real 2.0 disk in the
// local object store: two folders A and B synced with the same online
// folder, every change on one side, the other or both, in the three
// directions; the outcome compared between the folders, with the disk as
// an independent reader sees it, and with rclone bisync over copies of the
// same trees. Then the passes' own guards: content compared before moving
// bytes, names that differ only by letter case, files still being written
// or rewritten during their upload, and a sync folder whose volume is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include "foundation/port/PresenceLock.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberTime.h"

#include "foundation/tests/support/ScopedEnv.h"
#include "sync/SyncUtil.h"
#include "sync/tests/support/SyncJobTestSupport.h"

namespace {

using advtest::ProxyLog;
using syncjobtest::LoopVolume;
using syncjobtest::ModifiedTime;
using syncjobtest::SyncJobTest;
using syncjobtest::Tree;
using syncjobtest::WriteFile;
using testenv::ShellQuote;

using FileTree = std::map<std::string, std::string>;

std::string DescribeJob(const FileTree& tree) {
  std::string out;
  for (const auto& [path, content] : tree) out += "  " + path + (path.back() == '/' ? "" : " = " + content) + "\n";
  return out;
}

// One change to a folder: write (content given), delete, or make a folder.
struct JobChange {
  char side;  // 'A' or 'B'
  const char* path;
  std::optional<std::string> content;  // nullopt: delete (a folder with its tree)
  int64 modified = 2000;
};

struct ScenarioCase {
  const char* name;
  int direction;  // of A; B always syncs both ways
  std::vector<JobChange> changes;
  // What differs from the seed tree in the end: path -> content, nullopt
  // for a path that is gone.
  std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  bool oneSided;  // rclone bisync must agree
};

const FileTree kSeed = {{"keep.txt", "K"}, {"x.txt", "x1"}, {"sub/", ""}, {"sub/y.txt", "y1"}};

void Apply(const std::string& folder, const JobChange& change) {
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

// Each case is a test of its own, so that a parallel run spreads them: each
// runs six passes and an independent reader on folders of its own.
class SyncScenarioTest : public SyncJobTest, public ::testing::WithParamInterface<size_t> {};

// The case's name as a test name: its letters and digits, each word
// capitalised.
std::string ScenarioTestName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  bool upper = true;
  for (const char* at = ScenarioCases()[info.param].name; *at != '\0'; ++at) {
    if (std::isalnum(static_cast<unsigned char>(*at)) == 0) {
      upper = true;
    } else {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*at))) : *at;
      upper = false;
    }
  }
  return name;
}

TEST_P(SyncScenarioTest, EveryChangeReachesBothFoldersAndTheDisk) {
  const bool haveRclone = testenv::HaveTool("rclone");
  const ScenarioCase& c = ScenarioCases()[GetParam()];
  SCOPED_TRACE(c.name);
  // The case on a disk folder of its own.
  const std::string base = std::string("/case") + std::to_string(GetParam()) + "/";
  testenv::TempDir a;
  testenv::TempDir b;
  for (const auto& [path, content] : kSeed) {
    if (path.back() != '/') WriteFile(a.path() + "/" + path, content, 1000);
  }
  ASSERT_EQ(RunPass(a.path(), 0, nullptr, base.c_str()), 0) << lastError_;
  ASSERT_EQ(RunPass(b.path(), 0, nullptr, base.c_str()), 0) << lastError_;
  ASSERT_EQ(Tree(b.path()), kSeed) << DescribeJob(Tree(b.path()));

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

  for (const JobChange& change : c.changes) {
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
  EXPECT_EQ(Tree(a.path()), expected) << "A holds\n" << DescribeJob(Tree(a.path())) << "expected\n" << DescribeJob(expected);
  testenv::CommandResult diff =
      testenv::RunCommand("diff -r -x '.sync.db*' " + ShellQuote(a.path()) + " " + ShellQuote(b.path()) + " 2>&1");
  EXPECT_EQ(diff.exitCode, 0) << diff.output;

  // The disk's folder as a reader written apart from this program sees it.
  testenv::TempDir mirror;
  const std::string folder = mirror.path() + base.substr(0, base.size() - 1);
  CopyTree(a.path(), folder);
  std::string output;
  EXPECT_EQ(site_->RunReader(kPassword, mirror.path(), {"/~VersionArchive"}, &output), 0) << output;

  if (crossCheck) {
    testenv::CommandResult run = testenv::RunCommand(bisync);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(FilesOnly(Tree(ra)), FilesOnly(Tree(a.path()))) << "rclone made\n" << DescribeJob(Tree(ra));
    EXPECT_EQ(FilesOnly(Tree(rb)), FilesOnly(Tree(a.path()))) << "rclone made\n" << DescribeJob(Tree(rb));
  }
  // The case above still ran; only the cross-check with another tool is missing.
  if (!haveRclone && c.oneSided) {
    RecordProperty("rcloneCrossCheck", "skipped: rclone is not installed");
    std::cerr << "note: rclone is not installed, so this one-sided case was not cross-checked with rclone bisync\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncScenarioTest, ::testing::Range<size_t>(0, ScenarioCases().size()),
                         ScenarioTestName);

}  // namespace

namespace {

// The attribute pairs of a file written with a modification time.
CStr MtimeAttributes(int64 modified) {
  CStr attributes;
  attributes.SetAttributeInt64(kAttrModifiedTime, modified);
  return attributes;
}

TEST_F(SyncJobTest, SameBytesWithAnotherTimeMoveNothing) {
  testenv::TempDir a;
  WriteFile(a.path() + "/same.txt", "the same bytes on both sides", 1000);
  const CStr attributes = MtimeAttributes(5000);
  Put("/sync/same.txt", "the same bytes on both sides", &attributes);

  ProxyLog log(site_->env());
  int code = -1;
  const std::vector<std::string> requests =
      log.Requests(*client_, site_->diskName(), [&] { code = RunPass(a.path()); });
  ASSERT_EQ(code, 0) << lastError_;
  for (const std::string& line : requests) {
    EXPECT_EQ(line.find(" PUT "), std::string::npos) << line;
    // Listings are GETs of the bucket; a file's bytes are a GET of its data.
    EXPECT_EQ(line.find("/FILES/"), std::string::npos) << line;
  }
  EXPECT_EQ(Row(a.path(), a.path() + "/same.txt"), "5000 28");
  EXPECT_EQ(ModifiedTime(a.path() + "/same.txt"), 1000);
  // In step from now on: the next pass finds nothing to do either.
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(Tree(a.path()), (FileTree{{"same.txt", "the same bytes on both sides"}}));
}

TEST_F(SyncJobTest, NamesDifferingOnlyByCaseNeedAFolderThatTellsThemApart) {
  Put("/sync/A.txt", "upper");
  Put("/sync/B.txt", "between");
  Put("/sync/a.txt", "lower");
  struct Case {
    const char* name;
    bool casefold;
    int expectedCode;
  };
  // The plain file system first: a kernel without case folding skips the
  // second case only.
  const Case kCases[] = {
      {"plain ext4", false, 0},
      {"folder that ignores case", true, xLetterCaseConflict},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopVolume volume(c.casefold);
    if (!volume.ok()) GTEST_SKIP() << volume.error();
    const std::string folder = volume.mountPoint() + "/Sync";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    if (c.casefold) {
      testenv::CommandResult flag = testenv::RunCommand("chattr +F " + ShellQuote(folder) + " 2>&1");
      if (flag.exitCode != 0) GTEST_SKIP() << "the kernel offers no case-folding folders: " << flag.output;
    }
    EXPECT_EQ(RunPass(folder), c.expectedCode) << lastError_;
    if (c.expectedCode == 0) {
      EXPECT_EQ(Tree(folder), (FileTree{{"A.txt", "upper"}, {"B.txt", "between"}, {"a.txt", "lower"}}));
    } else {
      // Nothing came down: neither name may take the other's place.
      EXPECT_EQ(Tree(folder), FileTree{});
    }
  }
}

TEST_F(SyncJobTest, AFileRewrittenDuringItsUploadIsSentAgain) {
  testenv::TempDir a;
  const std::string file = a.path() + "/grows.txt";
  WriteFile(file, "first version", 1000);
  bool rewritten = false;
  ASSERT_EQ(RunPass(a.path(), 0,
                    [&](SyncJob& job) {
                      job.SetUploadOpenedHook([&](const char* path) {
                        if (rewritten || std::string(path) != file) return;
                        rewritten = true;
                        WriteFile(file, "second version, longer", 1100);
                      });
                    }),
            0)
      << lastError_;
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(host_.requeued, std::vector<std::string>{a.path() + " /sync"});
  // The row does not take the file as in step with the disk.
  EXPECT_NE(Row(a.path(), file), "1100 22");

  // The queued pass sends the file as it is now.
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(client_->Read("/sync/grows.txt", true), "second version, longer");
  EXPECT_EQ(Row(a.path(), file), "1100 22");
  EXPECT_EQ(host_.requeued.size(), 1u);
  EXPECT_EQ(ReaderDifferences(a.path()), "");
}

TEST_F(SyncJobTest, AFileRewrittenInTheSecondItsUploadBeganIsSentAgain) {
  testenv::TempDir a;
  const std::string file = a.path() + "/same-second.txt";
  WriteFile(file, "short", 1000);
  ASSERT_EQ(RunPass(a.path(), 0,
                    [&](SyncJob& job) {
                      job.SetUploadOpenedHook([&](const char*) {
                        // Same modification time, other length.
                        WriteFile(file, "much longer text", 1000);
                      });
                    }),
            0)
      << lastError_;
  ASSERT_EQ(host_.requeued.size(), 1u);
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(client_->Read("/sync/same-second.txt", true), "much longer text");
}

TEST_F(SyncJobTest, AFileStillBeingWrittenWaitsUntilItSettles) {
  testenv::TempDir a;
  const int64 now = GetCurrentUnixTime();
  struct Case {
    const char* name;
    int64 age;       // seconds since its last write
    int64 minWait;   // milliseconds the pass must have waited at least
    int64 maxWait;
  };
  const Case kCases[] = {
      {"written just now", 0, 15000, 16000},
      {"written 10 s ago", 10, 5000, 6000},
      {"written a minute ago", 60, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("f") + std::to_string(c.age) + ".txt";
    WriteFile(a.path() + "/" + name, c.name, now - c.age);
    int64 clock = now;
    int64 waited = 0;
    int64 waitedWhenSent = -1;
    ASSERT_EQ(RunPass(a.path(), 0,
                      [&](SyncJob& job) {
                        job.SetClock([&] { return clock + waited / 1000; });
                        job.SetSleeper([&](int ms) { waited += ms; });
                        job.SetUploadOpenedHook([&](const char*) { waitedWhenSent = waited; });
                      }),
              0)
        << lastError_;
    EXPECT_GE(waitedWhenSent, c.minWait);
    EXPECT_LE(waitedWhenSent, c.maxWait);
    EXPECT_EQ(client_->Read("/sync/" + name, true), c.name);
  }
}

TEST_F(SyncJobTest, ASyncFolderWhoseVolumeIsGoneIsNotAvailable) {
  struct Case {
    const char* name;
    const char* below;  // the sync folder below the mount point ("" for the mount point itself)
  };
  const Case kCases[] = {
      {"sync folder is the mount point", ""},
      {"sync folder inside the volume", "/Sync"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LoopVolume volume(false);
    if (!volume.ok()) GTEST_SKIP() << volume.error();
    const std::string folder = volume.mountPoint() + c.below;
    const std::string base = std::string("/vol") + (c.below[0] != 0 ? "b" : "a") + "/";
    WriteFile(folder + "/kept.txt", "on the volume", 1000);
    WriteFile(folder + "/sub/deep.txt", "deeper", 1000);
    // Mirrored to the disk: a pass over an empty folder would empty it.
    ASSERT_EQ(RunPass(folder, 1, nullptr, base.c_str()), 0) << lastError_;
    const std::vector<std::string> before = client_->List(base.substr(0, base.size() - 1));
    ASSERT_EQ(before, (std::vector<std::string>{"kept.txt", "sub"}));

    ASSERT_TRUE(volume.Unmount());
    const FileTree emptyMountPoint = Tree(volume.mountPoint());
    host_.databasesDropped.clear();
    EXPECT_EQ(RunPass(folder, 1, nullptr, base.c_str()), xDriveNotFound) << lastError_;
    EXPECT_NE(lastError_.find("is not available"), std::string::npos) << lastError_;
    EXPECT_EQ(Tree(volume.mountPoint()), emptyMountPoint);
    EXPECT_EQ(client_->List(base.substr(0, base.size() - 1)), before);
    EXPECT_TRUE(host_.databasesDropped.empty());

    // Back again: the pass finds everything in step.
    ASSERT_TRUE(volume.Mount());
    ASSERT_EQ(RunPass(folder, 1, nullptr, base.c_str()), 0) << lastError_;
    EXPECT_EQ(client_->List(base.substr(0, base.size() - 1)), before);
    EXPECT_EQ(Tree(folder), (FileTree{{"kept.txt", "on the volume"}, {"sub/", ""}, {"sub/deep.txt", "deeper"}}));
  }
}

TEST_F(SyncJobTest, LocalWritesAndDeletesUseTheFolderOwnersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "acting for another account needs root";
  testenv::TempDir top;
  const std::string folder = top.path() + "/owned";
  const uid_t nobody = 65534;
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  WriteFile(folder + "/locked/gone.txt", "kept by root", 1000);
  WriteFile(folder + "/mine.txt", "the owner's", 1000);
  ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown((folder + "/mine.txt").c_str(), nobody, nobody), 0);
  // "locked" stays root's: its owner may not delete what is in it.
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  testenv::RunCommand("chmod 0755 " + ShellQuote(testenv::TestRoot()));
  ASSERT_EQ(RunPass(folder), 0) << lastError_;

  // Deleted on the disk: the owner removes its own file; root's stays.
  disk().Delete("/sync/locked/gone.txt", 0, nullptr);
  disk().Delete("/sync/mine.txt", 0, nullptr);
  Put("/sync/new/arrived.txt", "from the disk");
  ASSERT_EQ(RunPass(folder), 0) << lastError_;
  EXPECT_FALSE(FileExistsUTF8((folder + "/mine.txt").c_str()));
  EXPECT_TRUE(FileExistsUTF8((folder + "/locked/gone.txt").c_str()));
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/new").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  ASSERT_EQ(::stat((folder + "/new/arrived.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  ASSERT_EQ(::stat((folder + "/.sync.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
}

}  // namespace

namespace {

TEST_F(SyncJobTest, AFolderEventLooksAtThatFolderOnly) {
  testenv::TempDir a;
  WriteFile(a.path() + "/sub/x.txt", "x", 1000);
  WriteFile(a.path() + "/sub/deeper/y.txt", "y", 1000);
  WriteFile(a.path() + "/other/o.txt", "o", 1000);
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  Put("/sync/sub/new.txt", "new in sub");
  Put("/sync/sub/deeper/z.txt", "new deeper");
  Put("/sync/other/p.txt", "new elsewhere");
  struct Case {
    const char* name;
    int recursive;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case kCases[] = {
      {"folder alone", 0, {"sub/new.txt"}, {"sub/deeper/z.txt", "other/p.txt"}},
      {"folder and below", 1, {"sub/new.txt", "sub/deeper/z.txt"}, {"other/p.txt"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto* event = new SyncFileSystemEvent(0, c.recursive, fseFolder, kSyncActionModified,
                                          (a.path() + "/sub").c_str(), kSyncSideLocal, a.path().c_str(), "/sync");
    ASSERT_EQ(RunPass(a.path(), 0, nullptr, kBasePath, event), 0) << lastError_;
    for (const std::string& p : c.present) EXPECT_TRUE(FileExistsUTF8((a.path() + "/" + p).c_str())) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(FileExistsUTF8((a.path() + "/" + p).c_str())) << p;
    // What the pass did not look at keeps its rows.
    EXPECT_EQ(Row(a.path(), a.path() + "/other/o.txt"), "1000 1");
    EXPECT_EQ(Row(a.path(), a.path() + "/sub/deeper/y.txt"), "1000 1");
  }
}

// The drive numbers its change kinds apart from the sync actions: 1 added,
// 2 removed, 4 modified; it refuses anything else.
TEST_F(SyncJobTest, TheDriveHearsOfAnUploadInItsOwnKinds) {
  struct Case {
    const char* name;
    int action;  // of the pass's event; -1: a pass without an event
    int kind;
  };
  const Case kCases[] = {
      {"no event", -1, 4},
      {"event without an action", kSyncActionNone, 4},
      {"modified", kSyncActionModified, 4},
      {"added", kSyncActionAdded, 1},
      {"renamed, without its former path", kSyncActionRenamed, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir a;
    // A name of its own: the cases share the disk's folder.
    WriteFile(a.path() + "/up" + std::to_string(&c - kCases) + ".txt", c.name, 1000);
    SyncFileSystemEvent* event =
        c.action < 0 ? nullptr
                     : new SyncFileSystemEvent(0, 0, fseFolder, c.action, a.path().c_str(), kSyncSideLocal,
                                               a.path().c_str(), "/sync");
    host_.driveChangeKinds.clear();
    ASSERT_EQ(RunPass(a.path(), 0, nullptr, kBasePath, event), 0) << lastError_;
    ASSERT_FALSE(host_.driveChangeKinds.empty());
    for (int kind : host_.driveChangeKinds) EXPECT_EQ(kind, c.kind);
  }
}

TEST_F(SyncJobTest, ACancelledPassDeletesNothingAndForgetsNoRow) {
  testenv::TempDir a;
  WriteFile(a.path() + "/gone-remotely.txt", "g", 1000);
  WriteFile(a.path() + "/kept.txt", "k", 1000);
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  disk().Delete("/sync/gone-remotely.txt", 0, nullptr);
  WriteFile(a.path() + "/new.txt", "n", 1000);
  ASSERT_EQ(RunPass(a.path(), 0,
                    [&](SyncJob& job) { job.SetUploadOpenedHook([&](const char*) { operation_->RequestCancel(); }); }),
            0)
      << lastError_;
  EXPECT_TRUE(FileExistsUTF8((a.path() + "/gone-remotely.txt").c_str()));
  EXPECT_EQ(Row(a.path(), a.path() + "/gone-remotely.txt"), "1000 1");
  EXPECT_EQ(Row(a.path(), a.path() + "/kept.txt"), "1000 1");
  EXPECT_FALSE(disk().PathExists("/sync/new.txt"));
  // The next pass finishes the work.
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_FALSE(FileExistsUTF8((a.path() + "/gone-remotely.txt").c_str()));
  EXPECT_TRUE(disk().PathExists("/sync/new.txt"));
}

TEST_F(SyncJobTest, AnEntryOfOneKindOnOneSideAndTheOtherKindOnTheOtherSideKeepsBoth) {
  testenv::TempDir a;
  WriteFile(a.path() + "/both/inside.txt", "local folder's file", 1000);
  WriteFile(a.path() + "/clash", "local file", 1000);
  Put("/sync/both", "remote file");
  Put("/sync/clash/remote.txt", "remote folder's file");
  // A remote file named after "clash" walks past the local file "clash"
  // before the remote folder of that name is met.
  Put("/sync/zzz.txt", "last");
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(Tree(a.path()), (FileTree{{"both/", ""},
                                      {"both/inside.txt", "local folder's file"},
                                      {"both - Conflict 1", "remote file"},
                                      {"clash/", ""},
                                      {"clash/remote.txt", "remote folder's file"},
                                      {"clash - Conflict 1", "local file"},
                                      {"zzz.txt", "last"}}))
      << DescribeJob(Tree(a.path()));
  EXPECT_EQ(ReaderDifferences(a.path()), "");
}

}  // namespace

namespace {

// A folder deleted on the disk goes here only with what may go with it: the
// files that were in step and are unchanged, the subfolders that were in
// step, the system's own files and the engine's own temporary files. Files
// never synced (excluded, or ignored names that are the user's) and files
// changed here stay, and the folder with them; a desktop monitor, whose
// trash would take a folder whole, gets only the folders that may go.
TEST_F(SyncJobTest, AFolderDeletedElsewhereKeepsWhatWasNeverSynced) {
  configure_ = [](BackupDirectoryConfig& config) {
    TamberStringArray patterns(1, 100);
    patterns.Add("*.iso");
    config.excludeFilesWildcard.SetValue(patterns);
  };
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "with a desktop monitor" : "without a desktop monitor");
    const std::string base = monitor ? "/monitored/" : "/sync/";
    testenv::TempDir runtime;
    testenv::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path());
    port::SharedPresenceLock presence;
    const CStr lock = SyncUtil::MonitorLockPath(static_cast<uint32>(geteuid()));
    if (monitor) {
      ASSERT_TRUE(presence.Hold(static_cast<const char*>(lock)));
    }
    host_.handedToMonitor.clear();
    testenv::TempDir a;
    WriteFile(a.path() + "/gone/synced.txt", "synced", 1000);
    WriteFile(a.path() + "/gone/deeper/synced.txt", "synced too", 1000);
    WriteFile(a.path() + "/empty/synced.txt", "synced", 1000);
    WriteFile(a.path() + "/empty/deeper/synced.txt", "synced too", 1000);
    WriteFile(a.path() + "/edited/synced.txt", "synced", 1000);
    ASSERT_EQ(RunPass(a.path(), 0, nullptr, base.c_str()), 0) << lastError_;
    // Never synced: excluded, and ignored names that are the user's own.
    WriteFile(a.path() + "/gone/deeper/disc.iso", "never on the disk", 1000);
    WriteFile(a.path() + "/gone/deeper/~$lock.docx", "an office lock", 1000);
    WriteFile(a.path() + "/gone/notes.tmp", "a temporary file of the user", 1000);
    // The system's own and the engine's own temporary files go with a folder.
    WriteFile(a.path() + "/empty/Thumbs.db", "the system's own", 1000);
    WriteFile(a.path() + "/empty/deeper/synced.txt.$$$syncing$$$", "an unfinished download", 1000);
    // Changed here since the last pass.
    WriteFile(a.path() + "/edited/synced.txt", "edited here", 3000);
    for (const char* folder : {"gone", "empty", "edited"}) disk().Delete((base + folder).c_str(), 0, nullptr);
    ASSERT_EQ(RunPass(a.path(), 0, nullptr, base.c_str()), 0) << lastError_;
    EXPECT_EQ(Tree(a.path()), (FileTree{{"edited/", ""},
                                        {"edited/synced.txt", "edited here"},
                                        {"gone/", ""},
                                        {"gone/deeper/", ""},
                                        {"gone/deeper/disc.iso", "never on the disk"},
                                        {"gone/deeper/~$lock.docx", "an office lock"},
                                        {"gone/notes.tmp", "a temporary file of the user"}}))
        << DescribeJob(Tree(a.path()));
    // The local change went up again.
    EXPECT_TRUE(disk().PathExists((base + "edited/synced.txt").c_str()));
    for (const std::string& path : host_.handedToMonitor) {
      EXPECT_TRUE(monitor) << path;
      EXPECT_NE(path, a.path() + "/gone");
      EXPECT_NE(path, a.path() + "/gone/deeper");
    }
    const std::vector<std::string>& handed = host_.handedToMonitor;
    if (monitor) {
      EXPECT_NE(std::find(handed.begin(), handed.end(), a.path() + "/empty"), handed.end());
    }
  }
}

// The mirror case: a folder deleted here is not deleted whole on the disk.
// Entries the pass never brought down (a name with a trailing space, an
// ignored name) and files changed there since the last pass stay, and the
// folder with them; only what was in step and is unchanged goes.
TEST_F(SyncJobTest, AFolderDeletedHereKeepsOnTheDiskWhatWasNeverSynced) {
  testenv::TempDir a;
  WriteFile(a.path() + "/gone/synced.txt", "synced", 1000);
  WriteFile(a.path() + "/gone/deeper/synced.txt", "synced too", 1000);
  WriteFile(a.path() + "/all/synced.txt", "synced", 1000);
  WriteFile(a.path() + "/all/deeper/synced.txt", "synced too", 1000);
  WriteFile(a.path() + "/edited/synced.txt", "synced", 1000);
  WriteFile(a.path() + "/edited/other.txt", "synced", 1000);
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  Put("/sync/gone/trailing ", "a name with a trailing space");
  Put("/sync/gone/deeper/~$lock.docx", "an ignored name");
  const CStr edited = MtimeAttributes(5000);
  Put("/sync/edited/synced.txt", "edited there", &edited);
  for (const char* folder : {"/gone", "/all", "/edited"}) {
    std::error_code error;
    std::filesystem::remove_all(a.path() + folder, error);
  }
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;

  struct Expected {
    const char* path;
    bool exists;
  };
  const Expected kExpected[] = {
      {"/sync/gone", true},
      {"/sync/gone/trailing ", true},
      {"/sync/gone/deeper", true},
      {"/sync/gone/deeper/~$lock.docx", true},
      {"/sync/gone/synced.txt", false},
      {"/sync/gone/deeper/synced.txt", false},
      {"/sync/all", false},
      {"/sync/edited/synced.txt", true},
      {"/sync/edited/other.txt", false},
  };
  for (const Expected& e : kExpected) EXPECT_EQ(disk().PathExists(e.path), e.exists) << e.path;
  // The change there came down; the folders kept for entries that cannot
  // come down do not come back here, now or on the next pass.
  EXPECT_EQ(Tree(a.path()), (FileTree{{"edited/", ""}, {"edited/synced.txt", "edited there"}}))
      << DescribeJob(Tree(a.path()));
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(Tree(a.path()), (FileTree{{"edited/", ""}, {"edited/synced.txt", "edited there"}}))
      << DescribeJob(Tree(a.path()));
  EXPECT_TRUE(disk().PathExists("/sync/gone/trailing "));
  EXPECT_TRUE(disk().PathExists("/sync/gone/deeper/~$lock.docx"));
}

// A ".sync.db" that is damaged or carries a trigger of someone else is set
// aside as it is and the pass goes on with a new one, as for a missing
// file; a sound one is kept.
TEST_F(SyncJobTest, APlantedOrDamagedDatabaseIsSetAsideAndRebuilt) {
  const auto exec = [](const std::string& path, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  };
  const auto rootPage = [](const std::string& path) {
    sqlite3* handle = nullptr;
    sqlite3_open(path.c_str(), &handle);
    sqlite3_stmt* statement = nullptr;
    int page = 0;
    if (sqlite3_prepare_v2(handle, "SELECT rootpage FROM sqlite_master WHERE name = 'files_filename';", -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      page = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return page;
  };
  struct Case {
    const char* name;
    bool setAside;
    std::function<void(const std::string& db)> spoil;
  };
  const Case kCases[] = {
      {"sound", false, [](const std::string&) {}},
      {"planted trigger", true,
       [&](const std::string& db) {
         exec(db,
              "CREATE TABLE stolen (path TEXT);"
              "CREATE TRIGGER planted AFTER UPDATE ON files BEGIN INSERT INTO stolen VALUES (new.filename); END;"
              "CREATE TRIGGER planted2 AFTER INSERT ON files BEGIN INSERT INTO stolen VALUES (new.filename); END;");
       }},
      {"damaged index", true,
       [&](const std::string& db) {
         const int page = rootPage(db);
         ASSERT_GT(page, 1);
         std::string bytes = testenv::ReadWholeFile(db);
         ASSERT_GE(bytes.size(), static_cast<size_t>(page) * 4096);
         bytes.replace(static_cast<size_t>(page - 1) * 4096 + 8, 4000, std::string(4000, '\x5a'));
         testenv::WriteWholeFile(db, bytes);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir a;
    const std::string db = a.path() + "/.sync.db";
    WriteFile(a.path() + "/file.txt", "in step", 1000);
    ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
    c.spoil(db);
    const std::string spoiled = testenv::ReadWholeFile(db);
    ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
    if (c.setAside) {
      // Byte for byte as it was: no trigger of it ran.
      EXPECT_TRUE(testenv::ReadWholeFile(db + ".bad") == spoiled) << "the file set aside is not the one found";
    } else {
      EXPECT_FALSE(FileExistsUTF8((db + ".bad").c_str()));
    }
    // The file in use is the engine's own and knows the file in step.
    EXPECT_EQ(Row(a.path(), a.path() + "/file.txt"), "1000 7");
    SyncDB reader(true);
    reader.Open(db.c_str());
    EXPECT_FALSE(reader.IsFileInProgress((a.path() + "/file.txt").c_str()));
    EXPECT_EQ(Tree(a.path()), (FileTree{{"file.txt", "in step"}})) << DescribeJob(Tree(a.path()));
    EXPECT_TRUE(disk().PathExists("/sync/file.txt"));
  }
}

}  // namespace

namespace {

// Local folders are looked up level by level in their parents' listings:
// a remote file in the way at the second level steps aside, and the local
// folders below it, which have no remote counterpart then, go up whole.
TEST_F(SyncJobTest, FoldersSeveralLevelsDeepMeetTheirRemoteCounterparts) {
  testenv::TempDir a;
  WriteFile(a.path() + "/top/file.txt", "top", 1000);
  WriteFile(a.path() + "/top/mid/deep/file.txt", "deep", 1000);
  WriteFile(a.path() + "/top/both/inner/file.txt", "inner", 1000);
  WriteFile(a.path() + "/new/er/still/file.txt", "new", 1000);
  Put("/sync/top/mid", "remote file where a folder is");
  Put("/sync/top/both/inner/remote.txt", "remote inner");
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;
  EXPECT_EQ(Tree(a.path()), (FileTree{{"new/", ""},
                                      {"new/er/", ""},
                                      {"new/er/still/", ""},
                                      {"new/er/still/file.txt", "new"},
                                      {"top/", ""},
                                      {"top/both/", ""},
                                      {"top/both/inner/", ""},
                                      {"top/both/inner/file.txt", "inner"},
                                      {"top/both/inner/remote.txt", "remote inner"},
                                      {"top/file.txt", "top"},
                                      {"top/mid - Conflict 1", "remote file where a folder is"},
                                      {"top/mid/", ""},
                                      {"top/mid/deep/", ""},
                                      {"top/mid/deep/file.txt", "deep"}}))
      << DescribeJob(Tree(a.path()));
  EXPECT_EQ(ReaderDifferences(a.path()), "");
}

// A pass over an unchanged tree asks the store nothing while the disk's
// cached listings are fresh, and once they have expired only whether each
// folder changed: one version check per folder, no listing, no transfer.
TEST_F(SyncJobTest, AnUnchangedTreeCostsAtMostOneVersionCheckPerFolder) {
  testenv::TempDir a;
  const std::vector<std::string> folders = {"", "/one", "/one/two", "/one/two/three", "/other", "/other/more"};
  for (const std::string& folder : folders) {
    for (int i = 0; i < 3; ++i) WriteFile(a.path() + folder + "/f" + std::to_string(i) + ".txt", folder + "x", 1000);
  }
  ASSERT_EQ(RunPass(a.path()), 0) << lastError_;

  ProxyLog log(site_->env());
  int code = -1;
  std::vector<std::string> requests = log.Requests(*client_, site_->diskName(), [&] { code = RunPass(a.path()); });
  ASSERT_EQ(code, 0) << lastError_;
  EXPECT_EQ(requests.size(), 0u) << requests.front();

  disk().ExpireDirectoryCache();
  requests = log.Requests(*client_, site_->diskName(), [&] { code = RunPass(a.path()); });
  ASSERT_EQ(code, 0) << lastError_;
  for (const std::string& line : requests) EXPECT_NE(line.find(" HEAD "), std::string::npos) << line;
  // The sync folders and the disk's root, whose listing holds "/sync".
  EXPECT_LE(requests.size(), folders.size() + 1);
  EXPECT_EQ(Tree(a.path()).size(), folders.size() - 1 + folders.size() * 3);
}

}  // namespace
