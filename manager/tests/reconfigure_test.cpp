// Changes to a running configuration: a new cache folder is taken only when
// it is empty and, for a root service, a real folder that no one else can
// change (the cache holds decrypted copies); the upload limit, the offline
// queue setting and the proxy of the change channels apply at once; a
// removed disk takes the sync databases of its folders with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/OrvaneAPI.h"
#include "drive/webdav/OVServer.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/StandIn.h"
#include "sync/VigiloClientSingleton.h"

namespace {

using managertest::ManagerTest;

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to the port named
// in them (on 127.0.0.1) and records them.
class TunnelProxy {
 public:
  TunnelProxy()
      : server_([this](int fd, const localhttp::Request& request, localhttp::Server&) { return Tunnel(fd, request); }) {}
  ~TunnelProxy() {
    stopping_ = true;
    server_.Stop();
  }
  std::string url() const { return "http://" + server_.host(); }
  // The hosts tunnelled to, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const localhttp::Request& r : server_.requests()) {
      if (r.method == "CONNECT") targets.push_back(r.target);
    }
    return targets;
  }

 private:
  bool Tunnel(int fd, const localhttp::Request& request) {
    if (request.method != "CONNECT") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(405, "Method Not Allowed", ""));
      return false;
    }
    const int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(request.target.substr(request.target.rfind(':') + 1))));
    if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (up >= 0) close(up);
      localhttp::Server::Send(fd, localhttp::Server::Answer(502, "Bad Gateway", ""));
      return false;
    }
    localhttp::Server::Send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd ends[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (poll(ends, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(ends[i].fd, buffer, sizeof(buffer));
        if (n <= 0) {
          closed = true;
        } else {
          localhttp::Server::Send(ends[1 - i].fd, std::string(buffer, static_cast<size_t>(n)));
        }
      }
      if (closed) break;
    }
    close(up);
    return false;
  }

  std::atomic<bool> stopping_{false};
  localhttp::Server server_;
};

