#include "backup/jobs/BackupJobBase.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "backup/jobs/BlockBackupJob.h"
#include "backup/jobs/LegacyBackupJob.h"
#include "config/BackupJobConfig.h"
#include "disk/OrvaneBase.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Power.h"
#include "foundation/system/TamberTime.h"
#include "net/TamberOnlineCheck.h"

namespace {

std::atomic<BackupJobBase::TimeSource> g_timeSource{nullptr};
std::atomic<BackupJobBase::OnlineTest> g_onlineTest{nullptr};
std::atomic<BackupJobBase::WakeUpScheduler> g_wakeUpScheduler{nullptr};

// The wake time is shared by every job of every online disk; the lock makes
// its compare-and-replace one step for jobs changing it from different
// threads.
std::mutex g_wakeLock;
int64 g_wakeTime = 0;

bool IsProgramOnline() {
  const BackupJobBase::OnlineTest test = g_onlineTest.load();
  return test != nullptr ? test() : TamberOnlineCheck::Instance().IsOnline(nullptr);
}

bool ArmWakeUp(int64 unixTime) {
  const BackupJobBase::WakeUpScheduler scheduler = g_wakeUpScheduler.load();
  return scheduler != nullptr ? scheduler(unixTime) : ScheduleWakeUp(unixTime);
}

// The stored last start: a plain decimal number. Anything else (an empty
// value, a damaged row) counts as no record, so it cannot fake a missed run.
bool ParseLastStart(const CStr& text, int64& out) {
  const char* begin = text;
  if (*begin == 0) return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != 0) return false;
  out = value;
  return true;
}

}  // namespace

void BackupJobBase::SetTimeSource(TimeSource source) { g_timeSource.store(source); }
void BackupJobBase::SetOnlineTest(OnlineTest test) { g_onlineTest.store(test); }
void BackupJobBase::SetWakeUpScheduler(WakeUpScheduler scheduler) { g_wakeUpScheduler.store(scheduler); }

int64 BackupJobBase::CurrentTime() {
  const TimeSource source = g_timeSource.load();
  return source != nullptr ? source() : GetCurrentUnixTime();
}

bool BackupJobBase::IsOnlineNow() {
  const OnlineTest test = g_onlineTest.load();
  return test != nullptr ? test() : TamberOnlineCheck::Instance().CheckOnline(true, nullptr);
}

int64 BackupJobBase::GetWakeTime() {
  std::lock_guard<std::mutex> guard(g_wakeLock);
  return g_wakeTime;
}

BackupJobBase::BackupJobBase(OrvaneBase* disk, BackupJobConfig* config) : disk(disk), config(config) {}

BackupJobBase::~BackupJobBase() { SetNextRun(0); }

bool BackupJobBase::IsEnabled() const { return config->enabled.GetValue(); }

CStr BackupJobBase::GetJobName() const { return config->jobName.GetValue(); }

void BackupJobBase::SetNextRun(int64 value) {
  const int64 previous = nextRun.exchange(value);
  if (previous == value || previous == 0) return;
  std::lock_guard<std::mutex> guard(g_wakeLock);
  // The timer stays armed for the old time (the port layer has no disarm),
  // but with the wake time free the next Think of any job re-arms it for
  // the earliest run that is still wanted.
  if (g_wakeTime == previous) g_wakeTime = 0;
}

void BackupJobBase::RecomputeNextRun() {
  SetNextRun(IsEnabled() ? config->GetNextRunTime(CurrentTime()) : 0);
}

void BackupJobBase::CheckMissedRun() {
  if (!config->runMissedAsap.GetValue() || !IsEnabled()) return;
  try {
    CStr text;
    int64 lastStart = 0;
    if (!disk->GetCacheDB().GetKeyValue(LastStartKey(), text) || !ParseLastStart(text, lastStart)) return;
    const int64 now = CurrentTime();
    const int64 scheduled = config->GetNextRunTime(lastStart);
    if (scheduled != 0 && scheduled < now) SetNextRun(now + kMissedRunDelaySeconds);
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to load backup job last start.");
  }
}

void BackupJobBase::SetLastStart(int64 time) {
  try {
    // 64-bit on purpose: a 32-bit field would wrap in 2038 and then read as
    // a start long ago.
    disk->GetCacheDB().AddUpdateKeyValue(LastStartKey(), CStr::FromFormat("%I64d", time));
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 2, &e, "Failed to store last start time.");
  }
}

CStr BackupJobBase::LastStartKey() const {
  return CStr::FromFormat("backupJob[%s].lastStart", static_cast<const char*>(config->backupJobGUID.GetValue()));
}

void BackupJobBase::Think(int64 now) {
  const int64 due = nextRun.load();
  if (due > 0 && now >= due) {
    if (now - due < kMissedRunSeconds || config->runMissedAsap.GetValue()) {
      if (IsProgramOnline()) {
        RecomputeNextRun();
        // A run that cannot start waits for the next scheduled one.
        StartThreadedBackup();
      } else {
        SetNextRun(CurrentTime() + kOfflineRetrySeconds);
      }
    } else {
      RecomputeNextRun();
    }
  }
  ArmWakeTimerIfEarliest();
}

void BackupJobBase::ArmWakeTimerIfEarliest() {
  const int64 next = nextRun.load();
  if (next <= 0 || !config->wakeFromSleep.GetValue()) return;
  std::lock_guard<std::mutex> guard(g_wakeLock);
  if (g_wakeTime != 0 && next >= g_wakeTime) return;
  g_wakeTime = next;
  ArmWakeUp(next - kWakeLeadSeconds);
}

void BackupJobBase::SetConfiguration(BackupJobConfig* newConfig) {
  config = newConfig;
  if (config->schedule.IsModified() || config->enabled.IsModified()) RecomputeNextRun();
}

void BackupJobBase::Reschedule() {
  RecomputeNextRun();
  CheckMissedRun();
}

void BackupJobBase::Enable(bool on) {
  if (IsEnabled() == on) return;
  config->enabled.SetValue(on);
  if (on) {
    SetNextRun(config->GetNextRunTime(CurrentTime()));
    return;
  }
  SetNextRun(0);
  if (IsActive()) CancelActiveOperation();
}

BackupJobBase* CreateBackupJob(OrvaneBase* disk, BackupJobConfig* config, IBackupVaultHost* vaults,
                               TaskList<BackupJobBase>& tasks) {
  std::unique_ptr<BackupJobBase> job;
  switch (config->backupJobType.GetValue()) {
    case kBackupJobLegacy:
      job = std::make_unique<LegacyBackupJob>(disk, config);
      break;
    case kBackupJobBlock:
      job = std::make_unique<BlockBackupJob>(disk, config, vaults);
      break;
    default:
      OV_THROW(xAssertFailed, "Unknown backupJobType");
  }
  job->Reschedule();
  BackupJobBase* result = job.get();
  tasks.Add(job.release());
  return result;
}
