// A 2.0 online disk in the local object store for the tests of the 2.0
// format and the bulk copy, through either storage API:
//   S3:     the bucket "ov2-<md5 of the access key>-us" with the disk as the
//           folder <name> inside it (shared by every S3 disk of the store);
//   Nimbox: the container "nxov2-us-<name>" over the store's Swift API on
//           its TLS endpoint, with the helper-server stand-in that makes
//           Nimbox copies.
// AdvSite is the disk in storage (created for the test, removed after it);
// AdvClient is one program's view of it: its own configuration, cache folder
// and disk object, so two clients of one disk can meet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/formats/OrvaneAdvNX.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "disk/tests/support/AttributePairs.h"
#include "disk/tests/support/DiskTransfer.h"
#include "disk/tests/support/ListingNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/NXRequest.h"
#include "net/S3Request.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"
#include "net/tests/support/TestData.h"

// The online check of the test binaries asks the store, never the outside.
#include "disk/tests/support/StoreTestDisk.h"

namespace advtest {

enum class Store { kS3, kNimbox };

inline const char* StoreName(Store store) { return store == Store::kS3 ? "S3" : "Nimbox"; }

// The machine identity every test client sends to the helper stand-in.
inline constexpr char kMachineKey[] = "0123456789abcdef0123456789abcdef";

// One 2.0 disk in the store.
class AdvSite {
 public:
  // helperArgs: further options of the helper stand-in (Nimbox only).
  AdvSite(const objectstore::ObjectStoreEnv& env, Store store, const std::vector<std::string>& helperArgs = {})
      : env_(env), store_(store) {
    diskName_ = objectstore::UniqueBucketName();
    // "nxov2-us-" and the name stay a valid S3 bucket name (63 characters),
    // so the S3 API sees a Nimbox disk too; the unique end is kept.
    if (diskName_.size() > 54) diskName_.erase(0, diskName_.size() - 54);
    while (!diskName_.empty() && diskName_[0] == '-') diskName_.erase(0, 1);
    if (store == Store::kS3) {
      accessKey_ = env.S3AccessKey();
      secretKey_ = env.S3SecretKey();
      bucketName_ = static_cast<const char*>(GetBucketNameForType(diskName_.c_str(), accessKey_.c_str(), 2, false));
      container_ = bucketName_.substr(0, bucketName_.find('/'));
      objectPrefix_ = diskName_ + "/";
      S3Request admin;
      admin.SetEndpointHost(env.S3Host().c_str());
      admin.SetKeys(accessKey_.c_str(), secretKey_.c_str());
      admin.CreateAndSetBucket(container_.c_str(), nullptr);
    } else {
      if (!standin::InstallStoreCA() || !nimboxtest::NimboxLogin(env, accessKey_, token_)) {
        error_ = "Nimbox login at the store failed";
        return;
      }
      bucketName_ = static_cast<const char*>(GetBucketNameForType(diskName_.c_str(), "", 3, false));
      container_ = bucketName_;
      NXRequest admin;
      admin.SetStorageInfo(accessKey_.c_str(), token_.c_str(), false);
      admin.CreateAndSetBucket(container_.c_str(), nullptr);
      std::vector<std::string> args = {"--s3-host", env.S3Host(), "--ca-file", env.CAFile(), "--ticket", token_,
                                       "--machine-key", kMachineKey};
      args.insert(args.end(), helperArgs.begin(), helperArgs.end());
      helper_ = std::make_unique<standin::StandIn>("helperserver.py", args, true);
      if (!helper_->ok()) error_ = helper_->error();
    }
  }

  // An S3 disk another process made (its diskName()): nothing is created,
  // and nothing is removed when the object goes, so that a helper process
  // can work on the disk of the test that started it.
  AdvSite(const objectstore::ObjectStoreEnv& env, const std::string& existingDiskName)
      : env_(env), store_(Store::kS3), diskName_(existingDiskName), owned_(false) {
    accessKey_ = env.S3AccessKey();
    secretKey_ = env.S3SecretKey();
    bucketName_ = static_cast<const char*>(GetBucketNameForType(diskName_.c_str(), accessKey_.c_str(), 2, false));
    container_ = bucketName_.substr(0, bucketName_.find('/'));
    objectPrefix_ = diskName_ + "/";
  }

