// vault_driver: one program run of a backup vault on a 2.0 disk in the local
// object store, for the tests that need a whole process: one that is killed
// in the middle of a run, or that comes back to a vault whose local database
// is gone. The test starts it as a child process (OBJSTORE_ENV inherited).
//
//   vault_driver --disk NAME --cache DIR --vault GUID [--password PW]
//                [--create] [--backup FOLDER --job GUID] [--uploads N]
//                [--crash-at WHEN [--crash-delay-us N]]
//                [--restore-from FOLDER --restore ID=DIR ...]
//                [--collect --job GUID] [--fill-before-open FILE]
//
// --disk names the test's disk in the store; --cache is the cache folder,
// which keeps the vault's local database from one run of the driver to the
// next. --create makes a new vault, otherwise the vault is opened as this
// computer's own. --backup runs one backup of FOLDER for the job GUID.
// --restore restores the folder FOLDER as backup ID holds it into DIR (one
// restore of every pair given, after the backup when both are asked for).
// --collect runs a garbage collection for the job GUID, last, on this side
// (the local store has no helper server to collect for it).
// --crash-at kills the process with SIGKILL the moment the run gets there:
//   state:N       the manager's backup state is N
//   type:T        the running operation shows operation type T or a phase
//                 of the run after it (a phase of a few milliseconds may
//                 pass between two looks)
//   uploaded:B    the run's upload entry counts at least B bytes
//   restored:B    the restore's entry counts at least B bytes
//   after:MS      MS milliseconds after the operation is queued (a test
//                 draws MS from a seeded generator to land anywhere)
//   line:TEXT     a debug line containing TEXT is printed (level 5); with a
//                 '$' at its end, a line that is TEXT
//   commit:N      the Nth transaction on the vault database's rollback
//                 journal is about to clear that journal: the database file
//                 holds the whole transaction and the journal still undoes
//                 it, as a power cut at the commit point leaves them
// --fill-before-open writes zeros to FILE until its volume is full once the
// online disk (and its cache database) is open, just before the vault is:
// the cache folder of a test on a small tmpfs then has no room left for
// the vault database's opening.
// --crash-delay-us lets the run go on for N microseconds after it got
// there (not for line:, which stops the thread that prints), so that a
// test can kill it at points it draws after a mark; the run may be done by
// then.
//
// Prints "status <database status>", "database <local file>" and "newest
// <index of the vault's newest copy>" after opening, "backup <id>" for the newest complete backup after the run and
// "gcneeded <0 or 1>" for whether it found a garbage collection due,
// "restored" after a restore without errors, "elapsed <ms>" after a restore
// (how long it ran, to draw kill points from), "collected" after a
// collection without errors, "room <bytes>" for the room left on the
// volume just after --fill-before-open filled it, "report <text>" for every
// error report. Exit status 0 when everything
// asked for worked, 1 otherwise, 2 for a wrong command line.
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "backup/block/BlockBackupManager.h"
#include "backup/block/RestoreFileList.h"
#include "config/BackupJobConfig.h"
#include "config/ServerSideSettings.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace {

// Where the run is to die.
struct CrashPoint {
  enum Kind { kNone, kState, kType, kUploaded, kRestored, kAfter, kLine, kCommit } kind = kNone;
  int64 value = 0;
  std::string text;
  int64 delayMicroseconds = 0;

  bool Parse(const std::string& spec) {
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) return false;
    const std::string what = spec.substr(0, colon);
    text = spec.substr(colon + 1);
    if (what == "line") {
      kind = kLine;
      return !text.empty();
    }
    if (what == "state") kind = kState;
    if (what == "type") kind = kType;
    if (what == "uploaded") kind = kUploaded;
    if (what == "restored") kind = kRestored;
    if (what == "after") kind = kAfter;
    if (what == "commit") kind = kCommit;
    if (kind == kNone || text.empty()) return false;
    value = std::stoll(text);
    return true;
  }
};

// The crash point in force (set once, before any thread looks).
const CrashPoint* g_crash = nullptr;

// From the watcher with delayed: the run goes on for the crash point's
// delay first.
void Die(const char* why, bool delayed = false) {
  std::printf("crash %s\n", why);
  std::fflush(stdout);
  if (delayed && g_crash != nullptr && g_crash->delayMicroseconds > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(g_crash->delayMicroseconds));
  }
  raise(SIGKILL);
}

