// The online-disk base over the real local object store, through a small
// path-named test format: access checks, the running-operation list and its
// cancellation, change events, the caches in front of the storage, the
// operation log, deletes and copies, and the teardown while an operation
// still runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/TamberLogger.h"
#include "disk/OperationReport.h"
#include "disk/tests/support/StoreTestDisk.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/tests/support/S3TestSupport.h"

namespace {

using disktest::DiskFixture;
using testenv::ErrorDetails;
using testenv::ExpectFailure;

// A text of n bytes that differs from piece to piece.
std::string Pattern(size_t n, char seed = 'a') {
  std::string text(n, 0);
  // The step of 7 modulo 23 repeats every 23 bytes, and i / 251 shifts that cycle by one every 251
  // bytes, so swapped or repeated pieces show up in a comparison. With seed 'a', byte 0 is 'a',
  // byte 1 is 'h', and byte 251 is (1757 + 1) % 23 = 10, thus 'k'. Values stay within 'a' to 'w'.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return text;
}

// Collects every change event a disk raises.
class EventLog : public FileChangeObserver {
 public:
  // The observer owns the event it is handed: it keeps a copy and deletes the original, so a test
  // can look at the events after the operation has ended.
  void OnEvent(void* context, FileChangeEvent* event) override {
    // Tests pass the log both as observer and as context to AddObserver, so the pointer handed
    // back must be this object.
    EXPECT_EQ(context, this);
    events.emplace_back(*event);
    delete event;
  }
  std::vector<FileChangeEvent> events;
};

// Adds nothing of its own. The disk, its configuration, the admin client and the Write, Read and
// List helpers used below come from DiskFixture.
class OrvaneBaseTest : public DiskFixture {};

// ---- Access ---------------------------------------------------------------------------------

TEST_F(OrvaneBaseTest, ChangingOperationsNeedWriteAccessAndReachNoStorage) {
  Write("/a.txt", "content");
  ASSERT_NO_THROW(disk->CreateDirectoryW("/dir", 0));
  // Access is narrowed only after the file and the directory exist, because creating them needs
  // write access. The value 1 leaves reading allowed, which the final content check relies on.
  config.bucketAccess.SetValue(1);
  EXPECT_TRUE(disk->HasBucketAccess(kBucketAccessRead));
  EXPECT_FALSE(disk->HasBucketAccess(kBucketAccessWrite));

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::string text = "x";
  const Case kCases[] = {
      {"write", [&] { Write("/b.txt", text); }},
      {"delete", [&] { disk->Delete("/a.txt", 0, nullptr); }},
      {"delete directory", [&] { disk->DeleteDirectory("/dir", nullptr, 0, nullptr); }},
      {"copy", [&] { disk->CopyMovePath("/a.txt", "/c.txt", false, false, false, 0); }},
      {"move", [&] { disk->CopyMovePath("/a.txt", "/c.txt", false, true, false, 0); }},
      {"create directory", [&] { disk->CreateDirectoryW("/new", 0); }},
  };
  for (const Case& c : kCases) {
    // Only changing requests are summed, so a lookup made before the refusal would not fail the
    // case. The sum is taken anew for each case, which ties a stray request to the call that made
    // it.
    const int before = disk->Storage().writes + disk->Storage().deletes + disk->Storage().copies;
    OVException e = ExpectFailure(c.call);
    EXPECT_EQ(e.GetCode(), xAccessDenied) << c.name;
    EXPECT_EQ(ErrorDetails(e), "You do not have write access to this online disk") << c.name;
    EXPECT_EQ(disk->Storage().writes + disk->Storage().deletes + disk->Storage().copies, before) << c.name;
  }
  EXPECT_EQ(Read("/a.txt"), "content");
  EXPECT_FALSE(disk->IsActive());
}

TEST_F(OrvaneBaseTest, ReadNeedsReadAccess) {
  Write("/a.txt", "content");
  // The mirror of the previous test: 2 allows writing but not reading, and is again set only after
  // the file has been stored.
  config.bucketAccess.SetValue(2);
  EXPECT_FALSE(disk->HasBucketAccess(kBucketAccessRead));
  EXPECT_TRUE(disk->HasBucketAccess(kBucketAccessWrite));
  OVException e = ExpectFailure([&] { Read("/a.txt"); });
  EXPECT_EQ(e.GetCode(), xAccessDenied);
  EXPECT_EQ(ErrorDetails(e), "You do not have read access to this online disk");
  // The failed read left no running operation behind.
  EXPECT_FALSE(disk->IsActive());
}

// ---- Running operations ---------------------------------------------------------------------

// A reader whose first piece waits until the test lets it go on.
struct GatedReader {
  // Guards the flags and the byte count while the reading thread runs. A test may read the count
  // without it only after joining that thread.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  // Never reset, so only the first piece is held up and later pieces pass straight through.
  bool released = false;
  size_t received = 0;

