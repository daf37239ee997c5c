/*
 * Checks an online disk against its own object listing and repairs what disagrees. Run feeds the
 * listed names through OnListedObject and RecordAdvObject into a database, then asks that database
 * one question per kind of damage and hands each answer to a Fix method. Repaired pointers are
 * carried over into the database, so later questions see earlier results and the order of the
 * passes matters. Attempt confines a failed repair to its own row, while an exception that escapes
 * the recording of a name ends the whole check.
 */
#include "disk/formats/AdvConsistencyCheck.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "config/OVConfiguration.h"
#include "disk/ActiveOperation.h"
#include "disk/DirectoryEntry.h"
#include "disk/OperationTypes.h"
#include "disk/crypto/KeyFileManager.h"
#include "disk/formats/OrvaneAdv.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/BaseStorageRequest.h"

namespace {

constexpr char kBackupsPrefix[] = "BACKUPS/";

using ListHolder = std::unique_ptr<ConsistencyList, decltype(&FreeConsistencyList)>;

// Markers become names inside "/lost and found": only letters and digits
// may, so that a damaged marker cannot name a path of its own.
bool IsPlainMarker(const char* marker) {
  if (marker == nullptr || marker[0] == 0) return false;
  for (const char* p = marker; *p != 0; ++p) {
    const char c = *p;
    // The ranges are spelled out so that only ASCII passes, whatever the locale; "../x" fails at
    // its first dot, "a/b" at the slash.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Called inside the lambdas given to Attempt, before they write anything: a refused marker throws,
// and the row counts as unfixed.
void RequirePlainMarker(const char* marker) {
  if (!IsPlainMarker(marker)) OV_THROW_FORMAT(xInvalidMarker, "Invalid marker: %s", marker);
}

OVException Finding(const char* objectName) {
  return OVException(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xInvalidFilename),
                     static_cast<const OVException*>(nullptr), objectName);
}

// "a.txt" -> "a-<marker>.txt", "a" -> "a-<marker>".
CStr NameWithMarker(const CStr& name, const CStr& marker) {
  CStr result(name);
  // Only the last dot counts: with marker m2, "a.tar.gz" becomes "a.tar-m2.gz", and ".profile",
  // whose dot is at 0, becomes "-m2.profile".
  const int dot = result.ReverseFind('.');
  const CStr suffix = CStr::FromFormat("-%s", static_cast<const char*>(marker));
  if (dot >= 0) {
    result.Insert(dot, suffix);
  } else {
    result += suffix;
  }
  return result;
}

}  // namespace

// ---- Recording the listing ------------------------------------------------------------------------

void ParseChunkObject(const char* objectName, CStr* backupGuid, int64* chunkIndex) {
  // BACKUPS/<guid>/CHUNKS/<index>
  const char* parts[4] = {};
  size_t lengths[4] = {};
  const char* p = objectName;
  int count = 0;
  while (count < 4) {
    const char* slash = std::strchr(p, '/');
    parts[count] = p;
    lengths[count] = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
    ++count;
    if (slash == nullptr) break;
    p = slash + 1;
  }
  // The count test comes first because parts[3] is null for a shorter path. A slash left in the
  // fourth part means a fifth level and is refused. At most 18 digits pass, so the index stays
  // below 10^18 and fits an int64, which 19 digits might not.
  const bool shaped = count == 4 && std::strchr(parts[3], '/') == nullptr && lengths[0] == 7 &&
                      std::strncmp(parts[0], "BACKUPS", 7) == 0 && lengths[1] > 0 && lengths[2] == 6 &&
                      std::strncmp(parts[2], "CHUNKS", 6) == 0 && lengths[3] > 0 && lengths[3] <= 18;
  bool digits = shaped;
  for (size_t i = 0; digits && i < lengths[3]; ++i) digits = parts[3][i] >= '0' && parts[3][i] <= '9';
  if (!digits) OV_THROW_FORMAT(xInvalidFilename, "Invalid Chunk Filename: %s", objectName);
  // The outputs are written only from here on, so a refused name leaves them as they were.
  // "BACKUPS/ab12/CHUNKS/42" has lengths 7, 4, 6 and 2; the guid is "ab12" and the index grows 0,
  // 4, 42.
  backupGuid->Empty();
  backupGuid->AppendBytes(parts[1], static_cast<int>(lengths[1]));
  int64 index = 0;
  for (size_t i = 0; i < lengths[3]; ++i) index = index * 10 + (parts[3][i] - '0');
  *chunkIndex = index;
}

// Sorts one listed object by its name, special cases first, and records it as a chunk, a data
// block or a pointer. Unusable names come back as a result, so that the listing goes on; an
// unreadable attribute text or a failing repair throws instead, and OnListedObject ends the check
// on it. With a null nameKey the names are taken as they stand.
AdvRecordResult RecordAdvObject(ConsistencyDB* db, const char* objectName, int64 size, int64 lastModified,
                                const unsigned char* nameKey, const AdvAttributeRepair& repair) {
  if (std::strcmp(objectName, KeyFileManager::kKeyFileName) == 0) return AdvRecordResult::kIgnored;
  if (std::strncmp(objectName, kBackupsPrefix, sizeof(kBackupsPrefix) - 1) == 0) {
    if (std::strstr(objectName, "/CHUNKS/") == nullptr) return AdvRecordResult::kIgnored;
    try {
      CStr guid;
      int64 index = 0;
      ParseChunkObject(objectName, &guid, &index);
      db->AddChunk(guid, index, size);
      return AdvRecordResult::kRecorded;
    } catch (OVException& e) {
      OV_REPORT_ERROR(3, 2, &e, "Invalid file name: %s", objectName);
      return AdvRecordResult::kInvalidName;
    }
  }

  AdvObjectFields fields;
  int kind = kAdvPointerObject;
  try {
    kind = ParseAdvObject(objectName, &fields);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Invalid file name: %s", objectName);
    return AdvRecordResult::kInvalidName;
  }
  const int32 createdate = static_cast<int32>(lastModified);
  if (kind == kAdvDataObject) {
    db->AddFileBlock(fields.marker, fields.blockSize, size);
    return AdvRecordResult::kRecorded;
  }
  // Compared by the whole object name, ahead of the test that refuses the root marker to other
  // pointers. The root is recorded as its own parent, so it has one on record like other entries.
  if (std::strcmp(objectName, kRootTokenObject) == 0) {
    db->AddPointer(objectName, createdate, kRootMarker, kRootMarker, "", true, 0, 0);
    return AdvRecordResult::kRecorded;
  }

  // Only "0.dir" is the root: a pointer claiming its marker would pass as
  // the root in every question and could have the real token deleted.
  if (std::strcmp(fields.marker, kRootMarker) == 0) {
    const OVException e(xInvalidFilename, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xInvalidFilename),
                        static_cast<const OVException*>(nullptr), objectName);
    OV_REPORT_ERROR(3, 2, &e, "Invalid file name: %s", objectName);
    return AdvRecordResult::kInvalidName;
  }
  const bool whole = nameKey == nullptr || AdvObjectLayout::DecryptName(fields.name, fields.marker, nameKey);
  // Recorded, such a name would be rewritten by the repairs that rebuild a
  // pointer from its recorded name. The empty name is recorded: it has a
  // repair of its own, in place.
  if (!whole || (fields.name[0] != 0 && !AdvObjectLayout::IsEntryName(fields.name))) {
    return AdvRecordResult::kDamagedName;
  }
  CStr recordedName(objectName);
  // The decoded pairs are dropped here: decoding only proves that the text can be read, which
  // RebuildPointerName counts on when it copies the text unchanged.
  if (fields.attributes != nullptr) {
    try {
      AdvObjectLayout::DecodeAttributes(fields.attributes);
    } catch (OVException&) {
      // Older clients wrote "_-" between the parts; read that way the text
      // decodes, else it stays unreadable and the check cannot go on.
      if (std::strstr(fields.attributes, "_-") == nullptr) throw;
      CStr repaired(fields.attributes);
      repaired.Replace("_-", "-");
      // Decoded before repair is called, so a text that is still unreadable throws while the
      // stored object is untouched. The pointer is then recorded under the name repair returns,
      // since the old object may be gone.
      const CStr pairs = AdvObjectLayout::DecodeAttributes(repaired);
      recordedName = repair(objectName, fields, pairs);
    }
  }
  db->AddPointer(recordedName, createdate, fields.marker, fields.parentMarker, fields.name, fields.isDirectory,
                 fields.size, fields.blockSize);
  return AdvRecordResult::kRecorded;
}

