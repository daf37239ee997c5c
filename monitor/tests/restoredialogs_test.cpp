// The restore dialogs' rules apart from any window: the remote chooser's
// paths on a Windows and a Linux service and the new folder names it
// refuses; the restore option bits the two boxes give; the file list's rows
// and order, the totals line, the selection after a removal and the entries
// the service's restore list would refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryEntry.h"

#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "monitor/dialogs/RestoreFileRows.h"
#include "monitor/dialogs/RestoreOptionsDialog.h"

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

}  // namespace
