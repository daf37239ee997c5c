// The Amazon S3 storage request against whatever a store answers: listing
// pages (the marker loop), bucket lists and locations, copy results, HEAD
// answers, ETag checks of reads and writes, and the error bodies of refused
// requests.
//
// Input: selector byte (which operation gets the first answers), then the
// store's answers, one per part (fuzz/support/ScriptedNetwork.h).
#include <memory>

#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "fuzz/support/ScriptedNetwork.h"
#include "fuzz/support/StorageOperations.h"
#include "net/S3Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 256);
  fuzz::ScriptAnswers(fuzz::Parts(data, size, true).All());

  S3Request request;
  request.SetKeys("AKIAFUZZ", "fuzz-secret");
  request.SetEndpointHost("127.0.0.1:9");
  // Odd selectors address a sub-prefix of the bucket ("bucket/sub"), whose
  // part is cut from every listed name.
  request.SetBucket((selector & 1) != 0 ? "disk/sub" : "disk", (selector & 2) != 0);
  fuzz::RunStorageOperations(request, selector >> 2);
  try {
    std::unique_ptr<FoundFileList> prefixes(request.GetSubBuckets());
  } catch (OVException&) {
  }
  try {
    const CStr extra("x-amz-meta-fuzz: 1");
    request.CopyFileW("folder/a", "folder/b", &extra, nullptr, nullptr, nullptr);
  } catch (OVException&) {
  }
  try {
    request.CreateAndSetBucket("disk2", (selector & 4) != 0 ? "EU" : nullptr);
  } catch (OVException&) {
  }
  return 0;
}
