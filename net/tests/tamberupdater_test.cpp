// Update checks against a stand-in of the maker's update feed and installer
// server (feedserver.py over HTTPS with the object store's certificate): the
// version decisions and their messages, the feed's required parts, the
// verified download into the private update folder, and what a hostile feed
// or another local user could try against that folder.
#include "net/TamberUpdater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/MD5Digest.h"
#include "net/tests/support/StandIn.h"

namespace {

namespace fs = std::filesystem;

// This machine's processor as the feed knows it.
std::string FeedArchitecture() {
  struct utsname names {};
  EXPECT_EQ(0, uname(&names));
  const std::string machine = names.machine;
  if (machine == "x86_64") return "x64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

// The Linux build (platform 2) on this machine's processor: a feed must not
// offer it the Windows installer.
const std::string kFeedTarget =
    "/updatecheck.aspx?productid=1&versionid=86&platformid=2&beta=0&archid=" + FeedArchitecture();
constexpr const char* kInstallerName = "OrvaneSetup-90.msi";
constexpr const char* kDownloading =
    "Orvane is downloading version 3.90.  You will be prompted when it is ready to install.";
constexpr const char* kFeedError = "There was an error processing the update feed:\n";
constexpr const char* kDownloadError = "An error ocurred while downloading the update:\n";

// What the updater told its owner, in order.
class RecordingSink : public IUpdaterResponse {
 public:
  struct Message {
    bool isError;
    std::string text;
  };
  struct Ready {
    int buildNumber;
    std::string title;
    std::string downloadURL;
    std::string localFile;
  };

  void OnUpdaterMessage(bool isError, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    messages.push_back({isError, text});
  }
  void OnUpdateReady(int buildNumber, const char* title, const char* downloadURL, const char* localFile) override {
    std::lock_guard<std::mutex> hold(lock);
    readies.push_back({buildNumber, title, downloadURL, localFile});
  }

  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> hold(lock);
    return messages;
  }
  std::vector<Ready> Readies() {
    std::lock_guard<std::mutex> hold(lock);
    return readies;
  }

 private:
  std::mutex lock;
  std::vector<Message> messages;
  std::vector<Ready> readies;
};

// One feed item; an absent optional leaves that part out of the document.
struct Feed {
  bool item = true;
  std::optional<std::string> title = "Orvane 3.90";
  std::optional<std::string> notes = "https://www.orvane.net/releasenotes/3.90";
  bool enclosure = true;
  std::optional<std::string> url;
  std::optional<std::string> length;
  std::optional<std::string> version = "90";
  std::optional<std::string> shortVersion = "3.90";
  std::optional<std::string> md5;
};

std::string FeedText(const Feed& feed) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
      "<channel><title>Orvane</title><language>en</language>\n";
  if (feed.item) {
    xml += "<item>";
    if (feed.title) xml += "<title>" + *feed.title + "</title>";
    if (feed.notes) xml += "<sparkle:releaseNotesLink>" + *feed.notes + "</sparkle:releaseNotesLink>";
    xml += "<pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>";
    if (feed.enclosure) {
      xml += "<enclosure";
      if (feed.url) xml += " url=\"" + *feed.url + "\"";
      if (feed.length) xml += " length=\"" + *feed.length + "\"";
      xml += " type=\"application/octet-stream\"";
      if (feed.version) xml += " sparkle:version=\"" + *feed.version + "\"";
      if (feed.shortVersion) xml += " sparkle:shortVersionString=\"" + *feed.shortVersion + "\"";
      if (feed.md5) xml += " md5=\"" + *feed.md5 + "\"";
      xml += " />";
    }
    xml += "</item>\n";
  }
  xml += "</channel>\n</rss>\n";
  return xml;
}

