// BandwidthReporter: where storage requests send the bytes they move, per
// online disk and category (1 reads and listings, 2 writes; the categories
// are those of the bandwidth report).
//
// Implementations are called from every requesting thread at once and
// protect themselves. ReportBandwidth does not throw.
#pragma once

#include "foundation/TamberTypes.h"

class BandwidthReporter {
 public:
  virtual ~BandwidthReporter() = default;
  // Adds bytes to the count of category for the online disk bucketID.
  virtual void ReportBandwidth(unsigned bucketID, int category, int64 bytes) = 0;
};
