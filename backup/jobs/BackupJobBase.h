// BackupJobBase: the manager task that stands for one configured backup job
// of an online disk. It keeps the job's next scheduled run, starts the run
// when it is due, remembers when a run last started (in the disk's cache
// database) so that a run missed while the computer was off is made up, and
// arms the process-wide wake timer shortly before the earliest scheduled run
// of all jobs.
//
// The two kinds of job, BlockBackupJob and LegacyBackupJob, supply the runs
// themselves. CreateBackupJob makes the kind a configuration asks for.
//
// Times are Unix seconds. Schedules are local time through the C library
// (BackupJobConfig::GetNextRunTime).
//
// Thread rule: Think runs on the manager's think thread; SetConfiguration,
// Reschedule and Enable come from manager operations. The next run and the
// process-wide wake time may be read and changed from any of these threads;
// the configuration record is the manager's and is used one thread at a time.
// Nothing here throws except where a line says so: reading and writing the
// last start only log their failures.
#pragma once

#include <atomic>

#include "backup/jobs/ManagerTask.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class BackupJobConfig;
class BackupJobEvents;
class DeletedFileList;
class IBackupVaultHost;
class OrvaneBase;

class BackupJobBase : public ManagerTask {
 public:
  // A run this many seconds late or more is skipped unless "runMissedAsap".
  static constexpr int64 kMissedRunSeconds = 300;
  // While offline a due run is tried again this often.
  static constexpr int64 kOfflineRetrySeconds = 15;
  // A run found missed since the last start is made up this long after.
  static constexpr int64 kMissedRunDelaySeconds = 60;
  // The wake timer resumes the computer this long before the run.
  static constexpr int64 kWakeLeadSeconds = 60;

  // Test seams, process-wide: the clock (null: the system clock), the
  // online test (null: TamberOnlineCheck; a fresh check before a scheduled
  // run, the kept state while a run waits to be online) and the arming of
  // the wake timer (null: ScheduleWakeUp of the port layer). Set them before
  // any job thinks.
  using TimeSource = int64 (*)();
  using OnlineTest = bool (*)();
  using WakeUpScheduler = bool (*)(int64 unixTime);
  static void SetTimeSource(TimeSource source);
  static void SetOnlineTest(OnlineTest test);
  static void SetWakeUpScheduler(WakeUpScheduler scheduler);

  // disk and config are not owned and must outlive the job; the next run is
  // 0 until Reschedule.
  BackupJobBase(OrvaneBase* disk, BackupJobConfig* config);
  // Gives up the wake time when it is this job's run.
  ~BackupJobBase() override;

  BackupJobBase(const BackupJobBase&) = delete;
  BackupJobBase& operator=(const BackupJobBase&) = delete;

  void Think(int64 now) override;
  int GetTaskType() override { return kTaskTypeBackup; }

  // Takes config (not owned) in place of the current record; when its
  // "schedule" or "enabled" is marked modified the next run is computed
  // again.
  virtual void SetConfiguration(BackupJobConfig* config);
  // Starts a search for the files a backup would store; the result goes to
  // sink as its "backupFileList" event with notifyParameter.
  virtual bool StartThreadedBackupSearch(BackupJobEvents* sink, int32 notifyParameter) = 0;
  // Starts a run now; false when it could not be started.
  virtual bool StartThreadedBackup() = 0;
  // Starts removing from the backup the files of list (owned from the call
  // on, also when the call fails or throws).
  virtual bool StartThreadedCleanup(DeletedFileList* list) = 0;
  // The next run from the schedule, then the check for a run missed since
  // the last start. Called once when the job is made.
  virtual void Reschedule();
  // Switches the job on (next run from the schedule) or off (no next run; a
  // running operation is cancelled).
  virtual void Enable(bool on);

  // Records the start of a run in the disk's cache database; a failure is
  // logged and otherwise ignored. Any thread.
  void SetLastStart(int64 time);

  bool IsEnabled() const;
  CStr GetJobName() const;
  BackupJobConfig* GetConfiguration() const { return config; }
  OrvaneBase* GetDisk() const { return disk; }
  // 0: none (disabled or manual).
  int64 GetNextRun() const { return nextRun.load(); }
  // The run the wake timer is armed for, 0 when none. Process-wide.
  static int64 GetWakeTime();

 protected:
  // The current time of the job's clock.
  static int64 CurrentTime();
  // The online state as the online check keeps it (no fresh check is asked
  // for; the check re-tests on its own schedule), or the injected test.
  static bool IsOnlineNow();
  void RecomputeNextRun();
  void CheckMissedRun();

 private:
  // Every change of the next run goes through here, so the wake time never
  // stays on a run that is no longer anyone's.
  void SetNextRun(int64 value);
  void ArmWakeTimerIfEarliest();
  CStr LastStartKey() const;

  OrvaneBase* disk;
  BackupJobConfig* config;
  std::atomic<int64> nextRun{0};
};

// Makes the job that config's "backupJobType" asks for (0 legacy, 1 block),
// reschedules it and adds it to tasks, which owns it. vaults is the disk's
// bucket manager as block jobs see it (not owned; unused by legacy jobs).
// Returns the job (owned by tasks). Throws OVException 89 (xAssertFailed)
// "Unknown backupJobType" for another type, and what Reschedule throws
// (the job is deleted then).
BackupJobBase* CreateBackupJob(OrvaneBase* disk, BackupJobConfig* config, IBackupVaultHost* vaults,
                               TaskList<BackupJobBase>& tasks);