  // Removes the disk's objects, several at a time (a disk of a thousand
  // files would otherwise take long to go), then a Nimbox container.
  ~AdvSite() {
    if (!error_.empty() || !owned_) return;
    try {
      std::unique_ptr<FoundFileList> names(Admin()->GetObjectList("", nullptr, 0, nullptr));
      std::vector<std::string> objects;
      for (TFoundFile* f = names->GetFirst(); f != nullptr; f = names->GetNext(f)) objects.emplace_back(f->name);
      std::atomic<size_t> next{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
          std::unique_ptr<BaseStorageRequest> admin = Admin();
          for (size_t i = next++; i < objects.size(); i = next++) {
            try {
              admin->DeleteFileW(objects[i].c_str());
            } catch (OVException&) {
              // Left behind: it lives only as long as the test store.
            }
          }
        });
      }
      for (std::thread& t : workers) t.join();
      if (store_ == Store::kNimbox) Admin()->DeleteEmptyBucket();
    } catch (OVException&) {
      // What is left lives only as long as the test store.
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Store store() const { return store_; }
  const objectstore::ObjectStoreEnv& env() const { return env_; }
  const std::string& diskName() const { return diskName_; }
  // The configuration's bucket name of the disk.
  const std::string& bucketName() const { return bucketName_; }
  // Where its objects lie in Swift's terms: container and name prefix.
  const std::string& container() const { return container_; }
  const std::string& objectPrefix() const { return objectPrefix_; }
  // The disk's object name (without prefix) in the store's Swift terms,
  // "<account>/<container>/<prefix><name>".
  std::string SwiftPath(const std::string& name) const {
    // A Nimbox disk's location ends in its account: "<host>/v1/AUTH_<name>".
    const std::string account =
        store_ == Store::kS3 ? env_.S3SwiftAccount() : accessKey_.substr(accessKey_.rfind('/') + 1);
    return account + "/" + container_ + "/" + objectPrefix_ + name;
  }
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& token() const { return token_; }
  std::string helperHost() const { return helper_ != nullptr ? helper_->host() : std::string(); }
  standin::StandIn* helper() { return helper_.get(); }

  // The disk's object names as the Swift API lists them (without prefix).
  std::vector<std::string> SwiftNames() const {
    const std::string command = SwiftCommand() + " list -p " + testenv::ShellQuote(objectPrefix_) + " " +
                                testenv::ShellQuote(container_) + " 2>&1";
    return Lines(testenv::RunCommand(command).output, objectPrefix_);
  }

  // The swift client with the store's credentials; the caller appends the
  // subcommand.
  std::string SwiftCommand() const {
    return "swift -A " + testenv::ShellQuote(env_.SwiftAuthURL()) + " -U " + testenv::ShellQuote(env_.SwiftUser()) +
           " -K " + testenv::ShellQuote(env_.SwiftKey());
  }

  // Changes the disk's objects behind its back with the swift client (names
  // without prefix): deletes one, or copies one inside the store with its
  // metadata. False, with what swift said in *output (may be null), when
  // swift failed.
  bool SwiftDelete(const std::string& name, std::string* output = nullptr) const {
    return RunSwift(" delete " + testenv::ShellQuote(container_) + " " + testenv::ShellQuote(objectPrefix_ + name),
                    output);
  }
  bool SwiftCopy(const std::string& from, const std::string& to, std::string* output = nullptr) const {
    return RunSwift(" copy -d " + testenv::ShellQuote("/" + container_ + "/" + objectPrefix_ + to) + " " +
                        testenv::ShellQuote(container_) + " " + testenv::ShellQuote(objectPrefix_ + from),
                    output);
  }

  // The same through the S3 API with s3cmd; *output (may be null) receives
  // what s3cmd printed.
  std::vector<std::string> S3cmdNames(std::string* output = nullptr) const {
    const std::string config = WriteS3cmdConfig();
    const std::string command = "s3cmd -c " + testenv::ShellQuote(config) + " ls -r " +
                                testenv::ShellQuote("s3://" + container_ + "/" + objectPrefix_) + " 2>&1";
    std::vector<std::string> names;
    const std::string marker = "s3://" + container_ + "/" + objectPrefix_;
    const std::string text = testenv::RunCommand(command).output;
    if (output != nullptr) *output = text;
    for (const std::string& line : Lines(text, "")) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) names.push_back(line.substr(at + marker.size()));
    }
    return names;
  }

  // Runs the independent Python reader over the disk; returns its exit code
  // and leaves what it printed (problems included) in *output.
  int RunReader(const std::string& password, const std::string& compareFolder, const std::vector<std::string>& skip,
                std::string* output) const {
    std::string command = "/usr/bin/python3 " + testenv::ShellQuote(ReaderPath()) + " --auth " +
                          testenv::ShellQuote(env_.SwiftAuthURL()) + " --user " +
                          testenv::ShellQuote(env_.SwiftUser()) + " --key " + testenv::ShellQuote(env_.SwiftKey()) +
                          " --container " + testenv::ShellQuote(container_) + " --prefix " +
                          testenv::ShellQuote(objectPrefix_) + " --password " + testenv::ShellQuote(password) +
                          " --json";
    if (!compareFolder.empty()) command += " --compare " + testenv::ShellQuote(compareFolder);
    for (const std::string& s : skip) command += " --skip " + testenv::ShellQuote(s);
    testenv::CommandResult result = testenv::RunCommand(command + " 2>&1");
    if (output != nullptr) *output = result.output;
    return result.exitCode;
  }

  static std::string ReaderPath() {
    const std::string self = __FILE__;
    return self.substr(0, self.rfind("/support/")) + "/tools/adv_reader.py";
  }

  // A storage request on the disk's objects, outside any disk.
  std::unique_ptr<BaseStorageRequest> Admin() const {
    if (store_ == Store::kS3) {
      auto admin = std::make_unique<S3Request>();
      admin->SetEndpointHost(env_.S3Host().c_str());
      admin->SetKeys(accessKey_.c_str(), secretKey_.c_str());
      admin->SetBucket(bucketName_.c_str(), true);
      return admin;
    }
    auto admin = std::make_unique<NXRequest>();
    admin->SetStorageInfo(accessKey_.c_str(), token_.c_str(), false);
    admin->SetBucket(container_.c_str(), true);
    return admin;
  }

 private:
  bool RunSwift(const std::string& subcommand, std::string* output) const {
    testenv::CommandResult result = testenv::RunCommand(SwiftCommand() + subcommand + " 2>&1");
    if (output != nullptr) *output = result.output;
    return result.exitCode == 0;
  }

  static std::vector<std::string> Lines(const std::string& text, const std::string& strip) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!strip.empty() && line.rfind(strip, 0) == 0) line.erase(0, strip.size());
      if (!line.empty()) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  std::string WriteS3cmdConfig() const {
    const std::string path = dir_.file("s3cfg");
    // The store's S3 keys also for a Nimbox disk: one account behind both APIs.
    testenv::WriteWholeFile(path, "[default]\naccess_key = " + env_.S3AccessKey() + "\nsecret_key = " + env_.S3SecretKey() +
                                      "\nhost_base = " + env_.S3Host() + "\nhost_bucket = " + env_.S3Host() +
                                      "\nuse_https = False\nsignature_v2 = True\n");
    return path;
  }

  const objectstore::ObjectStoreEnv& env_;
  Store store_;
  std::string diskName_;
  std::string bucketName_;
  std::string container_;
  std::string objectPrefix_;
  std::string accessKey_;
  std::string secretKey_;
  std::string token_;
  std::string error_;
  bool owned_ = true;
  std::unique_ptr<standin::StandIn> helper_;
  testenv::TempDir dir_;
};

