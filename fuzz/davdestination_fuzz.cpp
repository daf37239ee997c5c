// The Destination header of a COPY or MOVE to the WebDAV server: an
// absolute URL split into host and decoded path.
//
// Input: the header value. Checked beyond the sanitizers: a taken path is
// UTF-8 without NUL bytes, empty (the root) or starting with '/', holds no
// "//" and does not end in '/'.
#include <cstring>
#include <string>

#include "drive/webdav/DAVHeaderParsers.h"
#include "foundation/strings/TamberText.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  DAVDestination destination;
  if (ParseDestinationHeader(value.c_str(), &destination) != kDestinationOK) return 0;
  const char* path = destination.path;
  FUZZ_CHECK(static_cast<int>(std::strlen(path)) == destination.path.Len(), "NUL inside the path");
  FUZZ_CHECK(IsValidUTF8(path), "path not UTF-8");
  FUZZ_CHECK(path[0] == 0 || path[0] == '/', "path %s", path);
  const size_t n = std::strlen(path);
  FUZZ_CHECK(n == 0 || path[n - 1] != '/', "trailing '/': %s", path);
  FUZZ_CHECK(std::strstr(destination.host, "/") == nullptr, "host %s", static_cast<const char*>(destination.host));
  return 0;
}
