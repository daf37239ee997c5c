/*
 * Turns operation and backup log records into the cell texts of a viewer, and converts between a
 * day and the name of its daily log file. The cell functions keep no state and choose the text by
 * column number. OperationRows owns one log at a time, gathers pointers to its entries when the
 * log is set, and serves them in reverse, so row 0 is the last entry the log yields. Those
 * pointers live only as long as that log.
 */
#include "monitor/app/LogViewerRows.h"

#include <cstdio>
#include <cstring>

#include "config/IOVLogger.h"
#include "disk/OperationTypes.h"
#include "foundation/port/SystemTime.h"
#include "foundation/system/TamberTime.h"

namespace {

std::string Text(const CStr& text) { return std::string(static_cast<const char*>(text), text.Len()); }
// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsRealDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it serves as an index into kDays.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // February gets its 29th day in 2024 and 2000, but not in 1900, which divides by 100 and not by
  // 400.
  const int last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= last;
}

// Reads between minDigits and maxDigits decimal digits at *p and moves past
// them; false when there are fewer.
bool ReadDigits(const char*& p, int minDigits, int maxDigits, int& value) {
  // Stops after maxDigits even if another digit follows; the caller's check of the next character
  // has to reject that. The few digits asked for here also keep value far from overflowing.
  int count = 0;
  value = 0;
  while (count < maxDigits && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    ++p;
    ++count;
  }
  return count >= minDigits;
}

}  // namespace

// Hours are not wrapped into days: 3725 seconds give "01:02:05" and 90000 give "25:00:00".
std::string LogDurationText(int64 seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds % 3600) / 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string OperationTypeLogName(int opType) {
  // Log data may hold a type outside the table, so the range is checked before indexing.
  if (opType < 0 || opType >= kOperationTypeCount) return "Unknown (" + std::to_string(opType) + ")";
  return kOperationTypes[opType].name;
}

std::string OperationSizeText(const _OperationInfo& entry) {
  std::string text = Text(FormatByteSize(entry.fileSize, true));
  // Only a write whose transferred amount differs from the file size shows that amount, in
  // brackets after the size.
  if (entry.opType == kOpWrite && entry.amountTransferred != entry.fileSize) {
    text += " (" + Text(FormatByteSize(entry.amountTransferred, false)) + ")";
  }
  return text;
}

std::string OperationCellText(const _OperationInfo* entry, int column) {
  if (column < 0 || column >= kOperationColumnCount) return "Unknown col";
  if (entry == nullptr) return std::string();
  switch (column) {
    case 0:
      return Text(FormatLocalDateTimeFromUnix(entry->startTime));
    case 1:
      return OperationTypeLogName(entry->opType);
    case 2:
      return Text(entry->remotePath);
    case 3:
      return OperationSizeText(*entry);
    case 4:
      return LogDurationText(entry->duration);
    case 5:
      return Text(entry->result);
    // The range check above lets only valid columns through, so this serves those after 5.
    default:
      return Text(entry->details);
  }
}

std::string BackupCellText(const _BackupLog& run, int column) {
  switch (column) {
    case 0:
      return Text(FormatLocalDateTimeFromUnix(run.startTime));
    case 1:
      return LogDurationText(run.duration);
    case 2:
      return std::to_string(run.totalFileCount);
    case 3:
      return Text(FormatByteSize(run.totalBackupSize, true));
    case 4:
      return std::to_string(run.backupFileCount);
    case 5:
      return Text(FormatByteSize(run.backupFileSize, true));
    case 6:
      return std::to_string(run.errorCount);
    case 7:
      // strnlen stops at the end of the array, so a text that fills it without a closing zero is
      // still read within bounds.
      return std::string(run.result, strnlen(run.result, sizeof run.result));
    case 8:
      return std::string(run.jobName, strnlen(run.jobName, sizeof run.jobName));
    default:
      return std::string();
  }
}

// "daily-20240305.csv" gives "2024-03-05". day is left untouched when the name does not fit.
bool DayOfOperationLogFile(const char* fileName, std::string& day) {
  static constexpr char kPrefix[] = "daily-";
  if (fileName == nullptr || std::strncmp(fileName, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = fileName + sizeof kPrefix - 1;
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  if (!ReadDigits(p, 4, 4, year) || !ReadDigits(p, 2, 2, month) || !ReadDigits(p, 2, 2, dayOfMonth)) return false;
  // Comparing the whole rest rejects extra digits and longer endings, such as
  // "daily-20240305.csv.bak".
  if (std::strcmp(p, ".csv") != 0 || !IsRealDate(year, month, dayOfMonth)) return false;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, dayOfMonth);
  day = text;
  return true;
}

// Accepts short forms: "24-3-5" gives "daily-20240305.csv". fileName is written only on success.
bool OperationLogFileOfDay(const char* day, std::string& fileName) {
  if (day == nullptr) return false;
  const char* p = day;
  int year = 0;
  int month = 0;
  int dayOfMonth = 0;
  const char* yearStart = p;
  if (!ReadDigits(p, 1, 4, year)) return false;
  const bool fullYear = p - yearStart == 4;
  // The order matters: p moves on with each test, and || stops at the first mismatch, so nothing
  // is read beyond the closing zero.
  if (*p++ != '-' || !ReadDigits(p, 1, 2, month) || *p++ != '-' || !ReadDigits(p, 1, 2, dayOfMonth) || *p != 0) {
    return false;
  }
  // A short year stands for one of this century. A year written whole
  // stays as it is, even one before 2000: the day list offers every file
  // of a real date, and each must open its own file, not one of 2000 years
  // later.
  if (!fullYear && year < 2000) year += 2000;
  if (!IsRealDate(year, month, dayOfMonth)) return false;
  char text[48];
  std::snprintf(text, sizeof text, "daily-%04d%02d%02d.csv", year, month, dayOfMonth);
  fileName = text;
  return true;
}

OperationRows::OperationRows() = default;
OperationRows::~OperationRows() = default;

void OperationRows::SetLog(std::unique_ptr<OperationLog> log) {
  // Emptied before log_ is replaced, because the assignment below destroys the old log and the
  // pointers lead into it.
  entries_.clear();
  log_ = std::move(log);
  if (!log_) {
    // clear keeps the capacity; with no log to show, that memory is given back.
    entries_.shrink_to_fit();
    return;
  }
  entries_.reserve(static_cast<size_t>(log_->GetCount()));
  for (_OperationInfo* entry = log_->GetFirst(); entry != nullptr; entry = log_->GetNext(entry)) {
    entries_.push_back(entry);
  }
}

const _OperationInfo* OperationRows::Entry(long row) const {
  if (row < 0 || row >= static_cast<long>(entries_.size())) return nullptr;
  // With three entries, row 0 reads index 2 and row 2 reads index 0. The pointer is good until the
  // next SetLog.
  return entries_[entries_.size() - 1 - static_cast<size_t>(row)];
}
