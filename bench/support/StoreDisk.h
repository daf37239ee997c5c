// A 2.0 disk of the benchmarks pointed at a bucket of the benchmark store.
#pragma once

#include <string>

#include "bench/support/BenchStore.h"
#include "config/OVConfiguration.h"
#include "disk/formats/OrvaneAdvS3.h"

namespace benchsupport {

// Fills global (cache folder, plain HTTP, the store's account) and config
// (owned by global: the bucket under the store's key and password) and
// points the disk at the store's endpoint. The disk is not opened: callers
// add to config what they need, then call SetInitialConfiguration. Nothing
// is owned here; one thread.
inline void ConfigureStoreDisk(const BenchStore& store, const std::string& bucketName, const std::string& cacheDir,
                               const char* password, GlobalConfig& global, BucketConfig& config, OrvaneAdvS3& disk) {
  const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
  global.cacheDirectory.SetValue(cacheDir.c_str());
  global.useSSL.SetValue(false);
  global.amazonAccounts.Append(
      ConfigAmazonAccount::Create("local", accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str()));
  config.SetOwner(&global);
  config.accessKey.SetValue(accessKey.c_str());
  config.bucketName.SetValue(bucketName.c_str());
  config.encryptionKey.SetValue(password);
  disk.GetStorage().SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
}

}  // namespace benchsupport
