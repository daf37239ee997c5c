// A bandwidth reporter for tests: adds up the byte counts a storage or
// helper request reports, per category. Requests report from their own
// threads, so every access takes the lock.
#pragma once

#include <map>
#include <mutex>

#include "foundation/TamberTypes.h"
#include "net/BandwidthReporter.h"

class CountingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(unsigned bucketID, int category, int64 bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastBucketID = bucketID;
    totals[category] += bytes;
  }
  // Bytes counted under category so far.
  int64 Total(int category) {
    std::lock_guard<std::mutex> lock(mutex);
    return totals[category];
  }

  std::mutex mutex;
  unsigned lastBucketID = 0;
  std::map<int, int64> totals;
};
