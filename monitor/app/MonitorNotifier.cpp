#include "monitor/app/MonitorNotifier.h"

#include <wx/log.h>
#include <wx/notifmsg.h>

#include "monitor/app/GrowlNetwork.h"

MonitorNotifier::MonitorNotifier(Sender sender) : AsyncThread("OVMNotifier"), sender_(std::move(sender)) {
  if (!sender_) sender_ = [this](const Notice& notice) { SendToDesktop(notice); };
}

MonitorNotifier::~MonitorNotifier() { Stop(); }

void MonitorNotifier::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> hold(lock_);
  enabled_ = enabled;
}

void MonitorNotifier::SetIconPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  iconPath_ = path;
}

void MonitorNotifier::SetGrowlServer(const std::string& server) {
  std::lock_guard<std::mutex> hold(lock_);
  growlServer_ = server;
}

void MonitorNotifier::Notify(const std::string& title, const std::string& text, const std::string& name,
                             int priority) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!enabled_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(Notice{title, text, name, priority});
    if (!started_) {
      started_ = true;
      if (StartAsyncThread() != 0) {
        started_ = false;
        queue_.clear();
        return;
      }
    }
  }
  wake_.notify_one();
}

void MonitorNotifier::Stop() {
  StopAndWait();
  std::lock_guard<std::mutex> hold(lock_);
  queue_.clear();
  started_ = false;
}

void MonitorNotifier::RequestStop() {
  AsyncThread::RequestStop();
  { std::lock_guard<std::mutex> hold(lock_); }
  wake_.notify_all();
}

int MonitorNotifier::ExecuteAsyncThread() {
  for (;;) {
    Notice notice;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return IsStopRequested() || !queue_.empty(); });
      if (IsStopRequested()) return 0;
      notice = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      if (!SendToGrowl(notice)) sender_(notice);
    } catch (...) {
      // A notification is a courtesy: its failure ends nothing.
    }
  }
}

bool MonitorNotifier::SendToGrowl(const Notice& notice) {
  std::string icon;
  std::string server;
  {
    std::lock_guard<std::mutex> hold(lock_);
    icon = iconPath_;
    server = growlServer_;
  }
  if (server.empty()) return false;
  // Nothing listening costs a refused connection; a listener of another
  // account, or one that does not answer in time, gets nothing more.
  return growl(server.c_str(), "Orvane", notice.name.c_str(), notice.title.c_str(), notice.text.c_str(),
               icon.empty() ? nullptr : icon.c_str(), nullptr, nullptr) == 0;
}

void MonitorNotifier::SendToDesktop(const Notice& notice) {
  // The message is shown and let go at once: the desktop owns the bubble
  // from then on, and the monitor handles no clicks on it.
  // Without a notification service the toolkit would log its failure.
  wxLogNull quiet;
  wxNotificationMessage message(wxString::FromUTF8(notice.title), wxString::FromUTF8(notice.text));
  message.SetFlags(notice.name == "Error" ? wxICON_ERROR
                   : notice.name == "Warning" ? wxICON_WARNING
                                              : wxICON_INFORMATION);
  message.Show(wxNotificationMessage::Timeout_Auto);
}
