/*
 * Keeps the monitor's error entries in a vector with the newest at index 0 and decides when a
 * notification may be raised. Each ErrorList method that touches the entries or the notification
 * time holds the lock for its whole body, and none calls another, since the mutex is not
 * recursive. Readers receive copies or finished text, never references into the vector. The list
 * can change between two calls, so an index from an earlier Count may be out of date.
 */
#include "monitor/app/ErrorList.h"

#include "foundation/errors/OVErrorCode.h"

std::string ErrorListEntry::DetailLine() const {
  const std::string name = static_cast<const char*>(error.GetCodeString());
  const std::string message = static_cast<const char*>(error.GetErrorDetails());
  if (name.empty() && message.empty()) return {};
  // A consistency check shows its message alone, without the code name.
  if (error.GetCode() == xConsistencyCheck) return message;
  return name + " - " + message;
}

bool ErrorList::Accepts(const OVException& error) {
  return error.GetCode() != xBadObjectHandle && error.GetCode() != xMethodCallBeforeHello;
}

ErrorNotice ErrorList::NoticeFor(int severity) {
  ErrorNotice notice;
  const char* message = "A new message is available";
  notice.kind = "Information";
  if (severity == 1) {
    notice.kind = "Warning";
    message = "A warning was reported";
  } else if (severity == 2) {
    notice.kind = "Error";
    message = "An error was encountered";
  }
  notice.title = "Orvane " + notice.kind;
  notice.message = std::string(message) + ". Check the monitor window for details.";
  return notice;
}

void ErrorList::Add(ErrorListEntry entry) {
  std::lock_guard<std::mutex> hold(lock_);
  // Read before the move below, which may leave entry without its error.
  const int key = entry.Key();
  entries_.insert(entries_.begin(), std::move(entry));
  // Entries without a positive key are never merged, so several can be listed together.
  if (key <= 0) return;
  // The search starts behind the entry just added, which would otherwise match itself. Stopping at
  // the first match is enough, because each Add has already removed the previous duplicate.
  for (auto it = entries_.begin() + 1; it != entries_.end(); ++it) {
    if (it->SameKey(entries_.front())) {
      entries_.erase(it);
      return;
    }
  }
}

bool ErrorList::RemoveByKey(int key, bool fromMonitor) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Several entries can share key 0; a call with it removes only the newest from that source.
    if (it->Key() == key && it->fromMonitor == fromMonitor) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void ErrorList::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.clear();
}

size_t ErrorList::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

bool ErrorList::Get(size_t index, ErrorListEntry& out) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (index >= entries_.size()) return false;
  out = entries_[index];
  return true;
}

bool ErrorList::TakeNotification(int64 now) {
  std::lock_guard<std::mutex> hold(lock_);
  // A refused call leaves the noted time alone, so steady errors cannot postpone the next notice:
  // after one at 100, 159 is refused and 160 accepted. Test and update share one lock, so two
  // threads cannot both win the same interval.
  if (notified_ && now - lastNotificationTime_ < kNotifyIntervalSeconds) return false;
  notified_ = true;
  lastNotificationTime_ = now;
  return true;
}

std::string ErrorList::ClipboardText(int index) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Only -1 selects everything; any other negative index converts to a huge value and matches no
    // entry.
    if (index != -1 && static_cast<size_t>(index) != i) continue;
    const ErrorListEntry& entry = entries_[i];
    text += static_cast<const char*>(OVException::GetReportText(entry.severity, &entry.error, entry.text.c_str()));
    text += "\r\n";
  }
  return text;
}

int ErrorList::NewestSeverity() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.empty() ? -1 : entries_.front().severity;
}
