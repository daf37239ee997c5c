// File attributes as a disk keeps them: key, value, key, value..., each ended
// by a NUL.
#pragma once

#include <initializer_list>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/tests/support/CStrTestSupport.h"

namespace disktest {

// The attribute text of key, value, key, value...
inline std::string Pairs(std::initializer_list<const char*> parts) {
  std::string pairs;
  for (const char* p : parts) {
    pairs += p;
    pairs.push_back('\0');
  }
  return pairs;
}

// The same text as the disks take it.
inline CStr PairsText(std::initializer_list<const char*> parts) { return testenv::FromStd(Pairs(parts)); }

}  // namespace disktest
