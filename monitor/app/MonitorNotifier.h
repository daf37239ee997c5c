// The monitor's desktop notifications: freedesktop notifications through the
// toolkit (libnotify), sent from a worker thread "OVMNotifier" so that a slow
// or missing notification service never holds up the window.
//
// Ownership: the application owns the one notifier; Notify copies its texts.
// Thread rule: Notify from any thread; the worker alone talks to the
// notification service. Failure: a notification that cannot be shown is
// dropped without a word, as a missing notification service is no fault of
// the monitor's. Notifications queued beyond kMaxQueued are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/threads/AsyncThread.h"

class MonitorNotifier : private AsyncThread {
 public:
  static constexpr size_t kMaxQueued = 32;

  struct Notice {
    std::string title;
    std::string text;
    std::string name;  // the kind of notification ("Backup Started", "Online", "Error")
    int priority = 0;
  };
  // Shows one notice; runs on the worker. The default sends it through the
  // toolkit; tests put a recorder in its place.
  using Sender = std::function<void(const Notice&)>;

  explicit MonitorNotifier(Sender sender = {});
  ~MonitorNotifier() override;

  // Whether notifications are sent at all (the "sendGrowlNotifications"
  // setting).
  void SetEnabled(bool enabled);
  void Notify(const std::string& title, const std::string& text, const std::string& name, int priority);
  // Stops the worker; queued notices are dropped.
  void Stop();

 private:
  int ExecuteAsyncThread() override;
  void RequestStop() override;
  static void SendThroughToolkit(const Notice& notice);

  Sender sender_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Notice> queue_;
  bool enabled_ = true;
  bool started_ = false;
};