  // Runs on the reading thread. The piece is counted before the wait, so a read cancelled while it
  // is held here has already received something.
  static void OnData(const char*, int length, const NetworkReadContext*, void* context) {
    GatedReader* self = static_cast<GatedReader*>(context);
    std::unique_lock<std::mutex> guard(self->lock);
    self->received += static_cast<size_t>(length);
    self->entered = true;
    self->changed.notify_all();
    // Waiting gives up the lock, which lets WaitEntered and Release take it while the reader is
    // blocked. The predicate also covers a release that came before the wait began.
    self->changed.wait(guard, [self] { return self->released; });
  }
  // Returns at once if the first piece has already arrived, so it does not matter which thread
  // gets here first.
  void WaitEntered() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
};

TEST_F(OrvaneBaseTest, RunningReadIsListedAndCancelledFromAnotherThread) {
  // Network pieces are small; cached pieces are 1 MiB: both files span
  // several pieces.
  struct Case {
    const char* name;
    bool cached;
  };
  const Case kCases[] = {{"from the store", false}, {"from the file cache", true}};
  // Against cached pieces of 1048576 bytes this makes two full pieces and a third of 402848 bytes,
  // so a cancel during the first piece has later boundaries at which to take effect.
  const std::string content = Pattern(2500000);
  Write("/big.bin", content);
  for (const Case& c : kCases) {
    // The write leaves a copy in the file cache. Without this the first case would be answered
    // locally and would not test a download.
    disk->ClearFileCache();
    if (c.cached) {
      ASSERT_EQ(Read("/big.bin"), content);
    }
    // Taken after the read that fills the cache, so that this download does not count against the
    // cached case.
    const int readsBefore = disk->Storage().reads;
    GatedReader reader;
    OVException failure;
    bool failed = false;
    // An exception that leaves a thread function ends the process, so the worker catches it and
    // hands it over in failure and failed. Both are read only after the join.
    std::thread worker([&] {
      try {
        disk->ReadFile("/big.bin", GatedReader::OnData, &reader, false, false, 0);
      } catch (OVException& e) {
        failure = e;
        failed = true;
      }
    });
    // From here until Release the read is stuck in its callback, so the checks on the running
    // operation cannot race with its end.
    reader.WaitEntered();

    // The caller owns the report, and the entry below points into it, so the report has to live as
    // long as the entry is used.
    std::unique_ptr<OperationReport> report(disk->GetActiveOperationReport(nullptr));
    ASSERT_EQ(report->GetCount(), 1) << c.name;
    OperationReportEntry* entry = report->GetHead();
    EXPECT_EQ(entry->opType, kOpRead) << c.name;
    EXPECT_STREQ(entry->path, "/big.bin") << c.name;
    EXPECT_GT(entry->operationID, 1) << c.name;
    CStr xml;
    disk->GetOperationReportXML(xml);
    EXPECT_NE(std::string(xml).find(std::string("<Read id=\"") + std::to_string(entry->operationID) + "\">"
                                     "<path>/big.bin</path>"),
              std::string::npos)
        << xml;
    EXPECT_TRUE(disk->IsActive());

    // An identifier that runs nothing changes nothing; the running one stops
    // at its next piece.
    disk->CancelActiveOperation(entry->operationID + 1000);
    // Must come before Release. Once released, the read could run to its end before the cancel
    // arrived, and the test would fail at random.
    disk->CancelActiveOperation(entry->operationID);
    reader.Release();
    worker.join();
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failure.GetCode(), xOperationAborted) << c.name;
    EXPECT_LT(reader.received, content.size()) << c.name;
    EXPECT_FALSE(disk->IsActive()) << c.name;
    EXPECT_EQ(std::unique_ptr<OperationReport>(disk->GetActiveOperationReport(nullptr))->GetCount(), 0);
    // The cached case makes no store request at all, and the other makes exactly one, so
    // cancelling does not lead to a second attempt.
    EXPECT_EQ(disk->Storage().reads - readsBefore, c.cached ? 0 : 1) << c.name;
  }
  // A cancelled download left no partial copy: the next read fetches it whole.
  EXPECT_EQ(Read("/big.bin"), content);
}

