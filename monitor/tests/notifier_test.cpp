// Notifications leave the caller at once and reach the desktop in order,
// also while the notification service hangs; switched off, none are sent.
#include "monitor/app/MonitorNotifier.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Both tests give MonitorNotifier a lambda in place of the desktop and learn through promises, not
// sleeps, when it has run, so a notice that never arrives hangs the test instead of failing it.
TEST(MonitorNotifierTest, AHangingDesktopDelaysNoCallerAndKeepsTheOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex lock;
  std::vector<std::string> shown;
  std::promise<void> allShown;
  // Declared after everything the lambda captures by reference, so it is destroyed before them.
  MonitorNotifier notifier([&](const MonitorNotifier::Notice& n) {
    released.wait();
    std::lock_guard<std::mutex> hold(lock);
    shown.push_back(n.title + "|" + n.text + "|" + n.name);
    // Exactly 2, since setting a promise twice throws std::future_error.
    if (shown.size() == 2) allShown.set_value();
  });
  // Both calls return while the sender is still held.
  notifier.Notify("Orvane", "Backup Started", "Backup Started", 0);
  notifier.Notify("Orvane", "Backup Complete", "Backup Complete", 0);
  release.set_value();
  allShown.get_future().wait();
  // The promise is set with the lock still held, so this waits until the lambda has left.
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(shown, (std::vector<std::string>{"Orvane|Backup Started|Backup Started",
                                             "Orvane|Backup Complete|Backup Complete"}));
}

TEST(MonitorNotifierTest, SwitchedOffNothingIsSentAndStopDropsTheRest) {
  std::mutex lock;
  std::vector<std::string> shown;
  std::promise<void> first;
  MonitorNotifier notifier([&](const MonitorNotifier::Notice& n) {
    std::lock_guard<std::mutex> hold(lock);
    shown.push_back(n.text);
    if (shown.size() == 1) first.set_value();
  });
  notifier.SetEnabled(false);
  notifier.Notify("Orvane", "off", "Online", 0);
  notifier.SetEnabled(true);
  notifier.Notify("Orvane", "on", "Online", 0);
  // Makes sure a notice was shown before Stop; had "off" been sent first, shown would begin with
  // it and the comparison would fail.
  first.get_future().wait();
  notifier.Stop();
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(shown, (std::vector<std::string>{"on"}));
}

}  // namespace
