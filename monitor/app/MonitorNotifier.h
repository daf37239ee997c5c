// The monitor's desktop notifications, sent from a worker thread
// "OVMNotifier" so that a slow or missing notification service never holds
// up the window: to a Growl listener of the user's own account on localhost
// over GNTP, and when that does not take it, as a freedesktop notification
// through the toolkit (libnotify).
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
  // Shows one notice that GNTP did not take; runs on the worker. The default
  // sends it through the toolkit; tests put a recorder in its place.
  using Sender = std::function<void(const Notice&)>;

  explicit MonitorNotifier(Sender sender = {});
  ~MonitorNotifier() override;

  // Whether notifications are sent at all (the "sendGrowlNotifications"
  // setting).
  void SetEnabled(bool enabled);
  // The icon file the GNTP notifications name: the monitor's own icon in
  // its private runtime folder (never a fixed name in a shared folder).
  void SetIconPath(const std::string& path);
  // Where GNTP notices go: "localhost" (port 23053) unless a test names
  // another "host:port"; "" sends none.
  void SetGrowlServer(const std::string& server);
  void Notify(const std::string& title, const std::string& text, const std::string& name, int priority);
  // Stops the worker; queued notices are dropped.
  void Stop();

 private:
  int ExecuteAsyncThread() override;
  void RequestStop() override;
  // True when a GNTP listener took the notice.
  bool SendToGrowl(const Notice& notice);
  void SendToDesktop(const Notice& notice);

  Sender sender_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Notice> queue_;
  bool enabled_ = true;
  std::string iconPath_;
  std::string growlServer_ = "localhost";
  bool started_ = false;
};
