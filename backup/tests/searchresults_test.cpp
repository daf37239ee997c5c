// The XML forms in which search results travel to the monitor: the search
// record ("backupThreadSearchData"), the vanished files ("deletedFileList"),
// both inside the "backupFileList" event, and a folder's files with their
// check states (TFoundBackupFileList as an XML-RPC struct). Each is read by
// Python's XML parser and read back by our own reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "backup/tests/support/PythonXml.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

using testenv::PythonReads;
using testenv::ToStd;

// Python's view of a search record: one line per file with its folders
// resolved through the string table, repr() of the texts so that every
// character shows.
const char kSearchDataReader[] =
    "data = root if root.tag == 'backupThreadSearchData' else root.find('.//backupThreadSearchData')\n"
    "s = [e.text or '' for e in data.find('strings')]\n"
    "out.write('%s %s %s\\n' % (data.get('totalBackupSize'), data.get('progress'), data.get('startTime')))\n"
    "for f in data.find('fileList'):\n"
    "    out.write('%r %r %r %s %s %s %s\\n' % (s[int(f.get('localPath'))], s[int(f.get('remotePath'))],\n"
    "              f.get('filename'), f.get('fileSize'), f.get('previousSize'), f.get('modifiedTime'),\n"
    "              f.get('fileStatus')))\n";

// Works on a bare list and on one nested in an event, as root.tag picks the case. It walks all
// children whatever their tag, prints isDir as its raw text and the path through repr(), so a line
// feed in a path shows as \n and can't be taken for the end of a line.
const char kDeletedReader[] =
    "d = root if root.tag == 'deletedFileList' else root.find('.//deletedFileList')\n"
    "out.write('%s %s\\n' % (d.get('bucketID'), d.get('backupJobID')))\n"
    "for f in d:\n"
    "    out.write('%s %r\\n' % (f.get('isDir'), f.get('path')))\n";

// Our own view of a search record, in the same form as kSearchDataReader.
std::string Fields(BackupThreadSearchData& data) {
  // Mimics Python's repr() for the texts used here: single quotes outside, line feed, tab,
  // apostrophe and backslash escaped, UTF-8 bytes passed through. repr() switches to double quotes
  // when a text has an apostrophe but no double quote, so names compared through Fields must not
  // be of that kind.
  auto py = [](const char* text) {
    std::string out = "'";
    for (const char* p = text; *p != 0; ++p) {
      if (*p == '\n') {
        out += "\\n";
      } else if (*p == '\t') {
        out += "\\t";
      } else if (*p == '\'' || *p == '\\') {
        out += std::string("\\") + *p;
      } else {
        out += *p;
      }
    }
    return out + "'";
  };
  // Same order as the reader's first line: size, progress, start time. Python prints the
  // attributes as raw text, so equal output also proves that the numbers were written in plain
  // decimal.
  std::string out = std::to_string(data.totalBackupSize) + " " + std::to_string(data.progress) + " " +
                    std::to_string(data.startTime) + "\n";
  // A BackupFile gives its folders as text, not as table indexes, so the output can be compared
  // with Python's only after the reader has resolved localPath and remotePath through the string
  // table.
  for (BackupFile* f = data.fileList.GetFirst(); f != nullptr; f = data.fileList.GetNext(f)) {
    out += py(f->localPath) + " " + py(f->remotePath) + " " + py(f->filename) + " " +
           std::to_string(f->fileSize) + " " + std::to_string(f->previousSize) + " " +
           std::to_string(f->modifiedTime) + " " + std::to_string(f->fileStatus) + "\n";
  }
  return out;
}

// ASSERT_EQ needs a void function and leaves just this helper: after a parse failure the caller
// goes on with data unfilled. An OVException from LoadFromXML passes through to the caller, which
// the rejection tests rely on. The document dies on return, so what is loaded into data has to
// outlive it.
void LoadSearchData(BackupThreadSearchData& data, const std::string& text) {
  TXMLDocument document;
  ASSERT_EQ(document.Parse(text.c_str(), false), 1) << text;
  data.LoadFromXML(document.GetRoot());
}