TEST_F(OrvaneBaseTest, ThrowingCallbacksEndTheTransferAndLeaveNoOperation) {
  const std::string content = Pattern(300000);
  Write("/f.bin", content);
  // Both callbacks throw on their first call: OnData before it takes any byte, GetData before it
  // supplies one.
  struct Throwing {
    static void OnData(const char*, int, const NetworkReadContext*, void*) {
      OV_THROW(xClientDisconnected, "reader went away");
    }
    static bool GetData(char*, int*, int, void*) { OV_THROW(xFileReadFailed, "source went away"); }
  };
  // The order matters: the first pass uses the copy the write has just cached, and the second
  // clears it so that the exception passes through a download instead.
  for (bool cached : {true, false}) {
    if (!cached) disk->ClearFileCache();
    OVException e = ExpectFailure([&] { disk->ReadFile("/f.bin", Throwing::OnData, nullptr, false, false, 0); });
    EXPECT_EQ(e.GetCode(), xClientDisconnected) << cached;
    EXPECT_FALSE(disk->IsActive()) << cached;
  }
  EventLog events;
  disk->AddObserver(&events, &events);
  OVException e = ExpectFailure([&] {
    // Ten bytes are announced but none are delivered. The failed write must raise no change event
    // and leave no path behind, which the checks below confirm.
    disk->WriteFile("/g.bin", 10, Throwing::GetData, nullptr, false, false, nullptr, nullptr, nullptr, 0, nullptr);
  });
  EXPECT_EQ(e.GetCode(), xFileReadFailed);
  EXPECT_FALSE(disk->IsActive());
  EXPECT_TRUE(events.events.empty());
  EXPECT_FALSE(disk->PathExists("/g.bin"));
  // The log is a local of this test while the disk belongs to the fixture and lives longer, so the
  // observer has to be removed before the log goes out of scope.
  disk->RemoveObserver(&events);
  // Neither failure left a cached copy that would answer a read.
  EXPECT_EQ(Read("/f.bin"), content);
}

TEST_F(OrvaneBaseTest, TeardownWaitsForAnOperationThatOutlivesShutdown) {
  Write("/big.bin", Pattern(400000));
  disk->ClearFileCache();
  // With no waiting time Shutdown returns while the read is still blocked, which leaves the
  // destructor to deal with the running operation.
  disk->SetShutdownWait(0);

  GatedReader reader;
  std::atomic<bool> readEnded{false};
  // A plain int is enough here because the test reads it only after joining the worker. The flag
  // above it is atomic since the deleter thread loads it without such a join.
  int readFailure = 0;
  std::thread worker([&] {
    try {
      disk->ReadFile("/big.bin", GatedReader::OnData, &reader, false, true, 0);
    } catch (OVException& e) {
      readFailure = e.GetCode();
    }
    readEnded = true;
  });
  reader.WaitEntered();
  // Shutdown gives up at once: the read is still inside its callback.
  disk->Shutdown();
  EXPECT_TRUE(disk->IsActive());

  // The disk keeps a pointer to this flag and sets it during its destruction, so the flag must
  // outlive the disk. Joining the deleter before the test ends ensures that.
  std::atomic<bool> destructorEntered{false};
  disk->destructorEntered = &destructorEntered;
  std::atomic<bool> readEndedBeforeDelete{false};
  // The destructor is expected to block until the read ends. Run on the test thread it would never
  // return, because Release is called from there.
  std::thread deleter([&] {
    disk.reset();
    readEndedBeforeDelete = readEnded.load();
  });
  while (!destructorEntered) std::this_thread::yield();
  // The reader is let go only after the destructor has begun, so the operation is certain to be
  // still running when the teardown starts.
  reader.Release();
  worker.join();
  deleter.join();
  // The test itself never cancels this read, so the aborted result shows that shutting down or
  // destroying the disk did.
  EXPECT_EQ(readFailure, xOperationAborted);
  EXPECT_TRUE(readEndedBeforeDelete);
}

// ---- Change events ------------------------------------------------------------------------

