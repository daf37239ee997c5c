/*
 * Builds the status texts on backups and pending work from plain values and log entries.
 * FormatDuration supplies the time wording for both the next and the last backup, and the label
 * functions put the finished parts into whole lines. BackupNotices keeps state between calls to
 * Update, so it has to be fed look after look, while MergePendingLines edits the caller's list in
 * place.
 */
#include "monitor/app/StatusTexts.h"

#include <cstring>

#include "config/IOVLogger.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/system/TamberTime.h"

namespace {

const char* Plural(int64 n) { return n > 1 ? "s" : ""; }

// The arguments go to a printf-style format and must match it, which is why FormatDuration casts
// its int64 values to int for %d.
std::string StatusFormat(const char* format, auto... args) {
  return static_cast<const char*>(CStr::FromFormat(format, args...));
}

bool StartsWithAdditional(const std::string& line) { return line.rfind("Additional", 0) == 0; }

}  // namespace

// Units are cut off, never rounded, and the largest one decides the form. 90000 seconds are 25
// hours, so d is 1 and extra is 1: "1 day 1 hour". 200000 seconds give "2 days", with the
// remaining hours dropped.
std::string FormatDuration(int64 seconds, bool showMinutes, bool showSeconds) {
  const int64 s = seconds < 0 ? 0 : seconds;
  const int64 m = s / 60;
  const int64 h = m / 60;
  const int64 d = h / 24;
  if (d >= 2) return StatusFormat("%d days", static_cast<int>(d));
  if (d == 1) {
    const int64 extra = h - 24;
    if (extra == 1) return "1 day 1 hour";
    if (extra >= 2) return StatusFormat("1 day %d hours", static_cast<int>(extra));
    return "1 day";
  }
  if (h >= 1) {
    if (showMinutes) {
      // m counts all minutes, so the full hours are taken off: 3700 seconds give h 1 and m 61,
      // hence "1 hour 1 minute".
      return StatusFormat("%d hour%s %d minute%s", static_cast<int>(h), Plural(h), static_cast<int>(m - 60 * h),
                    Plural(m - 60 * h));
    }
    return StatusFormat("%d hour%s", static_cast<int>(h), Plural(h));
  }
  if (!showMinutes) return "Less than an hour";
  if (m >= 1) {
    if (showSeconds) {
      return StatusFormat("%d minute%s %d second%s", static_cast<int>(m), Plural(m), static_cast<int>(s - 60 * m),
                    Plural(s - 60 * m));
    }
    return StatusFormat("%d minute%s", static_cast<int>(m), Plural(m));
  }
  if (!showSeconds) return "Less than a minute";
  if (s >= 1) return StatusFormat("%d second%s", static_cast<int>(s), Plural(s));
  // Zero seconds with both flags set gives an empty text. NextBackupPart cannot hit this, as it
  // formats only a time that is at least one second ahead.
  return "";
}

std::string NextBackupPart(bool scheduled, const char* jobName, int64 serverTime, int64 nextTime) {
  if (!scheduled) return "None scheduled";
  std::string when;
  if (serverTime >= nextTime) {
    when = "Now";
  } else {
    const int64 left = nextTime - serverTime;
    // Seconds appear only in the last 20: 15 left reads "15 seconds", but 45 left reads "Less than
    // a minute".
    when = FormatDuration(left, true, left <= 20);
  }
  return StatusFormat("%s (%s)", jobName != nullptr ? jobName : "", when.c_str());
}

bool IsCancelledResult(const char* result) {
  if (result == nullptr) return false;
  const size_t length = std::strlen(result);
  // "CANCELED", "RESTORE CANCELED", "CLEANUP CANCELED"
  return length >= 8 && std::strcmp(result + length - 8, "CANCELED") == 0;
}

// Goes from idle to running to ending and back. The end is not announced at once, because the log
// entry that tells a cancelled backup from a complete one may appear some looks later. An entry
// counts as new when its id and start time differ from those noted at the start.
std::vector<std::string> BackupNotices::Update(int runningType, const _BackupLog* newest) {
  std::vector<std::string> notices;
  const bool backupRuns = runningType == 18 || runningType == 28;
  const std::pair<int64, int64> key =
      newest != nullptr ? std::make_pair(static_cast<int64>(newest->backupID), static_cast<int64>(newest->startTime))
                        : std::make_pair(int64{0}, int64{0});
  // Only type 0 ends the run; a change to some other operation leaves the state at running.
  if (state_ == State::kRunning && runningType == 0) {
    state_ = State::kEnding;
    endingLooks_ = 0;
  }
  if (state_ == State::kEnding) {
    if (key != before_ && newest != nullptr) {
      notices.push_back(IsCancelledResult(newest->result) ? "Backup Cancelled" : "Backup Complete");
      state_ = State::kIdle;
    } else if (backupRuns || ++endingLooks_ >= kEndingLooks) {
      notices.push_back("Backup Complete");
      state_ = State::kIdle;
    }
  }
  // Tested after the ending, so one call can report the end of one backup and the start of the
  // next, in that order.
  if (state_ == State::kIdle && backupRuns) {
    notices.push_back("Backup Started");
    state_ = State::kRunning;
    before_ = key;
  }
  return notices;
}