std::string Md5Hex(const std::string& data) {
  MD5Digest digest;
  digest.Update(data.data(), static_cast<int64>(data.size()));
  CStr hex;
  digest.FinalHex(hex);
  return std::string(hex);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(count, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA could not be installed";
    savedLevel = g_debugLevel.load();
    // Every message site of the updater runs (and formats) in these tests.
    g_debugLevel.store(4);
    feedPath = dir.file("feed.xml");
    filesDir = dir.file("files");
    fs::create_directories(filesDir);
    folder = std::string(TamberUpdater::GetDownloadFolder());
    // Each test starts without a private folder; remove_all removes links
    // themselves, never what they point at.
    std::error_code ec;
    fs::remove_all(folder, ec);
    installer = RandomBytes(200 * 1024 + 17, 90);
    testenv::WriteWholeFile(filesDir + "/" + kInstallerName, installer);
  }

  void TearDown() override {
    g_debugLevel.store(savedLevel);
    TamberUpdater::SetUpdateHost(nullptr);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // Starts the feed stand-in (once per test) with its extra options.
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--feed", feedPath, "--files", filesDir};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<standin::StandIn>("feedserver.py", args, /*tls=*/true);
    ASSERT_TRUE(server->ok()) << server->error();
    TamberUpdater::SetUpdateHost(server->host().c_str());
  }

  // A feed for build 90 whose enclosure names the served installer.
  Feed NewerBuild() const {
    Feed feed;
    feed.url = "https://" + server->host() + "/" + kInstallerName;
    feed.length = std::to_string(installer.size());
    feed.md5 = Md5Hex(installer);
    return feed;
  }

  void WriteFeed(const Feed& feed) { testenv::WriteWholeFile(feedPath, FeedText(feed)); }

  // Runs one whole check and waits for its thread.
  void RunCheck(TamberUpdater& updater, RecordingSink& sink, bool download, int skipBuild) {
    updater.CheckForUpdates(nullptr, &sink, download, skipBuild);
    for (int i = 0; i < 1200 && updater.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(updater.IsRunning()) << "the check did not end within 60 s";
    updater.JoinThread();
  }

  // The requests for the installer that the stand-in received.
  int InstallerRequests() const {
    int count = 0;
    for (const auto& r : server->Requests())
      if (r.target == std::string("/") + kInstallerName) ++count;
    return count;
  }

  std::string LocalPath() const { return folder + "/" + kInstallerName; }

  testenv::TempDir dir;
  std::string feedPath;
  std::string filesDir;
  std::string folder;
  std::string installer;
  std::unique_ptr<standin::StandIn> server;
  int savedLevel = 3;
};

TEST(UpdaterHostTest, HostIsAProcessWideSettingWithDefault) {
  EXPECT_STREQ(TamberUpdater::GetUpdateHost(), "accounts.orvane.net");
  TamberUpdater::SetUpdateHost("localhost:1234");
  EXPECT_STREQ(TamberUpdater::GetUpdateHost(), "localhost:1234");
  TamberUpdater::SetUpdateHost("");
  EXPECT_STREQ(TamberUpdater::GetUpdateHost(), "accounts.orvane.net");
}

// The build decisions: only a build above 86 that the user did not choose
// to skip is offered; a skipped build is reported as such even when it is
// older than this one.
// The processors a Linux build runs on, by the names the services know from
// the Windows builds; this machine shows only one of them in the feed query.
TEST(UpdaterHostTest, ArchitectureNamesOfTheFeed) {
  struct Case {
    const char* machine;
    const char* archid;
  };
  const Case kCases[] = {
      {"x86_64", "x64"}, {"aarch64", "arm64"}, {"riscv64", "riscv64"}, {"", ""}, {nullptr, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.archid, ProductIdentity::ArchitectureIDForMachine(c.machine))
        << (c.machine != nullptr ? c.machine : "(null)");
  }
}

TEST_F(UpdaterTest, VersionDecisionsAndTheirMessages) {
  StartServer();
  struct Case {
    const char* version;
    int skip;
    const char* message;  // null: OnUpdateReady
  };
  const Case kCases[] = {
      {"86", 0, "Orvane is up to date!"},
      {"85", 0, "Orvane is up to date!"},
      {"90", 90, "Orvane is set to skip the current update"},
      {"90", 95, "Orvane is set to skip the current update"},
      {"80", 85, "Orvane is set to skip the current update"},
      {"87", 86, nullptr},
  };
  // The feed's answer is logged at the highest level; it must not upset the
  // check.
  g_debugLevel.store(5);
  size_t requestsBefore = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("feed build ") + c.version + ", skip " + std::to_string(c.skip));
    Feed feed = NewerBuild();
    feed.version = c.version;
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, /*download=*/false, c.skip);
    const auto messages = sink.Messages();
    const auto readies = sink.Readies();
    if (c.message != nullptr) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_FALSE(messages[0].isError);
      EXPECT_EQ(messages[0].text, c.message);
      EXPECT_TRUE(readies.empty());
    } else {
      EXPECT_TRUE(messages.empty());
      ASSERT_EQ(readies.size(), 1u);
      EXPECT_EQ(readies[0].buildNumber, std::atoi(c.version));
    }
    // Exactly one feed request per check, with the program's identity.
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, kFeedTarget);
    requestsBefore = requests.size();
  }
}

