// Vault statistics: the groups the vault database counts them in, the
// "backupStats" XML as Python's XML parser reads it, and the XML read back
// in any letter case and attribute order.
#include <gtest/gtest.h>

#include <string>

#include "backup/block/BackupDB.h"
#include "backup/block/BackupStats.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

using testenv::ToStd;

// Python's reading of the element: "name=value" per attribute, sorted.
std::string PythonAttributes(const std::string& xml) {
  // The element goes to Python through files, so its quotes and angle brackets never have to pass
  // through the shell.
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("stats.xml"), xml);
  testenv::WriteWholeFile(dir.file("read.py"),
                          "import sys, xml.etree.ElementTree as ET\n"
                          "e = ET.parse(sys.argv[1]).getroot()\n"
                          "print(e.tag + ' ' + ' '.join(k + '=' + v for k, v in sorted(e.attrib.items())))\n");
  // Standard error is merged into the output, so if the XML is malformed the parser's traceback is
  // returned as the text and shows up in the failed comparison.
  std::string out = testenv::RunCommand("python3 " + testenv::ShellQuote(dir.file("read.py")) + " " +
                                        testenv::ShellQuote(dir.file("stats.xml")) + " 2>&1")
                        .output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// DeserializeFrom looks for a backupStats child of the node it is given, so the document must wrap
// the element in an outer one.
BackupStats ReadBack(const std::string& document) {
  TXMLDocument xml;
  EXPECT_EQ(xml.Parse(document.c_str(), false), 1) << document;
  BackupStats stats;
  stats.DeserializeFrom(xml.GetRoot());
  return stats;
}

// Puts all seven counters in one string, so a single comparison covers the record. The order is
// current before old for files, then total size, then block size, with garbage last; the expected
// strings below depend on it.
std::string Fields(const BackupStats& s) {
  return std::to_string(s.currentBackupFiles) + " " + std::to_string(s.oldBackupFiles) + " " +
         std::to_string(s.currentBackupTotalSize) + " " + std::to_string(s.oldBackupTotalSize) + " " +
         std::to_string(s.currentBackupBlockSize) + " " + std::to_string(s.oldBackupBlockSize) + " " +
         std::to_string(s.garbageSize);
}

TEST(BackupStats, XmlIsReadByPythonAndReadBack) {
  BackupStats empty;
  CStr text;
  empty.SerializeTo(text);
  EXPECT_EQ(ToStd(text),
            "<backupStats currentBackupFiles='0' oldBackupFiles='0' currentBackupTotalSize='0' "
            "oldBackupTotalSize='0' currentBackupBlockSize='0' oldBackupBlockSize='0' garbageSize='0'  />");

  BackupStats stats;
  // The values differ from each other, so two swapped attributes would show. They also probe
  // widths: 2147483647 is the largest 32-bit count, 4294967296 would become 0 if cut to 32 bits,
  // and 9223372036854775807 is the largest signed 64-bit number.
  stats.currentBackupFiles = 2147483647;
  stats.oldBackupFiles = 4;
  stats.currentBackupTotalSize = 5000000000LL;
  stats.oldBackupTotalSize = 1;
  stats.currentBackupBlockSize = 9223372036854775807LL;
  stats.oldBackupBlockSize = 4294967296LL;
  stats.garbageSize = 123456789012LL;
  CStr xml("prefix:");
  stats.SerializeTo(xml);
  ASSERT_EQ(ToStd(xml).rfind("prefix:", 0), 0u) << "appends to the caller's text";
  // Skips the seven characters of "prefix:" to leave the bare element.
  const std::string element = ToStd(xml).substr(7);
  EXPECT_EQ(PythonAttributes(element),
            "backupStats currentBackupBlockSize=9223372036854775807 currentBackupFiles=2147483647 "
            "currentBackupTotalSize=5000000000 garbageSize=123456789012 oldBackupBlockSize=4294967296 "
            "oldBackupFiles=4 oldBackupTotalSize=1");
  EXPECT_EQ(Fields(ReadBack("<value>" + element + "</value>")), Fields(stats));
}