TEST_F(OrvaneBaseTest, EveryChangingOperationRaisesItsEvent) {
  config.archiveFlag.SetValue(0);  // archived copies would add events of their own
  EventLog events;
  disk->AddObserver(&events, &events);
  disk->CreateDirectoryW("/d", 0);
  disk->CreateDirectoryW("/d", 0);  // exists: nothing
  // The first write to a path is reported as created and the next one as changed, although both go
  // through the same call.
  Write("/d/f", "one");
  Write("/d/f", "two");
  // A copy is reported as changed even though its destination is new, and carries the source path.
  // The move below is reported once, as moved, with no separate delete for the old path.
  disk->CopyMovePath("/d/f", "/d/g", false, false, false, 0);
  disk->CopyMovePath("/d/g", "/d/g", false, false, false, 0);  // same path: nothing
  disk->CopyMovePath("/d/g", "/d/h", false, true, false, 0);
  disk->CopyMovePath("/d", "/e", false, false, false, 0);
  disk->Delete("/d/h", 0, nullptr);
  // Delete also accepts a directory. The file /d/f is still in it, yet only the directory raises
  // an event.
  disk->Delete("/d", 0, nullptr);
  disk->DeleteDirectory("/e", nullptr, 0, nullptr);
  disk->RemoveObserver(&events);

  struct Expected {
    const char* path;
    int kind;
    int action;
    // Empty except for copies and moves, where it holds the path the content came from.
    const char* source;
  };
  const Expected kExpected[] = {
      {"/d", FileChangeEvent::kDirectory, FileChangeEvent::kCreated, ""},
      {"/d/f", FileChangeEvent::kFile, FileChangeEvent::kCreated, ""},
      {"/d/f", FileChangeEvent::kFile, FileChangeEvent::kChanged, ""},
      {"/d/g", FileChangeEvent::kFile, FileChangeEvent::kChanged, "/d/f"},
      {"/d/h", FileChangeEvent::kFile, FileChangeEvent::kMoved, "/d/g"},
      // The directory copy creates its destination, then copies the tree.
      {"/e", FileChangeEvent::kDirectory, FileChangeEvent::kCreated, ""},
      {"/e", FileChangeEvent::kDirectory, FileChangeEvent::kChanged, "/d"},
      {"/d/h", FileChangeEvent::kFile, FileChangeEvent::kDeleted, ""},
      {"/d", FileChangeEvent::kDirectory, FileChangeEvent::kDeleted, ""},
      {"/e", FileChangeEvent::kDirectory, FileChangeEvent::kDeleted, ""},
  };
  // Has to be an ASSERT: the loop indexes kExpected by the number of events received, and a
  // surplus event would read past its end.
  ASSERT_EQ(events.events.size(), std::size(kExpected));
  for (size_t i = 0; i < events.events.size(); ++i) {
    const FileChangeEvent& got = events.events[i];
    EXPECT_STREQ(got.path, kExpected[i].path) << i;
    EXPECT_EQ(got.kind, kExpected[i].kind) << i;
    EXPECT_EQ(got.action, kExpected[i].action) << i;
    EXPECT_EQ(got.origin, FileChangeEvent::kLocalOperation) << i;
    EXPECT_STREQ(got.sourcePath, kExpected[i].source) << i;
  }
  EXPECT_TRUE(List("").empty());
}

// ---- Caches in front of the storage ---------------------------------------------------------------

