// A backup vault's database copy as the vault manager takes it from the
// store: expanded by BlockBackupManager::DecompressBackupDatabase (zip, gzip
// or bzip2 through TamberArk::UnArchive, within the expansion bound), then
// opened by BackupDB (which upgrades an older schema), put through the quick
// check, and read the way restores and the vault listings read it: backups
// and jobs, the directory tree, each directory's files and size, every
// version's block list and its lookup by path, the statistics.
//
// Input: selector byte (bit 0: the bytes are the expanded database itself,
// so that the engine reaches the database readers without first getting an
// archive's checksums right; else they are the copy as stored), then the
// bytes.
// Checked beyond the sanitizers: failures are OVExceptions only; a refused
// copy (an archive that expands past the bound among them) leaves no
// expanded file; a copy that expands is no longer than the bound; the walk of the directory tree ends
// (a tree whose rows loop is cut at a fixed number of directories).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "backup/block/BackupDB.h"
#include "backup/block/BackupRecords.h"
#include "backup/block/BackupStats.h"
#include "backup/block/BlockBackupManager.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Small, so that a bomb stops quickly; far above the seeds.
constexpr int64 kExpansionBound = 8 << 20;
// The walk's caps: enough for every seed, few enough to stay fast.
constexpr int kMaxDirectories = 64;
constexpr int kMaxBackups = 4;
constexpr int kMaxVersions = 64;

// The vault manager with the room of its cache folder and its ceiling set
// here: it has no online disk, and a fuzz run wants a small bound.
class BoundedManager : public BlockBackupManager {
 public:
  BoundedManager() { databaseExpansionCeiling = kExpansionBound; }
  ~BoundedManager() override { Shutdown(); }

 protected:
  int64 GetCacheFreeSpace() override { return -1; }
};

BoundedManager& Manager() {
  static BoundedManager* manager = new BoundedManager;
  return *manager;
}

// Whether a file whose name starts with name's (the expanded copies are
// named after their archive) is left in name's folder.
bool LeftBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) found = found || std::string(entry->d_name).rfind(prefix, 0) == 0;
  closedir(dir);
  return found;
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

template <class Record>
void Clear(TamberList<Record>& list) {
  list.RemoveAll(true);
}

// A list the readers append to: the records are the caller's, also those
// appended before a failure.
template <class Record>
struct OwnedRecords {
  TamberList<Record> list;
  OwnedRecords() = default;
  OwnedRecords(const OwnedRecords&) = delete;
  OwnedRecords& operator=(const OwnedRecords&) = delete;
  ~OwnedRecords() { Clear(list); }
};

void ReadVersions(BackupDB& db, int32 backupID, int64 directoryID, const CStr& path) {
  OwnedRecords<ActiveFile> versions;
  db.FileInfoForDirectoryID(backupID, directoryID, &versions.list);
  int n = 0;
  for (ActiveFile* f = versions.list.GetFirst(); f != nullptr && n < kMaxVersions; f = versions.list.GetNext(f), ++n) {
    OwnedRecords<FileReassemblyInfo> blocks;
    db.GetReassemblyInfoForFileID(f->fileid, &blocks.list);
    ActiveFile found;
    db.GetFileInfoForPathAndFile(backupID, path, f->filename, &found);
  }
}

void ReadListings(BackupDB& db) {
  CStr check;
  db.QuickCheck(&check);
  db.GetIntKeyValue("constantsversion", 0);
  db.GetLastBackupID();
  BackupStats stats;
  db.GetBackupStats(&stats);
  std::unique_ptr<TamberList<BackupJob>> jobs(db.GetBackupJobs());
  if (jobs) Clear(*jobs);
  std::unique_ptr<TamberList<BackupInfo>> backups(db.GetBackupList());
  std::vector<int32> backupIDs;
  if (backups) {
    for (BackupInfo* b = backups->GetFirst(); b != nullptr; b = backups->GetNext(b)) backupIDs.push_back(b->backupID);
    Clear(*backups);
  }
  if (backupIDs.size() > static_cast<size_t>(kMaxBackups)) backupIDs.resize(kMaxBackups);

  // The tree from the root row (id 0), breadth first; a directory met again
  // (rows that loop) is not walked twice.
  std::vector<int64> directories{0};
  for (size_t at = 0; at < directories.size() && directories.size() <= static_cast<size_t>(kMaxDirectories); ++at) {
    const int64 id = directories[at];
    DirectoryList names;
    db.GetBackupDirectories(id, &names);
    OwnedRecords<BackupDirectory> subdirs;
    db.SubdirInfoForDirectoryID(id, &subdirs.list);
    for (const int64 sub : db.SubDirsForParentID(id)) {
      bool seen = false;
      for (const int64 d : directories) seen = seen || d == sub;
      if (!seen && directories.size() < static_cast<size_t>(kMaxDirectories)) directories.push_back(sub);
    }
    for (const int32 backupID : backupIDs) {
      DirectoryList files;
      db.GetBackupDirectoryFiles(id, backupID, true, &files);
      int64 count = 0;
      int64 size = 0;
      db.GetBackupDirectorySize(id, backupID, &count, &size);
      ReadVersions(db, backupID, id, "");
    }
  }
}

void OpenAndRead(const std::string& path) {
  BackupDB db;
  try {
    db.Open(path.c_str());
    ReadListings(db);
  } catch (OVException& e) {
    fuzz::Note("database refused: %s", static_cast<const char*>(e.GetChainText()));
  }
  db.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if ((selector & 1) != 0) {
    const std::string path = fuzz::WriteRunFile("vault-backup.db", bytes);
    OpenAndRead(path);
    RemoveDatabase(path);
    return 0;
  }
  const std::string archive = fuzz::WriteRunFile("vault-backup.db.copy", bytes);
  CStr plain;
  try {
    plain = Manager().DecompressBackupDatabase(archive.c_str());
  } catch (OVException& e) {
    fuzz::Note("copy refused: %s", static_cast<const char*>(e.GetChainText()));
    FUZZ_CHECK(!LeftBeside(archive), "a refused copy left its expanded file: %s",
               static_cast<const char*>(e.GetChainText()));
    return 0;
  }
  const std::string plainPath(plain);
  FILE* file = std::fopen(plainPath.c_str(), "rb");
  FUZZ_CHECK(file != nullptr, "the expanded copy is not there");
  std::fseek(file, 0, SEEK_END);
  const long expanded = std::ftell(file);
  std::fclose(file);
  FUZZ_CHECK(expanded <= kExpansionBound, "the copy expanded to %ld bytes, past its bound", expanded);
  OpenAndRead(plainPath);
  RemoveDatabase(plainPath);
  return 0;
}
