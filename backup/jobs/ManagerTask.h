// ManagerTask: the base of every long-running task the manager drives
// (backup jobs, open backup vaults, restores, the sync manager, deletions
// and upgrades of online disks and vaults), and TaskList, the locked list in
// which an owner keeps its tasks and through which it drives them: the
// think loop's time slice, the monitor's reports and cancels, and the
// shutdown and deletion of finished or all tasks.
//
// The backup engine derives its jobs and vault managers from ManagerTask;
// the manager above it keeps the lists. The order of the virtual operations
// is the task model's slot order and must be kept.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/TamberTypes.h"

class OperationReport;

// Task kinds as GetTaskType reports them.
enum ManagerTaskType {
  kTaskTypeBackup = 1,
  kTaskTypeDeleteBucket = 2,
  kTaskTypeUpgradeBucket = 3,
  kTaskTypeRestore = 4,
  kTaskTypeSync = 5,
  kTaskTypeDeleteBackupVault = 6,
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
  // Whether operationID names the running operation. A task whose
  // operation shows each phase under a new id also answers for the ids of
  // its earlier phases: a cancel aimed at the row the monitor showed a
  // moment ago still reaches the work. Any thread.
  virtual bool RunsOperation(int operationID) { return GetActiveOperationID() == operationID; }
};

// A list of tasks of kind T (ManagerTask or one of its subclasses) that owns
// them. A task leaves the list only to be shut down and deleted; destroying
// the list deletes what is still in it (owners empty it with
// RemoveTasks(false) first, so that every task is shut down).
//
// Thread rule: every operation takes the list's recursive lock for its
// whole walk, the tasks' own calls (Shutdown included) therefore run under
// it; Add and the removals may be used from inside a walk on the same
// thread. A task's threads must not wait for the lock of the list that holds
// the task while its owner may be shutting it down.
template <class T = ManagerTask>
class TaskList {
 public:
  // keepFinishedTasks false: Think drops the tasks that are no longer active.
  explicit TaskList(bool keepFinishedTasks = true) : keepFinishedTasks(keepFinishedTasks) {}
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Takes ownership of task (not null) and appends it.
  void Add(T* task) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    tasks.emplace_back(task);
  }
  // The first task (in list order) whose running operation is operationID is
  // asked to cancel it; false when no task has that id (-1 is not special).
  bool CancelActiveOperation(int operationID) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const std::unique_ptr<T>& task : tasks) {
      if (!task->RunsOperation(operationID)) continue;
      task->CancelActiveOperation();
      return true;
    }
    return false;
  }
  void GetActiveOperationReport(OperationReport& report) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const std::unique_ptr<T>& task : tasks) task->GetActiveOperationReport(report);
  }
  void GetPendingOperationReport(OperationReport& report) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const std::unique_ptr<T>& task : tasks) task->GetPendingOperationReport(report);
  }
  // True as soon as one task is active; false for an empty list.
  bool IsActive() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const std::unique_ptr<T>& task : tasks) {
      if (task->IsActive()) return true;
    }
    return false;
  }
  // Think(now) of every task in list order; then, unless finished tasks are
  // kept, the inactive ones are shut down and deleted.
  void Think(int64 now) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // By index: a task may add to the list while it thinks.
    for (size_t i = 0; i < tasks.size(); ++i) tasks[i]->Think(now);
    if (!keepFinishedTasks) RemoveTasks(true);
  }
  // Unlinks, shuts down and deletes every task (onlyInactive false) or every
  // task that is not active (true), in list order.
  void RemoveTasks(bool onlyInactive) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (size_t i = 0; i < tasks.size();) {
      if (onlyInactive && tasks[i]->IsActive()) {
        ++i;
        continue;
      }
      std::unique_ptr<T> task = std::move(tasks[i]);
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
      task->Shutdown();
    }
  }
  // Unlinks task, shuts it down and deletes it; false (nothing done) when it
  // is not in the list.
  bool DeleteTask(T* task) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (it->get() != task) continue;
      std::unique_ptr<T> owned = std::move(*it);
      tasks.erase(it);
      owned->Shutdown();
      return true;
    }
    return false;
  }
  // Calls visit(task) for every task in list order under the lock; visit
  // returns false to end the walk early. For the owner's lookups (a job by
  // its id, a vault manager by its GUID); visit must not delete the task.
  template <class Visit>
  void ForEach(Visit&& visit) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!visit(tasks[i].get())) return;
    }
  }
  int GetCount() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return static_cast<int>(tasks.size());
  }

 private:
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<T>> tasks;
  const bool keepFinishedTasks;
};
