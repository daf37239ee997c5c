// Directory entries and listings: pooled and heap entries and their texts,
// the attribute string with its NUL-separated pairs, the XML-RPC form (read
// back by our reader and by Python's xmlrpc.client), the AppleDouble and
// version-archive filters, sorting, and the local path of an entry inside a
// backup or sync folder.
#include "disk/DirectoryList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "disk/DirectoryListAnswer.h"
#include "foundation/errors/OVErrorCode.h"
#include "disk/tests/support/RecordTestSupport.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/tests/support/RpcTestSupport.h"

using disktest::ReadRecord;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

namespace {

// Walks the list front to back and copies each path into its own string, so the result stays valid
// after entries are deleted. Comparing two such vectors checks the order of the entries as well as
// which ones are there.
std::vector<std::string> Paths(DirectoryList& list) {
  std::vector<std::string> out;
  for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) out.push_back(e->path);
  return out;
}

// The length comes from the string object and not from a terminator, so embedded NUL bytes are
// encoded too. The attribute strings compared below contain them.
std::string Hex(const std::string& bytes) { return ToStd(HexEncode(bytes.data(), static_cast<int>(bytes.size()))); }

// The same steps run on an entry made by a list and on one constructed on the stack, because the
// two keep their texts in different storage: the first in the list's pool, the second with no
// pool.
TEST(DirectoryEntry, PooledAndHeapTextsAreReplacedSafely) {
  DirectoryList list;
  DirectoryEntry* pooled = list.AddEntry("/dir/long-name.txt", false, 10, 20, 0);
  DirectoryEntry heap("/dir/long-name.txt", false, 10, 20, 0);
  for (DirectoryEntry* e : {pooled, &heap}) {
    e->SetPath("/dir/x");  // shorter: in place
    EXPECT_STREQ(e->path, "/dir/x");
    // Longer than the text it replaces, so the storage used in place for "/dir/x" may no longer do
    // and the path may have to move.
    e->SetPath("/dir/a much longer name than before.txt");
    EXPECT_STREQ(e->path, "/dir/a much longer name than before.txt");
    // The argument points into the text being replaced: skipping the four characters of "/dir"
    // leaves "/a much longer name than before.txt". SetPath must therefore not release or
    // overwrite the old text before it has read the new one.
    e->SetPath(e->path + 4);  // a part of its own text
    EXPECT_STREQ(e->path, "/a much longer name than before.txt");
    EXPECT_EQ(e->marker, nullptr);
    e->SetMarker("m1");
    e->SetMarker("marker-2-longer");
    EXPECT_STREQ(e->marker, "marker-2-longer");
    // Null clears the marker and brings the entry back to the state it had before the first
    // SetMarker.
    e->SetMarker(nullptr);
    EXPECT_EQ(e->marker, nullptr);
    // Leaves a marker set on both entries, so that their destruction also runs with a marker text
    // present.
    e->SetMarker("m3");
  }
  // The pool pointer records where an entry belongs: entries added through a list carry that
  // list's pool, while one constructed on its own carries null.
  EXPECT_EQ(pooled->pool, list.GetPool());
  EXPECT_EQ(heap.pool, nullptr);
}

// Covers both ways to duplicate an entry: Clone, whose result the caller owns, and AddCopy, whose
// result belongs to the receiving list. Each has to carry over path, marker, flags, numbers and
// the attribute string.
TEST(DirectoryEntry, CloneAndCopyAreIndependent) {
  DirectoryList list;
  DirectoryEntry* original = list.AddEntry("/a/b", true, 7, 99, 4096);
  original->SetMarker("mk");
  original->SetModifiedTimeAttr(5);
  original->hasResourceFork = true;

  std::unique_ptr<DirectoryEntry> clone(original->Clone());
  DirectoryList other;
  DirectoryEntry* copy = other.AddCopy(original);
  for (DirectoryEntry* e : {clone.get(), copy}) {
    EXPECT_STREQ(e->path, "/a/b");
    EXPECT_STREQ(e->marker, "mk");
    EXPECT_TRUE(e->isDirectory);
    EXPECT_EQ(e->fileSize, 7);
    EXPECT_EQ(e->modifiedTime, 99);
    EXPECT_EQ(e->blockSize, 4096u);
    EXPECT_TRUE(e->hasResourceFork);
    EXPECT_TRUE(e->attributes.EqualsCStr(original->attributes));
  }
  // The original is pooled, yet its clone is not, which is why a unique_ptr may delete the clone.
  // The copy takes the pool of the list it was added to, not that of the source list.
  EXPECT_EQ(clone->pool, nullptr);
  EXPECT_EQ(copy->pool, other.GetPool());
  // Writes to the clone's path and attributes, then reads the original: shared text storage would
  // show up here as a changed original.
  clone->SetPath("/changed");
  clone->SetModifiedTimeAttr(6);
  EXPECT_STREQ(original->path, "/a/b");
  EXPECT_EQ(original->GetModifiedTimeAttr(0), 5);
  // The pointer `original` must not be used after this call. Only the copy in the other list is
  // read from here on, and its texts must not lie in the emptied list's storage.
  list.DeleteAll();  // the copies outlive the original
  EXPECT_STREQ(copy->marker, "mk");
}