TEST(BackupThreadSearchDataXml, FoldersAreStoredOnceAndReadByPython) {
  BackupThreadSearchData data(nullptr);
  data.startTime = 1700000000;
  // Set by hand to 10 + 20, since AddFile doesn't add to it: the event test below adds a 1-byte
  // file and still expects a total of 0. Progress is likewise written as set, 4 here for three
  // files.
  data.totalBackupSize = 30;
  data.progress = 4;
  // Size, previous size, modified time and status come out as attributes. The last three arguments
  // (7, true, false) have no attribute in the expected text, so a record that was read back can't
  // be expected to carry them.
  ASSERT_TRUE(data.AddFile("/home/u/Data", "/backups/Data", "a & b.txt", 10, 5, 1700000001, 2, 7, true, false));
  ASSERT_TRUE(data.AddFile("/home/u/Data", "/backups/Data", "c.txt", 20, 0, 1700000002, 3, 0, false, false));
  // The block backup keeps the local folder in both places.
  ASSERT_TRUE(data.AddFile("/home/u/Data/Sub", "/home/u/Data/Sub", "q\"'<>.txt", 0, 0, 0, 4, 0, false, true));
  // The text already present must survive, because SaveToXML appends. The event test depends on
  // this when it writes two records into one string.
  CStr text("before:");
  data.SaveToXML(text);
  // The remote folder gets its number before the local one: the first file yields /backups/Data as
  // 0 and /home/u/Data as 1, the second file reuses both, and the third adds one string, 2, for
  // both of its folders. In attribute values &, <, and both quotes are escaped while > stays bare.
  const std::string expected =
      "<backupThreadSearchData totalBackupSize=\"30\" progress=\"4\" startTime=\"1700000000\"><fileList>"
      "<file localPath=\"1\" remotePath=\"0\" filename=\"a &amp; b.txt\" fileSize=\"10\" previousSize=\"5\" "
      "modifiedTime=\"1700000001\" fileStatus=\"2\" />"
      "<file localPath=\"1\" remotePath=\"0\" filename=\"c.txt\" fileSize=\"20\" previousSize=\"0\" "
      "modifiedTime=\"1700000002\" fileStatus=\"3\" />"
      "<file localPath=\"2\" remotePath=\"2\" filename=\"q&quot;&apos;&lt;>.txt\" fileSize=\"0\" "
      "previousSize=\"0\" modifiedTime=\"0\" fileStatus=\"4\" />"
      "</fileList><strings><s>/backups/Data</s><s>/home/u/Data</s><s>/home/u/Data/Sub</s></strings>"
      "</backupThreadSearchData>";
  EXPECT_EQ(ToStd(text), "before:" + expected);

  // The third name holds both kinds of quote, so repr() keeps the single quotes outside and
  // escapes the apostrophe.
  EXPECT_EQ(PythonReads(expected, kSearchDataReader),
            "30 4 1700000000\n"
            "'/home/u/Data' '/backups/Data' 'a & b.txt' 10 5 1700000001 2\n"
            "'/home/u/Data' '/backups/Data' 'c.txt' 20 0 1700000002 3\n"
            "'/home/u/Data/Sub' '/home/u/Data/Sub' 'q\"\\'<>.txt' 0 0 0 4\n");

  // Writing the loaded record again and comparing whole texts covers the attributes and also the
  // order and numbering of the string table.
  BackupThreadSearchData back(nullptr);
  LoadSearchData(back, expected);
  CStr again;
  back.SaveToXML(again);
  EXPECT_EQ(ToStd(again), expected);
}

TEST(BackupThreadSearchDataXml, AwkwardNamesAndLateTimesSurviveTheTrip) {
  BackupThreadSearchData data(nullptr);
  data.startTime = 4294967295LL;  // the last second a 32-bit field can hold
  // Tab and line feed would become spaces if they stood raw in an attribute, "&amp; literal" shows
  // a text unescaped twice, and the last name shows trimming. The literal with accents is split
  // because a hex escape takes in as many hex digits as follow, and the next letters, c and d, are
  // such digits.
  const char* const kNames[] = {"tab\there", "line\nfeed", "]]> end", "\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe2\x82\xac",
                                "&amp; literal", " lead and trail "};
  int64 modified = 2208988800LL;  // 2040, beyond a signed 32-bit field
  for (const char* name : kNames) {
    // The line feed in the local folder travels as element text in the string table, while those
    // in the names travel in attributes, so both ways of writing are tried. The size needs more
    // than 32 bits, the previous size is negative, and the rising time gives every file its own
    // value.
    ASSERT_TRUE(data.AddFile("/l\nfolder", "/r & <folder>", name, 5000000000LL, -1, modified++, 1, 0, false, false));
  }
  CStr text;
  data.SaveToXML(text);
  // Python sees exactly our own fields...
  EXPECT_EQ(PythonReads(ToStd(text), kSearchDataReader), Fields(data));
  // ...and so does our reader.
  BackupThreadSearchData back(nullptr);
  LoadSearchData(back, ToStd(text));
  EXPECT_EQ(Fields(back), Fields(data));
}

