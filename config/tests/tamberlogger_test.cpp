// The backup history and operation logs: the exact lines written, reading
// them back, Python's csv module as an independent reader, expiry under a
// moved clock (and once under faketime), expiry that meets a read-only or
// full disk, and the "logger." XML-RPC methods.
#include "config/TamberLogger.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/tests/support/CallableTable.h"
#include "rpc/tests/support/RpcTestSupport.h"

namespace fs = std::filesystem;
using rpctest::ExpectOVError;
using rpctest::Str;

namespace {

// Ages in this file are whole multiples of this many seconds. That matches local days because the
// tests that use it run in UTC, where no day is 23 or 25 hours long.
constexpr int64 kDay = 86400;

// The test clock the loggers read.
std::atomic<int64> g_now{0};
// Handed to SetTimeSource as a plain function, so the clock has to be a global rather than a
// fixture member. It is atomic because the writer threads of the concurrency test read it too.
int64 TestNow() { return g_now.load(); }

// Month and day count from 1 as on a calendar, and timegm ignores TZ, so the result is the same in
// the New York test. UtcTime(2024, 3, 10, 12) gives 1710072000, the number seen in the expected
// lines below.
int64 UtcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64>(timegm(&t));
}

// Uses localtime_r, so the answer depends on the TZ in force at the call. A test that changes TZ
// must call tzset before it relies on this name.
std::string DailyName(int64 t) {
  const time_t value = static_cast<time_t>(t);
  struct tm local {};
  localtime_r(&value, &local);
  char name[40];
  snprintf(name, sizeof name, "daily-%04d%02d%02d.csv", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  return name;
}

// With the error_code form, a folder that can't be opened gives an empty set instead of an
// exception. Subfolders and links are listed along with plain files, so a comparison with the
// whole set also catches stray leftovers.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// A last line without a line end still counts as a line, an empty file gives none, and a carriage
// return stays part of its line.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(testenv::ReadWholeFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Builds a line with eleven fields and the closing comma, so it has no vaultBackupID field. The
// job goes in unescaped and startTime is free text, which lets callers pass raw commas, negative
// times or times that are no number.
std::string HistoryLine(int id, const std::string& startTime, const std::string& job) {
  return std::to_string(id) + "," + startTime + ",60,bucket,10,1000,2,200,0,Success," + job + ",\n";
}

// Every test runs in UTC unless it says otherwise, so that local days are
// known days.
class UtcEnvironment : public ::testing::Environment {
 public:
  // The tzset call makes the C library take up the new TZ before a test converts a time.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the environment and deletes it, so this pointer must not be freed here.
const auto* const g_utc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

class TamberLoggerTest : public ::testing::Test {
 protected:
  // The folder is only named here, not created. Tests that need files in place before a logger
  // exists create it themselves; otherwise SetLogDirectory does. Setting the clock again for each
  // test keeps one test's time shifts out of the next.
  void SetUp() override {
    folder_ = temp_.file("logs");
    g_now = UtcTime(2024, 3, 10, 12, 0, 0);
  }

  // The time source is set before the folder, so from the moment the logger has files to work on
  // it reads the test clock. A value of 0 days turns writing off but still allows reading, which
  // several reader tests rely on.
  std::unique_ptr<TamberLogger> MakeLogger(int days) {
    auto logger = std::make_unique<TamberLogger>(days);
    logger->SetTimeSource(TestNow);
    logger->SetLogDirectory(folder_.c_str());
    return logger;
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  testenv::TempDir temp_;
  std::string folder_;
};

// ---- Writing and reading lines ---------------------------------------------------

TEST_F(TamberLoggerTest, LoggingOffOpensAndWritesNothing) {
  // With logging off, StartBackupLog answers -1 and creates no file. The two readers differ on
  // absent files: LoadBackupLog returns null, while LoadOperationLog returns an empty list that
  // can be used at once. The caller owns both results, hence the temporary unique_ptr wrappers.
  auto logger = MakeLogger(0);
  ASSERT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(-1, logger->StartBackupLog());
  logger->LogOperation(0, 1, "b", "/p", 1, 1, g_now, 1, "OK", "");
  logger->LogBackupResult(5, g_now, 1, "b", 1, 1, 1, 1, 0, "Success", "Job");
  EXPECT_TRUE(Listing(folder_).empty());
  EXPECT_EQ(nullptr, std::unique_ptr<BackupLogList>(logger->LoadBackupLog()).get());
  EXPECT_EQ(0, std::unique_ptr<OperationLog>(logger->LoadOperationLog(DailyName(g_now).c_str()))->GetCount());
}

TEST_F(TamberLoggerTest, BackupIdsAreStartTimesAndStrictlyIncrease) {
  // An id is the clock's value unless that isn't above the last id, in which case it is the last
  // id plus one. With the clock at T the calls give T and T+1; at T+1 the id is T+2; at T+11 the
  // clock is ahead again and the id is T+11.
  auto logger = MakeLogger(30);
  const int first = logger->StartBackupLog();
  const int second = logger->StartBackupLog();
  EXPECT_EQ(static_cast<int>(g_now.load()), first);
  EXPECT_EQ(first + 1, second);
  g_now += 1;  // the clock has not caught up with the ids yet
  EXPECT_EQ(first + 2, logger->StartBackupLog());
  g_now += 10;
  EXPECT_EQ(static_cast<int>(g_now.load()), logger->StartBackupLog());
  // Each of the three ids handed out within two seconds must have its own file, or two runs would
  // share one log.
  for (int id : {first, second, first + 2}) {
    EXPECT_TRUE(fs::exists(file("backup-" + std::to_string(id) + ".csv"))) << id;
  }
}

// After January 2038 the ids, taken as signed 32-bit numbers, are negative;
// they must still increase and their files must not look ancient to expiry.
TEST_F(TamberLoggerTest, BackupIdsAndFilesSurvive2038) {
  // The id crosses from 2147483647 to 2147483648, which a signed int shows as -2147483648.
  // Compared as unsigned numbers the ids still rise, so code that orders them must not use a
  // signed comparison.
  auto logger = MakeLogger(30);
  g_now = 2147483647;  // the last second a signed reading holds
  const int last = logger->StartBackupLog();
  EXPECT_EQ(2147483647, last);
  g_now += 1;
  const int after = logger->StartBackupLog();
  EXPECT_EQ(static_cast<int>(0x80000000u), after);
  g_now = UtcTime(2040, 2, 6, 12, 0, 0);
  const int id2040 = logger->StartBackupLog();
  // The file name carries the signed form, so a negative id puts a second hyphen right after
  // "backup-", at index 7.
  EXPECT_EQ(UnixTimeToUInt32(g_now), static_cast<uint32>(id2040));
  const std::string name = "backup-" + std::to_string(id2040) + ".csv";
  ASSERT_TRUE(fs::exists(file(name)));
  EXPECT_EQ('-', name[7]);
  // Ending the run closes its file. Expiry spares the file of a run that is still open, so without
  // this call the check a day later would pass even if the age were worked out wrongly.
  logger->LogBackupResult(id2040, g_now, 60, "b", 1, 1, 1, 1, 0, "Success", "Job");

  // A day later the 2040 run is one day old, not 138 years.
  g_now += kDay;
  // Called for its side effect: starting a backup log also runs the expiry.
  logger->StartBackupLog();
  EXPECT_TRUE(fs::exists(file(name)));
  std::unique_ptr<BackupLogList> history(logger->LoadBackupLog());
  ASSERT_TRUE(history != nullptr);
  // The earlier runs and the newest one never logged a result, and a run gets its history line
  // only from LogBackupResult.
  ASSERT_EQ(1, history->GetCount());
  EXPECT_EQ(UnixTimeToUInt32(UtcTime(2040, 2, 6, 12, 0, 0)), history->GetHead()->startTime);
  EXPECT_EQ(id2040, history->GetHead()->backupID);
}

// Each case gives the call, the exact line on disk and the texts after reading. A comma becomes
// &comma; and a double quote &quot;, so the separators stay unambiguous. An empty or null text is
// written as one space, and reading does not undo that: the reader gets " " where the writer
// passed "".
TEST_F(TamberLoggerTest, OperationLinesAreWrittenExactlyAndReadBack) {
  struct Case {
    const char* what;
    int opType;
    const char* bucket;
    const char* remotePath;
    const char* result;
    const char* details;
    const char* line;
    // What reading gives back.
    const char* bucket2;
    const char* remotePath2;
    const char* result2;
    const char* details2;
  };
  const Case kCases[] = {
      {"success", 1, "disk", "/a/b.txt", "OK", "", "1,disk,/a/b.txt,4096,2048,1710072000,3,OK, ,",
       "disk", "/a/b.txt", "OK", " "},
      {"empty path and details", 4, "disk", "", "OK", nullptr, "4,disk, ,4096,2048,1710072000,3,OK, ,",
       "disk", " ", "OK", " "},
      {"comma in the path", 2, "disk", "/x,y/z,", "OK", "", "2,disk,/x&comma;y/z&comma;,4096,2048,1710072000,3,OK, ,",
       "disk", "/x,y/z,", "OK", " "},
      {"failure", 5, "disk", "/f", "xHTTPBadResult", "Server said: no, not now",
       "5,disk,/f,4096,2048,1710072000,3,xHTTPBadResult,Server said: no&comma; not now,",
       "disk", "/f", "xHTTPBadResult", "Server said: no, not now"},
      {"commas in bucket and result", 8, "ov2-abc,us/Disk", "/f", "x,y", "d",
       "8,ov2-abc&comma;us/Disk,/f,4096,2048,1710072000,3,x&comma;y,d,",
       "ov2-abc,us/Disk", "/f", "x,y", "d"},
      {"quotes", 1, "disk", "\"quoted\" name", "OK", "said \"no\"",
       "1,disk,&quot;quoted&quot; name,4096,2048,1710072000,3,OK,said &quot;no&quot;,",
       "disk", "\"quoted\" name", "OK", "said \"no\""},
      {"empty bucket", 1, "", "/f", "OK", "", "1, ,/f,4096,2048,1710072000,3,OK, ,", " ", "/f", "OK", " "},
      {"non-ASCII", 1, "Büro", "/Fotos/Ärger 東京.jpg", "OK", "", "1,Büro,/Fotos/Ärger 東京.jpg,4096,2048,1710072000,3,OK, ,",
       "Büro", "/Fotos/Ärger 東京.jpg", "OK", " "},
  };
  auto logger = MakeLogger(30);
  for (const Case& c : kCases) {
    // Run id 0 sends the operation to the daily file; any other id means the log of that backup
    // run.
    logger->LogOperation(0, c.opType, c.bucket, c.remotePath, 4096, 2048, g_now, 3, c.result, c.details);
  }
  const std::string daily = DailyName(g_now);
  EXPECT_EQ("daily-20240310.csv", daily);
  // This load has to come before the raw lines are read below. Until something flushes, lines may
  // still sit in the logger's buffer and the file on disk could look short.
  std::unique_ptr<OperationLog> log(logger->LoadOperationLog(daily.c_str()));  // flushes first
  const std::vector<std::string> lines = Lines(file(daily));
  ASSERT_EQ(std::size(kCases), lines.size());
  ASSERT_EQ(static_cast<int>(std::size(kCases)), log->GetCount());
  _OperationInfo* info = log->GetFirst();
  for (size_t i = 0; i < std::size(kCases); ++i, info = log->GetNext(info)) {
    const Case& c = kCases[i];
    EXPECT_EQ(c.line, lines[i]) << c.what;
    ASSERT_TRUE(info != nullptr) << c.what;
    EXPECT_EQ(c.opType, info->opType) << c.what;
    EXPECT_STREQ(c.bucket2, info->bucket) << c.what;
    EXPECT_STREQ(c.remotePath2, info->remotePath) << c.what;
    EXPECT_EQ(4096, info->fileSize) << c.what;
    EXPECT_EQ(2048, info->amountTransferred) << c.what;
    EXPECT_EQ(g_now.load(), info->startTime) << c.what;
    EXPECT_EQ(3, info->duration) << c.what;
    EXPECT_STREQ(c.result2, info->result) << c.what;
    EXPECT_STREQ(c.details2, info->details) << c.what;
  }
}

// A line counts only if its numbers parse completely ("1k" does not) and its last text is closed
// by a comma, which is how a line cut off in the middle is told from a whole one. A line end with
// a carriage return is accepted. The texts of 2001 and 3000 characters show that no fixed line
// buffer may limit the reader.
TEST_F(TamberLoggerTest, OperationLogReaderSkipsBrokenLinesAndKeepsLongOnes) {
  fs::create_directories(folder_);
  const std::string longDetails(3000, 'd');
  const std::string longPath = "/" + std::string(2000, 'p');
  testenv::WriteWholeFile(
      file("daily-20240301.csv"),
      "1,disk,/ok,1,2,3,4,OK, ,\n"
      "1,disk,/no-trailing-comma,1,2,3,4,OK, \n"
      "x,disk,/bad-type,1,2,3,4,OK, ,\n"
      "1,disk,/bad-size,1k,2,3,4,OK, ,\n"
      "\n"
      "2,disk,/windows,1,2,3,4,OK, ,\r\n"
      "5,disk," + longPath + ",1,2,3,4,xFailed," + longDetails + ",\n"
      "1,disk,/after-2038,1,2,2208988800,4,OK, ,\n"
      "1,disk,/signed-writer,1,2,-2085978496,4,OK, ,\n"
      "1,disk,/cut");
  auto logger = MakeLogger(0);
  std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20240301.csv"));
  std::vector<std::string> paths;
  for (_OperationInfo* i = log->GetFirst(); i != nullptr; i = log->GetNext(i)) paths.push_back(i->remotePath);
  const std::vector<std::string> expected = {"/ok", "/windows", longPath, "/after-2038", "/signed-writer"};
  ASSERT_EQ(expected, paths);
  EXPECT_EQ(longDetails, log->GetAt(2)->details);
  EXPECT_EQ(2208988800, log->GetAt(3)->startTime);
  // The file holds -2085978496 here. A negative time is read as the same 32 bits without sign:
  // -2085978496 + 4294967296 = 2208988800, equal to the entry before it.
  EXPECT_EQ(2208988800, log->GetAt(4)->startTime);
}

// History lines mark an empty or null text with "*", not with the space used in operation logs.
// Reading turns the mark back into "" for the job name, but bucket and result keep the "*".
TEST_F(TamberLoggerTest, HistoryLinesAreWrittenExactlyAndReadBack) {
  struct Case {
    const char* what;
    const char* bucket;
    const char* result;
    const char* jobName;
    const char* fields;  // fields 4 to 12 of the line, as written
    const char* bucket2;
    const char* result2;
    const char* jobName2;
    int vaultBackupID;  // -1: left to the default
  };
  const Case kCases[] = {
      {"plain", "disk", "Success", "Nightly", "disk,10,1000,2,200,1,Success,Nightly,7", "disk", "Success", "Nightly", 7},
      {"empty texts", "", "", "", "*,10,1000,2,200,1,*,*,0", "*", "*", "", 0},
      {"null texts", nullptr, nullptr, nullptr, "*,10,1000,2,200,1,*,*,0", "*", "*", "", -1},
      {"commas", "a,b", "Failed, 3 errors", "Photos, 2024", "a&comma;b,10,1000,2,200,1,Failed&comma; 3 errors,Photos&comma; 2024,12",
       "a,b", "Failed, 3 errors", "Photos, 2024", 12},
      {"quotes", "disk", "Success", "\"Daily\" \"job\"", "disk,10,1000,2,200,1,Success,&quot;Daily&quot; &quot;job&quot;,3",
       "disk", "Success", "\"Daily\" \"job\"", 3},
      {"non-ASCII", "Büro", "Success", "Sicherung – 東京", "Büro,10,1000,2,200,1,Success,Sicherung – 東京,2147483647", "Büro",
       "Success", "Sicherung – 東京", 2147483647},
  };
  auto logger = MakeLogger(30);
  int id = 1000;
  for (const Case& c : kCases) {
    if (c.vaultBackupID < 0) {
      // Leaves out the last argument so that its default is tested as well; the line must then
      // carry 0 as the vaultBackupID.
      logger->LogBackupResult(id++, g_now, 60, c.bucket, 10, 1000, 2, 200, 1, c.result, c.jobName);
    } else {
      logger->LogBackupResult(id++, g_now, 60, c.bucket, 10, 1000, 2, 200, 1, c.result, c.jobName, c.vaultBackupID);
    }
  }
  // Read without a flush first, so each history line has to be on disk by the time LogBackupResult
  // returns.
  const std::vector<std::string> lines = Lines(file("backuplog.csv"));
  ASSERT_EQ(std::size(kCases), lines.size());
  std::unique_ptr<BackupLogList> history(logger->LoadBackupLog());
  ASSERT_TRUE(history != nullptr);
  ASSERT_EQ(static_cast<int>(std::size(kCases)), history->GetCount());
  _BackupLog* e = history->GetFirst();
  for (size_t i = 0; i < std::size(kCases); ++i, e = history->GetNext(e)) {
    const Case& c = kCases[i];
    EXPECT_EQ(std::to_string(1000 + i) + ",1710072000,60," + c.fields + ",", lines[i]) << c.what;
    ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(static_cast<int>(1000 + i), e->backupID) << c.what;
    EXPECT_EQ(1710072000u, e->startTime) << c.what;
    EXPECT_EQ(60, e->duration);
    EXPECT_EQ(10, e->totalFileCount);
    EXPECT_EQ(1000, e->totalBackupSize);
    EXPECT_EQ(2, e->backupFileCount);
    EXPECT_EQ(200, e->backupFileSize);
    EXPECT_EQ(1, e->errorCount);
    EXPECT_STREQ(c.bucket2, e->bucket) << c.what;
    EXPECT_STREQ(c.result2, e->result) << c.what;
    EXPECT_STREQ(c.jobName2, e->jobName) << c.what;
    EXPECT_EQ(c.vaultBackupID < 0 ? 0 : c.vaultBackupID, e->vaultBackupID) << c.what;
  }
}

// Texts are cut by bytes but only at a character boundary. The job is 63 bytes plus a two-byte
// character, 65 in all; a cut at 64 would split that character, so 63 bytes remain. The bucket of
// 200 bytes is cut to 128.
TEST_F(TamberLoggerTest, HistoryReaderCutsLongTextsAtCharactersAndSkipsBrokenLines) {
  fs::create_directories(folder_);
  // 63 ASCII bytes and a two-byte character: the cut at 64 bytes must not
  // leave half of it.
  const std::string job = std::string(63, 'j') + "é and more";
  const std::string bucket(200, 'b');
  testenv::WriteWholeFile(file("backuplog.csv"),
                          "1,100,60,disk,1,2,3,4,0,Success,Job,\n"  // an older writer's: no backup id
                          "2,100,60,disk,1,2,3,4,0,Success\n"  // no job name: still an entry
                          "3,100,60,disk,1,2,3\n"              // too short
                          "4,abc,60,disk,1,2,3,4,0,Success,Job,\n"
                          "5,100,60," + bucket + ",1,2,3,4,0,Success," + job + ",\r\n"
                          "6,100,60,disk,1,2,3,4,0,Success,Job,42,\n"
                          "7,100,60,disk,1,2,3,4,0,Success,Job,x,\n");  // no number: still an entry
  auto logger = MakeLogger(0);
  std::unique_ptr<BackupLogList> history(logger->LoadBackupLog());
  ASSERT_TRUE(history != nullptr);
  // Of the seven lines, 3 (too few fields) and 4 (start time no number) are dropped, which leaves
  // ids 1, 2, 5, 6 and 7 at positions 0 to 4. A vaultBackupID that is absent or unreadable gives 0
  // and does not cost the entry.
  ASSERT_EQ(5, history->GetCount());
  EXPECT_EQ(1, history->GetAt(0)->backupID);
  EXPECT_EQ(0, history->GetAt(0)->vaultBackupID);
  EXPECT_EQ(2, history->GetAt(1)->backupID);
  EXPECT_STREQ("", history->GetAt(1)->jobName);
  _BackupLog* last = history->GetAt(2);
  EXPECT_EQ(5, last->backupID);
  EXPECT_EQ(std::string(128, 'b'), last->bucket);
  EXPECT_EQ(std::string(63, 'j'), last->jobName);
  EXPECT_EQ(0, last->vaultBackupID);
  EXPECT_EQ(42, history->GetAt(3)->vaultBackupID);
  EXPECT_STREQ("Job", history->GetAt(3)->jobName);
  EXPECT_EQ(0, history->GetAt(4)->vaultBackupID);
}

// Python's csv module, as any spreadsheet would, must see the fields we
// wrote: the same number on every line and texts that come back whole once
// the two escapes are undone.
TEST_F(TamberLoggerTest, PythonCsvReadsEveryFieldWeWrote) {
  // The quote escape is what this test protects. A field that began with a raw double quote would
  // be taken by a csv reader as a quoted field, and commas after it would no longer separate.
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  // The last text shows that the ampersand itself is not escaped: "&amp; stays" must come through
  // both escape steps unchanged.
  const char* kTexts[] = {
      "Nightly", "Photos, 2024", "\"Daily\" job", "a \"b\" c", "Sicherung Büro – 東京", "quote at end\"",
      "'single'", "semi;colon", ",leading comma", "&amp; stays",
  };
  auto logger = MakeLogger(30);
  int id = 1;
  for (const char* text : kTexts) {
    logger->LogBackupResult(id++, g_now, 60, text, 1, 2, 3, 4, 0, text, text);
    logger->LogOperation(0, 1, text, text, 1, 2, g_now, 3, text, text);
  }
  logger->FlushAll();

  // Each row is printed as its field count followed by the fields in hex, so spaces, commas and
  // non-ASCII bytes can't disturb the splitting below. An empty field is printed as "-", because
  // reading by whitespace would otherwise skip it and shift the count.
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
      "    for row in csv.reader(f):\n"
      "        print(len(row), ' '.join(x.encode('utf-8').hex() or '-' for x in row))\n";
  // The search goes on after the inserted character, so replaced text is not looked at again and
  // the loop ends.
  auto unescape = [](std::string s) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&comma;", ","}, {"&quot;", "\""}}) {
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  };
  auto fromHex = [](const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  struct FileCase {
    std::string name;
    size_t fieldCount;
    std::vector<size_t> textFields;
  };
  // Positions count from 0 and the field count includes the empty field after the closing comma. A
  // history line has 12 fields and that one, 13 in all, with bucket, result and job at 3, 9 and
  // 10. An operation line has 9 and that one, with its texts at 1, 2, 7 and 8.
  const FileCase kFiles[] = {
      {"backuplog.csv", 13, {3, 9, 10}},
      {DailyName(g_now), 10, {1, 2, 7, 8}},
  };
  for (const FileCase& fc : kFiles) {
    const testenv::CommandResult r = rpctest::RunPython(script, file(fc.name));
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::istringstream rows(r.output);
    std::string row;
    size_t n = 0;
    while (std::getline(rows, row)) {
      // Stops before kTexts is indexed past its end, should a file hold more rows than were
      // written.
      ASSERT_LT(n, std::size(kTexts)) << fc.name;
      std::istringstream parts(row);
      size_t count = 0;
      parts >> count;
      EXPECT_EQ(fc.fieldCount, count) << fc.name << ": " << kTexts[n];
      std::vector<std::string> fields;
      std::string hex;
      while (parts >> hex) fields.push_back(fromHex(hex));
      ASSERT_EQ(count, fields.size());
      EXPECT_EQ("", fields.back()) << "every line ends with a comma";
      const std::vector<std::string> written = Lines(file(fc.name));
      for (size_t f : fc.textFields) {
        ASSERT_LT(f, fields.size());
        EXPECT_EQ(kTexts[n], unescape(fields[f])) << fc.name << " field " << f;
      }
      // The fields are exactly the comma-separated texts of our own line.
      std::string joined;
      // Joining what Python read must give back our raw line byte for byte. If the csv reader had
      // treated a quote as special it would have removed it, and the joined text would differ.
      for (size_t f = 0; f < fields.size(); ++f) joined += (f ? "," : "") + fields[f];
      EXPECT_EQ(written[n], joined) << fc.name;
      ++n;
    }
    // Without this count, a file with too few rows, or none, would pass the loop unnoticed.
    EXPECT_EQ(std::size(kTexts), n) << fc.name;
  }
}

// An operation for a run id that isn't open is dropped: it creates no file of its own and does not
// fall back to the daily file. That holds for an id never started (id + 77) and for one whose
// result has been logged.
TEST_F(TamberLoggerTest, ABackupRunWritesItsOwnLogAndOneHistoryLine) {
  auto logger = MakeLogger(30);
  const int id = logger->StartBackupLog();
  ASSERT_GT(id, 0);
  logger->LogOperation(id, 1, "disk", "/a", 10, 10, g_now, 1, "OK", "");
  logger->LogOperation(id, 1, "disk", "/b", 20, 20, g_now, 1, "OK", "");
  logger->LogOperation(id + 77, 1, "disk", "/no-such-run", 1, 1, g_now, 1, "OK", "");
  std::unique_ptr<OperationLog> during(logger->LoadBackupOperationLog(id));
  EXPECT_EQ(2, during->GetCount()) << "lines written so far are flushed before reading";
  logger->LogBackupResult(id, g_now, 5, "disk", 2, 30, 2, 30, 0, "Success", "Job");
  // The run's file is closed: later operations of that id go nowhere.
  logger->LogOperation(id, 1, "disk", "/late", 1, 1, g_now, 1, "OK", "");
  EXPECT_EQ(2u, Lines(file("backup-" + std::to_string(id) + ".csv")).size());
  EXPECT_EQ(1u, Lines(file("backuplog.csv")).size());
  EXPECT_FALSE(fs::exists(file("backup-" + std::to_string(id + 77) + ".csv")));
  EXPECT_FALSE(fs::exists(file(DailyName(g_now))));
}

TEST_F(TamberLoggerTest, TheDailyFileFollowsTheLocalDay) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto logger = MakeLogger(30);
  // 03:00 UTC is 22:00 of the day before in New York. The later time, 12:00 UTC, is 08:00 on 10
  // March, so the logger has to change files between the first two operations while it stays open.
  g_now = UtcTime(2024, 3, 10, 3, 0, 0);  // still 9 March in New York
  logger->LogOperation(0, 1, "disk", "/a", 1, 1, g_now, 1, "OK", "");
  g_now = UtcTime(2024, 3, 10, 12, 0, 0);
  logger->LogOperation(0, 1, "disk", "/b", 1, 1, g_now, 1, "OK", "");
  logger->LogOperation(0, 1, "disk", "/c", 1, 1, g_now, 1, "OK", "");
  logger->FlushAll();
  EXPECT_EQ(1u, Lines(file("daily-20240309.csv")).size());
  EXPECT_EQ(2u, Lines(file("daily-20240310.csv")).size());
  // Puts the zone back for the tests that follow. The checks above are EXPECT and not ASSERT, so a
  // failure there can't leave the function before this point.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(TamberLoggerTest, SetLogDirectoryCreatesTheFolderAndClosesOpenFiles) {
  auto logger = MakeLogger(30);
  const int id = logger->StartBackupLog();
  logger->LogOperation(0, 1, "disk", "/a", 1, 1, g_now, 1, "OK", "");
  // Neither x nor y exists yet, so the folder's parents have to be created along with it.
  const std::string other = temp_.file("x/y/logs");
  logger->SetLogDirectory(other.c_str());
  EXPECT_TRUE(fs::is_directory(other));
  // Both files were closed with their lines on the disk.
  EXPECT_EQ(1u, Lines(file(DailyName(g_now))).size());
  // Changing the folder also ends the open run: its id no longer leads to a file, neither in the
  // old folder nor in the new one. A daily operation, in contrast, opens a fresh file in the new
  // folder.
  logger->LogOperation(id, 1, "disk", "/b", 1, 1, g_now, 1, "OK", "");
  EXPECT_EQ(0u, Lines(file("backup-" + std::to_string(id) + ".csv")).size());
  logger->LogOperation(0, 1, "disk", "/c", 1, 1, g_now, 1, "OK", "");
  logger->FlushAll();
  EXPECT_EQ(1u, Lines(other + "/" + DailyName(g_now)).size());

  // A folder on no existing volume is not created.
  logger->SetLogDirectory("/nonexistent-orvane-volume/logs");
  EXPECT_FALSE(fs::exists("/nonexistent-orvane-volume"));
  // With no usable folder StartBackupLog reports failure in the same way as with logging off.
  EXPECT_EQ(-1, logger->StartBackupLog());
}