// The file name is what follows the last '/', the parent what precedes it. The display name also
// drops an "ARCHIVE<digits>-" prefix but keeps a leading "._", so "._ARCHIVE1300000000-a.txt"
// shows as "._a.txt".
TEST(DirectoryEntry, NamesOfAPath) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* parent;
    const char* display;
  };
  // The near misses fix the prefix rule: it is case-sensitive, needs at least one digit, and the
  // '-' must follow the digits directly. "ARCHIVE1-" does match and leaves an empty display name,
  // so callers have to cope with an empty result.
  const Case kCases[] = {
      {"/a/b.txt", "b.txt", "/a", "b.txt"},
      {"/a", "a", "", "a"},
      {"", "", "", ""},
      {"plain", "plain", "", "plain"},
      {"/v/ARCHIVE0000000100-x.txt", "ARCHIVE0000000100-x.txt", "/v", "x.txt"},
      {"/v/._ARCHIVE1300000000-a.txt", "._ARCHIVE1300000000-a.txt", "/v", "._a.txt"},
      {"/v/ARCHIVE1-", "ARCHIVE1-", "/v", ""},
      {"/v/ARCHIVE-x", "ARCHIVE-x", "/v", "ARCHIVE-x"},  // no digits
      {"/v/ARCHIVE12x-y", "ARCHIVE12x-y", "/v", "ARCHIVE12x-y"},
      {"/v/archive1-x", "archive1-x", "/v", "archive1-x"},
      {"/v/._x", "._x", "/v", "._x"},
  };
  for (const Case& c : kCases) {
    DirectoryEntry e(c.path, false, 0, 0, 0);
    EXPECT_STREQ(e.GetFileName(), c.fileName) << c.path;
    EXPECT_EQ(ToStd(e.GetParentPath()), c.parent) << c.path;
    EXPECT_EQ(ToStd(e.GetDisplayName()), c.display) << c.path;
  }
  // The parse still succeeds on a number too large for int64 and gives the largest value instead
  // of wrapping to a negative or small time. The third argument may be null when the caller has no
  // use for it.
  int64 t = 0;
  EXPECT_TRUE(DirectoryEntry::ParseArchiveName("ARCHIVE99999999999999999999999-x", &t, nullptr));
  EXPECT_EQ(t, INT64_MAX) << "digits beyond 64 bits saturate";
}

TEST(DirectoryEntry, VersionArchiveRoot) {
  struct Case {
    const char* path;
    bool root;
  };
  // The match is on the whole path and is case-sensitive: an entry below the root, a shortened
  // name and a lower-case spelling are all refused.
  const Case kCases[] = {{"/~VersionArchive", true},   {"/~VersionArchive/a", false}, {"/~VersionArchiv", false},
                         {"/VersionArchive", false},   {"", false},                   {"/", false},
                         {"/~versionarchive", false}};
  for (const Case& c : kCases) EXPECT_EQ(DirectoryEntry(c.path, true, 0, 0, 0).IsVersionArchiveRoot(), c.root) << c.path;
}

