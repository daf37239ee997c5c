#include "drive/webdav/WebDbReport.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/Users.h"
#include "foundation/strings/TamberText.h"

namespace {

// How often a copy is made again when the database changed while it was
// copied.
constexpr int kSnapshotAttempts = 5;
// The progress handler is called every this many virtual machine steps:
// often enough that memory a loop piles up is seen early.
constexpr int kStepsPerProgressCall = 100;
// The size of a write-ahead log's header: magic, version, page size,
// checkpoint sequence, salts and checksum. Every restart of the log
// changes it.
constexpr size_t kWalHeaderSize = 32;

// The first bytes of file, "" when it cannot be read.
std::string ReadHead(const std::string& file, size_t length) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string head(length, 0);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, head.data() + got, length - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  head.resize(got);
  return head;
}

// Size and modification time of file; all zero when it is not there.
struct FileStamp {
  int64 size = 0;
  int64 seconds = 0;
  int64 nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return FileStamp();
  return FileStamp{static_cast<int64>(st.st_size), static_cast<int64>(st.st_mtim.tv_sec),
                   static_cast<int64>(st.st_mtim.tv_nsec)};
}

// A private folder holding a copy of the database and of its write-ahead
// log, removed with everything SQLite made in it.
class Snapshot {
 public:
  Snapshot() {
    std::string pattern = port::TempDirectory() + "orvane-dbreport-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) folder = pattern;
  }
  ~Snapshot() {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Copies source and its log. The program keeps its databases open with
  // an exclusive lock, so no reader can share them, and a read-only open of
  // a database in WAL mode would leave -wal and -shm files beside it. The
  // copy is consistent when the log was not restarted from the start of
  // the database's copy to the end of the log's: a checkpoint writing the
  // database meanwhile only writes pages the copied log holds, and the
  // copy's recovery lays them over the database again. A database without a
  // log must keep its size and time across the copy. Throws 83.
  std::string Take(const std::string& source) {
    if (folder.empty()) OV_THROW_FORMAT(xDatabaseFailure, "No private folder for a copy of %s", source.c_str());
    const std::string copy = folder + "/report.db";
    const std::string sourceLog = source + "-wal";
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(copy + suffix, ignored);
      const std::string logBefore = ReadHead(sourceLog, kWalHeaderSize);
      const FileStamp stampBefore = StampOf(source);
      if (!CopyFileUTF8(source.c_str(), copy.c_str()))
        OV_THROW_FORMAT(xDatabaseFailure, "Failed to copy database file %s", source.c_str());
      const bool hasLog = access(sourceLog.c_str(), F_OK) == 0;
      if (hasLog && !CopyFileUTF8(sourceLog.c_str(), (copy + "-wal").c_str())) continue;
      const std::string logAfter = hasLog ? ReadHead(copy + "-wal", kWalHeaderSize) : std::string();
      if (logBefore != logAfter) continue;
      if (logBefore.size() < kWalHeaderSize && !(StampOf(source) == stampBefore)) continue;
      return copy;
    }
    OV_THROW_FORMAT(xDatabaseFailure, "Database %s changed during every copy", source.c_str());
  }

 private:
  std::string folder;
};

// What the progress handler watches: the step budget (a recursive query
// may otherwise run for ever) and the memory the query holds.
//
// SQLite's hard heap limit (sqlite3_hard_heap_limit64) is one for the whole
// process: set for this query, it would fail the allocations of every other
// connection of the service (disk caches, backup vaults, sync folders) while
// the report runs. So the bound is made of what acts on this connection
// alone: SQLITE_LIMIT_LENGTH keeps every value, row and sort key at most
// kMaxValueBytes (a string that doubles, printf's width, zeroblob end at
// once), SQLITE_LIMIT_COLUMN bounds how many such values one row holds,
// and this handler stops the statement once SQLite's heap has grown by more
// than kMaxQueryMemory since the query began. That figure counts the whole
// process, but it only ever stops this statement; another connection's
// growth during a report could at worst end the report early, with a
// message that says so.
struct Watch {
  int64 calls = 0;
  sqlite3_int64 heapAtStart = 0;
  bool pastMemory = false;
};

int StopPastBounds(void* data) {
  Watch& watch = *static_cast<Watch*>(data);
  if (++watch.calls > WebDbReport::kMaxSteps / kStepsPerProgressCall) return 1;
  if (sqlite3_memory_used() - watch.heapAtStart > WebDbReport::kMaxQueryMemory) {
    watch.pastMemory = true;
    return 1;
  }
  return 0;
}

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
  Snapshot snapshot;
  const std::string copy = snapshot.Take(static_cast<const char*>(path));
  // Declared after the snapshot: the connection closes before its folder
  // goes. Opened for writing so that the copy's log can be recovered into
  // it; the statement still may only read.
  Connection c;
  if (sqlite3_open_v2(copy.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const int code = c.db != nullptr ? sqlite3_errcode(c.db) : SQLITE_CANTOPEN;
    OV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s (%d)", static_cast<const char*>(path),
                    c.db != nullptr ? sqlite3_errmsg(c.db) : "out of memory", code);
  }
  sqlite3_limit(c.db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(c.db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(c.db, SQLITE_LIMIT_COLUMN, kMaxColumns);
  sqlite3_exec(c.db, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(c.db, &AuthorizeReadsOnly, nullptr);
  Watch watch;
  watch.heapAtStart = sqlite3_memory_used();
  sqlite3_progress_handler(c.db, kStepsPerProgressCall, &StopPastBounds, &watch);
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
    if (++count > kMaxRows) OV_THROW_FORMAT(xInvalidWebRequest, "The answer has more than %d rows", kMaxRows);
    if (rows.size() > static_cast<size_t>(kMaxAnswerBytes))
      OV_THROW_FORMAT(xInvalidWebRequest, "The answer is longer than %d bytes", kMaxAnswerBytes);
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
  if (step == SQLITE_INTERRUPT && watch.pastMemory) {
    OV_THROW_FORMAT(xInvalidWebRequest, "The query needed more than %I64d bytes of memory", kMaxQueryMemory);
  }
  if (step == SQLITE_INTERRUPT) {
    OV_THROW_FORMAT(xInvalidWebRequest, "The query took more than %I64d steps", kMaxSteps);
  }
  if (step == SQLITE_TOOBIG) {
    OV_THROW_FORMAT(xInvalidWebRequest, "A value of the query is longer than %d bytes", kMaxValueBytes);
  }
  if (step == SQLITE_NOMEM) {
    OV_THROW(xInvalidWebRequest, "The query ran out of memory");
  }
  if (step != SQLITE_DONE) {
    OV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]: %s", step, sqlite3_errmsg(c.db));
  }
  if (rows.size() > static_cast<size_t>(kMaxAnswerBytes))
    OV_THROW_FORMAT(xInvalidWebRequest, "The answer is longer than %d bytes", kMaxAnswerBytes);
  CStr out = CStr::FromFormat("<?xml version=\"1.0\" encoding=\"utf-8\" ?><results><rows size='%d'>", count);
  out += rows.c_str();
  out += "</rows></results>";
  return out;
}