LastBackupText LastBackupPart(bool haveConfig, int logDuration, const _BackupLog* entry, int64 serverTime) {
  LastBackupText text;
  // Comes before the entry is looked at: with logging off, an old entry would pass for the last
  // backup.
  if (haveConfig && logDuration == 0) {
    text.part = "Unknown";
    text.suffix = "(Logging disabled)";
    return text;
  }
  if (entry == nullptr) {
    text.part = "None";
    return text;
  }
  const int64 end = static_cast<int64>(entry->startTime) + entry->duration;
  // The age counts from the end of the backup: start 1000 and duration 300 at server time 5000
  // give 3700 seconds. An end still ahead of the server time counts as 0, "Less than a minute
  // ago".
  const int64 elapsed = serverTime < end ? 0 : serverTime - end;
  text.part = FormatDuration(elapsed, true, false) + " ago";
  // A cancelled backup shows its result text even when it had errors.
  if (entry->errorCount > 0 && !IsCancelledResult(entry->result)) {
    text.suffix = StatusFormat("(%d errors)", entry->errorCount);
  } else if (std::strcmp(entry->result, "COMPLETE") == 0) {
    text.suffix = "(Complete)";
  } else {
    text.suffix = StatusFormat("(%s)", entry->result);
  }
  return text;
}

std::string NextBackupLabel(const std::string& part) { return "Next scheduled backup: " + part; }

std::string LastBackupLabel(const LastBackupText& text) {
  return StatusFormat("Last backup: %s %s", text.part.c_str(), text.suffix.c_str());
}

std::string PendingLine(const OperationReportEntry& entry) {
  const char* title = GetOperationTypeInfo(entry.opType).displayText;
  const char* path = entry.path != nullptr ? entry.path : "";
  std::string line = path[0] == 0 ? std::string(title) : StatusFormat("%s %s", title, path);
  if (entry.maxProgress > 0) {
    // A right-to-left path would otherwise carry the bracket to its side.
    if (TamberUnicode::HasBidiText(path)) line += "\u2029";
    line += " (";
    line += static_cast<const char*>(FormatByteSize(entry.maxProgress, false));
    line += ")";
  }
  return line;
}

// Keeps lines that still match and drops those in front of them. Lines A, B, C with entries B, C,
// D: A is erased, B and C stay, and D is appended at the end.
void MergePendingLines(std::vector<std::string>& lines, const OperationReport* report) {
  if (report == nullptr || report->GetCount() == 0) {
    lines.clear();
    return;
  }
  size_t j = 0;
  // The list is walked through non-const methods; the entries are only read.
  auto* list = const_cast<OperationReport*>(report);
  for (OperationReportEntry* entry = list->GetFirst(); entry != nullptr; entry = list->GetNext(entry)) {
    const std::string line = PendingLine(*entry);
    while (j < lines.size() && lines[j] != line) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(j));
    if (j == lines.size()) lines.push_back(line);
    ++j;
  }
  if (report->extraOperations < 1) {
    if (!lines.empty() && StartsWithAdditional(lines.back())) lines.pop_back();
    return;
  }
  if (!lines.empty() && StartsWithAdditional(lines.back())) return;
  std::string additional = StatusFormat("Additional Pending Activity: %d operations ", report->extraOperations);
  if (report->extraSize > 0) {
    // Whole units, cut off: 524288 bytes give 512 KB, exactly 1048576 still gives 1024 KB, and
    // 1500000 gives 1 MB.
    if (report->extraSize <= 1048576) {
      additional += StatusFormat(" (%d KB)", static_cast<int>(report->extraSize / 1024));
    } else {
      additional += StatusFormat(" (%d MB)", static_cast<int>(report->extraSize / 1048576));
    }
  }
  lines.push_back(additional);
}
