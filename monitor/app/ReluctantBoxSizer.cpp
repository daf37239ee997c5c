#include "monitor/app/ReluctantBoxSizer.h"

#include <algorithm>

#include <wx/window.h>

wxSize ReluctantMinimum::Update(wxSize wanted, int64_t nowMs) {
  const wxSize grown(std::max(kept_.x, wanted.x), std::max(kept_.y, wanted.y));
  if (grown == wanted) {
    // The content needs all of it (or more): nothing waits to shrink.
    kept_ = wanted;
    smallerSinceMs_ = -1;
    return kept_;
  }
  kept_ = grown;
  if (smallerSinceMs_ < 0) smallerSinceMs_ = nowMs;
  if (nowMs - smallerSinceMs_ >= delayMs_) {
    kept_ = wanted;
    smallerSinceMs_ = -1;
  }
  return kept_;
}

ReluctantBoxSizer::ReluctantBoxSizer(int orientation, int delayMs)
    : wxBoxSizer(orientation), minimum_(delayMs), timer_(*this) {}

int64_t ReluctantBoxSizer::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

wxSize ReluctantBoxSizer::CalcMin() {
  const wxSize wanted = wxBoxSizer::CalcMin();
  const int64_t now = NowMs();
  const wxSize kept = minimum_.Update(wanted, now);
  const int64_t due = minimum_.ShrinkDueAt();
  if (due < 0) {
    timer_.Stop();
  } else if (!timer_.IsRunning()) {
    timer_.StartOnce(static_cast<int>(std::max<int64_t>(due - now, 0)) + 1);
  }
  return kept;
}

void ReluctantBoxSizer::ShrinkTimer::Notify() {
  if (wxWindow* window = owner_.GetContainingWindow()) window->Layout();
}