// The attributes live in one string as key, NUL, value, NUL, and the typed getters look their key
// up there. An absent key gives the caller's default, or null for the text getter GetMD5.
TEST(DirectoryEntry, AttributeKeysAndDefaults) {
  DirectoryEntry e("/f", false, 0, 0, 0);
  EXPECT_EQ(e.GetMD5(), nullptr);
  EXPECT_EQ(e.GetCreationTime(-3), -3);
  EXPECT_EQ(e.GetWindowsAttributes(77), 77u);
  // Both the stored time and the default pass through the same lower bound: a default of 0 comes
  // back as 1, a default of 50 unchanged, and the stored -6 further down as 1 again.
  EXPECT_EQ(e.GetModifiedTimeNonZero(0), 1) << "absent, default 0: 1";
  EXPECT_EQ(e.GetModifiedTimeNonZero(50), 50);

  e.SetCreationTime(1300000000);
  e.SetModifiedTimeAttr(-5);
  e.SetChangeTime(9000000000LL);
  // The highest unsigned value shows that the number is written as unsigned decimal, "4294967295";
  // formatted as a signed number it would be stored as "-1".
  e.SetWindowsAttributes(0xFFFFFFFFu);
  e.SetAttribute("md5", "d41d8cd98f00b204e9800998ecf8427e");
  // Raw bytes, the first of them NUL, could not stand in a string that uses NUL as its separator.
  // They are stored as base64 text, and the expected "AAH7/z4=" is that encoding of these five
  // bytes.
  const unsigned char finder[] = {0x00, 0x01, 0xFB, 0xFF, 0x3E};
  e.SetMacAttributes(finder, sizeof finder);
  e.SetModifiedTimeAttr(-6);  // replaces, moves to the end

  EXPECT_EQ(e.GetCreationTime(0), 1300000000);
  EXPECT_EQ(e.GetModifiedTimeAttr(0), -6);
  EXPECT_EQ(e.GetModifiedTimeNonZero(0), 1);
  EXPECT_EQ(e.GetChangeTime(0), 9000000000LL);
  EXPECT_EQ(e.GetWindowsAttributes(0), 0xFFFFFFFFu);
  EXPECT_STREQ(e.GetMD5(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_STREQ(e.GetAttribute("mattr"), "AAH7/z4=");
  // The literal is split after each \0 on purpose: joined to the following digits, "\0"
  // "1300000000" would be read as the octal escape \013 and the text would change. The length is
  // passed explicitly below, because a string built from the pointer alone would end after
  // "btime".
  const char kPairs[] = "btime\0" "1300000000\0" "ctime\0" "9000000000\0" "wattr\0" "4294967295\0"
                       "md5\0" "d41d8cd98f00b204e9800998ecf8427e\0" "mattr\0" "AAH7/z4=\0" "mtime\0" "-6";
  const std::string expected(kPairs, sizeof kPairs);  // the final NUL belongs to the last pair
  EXPECT_EQ(ToStd(e.attributes), expected) << "pairs in order, the replaced one last, every NUL counted";

  // A null key or a null value is ignored: no pair is added and the existing ones keep their
  // place.
  e.SetAttribute(nullptr, "x");
  e.SetAttribute("x", nullptr);
  EXPECT_EQ(ToStd(e.attributes), expected);
}

// Writes a listing, reads it back and compares field by field. The entries are chosen for what
// could get lost on the way: markup characters, a size beyond 32 bits, negative times, non-ASCII
// text, and an entry whose path is empty.
TEST(DirectoryListXmlRpc, AttributeStringsWithNulBytesSurviveTheRoundTrip) {
  DirectoryList list;
  DirectoryEntry* a = list.AddEntry("/docs/a & <b> \"q\".txt", false, 1234567890123LL, 1300000000, 0);
  a->SetModifiedTimeAttr(5);
  a->SetWindowsAttributes(32);
  a->SetAttribute("md5", "0123456789abcdef0123456789abcdef");
  a->SetAttribute("note", "caf\xC3\xA9 & <x>");
  DirectoryEntry* d = list.AddEntry("/docs/sub", true, 0, -1, 4096);
  d->SetCreationTime(-100);
  list.AddEntry("", true, 0, 0, 0);

  CStr out;
  list.SerializeTo(out);
  std::unique_ptr<DirectoryList> read = ReadRecord<DirectoryList>(ToStd(out));
  ASSERT_EQ(read->GetCount(), 3);
  DirectoryEntry* want = list.GetFirst();
  // Both lists are walked in step. The count of three asserted before the loop keeps `want` from
  // running out, and becoming null, while `got` still has entries.
  for (DirectoryEntry* got = read->GetFirst(); got != nullptr; got = read->GetNext(got), want = list.GetNext(want)) {
    EXPECT_STREQ(got->path, want->path);
    EXPECT_EQ(got->isDirectory, want->isDirectory);
    EXPECT_EQ(got->fileSize, want->fileSize);
    EXPECT_EQ(got->modifiedTime, want->modifiedTime);
    EXPECT_EQ(got->blockSize, want->blockSize);
    EXPECT_EQ(ToStd(got->attributes), ToStd(want->attributes)) << want->path;
    EXPECT_EQ(got->marker, nullptr);
  }
  EXPECT_EQ(read->GetFirst()->GetModifiedTimeAttr(0), 5);
  EXPECT_EQ(read->GetFirst()->GetWindowsAttributes(0), 32u);
}

// Pins the exact text that is sent. The 64-bit fields go as strings with the prefix "_i8:", while
// the block size is a plain int. NUL cannot appear in XML, so each one in the attributes becomes
// "-+-": mtime, NUL, 5, NUL turns into "mtime-+-5-+-".
TEST(DirectoryListXmlRpc, ExactForm) {
  DirectoryList list;
  DirectoryEntry* e = list.AddEntry("/x", false, 3, 4, 5);
  e->SetAttribute("mtime", "5");
  e->SetAttribute("wattr", "32");
  // The fork flag and the marker are set here but appear nowhere in the expected text: they are
  // local state that a receiver does not get.
  e->hasResourceFork = true;
  e->SetMarker("not sent");
  list.AddEntry("/y", true, 0, 0, 0);
  CStr out;
  list.SerializeTo(out);
  EXPECT_EQ(ToStd(out),
            "<array><data>"
            "<value><struct>"
            "<member><name>fileName</name><value><string>/x</string></value></member>"
            "<member><name>isDirectory</name><value><boolean>0</boolean></value></member>"
            "<member><name>fileSize</name><value><string>_i8:3</string></value></member>"
            "<member><name>modifiedTime</name><value><string>_i8:4</string></value></member>"
            "<member><name>blockSize</name><value><int>5</int></value></member>"
            "<member><name>attributes</name><value><string>mtime-+-5-+-wattr-+-32-+-</string></value></member>"
            "</struct></value>"
            "<value><struct>"
            "<member><name>fileName</name><value><string>/y</string></value></member>"
            "<member><name>isDirectory</name><value><boolean>1</boolean></value></member>"
            "<member><name>fileSize</name><value><string>_i8:0</string></value></member>"
            "<member><name>modifiedTime</name><value><string>_i8:0</string></value></member>"
            "<member><name>blockSize</name><value><int>0</int></value></member>"
            "<member><name>attributes</name><value><string></string></value></member>"
            "</struct></value>"
            "</data></array>");
  // An empty listing still has its array and data elements. The reader needs them, since an array
  // without data is refused as malformed.
  DirectoryList empty;
  CStr none;
  empty.SerializeTo(none);
  EXPECT_EQ(ToStd(none), "<array><data></data></array>");
}

// Checks the form against a parser that shares no code with ours, so that a mistake made alike in
// our writer and reader would still be noticed.
TEST(DirectoryListXmlRpc, PythonReadsTheListing) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  DirectoryList list;
  DirectoryEntry* a = list.AddEntry("/Fotos/caf\xC3\xA9 & <1>.jpg", false, 5000000000LL, 1300000000, 0);
  a->SetModifiedTimeAttr(1299999999);
  a->SetWindowsAttributes(32);
  list.AddEntry("/Fotos/2019 \"x\"", true, 0, 1200000000, 65536);

  // SerializeTo yields only the value, while Python's loads expects a whole document, so the value
  // is wrapped as a method response before it is written to the file.
  CStr value;
  list.SerializeTo(value);
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("listing.xml"), disktest::AsMethodResponse(ToStd(value)));
  // The script prints names and attributes as hex, so the comparison does not depend on the
  // encoding Python picks for its output. Printing sorted(s) lists the member names and so also
  // shows that no extra member was sent.
  testenv::CommandResult r = rpctest::RunPython(
      "import sys, xmlrpc.client\n"
      "(items,), _ = xmlrpc.client.loads(open(sys.argv[1], 'rb').read())\n"
      "for s in items:\n"
      "    print(s['fileName'].encode().hex(), s['isDirectory'], s['fileSize'], s['modifiedTime'],\n"
      "          s['blockSize'], s['attributes'].encode().hex(), sorted(s))\n",
      dir.file("listing.xml"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string members = "['attributes', 'blockSize', 'fileName', 'fileSize', 'isDirectory', 'modifiedTime']";
  // The two spaces after 65536 are intended: the second entry has no attributes, so its hex text
  // is empty and only the separators on either side of it are printed.
  EXPECT_EQ(r.output, Hex("/Fotos/caf\xC3\xA9 & <1>.jpg") + " False _i8:5000000000 _i8:1300000000 0 " +
                          Hex("mtime-+-1299999999-+-wattr-+-32-+-") + " " + members + "\n" +
                          Hex("/Fotos/2019 \"x\"") + " True _i8:0 _i8:1200000000 65536  " + members + "\n");
}

// The reader is lenient about content: members that are absent leave their defaults, a member with
// an unknown name is skipped, and the upper-case STRUCT tag is accepted like the lower-case one.
TEST(DirectoryListXmlRpc, MissingMembersAndForeignPieces) {
  // Only a name: a file, size, time and block size 0, no attributes.
  std::unique_ptr<DirectoryList> read = ReadRecord<DirectoryList>(
      "<array><data><value><STRUCT><member><name>fileName</name><value><string>/f</string></value></member>"
      "<member><name>unknown</name><value><int>3</int></value></member></STRUCT></value>"
      "<value><struct></struct></value></data></array>");
  ASSERT_EQ(read->GetCount(), 2);
  DirectoryEntry* f = read->GetFirst();
  EXPECT_STREQ(f->path, "/f");
  EXPECT_FALSE(f->isDirectory);
  EXPECT_EQ(f->fileSize, 0);
  EXPECT_EQ(f->modifiedTime, 0);
  EXPECT_EQ(f->blockSize, 0u);
  EXPECT_EQ(f->attributes.Len(), 0);
  // A struct without members still yields an entry, and its path is an empty string rather than
  // null, so code that reads the path needs no null check here.
  EXPECT_STREQ(read->GetNext(f)->path, "");

  // Attribute texts that our writer never produces are read without leaving
  // the text: a trailing piece without separator is dropped.
  read = ReadRecord<DirectoryList>(
      "<array><data><value><struct><member><name>attributes</name><value><string>a-+-1-+-tail</string></value>"
      "</member><member><name>blockSize</name><value><i4>-1</i4></value></member></struct></value></data></array>");
  // In "a-+-1-+-tail" the pieces "a" and "1" are each closed by a separator and become four bytes
  // with their NULs. The explicit length of 4 makes the comparison include both NULs.
  EXPECT_EQ(ToStd(read->GetFirst()->attributes), std::string("a\0" "1\0", 4));
  // The field is unsigned, so the -1 in the text keeps its bit pattern and is read as 4294967295.
  EXPECT_EQ(read->GetFirst()->blockSize, 0xFFFFFFFFu);
}

// The function name in the first frame tells at which level the reading failed: the shape of the
// array and its items is checked in DeserializeFrom, the name and value of a member in
// DeserializeStructElement. Moving a check between the two changes these expectations.
TEST(DirectoryListXmlRpc, MalformedFormsFail) {
  struct Case {
    const char* name;
    const char* value;
    const char* function;
  };
  const Case kCases[] = {
      {"no array", "<struct></struct>", "DirectoryList::DeserializeFrom"},
      {"no data", "<array></array>", "DirectoryList::DeserializeFrom"},
      {"item not a struct", "<array><data><value><int>1</int></value></data></array>", "DirectoryList::DeserializeFrom"},
      {"member without value",
       "<array><data><value><struct><member><name>fileName</name></member></struct></value></data></array>",
       "DirectoryList::DeserializeStructElement"},
      {"member without name",
       "<array><data><value><struct><member><value><int>1</int></value></member></struct></value></data></array>",
       "DirectoryList::DeserializeStructElement"},
  };
  for (const Case& c : kCases) {
    // DeserializeFrom is handed the value element, so each case is wrapped in one that becomes the
    // document's root.
    CStr document("<value>");
    document += c.value;
    document += "</value>";
    TXMLDocument xml;
    // The texts are well-formed XML and must parse. Without this assertion a typing error in a
    // case could pass for the failure that is meant to come from the listing reader.
    ASSERT_EQ(xml.Parse(document, false), 1) << c.name;
    DirectoryList list;
    OVException e = ExpectFailure([&] { list.DeserializeFrom(xml.GetRoot()); });
    EXPECT_EQ(e.GetCode(), xXMLParseFailed) << c.name;
    EXPECT_EQ(ErrorDetails(e), "") << c.name;
    EXPECT_STREQ(e.GetFirstFrame().function, c.function) << c.name;
  }
}

// Every field of every entry, in order: the listing as its reader sees it.
std::vector<std::string> Fields(DirectoryList& list) {
  std::vector<std::string> out;
  for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    // The attributes go in as hex because they contain NULs. A directory "/docs/sub" with size 0,
    // time 1 and block size 4096 becomes "/docs/sub|d|0|1|4096|". The marker and the fork flag are
    // left out, as they do not travel with a listing.
    out.push_back(std::string(e->path) + "|" + (e->isDirectory ? "d" : "f") + "|" + std::to_string(e->fileSize) +
                  "|" + std::to_string(e->modifiedTime) + "|" + std::to_string(e->blockSize) + "|" +
                  Hex(ToStd(e->attributes)));
  }
  return out;
}

// The generic reading of a listing answer: the method response's tree, then
// the "return" parameter's value. Its failure as an exception's code.
struct GenericRead {
  // Set only when the whole reading succeeded; in the other cases it is null and `failure` says
  // why.
  std::unique_ptr<DirectoryList> listing;
  int failure = 0;
};

GenericRead ReadTheGenericWay(const std::string& answer) {
  GenericRead read;
  try {
    TXRMethodResponse response;
    response.Deserialize(answer.c_str());
    if (response.IsFault()) {
      // A fault is a valid answer and throws nothing here, so it gets -1 to tell it apart from the
      // 0 of a successful reading.
      read.failure = -1;
      return read;
    }
    read.listing = std::make_unique<DirectoryList>();
    response.GetParamObject("return", *read.listing);
  } catch (OVException& e) {
    // The list is created before GetParamObject fills it, so an exception on the way could leave
    // it partly filled. Dropping it keeps the rule that a non-null listing is a complete one.
    read.listing.reset();
    read.failure = e.GetCode();
  }
  return read;
}

// The service's own answer: the listing written by the response writer.
std::string ServiceAnswer(const DirectoryList& list) {
  TXRMethodResponse response;
  // The calls have to come in this order: the parameter is written between the opening and closing
  // of the parameter block, and the output is taken only after the block is closed.
  response.BeginParams();
  response.AddParamObject("return", list);
  response.EndParams();
  return ToStd(response.GetOutput());
}

// Reads one answer by both routes and compares the results with each other and with the source.
// The second comparison matters because two readers could agree on the same wrong value.
TEST(DirectoryListAnswer, TheServicesOwnAnswerIsReadDirectlyToTheSameListing) {
  DirectoryList list;
  // The name holds "]]>", the end mark of a CDATA section, next to the usual markup characters,
  // and the note further down contains the attribute separator "-+-" itself.
  DirectoryEntry* a = list.AddEntry("/docs/a & <b> \"q\" ]]> caf\xC3\xA9.txt", false, 1234567890123LL, -1300000000, 0);
  a->SetModifiedTimeAttr(5);
  a->SetAttribute("md5", "0123456789abcdef0123456789abcdef");
  a->SetAttribute("note", "-+- & <x>");
  list.AddEntry("/docs/sub", true, 0, 1, 4096);
  // The limits of each number type. The smallest int64 is written as a subtraction because
  // 9223372036854775808 does not fit the type, so the minus sign could not simply be put in front
  // of it.
  list.AddEntry("", false, -9223372036854775807LL - 1, 9223372036854775807LL, 0xFFFFFFFFu);
  // Adds enough entries to make the answer long, so the direct reader is also tried on far more
  // than a handful of items.
  for (int i = 0; i < 3000; ++i) list.AddEntry(("/big/file-" + std::to_string(i)).c_str(), false, i, i, 65536);

  const std::string answer = ServiceAnswer(list);
  std::unique_ptr<DirectoryList> direct = ReadDirectoryListAnswer(answer.c_str());
  ASSERT_NE(direct, nullptr) << "the service's form must not fall back to the generic reader";
  GenericRead generic = ReadTheGenericWay(answer);
  ASSERT_NE(generic.listing, nullptr) << generic.failure;
  EXPECT_EQ(Fields(*direct), Fields(*generic.listing));
  EXPECT_EQ(Fields(*direct), Fields(list)) << "every field as written";

  DirectoryList empty;
  std::unique_ptr<DirectoryList> none = ReadDirectoryListAnswer(ServiceAnswer(empty).c_str());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetCount(), 0);
}