// ---- The check ------------------------------------------------------------------------------------

struct AdvConsistencyCheck::ListingContext {
  AdvConsistencyCheck* check = nullptr;
  const unsigned char* nameKey = nullptr;
  bool sawRoot = false;
  std::unique_ptr<OVException> fatal;
  // Pointers the listing's own repairs wrote, already recorded: met again
  // later in the listing they would count as a second pointer of their
  // marker, and that repair would delete the one real pointer.
  std::set<std::string> written;
  // Pointers whose names are no entry names, for FixDamagedNames.
  std::vector<std::string> damaged;
};

AdvConsistencyCheck::AdvConsistencyCheck(OrvaneAdv* disk) : disk_(disk) {}

AdvConsistencyCheck::~AdvConsistencyCheck() = default;

// Lists, repairs, then counts. The outputs are zeroed first and filled only at the end, so a check
// cancelled during the listing returns zeros even where the listing has already repaired
// attributes.
void AdvConsistencyCheck::Run(int* unfixed, int* fixed, int* files, int* directories) {
  *unfixed = 0;
  *fixed = 0;
  *files = 0;
  *directories = 0;
  unfixed_ = 0;
  fixed_ = 0;
  BucketConfig* config = disk_->GetBucketConfig();
  if (config == nullptr) OV_THROW(xNotConfigured, "The online disk is not configured");
  const CStr path = CStr::FromFormat("Online Disk: %s", static_cast<const char*>(config->GetDisplayName()));
  ActiveOperation operation(&disk_->GetActiveOperationList(), kOpChkDsk, path);
  // The listing callback reaches the operation through this pointer to a local, so the cancelled,
  // finished and failed ways out below set it back to null.
  operation_ = &operation;
  try {
    db_.Open(CStr::FromFormat("%s%s", static_cast<const char*>(config->GetCachePath()), ConsistencyDB::kFileName));

    unsigned char nameKey[kAdvNameKeyLength];
    ListingContext context;
    context.check = this;
    KeyManager& keys = disk_->GetKeyManager();
    if (keys.GetEncryptFilenames() && keys.GetFilenameKey(nameKey)) context.nameKey = nameKey;
    disk_->GetStorageRequest()->GetObjectListCB("", OnListedObject, &context, nullptr, 0, nullptr);
    // A listing that could not be recorded is a failed check, not an
    // empty one.
    if (context.fatal != nullptr) throw *context.fatal;
    // Asked after fatal, because the callback also cancels the operation when it fails: the other
    // way round, a failure would pass for a plain cancel and return without an error.
    if (operation.IsCancelled()) {
      db_.Close();
      operation_ = nullptr;
      return;
    }
    // Without its change token the root is still the root: its entries
    // are not orphans.
    if (!context.sawRoot) db_.AddPointer(kRootTokenObject, 0, kRootMarker, kRootMarker, "", true, 0, 0);
    AfterListing();

    // First: placed, these pointers are whole entries for every question
    // after this one (a moved directory is its children's parent again).
    FixDamagedNames(context.damaged);
    {
      // Each pass asks its question only after the passes before it have changed the database.
      // Lists fetched together at the start could hold rows whose objects an earlier repair had
      // already replaced or deleted.
      ListHolder list(db_.GetMissingParentList(), FreeConsistencyList);
      FixMissingParents(list.get());
    }
    {
      ListHolder list(db_.GetDuplicateMarkerList(), FreeConsistencyList);
      // Works through runs of neighbours with the same marker, so the list has to bring equal
      // markers together. Markers A, A, B give one group of two rows and one of a single row; end
      // is the first row outside the group, or null after the last.
      ConsistencyObject* first = list->GetFirst();
      while (first != nullptr) {
        ConsistencyObject* end = list->GetNext(first);
        while (end != nullptr && end->marker.EqualsCStr(first->marker)) end = list->GetNext(end);
        FixDoublyLinkedGroup(first, end);
        first = end;
      }
    }
    {
      ListHolder list(db_.GetUnlinkedFileList(), FreeConsistencyList);
      FixUnlinkedFiles(list.get());
    }
    {
      ListHolder list(db_.GetMissingDataList(), FreeConsistencyList);
      FixHangingPointers(list.get());
    }
    {
      ListHolder list(db_.GetSizeMismatchList(), FreeConsistencyList);
      FixFileSizeMismatches(list.get());
    }
    {
      ListHolder list(db_.GetDuplicateNameList(), FreeConsistencyList);
      FixDuplicateDirectoryEntries(list.get());
    }
    // Pointers were replaced one by one in the store, so cached directories may still show the old
    // ones. The total includes repairs made during the listing. The second clearing below covers
    // the names FixEmptyFilenames changes.
    if (fixed_ > 0) disk_->ClearDirectoryCache();
    {
      ListHolder list(db_.GetEmptyNameList(), FreeConsistencyList);
      FixEmptyFilenames(list.get());
    }
    if (fixed_ > 0) disk_->ClearDirectoryCache();

    int64 totalFileSize = 0;
    int64 totalChunkSize = 0;
    db_.GetFileTotals(files, directories, &totalFileSize, &totalChunkSize);
    *unfixed = unfixed_;
    *fixed = fixed_;
    if (g_debugLevel >= 1) {
      const CStr fileBytes = FormatThousands(totalFileSize);
      const CStr chunkBytes = FormatThousands(totalChunkSize);
      const CStr totals = CStr::FromFormat(
          "%s dirs, %s files, %s bytes [Network Drive], %s bytes [Backup Vaults]",
          static_cast<const char*>(FormatThousands(*directories)), static_cast<const char*>(FormatThousands(*files)),
          static_cast<const char*>(fileBytes), static_cast<const char*>(chunkBytes));
      const OVException report(xConsistencyCheck, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xConsistencyCheck),
                               static_cast<const OVException*>(nullptr), totals);
      OV_REPORT_ERROR(1, 0, &report, "Consistency Check Complete (%d issues found, %d fixed)", unfixed_ + fixed_,
                      fixed_);
    }
    db_.Close();
    operation_ = nullptr;
  } catch (OVException& e) {
    db_.Close();
    operation_ = nullptr;
    OV_RETHROW(e);
  }
}

