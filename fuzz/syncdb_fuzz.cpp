// ".sync.db" as a sync pass finds it in the root of a sync folder: whatever a
// crash, a damaged sector, an older version or another program (or the
// folder's user) left there. The engine's open, the reads and writes of a
// pass, and a reader's open of the same bytes.
//
// Input: the bytes of the file, which lives in a folder of /dev/shm where
// that exists (SQLite syncs the file several times per input).
// Checked beyond the sanitizers: only the database's documented failures are
// thrown (83 xDatabaseFailure, 103 xDatabaseCorrupt, 89 xAssertFailed for
// a version outside 0 to 5, 151 xDatabaseSchemaInvalid for the reader); a
// file the engine takes holds the engine's own tables and indexes only and
// runs a pass's statements; a refused file is set aside with its logs, and
// the next open of the folder gives a new, empty database that works.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "fuzz/support/FuzzSupport.h"
#include "sync/SyncDB.h"

namespace {

// The folder that holds the input as ".sync.db".
std::string DatabaseFolder() { return fuzz::ScratchFolder("syncdb"); }

// Empties the folder of what an earlier input left.
void ClearFolder(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// Only the engine's own objects: no trigger or view survives an open.
void CheckOwnSchemaOnly(const std::string& path) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT type, name FROM sqlite_master;", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      FUZZ_CHECK(type != nullptr && (std::strcmp(type, "table") == 0 || std::strcmp(type, "index") == 0),
                 "an opened database holds a %s named %s", type != nullptr ? type : "(null)",
                 name != nullptr ? name : "(null)");
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}

// What a pass does with an open database.
void RunPassStatements(SyncDB& db, const std::string& folder) {
  const std::string file = folder + "/dir/file.txt";
  db.DeleteMeta(SyncDB::kMetaDeleteAsap);
  db.NextJobIds();
  db.BeginTransactionWithRetry();
  db.GetLastModified(file.c_str());
  db.AddFileOrDirectoryIfMissing((folder + "/dir").c_str(), 1, 1);
  db.AddOrUpdateFileOrDirectory(file.c_str(), 1000, 7);
  db.AddOrUpdateFileInProgress(file.c_str());
  db.AddOrUpdateExcludedFileOrDirectory((folder + "/dir/skip.iso").c_str());
  db.UpdateJobIdLikeFiles((folder + "/dir").c_str());
  db.CommitTransactionWithRetry();
  FUZZ_CHECK(db.GetLastModified(file.c_str()) == 1000, "a row written is not read back");
  db.DeleteFilesInProgress();
  db.CleanupFileAndDirectoryExclusions(folder.c_str());
  db.CleanupFileAndDirectoryFiles(folder.c_str());
  db.DeleteDirectory((folder + "/dir").c_str());
}

bool Documented(int code, bool reader) {
  return code == xDatabaseFailure || code == xDatabaseCorrupt || code == xAssertFailed ||
         (reader && code == xDatabaseSchemaInvalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = DatabaseFolder();
  ClearFolder(folder);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = SyncDB::PathInFolder(folder.c_str()).operator const char*();
  fuzz::WriteBytes(path, bytes);

  // A reader of the same bytes: it opens or fails in a documented way.
  {
    SyncDB reader(true);
    reader.SetRetryDelay([](int) { return 0; });
    try {
      reader.Open(path.c_str());
      reader.GetMeta(SyncDB::kMetaDeleteAsap);
      reader.IsDirectoryInProgress(folder.c_str());
      reader.IsFileOrDirectoryExcludedRecursive((folder + "/a/b").c_str(), folder.c_str());
    } catch (OVException& e) {
      FUZZ_CHECK(Documented(e.GetCode(), true), "the reader failed with %d: %s", e.GetCode(),
                 static_cast<const char*>(e.GetErrorDetails()));
    }
  }
  ClearFolder(folder);
  fuzz::WriteBytes(path, bytes);

  bool refused = false;
  {
    SyncDB db(false);
    db.SetRetryDelay([](int) { return 0; });
    try {
      db.Open(path.c_str());
      CheckOwnSchemaOnly(path);
      RunPassStatements(db, folder);
    } catch (OVException& e) {
      FUZZ_CHECK(Documented(e.GetCode(), false), "the engine failed with %d: %s", e.GetCode(),
                 static_cast<const char*>(e.GetErrorDetails()));
      fuzz::Note("failed: %d %s", e.GetCode(), static_cast<const char*>(e.GetErrorDetails()));
      refused = !db.IsOpen();
    }
  }
  if (!refused) return 0;

  CStr aside;
  FUZZ_CHECK(SyncDB::SetAside(path.c_str(), &aside), "a refused database could not be set aside");
  FUZZ_CHECK(!FileExistsUTF8(path.c_str()), "a refused database was left in place");
  FUZZ_CHECK(aside.NotEmpty() && FileExistsUTF8(aside), "a refused database was not kept");
  FUZZ_CHECK(!FileExistsUTF8((path + "-wal").c_str()) && !FileExistsUTF8((path + "-journal").c_str()),
             "a refused database left its log for the new one");
  SyncDB fresh(false);
  try {
    fresh.Open(path.c_str());
    fresh.NextJobIds();
    FUZZ_CHECK(fresh.GetFilesJobId() == 0, "the rebuilt database is not empty");
    RunPassStatements(fresh, folder);
  } catch (OVException& e) {
    fuzz::Fail("the rebuilt database fails: %s", static_cast<const char*>(e.GetErrorDetails()));
  }
  return 0;
}
