// Publishing through the local server: the share command's GET only shows
// the files, the page's POST copies each file into the sharing disk's
// "~PublicFileSharing" as the service's account reads it and asks the
// account service (the stand-in) for its link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/OrvaneAPI.h"
#include "drive/tests/support/DriveTestServer.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/strings/TamberText.h"
#include "manager/BucketManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace managertest {
namespace {

// Taking the length from size() rather than from a terminator lets line breaks and other odd bytes
// in a path list through unchanged. The result uses '+', '/' and '=', which Post has curl escape.
std::string Base64(const std::string& text) {
  return static_cast<const char*>(Base64EncodeToCStr(text.data(), static_cast<int>(text.size()), '=', '+', '/'));
}

// Each test gets a running manager whose first disk is the one that publishes. Verifier fetches
// the token by a GET, Post sends it back as the page's form would, and Stored and ReadStored then
// look at the disk directly, so what the page claims is checked against what was really stored.
class PublishingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before anything builds on a half-made fixture.
    if (HasFatalFailure() || HasFailure()) return;
    checkServer_ = std::make_unique<FolderHTTPServer>(checkDir_.path());
    ASSERT_TRUE(checkServer_->ok());
    ASSERT_TRUE(ServeOnlineCheck(*checkServer_));
    // The key belongs to the class, not to this fixture, so it outlives the test unless TearDown
    // clears it.
    OVWebServices::SetShareSigningKey(kSigningKey);
    // The bucket ID is copied from the configuration's first disk, which ties publishing to the
    // disk that Start returns.
    bucketID_ = Start([](GlobalConfig& config) {
      config.publishConfig.publishActive.SetValue(true);
      config.publishConfig.bucketID.SetValue(config.buckets.GetHead()->bucketID.GetValue());
    });
    // The account service holds the disk's S3 secret: sharing from it is
    // allowed.
    OVWebServices::AddUpdateAwsAccount(kTicket, "local store", site_->accessKey().c_str(),
                                       site_->secretKey().c_str(), nullptr);
    // The port can only be asked of a running manager, so this has to follow Start.
    base_ = "http://127.0.0.1:" + std::to_string(manager_->GetServerPort());
    // The service's account may be another one: it must reach the files.
    chmod(files_.path().c_str(), 0755);
    // Search permission without read is enough on the parent: another account can pass through it
    // by full path but cannot list it. Cutting the path at its last slash gives that parent.
    chmod(files_.path().substr(0, files_.path().rfind('/')).c_str(), 0711);
    // The space and parentheses make the name awkward on purpose: it has to survive the shell, the
    // form, the page and the object name.
    file_ = files_.file("report (final).bin");
    testenv::RunCommand("head -c 300000 /dev/urandom > '" + file_ + "'");
  }
  // The service owner and the signing key are shared by the whole process. Resetting them here,
  // not in the tests, also covers a test that an ASSERT ended early.
  void TearDown() override {
    OrvaneManager::SetServiceOwner(static_cast<uid_t>(-1));
    OVWebServices::SetShareSigningKey(nullptr);
    ManagerTest::TearDown();
  }

  // The arguments are one piece of command text, so callers put single quotes around URLs and
  // values themselves. The result is the HTTP status.
  int Curl(const std::string& arguments, std::string* body = nullptr, std::string* headers = nullptr) {
    return drivetest::CurlStatus(work_.path(), arguments, body, headers);
  }

  // The marker searched for is 17 characters long, so the value starts at at + 17, and its 16
  // characters are returned. Without the field the result is empty. The page is asked for file_
  // only, yet tests post other path lists with the same value.
  std::string Verifier() {
    std::string page;
    Curl("'" + base_ + "/~publish?paths=" + Base64(file_) + "'", &page);
    const size_t at = page.find("name=\"rv\" value=\"");
    return at == std::string::npos ? "" : page.substr(at + 17, 16);
  }

  // The paths must already be base64. The data options turn the request into a POST, and the
  // Origin header names the server itself, without which the server answers 403.
  int Post(const std::string& paths, const std::string& rv, std::string* page = nullptr) {
    return Curl("-H 'Origin: " + base_ + "' --data-urlencode 'paths=" + paths + "' --data-urlencode 'rv=" + rv +
                    "' '" + base_ + "/~publish'",
                page);
  }

  // The working disk is asked, not the online one, so with an offline queue a copy still waiting
  // for upload would count too. The caller owns the entry; null means there is none.
  std::unique_ptr<DirectoryEntry> Stored(const std::string& object) {
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID_);
    return std::unique_ptr<DirectoryEntry>(bucket->GetWorkingDisk()->GetDirectoryEntry(object.c_str()));
  }

  // The data may arrive in several pieces, so the callback appends each one. It captures nothing
  // and gets the string through the context pointer.
  std::string ReadStored(const std::string& object) {
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID_);
    std::string data;
    bucket->GetWorkingDisk()->ReadFile(
        object.c_str(),
        [](const char* bytes, int length, const NetworkReadContext*, void* context) {
          // Appending by length keeps zero bytes, which random content contains.
          static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
        },
        &data, false, false, 0);
    return data;
  }

  // The hash covers the whole path and only the last part stays readable: /a/x.bin and /b/x.bin
  // get different objects that both end in -x.bin, while sharing the same path again meets the
  // same object.
  std::string ObjectOf(const std::string& path) {
    CStr hash;
    MD5HexOfString(path.c_str(), hash);
    return std::string("/~PublicFileSharing/") + static_cast<const char*>(hash) + "-" +
           path.substr(path.rfind('/') + 1);
  }

  // Declared before the server that serves it, so it is destroyed after that server.
  testenv::TempDir checkDir_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
  testenv::TempDir files_;
  testenv::TempDir work_;
  std::string base_;
  std::string file_;
  int bucketID_ = 0;
};

