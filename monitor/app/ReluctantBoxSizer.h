// A box sizer that gives up room slowly. The main window's activity rows
// come and go with the operations of the service; one operation often ends
// a moment before the next begins, and a box that shrank at once would make
// the rows below jump up and back down. When a child sizer is removed the
// box holds its size (the larger of what it held and what it has) for the
// delay, then lets it go in steps of 30 ms, each keeping 70 % of the held
// size, until both sides are at most 1 pixel. The main window uses a
// vertical one with 1500 ms.
//
// Only Remove(wxSizer*) holds the size; removing by index, detaching and
// clearing behave as in wxBoxSizer.
//
// Ownership: as any sizer; the sizer owns its timer. Thread rule: GUI thread
// only. Failures: none.
#pragma once

#include <memory>

#include <wx/sizer.h>
#include <wx/timer.h>

class ReluctantBoxSizer : public wxBoxSizer {
 public:
  // What the sizer needs of a timer; the sizer's own is a wxTimer, a test
  // gives one it fires by hand.
  class ShrinkTimer {
   public:
    virtual ~ShrinkTimer() = default;
    // (Re)starts the timer to fire once after ms, or every ms.
    virtual void StartTimer(int ms, bool oneShot) = 0;
    virtual void StopTimer() = 0;
  };

  // delayMs must differ from the 30 ms step: the first expiry after a hold
  // is told by its interval.
  ReluctantBoxSizer(int orientation, int delayMs);
  ReluctantBoxSizer(int orientation, int delayMs, std::unique_ptr<ShrinkTimer> timer);
  ~ReluctantBoxSizer() override;

  // Holds the size, then removes (and deletes) child.
  bool Remove(wxSizer* child) override;
  using wxBoxSizer::Remove;

  // The held size grows to the sizer's current size where that is larger;
  // it becomes the minimum size and the delay starts again.
  void HoldMinSize();
  // One expiry of the timer that had been started with interval ms.
  void OnShrinkTimer(int interval);

  wxSize keptMinSize() const { return keptMinSize_; }

  static constexpr int kShrinkStepMs = 30;

 private:
  class RBSTimer;

  wxSize keptMinSize_{0, 0};
  std::unique_ptr<ShrinkTimer> timer_;
  int shrinkDelay_;
};
