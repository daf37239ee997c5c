// The restore dialogs' rules apart from any window: the remote chooser's
// paths on a Windows and a Linux service and the new folder names it
// refuses; the restore option bits the two boxes give; the file list's rows
// and order, the totals line, the selection after a removal and the entries
// the service's restore list would refuse; the backup preview's rows and
// summary and the cleanup's counts; the network-drive restore's original
// locations and time boxes; the vault labels of the restore source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"

#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "monitor/dialogs/BackupPreviewRows.h"
#include "monitor/dialogs/OVMBackupCleanupDialog.h"
#include "monitor/dialogs/RestoreFileRows.h"
#include "monitor/dialogs/RestoreFolderWalk.h"
#include "monitor/dialogs/RestoreLocations.h"
#include "monitor/dialogs/RestoreOptionsDialog.h"
#include "monitor/dialogs/RestoreSourceDialog.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/port/SystemTime.h"

namespace {

TEST(RemoteFolderPath, IsBuiltFromThePartsInTheServicesStyle) {
  struct Case {
    std::vector<const char*> parts;
    int platform;
    const char* path;
  };
  const Case kCases[] = {
      {{}, 2, "/"},
      {{"home", "me"}, 2, "/home/me"},
      {{}, 0, ""},  // the Windows service lists its drives here
      {{"C:"}, 0, "C:"},
      {{"C:", "Users"}, 0, "C:\\Users"},
      {{"C:", "Users", "Documents"}, 0, "C:\\Users\\Documents"},
      {{"Volumes", "Data"}, 1, "/Volumes/Data"},
  };
  for (const Case& c : kCases) {
    TamberStringArray parts(50, 25);
    for (const char* part : c.parts) parts.Add(part);
    EXPECT_STREQ(BuildRemoteFolderPath(parts, c.platform), c.path) << "platform " << c.platform << " path " << c.path;
  }
}

TEST(RemoteFolderPath, NewFolderNamesThatLeaveTheCurrentFolderAreRefused) {
  struct Case {
    const char* name;
    bool acceptable;
  };
  const Case kCases[] = {
      {"New", true},       {"My Files", true}, {"..x", true},   {".hidden", true}, {"a\\b", true},
      {"x/y", false},      {"/abs", false},    {"end/", false}, {".", false},      {"..", false},
      {nullptr, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsAcceptableNewFolderName(c.name), c.acceptable) << (c.name != nullptr ? c.name : "(null)");
  }
}

// "This local folder:" takes only folders that name one place whatever
// folder the program runs in.
TEST(RestoreLocalFolder, OnlyAbsoluteFoldersOfTheServicesPlatformAreTaken) {
  struct Case {
    const char* folder;
    int platform;
    bool absolute;
  };
  const Case kCases[] = {
      {"/home/ann/Restored", 2, true},
      {"/", 2, true},
      {"docs/Photos", 2, false},
      {"./Photos", 2, false},
      {"~/Photos", 2, false},
      {"", 2, false},
      {"C:\\Restored", 2, false},
      {"C:\\Restored", 0, true},
      {"d:/Restored", 0, true},
      {"\\\\server\\share\\Restored", 0, true},
      {"C:Restored", 0, false},
      {"Restored", 0, false},
      {"\\Restored", 0, false},
      {"\\\\\\server", 0, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsAbsoluteLocalFolder(c.folder, c.platform), c.absolute) << c.folder << " on platform " << c.platform;
  }
  EXPECT_EQ(RelativeFolderRefusal("docs/Photos", 2), "docs/Photos: Path must be absolute and begin with /");
  EXPECT_EQ(RelativeFolderRefusal("Restored", 0), "Restored: Path must be absolute");
}

TEST(RestoreOptions, TheBoxesSetAndClearTheirBitsOnly) {
  struct Case {
    int options;
    bool missingOnly;
    bool restoreAttributes;
    int result;
  };
  const Case kCases[] = {
      {0, false, true, 0},             // unchanged defaults
      {0, false, false, 0x1},          // attributes not restored
      {0, true, false, 0x5},           // and only missing files
      {0x5, false, true, 0},           // both undone
      {0x10, true, true, 0x14},        // other bits pass through
      {0x15, false, false, 0x11},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ApplyRestoreOptionBoxes(c.options, c.missingOnly, c.restoreAttributes), c.result)
        << "options " << c.options << " missing " << c.missingOnly << " attributes " << c.restoreAttributes;
  }
}

TEST(RestoreFileRows, ArchivedVersionsShowTheirNameAndArchivingTime) {
  struct Case {
    const char* path;
    int64 birth;  // the "btime" attribute, 0 for none
    int64 modified;
    const char* name;
    int category;
    int64 time;
    int64 deleted;
  };
  const Case kCases[] = {
      {"/docs/ARCHIVE1300000000-report.doc", 1290000000, 1299999999, "report.doc", 9, 1290000000, 1300000000},
      {"/docs/ARCHIVE1300000000-report.doc", 0, 1299999999, "report.doc", 9, 0, 1300000000},
      {"/docs/notes.xyz", 0, 1234, "notes.xyz", 0, 1234, 0},
      {"/docs/ARCHIVEx-report.doc", 0, 77, "ARCHIVEx-report.doc", 9, 77, 0},  // no digits: a plain name
      {"/docs/photo.JPG", 0, 5, "photo.JPG", 4, 5, 0},
      {"/docs/ARCHIVE5-", 0, 5, "", 0, 0, 5},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<DirectoryEntry> entry(new DirectoryEntry(c.path, false, 2048, c.modified, 0));
    if (c.birth > 0) entry->SetCreationTime(c.birth);
    int category = -1;
    const RestoreFileListData row = MakeRestoreFileRow(c.path, *entry, true, &category);
    EXPECT_STREQ(row.name, c.name) << c.path;
    EXPECT_STREQ(row.path, c.path);
    EXPECT_EQ(category, c.category) << c.path;
    EXPECT_EQ(row.time, c.time) << c.path;
    EXPECT_EQ(row.deleted, c.deleted) << c.path;
    EXPECT_EQ(row.size, 2048);
    EXPECT_TRUE(row.hasResourceFork);
  }
}

