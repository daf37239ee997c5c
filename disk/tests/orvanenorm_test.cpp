// The Unicode-normalising decorator over a small in-memory disk: names
// stored in one normalisation form are found, read, overwritten, listed and
// deleted through the other; new names follow their parent directory; ASCII
// names cost no extra lookups. The composed and decomposed forms every case
// expects come from Python's unicodedata, not from our own normaliser.
#include "disk/OrvaneNorm.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/tests/support/DiskTransfer.h"
#include "disk/tests/support/MemoryDisk.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/strings/TamberText.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

using disktest::MemoryDisk;
using testenv::ExpectFailure;
using testenv::ToStd;

namespace {

// Names whose composed and decomposed forms differ in different ways: a
// precomposed letter, a singleton (the Angstrom sign, whose composed form is
// another code point), reordered combining marks, Hangul syllables, kana
// with voicing marks. Written in a third form where one exists, so neither
// expected form is simply the input.
const char* const kNames[] = {
    "\xC3\x84rger",                    // Ärger
    "caf\xC3\xA9",                     // café
    "\xE2\x84\xAB" "ngstr\xC3\xB6m",   // U+212B Angstrom sign
    "s\xCC\x87\xCC\xA3-dots",          // s + dot above + dot below (NFC: U+1E69)
    "\xED\x95\x9C\xEA\xB8\x80",        // 한글
    "\xE3\x81\x8C\xE3\x81\xB3",        // がび
    "A\xCC\x8A" "bo",                  // already decomposed Å
};

// One test name in its three spellings, as UTF-8 bytes: input is the literal from kNames, the
// other two are decoded from what Python printed for it.
struct Forms {
  std::string input;
  std::string composed;
  std::string decomposed;
};

// Hex output is plain ASCII, so it goes on a shell command line without quoting and tells composed
// from decomposed names in failure labels, where both would look alike.
std::string ToHex(const std::string& bytes) { return ToStd(HexEncode(bytes.data(), static_cast<int>(bytes.size()))); }

// Two digits make one byte, so the buffer is sized to half the text before HexToBytes fills it:
// "c384" gives the two bytes of a composed Ä. Empty text gives an empty string.
std::string FromHex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  HexToBytes(hex.c_str(), bytes.data());
  return bytes;
}

// Takes the general disk interface, so the tests can write through the decorator and then look at
// the nodes of the memory disk beneath it.
void Write(OrvaneAPI& disk, const std::string& path, const std::string& data) {
  disktest::WriteText(disk, path.c_str(), data);
}

std::string Read(OrvaneAPI& disk, const std::string& path) { return disktest::ReadText(disk, path.c_str()); }

class OrvaneNormTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. A single Python process converts the whole name
  // table, and the tests then share the result without changing it.
  static void SetUpTestSuite() {
    // Allocated before the check for Python, because SetUp dereferences the pointer even when this
    // method returns early. An empty vector is the sign that there is nothing to test with.
    forms_ = new std::vector<Forms>();
    if (!testenv::HaveTool("python3")) return;
    std::string args;
    // Each name becomes one argument, and the script prints one line for each in the same order,
    // which is what lets the loop below pair lines with names.
    for (const char* name : kNames) args += " " + ToHex(name);
    testenv::CommandResult r = testenv::RunCommand(
        "python3 -c 'import sys, unicodedata as u\n"
        "for h in sys.argv[1:]:\n"
        "    s = bytes.fromhex(h).decode()\n"
        "    print(u.normalize(\"NFC\", s).encode().hex(), u.normalize(\"NFD\", s).encode().hex())' " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream lines(r.output);
    for (const char* name : kNames) {
      std::string nfc, nfd;
      lines >> nfc >> nfd;
      // For "Ärger" the line read is c38472676572 41cc8872676572, which decodes to 6 composed and
      // 7 decomposed bytes. Were a line missing, both forms would be empty and the first test's
      // inequality check would fail.
      forms_->push_back({name, FromHex(nfc), FromHex(nfd)});
    }
  }
  static void TearDownTestSuite() {
    delete forms_;
    forms_ = nullptr;
  }
  // A skip here keeps the test body from running, so the tests may call forms_->front() without
  // checking for an empty vector.
  void SetUp() override {
    if (forms_->empty()) GTEST_SKIP() << "python3 not installed";
  }

  static std::vector<Forms>* forms_;
};