TEST_F(UpdaterTest, WithoutDownloadFlagTheUpdateIsOnlyAnnounced) {
  StartServer();
  const Feed feed = NewerBuild();
  WriteFeed(feed);
  TamberUpdater updater;
  RecordingSink sink;
  RunCheck(updater, sink, /*download=*/false, 0);
  EXPECT_TRUE(sink.Messages().empty());
  const auto readies = sink.Readies();
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].buildNumber, 90);
  EXPECT_EQ(readies[0].title, "Orvane 3.90");
  EXPECT_EQ(readies[0].downloadURL, *feed.url);
  EXPECT_EQ(readies[0].localFile, "");
  EXPECT_EQ(InstallerRequests(), 0);
  EXPECT_EQ(std::string(updater.GetReleaseNotesLink()), *feed.notes);
  EXPECT_EQ(std::string(updater.GetVersionText()), "3.90");
}

TEST_F(UpdaterTest, DownloadWithMatchingMD5IsHandedOnFromThePrivateFolder) {
  StartServer();
  WriteFeed(NewerBuild());
  RecordingSink sink;
  {
    TamberUpdater updater;
    RunCheck(updater, sink, /*download=*/true, 0);
  }

  // The verified file outlives the updater: the update dialog installs it
  // later.
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0].isError);
  EXPECT_EQ(messages[0].text, kDownloading);
  const auto readies = sink.Readies();
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].buildNumber, 90);
  EXPECT_EQ(readies[0].localFile, LocalPath());

  // The file is the served one, byte for byte, as cmp sees it.
  const auto cmp = testenv::RunCommand("cmp " + testenv::ShellQuote(readies[0].localFile) + " " +
                                       testenv::ShellQuote(filesDir + "/" + kInstallerName));
  EXPECT_EQ(cmp.exitCode, 0) << cmp.output;
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(LocalPath()), 0600u);
  EXPECT_EQ(InstallerRequests(), 1);
}

// A file already downloaded is reused when its MD5 matches, whatever the
// letter case of the feed's digest; one that does not match is replaced.
TEST_F(UpdaterTest, ExistingFileIsReusedOnlyWhenItsMD5Matches) {
  StartServer();
  Feed feed = NewerBuild();
  {
    // A stale file of an earlier, broken download.
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all);
    testenv::WriteWholeFile(LocalPath(), "half an installer");
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    ASSERT_EQ(sink.Readies().size(), 1u);
    EXPECT_EQ(testenv::ReadWholeFile(LocalPath()), installer);
    EXPECT_EQ(InstallerRequests(), 1);
  }
  // The server no longer has the file: only the local copy can satisfy the
  // check.
  fs::remove(filesDir + "/" + kInstallerName);
  for (const std::string& md5 : {Upper(Md5Hex(installer)), Md5Hex(installer)}) {
    SCOPED_TRACE("feed md5 " + md5);
    feed.md5 = md5;
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << messages.back().text;
    const auto readies = sink.Readies();
    ASSERT_EQ(readies.size(), 1u);
    EXPECT_EQ(readies[0].localFile, LocalPath());
    EXPECT_EQ(messages[0].text, kDownloading);
    EXPECT_EQ(InstallerRequests(), 1);
  }
}

