/*
 * Runs TFileFinder over real folder trees built in temporary folders and checks the "foundFile"
 * XML that its TFoundFile records write and read. Recursive searches send their callbacks to a
 * recorder, which turns entries into the same text lines that GNU find is made to print, so the
 * two walks can be compared as sets. The recorder also keeps the calls in order, for the checks on
 * depth, stopping and skipping. The other tests step through one folder with FindFirst and
 * FindNext, or feed records through SaveToXML and LoadFromXML. The find-based checks need GNU find
 * for -printf, while xmllint and date are looked for before use.
 */
#include "foundation/files/TFileFinder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

// The kind tells which callback ran, not what the entry is: a link to a folder is recorded as
// "dir" here although its text line carries the type 'l'.
struct Event {
  std::string kind;  // "file", "dir"
  std::string parent;
  std::string name;
};

// Records every call; can stop at or refuse to enter a named folder and
// throw at a named file.
class FinderRecorder : public TFileFinderCallbacks {
 public:
  // The entry is recorded before the throw or the stop takes effect, so the entry that ended a
  // search is the last event. A test can therefore read events.back() to see where the search
  // halted.
  void OnFoundFile(const char* parentPath, TFoundFile* entry, bool* stop) override {
    events.push_back({"file", parentPath, entry->name});
    lines.insert(Line(parentPath, entry));
    if (throwAt == entry->name) throw std::runtime_error("callback failed");
    if (stopAt == entry->name) *stop = true;
  }
  void OnFoundDirectory(const char* parentPath, TFoundFile* entry, bool* stop) override {
    events.push_back({"dir", parentPath, entry->name});
    lines.insert(Line(parentPath, entry));
    if (stopAt == entry->name) *stop = true;
  }
  // Returning false refuses entry to the folder but does not end the search; stop is left
  // untouched for that reason.
  bool ShouldDescend(const char* parentPath, TFoundFile* entry, bool* stop) override {
    (void)parentPath;
    (void)stop;
    return skip != entry->name;
  }

  // The same fields as FindLines prints.
  static std::string Line(const char* parent, const TFoundFile* entry) {
    // The link test must come first, because a link to a folder can count as a directory too, and
    // find prints 'l' for it when links are not followed.
    const char type = entry->IsSymbolicLink() ? 'l' : (entry->IsDirectory() ? 'd' : 'f');
    char mode[16];
    // The mask keeps the permission bits and drops the file type bits, as find's %m does. Mode
    // 0100640 becomes "640", without a leading zero.
    snprintf(mode, sizeof mode, "%o", entry->GetMode() & 07777);
    return std::string(parent) + "\t" + entry->name + "\t" + type + "\t" +
           std::to_string(entry->size) + "\t" + std::to_string(entry->modifiedTime) + "\t" +
           std::to_string(entry->uid) + "\t" + std::to_string(entry->gid) + "\t" + mode;
  }

  std::vector<Event> events;
  // A set, because the finder and find need not list a folder in the same order. Repeats merge
  // here, so counts have to be taken from events.
  std::set<std::string> lines;
  // These three names are compared with the entry's bare name, not its path, so a test should pick
  // a name that occurs once in its tree. Left unset, they match no entry.
  std::string stopAt;
  std::string skip;
  std::string throwAt;
};

