// A 2.0 online disk's bucket listing as the consistency check records it:
// every listed name (pointers, data objects, vault chunks, the key file and
// whatever else a bucket may hold) goes into the scratch database, attribute
// text with the older "_-" separators is rewritten, and then every damage
// question and the totals are asked.
//
// Input: a selector byte (bit 0: the disk encrypts names), then
// NUL-separated object names in listing order; the object's size and time
// come from its position. Checked beyond the sanitizers: only the documented
// failures are thrown (13 xInvalidFilename for attribute text that cannot
// be read, 83 xDatabaseFailure); the totals count every pointer recorded;
// each answer's rows have the property its question asks for.
#include <cstring>
#include <set>
#include <string>

#include "disk/cache/ConsistencyDB.h"
#include "disk/formats/AdvConsistencyCheck.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

const unsigned char kNameKey[kAdvNameKeyLength] = {
    0x1f, 0x8b, 0x08, 0x00, 0x42, 0x17, 0x99, 0xc3, 0x5e, 0x60, 0x0d, 0xaa, 0x01, 0x02, 0x03, 0x04,
    0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

int CountAndFree(ConsistencyList* list, bool (*property)(const ConsistencyObject&), const char* question) {
  int count = 0;
  for (ConsistencyObject* o = list->GetFirst(); o != nullptr; o = list->GetNext(o)) {
    FUZZ_CHECK(property(*o), "a row of %s lacks its property: %s", question, static_cast<const char*>(o->objectname));
    ++count;
  }
  FreeConsistencyList(list);
  return count;
}

void AskEverything(ConsistencyDB& db, int pointers) {
  CountAndFree(db.GetMissingParentList(), [](const ConsistencyObject& o) { return std::strcmp(o.marker, kRootMarker) != 0; },
               "missing parents");
  ConsistencyList* shared = db.GetDuplicateMarkerList();
  for (ConsistencyObject* o = shared->GetFirst(); o != nullptr; o = shared->GetNext(o)) {
    const bool withPrevious = o->previous[0] != nullptr && o->previous[0]->marker.EqualsCStr(o->marker);
    const bool withNext = o->next[0] != nullptr && o->next[0]->marker.EqualsCStr(o->marker);
    FUZZ_CHECK(withPrevious || withNext, "a shared marker stands alone: %s", static_cast<const char*>(o->marker));
  }
  FreeConsistencyList(shared);
  CountAndFree(db.GetUnlinkedFileList(), [](const ConsistencyObject& o) { return o.filename.IsEmpty(); },
               "unlinked data");
  CountAndFree(db.GetMissingDataList(), [](const ConsistencyObject& o) { return !o.isdir && o.filesize > 0; },
               "missing data");
  CountAndFree(db.GetSizeMismatchList(), [](const ConsistencyObject& o) { return o.filesize != o.datafilesize; },
               "size mismatches");
  CountAndFree(db.GetDuplicateNameList(), [](const ConsistencyObject& o) { return std::strcmp(o.marker, kRootMarker) != 0; },
               "duplicate names");
  CountAndFree(db.GetEmptyNameList(),
               [](const ConsistencyObject& o) { return o.filename.IsEmpty() && std::strcmp(o.marker, kRootMarker) != 0; },
               "empty names");
  int files = -1;
  int directories = -1;
  int64 size = -1;
  int64 chunks = -1;
  db.GetFileTotals(&files, &directories, &size, &chunks);
  FUZZ_CHECK(files + directories == pointers, "%d files and %d directories of %d pointers", files, directories,
             pointers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  const unsigned char* nameKey = (selector & 1) != 0 ? kNameKey : nullptr;
  fuzz::Parts parts(data, size);
  ConsistencyDB db;
  try {
    // In memory: the file is made anew at every open and never read, and
    // a file per input would slow the engine down to a few runs a second.
    db.Open(":memory:");
    int pointers = 0;
    std::set<std::string> written;
    for (size_t i = 0; !parts.AtEnd(); ++i) {
      const std::string name = parts.Next();
      if (written.count(name) != 0) continue;
      bool rewritten = false;
      const AdvRecordResult result = RecordAdvObject(
          &db, name.c_str(), static_cast<int64>(name.size() * 7 + i), static_cast<int64>(1700000000 + i), nameKey,
          [&](const char* oldName, const AdvObjectFields& fields, const CStr& attributes) {
            FUZZ_CHECK(std::strstr(oldName, "_-") != nullptr, "an attribute repair without the older separator");
            rewritten = true;
            const CStr newName =
                AdvObjectLayout::BuildPointerObjectName(fields.name, fields.marker, fields.parentMarker,
                                                        fields.isDirectory, fields.size, fields.blockSize, &attributes,
                                                        nameKey);
            written.insert(static_cast<const char*>(newName));
            return newName;
          });
      fuzz::Note("%s: %d%s", name.c_str(), static_cast<int>(result), rewritten ? " (rewritten)" : "");
      if (result != AdvRecordResult::kRecorded) continue;
      AdvObjectFields fields;
      if (name.rfind("BACKUPS/", 0) != 0 && ParseAdvObject(name.c_str(), &fields) == kAdvPointerObject) ++pointers;
    }
    AskEverything(db, pointers);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename || e.GetCode() == xDatabaseFailure, "the check failed with %d: %s",
               e.GetCode(), static_cast<const char*>(e.GetErrorDetails()));
    fuzz::Note("failed: %d %s", e.GetCode(), static_cast<const char*>(e.GetErrorDetails()));
  }
  return 0;
}
