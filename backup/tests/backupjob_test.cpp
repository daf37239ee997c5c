// Backup jobs: next runs across daylight-saving changes in two real zones,
// late and missed runs, runs held back while offline, disabled and manual
// jobs, the wake time shared by all jobs, the job kinds and what a block job
// hands to its vault. The clock, the online test and the wake timer are
// injected; the last start lives in a real cache database of a disk on the
// test store.
#include "backup/jobs/BackupJobBase.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backup/jobs/BlockBackupJob.h"
#include "backup/jobs/LegacyBackupJob.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/OperationReport.h"
#include "disk/tests/support/StoreTestDisk.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/ScopedEnv.h"

namespace {

// The injected world of every job in this binary.
int64 g_now = 0;
bool g_online = true;
std::vector<int64> g_armed;  // every time the wake timer was armed for

int64 TestNow() { return g_now; }
bool TestOnline() { return g_online; }
bool TestArm(int64 unixTime) {
  g_armed.push_back(unixTime);
  return true;
}

// The bucket manager as a block job sees it: answers the ownership check as
// told and keeps what it is handed.
class RecordingVaults : public IBackupVaultHost {
 public:
  bool owned = true;
  int ownershipChecks = 0;
  std::vector<std::string> backupVaults;  // vault GUID of every queued run
  std::vector<std::unique_ptr<BackupJobConfig>> backupCopies;
  std::vector<std::unique_ptr<BackupJobConfig>> searchCopies;
  BackupJobEvents* searchSink = nullptr;
  int32 searchParameter = 0;

  bool CheckBackupVaultOwnership() override {
    ++ownershipChecks;
    return owned;
  }
  void StartBlockBackup(const CStr& vaultGUID, BackupJobConfig* jobCopy) override {
    backupVaults.emplace_back(static_cast<const char*>(vaultGUID));
    backupCopies.emplace_back(jobCopy);
  }
  void StartBlockBackupSearch(const CStr&, BackupJobConfig* jobCopy, BackupJobEvents* sink,
                              int32 notifyParameter) override {
    searchCopies.emplace_back(jobCopy);
    searchSink = sink;
    searchParameter = notifyParameter;
  }
  int Runs() const { return static_cast<int>(backupCopies.size()); }
};

struct Schedule {
  int interval;  // a BackupInterval, or a stored value outside them
  int dayOfWeek;
  int hour;
  int minute;
};

// 2026-03-25 12:00:00 UTC, a Wednesday: a plain day for the tests that are
// not about time zones (run in UTC).
constexpr int64 kNoon = 1774440000;
constexpr Schedule kHourly = {kBackupIntervalHourly, 0, 0, 0};
constexpr Schedule kDaily3 = {kBackupIntervalDaily, 0, 3, 0};
constexpr Schedule kDaily5 = {kBackupIntervalDaily, 0, 5, 0};
// The runs of kDaily3 and kDaily5 after kNoon.
constexpr int64 kTomorrow3 = kNoon + 15 * 3600;
constexpr int64 kTomorrow5 = kTomorrow3 + 2 * 3600;

class BackupJobTest : public disktest::DiskFixture {
 protected:
  void SetUp() override {
    disktest::DiskFixture::SetUp();
    if (HasFatalFailure()) return;
    BackupJobBase::SetTimeSource(TestNow);
    BackupJobBase::SetOnlineTest(TestOnline);
    BackupJobBase::SetWakeUpScheduler(TestArm);
    g_now = 0;
    g_online = true;
    g_armed.clear();
    config.blockBackupGUID.SetValue(CStr("0123456789abcdef0123456789abcdef"));
  }