// GNU find's view of the tree: one line per entry below root (links not
// followed); withLinks false leaves the links out.
std::set<std::string> FindLines(const std::string& root, bool withLinks) {
  const std::string filter = withLinks ? "" : " ! -type l";
  // The root itself is left out by -mindepth 1, since the finder reports what lies below it. The
  // field order must stay the same as in FinderRecorder::Line, or the sets cannot match.
  const std::string command = "find " + ShellQuote(root) + " -mindepth 1" + filter +
                              " -printf '%h\\t%f\\t%y\\t%s\\t%T@\\t%U\\t%G\\t%m\\0'";
  const std::string output = RunCommand(command).output;
  std::set<std::string> lines;
  size_t start = 0;
  // Records end in a NUL because a file name can hold any other byte except '/'. For "ab\0cd\0"
  // start moves from 0 to 3 to 6, which is the output size, and the loop ends.
  while (start < output.size()) {
    size_t end = output.find('\0', start);
    std::string line = output.substr(start, end - start);
    // %T@ has a fraction; the record keeps whole seconds.
    std::vector<std::string> fields;
    size_t from = 0;
    // Splits at tabs; the last field has none after it and ends the loop. Tree names must hold no
    // tab, or the later fields would shift and index 4 would no longer be the time.
    for (;;) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // Cuts "1700000000.5000000000" to "1700000000". Without a '.', find gives npos and substr
    // keeps the whole field.
    fields[4] = fields[4].substr(0, fields[4].find('.'));
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "\t" : "") + fields[i];
    lines.insert(joined);
    start = end + 1;
  }
  return lines;
}

// A tree with the names that trouble file walkers.
class FinderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/root";
    // Creates the root folder itself, so it has to come before the other calls, whose paths lie
    // under it.
    Make("");
    Write("a.txt", "alpha");
    Write(".hidden", "h");
    Write("caf\xC3\xA9.txt", "nfc");       // precomposed
    Write("cafe\xCC\x81.txt", "nfd");      // decomposed: a different file here
    Write("bad\xFF\xFEname", "invalid");   // not UTF-8 at all
    Make("sub");
    Write("sub/nested.txt", "nested");
    Make("sub/deeper");
    Write("sub/deeper/x", "x");
    Make("emptydir");
    Symlink(".", "loop");                    // a folder link back to itself
    Symlink("self", "self");                 // a link that cannot be resolved
    Symlink("a.txt", "linkToFile");
    // A path of far more than 255 bytes.
    std::string longPath;
    for (int i = 0; i < 4; ++i) {
      // Four names of 90 bytes and three slashes make 363 bytes. Each name fits the usual 255-byte
      // limit for a single name, while the whole path exceeds it.
      longPath += (i ? "/" : "") + std::string(90, static_cast<char>('k' + i));
      Make(longPath);
    }
    Write(longPath + "/deep.txt", "deep");
    longFile = root + "/" + longPath + "/deep.txt";
    // Sets the mode explicitly, so the 0640 expected in FindFirstAndNext does not depend on the
    // umask of the process.
    chmod((root + "/a.txt").c_str(), 0640);
  }

  // ASSERT_EQ returns from this helper alone. After a failed mkdir the calling test is marked as
  // failed, but the caller runs on.
  void Make(const std::string& relative) {
    ASSERT_EQ(0, mkdir((root + (relative.empty() ? "" : "/" + relative)).c_str(), 0755));
  }
  void Write(const std::string& relative, const std::string& data) {
    WriteWholeFile(root + "/" + relative, data);
  }
  void Symlink(const std::string& target, const std::string& relative) {
    ASSERT_EQ(0, symlink(target.c_str(), (root + "/" + relative).c_str()));
  }

  TempDir dir;
  std::string root;
  std::string longFile;
};

TEST_F(FinderTree, SearchMatchesFind) {
  // Guards the fixture: if the long path were shortened, the comparison below would no longer
  // cover paths above 255 bytes.
  ASSERT_GT(longFile.size(), 255u);
  FinderRecorder recorder;
  TFileFinder finder;
  ASSERT_TRUE(finder.Search(recorder, root.c_str(), true, false, false, 0));
  EXPECT_EQ(FindLines(root, false), recorder.lines);
  // The undecodable name and both forms of café arrive byte for byte.
  std::set<std::string> names;
  for (const Event& e : recorder.events) names.insert(e.name);
  EXPECT_EQ(1u, names.count("bad\xFF\xFEname"));
  EXPECT_EQ(1u, names.count("caf\xC3\xA9.txt"));
  EXPECT_EQ(1u, names.count("cafe\xCC\x81.txt"));
  EXPECT_EQ(1u, names.count("deep.txt"));
  EXPECT_EQ(0u, names.count("loop"));
  EXPECT_EQ(0u, names.count("."));
  EXPECT_EQ(0u, names.count(".."));
}

