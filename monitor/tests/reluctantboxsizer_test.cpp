// The activity box's kept minimum: a row that goes and a row that comes
// within the delay leave the box as it was; a smaller need is taken once
// it has lasted the delay.
#include "monitor/app/ReluctantBoxSizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ReluctantMinimumTest, GrowsAtOnceAndShrinksAfterTheDelay) {
  struct Step {
    int64_t atMs;
    wxSize wanted;
    wxSize kept;
    int64_t shrinkDueAt;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"growth is taken at once", {{0, {0, 0}, {0, 0}, -1}, {10, {300, 60}, {300, 60}, -1}, {20, {300, 120}, {300, 120}, -1}}},
      {"a row that goes is kept for the delay",
       {{0, {300, 120}, {300, 120}, -1},
        {100, {300, 60}, {300, 120}, 1600},
        {1599, {300, 60}, {300, 120}, 1600},
        {1600, {300, 60}, {300, 60}, -1}}},
      {"a row that comes back within the delay: nothing moved",
       {{0, {300, 120}, {300, 120}, -1}, {100, {300, 60}, {300, 120}, 1600}, {900, {300, 120}, {300, 120}, -1},
        // The next shrink waits the whole delay again.
        {1000, {300, 60}, {300, 120}, 2500}, {2499, {300, 60}, {300, 120}, 2500}}},
      {"the delay runs from the first smaller need, however it changes",
       {{0, {300, 180}, {300, 180}, -1}, {100, {300, 120}, {300, 180}, 1600}, {800, {300, 60}, {300, 180}, 1600},
        {1600, {300, 0}, {300, 0}, -1}}},
      {"each dimension grows at once while the other waits",
       {{0, {300, 120}, {300, 120}, -1}, {100, {400, 60}, {400, 120}, 1600}, {1700, {400, 60}, {400, 60}, -1}}},
  };
  for (const Case& c : kCases) {
    ReluctantMinimum minimum(1500);
    for (const Step& step : c.steps) {
      EXPECT_EQ(minimum.Update(step.wanted, step.atMs), step.kept) << c.what << " at " << step.atMs;
      EXPECT_EQ(minimum.ShrinkDueAt(), step.shrinkDueAt) << c.what << " at " << step.atMs;
    }
  }
}

}  // namespace
