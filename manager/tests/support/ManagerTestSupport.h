// A manager over the real local object store and the account stand-in, as
// the manager tests use it: a 2.0 disk of the test's own in the store, the
// account service played by accountserver.py (its answers steerable through
// files), the S3 endpoint of new disks and the online check pointed at the
// store, and an events sink that records what the manager reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"

namespace managertest {

inline constexpr char kUser[] = "ada@example.org";
inline constexpr char kPassword[] = "correct horse";
inline constexpr char kTicket[] = "TICKET-0123456789";
inline constexpr char kDiskPassword[] = "disk password";
inline constexpr char kSigningKey[] = "6f1c1a52-0a4e-4f3e-9d57-2a1c6c1f0b11";

// What the manager reported, in order. Any thread.
// The stand-in's login and one 2.0 disk on site, its cache below
// cacheFolder; the caller owns the configuration.
inline std::unique_ptr<GlobalConfig> StoreDiskConfig(const std::string& cacheFolder, advtest::AdvSite& site) {
  auto global = std::make_unique<GlobalConfig>();
  global->cacheDirectory.SetValue(CStr((cacheFolder + "/").c_str()));
  global->useSSL.SetValue(false);
  global->loginAccount.userName.SetValue(kUser);
  global->loginAccount.password.SetValue(kPassword);
  global->amazonAccounts.Append(
      ConfigAmazonAccount::Create("local store", site.accessKey().c_str(), site.secretKey().c_str()));
  auto* bucket = new BucketConfig();
  bucket->bucketName.SetValue(site.bucketName().c_str());
  bucket->accessKey.SetValue(site.accessKey().c_str());
  bucket->accountType.SetValue(kBucketAccountOwnS3);
  bucket->encryptionKey.SetValue(kDiskPassword);
  bucket->cacheCheckInterval.SetValue(-1);
  global->AddBucket(bucket);
  return global;
}

class RecordingEvents : public OrvaneManagerEvents {
 public:
  struct Report {
    int severity;
    int code;
    int activityID;
    std::string text;
  };

  void backupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int32) override {}
  void configurationChanged() override {
    std::lock_guard<std::mutex> guard(lock);
    ++configurationChanges;
  }
  void debugPrint(const char*) override {}
  void exception(int type, const OVException* e, const char* text) override {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(Report{type, e != nullptr ? e->GetCode() : 0, e != nullptr ? e->GetExceptionActivityID() : 0,
                             text != nullptr ? text : ""});
  }
  void clearException(int id) override {
    std::lock_guard<std::mutex> guard(lock);
    cleared.push_back(id);
  }
  void mapDrive(const char* prefix, int port, const char* localPath, bool) override {
    std::lock_guard<std::mutex> guard(lock);
    mapped.push_back(MapEvent{prefix != nullptr ? prefix : "", port, localPath != nullptr ? localPath : ""});
  }
  void unmapDrive(const char* localPath) override {
    std::lock_guard<std::mutex> guard(lock);
    unmapped.push_back(localPath != nullptr ? localPath : "");
  }
  void fileSync(const char*, int, int) override {}
  void refreshSyncFolderIcon(const char*) override {}
  void moveToTrashOrDelete(const char*) override {}
  void showConfiguration(int) override {}

  int ConfigurationChanges() {
    std::lock_guard<std::mutex> guard(lock);
    return configurationChanges;
  }
  // The reports of one exception code.
  std::vector<Report> ReportsOf(int code) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Report> out;
    for (const Report& r : reports) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }
  std::vector<int> Cleared() {
    std::lock_guard<std::mutex> guard(lock);
    return cleared;
  }
  struct MapEvent {
    std::string prefix;
    int port;
    std::string localPath;
  };
  std::vector<MapEvent> Mapped() {
    std::lock_guard<std::mutex> guard(lock);
    return mapped;
  }
  std::vector<std::string> Unmapped() {
    std::lock_guard<std::mutex> guard(lock);
    return unmapped;
  }

 private:
  std::mutex lock;
  int configurationChanges = 0;
  std::vector<Report> reports;
  std::vector<int> cleared;
  std::vector<MapEvent> mapped;
  std::vector<std::string> unmapped;
};

// Why davfs2 cannot mount a drive here, or "" when it can: tests that mount
// skip with this reason.
inline std::string MountUnavailableReason() {
  if (geteuid() != 0) return "mounting through davfs2 needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (access("/usr/sbin/mount.davfs", X_OK) != 0 && access("/sbin/mount.davfs", X_OK) != 0)
    return "davfs2 is not installed";
  return "";
}

