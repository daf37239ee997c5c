// The channel message that names changed directories: what one computer
// writes must read back the same on another, and what arrives from outside
// is bounded before anything acts on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/xml/TXMLDocument.h"
#include "sync/VigiloClientSingleton.h"
#include "sync/VigiloEventsReader.h"
#include "sync/VigiloPathsMessage.h"

namespace {

// Reads one message into a fresh PathsMessage and returns its paths as std::string, so that whole
// lists can be compared. The parse result needs its own *ok, because a refused message and an
// accepted one without paths both give an empty list.
std::vector<std::string> Read(const char* text, bool* ok, int* rejected = nullptr) {
  PathsMessage parsed;
  *ok = ParsePathsMessage(text, &parsed);
  if (rejected != nullptr) *rejected = parsed.rejectedPaths;
  std::vector<std::string> out;
  for (int i = 0; i < parsed.paths.GetCount(); ++i) out.push_back(static_cast<const char*>(*parsed.paths.GetAt(i)));
  return out;
}

// Takes each list through both layers, the paths message and the post body around it, and undoes
// them in turn. Where expected is shorter than paths, the writer has left something out.
TEST(PathsMessage, WrittenPathsReadBackUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"plain", {"/sync/a", "/"}, {"/sync/a", "/"}},
      {"markup in names", {"/a&b/<c>", "/it's \"q\""}, {"/a&b/<c>", "/it's \"q\""}},
      {"CDATA end in a name", {"/sync/x]]>y", "/]]>"}, {"/sync/x]]>y", "/]]>"}},
      {"version archive left out", {"/~VersionArchive/a", "/b", "/~VersionArchive"}, {"/b"}},
      {"only the archive: no path element", {"/~VersionArchive/a"}, {}},
      {"empty list", {}, {}},
      {"no disk paths: not sent", {"relative", "/a/../b", "/a\x01b"}, {}},
      {"non-ASCII", {"/Ordner/Übersicht", "/日本"}, {"/Ordner/Übersicht", "/日本"}},
  };
  for (const Case& c : kCases) {
    TamberStringArray paths(50, 25);
    for (const std::string& p : c.paths) paths.Add(p.c_str());
    const std::vector<CStr> messages = BuildPathsMessages("fchg-0123", paths);
    // Holds for the empty lists too, since one message is written even when no path is left; the
    // lines below rely on messages[0].
    ASSERT_EQ(1u, messages.size()) << c.name;
    // Through the post's CDATA sections, as a peer receives it.
    TXMLDocument body;
    ASSERT_EQ(1, body.Parse(VigiloClientSingleton::BuildPostBody(messages[0]), false)) << c.name;
    const char* received = body.FindElementByPath("Event\\Message")->GetText();
    // Compares the inner text before it is parsed, so that damage done by the post body is told
    // apart from damage done by the encoding of the paths.
    EXPECT_STREQ(static_cast<const char*>(messages[0]), received) << c.name;
    bool ok = false;
    EXPECT_EQ(c.expected, Read(received, &ok)) << c.name;
    EXPECT_TRUE(ok) << c.name;
    PathsMessage parsed;
    ASSERT_TRUE(ParsePathsMessage(received, &parsed));
    EXPECT_STREQ("fchg-0123", parsed.channel) << c.name;
  }
}

// Every child of the root counts as a path, whatever its name, but only a
// path of the disk is handed on.
TEST(PathsMessage, OnlyDiskPathsAreHandedOn) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> paths;
    int rejected;
  };
  // The references &#x9; and &#xA; are well-formed XML that decodes to bytes below 0x20, so those
  // paths get through the parser and are refused by the path check. An empty path element counts
  // as rejected too: with "/a//b" it makes the 2 of the third case.
  const Case kCases[] = {
      {"<paths channel='c'><path>/a</path><dir>/b/c</dir></paths>", true, {"/a", "/b/c"}, 0},
      {"<x><path>relative/a</path><path>/a/../../etc</path><path>/a/./b</path></x>", true, {}, 3},
      {"<x><path>/a//b</path><path></path><path>/ok</path></x>", true, {"/ok"}, 2},
      {"<x><path>/a&#x9;b</path><path>/a&#xA;</path></x>", true, {}, 2},
      {"<x><path>/..</path><path>/.</path><path>/a/</path></x>", true, {"/a/"}, 2},
      {"<x/>", true, {}, 0},
      {"not xml", false, {}, 0},
      {"\n<oops", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : kCases) {
    bool ok = false;
    int rejected = 0;
    EXPECT_EQ(c.paths, Read(c.text, &ok, &rejected)) << c.text;
    EXPECT_EQ(c.ok, ok) << c.text;
    EXPECT_EQ(c.rejected, rejected) << c.text;
  }
}

TEST(PathsMessage, OversizedMessagesAreDroppedWhole) {
  std::string many = "<paths>";
  // The loop includes its upper bound and so writes 257 paths, /d0 to /d256. At under 20 bytes
  // each they stay far below the byte limit, so only the count can refuse them.
  for (int i = 0; i <= kMaxPathsPerMessage; ++i) many += "<path>/d" + std::to_string(i) + "</path>";
  many += "</paths>";
  bool ok = true;
  EXPECT_TRUE(Read(many.c_str(), &ok).empty());
  EXPECT_FALSE(ok) << "more paths than a flush names";

  // One path passes the count, but its name alone has 65536 bytes, so the tags push the text above
  // the limit.
  std::string big = "<paths><path>/" + std::string(kMaxPathsMessageBytes, 'a') + "</path></paths>";
  ok = true;
  EXPECT_TRUE(Read(big.c_str(), &ok).empty());
  EXPECT_FALSE(ok) << "above the size limit";
}

// A long flush is split so that no peer drops it, and every path arrives.
TEST(PathsMessage, LongListsAreSplitWithinTheLimits) {
  struct Case {
    const char* name;
    int count;
    int nameLength;
  };
  // The first case meets the count limit, with 515 paths at 256 to a message. The second meets the
  // byte limit: an element takes 915 to 917 bytes, so about 71 fit into 65536 and 200 paths need
  // three messages.
  const Case kCases[] = {
      {"many short paths", kMaxPathsPerMessage * 2 + 3, 8},
      {"long paths", 200, 900},
  };
  for (const Case& c : kCases) {
    TamberStringArray paths(50, 25);
    std::vector<std::string> expected;
    for (int i = 0; i < c.count; ++i) {
      // The index in front makes every path different, so one that is lost, doubled or moved at a
      // split shows up in the final comparison.
      std::string p = "/" + std::to_string(i) + std::string(static_cast<size_t>(c.nameLength), 'n');
      paths.Add(p.c_str());
      expected.push_back(p);
    }
    const std::vector<CStr> messages = BuildPathsMessages("ch", paths);
    EXPECT_GT(messages.size(), 1u) << c.name;
    std::vector<std::string> got;
    for (const CStr& m : messages) {
      EXPECT_LE(m.Len(), kMaxPathsMessageBytes) << c.name;
      bool ok = false;
      for (const std::string& p : Read(m, &ok)) got.push_back(p);
      EXPECT_TRUE(ok) << c.name;
    }
    EXPECT_EQ(expected, got) << c.name;
  }
}

}  // namespace
