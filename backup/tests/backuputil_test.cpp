// Vault object names character for character, the backup id read back from
// database names, and the backup report as the report service's stand-in
// receives it (query, zipped log read back with unzip, retries, stop).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backup/jobs/BackupUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/StandIn.h"

namespace {

using testenv::ExpectFailure;
using testenv::ErrorDetails;
using testenv::ToStd;

TEST(BackupUtil, ObjectNames) {
  struct Case {
    const char* name;
    CStr got;
    const char* expected;
  };
  // Ids are padded with zeros to ten digits but never cut, so longer chunk ids keep all their
  // digits. Part index 0 stands for the undivided object and adds no suffix. In vault names '[',
  // ']' and '_' take the places of '+', '/' and '=', and a time stamp of 0 or below is left out
  // together with its dot.
  const Case kCases[] = {
      {"database copy", BackupUtil::GetBackupDBObjectName("abc", 12, false, 0), "BACKUPS/abc/DB/0000000012"},
      {"database part 3", BackupUtil::GetBackupDBObjectName("abc", 12, false, 3),
       "BACKUPS/abc/DB/0000000012/0000000003"},
      {"collection journal", BackupUtil::GetBackupDBObjectName("abc", 12, true, 0), "BACKUPS/abc/GC/0000000012"},
      {"journal part", BackupUtil::GetBackupDBObjectName("abc", 12, true, 1), "BACKUPS/abc/GC/0000000012/0000000001"},
      {"ten digits and more", BackupUtil::GetBackupDBObjectName("v", 2147483647, false, 0), "BACKUPS/v/DB/2147483647"},
      {"chunk 7", BackupUtil::GetChunkObjectName("abc", 7), "BACKUPS/abc/CHUNKS/0000000007"},
      {"64-bit chunk id", BackupUtil::GetChunkObjectName("abc", 12345678901234ll), "BACKUPS/abc/CHUNKS/12345678901234"},
      {"part prefix", BackupUtil::GetBackupDBPartPrefix("abc", 12, false), "BACKUPS/abc/DB/0000000012/"},
      {"journal part prefix", BackupUtil::GetBackupDBPartPrefix("abc", 12, true), "BACKUPS/abc/GC/0000000012/"},
      {"database prefix", BackupUtil::GetBackupDBPrefix("abc", false), "BACKUPS/abc/DB/"},
      {"journal prefix", BackupUtil::GetBackupDBPrefix("abc", true), "BACKUPS/abc/GC/"},
      // "PC>>>?" is UEM+Pj4/ in standard Base64, "PC>?" UEM+Pw==.
      {"vault name", BackupUtil::GetBackupNameObjectName("0a1b", "c2d3", "e4f5", "PC>>>?", 1700000000),
       "BACKUPS/NAMES/0a1b.c2d3.e4f5.UEM[Pj4].1700000000"},
      {"vault name without time stamp", BackupUtil::GetBackupNameObjectName("0a1b", "c2d3", "e4f5", "PC>?", 0),
       "BACKUPS/NAMES/0a1b.c2d3.e4f5.UEM[Pw__"},
      {"empty computer name", BackupUtil::GetBackupNameObjectName("g", "c", "m", "", -5), "BACKUPS/NAMES/g.c.m."},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToStd(c.got), c.expected) << c.name;

  // The name-safe form reads back with the common decoder.
  const CStr encoded = BackupUtil::EncodeNameSafe("Büro-Rechner / 2");
  // A slash or a dot in the encoded computer name would be taken for a separator of the object
  // name around it.
  EXPECT_EQ(ToStd(encoded).find_first_of("/.+="), std::string::npos);
  EXPECT_EQ(ToStd(Base64DecodeToCStr(encoded)), "Büro-Rechner / 2");

  // Part indexes start at 0, so -1 fails an assertion, and the error details carry the text of the
  // broken condition.
  const OVException e = ExpectFailure([] { BackupUtil::GetBackupDBObjectName("abc", 12, false, -1); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "blockIndex > -1");
}

TEST(BackupUtil, BackupIDOfDatabaseNames) {
  struct Case {
    const char* name;
    int32 id;  // -1: the name is refused
  };
  // In the accepted names the id is the fourth part between slashes, with its leading zeros
  // dropped: "0000000012" gives 12. A name with fewer than four parts is refused, even if its last
  // part is a valid number.
  const Case kCases[] = {
      {"BACKUPS/abc/DB/0000000012", 12},
      {"BACKUPS/abc/DB/0000000012/0000000003", 12},
      {"BACKUPS/abc/GC/0000000077", 77},
      // The fifth part takes the rest of the name.
      {"BACKUPS/abc/DB/0000000012/0000000003/more", 12},
      {"BACKUPS/abc/DB/2147483647", 2147483647},
      {"BACKUPS/abc/0000000012", -1},
      {"0000000012", -1},
      {"", -1},
      {"a/b", -1},
  };
  for (const Case& c : kCases) {
    // The -1 is only this table's mark for a refusal; the function itself throws and does not
    // return it.
    if (c.id >= 0) {
      EXPECT_EQ(BackupUtil::GetBackupID(c.name), c.id) << c.name;
      continue;
    }
    const OVException e = ExpectFailure([&] { BackupUtil::GetBackupID(c.name); });
    EXPECT_EQ(e.GetCode(), xInvalidFilename) << c.name;
    EXPECT_EQ(ErrorDetails(e), std::string("Invalid backup db name: ") + c.name);
  }
}

TEST(BackupUtil, NetworkSharesAreNotConnectedOnThisPlatform) {
  // Starts as true so that the check below proves the call itself cleared it.
  bool impersonated = true;
  EXPECT_FALSE(BackupUtil::ConnectIfNetworkShare("/home/user/data", nullptr, impersonated));
  EXPECT_FALSE(impersonated);
  impersonated = true;
  // Even a path in the form of a network share gives false here.
  EXPECT_FALSE(BackupUtil::ConnectIfNetworkShareForBucket("\\\\server\\share", nullptr, impersonated));
  EXPECT_FALSE(impersonated);
}

// ---- The report -------------------------------------------------------------------

class BackupReportTest : public ::testing::Test {
 protected:
  void SetUp() override { SemaphoreInit(stopSemaphore_, 0); }
  void TearDown() override {
    BackupUtil::SetReportServerHost(nullptr);
    SemaphoreDestroy(stopSemaphore_);
  }

  void StartServer(std::vector<std::string> args) {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    server_ = std::make_unique<standin::StandIn>("reportserver.py", args, true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    BackupUtil::SetReportServerHost(server_->host().c_str());
  }

  // Writes the run's log where the report looks for it.
  void WriteLog(int id, const std::string& text) {
    mkdir(cache_.file("logs").c_str(), 0700);
    testenv::WriteWholeFile(LogPath(id), text);
  }
  // The report finds the log by this name under the cache path, and its archive gets the same name
  // with ".zip" added.
  std::string LogPath(int id) const { return cache_.file("logs/backup-" + std::to_string(id) + ".csv"); }

  void Report(bool attachLog, int id, int newFiles, int errors, const char* jobName = "Daily job") {
    BackupUtil::PrepareAndSubmitReport("my-bucket", jobName, cache_.path().c_str(), "T/1 2", nullptr, attachLog,
                                       id, 1700000000, 95, 10, 123456789012ll, newFiles, 5000000000ll, errors,
                                       "COMPLETE", stopSemaphore_, stopFlag_, "Host A");
  }

  std::vector<standin::LoggedRequest> Requests() const { return server_->Requests(); }

  testenv::TempDir cache_;
  std::unique_ptr<standin::StandIn> server_;
  SemaphoreHandle stopSemaphore_ = nullptr;
  // Separate from the semaphore: the flag means stop, while the semaphore alone only ends a wait
  // early.
  std::atomic<int> stopFlag_{0};
};

TEST_F(BackupReportTest, QueryCarriesEveryValueEncoded) {
  StartServer({});
  // Log id 0 is accepted here although a log is asked for, because with no new files and no errors
  // none is looked up. The new bytes do not count for that decision: they are 5000000000 in this
  // very report.
  Report(true, 0, 0, 0, "Job / with spaces");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Spaces become '+' and slashes "%2f" in lower case, so the ticket "T/1 2" arrives as "T%2f1+2".
  EXPECT_EQ(requests[0].target,
            "/services/submitbackupreport.ashx?loginticket=T%2f1+2&bucketname=my-bucket"
            "&jobname=Job+%2f+with+spaces&computername=Host+A&starttime=1700000000&duration=95"
            "&totalfiles=10&totalbytes=123456789012&totalnewfiles=0&totalnewbytes=5000000000"
            "&totalerrors=0&result=COMPLETE");
  // Nothing new and no errors: no log goes along even when asked for.
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(BackupReportTest, AttachedLogIsAZipOfTheRunLogAndIsDeletedAfterwards) {
  if (!testenv::HaveTool("unzip")) GTEST_SKIP() << "unzip is needed to read the archive";
  StartServer({});
  const std::string log = "time,operation,path\n1700000000,upload,/a/b.txt\n";
  WriteLog(4711, log);
  Report(true, 4711, 3, 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string zipPath = cache_.file("received.zip");
  testenv::WriteWholeFile(zipPath, requests[0].body);
  const auto listing = testenv::RunCommand("unzip -Z1 " + testenv::ShellQuote(zipPath));
  // The entry has a fixed name without the run's id, unlike the log file on disk.
  EXPECT_EQ(listing.output, "backup.csv\n");
  EXPECT_EQ(testenv::RunCommand("unzip -p " + testenv::ShellQuote(zipPath) + " backup.csv").output, log);
  EXPECT_NE(access((LogPath(4711) + ".zip").c_str(), F_OK), 0) << "the archive must be deleted";
  EXPECT_EQ(access(LogPath(4711).c_str(), F_OK), 0) << "the log itself stays";

  // Errors alone also attach the log; without the flag nothing goes along.
  Report(true, 4711, 0, 2);
  Report(false, 4711, 3, 2);
  const auto more = Requests();
  ASSERT_EQ(more.size(), 3u);
  // Byte for byte the same archive, since the log has not changed between the two reports.
  EXPECT_EQ(more[1].body, requests[0].body);
  EXPECT_EQ(more[2].body, "");
}

TEST_F(BackupReportTest, FailedAnswersAreTriedAgainUpToFourTimes) {
  // A signalled stop semaphore (stop flag still 0) cuts every wait short and
  // is posted again each time, so the retries follow at once.
  SemaphorePost(stopSemaphore_, 1);
  StartServer({"--fail-count", "2"});
  WriteLog(5, "line\n");
  Report(true, 5, 1, 0);
  auto requests = Requests();
  // Two refused attempts and a third that succeeds make three requests.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, requests[0].body) << "every attempt sends the whole archive";
  EXPECT_FALSE(requests[2].body.empty());
  EXPECT_NE(access((LogPath(5) + ".zip").c_str(), F_OK), 0);
  // This wait also takes the signal away, which is why it is posted again before the second half.
  EXPECT_TRUE(SemaphoreTimedWait(stopSemaphore_, 0)) << "the owner still sees its signal";

  SemaphorePost(stopSemaphore_, 1);
  server_.reset();
  StartServer({"--fail-count", "10"});
  Report(true, 5, 1, 0);  // gives up without failing its caller
  EXPECT_EQ(Requests().size(), 4u);
  EXPECT_NE(access((LogPath(5) + ".zip").c_str(), F_OK), 0);
}

TEST_F(BackupReportTest, StopFlagSendsNothingAndStillDeletesTheArchive) {
  StartServer({});
  WriteLog(6, "line\n");
  // Set before the report begins, so not even the first attempt may go out. The semaphore stays
  // unsignalled, which shows that the flag is enough by itself.
  stopFlag_ = 1;
  Report(true, 6, 1, 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_NE(access((LogPath(6) + ".zip").c_str(), F_OK), 0);
}

TEST_F(BackupReportTest, LogFailures) {
  StartServer({});
  // A log to attach needs the run's log id.
  const OVException e = ExpectFailure([&] { Report(true, 0, 1, 0); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "usedBackupID != 0");
  // A log that cannot be zipped sends no report.
  Report(true, 99, 1, 0);
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
