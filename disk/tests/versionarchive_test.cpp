// The file version archive: the policy, the names and their memory, the
// listing filter and order (in memory), and over the real local object store
// the archiving by overwrite and delete, the trim to "maxArchiveCount" and
// the clean-up by age and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "disk/FileVersionArchive.h"
#include "disk/tests/support/ListingNames.h"
#include "disk/tests/support/StoreTestDisk.h"
#include "foundation/tests/support/ExpectFailure.h"

namespace {

using disktest::DiskFixture;
using testenv::ExpectFailure;

// Seconds in one day. Ages in days are multiplied by it to place an archive time before the fake
// clock: 10 days are 864000 seconds.
constexpr int64 kDay = 86400;

// ---- Names ---------------------------------------------------------------------------------------

TEST(ArchiveNames, PathsCarryTheTenDigitTimeBeforeTheName) {
  // One archive path to build and read back. The time is passed in, so the expected names are
  // fixed text.
  struct Case {
    const char* folder;
    const char* path;
    int64 time;
    const char* expected;
  };
  // The rows cover the awkward names. A "._" prefix stays in front of ARCHIVE, so the companion
  // remains a companion. The time 5 is padded with zeros to ten digits. A file in the root gets no
  // doubled slash. A dash inside the name ("z-1.txt") must survive the parsing, so the split
  // belongs at the dash after the digits and not at the last one.
  const Case kCases[] = {
      {"/~VersionArchive", "/docs/a.txt", 1300000000, "/~VersionArchive/docs/ARCHIVE1300000000-a.txt"},
      {"/~VersionArchive", "/docs/._a.txt", 1300000000, "/~VersionArchive/docs/._ARCHIVE1300000000-a.txt"},
      {"/~VersionArchive", "/a", 5, "/~VersionArchive/ARCHIVE0000000005-a"},
      {"/Old", "/x/y/z-1.txt", 42, "/Old/x/y/ARCHIVE0000000042-z-1.txt"},
  };
  for (const Case& c : kCases) {
    const CStr built = BuildArchivePath(c.folder, c.path, c.time);
    EXPECT_STREQ(built, c.expected);
    // What the listings read back from the name.
    int64 time = 0;
    CStr display;
    // Only the last path component is parsed. An ASSERT is used because time and display mean
    // nothing when the parse fails.
    ASSERT_TRUE(DirectoryEntry::ParseArchiveName(GetTextAfterLast(built, '/'), &time, &display)) << c.expected;
    EXPECT_EQ(time, c.time);
    // For the companion row the display name is "._a.txt": the prefix in front of ARCHIVE is put
    // back in front of the original name.
    EXPECT_STREQ(display, GetTextAfterLast(c.path, '/'));
  }
}

// Walks one FileVersionArchive through a file and its "._" companion. The calls build on each
// other through the object's memory of recently archived files, so their order matters: every name
// that is made is remembered before the next one is asked for.
TEST(ArchiveNames, CompanionSharesTheTimeAndOneVersionIsArchivedOnce) {
  FileVersionArchive archive;
  bool paired = false;
  CStr path;
  int64 time = 0;
  ASSERT_TRUE(archive.MakeArchiveName("/~VersionArchive", "/docs/a.txt", 1000, "m1", 1300000000, &paired, &path, &time));
  EXPECT_FALSE(paired);
  // The time handed back is the one MakeArchiveName chose, not the clock value, because the two
  // differ when a companion borrows its file's time or a name is already taken.
  archive.RememberArchivedFile("/docs/a.txt", 1000, "m1", time, paired);
  // The same version again right after: nothing to archive.
  EXPECT_FALSE(archive.MakeArchiveName("/~VersionArchive", "/docs/a.txt", 1000, "m1", 1300000001, &paired, &path, &time));

  // The companion, archived a second later, takes the file's time.
  ASSERT_TRUE(
      archive.MakeArchiveName("/~VersionArchive", "/docs/._a.txt", 1000, nullptr, 1300000001, &paired, &path, &time));
  // The flag reports that the time was borrowed from the remembered main file. It is passed on to
  // RememberArchivedFile below, after which the pair counts as complete.
  EXPECT_TRUE(paired);
  EXPECT_STREQ(path, "/~VersionArchive/docs/._ARCHIVE1300000000-a.txt");
  archive.RememberArchivedFile("/docs/._a.txt", 1000, nullptr, time, paired);
  // A second companion finds the pair taken and gets a time of its own.
  ASSERT_TRUE(
      archive.MakeArchiveName("/~VersionArchive", "/docs/._a.txt", 1001, nullptr, 1300000001, &paired, &path, &time));
  // The modified time 1001 makes this a new version of the companion; with 1000 again it would be
  // the version just archived and be refused. As the pair is already complete, the clock value
  // 1300000001 is used.
  EXPECT_FALSE(paired);
  EXPECT_EQ(time, 1300000001);

  // No folder, or one that is not absolute: nothing either.
  EXPECT_FALSE(archive.MakeArchiveName("", "/docs/b.txt", 1000, nullptr, 1300000005, &paired, &path, &time));
  EXPECT_FALSE(archive.MakeArchiveName("Archive", "/docs/b.txt", 1000, nullptr, 1300000005, &paired, &path, &time));
}

TEST(ArchiveNames, VersionsOfOneSecondKeepDistinctNames) {
  FileVersionArchive archive;
  // Serves as both the modified time and the clock in every round, so neither can tell the three
  // versions apart.
  const int64 now = 1300000000;
  std::vector<std::string> names;
  // Three versions written and archived within one second: the same
  // modified time, told apart by their tags.
  for (const char* tag : {"aaa", "bbb", "ccc"}) {
    bool paired = false;
    CStr path;
    int64 time = 0;
    ASSERT_TRUE(archive.MakeArchiveName("/~VersionArchive", "/f.txt", now, tag, now, &paired, &path, &time)) << tag;
    archive.RememberArchivedFile("/f.txt", now, tag, time, paired);
    names.emplace_back(path);
  }
  // Each name already taken moves the time on by one second: ...000, ...001, ...002. The time in a
  // name can therefore run ahead of the clock, and the names still sort in the order of archiving.
  EXPECT_EQ(names, (std::vector<std::string>{"/~VersionArchive/ARCHIVE1300000000-f.txt",
                                             "/~VersionArchive/ARCHIVE1300000001-f.txt",
                                             "/~VersionArchive/ARCHIVE1300000002-f.txt"}));
}

TEST(ArchiveNames, MemoryKeepsElevenFiles) {
  FileVersionArchive archive;
  for (int i = 0; i < 30; ++i) {
    // Every file has its own path and modified time (i + 1), so no entry can replace an earlier
    // one and the memory has to drop something once it is full.
    archive.RememberArchivedFile(CStr::FromFormat("/f%d", i), i + 1, nullptr, 100 + i, false);
    EXPECT_LE(archive.GetCount(), FileVersionArchive::kMaxRecentArchives);
  }
  EXPECT_EQ(archive.GetCount(), FileVersionArchive::kMaxRecentArchives);
  bool paired = false;
  CStr path;
  int64 time = 0;
  // The newest is remembered, the oldest forgotten.
  EXPECT_FALSE(archive.MakeArchiveName("/A", "/f29", 30, nullptr, 500, &paired, &path, &time));
  // The same path and modified time as were remembered for i = 0. The call succeeds only because
  // that entry has been pushed out; were it still held, the version would be refused like /f29
  // above.
  EXPECT_TRUE(archive.MakeArchiveName("/A", "/f0", 1, nullptr, 500, &paired, &path, &time));
}

// ---- Policy ---------------------------------------------------------------------------------------

// Settings of the disk's exclude lists for a case of the policy table.
std::function<void(BucketConfig&)> ExcludeFolder(const char* folder, bool enabled) {
  // Captures by value, since the returned function runs later, when the table row is tested. Only
  // the pointer to the folder text is copied, so the text must outlive the call, as the string
  // literals in the table do.
  return [=](BucketConfig& d) {
    // The switch and the list are separate settings, which lets a row fill the list and leave it
    // out of force.
    d.archiveConfig.enableExcludeFolders.SetValue(enabled);
    TamberStringArray folders(4, 25);
    folders.Add(folder);
    d.archiveConfig.archiveExcludeFolders.SetValue(folders);
  };
}

// Like ExcludeFolder, but for name patterns and always switched on. The vector is copied into the
// returned function, so the temporary list in the table row may go away.
std::function<void(BucketConfig&)> ExcludeTypes(std::vector<const char*> patterns) {
  return [=](BucketConfig& d) {
    d.archiveConfig.enableExcludeTypes.SetValue(true);
    TamberStringArray types(4, 25);
    for (const char* pattern : patterns) types.Add(pattern);
    d.archiveConfig.archiveExcludeTypes.SetValue(types);
  };
}

TEST(ArchivePolicy, WhichVersionsGoToTheArchive) {
  GlobalConfig global;
  BucketConfig disk;
  disk.SetOwner(&global);
  // A job whose own settings are in force: it archives no overwrites and has no size limit (0). It
  // must win over the disk's settings in the rows that use it.
  BackupJobConfig customJob;
  customJob.customArchiveConfig.SetValue(true);
  customJob.archiveConfig.archiveUpdated.SetValue(false);
  customJob.archiveConfig.maxArchiveSize.SetValue(0);
  BackupJobConfig plainJob;
  plainJob.archiveConfig.archiveUpdated.SetValue(false);  // not custom: ignored

  // One row of the policy table. setup changes a fresh disk configuration, logID is 0 outside a
  // backup run, and job is null when no job is involved.
  struct Case {
    const char* name;
    std::function<void(BucketConfig&)> setup;
    const char* path;
    int logID;
    bool isDelete;
    int64 size;
    const BackupJobConfig* job;
    bool expected;
  };
  const auto none = [](BucketConfig&) {};
  // Rows come in pairs around each boundary. A limit of 1 means 1048576 bytes inclusive, so
  // 1048577 is the first size refused. "*.TMP" matches report.tmp, so case is ignored. "/tmp/"
  // covers nested files, while "/tmp" does not cover /tmpfiles. The last row is a delete because
  // customJob refuses overwrites anyway; it passes with 1 GiB despite the disk's 1 MiB limit,
  // since the job's limit of 0 applies.
  const Case kCases[] = {
      {"defaults", none, "/docs/a.txt", 0, false, 10, nullptr, true},
      {"inside the archive", none, "/~VersionArchive/docs/ARCHIVE1-a.txt", 0, true, 10, nullptr, false},
      {"deletes off", [](BucketConfig& d) { d.archiveConfig.archiveDeleted.SetValue(false); }, "/a", 0, true, 1,
       nullptr, false},
      {"deletes off, overwrite", [](BucketConfig& d) { d.archiveConfig.archiveDeleted.SetValue(false); }, "/a", 0,
       false, 1, nullptr, true},
      {"updates off", [](BucketConfig& d) { d.archiveConfig.archiveUpdated.SetValue(false); }, "/a", 0, false, 1,
       nullptr, false},
      {"flag 1, no run", [](BucketConfig& d) { d.archiveFlag.SetValue(1); }, "/a", 0, false, 1, nullptr, false},
      {"flag 1, backup run", [](BucketConfig& d) { d.archiveFlag.SetValue(1); }, "/a", 7, false, 1, nullptr, true},
      {"flag 2, backup run", [](BucketConfig& d) { d.archiveFlag.SetValue(2); }, "/a", 7, false, 1, nullptr, false},
      {"1 MiB limit, exactly", [](BucketConfig& d) { d.archiveConfig.maxArchiveSize.SetValue(1); }, "/a", 0, false,
       1048576, nullptr, true},
      {"1 MiB limit, one more", [](BucketConfig& d) { d.archiveConfig.maxArchiveSize.SetValue(1); }, "/a", 0, false,
       1048577, nullptr, false},
      {"no limit", [](BucketConfig& d) { d.archiveConfig.maxArchiveSize.SetValue(0); }, "/a", 0, false,
       int64(1) << 40, nullptr, true},
      {".DS_Store", none, "/d/.DS_Store", 0, false, 1, nullptr, false},
      {"._.DS_Store", none, "/d/._.DS_Store", 0, false, 1, nullptr, false},
      {"excluded folder", ExcludeFolder("/tmp/", true), "/tmp/x/y.txt", 0, false, 1, nullptr, false},
      {"excluded folder's sibling", ExcludeFolder("/tmp", true), "/tmpfiles/y.txt", 0, false, 1, nullptr, true},
      {"exclude list switched off", ExcludeFolder("/tmp", false), "/tmp/y.txt", 0, false, 1, nullptr, true},
      {"excluded type", ExcludeTypes({"*.TMP", "~$*"}), "/d/report.tmp", 0, false, 1, nullptr, false},
      {"excluded type, second pattern", ExcludeTypes({"*.TMP", "~$*"}), "/d/~$doc.docx", 0, false, 1, nullptr, false},
      {"excluded type, other name", ExcludeTypes({"*.TMP"}), "/d/report.txt", 0, false, 1, nullptr, true},
      {"job with its own settings", none, "/a", 3, false, 1, &customJob, false},
      {"job's settings not in force", none, "/a", 3, false, 1, &plainJob, true},
      {"job's own size limit", [](BucketConfig& d) { d.archiveConfig.maxArchiveSize.SetValue(1); }, "/a", 3, true,
       int64(1) << 30, &customJob, true},
  };
  for (const Case& c : kCases) {
    // A new configuration for each row keeps the settings of one case from leaking into the next.
    BucketConfig config;
    config.SetOwner(&global);
    c.setup(config);
    EXPECT_EQ(ShouldArchiveVersion(config, c.path, c.logID, c.isDelete, c.size, c.job), c.expected) << c.name;
  }
}

// ---- Listing filter and order ---------------------------------------------------------------------

TEST(ArchiveListing, FilterDropsWhatIsNoArchiveAndOrderPutsNewestFirst) {
  // Runs the same check on a short and on a long list, so that both sorting methods have to give
  // the same order.
  for (int padding : {0, 120}) {
    DirectoryList listing;
    listing.AddEntry("/A/sub", true, 0, 0, 0);
    listing.AddEntry("/A/ARCHIVE0000000100-b.txt", false, 1, 0, 0);
    listing.AddEntry("/A/notes.txt", false, 1, 0, 0);
    listing.AddEntry("/A/Thumbs.db", false, 1, 0, 0);
    listing.AddEntry("/A/ARCHIVE0000000300-a.txt", false, 1, 0, 0);
    listing.AddEntry("/A/._ARCHIVE0000000300-a.txt", false, 1, 0, 0);
    listing.AddEntry("/A/ARCHIVE0000000200-a.txt", false, 1, 0, 0);
    listing.AddEntry("/A/aaa", true, 0, 0, 0);
    // Enough extra versions of another file to switch to quicksort.
    for (int i = 0; i < padding; ++i)
      listing.AddEntry(CStr::FromFormat("/A/ARCHIVE%010d-z.txt", 1000 + i), false, 1, 0, 0);

    // The filter has to run before the sort: notes.txt and Thumbs.db must be gone by then, because
    // the comparison asserts on a file that is no archive. Folders pass the filter.
    FilterArchiveListing(listing, "/A");
    SortForArchiveCleanup(listing);
    const std::vector<std::string> names = disktest::ListedNames(listing);
    std::vector<std::string> expected = {"._ARCHIVE0000000300-a.txt", "ARCHIVE0000000300-a.txt",
                                         "ARCHIVE0000000200-a.txt", "ARCHIVE0000000100-b.txt"};
    // Counts down because the versions of one file are ordered newest first: with 120 extra
    // entries the times run from 1119 to 1000. They follow b.txt, as z.txt sorts after it, and the
    // folders come last.
    for (int i = padding - 1; i >= 0; --i)
      expected.emplace_back(CStr::FromFormat("ARCHIVE%010d-z.txt", 1000 + i));
    expected.emplace_back("aaa");
    expected.emplace_back("sub");
    EXPECT_EQ(names, expected) << padding;
  }
}

TEST(ArchiveListing, OrderRefusesAFileThatIsNoArchive) {
  DirectoryEntry archived("/A/ARCHIVE1-a", false, 0, 0, 0);
  DirectoryEntry plain("/A/a", false, 0, 0, 0);
  // Calls the comparison directly with one archived and one plain file. The failure it raises is
  // the reason a listing must be filtered before it is sorted.
  EXPECT_EQ(ExpectFailure([&] { SortForArchiveCleanupSmall(&archived, &plain); }).GetCode(), xAssertFailed);
}

// ---- Over the store ------------------------------------------------------------------------------------

int64 g_fakeNow = 0;
// The disk takes its clock as a plain function, so the value lives in a global. It outlasts a
// single test; each test that installs this clock sets the value first.
int64 FakeNow() { return g_fakeNow; }

class VersionArchiveTest : public DiskFixture {
 protected:
  // The archived versions in a folder of the archive, in listing order.
  std::vector<std::string> Archived(const char* folder) { return List(folder); }
};

// The first write creates the file and archives nothing. The three overwrites archive versions 1,
// 2 and 3, and the trim to two then drops version 1.
TEST_F(VersionArchiveTest, ThreeOverwritesWithLimitTwoLeaveTwoVersions) {
  config.archiveConfig.maxArchiveCount.SetValue(2);
  disk->CreateDirectoryW("/docs", 0);
  Write("/docs/a.txt", "version 1");
  Write("/docs/a.txt", "version 2");
  Write("/docs/a.txt", "version 3");
  Write("/docs/a.txt", "version 4");
  EXPECT_EQ(Read("/docs/a.txt"), "version 4");

  const std::vector<std::string> names = Archived("/~VersionArchive/docs");
  ASSERT_EQ(names.size(), 2u);
  // The two newest old versions, each under its own name.
  std::vector<std::string> contents;
  for (const std::string& name : names) contents.push_back(Read(("/~VersionArchive/docs/" + name).c_str()));
  // Sorted so that the check depends on which versions survive, not on the order of the listing.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"version 2", "version 3"}));
  // Also as the store itself sees it, without the caches.
  disk->ClearDirectoryCache();
  disk->ClearFileCache();
  EXPECT_EQ(Archived("/~VersionArchive/docs").size(), 2u);
}

TEST_F(VersionArchiveTest, OverwriteAndCompanionShareTheArchiveTime) {
  g_fakeNow = 1300000000;
  disk->SetTimeSource(FakeNow);
  disk->CreateDirectoryW("/docs", 0);
  Write("/docs/a.txt", "old");
  Write("/docs/._a.txt", "old fork");
  Write("/docs/a.txt", "new");
  // The clock moves on before the companion is overwritten. Its archive name must still carry
  // ...000, which can then only come from the pairing and not from the two writes sharing a
  // second.
  g_fakeNow += 1;
  Write("/docs/._a.txt", "new fork");
  EXPECT_EQ(Archived("/~VersionArchive/docs"),
            (std::vector<std::string>{"._ARCHIVE1300000000-a.txt", "ARCHIVE1300000000-a.txt"}));
  EXPECT_EQ(Read("/~VersionArchive/docs/ARCHIVE1300000000-a.txt"), "old");
  EXPECT_EQ(Read("/~VersionArchive/docs/._ARCHIVE1300000000-a.txt"), "old fork");
}

TEST_F(VersionArchiveTest, DeletesAreArchivedButNotInsideTheArchive) {
  g_fakeNow = 1400000000;
  disk->SetTimeSource(FakeNow);
  Write("/a.txt", "kept");
  disk->Delete("/a.txt", 0, nullptr);
  EXPECT_FALSE(disk->PathExists("/a.txt"));
  EXPECT_EQ(Archived("/~VersionArchive"), std::vector<std::string>{"ARCHIVE1400000000-a.txt"});
  // Deleting inside the archive removes the version for good. Were it archived again, the archive
  // could never be emptied.
  disk->Delete("/~VersionArchive/ARCHIVE1400000000-a.txt", 0, nullptr);
  EXPECT_TRUE(Archived("/~VersionArchive").empty());
}

TEST_F(VersionArchiveTest, SizeLimitAndArchiveFlagDecide) {
  config.archiveConfig.maxArchiveSize.SetValue(1);
  const std::string exactly(1048576, 'e');
  const std::string oneMore(1048577, 'o');
  Write("/exact.bin", exactly);
  Write("/exact.bin", "x");
  Write("/over.bin", oneMore);
  Write("/over.bin", "x");
  EXPECT_EQ(Archived("/~VersionArchive").size(), 1u);
  // 18 is the length of the prefix: "ARCHIVE" (7), the ten digits and the dash. What follows is
  // the original name.
  EXPECT_EQ(Archived("/~VersionArchive")[0].substr(18), "exact.bin");

  // Bit 1 only: backup runs archive, other operations do not.
  config.archiveFlag.SetValue(kArchiveForBackupRuns);
  Write("/run.txt", "1");
  // The third argument is the log ID. With 0 the overwrite belongs to no backup run and leaves the
  // archive unchanged; 12345 below stands for a run, so that write archives the content "2".
  Write("/run.txt", "2", 0);
  EXPECT_EQ(Archived("/~VersionArchive").size(), 1u);
  Write("/run.txt", "3", 12345);
  EXPECT_EQ(Archived("/~VersionArchive").size(), 2u);
}

TEST_F(VersionArchiveTest, CleanupByAgeAndCount) {
  const int64 now = 2000000000;
  struct Version {
    const char* folder;
    const char* name;
    int64 daysOld;
  };
  // The versions are 1 to 300 days old. c.txt is alone in its folder, so that folder shows whether
  // an emptied one is removed.
  const Version kVersions[] = {
      {"/~VersionArchive/docs", "a.txt", 100}, {"/~VersionArchive/docs", "a.txt", 90},
      {"/~VersionArchive/docs", "a.txt", 10},  {"/~VersionArchive/docs", "a.txt", 1},
      {"/~VersionArchive/docs", "b.txt", 200}, {"/~VersionArchive/old", "c.txt", 300},
  };
  struct Case {
    const char* name;
    int days;
    int minCount;
    int maxCount;
    std::vector<std::string> docs;  // what is left in /docs
    bool oldLeft;                   // whether /old is left
  };
  // With 60 days only the versions of 10 and 1 days remain: 2000000000 - 10 * 86400 = 1999136000.
  // A minimum of 1 also keeps the newest version of every file, however old, which saves b.txt and
  // c.txt but not the older a.txt versions. In the third case 1000 days spare everything by age,
  // and the maximum of 1 trims a.txt to its newest. With 0 days even the one-day-old version goes.
  const Case kCases[] = {
      {"60 days", 60, 0, 0, {"ARCHIVE1999136000-a.txt", "ARCHIVE1999913600-a.txt"}, false},
      {"60 days, newest kept", 60, 1, 0,
       {"ARCHIVE1982720000-b.txt", "ARCHIVE1999136000-a.txt", "ARCHIVE1999913600-a.txt"}, true},
      {"count 1", 1000, 0, 1, {"ARCHIVE1982720000-b.txt", "ARCHIVE1999913600-a.txt"}, true},
      {"0 days", 0, 0, 0, {}, false},
  };
  g_fakeNow = now;
  disk->SetTimeSource(FakeNow);
  for (const Case& c : kCases) {
    // Both counts are set in every round, zeros included, because config is shared by all cases of
    // this test.
    config.archiveCleanupConfig.minArchiveCount.SetValue(c.minCount);
    config.archiveConfig.maxArchiveCount.SetValue(c.maxCount);
    for (const Version& v : kVersions) {
      disk->CreateDirectoryRecursive(v.folder, 0);
      // The cast is needed because %d takes an int while the difference is an int64. The values
      // stay below 2147483647, so nothing is cut off.
      const CStr path = CStr::FromFormat("%s/ARCHIVE%010d-%s", v.folder, static_cast<int>(now - v.daysOld * kDay), v.name);
      Write(path, "v");
    }
    Write("/~VersionArchive/notes.txt", "not an archive");

    disk->CleanupArchive(c.days);
    EXPECT_EQ(Archived("/~VersionArchive/docs"), c.docs) << c.name;
    EXPECT_EQ(disk->PathExists("/~VersionArchive/old"), c.oldLeft) << c.name;
    // A file that is no archive is left alone.
    EXPECT_TRUE(disk->PathExists("/~VersionArchive/notes.txt")) << c.name;
    EXPECT_EQ(disk->GetLastArchiveCleanupTime(), now) << c.name;
    // Removes the whole tree, notes.txt included, so the next case starts with exactly the
    // versions it writes.
    disk->Delete("/~VersionArchive", 0, nullptr);
    // Without this reset the stamp of the previous case would satisfy the check above even if the
    // next clean-up wrote none.
    disk->SetLastArchiveCleanupTime(0);
  }
}

TEST_F(VersionArchiveTest, CleanupOfNegativeDaysDoesNothingAndMinusOneUsesTheSetting) {
  g_fakeNow = 2000000000;
  disk->SetTimeSource(FakeNow);
  disk->CreateDirectoryRecursive("/~VersionArchive/d", 0);
  Write(CStr::FromFormat("/~VersionArchive/d/ARCHIVE%010d-x", static_cast<int>(g_fakeNow - 30 * kDay)), "v");
  const int before = disk->Storage().Total();
  disk->CleanupArchive(-2);
  // The store's total must not move and the stamp must stay 0: a value such as -2 ends the call
  // before it does any work.
  EXPECT_EQ(disk->Storage().Total(), before);
  EXPECT_EQ(disk->GetLastArchiveCleanupTime(), 0);

  // The version is 30 days old. With a setting of 40 days the call with -1 keeps it; with 20 days
  // it goes, and its emptied folder with it.
  config.archiveCleanupConfig.archiveDuration.SetValue(40);
  disk->CleanupArchive(-1);
  EXPECT_EQ(Archived("/~VersionArchive/d").size(), 1u);
  config.archiveCleanupConfig.archiveDuration.SetValue(20);
  disk->CleanupArchive(-1);
  EXPECT_FALSE(disk->PathExists("/~VersionArchive/d"));
}

TEST_F(VersionArchiveTest, CancelledCleanupStopsAndKeepsTheOldTimeStamp) {
  g_fakeNow = 2000000000;
  disk->SetTimeSource(FakeNow);
  disk->CreateDirectoryRecursive("/~VersionArchive/d", 0);
  // Four versions aged 100 to 103 days, each with its own time and so its own name. All are due
  // under a limit of 0 days, so any that remain were spared by the cancellation.
  for (int i = 0; i < 4; ++i)
    Write(CStr::FromFormat("/~VersionArchive/d/ARCHIVE%010d-x", static_cast<int>(g_fakeNow - (100 + i) * kDay)), "v");
  // A recognisable value, neither 0 nor the fake clock, to show that an aborted clean-up leaves
  // the stamp untouched.
  disk->SetLastArchiveCleanupTime(123);

  // The first delete cancels every running operation, the clean-up among them.
  disk->Storage().onDelete = [this](const char*) { disk->CancelActiveOperation(-1); };
  OVException e = ExpectFailure([&] { disk->CleanupArchive(0); });
  // Taken out again so that later deletes do not cancel operations too.
  disk->Storage().onDelete = nullptr;
  EXPECT_EQ(e.GetCode(), xOperationAborted);
  // The delete that triggered the cancellation still goes through, and the clean-up stops before
  // the next one: 4 - 1 = 3.
  EXPECT_EQ(Archived("/~VersionArchive/d").size(), 3u);
  EXPECT_EQ(disk->GetLastArchiveCleanupTime(), 123);
  // The clean-up must sign off as an active operation even when it is left through an exception.
  EXPECT_FALSE(disk->IsActive());
}

TEST_F(VersionArchiveTest, CleanupTimeStampRoundTrips) {
  EXPECT_EQ(disk->GetLastArchiveCleanupTime(), 0);
  // Also beyond 2038.
  for (int64 t : {int64(1300000000), int64(4102444800)}) {
    // 4102444800 is larger than 2147483647, so the stamp would not survive being stored or parsed
    // as a signed 32-bit number.
    disk->SetLastArchiveCleanupTime(t);
    EXPECT_EQ(disk->GetLastArchiveCleanupTime(), t);
  }
}

}  // namespace
