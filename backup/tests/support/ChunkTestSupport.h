// Support of the chunk packing tests: vaults on a real 2.0 disk in the local
// object store, and, for the fault seams, on a disk whose chunk operations
// store the chunk objects in the store through its storage request with a
// gate that holds uploads and a number of uploads to refuse; each with a
// vault database in a private folder, whose rows the sqlite3 tool reads.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/block/BackupDB.h"
#include "backup/block/BlockBackupManager.h"
#include "backup/jobs/BackupUtil.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/StoreTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"

namespace chunktest {

// The seam on chunk uploads that the test disks share: a gate that holds
// uploads while it is closed, and a number of uploads to refuse.
class UploadGate {
 public:
  // Counts an upload and waits while the gate is closed; true when this
  // upload is one to refuse.
  bool PassUpload() {
    std::unique_lock<std::mutex> hold(gateLock);
    ++writeCalls;
    gateChanged.notify_all();
    gateChanged.wait(hold, [this] { return gateOpen; });
    if (refuseWrites <= 0) return false;
    --refuseWrites;
    return true;
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> hold(gateLock);
    gateOpen = open;
    gateChanged.notify_all();
  }
  void RefuseWrites(int n) {
    std::lock_guard<std::mutex> hold(gateLock);
    refuseWrites = n;
  }
  int WriteCalls() {
    std::lock_guard<std::mutex> hold(gateLock);
    return writeCalls;
  }
  // Waits (no time limit: the test's own) until n uploads have started.
  void WaitForWriteCalls(int n) {
    std::unique_lock<std::mutex> hold(gateLock);
    gateChanged.wait(hold, [&] { return writeCalls >= n; });
  }

 private:
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool gateOpen = true;
  int refuseWrites = 0;
  int writeCalls = 0;
};

// A StoreTestDisk with the chunk operations of a vault over its bucket.
// Uploads pass the gate: held while it is closed, the next refused ones
// failing with 16 (not a network failure, so no online check is asked).
class SeamChunkDisk : public disktest::StoreTestDisk, public UploadGate {
 public:
  explicit SeamChunkDisk(const objectstore::ObjectStoreEnv& env) : disktest::StoreTestDisk(env) {}

  // Vouches for no digest, so the chunk rows of the tests on this disk are
  // digested by the vault database itself.
  bool WriteChunkFile(const char* vault, int64 chunkIndex, int64 size, OrvaneWriteCallback getData, void* context,
                      int, unsigned char*) override {
    CallScope call(this);
    if (PassUpload()) OV_THROW(xFileWriteFailed, "Chunk upload refused by the test");
    {
      std::lock_guard<std::mutex> hold(lock);
      if (writesUnreachable) OV_THROW(xConnectFailed, "Chunk store unreachable (test)");
    }
    if (TakeOne(&cutWrites)) {
      // Takes half of the bytes, as a connection lost mid-upload does.
      std::vector<char> buffer(4096);
      int64 taken = 0;
      while (taken < size / 2) {
        int n = 0;
        if (!getData(buffer.data(), &n, static_cast<int>(buffer.size()), context) || n <= 0) break;
        taken += n;
      }
      OV_THROW(xFileWriteFailed, "Chunk upload cut by the test");
    }
    Storage().WriteFile(BackupUtil::GetChunkObjectName(vault, chunkIndex), size, getData, context, false, nullptr,
                      nullptr);
    return false;
  }

  void ReadChunkFile(const char* vault, int64 chunkIndex, BackupReadCallback onData, void* context,
                     int) override {
    CallScope call(this);
    {
      std::lock_guard<std::mutex> hold(lock);
      ++readCalls;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      if (readsUnreachable) OV_THROW(xConnectFailed, "Chunk store unreachable (test)");
    }
    if (TakeOne(&cutReads)) {
      // Delivers the first half of the object, then fails.
      std::string whole;
      ReadObject(BackupUtil::GetChunkObjectName(vault, chunkIndex), AppendTo, &whole);
      onData(whole.data(), static_cast<int>(whole.size() / 2), context);
      OV_THROW(xFileReadFailed, "Chunk download cut by the test");
    }
    ReadObject(BackupUtil::GetChunkObjectName(vault, chunkIndex), onData, context);
  }

  // The next n uploads fail after taking half of the chunk's bytes, the
  // next n downloads after delivering half of them (16 and 76, no network
  // failure either).
  void CutWrites(int n) {
    std::lock_guard<std::mutex> hold(lock);
    cutWrites = n;
  }
  void CutReads(int n) {
    std::lock_guard<std::mutex> hold(lock);
    cutReads = n;
  }
  // While set, downloads fail as a network that is down does (4, which
  // callers retry after asking the online check).
  void SetReadsUnreachable(bool unreachable) {
    std::lock_guard<std::mutex> hold(lock);
    readsUnreachable = unreachable;
  }
  // While set, uploads fail as a network that is down does.
  void SetWritesUnreachable(bool unreachable) {
    std::lock_guard<std::mutex> hold(lock);
    writesUnreachable = unreachable;
  }
  int ReadCalls() {
    std::lock_guard<std::mutex> hold(lock);
    return readCalls;
  }

 private:
  void ReadObject(const CStr& name, BackupReadCallback onData, void* context) {
    struct Reader {
      BackupReadCallback onData;
      void* context;
    } reader{onData, context};
    Storage().ReadFile(
        name,
        [](const char* data, int length, const HTTPWriteInfo* info) {
          Reader* r = static_cast<Reader*>(info->writeData);
          r->onData(data, length, r->context);
        },
        [](int, int64, const CStr&, void*) {}, &reader, 0);
  }


