// The four results of a disk's consistency check, as one value the tests
// compare and print.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "disk/OrvaneBase.h"

namespace checktest {

struct CheckCounts {
  int unfixed = -1;
  int fixed = -1;
  int files = -1;
  int directories = -1;

  bool operator==(const CheckCounts& other) const {
    return unfixed == other.unfixed && fixed == other.fixed && files == other.files &&
           directories == other.directories;
  }
};

inline void PrintTo(const CheckCounts& c, std::ostream* out) {
  *out << "{unfixed " << c.unfixed << ", fixed " << c.fixed << ", files " << c.files << ", directories "
       << c.directories << "}";
}

// The disk's own check (exceptions reach the caller).
inline CheckCounts RunCheck(OrvaneBase& disk) {
  CheckCounts counts;
  disk.RunConsistencyCheck(&counts.unfixed, &counts.fixed, &counts.files, &counts.directories);
  return counts;
}

}  // namespace checktest
