// An observer of the change monitors that keeps every event it is sent, for
// tests of what a monitor or bridge reports.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sync/SyncFileSystemEvent.h"
#include "sync/SyncFsEventsMonitor.h"

// Takes ownership of each event and keeps a copy. Any thread.
class RecordingSyncObserver : public SyncFileSystemObserver {
 public:
  void OnEvent(void*, SyncFileSystemEvent* event) override {
    std::unique_ptr<SyncFileSystemEvent> owned(event);
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(*owned);
  }
  // What arrived so far, kept for the next call.
  std::vector<SyncFileSystemEvent> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // What arrived since the last Take, which starts the record afresh.
  std::vector<SyncFileSystemEvent> Take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<SyncFileSystemEvent> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<SyncFileSystemEvent> events_;
};
