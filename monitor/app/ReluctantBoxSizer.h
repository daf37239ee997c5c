// A box sizer whose minimum size grows at once and shrinks only after a
// delay. The main window's activity rows come and go with the operations of
// the service; one operation often ends a moment before the next begins,
// and a box that followed at once would make the rows below jump up and
// back down. The window uses a vertical one with 1500 ms.
//
// Ownership: as any sizer. Thread rule: GUI thread only. Failures: none.
#pragma once

#include <chrono>
#include <cstdint>

#include <wx/sizer.h>
#include <wx/timer.h>

// The kept minimum, apart from any window: the size a box reserves given
// what its content needs and when. Each dimension grows at once; a smaller
// need is taken only once it has lasted the delay.
class ReluctantMinimum {
 public:
  explicit ReluctantMinimum(int64_t delayMs) : delayMs_(delayMs) {}

  // The size to reserve at nowMs, the content needing `wanted`.
  wxSize Update(wxSize wanted, int64_t nowMs);
  // When a kept size larger than the need is due to go (ms, as nowMs), or
  // -1 when none waits.
  int64_t ShrinkDueAt() const { return smallerSinceMs_ < 0 ? -1 : smallerSinceMs_ + delayMs_; }

 private:
  int64_t delayMs_;
  wxSize kept_{0, 0};
  int64_t smallerSinceMs_ = -1;
};

class ReluctantBoxSizer : public wxBoxSizer {
 public:
  ReluctantBoxSizer(int orientation, int delayMs);

  wxSize CalcMin() override;

 private:
  // Lays the box's window out again once a kept size is due to go, since
  // nothing else may ask for a layout then.
  class ShrinkTimer : public wxTimer {
   public:
    explicit ShrinkTimer(ReluctantBoxSizer& owner) : owner_(owner) {}
    void Notify() override;

   private:
    ReluctantBoxSizer& owner_;
  };

  static int64_t NowMs();

  ReluctantMinimum minimum_;
  ShrinkTimer timer_;
};
