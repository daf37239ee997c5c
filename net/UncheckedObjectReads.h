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

// The opposite for a stretch inside one: while it lives, the thread's
// reads are checked again, whatever ScopedUncheckedObjectReads are around
// it. A reader that checks the whole object itself and so lets the storage
// request skip its pass puts one around the callbacks it hands the data to,
// so that what they read in turn keeps its own check. Same thread rule.
class ScopedCheckedObjectReads {
 public:
  ScopedCheckedObjectReads();
  ~ScopedCheckedObjectReads();
  ScopedCheckedObjectReads(const ScopedCheckedObjectReads&) = delete;
  ScopedCheckedObjectReads& operator=(const ScopedCheckedObjectReads&) = delete;

 private:
  int suspended_;  // the unchecked scopes around it
};
