// The main window's words for the service's state, apart from any window:
// durations, the last and next backup lines, the lines of the pending list.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <string>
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

// One line of the pending list: title, path, and the size in brackets.
std::string PendingLine(const OperationReportEntry& entry);

// Brings the pending list's lines in step with report (null or empty: the
// list is emptied). Lines are only dropped at a mismatch or appended at the
// end, so a list that already shows the report is left untouched.
void MergePendingLines(std::vector<std::string>& lines, const OperationReport* report);
