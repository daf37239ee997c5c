// The consistency check's scratch database: what each damage question
// answers over a small set of rows, how data blocks add up (read back with
// the sqlite3 tool), that every open starts from nothing, and what the
// check records of each kind of listed name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/cache/ConsistencyDB.h"
#include "disk/formats/AdvConsistencyCheck.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Markers, in the rows' own words.
std::vector<std::string> Markers(ConsistencyList* list) {
  std::vector<std::string> markers;
  for (ConsistencyObject* o = list->GetFirst(); o != nullptr; o = list->GetNext(o)) {
    markers.emplace_back(static_cast<const char*>(o->marker));
  }
  FreeConsistencyList(list);
  return markers;
}

class ConsistencyDBTest : public ::testing::Test {
 protected:
  void SetUp() override { db.Open(Path().c_str()); }
  std::string Path() const { return dir.file("consistency.db"); }
  // One answer of the sqlite3 tool over the closed file.
  std::string Sql(const std::string& sql) {
    db.Close();
    return testenv::RunCommand("sqlite3 " + testenv::ShellQuote(Path()) + " " + testenv::ShellQuote(sql)).output;
  }

  testenv::TempDir dir;
  ConsistencyDB db;
};

TEST_F(ConsistencyDBTest, BlocksOfOneMarkerAddUpInOneFilesRow) {
  ASSERT_TRUE(testenv::HaveTool("sqlite3"));
  db.AddFileBlock("m1", 0, 100);
  db.AddFileBlock("m1", 3, 50);
  db.AddFileBlock("m2", 0, 7);
  EXPECT_EQ(Sql("select marker, filesize, blocks, maxblocks from files order by marker;"), "m1|150|2|4\nm2|7|1|1\n");
  EXPECT_EQ(Sql("select marker, blockindex, blocksize from blocks order by blockid;"), "m1|0|100\nm1|3|50\nm2|0|7\n");
}

