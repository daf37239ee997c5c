// The Nimbox (Swift) storage request against whatever the store answers:
// listing pages (names with control characters travel through the parser
// specially), container lists, HEAD answers, ETag checks of reads and
// writes, and refused requests.
//
// Input: selector byte (which operation gets the first answers), then the
// store's answers, one per part (fuzz/support/ScriptedNetwork.h).
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "fuzz/support/StorageOperations.h"
#include "net/NXRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  fuzz::ScriptAnswers(fuzz::Parts(data, size, true).All());

  NXRequest request;
  request.SetStorageInfo("127.0.0.1:9/v1/AUTH_fuzz", "fuzz-token", (selector & 1) != 0);
  request.SetBucket("disk", true);
  fuzz::RunStorageOperations(request, selector >> 1);
  return 0;
}