// Waits (polling) until done() holds or about a minute has passed; the
// result of the last look.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = 60000) {
  for (int waited = 0; waited < limitMs; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The fixture: a fresh disk in the store, the account stand-in and a
// manager with the recording sink. Config() builds a configuration of one
// 2.0 disk on that disk for the stand-in's account.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    advtest::OpenSite(site_);
    if (HasFatalFailure()) return;
    // The disk is set up as the monitor creates one: its key file holds the
    // data key under the disk's password.
    advtest::ReportingFailures([&] {
      advtest::AdvClient creator(*site_, kDiskPassword);
      creator->SetBucketPassword("", kDiskPassword, false, nullptr);
    });
    if (HasFailure()) return;
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    account_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", kUser, "--password", kPassword, "--ticket", kTicket, "--signing-key",
                                 kSigningKey, "--answer-dir", answers_.path()},
        true);
    ASSERT_TRUE(account_->ok()) << account_->error();
    OVWebServices::SetAccountServiceHost(account_->host().c_str());
    BucketManager::SetS3EndpointHost(site_->env().S3Host().c_str());
    // The sign-server pick reads the server-side options: they are given
    // here, so nothing is fetched from outside.
    ServerSideSettings::Get().SetEndpoint("http://127.0.0.1:1");
    ServerSideSettings::Get().LoadFromText(
        "<options><signservercount>0</signservercount><backupsignservercount>0</backupsignservercount></options>",
        GetCurrentUnixTime());
    manager_ = OrvaneManager::Create(&events_, nullptr);
  }

  void TearDown() override {
    if (manager_ != nullptr) manager_->Shutdown();
    manager_.reset();
    OVWebServices::SetAccountServiceHost(nullptr);
    BucketManager::SetS3EndpointHost(nullptr);
  }

  // A configuration with the stand-in's login and one 2.0 disk on the site.
  std::unique_ptr<GlobalConfig> Config() {
    std::unique_ptr<GlobalConfig> global = StoreDiskConfig(cache_.path(), *site_);
    // The local WebDAV server starts with the disks: on a port of the
    // system's choice, so that tests running at once do not meet.
    global->listenPort.SetValue(0);
    return global;
  }

  // SetConfig with Config() (after tweak), then Startup; the disk's id.
  int Start(const std::function<void(GlobalConfig&)>& tweak = nullptr) {
    std::unique_ptr<GlobalConfig> config = Config();
    if (tweak) tweak(*config);
    const int bucketID = config->buckets.GetHead()->bucketID.GetValue();
    manager_->SetConfig(config.release());
    manager_->Startup();
    return bucketID;
  }

  // The next answers of one account service (by the last part of its path).
  void Answer(const std::string& service, int status, const std::string& body) {
    if (status != 0) testenv::WriteWholeFile(answers_.file(service + ".status"), std::to_string(status));
    testenv::WriteWholeFile(answers_.file(service + ".body"), body);
  }
  void ClearAnswer(const std::string& service) {
    unlink(answers_.file(service + ".status").c_str());
    unlink(answers_.file(service + ".body").c_str());
    unlink(answers_.file(service + ".hold").c_str());
  }
  // While the file exists, the service's requests wait.
  void Hold(const std::string& service) { testenv::WriteWholeFile(answers_.file(service + ".hold"), "1"); }
  int LoginRequests() const {
    int count = 0;
    for (const standin::LoggedRequest& r : account_->Requests()) {
      if (r.target.find("/sublogin.ashx") == 0) ++count;
    }
    return count;
  }

  std::unique_ptr<advtest::AdvSite> site_;
  testenv::TempDir cache_;
  testenv::TempDir answers_;
  std::unique_ptr<standin::StandIn> account_;
  RecordingEvents events_;
  std::unique_ptr<OrvaneManager> manager_;
};

// A mount path a root service must refuse, and what makes it wrong.
struct RefusedMountPath {
  const char* name;
  std::string path;
};

// Root mounts for the service's owner: never at a path of someone else's
// choosing that leads elsewhere. Makes "link" (to root itself) and "real"
// in root for the path through a link.
inline std::vector<RefusedMountPath> RefusedMountPaths(const testenv::TempDir& root) {
  const std::string link = root.file("link");
  EXPECT_EQ(symlink(root.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(mkdir(root.file("real").c_str(), 0755), 0);
  return {
      {"below a file", "/etc/hostname/drive"},
      {"through a link", link + "/real"},
      {"relative", "drive"},
      {"with dots", root.path() + "/../drive"},
  };
}

}  // namespace managertest