TEST(RestoreFileRows, HeaderClicksSortByTheColumnThenByThePreviousOne) {
  const std::vector<RestoreFileListData> rows = {
      {"b", "/b", false, 2048, 30, 0}, {"A", "/A", false, 10, 20, 0}, {"a", "/a", false, 3000, 10, 0},
      {"c", "/c", false, 10, 40, 0}};
  struct Case {
    std::vector<int> clicks;
    std::vector<const char*> order;  // paths
  };
  const Case kCases[] = {
      {{1}, {"/A", "/c", "/b", "/a"}},          // size up, equal sizes by name
      {{1, 1}, {"/a", "/b", "/A", "/c"}},       // size down; equal sizes stay as listed
      {{1, 1, 0}, {"/A", "/a", "/b", "/c"}},    // name up, equal names by size up
      {{2}, {"/a", "/A", "/b", "/c"}},          // the third column's time
      {{0}, {"/c", "/b", "/A", "/a"}},          // the list starts by name: a first click turns it round
  };
  for (const Case& c : kCases) {
    RestoreFileSort sort;
    for (int column : c.clicks) sort.Click(column);
    std::vector<RestoreFileListData> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const RestoreFileListData& a, const RestoreFileListData& b) { return sort.Compare(a, b) < 0; });
    std::vector<std::string> paths;
    for (const RestoreFileListData& row : sorted) paths.push_back(static_cast<const char*>(row.path));
    EXPECT_EQ(paths, std::vector<std::string>(c.order.begin(), c.order.end()))
        << "clicks " << testing::PrintToString(c.clicks);
  }
}

TEST(RestoreFileRows, TotalsLineAndSelectionAfterRemoval) {
  struct Totals {
    int files;
    int entries;
    int64 size;
    const char* line;
  };
  const Totals kTotals[] = {
      {0, 0, 0, "Total files to restore: 0"},
      {1, 1, 2048, "Total files to restore: 1 (2 KB)"},
      {120, 120, 5 * 1048576 + 1, "Total files to restore: 120 (5 MB)"},
  };
  for (const Totals& t : kTotals) EXPECT_STREQ(FormatRestoreTotals(t.files, t.entries, t.size), t.line);

  struct Removal {
    long rows;
    std::vector<long> selected;
    long select;
  };
  const Removal kRemovals[] = {
      {5, {}, 0},         // nothing selected: the first row
      {5, {1, 3}, 1},     // the row that was third
      {5, {0}, 0},        // the first removed: the first again
      {5, {4}, 3},        // the last removed: the new last
      {5, {2, 3, 4}, 1},
      {1, {0}, -1},       // nothing left
      {0, {}, -1},
  };
  for (const Removal& r : kRemovals) {
    EXPECT_EQ(RowToSelectAfterRemoval(r.rows, r.selected), r.select)
        << r.rows << " rows, removed " << testing::PrintToString(r.selected);
  }
}

TEST(RestoreFileRows, EntriesTheServiceWouldRefuseAreLeftOut) {
  struct Case {
    const char* remote;
    const char* local;
    bool isDir;
    bool accepted;
  };
  const Case kCases[] = {
      {"/docs/a.txt", "/home/me/restore/a.txt", false, true},
      {"/docs/..", "/home/me/restore/..", false, false},
      {"/docs/.", "/home/me/restore/.", false, false},
      {"/docs/", "/home/me/restore/", false, false},
      {"/docs/a.txt", "relative/a.txt", false, false},
      {"/docs/a.txt", "/home/../etc/a.txt", false, false},
      {"/docs/..", "/home/me/restore/ok.txt", false, false},  // a source name the service reads as a climb
      {"/docs", "/home/me/restore/docs", true, true},
      {"/docs", "/home/me/../docs", true, false},
      {"C:\\Data\\x.txt", "/home/me/x.txt", false, true},   // a vault of a Windows computer
  };
  RestoreFileList list;
  int64 acceptedSize = 0;
  int accepted = 0;
  for (const Case& c : kCases) {
    EXPECT_EQ(AddAcceptedRestoreFile(list, c.remote, c.local, c.isDir, false, 0, true, 100, 7), c.accepted)
        << c.remote << " -> " << c.local;
    if (c.accepted) {
      acceptedSize += 100;
      ++accepted;
    }
  }
  EXPECT_EQ(list.GetCount(), accepted);
  EXPECT_EQ(list.totalSize, acceptedSize);
  for (RestoreFileInfo* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry)) {
    EXPECT_TRUE(IsAcceptedRestoreEntry(*entry));
  }
  EXPECT_STREQ(DescribeRefusedRestoreNames({"/docs/..", "/docs/."}),
               "These items have names that cannot be restored and were not added:\n/docs/..\n/docs/.");
  EXPECT_STREQ(DescribeRefusedRestoreNames({}), "");
}

