// The Range header of a GET to the WebDAV server: one "unit=start-[end]"
// range or nothing.
//
// Input: the header value. Checked beyond the sanitizers: a taken range
// starts at 0 or later within the bound, and its length is positive or -1
// (to the end); lists and suffix ranges are never taken.
#include <cstring>
#include <string>

#include "drive/webdav/DAVHeaderParsers.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  DAVByteRange range;
  if (!ParseRangeHeader(value.c_str(), &range)) return 0;
  FUZZ_CHECK(range.start >= 0 && range.start <= (int64(1) << 62), "start %lld", static_cast<long long>(range.start));
  FUZZ_CHECK(range.length == -1 || (range.length >= 1 && range.length <= (int64(1) << 62) + 1), "length %lld",
             static_cast<long long>(range.length));
  FUZZ_CHECK(std::strchr(value.c_str(), ',') == nullptr, "a list was taken: %s", value.c_str());
  return 0;
}
