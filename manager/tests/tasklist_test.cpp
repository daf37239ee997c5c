// The owners' task lists: reports, cancels, activity and the disposal of
// finished and of all tasks, with tasks whose state the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/jobs/ManagerTask.h"
#include "disk/OperationReport.h"

namespace {

// A task whose activity and operation id the test sets; its log records
// what the list asked of it, in order, across all tasks of a test.
class ScriptedTask : public ManagerTask {
 public:
  ScriptedTask(std::string name, std::vector<std::string>* log, int operationID, bool active)
      : name(std::move(name)), log(log), operationID(operationID), active(active) {}
  ~ScriptedTask() override { log->push_back("delete " + name); }

  void CancelActiveOperation() override { log->push_back("cancel " + name); }
  bool IsActive() override { return active.load(); }
  void GetActiveOperationReport(OperationReport& report) override {
    if (active) report.AddEntry(kTaskTypeRestore, operationID, name.c_str(), 100, 0, 1);
  }
  void GetPendingOperationReport(OperationReport& report) override { report.AddQueuedEntry(1, name.c_str(), 10); }
  int GetActiveOperationID() override { return operationID; }
  void Shutdown() override {
    log->push_back("shutdown " + name + (active ? " active" : ""));
    active = false;
  }
  void Think(int64 now) override { log->push_back("think " + name + " " + std::to_string(now)); }
  int GetTaskType() override { return kTaskTypeRestore; }

  std::string name;
  std::vector<std::string>* log;
  int operationID;
  std::atomic<bool> active;
};

int Entries(OperationReport& report) {
  int count = 0;
  for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e)) ++count;
  return count;
}

TEST(TaskListTest, AnEmptyListIsIdleCancelsNothingAndReportsNothing) {
  TaskList<> tasks(false);
  EXPECT_FALSE(tasks.IsActive());
  EXPECT_FALSE(tasks.CancelActiveOperation(-1));
  OperationReport report;
  tasks.GetActiveOperationReport(report);
  tasks.GetPendingOperationReport(report);
  EXPECT_EQ(Entries(report), 0);
  tasks.Think(5);
  EXPECT_EQ(tasks.GetCount(), 0);
}

// A list that keeps no finished tasks drops them in the Think after they
// finish; one that keeps them (backup jobs, vaults) holds them on.
TEST(TaskListTest, ThinkDropsFinishedTasksOnlyWhenTheListKeepsNone) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeps finished tasks" : "drops finished tasks");
    std::vector<std::string> log;
    {
      TaskList<> tasks(keep);
      auto* running = new ScriptedTask("running", &log, 7, true);
      tasks.Add(running);
      tasks.Add(new ScriptedTask("finished", &log, 8, false));
      tasks.Think(100);
      EXPECT_TRUE(tasks.IsActive());
      if (keep) {
        EXPECT_EQ(log, (std::vector<std::string>{"think running 100", "think finished 100"}));
        EXPECT_EQ(tasks.GetCount(), 2);
      } else {
        EXPECT_EQ(log, (std::vector<std::string>{"think running 100", "think finished 100", "shutdown finished",
                                                 "delete finished"}));
        EXPECT_EQ(tasks.GetCount(), 1);
      }
      running->active = false;
      log.clear();
      tasks.Think(101);
      EXPECT_FALSE(tasks.IsActive());
      EXPECT_EQ(tasks.GetCount(), keep ? 2 : 0);
      log.clear();
      // The owner's shutdown: every task, active or not, is shut down before
      // it is deleted.
      tasks.RemoveTasks(false);
      EXPECT_EQ(tasks.GetCount(), 0);
    }
    if (keep) {
      EXPECT_EQ(log, (std::vector<std::string>{"shutdown running", "delete running", "shutdown finished",
                                               "delete finished"}));
    }
  }
}

TEST(TaskListTest, CancelReachesTheFirstTaskWithTheIdOnly) {
  struct Case {
    const char* name;
    int operationID;
    bool found;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"an id two tasks share: only the first", 5, true, {"cancel first"}},
      {"the id of the third", 9, true, {"cancel third"}},
      {"-1 is no id of its own", -1, false, {}},
      {"an id no task has", 4, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    TaskList<> tasks(true);
    tasks.Add(new ScriptedTask("first", &log, 5, true));
    tasks.Add(new ScriptedTask("second", &log, 5, true));
    tasks.Add(new ScriptedTask("third", &log, 9, false));
    EXPECT_EQ(tasks.CancelActiveOperation(c.operationID), c.found);
    EXPECT_EQ(log, c.log);
    tasks.RemoveTasks(false);
  }
}

TEST(TaskListTest, ReportsCollectTheActiveEntriesAndEveryPendingOne) {
  std::vector<std::string> log;
  TaskList<> tasks(true);
  tasks.Add(new ScriptedTask("a", &log, 1, true));
  tasks.Add(new ScriptedTask("b", &log, 2, false));
  OperationReport active;
  tasks.GetActiveOperationReport(active);
  ASSERT_EQ(Entries(active), 1);
  EXPECT_EQ(active.GetFirst()->operationID, 1);
  active.EndIteration();
  OperationReport pending;
  tasks.GetPendingOperationReport(pending);
  EXPECT_EQ(Entries(pending), 2) << "every task's queued work, active or not";
  tasks.RemoveTasks(false);
}

// A task that adds a task to its own list while the list walks it (on the
// same thread) does not deadlock: the lock is recursive.
TEST(TaskListTest, ATaskMayAddToItsListDuringAWalk) {
  std::vector<std::string> log;
  TaskList<> tasks(false);
  struct Spawner : ScriptedTask {
    Spawner(std::vector<std::string>* log, TaskList<>* list) : ScriptedTask("spawner", log, 1, true), list(list) {}
    void Think(int64 now) override {
      ScriptedTask::Think(now);
      if (!spawned) list->Add(new ScriptedTask("child", log, 2, true));
      spawned = true;
    }
    TaskList<>* list;
    bool spawned = false;
  };
  tasks.Add(new Spawner(&log, &tasks));
  tasks.Think(1);
  EXPECT_EQ(tasks.GetCount(), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"think spawner 1", "think child 1"}));
  tasks.RemoveTasks(false);
}

TEST(TaskListTest, DeleteTaskShutsDownOneTaskAndKnowsWhatItHolds) {
  std::vector<std::string> log;
  TaskList<> tasks(true);
  auto* a = new ScriptedTask("a", &log, 1, true);
  tasks.Add(a);
  tasks.Add(new ScriptedTask("b", &log, 2, true));
  EXPECT_TRUE(tasks.DeleteTask(a));
  EXPECT_EQ(log, (std::vector<std::string>{"shutdown a active", "delete a"}));
  ScriptedTask stranger("stranger", &log, 3, false);
  EXPECT_FALSE(tasks.DeleteTask(&stranger));
  EXPECT_EQ(tasks.GetCount(), 1);
  tasks.RemoveTasks(false);
}

}  // namespace