// Records one name of the listing; returning false stops it. Invalid names are counted and passed
// over. Damaged ones are only noted, because whether another pointer holds the same marker is
// known only once everything is listed.
bool AdvConsistencyCheck::OnListedObject(bool isPrefix, const char* name, int64 size, int64 lastModified,
                                         const char* etag, void* userData) {
  (void)etag;
  ListingContext* context = static_cast<ListingContext*>(userData);
  AdvConsistencyCheck* check = context->check;
  if (isPrefix) return true;
  if (!context->written.empty() && context->written.count(name) != 0) return true;
  try {
    const AdvRecordResult result = RecordAdvObject(
        &check->db_, name, size, lastModified, context->nameKey,
        [check, context](const char* oldName, const AdvObjectFields& fields, const CStr& attributes) {
          const CStr newName = check->RepairAttributes(oldName, fields, attributes);
          context->written.insert(static_cast<const char*>(newName));
          return newName;
        });
    if (result == AdvRecordResult::kInvalidName) ++check->unfixed_;
    if (result == AdvRecordResult::kDamagedName) context->damaged.emplace_back(name);
    if (result == AdvRecordResult::kRecorded && std::strcmp(name, kRootTokenObject) == 0) context->sawRoot = true;
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Fatal error during consistency check");
    context->fatal = std::make_unique<OVException>(e);
    OV_ADD_CONTEXT(*context->fatal);
    check->operation_->Cancel();
    return false;
  }
  check->operation_->AddProgress(1, -1);
  return !check->operation_->IsCancelled();
}