TEST_F(OrvaneBaseTest, SecondListingAndEntriesComeFromTheDirectoryCache) {
  disk->CreateDirectoryW("/d", 0);
  Write("/d/x", "1");
  Write("/d/y", "22");
  // Drops whatever the creation and the writes left in the directory cache, so that the first
  // listing is known to go to the store.
  disk->ClearDirectoryCache();

  const int listingsBefore = disk->Storage().listings;
  EXPECT_EQ(List("/d"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(disk->Storage().listings, listingsBefore + 1);

  // From here on no request of any kind is allowed. That includes the lookup of /d/z: a cached
  // listing also answers that a name is absent.
  const int before = disk->Storage().Total();
  EXPECT_EQ(List("/d"), (std::vector<std::string>{"x", "y"}));
  std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/d/y"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, 2);
  EXPECT_FALSE(entry->isDirectory);
  EXPECT_TRUE(disk->PathExists("/d/x"));
  EXPECT_FALSE(disk->PathExists("/d/z"));
  EXPECT_EQ(disk->Storage().Total(), before);
}

TEST_F(OrvaneBaseTest, ReadAfterWriteComesFromTheFileCacheWithoutRequestOrLogLine) {
  TamberLogger logger(TamberLogger::kNeverExpire);
  testenv::TempDir logs;
  logger.SetLogDirectory(logs.path().c_str());
  const int run = logger.StartBackupLog();
  ASSERT_GT(run, 0);
  // The disk uses this logger by pointer. It is detached again before the log is loaded and before
  // the local logger is destroyed.
  disk->SetOperationLogger(&logger);

  const std::string content = Pattern(1500000);
  Write("/c.bin", content, run);
  // Counted after the write, so the two reads that follow must add nothing to the total.
  const int before = disk->Storage().Total();
  EXPECT_EQ(Read("/c.bin"), content);
  EXPECT_EQ(Read("/c.bin", true), content);  // noCache still uses a current copy
  EXPECT_EQ(disk->Storage().Total(), before);

  // Without a copy, noCache downloads and leaves the cache as it was.
  disk->ClearFileCache();
  std::string out;
  disk->ReadFile("/c.bin", disktest::AppendText, &out, false, true, run);
  EXPECT_EQ(out, content);
  out.clear();
  // The same read without noCache has to go to the store again, because the read before it kept no
  // copy. That gives the two store reads expected below.
  disk->ReadFile("/c.bin", disktest::AppendText, &out, false, false, run);
  EXPECT_EQ(out, content);
  EXPECT_EQ(disk->Storage().reads, 2);

  // One line per storage operation: the write and the two downloads; the
  // cached reads wrote none.
  disk->SetOperationLogger(nullptr);
  std::unique_ptr<OperationLog> log(logger.LoadBackupOperationLog(run));
  std::vector<std::pair<int, std::string>> lines;
  for (_OperationInfo* info = log->GetFirst(); info != nullptr; info = log->GetNext(info))
    lines.emplace_back(info->opType, std::string(info->remotePath) + " " + info->result);
  const std::vector<std::pair<int, std::string>> expected = {
      {kOpWrite, "/c.bin OK"}, {kOpRead, "/c.bin OK"}, {kOpRead, "/c.bin OK"}};
  EXPECT_EQ(lines, expected);
  // Each of the three lines must show the full 1500000 bytes both as file size and as amount
  // transferred, for the upload as well as for the downloads.
  for (_OperationInfo* info = log->GetFirst(); info != nullptr; info = log->GetNext(info)) {
    EXPECT_STREQ(info->bucket, bucket.c_str());
    EXPECT_EQ(info->fileSize, static_cast<int64>(content.size()));
    EXPECT_EQ(info->amountTransferred, static_cast<int64>(content.size()));
  }
}

TEST_F(OrvaneBaseTest, WriteWithoutCacheNeverLeavesTheOldCopyAnswering) {
  Write("/n.txt", "first");  // cached
  const std::string second = "second";
  disktest::TextSource source{&second};
  // This write bypasses the cache, where the copy of "first" still lies. Unless that copy is
  // dropped or recognised as out of date, the next read would return it.
  disk->WriteFile("/n.txt", static_cast<int64>(second.size()), disktest::GiveText, &source, true, false, nullptr,
                  nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(Read("/n.txt"), "second");
}

TEST_F(OrvaneBaseTest, PathsThatAreNotUTF8AreRefusedBeforeAnyRequest) {
  const int before = disk->Storage().Total();
  // The escape ends at the dot, which is no hexadecimal digit, so the path holds the single byte
  // 0xFF. That byte never occurs in valid UTF-8.
  OVException e = ExpectFailure([&] { Write("/bad\xff.txt", "x"); });
  EXPECT_EQ(e.GetCode(), xInvalidFilename);
  EXPECT_EQ(ErrorDetails(e), "Path contains invalid UTF8 characters: /bad\xff.txt");
  EXPECT_EQ(disk->Storage().Total(), before);
}

TEST_F(OrvaneBaseTest, ChangesMadeElsewhereReachReadersOnceTheCacheHearsOfThem) {
  disk->CreateDirectoryW("/s", 0);
  Write("/s/f.txt", "mine");
  // Listing the directory fills the directory cache, as the write did the file cache. Both must be
  // warm for the stale answers checked further down.
  EXPECT_EQ(List("/s"), std::vector<std::string>{"f.txt"});
  // Another client rewrites the file and adds one beside it.
  admin.SetBucket(bucket.c_str(), true);
  const std::string theirs = "theirs";
  const std::string extra = "extra";
  s3test::MemorySource theirsSource{&theirs};
  // The admin client goes to the store directly, past the disk's caches. Its object names have no
  // leading slash: s/f.txt is the disk's /s/f.txt.
  admin.WriteFile("s/f.txt", static_cast<int64>(theirs.size()), s3test::ReadFromMemory, &theirsSource, false, nullptr,
                  nullptr);
  s3test::MemorySource extraSource{&extra};
  admin.WriteFile("s/g.txt", static_cast<int64>(extra.size()), s3test::ReadFromMemory, &extraSource, false, nullptr,
                  nullptr);
  // Within the check interval the caches still answer.
  EXPECT_EQ(Read("/s/f.txt"), "mine");
  EXPECT_EQ(List("/s"), std::vector<std::string>{"f.txt"});

  FileChangeEvent fileChanged;
  fileChanged.path = "/s/f.txt";
  fileChanged.kind = FileChangeEvent::kFile;
  fileChanged.action = FileChangeEvent::kChanged;
  fileChanged.origin = FileChangeEvent::kRemoteNotification;
  // An event for one file also makes its parent's listing be fetched again: g.txt appears in the
  // next listing although no event named it.
  disk->ExpireClearCacheForFileChange(fileChanged);
  EXPECT_EQ(Read("/s/f.txt"), "theirs");
  EXPECT_EQ(List("/s"), (std::vector<std::string>{"f.txt", "g.txt"}));

  // A directory event: the files in it are checked again at their next read.
  s3test::MemorySource againSource{&extra};
  admin.WriteFile("s/f.txt", static_cast<int64>(extra.size()), s3test::ReadFromMemory, &againSource, false, nullptr,
                  nullptr);
  // Proves that the old copy still answers after the second outside change, so the new content
  // read below can be put down to the directory event.
  EXPECT_EQ(Read("/s/f.txt"), "theirs");
  FileChangeEvent directoryChanged = fileChanged;
  directoryChanged.path = "/s";
  directoryChanged.kind = FileChangeEvent::kDirectory;
  disk->ExpireClearCacheForFileChange(directoryChanged);
  EXPECT_EQ(Read("/s/f.txt"), "extra");
}

TEST_F(OrvaneBaseTest, DeltaAndResumedUploadsNeedSizeSettingAndTicket) {
  struct Case {
    int64 size;
    bool setting;
    const char* ticket;
    bool delta;
    bool resume;
  };
  // The limits are inclusive: 1048576 bytes (1 MiB) is the smallest size for a delta upload and
  // 5242880 (5 MiB) the smallest for a resumed one, while one byte less fails each. The last two
  // cases show that the size alone does not suffice without the setting or with an empty ticket.
  const Case kCases[] = {
      {1048575, true, "t", false, false}, {1048576, true, "t", true, false}, {5242879, true, "t", true, false},
      {5242880, true, "t", true, true},   {5242880, false, "t", false, false}, {5242880, true, "", false, false},
  };
  for (const Case& c : kCases) {
    // Both settings are switched together, so these cases do not show which setting governs which
    // kind of upload.
    config.deltaUpdates.SetValue(c.setting);
    config.uploadResume.SetValue(c.setting);
    global.loginTicket.SetValue(CStr(c.ticket));
    EXPECT_EQ(disk->ShouldUseDeltaUpload(c.size), c.delta) << c.size << " " << c.setting << " " << c.ticket;
    EXPECT_EQ(disk->ShouldResumeUpload(c.size), c.resume) << c.size << " " << c.setting << " " << c.ticket;
  }
}

TEST(CopyProgress, SetsTheShareOfTheMaximumAndStopsWhenCancelled) {
  ActiveOperation operation(nullptr, kOpCopyFile, "/x");
  operation.SetProgress(0, 2000);
  // The first argument is a percentage: 25 percent of the maximum of 2000 gives 500.
  OrvaneBase::CopyProgress(25, &operation);
  EXPECT_EQ(operation.totalProgress, 500);
  OrvaneBase::CopyProgress(-1, &operation);  // no count from the service
  EXPECT_EQ(operation.totalProgress, 500);
  // Cancel by itself throws nothing here; the next progress call notices it and throws, which is
  // how a running copy is stopped.
  operation.Cancel();
  EXPECT_EQ(ExpectFailure([&] { OrvaneBase::CopyProgress(50, &operation); }).GetCode(), xOperationAborted);
}

TEST_F(OrvaneBaseTest, FailedOperationIsLoggedWithItsErrorName) {
  TamberLogger logger(TamberLogger::kNeverExpire);
  testenv::TempDir logs;
  logger.SetLogDirectory(logs.path().c_str());
  const int run = logger.StartBackupLog();
  disk->SetOperationLogger(&logger);
  Write("/gone.txt", "data", run);
  // Another client removed the object; the cached listing still shows it.
  disk->ClearFileCache();
  admin.SetBucket(bucket.c_str(), true);
  admin.DeleteFileW("gone.txt");
  OVException e = ExpectFailure([&] {
    std::string out;
    disk->ReadFile("/gone.txt", disktest::AppendText, &out, false, false, run);
  });
  // The code is that of a failed request, not xFileNotFound, because the read got past the lookup
  // and failed only at the store.
  EXPECT_EQ(e.GetCode(), xHTTPBadResult);
  disk->SetOperationLogger(nullptr);
  std::unique_ptr<OperationLog> log(logger.LoadBackupOperationLog(run));
  // One line for the write and one for the failed read. Being an ASSERT, it also keeps the checks
  // on the last line from running on a log that is too short.
  ASSERT_EQ(log->GetCount(), 2);
  _OperationInfo* line = log->GetTail();
  EXPECT_EQ(line->opType, kOpRead);
  EXPECT_STREQ(line->result, "xHTTPBadResult");
  EXPECT_STRNE(line->details, "");
}

// ---- Paths, deletes and copies -------------------------------------------------------------------

TEST_F(OrvaneBaseTest, NestedPathsBelongToTheParentAtTheirLastSlash) {
  // Creates each missing level in turn and accepts the trailing slash.
  disk->CreateDirectoryRecursive("/x/y/z/", 0);
  EXPECT_EQ(List(""), std::vector<std::string>{"x"});
  EXPECT_EQ(List("/x"), std::vector<std::string>{"y"});
  EXPECT_EQ(List("/x/y"), std::vector<std::string>{"z"});
  Write("/x/y/z/leaf.txt", "deep");
  Write("/x/top.txt", "shallow");
  struct Case {
    const char* path;
    bool isDirectory;
  };
  const Case kCases[] = {{"/x", true}, {"/x/y", true}, {"/x/y/z", true}, {"/x/y/z/leaf.txt", false},
                         {"/x/top.txt", false}};
  // Makes the lookups below rely on freshly fetched listings instead of on entries that the writes
  // may have left in the cache.
  disk->ClearDirectoryCache();
  for (const Case& c : kCases) {
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(c.path));
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_STREQ(entry->path, c.path);
    EXPECT_EQ(entry->isDirectory, c.isDirectory) << c.path;
  }
  // A name without '/' names nothing.
  EXPECT_EQ(std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("x")), nullptr);
  // Removing the only file in a directory leaves the directory itself in place: /x/y/z still
  // lists, as empty, and y stays under /x.
  disk->Delete("/x/y/z/leaf.txt", 0, nullptr);
  EXPECT_TRUE(List("/x/y/z").empty());
  EXPECT_EQ(List("/x"), (std::vector<std::string>{"top.txt", "y"}));
}

TEST_F(OrvaneBaseTest, RootAndMissingDirectoriesNeedNoStorage) {
  const int before = disk->Storage().Total();
  EXPECT_TRUE(disk->PathExists(""));
  std::unique_ptr<DirectoryEntry> root(disk->GetDirectoryEntry(""));
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->isDirectory);
  EXPECT_STREQ(root->path, "");
  // The root has no stored time to report, so a current one is expected; the 60 seconds allow for
  // a slow run.
  EXPECT_GE(root->modifiedTime, GetCurrentUnixTime() - 60);
  EXPECT_EQ(disk->Storage().Total(), before);

  // Starts as true so that the false checked below can only have been set by the call. A missing
  // directory gives an empty list, not a null pointer.
  bool found = true;
  DirectoryListHolder missing(disk->GetDirectoryListing("/nothing", &found));
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(missing->GetCount(), 0);
}

