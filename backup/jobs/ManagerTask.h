// ManagerTask: the base of every long-running task the manager drives
// (backup jobs, restores, block-backup managers), and TaskList, the locked
// list of an online disk's tasks that the manager's think loop walks.
//
// This is the least the backup engine needs of the manager's task model; the
// manager owns and grows it when it lands above this layer. The order of the
// virtual operations is the task model's slot order and must be kept.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/TamberTypes.h"

class OperationReport;

// Task kinds as GetTaskType reports them.
enum ManagerTaskType {
  kTaskTypeBackup = 1,
};

class ManagerTask {
 public:
  virtual ~ManagerTask() = default;

  // Asks the running operation to stop; returns at once (the work stops at
  // its next check). Any thread.
  virtual void CancelActiveOperation() = 0;
  // Whether the task is doing work now. Any thread.
  virtual bool IsActive() = 0;
  // Appends the running operation's entries to report (nothing when idle).
  virtual void GetActiveOperationReport(OperationReport& report) = 0;
  // Appends queued operations; most tasks queue nothing.
  virtual void GetPendingOperationReport(OperationReport&) {}
  // The id of the running operation (-1 when the task has none of its own).
  virtual int GetActiveOperationID() = 0;
  // Cancels and waits until the task's own threads have let go of it; the
  // task may be deleted afterwards.
  virtual void Shutdown() = 0;
  // Called on every pass of the manager's think loop with the current Unix
  // time, on the think thread only.
  virtual void Think(int64 /*now*/) {}
  virtual int GetTaskType() = 0;
};

// Owns its tasks: destroying the list deletes them. Every operation takes the
// list's lock for its whole length, so a task added on another thread joins
// the next pass. Tasks must not call back into their own list from Think.
class TaskList {
 public:
  TaskList() = default;
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Takes ownership of task (not null).
  void Add(ManagerTask* task) {
    std::lock_guard<std::mutex> guard(lock);
    tasks.emplace_back(task);
  }
  // Removes and deletes task when it is in the list; false when it is not.
  bool Remove(ManagerTask* task) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (it->get() != task) continue;
      tasks.erase(it);
      return true;
    }
    return false;
  }
  // Think(now) of every task, in the order they were added.
  void Think(int64 now) {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::unique_ptr<ManagerTask>& task : tasks) task->Think(now);
  }
  int GetCount() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(tasks.size());
  }

 private:
  std::mutex lock;
  std::vector<std::unique_ptr<ManagerTask>> tasks;
};
