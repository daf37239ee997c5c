// The legacy file-by-file backup's runs against a Compatible disk on the
// local object store: what a run uploads (read back byte for byte by
// s3cmd), what a second run leaves alone and what it sends again,
// the attributes a file carries on a disk that stores them, cancelling and
// the time limit with the summary report they send or not, and a remote
// path too long for the disk; and the rules that decide what is sent. The runs' outcomes are read from the real backup history.
#include "backup/jobs/LegacyBackupJob.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/jobs/BackupUtil.h"
#include "backup/jobs/LegacyBackupSyncUtilities.h"
#include "backup/tests/support/LegacyBackupTestSupport.h"
#include "disk/DirectoryEntry.h"
#include "disk/formats/OrvaneLegacy.h"
#include "foundation/system/TamberTime.h"
#include "net/tests/support/StandIn.h"

namespace {

using namespace legacybackuptest;
using namespace LegacyBackupSyncUtilities;

TEST_F(LegacyBackupTest, RunsUploadNewAndChangedFilesOnlyAndS3ToolsReadTheSameBytes) {
  const std::string big(3 * 1048576 + 17, 'x');
  Local("a.txt", "alpha");
  Local("empty.dat", "");
  Local("sub/deep/b.bin", std::string("\0\x01\xff bytes", 9));
  Local("sub/big.bin", big);
  Local("Grüße/naïve file.txt", "unicode");
  Local("sub/report.doc.$$$restoring$$$", "a restore in progress");

  RunLine first = RunBackup();
  EXPECT_EQ(first.result, "COMPLETE");
  EXPECT_EQ(first.newFiles, 5);
  EXPECT_EQ(first.totalFiles, 5);
  EXPECT_EQ(first.newBytes, static_cast<int64>(5 + 9 + big.size() + 7));
  EXPECT_EQ(first.errors, 0);
  EXPECT_EQ(Objects("backup/"),
            (std::vector<std::string>{"backup/Grüße/naïve file.txt", "backup/a.txt", "backup/empty.dat",
                                      "backup/sub/big.bin", "backup/sub/deep/b.bin"}));
  EXPECT_EQ(S3Get("backup/a.txt"), "alpha");
  EXPECT_EQ(S3Get("backup/empty.dat"), "");
  EXPECT_EQ(S3Get("backup/sub/deep/b.bin"), std::string("\0\x01\xff bytes", 9));
  EXPECT_EQ(S3Get("backup/sub/big.bin"), big);
  EXPECT_EQ(S3Get("backup/Grüße/naïve file.txt"), "unicode");

  // Unchanged: nothing is sent, every file is counted.
  RunLine second = RunBackup();
  EXPECT_EQ(second.result, "COMPLETE");
  EXPECT_EQ(second.newFiles, 0);
  EXPECT_EQ(second.totalFiles, 5);

  // A new size, and the same size with a time after the stored copy's: both
  // are sent again. A time before it with the same size is not a change.
  Local("a.txt", "alpha, longer");
  Local("sub/deep/b.bin", "new bytes");
  SetModifiedTime(local.file("sub/deep/b.bin"), GetCurrentUnixTime() + 86400);
  Local("empty.dat", "");
  SetModifiedTime(local.file("empty.dat"), 1000000000);
  RunLine third = RunBackup();
  EXPECT_EQ(third.result, "COMPLETE");
  EXPECT_EQ(third.newFiles, 2);
  EXPECT_EQ(third.newBytes, 13 + 9);
  EXPECT_EQ(third.totalFiles, 5);
  EXPECT_EQ(S3Get("backup/a.txt"), "alpha, longer");
  EXPECT_EQ(S3Get("backup/sub/deep/b.bin"), "new bytes");
}

TEST_F(LegacyBackupTest, OnADiskWithAttributesFilesKeepTheirLocalTimesAndModes) {
  // The 1.0 format stores attributes; its disk over the same bucket.
  compattest::PathNamedClient<OrvaneLegacy> attributed(site().env(), site().bucketName());
  attributed->SetOperationLogger(logger.get());
  BackupJobConfig* config = AddJob(attributed.config, "/backup/", local.path());
  LegacyBackupJob backup(&attributed.disk(), config);
  Local("a.txt", "alpha");
  Local(".hidden", "h");
  ASSERT_EQ(::chmod(local.file(".hidden").c_str(), 0444), 0);
  // Long before the upload: the storage's own time says nothing of it.
  SetModifiedTime(local.file("a.txt"), 1600000000);
  ASSERT_EQ(RunBackup(backup).newFiles, 2);

  struct Case {
    const char* name;
    unsigned windowsAttributes;
  };
  const Case kCases[] = {{"a.txt", 128}, {".hidden", 3}};  // normal; read-only and hidden
  attributed->ClearDirectoryCache();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = local.file(c.name);
    const testenv::CommandResult stat = testenv::RunCommand("stat -c '%Y %f' " + testenv::ShellQuote(path));
    ASSERT_EQ(stat.exitCode, 0);
    std::unique_ptr<DirectoryEntry> entry(attributed->GetDirectoryEntry((std::string("/backup/") + c.name).c_str()));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::to_string(entry->GetModifiedTimeAttr(0)) + " " +
                  std::string(static_cast<const char*>(CStr::FromFormat("%x", entry->GetAttributeInt(kAttrMode, 0)))),
              stat.output.substr(0, stat.output.find('\n')));
    EXPECT_EQ(entry->GetWindowsAttributes(0), c.windowsAttributes);
    EXPECT_NE(entry->GetChangeTime(0), 0);
  }

  // A later local time, still before the upload, is a change against the
  // stored time.
  SetModifiedTime(local.file("a.txt"), 1700000000);
  const RunLine second = RunBackup(backup);
  EXPECT_EQ(second.newFiles, 1);
  EXPECT_EQ(second.totalFiles, 2);
  backup.Shutdown();
}