// Fixes the contract of the direct reader: it either returns null, leaving the text to the generic
// reader, or returns the very listing the generic reader would. Extending the forms it accepts
// means moving a case from false to true here, and the comparison below then applies to it.
TEST(DirectoryListAnswer, OtherFormsAreLeftToTheGenericReader) {
  const std::string entry =
      "<value><struct><member><name>fileName</name><value><string>/f</string></value></member>"
      "<member><name>blockSize</name><value><int>7</int></value></member></struct></value>";
  // The helpers nest: member builds one name and value pair, item wraps members in a struct,
  // listing wraps items in the "return" parameter, and answer adds the document around the
  // parameters.
  auto answer = [](const std::string& params) {
    return "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
  };
  auto listing = [&](const std::string& items) {
    return answer("<param name=\"return\"><value><array><data>" + items + "</data></array></value></param>");
  };
  // The value is inserted as it stands, with its type tags, so a case can supply a wrong type,
  // CDATA or entities without any escaping.
  auto member = [](const char* name, const char* value) {
    return std::string("<member><name>") + name + "</name><value>" + value + "</value></member>";
  };
  auto item = [](const std::string& members) { return "<value><struct>" + members + "</struct></value>"; };
  struct Case {
    const char* name;
    std::string text;
    bool direct;  // read directly (then to the generic reader's listing)
  };
  // The order matters, since the checks after the loop use entries 0, 5 and 6 by index. The odd
  // numbers, such as "_i8: -12x" or "_i" without its full prefix, are not tied to a result here:
  // what is required is that both readers make the same of them.
  const Case kCases[] = {
      {"white space between the elements",
       "<?xml version=\"1.0\"?>\n<methodResponse>\n <params>\n  <param name=\"return\">\n   <value><array>"
       "<data>\n" + entry + "\n</data></array></value>\n  </param>\n </params>\n</methodResponse>\n",
       true},
      {"texts in pieces: entities, character references, CDATA",
       listing(item(member("fileName", "<string>/a&amp;b&#233;<![CDATA[<c>]]>d</string>") +
                    member("attributes", "<string>k-+-&lt;v&gt;-+-</string>"))),
       true},
      {"a name given twice: the later wins",
       listing(item(member("fileName", "<string>/one</string>") + member("fileName", "<string>/two</string>"))),
       true},
      {"no members, and i4 for the block size",
       listing(item("") + item(member("blockSize", "<i4>-1</i4>") + member("isDirectory", "<boolean>2</boolean>"))),
       true},
      {"numbers as the C library reads them",
       listing(item(member("fileSize", "<string>_i8: -12x</string>") + member("modifiedTime", "<string>_i</string>") +
                    member("blockSize", "<int>99999999999</int>"))),
       true},
      {"a fault",
       "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name>"
                      "<value><int>1</int></value></member><member><name>faultString</name><value><string>x</string>"
                      "</value></member></struct></value></fault></methodResponse>",
       false},
      {"names in another case", listing(item("<MEMBER><name>fileName</name><value><string>/f</string></value></MEMBER>")),
       false},
      {"a member this reader does not know", listing(item(member("unknown", "<int>3</int>"))),
       false},
      {"a field of another type", listing(item(member("fileName", "<int>3</int>"))), false},
      {"a member without its value", listing(item("<member><name>fileName</name></member>")), false},
      {"value before name", listing(item("<member><value><string>/f</string></value><name>fileName</name></member>")),
       false},
      {"an element inside a text", listing(item(member("fileName", "<string>/a<b/>c</string>"))), false},
      {"an attribute where the form has none", listing("<value><struct x=\"1\"></struct></value>"), false},
      {"a namespace", "<methodResponse xmlns=\"urn:x\"><params><param name=\"return\"><value><array><data>"
                      "</data></array></value></param></params></methodResponse>",
       false},
      {"another parameter too",
       answer("<param name=\"return\"><value><array><data></data></array></value></param>"
              "<param name=\"more\"><value><int>1</int></value></param>"),
       false},
      {"the parameter under another name",
       answer("<param name=\"result\"><value><array><data></data></array></value></param>"), false},
      {"an item that is no struct", listing("<value><int>1</int></value>"), false},
      {"a value without its array", answer("<param name=\"return\"><value><string>x</string></value></param>"),
       false},
      {"cut short", listing(entry).substr(0, 120), false},
      {"not XML", "methodResponse", false},
      {"empty", "", false},
      {"nested deeper than the form", listing(item(member("fileName", "<string><a><b><c></c></b></a></string>"))),
       false},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<DirectoryList> direct = ReadDirectoryListAnswer(c.text.c_str());
    EXPECT_EQ(direct != nullptr, c.direct) << c.name;
    // With null there is no listing to compare, and the generic reader may rightly fail on such a
    // text, as it would on the empty one.
    if (direct == nullptr) continue;
    GenericRead generic = ReadTheGenericWay(c.text);
    ASSERT_NE(generic.listing, nullptr) << c.name << ": the generic reader failed with " << generic.failure;
    EXPECT_EQ(Fields(*direct), Fields(*generic.listing)) << c.name;
  }

  // A method response with the reader: a fault stays a fault, another form
  // is read the generic way, the service's form is taken whole.
  std::unique_ptr<DirectoryList> taken;
  TXRMethodResponse response;
  // The callback gets the raw text first. Returning true ends the reading there, returning false
  // lets the response parse the text itself. It stores through a reference to `taken`, which is
  // declared before the response and so outlives it.
  response.SetDirectReader([&](const char* text) {
    taken = ReadDirectoryListAnswer(text);
    return taken != nullptr;
  });
  response.Deserialize(kCases[5].text.c_str());
  EXPECT_TRUE(response.IsFault());
  EXPECT_FALSE(response.WasReadDirectly());
  // The same response object is used again after a fault, so what the earlier answer left behind
  // must not leak into this one.
  response.Deserialize(kCases[6].text.c_str());
  EXPECT_FALSE(response.WasReadDirectly());
  DirectoryList generic;
  // The direct reader declined this text, so the listing is fetched from the response's own parsed
  // parameters. In the direct case below it is found in `taken` instead.
  response.GetParamObject("return", generic);
  EXPECT_EQ(Paths(generic), std::vector<std::string>{"/f"});
  response.Deserialize(kCases[0].text.c_str());
  EXPECT_TRUE(response.WasReadDirectly());
  EXPECT_FALSE(response.IsFault());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(Paths(*taken), std::vector<std::string>{"/f"});
}