TEST(BackupStats, ReadingIgnoresCaseAndOrderAndTakesMissingAsZero) {
  struct Case {
    const char* name;
    const char* document;
    const char* fields;
  } const kCases[] = {
      {"capitals, other order, garbage missing",
       "<v><BACKUPSTATS OLDBACKUPFILES='4' currentbackupfiles='3' oldBackupBlockSize='6' "
       "currentBackupBlockSize='5' oldBackupTotalSize='2' currentBackupTotalSize='1'/></v>",
       "3 4 1 2 5 6 0"},
      {"no backupStats child leaves the record alone", "<v><other currentBackupFiles='9'/></v>",
       "7 7 7 7 7 7 7"},
      {"text that is not a number reads as 0", "<v><backupStats currentBackupFiles='x' garbageSize='12abc'/></v>",
       "0 0 0 0 0 0 12"},
      {"numbers beyond 64 bits stay the largest value",
       "<v><backupStats garbageSize='99999999999999999999999'/></v>", "0 0 0 0 0 0 9223372036854775807"},
  };
  for (const Case& c : kCases) {
    TXMLDocument xml;
    ASSERT_EQ(xml.Parse(c.document, false), 1) << c.name;
    BackupStats stats;
    // Every counter starts at 7, so a 0 in the result proves that reading wrote it. With a
    // backupStats child, missing attributes become 0; without one, all the sevens must survive.
    stats.currentBackupFiles = stats.oldBackupFiles = 7;
    stats.currentBackupTotalSize = stats.oldBackupTotalSize = stats.currentBackupBlockSize = 7;
    stats.oldBackupBlockSize = stats.garbageSize = 7;
    stats.DeserializeFrom(xml.GetRoot());
    EXPECT_EQ(Fields(stats), c.fields) << c.name;
  }
  BackupStats untouched;
  // A null node is accepted and leaves the new record at its zeros.
  untouched.DeserializeFrom(nullptr);
  EXPECT_EQ(Fields(untouched), "0 0 0 0 0 0 0");
}

TEST(BackupStats, VaultDatabaseCountsKeptForeverVersionsAsCurrentButTheirBlocksAsOld) {
  testenv::TempDir dir;
  const std::string path = dir.file("vault-backup.db");
  {
    BackupDB db;
    // This first opening sets up the tables that the inserts below need. The scope ends before
    // sqlite3 writes to the same file.
    db.Open(path.c_str());
    BackupStats stats;
    // A leftover value shows that the query overwrites garbageSize even when there are no chunks
    // to add up.
    stats.garbageSize = 5;
    db.GetBackupStats(&stats);
    EXPECT_EQ(Fields(stats), "0 0 0 0 0 0 0");
  }
  // Two current versions, one kept forever, four older ones.
  const std::string sql =
      "insert into files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, addedinbackupid, "
      "lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) values "
      "(1,0,'a',10,0,0,0,1,2000000000,2000000000,1,0,0), (2,0,'b',20,0,0,0,1,2000000000,2000000000,1,0,0), "
      "(3,0,'c',5000000000,0,0,0,1,1,1999999999,1,0,0), (4,0,'d',1,0,0,0,1,1,1234,1,0,0), "
      "(5,0,'e',2,0,0,0,1,1,1234,1,0,0), (6,0,'f',3,0,0,0,1,1,1234,1,0,0), (7,0,'g',4,0,0,0,1,1,1234,1,0,0);"
      "insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values "
      "(1,0,0,2000000000,100,1,0), (2,0,0,2000000000,200,1,100), (3,0,0,1999999999,40,1,300), (4,0,0,7,2,1,340);"
      "insert into chunks (chunkid, totalsize, garbagesize, deleteflag) values (1,342,2,0), (2,10,8,0);";
  ASSERT_EQ(testenv::RunCommand("sqlite3 " + testenv::ShellQuote(path) + " " + testenv::ShellQuote(sql)).exitCode, 0);
  BackupDB db;
  db.Open(path.c_str());
  BackupStats stats;
  db.GetBackupStats(&stats);
  // Files 1 to 3 are current, with 10 + 20 + 5000000000 bytes, as cleanup index 1999999999 counts
  // along with 2000000000. The other four add up to 1 + 2 + 3 + 4 = 10. For blocks only 2000000000
  // is current: 100 + 200 = 300, while the block at 1999999999 joins the old ones, 40 + 2 = 42.
  // Garbage is summed over both chunks, 2 + 8 = 10.
  EXPECT_EQ(Fields(stats), "3 4 5000000030 10 300 42 10");
}

}  // namespace