TEST_F(FinderTree, LinksAreReportedButNeverEntered) {
  FinderRecorder recorder;
  TFileFinder finder;
  ASSERT_TRUE(finder.Search(recorder, root.c_str(), true, true, false, 0));
  // The lines include size, time and mode, so this also proves that the record describes the link
  // itself. For "linkToFile" the size is 5, the length of the target text "a.txt".
  EXPECT_EQ(FindLines(root, true), recorder.lines);
  for (const Event& e : recorder.events) {
    EXPECT_EQ(std::string::npos, e.parent.find("/loop")) << "entered the link loop";
    if (e.name == "loop") {
      EXPECT_EQ("dir", e.kind);  // a link to a folder
    }
    if (e.name == "self") {
      EXPECT_EQ("file", e.kind);  // a link that cannot be resolved
    }
  }
}

TEST_F(FinderTree, TwoPassReportsALevelBeforeEnteringIt) {
  FinderRecorder twoPass;
  TFileFinder finder;
  ASSERT_TRUE(finder.Search(twoPass, root.c_str(), true, false, true, 0));
  size_t lastTop = 0;
  // Starts one past the last index, so std::min can lower it to the first event below the top
  // level. Should no such event exist, the order check would pass, but the comparison with
  // FindLines would then fail.
  size_t firstDeeper = twoPass.events.size();
  for (size_t i = 0; i < twoPass.events.size(); ++i) {
    if (twoPass.events[i].parent == root) {
      lastTop = i;
    } else {
      firstDeeper = std::min(firstDeeper, i);
    }
  }
  EXPECT_LT(lastTop, firstDeeper);
  EXPECT_EQ(FindLines(root, false), twoPass.lines);

  // One pass is depth first: a folder's content follows its own report.
  FinderRecorder onePass;
  ASSERT_TRUE(finder.Search(onePass, root.c_str(), true, false, false, 0));
  for (size_t i = 0; i < onePass.events.size(); ++i) {
    // "sub" has content, so the event right after its report must come from inside it. An empty
    // folder such as "emptydir" could not show this.
    if (onePass.events[i].kind == "dir" && onePass.events[i].name == "sub") {
      ASSERT_LT(i + 1, onePass.events.size());
      EXPECT_EQ(root + "/sub", onePass.events[i + 1].parent);
    }
  }
}

TEST_F(FinderTree, StopsSkipsAndTopLevelFilter) {
  // Stopping deep down ends every level.
  FinderRecorder stopping;
  // "x" lies in sub/deeper, three levels down, so the stop has to pass through two enclosing
  // folders. Search answers false for a stopped walk, and no event may follow the one for "x".
  stopping.stopAt = "x";
  TFileFinder finder;
  EXPECT_FALSE(finder.Search(stopping, root.c_str(), true, false, false, 0));
  EXPECT_EQ("x", stopping.events.back().name);

  FinderRecorder skipping;
  skipping.skip = "sub";
  ASSERT_TRUE(finder.Search(skipping, root.c_str(), true, false, true, 0));
  // The refused folder is still reported once, as the count below checks; what must be missing is
  // its content. The temporary folder's own path must not contain "/sub" for this to hold.
  for (const Event& e : skipping.events) EXPECT_EQ(std::string::npos, e.parent.find("/sub"));
  EXPECT_EQ(1, std::count_if(skipping.events.begin(), skipping.events.end(),
                             [](const Event& e) { return e.name == "sub"; }));

  // Without folders at the top nothing is reported as a folder or entered.
  FinderRecorder filesOnly;
  ASSERT_TRUE(finder.Search(filesOnly, root.c_str(), false, false, false, 0));
  for (const Event& e : filesOnly.events) {
    EXPECT_EQ("file", e.kind);
    EXPECT_EQ(root, e.parent);
  }
  // The five are a.txt, .hidden, the two café names and the undecodable one. The three links are
  // missing because links were not asked for either.
  EXPECT_EQ(5u, filesOnly.events.size());

  FinderRecorder throwing;
  // The exception is thrown while the search is inside "sub" and must reach the caller of Search
  // with its type unchanged.
  throwing.throwAt = "nested.txt";
  EXPECT_THROW(finder.Search(throwing, root.c_str(), true, false, false, 0), std::runtime_error);
}

