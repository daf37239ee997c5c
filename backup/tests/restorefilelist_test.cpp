// The restore file list as the monitor sends it ("rfList"): its XML text
// read by Python's parser and read back, the reader's defaults, and the
// lists the reader refuses as a whole (names that leave their folder,
// string indexes outside the table, missing parts).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Reads text (the content of a value element) into list; the exception's
// code, or 0 when it read.
int Read(const std::string& text, RestoreFileList& list) {
  // DeserializeFrom is handed the value root built here, so the list element is a child of the
  // node it receives and not that node itself.
  TXMLDocument document;
  const std::string value = "<value>" + text + "</value>";
  // -1 means the XML parser did not accept the text, so DeserializeFrom was never called and list
  // is as the caller passed it.
  if (document.Parse(value.c_str(), false) != 1) return -1;
  try {
    list.DeserializeFrom(document.GetRoot());
    return 0;
  } catch (OVException& e) {
    return e.GetCode();
  }
}

std::string Written(const RestoreFileList& list) {
  CStr out;
  list.SerializeTo(out);
  // The characters are copied into the returned std::string before out is destroyed; returning the
  // bare pointer would leave it dangling.
  return static_cast<const char*>(out);
}

// A copy of one entry's fields that owns its strings, so two lists can be compared field by field.
// Entries fills it by position: the three bools stand side by side, and swapping two of them here
// would still compile.
struct Entry {
  std::string remoteDir, remoteName, localDir, localName;
  int64 lastModified;
  bool fork, local, dir;
  int64 size;
};

std::vector<Entry> Entries(RestoreFileList& list) {
  std::vector<Entry> out;
  // Follows the list's own links, so the vector has the list's order, which the round trip and
  // sorting tests rely on.
  for (RestoreFileInfo* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    out.push_back(Entry{static_cast<const char*>(e->remotePath), static_cast<const char*>(e->remoteFileName),
                        static_cast<const char*>(e->localPath), static_cast<const char*>(e->localFileName),
                        e->lastModified, e->hasResourceFork, e->isLocalRestore, e->isDir, e->fileSize});
  }
  return out;
}

