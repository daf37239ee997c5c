// The log viewer's words for the service's logs, apart from any window: the
// cell texts of the operation list and of the backup list, the days offered
// for the daily operation logs, and the rows of one fetched operation log
// with the newest operation first.
//
// Thread rule: the functions are pure (any thread); an OperationRows belongs
// to one thread (the log viewer's GUI thread). Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/TamberTypes.h"

struct _BackupLog;
struct _OperationInfo;
class OperationLog;

// Columns of the operation list, in order.
inline constexpr int kOperationColumnCount = 7;
// Columns of the backup list, in order.
inline constexpr int kBackupColumnCount = 9;

// "%02d:%02d:%02d" of hours, minutes and seconds; hours are not cut at 24
// (360000 s is "100:00:00").
std::string LogDurationText(int64 seconds);

// The type's name in the logs ("Write", "Read"...); a number the table does
// not hold (a damaged or newer log) reads "Unknown (<n>)" rather than
// borrowing another type's name.
std::string OperationTypeLogName(int opType);

// The Size cell: the file size (empty for 0); for a write whose transfer
// differs from the file size, the bytes sent follow in brackets, also when
// none were sent.
std::string OperationSizeText(const _OperationInfo& entry);

// The text of one cell of the operation list; "" without an entry,
// "Unknown col" for a column outside the list.
std::string OperationCellText(const _OperationInfo* entry, int column);

// The text of one cell of the backup list; "" for a column outside the list.
std::string BackupCellText(const _BackupLog& run, int column);

// The day a daily operation log holds: "daily-YYYYMMDD.csv" of a real date
// gives "YYYY-MM-DD"; false for any other name.
bool DayOfOperationLogFile(const char* fileName, std::string& day);

// The daily operation log's file name of a day offered as "YYYY-MM-DD" (a
// year of fewer than four digits counts from 2000); false when the text is
// no real date.
bool OperationLogFileOfDay(const char* day, std::string& fileName);

// One fetched operation log as the virtual list shows it: row 0 is the
// log's last entry (the newest). The entries are indexed once when the log
// is set, so that painting any row costs no walk of the log.
class OperationRows {
 public:
  OperationRows();
  ~OperationRows();
  OperationRows(const OperationRows&) = delete;
  OperationRows& operator=(const OperationRows&) = delete;

  // Replaces the log (null: none); the previous one is deleted.
  void SetLog(std::unique_ptr<OperationLog> log);
  int Count() const { return static_cast<int>(entries_.size()); }
  // Null for a row outside the log.
  const _OperationInfo* Entry(long row) const;
  std::string Text(long row, int column) const { return OperationCellText(Entry(row), column); }

 private:
  std::unique_ptr<OperationLog> log_;
  // The log's entries in log order.
  std::vector<const _OperationInfo*> entries_;
};