TEST_F(OrvaneBaseTest, DeletesAndCopiesOfWhatIsNotThere) {
  Write("/file.txt", "f");
  disk->CreateDirectoryW("/dir", 0);
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {"delete missing", [&] { disk->Delete("/none", 0, nullptr); }, xFileNotFound, "Path: /none"},
      {"delete directory of a file", [&] { disk->DeleteDirectory("/file.txt", nullptr, 0, nullptr); },
       xInvalidDirectory, "Path: /file.txt"},
      {"delete the root", [&] { disk->DeleteDirectory("", nullptr, 0, nullptr); }, xInvalidDirectory, ""},
      {"copy missing", [&] { disk->CopyMovePath("/none", "/b", false, false, false, 0); }, xFileNotFound,
       "CopyMovePath: /none"},
      {"copy onto existing", [&] { disk->CopyMovePath("/file.txt", "/dir", false, false, false, 0); }, xFileExists,
       "CopyMovePath file destination exists: /dir"},
  };
  for (const Case& c : kCases) {
    OVException e = ExpectFailure(c.call);
    EXPECT_EQ(e.GetCode(), c.code) << c.name;
    EXPECT_EQ(ErrorDetails(e), c.message) << c.name;
  }
  // None of the refused calls may have changed anything, so both original entries are still
  // listed.
  EXPECT_EQ(List(""), (std::vector<std::string>{"dir", "file.txt"}));
}