// A download that fails any check leaves no file behind and tells the user
// why.
TEST_F(UpdaterTest, FailedDownloadsAreDeletedAndReported) {
  StartServer();
  const std::string size = std::to_string(installer.size());
  struct Case {
    const char* name;
    std::string md5;
    std::string length;
    bool removeServedFile;
    std::string expected;  // the whole message, or its start when prefixOnly
    bool prefixOnly;
  };
  const std::vector<Case> kCases = {
      {"wrong md5", Md5Hex("another build"), size, false,
       std::string(kDownloadError) + "xUpdateFailed - MD5 mismatch on downloaded update\n", false},
      {"fewer bytes than announced", Md5Hex(installer), std::to_string(installer.size() + 1), false,
       std::string(kDownloadError) + "xUpdateFailed - Length mismatch on downloaded update (" + size +
           " bytes received, " + std::to_string(installer.size() + 1) + " expected)\n",
       false},
      {"more bytes than announced", Md5Hex(installer), "1000", false,
       std::string(kDownloadError) +
           "xUpdateFailed - Length mismatch on downloaded update (more than 1000 bytes received)\n",
       false},
      {"file missing on the server", Md5Hex(installer), size, true,
       std::string(kDownloadError) + "xHTTPBadResult - Update download failed (404)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.removeServedFile) fs::remove(filesDir + "/" + kInstallerName);
    Feed feed = NewerBuild();
    feed.md5 = c.md5;
    feed.length = c.length;
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    EXPECT_TRUE(sink.Readies().empty());
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, kDownloading);
    EXPECT_TRUE(messages[1].isError);
    if (c.prefixOnly)
      EXPECT_EQ(messages[1].text.substr(0, c.expected.size()), c.expected) << messages[1].text;
    else
      EXPECT_EQ(messages[1].text, c.expected);
    EXPECT_FALSE(Exists(LocalPath()));
  }
}

// Error answers: a 5xx is asked for again at once, up to five attempts in
// all; any other status is final. The installer's file is written only from
// a good answer, so a retried download is still the served file.
TEST_F(UpdaterTest, ErrorAnswersAreRetriedOnlyWhenTheyAre5xx) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool download;
    int feedRequests;
    int installerRequests;
    const char* error;  // the start of the error message after its prefix; null: the update is ready
  };
  const Case kCases[] = {
      {"feed: four 503s, the fifth attempt answers", {"--feed-fail-count", "4"}, false, 5, 0, nullptr},
      {"feed: five 503s end the check", {"--feed-fail-count", "5"}, false, 5, 0,
       "There was an error processing the update feed:\nxHTTPBadResult - Update feed request failed (503)"},
      {"feed: a 404 is not asked for again", {"--feed-fail-count", "1", "--fail-status", "404"}, false, 1, 0,
       "There was an error processing the update feed:\nxHTTPBadResult - Update feed request failed (404)"},
      {"installer: two 503s, then the file", {"--file-fail-count", "2"}, true, 1, 3, nullptr},
      {"installer: five 503s end the download", {"--file-fail-count", "5"}, true, 1, 5,
       "An error ocurred while downloading the update:\nxHTTPBadResult - Update download failed (503)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A verified file of an earlier case would be reused without a request.
    std::error_code ec;
    fs::remove_all(folder, ec);
    StartServer(c.options);
    WriteFeed(NewerBuild());
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, c.download, 0);
    int feedRequests = 0;
    for (const auto& r : server->Requests())
      if (r.target == kFeedTarget) ++feedRequests;
    EXPECT_EQ(feedRequests, c.feedRequests);
    EXPECT_EQ(InstallerRequests(), c.installerRequests);
    const auto messages = sink.Messages();
    const auto readies = sink.Readies();
    if (c.error == nullptr) {
      ASSERT_EQ(readies.size(), 1u);
      if (c.download) {
        EXPECT_EQ(testenv::ReadWholeFile(readies[0].localFile), installer);
      }
    } else {
      EXPECT_TRUE(readies.empty());
      ASSERT_FALSE(messages.empty());
      EXPECT_TRUE(messages.back().isError);
      EXPECT_EQ(messages.back().text.rfind(c.error, 0), 0u) << messages.back().text;
      EXPECT_FALSE(Exists(LocalPath()));
    }
  }
}