TEST(RestoreFolderWalk, LocalPathsLeaveTheArchiveFolderOut) {
  struct Case {
    const char* local;
    const char* folder;
    const char* file;
    char separator;
    const char* path;
  };
  const Case kCases[] = {
      {"/r/docs", "/docs", "/docs/a/b.txt", '/', "/r/docs/a/b.txt"},
      {"/r/docs", "/docs", "/~VersionArchive/docs/ARCHIVE1262304000-report.doc", '/', "/r/docs/report.doc"},
      {"/r/docs", "/~VersionArchive/docs", "/~VersionArchive/docs/sub/ARCHIVE1-a.txt", '/', "/r/docs/sub/a.txt"},
      {"/r/docs", "/~VersionArchive/docs", "/docs/x.txt", '/', "/r/docs/x.txt"},
      {"C:\\R\\docs", "/docs", "/docs/a/b.txt", '\\', "C:\\R\\docs\\a\\b.txt"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(LocalPathForRestoredFile(c.local, c.folder, c.file, "/~VersionArchive", c.separator), c.path)
        << c.file;
  }
}

// The service's listings as a script: folders by path, and a folder whose
// listing fails.
struct ScriptedListings {
  struct File {
    std::string path;
    bool isDir;
    int64 size;
  };
  std::map<std::string, std::vector<File>> folders;
  std::string failing;
  std::vector<std::string> asked;

  std::unique_ptr<DirectoryList> List(const char* path) {
    asked.push_back(path);
    if (failing == path) {
      throw OVException(xFileNotFound, __FILE__, __LINE__, "GetDirectoryListing", "xFileNotFound");
    }
    auto listing = std::make_unique<DirectoryList>();
    for (const File& f : folders[path]) listing->AddEntry(f.path.c_str(), f.isDir, f.size, 1000, 0);
    return listing;
  }
};

ScriptedListings HundredTwentyFiles() {
  ScriptedListings script;
  for (int i = 0; i < 70; ++i) script.folders["/docs"].push_back({"/docs/f" + std::to_string(i) + ".txt", false, 10});
  // Listed when met, after the folder's first 70 files.
  script.folders["/docs"].push_back({"/docs/sub", true, 0});
  for (int i = 0; i < 50; ++i) {
    script.folders["/docs/sub"].push_back({"/docs/sub/g" + std::to_string(i) + ".txt", false, 100});
  }
  return script;
}

TEST(RestoreFolderWalk, PulsesCancelsAndFailsOnTheScript) {
  struct Case {
    const char* name;
    int cancelAt;  // the file count whose pulse answers Cancel, 0 for none
    const char* failing;
    bool added;
    bool throws;
    int pulses;
    int files;      // entries of the tag afterwards
  };
  const Case kCases[] = {
      {"whole folder", 0, "", true, false, 3, 120},
      {"cancelled at 50", 50, "", false, false, 2, 0},
      {"cancelled at 100", 100, "", false, false, 3, 0},
      {"sub folder listing fails", 0, "/docs/sub", false, true, 2, 70},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedListings script = HundredTwentyFiles();
    script.failing = c.failing;
    RestoreFileList files;
    files.AddFile("/other.txt", "/home/me/other.txt", false, false, 0, true, 5, nullptr, 0, 1);
    std::vector<std::string> pulses;
    RestoreFolderWalk walk;
    walk.list = [&](const char* path) { return script.List(path); };
    walk.pulse = [&](const char* text) {
      pulses.push_back(text);
      return c.cancelAt == 0 || std::string(text).rfind(std::to_string(c.cancelAt) + " files", 0) != 0;
    };
    int count = 0;
    int64 size = 0;
    bool added = false;
    bool threw = false;
    try {
      added = walk.Add(files, "/home/me/restore/docs/", "/docs", 2, count, size);
    } catch (const OVException& e) {
      threw = true;
      EXPECT_EQ(e.GetCode(), xFileNotFound);
    }
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(threw, c.throws);
    ASSERT_EQ(static_cast<int>(pulses.size()), c.pulses) << testing::PrintToString(pulses);
    EXPECT_EQ(pulses[0], "Getting directory list...");
    if (c.pulses > 1) {
      EXPECT_EQ(pulses[1], "50 files: /docs/f49.txt...");
    }
    int tagged = 0;
    int64 taggedSize = 0;
    for (RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = files.GetNext(entry)) {
      if (entry->tag != 2) continue;
      ++tagged;
      taggedSize += entry->fileSize;
    }
    EXPECT_EQ(tagged, c.files);
    EXPECT_EQ(files.totalSize, 5 + taggedSize);
    if (c.added) {
      EXPECT_EQ(count, 120);
      EXPECT_EQ(size, 70 * 10 + 50 * 100);
      EXPECT_EQ(script.asked, (std::vector<std::string>{"/docs", "/docs/sub"}));
      bool found = false;
      for (RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = files.GetNext(entry)) {
        if (std::string(entry->remoteFileName) == "g7.txt") {
          found = true;
          EXPECT_STREQ(entry->localPath, "/home/me/restore/docs/sub/");
          EXPECT_STREQ(entry->localFileName, "g7.txt");
          EXPECT_STREQ(entry->remotePath, "/docs/sub/");
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

// The dialog's progress: the first report and then one per interval are
// shown; the dropped ones go on; a Cancel answered by a shown one stops the
// walk.
TEST(RestoreFolderWalk, ProgressIsShownOncePerIntervalAndCancelStillStops) {
  using std::chrono::milliseconds;
  struct Report {
    int at;  // milliseconds after the first
    const char* text;
    bool shown;
  };
  const Report kReports[] = {
      {0, "Getting directory list...", true}, {1, "50 files: a", false},  {99, "100 files: b", false},
      {100, "150 files: c", true},            {150, "200 files: d", false}, {260, "250 files: e", true},
      {261, "300 files: f", false},
  };
  std::vector<std::string> shown;
  bool cancelAtNextShow = false;
  ThrottledPulse pulse(
      [&](const char* text) {
        shown.push_back(text);
        return !cancelAtNextShow;
      },
      milliseconds(100));
  const ThrottledPulse::Clock::time_point start{};
  std::vector<std::string> expected;
  for (const Report& r : kReports) {
    EXPECT_TRUE(pulse.Pulse(r.text, start + milliseconds(r.at))) << r.text;
    if (r.shown) expected.push_back(r.text);
  }
  EXPECT_EQ(shown, expected);
  // Cancel pressed: dropped reports go on, the next shown one stops.
  cancelAtNextShow = true;
  EXPECT_TRUE(pulse.Pulse("350 files: g", start + milliseconds(300)));
  EXPECT_FALSE(pulse.Pulse("400 files: h", start + milliseconds(360)));
  EXPECT_EQ(shown.back(), "400 files: h");

  // In a walk: the scripted 120 files, reported within one interval, show
  // the first report only and are all added.
  ScriptedListings script = HundredTwentyFiles();
  RestoreFileList files;
  std::vector<std::string> texts;
  RestoreFolderWalk walk;
  walk.list = [&](const char* path) { return script.List(path); };
  ThrottledPulse once(
      [&](const char* text) {
        texts.push_back(text);
        return true;
      },
      std::chrono::hours(1));
  walk.pulse = [&](const char* text) { return once.Pulse(text, start); };
  int count = 0;
  int64 size = 0;
  EXPECT_TRUE(walk.Add(files, "/home/me/restore/docs", "/docs", 3, count, size));
  EXPECT_EQ(count, 120);
  EXPECT_EQ(texts, std::vector<std::string>{"Getting directory list..."});
}

TEST(RestoreFolderWalk, AnArchivedVersionComesBackUnderItsNameAndRefusedNamesAreKept) {
  ScriptedListings script;
  script.folders["/docs"] = {{"/~VersionArchive/docs/ARCHIVE1262304000-report.doc", false, 300},
                             {"/docs/..", false, 1},
                             {"/docs/plain.txt", false, 2}};
  RestoreFileList files;
  RestoreFolderWalk walk;
  walk.list = [&](const char* path) { return script.List(path); };
  walk.pulse = [](const char*) { return true; };
  int count = 0;
  int64 size = 0;
  ASSERT_TRUE(walk.Add(files, "/restore", "/docs", 4, count, size));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 302);
  EXPECT_EQ(walk.refused, std::vector<std::string>{"/docs/.."});
  RestoreFileInfo* first = files.GetFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->localPath, "/restore/");
  EXPECT_STREQ(first->localFileName, "report.doc");
  EXPECT_STREQ(first->remoteFileName, "ARCHIVE1262304000-report.doc");
  EXPECT_EQ(first->lastModified, 1000);
}

// The root's walk leaves the version archive out, as the tree does: its
// old versions and deleted files are not the disk as it is, and a folder of
// that name below the root is an ordinary folder.
TEST(RestoreFolderWalk, TheRootsWalkLeavesTheVersionArchiveOut) {
  ScriptedListings script;
  script.folders[""] = {{"/~VersionArchive", true, 0}, {"/docs", true, 0}, {"/top.txt", false, 5}};
  script.folders["/~VersionArchive"] = {{"/~VersionArchive/docs", true, 0}};
  script.folders["/~VersionArchive/docs"] = {{"/~VersionArchive/docs/ARCHIVE1262304000-a.txt", false, 7}};
  script.folders["/docs"] = {{"/docs/a.txt", false, 3}, {"/docs/~VersionArchive", true, 0}};
  script.folders["/docs/~VersionArchive"] = {{"/docs/~VersionArchive/b.txt", false, 4}};
  script.failing = "(none)";  // the root's own path is the empty one
  RestoreFileList files;
  RestoreFolderWalk walk;
  walk.list = [&](const char* path) { return script.List(path); };
  walk.pulse = [](const char*) { return true; };
  int count = 0;
  int64 size = 0;
  ASSERT_TRUE(walk.Add(files, "/restore", "", 1, count, size));
  EXPECT_EQ(script.asked, (std::vector<std::string>{"", "/docs", "/docs/~VersionArchive"}));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 12);
  std::vector<std::string> restored;
  for (RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = files.GetNext(entry)) {
    restored.push_back(std::string(static_cast<const char*>(entry->localPath)) +
                       static_cast<const char*>(entry->localFileName));
  }
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"/restore/docs/a.txt", "/restore/docs/~VersionArchive/b.txt",
                                                "/restore/top.txt"}));
}