// A file "._name" is dropped when the file "name" stands beside it, and that file gets the fork
// flag. An archived companion is dropped even without its file, while a plain orphan stays.
TEST(DirectoryListFilters, ResourceForkCompanions) {
  DirectoryList list;
  list.AddEntry("/a/._x.txt", false, 1, 0, 0);
  list.AddEntry("/a/x.txt", false, 1, 0, 0);
  list.AddEntry("/a/x", true, 0, 0, 0);
  // Beside this one there is only a directory "/a/x". A directory does not count as the file of a
  // companion, so the entry is kept and "/a/x" gets no flag.
  list.AddEntry("/a/._x", false, 1, 0, 0);
  list.AddEntry("/a/._ARCHIVE0000000100-x.txt", false, 1, 0, 0);  // orphan archived companion
  list.AddEntry("/a/._ARCHIVE0000000200-y.txt", false, 1, 0, 0);  // its file is there
  list.AddEntry("/a/ARCHIVE0000000200-y.txt", false, 1, 0, 0);
  list.AddEntry("/a/._lonely", false, 1, 0, 0);                    // orphan, not archived: stays
  list.AddEntry("/a/._dir", true, 0, 0, 0);                        // directories are never examined
  // Its would-be companion "/a/._dir" is a directory, so nothing is merged and the flag stays
  // false.
  list.AddEntry("/a/dir", false, 0, 0, 0);
  list.RemoveResourceForkFiles();
  // The entries that remain keep their original order: three of the ten are gone, two merged into
  // their files and one archived orphan.
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/a/x.txt", "/a/x", "/a/._x", "/a/ARCHIVE0000000200-y.txt",
                                                   "/a/._lonely", "/a/._dir", "/a/dir"}));
  EXPECT_TRUE(list.FindByPath("/a/x.txt")->hasResourceFork);
  EXPECT_TRUE(list.FindByPath("/a/ARCHIVE0000000200-y.txt")->hasResourceFork);
  EXPECT_FALSE(list.FindByPath("/a/dir")->hasResourceFork);
}