// Every required part of the feed, each one missing in turn, fails the check
// with its own message.
TEST_F(UpdaterTest, FeedWithoutARequiredPartIsRefused) {
  StartServer();
  struct Case {
    const char* message;
    void (*strip)(Feed&);
  };
  const Case kCases[] = {
      {"Unable to locate item in update feed.", [](Feed& f) { f.item = false; }},
      {"Unable to locate item title.", [](Feed& f) { f.title.reset(); }},
      {"Unable to locate release notes.", [](Feed& f) { f.notes.reset(); }},
      {"Unable to locate enclosure.", [](Feed& f) { f.enclosure = false; }},
      {"Unable to locate enclosure url.", [](Feed& f) { f.url.reset(); }},
      {"Unable to locate enclosure length.", [](Feed& f) { f.length.reset(); }},
      {"Unable to locate enclosure version.", [](Feed& f) { f.version.reset(); }},
      {"Unable to locate enclosure short version string.", [](Feed& f) { f.shortVersion.reset(); }},
      {"Unable to locate enclosure MD5.", [](Feed& f) { f.md5.reset(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    Feed feed = NewerBuild();
    c.strip(feed);
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].isError);
    EXPECT_EQ(messages[0].text, std::string(kFeedError) + "xXMLParseFailed - " + c.message + "\n");
    EXPECT_TRUE(sink.Readies().empty());
  }
  EXPECT_EQ(InstallerRequests(), 0);

  // Not XML at all.
  testenv::WriteWholeFile(feedPath, "<rss><channel>");
  TamberUpdater updater;
  RecordingSink sink;
  RunCheck(updater, sink, true, 0);
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string start = std::string(kFeedError) + "xXMLParseFailed - Error parsing update feed: ";
  EXPECT_EQ(messages[0].text.substr(0, start.size()), start) << messages[0].text;
}

TEST_F(UpdaterTest, FeedServerThatIsNotThereIsReported) {
  StartServer();
  WriteFeed(NewerBuild());
  // A host nobody listens on (the stopped server's port could be taken by
  // another test's server before the check connects).
  const testenv::RefusedPort refused;
  server->Stop();
  TamberUpdater::SetUpdateHost(("127.0.0.1:" + std::to_string(refused.port())).c_str());
  TamberUpdater updater;
  RecordingSink sink;
  RunCheck(updater, sink, true, 0);
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].isError);
  EXPECT_EQ(messages[0].text.rfind(kFeedError, 0), 0u) << messages[0].text;
  EXPECT_NE(messages[0].text.find("xConnectFailed"), std::string::npos) << messages[0].text;
}

