#include "drive/webdav/WebDbReport.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace {

// Functions that reach beyond the database or the process's own state.
bool IsRefusedFunction(const char* name) {
  static const char* const kRefused[] = {"load_extension", "readfile", "writefile", "fts3_tokenizer", "edit"};
  for (const char* refused : kRefused) {
    if (name != nullptr && sqlite3_stricmp(name, refused) == 0) return true;
  }
  return false;
}

int AuthorizeReadsOnly(void*, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // The function's name comes as the second text.
      return IsRefusedFunction(second != nullptr ? second : first) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  ~Connection() {
    if (statement != nullptr) sqlite3_finalize(statement);
    if (db != nullptr) sqlite3_close(db);
  }
};

}  // namespace

WebDbReport::WebDbReport(const char* databasePath, const char* query) : path(databasePath), sql(query) {}

CStr WebDbReport::FormatColumnName(const char* name) {
  if (name == nullptr) return CStr("null");
  static const char kKept[] = "1234567890abcdefghijklmnopqrstuvwxyz!#$@-+";
  std::string out;
  for (const char* p = name; *p != 0; ++p) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    out += std::strchr(kKept, c) != nullptr && c != 0 ? c : '_';
  }
  // An element name may not be empty or begin with what XML forbids there.
  if (out.empty() || !std::isalpha(static_cast<unsigned char>(out[0]))) out.insert(0, "c_");
  return CStr(out.c_str());
}

CStr WebDbReport::FormatValue(const char* value) { return value == nullptr ? CStr("null") : XMLEncode(value); }

CStr WebDbReport::Run() {
  Connection c;
  if (sqlite3_open_v2(path, &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const int code = c.db != nullptr ? sqlite3_errcode(c.db) : SQLITE_CANTOPEN;
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s (%d)", static_cast<const char*>(path),
                    c.db != nullptr ? sqlite3_errmsg(c.db) : "out of memory", code);
  }
  sqlite3_limit(c.db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(c.db, &AuthorizeReadsOnly, nullptr);
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(c.db, sql, -1, &c.statement, &tail) != SQLITE_OK || c.statement == nullptr) {
    OV_THROW_FORMAT(xInvalidWebRequest, "Query refused: %s", sqlite3_errmsg(c.db));
  }
  while (tail != nullptr && *tail != 0 && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if ((tail != nullptr && *tail != 0) || !sqlite3_stmt_readonly(c.statement)) {
    OV_THROW(xInvalidWebRequest, "Only one statement that reads is answered");
  }
  const int columns = sqlite3_column_count(c.statement);
  std::vector<CStr> names;
  for (int i = 0; i < columns; ++i) names.push_back(FormatColumnName(sqlite3_column_name(c.statement, i)));
  std::string rows;
  int count = 0;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(c.statement)) == SQLITE_ROW) {
    ++count;
    rows += "<row>";
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(c.statement, i);
      const char* name = names[static_cast<size_t>(i)];
      rows += "<";
      rows += name;
      rows += ">";
      rows += static_cast<const char*>(FormatValue(reinterpret_cast<const char*>(text)));
      rows += "</";
      rows += name;
      rows += ">";
    }
    rows += "</row>";
  }
  if (step != SQLITE_DONE) {
    OV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]: %s", step, sqlite3_errmsg(c.db));
  }
  CStr out = CStr::FromFormat("<?xml version=\"1.0\" encoding=\"utf-8\" ?><results><rows size='%d'>", count);
  out += rows.c_str();
  out += "</rows></results>";
  return out;
}