TEST_F(LegacyBackupTest, ACancelEndsARunUnreportedAndTheTimeLimitEndsItReported) {
  ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
  standin::StandIn reports("reportserver.py", {}, true);
  ASSERT_TRUE(reports.ok()) << reports.error();
  BackupUtil::SetReportServerHost(reports.host().c_str());
  job->autoCleanup.SetValue(true);
  job->reportSummaries.SetValue(true);
  job->maxBackupMin.SetValue(1);
  Hook().now.store(GetCurrentUnixTime());
  BackupJobBase::SetTimeSource(HookedNow);
  for (int i = 0; i < 8; ++i) Local("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  ASSERT_EQ(site().Put("backup/stale.txt", "s"), "");

  // Each case steps in at the look before the third file still to send: a
  // cancel stops that file, an hour gone by stops the next one (the limit
  // is tested before the look). The clean-up does not run, and only a run
  // that was not cancelled is reported.
  struct Case {
    HookAction action;
    const char* result;
    int newFiles;
    int64 maxProgress;  // bytes and files to send, as the report said at the look
    int64 filesTotal;
    size_t reports;     // requests the report server has seen afterwards
  };
  const Case kCases[] = {
      {HookAction::kCancel, "CANCELED", 2, 48, 8, 0},
      {HookAction::kAdvanceClock, "TIME LIMIT EXCEEDED", 3, 36, 6, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.result);
    Hook().action = c.action;
    Hook().looksLeft.store(3);
    Hook().job.store(&Job());
    const RunLine run = RunBackup();
    Hook().job.store(nullptr);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.newFiles, c.newFiles);
    EXPECT_EQ(run.errors, 0);
    EXPECT_EQ(Hook().report.entries, 1);
    EXPECT_EQ(Hook().report.opType, LegacyBackupJob::kActivityBackup);
    EXPECT_EQ(Hook().report.maxProgress, c.maxProgress);
    EXPECT_EQ(Hook().report.totalProgress, 12);
    EXPECT_EQ(Hook().report.filesDone, 2);
    EXPECT_EQ(Hook().report.filesTotal, c.filesTotal);
    EXPECT_FALSE(Job().IsActive());
    EXPECT_EQ(Objects("backup/stale.txt").size(), 1u);
    EXPECT_EQ(reports.Requests().size(), c.reports);
  }
  const std::vector<standin::LoggedRequest> sent = reports.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].target.find("&totalnewfiles=3&"), std::string::npos) << sent[0].target;
  EXPECT_NE(sent[0].target.find("&result=TIME+LIMIT+EXCEEDED"), std::string::npos) << sent[0].target;

  // The next run finishes the work and cleans up.
  const RunLine next = RunBackup();
  EXPECT_EQ(next.result, "COMPLETE");
  EXPECT_EQ(next.newFiles, 3);
  EXPECT_EQ(Objects("backup/").size(), 8u);
  EXPECT_EQ(reports.Requests().size(), 2u);
  BackupUtil::SetReportServerHost(nullptr);
}