std::vector<Forms>* OrvaneNormTest::forms_ = nullptr;

TEST_F(OrvaneNormTest, NormalisationAgreesWithPython) {
  for (const Forms& f : *forms_) {
    // The later tests tell the forms apart by their bytes alone. A name that is the same in both
    // would let them pass without showing anything.
    ASSERT_NE(f.composed, f.decomposed) << ToHex(f.input);
    EXPECT_EQ(ToStd(TamberUnicode::NormalizePath(f.input.c_str(), false)), f.composed) << ToHex(f.input);
    EXPECT_EQ(ToStd(TamberUnicode::NormalizePath(f.input.c_str(), true)), f.decomposed) << ToHex(f.input);
    // A whole path goes through the same call: the slashes and the ASCII parts must come out
    // unchanged around the converted name.
    const std::string path = "/dir/" + f.input + "/x.txt";
    EXPECT_EQ(ToStd(TamberUnicode::NormalizePath(path.c_str(), true)), "/dir/" + f.decomposed + "/x.txt");
  }
}

TEST_F(OrvaneNormTest, FileStoredInTheOtherFormIsFoundReadOverwrittenListedAndDeleted) {
  // Both directions are run, so each name is once stored decomposed for a composed caller and once
  // the other way round.
  for (int callerForm : {OrvaneNorm::kComposed, OrvaneNorm::kDecomposed}) {
    for (const Forms& f : *forms_) {
      const std::string& mine = callerForm == OrvaneNorm::kComposed ? f.composed : f.decomposed;
      const std::string& stored = callerForm == OrvaneNorm::kComposed ? f.decomposed : f.composed;
      const std::string label = ToHex(f.input) + " caller form " + std::to_string(callerForm);
      MemoryDisk disk;
      disk.AddDirectory("/d");
      disk.AddFile("/d/" + stored + ".txt", "data");
      // The second argument is the form callers use, the third the form for new names whose parent
      // gives no hint. The decorator gets the address of a local, so it must not delete the disk,
      // and the disk has to be declared first to outlive it.
      OrvaneNorm norm(&disk, callerForm, callerForm);
      const std::string path = "/d/" + mine + ".txt";

      std::unique_ptr<DirectoryEntry> entry(norm.GetDirectoryEntry(path.c_str()));
      ASSERT_NE(entry, nullptr) << label;
      EXPECT_EQ(std::string(entry->path), path) << "the caller's own path " << label;
      EXPECT_EQ(entry->fileSize, 4) << label;
      EXPECT_EQ(Read(norm, path), "data") << label;

      Write(norm, path, "new content");
      // Looks at the disk beneath, not through the decorator, which would find the file under
      // either form and so hide a duplicate.
      EXPECT_EQ(disk.nodes.count("/d/" + mine + ".txt"), 0u) << "no second file " << label;
      EXPECT_EQ(disk.nodes["/d/" + stored + ".txt"].data, "new content") << label;

      bool found = false;
      std::unique_ptr<DirectoryList> listing(norm.GetDirectoryListing("/d", &found));
      EXPECT_TRUE(found);
      ASSERT_EQ(listing->GetCount(), 1) << label;
      EXPECT_EQ(std::string(listing->GetFirst()->path), path) << "listed in the caller's form " << label;

      CStr attributes;
      attributes.SetAttribute("k", "v");
      norm.SetFileAttributesW(path.c_str(), attributes, 0);
      // The caller's path must reach the node stored in the other form. Just the length is
      // compared: the single pair k and v is expected to take four characters.
      EXPECT_EQ(disk.nodes["/d/" + stored + ".txt"].attributes.Len(), 4) << label;

      norm.Delete(path.c_str(), 0, nullptr);
      // The directory /d is a node itself. A file left behind in either form would make the count
      // 2.
      EXPECT_EQ(disk.nodes.size(), 1u) << "only /d is left " << label;
    }
  }
}