// ---- The walk with listings under way ahead of it ----

// Listings read from a fixed script on any thread: each listing waits a
// little, the later of two folders less, so that listings started together
// come back out of order; the walk's use of them is noted (under way at
// once, at most; still under way after the walk).
class ConcurrentListings {
 public:
  explicit ConcurrentListings(ScriptedListings script) : script_(std::move(script)) {}

  std::unique_ptr<DirectoryList> List(const char* path) {
    const int now = ++underWay_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{underWay_};
    const auto found = script_.folders.find(path);
    const int order = found == script_.folders.end() ? 0 : static_cast<int>(found->second.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + (7 - order % 7)));
    if (script_.failing == path) {
      throw OVException(xFileNotFound, __FILE__, __LINE__, "GetDirectoryListing", "xFileNotFound");
    }
    auto listing = std::make_unique<DirectoryList>();
    if (found == script_.folders.end()) return listing;
    for (const ScriptedListings::File& f : found->second) listing->AddEntry(f.path.c_str(), f.isDir, f.size, 1000, 0);
    return listing;
  }

  int UnderWay() const { return underWay_.load(); }
  int Most() const { return most_.load(); }

 private:
  const ScriptedListings script_;
  std::atomic<int> underWay_{0};
  std::atomic<int> most_{0};
};

