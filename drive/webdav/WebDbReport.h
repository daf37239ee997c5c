// WebDbReport: the read-only report of "/~dbscript": one query over one of
// the program's own databases, answered as XML for diagnosis.
//
// The query reads a private copy of the database and its write-ahead log,
// taken while the program may be writing it and removed afterwards: the
// program holds its databases with an exclusive lock, and nothing is ever
// left beside the database. No other database can be attached (SQLite's
// attach limit is 0), and an authorizer lets the statement read tables and
// call plain functions only: a page that gets a browser to send the request
// can neither change a database nor reach another file. A query that runs
// past kMaxSteps, makes a value longer than kMaxValueBytes, holds more than
// kMaxQueryMemory, or whose answer passes kMaxRows or kMaxAnswerBytes, is
// stopped (the reasons for this form of memory bound are beside the
// progress handler in the source).
//
// Thread rule: one thread per report. Run throws OVException 83
// xDatabaseFailure when the file cannot be copied or does not open as a
// database, and 158 xInvalidWebRequest when the query is refused, is not
// exactly one reading statement, or passes a bound.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class WebDbReport {
 public:
  // SQLite virtual machine steps a query may take: a scan of a cache of a
  // million files takes a few tens of millions, well under a second.
  static constexpr int64 kMaxSteps = 200000000;
  static constexpr int kMaxRows = 100000;
  static constexpr int kMaxAnswerBytes = 32 * 1024 * 1024;
  // Any string, blob, row or sort key: the program's rows hold paths and
  // numbers, far below this.
  static constexpr int kMaxValueBytes = 1024 * 1024;
  // Columns of a result, table, index or sort.
  static constexpr int kMaxColumns = 100;
  // Growth of SQLite's heap while the query runs.
  static constexpr int64 kMaxQueryMemory = 128 * 1024 * 1024;

  WebDbReport(const char* databasePath, const char* query);

  // The report XML: "<?xml ...?><results><rows size='N'><row><column>value
  // </column>...</row>...</rows></results>".
  CStr Run();

  // A column name as an element name: lower case, every character outside
  // [0-9a-z!#$@+-] as '_', "null" for none.
  static CStr FormatColumnName(const char* name);
  // A value as element text: XML-encoded, "null" for SQL NULL.
  static CStr FormatValue(const char* value);

 private:
  CStr path;
  CStr sql;
};