TEST_F(ConsistencyDBTest, EveryOpenStartsEmpty) {
  db.AddPointer("ROOT/p/file/a/1/0", 1, "p", "ROOT", "a", false, 1, 0);
  db.AddChunk("vault", 1, 10);
  db.Close();
  db.Open(Path().c_str());
  int files = -1, directories = -1;
  int64 size = -1, chunks = -1;
  db.GetFileTotals(&files, &directories, &size, &chunks);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(directories, 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(chunks, 0);

  // Whatever lay there before is not read: not even a file that is no
  // database at all.
  db.Close();
  testenv::WriteWholeFile(Path(), "this is not a database, nor its header");
  testenv::WriteWholeFile(Path() + "-journal", "stale journal");
  db.Open(Path().c_str());
  EXPECT_TRUE(Markers(db.GetMissingParentList()).empty());
}

// The rows every question is asked over: a tree with each kind of damage.
class ConsistencyQueryTest : public ConsistencyDBTest {
 protected:
  void SetUp() override {
    ConsistencyDBTest::SetUp();
    db.AddPointer("0.dir", 1, "ROOT", "ROOT", "", true, 0, 0);
    db.AddPointer("ROOT/d/dir/docs", 1, "d", "ROOT", "docs", true, 0, 0);
    db.AddPointer("d/f/file/a.txt/5/0", 2, "f", "d", "a.txt", false, 5, 0);
    db.AddFileBlock("f", 0, 5);
    // Parent gone.
    db.AddPointer("x/o/file/o.txt/3/0", 3, "o", "x", "o.txt", false, 3, 0);
    db.AddFileBlock("o", 0, 3);
    // Two pointers of marker t; the newer comes first.
    db.AddPointer("ROOT/t/file/t.txt/4/0", 10, "t", "ROOT", "t.txt", false, 4, 0);
    db.AddPointer("d/t/file/t.txt/4/0", 20, "t", "d", "t.txt", false, 4, 0);
    db.AddFileBlock("t", 0, 4);
    // Data of u, no pointer.
    db.AddFileBlock("u", 0, 9);
    // A pointer of size 8 without data, one of size 0 without data.
    db.AddPointer("ROOT/h/file/h.txt/8/0", 4, "h", "ROOT", "h.txt", false, 8, 0);
    db.AddPointer("ROOT/z/file/z.txt/0/0", 4, "z", "ROOT", "z.txt", false, 0, 0);
    // Size 6 in the name, 2 in the data.
    db.AddPointer("ROOT/s/file/s.txt/6/0", 4, "s", "ROOT", "s.txt", false, 6, 0);
    db.AddFileBlock("s", 0, 2);
    // Two entries docs/n.txt; the newer comes first.
    db.AddPointer("d/n1/file/n.txt/0/0", 5, "n1", "d", "n.txt", false, 0, 0);
    db.AddPointer("d/n2/file/n.txt/0/0", 6, "n2", "d", "n.txt", false, 0, 0);
    // Parent and name that run together as the same text as another pair
    // ("d" + "xy" and "dx" + "y") are different entries.
    db.AddPointer("ROOT/dx/dir/dx", 1, "dx", "ROOT", "dx", true, 0, 0);
    db.AddPointer("d/p1/file/xy/0/0", 1, "p1", "d", "xy", false, 0, 0);
    db.AddPointer("dx/p2/file/y/0/0", 1, "p2", "dx", "y", false, 0, 0);
    // An empty name in the root: no namesake of the root itself.
    db.AddPointer("ROOT/e/file//0/0", 7, "e", "ROOT", "", false, 0, 0);
  }
};

TEST_F(ConsistencyQueryTest, EachQuestionNamesItsDamageOnly) {
  struct Case {
    const char* question;
    ConsistencyList* (ConsistencyDB::*query)();
    std::vector<std::string> markers;
  };
  const Case cases[] = {
      {"missing parent", &ConsistencyDB::GetMissingParentList, {"o"}},
      {"shared marker, newest first", &ConsistencyDB::GetDuplicateMarkerList, {"t", "t"}},
      {"data without pointer", &ConsistencyDB::GetUnlinkedFileList, {"u"}},
      {"pointer without data, size 0 excepted", &ConsistencyDB::GetMissingDataList, {"h"}},
      {"size mismatch", &ConsistencyDB::GetSizeMismatchList, {"s"}},
      {"same name in one folder, newest first", &ConsistencyDB::GetDuplicateNameList, {"n2", "n1"}},
      {"empty name, root excepted", &ConsistencyDB::GetEmptyNameList, {"e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Markers((db.*c.query)()), c.markers) << c.question;

  ConsistencyList* newestFirst = db.GetDuplicateMarkerList();
  EXPECT_EQ(newestFirst->GetFirst()->createdate, 20);
  FreeConsistencyList(newestFirst);
}

TEST_F(ConsistencyQueryTest, RowsCarryBothSizesAndRepairsUpdateThem) {
  ConsistencyList* mismatch = db.GetSizeMismatchList();
  ConsistencyObject* row = mismatch->GetFirst();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->filesize, 6);
  EXPECT_EQ(row->datafilesize, 2);
  EXPECT_EQ(std::string(row->objectname), "ROOT/s/file/s.txt/6/0");
  row->filesize = row->datafilesize;
  row->objectname = "ROOT/s/file/s.txt/2/0";
  db.UpdatePointer(row);
  FreeConsistencyList(mismatch);
  EXPECT_TRUE(Markers(db.GetSizeMismatchList()).empty());

  ConsistencyList* unlinked = db.GetUnlinkedFileList();
  ASSERT_EQ(unlinked->GetCount(), 1);
  EXPECT_EQ(std::string(unlinked->GetFirst()->objectname), "u");
  EXPECT_EQ(unlinked->GetFirst()->filesize, 9);
  FreeConsistencyList(unlinked);

  ConsistencyList* twins = db.GetDuplicateMarkerList();
  db.DeletePointer(twins->GetFirst()->next[0]->objectid);
  FreeConsistencyList(twins);
  EXPECT_TRUE(Markers(db.GetDuplicateMarkerList()).empty());

  int files = 0, directories = 0;
  int64 size = 0, chunks = 0;
  db.AddChunk("vault", 1, 1000);
  db.AddChunk("vault", 2, 234);
  db.GetFileTotals(&files, &directories, &size, &chunks);
  EXPECT_EQ(files, 11);
  EXPECT_EQ(directories, 3);
  EXPECT_EQ(size, 5 + 3 + 4 + 8 + 0 + 2);
  EXPECT_EQ(chunks, 1234);
}

TEST_F(ConsistencyDBTest, FailuresNameTheOperation) {
  try {
    Markers(db.GetConsistencyListForSql("select objectid from no_such_table;"));
    FAIL() << "a broken query gave a list";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xDatabaseFailure);
    EXPECT_NE(std::string(e.GetErrorDetails()).find("Failed to get consistency list: no such table"),
              std::string::npos)
        << static_cast<const char*>(e.GetErrorDetails());
  }
  db.Close();
  try {
    db.AddPointer("ROOT/a/file/a/0/0", 1, "a", "ROOT", "a", false, 0, 0);
    FAIL() << "a closed database took a pointer";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xDatabaseFailure);
    EXPECT_NE(std::string(e.GetErrorDetails()).find("Failed to add pointer: "), std::string::npos);
  }
}

// What the check records of each kind of listed name.
TEST_F(ConsistencyDBTest, ListedNamesAreRecordedByKind) {
  const std::string m = "5f3c2a65d41d8cd98f00b204e9800998";
  const struct {
    std::string name;
    AdvRecordResult result;
  } cases[] = {
      {"0.key", AdvRecordResult::kIgnored},
      {"BACKUPS/NAMES/a.b.c.d", AdvRecordResult::kIgnored},
      {"BACKUPS/8f0e/DB/0000000003", AdvRecordResult::kIgnored},
      {"BACKUPS/8f0e/CHUNKS/0000000012", AdvRecordResult::kRecorded},
      {"BACKUPS//CHUNKS/12", AdvRecordResult::kInvalidName},
      {"BACKUPS/8f0e/CHUNKS/12x", AdvRecordResult::kInvalidName},
      {"0.dir", AdvRecordResult::kRecorded},
      {"FILES/" + m + "/0", AdvRecordResult::kRecorded},
      {"ROOT/" + m + "/file/a.txt/5/0", AdvRecordResult::kRecorded},
      {"ROOT/" + m + "/file/a.txt", AdvRecordResult::kInvalidName},
      {std::string(1100, 'a'), AdvRecordResult::kInvalidName},
      // Only "0.dir" is the root.
      {"x/ROOT/dir/fake", AdvRecordResult::kInvalidName},
  };
  const AdvAttributeRepair noRepair = [](const char*, const AdvObjectFields&, const CStr&) -> CStr {
    ADD_FAILURE() << "a repair of readable attributes";
    return CStr();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordAdvObject(&db, c.name.c_str(), 10, 1700000000, nullptr, noRepair), c.result) << c.name;
  }
  int files = 0, directories = 0;
  int64 size = 0, chunks = 0;
  db.GetFileTotals(&files, &directories, &size, &chunks);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(directories, 1);
  EXPECT_EQ(chunks, 10);
  EXPECT_EQ(Markers(db.GetUnlinkedFileList()), std::vector<std::string>{});
}

