// The sort map of a repacking instruction as the client-side clean-up reads
// it: the text the vault database (or a helper server sharing the protocol)
// gives for one old chunk, lines of "<offset>\t<length>\t<new chunk id>".
//
// Input: the map (up to the first NUL, as the session receives a C string).
// Checked beyond the sanitizers: only 161 xInvalidBlockData is thrown, and
// exactly when some non-empty line is not three fields of decimal digits
// within range; a map that reads gives one run per non-empty line, and the
// runs written out again read back as the same runs.
#include <cstring>
#include <string>
#include <vector>

#include "backup/block/GarbageCollectionHelper.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool DigitsWithin(const std::string& field, const std::string& maximum) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t first = field.find_first_not_of('0');
  const std::string value = first == std::string::npos ? "0" : field.substr(first);
  return value.size() < maximum.size() || (value.size() == maximum.size() && value <= maximum);
}

// Whether every non-empty line is a run; *lines counts them.
bool AllLinesAreRuns(const std::string& map, size_t* lines) {
  bool ok = true;
  *lines = 0;
  size_t start = 0;
  while (start < map.size()) {
    size_t end = map.find('\n', start);
    if (end == std::string::npos) end = map.size();
    if (end > start) {
      ++*lines;
      std::vector<std::string> fields;
      size_t fieldStart = start;
      for (size_t p = start; p <= end; ++p) {
        if (p == end || map[p] == '\t') {
          fields.push_back(map.substr(fieldStart, p - fieldStart));
          fieldStart = p + 1;
        }
      }
      ok = ok && fields.size() == 3 && DigitsWithin(fields[0], "2147483647") &&
           DigitsWithin(fields[1], "2147483647") && DigitsWithin(fields[2], "9223372036854775807");
    }
    start = end + 1;
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string map(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  size_t lines = 0;
  const bool wellFormed = AllLinesAreRuns(map, &lines);
  std::vector<GarbageCollectionHelper::SortMapRun> runs;
  try {
    runs = GarbageCollectionHelper::ParseSortMap(map.c_str());
  } catch (OVException& e) {
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetErrorDetails()));
    FUZZ_CHECK(e.GetCode() == xInvalidBlockData, "ParseSortMap failed with %d", e.GetCode());
    FUZZ_CHECK(!wellFormed, "a well-formed map of %zu lines was refused", lines);
    return 0;
  }
  FUZZ_CHECK(wellFormed, "a malformed map was read as %zu runs", runs.size());
  FUZZ_CHECK(runs.size() == lines, "%zu runs from %zu lines", runs.size(), lines);
  std::string again;
  for (const auto& run : runs) {
    FUZZ_CHECK(run.offset >= 0 && run.length >= 0 && run.destination >= 0, "a negative field was read");
    again += std::to_string(run.offset) + "\t" + std::to_string(run.length) + "\t" + std::to_string(run.destination) +
             "\n";
  }
  const auto reread = GarbageCollectionHelper::ParseSortMap(again.c_str());
  FUZZ_CHECK(reread.size() == runs.size(), "written again: %zu runs, not %zu", reread.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    FUZZ_CHECK(reread[i].offset == runs[i].offset && reread[i].length == runs[i].length &&
                   reread[i].destination == runs[i].destination,
               "run %zu changed when written again", i);
  }
  return 0;
}
