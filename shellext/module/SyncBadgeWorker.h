// SyncBadgeWorker: the one thread that owns the emblem decision (and so the
// sync databases) for the file manager. The file manager asks for emblems on
// its main thread, and a lookup may wait on a locked database for seconds,
// so every lookup runs here and its answer is handed back to the main loop
// (the default main context). Between lookups the thread gives the databases
// their idle close every 5.1 seconds.
//
// Thread rule: Submit from any thread; the answer callbacks run in the
// process's default main context (the file manager's main loop). Stop (or
// the destructor) from the main thread: it joins the worker; answers not yet
// delivered are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <glib.h>

#include "shellext/core/IconOverlayBase.h"
#include "shellext/core/MountRules.h"
#include "shellext/core/ServiceSwitches.h"

class SyncBadgeWorker {
 public:
  // Runs in the main context with the state found for the path.
  using Answer = std::function<void(SyncOverlayStatus)>;

  SyncBadgeWorker();
  ~SyncBadgeWorker();
  SyncBadgeWorker(const SyncBadgeWorker&) = delete;
  SyncBadgeWorker& operator=(const SyncBadgeWorker&) = delete;

  // Queues a lookup of path; answer runs later in the main context, unless
  // the worker stops first.
  void Submit(std::string path, Answer answer);

  void Stop();

 private:
  struct Job {
    std::string path;
    Answer answer;
  };
  // The answers on their way to the main context, which takes one per
  // dispatch of a single idle source: each turn of the file manager's loop
  // stays short, and the loop never holds thousands of sources. Shared with
  // that source, which checks alive before it runs an answer, so that none
  // runs after Stop.
  struct Shared {
    std::atomic<bool> alive{true};
    std::mutex lock;
    std::deque<std::pair<Answer, SyncOverlayStatus>> answers;
    bool scheduled = false;  // the idle source is attached
  };
  static int DeliverOne(void* data);
  static void ReleaseShared(void* data);

  void Run();

  ServiceSwitches switches;
  MountRules mounts;
  IconOverlayBase overlay;
  GMainContext* mainContext;
  std::shared_ptr<Shared> shared;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;
};
