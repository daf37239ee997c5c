// The background half of the backup selection dialog's think cycle: how
// often the worker thread asks the service's selection controller for its
// news. Idle, once a second; after a user action at once, then every 200 ms
// until the pass count next reaches five.
//
// The wait is a counting semaphore with a time limit; every post makes one
// later wait return at once.
//
// Thread rule: Wake from any thread; Pass from the one worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class ThinkWaiter {
 public:
  virtual ~ThinkWaiter() = default;
  // Returns after milliseconds, or at once when a post is pending (which it
  // then consumes).
  virtual void Wait(int milliseconds) = 0;
  virtual void Post() = 0;
};

class ThinkSemaphore : public ThinkWaiter {
 public:
  void Wait(int milliseconds) override;
  void Post() override;

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  int count_ = 0;
};

class SelectionThinkPacer {
 public:
  static constexpr int kIdlePeriod = 1000;
  static constexpr int kBusyPeriod = 200;
  static constexpr int kBusyPasses = 5;

  // waiter is borrowed.
  explicit SelectionThinkPacer(ThinkWaiter& waiter) : waiter_(waiter) {}

  // A user action: the next waits are short, and the current one ends now.
  void Wake();
  // One pass: wait for the period, think (an exception passes through,
  // uncounted), count the pass; the fifth pass restores the idle period.
  void Pass(const std::function<void()>& think);

  int period() const { return period_.load(); }
  int passCount() const { return passCount_.load(); }

 private:
  ThinkWaiter& waiter_;
  std::atomic<int> period_{kIdlePeriod};
  std::atomic<int> passCount_{0};
};