TEST_F(OrvaneNormTest, NewNamesFollowTheFormOfTheirParent) {
  for (const Forms& f : *forms_) {
    const std::string label = ToHex(f.input);
    MemoryDisk disk;
    disk.AddDirectory("/" + f.decomposed);  // a folder written by a decomposing system
    disk.AddDirectory("/ascii");
    // The suffix keeps this folder apart from the first one. Without it the two would be two forms
    // of the same name, and a lookup could settle on either.
    disk.AddDirectory("/" + f.composed + "-c");  // and one in the callers' form
    OrvaneNorm norm(&disk, OrvaneNorm::kComposed, OrvaneNorm::kComposed);

    // The caller writes composed, the parent is found decomposed, and the new leaf takes the
    // parent's form: for "Ärger" the leading bytes C3 84 arrive on the disk as 41 CC 88.
    Write(norm, "/" + f.composed + "/" + f.composed + ".txt", "1");
    EXPECT_EQ(disk.nodes.count("/" + f.decomposed + "/" + f.decomposed + ".txt"), 1u) << label;
    // An all-ASCII parent is the same in both forms and tells nothing, so the third constructor
    // argument decides, here composed.
    Write(norm, "/ascii/" + f.composed + ".txt", "2");
    EXPECT_EQ(disk.nodes.count("/ascii/" + f.composed + ".txt"), 1u) << label;
    Write(norm, "/" + f.composed + "-c/" + f.composed + ".txt", "3");
    EXPECT_EQ(disk.nodes.count("/" + f.composed + "-c/" + f.composed + ".txt"), 1u) << label;
    norm.CreateDirectoryW(("/" + f.composed + "/sub " + f.composed).c_str(), 0);
    EXPECT_EQ(disk.nodes.count("/" + f.decomposed + "/sub " + f.decomposed), 1u) << label;

    // A disk whose new names are decomposed when the parent gives no hint.
    OrvaneNorm decomposing(&disk, OrvaneNorm::kComposed, OrvaneNorm::kDecomposed);
    // Same disk and same ASCII parent as above, but the third argument now asks for decomposed,
    // and the new name is stored that way although the caller wrote it composed.
    Write(decomposing, "/ascii/new " + f.composed, "4");
    EXPECT_EQ(disk.nodes.count("/ascii/new " + f.decomposed), 1u) << label;
    // The leaf is ASCII, so what is tested is the parent part of the path: it must stay as stored
    // and not be converted to the form meant for new names.
    Write(decomposing, "/" + f.composed + "-c/new", "5");
    EXPECT_EQ(disk.nodes.count("/" + f.composed + "-c/new"), 1u) << "an existing parent wins " << label;
  }
}

TEST_F(OrvaneNormTest, ListingOfADirectoryStoredInTheOtherForm) {
  const Forms& f = forms_->front();
  MemoryDisk disk;
  disk.AddDirectory("/" + f.decomposed);
  disk.AddFile("/" + f.decomposed + "/" + f.decomposed, "x");
  disk.AddFile("/" + f.decomposed + "/plain", "y");
  OrvaneNorm norm(&disk, OrvaneNorm::kComposed, OrvaneNorm::kComposed);

  bool found = false;
  std::unique_ptr<DirectoryList> listing(norm.GetDirectoryListing(("/" + f.composed).c_str(), &found));
  EXPECT_TRUE(found);
  std::vector<std::string> paths;
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) paths.push_back(e->path);
  // Both the directory part and the leaf of each listed path come back in the caller's form,
  // although the disk holds them decomposed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/" + f.composed + "/" + f.composed, "/" + f.composed + "/plain"}));
  // The caller's form is asked first, and the other form follows because nothing was found under
  // the first.
  EXPECT_EQ(disk.CallsOf("GetDirectoryListing"),
            (std::vector<std::string>{"/" + f.composed, "/" + f.decomposed}));

  disk.calls.clear();
  // Set to true beforehand, so that the check below passes only if the call itself writes false.
  found = true;
  listing.reset(norm.GetDirectoryListing(("/missing " + f.composed).c_str(), &found));
  // A directory missing in both forms gives an empty list and not a null pointer, so callers can
  // count it without a null check and must use the flag to tell it from an empty directory.
  ASSERT_NE(listing, nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(listing->GetCount(), 0);
  EXPECT_EQ(disk.CallsOf("GetDirectoryListing").size(), 2u);
}