// A tree of several levels, folders met between files and after them, and
// the version archive at the top.
ScriptedListings WideTree() {
  ScriptedListings script;
  auto files = [&](const std::string& folder, int count, int64 size) {
    std::vector<ScriptedListings::File>& entries = script.folders[folder];
    for (int i = 0; i < count; ++i) {
      entries.push_back({folder + "/n" + std::to_string(entries.size()) + ".txt", false, size + i});
    }
  };
  auto folder = [&](const std::string& parent, const std::string& name) {
    script.folders[parent].push_back({parent + "/" + name, true, 0});
    return parent + "/" + name;
  };
  files("/top", 30, 1);
  for (int i = 0; i < 9; ++i) {
    const std::string child = folder("/top", "c" + std::to_string(i));
    files(child, 20 + i * 7, 100 * (i + 1));
    if (i % 3 == 0) {
      const std::string grandchild = folder(child, "deep");
      files(grandchild, 40, 7);
      files(folder(grandchild, "deeper"), 5, 3);
    }
    files(child, 3, 1);
    files("/top", 4, 2);
  }
  folder("/top", "~VersionArchive");
  files("/top/~VersionArchive", 10, 1);
  script.folders["/top"].push_back({"/top/..", false, 1});
  return script;
}

// What a walk leaves behind, to compare one walk with another.
struct WalkOutcome {
  bool added = false;
  int code = 0;  // the failure's code, 0 when none was thrown
  std::vector<std::string> entries;
  std::vector<std::string> pulses;
  std::vector<std::string> refused;
  int count = 0;
  int64 size = 0;

  bool operator==(const WalkOutcome& o) const {
    return added == o.added && code == o.code && entries == o.entries && pulses == o.pulses && refused == o.refused &&
           count == o.count && size == o.size;
  }
};

void PrintTo(const WalkOutcome& o, std::ostream* out) {
  *out << "added " << o.added << ", code " << o.code << ", " << o.entries.size() << " entries, " << o.pulses.size()
       << " pulses, " << o.count << " files, " << o.size << " bytes";
}

WalkOutcome Walk(const std::function<std::unique_ptr<DirectoryList>(const char*)>& list, int ahead, int cancelAt,
                 const char* folder) {
  WalkOutcome outcome;
  RestoreFileList files;
  files.AddFile("/other.txt", "/home/me/other.txt", false, false, 0, true, 5, nullptr, 0, 1);
  RestoreFolderWalk walk;
  walk.list = list;
  walk.listingsAhead = ahead;
  walk.pulse = [&](const char* text) {
    outcome.pulses.push_back(text);
    return cancelAt == 0 || std::string(text).rfind(std::to_string(cancelAt) + " files", 0) != 0;
  };
  try {
    outcome.added = walk.Add(files, "/home/me/restore", folder, 2, outcome.count, outcome.size);
  } catch (const OVException& e) {
    outcome.code = e.GetCode();
  }
  for (RestoreFileInfo* e = files.GetFirst(); e != nullptr; e = files.GetNext(e)) {
    outcome.entries.push_back(std::to_string(e->tag) + " " + static_cast<const char*>(e->remotePath) +
                              static_cast<const char*>(e->remoteFileName) + " -> " +
                              static_cast<const char*>(e->localPath) + static_cast<const char*>(e->localFileName) +
                              " " + std::to_string(e->fileSize));
  }
  outcome.refused = walk.refused;
  return outcome;
}

