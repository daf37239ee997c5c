// The names of the 1.0 client's temporary copies as its queue journal gives
// them: "/.tmp/<n>.temp", n decimal digits only.
#include <gtest/gtest.h>

#include "disk/LegacyQueueJournal.h"

namespace {

// Covers the digits-only rule and the range of the number. Leading zeros are accepted, while
// blanks, signs and "0x", which C number parsers may take, are refused.
TEST(LegacyTempNameTest, OnlyDigitsBetweenPrefixAndSuffix) {
  struct Case {
    const char* srcPath;
    bool accepted;
    unsigned number;
  };
  // 4294967295 is the largest 32-bit unsigned value; one more must be refused, not wrapped around
  // to 0.
  const Case kCases[] = {
      {"/.tmp/7.temp", true, 7},
      {"/.tmp/0.temp", true, 0},
      {"/.tmp/007.temp", true, 7},
      {"/.tmp/4294967295.temp", true, 4294967295u},
      {"/.tmp/4294967296.temp", false, 0},
      {"/.tmp/99999999999999999999999.temp", false, 0},
      {"/.tmp/\v7.temp", false, 0},
      {"/.tmp/ 7.temp", false, 0},
      {"/.tmp/\t7.temp", false, 0},
      {"/.tmp/\n7.temp", false, 0},
      {"/.tmp/+7.temp", false, 0},
      {"/.tmp/-7.temp", false, 0},
      {"/.tmp/7 .temp", false, 0},
      {"/.tmp/0x7.temp", false, 0},
      {"/.tmp/.temp", false, 0},
      {"/.tmp/7.temp ", false, 0},
      {"/.tmp/7", false, 0},
      {"/tmp/7.temp", false, 0},
      {"/.tmp/7.tempx", false, 0},
  };
  for (const Case& c : kCases) {
    // A value no row uses, so the check below proves that a refused name leaves the caller's
    // number untouched.
    unsigned number = 12345;
    EXPECT_EQ(ParseLegacyTempName(c.srcPath, &number), c.accepted) << '"' << c.srcPath << '"';
    EXPECT_EQ(number, c.accepted ? c.number : 12345u) << '"' << c.srcPath << '"';
  }
}

}  // namespace