TEST_F(OrvaneNormTest, LookupsItCosts) {
  const Forms& f = forms_->front();
  MemoryDisk disk;
  disk.AddDirectory("/ascii");
  OrvaneNorm norm(&disk, OrvaneNorm::kComposed, OrvaneNorm::kComposed);

  // ASCII names pass straight through.
  Write(norm, "/ascii/file.txt", "x");
  norm.Delete("/ascii/file.txt", 0, nullptr);
  // Compares the complete call log, so a single extra GetDirectoryEntry for an ASCII path would
  // fail the test.
  EXPECT_EQ(disk.calls, (std::vector<std::string>{"WriteFile /ascii/file.txt", "Delete /ascii/file.txt"}));

  // A missing non-ASCII entry: two lookups, nothing found.
  disk.calls.clear();
  const std::string missing = "/ascii/" + f.composed;
  EXPECT_EQ(norm.GetDirectoryEntry(missing.c_str()), nullptr);
  EXPECT_EQ(disk.CallsOf("GetDirectoryEntry"), (std::vector<std::string>{missing, "/ascii/" + f.decomposed}));

  // A new non-ASCII name under a non-ASCII parent: the path and its other
  // form, the parent and its other form, then the write.
  disk.AddDirectory("/" + f.composed);
  // Adding the directory must come before the clearing, so that the log compared below starts with
  // the write.
  disk.calls.clear();
  Write(norm, "/" + f.composed + "/" + f.composed, "y");
  // The parent is found in the caller's form at once, so three lookups are enough and the write
  // keeps the composed path.
  EXPECT_EQ(disk.calls, (std::vector<std::string>{"GetDirectoryEntry /" + f.composed + "/" + f.composed,
                                                  "GetDirectoryEntry /" + f.decomposed + "/" + f.decomposed,
                                                  "GetDirectoryEntry /" + f.composed,
                                                  "WriteFile /" + f.composed + "/" + f.composed}));
}

TEST_F(OrvaneNormTest, CopyMoveResolvesBothEnds) {
  const Forms& f = forms_->front();
  MemoryDisk disk;
  disk.AddDirectory("/" + f.decomposed);
  disk.AddFile("/" + f.decomposed + "/src " + f.decomposed, "data");
  OrvaneNorm norm(&disk, OrvaneNorm::kComposed, OrvaneNorm::kComposed);

  // The source exists and is found in its other form; the destination does not exist yet and takes
  // the form of its parent. The two ends thus get their decomposed paths in different ways.
  norm.CopyMovePath(("/" + f.composed + "/src " + f.composed).c_str(), ("/" + f.composed + "/dst " + f.composed).c_str(),
                    false, true, false, 0);
  // The disk must see one call with both ends already converted, not a copy followed by a separate
  // deletion.
  EXPECT_EQ(disk.CallsOf("CopyMovePath"),
            (std::vector<std::string>{"/" + f.decomposed + "/src " + f.decomposed + " -> /" + f.decomposed + "/dst " +
                                      f.decomposed}));
  // The destination was resolved first.
  EXPECT_EQ(disk.CallsOf("GetDirectoryEntry").front(), "/" + f.composed + "/dst " + f.composed);
  EXPECT_EQ(disk.nodes["/" + f.decomposed + "/dst " + f.decomposed].data, "data");
}

TEST(OrvaneNorm, NeedsADisk) {
  // The constructor itself must refuse a null disk, before any method could use the pointer.
  OVException e = ExpectFailure([] { OrvaneNorm norm(nullptr, 0, 0); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(testenv::ErrorDetails(e), "NULL != onlineDisk");
}

TEST(OrvaneNorm, ForwardsTheRest) {
  MemoryDisk disk;
  disk.bucketAccess = kBucketAccessRead;
  OrvaneNorm norm(&disk, 0, 0);
  EXPECT_TRUE(norm.HasBucketAccess(kBucketAccessRead));
  EXPECT_FALSE(norm.HasBucketAccess(kBucketAccessWrite));
  norm.CleanupArchive(-1);
  norm.StartConsistencyCheck();
  // An entry is the method name, a space and the argument, hence the trailing space where there is
  // no argument. The two access questions above leave no entry.
  EXPECT_EQ(disk.calls, (std::vector<std::string>{"CleanupArchive -1", "StartConsistencyCheck "}));
  // Registered with the inner disk's operations, not the decorator's, so a report that shows it
  // must have come from there. The object has to stay alive until both reports are taken.
  ActiveOperation op(&disk.activeOperations, kOpRead, "/r");
  std::unique_ptr<OperationReport> report(norm.GetActiveOperationReport(nullptr));
  EXPECT_EQ(report->GetCount(), 1);
  CStr xml;
  EXPECT_NE(ToStd(norm.GetOperationReportXML(xml)).find("<Read id="), std::string::npos);
}

}  // namespace
