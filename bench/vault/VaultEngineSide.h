// VaultEngineSide: our side of the vault benchmark, run in a child process
// of its own (the benchmark executable started again with "engine" as its
// first argument), so that its time and peak memory are measured as the
// peer tool's are.
//
// A command opens the benchmark's 2.0 disk (encrypted) in the local object
// store through its S3 API, with a cache folder kept between the commands
// (it holds the vault database, as a user's does), opens the vault and runs
// one operation through the vault's BlockBackupManager as the program
// would queue it:
//   engine create  --state DIR              the bucket, the disk's key file
//                                           and an empty vault
//   engine backup  --state DIR --source DIR --uploads N
//   engine restore --state DIR --source DIR --target DIR
// The store comes from OBJSTORE_S3_HOST, OBJSTORE_S3_ACCESS_KEY and
// OBJSTORE_S3_SECRET_KEY, the disk password from VAULTBENCH_PASSWORD, the
// disk name from VAULTBENCH_DISK. A command prints its phases ("phase <name>
// <seconds>") and counters ("count <name> <value>") on stdout and exits 0
// when the operation completed without errors.
#pragma once

#include <string>

namespace vaultbench {

// The child's entry; argv[0] is "engine".
int RunEngineCommand(int argc, char** argv);

// The bucket and the name prefix of the disk's objects in the store.
struct EngineStoreLocation {
  std::string container;
  std::string prefix;
};
EngineStoreLocation GetEngineStoreLocation(const std::string& diskName, const std::string& accessKey);

}  // namespace vaultbench