// A live file is kept when its modifiedTime is not after t. An archived version is kept when it
// existed at t: archived at t or later, and born at t or earlier. Its birth is the first of btime,
// mtime and ctime that is present, otherwise 0. Both ends count as inside.
TEST(DirectoryListFilters, SnapshotTime) {
  const int64 t = 1000;
  struct Case {
    const char* name;
    const char* attributes[3];  // btime, mtime, ctime ("" = absent)
    int64 modifiedTime;
    bool kept;
  };
  const Case kCases[] = {
      {"ARCHIVE0000001000-a", {"900", "", ""}, 0, true},     // archive time equals t
      {"ARCHIVE0000000999-b", {"900", "", ""}, 0, false},    // archived before t
      {"ARCHIVE0000002000-c", {"1000", "", ""}, 0, true},    // born at t
      {"ARCHIVE0000002000-d", {"1001", "", ""}, 0, false},   // born after t
      {"ARCHIVE0000002000-e", {"", "1001", "5"}, 0, false},  // no btime: mtime
      {"ARCHIVE0000002000-f", {"", "", "999"}, 0, true},     // then ctime
      {"ARCHIVE0000002000-g", {"", "", ""}, 99999, true},    // then 0; modifiedTime plays no part
      {"._ARCHIVE0000000500-h", {"", "", ""}, 0, false},
      {"live-kept", {"", "", ""}, 1000, true},
      {"live-dropped", {"", "", ""}, 1001, false},           // modifiedTime t + 1
      {"live-old", {"5000", "5000", ""}, 10, true},          // attributes play no part
  };
  DirectoryList list;
  for (const Case& c : kCases) {
    DirectoryEntry* e = list.AddEntry((std::string("/v/") + c.name).c_str(), false, 0, c.modifiedTime, 0);
    const char* keys[3] = {"btime", "mtime", "ctime"};
    // An empty text in the table means that the key is absent, so no pair is set. The fallback
    // from btime to mtime to ctime depends on the key missing, not on an empty value.
    for (int k = 0; k < 3; ++k)
      if (c.attributes[k][0] != 0) e->SetAttribute(keys[k], c.attributes[k]);
  }
  // Its time lies far beyond t, so a filter that treated directories like live files would remove
  // it.
  list.AddEntry("/v/newdir", true, 0, 99999, 0);
  list.FilterForSnapshotTime(t);
  for (const Case& c : kCases)
    EXPECT_EQ(list.FindByName(c.name) != nullptr, c.kept) << c.name;
  EXPECT_NE(list.FindByName("newdir"), nullptr) << "directories stay";
}

