/*
 * Keeps a box from collapsing when a child sizer is removed: the present size becomes the minimum,
 * and a timer later lowers it. One timer serves both phases, first as a one-shot delay and then as
 * a repeating step, and a new removal during the shrinking puts it back into the delay.
 */
#include "monitor/app/ReluctantBoxSizer.h"

#include <algorithm>

#include <wx/window.h>

// The toolkit's timer, handing each expiry with its interval to the sizer.
class ReluctantBoxSizer::RBSTimer : public ShrinkTimer, public wxTimer {
 public:
  explicit RBSTimer(ReluctantBoxSizer& owner) : owner_(owner) {}
  void StartTimer(int ms, bool oneShot) override { wxTimer::Start(ms, oneShot); }
  void StopTimer() override { wxTimer::Stop(); }
  void Notify() override { owner_.OnShrinkTimer(GetInterval()); }

 private:
  ReluctantBoxSizer& owner_;
};

ReluctantBoxSizer::ReluctantBoxSizer(int orientation, int delayMs)
    : wxBoxSizer(orientation), timer_(std::make_unique<RBSTimer>(*this)), shrinkDelay_(delayMs) {}

ReluctantBoxSizer::ReluctantBoxSizer(int orientation, int delayMs, std::unique_ptr<ShrinkTimer> timer)
    : wxBoxSizer(orientation), timer_(std::move(timer)), shrinkDelay_(delayMs) {}

ReluctantBoxSizer::~ReluctantBoxSizer() {
  if (timer_) timer_->StopTimer();
}

bool ReluctantBoxSizer::Remove(wxSizer* child) {
  HoldMinSize();
  return wxBoxSizer::Remove(child);
}

void ReluctantBoxSizer::HoldMinSize() {
  const wxSize current = GetSize();
  keptMinSize_.x = std::max(keptMinSize_.x, current.x);
  keptMinSize_.y = std::max(keptMinSize_.y, current.y);
  SetMinSize(keptMinSize_);
  timer_->StartTimer(shrinkDelay_, true);
}

void ReluctantBoxSizer::OnShrinkTimer(int interval) {
  // The cast drops the fraction, so small sides keep falling: 5 becomes 3, then 2, then 1.
  keptMinSize_.x = static_cast<int>(keptMinSize_.x * 0.7);
  keptMinSize_.y = static_cast<int>(keptMinSize_.y * 0.7);
  // The delay has just run out, so the repeating steps begin; the end test waits for the next
  // expiry.
  if (interval == shrinkDelay_) {
    timer_->StartTimer(kShrinkStepMs, false);
  } else if (keptMinSize_.x <= 1 && keptMinSize_.y <= 1) {
    timer_->StopTimer();
  }
  SetMinSize(keptMinSize_);
  Layout();
  // The window is laid out as well, so that neighbours outside this box move into the freed room.
  if (wxWindow* window = GetContainingWindow()) window->Layout();
}