TEST(RestoreFileList, TextIsReadByPythonAndReadBackWithSharedDirectories) {
  RestoreFileList list;
  // The ampersand and the quotes must be escaped in an attribute value, as must the angle brackets
  // in the first file's names.
  list.defaultOwner = "S-1-22-1-1000 & 'co'";
  list.restoreOptions = 4;
  list.AddFile("/docs/a <b>.txt", "/home/ada/restored/a <b>.txt", false, true, 1700000000, true, 12);
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a time cut to 32 bits
  // anywhere on the way would show.
  list.AddFile("/docs/c.txt", "/home/ada/restored/c.txt", false, false, 5000000000LL, true, 3);
  list.AddFile("/docs/photos", "/home/ada/restored/photos", true, false, 7, true, 0);
  // A remote path without a separator gets the directory "/", which is why Python prints this one
  // as /top.txt. The sizes add up to 12 + 3 + 0 + 1 = 16.
  list.AddFile("top.txt", "/home/ada/top.txt", false, false, 0, false, 1);
  EXPECT_EQ(list.totalSize, 16);
  const std::string text = Written(list);

  // An independent reader: the table holds each directory once, local
  // before remote, and every index names the right text.
  const testenv::CommandResult parsed = testenv::RunCommand(
      "/usr/bin/python3 -c " +
      testenv::ShellQuote("import sys, xml.dom.minidom as m\n"
                          "d = m.parseString(sys.argv[1]).documentElement\n"
                          "s = [e.firstChild.data if e.firstChild else '' for e in d.getElementsByTagName('s')]\n"
                          "print(d.getAttribute('defaultOwner'), d.getAttribute('restoreOptions'), len(s))\n"
                          "for f in d.getElementsByTagName('file'):\n"
                          "    print(s[int(f.getAttribute('remotePath'))] + f.getAttribute('remoteFileName'), "
                          "s[int(f.getAttribute('localPath'))] + f.getAttribute('localFileName'), "
                          "f.getAttribute('lastModified'), f.getAttribute('hasResourceFork'), "
                          "f.getAttribute('isLocalRestore'), f.getAttribute('isDir'))\n") +
      " " + testenv::ShellQuote(text) + " 2>&1");
  // Python exits with an error when the text is not well-formed XML; its traceback is in the
  // output because stderr is redirected there.
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output << text;
  // The 6 is the number of strings: the three files need /home/ada/restored/, /docs/, /home/ada/
  // and /, with the first two shared by a <b>.txt and c.txt. The photos folder adds its two full
  // paths, since a folder entry is not split into directory and name. After each pair of paths
  // come the time, the resource fork, local restore and folder flags.
  EXPECT_EQ(parsed.output,
            "S-1-22-1-1000 & 'co' 4 6\n"
            "/docs/a <b>.txt /home/ada/restored/a <b>.txt 1700000000 1 1 0\n"
            "/docs/c.txt /home/ada/restored/c.txt 5000000000 0 1 0\n"
            "/docs/photos /home/ada/restored/photos 7 0 1 1\n"
            "/top.txt /home/ada/top.txt 0 0 0 0\n")
      << text;

  RestoreFileList back;
  ASSERT_EQ(Read(text, back), 0) << text;
  EXPECT_STREQ(back.defaultOwner, list.defaultOwner);
  EXPECT_EQ(back.restoreOptions, 4);
  EXPECT_TRUE(back.HasOptions(4));
  // 5 is 4 + 1 and only 4 is set, so having some of the bits asked for is not enough.
  EXPECT_FALSE(back.HasOptions(5));
  EXPECT_EQ(back.totalSize, 16);
  const std::vector<Entry> a = Entries(list);
  const std::vector<Entry> b = Entries(back);
  // Stops the test when the counts differ, since the loop below indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].remoteDir, b[i].remoteDir);
    EXPECT_EQ(a[i].remoteName, b[i].remoteName);
    EXPECT_EQ(a[i].localDir, b[i].localDir);
    EXPECT_EQ(a[i].localName, b[i].localName);
    EXPECT_EQ(a[i].lastModified, b[i].lastModified);
    EXPECT_EQ(a[i].fork, b[i].fork);
    EXPECT_EQ(a[i].local, b[i].local);
    EXPECT_EQ(a[i].dir, b[i].dir);
    EXPECT_EQ(a[i].size, b[i].size);
  }
}

TEST(RestoreFileList, AddFileSplitsAtTheLastSeparatorOfItsKind) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // The directory keeps its trailing separator, so directory + name gives the path back. A path
  // with a slash splits at the last slash and leaves a backslash in the name; C:\data\c.txt has no
  // slash and splits at its last backslash; c.txt has neither and gets "/".
  const Case kCases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt"},
      {"/c.txt", "/", "c.txt"},
      {"c.txt", "/", "c.txt"},
      {"C:\\data\\c.txt", "C:\\data\\", "c.txt"},
      {"/back\\slash", "/", "back\\slash"},
  };
  for (const Case& c : kCases) {
    RestoreFileList list;
    // The same path goes in as remote and local, so both sides are held to one splitting rule.
    RestoreFileInfo* e = list.AddFile(c.path, c.path, false, false, 0, true, 0);
    EXPECT_STREQ(e->remotePath, c.directory) << c.path;
    EXPECT_STREQ(e->remoteFileName, c.name) << c.path;
    EXPECT_STREQ(e->localPath, c.directory) << c.path;
    EXPECT_STREQ(e->localFileName, c.name) << c.path;
  }
}