TEST_F(PublishingTest, TheGetOnlyShowsAndThePostShares) {
  // A request lists its paths separated by line breaks, encoded as a whole. One file and one
  // folder make a request that succeeds only in part.
  const std::string paths = Base64(file_ + "\n" + files_.path());
  std::string page, headers;
  ASSERT_EQ(Curl("'" + base_ + "/~publish?paths=" + paths + "'", &page, &headers), 200);
  EXPECT_NE(page.find("report (final).bin"), std::string::npos) << page;
  EXPECT_NE(page.find("<form method=\"post\" action=\"/~publish\">"), std::string::npos);
  EXPECT_NE(headers.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Refresh"), std::string::npos) << headers;
  EXPECT_EQ(Stored("/~PublicFileSharing"), nullptr) << "a GET stores nothing";

  const std::string rv = Verifier();
  ASSERT_EQ(rv.size(), 16u);
  // This value has the right length, so the refusal is about its content.
  EXPECT_EQ(Post(paths, "0000000000000000"), 403);
  // The verifier is right here; it does not suffice without the header.
  EXPECT_EQ(Curl("--data-urlencode 'paths=" + paths + "' --data-urlencode 'rv=" + rv + "' '" + base_ + "/~publish'"),
            403)
      << "no Origin";
  EXPECT_EQ(Stored("/~PublicFileSharing"), nullptr);

  // The status is 200 although one path is refused; the outcome of each path is in the page.
  ASSERT_EQ(Post(paths, rv, &page), 200) << page;
  EXPECT_NE(page.find("<a class=\"urlLink\" href=\"https://share.invalid/s/"), std::string::npos) << page;
  EXPECT_NE(page.find("This is a folder and cannot be shared"), std::string::npos) << "the folder is refused: " << page;
  EXPECT_NE(page.find("File Upload - Complete"), std::string::npos) << page;
  EXPECT_NE(page.find("These files could not be shared"), std::string::npos) << page;
  const std::string object = ObjectOf(file_);
  EXPECT_EQ(ReadStored(object), testenv::ReadWholeFile(file_)) << "stored byte for byte";

  // Shared again unchanged: published again, not uploaded again, also while
  // the first copy may still wait in the upload queue.
  std::unique_ptr<DirectoryEntry> first = Stored(object);
  ASSERT_NE(first, nullptr);
  // md5sum prints the 32 hex digits first and a file name after them, so only the digits are kept.
  const std::string md5 = testenv::RunCommand("md5sum < '" + file_ + "'").output.substr(0, 32);
  ASSERT_NE(first->GetMD5(), nullptr) << "the copy names its content";
  EXPECT_EQ(std::string(first->GetMD5()), md5);
  // Should change times count whole seconds, a second write within the same one would go
  // unnoticed.
  sleep(1);
  ASSERT_EQ(Post(Base64(file_), rv, &page), 200);
  EXPECT_NE(page.find("urlLink"), std::string::npos) << page;
  std::unique_ptr<DirectoryEntry> second = Stored(object);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetChangeTime(0), first->GetChangeTime(0)) << "the copy was not written again";
}

