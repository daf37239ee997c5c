#include "config/TamberLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"

namespace {

constexpr const char* kHistoryFileName = "backuplog.csv";
constexpr const char* kHistoryCopySuffix = ".bak";
constexpr int64 kSecondsPerDay = 86400;
// Texts of an operation log live in blocks of this size.
constexpr int kOperationPoolBlockBytes = 16384;


unsigned int BackupLogBucket(int, unsigned int) { return 0; }
int CompareBackupLogKey(int itemKey, int key) { return itemKey == key ? 0 : 1; }

// Copies at most capacity bytes of text into out (capacity + 1 bytes), cut
// where a character begins so that a non-ASCII name never ends in half a
// character.
void CopyTextField(char* out, int capacity, const char* text) {
  if (text == nullptr) text = "";
  int n = static_cast<int>(strlen(text));
  if (n > capacity) {
    n = capacity;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, static_cast<size_t>(n));
  out[n] = 0;
}

// Splits a line at commas into at most maxFields fields; the last one takes
// the rest of the line, commas included. Returns the number of fields.
int SplitFields(const char* line, CStr* fields, int maxFields) {
  int count = 0;
  const char* start = line;
  while (count < maxFields - 1) {
    const char* comma = strchr(start, ',');
    if (comma == nullptr) break;
    fields[count].Empty();
    fields[count].AppendBytes(start, static_cast<int>(comma - start));
    ++count;
    start = comma + 1;
  }
  fields[count++] = start;
  return count;
}

// A decimal number as the log readers have always accepted it: leading
// white space, a sign, at least one digit, and nothing after the digits.
bool ParseNumberField(const char* field, int64& value) {
  const char* p = field;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  const long long parsed = strtoll(field, &end, 10);
  if (*end != 0) return false;
  value = static_cast<int64>(parsed);
  return true;
}

// The same for a time written as unsigned 32-bit: read back as unsigned, so
// that dates after January 2038 (and negative texts of older signed writers)
// keep their moment.
bool ParseTimeField(const char* field, int64& value) {
  int64 ignored = 0;
  if (!ParseNumberField(field, ignored)) return false;
  value = ParseUInt32Time(field);
  return true;
}

// Removes a trailing line feed and a carriage return before it (lines
// written on Windows end in CR LF).
void TrimLineEnd(char* line, ssize_t& length) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
}

// One history line, or null when it cannot be read.
_BackupLog* ParseBackupLogLine(const char* line) {
  CStr f[13];
  const int n = SplitFields(line, f, 13);
  if (n < 10) return nullptr;
  int64 backupID = 0, duration = 0, totalFileCount = 0, totalBackupSize = 0;
  int64 backupFileCount = 0, backupFileSize = 0, errorCount = 0, startTime = 0;
  if (!ParseNumberField(f[0], backupID) || !ParseTimeField(f[1], startTime) ||
      !ParseNumberField(f[2], duration) || !ParseNumberField(f[4], totalFileCount) ||
      !ParseNumberField(f[5], totalBackupSize) || !ParseNumberField(f[6], backupFileCount) ||
      !ParseNumberField(f[7], backupFileSize) || !ParseNumberField(f[8], errorCount)) {
    return nullptr;
  }
  auto* entry = new _BackupLog;
  entry->backupID = static_cast<int32>(backupID);
  entry->startTime = static_cast<uint32>(startTime);
  entry->duration = static_cast<int32>(duration);
  entry->totalFileCount = static_cast<int32>(totalFileCount);
  entry->totalBackupSize = totalBackupSize;
  entry->backupFileCount = static_cast<int32>(backupFileCount);
  entry->backupFileSize = backupFileSize;
  entry->errorCount = static_cast<int32>(errorCount);
  TamberLogger::UnescapeCommas(f[3]);
  TamberLogger::UnescapeCommas(f[9]);
  CopyTextField(entry->bucket, _BackupLog::kBucketBytes, f[3]);
  CopyTextField(entry->result, _BackupLog::kResultBytes, f[9]);
  if (n >= 11) {
    TamberLogger::UnescapeCommas(f[10]);
    // "*" stands for a run without a job name.
    if (!f[10].Equals("*")) CopyTextField(entry->jobName, _BackupLog::kJobNameBytes, f[10]);
  }
  // Lines of older writers end at the job name.
  int64 vaultBackupID = 0;
  if (n >= 13 && ParseNumberField(f[11], vaultBackupID)) entry->vaultBackupID = static_cast<int32>(vaultBackupID);
  return entry;
}