TEST_F(FinderTree, FindFirstAndNext) {
  TFileFinder finder;
  std::set<std::string> names;
  for (TFoundFile* f = finder.FindFirst(root.c_str(), "*", true, false); f; f = finder.FindNext()) {
    names.insert(f->name);
  }
  // One level only: nested entries are absent, and so are loop, self and linkToFile, since the
  // last argument leaves links out.
  const std::set<std::string> expected = {
      "a.txt", ".hidden", "caf\xC3\xA9.txt", "cafe\xCC\x81.txt", "bad\xFF\xFEname", "sub",
      "emptydir", std::string(90, 'k')};
  EXPECT_EQ(expected, names);
  EXPECT_EQ(nullptr, finder.FindNext());

  // A trailing '/' gives the same search.
  std::set<std::string> again;
  for (TFoundFile* f = finder.FindFirst((root + "/").c_str(), "*", true, false); f;
       f = finder.FindNext()) {
    again.insert(f->name);
  }
  EXPECT_EQ(names, again);

  // Patterns, records and an early close.
  TFoundFile* a = finder.FindFirst(root.c_str(), "a.*", false, false);
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("a.txt", a->name);
  EXPECT_EQ(5, a->size);
  EXPECT_EQ(0x80, a->GetAttributes());
  EXPECT_EQ(0640u, a->GetMode() & 07777);
  EXPECT_FALSE(a->IsSymbolicLink());
  EXPECT_EQ(geteuid(), a->uid);
  // The finder leaves the device and link count at 0, although a file on disk has at least one
  // link. Code that needs them cannot take them from a search result.
  EXPECT_EQ(0, a->deviceID);
  EXPECT_EQ(0, a->nLinks);
  finder.FindClose();
  EXPECT_EQ(nullptr, finder.FindNext());

  // A link to a file is found with folders switched off, as its target is no folder. The same
  // pattern finds nothing below once links are switched off.
  TFoundFile* link = finder.FindFirst(root.c_str(), "linkTo*", false, true);
  ASSERT_NE(nullptr, link);
  EXPECT_TRUE(link->IsSymbolicLink());
  EXPECT_TRUE(link->IsReparsePoint());
  EXPECT_EQ(nullptr, finder.FindFirst(root.c_str(), "linkTo*", false, false));

  // Only folders, not asked for: nothing. Missing folder: nothing.
  EXPECT_EQ(nullptr, finder.FindFirst((root + "/sub/deeper/..").c_str(), "deep*", false, false));
  EXPECT_EQ(nullptr, finder.FindFirst((root + "/missing").c_str(), "*", true, true));
  Make("onlyFolders");
  Make("onlyFolders/one");
  EXPECT_EQ(nullptr, finder.FindFirst((root + "/onlyFolders").c_str(), "*", false, false));
}

TEST_F(FinderTree, RelativeFolderIsSearchedFromTheCurrentFolder) {
  // With a null buffer getcwd allocates the result itself, which is why it is released with free.
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(root.c_str()));
  TFileFinder finder;
  TFoundFile* f = finder.FindFirst("sub/deeper", "*", true, false);
  // Copied with a null check instead of an ASSERT: returning early between the two chdir calls
  // would leave later tests running inside this temporary tree.
  std::string name = f ? f->name : "";
  TFoundFile* dots = finder.FindFirst("./sub/../sub/deeper/", "*", true, false);
  std::string dotsName = dots ? dots->name : "";
  ASSERT_EQ(0, chdir(saved));
  free(saved);
  EXPECT_EQ("x", name);
  EXPECT_EQ("x", dotsName);
}