TEST_F(TamberLoggerTest, ShouldLogOperation) {
  struct Case {
    int opType;
    bool logged;
  };
  // Among these values 6 is the one left out of the log. Values such as 0 and 7 are logged, so the
  // rule names an exception rather than listing what is allowed.
  const Case kCases[] = {{1, true}, {2, true}, {4, true}, {5, true}, {6, false}, {8, true}, {0, true}, {7, true}};
  for (const Case& c : kCases) EXPECT_EQ(c.logged, TamberLogger::ShouldLogOperation(c.opType)) << c.opType;
}

TEST_F(TamberLoggerTest, EscapeCommas) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case kCases[] = {
      {"", " "}, {nullptr, " "}, {"plain", "plain"}, {"a,b,,", "a&comma;b&comma;&comma;"},
      {"\"q\"", "&quot;q&quot;"}, {" ", " "}, {"&comma;", "&comma;"},
  };
  for (const Case& c : kCases) {
    const CStr escaped = TamberLogger::EscapeCommas(c.text);
    EXPECT_STREQ(c.escaped, escaped) << (c.text ? c.text : "(null)");
    CStr back = escaped;
    TamberLogger::UnescapeCommas(back);
    // Some texts can't make the round trip. Empty and null have become a space, and a text that
    // already reads "&comma;" is written as it is and comes back as a comma, since the ampersand
    // has no escape of its own.
    if (c.text != nullptr && *c.text != 0 && strcmp(c.text, "&comma;") != 0) {
      EXPECT_STREQ(c.text, back);
    }
  }
}

