// The main window's words for the service's state, apart from any window:
// durations, the last and next backup lines, the lines of the pending list.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/TamberTypes.h"

struct _BackupLog;
struct OperationReportEntry;
class OperationReport;

// "2 hours 5 minutes", "Less than a minute", "15 seconds", "3 days"... A
// negative count reads as 0.
std::string FormatDuration(int64 seconds, bool showMinutes, bool showSeconds);

// "None scheduled", or the job's name and "(Now)" or the time left.
std::string NextBackupPart(bool scheduled, const char* jobName, int64 serverTime, int64 nextTime);

// Whether a history result says the run was cancelled ("CANCELED" and the
// restore and clean-up forms): the user's own choice, never an error, so
// the errors the cancel itself caused are not shown as the run's outcome.
bool IsCancelledResult(const char* result);

// The last-backup part ("... ago", "None", "Unknown") and its status suffix.
// haveConfig and logDuration are the window's configuration: logging off
// means nothing is known. entry is the latest finished run, or null.
struct LastBackupText {
  std::string part;
  std::string suffix;
};
LastBackupText LastBackupPart(bool haveConfig, int logDuration, const _BackupLog* entry, int64 serverTime);

// The full labels as the window shows them.
std::string NextBackupLabel(const std::string& part);
std::string LastBackupLabel(const LastBackupText& text);

// The desktop notices of backups, one per event: "Backup Started" when a
// backup run appears (a search alone, as a preview runs it, is no backup),
// and once no backup runs any more "Backup Cancelled" when the history's
// new entry says the run was cancelled, else "Backup Complete". The end
// notice waits a few looks for the run's history entry, which may come
// with a later poll than the run's end.
class BackupNotices {
 public:
  static constexpr int kEndingLooks = 10;

  // One look: the type of the backup-type operation that runs (0 none, 17
  // search, 18 or 28 a backup) and the newest history entry (null: none).
  // The notices to raise now, in order.
  std::vector<std::string> Update(int runningType, const _BackupLog* newest);

 private:
  enum class State { kIdle, kRunning, kEnding };
  State state_ = State::kIdle;
  // The newest history entry when the run started: (backupID, startTime).
  std::pair<int64, int64> before_{0, 0};
  int endingLooks_ = 0;
};

// One line of the pending list: title, path, and the size in brackets.
std::string PendingLine(const OperationReportEntry& entry);

// Brings the pending list's lines in step with report (null or empty: the
// list is emptied). Lines are only dropped at a mismatch or appended at the
// end, so a list that already shows the report is left untouched.
void MergePendingLines(std::vector<std::string>& lines, const OperationReport* report);