// Download URLs that must not be followed: another scheme, and last
// segments that are no plain file name inside the private folder.
TEST_F(UpdaterTest, UnusableDownloadURLsAreRefusedBeforeAnyRequest) {
  StartServer();
  const std::string base = "https://" + server->host();
  struct Case {
    std::string url;
    std::string message;
  };
  const std::string kBadName = "xUpdateFailed - Invalid file name in update download URL.\n";
  const std::vector<Case> kCases = {
      {"ftp://" + server->host() + "/" + kInstallerName, "xXMLParseFailed - Error parsing update download URL.\n"},
      {"file:///etc/passwd", "xXMLParseFailed - Error parsing update download URL.\n"},
      {base, kBadName},
      {base + "/", kBadName},
      {base + "/files/..", kBadName},
      {base + "/files/.", kBadName},
      {base + "/files\\..", kBadName},
      {base + "/evil&#10;name.msi", kBadName},
      {base + "/evil&#9;name.msi", kBadName},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Feed feed = NewerBuild();
    feed.url = c.url;
    WriteFeed(feed);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].isError);
    EXPECT_EQ(messages[1].text, kDownloadError + c.message);
    EXPECT_TRUE(sink.Readies().empty());
  }
  // Only feed requests reached the server.
  for (const auto& r : server->Requests()) EXPECT_EQ(r.target, kFeedTarget);
}

// What another local user could plant in the shared temp folder before our
// check: a link in place of the private folder, a folder of their own, or a
// link at the installer's name.
TEST_F(UpdaterTest, PlantedLinksAndForeignFoldersAreNotUsed) {
  StartServer();
  WriteFeed(NewerBuild());
  const std::string elsewhere = dir.file("elsewhere");
  fs::create_directories(elsewhere);
  const std::string kFolderRefused =
      std::string(kDownloadError) + "xUpdateFailed - Unable to use update folder " + folder;

  {
    SCOPED_TRACE("link at the private folder");
    fs::create_directory_symlink(elsewhere, folder);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text.substr(0, kFolderRefused.size()), kFolderRefused) << messages[1].text;
    EXPECT_TRUE(sink.Readies().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(IsLink(folder));
    fs::remove(folder);
  }

  if (geteuid() == 0) {
    SCOPED_TRACE("folder of another user");
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::all);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text.substr(0, kFolderRefused.size()), kFolderRefused) << messages[1].text;
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(ModeOf(folder), 0777u);
    fs::remove(folder);
  }

  {
    SCOPED_TRACE("own folder left open to everyone");
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::all);
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    ASSERT_EQ(sink.Readies().size(), 1u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    fs::remove_all(folder);
  }

  // A link at the installer's name, pointing at a file outside whose content
  // even matches the feed: it is neither written through nor reused.
  const std::string victim = elsewhere + "/victim.msi";
  testenv::WriteWholeFile(victim, installer);
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "link to a matching file" : "link to another file");
    if (!matching) testenv::WriteWholeFile(victim, "precious data");
    const std::string before = testenv::ReadWholeFile(victim);
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all);
    fs::create_symlink(victim, LocalPath());
    const int requestsBefore = InstallerRequests();
    TamberUpdater updater;
    RecordingSink sink;
    RunCheck(updater, sink, true, 0);
    const auto readies = sink.Readies();
    ASSERT_EQ(readies.size(), 1u);
    EXPECT_EQ(readies[0].localFile, LocalPath());
    EXPECT_FALSE(IsLink(LocalPath()));
    EXPECT_EQ(testenv::ReadWholeFile(LocalPath()), installer);
    EXPECT_EQ(testenv::ReadWholeFile(victim), before);
    EXPECT_EQ(InstallerRequests(), requestsBefore + 1);
  }
}