// Entries are grouped by display name, with files and directories apart, and the newest of each
// group survives. The parent folder plays no part: "/w/d" and "/v/d" are one group.
TEST(DirectoryListFilters, KeepNewestVersions) {
  DirectoryList list;
  DirectoryEntry* live = list.AddEntry("/v/x.txt", false, 0, 50, 0);
  // The "mtime" attribute outranks the modifiedTime field: 200 against 100 keeps the live file,
  // whereas the fields, 50 against 999, would have kept the archived one.
  live->SetModifiedTimeAttr(200);
  list.AddEntry("/v/ARCHIVE0000000300-x.txt", false, 0, 999, 0)->SetModifiedTimeAttr(100);
  // Without "mtime" the entry's modifiedTime counts.
  list.AddEntry("/v/ARCHIVE0000000001-y.txt", false, 0, 70, 0);
  // Older than its archived version, 60 against 70, so the archived one survives. Being live gives
  // an entry no preference.
  list.AddEntry("/v/y.txt", false, 0, 60, 0);
  // A directory and a file of one display name are both kept.
  list.AddEntry("/v/z", true, 0, 1, 0);
  list.AddEntry("/v/ARCHIVE0000000005-z", false, 0, 1, 0);
  // Two directories: the newer wins.
  list.AddEntry("/w/d", true, 0, 5, 0);
  list.AddEntry("/v/d", true, 0, 6, 0);
  // The companion of the live file is merged away first.
  list.AddEntry("/v/._x.txt", false, 0, 1000, 0);

  list.KeepNewestVersions();
  // The list is left in the order used for grouping, files before directories and by display name
  // within each. Unmerged, "/v/._x.txt" would have formed a group of its own and would show up
  // here.
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/v/x.txt", "/v/ARCHIVE0000000001-y.txt", "/v/ARCHIVE0000000005-z",
                                                   "/v/d", "/v/z"}));
  EXPECT_TRUE(list.FindByPath("/v/x.txt")->hasResourceFork);
}

TEST(DirectoryListFilters, KeepNewestVersionsOnEqualTimesKeepsTheLaterInSortedOrder) {
  // Equal display names and times compare equal, so which one the quicksort
  // puts last is not fixed; the survivor must be that one, and only one.
  for (int round = 0; round < 20; ++round) {
    DirectoryList list;
    for (int i = 0; i < 5; ++i)
      list.AddEntry(("/v/ARCHIVE000000000" + std::to_string(i) + "-n").c_str(), false, 0, 7, 0);
    // The sixth entry of the tie: like the five archived ones it has the display name "n" and the
    // time 7.
    list.AddEntry("/v/n", false, 0, 7, 0);
    DirectoryList sorted;
    // KeepNewestVersions removes entries, so the expected survivor is worked out on copies
    // beforehand. They are added in the same order, because with ties the outcome of the sort can
    // depend on the order it starts from.
    for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) sorted.AddCopy(e);
    sorted.Sort(CompareEntriesNewestVersion);
    const std::string last = sorted.GetTail()->path;
    list.KeepNewestVersions();
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(std::string(list.GetFirst()->path), last);
  }
}

TEST(DirectoryListSorting, OrdersAndStability) {
  DirectoryList list;
  for (const char* p : {"/b", "/A", "/a", "/C", "/B"}) list.AddEntry(p, false, 0, 0, 0);
  // The comparison ignores case, so "/A" and "/a" may come out either way round. The checks
  // therefore ask only which letter stands at a position; "/C" has no twin and is compared
  // exactly.
  list.SortByName();
  std::vector<std::string> paths = Paths(list);
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(CStr(paths[0].c_str()).CompareNoCase("/a"), 0);
  EXPECT_EQ(CStr(paths[2].c_str()).CompareNoCase("/b"), 0);
  EXPECT_EQ(paths[4], "/C");

  // BubbleSort keeps equal entries in their order; newest-version order puts
  // files first.
  DirectoryList stable;
  stable.AddEntry("/d/k", true, 0, 1, 0);
  stable.AddEntry("/x/k", false, 0, 2, 0);
  stable.AddEntry("/d/ARCHIVE5-k", false, 0, 3, 0);
  stable.AddEntry("/y/k", false, 0, 4, 0);
  stable.AddEntry("/a/j", true, 0, 5, 0);
  // The three files named "k" have the times 2, 3 and 4, so the newest stands last in its group,
  // the place KeepNewestVersions keeps. The directories follow, with "j" moved ahead of "k".
  stable.BubbleSort(CompareEntriesNewestVersion);
  EXPECT_EQ(Paths(stable), (std::vector<std::string>{"/x/k", "/d/ARCHIVE5-k", "/y/k", "/a/j", "/d/k"}));

  DirectoryList dup;
  dup.AddEntry("/p", false, 0, 9, 0)->SetMarker("b");
  dup.AddEntry("/p", false, 0, 9, 0);
  dup.AddEntry("/p", false, 0, 3, 0)->SetMarker("z");
  dup.AddEntry("/o", false, 0, 99, 0);
  dup.AddEntry("/p", false, 0, 9, 0)->SetMarker("a");
  // Path decides first, then the time, then the marker. "/o" leads in spite of its time 99, and
  // the marker "z" comes before "a" because its time is 3 and not 9. An entry without a marker
  // sorts before those with one.
  dup.Sort(CompareEntriesPathTimeMarker);
  std::vector<std::string> order;
  for (DirectoryEntry* e = dup.GetFirst(); e != nullptr; e = dup.GetNext(e))
    order.push_back(std::string(e->path) + ":" + std::to_string(e->modifiedTime) + ":" + (e->marker ? e->marker : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"/o:99:", "/p:3:z", "/p:9:", "/p:9:a", "/p:9:b"}));
}