// Rewrites a pointer from its decoded attributes and returns the new name. It runs in the middle
// of the listing and not under Attempt, so a failed write or delete throws through RecordAdvObject
// and ends the check, where a failure in the later passes costs only its own row.
CStr AdvConsistencyCheck::RepairAttributes(const char* oldObjectName, const AdvObjectFields& fields,
                                           const CStr& attributes) {
  const CStr newName = disk_->GetPointerObjectName(fields.name, fields.marker, fields.parentMarker,
                                                   fields.isDirectory, fields.size, fields.blockSize, &attributes);
  disk_->WritePlaceholderFile(newName);
  // The new object is written first, so a failure in between leaves two pointers rather than none.
  // When both names are equal the write has replaced the object in place, and a delete would
  // remove the only pointer.
  if (!newName.EqualsCStr(CStr(oldObjectName))) disk_->GetStorageRequest()->DeleteFileW(oldObjectName);
  ++fixed_;
  const OVException finding = Finding(oldObjectName);
  OV_REPORT_ERROR(3, 0, &finding, "Object %s [%s] invalid attributes %s (fixed)", oldObjectName, fields.name,
                  fields.attributes);
  return newName;
}

// ---- Repairs --------------------------------------------------------------------------------------

void AdvConsistencyCheck::Attempt(const char* failureText, const std::function<void()>& repair) {
  // An OVException becomes a report and one unfixed count, and the caller's loop goes on to the
  // next row. The repairs raise fixed_ only after their writes and deletes, so a row that throws
  // is not counted twice. Callers build failureText beforehand because the repair may change the
  // row it describes.
  try {
    repair();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "%s", failureText);
    ++unfixed_;
  }
}