  // An enabled job of its own, with runs at schedule and the options given.
  BackupJobConfig* MakeConfig(const Schedule& schedule, bool runMissedAsap = false, bool wakeFromSleep = true) {
    configs.push_back(std::make_unique<BackupJobConfig>());
    BackupJobConfig* job = configs.back().get();
    job->jobName.SetValue(CStr::FromFormat("job %d", static_cast<int>(configs.size())));
    job->backupJobType.SetValue(kBackupJobBlock);
    job->enabled.SetValue(true);
    job->runMissedAsap.SetValue(runMissedAsap);
    job->wakeFromSleep.SetValue(wakeFromSleep);
    SetSchedule(*job, schedule);
    return job;
  }
  static void SetSchedule(BackupJobConfig& job, const Schedule& schedule) {
    job.schedule.interval.SetValue(schedule.interval);
    job.schedule.dayOfWeek.SetValue(schedule.dayOfWeek);
    job.schedule.hourOfDay.SetValue(schedule.hour);
    job.schedule.minOfHour.SetValue(schedule.minute);
  }
  std::unique_ptr<BlockBackupJob> MakeJob(BackupJobConfig* job) {
    return std::make_unique<BlockBackupJob>(disk.get(), job, &vaults);
  }
  // The manager's pass at the injected time.
  void ThinkAt(BackupJobBase& job, int64 now) {
    g_now = now;
    job.Think(now);
  }
  // A job made as the bucket manager makes it, at kNoon.
  BackupJobBase* AddJob(TaskList<BackupJobBase>& tasks, const Schedule& schedule, bool wakeFromSleep = true) {
    g_now = kNoon;
    return CreateBackupJob(disk.get(), MakeConfig(schedule, false, wakeFromSleep), &vaults, tasks);
  }
  static CStr LastStartKey(BackupJobConfig* job) {
    return CStr::FromFormat("backupJob[%s].lastStart", static_cast<const char*>(job->backupJobGUID.GetValue()));
  }
  CStr StoredLastStart(BackupJobConfig* job) {
    CStr value;
    return disk->GetCacheDB().GetKeyValue(LastStartKey(job), value) ? value : CStr("<none>");
  }

