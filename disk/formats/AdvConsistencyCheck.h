// AdvConsistencyCheck: the consistency check and repair of a 2.0 online disk
// (OrvaneAdv::RunConsistencyCheck runs one).
//
// The check lists the whole bucket once into the scratch database
// "consistency.db" in the disk's cache folder (ConsistencyDB), asks it for
// each kind of damage and repairs by rewriting, moving or deleting pointer
// objects; data objects are never deleted. Repairs, in this order:
//   - a pointer whose name is no name of an entry (AdvObjectLayout::
//     IsEntryName, or a damaged encrypted token) is left out of the
//     database, as listings leave it out; it goes when another pointer
//     names its marker (the data stays reachable through that one), else it
//     moves into "/lost and found" named by its marker, keeping its marker,
//     kind, size and attributes, so its data or subtree stays reachable;
//   - a pointer whose parent directory is gone moves into
//     "/lost and found/<parent marker>", keeping its name;
//   - of several pointers with one marker the newest stays (a name with
//     non-ASCII bytes wins over one without), the others go;
//   - data without a file pointer becomes "/lost and found/<marker>";
//   - a file pointer whose data is missing goes, once a fresh look at the
//     storage confirms the data is still missing (a write that ran during
//     the check keeps its file);
//   - a pointer whose size disagrees with its data takes the data's size;
//   - of several entries with one name in one directory the newest keeps
//     the name, the others become name-<marker> (before the extension);
//   - an empty name becomes the entry's marker.
// Every replaced pointer is written anew before the old one is deleted, so
// a failure in between leaves a second name, never a lost entry. A failed
// repair is counted as unfixed and the check goes on; a failure to record
// the listing (a database error, attribute text that cannot be read) ends
// the check with that error and repairs nothing.
//
// Thread rule: runs on the caller's thread; one check per disk at a time
// (the database file is shared by name). Other clients may change the
// bucket meanwhile; a repair then fails or acts on stale rows, which the
// next check corrects.
//
// Failures: OVException with the location added: 83 from the database, the
// storage request's codes for the listing; a cancelled check returns
// without repairs or totals.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "disk/cache/ConsistencyDB.h"
#include "disk/formats/AdvObjectName.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class ActiveOperation;
class OrvaneAdv;

// The directory that receives what the check cannot place.
inline constexpr char kLostAndFoundPath[] = "/lost and found";

// Splits a vault chunk name "BACKUPS/<guid>/CHUNKS/<index>". Throws 13
// "xInvalidFilename" "Invalid Chunk Filename: %s" when the GUID or the index
// is missing or the index is not a decimal number.
void ParseChunkObject(const char* objectName, CStr* backupGuid, int64* chunkIndex);

// What recording one listed object came to.
enum class AdvRecordResult {
  kRecorded,     // a pointer, a data object or a chunk is in the database
  kIgnored,      // "0.key", other "BACKUPS/" objects
  kInvalidName,  // counts as one unfixed issue; the listing goes on
  kDamagedName,  // a pointer whose name is no entry name: not recorded
};

// Rewrites a pointer whose attribute text has the older "_-" separators:
// given the old object name and the pointer's fields (decoded name, repaired
// attribute pairs), returns the name of the new pointer it wrote.
using AdvAttributeRepair =
    std::function<CStr(const char* oldObjectName, const AdvObjectFields& fields, const CStr& attributes)>;

// Records one listed object into db. nameKey is the disk's name key, or
// null when names are not encrypted. A pointer whose name, plain or
// deciphered, is no entry name (not empty, yet "." or "..", with '/', or a
// token whose deciphered bytes hold a NUL inside) is not recorded:
// kDamagedName. Throws (fatal for the check) 83 for a
// database failure of a pointer or data object, 13 "Invalid attribute
// string: %s" for attribute text that cannot be repaired, and what repair
// throws.
AdvRecordResult RecordAdvObject(ConsistencyDB* db, const char* objectName, int64 size, int64 lastModified,
                                const unsigned char* nameKey, const AdvAttributeRepair& repair);

class AdvConsistencyCheck {
 public:
  // disk is borrowed and must be configured; it outlives the check.
  explicit AdvConsistencyCheck(OrvaneAdv* disk);
  virtual ~AdvConsistencyCheck();

  AdvConsistencyCheck(const AdvConsistencyCheck&) = delete;
  AdvConsistencyCheck& operator=(const AdvConsistencyCheck&) = delete;

  // The whole check. The four results are set to 0 first; they hold the
  // issues left unfixed, the fixes made and the file and directory pointers
  // counted at the end (the root counts as a directory). Throws as the
  // header says.
  void Run(int* unfixed, int* fixed, int* files, int* directories);

 protected:
  // Called once the listing is recorded, before any repair.
  virtual void AfterListing() {}

 private:
  struct ListingContext;
  static bool OnListedObject(bool isPrefix, const char* name, int64 size, int64 lastModified, const char* etag,
                             void* userData);
  CStr RepairAttributes(const char* oldObjectName, const AdvObjectFields& fields, const CStr& attributes);

  // Places the pointers with damaged names (object name and time as
  // listed).
  void FixDamagedNames(const std::vector<std::string>& objectNames);
  void FixMissingParents(ConsistencyList* list);
  void FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* end);
  void FixUnlinkedFiles(ConsistencyList* list);
  void FixHangingPointers(ConsistencyList* list);
  void FixFileSizeMismatches(ConsistencyList* list);
  void FixDuplicateDirectoryEntries(ConsistencyList* list);
  void FixEmptyFilenames(ConsistencyList* list);

  // The marker of the directory at path, made (with its parents) when
  // missing; false when it cannot be found afterwards.
  bool MakeDirectory(const char* path, CStr* marker);
  // The pointer name of row's fields, with the attribute text of its
  // current object name.
  CStr RebuildPointerName(const ConsistencyObject& row);
  // Writes the pointer of row's fields, deletes row's old object and
  // stores the new name in the row and the database.
  void ReplacePointer(ConsistencyObject* row);
  // Runs repair; a failure is reported with failureText and counted as
  // unfixed.
  void Attempt(const char* failureText, const std::function<void()>& repair);
  // A finding (severity 0) about objectName, at debug level 3.
  static void ReportFinding(const char* objectName, const char* text);

  OrvaneAdv* disk_;
  ConsistencyDB db_;
  ActiveOperation* operation_ = nullptr;
  int unfixed_ = 0;
  int fixed_ = 0;
};
