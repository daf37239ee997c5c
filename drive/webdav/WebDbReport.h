// WebDbReport: the read-only report of "/~dbscript": one query over one of
// the program's own databases, answered as XML for diagnosis.
//
// The database is opened read-only, no other database can be attached
// (SQLite's attach limit is 0), and an authorizer lets the statement read
// tables and call plain functions only: a page that gets a browser to send
// the request can neither change a database nor reach another file.
//
// Thread rule: one thread per report. Run throws OVException 83
// xDatabaseFailure when the file does not open as a database, and 158
// xInvalidWebRequest when the query is refused or is not exactly one
// reading statement.
#pragma once

#include "foundation/strings/CStr.h"

class WebDbReport {
 public:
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
