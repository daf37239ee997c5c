// The logger proxy against the service endpoint: the backup history it
// reads equals what Python's csv module reads from the service's
// backuplog.csv, texts cut to their record fields; the operation logs and
// the failures of each call.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/proxy/OVLoggerProxy.h"
#include "service/tests/support/ProxyTestSupport.h"

namespace {

using testenv::ExpectFailure;

// Reads backuplog.csv with Python's csv module and prints one line per row:
// the eleven fields joined by tabs, the texts unescaped and cut (at a
// character start) to the record's room: bucket 128 bytes, result and job
// name 64.
constexpr char kReadHistory[] = R"PY(
import csv, sys
def cut(text, room):
    data = text.encode("utf-8")
    if len(data) <= room:
        return text
    end = room
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end].decode("utf-8")
def plain(text):
    return "" if text == "*" else text.replace("&comma;", ",").replace("&quot;", '"')
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f):
        row = row[:11]
        row[3] = cut(plain(row[3]), 128)
        row[9] = cut(plain(row[9]), 64)
        row[10] = cut(plain(row[10]), 64)
        print("\t".join(row))
)PY";

// The tests write log files with a logger of their own and read them back through the proxy, so
// what the service returns can be held against rows whose content is known. Both sides meet in one
// temporary directory.
class ProxyLoggerTest : public ::testing::Test {
 protected:
  // The script's configuration is filled in before LoadConfig is called on the service's manager.
  // A failed assertion here keeps the test body from running.
  void SetUp() override {
    endpoint_ = std::make_unique<proxytest::ServiceEndpoint>();
    endpoint_->script.config.cacheDirectory.SetValue(CStr((cache_.path() + "/").c_str()));
    endpoint_->script.configured = true;
    ASSERT_TRUE(endpoint_->server().GetManager()->LoadConfig("", false, nullptr));
    // The same folder as seen from the service: its cache directory is the temporary path with a
    // slash added, and the logs lie in "logs" below it.
    writer_.SetLogDirectory((cache_.path() + "/logs").c_str());
  }

  // Declared first and so destroyed last: the writer and the endpoint are gone before the
  // directory they use.
  testenv::TempDir cache_;
  std::unique_ptr<proxytest::ServiceEndpoint> endpoint_;
  TamberLogger writer_{TamberLogger::kNeverExpire};
};

TEST_F(ProxyLoggerTest, BackupHistoryEqualsWhatPythonsCsvReadsWithTextsCutToTheirFields) {
  const std::string longName(80, 'j');
  struct Entry {
    const char* bucket;
    const char* result;
    std::string jobName;
  };
  // The first job name has 80 bytes and is cut to 64. The third has 30 + 3 * 2 + 40 = 76 bytes, so
  // its cut keeps all three two-byte characters and 28 of the final letters. The second bucket
  // holds the comma and quotes that the script has to unescape.
  const Entry kEntries[] = {
      {"disk one", "COMPLETE", longName},
      {"disk, with \"quotes\"", "FAILED", "nightly"},
      {"Fotos", "COMPLETE", std::string(30, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(40, 'y')},
  };
  int id = 1000;
  for (const Entry& e : kEntries) {
    ++id;
    // The ids run from 1001 to 1003, which gives durations of 60, 61 and 62. Both sizes exceed 32
    // bits, so a narrowed value would show up in the comparison.
    writer_.LogBackupResult(id, 1500000000 + id, 60 + id % 7, e.bucket, 10, 5000000000LL + id, 3, 123456789012LL, 1,
                            e.result, e.jobName.c_str());
  }
  writer_.CloseFiles();

  std::unique_ptr<OVLoggerProxy> logger = OVLoggerProxy::Create();
  std::unique_ptr<BackupLogList> entries(logger->LoadBackupLog());
  ASSERT_NE(entries, nullptr);
  // Columns and separators follow the script's output exactly, since the two texts are compared
  // whole, row order included.
  std::ostringstream ours;
  for (_BackupLog* e = entries->GetFirst(); e != nullptr; e = entries->GetNext(e)) {
    ours << e->backupID << '\t' << e->startTime << '\t' << e->duration << '\t' << e->bucket << '\t'
         << e->totalFileCount << '\t' << e->totalBackupSize << '\t' << e->backupFileCount << '\t'
         << e->backupFileSize << '\t' << e->errorCount << '\t' << e->result << '\t' << e->jobName << '\n';
  }
  const std::string script = cache_.file("read_history.py");
  testenv::WriteWholeFile(script, kReadHistory);
  const testenv::CommandResult python = testenv::RunCommand(
      "/usr/bin/python3 " + testenv::ShellQuote(script) + " " + testenv::ShellQuote(cache_.path() + "/logs/backuplog.csv"));
  ASSERT_EQ(python.exitCode, 0) << python.output;
  EXPECT_EQ(ours.str(), python.output);
  // Checks the cut without relying on the script, which does a cut of its own.
  EXPECT_EQ(std::string(entries->GetHead()->jobName), longName.substr(0, 64));
  EXPECT_GT(logger->GetLastModifiedTime(), 0);
}

TEST_F(ProxyLoggerTest, OperationLogsComeBackAndFailuresReachTheCaller) {
  // This id ties the operations, the result row and the later load together.
  const int run = writer_.StartBackupLog();
  ASSERT_GT(run, 0);
  // The comma in the path must not split the field when the log is read back.
  writer_.LogOperation(run, 1, "disk one", "/docs/a, b.txt", 100, 100, 1500000000, 2, "OK", "");
  writer_.LogOperation(run, 2, "disk one", "/docs/old.txt", 0, 0, 1500000001, 0, "xFileNotFound", "gone");
  writer_.LogBackupResult(run, 1500000000, 5, "disk one", 2, 100, 1, 100, 1, "COMPLETE", "job");
  writer_.CloseFiles();

  std::unique_ptr<OVLoggerProxy> logger = OVLoggerProxy::Create();
  std::unique_ptr<OperationLog> log(logger->LoadBackupOperationLog(run));
  ASSERT_EQ(log->GetCount(), 2);
  _OperationInfo* first = log->GetHead();
  EXPECT_STREQ(first->remotePath, "/docs/a, b.txt");
  EXPECT_EQ(first->fileSize, 100);
  _OperationInfo* second = log->GetTail();
  EXPECT_STREQ(second->result, "xFileNotFound");
  EXPECT_STREQ(second->details, "gone");
  std::unique_ptr<FoundFileList> files(logger->EnumerateOperationLogFiles());
  ASSERT_NE(files, nullptr);
  // No such log was written: the answer is an empty list, neither null nor an exception.
  std::unique_ptr<OperationLog> missing(logger->LoadOperationLog("daily-19700101.csv"));
  EXPECT_EQ(missing->GetCount(), 0);

  // A stopped service: the loading calls pass the transport failure on, the
  // time reads as 0, and deleting the proxy only logs.
  endpoint_->Kill();
  // The temporary owner frees the list should the call return one after all.
  const OVException lost = ExpectFailure([&] { std::unique_ptr<BackupLogList>(logger->LoadBackupLog()); });
  EXPECT_EQ(lost.GetCode(), xServiceTransport);
  EXPECT_EQ(logger->GetLastModifiedTime(), 0);
  logger.reset();
}

}  // namespace
