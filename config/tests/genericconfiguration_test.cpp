// The monitor's settings store: order and replacement of keys, the typed
// readings of odd stored texts, the file's exact form (read back by xmllint
// and by our own loader), and what a damaged or missing file leaves.
#include "config/GenericConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Follows the entries' own links from first to last, so a comparison with the result checks order
// and membership at once.
std::vector<std::string> Keys(GenericConfiguration& store) {
  std::vector<std::string> keys;
  for (OVMKeyValue* e = store.entries.GetFirst(); e != nullptr; e = store.entries.GetNext(e)) {
    keys.emplace_back(static_cast<const char*>(e->key));
  }
  return keys;
}

// The mask drops the file-type bits and keeps the permission bits with setuid, setgid and sticky.
// When stat fails the expectation is recorded but the function goes on; the zero-initialised info
// then gives mode 0, which matches neither 0600 nor 0700.
unsigned ModeOfFile(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(GenericConfigurationTest, AKeySetAgainKeepsItsPlaceAndTakesTheNewValue) {
  testenv::TempDir dir;
  const std::string path = dir.file("orvanemonitor-settings.xml");
  GenericConfiguration store;
  store.SetString("a", "1");
  store.SetString("b", "2");
  // Setting "a" again changes the first entry in place. Were it removed and appended instead, the
  // file would list b before a.
  store.SetString("a", "3");
  ASSERT_TRUE(store.Save(path.c_str()));
  // The comparison is byte for byte: one line for each key, and no line feed after the closing
  // root tag.
  EXPECT_EQ(testenv::ReadWholeFile(path),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<MonitorConfiguration>\n<a>3</a>\n<b>2</b>\n"
            "</MonitorConfiguration>");
  configtest::ExpectXmllintAcceptsFile(path);
  EXPECT_EQ(ModeOfFile(path), 0600u);

  GenericConfiguration loaded;
  loaded.Load(path.c_str());
  EXPECT_EQ(Keys(loaded), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(loaded.GetString("a", nullptr), "3");
}

TEST(GenericConfigurationTest, AnEmptyStoreWritesTheRootOnOneLine) {
  testenv::TempDir dir;
  // Nothing in this test creates the folder "settings", so Save has to make it, with mode 0700,
  // before it can write the file.
  const std::string path = dir.file("settings/orvanemonitor-settings.xml");
  GenericConfiguration store;
  ASSERT_TRUE(store.Save(path.c_str()));
  EXPECT_EQ(testenv::ReadWholeFile(path),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<MonitorConfiguration></MonitorConfiguration>");
  EXPECT_EQ(ModeOfFile(dir.file("settings")), 0700u);
}

TEST(GenericConfigurationTest, TypedReadingsOfStoredTexts) {
  struct Case {
    const char* stored;  // nullptr: the key is absent
    int asInt;           // GetInt with the default 86400
    GenericConfiguration::Pair asSize;  // GetSize with the default (7,9)
  };
  // The GetInt default stands in only for an absent key: "" reads as 0, "12abc" as 12, and
  // 99999999999 is held at the int limit 2147483647. GetSize needs a comma, so "12abc" gives
  // (7,9), while ",4" gives (0,4) and a third number is ignored. The lowest int is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const Case kCases[] = {
      {nullptr, 86400, {7, 9}},
      {"", 0, {7, 9}},
      {"12abc", 12, {7, 9}},
      {"abc", 0, {7, 9}},
      {"  -5", -5, {7, 9}},
      {"99999999999", 2147483647, {7, 9}},
      {"-99999999999", -2147483647 - 1, {7, 9}},
      {"800,500", 800, {800, 500}},
      {"1,2,3", 1, {1, 2}},
      {",4", 0, {0, 4}},
  };
  for (const Case& c : kCases) {
    GenericConfiguration store;
    if (c.stored != nullptr) store.SetString("k", c.stored);
    EXPECT_EQ(store.GetInt("k", 86400), c.asInt) << (c.stored ? c.stored : "(absent)");
    EXPECT_EQ(store.GetSize("k", {7, 9}), c.asSize) << (c.stored ? c.stored : "(absent)");
  }
  GenericConfiguration store;
  store.SetSize("s", {-3, 40});
  EXPECT_STREQ(store.GetString("s", nullptr), "-3,40");
  store.SetInt("i", -17);
  EXPECT_STREQ(store.GetString("i", nullptr), "-17");
  // A null default comes back as an empty text, not as a null pointer.
  EXPECT_STREQ(store.GetString("missing", nullptr), "");
  EXPECT_STREQ(store.GetString("missing", "d"), "d");
}

TEST(GenericConfigurationTest, ColumnWidthsSkipUnusablePiecesAndStopAtAnEmptyOne) {
  struct Case {
    const char* stored;
    int columns;
    std::vector<int> widths;
  };
  // The result has one entry for each requested column, whatever the text holds. In "80,-1,0,120"
  // the -1 becomes 0 and reading goes on, but in "80,,120" the empty piece ends it, so 120 never
  // reaches the third column. Pieces beyond the column count are dropped.
  const Case kCases[] = {
      {"80,-1,0,120", 4, {80, 0, 0, 120}},
      {"80,,120", 3, {80, 0, 0}},
      {"10,20,30,40", 2, {10, 20}},
      {"x,55", 2, {0, 55}},
      {"", 3, {0, 0, 0}},
  };
  for (const Case& c : kCases) {
    GenericConfiguration store;
    store.SetString("list.cwidths", c.stored);
    EXPECT_EQ(store.GetColumnWidths("list", c.columns), c.widths) << c.stored;
  }
  GenericConfiguration store;
  store.SetColumnWidths("list", {100, 60, 7});
  EXPECT_STREQ(store.GetString("list.cwidths", nullptr), "100,60,7");
  // An empty list still stores a text under the key; the default "x" would show if the key were
  // left out.
  store.SetColumnWidths("none", {});
  EXPECT_STREQ(store.GetString("none.cwidths", "x"), "");
  EXPECT_EQ(GenericConfiguration::WindowKey(std::string(300, 'w').c_str(), ".size").Len(), 255);
}

TEST(GenericConfigurationTest, TextsThatNeedEscapingComeBackUnchanged) {
  testenv::TempDir dir;
  const std::string path = dir.file("s.xml");
  GenericConfiguration store;
  store.SetString("gateway.username", "a&b<c>\"d'e\nf");
  store.SetString("crlf", "one\r\ntwo");
  ASSERT_TRUE(store.Save(path.c_str()));
  configtest::ExpectXmllintAcceptsFile(path);
  GenericConfiguration loaded;
  loaded.Load(path.c_str());
  EXPECT_STREQ(loaded.GetString("gateway.username", nullptr), "a&b<c>\"d'e\nf");
  // XML folds a line end pair to a line feed.
  EXPECT_STREQ(loaded.GetString("crlf", nullptr), "one\ntwo");
}

TEST(GenericConfigurationTest, LoadMergesAndTheLaterOfTwoEqualKeysWins) {
  testenv::TempDir dir;
  const std::string path = dir.file("s.xml");
  testenv::WriteWholeFile(path,
                          "<?xml version=\"1.0\"?><monitorconfiguration><x>1</x><y attr=\"q\"><deep>z</deep></y>"
                          "<x>2</x><empty/></monitorconfiguration>");
  GenericConfiguration store;
  store.SetString("kept", "k");
  store.Load(path.c_str());
  // The root element is accepted although its letter case differs from what Save writes. "kept"
  // stays in front, the second x updates the entry made by the first, and the nested element
  // "deep" gives no key of its own.
  EXPECT_EQ(Keys(store), (std::vector<std::string>{"kept", "x", "y", "empty"}));
  EXPECT_STREQ(store.GetString("x", nullptr), "2");
  EXPECT_STREQ(store.GetString("empty", "d"), "");
  EXPECT_EQ(store.GetInt("empty", 86400), 0);
}

TEST(GenericConfigurationTest, ADamagedFileLoadsNothingAndIsKeptAsBadAtTheNextSave) {
  struct Case {
    const char* name;
    const char* content;
  };
  // The cut file holds a complete element a before the break, yet nothing of it may be taken over:
  // a load is all or nothing.
  const Case kCases[] = {
      {"cut", "<?xml version=\"1.0\"?><MonitorConfiguration><a>1</a><b>2"},
      {"other root", "<?xml version=\"1.0\"?><configuration><a>1</a></configuration>"},
      {"not xml", "\x01\x02 binary"},
  };
  for (const Case& c : kCases) {
    // Each case has a folder of its own, so a ".bad" file from one case cannot satisfy the check
    // of the next.
    testenv::TempDir dir;
    const std::string path = dir.file("orvanemonitor-settings.xml");
    testenv::WriteWholeFile(path, c.content);
    GenericConfiguration store;
    store.Load(path.c_str());
    EXPECT_TRUE(Keys(store).empty()) << c.name;
    store.SetInt("updater.skip", 3);
    ASSERT_TRUE(store.Save(path.c_str())) << c.name;
    EXPECT_EQ(testenv::ReadWholeFile(path + ".bad"), c.content) << c.name;
    EXPECT_EQ(ModeOfFile(path + ".bad"), 0600u) << c.name;
    // A second store reads the file just saved, which shows that the damaged content was replaced
    // and not appended to.
    GenericConfiguration again;
    again.Load(path.c_str());
    EXPECT_EQ(again.GetInt("updater.skip", 0), 3) << c.name;
  }
  // A missing file is no damage: nothing to keep.
  testenv::TempDir dir;
  const std::string path = dir.file("none.xml");
  GenericConfiguration store;
  store.Load(path.c_str());
  ASSERT_TRUE(store.Save(path.c_str()));
  EXPECT_NE(::access((path + ".bad").c_str(), F_OK), 0);
}

TEST(GenericConfigurationTest, AFailedSaveLeavesTheOldFileWhole) {
  testenv::TempDir dir;
  const std::string folder = dir.file("ro");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/s.xml";
  GenericConfiguration store;
  store.SetString("a", "1");
  ASSERT_TRUE(store.Save(path.c_str()));
  const std::string before = testenv::ReadWholeFile(path);
  // A file where the folder should be makes every write fail, even as root.
  GenericConfiguration other;
  other.SetString("a", "2");
  // The failing save aims below the old file, not at it. Save must therefore not remove or replace
  // a file that stands where it needs a folder.
  EXPECT_FALSE(other.Save((path + "/x.xml").c_str()));
  EXPECT_EQ(testenv::ReadWholeFile(path), before);
}

}  // namespace
