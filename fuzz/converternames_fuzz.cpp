// One directory of a 1.0 online disk as the converter meets it: the names
// its listing delivers are parsed as 1.0 object names, the entries they
// describe form one directory listing, and the converter plans the names
// they get on the new disk.
//
// Input: the listed object names, separated by NUL bytes (at most 256 are
// used). Checked beyond the sanitizers: every planned name is non-empty
// valid UTF-8 without '/', no two entries get one name (nothing would be
// lost or skipped), and the first entry of a valid name keeps it.
#include <set>
#include <string>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/formats/LegacyObjectName.h"
#include "disk/formats/OrvaneConverter.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

constexpr size_t kMaxNames = 256;

bool HasNul(const CStr& text) {
  for (int i = 0; i < text.Len(); ++i)
    if (text[i] == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  DirectoryList listing;
  for (size_t i = 0; i < kMaxNames && !parts.AtEnd(); ++i) {
    const std::string name = parts.Next();
    int type = -1;
    CStr path;
    try {
      path = LegacyObjectName::GetPathFromObjectNameStatic(0, name.c_str(), &type, nullptr);
    } catch (OVException& e) {
      FUZZ_CHECK(e.GetCode() == xInvalidFilename, "parse failed with %d", e.GetCode());
      continue;
    }
    if (type != LegacyObjectName::kDirectory && type != LegacyObjectName::kFile) continue;
    // A decoded NUL cannot travel in a path text, and the root is no entry.
    if (HasNul(path) || path.IsEmpty() || path.LastChar() == '/') continue;
    const int slash = path.ReverseFind('/');
    CStr entryPath("/d/");
    entryPath += static_cast<const char*>(path) + slash + 1;
    listing.AddEntry(entryPath, type == LegacyObjectName::kDirectory, 0, 0, 0);
  }

  OrvaneConverter::NamePlan plan(&listing);
  std::set<std::string> given;
  std::set<std::string> seenValid;
  for (DirectoryEntry* e = listing.GetFirst(); e != nullptr; e = listing.GetNext(e)) {
    const CStr planned = plan.NameFor(e);
    const std::string name(static_cast<const char*>(planned));
    FUZZ_CHECK(!name.empty(), "empty name for %s", e->path);
    FUZZ_CHECK(name.find('/') == std::string::npos, "'/' in %s", name.c_str());
    FUZZ_CHECK(IsValidUTF8(planned), "invalid name planned: %s", name.c_str());
    FUZZ_CHECK(given.insert(name).second, "two entries named %s", name.c_str());
    const char* original = e->GetFileName();
    if (IsValidUTF8(original) && seenValid.insert(original).second) {
      FUZZ_CHECK(name == original, "%s renamed to %s", original, name.c_str());
    }
  }
  return 0;
}