// Listings fetched ahead, several at once and back out of order, leave the
// walk as it is one folder at a time: the same entries in the same order,
// the same progress, a Cancel that leaves nothing, and a failed listing
// thrown where the walk meets its folder, with what was added before it.
// No listing is still under way when the walk has returned.
TEST(RestoreFolderWalk, ListingsAheadLeaveEntriesOrderCancelAndFailuresAsTheyWere) {
  struct Case {
    const char* name;
    ScriptedListings (*script)();
    const char* folder;
    const char* failing;
    int cancelAt;
  };
  const Case kCases[] = {
      {"120 files", HundredTwentyFiles, "/docs", "", 0},
      {"120 files, cancelled at 100", HundredTwentyFiles, "/docs", "", 100},
      {"120 files, sub folder fails", HundredTwentyFiles, "/docs", "/docs/sub", 0},
      {"wide tree", WideTree, "/top", "", 0},
      {"wide tree, cancelled at 50", WideTree, "/top", "", 50},
      {"wide tree, cancelled at 400", WideTree, "/top", "", 400},
      {"wide tree, a folder met between files fails", WideTree, "/top", "/top/c4", 0},
      {"wide tree, a deep folder fails", WideTree, "/top", "/top/c6/deep", 0},
      {"wide tree, the last folder met fails", WideTree, "/top", "/top/c8", 0},
      {"wide tree, the folder itself fails", WideTree, "/top", "/top", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedListings script = c.script();
    script.failing = c.failing;
    ScriptedListings oneByOne = script;
    const WalkOutcome expected = Walk([&](const char* path) { return oneByOne.List(path); }, 1, c.cancelAt, c.folder);
    EXPECT_EQ(expected.added, c.cancelAt == 0 && c.failing[0] == 0);
    EXPECT_EQ(expected.code, c.failing[0] == 0 ? 0 : xFileNotFound);
    for (int ahead : {2, 4}) {
      SCOPED_TRACE("ahead " + std::to_string(ahead));
      ConcurrentListings listings(script);
      const WalkOutcome outcome = Walk([&](const char* path) { return listings.List(path); }, ahead, c.cancelAt,
                                       c.folder);
      EXPECT_EQ(listings.UnderWay(), 0) << "a listing outlived the walk";
      EXPECT_LE(listings.Most(), ahead);
      EXPECT_EQ(outcome, expected);
      EXPECT_EQ(outcome.entries, expected.entries);
      EXPECT_EQ(outcome.pulses, expected.pulses);
    }
  }
}

// The folders of a listing are under way together: each of two folders'
// listings answers only once the other has been asked for (a walk that
// listed one folder at a time would wait for ever; a minute ends the wait
// and the test fails).
TEST(RestoreFolderWalk, TheFoldersOfAListingAreListedTogether) {
  std::mutex lock;
  std::condition_variable asked;
  std::set<std::string> started;
  bool met = true;
  auto list = [&](const char* path) {
    auto listing = std::make_unique<DirectoryList>();
    const std::string at = path;
    if (at == "/w") {
      listing->AddEntry("/w/a", true, 0, 1000, 0);
      listing->AddEntry("/w/b", true, 0, 1000, 0);
      return listing;
    }
    std::unique_lock<std::mutex> hold(lock);
    started.insert(at);
    asked.notify_all();
    if (!asked.wait_for(hold, std::chrono::minutes(1), [&] { return started.size() == 2; })) met = false;
    listing->AddEntry((at + "/f.txt").c_str(), false, 1, 1000, 0);
    return listing;
  };
  RestoreFileList files;
  RestoreFolderWalk walk;
  walk.list = list;
  walk.listingsAhead = 4;
  walk.pulse = [](const char*) { return true; };
  int count = 0;
  int64 size = 0;
  ASSERT_TRUE(walk.Add(files, "/restore", "/w", 1, count, size));
  EXPECT_TRUE(met) << "the second folder was asked for only after the first was answered";
  EXPECT_EQ(count, 2);
}

TEST(BackupCleanup, CountsAndPreviewLinesOfTheDeletedFiles) {
  struct Case {
    std::vector<std::pair<const char*, bool>> entries;
    const char* text;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {{{"/b/a.txt", false}, {"/b/old", true}, {"/b/c.txt", false}, {"/b/d.txt", false}},
       "3 files and 1 directories were found that are no longer present locally.",
       {"/b/a.txt", "/b/old (directory)", "/b/c.txt", "/b/d.txt"}},
      {{}, "0 files and 0 directories were found that are no longer present locally.", {}},
  };
  for (const Case& c : kCases) {
    DeletedFileList list(5, 6);
    for (const auto& [path, isDir] : c.entries) list.AddFile(path, isDir);
    EXPECT_STREQ(DescribeCleanupCandidates(list), c.text);
    EXPECT_EQ(CleanupPreviewLines(list), c.lines);
  }
}

struct PreviewFile {
  const char* folder;
  const char* name;
  int64 size;
  int status;
};

void Fill(BackupThreadSearchData& found, const std::vector<PreviewFile>& files) {
  for (const PreviewFile& f : files) {
    ASSERT_TRUE(found.AddFile(f.folder, f.folder, f.name, f.size, 0, 1000, f.status, 0, false, false));
  }
}

std::vector<std::string> ColumnOf(const BackupPreviewRows& rows, int column) {
  std::vector<std::string> texts;
  for (int i = 0; i < rows.Count(); ++i) texts.push_back(rows.Text(i, column));
  return texts;
}

TEST(BackupPreview, SummaryRowsAndColours) {
  struct Case {
    const char* name;
    std::vector<PreviewFile> files;
    std::vector<const char*> deleted;
    const char* summary;
    int unchanged;
    std::vector<std::string> status;  // rows in the first order (remote path)
  };
  const int64 mib = 1048576;
  const Case kCases[] = {
      {"three deleted", {}, {"/b/x.txt", "/b/y.txt", "/b/z.txt"}, "3 deleted, 0 new, 0 updated, 0 bytes total.", 0,
       {"Deleted", "Deleted", "Deleted"}},
      {"new and updated",
       {{"/h/a", "n1.bin", mib, 2}, {"/h/a", "n2.bin", mib, 2}, {"/h/a", "u.txt", 1024, 3}},
       {},
       "0 deleted, 2 new, 1 updated, 2 MB total.",
       0,
       {"New", "New", "Updated"}},
      {"status 0 and unchanged",
       {{"/h/a", "skip.txt", 999, 0}, {"/h/a", "same.txt", 50, 4}, {"/h/a", "odd.txt", 7, 1}},
       {},
       "0 deleted, 0 new, 0 updated, 0 bytes total.",
       1,
       {"Unknown", "Unchanged"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> cancel{0};
    BackupThreadSearchData found(&cancel);
    Fill(found, c.files);
    DeletedFileList deleted(1, 2);
    for (const char* path : c.deleted) deleted.AddFile(path, false);
    const PreviewSummary summary = SummarisePreview(found, deleted);
    EXPECT_STREQ(FormatPreviewSummary(summary), c.summary);
    EXPECT_EQ(summary.unchanged, c.unchanged);
    BackupPreviewRows rows;
    rows.SetPreviewData(found, deleted);
    EXPECT_EQ(ColumnOf(rows, 2), c.status);
    for (int i = 0; i < rows.Count(); ++i) {
      const std::string status = rows.Text(i, 2);
      const PreviewColour colour = rows.Colour(i);
      if (status == "Deleted") {
        EXPECT_EQ(colour, (PreviewColour{255, 0, 0}));
        EXPECT_EQ(rows.Text(i, 0), "");
        EXPECT_EQ(rows.Text(i, 3), c.deleted[static_cast<size_t>(i)]);
      } else if (status == "New") {
        EXPECT_EQ(colour, (PreviewColour{35, 142, 35}));
        EXPECT_EQ(rows.Text(i, 1), "1024 KB");
      } else if (status == "Updated") {
        EXPECT_EQ(colour, (PreviewColour{255, 0, 255}));
      } else if (status == "Unchanged") {
        EXPECT_EQ(colour, (PreviewColour{128, 128, 128}));
      } else {
        EXPECT_EQ(colour, (PreviewColour{0, 0, 0}));
      }
    }
    EXPECT_EQ(rows.Text(rows.Count(), 0), "");
  }
}

TEST(BackupPreview, HidingShowingAndSortingBySizeAndPath) {
  std::atomic<int> cancel{0};
  BackupThreadSearchData found(&cancel);
  const int64 gib = 1073741824;
  Fill(found, {{"/h/b", "big.iso", 3 * gib, 2},
               {"/h/a", "same.txt", 10, 4},
               {"/h/a", "two.iso", 2 * gib, 3},
               {"/h/a", "small.txt", 5, 2},
               {"/h/c", "same.txt", 20, 4}});
  DeletedFileList deleted(1, 2);
  deleted.AddFile("/h/a/gone.txt", false);
  BackupPreviewRows rows;
  rows.SetPreviewData(found, deleted);
  // Remote path, then status.
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/a/gone.txt", "/h/a/same.txt", "/h/a/small.txt",
                                                         "/h/a/two.iso", "/h/b/big.iso", "/h/c/same.txt"}));
  rows.SetHideUnchanged(true);
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/a/gone.txt", "/h/a/small.txt", "/h/a/two.iso",
                                                         "/h/b/big.iso"}));
  // Filled with the unchanged files hidden at once (as the dialog opens):
  // the same rows, and shown again the same order as sorting all first.
  {
    BackupPreviewRows opened;
    opened.SetPreviewData(found, deleted, true);
    opened.SetHideUnchanged(true);
    EXPECT_EQ(ColumnOf(opened, 3), ColumnOf(rows, 3));
    BackupPreviewRows all;
    all.SetPreviewData(found, deleted);
    opened.SetHideUnchanged(false);
    EXPECT_EQ(ColumnOf(opened, 3), ColumnOf(all, 3));
  }
  // Sizes, the deleted row first and 2 GiB files in their place; then the
  // other way round.
  rows.Click(1);
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/a/gone.txt", "/h/a/small.txt", "/h/a/two.iso",
                                                         "/h/b/big.iso"}));
  rows.Click(1);
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/b/big.iso", "/h/a/two.iso", "/h/a/small.txt",
                                                         "/h/a/gone.txt"}));
  // Shown again: back in and sorted by size, largest first.
  rows.SetHideUnchanged(false);
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/b/big.iso", "/h/a/two.iso", "/h/c/same.txt",
                                                         "/h/a/same.txt", "/h/a/small.txt", "/h/a/gone.txt"}));
  // Hidden again without a new order.
  rows.SetHideUnchanged(true);
  EXPECT_EQ(ColumnOf(rows, 3), (std::vector<std::string>{"/h/b/big.iso", "/h/a/two.iso", "/h/a/small.txt",
                                                         "/h/a/gone.txt"}));
  rows.SetHideUnchanged(true);
  EXPECT_EQ(rows.Count(), 4);
  // Status, with equal statuses by the size before it.
  rows.Click(2);
  EXPECT_EQ(ColumnOf(rows, 2), (std::vector<std::string>{"Deleted", "Updated", "New", "New"}));
  EXPECT_EQ(rows.Text(2, 3), "/h/a/small.txt");
  EXPECT_EQ(rows.Text(3, 3), "/h/b/big.iso");
  // Clicked again the column is its own previous one: the equal "New" rows
  // still compare (once) and the order turns round.
  rows.Click(2);
  EXPECT_EQ(ColumnOf(rows, 2), (std::vector<std::string>{"New", "New", "Updated", "Deleted"}));
  rows.sortColumn = 7;
  try {
    rows.Sort();
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xUnknownColumn);
  }
}

}  // namespace