TEST_F(ManagerTest, NewCacheFolderIsTakenOnlyWhenEmptyAndSafe) {
  enum class Make { kEmpty, kWithAFile, kWorldWritable, kLinkToEmpty, kOtherOwner, kMissing };
  struct Case {
    const char* name;
    Make make;
    bool accepted;
    bool rootOnly;  // the rule of a root service
  };
  const Case kCases[] = {
      {"a folder that holds a file", Make::kWithAFile, false, false},
      {"a folder others may write to", Make::kWorldWritable, false, true},
      {"a link to an empty folder", Make::kLinkToEmpty, false, true},
      {"a folder of another account", Make::kOtherOwner, false, true},
      {"a folder that does not exist", Make::kMissing, false, true},
      {"an empty folder", Make::kEmpty, true, false},
  };
  const bool root = geteuid() == 0;
  Start();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && !root) continue;
    testenv::TempDir place;
    const std::string folder = place.path() + "/cache";
    switch (c.make) {
      case Make::kEmpty:
      case Make::kWithAFile:
      case Make::kOtherOwner:
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (c.make == Make::kWithAFile) testenv::WriteWholeFile(folder + "/someone-elses.txt", "x");
        if (c.make == Make::kOtherOwner) {
          ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        break;
      case Make::kWorldWritable:
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        break;
      case Make::kLinkToEmpty:
        ASSERT_EQ(mkdir((place.path() + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink((place.path() + "/real").c_str(), folder.c_str()), 0);
        break;
      case Make::kMissing:
        break;
    }
    const std::string oldFolder = static_cast<const char*>(manager_->GetActiveConfiguration()->cacheDirectory.GetValue());
    const int loginsBefore = LoginRequests();
    std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
    changed->cacheDirectory.SetValue(CStr((folder + "/").c_str()));
    manager_->Reconfigure(changed.release());

    const std::string now = static_cast<const char*>(manager_->GetActiveConfiguration()->cacheDirectory.GetValue());
    EXPECT_EQ(now, c.accepted ? folder + "/" : oldFolder);
    // Either way the disks were restarted with a new login.
    EXPECT_EQ(LoginRequests(), loginsBefore + 1);
    EXPECT_EQ(manager_->GetManagerState(), msStarted);
    EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
    std::error_code error;
    const bool filesMoved = std::filesystem::exists(folder + "/" + site_->bucketName(), error);
    EXPECT_EQ(filesMoved, c.accepted) << "the disk's cache folder in the new place";
    if (c.accepted) {
      EXPECT_FALSE(std::filesystem::exists(oldFolder + site_->bucketName() + "/cache.db", error));
      // Shut down before the temporary folder goes.
      manager_->Shutdown();
    }
  }
}

TEST_F(ManagerTest, UploadLimitAppliesAtOnce) {
  Start();
  EXPECT_EQ(manager_->GetBandwidthLimiters()[0].GetRate(), 0);
  std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
  changed->uploadLimit.enableLimit.SetValue(true);
  changed->uploadLimit.rateLimit.SetValue(64);
  const int loginsBefore = LoginRequests();
  manager_->Reconfigure(changed.release());
  EXPECT_EQ(manager_->GetBandwidthLimiters()[0].GetRate(), 64 * 1024 / 8);
  EXPECT_EQ(manager_->GetBandwidthLimiters()[1].GetRate(), 0);
  // Not a restart: no new login, the disk kept running.
  EXPECT_EQ(LoginRequests(), loginsBefore);
  EXPECT_EQ(manager_->GetRunningBucketCount(), 1);
}

TEST_F(ManagerTest, ReconfigureNeedsAConfigurationAndAStateOtherThanUnconfigured) {
  try {
    manager_->Reconfigure(Config().release());
    FAIL() << "an unconfigured manager took a change";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_STREQ(e.GetErrorDetails(), "globalConfig != NULL && managerState != msUnconfigured");
  }
  try {
    manager_->SetConfig(nullptr);
    FAIL() << "a null configuration was set";
  } catch (OVException& e) {
    EXPECT_STREQ(e.GetErrorDetails(), "newConfig != NULL");
  }
  EXPECT_EQ(manager_->GetManagerState(), msUnconfigured);
}

// The local server serves the disk's working layer: switched on or off,
// the offline queue takes or leaves that place at once, and a disk removed
// afterwards leaves no mount over its freed layers.
TEST_F(ManagerTest, SwitchingTheOfflineQueueMovesTheServedDiskAtOnce) {
  const int bucketID = Start();
  OVServer* server = manager_->GetServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(manager_->GetMountPrefix(bucketID).NotEmpty());
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "offline queue switched on" : "offline queue switched off");
    std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
    changed->buckets.GetHead()->asyncOperations.SetValue(queued);
    manager_->Reconfigure(changed.release());
    const CStr prefix = manager_->GetMountPrefix(bucketID);  // waits for the drive mapper
    ASSERT_TRUE(prefix.NotEmpty());
    std::shared_ptr<BucketManager> bucket = manager_->GetBucketManager(bucketID);
    ASSERT_NE(bucket, nullptr);
    OVServerMount mount;
    ASSERT_TRUE(server->FindMount(prefix, &mount));
    EXPECT_EQ(mount.disk, bucket->GetWorkingDisk());
    EXPECT_EQ(bucket->GetWorkingDisk() == static_cast<OrvaneAPI*>(bucket->GetOnlineDisk()), !queued);
    EXPECT_EQ(server->GetMountCount(), 1);
  }
  manager_->RemoveBucket(bucketID);
  EXPECT_EQ(server->GetMountCount(), 0) << "a mount was left over the removed disk";
}

