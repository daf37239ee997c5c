// ConsistencyDB: "consistency.db", the scratch database of the 2.0 disk's
// consistency check (disk/formats/AdvConsistencyCheck.h). The check records
// every listed object here, asks a fixed set of damage questions in SQL and
// keeps the rows current while it repairs.
//
// Tables (schema version 1):
//   pointers (objectid, objectname, createdate, marker, parentmarker,
//             filename, isdir, filesize, blocksize): one row per pointer
//             object, the root ("0.dir") with marker "ROOT";
//   files (fileid, marker, filesize, blocks, maxblocks): one row per marker
//             with data, its blocks summed up;
//   blocks (blockid, marker, blockindex, blocksize): one row per data object;
//   chunks (backupguid, chunkindex, chunksize): one row per vault chunk.
// Nothing survives from one check to the next: Open deletes the file first,
// so no byte of an earlier file is ever read. Synchronous writes and the
// journal are off: a crash loses only this scratch data.
//
// Thread rule: one check uses one object on one thread; every operation
// takes the database lock anyway. Returned lists are the caller's (free them
// with FreeConsistencyList).
//
// Failures: 83 "xDatabaseFailure" with the operation's text and SQLite's
// message, e.g. "Failed to add pointer: %s".
#pragma once

#include "disk/cache/BaseDB.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"

// One row of a damage question. Every question gives the same ten columns.
struct ConsistencyObject : TamberListLinks<ConsistencyObject> {
  int32 objectid = 0;
  CStr objectname;
  int32 createdate = 0;  // Unix seconds of the pointer object
  CStr marker;
  CStr parentmarker;
  CStr filename;  // decoded (decrypted) name
  bool isdir = false;
  int64 filesize = 0;      // the size the pointer's name carries
  int64 datafilesize = 0;  // the data's total size (differs only for size mismatches)
  int32 blocksize = 0;
};

using ConsistencyList = TamberList<ConsistencyObject, TNullMutex>;

// Deletes every object of list and the list; null is ignored.
void FreeConsistencyList(ConsistencyList* list);

class ConsistencyDB : public BaseDB {
 public:
  // Name of the file in the disk's cache folder.
  static constexpr char kFileName[] = "consistency.db";

  ConsistencyDB();
  ~ConsistencyDB() override;

  // Closes an open connection, deletes the file at path and creates it
  // anew with empty tables. Throws 83 "Failed to remove old database file
  // %s" when the old file cannot be deleted, 83 "Failed to open database
  // file %s: %s (%d)", 83 "Failed to create schema: %s".
  void Open(const char* path) override;

  void RegisterSQLStatements() override;
  void SetPragmas() override;
  // Throws 83 "Failed to create schema: %s".
  void CreateDatabaseTables() override;

  // Throws 83 "Failed to add pointer: %s".
  void AddPointer(const char* objectname, int32 createdate, const char* marker, const char* parentmarker,
                  const char* filename, bool isdir, int64 filesize, int32 blocksize);
  // Writes every field of object (its pointer size) to the row objectid.
  // Throws 83 "Failed to update pointer: %s".
  void UpdatePointer(const ConsistencyObject* object);
  // Throws 83 "Failed to delete pointer: %s".
  void DeletePointer(int32 objectid);
  // Throws 83 "Failed to add chunk: %s".
  void AddChunk(const char* backupguid, int64 chunkindex, int64 chunksize);
  // One data object: adds to its marker's files row (made by the first
  // block) and adds a blocks row. Throws 83 "Failed to update file: %s",
  // "Failed to insert file: %s", "Failed to insert block: %s".
  void AddFileBlock(const char* marker, int32 blockindex, int64 blocksize);

  // The number of pointers recorded with marker. Throws 83 "Failed to
  // count pointers: %s".
  int CountPointersWithMarker(const char* marker);

  // The rows of a query that selects the ten columns of ConsistencyObject,
  // as a new list (empty when nothing matches). Throws 83 "Failed to get
  // consistency list: %s"; no partial list is left behind.
  ConsistencyList* GetConsistencyListForSql(const char* sql);

  // The damage questions, in the order the check asks them.
  // Pointers whose parent marker is no directory's marker, by parent marker.
  ConsistencyList* GetMissingParentList();
  // Pointers that share their marker with another, by marker, newest first.
  ConsistencyList* GetDuplicateMarkerList();
  // Markers with data but no file pointer: objectid is the fileid,
  // objectname the marker, parent marker and name empty.
  ConsistencyList* GetUnlinkedFileList();
  // File pointers of a size above 0 whose marker has no data.
  ConsistencyList* GetMissingDataList();
  // File pointers whose size differs from their data's total size.
  ConsistencyList* GetSizeMismatchList();
  // Pointers with the parent marker and name of another, by parent marker,
  // name, newest first.
  ConsistencyList* GetDuplicateNameList();
  // Pointers with an empty name, the root excepted.
  ConsistencyList* GetEmptyNameList();

  // Counts of file and directory pointers, the sizes their file pointers
  // name and the size of all chunks. Throws 83 "Failed to GetFileTotals: %s".
  void GetFileTotals(int* files, int* directories, int64* totalFileSize, int64* totalChunkSize);

 private:
  // Runs the registered statement index after bind(statement) has bound its
  // values; a failure throws 83 failureFormat with SQLite's message.
  template <typename Bind>
  void RunWrite(int index, const char* failureFormat, Bind bind);
  // The first column of the first row of sql as a number (0 for NULL).
  int64 QueryNumber(const char* sql);
};