// One client of an AdvSite: configuration, cache folder and a configured
// disk. tweak (may be empty) adjusts the configuration before the disk is
// configured; makeS3 (may be empty) makes the S3 disk, for a test that
// watches or interrupts its operations in a subclass.
class AdvClient {
 public:
  using Tweak = std::function<void(GlobalConfig&, BucketConfig&)>;
  using MakeS3 = std::function<std::unique_ptr<OrvaneS3<OrvaneAdv>>()>;

  AdvClient(AdvSite& site, const std::string& password, const Tweak& tweak = nullptr, const MakeS3& makeS3 = nullptr)
      : site_(site) {
    global.cacheDirectory.SetValue(CStr((cacheRoot.path() + "/").c_str()));
    global.configGUID.SetValue(kMachineKey);
    config.SetOwner(&global);
    config.bucketName.SetValue(site.bucketName().c_str());
    config.encryptionKey.SetValue(password.c_str());
    // Listings stay cached and nothing is flushed behind the test's back,
    // unless a test asks for it.
    config.cacheCheckInterval.SetValue(-1);
    if (site.store() == Store::kS3) {
      global.amazonAccounts.Append(
          ConfigAmazonAccount::Create("local store", site.accessKey().c_str(), site.secretKey().c_str()));
      config.accessKey.SetValue(site.accessKey().c_str());
      config.accountType.SetValue(kBucketAccountOwnS3);
      // The store's plain endpoint.
      global.useSSL.SetValue(false);
    } else {
      config.accessKey.SetValue(site.accessKey().c_str());
      config.accountType.SetValue(kBucketAccountNimbox);
      global.loginTicket.SetValue(site.token().c_str());
      config.kestrumServer.SetValue(site.helperHost().c_str());
    }
    if (tweak) tweak(global, config);
    if (site.store() == Store::kS3) {
      std::unique_ptr<OrvaneS3<OrvaneAdv>> s3 = makeS3 ? makeS3() : std::make_unique<OrvaneAdvS3>();
      s3->GetStorage().SetEndpointHost(site.env().S3Host().c_str());
      disk_ = std::move(s3);
    } else {
      disk_ = std::make_unique<OrvaneAdvNX>();
    }
    disk_->SetInitialConfiguration(&config, nullptr, nullptr);
  }