// A removed disk, running or not, takes the sync databases of its folders
// with it (the file manager would go on showing their sync state) and leaves
// the folders' own files.
TEST_F(ManagerTest, RemovedDiskTakesItsSyncDatabasesWithIt) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "a running disk" : "a disk that does not run");
    testenv::TempDir folder;
    testenv::WriteWholeFile(folder.file("notes.txt"), "the user's own\n");
    const auto withFolder = [&](GlobalConfig& config) {
      config.enableSync.SetValue(false);
      auto* sync = new BackupDirectoryConfig();
      sync->directoryName.SetValue(folder.path().c_str());
      sync->basePath.SetValue("/Sync/");
      config.buckets.GetHead()->syncConfig.Append(sync);
    };
    int bucketID = 0;
    if (running) {
      bucketID = Start(withFolder);
    } else {
      std::unique_ptr<GlobalConfig> config = Config();
      withFolder(*config);
      bucketID = config->buckets.GetHead()->bucketID.GetValue();
      manager_->SetConfig(config.release());
    }
    for (const char* name : {".sync.db", ".sync.db-wal", ".sync.db-shm"}) {
      testenv::WriteWholeFile(folder.file(name), "");
    }
    manager_->RemoveBucket(bucketID);
    for (const char* name : {".sync.db", ".sync.db-wal", ".sync.db-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(folder.file(name))) << name;
    }
    EXPECT_EQ(testenv::ReadWholeFile(folder.file("notes.txt")), "the user's own\n");
    EXPECT_EQ(manager_->GetActiveConfiguration()->buckets.GetCount(), 0);
    manager_->Shutdown();
  }
}

// The change channels go through the configured proxy from the first
// configuration on, and a changed proxy applies to the next request.
TEST_F(ManagerTest, ChangeChannelsUseTheConfiguredProxy) {
  constexpr char kChannelKey[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  // A changed proxy is checked at once: the check asks a page of this test.
  testenv::TempDir checkRoot;
  FolderHTTPServer check(checkRoot.path());
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(ServeOnlineCheck(check));
  standin::StandIn channels("vigiloserver.py", std::vector<std::string>{"--channel-key", kChannelKey}, true);
  ASSERT_TRUE(channels.ok()) << channels.error();
  VigiloClientSingleton::SetServiceHost(channels.host().c_str());
  VigiloClientSingleton::SetServiceKey(kChannelKey);
  TunnelProxy first;
  TunnelProxy second;
  const auto posts = [&] {
    int count = 0;
    for (const standin::LoggedRequest& r : channels.Requests()) count += r.method == "POST" ? 1 : 0;
    return count;
  };
  const auto post = [&](const char* message) {
    try {
      VigiloClientSingleton::PostToChannel(message, "fchg-proxytest");
    } catch (OVException& e) {
      ADD_FAILURE() << message << ": " << static_cast<const char*>(e.GetChainText());
    }
  };

  std::unique_ptr<GlobalConfig> config = Config();
  config->proxyServer.SetFromProxyURL(first.url().c_str());
  manager_->SetConfig(config.release());
  post("through the first");
  EXPECT_EQ(first.Targets().size(), 1u);
  EXPECT_EQ(posts(), 1);

  std::unique_ptr<GlobalConfig> changed = manager_->GetActiveConfiguration();
  changed->proxyServer.SetFromProxyURL(second.url().c_str());
  manager_->Reconfigure(changed.release());
  post("through the second");
  EXPECT_EQ(first.Targets().size(), 1u);
  ASSERT_EQ(second.Targets().size(), 1u);
  EXPECT_EQ(second.Targets()[0], channels.host());
  EXPECT_EQ(posts(), 2);

  changed = manager_->GetActiveConfiguration();
  changed->proxyServer.SetFromProxyURL("");
  manager_->Reconfigure(changed.release());
  post("straight");
  EXPECT_EQ(first.Targets().size() + second.Targets().size(), 2u) << "no proxy is used once none is set";
  EXPECT_EQ(posts(), 3);

  VigiloClientSingleton::ApplyProxy("");
  VigiloClientSingleton::SetServiceHost(nullptr);
  VigiloClientSingleton::SetServiceKey(nullptr);
}

}  // namespace