// The file system SQLite writes through, over the platform's own, for the
// commit: crash point. A rollback journal is cleared (truncated to nothing)
// exactly when its transaction commits, after the database file received
// and synced every page of it; the shim kills the process just before.
namespace commitcrash {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
std::atomic<int64> g_commitsLeft{0};

struct File {
  sqlite3_file base;  // first: SQLite sees this struct as its sqlite3_file
  sqlite3_file* real;
  bool vaultJournal;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (size == 0 && reinterpret_cast<File*>(f)->vaultJournal && g_commitsLeft.fetch_sub(1) == 1) Die("commit");
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

const sqlite3_io_methods kMethods = {3, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock,
                                     CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
                                     ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch};

bool EndsWith(const char* text, const char* end) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(end);
  return n >= m && std::strcmp(text + n - m, end) == 0;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = reinterpret_cast<File*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->vaultJournal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && name != nullptr && EndsWith(name, "-backup.db-journal");
  const int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
  // The platform's files are all of the newest method version; one that
  // is not would need methods of its own version here.
  f->base.pMethods = f->real->pMethods != nullptr && f->real->pMethods->iVersion >= kMethods.iVersion ? &kMethods
                                                                                                    : nullptr;
  if (f->real->pMethods != nullptr && f->base.pMethods == nullptr) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_CANTOPEN;
  }
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return g_real->xDelete(g_real, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

// Before any database opens: from then on it is every connection's
// default.
void Install(int64 nth) {
  g_commitsLeft = nth;
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "commitcrash";
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace commitcrash

// Prints every error report; kills the process at a chosen debug line.
class Reports : public IDebugEventReceiver {
 public:
  explicit Reports(const CrashPoint& crash) : crash(crash) {}
  void OnDebugPrint(const char* text) override {
    if (crash.kind == CrashPoint::kLine && Matches(text)) Die(text);
  }
  void OnException(int severity, const OVException* e, const char* text) override {
    if (severity < 1) return;
    ++count;
    std::printf("report %s\n", text != nullptr ? text : "");
    if (e != nullptr) std::fprintf(stderr, "%s\n", static_cast<const char*>(e->GetChainText()));
    std::fflush(stdout);
  }
  void OnClearException(unsigned int) override {}

  const CrashPoint& crash;
  std::atomic<int> count{0};

 private:
  // TEXT anywhere in the line; TEXT$ the whole line.
  bool Matches(const char* line) const {
    const std::string& want = crash.text;
    if (want.back() != '$') return std::strstr(line, want.c_str()) != nullptr;
    std::string whole = line;
    while (!whole.empty() && (whole.back() == '\n' || whole.back() == '\r')) whole.pop_back();
    return whole == want.substr(0, want.size() - 1);
  }
};

// The operation types a run shows, in the order of its phases.
constexpr int kRunPhases[] = {kOpBackupSearch,     kOpBlockBackup,    kOpVerifyDB,
                              kOpCompressBackupDB, kOpUploadBackupDB, kOpBackupCleanup};

int PhaseOf(int type) {
  for (size_t i = 0; i < std::size(kRunPhases); ++i) {
    if (kRunPhases[i] == type) return static_cast<int>(i);
  }
  return -1;
}

// Whether an operation of type shown by the running operation has reached
// the phase wanted.
bool ReachedType(int type, int64 wanted) {
  if (type == wanted) return true;
  const int phase = PhaseOf(type);
  const int wantedPhase = PhaseOf(static_cast<int>(wanted));
  return phase >= 0 && wantedPhase >= 0 && phase >= wantedPhase;
}

// Watches the manager from outside, as the monitor does, until stopped.
void Watch(BlockBackupManager& manager, const CrashPoint& crash, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(crash.value);
  while (!stop) {
    if (crash.kind == CrashPoint::kAfter && std::chrono::steady_clock::now() >= deadline) Die("after");
    if (crash.kind == CrashPoint::kState && manager.GetBackupState() == crash.value) Die("state", true);
    if (crash.kind == CrashPoint::kType || crash.kind == CrashPoint::kUploaded || crash.kind == CrashPoint::kRestored) {
      OperationReport report;
      manager.GetActiveOperationReport(report);
      for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e)) {
        if (crash.kind == CrashPoint::kType && ReachedType(e->opType, crash.value)) {
          const std::string why = "type " + std::to_string(e->opType);
          Die(why.c_str(), true);
        }
        if (crash.kind == CrashPoint::kUploaded && e->opType == kOpBlockBackupUpload &&
            e->totalProgress >= crash.value) {
          Die("uploaded", true);
        }
        if (crash.kind == CrashPoint::kRestored && e->opType == kOpRestore && e->totalProgress >= crash.value) {
          Die("restored", true);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class DriverManager : public BlockBackupManager {
 public:
  DriverManager() { uploadConfirmDelayMs = objectstore::kListingWaitMs; }
};

void WaitIdle(BlockBackupManager& manager) {
  while (!manager.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Queues an operation (queue does) and waits for the manager to finish it,
// watched for the crash point meanwhile.
void RunWatched(BlockBackupManager& manager, const CrashPoint& crash, const std::function<void()>& queue) {
  std::atomic<bool> stop{false};
  std::thread watcher([&] { Watch(manager, crash, stop); });
  queue();
  WaitIdle(manager);
  stop = true;
  watcher.join();
}

int32 NewestBackup(BlockBackupManager& manager) {
  std::unique_ptr<TamberList<BackupInfo>> backups(manager.GetDatabase().GetBackupList());
  int32 newest = 0;
  for (BackupInfo* b = backups->GetFirst(); b != nullptr; b = backups->GetNext(b))
    newest = std::max(newest, b->backupID);
  backups->RemoveAll(true);
  return newest;
}

// The job every run of the driver stands for.
BackupJobConfig* NewJob(const std::string& guid) {
  auto* config = new BackupJobConfig();
  config->jobName.SetValue("driver");
  config->backupJobGUID.SetValue(guid.c_str());
  return config;
}

// Writes zeros to path until the volume refuses even one byte more: a
// piece that no longer fits is followed by smaller ones, so no remnant
// smaller than a piece stays free.
void FillVolume(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  static const char zeros[65536] = {};
  for (size_t piece = sizeof(zeros); piece > 0;) {
    const ssize_t written = write(fileno(file), zeros, piece);
    if (written < 0 && errno == EINTR) continue;
    if (written < static_cast<ssize_t>(piece)) piece /= 2;
  }
  std::fclose(file);
}

int Usage() {
  std::fprintf(stderr,
               "usage: vault_driver --disk NAME --cache DIR --vault GUID [--password PW] [--create]\n"
               "                    [--backup FOLDER --job GUID] [--uploads N] [--crash-at WHEN [--crash-delay-us N]]\n"
               "                    [--restore-from FOLDER --restore ID=DIR ...] [--collect --job GUID]\n"
               "                    [--fill-before-open FILE]\n");
  return 2;
}

int Drive(int argc, char** argv) {
  std::string disk, cache, vault, password, folder, job, restoreFrom, fill;
  std::vector<std::pair<int32, std::string>> restores;
  bool create = false;
  bool collect = false;
  int uploads = 1;
  CrashPoint crash;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--create") {
      create = true;
    } else if (arg == "--collect") {
      collect = true;
    } else if (!hasValue) {
      return Usage();
    } else if (arg == "--disk") {
      disk = argv[++i];
    } else if (arg == "--cache") {
      cache = argv[++i];
    } else if (arg == "--vault") {
      vault = argv[++i];
    } else if (arg == "--password") {
      password = argv[++i];
    } else if (arg == "--backup") {
      folder = argv[++i];
    } else if (arg == "--job") {
      job = argv[++i];
    } else if (arg == "--uploads") {
      uploads = std::atoi(argv[++i]);
    } else if (arg == "--restore-from") {
      restoreFrom = argv[++i];
    } else if (arg == "--restore") {
      const std::string pair = argv[++i];
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return Usage();
      restores.emplace_back(std::atoi(pair.substr(0, equals).c_str()), pair.substr(equals + 1));
    } else if (arg == "--crash-at") {
      if (!crash.Parse(argv[++i])) return Usage();
    } else if (arg == "--fill-before-open") {
      fill = argv[++i];
    } else if (arg == "--crash-delay-us") {
      crash.delayMicroseconds = std::atoll(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (disk.empty() || cache.empty() || vault.empty() || ((!folder.empty() || collect) && job.empty()) ||
      (!restores.empty() && restoreFrom.empty())) {
    return Usage();
  }

  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  if (!env.loaded) {
    std::fprintf(stderr, "%s\n", env.error.c_str());
    return 1;
  }
  // The online check asks the store, never the outside.
  TamberOnlineCheck::SetCheckHost(env.S3Host().c_str());
  if (crash.kind == CrashPoint::kLine) g_debugLevel = 5;
  g_crash = &crash;
  if (crash.kind == CrashPoint::kCommit) commitcrash::Install(crash.value);
  Reports reports(crash);
  RegisterDebugEventReceiver(DebugEventSlot::Application, &reports);

  advtest::AdvSite site(env, disk);
  const std::string cacheFolder = cache + "/";
  advtest::AdvClient client(site, password, [&](GlobalConfig& global, BucketConfig&) {
    global.cacheDirectory.SetValue(cacheFolder.c_str());
    global.computerName.SetValue("test computer");
  });
  // A new disk gets its key file with a data key; later runs read it with
  // the password.
  if (create && !password.empty()) client.disk().SetBucketPassword("", password.c_str(), false, nullptr);

  if (!fill.empty()) {
    FillVolume(fill);
    // Measured here: what the run frees later on its way out is no room it
    // had when it opened the vault.
    struct statvfs volume;
    const long long room =
        statvfs(fill.c_str(), &volume) == 0 ? static_cast<long long>(volume.f_bavail) * volume.f_frsize : -1;
    std::printf("room %lld\n", room);
    std::fflush(stdout);
  }

  int result = 0;
  {
    DriverManager manager;
    manager.OpenBackup(&client.disk(), vault.c_str(),
                       create ? BlockBackupManager::kOpenCreate : BlockBackupManager::kOpenOwnedOnly);
    WaitIdle(manager);
    std::printf("status %d\ndatabase %s\nnewest %d\n", manager.GetDatabaseStatus(),
                static_cast<const char*>(manager.GetLocalBackupDBPath()), manager.GetNewestDatabaseIndex());
    std::fflush(stdout);
    if (manager.GetDatabaseStatus() != 100) result = 1;

    if (result == 0 && !folder.empty()) {
      const int32 before = NewestBackup(manager);
      const int reportsBefore = reports.count;
      BackupJobConfig* config = NewJob(job);
      config->multipleUploads.SetValue(uploads);
      auto* directory = new BackupDirectoryConfig();
      directory->directoryName.SetValue(folder.c_str());
      config->AddDirectory(directory);

      RunWatched(manager, crash, [&] { manager.QueueBackup(config); });
      const int32 after = NewestBackup(manager);
      std::printf("backup %d\ngcneeded %d\n", after, manager.IsGarbageCollectionNeeded() ? 1 : 0);
      if (after <= before || reports.count != reportsBefore) result = 1;
    }

    if (result == 0 && !restores.empty()) {
      const int reportsBefore = reports.count;
      auto* list = new RestoreFileList();
      for (const auto& [backupID, target] : restores) {
        auto* entry = new RestoreFileInfo();
        entry->remotePath = restoreFrom.c_str();
        entry->localPath = target.c_str();
        entry->lastModified = backupID;
        entry->isDir = true;
        list->AddTail(entry);
      }
      const auto started = std::chrono::steady_clock::now();
      RunWatched(manager, crash, [&] { manager.QueueRestore(list); });
      std::printf("elapsed %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - started)
                                                                .count()));
      if (reports.count == reportsBefore) {
        std::printf("restored\n");
      } else {
        result = 1;
      }
    }

    if (result == 0 && collect) {
      const int reportsBefore = reports.count;
      ServerSideSettings::Get().LoadFromText("<options><serversidegc>0</serversidegc></options>", GetCurrentUnixTime());
      auto* jobs = new ConfigList<BackupJobConfig>("backupJobs");
      jobs->Append(NewJob(job));
      RunWatched(manager, crash, [&] { manager.QueueGarbageCollection(jobs); });
      if (reports.count == reportsBefore) {
        std::printf("collected\n");
      } else {
        result = 1;
      }
    }
    manager.Shutdown();
  }
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  return result;
}

}  // namespace

// The driver works in the folders of the test that started it (XDG folders
// and TMPDIR inherited): the machine identity kept there must stay the same
// from one run to the next, or the vault would seem another computer's.
int main(int argc, char** argv) {
  int result = 1;
  try {
    result = Drive(argc, argv);
  } catch (OVException& e) {
    std::fprintf(stderr, "%s\n", static_cast<const char*>(OVException::GetReportText(2, &e, nullptr)));
  }
  std::fflush(stdout);
  return result;
}