// Attribute text with the older "_-" separators is rewritten and the new
// name recorded; text that no reading makes whole stops the recording.
TEST_F(ConsistencyDBTest, OlderAttributeSeparatorsAreRewritten) {
  std::string repairedFrom;
  CStr pairs;
  const AdvAttributeRepair repair = [&](const char* oldName, const AdvObjectFields& fields, const CStr& attributes) {
    repairedFrom = oldName;
    pairs = attributes;
    return AdvObjectLayout::BuildPointerObjectName(fields.name, fields.marker, fields.parentMarker,
                                                   fields.isDirectory, fields.size, fields.blockSize, &attributes,
                                                   nullptr);
  };
  EXPECT_EQ(RecordAdvObject(&db, "ROOT/m1/file/a.txt/4/0/md5_-abc", 16, 1, nullptr, repair),
            AdvRecordResult::kRecorded);
  EXPECT_EQ(repairedFrom, "ROOT/m1/file/a.txt/4/0/md5_-abc");
  EXPECT_STREQ(pairs.FindAttribute("md5"), "abc");
  ConsistencyList* rows = db.GetConsistencyListForSql(
      "select objectid, objectname, createdate, marker, parentmarker, filename, isdir, filesize, filesize, "
      "blocksize from pointers;");
  ASSERT_EQ(rows->GetCount(), 1);
  EXPECT_EQ(std::string(rows->GetFirst()->objectname), "ROOT/m1/file/a.txt/4/0/md5-abc");
  FreeConsistencyList(rows);

  try {
    RecordAdvObject(&db, "ROOT/m2/file/b.txt/4/0/k-v-w", 16, 1, nullptr, repair);
    ADD_FAILURE() << "unreadable attribute text was recorded";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xInvalidFilename);
  }
}

}  // namespace