TEST(BackupThreadSearchDataXml, BadIndexesAndMissingPartsAreRejected) {
  // The table below holds two strings, so 0 and 1 are the valid indexes. The message gives the
  // local index, the remote index and the count. 4294967296 is 2^32, which cut to 32 bits is 0:
  // the message shows that 0, yet the file must still be refused.
  struct Case {
    const char* name;
    const char* file;
    const char* message;
  } const kCases[] = {
      {"index equal to the count", "<file localPath='2' remotePath='0' />", "Invalid string array index: 2 0 vs 2"},
      {"negative", "<file localPath='0' remotePath='-1' />", "Invalid string array index: 0 -1 vs 2"},
      {"too large to wrap into range", "<file localPath='4294967296' remotePath='1' />",
       "Invalid string array index: 0 1 vs 2"},
  };
  for (const Case& c : kCases) {
    // The bad entry stands between two good ones, so the count afterwards shows that reading
    // stopped there: "kept" is in the list and "after" is not.
    const std::string text = std::string("<backupThreadSearchData><fileList>") +
                             "<file localPath='0' remotePath='1' filename='kept' />" + c.file +
                             "<file localPath='0' remotePath='0' filename='after' />"
                             "</fileList><strings><s>/l</s><s>/r</s></strings></backupThreadSearchData>";
    BackupThreadSearchData data(nullptr);
    try {
      LoadSearchData(data, text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const OVException& e) {
      EXPECT_EQ(e.code, xXMLParseFailed) << c.name;
      EXPECT_EQ(ToStd(e.errorDetails), c.message) << c.name;
    }
    // Fatal on purpose, since the next line dereferences the head of the list.
    ASSERT_EQ(data.fileList.GetCount(), 1) << c.name << ": the file read before stays";
    EXPECT_STREQ(data.fileList.GetHead()->filename, "kept");
  }

  // The first text lacks the string table and the second the file list. Both must be refused even
  // though there is no file whose index would need resolving.
  for (const char* text : {"<backupThreadSearchData><fileList /></backupThreadSearchData>",
                           "<backupThreadSearchData><strings /></backupThreadSearchData>"}) {
    BackupThreadSearchData data(nullptr);
    try {
      LoadSearchData(data, text);
      ADD_FAILURE() << text << ": accepted";
    } catch (const OVException& e) {
      EXPECT_EQ(e.code, xXMLParseFailed) << text;
    }
  }

  // Absent numbers and texts read as 0 and empty; the string elements'
  // names are not checked.
  BackupThreadSearchData data(nullptr);
  // A missing index counts as 0 and is still checked against the table, so one string is needed
  // here: with an empty table, 0 would equal the count and be refused as in the first case above.
  LoadSearchData(data, "<backupThreadSearchData><fileList><file /></fileList>"
                       "<strings><x>/only</x></strings></backupThreadSearchData>");
  EXPECT_EQ(Fields(data), "0 0 0\n'/only' '/only' '' 0 0 0 0\n");
}

TEST(DeletedFileListXml, WrittenReadByPythonAndAppendedOnRead) {
  DeletedFileList list(3, 42);
  list.AddFile("/home/u/Data/gone & lost.txt", false);
  list.AddFile("/home/u/Data/old \"dir\"", true);
  list.AddFile("/home/u/Data/\xe2\x82\xac\nnew line", false);
  CStr text;
  list.SaveToXML(text);
  // The line feed must be written as a character reference, because an XML parser turns a raw one
  // in an attribute into a space. The euro sign stays as plain UTF-8.
  EXPECT_EQ(ToStd(text),
            "<deletedFileList bucketID=\"3\" backupJobID=\"42\">"
            "<file isDir=\"0\" path=\"/home/u/Data/gone &amp; lost.txt\" />"
            "<file isDir=\"1\" path=\"/home/u/Data/old &quot;dir&quot;\" />"
            "<file isDir=\"0\" path=\"/home/u/Data/\xe2\x82\xac&#xA;new line\" />"
            "</deletedFileList>");
  EXPECT_EQ(PythonReads(ToStd(text), kDeletedReader),
            "3 42\n0 '/home/u/Data/gone & lost.txt'\n1 '/home/u/Data/old \"dir\"'\n"
            "0 '/home/u/Data/\xe2\x82\xac\\nnew line'\n");

  // A list that already holds entries keeps them; any element name counts,
  // any non-zero isDir is a folder, absent values are empty.
  DeletedFileList back(0, 0);
  // Made with ids 0 and 0 so that the result shows the difference: the ids are replaced by 3 and
  // 42 from the document, while the entries are added after this one.
  back.AddFile("/earlier", true);
  TXMLDocument document;
  // 18 is the length of the closing tag </deletedFileList>, so the extra elements land just before
  // it as the last children. If the element is renamed, this number must change too.
  const std::string more = ToStd(text).insert(ToStd(text).size() - 18, "<other isDir='7' /><x path='/p' isDir='0' />");
  ASSERT_EQ(document.Parse(more.c_str(), false), 1) << more;
  back.LoadFromXML(document.GetRoot());
  CStr again;
  back.SaveToXML(again);
  // The isDir of 7 is written back as 1, and the element without a path becomes an entry with an
  // empty one.
  EXPECT_EQ(ToStd(again),
            "<deletedFileList bucketID=\"3\" backupJobID=\"42\">"
            "<file isDir=\"1\" path=\"/earlier\" />"
            "<file isDir=\"0\" path=\"/home/u/Data/gone &amp; lost.txt\" />"
            "<file isDir=\"1\" path=\"/home/u/Data/old &quot;dir&quot;\" />"
            "<file isDir=\"0\" path=\"/home/u/Data/\xe2\x82\xac&#xA;new line\" />"
            "<file isDir=\"1\" path=\"\" /><file isDir=\"0\" path=\"/p\" />"
            "</deletedFileList>");
}

TEST(BackupFileListEvent, TheWholeEventIsOneDocumentForPython) {
  // The size and progress are left unset and must come out as 0, hence the "0 0 1" that opens the
  // expected output.
  BackupThreadSearchData data(nullptr);
  data.startTime = 1;
  ASSERT_TRUE(data.AddFile("/l", "/r", "a<b", 1, 0, 2, 1, 0, false, false));
  DeletedFileList deleted(7, 8);
  deleted.AddFile("/r/c&d", false);
  // As the service queues it.
  CStr event("<event type=\"backupFileList\"><backupFileList bucketId=\"7\" backupJobId=\"8\" notifyParam=\"9\">");
  data.SaveToXML(event);
  deleted.SaveToXML(event);
  event += "</backupFileList></event>";
  // The readers run as one script, so each piece has to end with a line feed. The root is the
  // event here, which makes both take their nested lookup. XML names are case-sensitive: the event
  // has bucketId and backupJobId, the deleted list bucketID and backupJobID.
  EXPECT_EQ(PythonReads(ToStd(event), std::string(kSearchDataReader) + kDeletedReader +
                                          "b = root.find('backupFileList')\n"
                                          "out.write('%s %s %s\\n' % (b.get('bucketId'), b.get('backupJobId'), "
                                          "b.get('notifyParam')))\n"),
            "0 0 1\n'/l' '/r' 'a<b' 1 0 2 1\n7 8\n0 '/r/c&d'\n7 8 9\n");
}

// ---- TFoundBackupFileList -------------------------------------------------

std::string ResultEntries(TFoundBackupFileList& list) {
  // Texts are put out raw, without the quoting of Fields, to match the plain %s format of the
  // Python snippet below. Names with a line feed or a bar would make the lines ambiguous.
  std::string out;
  for (TFoundBackupFile* f = list.GetFirst(); f != nullptr; f = list.GetNext(f)) {
    out += ToStd(f->filename) + "|" + std::to_string(f->size) + "|" + std::to_string(f->checkState) + "\n";
  }
  return out;
}

TEST(FoundBackupFileListXml, StructIsReadByPythonAndReadBack) {
  TFoundBackupFileList list;
  list.AddFile("a & b.txt", 5000000000LL, 3);
  list.AddFile("\xc3\xa9t\xc3\xa9 <1>", 0, 6);
  CStr text;
  list.SerializeTo(text);
  // Sizes travel as strings with the prefix _i8:, even a 0, while check states are plain ints. The
  // first size, 5000000000, wouldn't fit in a 32-bit int.
  EXPECT_EQ(ToStd(text),
            "<struct><member><name>files</name><value><array><data>"
            "<value><struct><member><name>filename</name><value><string>a &amp; b.txt</string></value></member>"
            "<member><name>size</name><value><string>_i8:5000000000</string></value></member>"
            "<member><name>checkState</name><value><int>3</int></value></member></struct></value>"
            "<value><struct><member><name>filename</name><value><string>\xc3\xa9t\xc3\xa9 &lt;1></string></value></member>"
            "<member><name>size</name><value><string>_i8:0</string></value></member>"
            "<member><name>checkState</name><value><int>6</int></value></member></struct></value>"
            "</data></array></value></member></struct>");
  // The struct is wrapped in a value because the path in the snippet starts below the root.
  // Members are collected by name, so their order doesn't matter, and [4:] cuts the four
  // characters of _i8: from the size.
  EXPECT_EQ(PythonReads("<value>" + ToStd(text) + "</value>",
                        "files = root.find('struct/member/value/array/data')\n"
                        "for v in files:\n"
                        "    m = {x.find('name').text: x.find('value')[0].text for x in v.find('struct')}\n"
                        "    out.write('%s|%s|%s\\n' % (m['filename'], m['size'][4:], m['checkState']))\n"),
            ResultEntries(list));

  // Read from the value that holds the struct, and from the struct itself.
  for (const std::string& wrapper : {std::string("value"), std::string()}) {
    const std::string document = wrapper.empty() ? ToStd(text) : "<value>" + ToStd(text) + "</value>";
    TXMLDocument xml;
    ASSERT_EQ(xml.Parse(document.c_str(), false), 1);
    TFoundBackupFileList back;
    back.DeserializeFrom(xml.GetRoot());
    EXPECT_EQ(ResultEntries(back), ResultEntries(list)) << document;
  }
}

TEST(FoundBackupFileListXml, MissingLevelsAreRejectedKeepingWhatWasRead) {
  // This item has no size and no checkState but does have a member of an unknown name, so it also
  // shows that such an item is accepted.
  const std::string good =
      "<value><struct><member><name>filename</name><value><string>kept</string></value></member>"
      "<member><name>other</name><value><int>1</int></value></member></struct></value>";
  // The first three documents break above the items, so nothing is kept. In the last three a good
  // item comes before the broken one, and the broken one must not be added, which leaves 1. Two
  // cases share the name "member without value": the one that keeps 0 is the outer struct, the one
  // that keeps 1 is an item.
  struct Case {
    const char* name;
    std::string document;
    int kept;
  } const kCases[] = {
      {"no member", "<struct></struct>", 0},
      {"member without value", "<struct><member><name>files</name></member></struct>", 0},
      {"value without array", "<struct><member><name>files</name><value><int>1</int></value></member></struct>", 0},
      {"item without struct",
       "<struct><member><name>files</name><value><array><data>" + good + "<value><int>1</int></value>"
       "</data></array></value></member></struct>",
       1},
      {"member without name",
       "<struct><member><name>files</name><value><array><data>" + good +
           "<value><struct><member><value><int>1</int></value></member></struct></value>"
           "</data></array></value></member></struct>",
       1},
      {"member without value",
       "<struct><member><name>files</name><value><array><data>" + good +
           "<value><struct><member><name>size</name></member></struct></value>"
           "</data></array></value></member></struct>",
       1},
  };
  for (const Case& c : kCases) {
    TXMLDocument xml;
    // All the documents are well-formed XML, so a refusal below comes from reading the struct and
    // not from the parser.
    ASSERT_EQ(xml.Parse(c.document.c_str(), false), 1) << c.name;
    TFoundBackupFileList list;
    try {
      list.DeserializeFrom(xml.GetRoot());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const OVException& e) {
      EXPECT_EQ(e.code, xXMLParseFailed) << c.name;
    }
    EXPECT_EQ(list.GetCount(), c.kept) << c.name;
    if (c.kept > 0) {
      // The absent size and check state read as 0, and the 1 of the unknown member ends up in
      // neither.
      EXPECT_EQ(ResultEntries(list), "kept|0|0\n") << c.name;
    }
  }
}

}  // namespace
