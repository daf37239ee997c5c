// The operations every online disk inherits from the interface: existence of
// a path, the checks before a directory is created, and creating a chain of
// directories parents first. They only call the disk's own operations, so a
// small in-memory disk shows which lookups and creations they make.
#include "disk/OrvaneAPI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/tests/support/MemoryDisk.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"

using disktest::MemoryDisk;
using testenv::ErrorDetails;
using testenv::ExpectFailure;

namespace {

// True when one of the locations the failure passed is function.
bool PassedThrough(const OVException& e, const std::string& function) {
  // The first frame belongs to the exception and the others hang from it through next, ending in
  // null. The std::string makes this a comparison of text; two char pointers would compare
  // addresses.
  for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next)
    if (function == static_cast<const char*>(f->function)) return true;
  return false;
}

TEST(OrvaneAPIPathExists, RootExistsWithoutAskingTheDisk) {
  MemoryDisk disk;
  EXPECT_TRUE(disk.PathExists(""));
  EXPECT_TRUE(disk.calls.empty());
}

// A missing path is an answer, not a failure: PathExists returns false for it. The call log shows
// one lookup per question, in the order asked.
TEST(OrvaneAPIPathExists, AsksTheDiskForAnyOtherPath) {
  MemoryDisk disk;
  disk.AddDirectory("/a");
  disk.AddFile("/a/f", "x");
  EXPECT_TRUE(disk.PathExists("/a"));
  EXPECT_TRUE(disk.PathExists("/a/f"));
  EXPECT_FALSE(disk.PathExists("/a/g"));
  EXPECT_EQ(disk.CallsOf("GetDirectoryEntry"), (std::vector<std::string>{"/a", "/a/f", "/a/g"}));
}

// A lookup that fails must not read as a missing path, or a caller might try to create what
// already exists. The code passes through unchanged and PathExists appears among the frames.
TEST(OrvaneAPIPathExists, StorageFailureCarriesTheLocation) {
  MemoryDisk disk;
  disk.failLookupsWith = xConnectFailed;
  OVException e = ExpectFailure([&] { disk.PathExists("/a"); });
  EXPECT_EQ(e.GetCode(), xConnectFailed);
  EXPECT_TRUE(PassedThrough(e, "OrvaneAPI::PathExists"));
}

// False means that the directory is already there, true that it may be created; a file in the way
// or an unusable name throws instead.
TEST(OrvaneAPICheckCreateDirectoryRequest, Answers) {
  MemoryDisk disk;
  disk.AddDirectory("/dir");
  disk.AddFile("/file", "data");

  EXPECT_FALSE(disk.CheckCreateDirectoryRequest(""));
  EXPECT_TRUE(disk.calls.empty()) << "the root needs no lookup";
  EXPECT_FALSE(disk.CheckCreateDirectoryRequest("/dir"));
  EXPECT_TRUE(disk.CheckCreateDirectoryRequest("/new"));
  EXPECT_TRUE(disk.CheckCreateDirectoryRequest("/dir/sub"));

  OVException e = ExpectFailure([&] { disk.CheckCreateDirectoryRequest("/file"); });
  EXPECT_EQ(e.GetCode(), xFileExists);
  EXPECT_EQ(ErrorDetails(e), "File already exists with same name: /file");

  // The text after the last slash is the new name, and here it is empty.
  e = ExpectFailure([&] { disk.CheckCreateDirectoryRequest("/dir/"); });
  EXPECT_EQ(e.GetCode(), xInvalidFilename);
  EXPECT_EQ(ErrorDetails(e), "Unable to create empty directory name: /dir/");
}