TEST_F(OrvaneBaseTest, FolderIsNeverCopiedOrMovedIntoItself) {
  disk->CreateDirectoryRecursive("/a/sub", 0);
  Write("/a/sub/f.txt", "f");
  struct Case {
    const char* source;
    const char* destination;
    bool refused;
  };
  const Case kCases[] = {
      {"/a", "/a/b", true},
      {"/a", "/a/sub/deeper", true},
      {"", "/x", true},  // the root holds every path
      {"/a", "/ab", false},
  };
  for (bool move : {false, true}) {
    for (const Case& c : kCases) {
      // The permitted case is not run here: it changes the store, which the checks in this loop
      // forbid. The same pair of paths is copied after the loops.
      if (!c.refused) continue;
      const int changesBefore = disk->Storage().writes + disk->Storage().copies + disk->Storage().deletes;
      OVException e = ExpectFailure([&] { disk->CopyMovePath(c.source, c.destination, true, move, false, 0); });
      EXPECT_EQ(e.GetCode(), xInvalidPath) << c.source << " -> " << c.destination;
      // The message names the destination, not the folder that was to be copied or moved.
      EXPECT_EQ(ErrorDetails(e), std::string("Can't copy or move a folder into itself: ") + c.destination);
      EXPECT_EQ(disk->Storage().writes + disk->Storage().copies + disk->Storage().deletes, changesBefore);
    }
  }
  // A sibling whose name merely begins with the folder's is no descendant.
  disk->CopyMovePath("/a", "/ab", false, false, false, 0);
  EXPECT_EQ(Read("/ab/sub/f.txt"), "f");
  EXPECT_EQ(Read("/a/sub/f.txt"), "f");
}