TEST(FinderLimits, DeepTreesAndPathsBeyondTheLimit) {
  TempDir dir;
  // 40 levels: the levels from 32 on take their finders from the heap.
  std::string path = dir.path() + "/deep";
  std::string deepest = path;
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  for (int i = 0; i < 40; ++i) {
    deepest += "/" + std::to_string(i);
    ASSERT_EQ(0, mkdir(deepest.c_str(), 0755));
  }
  WriteWholeFile(deepest + "/bottom", "b");
  FinderRecorder recorder;
  TFileFinder finder;
  ASSERT_TRUE(finder.Search(recorder, path.c_str(), true, false, false, 0));
  // The 40 nested folders and the file "bottom" give 41 events. The tree is a single chain, so the
  // deepest file must also come last.
  EXPECT_EQ(41u, recorder.events.size());
  EXPECT_EQ(deepest, recorder.events.back().parent);
  EXPECT_EQ("bottom", recorder.events.back().name);

  // Folders whose path would pass 1023 bytes are not entered; nothing is
  // ever reported under a cut, wrong path.
  std::string wide = dir.path() + "/wide";
  ASSERT_EQ(0, mkdir(wide.c_str(), 0755));
  std::string current = wide;
  for (int i = 0; i < 6; ++i) {
    // Each level adds 201 bytes, so the sixth folder's path is over 1206 bytes long and cannot be
    // entered.
    current += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(0, mkdir(current.c_str(), 0755));
    WriteWholeFile(current + "/f", "f");
  }
  FinderRecorder limited;
  ASSERT_TRUE(finder.Search(limited, wide.c_str(), true, false, false, 0));
  ASSERT_FALSE(limited.events.empty());
  for (const Event& e : limited.events) {
    const std::string full = e.parent + "/" + e.name;
    EXPECT_LT(e.parent.size(), 1024u);
    struct stat st;
    // A path cut short or joined wrongly would name nothing on disk, so lstat on each reported
    // entry exposes it. It also accepts links, as it does not follow them.
    EXPECT_EQ(0, lstat(full.c_str(), &st)) << full.substr(0, 60);
  }
  // Six folders and six files were made. At least the file in the sixth folder must be missing, so
  // fewer than 12 events are expected.
  EXPECT_LT(limited.events.size(), 12u);
}

// ---- The "foundFile" element ------------------------------------------------------

TFoundFile ParsedBack(const std::string& xml) {
  TXMLDocument document;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // If parsing leaves no root, the default record is returned and the caller's own checks fail.
  EXPECT_EQ(1, document.Parse(xml.c_str(), true)) << xml;
  TFoundFile record;
  if (document.GetRoot()) record.LoadFromXML(*document.GetRoot());
  return record;
}

