// The user's own Amazon S3 accounts as the manager tests see them in the
// local store: the store's two accounts, requests and s3cmd for each, and
// the names of the shared 2.0 bucket of an account.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/OnlineDiskNames.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

namespace managertest {

struct OwnAccount {
  std::string accessKey;
  std::string secretKey;
};

// The store's first account (shared by every test) and its second one,
// which only the tests that need an ov2 bucket of their own use.
inline OwnAccount FirstAccount() {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  return {env.S3AccessKey(), env.S3SecretKey()};
}
inline OwnAccount SecondAccount() {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  return {env.Get("OBJSTORE_SWIFT_USER2"), env.Get("OBJSTORE_SWIFT_KEY2")};
}

// The shared 2.0 bucket of an account ("ov2-<md5>-us").
inline std::string SharedBucket(const OwnAccount& account) {
  const std::string full = static_cast<const char*>(GetBucketNameForType("x", account.accessKey.c_str(), 2, false));
  return full.substr(0, full.find('/'));
}

// A request of the account on name ("bucket" or "bucket/prefix").
inline std::unique_ptr<S3Request> AccountRequest(const OwnAccount& account, const std::string& name) {
  auto request = std::make_unique<S3Request>();
  request->SetEndpointHost(objectstore::GetObjectStoreEnv().S3Host().c_str());
  request->SetKeys(account.accessKey.c_str(), account.secretKey.c_str());
  if (!name.empty()) request->SetBucket(name.c_str(), true);
  return request;
}

// s3cmd of one account; lines of its output.
class AccountS3cmd {
 public:
  explicit AccountS3cmd(const OwnAccount& account) {
    const std::string host = objectstore::GetObjectStoreEnv().S3Host();
    testenv::WriteWholeFile(dir_.file("s3cfg"), "[default]\naccess_key = " + account.accessKey +
                                                    "\nsecret_key = " + account.secretKey + "\nhost_base = " + host +
                                                    "\nhost_bucket = " + host +
                                                    "\nuse_https = False\nsignature_v2 = True\n");
  }
  std::vector<std::string> Lines(const std::string& arguments) const {
    const std::string text = testenv::RunCommand("LC_ALL=C.UTF-8 s3cmd --signature-v2 --no-progress -c " +
                                                 testenv::ShellQuote(dir_.file("s3cfg")) + " " + arguments + " 2>&1")
                                 .output;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether `s3cmd ls` lists the bucket.
  bool HasBucket(const std::string& bucket) const {
    for (const std::string& line : Lines("ls")) {
      if (line.size() >= bucket.size() + 5 && line.compare(line.size() - bucket.size() - 5, std::string::npos,
                                                           "s3://" + bucket) == 0) {
        return true;
      }
    }
    return false;
  }
  // The object names below bucket/prefix as `s3cmd ls --recursive` lists
  // them (without the prefix).
  std::vector<std::string> Objects(const std::string& bucket, const std::string& prefix) const {
    std::vector<std::string> names;
    const std::string marker = "s3://" + bucket + "/" + prefix;
    for (const std::string& line : Lines("ls --recursive " + s3test::S3Url(bucket, prefix))) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) names.push_back(line.substr(at + marker.size()));
    }
    return names;
  }

 private:
  testenv::TempDir dir_;
};

}  // namespace managertest