  bool TakeOne(int* counter) {
    std::lock_guard<std::mutex> hold(lock);
    if (*counter <= 0) return false;
    --*counter;
    return true;
  }
  static void AppendTo(const char* data, int length, void* context) {
    static_cast<std::string*>(context)->append(data, static_cast<size_t>(length));
  }

  std::mutex lock;
  int cutWrites = 0;
  int cutReads = 0;
  bool readsUnreachable = false;
  bool writesUnreachable = false;
  int readCalls = 0;
};

// A vault under test: its online disk, its database in a private folder
// and where the store keeps its objects (for the swift tool).
class TestVault {
 public:
  TestVault() : dbPath(folder.file("vault-backup.db")) {}
  virtual ~TestVault() { db.Close(); }
  TestVault(const TestVault&) = delete;
  TestVault& operator=(const TestVault&) = delete;

  virtual OrvaneBase* Disk() = 0;
  // Swift container and name prefix of the disk's objects.
  virtual std::string Container() const = 0;
  virtual std::string ObjectPrefix() const { return ""; }

  // The chunk object as the disk reads it back.
  std::string StoredChunk(const char* vault, int64 chunkIndex) {
    std::string data;
    Disk()->ReadChunkFile(
        vault, chunkIndex,
        [](const char* bytes, int length, void* context) {
          static_cast<std::string*>(context)->append(bytes, static_cast<size_t>(length));
        },
        &data, 0);
    return data;
  }

  std::string error;  // set when the vault could not be made
  testenv::TempDir folder;
  std::string dbPath;
  BackupDB db;
};

// A bucket of the test's own with a configured SeamChunkDisk (data key
// given or none).
class SeamVault : public TestVault, public disktest::StoreBucket {
 public:
  explicit SeamVault(const std::string& dataKey = "") {
    error = CreateBucket(folder.path());
    if (!error.empty()) return;
    disk = std::make_unique<SeamChunkDisk>(objectstore::GetObjectStoreEnv());
    disk->SetInitialConfiguration(&config, nullptr, nullptr);
    if (!dataKey.empty()) disk->GetKeyManager().SetKeys("", dataKey.c_str(), nullptr, false, nullptr);
    db.Open(dbPath.c_str());
  }
  ~SeamVault() override {
    db.Close();
    if (disk != nullptr) {
      disk->Shutdown();
      disk.reset();
    }
  }

  OrvaneBase* Disk() override { return disk.get(); }
  std::string Container() const override { return bucket; }

  std::unique_ptr<SeamChunkDisk> disk;
};

// A real 2.0 disk in the store (S3 API); with a password its new data is
// encrypted with the key file's data key.
class AdvVault : public TestVault {
 public:
  explicit AdvVault(const std::string& password) {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    if (!env.loaded) {
      error = env.error;
      return;
    }
    site = std::make_unique<advtest::AdvSite>(env, advtest::Store::kS3);
    if (!site->ok()) {
      error = site->error();
      return;
    }
    client = std::make_unique<advtest::AdvClient>(*site, password);
    // The key file with a data key, as a disk gets its password.
    if (!password.empty()) client->disk().SetBucketPassword("", password.c_str(), false, nullptr);
    db.Open(dbPath.c_str());
  }
  ~AdvVault() override {
    db.Close();
    client.reset();
    site.reset();
  }

  OrvaneBase* Disk() override { return &client->disk(); }
  std::string Container() const override { return site->container(); }
  std::string ObjectPrefix() const override { return site->objectPrefix(); }

  std::unique_ptr<advtest::AdvSite> site;
  std::unique_ptr<advtest::AdvClient> client;
};

// Rows of a query over a vault database file, one string per row ("|"
// between columns), as the sqlite3 tool prints them.
inline std::vector<std::string> SqliteRows(const std::string& dbPath, const std::string& sql) {
  const std::string text =
      testenv::RunCommand("sqlite3 " + testenv::ShellQuote(dbPath) + " " + testenv::ShellQuote(sql) + " 2>&1").output;
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

// The same over the local database of an open manager: the manager holds
// the file exclusively, so it is closed around the query and opened again.
inline std::vector<std::string> ManagerDatabaseRows(BlockBackupManager& manager, const std::string& sql) {
  const std::string path = static_cast<const char*>(manager.GetLocalBackupDBPath());
  manager.CloseLocalBackupDB();
  std::vector<std::string> rows = SqliteRows(path, sql);
  manager.OpenLocalBackupDB();
  return rows;
}

// The fields of the last line of the backup history ("backuplog.csv") in
// logFolder, as TamberLogger writes it (the empty one after the line's last
// comma included); none when there is no line.
inline std::vector<std::string> LastBackupLogFields(const std::string& logFolder) {
  const std::string text = testenv::ReadWholeFile(logFolder + "/backuplog.csv");
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) last = text.substr(start, end - start);
    start = end + 1;
  }
  std::vector<std::string> fields;
  if (last.empty()) return fields;
  size_t at = 0;
  while (at <= last.size()) {
    size_t comma = last.find(',', at);
    if (comma == std::string::npos) comma = last.size();
    fields.push_back(last.substr(at, comma - at));
    at = comma + 1;
  }
  return fields;
}

// The result field of that line; "(no result)" when there is no line,
// "(short line)" when the last line has too few fields.
inline std::string LastBackupLogResult(const std::string& logFolder) {
  const std::vector<std::string> fields = LastBackupLogFields(logFolder);
  if (fields.empty()) return "(no result)";
  return fields.size() > 9 ? fields[9] : "(short line)";
}

}  // namespace chunktest