void AdvConsistencyCheck::ReportFinding(const char* objectName, const char* text) {
  const OVException finding = Finding(objectName);
  OV_REPORT_ERROR(3, 0, &finding, "%s", text);
}

// Creates the directory, then looks it up to learn its marker. Returns false, with marker
// unchanged, when the entry is missing, is no directory or has no marker. Repairs call this row
// after row with the same path, so the creating call has to accept a directory that is already
// there.
bool AdvConsistencyCheck::MakeDirectory(const char* path, CStr* marker) {
  disk_->CreateDirectoryRecursive(path, 0);
  std::unique_ptr<DirectoryEntry> entry(disk_->GetDirectoryEntry(path));
  if (entry == nullptr || !entry->isDirectory || entry->marker == nullptr) return false;
  *marker = entry->marker;
  return true;
}

// Derives the name from the row's present fields, so callers change the row first. The old
// objectname is parsed only for its attribute text, which is appended after a slash instead of
// being decoded and encoded again.
CStr AdvConsistencyCheck::RebuildPointerName(const ConsistencyObject& row) {
  AdvObjectFields old;
  ParseAdvObject(row.objectname, &old);
  CStr name = disk_->GetPointerObjectName(row.filename, row.marker, row.parentmarker, row.isdir, row.filesize,
                                          row.blocksize, nullptr);
  // The attribute text goes over as it stands: it decoded when listed.
  if (old.attributes != nullptr) {
    name += '/';
    name += old.attributes;
  }
  return name;
}

// Puts a changed row into the store, then into the database. The caller has set the new fields,
// while objectname must still hold the old name: the delete needs it, and it is overwritten
// afterwards. If the write or the delete throws, the database keeps the old record.
void AdvConsistencyCheck::ReplacePointer(ConsistencyObject* row) {
  const CStr newName = RebuildPointerName(*row);
  disk_->WritePlaceholderFile(newName);
  if (!newName.EqualsCStr(row->objectname)) disk_->GetStorageRequest()->DeleteFileW(row->objectname);
  row->objectname = newName;
  row->createdate = static_cast<int32>(GetCurrentUnixTime());
  db_.UpdatePointer(row);
}

