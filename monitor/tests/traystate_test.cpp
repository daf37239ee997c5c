// The tray's looks per state, the busy animation's frames, and that a state
// shown already is not drawn again.
#include "monitor/app/TrayState.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TrayStateTest, EachCallShowsWhatItsStateAsksOrNothing) {
  struct Step {
    int state;
    bool drawn;
    TrayImage image;
    const char* tooltip;
  };
  // The rows run in order on one tracker, so each result depends on the calls before it. State 3
  // swaps between two images, and the last row gets kActive1 because its third draw ended on
  // kActive0: other states in between do not restart the animation.
  const Step kSteps[] = {
      {3, true, TrayImage::kActive0, "Orvane Monitor (active)"},
      {3, true, TrayImage::kActive1, "Orvane Monitor (active)"},
      {3, true, TrayImage::kActive0, "Orvane Monitor (active)"},
      {4, true, TrayImage::kOffline, "Orvane Monitor (offline)"},
      {4, false, TrayImage::kOffline, ""},
      {5, true, TrayImage::kConnecting, "Orvane Monitor (connecting)"},
      {2, true, TrayImage::kError, "Orvane Monitor (error pending)"},
      {1, true, TrayImage::kNormal, "Orvane Monitor"},
      {7, true, TrayImage::kNormal, "Orvane Monitor"},
      {3, true, TrayImage::kActive1, "Orvane Monitor (active)"},
  };
  TrayStateTracker tray;
  int index = 0;
  for (const Step& step : kSteps) {
    TrayLook look;
    ASSERT_EQ(tray.Next(step.state, look), step.drawn) << "step " << index;
    if (step.drawn) {
      EXPECT_EQ(look.image, step.image) << "step " << index;
      EXPECT_EQ(look.tooltip, step.tooltip) << "step " << index;
    }
    // The tracker reports the state it was last given even when that call drew nothing, as in the
    // second call with 4.
    EXPECT_EQ(tray.state(), step.state);
    ++index;
  }
}

}  // namespace