  ~AdvClient() {
    if (disk_ != nullptr) {
      disk_->Shutdown();
      disk_.reset();
    }
  }

  OrvaneAdv& disk() { return *disk_; }
  OrvaneAdv* operator->() { return disk_.get(); }

  // Writes data as the file at path (attributes may be null).
  void Write(const std::string& path, const std::string& data, const CStr* attributes = nullptr) {
    disktest::WriteText(*disk_, path.c_str(), data, 0, nullptr, attributes);
  }

  std::string Read(const std::string& path, bool noCache = false) {
    return disktest::ReadText(*disk_, path.c_str(), noCache);
  }

  // The names of a directory, sorted.
  std::vector<std::string> List(const std::string& path) {
    DirectoryListHolder listing(disk_->GetDirectoryListing(path.c_str(), nullptr));
    std::vector<std::string> names = disktest::ListedNames(*listing);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<DirectoryEntry> Entry(const std::string& path) {
    return std::unique_ptr<DirectoryEntry>(disk_->GetDirectoryEntry(path.c_str()));
  }

  GlobalConfig global;
  BucketConfig config;
  testenv::TempDir cacheRoot;

 private:
  AdvSite& site_;
  std::unique_ptr<OrvaneAdv> disk_;
};

// A fresh site in the store for a test's SetUp; fails the test when the
// store is not there or the site cannot be made.
inline void OpenSite(std::unique_ptr<AdvSite>& site, Store store = Store::kS3) {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  ASSERT_TRUE(env.loaded) << env.error;
  site = std::make_unique<AdvSite>(env, store);
  ASSERT_TRUE(site->ok()) << site->error();
}

// A test over one fresh disk in the store for each storage API.
class AdvSiteTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    try {
      site_ = std::make_unique<AdvSite>(env, GetParam());
    } catch (OVException& e) {
      FAIL() << static_cast<const char*>(e.GetChainText());
    }
    ASSERT_TRUE(site_->ok()) << site_->error();
  }
  void TearDown() override { site_.reset(); }

  AdvSite& site() { return *site_; }
  const objectstore::ObjectStoreEnv& env() { return site_->env(); }

 private:
  std::unique_ptr<AdvSite> site_;
};

// Runs body; an OVException that escapes it fails the test with its whole
// report (codes, messages and every location it passed).
template <typename F>
void ReportingFailures(F&& body) {
  try {
    body();
  } catch (OVException& e) {
    ADD_FAILURE() << static_cast<const char*>(OVException::GetReportText(2, &e, nullptr));
  }
}

// Attribute pairs from key, value, key, value...
inline CStr AttributePairs(std::initializer_list<const char*> parts) { return disktest::PairsText(parts); }

}  // namespace advtest
