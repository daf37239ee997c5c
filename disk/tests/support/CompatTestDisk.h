// A "Compatible" online disk in the local object store for the tests of the
// format and of its consistency check. CompatSite is the bucket (made for
// the test, removed after it) with s3cmd as the other S3 tool that reads and
// writes it; PathNamedClient is one program's configured disk over a bucket
// (any path-named format: the disk class is the parameter).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/formats/OrvaneCompat.h"
#include "disk/tests/support/DiskTransfer.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

// The online check of the test binaries asks the store, never the outside.
#include "disk/tests/support/StoreTestDisk.h"

namespace compattest {

// The bucket of one test.
class CompatSite {
 public:
  explicit CompatSite(const objectstore::ObjectStoreEnv& env) : env_(env), s3cmd_(env) {
    bucketName_ = objectstore::UniqueBucketName();
    Admin().CreateAndSetBucket(bucketName_.c_str(), nullptr);
  }

  ~CompatSite() {
    try {
      Admin().DeleteBucketAndContents(bucketName_.c_str());
    } catch (OVException&) {
      // What is left lives only as long as the test store.
    }
  }

  const objectstore::ObjectStoreEnv& env() const { return env_; }
  const std::string& bucketName() const { return bucketName_; }
  // The object's name in the store's Swift terms,
  // "<account>/<bucket>/<objectName>".
  std::string SwiftPath(const std::string& objectName) const {
    return env_.S3SwiftAccount() + "/" + bucketName_ + "/" + objectName;
  }

  // A request on the bucket, outside any disk.
  S3Request& Admin() {
    admin_.SetEndpointHost(env_.S3Host().c_str());
    admin_.SetKeys(env_.S3AccessKey().c_str(), env_.S3SecretKey().c_str());
    admin_.SetBucket(bucketName_.c_str(), true);
    return admin_;
  }

  // Stores data as objectName with s3cmd; "" on success, else its output.
  // s3cmd takes a name ending in '/' for a folder to put a file into and
  // folds "//", so such names go through a plain S3 request.
  std::string Put(const std::string& objectName, const std::string& data) {
    if ((!objectName.empty() && objectName.back() == '/') || objectName.find("//") != std::string::npos) {
      s3test::PutString(Admin(), objectName, data);
      return std::string();
    }
    const std::string local = s3cmd_.TempFile("upload");
    testenv::WriteWholeFile(local, data);
    testenv::CommandResult result =
        s3cmd_.Run("put " + testenv::ShellQuote(local) + " " + s3test::S3Url(bucketName_, objectName));
    return result.exitCode == 0 ? std::string() : result.output;
  }

  // The object's bytes as s3cmd downloads them; *ok tells whether it could.
  std::string Get(const std::string& objectName, bool* ok) const {
    const std::string local = s3cmd_.TempFile("download");
    std::remove(local.c_str());
    testenv::CommandResult result =
        s3cmd_.Run("get --force " + s3test::S3Url(bucketName_, objectName) + " " + testenv::ShellQuote(local));
    *ok = result.exitCode == 0;
    return *ok ? testenv::ReadWholeFile(local) : result.output;
  }

  // Every object of the bucket as one run of s3cmd downloads them, by
  // name: for a test that reads back many objects, where a run of s3cmd
  // for each would take most of its time. Names that end in '/' (folder
  // objects) are left out. *ok tells whether the run succeeded.
  std::map<std::string, std::string> GetAll(bool* ok) const {
    const std::string folder = s3cmd_.TempFile("all");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const testenv::CommandResult result = s3cmd_.Run("get --recursive --force --exclude '*/' " +
                                                     s3test::S3Url(bucketName_, "") + " " +
                                                     testenv::ShellQuote(folder + "/"));
    *ok = result.exitCode == 0;
    std::map<std::string, std::string> objects;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      if (item.is_regular_file())
        objects[item.path().lexically_relative(folder).string()] = testenv::ReadWholeFile(item.path().string());
    }
    return objects;
  }

  // The bucket's object names as s3cmd lists them, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    const std::string marker = "s3://" + bucketName_ + "/";
    std::istringstream lines(s3cmd_.Run("ls --recursive " + s3test::S3Url(bucketName_, "")).output);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) names.push_back(line.substr(at + marker.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const s3test::S3Cmd& s3cmd() const { return s3cmd_; }

 private:
  const objectstore::ObjectStoreEnv& env_;
  s3test::S3Cmd s3cmd_;
  std::string bucketName_;
  S3Request admin_;
};

// One program's view of a bucket: configuration, cache folder and a
// configured disk of class Disk. Listings stay cached (no expiry) and no
// version is archived, unless tweak (may be empty) says otherwise.
template <class Disk>
class PathNamedClient {
 public:
  using Tweak = std::function<void(GlobalConfig&, BucketConfig&)>;

  PathNamedClient(const objectstore::ObjectStoreEnv& env, const std::string& bucketName, const Tweak& tweak = nullptr) {
    global.cacheDirectory.SetValue(CStr((cacheRoot.path() + "/").c_str()));
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("local store", env.S3AccessKey().c_str(), env.S3SecretKey().c_str()));
    config.SetOwner(&global);
    config.bucketName.SetValue(bucketName.c_str());
    config.accessKey.SetValue(env.S3AccessKey().c_str());
    config.accountType.SetValue(kBucketAccountOwnS3);
    config.cacheCheckInterval.SetValue(-1);
    config.archiveFlag.SetValue(0);
    if (tweak) tweak(global, config);
    disk_ = std::make_unique<Disk>();
    disk_->GetStorage().SetEndpointHost(env.S3Host().c_str());
    disk_->SetInitialConfiguration(&config, nullptr, nullptr);
  }

  ~PathNamedClient() {
    disk_->Shutdown();
    disk_.reset();
  }

  Disk& disk() { return *disk_; }
  Disk* operator->() { return disk_.get(); }

  void Write(const std::string& path, const std::string& data) { disktest::WriteText(*disk_, path.c_str(), data); }
  std::string Read(const std::string& path, bool noCache = false) {
    return disktest::ReadText(*disk_, path.c_str(), noCache);
  }

  // The names of a directory (directories marked with a trailing '/'),
  // sorted; the listing is fetched afresh.
  std::vector<std::string> List(const std::string& path) {
    disk_->ClearDirectoryCache();
    std::vector<std::string> names;
    DirectoryListHolder listing(disk_->GetDirectoryListing(path.c_str(), nullptr));
    for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) {
      names.push_back(std::string(e->GetFileName()) + (e->isDirectory ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  GlobalConfig global;
  BucketConfig config;
  testenv::TempDir cacheRoot;

 private:
  std::unique_ptr<Disk> disk_;
};

using CompatClient = PathNamedClient<OrvaneCompat>;

// A test over one fresh bucket.
class CompatSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    ASSERT_TRUE(s3test::S3Cmd::Available()) << "s3cmd is missing (scripts/setup-debian.sh installs it)";
    site_ = std::make_unique<CompatSite>(env);
  }
  void TearDown() override { site_.reset(); }

  CompatSite& site() { return *site_; }
  std::unique_ptr<CompatClient> Client(const CompatClient::Tweak& tweak = nullptr) {
    return std::make_unique<CompatClient>(site_->env(), site_->bucketName(), tweak);
  }

 private:
  std::unique_ptr<CompatSite> site_;
};

}  // namespace compattest