// Works from object names, not rows, because RecordAdvObject returned before recording these
// pointers. The unreadable name is given up and the marker takes its place; marker, sizes and
// attribute text are kept, so data and children that refer to the marker still find their entry.
void AdvConsistencyCheck::FixDamagedNames(const std::vector<std::string>& objectNames) {
  for (const std::string& objectName : objectNames) {
    AdvObjectFields fields;
    ParseAdvObject(objectName.c_str(), &fields);
    const CStr marker(fields.marker);
    const CStr failure = CStr::FromFormat("Object %s damaged name (failed to restore under lost and found)",
                                          static_cast<const char*>(marker));
    Attempt(failure, [&] {
      // This also settles two damaged pointers of one marker: the first is restored and recorded
      // below, so the second finds a count of 1 and is deleted.
      if (db_.CountPointersWithMarker(marker) > 0) {
        // Another pointer names the same entry: this one is only a second,
        // unreadable link to it.
        disk_->GetStorageRequest()->DeleteFileW(objectName.c_str());
        ++fixed_;
        ReportFinding(objectName.c_str(), CStr::FromFormat("Object %s damaged name (extra link removed)",
                                                           static_cast<const char*>(marker)));
        return;
      }
      RequirePlainMarker(marker);
      CStr lostAndFound;
      if (!MakeDirectory(kLostAndFoundPath, &lostAndFound)) {
        ++unfixed_;
        return;
      }
      // The questions asked after this repair must see the folder the entry
      // now lies in, or they would take it for an orphan and move it again.
      if (db_.CountPointersWithMarker(lostAndFound) == 0) {
        std::unique_ptr<DirectoryEntry> folder(disk_->GetDirectoryEntry(kLostAndFoundPath));
        if (folder != nullptr) {
          // Once recorded, the folder gives a count above 0 and later rows skip this step. The + 1
          // drops the path's leading slash, leaving the bare folder name under the root.
          db_.AddPointer(disk_->GetObjectNameFromEntry(folder.get()), static_cast<int32>(GetCurrentUnixTime()),
                         lostAndFound, kRootMarker, kLostAndFoundPath + 1, true, 0, 0);
        }
      }
      CStr newName = disk_->GetPointerObjectName(marker, marker, lostAndFound, fields.isDirectory, fields.size,
                                                 fields.blockSize, nullptr);
      // The attribute text goes over as it stands; the next check reads it
      // like any other.
      if (fields.attributes != nullptr) {
        newName += '/';
        newName += fields.attributes;
      }
      disk_->WritePlaceholderFile(newName);
      // Recorded before the old one goes: should the delete fail, the new
      // pointer still answers for the data and the children.
      db_.AddPointer(newName, static_cast<int32>(GetCurrentUnixTime()), marker, lostAndFound, marker,
                     fields.isDirectory, fields.size, fields.blockSize);
      if (!newName.EqualsCStr(CStr(objectName.c_str()))) disk_->GetStorageRequest()->DeleteFileW(objectName.c_str());
      ++fixed_;
      ReportFinding(objectName.c_str(), CStr::FromFormat("Object %s damaged name (restored under lost and found)",
                                                         static_cast<const char*>(marker)));
    });
  }
}

// Gives orphans a folder named after their missing parent's marker, so entries that lay together
// stay together: two rows with parent m1 both go to m1 under lost and found. Only the parent
// changes; the row keeps its marker, so its own data and children stay attached.
void AdvConsistencyCheck::FixMissingParents(ConsistencyList* list) {
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    const CStr missing(row->parentmarker);
    const CStr failure = CStr::FromFormat("Object %s [%s] missing parent %s (failed to move under lost and found)",
                                          static_cast<const char*>(row->marker),
                                          static_cast<const char*>(row->filename), static_cast<const char*>(missing));
    Attempt(failure, [&] {
      RequirePlainMarker(missing);
      CStr newParent;
      if (!MakeDirectory(CStr::FromFormat("%s/%s", kLostAndFoundPath, static_cast<const char*>(missing)), &newParent)) {
        return;
      }
      // Copied because ReplacePointer overwrites row->objectname and the report needs the old
      // name.
      const CStr oldName(row->objectname);
      row->parentmarker = newParent;
      ReplacePointer(row);
      ReportFinding(oldName, CStr::FromFormat("Object %s [%s] missing parent %s (restored under lost and found)",
                                              static_cast<const char*>(row->marker),
                                              static_cast<const char*>(row->filename),
                                              static_cast<const char*>(missing)));
      ++fixed_;
    });
  }
}

