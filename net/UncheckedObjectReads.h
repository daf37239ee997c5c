// ScopedUncheckedObjectReads: while one lives on a thread, the object reads
// made on that thread (a storage request's ReadFile from offset 0) neither
// digest the bytes they receive nor check them against the object's ETag.
//
// For a reader that checks every byte it uses against a digest of its own,
// as the restore checks each block against its MD5: a second pass over
// every downloaded byte buys it nothing and costs most of a core in a fast
// restore. TamberHTTP leaves HTTPResult::md5Received all zeros for the
// requests such a thread makes; S3Request and NXRequest skip the ETag check.
//
// Thread rule: instances nest; each belongs to the thread that made it and
// must end there.
#pragma once

class ScopedUncheckedObjectReads {
 public:
  ScopedUncheckedObjectReads();
  ~ScopedUncheckedObjectReads();
  ScopedUncheckedObjectReads(const ScopedUncheckedObjectReads&) = delete;
  ScopedUncheckedObjectReads& operator=(const ScopedUncheckedObjectReads&) = delete;
  // Whether one lives on the calling thread.
  static bool Active();
};