// Every path is unique and holds a comma. A line torn or mixed by two threads would be skipped by
// the reader or change its path, and so show up in the counts or in the set.
TEST_F(TamberLoggerTest, ConcurrentWritersKeepEveryLineWhole) {
  auto logger = MakeLogger(30);
  const int id = logger->StartBackupLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/f," + std::to_string(i);
        // Odd numbers go to the run's file and even ones to the daily file, so both are written at
        // once. Eight threads with 200 lines each make 1600, which is 800 per file.
        logger->LogOperation((i % 2) ? id : 0, 1, "disk", path.c_str(), i, i, g_now, 1, "OK", "");
        // Four times per thread the run's log is flushed and read while the other threads are
        // writing. The result is thrown away; the point is that the reading neither disturbs nor
        // loses their lines.
        if (i % 50 == 0) std::unique_ptr<OperationLog>(logger->LoadBackupOperationLog(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unique_ptr<OperationLog> daily(logger->LoadOperationLog(DailyName(g_now).c_str()));
  std::unique_ptr<OperationLog> run(logger->LoadBackupOperationLog(id));
  EXPECT_EQ(kThreads * kLines / 2, daily->GetCount());
  EXPECT_EQ(kThreads * kLines / 2, run->GetCount());
  std::set<std::string> seen;
  for (OperationLog* log : {daily.get(), run.get()}) {
    for (_OperationInfo* i = log->GetFirst(); i != nullptr; i = log->GetNext(i)) seen.insert(i->remotePath);
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
}

// ---- Expiry ----------------------------------------------------------------------

TEST_F(TamberLoggerTest, ExpiryDeletesOldFilesByTheirNamesAndKeepsTheRest) {
  // A daily file's age counts from the midnight that starts its day, and a run file's from the
  // second in its name. A file is deleted once it is older than the limit, so one of exactly 30
  // days stays and one of 30 days and a second goes.
  g_now = UtcTime(2024, 3, 10);  // midnight: a daily file can be exactly 30 days old
  const int64 now = g_now;
  fs::create_directories(folder_);
  struct Case {
    std::string name;
    bool kept;
  };
  // The whole name has to fit the pattern: seven digits, a doubled ending, a capital letter or
  // another extension keeps a file, however old it looks. The files were all just written, so an
  // expiry that went by modification time would delete none of them.
  const Case kCases[] = {
      {DailyName(now - 31 * kDay), false},
      {DailyName(now - 30 * kDay), true},  // exactly the age limit
      {DailyName(now - 29 * kDay), true},
      {DailyName(now - 400 * kDay), false},
      {"backup-" + std::to_string(now - 30 * kDay) + ".csv", true},
      {"backup-" + std::to_string(now - 30 * kDay - 1) + ".csv", false},
      {"backup-" + std::to_string(now - kDay) + ".csv", true},
      {"backup-" + std::to_string(now + kDay) + ".csv", true},
      {"backup-notes.csv", true},
      {"daily-notadate.csv", true},
      {"daily-2024011.csv", true},
      {"daily-20240101.csv.csv", true},
      {"other-20000101.csv", true},
      {"Backup-1.csv", true},
      {"backup-1.txt", true},
      {"daily-20000101.txt", true},
  };
  for (const Case& c : kCases) testenv::WriteWholeFile(file(c.name), "1,disk,/a,1,1,1,1,OK, ,\n");
  fs::create_directory(file("backup-1.csv"));  // a folder is never deleted
  auto logger = MakeLogger(30);
  const int id = logger->StartBackupLog();
  const std::set<std::string> after = Listing(folder_);
  for (const Case& c : kCases) EXPECT_EQ(c.kept, after.count(c.name) == 1) << c.name;
  EXPECT_TRUE(after.count("backup-1.csv"));
  EXPECT_TRUE(after.count("backup-" + std::to_string(id) + ".csv"));
}

// At exactly the limit, history lines are treated differently from files: the line that is 30 days
// old to the second is dropped, and one a second younger is kept. A line whose time can't be read
// stays, since its age is unknown, and kept lines are copied as they stand, with even the raw
// comma in "kept,1" untouched.
TEST_F(TamberLoggerTest, ExpiryDropsOldHistoryLinesAndKeepsTheOrder) {
  g_now = UtcTime(2024, 3, 10);
  const int64 now = g_now;
  fs::create_directories(folder_);
  const std::string history =
      HistoryLine(1, std::to_string(now - 40 * kDay), "old") +
      HistoryLine(2, std::to_string(now - 29 * kDay), "kept,1") +
      HistoryLine(3, std::to_string(now - 30 * kDay), "exactly the limit") +
      "garbage line without a time\n" +
      HistoryLine(4, std::to_string(now - 30 * kDay + 1), "kept 2") +
      HistoryLine(5, "-2085978496", "2040 by a signed writer") +
      HistoryLine(6, "2208988800", "2040") +
      HistoryLine(7, std::to_string(now - 31 * kDay), "old 2") +
      "8,notatime,60,bucket,10,1000,2,200,0,Success,unreadable time,\n" +
      HistoryLine(9, std::to_string(now), "no line end").substr(0, 46);
  testenv::WriteWholeFile(file("backuplog.csv"), history);
  // The rewrite puts a new file in place of the old one, so the mode has to be carried over on
  // purpose. 0640 is set here so that a file created with usual defaults would show a difference.
  chmod(file("backuplog.csv").c_str(), 0640);
  auto logger = MakeLogger(30);
  logger->StartBackupLog();
  const std::string expected =
      HistoryLine(2, std::to_string(now - 29 * kDay), "kept,1") + "garbage line without a time\n" +
      HistoryLine(4, std::to_string(now - 30 * kDay + 1), "kept 2") +
      HistoryLine(5, "-2085978496", "2040 by a signed writer") + HistoryLine(6, "2208988800", "2040") +
      "8,notatime,60,bucket,10,1000,2,200,0,Success,unreadable time,\n" +
      HistoryLine(9, std::to_string(now), "no line end").substr(0, 46) + "\n";
  EXPECT_EQ(expected, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));
  struct stat st {};
  ASSERT_EQ(0, stat(file("backuplog.csv").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777) << "the rewritten history keeps its permissions";
}

TEST_F(TamberLoggerTest, ExpiryLeavesAHistoryWithNothingToDropAsItIs) {
  fs::create_directories(folder_);
  testenv::WriteWholeFile(file("backuplog.csv"), HistoryLine(1, std::to_string(g_now - kDay), "job"));
  struct stat before {};
  ASSERT_EQ(0, stat(file("backuplog.csv").c_str(), &before));
  auto logger = MakeLogger(30);
  logger->StartBackupLog();
  struct stat after {};
  ASSERT_EQ(0, stat(file("backuplog.csv").c_str(), &after));
  // A rewrite would replace the file and so change its inode number. The same number shows that
  // the history was left alone, not merely rewritten with equal content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(std::set<std::string>({"backuplog.csv", "backup-" + std::to_string(g_now.load()) + ".csv"}),
            Listing(folder_));
}

// The first half pins down that kNeverExpire protects both files and history lines, even at 1000
// days. The second uses a limit of 30 days but no history file, which expiry must accept without
// creating one or leaving a copy behind.
TEST_F(TamberLoggerTest, ExpiryWithNeverExpireOrWithoutHistoryTouchesNothing) {
  fs::create_directories(folder_);
  const std::string old = DailyName(g_now - 1000 * kDay);
  testenv::WriteWholeFile(file(old), "x\n");
  testenv::WriteWholeFile(file("backuplog.csv"), HistoryLine(1, "100", "ancient"));
  auto forever = MakeLogger(TamberLogger::kNeverExpire);
  forever->StartBackupLog();
  EXPECT_TRUE(fs::exists(file(old)));
  EXPECT_EQ(HistoryLine(1, "100", "ancient"), testenv::ReadWholeFile(file("backuplog.csv")));
  forever.reset();

  fs::remove(file("backuplog.csv"));
  auto logger = MakeLogger(30);
  // Opening the day's file for the first time also runs the expiry, not just StartBackupLog. The
  // old daily file disappears here although no backup has started.
  logger->LogOperation(0, 1, "disk", "/a", 1, 1, g_now, 1, "OK", "");
  EXPECT_FALSE(fs::exists(file(old)));
  EXPECT_FALSE(fs::exists(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));
}

TEST_F(TamberLoggerTest, ALeftoverCopyIsDroppedOrRestoredButNeverLost) {
  fs::create_directories(folder_);
  const std::string fresh = HistoryLine(2, std::to_string(g_now - kDay), "fresh");
  const std::string old = HistoryLine(1, std::to_string(g_now - 90 * kDay), "old");

  // Beside a history, the copy is a rewrite that did not finish.
  testenv::WriteWholeFile(file("backuplog.csv"), fresh);
  testenv::WriteWholeFile(file("backuplog.csv.bak"), "2,17100");
  // The temporary logger is destroyed at the end of the statement, which closes its files before
  // the folder is checked.
  MakeLogger(30)->StartBackupLog();
  EXPECT_EQ(fresh, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));

  // Alone, the copy is the only history left: it is put back and expired.
  fs::remove(file("backuplog.csv"));
  testenv::WriteWholeFile(file("backuplog.csv.bak"), old + fresh);
  // Each logger made here starts without knowing earlier ids, so moving the clock by a second
  // gives the next run an id and a file name of its own.
  g_now += 1;
  MakeLogger(30)->StartBackupLog();
  EXPECT_EQ(fresh, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));

  // A link under the copy's name is removed, never followed or restored.
  const std::string victim = temp_.file("victim");
  testenv::WriteWholeFile(victim, "precious\n");
  fs::remove(file("backuplog.csv"));
  fs::create_symlink(victim, file("backuplog.csv.bak"));
  g_now += 1;
  MakeLogger(30)->StartBackupLog();
  EXPECT_FALSE(fs::exists(file("backuplog.csv")));
  // Asks about the link itself, because exists would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(file("backuplog.csv.bak")));
  EXPECT_EQ("precious\n", testenv::ReadWholeFile(victim));
}

