// The WebDAV server over a real online disk in the test store, against real
// clients: litmus, cadaver and curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/IOVLogger.h"
#include "disk/DirectoryEntry.h"
#include "drive/tests/support/DriveTestServer.h"
#include "drive/tests/support/StoredObjectFile.h"
#include "drive/tests/support/WebDAVTestServer.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/S3TestSupport.h"

namespace {

using drivetest::CurlAnswer;
using drivetest::Pattern;
using drivetest::WebDAVFixture;
using testenv::RunCommand;
using testenv::ShellQuote;

class WebDAVIgnoresSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const g_webdavSigpipe = ::testing::AddGlobalTestEnvironment(new WebDAVIgnoresSigpipe);


class WebDAVTest : public WebDAVFixture {
 protected:
  void SetUp() override {
    if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
    WebDAVFixture::SetUp();
  }
};

// ---- litmus -----------------------------------------------------------------------

// Runs one litmus suite against /Docs/; its output, and whether every test
// passed.
class LitmusTest : public WebDAVFixture {
 protected:
  void SetUp() override {
    if (!testenv::HaveTool("litmus")) GTEST_SKIP() << "litmus is not installed";
    WebDAVFixture::SetUp();
  }
  testenv::CommandResult Litmus(const std::string& suite) {
    // In a folder of the test's own: litmus leaves its debug.log behind.
    return RunCommand("cd " + ShellQuote(temp.path()) + " && TESTS=" + suite + " litmus " + ShellQuote(Url("/Docs/")) + " 2>&1");
  }
};

TEST_F(LitmusTest, BasicAndCopyMovePass) {
  for (const char* suite : {"basic", "copymove"}) {
    const testenv::CommandResult r = Litmus(suite);
    EXPECT_EQ(r.exitCode, 0) << suite << ":\n" << r.output;
    EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << suite << ":\n" << r.output;
  }
}

// The server keeps no properties of its own (its PROPPATCH answers without
// storing), so of the props suite only the checks of malformed requests
// apply: they must be refused.
TEST_F(LitmusTest, MalformedPropfindBodiesAreRefused) {
  const testenv::CommandResult r = Litmus("props");
  for (const char* check : {"propfind_invalid", "propfind_invalid2"}) {
    const std::string line = std::string(check) + std::string(22 - std::strlen(check), '.') + " pass";
    EXPECT_NE(r.output.find(line), std::string::npos) << check << ":\n" << r.output;
  }
}


// ---- Routing and listings --------------------------------------------------------------

TEST_F(WebDAVTest, EachPrefixReachesItsDiskAndListsWithItsPrefix) {
  client->Write("/a.txt", "alpha");
  ASSERT_NO_THROW(Disk().CreateDirectoryW("/sub", 0));
  client->Write("/sub/b c.txt", "beta");
  // The disk's own folder of kept versions is never listed.
  ASSERT_NO_THROW(Disk().CreateDirectoryW(kVersionArchiveRoot, 0));
  ASSERT_TRUE(Exists(kVersionArchiveRoot));

  EXPECT_EQ(Curl(Url("/Docs/a.txt")).body, "alpha");
  EXPECT_EQ(Curl(Url("/Other/sub/b%20c.txt")).body, "beta");
  // Under no prefix: the first mount, with the path as it is.
  EXPECT_EQ(Curl(Url("/Docsx/a.txt")).status, 404);
  // A folder named without its '/' is sent to its listing.
  const CurlAnswer folder = Curl(Url("/Docs/sub"));
  EXPECT_EQ(folder.status, 302);
  EXPECT_EQ(folder.Header("Location"), "/Docs/sub/");

  const CurlAnswer listing = Curl("-X PROPFIND -H 'Depth: 1' " + Url("/Docs/"));
  ASSERT_EQ(listing.status, 207) << listing.body;
  const std::string base = "<a:href>http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(listing.body.find(base + "/Docs/</a:href>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find(base + "/Docs/a.txt</a:href>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find(base + "/Docs/sub/</a:href>"), std::string::npos) << listing.body;
  EXPECT_LT(listing.body.find("/Docs/</a:href>"), listing.body.find("/Docs/a.txt</a:href>"));
  EXPECT_EQ(listing.body.find("VersionArchive"), std::string::npos) << listing.body;

  const CurlAnswer inner = Curl("-X PROPFIND -H 'Depth: 1' " + Url("/Other/sub/"));
  EXPECT_NE(inner.body.find(base + "/Other/sub/b%20c.txt</a:href>"), std::string::npos) << inner.body;
  EXPECT_NE(inner.body.find("<a:displayname>b c.txt</a:displayname>"), std::string::npos) << inner.body;
  EXPECT_NE(inner.body.find("<a:getcontentlength>4</a:getcontentlength>"), std::string::npos) << inner.body;

  EXPECT_EQ(Curl("-X PROPFIND -H 'Depth: 0' " + Url("/Docs/missing.txt")).status, 404);

  // A whole tree is refused the way clients expect, whatever the letter
  // case, and also when no Depth is given; nothing of the server's inside
  // comes with the answer.
  struct Case {
    const char* name;
    std::string arguments;
    int status;
    const char* body;  // a part of the answer
  };
  const std::string propfindBody = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>";
  const Case kCases[] = {
      {"infinity", "-H 'Depth: infinity'", 403, "<D:propfind-finite-depth/>"},
      {"Infinity", "-H 'Depth: Infinity'", 403, "<D:propfind-finite-depth/>"},
      {"no Depth", "", 403, "<D:propfind-finite-depth/>"},
      {"a depth of 2", "-H 'Depth: 2'", 400, "Depth must be"},
      {"a body that is no XML", "-H 'Depth: 0' --data-binary '<foo>'", 400, "not a propfind"},
      {"a property in no namespace",
       "-H 'Depth: 0' --data-binary " +
           ShellQuote(propfindBody + "<bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>"),
       400, "not a propfind"},
      {"another root", "-H 'Depth: 0' --data-binary " + ShellQuote("<D:prop xmlns:D=\"DAV:\"/>"), 400, "not a propfind"},
      {"a propfind of named properties",
       "-H 'Depth: 0' --data-binary " + ShellQuote(propfindBody + "<D:getcontentlength/></D:prop></D:propfind>"), 207,
       "<a:getcontentlength>"},
      {"allprop", "-H 'Depth: 0' --data-binary " +
                      ShellQuote("<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop/></propfind>"),
       207, "<a:getcontentlength>"},
  };
  for (const Case& c : kCases) {
    const CurlAnswer answer = Curl("-X PROPFIND " + c.arguments + " " + Url("/Docs/a.txt"));
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.body.find(".cpp"), std::string::npos) << c.name << ": " << answer.body;
  }
}

TEST_F(WebDAVTest, HeadAnnouncesTheFileWithoutSendingIt) {
  client->Write("/h.bin", Pattern(5000));
  const CurlAnswer head = Curl("-I " + Url("/Docs/h.bin"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5000");
  // curl -I writes the head where the body would go: no byte of the file.
  EXPECT_EQ(head.body.find(Pattern(5000).substr(0, 64)), std::string::npos);
  EXPECT_EQ(Curl("-I " + Url("/Docs/nothing.bin")).status, 404);
}

// ---- GET ranges --------------------------------------------------------------------------

TEST_F(WebDAVTest, RangeTable) {
  // Large enough to arrive in several pieces from the disk.
  const std::string data = Pattern(300000);
  const std::string size = std::to_string(data.size());
  client->Write("/r.bin", data);
  struct Case {
    const char* range;
    int status;
    int64 start;   // of the body within data; -1: empty body
    int64 length;  // -1: to the end
    const char* contentRange;
  };
  const Case kCases[] = {
      {nullptr, 200, 0, -1, ""},
      {"bytes=100-", 206, 100, -1, "bytes 100-299999/300000"},
      {"bytes=100000-200000", 206, 100000, 100001, "bytes 100000-200000/300000"},
      {"bytes=0-10,20-30", 200, 0, -1, ""},
      {"bytes=-100", 200, 0, -1, ""},
      {"bytes=300000-", 206, -1, 0, "bytes 300000-299999/300000"},
      {"bytes=300001-", 416, -1, 0, "bytes */300000"},
      {"bytes=299990-400000", 206, 299990, 10, "bytes 299990-299999/300000"},
      // An end before the start names no bytes: the whole file.
      {"bytes=20-10", 200, 0, -1, ""},
      {"bytes=99999999999999999999999-", 200, 0, -1, ""},
  };
  for (const Case& c : kCases) {
    const std::string args = c.range != nullptr ? "-H " + ShellQuote(std::string("Range: ") + c.range) + " " : "";
    const CurlAnswer answer = Curl(args + Url("/Docs/r.bin"));
    const std::string name = c.range != nullptr ? c.range : "(none)";
    EXPECT_EQ(answer.status, c.status) << name;
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << name;
    const std::string expected =
        c.start < 0 ? "" : data.substr(static_cast<size_t>(c.start), c.length < 0 ? std::string::npos : static_cast<size_t>(c.length));
    EXPECT_EQ(answer.body.size(), expected.size()) << name;
    EXPECT_TRUE(answer.body == expected) << name;
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(expected.size())) << name;
  }
}

// Finds the object that holds a file's data, as stored (encrypted): the
// largest of the disk's objects.
std::string LargestStoredObject(advtest::AdvSite& site, int64* size) {
  std::unique_ptr<BaseStorageRequest> admin = site.Admin();
  std::unique_ptr<FoundFileList> objects(admin->GetObjectList("", nullptr, 0, nullptr));
  std::string object;
  *size = -1;
  for (TFoundFile* f = objects->GetFirst(); f != nullptr; f = objects->GetNext(f)) {
    if (f->size > *size) {
      *size = f->size;
      object = f->name;
    }
  }
  return object;
}

// A file of a few MiB comes from the store in about one round trip: no
// byte of it is answered before the whole object has matched the store's
// digest. Damaged anywhere, it is answered with an error and nothing of it.
TEST_F(WebDAVTest, AFileOfAFewMiBDamagedOnTheStoreIsAnsweredWithAnErrorAndNoByte) {
  const std::string data = Pattern(300000);
  {
    advtest::AdvClient writer(*site, "webdav test password");
    writer.Write("/few.bin", data);
  }
  int64 size = 0;
  const std::string object = LargestStoredObject(*site, &size);
  ASSERT_GE(size, static_cast<int64>(data.size()));
  std::unique_ptr<BaseStorageRequest> admin = site->Admin();
  ovfstest::StoredObjectFile stored(site->env(), s3test::GetString(*admin, object).data, site->SwiftPath(object));
  ASSERT_EQ(stored.Why(), "");
  struct Case {
    const char* name;
    size_t damaged;  // offset in the stored object
    const char* range;
  };
  const Case kCases[] = {
      {"whole, damaged near the start", 1000, ""},
      {"whole, damaged near the end", static_cast<size_t>(size) - 1000, ""},
      {"from a place, damaged before it", 1000, "-H 'Range: bytes=200000-' "},
      {"a range before the damage", static_cast<size_t>(size) - 1000, "-H 'Range: bytes=0-999' "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stored.Damage(c.damaged));
    const CurlAnswer answer = Curl(c.range + Url("/Docs/few.bin"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.find(data.substr(0, 16)), std::string::npos) << "a byte of the file was answered";
    EXPECT_EQ(answer.body.find(data.substr(200000, 16)), std::string::npos) << "a byte of the file was answered";
    EXPECT_LT(answer.body.size(), 100u);
    ASSERT_TRUE(stored.Restore());
  }
  const CurlAnswer answer = Curl(Url("/Docs/few.bin"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == data);
}

// A larger file streams as it comes: its answer stops short of its last
// byte, which waits for the check of the whole object.
TEST_F(WebDAVTest, AFileDamagedOnTheStoreIsNeverAnsweredWhole) {
  const std::string data = Pattern(4 * 1024 * 1024 + 300000);
  {
    // Written by another client: the server's disk then has no copy of its
    // own in its cache and reads the file from the store.
    advtest::AdvClient writer(*site, "webdav test password");
    writer.Write("/rot.bin", data);
  }
  int64 largest = 0;
  const std::string object = LargestStoredObject(*site, &largest);
  ASSERT_GE(largest, static_cast<int64>(data.size()));
  std::unique_ptr<BaseStorageRequest> admin = site->Admin();
  ovfstest::StoredObjectFile stored(site->env(), s3test::GetString(*admin, object).data, site->SwiftPath(object));
  ASSERT_EQ(stored.Why(), "");

  // Whole, and from a place to the end: the answer stops short of its last
  // byte, so that no client takes the damaged data for the file. (The store
  // withdraws an object whose damage it noticed, until it is repaired.)
  for (const char* range : {"", "-H 'Range: bytes=1000-' "}) {
    SCOPED_TRACE(range);
    ASSERT_TRUE(stored.Damage(static_cast<size_t>(largest) - 1000));
    const CurlAnswer answer = Curl(range + Url("/Docs/rot.bin"));
    EXPECT_EQ(answer.status / 100, 2);
    const std::string promised = answer.Header("Content-Length");
    ASSERT_NE(promised, "");
    EXPECT_LT(answer.body.size(), std::stoul(promised));
    ASSERT_TRUE(stored.Restore());
  }
  const CurlAnswer answer = Curl(Url("/Docs/rot.bin"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == data);
}

// ---- Properties --------------------------------------------------------------------------

std::string PropPatchBody(const std::string& props) {
  return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">"
         "<D:set><D:prop>" + props + "</D:prop></D:set></D:propertyupdate>";
}

TEST_F(WebDAVTest, Win32PropertiesAreStoredAndListed) {
  if (!testenv::HaveTool("cadaver")) GTEST_SKIP() << "cadaver is not installed";
  client->Write("/w.txt", "win32");
  const std::string body = PropPatchBody(
      "<Z:Win32CreationTime>Mon, 02 Jan 2006 15:04:05 GMT</Z:Win32CreationTime>"
      "<Z:Win32LastModifiedTime>Tue, 03 Jan 2006 16:05:06 GMT</Z:Win32LastModifiedTime>"
      "<Z:Win32FileAttributes>00000021</Z:Win32FileAttributes>");
  const CurlAnswer patch = Curl("-X PROPPATCH -H 'Content-Type: text/xml' --data " + ShellQuote(body) + " " + Url("/Docs/w.txt"));
  EXPECT_EQ(patch.status, 207);
  // The href names the file as the client does, with the mount's prefix.
  EXPECT_NE(patch.body.find("<a:href>http://127.0.0.1:" + std::to_string(port) + "/Docs/w.txt</a:href>"),
            std::string::npos)
      << patch.body;

  std::unique_ptr<DirectoryEntry> entry(client->Entry("/w.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetWindowsAttributes(0), 0x21u);
  EXPECT_EQ(entry->GetModifiedTimeAttr(0), 1136304306);
  EXPECT_EQ(entry->GetAttributeInt64("ctime", 0), 1136214245);

  const std::string script = temp.file("cadaver-commands");
  testenv::WriteWholeFile(script, "propget w.txt\nquit\n");
  const testenv::CommandResult cadaver =
      RunCommand("timeout 60 cadaver -r " + ShellQuote(script) + " " + ShellQuote(Url("/Docs/")) + " < /dev/null 2>&1");
  EXPECT_NE(cadaver.output.find("urn:schemas-microsoft-com: Win32FileAttributes = 00000021"), std::string::npos)
      << cadaver.output;
  EXPECT_NE(cadaver.output.find("DAV: creationdate = 2006-01-02T15:04:05.0Z"), std::string::npos) << cadaver.output;
  EXPECT_NE(cadaver.output.find("DAV: getlastmodified = Tue, 03 Jan 2006 16:05:06 GMT"), std::string::npos)
      << cadaver.output;

  // Attributes 0 are not listed; a body that is no XML still answers 207.
  Curl("-X PROPPATCH --data " + ShellQuote(PropPatchBody("<Z:Win32FileAttributes>0</Z:Win32FileAttributes>")) + " " +
       Url("/Docs/w.txt"));
  const CurlAnswer listed = Curl("-X PROPFIND -H 'Depth: 0' " + Url("/Docs/w.txt"));
  EXPECT_EQ(listed.body.find("Win32FileAttributes"), std::string::npos) << listed.body;
  EXPECT_EQ(Curl("-X PROPPATCH --data '<not xml' " + Url("/Docs/w.txt")).status, 207);
}

// ---- COPY and MOVE -----------------------------------------------------------------------

TEST_F(WebDAVTest, CopyWithoutOverwriteOntoAFileIsRefused) {
  client->Write("/src.txt", "new");
  client->Write("/dst.txt", "old");
  const CurlAnswer refused =
      Curl("-X COPY -H 'Overwrite: F' -H " + ShellQuote("Destination: " + Url("/Docs/dst.txt")) + " " + Url("/Docs/src.txt"));
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(client->Read("/dst.txt"), "old");
  const CurlAnswer replaced =
      Curl("-X COPY -H 'Overwrite: T' -H " + ShellQuote("Destination: " + Url("/Docs/dst.txt")) + " " + Url("/Docs/src.txt"));
  EXPECT_EQ(replaced.status, 204);
  EXPECT_EQ(client->Read("/dst.txt"), "new");
  EXPECT_EQ(client->Read("/src.txt"), "new");
}

TEST_F(WebDAVTest, DestinationMustBeThisServerAndThisDisk) {
  client->Write("/m.txt", "move me");
  ASSERT_NO_THROW(Disk().CreateDirectoryW("/Other", 0));
  struct Case {
    const char* verb;
    std::string destination;
    int status;
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const Case kCases[] = {
      // Another mount's prefix: once a move inside this disk to /Other/...
      {"MOVE", self + "/Other/m.txt", 502},
      {"COPY", self + "/Other/m.txt", 502},
      {"MOVE", "http://example.com/Docs/m2.txt", 502},
      {"MOVE", "http://127.0.0.1:1/Docs/m2.txt", 502},
      {"COPY", "http://localhost:" + std::to_string(port + 1) + "/Docs/m2.txt", 502},
      // Checked as a request path is: no NUL, UTF-8 only.
      {"MOVE", self + "/Docs/m%00.txt", 400},
      {"MOVE", self + "/Docs/m%ff.txt", 400},
      {"MOVE", "/Docs/m2.txt", 400},
      {"MOVE", "http://127.0.0.1", 400},
  };
  for (const Case& c : kCases) {
    const CurlAnswer answer = Curl(std::string("-X ") + c.verb + " -H " + ShellQuote("Destination: " + c.destination) +
                                   " " + Url("/Docs/m.txt"));
    EXPECT_EQ(answer.status, c.status) << c.verb << " " << c.destination;
    EXPECT_EQ(client->Read("/m.txt"), "move me") << c.verb << " " << c.destination;
    EXPECT_EQ(client->List("/Other"), std::vector<std::string>()) << c.verb << " " << c.destination;
    EXPECT_FALSE(Exists("/m2.txt")) << c.verb << " " << c.destination;
  }
  EXPECT_EQ(Curl("-X MOVE " + Url("/Docs/m.txt")).status, 400) << "no Destination";

  // Decoded: an escaped name and a localhost alias of this server.
  const CurlAnswer moved = Curl("-X MOVE -H " + ShellQuote("Destination: http://localhost:" + std::to_string(port) +
                                                           "/Docs/caf%C3%A9%20n.txt") +
                                " " + Url("/Docs/m.txt"));
  EXPECT_EQ(moved.status, 201);
  EXPECT_EQ(client->Read("/caf\xC3\xA9 n.txt"), "move me");
  EXPECT_FALSE(Exists("/m.txt"));
}

TEST_F(WebDAVTest, ReplacingAFolderThatHoldsTheSourceIsRefused) {
  ASSERT_NO_THROW(Disk().CreateDirectoryW("/dir", 0));
  ASSERT_NO_THROW(Disk().CreateDirectoryW("/dir/sub", 0));
  client->Write("/dir/sub/f.txt", "kept");
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const struct {
    const char* source;
    const char* destination;
  } kCases[] = {
      {"/Docs/dir/sub/f.txt", "/Docs/dir"},
      {"/Docs/dir/sub", "/Docs/dir"},
      {"/Docs/dir", "/Docs/dir/sub/g"},
      {"/Docs/dir/sub/f.txt", "/Docs/dir/sub/f.txt"},
  };
  for (const auto& c : kCases) {
    for (const char* verb : {"MOVE", "COPY"}) {
      const CurlAnswer answer = Curl(std::string("-X ") + verb + " -H 'Overwrite: T' -H " +
                                     ShellQuote("Destination: " + self + c.destination) + " " + Url(c.source));
      EXPECT_EQ(answer.status, 403) << verb << " " << c.source << " -> " << c.destination;
      EXPECT_EQ(client->Read("/dir/sub/f.txt"), "kept") << verb << " " << c.source << " -> " << c.destination;
    }
  }
}

// ---- Who may change what -----------------------------------------------------------------

TEST_F(WebDAVTest, ForeignHostOrOriginIsRefusedAndChangesNothing) {
  client->Write("/keep.txt", "keep");
  const std::string put = temp.file("put.txt");
  testenv::WriteWholeFile(put, "overwritten");
  const std::string own = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* header;
    std::string value;
    int status;
  };
  const Case kCases[] = {
      {"Host", "evil.example:" + std::to_string(port), 403},
      {"Host", "127.0.0.1:" + std::to_string(port + 1), 403},
      {"Origin", "http://evil.example", 403},
      {"Origin", "http://localhost:" + std::to_string(port + 1), 403},
      {"Origin", "null", 403},
      {"Sec-Fetch-Site", "cross-site", 403},
      {"Origin", "http://" + own, 0},
  };
  for (const Case& c : kCases) {
    const std::string header = "-H " + ShellQuote(std::string(c.header) + ": " + c.value) + " ";
    const std::string name = std::string(c.header) + ": " + c.value;
    if (c.status == 0) {
      EXPECT_EQ(Curl(header + Url("/Docs/keep.txt")).status, 200) << name;
      continue;
    }
    EXPECT_EQ(Curl(header + "-T " + put + " " + Url("/Docs/keep.txt")).status, c.status) << name;
    EXPECT_EQ(Curl(header + "-X DELETE " + Url("/Docs/keep.txt")).status, c.status) << name;
    EXPECT_EQ(Curl(header + "-X MKCOL " + Url("/Docs/made")).status, c.status) << name;
    EXPECT_EQ(Curl(header + Url("/Docs/keep.txt")).status, c.status) << name;
    EXPECT_EQ(client->Read("/keep.txt"), "keep") << name;
    EXPECT_FALSE(Exists("/made")) << name;
  }
}

TEST_F(WebDAVTest, NothingChangesOnGet) {
  client->Write("/g.txt", "still here");
  const std::string rv = static_cast<const char*>(server->GetRequestVerifier());
  EXPECT_EQ(Curl(Url("/Docs/g.txt?delete=1&rv=" + rv)).status, 405);
  EXPECT_EQ(Curl(Url("/Docs/?createdir=1&dir=New&rv=" + rv)).status, 405);
  EXPECT_EQ(client->Read("/g.txt"), "still here");
  EXPECT_FALSE(Exists("/New"));
}

TEST_F(WebDAVTest, OfflineAnswers500) {
  client->Write("/o.txt", "offline");
  TamberOnlineCheck::SetCheckHost("127.0.0.1:1");
  TamberOnlineCheck::Instance().SetOffline();
  const CurlAnswer get = Curl(Url("/Docs/o.txt"));
  const CurlAnswer propfind = Curl("-X PROPFIND -H 'Depth: 0' " + Url("/Docs/o.txt"));
  GoOnline();
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body, "No Internet Connection Detected (offline mode)");
  EXPECT_EQ(propfind.status, 500);
  EXPECT_EQ(Curl(Url("/Docs/o.txt")).body, "offline");
}

// A failure's report (its source locations and chain) goes to the debug
// log; the answer only says that the request failed.
TEST_F(WebDAVTest, AFailureIsAnsweredWithoutItsReport) {
  // No program hosts the server here: sharing fails as not configured.
  const CurlAnswer failed = Curl(Url("/~publish?paths=eA=="));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Request failed");
}

TEST_F(WebDAVTest, AnotherAccountNeedsTheToken) {
  if (geteuid() != 0 || !testenv::HaveTool("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to connect as another account";
  client->Write("/t.txt", "token");
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  auto statusAs = [&](const std::string& args) {
    return RunCommand(asNobody + "curl -s --max-time 60 -o /dev/null -w '%{http_code} %header{www-authenticate}' " + args)
        .output;
  };
  EXPECT_EQ(statusAs(Url("/Docs/t.txt")), "401 Basic realm=\"Orvane drive\"");
  EXPECT_EQ(statusAs("-u davfs2:wrong " + Url("/Docs/t.txt")).substr(0, 3), "401");
  const std::string token = static_cast<const char*>(server->GetAccessToken());
  EXPECT_EQ(statusAs("-u " + ShellQuote("davfs2:" + token) + " " + Url("/Docs/t.txt")), "200 ");
  // The owner is served without it.
  EXPECT_EQ(Curl(Url("/Docs/t.txt")).status, 200);
}

}  // namespace
