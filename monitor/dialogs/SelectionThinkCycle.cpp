/*
 * Paces a worker's passes: a post to the semaphore cuts the current wait short, and the atomic
 * period tells the next ones how long to last.
 */
#include "monitor/dialogs/SelectionThinkCycle.h"

#include <chrono>

void ThinkSemaphore::Wait(int milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  posted_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return count_ > 0; });
  if (count_ > 0) --count_;
}

void ThinkSemaphore::Post() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
  }
  posted_.notify_one();
}

void SelectionThinkPacer::Wake() {
  period_.store(kBusyPeriod);
  waiter_.Post();
}

void SelectionThinkPacer::Pass(const std::function<void()>& think) {
  waiter_.Wait(period_.load());
  think();
  // Wake leaves the count alone: woken at 3, two passes follow before the idle period returns.
  if (passCount_.fetch_add(1) + 1 >= kBusyPasses) {
    passCount_.store(0);
    period_.store(kIdlePeriod);
  }
}