namespace {

// A disk whose one job backs up C:\Docs (a Windows computer's folder) to
// /backups/PC/C/Docs/ and /srv/data to /backups/PC/srv/data/.
std::unique_ptr<BucketConfig> DiskWithFolders() {
  auto disk = std::make_unique<BucketConfig>();
  auto* job = new BackupJobConfig();
  disk->AddBackupJob(job);
  for (const auto& [local, base] : std::vector<std::pair<const char*, const char*>>{
           {"C:\\Docs", "/backups/PC/C/Docs/"}, {"/srv/data", "/backups/PC/srv/data/"},
           {"C:\\Docs\\Deep", "/backups/PC/C/Docs/x/"}}) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(local);
    folder->basePath.SetValue(base);
    job->AddDirectory(folder);
  }
  return disk;
}

}  // namespace

TEST(RestoreLocations, OriginalPlacesOfOnlineDiskPaths) {
  std::unique_ptr<BucketConfig> disk = DiskWithFolders();
  struct Case {
    int platform;
    int type;
    const char* path;
    bool remote;
    const char* expected;
  };
  const Case kCases[] = {
      // A configured folder: the rest below it in the platform's style.
      {0, 0, "/backups/PC/C/Docs/a/b.txt", false, "C:\\Docs\\a\\b.txt"},
      {0, 0, "/backups/PC/C/Docs", false, "C:\\Docs\\"},
      {0, 0, "/backups/PC/C/Docs/", false, "C:\\Docs\\"},
      // The longest basePath wins.
      {0, 0, "/backups/PC/C/Docs/x/y.txt", false, "C:\\Docs\\Deep\\y.txt"},
      {2, 0, "/backups/PC/srv/data/a.txt", false, "/srv/data/a.txt"},
      // A sibling folder that only begins with the folder's letters is not
      // inside it: it goes by the legacy rule, not into C:\Docs.
      {0, 0, "/backups/PC/C/DocsOld/a.txt", false, "c:\\DocsOld\\a.txt"},
      // Legacy backup paths without a configured folder.
      {0, 0, "/backups/PC/d/x/y", false, "d:\\x\\y"},
      {2, 0, "/backups/PC/d/x/y", false, "/d/x/y"},
      {0, 0, "/backups/PC/d", false, "d:\\"},
      {0, 0, "/backups/PC/12/x", false, ""},
      {0, 0, "/other/place", false, ""},
      {2, 0, "", false, ""},
      // Archived versions: the archive folder in front is left out.
      {2, 2, "/~VersionArchive/backups/PC/srv/data/a.txt", false, "/srv/data/a.txt"},
      {2, 1, "/~VersionArchive/docs/r.doc", true, "/docs/r.doc/"},
      {2, 1, "/docs", true, "/docs/"},
      {2, 2, "/~VersionArchive", true, "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " on platform " + std::to_string(c.platform));
    EXPECT_STREQ(GetAutoRestoreLocation(*disk, c.platform, c.type, c.path, c.remote), c.expected);
  }
  // In the archive view a path outside the archive cannot be mapped.
  try {
    GetAutoRestoreLocation(*disk, 2, 2, "/docs", false);
    ADD_FAILURE() << "no assertion";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
}

TEST(RestoreLocations, TimeBoxesInBothClockStylesAndTheHourTheyName) {
  const AsOfTimeBoxes morning = MakeAsOfTimeBoxes(9, 7, true);
  EXPECT_EQ(morning.hours.size(), 24u);
  EXPECT_EQ(morning.hours.front(), "00");
  EXPECT_EQ(morning.hours.back(), "23");
  EXPECT_EQ(morning.hour, "09");
  EXPECT_EQ(morning.minute, "05");
  EXPECT_TRUE(morning.halves.empty());
  EXPECT_EQ(morning.minutes.size(), 12u);
  EXPECT_EQ(morning.minutes.back(), "55");

  const AsOfTimeBoxes midnight = MakeAsOfTimeBoxes(0, 10, false);
  EXPECT_EQ(midnight.hours, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
  EXPECT_EQ(midnight.hour, "12");
  EXPECT_EQ(midnight.minute, "10");
  EXPECT_EQ(midnight.halves, (std::vector<std::string>{"AM", "PM"}));
  EXPECT_EQ(midnight.half, "AM");
  EXPECT_EQ(MakeAsOfTimeBoxes(12, 59, false).hour, "12");
  EXPECT_EQ(MakeAsOfTimeBoxes(12, 59, false).half, "PM");
  EXPECT_EQ(MakeAsOfTimeBoxes(12, 59, false).minute, "55");
  EXPECT_EQ(MakeAsOfTimeBoxes(23, 0, false).hour, "11");

  struct Case {
    const char* hour;
    const char* half;
    int expected;
  };
  const Case kCases[] = {{"12", "AM", 0}, {"12", "PM", 12}, {"1", "PM", 13}, {"11", "AM", 11},
                         {"09", nullptr, 9}, {"00", nullptr, 0}, {"23", "", 23}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.hour) + " " + (c.half != nullptr ? c.half : "(24 h)"));
    EXPECT_EQ(AsOfHour(c.hour, c.half), c.expected);
  }

  // The moment is local time: read back in local time it is that date and
  // time, whatever the zone.
  const int64 moment = LocalMomentToUnix(2026, 6, 1, 13, 35);
  const tm* local = GetLocalTimeStruct(moment);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->tm_year, 126);
  EXPECT_EQ(local->tm_mon, 6);
  EXPECT_EQ(local->tm_mday, 1);
  EXPECT_EQ(local->tm_hour, 13);
  EXPECT_EQ(local->tm_min, 35);
  EXPECT_EQ(local->tm_sec, 0);
}

