// The names a directory listing holds, as the disk tests compare them.
#pragma once

#include <string>
#include <vector>

#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"

namespace disktest {

// The file names (the text after the last '/') of the entries, in listing
// order.
inline std::vector<std::string> ListedNames(DirectoryList& list) {
  std::vector<std::string> names;
  for (DirectoryEntry* entry = list.GetFirst(); entry != nullptr; entry = list.GetNext(entry))
    names.emplace_back(entry->GetFileName());
  return names;
}

}  // namespace disktest