TEST(DirectoryListLookups, FindByNameAndPath) {
  DirectoryList list;
  list.AddEntry("noslash", false, 0, 0, 0);
  DirectoryEntry* first = list.AddEntry("/a/n", false, 0, 0, 0);
  list.AddEntry("/b/n", false, 0, 0, 0);
  // The last argument puts the entry at the head of the list instead of the tail. Its name differs
  // from the others only in case, which shows that the lookup is case-sensitive.
  DirectoryEntry* head = list.AddEntry("/c/N", false, 0, 0, 0, true);
  EXPECT_EQ(list.GetHead(), head);
  EXPECT_EQ(list.FindByName("noslash"), nullptr) << "entries without '/' are skipped";
  EXPECT_EQ(list.FindByName("n"), first);
  EXPECT_EQ(list.FindByName("N"), head);
  // The path lookup compares the whole text and needs no '/', unlike the lookup by name. The entry
  // was added first, but the later insertion at the head has made it the second.
  EXPECT_EQ(list.FindByPath("noslash"), list.GetHead()->next[0]);
  EXPECT_EQ(list.FindByPath("/b/"), nullptr);
  // `first` is dangling after this. The same lookup must now go on to the next entry of that name,
  // so it may not rely on anything remembered from the earlier search.
  list.DeleteEntry(first);
  EXPECT_STREQ(list.FindByName("n")->path, "/b/n");
}

TEST(DirectoryListLookups, LargeListingLivesInItsPool) {
  auto list = std::make_unique<DirectoryList>();
  for (int i = 0; i < 20000; ++i) {
    // The path comes from a temporary string that is gone after this statement, so the entry has
    // to hold its own copy of the text.
    DirectoryEntry* e = list->AddEntry(("/big/file-" + std::to_string(i)).c_str(), false, i, i, 0);
    // Only every third entry gets an attribute. That is why the check below picks file-19998,
    // which is divisible by 3, and not the last one.
    if (i % 3 == 0) e->SetWindowsAttributes(i);
  }
  EXPECT_EQ(list->GetCount(), 20000);
  EXPECT_EQ(list->FindByName("file-19999")->fileSize, 19999);
  EXPECT_EQ(list->FindByName("file-19998")->GetWindowsAttributes(0), 19998u);
  list->Sort(CompareEntriesByName);
  // release() gives up ownership first; otherwise the unique_ptr would delete the list a second
  // time at the end of the test. The null call after it must do nothing.
  SafeDeleteDirectoryList(list.release());
  SafeDeleteDirectoryList(nullptr);
}

TEST(DirectoryEntryLocalPath, Cases) {
  struct Case {
    const char* directoryName;
    const char* basePath;
    const char* path;
    const char* local;
  };
  // The base path is cut off and the rest joined to the folder with a single separator, whether or
  // not either side ends in one: "/docs/a/b.txt" less "/docs/" is "a/b.txt", giving
  // "/home/u/Docs/a/b.txt". An empty path gives the folder itself. For the Windows folders the '/'
  // in the rest become backslashes as well.
  const Case kCases[] = {
      {"/home/u/Docs", "/docs/", "/docs/a/b.txt", "/home/u/Docs/a/b.txt"},
      {"/home/u/Docs/", "/docs/", "/docs/a/b.txt", "/home/u/Docs/a/b.txt"},
      {"/home/u/Docs/", "/docs", "/docs/a", "/home/u/Docs/a"},
      // A folder kept at the disk's root, and the local root.
      {"/home/u/Docs", "/", "/a/b", "/home/u/Docs/a/b"},
      {"/home/u/Docs/", "/", "/a", "/home/u/Docs/a"},
      {"/", "/docs", "/docs/a", "/a"},
      {"/home/u/Docs", "/docs/", "", "/home/u/Docs"},
      // A folder of a Windows machine keeps its own separator.
      {"C:\\Users\\u\\Docs", "/docs/", "/docs/a/b.txt", "C:\\Users\\u\\Docs\\a\\b.txt"},
      {"C:\\Users\\u\\Docs\\", "/docs/", "/docs/a/b.txt", "C:\\Users\\u\\Docs\\a\\b.txt"},
  };
  for (const Case& c : kCases) {
    BackupDirectoryConfig directory;
    directory.directoryName.SetValue(c.directoryName);
    directory.basePath.SetValue(c.basePath);
    DirectoryEntry e(c.path, false, 0, 0, 0);
    EXPECT_EQ(ToStd(e.GetLocalPath(&directory)), c.local) << c.directoryName << " " << c.path;
  }
}

TEST(DirectoryEntryLocalPath, Failures) {
  struct Case {
    const char* directoryName;
    const char* basePath;
    const char* path;
    const char* message;
  };
  // The path must begin with the base path exactly as configured, trailing slash included, so
  // "/docs" is refused for the base "/docs/". The expected message is the text of the asserted
  // expression, so renaming a variable in it changes the message too.
  const Case kCases[] = {
      {"/home/u/Docs", "/docs/", "/other/a", "localPath.StartsWith(dirConfig->basePath.value)"},
      {"/home/u/Docs", "/docs/", "/docs", "localPath.StartsWith(dirConfig->basePath.value)"},
  };
  for (const Case& c : kCases) {
    BackupDirectoryConfig directory;
    directory.directoryName.SetValue(c.directoryName);
    directory.basePath.SetValue(c.basePath);
    DirectoryEntry e(c.path, false, 0, 0, 0);
    // The assertion reaches the caller as an exception with a code, so a path outside the folder
    // yields no local path at all.
    OVException ex = ExpectFailure([&] { e.GetLocalPath(&directory); });
    EXPECT_EQ(ex.GetCode(), xAssertFailed) << c.path;
    EXPECT_EQ(ErrorDetails(ex), c.message) << c.path;
  }
}

}  // namespace