TEST(RestoreFileList, SortingKeepsTheFirstEntryOfEachTargetAndTagsRemoveEntries) {
  RestoreFileList list;
  // The last argument is the tag that RemoveFilesWithTag matches, and the number before nullptr is
  // the size. Entries one and three share the target /t/b/x and differ in remote name and size.
  list.AddFile("/r/one", "/t/b/x", false, false, 1, true, 10, nullptr, 0, 1);
  list.AddFile("/r/two", "/t/a/x", false, false, 2, true, 20, nullptr, 0, 2);
  list.AddFile("/r/three", "/t/b/x", false, false, 3, true, 30, nullptr, 0, 1);
  list.AddFile("/r/four", "/t/a/w", false, false, 4, true, 40, nullptr, 0, 2);
  list.SortAndRemoveDuplicates();
  std::vector<std::string> order;
  for (const Entry& e : Entries(list)) order.push_back(e.localDir + e.localName + "<" + e.remoteName);
  // The order is by local directory, then by local name: /t/a/ before /t/b/, and w before x within
  // /t/a/. Of the two entries for /t/b/x the one added first stays, so three is gone.
  EXPECT_EQ(order, (std::vector<std::string>{"/t/a/w<four", "/t/a/x<two", "/t/b/x<one"}));

  list.RemoveFilesWithTag(2);
  EXPECT_EQ(list.GetCount(), 1);
  // The four sizes add up to 100. Removing by tag takes off 20 and 40, while dropping the
  // duplicate left the total alone: three's 30 is still counted, and the result is 40 although the
  // remaining entry has size 10.
  EXPECT_EQ(list.totalSize, 100 - 20 - 40);
}

TEST(RestoreFileList, ReaderDefaultsAndAnEmptyStringTable) {
  RestoreFileList list;
  // The list element is matched whatever its letter case. The file element has no remotePath or
  // localPath, and a missing index reads as 0, which gives /d/ for both.
  ASSERT_EQ(Read("<RESTOREFILELIST><restoreFiles><file remoteFileName='n' localFileName='n' /></restoreFiles>"
                 "<strings><s>/d/</s></strings></RESTOREFILELIST>",
                 list),
            0);
  ASSERT_EQ(list.GetCount(), 1);
  RestoreFileInfo* e = list.GetHead();
  EXPECT_STREQ(e->remotePath, "/d/");
  EXPECT_STREQ(e->localPath, "/d/");
  EXPECT_TRUE(e->isLocalRestore) << "a missing isLocalRestore reads as a local restore";
  EXPECT_FALSE(e->isDir);
  EXPECT_EQ(e->lastModified, 0);

  RestoreFileList empty;
  // The strings element is present but empty, which is accepted: the entry is passed over without
  // an error, and the attributes of the list are still read. A list with no strings element at all
  // is refused, as kMissing shows further down.
  ASSERT_EQ(Read("<restoreFileList restoreOptions='4'><restoreFiles><file localFileName='x' /></restoreFiles>"
                 "<strings></strings></restoreFileList>",
                 empty),
            0);
  EXPECT_EQ(empty.GetCount(), 0) << "without strings no entry is read";
  EXPECT_EQ(empty.restoreOptions, 4);

  // Sizes from outside: the total stops at the largest value, and a
  // negative size counts as none.
  RestoreFileList huge;
  ASSERT_EQ(Read("<restoreFileList><restoreFiles>"
                 "<file remoteFileName='a' localFileName='a' fileSize='9223372036854775807' />"
                 "<file remoteFileName='b' localFileName='b' fileSize='9223372036854775807' />"
                 "<file remoteFileName='c' localFileName='c' fileSize='-5' />"
                 "</restoreFiles><strings><s>/d/</s></strings></restoreFileList>",
                 huge),
            0);
  // The first size alone is already INT64_MAX, so a plain signed addition of the second would
  // overflow.
  EXPECT_EQ(huge.totalSize, INT64_MAX);
  EXPECT_EQ(huge.GetTail()->fileSize, 0);
}

