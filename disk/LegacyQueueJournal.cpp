/*
 * Turns the text of a queue journal into a list of entries, and separately reads the number out of
 * a temporary file's path. ReadLegacyQueueJournal pulls lines through a LineReader that only moves
 * forward, so they must be requested in the order the record has them. A version line changes how
 * the records after it are read. A bad line ends the reading, and the entries before it are kept.
 */
#include "disk/LegacyQueueJournal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFirstVersion = 5;
constexpr int kVersionWithAttributes = 6;

class LineReader {
 public:
  // The reader points into the caller's bytes and copies only the lines it returns, so data must
  // outlive it.
  LineReader(const char* data, size_t length) : data(data), end(data + length) {}

  // The next line without its '\n'; false at the end or for a last line
  // without '\n' (a record cut short).
  bool AtEnd() const { return data >= end; }

  bool Next(std::string& line) {
    if (data >= end) return false;
    // The search is bounded by end, so the data needs no closing NUL.
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (newline == nullptr) return false;
    line.assign(data, static_cast<size_t>(newline - data));
    data = newline + 1;
    return true;
  }

 private:
  const char* data;
  const char* end;
};

// Decimal integers separated by blanks, with nothing else on the line.
bool ReadIntegers(const std::string& line, long long* values, int count, long long low, long long high) {
  const char* p = line.c_str();
  for (int i = 0; i < count; ++i) {
    char* after = nullptr;
    // strtoll reports overflow only through errno and does not clear it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(p, &after, 10);
    if (after == p || errno != 0 || value < low || value > high) return false;
    values[i] = value;
    p = after;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  // A trailing '\r' is accepted, while "12 -1 x" fails here when two integers are asked for.
  return *p == 0;
}

bool ReadInt(LineReader& reader, std::string& line, long long low, long long high, long long* value) {
  return reader.Next(line) && ReadIntegers(line, value, 1, low, high);
}

CStr TextOrEmpty(const std::string& line) { return line == "*" ? CStr() : CStr(line.c_str()); }

}  // namespace

std::vector<LegacyQueueEntry> ReadLegacyQueueJournal(const char* data, size_t length, bool* complete) {
  std::vector<LegacyQueueEntry> entries;
  LineReader reader(data, length);
  std::string line;
  int version = kFirstVersion;
  bool ok = true;
  while (true) {
    if (reader.AtEnd()) break;
    if (!reader.Next(line)) {
      ok = false;  // a last line without its line break: cut short
      break;
    }
    long long head[2];
    if (!ReadIntegers(line, head, 2, -2147483648LL, 2147483647LL)) {
      ok = false;
      break;
    }
    // Tested before the B of -1 below, so a line "-1 -1" sets the version and adds no entry.
    if (head[0] == -1) {
      version = static_cast<int>(head[1]);
      continue;
    }
    LegacyQueueEntry entry;
    if (head[1] == -1) {
      entries.push_back(entry);
      continue;
    }
    entry.isOperation = true;
    entry.opType = static_cast<int>(head[1]);
    std::string path, source;
    long long ignored = 0, size = 0;
    // The tests run left to right, each taking the next line. An empty path line is an error
    // because the journal writes "*" for an empty path.
    if (!reader.Next(path) || path.empty() || !reader.Next(source) || source.empty() ||
        !ReadInt(reader, line, -2147483648LL, 2147483647LL, &ignored) ||
        !ReadInt(reader, line, -2147483648LL, 2147483647LL, &ignored) ||
        !ReadInt(reader, line, 0, 0x7fffffffffffffffLL, &size)) {
      ok = false;
      break;
    }
    entry.path = TextOrEmpty(path);
    entry.srcPath = TextOrEmpty(source);
    entry.fileSize = size;
    if (version >= kVersionWithAttributes) {
      if (!reader.Next(line) || line.empty()) {
        ok = false;
        break;
      }
      if (line != "*") {
        for (char& c : line)
          if (c == 1) c = 0;
        // The length is passed explicitly because the attributes may now contain NUL bytes.
        entry.attributes.AppendBytes(line.data(), static_cast<int>(line.size()));
        entry.attrSet = true;
      }
    }
    // Reached only after the whole record was read, so an operation cut short leaves no partial
    // entry.
    entries.push_back(entry);
  }
  if (complete != nullptr) *complete = ok;
  return entries;
}

bool ParseLegacyTempName(const char* srcPath, unsigned* number) {
  static const char kPrefix[] = "/.tmp/";
  static const char kSuffix[] = ".temp";
  if (std::strncmp(srcPath, kPrefix, sizeof kPrefix - 1) != 0) return false;
  // Digits only: strtoul would also take leading blanks and a sign, and so
  // read a name the 1.0 client never wrote as the number of another file.
  const char* p = srcPath + sizeof kPrefix - 1;
  unsigned long long value = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Checking after each digit keeps value far below the 64-bit limit at the next multiplication.
    // 4294967295 is accepted and 4294967296 refused.
    if (value > 0xffffffffULL) return false;
  }
  if (p == digits || std::strcmp(p, kSuffix) != 0) return false;
  *number = static_cast<unsigned>(value);
  return true;
}