TEST(RestoreLocations, FoldersWithoutOriginAreNamed) {
  EXPECT_STREQ(DescribeFoldersWithoutOrigin({}), "");
  EXPECT_STREQ(DescribeFoldersWithoutOrigin({"C:\\Data", "/"}),
               "These folders have no original location and were not added:\nC:\\Data\n/");
}

TEST(RestoreSource, VaultLabelsNameTheComputerAndTellEqualNamesApart) {
  struct Vault {
    const char* guid;
    const char* computer;
    int32 created;
  };
  auto list = [](const std::vector<Vault>& vaults) {
    auto records = std::make_unique<VaultRecordList<BackupVaultInfo>>();
    for (const Vault& v : vaults) {
      auto* info = new BackupVaultInfo();
      info->backupGUID = v.guid;
      info->computerName = v.computer;
      info->timeStamp = v.created;
      records->AddTail(info);
    }
    return records;
  };
  EXPECT_EQ(VaultChoiceLabels(*list({{"g1", "Office", 1000000000}, {"g2", "Home", 1100000000}})),
            (std::vector<std::string>{"Office", "Home"}));
  const std::string first = std::string("Office (created ") +
                            static_cast<const char*>(FormatLocalDateTimeFromUnix(1000000000)) + ")";
  const std::string second = std::string("Office (created ") +
                             static_cast<const char*>(FormatLocalDateTimeFromUnix(1100000000)) + ")";
  EXPECT_EQ(VaultChoiceLabels(*list({{"g1", "Office", 1000000000}, {"g2", "Office", 1100000000}})),
            (std::vector<std::string>{first, second}));
  // The same vault listed twice is no second computer.
  EXPECT_EQ(VaultChoiceLabels(*list({{"g1", "Office", 1000000000}, {"g1", "Office", 1000000000}})),
            (std::vector<std::string>{"Office", "Office"}));
  EXPECT_TRUE(VaultChoiceLabels(*list({})).empty());
}