TEST(FoundFileXML, ExactFormAndRoundTrip) {
  TFoundFile record("a&b'c", false, 5, 1700000000);
  record.attributes |= 0x20;
  record.createTime = 4102444800LL;  // 2100-01-01: beyond 2038, written unsigned
  record.lastAccessTime = 3;
  // Needs 41 bits, which shows that the device number is written in full, unlike the times, of
  // which only 32 bits are kept.
  record.deviceID = 1LL << 40;
  record.deviceFileID = 77;
  record.uid = 1000;
  record.gid = 100;
  record.nLinks = 2;
  // The text already present must survive: SaveToXML appends to the string and does not replace
  // it. The 7 used below to reach the element is the length of "prefix:".
  CStr xml("prefix:");
  record.SaveToXML(xml);
  EXPECT_STREQ(
      "prefix:<foundFile fileName='a&amp;b&apos;c' fileAttributes='32' fileSize='5' "
      "deviceID='1099511627776' deviceFileID='77' modifiedTime='1700000000' "
      "createTime='4102444800' lastAccessTime='3' uid='1000' gid='100' nLinks='2' />",
      xml);

  const std::string element(static_cast<const char*>(xml) + 7);
  if (testenv::HaveTool("xmllint")) {
    TempDir dir;
    WriteWholeFile(dir.file("found.xml"), element);
    const testenv::CommandResult lint =
        RunCommand("xmllint --noout " + ShellQuote(dir.file("found.xml")) + " 2>&1");
    EXPECT_EQ(0, lint.exitCode) << lint.output;
  }
  TFoundFile back = ParsedBack(element);
  EXPECT_STREQ("a&b'c", back.name);
  EXPECT_EQ(32, back.attributes);
  EXPECT_EQ(5, back.size);
  EXPECT_EQ(1LL << 40, back.deviceID);
  EXPECT_EQ(77, back.deviceFileID);
  EXPECT_EQ(1700000000, back.modifiedTime);
  EXPECT_EQ(4102444800LL, back.createTime);
  EXPECT_EQ(3, back.lastAccessTime);
  EXPECT_EQ(1000u, back.uid);
  EXPECT_EQ(100u, back.gid);
  EXPECT_EQ(2, back.nLinks);

  // The default record: unknown owner written as 4294967295.
  CStr fresh;
  TFoundFile().SaveToXML(fresh);
  EXPECT_NE(nullptr, strstr(fresh, "uid='4294967295' gid='4294967295'"));
}

TEST(FoundFileXML, TimesAfter2038SurviveTheRoundTrip) {
  // Only the low 32 bits travel; written and read unsigned they cover 1970
  // to 2106. The signed texts are what older writers put out for the same
  // bits: they must name the same moment.
  struct Case {
    int64 t;
    const char* unsignedText;
    const char* signedText;
  };
  // A signed text is the unsigned value less 4294967296 once the top bit is set: 2208988800
  // becomes -2085978496. Reading it back as 32 unsigned bits restores the first number, and the
  // pairs around 2147483647 test the exact switch.
  const Case kCases[] = {
      {1700000000, "1700000000", "1700000000"},
      {2147483647, "2147483647", "2147483647"},   // 2038-01-19T03:14:07Z
      {2147483648, "2147483648", "-2147483648"},  // one second later
      {2208988800, "2208988800", "-2085978496"},  // 2040-01-01
      {2222996461, "2222996461", "-2071970835"},  // 2040-06-11T03:01:01Z
      {4102444800, "4102444800", "-192522496"},   // 2100-01-01
      {4107542400, "4107542400", "-187424896"},   // 2100-03-01
      {4294967295, "4294967295", "-1"},           // 2106-02-07T06:28:15Z
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.unsignedText);
    TFoundFile record("f", false, 1, c.t);
    record.createTime = c.t;
    record.lastAccessTime = c.t;
    CStr xml;
    record.SaveToXML(xml);
    const std::string text(xml);
    for (const char* field : {"modifiedTime", "createTime", "lastAccessTime"}) {
      EXPECT_NE(std::string::npos, text.find(std::string(field) + "='" + c.unsignedText + "'"))
          << field << ": " << text;
    }
    const TFoundFile back = ParsedBack(text);
    EXPECT_EQ(c.t, back.modifiedTime);
    EXPECT_EQ(c.t, back.createTime);
    EXPECT_EQ(c.t, back.lastAccessTime);

    const TFoundFile old = ParsedBack(std::string("<foundFile modifiedTime='") + c.signedText +
                                      "' createTime='" + c.signedText + "' lastAccessTime='" +
                                      c.signedText + "'/>");
    EXPECT_EQ(c.t, old.modifiedTime);
    EXPECT_EQ(c.t, old.createTime);
    EXPECT_EQ(c.t, old.lastAccessTime);
  }
}