TEST_F(LegacyBackupTest, WithoutWriteAccessNoRunStartsWhileASearchStillDoes) {
  Local("a.txt", "alpha");
  client->config.bucketAccess.SetValue(kBucketAccessRead);
  EXPECT_FALSE(Job().StartThreadedBackup());
  EXPECT_FALSE(Job().IsActive());
  RecordingSink sink;
  ASSERT_TRUE(Job().StartThreadedBackupSearch(&sink, 1));
  WaitUntilDone(Job());
  ASSERT_NE(sink.found, nullptr);
  EXPECT_EQ(sink.Statuses(), (std::map<std::string, int>{{"/backup/a.txt", 2}}));
  EXPECT_TRUE(Objects("backup/").empty());
}

TEST_F(LegacyBackupTest, ARemotePathTooLongIsRefusedForThatFileOnly) {
  // 1001 bytes of remote folder: a 9-byte name fits (1011 bytes); a 22-byte
  // one makes a path of 1024 bytes, which the store would still take (its
  // object name has 1023) but no listing of the folder could hold.
  const std::string base = "/" + std::string(1000, 'b') + "/";
  job->backupDirectories.GetFirst()->basePath.SetValue(base.c_str());
  Local("short.txt", "fits");
  const std::string longName = std::string(18, 'n') + ".txt";
  Local(longName, "too long");
  RunLine run = RunBackup();
  EXPECT_EQ(run.result, "COMPLETE WITH ERRORS");
  EXPECT_EQ(run.errors, 1);
  EXPECT_EQ(run.newFiles, 1);
  EXPECT_EQ(Objects(std::string(1000, 'b') + "/"), (std::vector<std::string>{std::string(1000, 'b') + "/short.txt"}));
  // The disk's folder still lists.
  EXPECT_EQ(client->List(base.substr(0, base.size() - 1)), (std::vector<std::string>{"short.txt"}));
}

TEST(LegacyBackupRules, TimesSizesAndNamesThatDecideWhatIsSent) {
  struct TimeCase {
    int64 difference;
    bool ignoreTimeZoneChanges;
    bool newer;
  };
  const TimeCase kTimes[] = {
      {3600, true, false},  {3601, true, true},     {-3600, true, false}, {13 * 3600, true, true},
      {12 * 3600, true, false}, {3600, false, true}, {0, false, false},   {-1, false, false},
  };
  for (const TimeCase& c : kTimes) {
    EXPECT_EQ(IsModifiedTimeNewer(1700000000 + c.difference, 1700000000, c.ignoreTimeZoneChanges), c.newer)
        << c.difference << " s, ignore " << c.ignoreTimeZoneChanges;
  }

  GlobalConfig global;
  global.cacheDirectory.SetValue("/var/cache/orvane/");
  struct FileCase {
    const char* folder;
    const char* name;
    int64 size;
    bool allowed;
    int status;  // afterwards
  };
  const FileCase kFiles[] = {
      {"/home/u", "a.txt", 5368709120LL, true, 1},
      {"/home/u", "a.txt", 5368709121LL, false, 4},
      {"/home/u", "report.doc.$$$restoring$$$", 1, false, 1},
      {"/home/u", "a.$$$restoring$$$.doc", 1, true, 1},
      {"/var/cache/orvane", "x.db", 1, false, 4},
      {"/var/cache/orvane/bucket", "cache.db", 1, true, 1},
  };
  for (const FileCase& c : kFiles) {
    BackupFile file{};
    file.localPath = c.folder;
    file.remotePath = "/r";
    file.filename = c.name;
    file.fileSize = c.size;
    file.fileStatus = 1;
    EXPECT_EQ(CheckHardExclusions(&file, &global), c.allowed) << c.folder << "/" << c.name;
    EXPECT_EQ(file.fileStatus, c.status) << c.folder << "/" << c.name;
  }

  struct PathCase {
    const char* a;
    const char* b;
    int limit;
    int order;
  };
  const PathCase kPaths[] = {
      {"/a/b", "/a/b/c", -1, -1}, {"/a/b", "/a-b", -1, -1},  {"/a//b/", "/a/b", -1, 0},
      {"/a/bc", "/a/b", -1, 1},   {"/a/b", "/a/bc", 4, 0},  {"", "/x", 0, 0},
      {"/x", "", -1, 1},
  };
  for (const PathCase& c : kPaths) {
    EXPECT_EQ(dircmpn(c.a, c.b, c.limit), c.order) << c.a << " vs " << c.b << " (" << c.limit << ")";
  }
}

}  // namespace
