// The activity box's room after a row went: held for the delay, then 70 %
// of it kept every 30 ms until nothing is left; a second removal holds
// again. The timer is fired by hand.
#include "monitor/app/ReluctantBoxSizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The sizer's timer, fired by hand.
struct HandTimer : ReluctantBoxSizer::ShrinkTimer {
  struct State {
    int interval = 0;
    bool oneShot = false;
    bool running = false;
  };
  explicit HandTimer(State& state) : state(state) {}
  void StartTimer(int ms, bool once) override { state = {ms, once, true}; }
  void StopTimer() override { state.running = false; }
  State& state;
};

TEST(ReluctantBoxSizerTest, ARemovedRowsRoomGoesInSteps) {
  HandTimer::State timer;
  ReluctantBoxSizer sizer(wxVERTICAL, 1500, std::make_unique<HandTimer>(timer));
  wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
  wxBoxSizer* other = new wxBoxSizer(wxHORIZONTAL);
  sizer.Add(row);
  sizer.Add(other);
  sizer.SetDimension(wxPoint(0, 0), wxSize(400, 600));
  ASSERT_TRUE(sizer.Remove(row));
  EXPECT_EQ(sizer.GetItemCount(), 1u);
  // Held for the delay.
  EXPECT_EQ(sizer.GetMinSize(), wxSize(400, 600));
  EXPECT_TRUE(timer.running && timer.oneShot && timer.interval == 1500);

  // Then 70 % at the delay's end and every 30 ms after it.
  sizer.OnShrinkTimer(1500);
  EXPECT_EQ(sizer.GetMinSize(), wxSize(280, 420));
  EXPECT_TRUE(timer.running && !timer.oneShot && timer.interval == 30);
  const std::vector<wxSize> kSteps = {{196, 294}, {137, 205}, {95, 143}, {66, 100}};
  for (const wxSize& step : kSteps) {
    sizer.OnShrinkTimer(30);
    EXPECT_EQ(sizer.GetMinSize(), step);
  }
  int steps = 0;
  while (timer.running && steps < 100) {
    sizer.OnShrinkTimer(30);
    ++steps;
  }
  EXPECT_FALSE(timer.running);
  EXPECT_LE(sizer.GetMinSize().x, 1);
  EXPECT_LE(sizer.GetMinSize().y, 1);
  EXPECT_GT(sizer.keptMinSize().y, 0) << "it stops at the first step at most 1 on both sides";

  // A second removal while shrinking holds the larger of held and current
  // size and starts the delay again.
  HandTimer::State again;
  ReluctantBoxSizer second(wxVERTICAL, 1500, std::make_unique<HandTimer>(again));
  wxBoxSizer* a = new wxBoxSizer(wxHORIZONTAL);
  wxBoxSizer* b = new wxBoxSizer(wxHORIZONTAL);
  second.Add(a);
  second.Add(b);
  second.SetDimension(wxPoint(0, 0), wxSize(400, 600));
  second.Remove(a);
  second.OnShrinkTimer(1500);
  EXPECT_EQ(second.GetMinSize(), wxSize(280, 420));
  second.SetDimension(wxPoint(0, 0), wxSize(300, 350));
  second.Remove(b);
  EXPECT_EQ(second.GetMinSize(), wxSize(300, 420));
  EXPECT_TRUE(again.running && again.oneShot && again.interval == 1500);
  // Other removals leave the size alone.
  second.Add(new wxBoxSizer(wxHORIZONTAL));
  second.OnShrinkTimer(1500);
  const wxSize held = second.GetMinSize();
  second.Remove(0);
  EXPECT_EQ(second.GetMinSize(), held);
}

}  // namespace