// A tmpfs mounted on a test folder: a volume we can fill or make read-only
// for real (root only).
class Tmpfs {
 public:
  // Without root the mount isn't even tried. A failure of any kind just leaves mounted() false,
  // and the tests then skip.
  Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = geteuid() == 0 &&
               testenv::RunCommand("mount -t tmpfs -o size=" + size + " orvane-test " +
                                   testenv::ShellQuote(dir) + " 2>/dev/null")
                       .exitCode == 0;
  }
  // Declare the volume before the logger that uses it. Locals are destroyed in reverse order, so
  // the logger then closes its files first; a file still open would keep the volume busy and the
  // unmount would fail.
  ~Tmpfs() {
    if (mounted_) testenv::RunCommand("umount " + testenv::ShellQuote(dir_) + " 2>/dev/null");
  }
  bool mounted() const { return mounted_; }
  // Call this while no file on the volume is open for writing, since the system refuses the change
  // otherwise. The test does it before it creates its logger.
  bool MakeReadOnly() {
    return testenv::RunCommand("mount -o remount,ro " + testenv::ShellQuote(dir_) + " 2>/dev/null").exitCode == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A history of many lines of which the first ten have expired.
std::string LongHistory(int64 now) {
  std::string history;
  for (int i = 0; i < 200; ++i) {
    const int64 t = i < 10 ? now - 60 * kDay : now - kDay;
    history += HistoryLine(i + 1, std::to_string(t), "job number " + std::to_string(i) + std::string(40, 'x'));
  }
  return history;
}

TEST_F(TamberLoggerTest, ExpiryOnAReadOnlyVolumeKeepsTheHistory) {
  Tmpfs volume(folder_, "1m");
  if (!volume.mounted()) GTEST_SKIP() << "needs root and tmpfs mounts";
  const std::string history = LongHistory(g_now);
  const std::string oldDaily = DailyName(g_now - 60 * kDay);
  testenv::WriteWholeFile(file("backuplog.csv"), history);
  testenv::WriteWholeFile(file(oldDaily), "x\n");
  ASSERT_TRUE(volume.MakeReadOnly());
  auto logger = MakeLogger(30);
  // No file can be opened, so the start reports -1, and the operation after it has to be dropped
  // quietly. Neither the old daily file nor the expired lines can be removed, and the history must
  // still be readable in full.
  EXPECT_EQ(-1, logger->StartBackupLog());
  logger->LogOperation(0, 1, "disk", "/a", 1, 1, g_now, 1, "OK", "");
  EXPECT_EQ(history, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_EQ(std::set<std::string>({"backuplog.csv", oldDaily}), Listing(folder_));
  std::unique_ptr<BackupLogList> entries(logger->LoadBackupLog());
  ASSERT_TRUE(entries != nullptr);
  EXPECT_EQ(200, entries->GetCount());
}

TEST_F(TamberLoggerTest, ExpiryOnAFullVolumeKeepsTheHistory) {
  Tmpfs volume(folder_, "64k");
  if (!volume.mounted()) GTEST_SKIP() << "needs root and tmpfs mounts";
  const std::string history = LongHistory(g_now);
  testenv::WriteWholeFile(file("backuplog.csv"), history);
  // Fill the volume to the last byte.
  {
    FILE* filler = fopen(file("filler").c_str(), "w");
    ASSERT_TRUE(filler != nullptr);
    // Without a buffer each write reaches the volume at once, so a short count or EOF means that
    // it is really full. Whole blocks go first and single bytes then use up the rest.
    setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (fputc('f', filler) != EOF) {
    }
    fclose(filler);
  }
  auto logger = MakeLogger(30);
  logger->StartBackupLog();
  // The shorter history has to be written completely before it may replace the old one. When that
  // fails, the old file stays with its expired lines and the partial copy is removed.
  EXPECT_EQ(history, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));

  // With room again the same expiry goes through.
  fs::remove(file("filler"));
  g_now += 1;
  // The same logger tries again, so an expiry that failed must not be remembered as done.
  logger->StartBackupLog();
  std::unique_ptr<BackupLogList> entries(logger->LoadBackupLog());
  ASSERT_TRUE(entries != nullptr);
  ASSERT_EQ(190, entries->GetCount());
  EXPECT_EQ(11, entries->GetHead()->backupID);
}

// The file-size limit makes every write past a few kilobytes fail as a full
// disk would, as any user (and without root); run in a child so that the
// limit does not outlive the case.
TEST_F(TamberLoggerTest, ExpiryThatCannotWriteTheWholeCopyKeepsTheHistory) {
  fs::create_directories(folder_);
  const std::string history = LongHistory(g_now);
  // The history has to be clearly longer than the limit of 4096 bytes set in the child, or the
  // rewrite would fit and the failure would never happen.
  ASSERT_GT(history.size(), 8192u);
  testenv::WriteWholeFile(file("backuplog.csv"), history);
  const pid_t pid = fork();
  if (pid == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // Reading the present values first keeps the hard limit as it is; only the soft one is
    // lowered.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    TamberLogger logger(30);
    logger.SetTimeSource(TestNow);
    logger.SetLogDirectory(folder_.c_str());
    logger.StartBackupLog();
    // Leaves without running destructors or exit handlers, so the child neither cleans up the
    // folder it shares with the parent nor goes on with the remaining tests. The parent judges the
    // outcome by the exit code and by the files.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(history, testenv::ReadWholeFile(file("backuplog.csv")));
  EXPECT_FALSE(fs::exists(file("backuplog.csv.bak")));
}

// With a limit of one day, a run that lasts three is past its age while still being written. The
// operation on the new day triggers the expiry, and the run's later line must still land in the
// same file, which makes two lines. Once the result has been logged the protection ends and the
// next new day removes the file.
TEST_F(TamberLoggerTest, ExpiryNeverDeletesTheRunningBackupsFile) {
  auto logger = MakeLogger(1);
  const int id = logger->StartBackupLog();
  logger->LogOperation(id, 1, "disk", "/a", 1, 1, g_now, 1, "OK", "");
  g_now += 3 * kDay;  // a long run
  logger->LogOperation(0, 1, "disk", "/b", 1, 1, g_now, 1, "OK", "");  // a new day expires
  logger->LogOperation(id, 1, "disk", "/c", 1, 1, g_now, 1, "OK", "");
  std::unique_ptr<OperationLog> run(logger->LoadBackupOperationLog(id));
  EXPECT_EQ(2, run->GetCount());
  logger->LogBackupResult(id, g_now - 3 * kDay, 60, "disk", 1, 1, 1, 1, 0, "Success", "Job");
  g_now += kDay;
  logger->LogOperation(0, 1, "disk", "/d", 1, 1, g_now, 1, "OK", "");
  EXPECT_FALSE(fs::exists(file("backup-" + std::to_string(id) + ".csv")));
}

// ---- Expiry under a shifted system clock -------------------------------------------

// Run by ShiftedClockExpiry inside faketime with the clock stopped at one
// moment; skipped on its own.
TEST(TamberLoggerClockDriver, Run) {
  // Both variables are needed, since the folder alone would leave no way to hand back the id and
  // the time. No time source is set below: this run is meant to use the logger's own reading of
  // the system clock.
  const char* dir = getenv("ORVANE_LOGGER_DRIVER_DIR");
  const char* out = getenv("ORVANE_LOGGER_DRIVER_OUT");
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "runs only under the shifted-clock test";
  TamberLogger logger(30);
  logger.SetLogDirectory(dir);
  const int64 now = GetCurrentUnixTime();
  logger.LogOperation(0, 5, "disk", "/read", 1, 1, now, 1, "OK", "");
  const int id = logger.StartBackupLog();
  logger.LogOperation(id, 1, "disk", "/written", 1, 1, now, 1, "OK", "");
  logger.LogBackupResult(id, now, 60, "disk", 1, 1, 1, 1, 0, "Success", "Shifted");
  // The parent reads this pair back as the id and the time the driver saw.
  testenv::WriteWholeFile(out, std::to_string(id) + " " + std::to_string(now));
}

TEST_F(TamberLoggerTest, ShiftedClockExpiry) {
  if (!testenv::HaveTool("faketime")) GTEST_SKIP() << "faketime missing";
  char self[4096] = {};
  // readlink does not end the text with a zero byte. The buffer starts zeroed and one byte is held
  // back, so the path is always terminated.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  fs::create_directories(folder_);
  const int64 now = UtcTime(2040, 6, 15, 12, 0, 0);
  // The run files come with both spellings of a time after 2038: the signed one, which is
  // negative, and the unsigned one. Expiry has to see the same moment in both. At noon on 15 June
  // 30 days back is noon on 16 May, so the daily file of 14 May goes and that of 20 May stays.
  const std::string gone = "backup-" + std::to_string(static_cast<int32>(UnixTimeToUInt32(now - 45 * kDay))) + ".csv";
  const std::string kept = "backup-" + std::to_string(static_cast<int32>(UnixTimeToUInt32(now - 5 * kDay))) + ".csv";
  const std::string keptUnsigned = "backup-" + std::to_string(UnixTimeToUInt32(now - 6 * kDay)) + ".csv";
  for (const std::string& name : {gone, kept, keptUnsigned, std::string("daily-20400514.csv"),
                                  std::string("daily-20400520.csv")}) {
    testenv::WriteWholeFile(file(name), "1,disk,/a,1,1,1,1,OK, ,\n");
  }
  const std::string freshSigned = std::to_string(static_cast<int32>(UnixTimeToUInt32(now - 2 * kDay)));
  testenv::WriteWholeFile(file("backuplog.csv"),
                          HistoryLine(1, std::to_string(UnixTimeToUInt32(now - 45 * kDay)), "old") +
                              HistoryLine(2, freshSigned, "signed writer") +
                              HistoryLine(3, std::to_string(UtcTime(2024, 1, 1)), "before 2038"));

  // Starts this same test program again, filtered down to the driver. TZ is set in the command
  // because faketime reads the given time as local time. The ASan option is needed because
  // faketime preloads its library ahead of the ASan runtime, which would otherwise refuse to
  // start.
  auto runAt = [&](const std::string& when) {
    const std::string command =
        "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 ORVANE_LOGGER_DRIVER_DIR=" + testenv::ShellQuote(folder_) +
        " ORVANE_LOGGER_DRIVER_OUT=" + testenv::ShellQuote(temp_.file("driver.out")) + " faketime -f " +
        testenv::ShellQuote(when) + " " + testenv::ShellQuote(self) +
        " --gtest_filter=TamberLoggerClockDriver.Run >/dev/null 2>&1";
    return testenv::RunCommand(command).exitCode;
  };
  ASSERT_EQ(0, runAt("2040-06-15 12:00:00"));
  std::istringstream result(testenv::ReadWholeFile(temp_.file("driver.out")));
  int id = 0;
  int64 seen = 0;
  result >> id >> seen;
  // Also catches a driver that skipped itself: that would still exit with 0, but it would leave no
  // result and seen would stay 0.
  EXPECT_EQ(now, seen) << "the driver ran under the shifted clock";
  EXPECT_EQ(UnixTimeToUInt32(now), static_cast<uint32>(id));
  const std::string run = "backup-" + std::to_string(id) + ".csv";

  const std::set<std::string> after = Listing(folder_);
  const std::set<std::string> expected = {kept,   keptUnsigned, "daily-20400520.csv", "daily-20400615.csv",
                                          run,    "backuplog.csv"};
  EXPECT_EQ(expected, after);
  // The line of 2024 is gone as well, since it is some 16 years old under this clock. The new line
  // writes its start time unsigned and its id signed, and ends with a vaultBackupID of 0, which
  // HistoryLine does not produce.
  EXPECT_EQ(HistoryLine(2, freshSigned, "signed writer") +
                std::to_string(id) + "," + std::to_string(UnixTimeToUInt32(now)) +
                ",60,disk,1,1,1,1,0,Success,Shifted,0,\n",
            testenv::ReadWholeFile(file("backuplog.csv")));

  // Nine days on, the 2040 run and its history line are nine days old, not
  // a century.
  ASSERT_EQ(0, runAt("2040-06-24 12:00:00"));
  EXPECT_TRUE(fs::exists(file(run)));
  // The fixture's clock stands in 2024, so this logger is made with 0 days, which reads without
  // writing. The three entries are the signed writer's, the first driver run's and the second's,
  // so position 1 is the run of 15 June.
  auto reader = MakeLogger(0);
  std::unique_ptr<BackupLogList> history(reader->LoadBackupLog());
  ASSERT_TRUE(history != nullptr);
  ASSERT_EQ(3, history->GetCount());
  EXPECT_EQ(UnixTimeToUInt32(now), history->GetAt(1)->startTime);
  EXPECT_STREQ("Shifted", history->GetAt(1)->jobName);
}

// ---- The struct form and the XML forms --------------------------------------------------

TEST_F(TamberLoggerTest, BackupLogStructRoundTrip) {
  _BackupLog entry;
  entry.backupID = -2085978496;
  entry.startTime = 2208988800u;
  entry.duration = 61;
  strcpy(entry.bucket, std::string(100, 'b').c_str());
  entry.totalFileCount = 7;
  entry.totalBackupSize = 1234567890123;
  entry.backupFileCount = 3;
  entry.backupFileSize = 9876543210;
  entry.errorCount = 2;
  strcpy(entry.result, "Failed, 2 errors");
  strcpy(entry.jobName, (std::string(63, 'j') + "é").c_str());
  std::unique_ptr<TXRStruct> value(TamberLogger::BackupLogToStruct(entry));
  // Through the wire form and back.
  CStr text;
  value->SerializeTo(text);
  TXRStruct parsed;
  parsed.DeserializeFrom(text);
  std::unique_ptr<_BackupLog> back(TamberLogger::BackupLogFromStruct(parsed));
  EXPECT_EQ(entry.backupID, back->backupID);
  EXPECT_EQ(2208988800u, back->startTime);
  EXPECT_EQ(61, back->duration);
  EXPECT_EQ(std::string(64, 'b'), back->bucket);
  EXPECT_EQ(7, back->totalFileCount);
  EXPECT_EQ(0, back->totalBackupSize) << "not carried";
  EXPECT_EQ(3, back->backupFileCount);
  EXPECT_EQ(9876543210, back->backupFileSize);
  EXPECT_EQ(2, back->errorCount);
  EXPECT_STREQ("Failed, 2 errors", back->result);
  EXPECT_EQ(std::string(63, 'j'), back->jobName);
  // The total isn't sent as 0 but left out of the struct altogether, so a reader that asks for it
  // gets an exception.
  EXPECT_THROW(value->GetInt64("totalBackupSize"), OVException);

  // Each round leaves out one member, of an int, string or 64-bit type, and expects the error to
  // name exactly that key. None of them may quietly fall back to a default.
  for (const char* missing : {"backupID", "startTime", "jobName", "backupFileSize"}) {
    TXRStruct partial;
    for (const char* name : {"backupID", "startTime", "duration", "totalFileCount", "backupFileCount",
                             "errorCount"}) {
      if (strcmp(name, missing) != 0) partial.AddInt(name, 1);
    }
    for (const char* name : {"bucket", "result", "jobName"}) {
      if (strcmp(name, missing) != 0) partial.AddString(name, "x");
    }
    if (strcmp("backupFileSize", missing) != 0) partial.AddInt64("backupFileSize", 1);
    // The delete matters only if the call wrongly succeeds; the returned entry would belong to the
    // caller and leak otherwise.
    ExpectOVError([&] { delete TamberLogger::BackupLogFromStruct(partial); }, xKeyNotFound, nullptr, missing);
  }
}

// Unlike in the csv files, an empty text stays empty here and commas need no escape. The line
// break has to be written as &#xA;, because an XML parser turns a raw one inside an attribute into
// a space.
TEST_F(TamberLoggerTest, OperationLogXmlRoundTrip) {
  OperationLog log;
  log.AddEntry(1, "a&b", "/x<y>'z\"", 10, 5, 2208988800, 3, "OK", "");
  log.AddEntry(5, "disk", "/f", -1, 0, 100, -2, "xFailed", "line1\nline2");
  CStr text;
  log.SerializeTo(text);
  EXPECT_EQ(
      "<operationLog><info opType='1' bucket='a&amp;b' remotePath='/x&lt;y>&apos;z&quot;' fileSize='10' "
      "amountTransferred='5' startTime='2208988800' duration='3' result='OK' details='' />"
      "<info opType='5' bucket='disk' remotePath='/f' fileSize='-1' amountTransferred='0' startTime='100' "
      "duration='-2' result='xFailed' details='line1&#xA;line2' /></operationLog>",
      Str(text));
  TXMLDocument document;
  ASSERT_EQ(1, document.Parse(text, false));
  OperationLog back;
  back.DeserializeFrom(document.GetRoot());
  ASSERT_EQ(2, back.GetCount());
  _OperationInfo* a = back.GetAt(0);
  EXPECT_STREQ("a&b", a->bucket);
  EXPECT_STREQ("/x<y>'z\"", a->remotePath);
  EXPECT_EQ(2208988800, a->startTime);
  EXPECT_STREQ("", a->details);
  _OperationInfo* b = back.GetAt(1);
  EXPECT_EQ(-1, b->fileSize);
  EXPECT_EQ(-2, b->duration);
  EXPECT_STREQ("line1\nline2", b->details);

  // Any child name, attribute names in any case, missing ones as 0 or empty,
  // a negative time of a signed writer as the same moment.
  TXMLDocument other;
  ASSERT_EQ(1, other.Parse("<log><x OPTYPE='8' RemotePath='/p' STARTTIME='-2085978496'/><y/></log>", false));
  OperationLog read;
  read.DeserializeFrom(other.GetRoot());
  ASSERT_EQ(2, read.GetCount());
  EXPECT_EQ(8, read.GetAt(0)->opType);
  EXPECT_STREQ("/p", read.GetAt(0)->remotePath);
  EXPECT_EQ(2208988800, read.GetAt(0)->startTime);
  EXPECT_STREQ("", read.GetAt(0)->bucket);
  EXPECT_EQ(0, read.GetAt(1)->opType);
  EXPECT_EQ(0, read.GetAt(1)->fileSize);
}

// ---- The "logger." methods ----------------------------------------------------------------

// What the service's dispatcher does with a request body, and what the
// monitor's proxy does with the answer.
class LoggerRpcTest : public TamberLoggerTest {
 protected:
  using Answer = rpctest::CallAnswer;

  // Without params the call goes out with no parameters, and without a dispatcher the logger is
  // given null for it.
  Answer Call(TamberLogger& logger, const char* method,
              const std::function<void(TXRMethodCall&)>& params = nullptr,
              TXRDispatcher* dispatcher = nullptr) {
    return rpctest::CallObject(logger, method, params, dispatcher);
  }

  std::string ReturnText(TamberLogger& logger, const char* method,
                         const std::function<void(TXRMethodCall&)>& params = nullptr) {
    Answer a = Call(logger, method, params);
    // ASSERT can't be used in a function that returns a value, so a fault is recorded here and an
    // empty text returned, which then fails the caller's comparison too.
    EXPECT_FALSE(a.fault) << method << ": " << a.faultString;
    if (a.fault) return "";
    return Str(a.parsed->GetParamString("return"));
  }
};

TEST_F(LoggerRpcTest, GetLastModifiedTime) {
  auto logger = MakeLogger(30);
  Answer before = Call(*logger, "logger.GetLastModifiedTime");
  ASSERT_FALSE(before.fault);
  // Without a history file the answer is 0 and not a fault.
  EXPECT_EQ(0, before.parsed->GetParamInt("return"));
  logger->LogBackupResult(1, g_now, 1, "disk", 1, 1, 1, 1, 0, "Success", "Job");
  struct stat st {};
  ASSERT_EQ(0, stat(file("backuplog.csv").c_str(), &st));
  Answer after = Call(*logger, "logger.GetLastModifiedTime");
  // Compared with the file's own time and not with g_now, since the file system stamps files by
  // the real clock.
  EXPECT_EQ(static_cast<int>(st.st_mtime), after.parsed->GetParamInt("return"));
}

// Texts pass through two kinds of escape: the comma and quote marks of the file are undone on
// reading, and the XML ones are then applied. The "*" of an empty bucket is passed on while the
// job name becomes empty, and vaultBackupID does not appear in the answer.
TEST_F(LoggerRpcTest, LoadBackupLog) {
  auto logger = MakeLogger(30);
  EXPECT_EQ("<backupLog></backupLog>", ReturnText(*logger, "logger.LoadBackupLog"));
  logger->LogBackupResult(-2085978496, 2208988800, 60, "a&b<c>", 10, 1234567890123, 2, 200, 1,
                          "Failed, see 'log'", "Job \"1\", Büro");
  logger->LogBackupResult(7, g_now, 5, "", 1, 2, 3, 4, 0, "Success", "");
  const std::string xml = ReturnText(*logger, "logger.LoadBackupLog");
  EXPECT_EQ(
      "<backupLog><entry backupID='-2085978496' startTime='2208988800' duration='60' bucket='a&amp;b&lt;c>' "
      "totalFileCount='10' totalBackupSize='1234567890123' backupFileCount='2' backupFileSize='200' "
      "errorCount='1' result='Failed, see &apos;log&apos;' jobName='Job &quot;1&quot;, Büro' />"
      "<entry backupID='7' startTime='1710072000' duration='5' bucket='*' totalFileCount='1' "
      "totalBackupSize='2' backupFileCount='3' backupFileSize='4' errorCount='0' result='Success' "
      "jobName='' /></backupLog>",
      xml);
  TXMLDocument document;
  ASSERT_EQ(1, document.Parse(xml.c_str(), false));
  EXPECT_STREQ("Job \"1\", Büro", document.GetRoot()->FindChild("entry")->GetAttribute("jobName", nullptr));
}

TEST_F(LoggerRpcTest, LoadOperationLogs) {
  auto logger = MakeLogger(30);
  const int id = logger->StartBackupLog();
  logger->LogOperation(id, 1, "disk", "/run,file", 5, 5, g_now, 1, "OK", "");
  logger->LogOperation(0, 2, "disk", "/daily", 0, 0, g_now, 0, "xFailed", "it, failed");
  const std::string runXml = ReturnText(*logger, "logger.LoadBackupOperationLog",
                                        [&](TXRMethodCall& c) { c.AddParamInt("backupJobID", id); });
  EXPECT_EQ(
      "<operationLog><info opType='1' bucket='disk' remotePath='/run,file' fileSize='5' amountTransferred='5' "
      "startTime='1710072000' duration='1' result='OK' details=' ' /></operationLog>",
      runXml);
  const std::string dailyXml = ReturnText(*logger, "logger.LoadOperationLog", [&](TXRMethodCall& c) {
    c.AddParam("filename", DailyName(g_now).c_str());
  });
  EXPECT_NE(std::string::npos, dailyXml.find("details='it, failed'")) << dailyXml;

  // Only plain names of the log folder are read.
  testenv::WriteWholeFile(temp_.file("outside.csv"), "1,disk,/secret,1,1,1,1,OK, ,\n");
  for (const char* name : {"../outside.csv", "..", ".", "", "sub/x.csv", "..\\outside.csv", "c:outside.csv",
                           "missing.csv"}) {
    EXPECT_EQ("<operationLog></operationLog>",
              ReturnText(*logger, "logger.LoadOperationLog", [&](TXRMethodCall& c) { c.AddParam("filename", name); }))
        << name;
  }
  const std::string absolute = temp_.file("outside.csv");
  // The same rule has to hold for a direct call, not only for one that comes in through XML-RPC.
  std::unique_ptr<OperationLog> direct(logger->LoadOperationLog(absolute.c_str()));
  EXPECT_EQ(0, direct->GetCount());

  // A missing parameter is the reader's fault.
  Answer missing = Call(*logger, "logger.LoadOperationLog");
  EXPECT_TRUE(missing.fault);
  EXPECT_EQ(xXMLParseFailed, missing.faultCode);
}

// The files are created out of order, so the sorted answer can't come from the order of creation.
// The history, a run's log, another extension and a folder with a fitting name must all be left
// out.
TEST_F(LoggerRpcTest, EnumerateOperationLogFilesInDateOrder) {
  auto logger = MakeLogger(TamberLogger::kNeverExpire);
  EXPECT_EQ("<foundFiles></foundFiles>", ReturnText(*logger, "logger.EnumerateOperationLogFiles"));
  for (const char* name : {"daily-20240310.csv", "daily-20231231.csv", "daily-20240101.csv", "backuplog.csv",
                           "backup-5.csv", "daily-20240102.txt"}) {
    testenv::WriteWholeFile(file(name), "x\n");
  }
  fs::create_directory(file("daily-20240105.csv"));
  const std::string xml = ReturnText(*logger, "logger.EnumerateOperationLogFiles");
  TXMLDocument document;
  ASSERT_EQ(1, document.Parse(xml.c_str(), false)) << xml;
  ASSERT_STREQ("foundFiles", document.GetRoot()->name.text);
  std::vector<std::string> names;
  TXMLElement* root = document.GetRoot();
  for (TXMLElement* e = root->children.GetFirst(); e != nullptr; e = root->children.GetNext(e)) {
    EXPECT_STREQ("foundFile", e->name.text);
    TFoundFile f;
    f.LoadFromXML(*e);
    names.push_back(f.name);
    // Each file holds "x" and a line end, so the size reported has to be 2.
    EXPECT_EQ(2, f.size);
  }
  EXPECT_EQ(std::vector<std::string>({"daily-20231231.csv", "daily-20240101.csv", "daily-20240310.csv"}), names);
}

namespace {
TXRDispatcher* g_deletedBy = nullptr;
TXRCallable* g_deleted = nullptr;
// Stands in for the dispatcher's hook: it notes its arguments and deletes nothing, so the test's
// unique_ptr remains the owner of the logger.
void RecordDeferredDelete(TXRDispatcher* dispatcher, TXRCallable* callable) {
  g_deletedBy = dispatcher;
  g_deleted = callable;
}
}  // namespace

TEST_F(LoggerRpcTest, DeleteHandsTheLoggerToItsDispatcher) {
  auto logger = MakeLogger(0);
  // Without a dispatcher's hook the logger stays as it is.
  TamberLogger::SetDeferredDeleteHook(nullptr);
  Answer plain = Call(*logger, "logger.Delete");
  EXPECT_FALSE(plain.fault);

  TamberLogger::SetDeferredDeleteHook(RecordDeferredDelete);
  int token = 0;
  // The address of a local serves as a recognisable dispatcher value. There is no dispatcher
  // behind it, so the hook may compare or store the pointer but must not use what it points to.
  auto* dispatcher = reinterpret_cast<TXRDispatcher*>(&token);
  Answer a = Call(*logger, "logger.Delete", nullptr, dispatcher);
  // The hook is shared by all loggers, so it is cleared before the first ASSERT, which could leave
  // the function and let it act on later tests.
  TamberLogger::SetDeferredDeleteHook(nullptr);
  ASSERT_FALSE(a.fault);
  EXPECT_EQ(dispatcher, g_deletedBy);
  // The hook receives the logger as its base class, whose address may differ from that of the
  // whole object, so the cast makes the two pointers comparable.
  EXPECT_EQ(static_cast<TXRCallable*>(logger.get()), g_deleted);
  EXPECT_FALSE(a.parsed->ContainsParam("return"));
}

// Method names are matched exactly: other letter case, another prefix and an empty name are all
// refused, and the fault text repeats the name as it was sent. The raw answer is parsed once more
// to show that the peer sees a fault too.
TEST_F(LoggerRpcTest, UnknownMethodsAreFaults) {
  auto logger = MakeLogger(0);
  for (const char* method : {"logger.Frobnicate", "logger.loadbackuplog", "mgr.LoadBackupLog", ""}) {
    Answer a = Call(*logger, method);
    ASSERT_TRUE(a.fault) << method;
    EXPECT_EQ(xMethodNotFound, a.faultCode) << method;
    EXPECT_EQ(std::string("Method ") + method + " not recognized.", a.faultString);
    TXRMethodResponse peer;
    peer.Deserialize(a.output.c_str());
    EXPECT_TRUE(peer.IsFault());
  }
}

}  // namespace