// One operation line into log; false when it cannot be read. Every written
// line ends with a comma after its ninth field, so a line without a tenth
// (empty) field was cut short.
bool ParseOperationLine(const char* line, OperationLog& log) {
  CStr f[10];
  if (SplitFields(line, f, 10) != 10) return false;
  int64 opType = 0, fileSize = 0, amountTransferred = 0, startTime = 0, duration = 0;
  if (!ParseNumberField(f[0], opType) || !ParseNumberField(f[3], fileSize) ||
      !ParseNumberField(f[4], amountTransferred) || !ParseTimeField(f[5], startTime) ||
      !ParseNumberField(f[6], duration)) {
    return false;
  }
  for (int i : {1, 2, 7, 8}) TamberLogger::UnescapeCommas(f[i]);
  log.AddEntry(static_cast<int>(opType), f[1], f[2], fileSize, amountTransferred, startTime,
               static_cast<int>(duration), f[7], f[8]);
  return true;
}

// A history text field: "*" for an empty text, else escaped.
CStr HistoryText(const char* text) {
  if (text == nullptr || *text == 0) return CStr("*");
  return TamberLogger::EscapeCommas(text);
}

// True when name can only mean a file directly inside the log folder.
bool IsPlainFileName(const char* name) {
  if (name == nullptr || *name == 0) return false;
  if (strpbrk(name, "\\/:") != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// "daily-YYYYMMDD.csv" exactly; fills the date.
bool ParseDailyLogName(const char* name, int& year, int& month, int& day) {
  if (strlen(name) != 18 || strncmp(name, "daily-", 6) != 0 || strcmp(name + 14, ".csv") != 0) {
    return false;
  }
  for (int i = 6; i < 14; ++i) {
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  auto number = [name](int from, int count) {
    int value = 0;
    for (int i = from; i < from + count; ++i) value = value * 10 + (name[i] - '0');
    return value;
  };
  year = number(6, 4);
  month = number(10, 2);
  day = number(12, 2);
  return true;
}

// The path of a file in the log folder (which ends with '/').
CStr InFolder(const CStr& folder, const char* name) { return CStrConcatString(folder, name); }

bool LocalTimeOf(int64 t, struct tm& out) {
  const time_t value = static_cast<time_t>(t);
  return localtime_r(&value, &out) != nullptr;
}

// Makes the finished copy the file at target: everything written is flushed
// to the disk before the rename, and the folder after it, so that a crash or
// a full disk leaves either the old file or the whole new one. Closes out in
// every case; the copy is removed when anything fails.
bool CommitReplacement(FILE* out, const char* tempPath, const char* targetPath, const char* folder) {
  bool ok = ferror(out) == 0;
  if (fflush(out) != 0) ok = false;
  if (ok && fsync(fileno(out)) != 0) ok = false;
  if (fclose(out) != 0) ok = false;
  // rename replaces the target in one step; RenameUTF8 never replaces.
  if (ok && rename(tempPath, targetPath) != 0) ok = false;
  if (!ok) {
    UnlinkUTF8(tempPath);
    return false;
  }
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace

// ---- BackupLogFile ------------------------------------------------------------

BackupLogFile::~BackupLogFile() {
  if (file != nullptr) fclose(file);
}

// ---- OperationLog ------------------------------------------------------------

OperationLog::OperationLog() : pool_(kOperationPoolBlockBytes) {}

OperationLog::~OperationLog() {
  RemoveAll(true);
  pool_.FreeAll();
}

void OperationLog::AddEntry(int opType, const char* bucket, const char* remotePath, int64 fileSize,
                            int64 amountTransferred, int64 startTime, int duration,
                            const char* result, const char* details) {
  auto* info = new _OperationInfo;
  info->opType = opType;
  info->bucket = pool_.StrDup(bucket);
  info->remotePath = pool_.StrDup(remotePath);
  info->fileSize = fileSize;
  info->amountTransferred = amountTransferred;
  info->startTime = startTime;
  info->duration = duration;
  info->result = pool_.StrDup(result);
  // Successful operations have no details; they share the pool's empty text.
  info->details = pool_.StrDup(details != nullptr && *details != 0 ? details : nullptr);
  if (info->bucket == nullptr || info->remotePath == nullptr || info->result == nullptr ||
      info->details == nullptr) {
    delete info;
    throw std::bad_alloc();
  }
  AddTail(info);
}

void OperationLog::SerializeTo(CStr& out) const {
  out += "<operationLog>";
  auto* self = const_cast<OperationLog*>(this);
  for (_OperationInfo* info = self->GetFirst(); info != nullptr; info = self->GetNext(info)) {
    out.AppendFormat(
        "<info opType='%d' bucket='%s' remotePath='%s' fileSize='%I64d' amountTransferred='%I64d' "
        "startTime='%I64d' duration='%d' result='%s' details='%s' />",
        info->opType, static_cast<const char*>(XMLEncode(info->bucket)),
        static_cast<const char*>(XMLEncode(info->remotePath)), info->fileSize,
        info->amountTransferred, info->startTime, info->duration,
        static_cast<const char*>(XMLEncode(info->result)),
        static_cast<const char*>(XMLEncode(info->details)));
  }
  out += "</operationLog>";
}

void OperationLog::DeserializeFrom(const TXMLElement* element) {
  if (element == nullptr) return;
  auto* parent = const_cast<TXMLElement*>(element);
  for (TXMLElement* child = parent->children.GetFirst(); child != nullptr;
       child = parent->children.GetNext(child)) {
    auto number = [child](const char* name) -> int64 {
      return strtoll(child->GetAttribute(name, "0"), nullptr, 10);
    };
    AddEntry(static_cast<int>(number("opType")), child->GetAttribute("bucket", ""),
             child->GetAttribute("remotePath", ""), number("fileSize"), number("amountTransferred"),
             ParseUInt32Time(child->GetAttribute("startTime", "0")),
             static_cast<int>(number("duration")), child->GetAttribute("result", ""),
             child->GetAttribute("details", ""));
  }
}

// ---- TamberLogger ------------------------------------------------------------

TamberLogger::TamberLogger(int logDuration)
    : openBackupFiles_(BackupLogBucket, CompareBackupLogKey), logDuration_(logDuration) {}

TamberLogger::~TamberLogger() {
  TAutoLock lock(&lock_);
  CloseFiles();
}

CStr TamberLogger::GetDefaultLogDirectory() {
  CStr folder(port::CommonAppDataDirectory().c_str());
  folder += "/logs/";
  return folder;
}

void TamberLogger::SetTimeSource(TimeSource now) {
  TAutoLock lock(&lock_);
  timeSource_ = now;
}

int64 TamberLogger::Now() const {
  return timeSource_ != nullptr ? timeSource_() : GetCurrentUnixTime();
}

void TamberLogger::SetLogDuration(int days) {
  TAutoLock lock(&lock_);
  logDuration_ = days;
}

void TamberLogger::SetLogDirectory(const char* path) {
  TAutoLock lock(&lock_);
  CStr folder(path);
  // An empty path names no folder: nothing is opened until one is set,
  // rather than writing into whatever the working folder is.
  if (folder.NotEmpty() && !folder.EndsWithChar('/')) folder += '/';
  logDirectory_ = folder;
  if (folder.NotEmpty() && IsPathOnExistingVolume(folder)) CreatePrivateDirectories(folder);
  CloseFiles();
}

void TamberLogger::CloseFiles() {
  TAutoLock lock(&lock_);
  if (dailyFile_ != nullptr) {
    fclose(dailyFile_);
    dailyFile_ = nullptr;
  }
  openBackupFiles_.RemoveAll(true);
}

void TamberLogger::FlushAll() {
  TAutoLock lock(&lock_);
  BackupLogFile* cursor = nullptr;
  int bucket = 0;
  for (BackupLogFile* f = openBackupFiles_.GetFirst(&cursor, &bucket); f != nullptr;
       f = openBackupFiles_.GetNext(&cursor, &bucket)) {
    fflush(f->file);
  }
  if (dailyFile_ != nullptr) fflush(dailyFile_);
}

bool TamberLogger::IsBackupLogOpen(int backupID) {
  return openBackupFiles_.Lookup(backupID) != nullptr;
}

int TamberLogger::StartBackupLog() {
  TAutoLock lock(&lock_);
  if (!LoggingOn()) return -1;
  // Ids are the runs' start times and strictly increase within a run of the
  // service; compared as unsigned so that the order holds past 2038.
  uint32 id = UnixTimeToUInt32(Now());
  const uint32 last = static_cast<uint32>(lastBackupID_);
  if (lastBackupID_ != 0 && last >= id) id = last + 1;
  lastBackupID_ = static_cast<int32>(id);
  CheckLogExpiration();
  if (logDirectory_.IsEmpty()) return -1;
  const CStr path = CStr::FromFormat("%sbackup-%d.csv", static_cast<const char*>(logDirectory_),
                                     lastBackupID_);
  FILE* file = port::OpenPrivateStream(path, "a");
  if (file == nullptr) return -1;
  openBackupFiles_.Add(new BackupLogFile(lastBackupID_, file));
  return lastBackupID_;
}

FILE* TamberLogger::GetDailyLogFile() {
  TAutoLock lock(&lock_);
  if (!LoggingOn() || logDirectory_.IsEmpty()) return nullptr;
  struct tm local {};
  if (!LocalTimeOf(Now(), local)) return dailyFile_;
  const int32 key = (local.tm_year << 16) | (local.tm_mon << 8) | local.tm_mday;
  if (key != dayKey_ || dailyFile_ == nullptr) {
    dayKey_ = key;
    if (dailyFile_ != nullptr) fclose(dailyFile_);
    const CStr path =
        CStr::FromFormat("%sdaily-%04d%02d%02d.csv", static_cast<const char*>(logDirectory_),
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    dailyFile_ = port::OpenPrivateStream(path, "a");
    CheckLogExpiration();
  }
  return dailyFile_;
}

void TamberLogger::LogOperation(int backupId, int opType, const char* bucket,
                                const char* remotePath, int64 fileSize, int64 amountTransferred,
                                int64 startTime, int duration, const char* result,
                                const char* details) {
  TAutoLock lock(&lock_);
  FILE* file = nullptr;
  if (backupId != 0) {
    BackupLogFile* open = openBackupFiles_.Lookup(backupId);
    if (open != nullptr) file = open->file;
  } else {
    file = GetDailyLogFile();
  }
  if (file == nullptr) return;
  const CStr line = CStr::FromFormat(
      "%d,%s,%s,%I64d,%I64d,%u,%d,%s,%s,\n", opType, static_cast<const char*>(EscapeCommas(bucket)),
      static_cast<const char*>(EscapeCommas(remotePath)), fileSize, amountTransferred,
      UnixTimeToUInt32(startTime), duration, static_cast<const char*>(EscapeCommas(result)),
      static_cast<const char*>(EscapeCommas(details)));
  fwrite(static_cast<const char*>(line), 1, static_cast<size_t>(line.Len()), file);
}

void TamberLogger::LogBackupResult(int backupId, int64 startTime, int duration, const char* bucket,
                                   int totalFileCount, int64 totalBackupSize, int backupFileCount,
                                   int64 backupFileSize, int errorCount, const char* result,
                                   const char* jobName, int vaultBackupID) {
  TAutoLock lock(&lock_);
  if (!LoggingOn()) return;
  BackupLogFile* open = openBackupFiles_.Lookup(backupId);
  if (open != nullptr) {
    openBackupFiles_.Remove(open);
    delete open;
  }
  if (logDirectory_.IsEmpty()) return;
  const CStr path = InFolder(logDirectory_, kHistoryFileName);
  FILE* file = port::OpenPrivateStream(path, "a");
  if (file == nullptr) return;
  // The vault's backup id comes last, after the fields every reader knows:
  // readers that stop at the job name still read the line as before.
  const CStr line = CStr::FromFormat(
      "%d,%u,%d,%s,%d,%I64d,%d,%I64d,%d,%s,%s,%d,\n", backupId, UnixTimeToUInt32(startTime), duration,
      static_cast<const char*>(HistoryText(bucket)), totalFileCount, totalBackupSize,
      backupFileCount, backupFileSize, errorCount, static_cast<const char*>(HistoryText(result)),
      static_cast<const char*>(HistoryText(jobName)), vaultBackupID);
  fwrite(static_cast<const char*>(line), 1, static_cast<size_t>(line.Len()), file);
  fclose(file);
}

bool TamberLogger::ShouldLogOperation(int opType) { return opType != 6; }

// ---- Expiry ----------------------------------------------------------------------

void TamberLogger::CheckLogExpiration() {
  TAutoLock lock(&lock_);
  // A negative retention is no setting anyone can mean; it must not delete
  // every log.
  if (logDuration_ == kNeverExpire || logDuration_ < 0 || logDirectory_.IsEmpty()) return;
  const int64 ageLimit = static_cast<int64>(logDuration_) * kSecondsPerDay;
  const int64 now = Now();
  ExpireOldFiles(now, ageLimit);
  ExpireBackupHistory(now, ageLimit);
}

void TamberLogger::ExpireOldFiles(int64 now, int64 ageLimit) {
  std::vector<CStr> names;
  {
    TFileFinder finder;
    for (TFoundFile* found = finder.FindFirst(logDirectory_, "*.csv", false, false);
         found != nullptr; found = finder.FindNext()) {
      names.emplace_back(found->name);
    }
  }
  struct tm current {};
  const int isDst = LocalTimeOf(now, current) ? current.tm_isdst : -1;
  for (const CStr& name : names) {
    int64 fileTime = 0;
    if (name.StartsWith("backup-")) {
      int64 number = 0;
      CStr digits;
      name.Mid(7, name.Len() - 7, digits);
      const int dot = digits.Find('.');
      if (dot >= 0) digits.Truncate(dot);
      // A name without a number is no log of ours.
      if (!ParseNumberField(digits, number)) continue;
      fileTime = ParseUInt32Time(digits);
      // The running backup's file stays, however long the run takes.
      if (IsBackupLogOpen(static_cast<int32>(UnixTimeToUInt32(fileTime)))) continue;
    } else {
      int year = 0, month = 0, day = 0;
      if (!ParseDailyLogName(name, year, month, day)) continue;
      struct tm midnight {};
      midnight.tm_year = year - 1900;
      midnight.tm_mon = month - 1;
      midnight.tm_mday = day;
      midnight.tm_isdst = isDst;
      fileTime = static_cast<int64>(mktime(&midnight));
    }
    if (now - fileTime > ageLimit) UnlinkUTF8(InFolder(logDirectory_, name));
  }
}

// Drops the history lines that have expired. The new history is written
// beside the old one under the ".bak" name and renamed over it only when it
// is complete and on the disk, so a failed write (a full disk, a read-only
// folder) leaves the old history untouched.
void TamberLogger::ExpireBackupHistory(int64 now, int64 ageLimit) {
  const CStr history = InFolder(logDirectory_, kHistoryFileName);
  const CStr copy = CStrConcatString(history, kHistoryCopySuffix);

  // A copy left behind is a rewrite that did not finish. While the history
  // exists the copy is incomplete; without a history it is the only one
  // left, from a rewrite that moved the history aside first.
  if (GetFileAttributesUTF8(copy) != INVALID_FILE_ATTRIBUTES) {
    if (GetFileAttributesUTF8(history) != INVALID_FILE_ATTRIBUTES || !IsPlainFileUTF8(copy)) {
      UnlinkUTF8(copy);
    } else if (RenameUTF8(copy, history) != 0) {
      return;
    }
  }

  FILE* in = FOpenUTF8(history, "r");
  if (in == nullptr) {
    if (errno != ENOENT && g_debugLevel > 2) {
      TDebugLogLock debugLock;
      DebugPrint("CheckLogExpiration failed to open backup log file: %s",
                 static_cast<const char*>(history));
    }
    return;
  }
  // Exclusive creation: the copy is never a file or link someone else put there.
  FILE* out = port::OpenPrivateStream(copy, "wx");
  if (out == nullptr) {
    if (g_debugLevel > 2) {
      TDebugLogLock debugLock;
      DebugPrint("CheckLogExpiration failed to open new log file: %s",
                 static_cast<const char*>(copy));
    }
    fclose(in);
    return;
  }
  struct stat st {};
  if (fstat(fileno(in), &st) == 0) fchmod(fileno(out), st.st_mode & 07777);

  bool dropped = false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, in)) >= 0) {
    CStr fields[3];
    int64 startTime = 0;
    // A line whose start time cannot be read is kept: nothing says it is old.
    if (SplitFields(line, fields, 3) == 3 && ParseTimeField(fields[1], startTime) &&
        now - startTime >= ageLimit) {
      dropped = true;
      continue;
    }
    fwrite(line, 1, static_cast<size_t>(length), out);
    if (length > 0 && line[length - 1] != '\n') fputc('\n', out);
  }
  free(line);
  const bool readFailed = ferror(in) != 0;
  fclose(in);

  if (readFailed || !dropped) {
    // Nothing to drop, or the history could not be read whole: keep it as it is.
    fclose(out);
    UnlinkUTF8(copy);
    return;
  }
  if (!CommitReplacement(out, copy, history, logDirectory_) && g_debugLevel > 2) {
    TDebugLogLock debugLock;
    DebugPrint("CheckLogExpiration failed to write new log file: %s",
               static_cast<const char*>(copy));
  }
}

// ---- Reading -----------------------------------------------------------------------

int64 TamberLogger::GetLastModifiedTime() {
  TAutoLock lock(&lock_);
  if (logDirectory_.IsEmpty()) return 0;
  return GetModificationTimeUTF8(InFolder(logDirectory_, kHistoryFileName));
}

namespace {
int CompareFoundFileNames(TFoundFile* a, TFoundFile* b) {
  const int c = strcmp(a->name, b->name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

FoundFileList* TamberLogger::EnumerateOperationLogFiles() {
  TAutoLock lock(&lock_);
  auto* list = new FoundFileList;
  if (logDirectory_.IsEmpty()) return list;
  TFileFinder finder;
  for (TFoundFile* found = finder.FindFirst(logDirectory_, "daily-*.csv", false, false);
       found != nullptr; found = finder.FindNext()) {
    list->AddTail(new TFoundFile(*found));
  }
  // strcmp is byte order, which for these names is date order.
  list->Sort(CompareFoundFileNames);
  return list;
}

OperationLog* TamberLogger::LoadOperationLog(const char* fileName) {
  auto* log = new OperationLog;
  CStr folder;
  {
    TAutoLock lock(&lock_);
    FlushAll();
    folder = logDirectory_;
  }
  if (folder.IsEmpty() || !IsPlainFileName(fileName)) return log;
  FILE* file = FOpenUTF8(InFolder(folder, fileName), "r");
  if (file == nullptr) return log;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  try {
    while ((length = getline(&line, &capacity, file)) >= 0) {
      TrimLineEnd(line, length);
      ParseOperationLine(line, *log);
    }
  } catch (...) {
    free(line);
    fclose(file);
    delete log;
    throw;
  }
  free(line);
  fclose(file);
  return log;
}

OperationLog* TamberLogger::LoadBackupOperationLog(int backupID) {
  return LoadOperationLog(CStr::FromFormat("backup-%d.csv", backupID));
}

BackupLogList* TamberLogger::LoadBackupLog() {
  TAutoLock lock(&lock_);
  if (logDirectory_.IsEmpty()) return nullptr;
  FILE* file = FOpenUTF8(InFolder(logDirectory_, kHistoryFileName), "r");
  if (file == nullptr) return nullptr;
  auto* list = new BackupLogList;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    TrimLineEnd(line, length);
    _BackupLog* entry = ParseBackupLogLine(line);
    if (entry != nullptr) {
      list->AddTail(entry);
    } else if (g_debugLevel >= 4) {
      TDebugLogLock debugLock;
      DebugPrint("Rejected line: %s", line);
    }
  }
  free(line);
  fclose(file);
  return list;
}

// ---- Escaping ------------------------------------------------------------------------

CStr TamberLogger::EscapeCommas(const char* text) {
  if (text == nullptr || *text == 0) return CStr(" ");
  CStr out(text);
  if (strpbrk(text, ",\"") == nullptr) return out;
  out.Replace(",", "&comma;");
  out.Replace("\"", "&quot;");
  return out;
}

void TamberLogger::UnescapeCommas(CStr& text) {
  if (text.Find('&') < 0) return;
  text.Replace("&comma;", ",");
  text.Replace("&quot;", "\"");
}

// ---- Struct form -------------------------------------------------------------------

TXRStruct* TamberLogger::BackupLogToStruct(const _BackupLog& entry) {
  auto* value = new TXRStruct;
  value->AddInt("backupID", entry.backupID);
  // The int member carries the unsigned time's 32 bits; readers take them
  // back as unsigned.
  value->AddInt("startTime", static_cast<int>(entry.startTime));
  value->AddInt("duration", entry.duration);
  value->AddString("bucket", entry.bucket);
  value->AddInt("totalFileCount", entry.totalFileCount);
  value->AddInt("backupFileCount", entry.backupFileCount);
  value->AddInt64("backupFileSize", entry.backupFileSize);
  value->AddInt("errorCount", entry.errorCount);
  value->AddString("result", entry.result);
  value->AddString("jobName", entry.jobName);
  return value;
}

_BackupLog* TamberLogger::BackupLogFromStruct(TXRStruct& value) {
  auto* entry = new _BackupLog;
  try {
    entry->backupID = value.GetInt("backupID");
    entry->startTime = static_cast<uint32>(value.GetInt("startTime"));
    entry->duration = value.GetInt("duration");
    CopyTextField(entry->bucket, 64, value.GetString("bucket"));
    entry->totalFileCount = value.GetInt("totalFileCount");
    entry->backupFileCount = value.GetInt("backupFileCount");
    entry->backupFileSize = value.GetInt64("backupFileSize");
    entry->errorCount = value.GetInt("errorCount");
    CopyTextField(entry->result, 64, value.GetString("result"));
    CopyTextField(entry->jobName, 64, value.GetString("jobName"));
  } catch (...) {
    delete entry;
    throw;
  }
  return entry;
}

// ---- XML-RPC ----------------------------------------------------------------------

void TamberLogger::SetDeferredDeleteHook(DeferredDeleteHook hook) { SetTXRDeferredDeleteHook(hook); }

void TamberLogger::HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                    TXRMethodResponse* response) {
  const CStr& method = call->GetMethodName();
  if (method.Equals("logger.Delete")) {
    RequestTXRDeferredDelete(dispatcher, this);
    return;
  }
  if (method.Equals("logger.EnumerateOperationLogFiles")) {
    std::unique_ptr<FoundFileList> files(EnumerateOperationLogFiles());
    CStr out("<foundFiles>");
    for (TFoundFile* f = files->GetFirst(); f != nullptr; f = files->GetNext(f)) f->SaveToXML(out);
    out += "</foundFiles>";
    response->AddParam("return", out);
    return;
  }
  if (method.Equals("logger.GetLastModifiedTime")) {
    response->AddParamInt("return", static_cast<int>(UnixTimeToUInt32(GetLastModifiedTime())));
    return;
  }
  if (method.Equals("logger.LoadBackupLog")) {
    std::unique_ptr<BackupLogList> entries(LoadBackupLog());
    CStr out("<backupLog>");
    if (entries != nullptr) {
      for (_BackupLog* e = entries->GetFirst(); e != nullptr; e = entries->GetNext(e)) {
        out.AppendFormat(
            "<entry backupID='%d' startTime='%u' duration='%d' bucket='%s' totalFileCount='%d' "
            "totalBackupSize='%I64d' backupFileCount='%d' backupFileSize='%I64d' errorCount='%d' "
            "result='%s' jobName='%s' />",
            e->backupID, e->startTime, e->duration, static_cast<const char*>(XMLEncode(e->bucket)),
            e->totalFileCount, e->totalBackupSize, e->backupFileCount, e->backupFileSize,
            e->errorCount, static_cast<const char*>(XMLEncode(e->result)),
            static_cast<const char*>(XMLEncode(e->jobName)));
      }
    }
    out += "</backupLog>";
    response->AddParam("return", out);
    return;
  }
  if (method.Equals("logger.LoadBackupOperationLog") || method.Equals("logger.LoadOperationLog")) {
    std::unique_ptr<OperationLog> log(method.Equals("logger.LoadOperationLog")
                                          ? LoadOperationLog(call->GetParamString("filename"))
                                          : LoadBackupOperationLog(call->GetParamInt("backupJobID")));
    CStr out;
    log->SerializeTo(out);
    response->AddParam("return", out);
    return;
  }
  OV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", static_cast<const char*>(method));
}