// The feed is read with a bound on its size and on its time: an answer that
// never ends, a page of error text without end, a feed that announces more
// than the bound, and a trickle that never finishes each end the check with
// a message, after one request; a feed under the bound still counts.
TEST_F(UpdaterTest, FeedReadIsBoundedInSizeAndTime) {
  const std::string tooLong = std::string(kFeedError) + "xFileTooLarge - Update feed is longer than " +
                              std::to_string(TamberUpdater::kMaxFeedBytes) + " bytes";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    size_t padding;        // blanks after the feed document
    const char* expected;  // the start of the error message; null: the update is ready
  };
  const std::string slow = std::string(kFeedError) + "xOperationAborted - Update feed took longer than 2 s";
  const Case kCases[] = {
      {"endless feed", {"--feed-endless", "200"}, 0, tooLong.c_str()},
      {"endless error page", {"--feed-endless", "500"}, 0, tooLong.c_str()},
      {"feed announcing more than the bound", {}, static_cast<size_t>(TamberUpdater::kMaxFeedBytes), tooLong.c_str()},
      {"feed that never finishes", {"--feed-trickle"}, 0, slow.c_str()},
      {"feed padded up to half the bound", {}, static_cast<size_t>(TamberUpdater::kMaxFeedBytes / 2), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartServer(c.options);
    testenv::WriteWholeFile(feedPath, FeedText(NewerBuild()) + std::string(c.padding, ' '));
    TamberUpdater updater;
    updater.SetFeedTimeLimit(2);
    RecordingSink sink;
    RunCheck(updater, sink, /*download=*/false, 0);
    const auto messages = sink.Messages();
    if (c.expected == nullptr) {
      EXPECT_TRUE(messages.empty()) << messages.back().text;
      EXPECT_EQ(sink.Readies().size(), 1u);
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].isError);
      EXPECT_EQ(messages[0].text.rfind(c.expected, 0), 0u) << messages[0].text;
      EXPECT_TRUE(sink.Readies().empty());
    }
    EXPECT_EQ(server->Requests().size(), 1u) << "a bound that was passed is not asked for again";
  }
}

// A stop while the feed still arrives ends the check at once and quietly.
TEST_F(UpdaterTest, StopWhileTheFeedArrivesEndsTheCheckSilently) {
  StartServer({"--feed-trickle"});
  TamberUpdater updater;
  RecordingSink sink;
  updater.CheckForUpdates(nullptr, &sink, false, 0);
  bool asked = false;
  for (int i = 0; i < 600 && !asked; ++i) {
    asked = !server->Requests().empty();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(asked) << "the feed was not asked for";
  updater.RequestStop();
  // Well before the two minutes the feed may take.
  for (int i = 0; i < 600 && updater.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(updater.IsRunning()) << "the check did not end within 30 s of the stop";
  updater.StopAndWait();
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_TRUE(sink.Readies().empty());
}

// A stop during the download ends the check quietly and removes the partial
// file; a second check asked for meanwhile is ignored.
TEST_F(UpdaterTest, StopDuringDownloadDeletesThePartialFileSilently) {
  StartServer({"--slow"});
  WriteFeed(NewerBuild());
  TamberUpdater updater;
  RecordingSink sink;
  updater.CheckForUpdates(nullptr, &sink, true, 0);

  // Wait until some bytes, but not all, have arrived.
  bool partial = false;
  for (int i = 0; i < 600 && !partial; ++i) {
    std::error_code ec;
    const auto size = fs::file_size(LocalPath(), ec);
    partial = !ec && size > 0;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(partial) << "the download did not start";
  ASSERT_TRUE(updater.IsRunning());

  RecordingSink second;
  updater.CheckForUpdates(nullptr, &second, false, 0);

  updater.StopAndWait();
  EXPECT_FALSE(updater.IsRunning());
  EXPECT_FALSE(Exists(LocalPath()));
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, kDownloading);
  EXPECT_TRUE(sink.Readies().empty());
  EXPECT_TRUE(second.Messages().empty());
  EXPECT_TRUE(second.Readies().empty());
  // Only the first check's feed request was made.
  int feedRequests = 0;
  for (const auto& r : server->Requests())
    if (r.target == kFeedTarget) ++feedRequests;
  EXPECT_EQ(feedRequests, 1);
}

}  // namespace