TEST(FoundFileXML, FoundFileTimesMatchTheFileSystemAndDate) {
  // Files dated 2040 and 2100 on disk: the finder reads their times and the
  // record carries them through its XML unchanged, as date(1) reads them.
  if (!testenv::HaveTool("date")) GTEST_SKIP() << "date not installed";
  TempDir dir;
  struct Case {
    const char* name;
    const char* date;
  };
  const Case kCases[] = {{"f2040", "2040-06-11 03:01:01"}, {"f2100", "2100-03-01 00:00:00"}};
  for (const Case& c : kCases) {
    WriteWholeFile(dir.file(c.name), "x");
    // The && makes date run only after touch has worked, so one exit code covers both, and the
    // output is just the number of seconds. std::stoll stops at the newline behind it.
    const auto r = RunCommand("touch -m -d " + ShellQuote(std::string(c.date) + " UTC") + " " +
                              ShellQuote(dir.file(c.name)) + " && date -u -d " +
                              ShellQuote(std::string(c.date) + " UTC") + " +%s");
    ASSERT_EQ(0, r.exitCode) << c.name;
    const int64 expected = std::stoll(r.output);
    TFileFinder finder;
    TFoundFile* entry = finder.FindFirst(dir.path().c_str(), c.name, false, false);
    ASSERT_NE(nullptr, entry) << c.name;
    EXPECT_EQ(expected, entry->modifiedTime) << c.name;
    CStr xml;
    entry->SaveToXML(xml);
    EXPECT_EQ(expected, ParsedBack(std::string(xml)).modifiedTime) << xml;
  }
}

TEST(FoundFileXML, LenientReading) {
  struct Case {
    const char* xml;
    uint32 uid;
    uint32 gid;
    int64 size;
    const char* name;
  };
  // Attribute names match in any letter case, and numbers follow C prefixes: '0x10' is 16 and
  // '010' is 8. A missing uid stays at 0xFFFFFFFF, which '-1' also gives, whereas text that is no
  // number, or no text, reads as 0.
  const Case kCases[] = {
      {"<foundFile FILENAME='n' FileSize='12' UID='0x10' gid='010'/>", 16, 8, 12, "n"},
      {"<foundFile fileName='n'/>", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, "n"},
      {"<foundFile uid='-1' gid='4294967295'/>", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, ""},
      {"<foundFile fileSize='-5' uid='junk' gid=''/>", 0, 0, -5, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xml);
    TFoundFile back = ParsedBack(c.xml);
    EXPECT_EQ(c.uid, back.uid);
    EXPECT_EQ(c.gid, back.gid);
    EXPECT_EQ(c.size, back.size);
    EXPECT_STREQ(c.name, back.name);
  }
  // Names are cut to 1023 bytes when read.
  const std::string longName(1500, 'n');
  TFoundFile back = ParsedBack("<foundFile fileName='" + longName + "'/>");
  EXPECT_EQ(1023u, strlen(back.name));
}

TEST(FoundFileRecord, ConstructorsAndAttributes) {
  TFoundFile empty;
  EXPECT_STREQ("", empty.name);
  EXPECT_EQ(0xFFFFFFFFu, empty.uid);
  EXPECT_EQ(0u, empty.GetMode());
  EXPECT_FALSE(empty.IsSymbolicLink());

  const std::string longName(1100, 'x');
  TFoundFile folder(longName.c_str(), true, 0, 42);
  // The constructor keeps up to 1024 bytes of a name, one more than the 1023 kept when reading
  // XML, so a name of full length does not survive a round trip whole.
  EXPECT_EQ(1024u, strlen(folder.name));
  EXPECT_TRUE(folder.IsDirectory());
  EXPECT_EQ(0x10, folder.GetNormalizedAttributes(true));
  // Clearing the folder mark moves the normalized value from 0x10 to the 0x80 of a plain file and
  // must leave the other fields alone, as the time check shows.
  folder.SetDirectory(false);
  EXPECT_FALSE(folder.IsDirectory());
  EXPECT_EQ(0x80, folder.GetNormalizedAttributes(false));
  EXPECT_EQ(42, folder.modifiedTime);
}

}  // namespace
