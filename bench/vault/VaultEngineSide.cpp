#include "bench/vault/VaultEngineSide.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"

namespace vaultbench {

namespace {

// The benchmark's vault and job: the same in every command, so that the
// second backup finds the first one's versions.
constexpr char kVaultGUID[] = "5e0c8a41-2f7d-4b36-9a1e-7c3d2b8f6a90";
constexpr char kJobGUID[] = "6b1f0c2d9e8a7b35";
constexpr char kConfigGUID[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The engine's debug lines and error reports go to the command's log, with
// the seconds since the command started: the run's own lines mark its
// phases (search, file backup, database upload).
class StderrReceiver : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char* text) override { fprintf(stderr, "[%8.3f] %s", Since(start), text); }
  void OnException(int severity, const OVException* exception, const char* text) override {
    fprintf(stderr, "[%8.3f] report (severity %d): %s%s%s\n", Since(start), severity, text,
            exception != nullptr ? ": " : "",
            exception != nullptr ? static_cast<const char*>(exception->GetChainText()) : "");
  }
  void OnClearException(unsigned int) override {}

 private:
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The manager with the counters of the last run and restore kept for the
// command's report (the operation itself is gone when the queue is idle).
class MeasuredManager : public BlockBackupManager {
 public:
  ~MeasuredManager() override { Shutdown(); }

  int32 filesFound = 0;
  int64 bytesFound = 0;
  int32 filesBackedUp = 0;
  int32 errorCount = -1;
  int32 backupID = -1;
  std::string restoreResult;
  int32 filesRestored = 0;
  int64 bytesRestored = 0;