// Every list here is refused whole: the entry before the bad one is not
// kept either, so a restore never runs half of a list that was tampered with.
TEST(RestoreFileList, UnsoundListsAreRefusedWhole) {
  struct Case {
    const char* what;
    const char* files;    // the file elements after a sound first one
    const char* strings;  // the string table: index 0 "/t/", then these
  };
  // A file element that names no localPath or remotePath uses index 0, the sound folder /t/, so
  // only the fault named in the case can cause the refusal. The index 4294967296 is 2^32: cut to
  // 32 bits it would become 0 and pass for /t/, so the range has to be checked on the full value.
  const Case kCases[] = {
      {"a local name ..", "<file remoteFileName='a' localFileName='..' />", ""},
      {"a local name .", "<file remoteFileName='a' localFileName='.' />", ""},
      {"an empty local name", "<file remoteFileName='a' localFileName='' />", ""},
      {"a local name with /", "<file remoteFileName='a' localFileName='x/../../etc/passwd' />", ""},
      {"a remote name ..", "<file remoteFileName='..' localFileName='a' />", ""},
      {"a target folder with ..", "<file localPath='1' remoteFileName='a' localFileName='a' />",
       "<s>/t/../../etc/</s>"},
      {"a relative target folder", "<file localPath='1' remoteFileName='a' localFileName='a' />", "<s>etc/</s>"},
      {"a folder entry naming a file", "<file isDir='1' remoteFileName='a' localFileName='..' />", ""},
      {"a folder entry ending in ..", "<file isDir='1' localPath='1' />", "<s>/t/..</s>"},
      {"an index past the table", "<file localPath='7' remoteFileName='a' localFileName='a' />", ""},
      {"a negative index", "<file remotePath='-1' remoteFileName='a' localFileName='a' />", ""},
      {"an index beyond 32 bits", "<file localPath='4294967296' remoteFileName='a' localFileName='a' />", ""},
  };
  for (const Case& c : kCases) {
    RestoreFileList list;
    const std::string text = std::string("<restoreFileList><restoreFiles>") +
                             "<file remoteFileName='ok' localFileName='ok' fileSize='5' />" + c.files +
                             "</restoreFiles><strings><s>/t/</s>" + c.strings + "</strings></restoreFileList>";
    EXPECT_EQ(Read(text, list), xXMLParseFailed) << c.what;
    EXPECT_EQ(list.GetCount(), 0) << c.what;
    // The first entry has size 5, so a reader that emptied the list but kept its running total
    // would show 5 here.
    EXPECT_EQ(list.totalSize, 0) << c.what;
  }
  struct Missing {
    const char* text;
    const char* message;
  };
  // Each text lacks one part and has those looked for before it: the list element first, then
  // restoreFiles, then strings.
  const Missing kMissing[] = {
      {"<other />", "Expected restoreFileList"},
      {"<restoreFileList><strings /></restoreFileList>", "Unable to find files"},
      {"<restoreFileList><restoreFiles /></restoreFileList>", "Unable to find strings"},
  };
  for (const Missing& m : kMissing) {
    RestoreFileList list;
    // Parsed here and not through Read, which hands back only the code, while these cases also
    // check the message.
    TXMLDocument document;
    ASSERT_EQ(document.Parse((std::string("<value>") + m.text + "</value>").c_str(), false), 1);
    try {
      list.DeserializeFrom(document.GetRoot());
      // Reached only when nothing was thrown; without it a list that was wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << m.text << " was read";
    } catch (OVException& e) {
      EXPECT_EQ(e.GetCode(), xXMLParseFailed) << m.text;
      EXPECT_STREQ(e.GetErrorDetails(), m.message);
    }
  }
}

TEST(RestoreFileList, SafeNamesAndFolders) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Only the exact names . and .. are refused for their dots, so "...", "..a" and "a.." are
  // accepted. A slash or a NUL anywhere refuses the name, and a backslash is an ordinary
  // character.
  const Case kNames[] = {
      {"a", true}, {"..a", true}, {"a..", true}, {"...", true}, {" ", true}, {"back\\slash", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {std::string("a\0b", 3), false},
  };
  for (const Case& c : kNames) {
    // The length is passed along with the pointer so that the NUL inside "a\0b" is seen; read as a
    // C string, that name would end after "a" and be accepted.
    EXPECT_EQ(IsSafeLocalName(c.name.data(), static_cast<int>(c.name.size())), c.safe) << c.name;
  }
  // A folder must start with a slash and have no component that is exactly . or .., including a
  // last one with no slash after it, as in "/..". Doubled slashes and a missing trailing slash are
  // accepted.
  const Case kFolders[] = {
      {"/", true},       {"/a/b/", true},   {"/a//b", true},   {"/a/...b/", true}, {"", false},
      {"a/b/", false},   {"/a/../b/", false}, {"/a/./", false}, {"/..", false},   {"C:\\x\\", false},
  };
  for (const Case& c : kFolders) EXPECT_EQ(IsSafeDirectoryPath(CStr(c.name.c_str())), c.safe) << c.name;
}

}  // namespace
