// Object names of the 1.0 storage format as a listing delivers them: the
// parse into path, type and attribute string, and the strict escape check
// of the consistency check.
//
// Input: one object name (a NUL ends it; the rest is ignored). Checked
// beyond the sanitizers: a parsed name's path, type and attributes (when they
// are well-formed pairs), named again, pass the strict check and parse back
// to the same.
#include <string>

#include "disk/formats/LegacyObjectName.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool HasNul(const CStr& text) {
  for (int i = 0; i < text.Len(); ++i)
    if (text[i] == 0) return true;
  return false;
}

// Pairs as the program writes them: every part non-empty and ended by a NUL.
// (An empty part cannot be told from the final NUL the name leaves out.)
bool IsWellFormedPairs(const CStr& attributes) {
  if (attributes.IsEmpty()) return true;
  if (attributes[0] == 0 || attributes.LastChar() != 0) return false;
  for (int i = 1; i < attributes.Len(); ++i)
    if (attributes[i] == 0 && attributes[i - 1] == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const char* text = name.c_str();  // up to the first NUL, as a listing's name

  try {
    LegacyObjectName::CheckInvalidHexChars(text);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "strict check failed with %d", e.GetCode());
  }

  int type = -1;
  CStr attributes;
  CStr path;
  try {
    path = LegacyObjectName::GetPathFromObjectNameStatic(0, text, &type, &attributes);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "parse failed with %d", e.GetCode());
    return 0;
  }
  FUZZ_CHECK(type >= 0 && type <= 3, "type %d", type);
  // A decoded NUL cannot travel in a path text; such names say nothing more.
  if (HasNul(path) || !IsWellFormedPairs(attributes)) return 0;

  const bool isAttributes = type == LegacyObjectName::kFileAttributes || type == LegacyObjectName::kDirectoryAttributes;
  const CStr again = isAttributes ? LegacyObjectName::GetAttributesObjectName(
                                        path, type == LegacyObjectName::kDirectoryAttributes, attributes)
                                  : LegacyObjectName::GetObjectName(path, type);
  LegacyObjectName::CheckInvalidHexChars(again);  // our own names always pass
  int typeAgain = -1;
  CStr attributesAgain;
  const CStr pathAgain = LegacyObjectName::GetPathFromObjectNameStatic(0, again, &typeAgain, &attributesAgain);
  FUZZ_CHECK(pathAgain.EqualsCStr(path), "path changed: %s -> %s", static_cast<const char*>(path),
             static_cast<const char*>(pathAgain));
  FUZZ_CHECK(typeAgain == type, "type %d became %d", type, typeAgain);
  FUZZ_CHECK(attributesAgain.EqualsCStr(attributes), "attributes of %s changed", text);
  return 0;
}
