// The queue journal the 1.0 client left in an online disk's cache folder,
// read the way the offline queue imports it at start.
//
// Input: the whole journal. Checked beyond the sanitizers: the reader never
// gives an operation without a type, a size below 0, or attributes on an
// entry that says it has none; a 1.0 write's temporary name parses only in
// its one form.
#include <cstdlib>
#include <string>

#include "disk/LegacyQueueJournal.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool complete = false;
  const std::vector<LegacyQueueEntry> entries =
      ReadLegacyQueueJournal(reinterpret_cast<const char*>(data), size, &complete);
  for (const LegacyQueueEntry& entry : entries) {
    if (!entry.isOperation) continue;
    if (entry.fileSize < 0 || entry.opType == -1) std::abort();
    if (!entry.attrSet && !entry.attributes.IsEmpty()) std::abort();
    unsigned number = 0;
    if (ParseLegacyTempName(entry.srcPath, &number)) {
      const std::string expected = "/.tmp/" + std::to_string(number) + ".temp";
      // Leading zeros are the only other spelling of the same number: digits
      // only between the prefix and the suffix.
      const std::string given(static_cast<const char*>(entry.srcPath));
      if (given != expected && given.find("/.tmp/0") != 0) std::abort();
      if (given.find_first_not_of("0123456789", 6) != given.size() - 5) std::abort();
    }
  }
  return 0;
}