TEST(OrvaneAPICheckCreateDirectoryRequest, RefusesInvalidUTF8BeforeAnyLookup) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case kCases[] = {
      {"overlong slash", "/a\xC0\xAF"},
      {"overlong three-byte", "/\xE0\x80\xAF"},
      {"surrogate", "/\xED\xA0\x80"},
      {"above U+10FFFF", "/\xF4\x90\x80\x80"},
      {"U+FFFE", "/\xEF\xBF\xBE"},
      {"U+FFFF", "/\xEF\xBF\xBF"},
      {"cut-off sequence", "/x\xE2\x82"},
      {"lone continuation byte", "/\x80"},
      {"Latin-1 byte", "/caf\xE9"},
  };
  for (const Case& c : kCases) {
    // Each case gets a new disk, so that the empty call log at the end speaks for this case alone.
    MemoryDisk disk;
    OVException e = ExpectFailure([&] { disk.CheckCreateDirectoryRequest(c.path); });
    EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.name;
    EXPECT_EQ(ErrorDetails(e), std::string("Path contains invalid UTF8 characters: ") + c.path) << c.name;
    EXPECT_TRUE(disk.calls.empty()) << c.name;
  }
  // The largest values that are still allowed pass the check.
  MemoryDisk disk;
  // U+10FFFF and U+FFFD lie directly below values refused in the table, so these limits are tested
  // from both sides.
  EXPECT_TRUE(disk.CheckCreateDirectoryRequest("/\xF4\x8F\xBF\xBF\xEF\xBF\xBD"));
}

// A parent has to exist before its child, so the order of the calls matters. The trailing slash is
// dropped first; kept, it would leave an empty last name, which CheckCreateDirectoryRequest
// refuses.
TEST(OrvaneAPICreateDirectoryRecursive, CreatesMissingParentsFirst) {
  MemoryDisk disk;
  disk.CreateDirectoryRecursive("/a/b/c/", 0);
  EXPECT_EQ(disk.CallsOf("CreateDirectoryW"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_TRUE(disk.Has("/a") && disk.Has("/a/b") && disk.Has("/a/b/c"));
  EXPECT_FALSE(disk.Has("/a/b/c/")) << "the trailing '/' is not part of the name";
}

TEST(OrvaneAPICreateDirectoryRecursive, CreatesOnlyWhatIsMissing) {
  MemoryDisk disk;
  disk.AddDirectory("/a");
  disk.AddDirectory("/a/b");
  disk.CreateDirectoryRecursive("/a/b/c", 0);
  EXPECT_EQ(disk.CallsOf("CreateDirectoryW"), (std::vector<std::string>{"/a/b/c"}));

  // An existing directory is created "again" without change.
  disk.calls.clear();
  // Only existing parents are skipped; the last directory goes to CreateDirectoryW either way, so
  // that call has to accept one that exists. The 3 nodes are /a, /a/b and /a/b/c.
  disk.CreateDirectoryRecursive("/a/b/c", 0);
  EXPECT_EQ(disk.CallsOf("CreateDirectoryW"), (std::vector<std::string>{"/a/b/c"}));
  EXPECT_EQ(disk.nodes.size(), 3u);
}

TEST(OrvaneAPICreateDirectoryRecursive, Failures) {
  {
    MemoryDisk disk;
    // Without a slash there is no parent to split off, and the failure comes before any call to
    // the disk.
    OVException e = ExpectFailure([&] { disk.CreateDirectoryRecursive("nodir", 0); });
    EXPECT_EQ(e.GetCode(), xInvalidDirectory);
    EXPECT_EQ(ErrorDetails(e), "Path separator not found in \"nodir\"");
    EXPECT_TRUE(PassedThrough(e, "OrvaneAPI::CreateDirectoryRecursive"));
    EXPECT_TRUE(disk.calls.empty());
  }
  {
    // A file where a missing directory of the chain must go.
    MemoryDisk disk;
    disk.AddDirectory("/a");
    disk.AddFile("/a/b", "x");
    OVException e = ExpectFailure([&] { disk.CreateDirectoryRecursive("/a/b/", 0); });
    EXPECT_EQ(e.GetCode(), xFileExists);
    EXPECT_EQ(ErrorDetails(e), "File already exists with same name: /a/b");
    EXPECT_TRUE(PassedThrough(e, "OrvaneAPI::CreateDirectoryRecursive"));
    EXPECT_FALSE(disk.nodes["/a/b"].isDirectory);
  }
  {
    MemoryDisk disk;
    // Only the bad name is checked; whether /ok was made before the failure is left open.
    OVException e = ExpectFailure([&] { disk.CreateDirectoryRecursive("/ok/bad\xFF", 0); });
    EXPECT_EQ(e.GetCode(), xInvalidFilename);
    EXPECT_FALSE(disk.Has("/ok/bad\xFF"));
  }
}

}  // namespace
