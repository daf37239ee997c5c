// The "Compatible" online disk against the local object store, with s3cmd
// as the other S3 tool that shares the bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/BackupVaultRecords.h"
#include "disk/formats/OrvaneCompat.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"

namespace {

using compattest::CompatSiteTest;

// Every byte value, so nothing on the way may treat the data as text.
std::string AllBytes(int repeat) {
  std::string data;
  for (int r = 0; r < repeat; ++r) {
    // The counter is an int because a char could never reach 256 and end the loop. Each round adds
    // 256 bytes, zero bytes included, so AllBytes(40) is 10240 bytes long.
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  }
  return data;
}

// Expected lists are compared element by element, so the names must be given in the order in which
// List() and Names() return them.
std::vector<std::string> V(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// ---- The name mapping ---------------------------------------------------------------------------

TEST(CompatNames, PathsMapToObjectsAndBack) {
  // One row checks both directions: path and kind give the object name, and the object name gives
  // back the path and the kind.
  struct Case {
    const char* path;
    bool isFile;
    const char* object;
  };
  // The root is the empty path and has a token object, while any other folder is marked by a
  // trailing slash. That slash keeps a folder "/0.dir" ("0.dir/") apart from the root's "0.dir",
  // and below the root a file may have that name too.
  const Case cases[] = {
      {"", false, "0.dir"},
      {"/photos/a.jpg", true, "photos/a.jpg"},
      {"/photos", false, "photos/"},
      {"/a/b/c", false, "a/b/c/"},
      {"/0.dir", false, "0.dir/"},
      {"/sub/0.dir", true, "sub/0.dir"},
      {"/x y/\xc3\xbc.txt", true, "x y/\xc3\xbc.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(OrvaneCompat::ObjectNameOf(c.path, c.isFile), c.object);
    // Starts at a value that is neither kind, so a PathOf that left it unset would fail the
    // comparison below.
    int type = -1;
    EXPECT_STREQ(OrvaneCompat::PathOf(c.object, &type), c.path);
    EXPECT_EQ(type, c.isFile ? OrvaneSimple::kFileObject : OrvaneSimple::kDirectoryObject);
  }
  // A name with an empty part would be an entry whose object is its
  // parent's.
  for (const char* bad : {"", "/", "a//b", "/x", "a//", "x/y//"}) {
    SCOPED_TRACE(bad);
    int type = -1;
    EXPECT_THROW(OrvaneCompat::PathOf(bad, &type), OVException);
  }
  // The root's prefix is empty because object names have no leading slash. A folder's prefix ends
  // in a slash, so "photos/" does not also match a neighbour such as "photos2/a.jpg".
  EXPECT_STREQ(OrvaneCompat::ListingPrefixOf(""), "");
  EXPECT_STREQ(OrvaneCompat::ListingPrefixOf("/photos"), "photos/");
}

// As a file, "/0.dir" would map to "0.dir", the very object that stands for the root, so the
// mapping must throw instead of returning a name.
TEST(CompatNames, RootTokenIsNoFileName) {
  try {
    OrvaneCompat::ObjectNameOf("/0.dir", true);
    FAIL() << "the root's token was given out as a file";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xInvalidFilename);
    EXPECT_STREQ(e.GetErrorDetails(), "Reserved name: /0.dir");
  }
}

// ---- Configuration ------------------------------------------------------------------------------

TEST_F(CompatSiteTest, BucketNameLengthIsChecked) {
  // A null message means that just the error code is compared.
  struct Case {
    size_t length;
    int code;
    const char* message;
  };
  // 222 characters pass the check and then meet no such bucket.
  const Case cases[] = {{223, xInvalidSettingsData, "Online disk name too long"}, {222, xBucketNotFound, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    try {
      Client([&](GlobalConfig&, BucketConfig& config) { config.bucketName.SetValue(std::string(c.length, 'n').c_str()); });
      // Not a fatal failure, so the remaining length is still tried.
      ADD_FAILURE() << "configured";
    } catch (OVException& e) {
      // The expected error may be wrapped in others, so the whole chain is searched rather than
      // the outermost code.
      const OVException* found = e.FindCode(c.code);
      ASSERT_NE(found, nullptr) << static_cast<const char*>(e.GetChainText());
      if (c.message != nullptr) {
        EXPECT_STREQ(found->GetErrorDetails(), c.message);
      }
    }
  }
}

// ---- Sharing the bucket with s3cmd ------------------------------------------------------------------

TEST_F(CompatSiteTest, FilesOfAnotherToolAppearAndReadByteForByte) {
  const std::string data = AllBytes(40);
  // Put() answers with an empty string on success. The ASSERT ends the test early, since the later
  // listings mean nothing without the object.
  ASSERT_EQ(site().Put("top.bin", data), "");
  // No placeholder for the folder: it shows as the listing's common prefix.
  ASSERT_EQ(site().Put("docs/readme.txt", "read me\r\n"), "");
  ASSERT_EQ(site().Put("docs/deep/more.txt", "more"), "");

  auto client = Client();
  EXPECT_EQ(client->List(""), V({"docs/", "top.bin"}));
  EXPECT_EQ(client->List("/docs"), V({"deep/", "readme.txt"}));
  EXPECT_EQ(client->List("/docs/deep"), V({"more.txt"}));
  EXPECT_EQ(client->Read("/top.bin", true), data);
  EXPECT_EQ(client->Read("/docs/readme.txt"), "read me\r\n");
  // Listing the folders gave them the placeholders other tools leave out.
  EXPECT_EQ(site().Names(), V({"0.dir", "docs/", "docs/deep/", "docs/deep/more.txt", "docs/readme.txt", "top.bin"}));
  // The entry comes back as a raw pointer that the caller must free, hence the unique_ptr.
  std::unique_ptr<DirectoryEntry> entry((*client)->GetDirectoryEntry("/top.bin"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, static_cast<int64>(data.size()));
}

TEST_F(CompatSiteTest, OurFilesAreReadByAnotherToolByteForByte) {
  auto client = Client();
  // 300 rounds of 256 values make 76800 bytes.
  const std::string data = AllBytes(300);
  (*client)->CreateDirectoryW("/photos", 0);
  client->Write("/photos/a.jpg", data);
  client->Write("/empty.txt", "");

  // An empty result could be an empty file or a failed download. The flag tells them apart, which
  // matters for empty.txt below.
  bool ok = false;
  EXPECT_EQ(site().Get("photos/a.jpg", &ok), data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(site().Get("empty.txt", &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(site().Names(), V({"0.dir", "empty.txt", "photos/", "photos/a.jpg"}));
}

// The caches' clock, moved by the test.
std::atomic<int64> testClock{0};
// A plain function, as handed to SetClock. It reads an atomic, so the test can move the time while
// another thread asks for it.
int64 TestClock() { return testClock.load(); }

TEST_F(CompatSiteTest, ChangesOfAnotherToolAreSeenAfterTheCacheIsChecked) {
  // Set before the clock is installed, so the cache goes on from the present time instead of
  // jumping back to 0.
  testClock = GetCurrentUnixTime();
  auto client = Client([](GlobalConfig&, BucketConfig& c) { c.cacheCheckInterval.SetValue(60); });
  (*client)->GetCacheDB().SetClock(TestClock);
  client->Write("/f.txt", "ours");
  // This read must come before the other tool's write: it shows that the client has "ours" to
  // serve while the interval of 60 seconds runs.
  EXPECT_EQ(client->Read("/f.txt"), "ours");
  ASSERT_EQ(site().Put("f.txt", "theirs, longer"), "");
  EXPECT_EQ(client->Read("/f.txt"), "ours");  // not checked again yet
  // Checked again: the cached copy's token is the object's ETag, which the
  // other write changed.
  testClock += 61;
  // The clock has moved 61 seconds, one more than the interval, so this read may no longer rely on
  // the cached copy.
  EXPECT_EQ(client->Read("/f.txt"), "theirs, longer");
}

// ---- Names in headers ------------------------------------------------------------------------------

TEST_F(CompatSiteTest, NamesTravelEncodedInHeaders) {
  auto client = Client();
  // In turn: a CRLF that would start a header line, a bare line feed, UTF-8 letters beyond ASCII,
  // and a quote with a semicolon that would end the file name and add a second one.
  const char* const names[] = {"/bad\r\nX-Injected: yes.txt", "/line\nfeed.txt", "/gr\xc3\xbc\xc3\x9f \xe2\x82\xac.txt",
                               "/quote\"; filename=evil.txt"};
  for (const char* path : names) {
    SCOPED_TRACE(path);
    client->Write(path, "content");
    // Asks the store directly, not through the client, so these are the headers as stored.
    // ObjectNameOf removes just the leading slash here; the line breaks are still in the object
    // name.
    const CStr headers = site().Admin().GetFileHeaders(OrvaneCompat::ObjectNameOf(path, true));
    const std::string text(static_cast<const char*>(headers));
    // No header line of its own came out of the name.
    std::string lower = text;
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // above 127 would be in a signed char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line feed limits the match to the start of a line; the same words inside a
    // header's value do no harm.
    EXPECT_EQ(lower.find("\nx-injected"), std::string::npos) << text;
    EXPECT_EQ(lower.find("\nx-amz-meta-x-injected"), std::string::npos) << text;
    const std::string disposition = s3test::HeaderValueNoCase(headers, "Content-Disposition");
    // With start position 0, rfind can match at the very beginning alone, so this is a prefix
    // test.
    ASSERT_EQ(disposition.rfind("file; filename=", 0), 0u) << text;
    const std::string encoded = disposition.substr(std::strlen("file; filename="));
    EXPECT_EQ(encoded.find_first_of("\r\n\"; "), std::string::npos) << disposition;
    // The object keeps the name itself, and the listing gives it back.
    EXPECT_EQ(client->Read(path, true), "content");
  }
  const std::vector<std::string> listed = client->List("");
  // Four names were written, so four entries show that none was split at its line break or merged
  // with another.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "gr\xc3\xbc\xc3\x9f \xe2\x82\xac.txt"), listed.end());
}

// ---- Folders, renames, deletes --------------------------------------------------------------------

TEST_F(CompatSiteTest, TreeOperationsKeepTheBucketInStep) {
  auto client = Client();
  // The steps build on each other: each one starts from the bucket the previous one left, so they
  // can't be reordered or run singly.
  struct Step {
    const char* what;
    std::function<void(OrvaneCompat&)> action;
    std::vector<std::string> objects;
  };
  // The second flag of CopyMovePath is true in the rename and move steps and false in the copy.
  // Copying "/a" takes the bucket from five objects to nine, moving "/b" keeps nine, and deleting
  // "/a" later removes four of eight.
  const std::vector<Step> steps = {
      {"create folders",
       [](OrvaneCompat& d) {
         d.CreateDirectoryW("/a", 0);
         d.CreateDirectoryW("/a/sub", 0);
       },
       V({"0.dir", "a/", "a/sub/"})},
      {"write files",
       [&](OrvaneCompat&) {
         client->Write("/a/f.txt", "F");
         client->Write("/a/sub/g.txt", "G");
       },
       V({"0.dir", "a/", "a/f.txt", "a/sub/", "a/sub/g.txt"})},
      {"rename a file", [](OrvaneCompat& d) { d.CopyMovePath("/a/f.txt", "/a/h.txt", false, true, false, 0); },
       V({"0.dir", "a/", "a/h.txt", "a/sub/", "a/sub/g.txt"})},
      {"copy a folder", [](OrvaneCompat& d) { d.CopyMovePath("/a", "/b", false, false, false, 0); },
       V({"0.dir", "a/", "a/h.txt", "a/sub/", "a/sub/g.txt", "b/", "b/h.txt", "b/sub/", "b/sub/g.txt"})},
      {"move a folder", [](OrvaneCompat& d) { d.CopyMovePath("/b", "/c", false, true, false, 0); },
       V({"0.dir", "a/", "a/h.txt", "a/sub/", "a/sub/g.txt", "c/", "c/h.txt", "c/sub/", "c/sub/g.txt"})},
      {"delete a file", [](OrvaneCompat& d) { d.Delete("/c/h.txt", 0, nullptr); },
       V({"0.dir", "a/", "a/h.txt", "a/sub/", "a/sub/g.txt", "c/", "c/sub/", "c/sub/g.txt"})},
      {"delete a folder", [](OrvaneCompat& d) { d.Delete("/a", 0, nullptr); },
       V({"0.dir", "c/", "c/sub/", "c/sub/g.txt"})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.action(client->disk());
    // The full list is compared, so an object left behind by a move or delete fails the step just
    // as a missing one does.
    EXPECT_EQ(site().Names(), step.objects);
  }
  // This content was written as /a/sub/g.txt, copied to /b, moved to /c, and must outlive the
  // deletion of /a.
  EXPECT_EQ(client->Read("/c/sub/g.txt", true), "G");
  EXPECT_EQ(client->List("/c"), V({"sub/"}));
}

// In the store "taken" and "taken/" are two different keys that could exist side by side, so the
// refusal has to come from the disk.
TEST_F(CompatSiteTest, FileOverFolderIsRefused) {
  auto client = Client();
  (*client)->CreateDirectoryW("/taken", 0);
  try {
    client->Write("/taken", "x");
    FAIL() << "a file replaced a folder";
  } catch (OVException& e) {
    const OVException* exists = e.FindCode(xFileExists);
    ASSERT_NE(exists, nullptr) << static_cast<const char*>(e.GetChainText());
    EXPECT_STREQ(exists->GetErrorDetails(), "Can't overwrite existing directory with a file of the same name: /taken");
  }
  EXPECT_EQ(site().Names(), V({"0.dir", "taken/"}));
}

TEST_F(CompatSiteTest, RootTokenIsNeverOverwrittenByAFile) {
  auto client = Client();
  // The first listing creates the root's token. Without it both ETags below could be empty and the
  // comparison would prove nothing.
  client->List("");
  const CStr before = site().Admin().GetObjectEtag("0.dir", nullptr);
  EXPECT_THROW(client->Write("/0.dir", "user data"), OVException);
  EXPECT_TRUE(site().Admin().GetObjectEtag("0.dir", nullptr).EqualsCStr(before));
}

TEST_F(CompatSiteTest, ListingOfMissingFolderAndOfEmptyRoot) {
  auto client = Client();
  CStr token;
  bool dirty = false;
  // A missing folder gives a null list, while the empty root below gives a list with no entries;
  // callers must keep the two apart.
  EXPECT_EQ((*client)->GetNetworkDirectoryListing("/nothing", &token, &dirty), nullptr);
  // The configuration listed nothing yet: the root's token comes with its
  // first listing.
  EXPECT_TRUE(site().Admin().GetObjectEtag("0.dir", nullptr).IsEmpty());
  // Cleared so that the token checked below can come from the root's listing alone.
  token.Empty();
  DirectoryListHolder root((*client)->GetNetworkDirectoryListing("", &token, &dirty));
  ASSERT_NE(root.get(), nullptr);
  EXPECT_EQ(root->GetCount(), 0);
  EXPECT_FALSE(token.IsEmpty());
  EXPECT_TRUE(site().Admin().GetObjectEtag("0.dir", nullptr).EqualsCStr(token));
}

TEST_F(CompatSiteTest, FolderTokensChangeWithTheirPlaceholder) {
  auto client = Client();
  (*client)->CreateDirectoryW("/d", 0);
  // Taken from the store itself: a folder's token is the ETag of its placeholder object.
  CStr token = site().Admin().GetObjectEtag("d/", nullptr);
  int64 modified = 0;
  EXPECT_FALSE((*client)->CheckPathModified("/d", true, &token, &modified));
  CStr flushed;
  (*client)->FlushDirtyDirectory("/d", &flushed);
  EXPECT_FALSE(flushed.EqualsCStr(token));
  // The token goes in as the old value and comes out as the current one, which is why the next
  // line can compare it with the flushed token.
  EXPECT_TRUE((*client)->CheckPathModified("/d", true, &token, &modified));
  EXPECT_TRUE(token.EqualsCStr(flushed));
}

// ---- Attributes, keys, vaults ------------------------------------------------------------------------

TEST_F(CompatSiteTest, NoAttributesAreStored) {
  auto client = Client();
  EXPECT_FALSE((*client)->SupportsAttributes());
  client->Write("/f.txt", "x");
  // Attributes are a run of names and values, each ended by a zero byte. The zeros need
  // AppendChar, because += stops at the end of a C string.
  CStr pairs;
  pairs += "mtime";
  pairs.AppendChar(0);
  pairs += "12345";
  pairs.AppendChar(0);
  (*client)->SetFileAttributesW("/f.txt", pairs, 0);
  // The call is accepted without an error, yet the bucket gains no object from it.
  EXPECT_EQ(site().Names(), V({"0.dir", "f.txt"}));
  std::unique_ptr<BackupVaultInfoList> vaults((*client)->GetBackupVaultList());
  ASSERT_NE(vaults, nullptr);
  EXPECT_EQ(vaults->GetCount(), 0);
}

// Configuring moves the password from encryptionKey to decryptionKeys. The data key stays empty,
// so new files are stored as they are and s3cmd can read them.
TEST_F(CompatSiteTest, PasswordBecomesAnOlderKeyAndNewDataStaysPlain) {
  auto client = Client([](GlobalConfig&, BucketConfig& c) { c.encryptionKey.SetValue("secret password"); });
  EXPECT_TRUE(client->config.encryptionKey.GetValue().IsEmpty());
  ASSERT_EQ(client->config.decryptionKeys.GetCount(), 1);
  EXPECT_STREQ(*client->config.decryptionKeys.GetAt(0), "secret password");
  EXPECT_TRUE((*client)->GetKeyManager().GetDataKey().IsEmpty());
  client->Write("/plain.txt", "readable by anyone");
  bool ok = false;
  EXPECT_EQ(site().Get("plain.txt", &ok), "readable by anyone");
  // Configured again (a restart): the key is not added twice.
  client->config.encryptionKey.SetValue("secret password");
  (*client)->Reconfigure(&client->config);
  EXPECT_EQ(client->config.decryptionKeys.GetCount(), 1);
}

// ---- Version archive ----------------------------------------------------------------------------------

TEST_F(CompatSiteTest, ReplacedAndDeletedVersionsAreCopiedToTheArchive) {
  auto client = Client([](GlobalConfig&, BucketConfig& c) { c.archiveFlag.SetValue(3); });
  // The first write replaces nothing. The second archives version 1, the third version 2, and the
  // delete version 3, which makes the three copies expected below.
  client->Write("/doc.txt", "version 1");
  client->Write("/doc.txt", "version 2");
  client->Write("/doc.txt", "version 3");
  (*client)->Delete("/doc.txt", 0, nullptr);

  // Three versions, even where two were replaced within one second.
  std::vector<std::string> archived = client->List("/~VersionArchive");
  ASSERT_EQ(archived.size(), 3u) << ::testing::PrintToString(archived);
  std::vector<std::string> contents;
  for (const std::string& name : archived) {
    EXPECT_EQ(name.find("ARCHIVE"), 0u) << name;
    bool ok = false;
    // Listed names are relative to their folder, so the folder's prefix is put back to form the
    // object name.
    contents.push_back(site().Get("~VersionArchive/" + name, &ok));
    EXPECT_TRUE(ok);
  }
  // Sorted by content, so the test does not depend on the order in which the archive lists its
  // copies.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, V({"version 1", "version 2", "version 3"}));
  EXPECT_EQ(client->List(""), V({"~VersionArchive/"}));
}

}  // namespace