  RecordingVaults vaults;
  std::vector<std::unique_ptr<BackupJobConfig>> configs;
};

TEST_F(BackupJobTest, NextRunsFollowTheLocalClockAcrossDaylightSavingInTwoZones) {
  // Expected times are from Python's zoneinfo. Each case: the job is
  // rescheduled at `now`, runs when due, and is then due at `following`.
  struct Case {
    const char* name;
    const char* zone;
    Schedule schedule;
    int64 now;
    int64 next;
    int64 following;
  };
  const Case kCases[] = {
      // 02:30 does not exist on 29 March: the run is at 03:30 CEST, the next
      // day's again at 02:30 (23 hours later).
      {"Berlin spring daily 02:30", "Europe/Berlin", {kBackupIntervalDaily, 0, 2, 30}, 1774695600, 1774747800,
       1774830600},
      // The autumn day has 25 hours: the same clock time, 25 hours later.
      {"Berlin autumn daily 01:00", "Europe/Berlin", {kBackupIntervalDaily, 0, 1, 0}, 1792836000, 1792882800,
       1792972800},
      // Hours are a grid of plain seconds: 03:15 CEST follows 01:15 CET's slot.
      {"Berlin spring hourly :15", "Europe/Berlin", {kBackupIntervalHourly, 0, 0, 15}, 1774745400, 1774746900,
       1774750500},
      // 02:30 happens twice on 25 October: one run, at the first, then a week on.
      {"Berlin autumn weekly Sunday 02:30", "Europe/Berlin", {kBackupIntervalWeekly, 0, 2, 30}, 1792836000,
       1792888200, 1793496600},
      {"New York spring daily 02:30", "America/New_York", {kBackupIntervalDaily, 0, 2, 30}, 1772902800,
       1772955000, 1773037800},
      {"New York autumn daily 01:30", "America/New_York", {kBackupIntervalDaily, 0, 1, 30}, 1793462400,
       1793511000, 1793601000},
      {"New York weekly Wednesday 23:00 after the change", "America/New_York", {kBackupIntervalWeekly, 3, 23, 0},
       1793552400, 1793851200, 1794456000},
      {"New York spring every 6 hours from 01:00", "America/New_York", {kBackupIntervalEvery6Hours, 0, 1, 0},
       1772946000, 1772949600, 1772971200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv zone("TZ", c.zone);
    auto job = MakeJob(MakeConfig(c.schedule));
    g_now = c.now;
    job->Reschedule();
    EXPECT_EQ(job->GetNextRun(), c.next);
    const int runsBefore = vaults.Runs();
    ThinkAt(*job, c.next);
    EXPECT_EQ(vaults.Runs(), runsBefore + 1);
    EXPECT_EQ(job->GetNextRun(), c.following);
  }
}

TEST_F(BackupJobTest, EveryScheduleKindRunsAtItsNextSlot) {
  testenv::ScopedEnv zone("TZ", "UTC");
  struct Case {
    const char* name;
    Schedule schedule;
    int64 next;  // first run after kNoon
  };
  const Case kCases[] = {
      {"every 5 minutes, phase :02", {kBackupIntervalEvery5Minutes, 0, 0, 2}, kNoon + 120},
      {"every 15 minutes, phase :20", {kBackupIntervalEvery15Minutes, 0, 7, 20}, kNoon + 300},
      {"hourly at :45", {kBackupIntervalHourly, 0, 0, 45}, kNoon + 2700},
      {"every 6 hours from 01:00", {kBackupIntervalEvery6Hours, 0, 1, 0}, kNoon + 3600},
      {"daily 12:00 is tomorrow", {kBackupIntervalDaily, 0, 12, 0}, kNoon + 86400},
      {"weekly Monday 09:30", {kBackupIntervalWeekly, 1, 9, 30}, kNoon + 5 * 86400 - 2 * 3600 - 1800},
      {"manual", {kBackupIntervalNone, 0, 0, 0}, 0},
      {"unknown interval", {9, 0, 0, 0}, 0},
      {"hour out of range", {kBackupIntervalDaily, 0, 24, 0}, 0},
      {"weekday out of range", {kBackupIntervalWeekly, 7, 1, 0}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto job = MakeJob(MakeConfig(c.schedule));
    g_now = kNoon;
    job->Reschedule();
    EXPECT_EQ(job->GetNextRun(), c.next);
  }
}

TEST_F(BackupJobTest, ALateRunStartsUnderFiveMinutesOrWhenMissedRunsAreWanted) {
  testenv::ScopedEnv zone("TZ", "UTC");
  struct Case {
    int64 late;
    bool runMissedAsap;
    bool starts;
  };
  const Case kCases[] = {
      {0, false, true}, {299, false, true}, {300, false, false}, {300, true, true}, {36000, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "late " << c.late << " runMissedAsap " << c.runMissedAsap);
    auto job = MakeJob(MakeConfig(kHourly, c.runMissedAsap));
    g_now = kNoon;
    job->Reschedule();
    const int64 due = job->GetNextRun();
    ASSERT_EQ(due, kNoon + 3600);
    const int runsBefore = vaults.Runs();
    ThinkAt(*job, due + c.late);
    EXPECT_EQ(vaults.Runs(), runsBefore + (c.starts ? 1 : 0));
    // Started or skipped, the schedule goes on from the current time.
    EXPECT_EQ(job->GetNextRun(), job->GetConfiguration()->GetNextRunTime(due + c.late));
  }
}

TEST_F(BackupJobTest, WhileOfflineADueRunIsRetriedEvery15SecondsAndStartsOnceOnline) {
  testenv::ScopedEnv zone("TZ", "UTC");
  auto job = MakeJob(MakeConfig(kHourly));
  g_now = kNoon;
  job->Reschedule();
  const int64 due = job->GetNextRun();

  g_online = false;
  ThinkAt(*job, due);
  EXPECT_EQ(job->GetNextRun(), due + 15);
  ThinkAt(*job, due + 10);
  EXPECT_EQ(job->GetNextRun(), due + 15);
  // Retries keep the run alive past the five-minute limit.
  int64 now = due + 15;
  for (int i = 0; i < 30; ++i, now += 15) {
    ThinkAt(*job, now);
    ASSERT_EQ(job->GetNextRun(), now + 15);
  }
  EXPECT_EQ(vaults.Runs(), 0);

  g_online = true;
  ThinkAt(*job, now);
  EXPECT_EQ(vaults.Runs(), 1);
  EXPECT_EQ(job->GetNextRun(), job->GetConfiguration()->GetNextRunTime(now));
}

TEST_F(BackupJobTest, DisabledAndManualJobsNeverRunUntilEnabledWithASchedule) {
  testenv::ScopedEnv zone("TZ", "UTC");
  BackupJobConfig* disabled = MakeConfig(kHourly);
  disabled->enabled.SetValue(false);
  BackupJobConfig* manual = MakeConfig({kBackupIntervalNone, 0, 0, 0});
  auto disabledJob = MakeJob(disabled);
  auto manualJob = MakeJob(manual);
  g_now = kNoon;
  disabledJob->Reschedule();
  manualJob->Reschedule();
  for (int64 now = kNoon; now < kNoon + 2 * 86400; now += 600) {
    ThinkAt(*disabledJob, now);
    ThinkAt(*manualJob, now);
  }
  EXPECT_EQ(disabledJob->GetNextRun(), 0);
  EXPECT_EQ(manualJob->GetNextRun(), 0);
  EXPECT_EQ(vaults.Runs(), 0);
  EXPECT_TRUE(g_armed.empty());

  // Enabling computes from the current time, not from when it was disabled.
  const int64 later = kNoon + 2 * 86400 + 100;
  g_now = later;
  disabledJob->Enable(true);
  EXPECT_TRUE(disabledJob->IsEnabled());
  EXPECT_EQ(disabledJob->GetNextRun(), later - 100 + 3600);
  disabledJob->Enable(false);
  EXPECT_FALSE(disabled->enabled.GetValue());
  EXPECT_EQ(disabledJob->GetNextRun(), 0);
  ThinkAt(*disabledJob, later + 86400);
  EXPECT_EQ(vaults.Runs(), 0);
}

TEST_F(BackupJobTest, ARunMissedWhileTheComputerWasOffIsMadeUpAMinuteAfterRestart) {
  testenv::ScopedEnv zone("TZ", "UTC");
  // The job runs daily at 03:00; the computer is started at noon.
  struct Case {
    const char* name;
    bool runMissedAsap;
    bool enabled;
    const char* lastStart;  // null: never started
    int64 next;
  };
  const Case kCases[] = {
      {"last run before this morning's slot", true, true, "1774350000", kNoon + 60},  // yesterday 11:00
      {"ran at this morning's slot", true, true, "1774407600", kTomorrow3},
      {"never ran", true, true, nullptr, kTomorrow3},
      {"missed runs not wanted", false, true, "1774350000", kTomorrow3},
      {"disabled", true, false, "1774350000", 0},
      {"damaged record", true, true, "17743x", kTomorrow3},
      {"empty record", true, true, "", kTomorrow3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BackupJobConfig* config = MakeConfig(kDaily3, c.runMissedAsap);
    config->enabled.SetValue(c.enabled);
    if (c.lastStart != nullptr) {
      disk->GetCacheDB().AddUpdateKeyValue(LastStartKey(config), CStr(c.lastStart));
    }
    auto job = MakeJob(config);
    g_now = kNoon;
    job->Reschedule();
    EXPECT_EQ(job->GetNextRun(), c.next);
  }
}

TEST_F(BackupJobTest, TheLastStartSurvivesTheJobAndKeepsItsFullWidth) {
  testenv::ScopedEnv zone("TZ", "UTC");
  BackupJobConfig* config = MakeConfig(kDaily3, true);
  // 2040-01-01: past what a 32-bit field holds.
  const int64 start2040 = 2208988800;
  {
    auto job = MakeJob(config);
    g_now = start2040;
    job->Reschedule();
    ThinkAt(*job, job->GetNextRun());
    ASSERT_EQ(vaults.Runs(), 1);
    job->SetLastStart(start2040);
  }
  EXPECT_STREQ(StoredLastStart(config), "2208988800");
  // Restarted two days later: the missed slot is made up.
  auto restarted = MakeJob(config);
  g_now = start2040 + 2 * 86400;
  restarted->Reschedule();
  EXPECT_EQ(restarted->GetNextRun(), g_now + 60);
}

TEST_F(BackupJobTest, TheWakeTimerIsArmedAMinuteBeforeTheEarliestRunOfAllJobs) {
  testenv::ScopedEnv zone("TZ", "UTC");
  TaskList<BackupJobBase> tasks;
  // Added latest-first, so the pass meets the later run first.
  BackupJobBase* late = AddJob(tasks, kDaily5);
  BackupJobBase* early = AddJob(tasks, kDaily3);
  AddJob(tasks, kHourly, false);  // never wakes the computer
  ASSERT_EQ(early->GetNextRun(), kTomorrow3);
  ASSERT_EQ(late->GetNextRun(), kTomorrow5);

  tasks.Think(kNoon);
  EXPECT_EQ(g_armed, (std::vector<int64>{kTomorrow5 - 60, kTomorrow3 - 60}));
  EXPECT_EQ(BackupJobBase::GetWakeTime(), kTomorrow3);
  tasks.Think(kNoon + 1);
  EXPECT_EQ(g_armed.size(), 2u) << "armed again for the same run";

  // The early job runs and lets go of the wake time; by the next pass the
  // other job holds the earliest run.
  g_armed.clear();
  g_now = kTomorrow3;
  tasks.Think(kTomorrow3);
  EXPECT_EQ(vaults.Runs(), 1);
  EXPECT_EQ(early->GetNextRun(), kTomorrow3 + 86400);
  g_now = kTomorrow3 + 1;
  tasks.Think(kTomorrow3 + 1);
  EXPECT_EQ(BackupJobBase::GetWakeTime(), kTomorrow5);
  ASSERT_FALSE(g_armed.empty());
  EXPECT_EQ(g_armed.back(), kTomorrow5 - 60);
}

TEST_F(BackupJobTest, ARunThatNoLongerHappensGivesUpTheWakeTime) {
  testenv::ScopedEnv zone("TZ", "UTC");
  TaskList<BackupJobBase> tasks;
  BackupJobBase* early = AddJob(tasks, kDaily3);
  BackupJobBase* late = AddJob(tasks, kDaily5);
  tasks.Think(kNoon);
  ASSERT_EQ(BackupJobBase::GetWakeTime(), kTomorrow3);

  // Switched off: the computer must wake for the other job instead.
  early->Enable(false);
  EXPECT_EQ(BackupJobBase::GetWakeTime(), 0);
  g_armed.clear();
  tasks.Think(kNoon + 15);
  EXPECT_EQ(g_armed, (std::vector<int64>{kTomorrow5 - 60}));

  // A run held back while offline, then started, leaves no stale wake time
  // behind: tomorrow's run still arms the timer.
  g_online = false;
  g_now = kTomorrow5;
  tasks.Think(kTomorrow5);
  EXPECT_EQ(late->GetNextRun(), kTomorrow5 + 15);
  g_online = true;
  g_armed.clear();
  g_now = kTomorrow5 + 15;
  tasks.Think(kTomorrow5 + 15);
  EXPECT_EQ(vaults.Runs(), 1);
  EXPECT_EQ(g_armed, (std::vector<int64>{kTomorrow5 + 86400 - 60}));

  // A deleted job lets go of it too.
  EXPECT_TRUE(tasks.DeleteTask(late));
  EXPECT_EQ(BackupJobBase::GetWakeTime(), 0);
}

TEST_F(BackupJobTest, ANewConfigurationReschedulesOnlyWhenItsScheduleOrSwitchChanged) {
  testenv::ScopedEnv zone("TZ", "UTC");
  BackupJobConfig* original = MakeConfig(kDaily3);
  auto job = MakeJob(original);
  g_now = kNoon;
  job->Reschedule();
  const int64 first = job->GetNextRun();

  // An unchanged copy (flags cleared) keeps the run even at a later time.
  BackupJobConfig unchanged(*original, false);
  g_now = kNoon + 20 * 3600;
  job->SetConfiguration(&unchanged);
  EXPECT_EQ(job->GetNextRun(), first);

  BackupJobConfig moved(*original, false);
  moved.schedule.hourOfDay.SetValue(5);
  g_now = kNoon;
  job->SetConfiguration(&moved);
  EXPECT_EQ(job->GetNextRun(), first + 2 * 3600);

  BackupJobConfig switchedOff(*original, false);
  switchedOff.enabled.SetValue(false);
  job->SetConfiguration(&switchedOff);
  EXPECT_EQ(job->GetNextRun(), 0);
  EXPECT_EQ(job->GetConfiguration(), &switchedOff);
}

TEST_F(BackupJobTest, TheJobTypeChoosesTheKindOfJob) {
  testenv::ScopedEnv zone("TZ", "UTC");
  g_now = kNoon;
  TaskList<BackupJobBase> tasks;
  BackupJobConfig* legacy = MakeConfig(kHourly);
  legacy->backupJobType.SetValue(kBackupJobLegacy);
  BackupJobBase* legacyJob = CreateBackupJob(disk.get(), legacy, &vaults, tasks);
  EXPECT_NE(dynamic_cast<LegacyBackupJob*>(legacyJob), nullptr);
  EXPECT_EQ(legacyJob->GetNextRun(), kNoon + 3600) << "rescheduled when made";
  EXPECT_EQ(legacyJob->GetTaskType(), kTaskTypeBackup);

  BackupJobBase* blockJob = CreateBackupJob(disk.get(), MakeConfig(kHourly), &vaults, tasks);
  EXPECT_NE(dynamic_cast<BlockBackupJob*>(blockJob), nullptr);

  BackupJobConfig* unknown = MakeConfig(kHourly);
  unknown->backupJobType.SetValue(2);
  try {
    CreateBackupJob(disk.get(), unknown, &vaults, tasks);
    ADD_FAILURE() << "an unknown type made a job";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_STREQ(e.GetErrorDetails(), "Unknown backupJobType");
  }
  EXPECT_EQ(tasks.GetCount(), 2);
}

TEST_F(BackupJobTest, ABlockJobHandsCopiesToItsVaultOnlyWhenTheVaultIsOurs) {
  testenv::ScopedEnv zone("TZ", "UTC");
  BackupJobConfig* config = MakeConfig(kHourly);
  auto job = MakeJob(config);
  EXPECT_FALSE(job->IsActive());
  EXPECT_EQ(job->GetActiveOperationID(), -1);

  g_now = kNoon;
  ASSERT_TRUE(job->StartThreadedBackup());
  ASSERT_EQ(vaults.Runs(), 1);
  EXPECT_EQ(vaults.backupVaults[0], "0123456789abcdef0123456789abcdef");
  EXPECT_NE(vaults.backupCopies[0].get(), config) << "the run must get its own copy";
  EXPECT_STREQ(vaults.backupCopies[0]->jobName.GetValue(), config->jobName.GetValue());
  EXPECT_STREQ(StoredLastStart(config), CStr::FromFormat("%I64d", kNoon));

  // Not our vault: the start is recorded, nothing runs.
  vaults.owned = false;
  g_now = kNoon + 10;
  EXPECT_FALSE(job->StartThreadedBackup());
  EXPECT_EQ(vaults.Runs(), 1);
  EXPECT_STREQ(StoredLastStart(config), CStr::FromFormat("%I64d", kNoon + 10));

  EXPECT_TRUE(job->StartThreadedBackupSearch(nullptr, 42));
  ASSERT_EQ(vaults.searchCopies.size(), 1u);
  EXPECT_NE(vaults.searchCopies[0].get(), config);
  EXPECT_EQ(vaults.searchParameter, 42);

  try {
    job->StartThreadedCleanup(new DeletedFileList(1, 2));
    ADD_FAILURE() << "a block job accepted a cleanup";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
}

// A legacy job whose backup waits until it is cancelled.
class WaitingLegacyJob : public LegacyBackupJob {
 public:
  using LegacyBackupJob::LegacyBackupJob;
  std::promise<void> started;

 protected:
  void RunBackupThread() override {
    started.set_value();
    while (GetCancelCode() == kRunning) port::SleepMilliseconds(1);
  }
};

TEST_F(BackupJobTest, ALegacyJobRunsOneActivityAtATimeAndStopsWhenSwitchedOff) {
  testenv::ScopedEnv zone("TZ", "UTC");
  BackupJobConfig* config = MakeConfig(kHourly);
  config->backupJobType.SetValue(kBackupJobLegacy);
  WaitingLegacyJob job(disk.get(), config);
  g_now = kNoon;
  job.Reschedule();

  ASSERT_TRUE(job.StartThreadedBackup());
  job.started.get_future().wait();
  EXPECT_TRUE(job.IsActive());
  EXPECT_FALSE(job.StartThreadedBackupSearch(nullptr, 1)) << "a second activity started";
  EXPECT_FALSE(job.StartThreadedCleanup(new DeletedFileList(1, 2)));
  OperationReport report;
  job.GetActiveOperationReport(report);
  ASSERT_EQ(report.GetCount(), 1);
  EXPECT_EQ(report.GetHead()->opType, LegacyBackupJob::kActivityBackup);
  EXPECT_EQ(report.GetHead()->operationID, job.GetActiveOperationID());

  job.Enable(false);
  EXPECT_EQ(job.GetNextRun(), 0);
  EXPECT_EQ(job.GetCancelCode(), LegacyBackupJob::kCancelled);
  job.Shutdown();
  EXPECT_FALSE(job.IsActive());
  EXPECT_THROW(job.StartThreadedGarbageCollection(), OVException);
}

}  // namespace
