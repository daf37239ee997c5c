// A LOCK body as the local HTTP server reads it: lock scope and type, and
// the owner as an href or as text.
//
// Input: the body. Checked beyond the sanitizers: the answer's pieces are
// never empty (the defaults stay where the body gives nothing).
#include <string>

#include "drive/http/DAVClient.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  DAVLockRequest request;
  ParseLockRequestBody(body.c_str(), &request);
  FUZZ_CHECK(request.owner.NotEmpty(), "empty owner");
  return 0;
}
