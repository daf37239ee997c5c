// A process that holds one drive mount, for the tests that must kill the
// process serving a mount: it mounts the "Compatible" disk of a bucket of
// the test store (OBJSTORE_ENV names the store) with its copies under a
// given folder, prints "mounted" and serves until it is killed or its
// standard input ends. Given an online-check host, the drive goes through
// the offline queue, which runs while that host answers the check, as the
// service maps a disk with "asyncOperations" on.
//   ovfs_mount_helper BUCKET CACHE_BASE MOUNT_POINT [CHECK_HOST]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/OrvaneAsync.h"
#include "disk/formats/OrvaneCompat.h"
#include "drive/ovfs/OVFS.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/ObjectStoreEnv.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s BUCKET CACHE_BASE MOUNT_POINT [CHECK_HOST]\n", argv[0]);
    return 2;
  }
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  if (!env.loaded) {
    std::fprintf(stderr, "no store: %s\n", env.error.c_str());
    return 2;
  }
  // The drive's own trace for a test that fails (written to the debug log).
  if (const char* level = std::getenv("ORVANE_TEST_DEBUG_LEVEL")) g_debugLevel = std::atoi(level);
  try {
    GlobalConfig global;
    BucketConfig config;
    const std::string diskCache = std::string(argv[2]) + "/disk/";
    global.cacheDirectory.SetValue(diskCache.c_str());
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("local store", env.S3AccessKey().c_str(), env.S3SecretKey().c_str()));
    config.SetOwner(&global);
    config.bucketName.SetValue(argv[1]);
    config.accessKey.SetValue(env.S3AccessKey().c_str());
    config.accountType.SetValue(kBucketAccountOwnS3);
    config.cacheCheckInterval.SetValue(-1);
    config.archiveFlag.SetValue(0);
    auto disk = std::make_unique<OrvaneCompat>();
    disk->GetStorage().SetEndpointHost(env.S3Host().c_str());
    disk->SetInitialConfiguration(&config, nullptr, nullptr);
    std::unique_ptr<OrvaneAsync> queue;
    if (argc == 5) {
      TamberOnlineCheck::SetCheckHost(argv[4]);
      queue = std::make_unique<OrvaneAsync>();
      queue->Start(disk.get());
    }
    auto drive = std::make_unique<OVFS>("Helper Disk", 0, 0, argv[2],
                                        queue != nullptr ? static_cast<OrvaneAPI*>(queue.get()) : disk.get());
    drive->Mount(argv[3], geteuid(), getegid(), false);
    std::printf("mounted\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    drive->Unmount();
    drive.reset();
    if (queue != nullptr) queue->Stop();
    disk->Shutdown();
  } catch (OVException& e) {
    std::fprintf(stderr, "%s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }
  return 0;
}