 protected:
  void ExecuteBackup(BackupOperationRunBackup* op) override {
    BlockBackupManager::ExecuteBackup(op);
    filesFound = op->filesFound;
    bytesFound = op->bytesFound;
    filesBackedUp = op->filesBackedUp;
    errorCount = op->errorCount;
    backupID = op->backupID;
  }
  void ExecuteRestore(BackupOperationRestore* op) override {
    BlockBackupManager::ExecuteRestore(op);
    restoreResult = static_cast<const char*>(op->result);
    filesRestored = op->filesRestored;
    bytesRestored = op->bytesRestored;
    errorCount = op->errorCount;
  }
};

// Blocks until the engine's operation ends: the benchmark's own CPU time
// stays out of the engine's column.
void WaitIdle(BlockBackupManager& manager) { manager.WaitUntilIdle(); }

// One client of the benchmark's disk: its configuration, cache and disk.
class EngineClient {
 public:
  explicit EngineClient(const std::string& state) {
    const std::string accessKey = Env("OBJSTORE_S3_ACCESS_KEY");
    const std::string cache = state + "/cache/";
    std::filesystem::create_directories(cache);
    global.cacheDirectory.SetValue(cache.c_str());
    global.configGUID.SetValue(kConfigGUID);
    global.computerName.SetValue("vault bench");
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("local store", accessKey.c_str(), Env("OBJSTORE_S3_SECRET_KEY").c_str()));
    location = GetEngineStoreLocation(Env("VAULTBENCH_DISK"), accessKey);
    config.SetOwner(&global);
    config.accessKey.SetValue(accessKey.c_str());
    config.accountType.SetValue(kBucketAccountOwnS3);
    config.bucketName.SetValue((location.container + "/" + Env("VAULTBENCH_DISK")).c_str());
    config.encryptionKey.SetValue(Env("VAULTBENCH_PASSWORD").c_str());
    disk.GetStorage().SetEndpointHost(Env("OBJSTORE_S3_HOST").c_str());
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
  }
  ~EngineClient() { disk.Shutdown(); }

  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
  EngineStoreLocation location;
};

struct Arguments {
  std::string command;
  std::string state;
  std::string source;
  std::string target;
  int uploads = 1;
};

bool ParseArguments(int argc, char** argv, Arguments* out) {
  if (argc < 2) return false;
  out->command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--state") {
      out->state = value;
    } else if (name == "--source") {
      out->source = value;
    } else if (name == "--target") {
      out->target = value;
    } else if (name == "--uploads") {
      out->uploads = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return !out->state.empty();
}

// Opens the vault created by "create"; false (said on stderr) when the
// database does not become usable.
bool OpenVault(EngineClient& client, MeasuredManager& manager) {
  manager.OpenBackup(&client.disk, kVaultGUID, BlockBackupManager::kOpenOwnedOnly);
  WaitIdle(manager);
  if (manager.GetDatabaseStatus() != 100) {
    fprintf(stderr, "the vault database is not usable (status %d)\n", manager.GetDatabaseStatus());
    return false;
  }
  return true;
}

// The bucket must be there before a disk in it is configured.
void CreateBucket() {
  const EngineStoreLocation location = GetEngineStoreLocation(Env("VAULTBENCH_DISK"), Env("OBJSTORE_S3_ACCESS_KEY"));
  S3Request admin;
  admin.SetEndpointHost(Env("OBJSTORE_S3_HOST").c_str());
  admin.SetKeys(Env("OBJSTORE_S3_ACCESS_KEY").c_str(), Env("OBJSTORE_S3_SECRET_KEY").c_str());
  admin.CreateAndSetBucket(location.container.c_str(), nullptr);
}

int Create(EngineClient& client) {
  // The key file with a data key: the disk is encrypted, as users have it.
  client.disk.SetBucketPassword("", Env("VAULTBENCH_PASSWORD").c_str(), false, nullptr);
  MeasuredManager manager;
  manager.OpenBackup(&client.disk, kVaultGUID, BlockBackupManager::kOpenCreate);
  WaitIdle(manager);
  return manager.GetDatabaseStatus() == 100 ? 0 : 1;
}

// The most SQLite's page caches and statements held at once in the run,
// which the peak resident set includes.
void PrintSqliteHighwater() {
  printf("count sqliteMiB %.1f\n", static_cast<double>(sqlite3_memory_highwater(0)) / (1024 * 1024));
}

int Backup(EngineClient& client, const Arguments& args) {
  auto t = std::chrono::steady_clock::now();
  MeasuredManager manager;
  if (!OpenVault(client, manager)) return 1;
  if (client.disk.GetKeyManager().GetDataKey().IsEmpty()) {
    fprintf(stderr, "the disk has no data key: its blocks would be stored plain\n");
    return 1;
  }
  printf("phase open %.3f\n", Since(t));
  t = std::chrono::steady_clock::now();
  auto* job = new BackupJobConfig();
  job->jobName.SetValue("vault bench");
  job->backupJobGUID.SetValue(kJobGUID);
  job->multipleUploads.SetValue(args.uploads);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(args.source.c_str());
  folder->includeSubdirs.SetValue(true);
  job->AddDirectory(folder);
  manager.QueueBackup(job);
  WaitIdle(manager);
  printf("phase run %.3f\n", Since(t));
  printf("count filesFound %d\ncount bytesFound %lld\ncount filesBackedUp %d\ncount errors %d\ncount backupID %d\n",
         manager.filesFound, static_cast<long long>(manager.bytesFound), manager.filesBackedUp, manager.errorCount,
         manager.backupID);
  PrintSqliteHighwater();
  // Complete only when the run's backup is among the vault's complete ones.
  bool complete = false;
  std::unique_ptr<TamberList<BackupInfo>> backups(manager.GetDatabase().GetBackupList());
  for (BackupInfo* b = backups->GetFirst(); b != nullptr; b = backups->GetNext(b))
    complete = complete || (manager.backupID >= 0 && b->backupID == manager.backupID);
  t = std::chrono::steady_clock::now();
  manager.Shutdown();
  printf("phase shutdown %.3f\n", Since(t));
  if (!complete) fprintf(stderr, "the run left no complete backup\n");
  return complete && manager.errorCount == 0 ? 0 : 1;
}

// The newest backup's copy of the source folder, into the target folder
// (the folder entry itself lands on the target).
int Restore(EngineClient& client, const Arguments& args) {
  auto t = std::chrono::steady_clock::now();
  MeasuredManager manager;
  if (!OpenVault(client, manager)) return 1;
  printf("phase open %.3f\n", Since(t));
  t = std::chrono::steady_clock::now();
  std::unique_ptr<TamberList<BackupInfo>> backups(manager.GetBackupList());
  if (backups->GetFirst() == nullptr) {
    fprintf(stderr, "the vault has no complete backup\n");
    return 1;
  }
  auto* list = new RestoreFileList();
  auto* item = new RestoreFileInfo();
  item->remotePath = args.source.c_str();
  item->localPath = args.target.c_str();
  item->isDir = true;
  item->lastModified = backups->GetFirst()->backupID;  // newest first
  list->AddTail(item);
  manager.QueueRestore(list);
  WaitIdle(manager);
  printf("phase restore %.3f\n", Since(t));
  printf("count filesRestored %d\ncount bytesRestored %lld\ncount errors %d\n", manager.filesRestored,
         static_cast<long long>(manager.bytesRestored), manager.errorCount);
  PrintSqliteHighwater();
  t = std::chrono::steady_clock::now();
  manager.Shutdown();
  printf("phase shutdown %.3f\n", Since(t));
  if (manager.restoreResult != "RESTORE COMPLETE") fprintf(stderr, "restore result: %s\n", manager.restoreResult.c_str());
  return manager.restoreResult == "RESTORE COMPLETE" ? 0 : 1;
}

}  // namespace

EngineStoreLocation GetEngineStoreLocation(const std::string& diskName, const std::string& accessKey) {
  const std::string bucketName =
      static_cast<const char*>(GetBucketNameForType(diskName.c_str(), accessKey.c_str(), 2, false));
  return {bucketName.substr(0, bucketName.find('/')), diskName + "/"};
}

int RunEngineCommand(int argc, char** argv) {
  Arguments args;
  if (!ParseArguments(argc, argv, &args)) {
    fprintf(stderr, "usage: engine create|backup|restore --state DIR [--source DIR] [--target DIR] [--uploads N]\n");
    return 2;
  }
  StderrReceiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Manager, &receiver);
  int result = 1;
  try {
    // The online check asks the store, never the outside.
    TamberOnlineCheck::SetCheckHost(Env("OBJSTORE_S3_HOST").c_str());
    if (args.command == "create") CreateBucket();
    EngineClient client(args.state);
    if (args.command == "create") {
      result = Create(client);
    } else if (args.command == "backup") {
      result = Backup(client, args);
    } else if (args.command == "restore") {
      result = Restore(client, args);
    } else {
      result = 2;
    }
  } catch (OVException& e) {
    fprintf(stderr, "engine %s failed: %s\n", args.command.c_str(), static_cast<const char*>(e.GetChainText()));
    result = 1;
  }
  RegisterDebugEventReceiver(DebugEventSlot::Manager, nullptr);
  fflush(stdout);
  return result;
}

}  // namespace vaultbench
