// The operations of a storage request that read what a store answers,
// shared by the harnesses of both storage services.
#pragma once

class BaseStorageRequest;

namespace fuzz {

// Runs every operation of request once, starting with the one the selector
// names (the first answers of the script go to it): listings and buckets,
// HEAD answers, reads with their ETag check, a write, a delete. Failures
// the operations are documented to throw (OVException) are expected; any
// other exception escapes and is a finding.
void RunStorageOperations(BaseStorageRequest& request, unsigned selector);

}  // namespace fuzz
