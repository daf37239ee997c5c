// The entries of the main window's error and warning list, newest first,
// and when a new one is worth a desktop notification.
//
// An entry's context key is its error's activity id (for example the online
// disk it concerns; 0 for none): a newer entry with the same non-zero key
// replaces the older, and the service clears entries by key. The service
// and the monitor each number their activities from 1, so a key holds only
// among the entries of the process that reported them: the monitor's
// withdrawal of its own error 1 leaves the service's error 1 listed.
//
// Thread rule: every change and read takes the list's own lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/errors/OVException.h"

struct ErrorListEntry {
  int severity = 0;  // 0 information, 1 warning, 2 error
  OVException error;
  std::string text;
  bool fromMonitor = false;  // reported by the monitor's own threads, not the service

  int Key() const { return error.GetExceptionActivityID(); }
  bool SameKey(const ErrorListEntry& other) const { return Key() == other.Key() && fromMonitor == other.fromMonitor; }
  // The second line a selected entry shows; empty when there is nothing.
  std::string DetailLine() const;
};

// What a desktop notification about a new entry says.
struct ErrorNotice {
  std::string title;    // "Orvane Error"
  std::string message;  // "An error was encountered. Check the monitor window for details."
  std::string kind;     // "Error": the notification type
};

class ErrorList {
 public:
  static constexpr int64 kNotifyIntervalSeconds = 60;

  // False for the errors of the connection itself (110 and 112), which the
  // application handles and the user has no use for in the list.
  static bool Accepts(const OVException& error);
  static ErrorNotice NoticeFor(int severity);

  // At the top; drops an older entry with the same non-zero key.
  void Add(ErrorListEntry entry);
  // Drops the first entry with key among the service's entries, or among
  // the monitor's own with fromMonitor; false when none has it.
  bool RemoveByKey(int key, bool fromMonitor = false);
  void Clear();
  size_t Count() const;
  // A copy of entry index (newest is 0); false past the end.
  bool Get(size_t index, ErrorListEntry& out) const;

  // What "Copy to Clipboard" (index) and "Copy All Errors to Clipboard"
  // (-1) put on the clipboard: the full report of the entry, or of every
  // entry newest first, each followed by CR LF. "" past the end.
  std::string ClipboardText(int index) const;
  // The severity of the newest entry; -1 when the list is empty.
  int NewestSeverity() const;

  // True, and the time noted, when the last notification is 60 s or more
  // before now; the first entry is always told.
  bool TakeNotification(int64 now);

 private:
  mutable std::mutex lock_;
  std::vector<ErrorListEntry> entries_;
  int64 lastNotificationTime_ = 0;
  bool notified_ = false;
};
