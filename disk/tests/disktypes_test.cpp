/*
 * Checks the free functions that read meaning out of bucket names and paths: type names, region,
 * helper host, archive names and parent directories, plus list deletion and the sort order of
 * bucket configurations. Where several inputs matter, a test loops over a table and streams the
 * input into the failure message, so a failing row can be told apart. Expected hosts are built
 * from the hash and the suffix that the functions themselves report, not from fixed numbers. The
 * domain suffix is shared state, and the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/TamberWebServices.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;

// 32 characters long, so "ov2-" + kHex + "-" takes 37 characters and the region starts at offset
// 37. The length limits and offsets in the tests below rest on this.
const std::string kHex = "317e57264a966286e99d010ff05dedab";
const std::string kUS = "ov2-" + kHex + "-us";
const std::string kEU = "ov2-" + kHex + "-eu";

TEST(OnlineDiskTypesTest, TypeNames) {
  struct Case {
    int type;
    const char* shortName;
    const char* name;
  };
  // 4 and -1 lie just outside the known types 0 to 3 on either side; both give a printable name
  // instead of failing.
  const Case kCases[] = {
      {0, "Compatible", "Compatible"}, {1, "1.0", "Orvane 1.0"},       {2, "2.0", "Orvane 2.0"},
      {3, "2.0NX", "Orvane 2.0NX"},    {4, "Unknown", "Unknown Type"}, {-1, "Unknown", "Unknown Type"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(GetOnlineDiskTypeShortName(c.type), c.shortName) << c.type;
    EXPECT_STREQ(GetOnlineDiskTypeName(c.type), c.name) << c.type;
  }
}

TEST(OnlineDiskTypesTest, LocationsOfBucketNames) {
  struct Case {
    std::string name;
    int accountType;
    int location;  // -1: refused as too short, -2: a format without a region
  };
  // The region is read at a fixed place: kUS + "/eu" stays 0 because the "eu" there belongs to the
  // folder part. A name that is long enough but has no region, such as "nxov2-", counts as 0.
  const Case kCases[] = {
      {kUS, 0, 0},
      {kEU, 0, 1},
      {kEU + "/Photos", 1, 1},
      {kUS + "/eu", 0, 0},
      {"nxov2-eu-Photos", 2, 1},
      {"nxov2-us-Photos", 2, 0},
      {"nxov2-", 2, 0},  // six characters: long enough, no region after them
      {"nxov2", 2, -1},
      {"", 2, -1},
      {"my-bucket", 0, -2},
      {"0123456789abcdef0-word", 0, -2},
  };
  for (const Case& c : kCases) {
    if (c.location >= 0) {
      EXPECT_EQ(GetBucketLocationFromBucket(c.accountType, c.name.c_str(), "key"), c.location) << c.name;
      continue;
    }
    OVException e = ExpectFailure([&] { GetBucketLocationFromBucket(c.accountType, c.name.c_str(), "key"); });
    if (c.location == -1) {
      EXPECT_EQ(e.GetCode(), xInvalidBucketName) << c.name;
    } else {
      EXPECT_EQ(e.GetCode(), xNotSupported) << c.name;
      EXPECT_EQ(ErrorDetails(e), "Unable to get a location for this online disk type");
    }
  }
}

TEST(OnlineDiskTypesTest, S3LocationNeedsThirtySevenCharacters) {
  // kUS has 39 characters, so this cut keeps the dash and drops "us". The result 0 shows that a
  // missing region falls back to US, while 36 characters are refused.
  const std::string name37 = kUS.substr(0, 37);
  ASSERT_EQ(name37.size(), 37u);
  EXPECT_EQ(GetS3BucketLocationFromPath(name37.c_str()), 0);
  EXPECT_EQ(ExpectFailure([&] { GetS3BucketLocationFromPath(kUS.substr(0, 36).c_str()); }).GetCode(),
            xInvalidBucketName);
  EXPECT_EQ(ExpectFailure([] { GetNXBucketLocationFromPath("nxov2"); }).GetCode(), xInvalidBucketName);
}

TEST(OnlineDiskTypesTest, HelperHostOfBucket) {
  // Copied into a std::string because the suffix is replaced further down and the last check needs
  // the first value.
  const std::string suffix = static_cast<const char*>(GetKestrumDomainSuffix());
  struct Case {
    std::string name;
    unsigned serverCount;
  };
  const Case kCases[] = {{kUS, 40}, {kEU, 40}, {kEU + "/Photos", 7}, {"My-Bucket", 40}, {"my-bucket", 0}};
  for (const Case& c : kCases) {
    // The test's own reading of the region. The size check comes first because compare throws when
    // its start lies beyond the end, as it would for "My-Bucket".
    const bool european = c.name.size() >= 38 && c.name.compare(37, 2, "eu") == 0;
    const unsigned n = HashStringNoCase(c.name.c_str(), c.serverCount);
    // No unsigned number is below 0, so the bound is skipped for a count of 0; the host name must
    // still carry the number the hash gave.
    if (c.serverCount != 0) {
      EXPECT_LT(n, c.serverCount);
    }
    const std::string expected = (european ? "eu-" : "") + std::string("s") + std::to_string(n) + suffix;
    EXPECT_EQ(std::string(GetKestrumServerHostName(c.name.c_str(), c.serverCount)), expected) << c.name;
  }
  // The hash ignores case, so a bucket's host does not depend on how the
  // user typed its name.
  EXPECT_STREQ(GetKestrumServerHostName("My-Bucket", 40), GetKestrumServerHostName("my-bucket", 40));

  SetKestrumDomainSuffix(".helpers.test");
  EXPECT_STREQ(GetKestrumServerHostName("b", 1), "s0.helpers.test");
  // Null brings back the suffix read at the start. Without this call, later tests in the same
  // process would get hosts under ".helpers.test".
  SetKestrumDomainSuffix(nullptr);
  EXPECT_EQ(std::string(GetKestrumDomainSuffix()), suffix);
}

TEST(OnlineDiskTypesTest, ArchiveNames) {
  struct Case {
    const char* name;
    bool parses;
    bool hidden;
    int64 time;
    const char* plain;
    bool looseParses;      // ParseArchiveDisplayName
    const char* display;   // GetArchiveDisplayName
  };
  // The strict parser wants digits and then a dash after "ARCHIVE"; the loose one needs just the
  // dash. "ARCHIVE12x-y" therefore fails the first and gives "y" in the second. The cut is at the
  // first dash, so "ARCHIVE1-a-b" keeps "a-b", and a name neither accepts is displayed unchanged.
  const Case kCases[] = {
      {"ARCHIVE1300000000-a.txt", true, false, 1300000000, "a.txt", true, "a.txt"},
      {"._ARCHIVE0000000001-photo.jpg", true, true, 1, "._photo.jpg", true, "._photo.jpg"},
      {"ARCHIVE-x", false, false, 0, nullptr, true, "x"},
      {"ARCHIVE12x-y", false, false, 0, nullptr, true, "y"},
      {"ARCHIVE12", false, false, 0, nullptr, false, "ARCHIVE12"},
      {"ARCHIVE1-a-b", true, false, 1, "a-b", true, "a-b"},
      {"archive1-a", false, false, 0, nullptr, false, "archive1-a"},
      {"._a.txt", false, false, 0, nullptr, false, "._a.txt"},
      {"plain.txt", false, false, 0, nullptr, false, "plain.txt"},
  };
  for (const Case& c : kCases) {
    // Both outputs start at values the row does not expect, so a parser that returns true without
    // writing them fails the checks.
    bool hidden = !c.hidden;
    int64 time = -1;
    CStr plain;
    ASSERT_EQ(ParseArchiveFileName(c.name, &hidden, &time, &plain), c.parses) << c.name;
    if (c.parses) {
      EXPECT_EQ(hidden, c.hidden) << c.name;
      EXPECT_EQ(time, c.time) << c.name;
      EXPECT_STREQ(plain, c.plain) << c.name;
    }
    CStr text;
    EXPECT_EQ(ParseArchiveDisplayName(c.name, &text), c.looseParses) << c.name;
    EXPECT_STREQ(GetArchiveDisplayName(c.name), c.display) << c.name;
    // rfind with position 0 tests for a prefix. The prefix alone is not enough: the name must also
    // pass the loose parser.
    EXPECT_EQ(IsHiddenArchiveName(c.name), std::string(c.name).rfind("._ARCHIVE", 0) == 0 && c.looseParses)
        << c.name;
  }
  EXPECT_TRUE(ParseArchiveFileName("ARCHIVE5-n", nullptr, nullptr, nullptr));
  EXPECT_FALSE(ParseArchiveFileName(nullptr, nullptr, nullptr, nullptr));
}

TEST(OnlineDiskTypesTest, ParentsAreCutAtTheLastSeparator) {
  struct Case {
    const char* path;
    bool remote;
    const char* parent;
  };
  // Remote paths are cut at "/" and local ones at a backslash, and the other character is plain
  // text: "/a/b\c" gives "/a". With false as second argument, a missing separator gives an empty
  // parent.
  const Case kCases[] = {
      {"/a/b/c", true, "/a/b"}, {"/a", true, ""},        {"/a/b\\c", true, "/a"},
      {"C:\\x\\y", false, "C:\\x"}, {"a\\b/c", false, "a"}, {"noseparator", true, ""},
  };
  for (const Case& c : kCases) {
    const CStr parent = c.remote ? GetRemoteParentDirectory(c.path, false) : GetLocalParentDirectory(c.path, false);
    EXPECT_STREQ(parent, c.parent) << c.path;
  }
  OVException e = ExpectFailure([] { GetRemoteParentDirectory("name", true); });
  EXPECT_EQ(e.GetCode(), xInvalidDirectory);
  EXPECT_EQ(ErrorDetails(e), "Path separator not found in \"name\"");
}

TEST(OnlineDiskTypesTest, FoundBucketListIsDeletedWithItsEntries) {
  FoundBucketInfoList* list = new FoundBucketInfoList();
  for (int i = 0; i < 3; ++i) list->AddTail(new FoundBucketInfo());
  DeleteFoundBucketList(&list);
  EXPECT_EQ(list, nullptr);
  // The first call set list to null through its address, so this one gets a null list and the next
  // a null address; both must do nothing.
  DeleteFoundBucketList(&list);
  DeleteFoundBucketList(nullptr);
}

TEST(OnlineDiskTypesTest, BucketConfigsSortByDisplayNameIgnoringCase) {
  // Declared before the two configurations that name it as owner, so it is destroyed after them.
  GlobalConfig global;
  BucketConfig a;
  BucketConfig b;
  a.SetOwner(&global);
  b.SetOwner(&global);
  a.bucketName.SetValue((kUS + "/apples").c_str());
  b.bucketName.SetValue("nxov2-eu-Bananas");
  b.accountType.SetValue(static_cast<BucketAccountType>(2));
  // Comparing the stored names would give the opposite sign, as "nxov2" sorts before "ov2".
  // Comparing "apples" with "Bananas" by bytes would too, as "B" sorts before "a".
  EXPECT_EQ(CompareBucketConfigsByDisplayName(&a, &b), -1);
  EXPECT_EQ(CompareBucketConfigsByDisplayName(&b, &a), 1);
  b.bucketName.SetValue("nxov2-eu-APPLES");
  EXPECT_EQ(CompareBucketConfigsByDisplayName(&a, &b), 0);
}

}  // namespace
