// "cache.db" as an online disk finds it in its cache folder when it starts:
// whatever a crash, a full disk, a damaged sector or another program left
// there. The cache database's open and the reads the disk, its caches and
// the offline queue make of it: every kind of cache entry, every cached
// listing, the dirty directories, the sizes, the queued operations and the
// settings, then one write.
//
// Input: the bytes of the file, which lives in a folder of /dev/shm where
// that exists: SQLite syncs the file several times per input, and on a disk
// those syncs alone held the engine to a few runs a second.
// Checked beyond the sanitizers: only the database's documented failures are
// thrown (83 xDatabaseFailure, 103 xDatabaseCorrupt, 127 xDatabaseCantOpen,
// and 13 xInvalidFilename for a cached path of 1024 bytes or more); a file
// found damaged is set aside, never deleted, and the next open of the folder
// gives a new, empty database that works.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk/DirectoryList.h"
#include "disk/cache/CacheDB.h"
#include "disk/cache/QueuedOperation.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// The input as "cache.db" in this process's scratch folder.
std::string WriteDatabaseFile(const std::string& bytes) {
  const std::string path = fuzz::ScratchFolder("cachedb") + "/cache.db";
  fuzz::WriteBytes(path, bytes);
  return path;
}

void ReadEverything(CacheDB& db) {
  for (int type = kCacheEntryFile; type <= kCacheEntryQueued; ++type) {
    CacheEntryListHolder list(&db, db.GetCacheEntriesByType(type));
    if (!list || type != kCacheEntryDirectory) continue;
    for (CacheEntry* e = list->GetFirst(); e != nullptr; e = list->GetNext(e)) {
      DirectoryListHolder listing(db.GetDatabaseDirectoryListing(e->cacheid, e->path));
      FUZZ_CHECK(listing != nullptr, "a listing read gave null");
    }
  }
  CacheEntryListHolder dirty(&db, db.GetDirtyCacheEntries(kCacheEntryDirectory));
  CacheEntryListHolder below(&db, db.GetCacheEntriesUnderPath("", kCacheEntryFile));
  db.GetTotalSizeByType(kCacheEntryFile);
  QueuedOperationList queue;
  QueuedOperationPool pool(4, 25);
  db.GetQueuedOperations(queue, pool);
  while (QueuedOperation* op = queue.RemoveHead()) pool.Put(op);
  CStr value;
  db.GetKeyValue("lastarchivetime", value);
  db.AddUpdateKeyValue("lastarchivetime", "1700000000");
  db.AddFile("/fuzz-written", kCacheEntryFile, 1, nullptr, 1);
}

bool Documented(int code) {
  return code == xDatabaseFailure || code == xDatabaseCorrupt || code == xDatabaseCantOpen || code == xInvalidFilename;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = WriteDatabaseFile(std::string(reinterpret_cast<const char*>(data), size));
  // What an earlier run left beside it.
  for (const char* leftover : {"-journal", "-wal", "-shm", ".corrupt", ".corrupt-wal", ".corrupt-shm", ".corrupt.1",
                               ".corrupt.1-wal", ".corrupt.1-shm"})
    UnlinkUTF8((path + leftover).c_str());

  bool damaged = false;
  {
    CacheDB db;
    try {
      db.Open(path.c_str());
      ReadEverything(db);
    } catch (OVException& e) {
      FUZZ_CHECK(Documented(e.GetCode()), "the cache database failed with %d: %s", e.GetCode(),
                 static_cast<const char*>(e.GetErrorDetails()));
      fuzz::Note("failed: %d %s", e.GetCode(), static_cast<const char*>(e.GetErrorDetails()));
      damaged = e.GetCode() == xDatabaseCorrupt;
    }
  }
  if (!damaged) return 0;

  FUZZ_CHECK(!FileExistsUTF8(path.c_str()), "a damaged cache.db was left in place");
  FUZZ_CHECK(FileExistsUTF8((path + ".corrupt").c_str()), "a damaged cache.db was not kept");
  FUZZ_CHECK(!FileExistsUTF8((path + "-wal").c_str()), "a damaged cache.db left its log for the new one");
  CacheDB fresh;
  try {
    fresh.Open(path.c_str());
    FUZZ_CHECK(fresh.GetCacheEntriesByType(kCacheEntryFile) == nullptr, "the rebuilt database is not empty");
    fresh.AddFile("/after", kCacheEntryFile, 1, nullptr, 1);
  } catch (OVException& e) {
    fuzz::Fail("the rebuilt database fails: %s", static_cast<const char*>(e.GetErrorDetails()));
  }
  return 0;
}