// Keeps one pointer of the group, which runs from first up to but not including end, and deletes
// the rest. A name with non-ASCII characters beats a plain one; between equals the later
// createdate wins, and on a tie the row met first. With plain/300, non-ASCII/100 and
// non-ASCII/200, keeper moves from the first to the second to the third, so the plain one goes
// although it is the newest.
void AdvConsistencyCheck::FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* end) {
  ConsistencyObject* keeper = first;
  for (ConsistencyObject* row = first->next[0]; row != end; row = row->next[0]) {
    const bool rowNonASCII = HasNonASCII(row->filename);
    const bool keeperNonASCII = HasNonASCII(keeper->filename);
    if (rowNonASCII && !keeperNonASCII) {
      keeper = row;
    } else if (rowNonASCII == keeperNonASCII && row->createdate > keeper->createdate) {
      keeper = row;
    }
  }
  for (ConsistencyObject* row = first; row != end; row = row->next[0]) {
    if (row == keeper) continue;
    const CStr failure =
        CStr::FromFormat("Object %s [%s] doubly linked (failed to remove extra link)",
                         static_cast<const char*>(row->marker), static_cast<const char*>(row->filename));
    Attempt(failure, [&] {
      // The object goes before its database row: if the delete throws, the pointer stays on record
      // for the later passes.
      disk_->GetStorageRequest()->DeleteFileW(row->objectname);
      db_.DeletePointer(row->objectid);
      ++fixed_;
      ReportFinding(row->objectname,
                    CStr::FromFormat("Object %s [%s] doubly linked (extra link removed)",
                                     static_cast<const char*>(row->marker), static_cast<const char*>(row->filename)));
    });
  }
}

// Gives data that no pointer names a new pointer in lost and found; the data itself is not
// touched. The marker serves as the name and the size comes from the data, so marker k7 appears
// there as a file named k7.
void AdvConsistencyCheck::FixUnlinkedFiles(ConsistencyList* list) {
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    const CStr failure = CStr::FromFormat("File %s not linked (failed to restore under lost and found)",
                                          static_cast<const char*>(row->marker));
    Attempt(failure, [&] {
      RequirePlainMarker(row->marker);
      CStr lostAndFound;
      if (!MakeDirectory(kLostAndFoundPath, &lostAndFound)) return;
      const CStr pointer = disk_->GetPointerObjectName(row->marker, row->marker, lostAndFound, false,
                                                       row->datafilesize, row->blocksize, nullptr);
      disk_->WritePlaceholderFile(pointer);
      // Recorded so that the later questions see the new pointer. The folder is not recorded here,
      // unlike in FixDamagedNames, which works because the missing-parent question has already
      // been asked; moving this pass ahead of it would change that.
      db_.AddPointer(pointer, static_cast<int32>(GetCurrentUnixTime()), row->marker, lostAndFound, row->marker, false,
                     row->datafilesize, row->blocksize);
      ++fixed_;
      ReportFinding(OrvaneAdv::GetObjectNameForFile(row->marker, 0),
                    CStr::FromFormat("File %s not linked (restored under lost and found)",
                                     static_cast<const char*>(row->marker)));
    });
  }
}

void AdvConsistencyCheck::FixHangingPointers(ConsistencyList* list) {
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    const CStr failure = CStr::FromFormat("Object %s [%s] missing linked file (failed to remove)",
                                          static_cast<const char*>(row->marker),
                                          static_cast<const char*>(row->filename));
    Attempt(failure, [&] {
      // The listing is a snapshot: a write that ran meanwhile may have put
      // the data up after the listing passed its name. Only data that is
      // missing now lets the pointer go.
      const CStr data = OrvaneAdv::GetObjectNameForFile(row->marker, 0);
      // A non-empty etag means the data is there now. If the request throws instead, Attempt
      // catches it before the delete is reached and the pointer stays.
      if (disk_->GetStorageRequest()->GetObjectEtag(data, nullptr).NotEmpty()) {
        OV_DEBUG_PRINT(3, "Object %s [%s] linked file appeared during the check (kept)",
                       static_cast<const char*>(row->marker), static_cast<const char*>(row->filename));
        // A kept pointer counts neither as fixed nor as unfixed.
        return;
      }
      disk_->GetStorageRequest()->DeleteFileW(row->objectname);
      db_.DeletePointer(row->objectid);
      ++fixed_;
      ReportFinding(row->objectname,
                    CStr::FromFormat("Object %s [%s] missing linked file (removed)",
                                     static_cast<const char*>(row->marker), static_cast<const char*>(row->filename)));
    });
  }
}

