// The property bodies the WebDAV server reads: a PROPPATCH body (the Win32
// times and attribute bits of a propertyupdate) and the check of a
// PROPFIND body.
//
// Input: the body. Checked beyond the sanitizers: attributes are taken only
// with a value, a body that parses once parses the same way again, and a
// PROPFIND body taken as valid is XML.
#include <string>

#include "drive/webdav/DAVHeaderParsers.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  DAVPropPatch first;
  const bool parsed = ParsePropPatchBody(body.c_str(), &first);
  DAVPropPatch second;
  FUZZ_CHECK(ParsePropPatchBody(body.c_str(), &second) == parsed, "a second parse disagrees");
  FUZZ_CHECK(first.modifiedTime == second.modifiedTime && first.creationTime == second.creationTime &&
                 first.hasAttributes == second.hasAttributes && first.attributes == second.attributes,
             "a second parse reads other values");
  FUZZ_CHECK(parsed || (!first.hasAttributes && first.modifiedTime == 0 && first.creationTime == 0),
             "values from a body that is no XML");

  const bool propfind = IsPropFindBodyValid(body.c_str(), static_cast<int64>(body.size()));
  FUZZ_CHECK(!propfind || parsed || body.find_first_not_of(" \t\r\n") == std::string::npos,
             "a PROPFIND body taken that is no XML");
  return 0;
}
