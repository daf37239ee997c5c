// The rows of the folder lists: the column sort's order under the sort
// state a user's clicks leave, the insertion order, the lookup of a local
// folder and the emptying that hands the items back for reuse.
#include "monitor/dialogs/BackupDirectoryItems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// Returns a heap record that no test deletes itself. Rows filled through Add have theirs deleted
// by Clear, so every call has to build a fresh record rather than share one between rows.
BackupDirectoryConfig* Folder(const char* directoryName, const char* basePath) {
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(directoryName);
  folder->basePath.SetValue(basePath);
  return folder;
}

// The directoryName of every row, in row order.
std::vector<std::string> Paths(const BackupDirectoryItems& rows) {
  // Rendering the rows as plain strings lets one EXPECT_EQ check both the order and the count.
  std::vector<std::string> out;
  for (int i = 0; i < rows.Count(); ++i) out.emplace_back(rows.At(i)->config->directoryName.GetValue());
  return out;
}

// The result is the exact value -1, 0 or 1, not merely a sign, because the test compares with
// EXPECT_EQ.
struct ByteCase {
  const char* name;
  const char* a;
  const char* b;
  int result;
};

// The non-ASCII row needs bytes compared as unsigned: 0xc3 is 195 and sorts after 'z' (122), while
// as a signed char it would be -61 and sort first. Likewise 'M' (77) comes before 'm' (109).
const ByteCase kByteCases[] = {
    {"equal", "/home/ann/Documents", "/home/ann/Documents", 0},
    {"upper case sorts before lower case", "/home/ann/Music", "/home/ann/music", -1},
    {"a prefix sorts first", "/home/ann/Doc", "/home/ann/Documents", -1},
    {"a longer text after its prefix", "/home/ann/Documents", "/home/ann/Doc", 1},
    {"a non-ASCII letter after any ASCII one", "/home/ann/\xc3\xa9t\xc3\xa9", "/home/ann/zoo", 1},
    {"a trailing separator counts", "/home/ann/", "/home/ann", 1},
    {"empty before anything", "", "/", -1},
    {"both empty", "", "", 0},
};

TEST(BackupDirectoryItemsTest, TextsCompareByTheirBytes) {
  for (const ByteCase& c : kByteCases) {
    EXPECT_EQ(CompareBytes(CStr(c.a), CStr(c.b)), c.result) << c.name;
    // Swapping the arguments must flip the sign, otherwise a sort built on this comparison would
    // have no consistent order. The equal rows stay 0 both ways.
    EXPECT_EQ(CompareBytes(CStr(c.b), CStr(c.a)), -c.result) << c.name << " (reversed)";
  }
}

struct SortCase {
  const char* name;
  // The last header clicked is the sort column and the different one clicked before it breaks
  // ties; a repeated click only turns the direction. After {1, 0, 0} column 0 is descending and
  // column 1 is still the tie-break, so the tied basePath leaves Alpha against Beta, -1, which is
  // negated to 1.
  std::vector<int> clicks;  // column headers clicked, in order
  int result;               // of a against b
};

// a and b share their basePath; a's folder sorts before b's.
const SortCase kSortCases[] = {
    {"no header clicked: every pair is equal", {}, 0},
    {"column 0 alone: equal basePath is a tie", {0}, 0},
    {"column 1, then column 0: the tie goes to the folder", {1, 0}, -1},
    {"column 1, then column 0 twice: descending negates the tie-break", {1, 0, 0}, 1},
    {"column 1", {1}, -1},
    {"column 1 twice: descending", {1, 1}, 1},
    {"a column without a key, then 0: the tie stays", {5, 0}, 0},
};

TEST(BackupDirectoryItemsTest, TheSortColumnDecidesAndThePreviousOneBreaksATie) {
  BackupDirectoryItem a;
  BackupDirectoryItem b;
  a.config = Folder("/home/ann/Alpha", "/sync/shared/");
  b.config = Folder("/home/ann/Beta", "/sync/shared/");
  for (const SortCase& c : kSortCases) {
    // A fresh state for each case, since Click builds on the clicks before it.
    ListSortState state;
    for (int column : c.clicks) state.Click(column);
    EXPECT_EQ(BackupDirectoryItems::CompareByColumn(&a, &b, state), c.result) << c.name;
    EXPECT_EQ(BackupDirectoryItems::CompareByColumn(&b, &a, state), -c.result) << c.name << " (reversed)";
  }
  // Column 0 sorts by basePath, whatever the display text says.
  BackupDirectoryItem c;
  c.config = Folder("/home/ann/Alpha", "/sync/a/");
  // The display texts are set against the expected order: by text c would come last (1), but by
  // basePath "/sync/a/" precedes "/sync/shared/", which gives -1.
  c.displayText = "zzz shown last";
  a.displayText = "aaa shown first";
  ListSortState byFolder;
  byFolder.Click(0);
  EXPECT_EQ(BackupDirectoryItems::CompareByColumn(&c, &a, byFolder), -1);
}

