// What the monitor's log viewer reads from the service: the names of the
// daily operation logs it offers as days, the day the user picks read back
// into a file name, and an operation log's entries turned into the rows and
// cell texts of the virtual list.
//
// Input: a log file name NUL a day text NUL an "operationLog" document.
// Checked beyond the sanitizers: a name offered as a day leads back to
// exactly that name; a day that names a file names one that is offered;
// the rows are the log's entries newest first and every cell has a text.
#include <cstring>
#include <memory>
#include <string>

#include "config/IOVLogger.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "monitor/app/LogViewerRows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string fileName = parts.Next();
  const std::string dayText = parts.Next();
  const std::string document = parts.Next();

  std::string day;
  if (DayOfOperationLogFile(fileName.c_str(), day)) {
    FUZZ_CHECK(day.size() == 10 && day[4] == '-' && day[7] == '-', "an odd day %s of %s", day.c_str(),
               fileName.c_str());
    std::string back;
    FUZZ_CHECK(OperationLogFileOfDay(day.c_str(), back) && back == fileName, "the day %s of %s leads to %s",
               day.c_str(), fileName.c_str(), back.c_str());
  }
  std::string named;
  if (OperationLogFileOfDay(dayText.c_str(), named)) {
    std::string offered;
    FUZZ_CHECK(DayOfOperationLogFile(named.c_str(), offered), "the day %s names %s, which is not offered",
               dayText.c_str(), named.c_str());
  }

  TXMLDocument xml;
  if (xml.Parse(document.c_str(), false) != 1 || xml.GetRoot() == nullptr) return 0;
  auto log = std::make_unique<OperationLog>();
  log->DeserializeFrom(xml.GetRoot());
  const _OperationInfo* newest = log->GetTail();
  const int count = log->GetCount();
  OperationRows rows;
  rows.SetLog(std::move(log));
  FUZZ_CHECK(rows.Count() == count, "%d rows of %d entries", rows.Count(), count);
  FUZZ_CHECK(count == 0 || rows.Entry(0) == newest, "the top row is not the newest entry");
  FUZZ_CHECK(rows.Entry(count) == nullptr && rows.Entry(-1) == nullptr, "a row outside the log");
  for (int row = 0; row < count && row < 64; ++row) {
    for (int column = 0; column < kOperationColumnCount; ++column) {
      const std::string text = rows.Text(row, column);
      FUZZ_CHECK(text.find('\0') == std::string::npos, "a NUL in row %d column %d", row, column);
    }
    FUZZ_CHECK(rows.Text(row, 4).find(':') != std::string::npos, "no duration in row %d", row);
  }
  return 0;
}