// Takes the data's size as the true one and rewrites the pointer to match. With 100 in the pointer
// and 80 stored, the new pointer says 80, and the messages, built before the row changes, show
// [100/80].
void AdvConsistencyCheck::FixFileSizeMismatches(ConsistencyList* list) {
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    const int64 pointerSize = row->filesize;
    const CStr failure = CStr::FromFormat("Object %s [%s] file size mismatch [%I64d/%I64d] - failed to correct",
                                          static_cast<const char*>(row->marker),
                                          static_cast<const char*>(row->filename), pointerSize, row->datafilesize);
    ReportFinding(row->objectname, CStr::FromFormat("Object %s [%s] file size mismatch (corrected) [%I64d/%I64d]",
                                                    static_cast<const char*>(row->marker),
                                                    static_cast<const char*>(row->filename), pointerSize,
                                                    row->datafilesize));
    Attempt(failure, [&] {
      row->filesize = row->datafilesize;
      ReplacePointer(row);
      ++fixed_;
    });
  }
}

// The first row of each parent and name keeps its name, and later ones get their marker added, so
// the list must bring such rows together. Three entries "a.txt" with markers m1, m2 and m3 end as
// "a.txt", "a-m2.txt" and "a-m3.txt".
void AdvConsistencyCheck::FixDuplicateDirectoryEntries(ConsistencyList* list) {
  const ConsistencyObject* groupFirst = nullptr;
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    // Compared with the group's first row, not the previous one: a renamed row no longer carries
    // the name the group shares.
    if (groupFirst == nullptr || !row->parentmarker.EqualsCStr(groupFirst->parentmarker) ||
        !row->filename.EqualsCStr(groupFirst->filename)) {
      groupFirst = row;
      continue;
    }
    const CStr oldName(row->filename);
    const CStr newName = NameWithMarker(oldName, row->marker);
    const CStr failure = CStr::FromFormat("Object %s [%s] duplicate directory entry (failed to rename)",
                                          static_cast<const char*>(row->marker), static_cast<const char*>(oldName));
    ReportFinding(row->objectname, CStr::FromFormat("Object %s [%s] duplicate directory entry (renamed to %s)",
                                                    static_cast<const char*>(row->marker),
                                                    static_cast<const char*>(oldName),
                                                    static_cast<const char*>(newName)));
    Attempt(failure, [&] {
      row->filename = newName;
      ReplacePointer(row);
      ++fixed_;
    });
  }
}

// Uses the marker as the name, so it must be plain like the names given in lost and found. Only
// filename changes before ReplacePointer, so the entry stays in its directory: marker k7 with an
// empty name becomes k7 there.
void AdvConsistencyCheck::FixEmptyFilenames(ConsistencyList* list) {
  for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = list->GetNext(row)) {
    const CStr failure = CStr::FromFormat("Object %s [%s] filename is empty string - failed to correct",
                                          static_cast<const char*>(row->marker),
                                          static_cast<const char*>(row->filename));
    ReportFinding(row->objectname, CStr::FromFormat("Object %s [%s] filename is empty string (renamed to %s)",
                                                    static_cast<const char*>(row->marker),
                                                    static_cast<const char*>(row->filename),
                                                    static_cast<const char*>(row->marker)));
    Attempt(failure, [&] {
      RequirePlainMarker(row->marker);
      // Written like every other name, so encrypted on a disk whose names
      // are.
      row->filename = row->marker;
      ReplacePointer(row);
      ++fixed_;
    });
  }
}