TEST_F(OrvaneBaseTest, DeletingATreeRemovesEveryEntryAndCancelStopsIt) {
  disk->CreateDirectoryRecursive("/t/u", 0);
  Write("/t/1.txt", "1");
  Write("/t/u/2.txt", "2");
  Write("/t/3.txt", "3");
  // Cancelled before it starts: nothing is deleted.
  std::atomic<bool> cancelled{true};
  OVException e = ExpectFailure([&] { disk->DeleteDirectory("/t", &cancelled, 0, nullptr); });
  EXPECT_EQ(e.GetCode(), xOperationAborted);
  EXPECT_EQ(List("/t"), (std::vector<std::string>{"1.txt", "3.txt", "u"}));

  cancelled = false;
  disk->DeleteDirectory("/t", &cancelled, 0, nullptr);
  // Checked twice: first with the directory cache as the delete left it, then after clearing it,
  // so that the answer has to come from the store.
  EXPECT_FALSE(disk->PathExists("/t"));
  disk->ClearDirectoryCache();
  EXPECT_FALSE(disk->PathExists("/t"));
  EXPECT_FALSE(disk->PathExists("/t/u/2.txt"));
}

// ---- Configuration and the vault slots ---------------------------------------------------------------

TEST_F(OrvaneBaseTest, CacheFolderProblemsFailTheConfiguration) {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  struct Case {
    const char* cacheDirectory;
    // Null where the end of the message depends on the system; then only its beginning is
    // compared.
    const char* message;
  };
  // An empty folder is refused with a fixed message. The second path lies in the kernel's /proc
  // file system, where no ordinary directory can be created even with full rights.
  const Case kCases[] = {
      {"", "Invalid cache directory in configuration."},
      {"/proc/orvane-no-such-folder/", nullptr},
  };
  for (const Case& c : kCases) {
    GlobalConfig otherGlobal;
    otherGlobal.cacheDirectory.SetValue(CStr(c.cacheDirectory));
    BucketConfig otherConfig;
    // Ties the bucket configuration to this test's own global one, so the cache folder under test
    // is used and not the fixture's.
    otherConfig.SetOwner(&otherGlobal);
    otherConfig.bucketName.SetValue(CStr(bucket.c_str()));
    disktest::StoreTestDisk other(env);
    OVException e = ExpectFailure([&] { other.SetInitialConfiguration(&otherConfig, nullptr, nullptr); });
    EXPECT_EQ(e.GetCode(), xCreateCacheDirectoryFailed) << c.cacheDirectory;
    // In the second branch, rfind with start position 0 can match only at the very beginning,
    // which makes it a prefix test.
    if (c.message != nullptr)
      EXPECT_EQ(ErrorDetails(e), c.message);
    else
      EXPECT_EQ(ErrorDetails(e).rfind("Failed to create cache directory: ", 0), 0u) << ErrorDetails(e);
    // A configuration that failed is not kept, and Shutdown can still be called on the disk that
    // was left without one.
    EXPECT_EQ(other.GetBucketConfig(), nullptr);
    other.Shutdown();
  }
}

TEST_F(OrvaneBaseTest, BackupVaultStorageIsNotImplementedHere) {
  const std::function<void()> kCalls[] = {
      [&] { disk->GetBackupVaultList(); },
      [&] { disk->GetBackupDatabases("v"); },
      [&] { disk->ReadChunkFile("v", 1, nullptr, nullptr, 0); },
      [&] { disk->WriteBackupInfo("v", "c", "m", "n", 0, nullptr, nullptr, nullptr); },
      [&] { disk->GCComplete("s", 0); },
  };
  // The null pointers and made-up names passed above do not matter, since each call has to fail
  // with the same code.
  for (const auto& call : kCalls) EXPECT_EQ(ExpectFailure(call).GetCode(), xNotImplemented);
}

}  // namespace
