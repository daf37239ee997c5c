// The "1.0" online disk on the local object store: buckets written by s3cmd
// under the format's names are listed and read through our disk, and what
// our disk writes is what s3cmd finds there.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/tests/support/LegacyTestDisk.h"
#include "foundation/tests/support/ExpectFailure.h"

namespace {

using legacytest::LegacyClient;
using legacytest::LegacyItem;
using legacytest::LegacySite;
using legacytest::Pairs;
using testenv::ExpectFailure;
using testenv::FromStd;
using testenv::ToStd;

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What a listing shows of one entry.
struct Seen {
  bool isDirectory;
  long long size;
  std::string attributes;
};

std::map<std::string, Seen> ListOf(OrvaneLegacy& disk, const char* path) {
  std::map<std::string, Seen> seen;
  DirectoryListHolder listing(disk.GetDirectoryListing(path, nullptr));
  for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) {
    seen[e->path] = Seen{e->isDirectory, static_cast<long long>(e->fileSize), ToStd(e->attributes)};
  }
  return seen;
}

class LegacyDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    if (!s3test::S3Cmd::Available()) GTEST_SKIP() << "s3cmd is missing";
    site_ = std::make_unique<LegacySite>(env);
  }

  LegacySite& site() { return *site_; }

 private:
  std::unique_ptr<LegacySite> site_;
};

// A tree written by s3cmd, names that need every kind of escape included,
// reads back entry by entry: kinds, sizes, attributes and contents.
TEST_F(LegacyDiskTest, TreeWrittenByS3cmdListsAndReads) {
  const std::string folderAttributes = Pairs({"wattr", "16", "btime", "1600000000"});
  const std::string fileAttributes = Pairs({"mtime", "1500000000", "ctime", "1500000001", "path", "a/b"});
  const std::vector<LegacyItem> items = {
      {"/My Documents", true, "", folderAttributes},
      {"/My Documents/a_b.txt", false, "under score and dot", fileAttributes},
      {"/My Documents/sub", true, "", ""},
      {"/My Documents/sub/deep.bin", false, std::string("bin\0ary", 7), ""},
      {"/notes?.txt", false, "question mark", ""},
      {"/caf\xc3\xa9 \"quoted\".txt", false, "utf-8 and quotes", ""},
      {"/empty.txt", false, "", ""},
  };
  ASSERT_EQ(site().Upload(items), "");
  // The names s3cmd stored are the format's own, spelled out here once.
  const std::vector<std::string> names = site().Names();
  for (const char* expected : {"1.My Documents.dir", "2.My Documents.a__b_-txt.file", "1.notes_3f_-txt.file",
                               "1.caf_c3_a9 _22quoted_22_-txt.file", "3.My Documents.sub.deep_-bin.file"}) {
    EXPECT_TRUE(Has(names, expected)) << expected;
  }

  LegacyClient client(site());
  const std::map<std::string, Seen> root = ListOf(client.disk(), "");
  ASSERT_EQ(root.size(), 4u);
  EXPECT_TRUE(root.at("/My Documents").isDirectory);
  EXPECT_EQ(root.at("/My Documents").attributes, folderAttributes);
  EXPECT_EQ(root.at("/notes?.txt").size, 13);
  EXPECT_EQ(root.at("/empty.txt").size, 0);
  const std::map<std::string, Seen> documents = ListOf(client.disk(), "/My Documents");
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents.at("/My Documents/a_b.txt").attributes, fileAttributes);
  EXPECT_TRUE(documents.at("/My Documents/sub").isDirectory);

  for (const LegacyItem& item : items) {
    if (item.isDirectory) continue;
    EXPECT_EQ(disktest::ReadText(client.disk(), item.path.c_str(), true), item.content) << item.path;
  }
}

// Objects that are not entries of the disk: a malformed name is left out
// (and left alone); an attributes object that no entry claims is removed.
TEST_F(LegacyDiskTest, ListingSkipsMalformedNamesAndDropsUnclaimedAttributes) {
  ASSERT_EQ(site().Upload({{"/kept.txt", false, "kept", ""}}), "");
  const std::string unclaimed = ToStd(LegacyObjectName::GetAttributesObjectName("/ghost.txt", false, FromStd(Pairs({"k", "v"}))));
  testenv::TempDir folder;
  for (const std::string& name : {std::string("1.junk.txt"), unclaimed}) {
    testenv::WriteWholeFile(folder.file(name), "");
    ASSERT_EQ(site().s3cmd().Run("put " + testenv::ShellQuote(folder.file(name)) + " " +
                                 s3test::S3Url(site().bucketName(), name)).exitCode, 0);
  }

  LegacyClient client(site());
  const std::map<std::string, Seen> root = ListOf(client.disk(), "");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root.count("/kept.txt"), 1u);
  const std::vector<std::string> names = site().Names();
  EXPECT_TRUE(Has(names, "1.junk.txt"));
  EXPECT_FALSE(Has(names, unclaimed));
}

