// A CStr as a std::string for test checks and back: all the bytes, 0 bytes
// included, so a comparison sees exactly what the string holds and gtest
// prints the difference readably.
#pragma once

#include <string>

#include "foundation/strings/CStr.h"

namespace testenv {

inline std::string ToStd(const CStr& s) {
  return std::string(static_cast<const char*>(s), static_cast<size_t>(s.Len()));
}

inline CStr FromStd(const std::string& s) {
  CStr out;
  out.AppendBytes(s.data(), static_cast<int>(s.size()));
  return out;
}

}  // namespace testenv