TEST(BackupDirectoryItemsTest, ANewItemGoesBehindItsEqualsWhateverTheSort) {
  BackupDirectoryItems rows;
  // Add places each row by the bytes of its basePath, not at the end. /a/ goes before /b/, /c/
  // goes last, the second /b/ lands between B and C, and /B/ goes to the front because 'B' (66) is
  // less than 'a' (97).
  rows.Add(Folder("/home/ann/B", "/b/"), "B", 1);
  rows.Add(Folder("/home/ann/A", "/a/"), "A", 1);
  rows.Add(Folder("/home/ann/C", "/c/"), "C", 1);
  // The only row added with 0, so the checks on rows 3 and 2 show that the flag stayed with its
  // own row while others were inserted around it.
  rows.Add(Folder("/home/ann/B2", "/b/"), "B2", 0);
  rows.Add(Folder("/home/ann/Upper", "/B/"), "Upper", 1);
  EXPECT_EQ(Paths(rows), (std::vector<std::string>{"/home/ann/Upper", "/home/ann/A", "/home/ann/B", "/home/ann/B2",
                                                   "/home/ann/C"}));
  EXPECT_EQ(rows.At(3)->unchecked, 0);
  EXPECT_EQ(rows.At(2)->unchecked, 1);

  // The insertion order ignores how the user sorted.
  BackupDirectoryItem probe;
  probe.config = Folder("/home/ann/New", "/b/");
  // Keyed by item pointer because Sort changes the row numbers. Sorting has to move the same item
  // objects: a pointer not seen before would silently read as 0 through operator[].
  std::map<const BackupDirectoryItem*, int> before;
  for (int i = 0; i < rows.Count(); ++i) before[rows.At(i)] = BackupDirectoryItems::CompareNew(&probe, rows.At(i));
  ListSortState state;
  // The first click selects column 1 ascending, the second turns it descending. B2 then precedes
  // B, as the longer text sorts after its prefix.
  state.Click(1);
  state.Click(1);
  rows.Sort(state);
  EXPECT_EQ(Paths(rows), (std::vector<std::string>{"/home/ann/Upper", "/home/ann/C", "/home/ann/B2", "/home/ann/B",
                                                   "/home/ann/A"}))
      << "by folder, descending";
  for (int i = 0; i < rows.Count(); ++i) {
    EXPECT_EQ(BackupDirectoryItems::CompareNew(&probe, rows.At(i)), before[rows.At(i)]) << i;
  }
  // These indexes are rows after the sort: 2 is B2 with /b/, 0 is Upper with /B/ and 1 is C with
  // /c/.
  EXPECT_EQ(before[rows.At(2)], 0) << "equal basePath";
  EXPECT_EQ(before[rows.At(0)], 1) << "after upper-case /B/";
  EXPECT_EQ(before[rows.At(1)], -1) << "before /c/";
}

struct LookupCase {
  const char* path;
  bool found;
};

// The two Bilder rows show that an accented letter is not folded to its base letter, and the Doc
// and Documents/x rows that neither a prefix nor a subfolder counts as a match.
const LookupCase kLookupCases[] = {
    {"/home/ann/Documents", true},
    {"/home/ann/documents", false},   // case counts
    {"/home/ann/Documents/", false},  // so does a trailing separator
    {"/home/ann/Documents\\", false},
    {"/home/ann/Doc", false},
    {"/home/ann/Documents/x", false},
    {"/home/ann/Bilder \xc3\xa4", true},
    {"/home/ann/Bilder a", false},
    {"", false},
};

TEST(BackupDirectoryItemsTest, ContainsPathTakesOnlyTheExactBytes) {
  BackupDirectoryItems rows;
  EXPECT_FALSE(rows.ContainsPath("/home/ann/Documents")) << "empty list";
  rows.Add(Folder("/home/ann/Documents", "/"), "Documents", 0);
  rows.Add(Folder("/home/ann/Bilder \xc3\xa4", "/"), "Bilder", 0);
  for (const LookupCase& c : kLookupCases) EXPECT_EQ(rows.ContainsPath(c.path), c.found) << c.path;
  // A null path is a permitted argument and answers false, even with rows present.
  EXPECT_FALSE(rows.ContainsPath(nullptr));
  rows.Add(Folder("/home/ann/Documents", "/x/"), "Documents again", 1);
  EXPECT_TRUE(rows.ContainsPath("/home/ann/Documents")) << "two items of the same folder";
}

TEST(BackupDirectoryItemsTest, ClearDeletesTheRecordsAndTheItemsAreReused) {
  BackupDirectoryItems rows;
  rows.Clear();
  EXPECT_EQ(rows.Count(), 0) << "clearing an empty list";
  std::vector<BackupDirectoryItem*> first;
  for (const char* path : {"/a", "/b", "/c"}) {
    rows.Add(Folder(path, path), path, 0);
  }
  // The pointers are kept across Clear and read again afterwards, which works only because Clear
  // deletes the config records but leaves the item objects alive with config set to null.
  for (int i = 0; i < rows.Count(); ++i) first.push_back(rows.At(i));
  // Taken before Clear, so the later count of 0 proves that this very array was emptied and not
  // swapped for a new one.
  BackupDirectoryItemArray& array = rows.array();
  rows.Clear();
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_EQ(array.GetCount(), 0) << "the array handed out is emptied too";
  for (BackupDirectoryItem* item : first) EXPECT_EQ(item->config, nullptr) << "the records are gone";
  for (const char* path : {"/d", "/e", "/f"}) rows.Add(Folder(path, path), path, 1);
  std::vector<BackupDirectoryItem*> second;
  for (int i = 0; i < rows.Count(); ++i) second.push_back(rows.At(i));
  // The order in which spare items are handed out again is not part of the contract, so both lists
  // are sorted by address and compared as sets.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second) << "the same three item objects";
  // The reused items must show their new records, with nothing left of /a, /b and /c.
  EXPECT_EQ(Paths(rows), (std::vector<std::string>{"/d", "/e", "/f"}));
}

}  // namespace