// What our disk writes is stored under the format's names: s3cmd finds the
// placeholder, the file with the same bytes, and the attributes object.
TEST_F(LegacyDiskTest, WritesLandUnderTheFormatsNames) {
  LegacyClient client(site());
  client->CreateDirectoryW("/new dir", 0);
  const CStr attributes = FromStd(Pairs({"mtime", "1234"}));
  const std::string data = "written through the 1.0 disk";
  disktest::TextSource source{&data};
  client->WriteFile("/new dir/x.y_z", static_cast<int64>(data.size()), disktest::GiveText, &source, true, false,
                    &attributes, nullptr, nullptr, 0, nullptr);

  const std::vector<std::string> names = site().Names();
  EXPECT_TRUE(Has(names, "1.new dir.dir"));
  EXPECT_TRUE(Has(names, "2.new dir.x_-y__z.file"));
  EXPECT_TRUE(Has(names, "2.new dir.x_-y__z.file.mtime_001234.attr"));
  const std::string local = site().s3cmd().TempFile("got");
  ASSERT_EQ(site().s3cmd().Run("get --force " + s3test::S3Url(site().bucketName(), "2.new dir.x_-y__z.file") + " " +
                               testenv::ShellQuote(local)).exitCode, 0);
  EXPECT_EQ(testenv::ReadWholeFile(local), data);

  // A second program sees the same entry.
  LegacyClient other(site());
  EXPECT_EQ(ListOf(other.disk(), "/new dir").at("/new dir/x.y_z").attributes, ToStd(attributes));
}

// Attributes live in the name of an empty object right after the entry's
// own; a change replaces it, the same string again writes nothing.
TEST_F(LegacyDiskTest, AttributesAreStoredInTheNameOfAnEmptyObject) {
  ASSERT_EQ(site().Upload({{"/a", true, "", ""}, {"/a/f.txt", false, "f", ""}}), "");
  LegacyClient client(site());
  const CStr first = FromStd(Pairs({"wattr", "32"}));
  client->SetFileAttributesW("/a", first, 0);
  const std::string firstObject = "1.a.dir.wattr_0032.attr";
  ASSERT_TRUE(Has(site().Names(), firstObject));
  const std::string body = site().s3cmd().TempFile("attr");
  ASSERT_EQ(site().s3cmd().Run("get --force " + s3test::S3Url(site().bucketName(), firstObject) + " " +
                               testenv::ShellQuote(body)).exitCode, 0);
  EXPECT_EQ(testenv::ReadWholeFile(body), "");
  {
    LegacyClient fresh(site());
    EXPECT_EQ(ListOf(fresh.disk(), "").at("/a").attributes, ToStd(first));
  }

  const CStr second = FromStd(Pairs({"wattr", "1/2"}));
  client->SetFileAttributesW("/a", second, 0);
  std::vector<std::string> names = site().Names();
  EXPECT_FALSE(Has(names, firstObject));
  EXPECT_TRUE(Has(names, "1.a.dir.wattr_001_2f2.attr"));

  // Removed behind the disk's back: setting the same string again must not
  // write, so the object stays gone.
  site().Remove("1.a.dir.wattr_001_2f2.attr");
  client->SetFileAttributesW("/a", second, 0);
  EXPECT_FALSE(Has(site().Names(), "1.a.dir.wattr_001_2f2.attr"));

  // The root has none; a path that is not there fails.
  client->SetFileAttributesW("", first, 0);
  const OVException missing = ExpectFailure([&] { client->SetFileAttributesW("/a/none.txt", first, 0); });
  EXPECT_EQ(missing.GetCode(), xFileNotFound);
  EXPECT_EQ(testenv::ErrorDetails(missing), "Path: /a/none.txt");
}

// The check walks the depth prefixes level by level: it counts the
// entries below the first level and reports a malformed escape.
TEST_F(LegacyDiskTest, ConsistencyCheckWalksEveryDepth) {
  ASSERT_EQ(site().Upload({{"/a", true, "", ""},
                           {"/a/b", true, "", ""},
                           {"/a/b/c", true, "", ""},
                           {"/a/b/c/deep.txt", false, "deep", ""},
                           {"/top.txt", false, "top", ""}}),
            "");
  testenv::TempDir folder;
  testenv::WriteWholeFile(folder.file("bad"), "x");
  ASSERT_EQ(site().s3cmd().Run("put " + testenv::ShellQuote(folder.file("bad")) + " " +
                               s3test::S3Url(site().bucketName(), "2.a.bad_4G.file")).exitCode, 0);
  LegacyClient client(site());
  int unfixed = 0, fixed = 0, files = 0, directories = 0;
  client->RunConsistencyCheck(&unfixed, &fixed, &files, &directories);
  EXPECT_GE(files, 2);
  EXPECT_GE(directories, 3);
  EXPECT_GE(unfixed, 1);
}

}  // namespace