TEST_F(PublishingTest, PathsAreBase64AndNeverReachAHeader) {
  struct Case {
    const char* name;
    std::string query;
  };
  // The first case has the line break in the query value itself, the last one inside the base64,
  // where it appears only after decoding.
  const Case kCases[] = {
      {"CR LF in the raw value", "paths=QUJD%0D%0AX-Injected:%201"},
      {"not base64", "paths=%3Chtml%3E"},
      {"empty", "paths="},
      {"CR LF inside the paths", "paths=" + Base64("/tmp/a\r\nX-Injected: 1")},
  };
  for (const Case& c : kCases) {
    std::string page, headers;
    const int status = Curl("'" + base_ + "/~publish?" + c.query + "'", &page, &headers);
    // Either answer is accepted, since the rule tested is that no text from the request becomes a
    // header.
    EXPECT_TRUE(status == 200 || status == 412) << c.name << ": " << status;
    EXPECT_EQ(headers.find("X-Injected"), std::string::npos) << c.name << ": " << headers;
    EXPECT_EQ(page.find("<html><x"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Stored("/~PublicFileSharing"), nullptr);
}

TEST_F(PublishingTest, AFileOverTheStoragesLimitIsRefused) {
  // A sparse file one byte over 5 GiB: refused before anything is read.
  const std::string big = files_.file("big.bin");
  // 5 * 1024 * 1024 * 1024 is 5368709120, and one more byte crosses the limit. truncate sets the
  // size without writing data.
  ASSERT_EQ(testenv::RunCommand("truncate -s 5368709121 '" + big + "' && echo ok").output, "ok\n");
  std::string page;
  ASSERT_EQ(Post(Base64(big), Verifier(), &page), 200) << page;
  EXPECT_NE(page.find("Files over 5 GB cannot be shared due to cloud storage provider limits"), std::string::npos)
      << page;
  EXPECT_EQ(Stored(ObjectOf(big)), nullptr);
}

TEST_F(PublishingTest, FilesAreReadAsTheServicesAccountAndNeverThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
  // The service serves "nobody": what nobody cannot read is not shared.
  OrvaneManager::SetServiceOwner(65534);
  const std::string link = files_.file("shadow-link");
  ASSERT_EQ(symlink("/etc/shadow", link.c_str()), 0);
  const std::string readable = files_.file("public.txt");
  testenv::WriteWholeFile(readable, "for everyone\n");
  // An explicit mode makes the file readable for others whatever the umask is.
  chmod(readable.c_str(), 0644);
  const std::string rv = Verifier();
  std::string page;
  // All three paths go in one request, which shows that two refusals do not hold back the third
  // file.
  ASSERT_EQ(Post(Base64("/etc/shadow\n" + link + "\n" + readable), rv, &page), 200) << page;
  EXPECT_NE(page.find("Unable to open the file"), std::string::npos) << page;
  EXPECT_NE(page.find("This file is a symbolic link and cannot be shared"), std::string::npos) << page;
  EXPECT_EQ(Stored(ObjectOf("/etc/shadow")), nullptr);
  EXPECT_EQ(Stored(ObjectOf(link)), nullptr);
  EXPECT_EQ(ReadStored(ObjectOf(readable)), "for everyone\n");
}

// Each refusal names what was found at the path, and a request of which no
// file was shared does not read as a completed upload.
TEST_F(PublishingTest, ARefusalSaysWhatTheFileIs) {
  const std::string folder = files_.file("a folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string link = files_.file("a link");
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  const std::string pipe = files_.file("a pipe");
  // Opening a pipe for reading normally waits for a writer, and this one never gets any, so the
  // refusal must come without such a wait.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  const std::string socketPath = files_.file("a socket");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strcpy below needs room for the terminating zero too, hence less than and not equal.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  // bind alone creates the socket file; nothing has to listen, as only the kind of file matters.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* refusal;
  };
  const Case kCases[] = {
      {"a missing file", files_.file("never written.txt"), "This file does not exist and cannot be shared"},
      {"a file below a missing folder", files_.file("gone/x.txt"), "This file does not exist and cannot be shared"},
      {"a folder", folder, "This is a folder and cannot be shared"},
      {"a symbolic link", link, "This file is a symbolic link and cannot be shared"},
      {"a pipe", pipe, "This file is a device, pipe or socket and cannot be shared"},
      {"a socket", socketPath, "This file is a device, pipe or socket and cannot be shared"},
      {"a device", "/dev/null", "This file is a device, pipe or socket and cannot be shared"},
  };
  const std::string rv = Verifier();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string page;
    ASSERT_EQ(Post(Base64(c.path), rv, &page), 200) << page;
    EXPECT_NE(page.find(c.refusal), std::string::npos) << page;
    EXPECT_NE(page.find("Nothing Was Shared"), std::string::npos) << page;
    EXPECT_EQ(page.find("File Upload - Complete"), std::string::npos) << page;
    EXPECT_EQ(page.find("Public URL"), std::string::npos) << page;
  }
  close(listener);
  EXPECT_EQ(Stored("/~PublicFileSharing"), nullptr) << "nothing was stored";
}

// A disk whose sharing the account has turned off refuses files, and the
// switches the file manager reads say so per disk, under its drive letter
// setting; turned on again, the disk shares.
TEST_F(PublishingTest, ADiskWithSharingTurnedOffRefusesAndIsMarkedSo) {
  // The key is opened anew on each call, so a change by Reconfigure is seen, and "(missing)" tells
  // an absent value from an empty one.
  const auto sharingValue = [](const char* name) {
    std::string value = "(missing)";
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_READ);
    CStr read;
    if (key.IsOpen() && key.GetString(name, read)) value = static_cast<const char*>(read);
    return value;
  };
  EXPECT_EQ(sharingValue("PublicSharingEnabled"), "1");
  EXPECT_EQ(sharingValue(""), "1") << "a disk without a drive letter has its value under the empty name";
  const std::string rv = Verifier();
  // Off has to come first: once the allowed round has stored the copy, a refused round could no
  // longer show that nothing was stored.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "sharing allowed again" : "sharing turned off");
    std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
    BucketConfig* bucket = changed->buckets.GetHead();
    bucket->bucketDisabledFeatures.SetValue(allowed ? 0 : kFeatureSharing);
    bucket->networkDrive.mapDrive.SetValue("S");
    // The changed configuration is handed over by release(), so the test must not use it or bucket
    // afterwards.
    manager_->Reconfigure(changed.release());
    EXPECT_EQ(sharingValue("S"), allowed ? "1" : "0");
    EXPECT_EQ(sharingValue(""), "(missing)") << "the values of the configuration before go";
    std::string page;
    ASSERT_EQ(Post(Base64(file_), rv, &page), 200) << page;
    // Comparing with !allowed checks both directions: the refusal is there when sharing is off and
    // absent when it is on.
    EXPECT_EQ(page.find("File Sharing is disabled for this online disk") != std::string::npos, !allowed) << page;
    EXPECT_EQ(page.find("urlLink") != std::string::npos, allowed) << page;
    EXPECT_EQ(Stored(ObjectOf(file_)) != nullptr, allowed);
  }
}

}  // namespace
}  // namespace managertest
