// The 1.0-to-2.0 converter on the local object store: a 1.0 bucket written
// by s3cmd is converted into a new 2.0 disk, which is then read back through
// our 2.0 disk and by the independent Python reader. Failures and pauses of
// the imports are injected around the real 2.0 disk; pauses are recorded,
// never waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/formats/IConverterDestination.h"
#include "disk/formats/IConverterSource.h"
#include "disk/formats/LegacyObjectName.h"
#include "disk/formats/OrvaneConverter.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/LegacyTestDisk.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::Store;
using legacytest::LegacyClient;
using legacytest::LegacyItem;
using legacytest::LegacySite;
using legacytest::Pairs;
using testenv::ExpectFailure;
using testenv::ToStd;

// ---- Renaming, without a store ---------------------------------------------------------------

// One directory listing in order, and the names its entries get on the new
// disk.
TEST(ConverterNames, OnlyInvalidOrRepeatedNamesAreRenamedAndNoTwoEntriesMeet) {
  struct Entry {
    const char* name;
    bool isDirectory;
    const char* expected;
  };
  struct Case {
    const char* what;
    std::vector<Entry> listing;
  };
  const Case kCases[] = {
      {"bytes of 128 and above become '_'; valid names stay, letters beyond ASCII too",
       {{"caf\xe9", true, "caf_"}, {"r\xc3\xa9sum\xc3\xa9.txt", false, "r\xc3\xa9sum\xc3\xa9.txt"},
        {"mixed \xc3\xa9\xe9.txt", false, "mixed ___.txt"}}},
      {"two names that meet after renaming, and a third that was there",
       {{"a\xfe.txt", false, "a_-2.txt"}, {"a\xff.txt", false, "a_-3.txt"}, {"a_.txt", false, "a_.txt"}}},
      {"a renamed name never takes one that comes later in the listing",
       {{"x\xff", true, "x_-3"}, {"x_", true, "x_"}, {"x_-2", false, "x_-2"}}},
      {"a file and a directory of one name: the second gets a new one",
       {{"Same", true, "Same"}, {"Same", false, "Same-2"}, {"Same.txt", false, "Same.txt"},
        {"Same.txt", true, "Same.txt-2"}}},
      {"a leading dot is no extension", {{".\xff", false, "._"}, {".\xfe", false, "._-2"}}},
  };
  for (const Case& c : kCases) {
    DirectoryList listing;
    for (const Entry& e : c.listing) listing.AddEntry((std::string("/d/") + e.name).c_str(), e.isDirectory, 0, 0, 0);
    OrvaneConverter::NamePlan plan(&listing);
    size_t i = 0;
    for (DirectoryEntry* e = listing.GetFirst(); e != nullptr; e = listing.GetNext(e), ++i) {
      EXPECT_EQ(ToStd(plan.NameFor(e)), c.listing[i].expected) << c.what << ", entry " << i;
    }
  }
}

// ---- On the store ------------------------------------------------------------------------------

// The real 2.0 disk, with imports that fail with a timeout a number of times
// before they reach it. Imports arrive from several workers at once.
class FlakyDestination : public IConverterDestination {
 public:
  explicit FlakyDestination(IConverterDestination& real) : real_(real) {}

  std::atomic<int> timeoutsLeft{0};
  std::atomic<int> importCalls{0};
  // Runs at each import before anything else (may be empty); set before
  // the conversion starts.
  std::function<void()> onImport;

  void CreateDirectoryW(const char* path, int logID) override { real_.CreateDirectoryW(path, logID); }
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override {
    real_.SetFileAttributesW(path, attributes, logID);
  }
  void ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) override {
    ++importCalls;
    if (onImport) onImport();
    if (timeoutsLeft.fetch_sub(1) > 0) OV_THROW(xSocketTimeout, "injected timeout");
    real_.ImportFile(entry, sourceObject, sourceRequest);
  }

 private:
  IConverterDestination& real_;
};

// The real 1.0 disk, with listings that always time out.
class UnlistableSource : public IConverterSource {
 public:
  explicit UnlistableSource(IConverterSource& real) : real_(real) {}

  int listings = 0;

  DirectoryList* GetDirectoryListing(const char*, bool*) override {
    ++listings;
    OV_THROW(xSocketTimeout, "injected timeout");
  }
  CStr GetObjectName(const char* path, int type) override { return real_.GetObjectName(path, type); }
  BaseStorageRequest* GetStorageRequest() override { return real_.GetStorageRequest(); }
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override {
    real_.RunConsistencyCheck(unfixed, fixed, files, directories);
  }
  void CancelActiveOperation(int operationID) override { real_.CancelActiveOperation(operationID); }

 private:
  IConverterSource& real_;
};

void RecordPause(int milliseconds, void* context) { static_cast<std::vector<int>*>(context)->push_back(milliseconds); }

// A 1.0 bucket, an empty 2.0 disk, and an online check that answers "OK"
// (the store itself does not serve it).
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    if (!s3test::S3Cmd::Available()) GTEST_SKIP() << "s3cmd is missing";
    checkServer_ = std::make_unique<FolderHTTPServer>(checkRoot_.path());
    ASSERT_TRUE(checkServer_->ok()) << "python3 http.server did not start";
    ASSERT_TRUE(GoOnline());
    old_ = std::make_unique<LegacySite>(env);
    new_ = std::make_unique<AdvSite>(env, Store::kS3);
    ASSERT_TRUE(new_->ok()) << new_->error();
  }

  void TearDown() override {
    if (checkServer_ != nullptr) GoOnline();
  }

  bool GoOnline() { return ServeOnlineCheck(*checkServer_); }
  static void GoOffline() {
    TamberOnlineCheck::SetCheckHost("127.0.0.1:1");
    TamberOnlineCheck::Instance().SetOffline();
  }

  LegacySite& oldSite() { return *old_; }
  AdvSite& newSite() { return *new_; }

 private:
  testenv::TempDir checkRoot_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
  std::unique_ptr<LegacySite> old_;
  std::unique_ptr<AdvSite> new_;
};

// What the new disk must hold after the conversion: path -> item, with the
// renamed names.
struct Expected {
  std::string path;
  bool isDirectory;
  std::string content;
  std::string attributes;
};

TEST_F(ConverterTest, ConvertsTheWholeTreeWithContentsAttributesAndRenamedNames) {
  const std::string folderAttributes = Pairs({"wattr", "16", "btime", "1600000000"});
  const std::string fileAttributes = Pairs({"mtime", "1500000000", "ctime", "1500000001"});
  const std::vector<LegacyItem> items = {
      {"/Docs", true, "", folderAttributes},
      {"/Docs/report.txt", false, "the report", fileAttributes},
      // An invalid component in the middle: only it is renamed; the valid
      // UTF-8 name below keeps its letters.
      {"/Docs/caf\xe9", true, "", ""},
      {"/Docs/caf\xe9/r\xc3\xa9sum\xc3\xa9.txt", false, "resume", fileAttributes},
      {"/Docs/caf\xe9/sub", true, "", ""},
      {"/Docs/caf\xe9/sub/deep.txt", false, "deep", ""},
      // Two names that meet after renaming, and a third already there.
      {"/Mix", true, "", ""},
      {"/Mix/a_.txt", false, "kept name", ""},
      {"/Mix/a\xfe.txt", false, "first renamed", ""},
      {"/Mix/a\xff.txt", false, "second renamed", ""},
      {"/Empty", true, "", ""},
      {"/top.bin", false, std::string("\0\1\2 binary", 10), ""},
      {"/zero.txt", false, "", ""},
      // A file and a folder of one name, which a 2.0 disk cannot hold.
      {"/Same", true, "", ""},
      {"/Same/in.txt", false, "inside", ""},
      {"/Same", false, "file named like the folder", ""},
  };
  const std::vector<Expected> expected = {
      {"/Docs", true, "", folderAttributes},
      {"/Docs/report.txt", false, "the report", fileAttributes},
      {"/Docs/caf_", true, "", ""},
      {"/Docs/caf_/r\xc3\xa9sum\xc3\xa9.txt", false, "resume", fileAttributes},
      {"/Docs/caf_/sub", true, "", ""},
      {"/Docs/caf_/sub/deep.txt", false, "deep", ""},
      {"/Mix", true, "", ""},
      {"/Mix/a_.txt", false, "kept name", ""},
      {"/Mix/a_-2.txt", false, "first renamed", ""},
      {"/Mix/a_-3.txt", false, "second renamed", ""},
      {"/Empty", true, "", ""},
      {"/top.bin", false, std::string("\0\1\2 binary", 10), ""},
      {"/zero.txt", false, "", ""},
      {"/Same", true, "", ""},
      {"/Same/in.txt", false, "inside", ""},
      {"/Same-2", false, "file named like the folder", ""},
  };
  ASSERT_EQ(oldSite().Upload(items), "");
  int files = 0;
  for (const Expected& e : expected) files += e.isDirectory ? 0 : 1;

  advtest::ReportingFailures([&] {
    LegacyClient source(oldSite());
    AdvClient destination(newSite(), "");
    OrvaneConverter converter(&source.disk(), &destination.disk());
    converter.Convert(files);
    EXPECT_TRUE(converter.completed);
    EXPECT_EQ(converter.processed, files);
    EXPECT_EQ(converter.failed, 0);
    EXPECT_EQ(converter.expected, files);

    // Read back by another client of the new disk, with a cache of its own.
    AdvClient reader(newSite(), "");
    for (const Expected& e : expected) {
      std::unique_ptr<DirectoryEntry> entry = reader.Entry(e.path);
      ASSERT_NE(entry, nullptr) << e.path;
      EXPECT_EQ(entry->isDirectory, e.isDirectory) << e.path;
      EXPECT_EQ(ToStd(entry->attributes), e.attributes) << e.path;
      if (!e.isDirectory) {
        EXPECT_EQ(reader.Read(e.path, true), e.content) << e.path;
      }
    }
    EXPECT_EQ(reader.List("/Mix"), (std::vector<std::string>{"a_-2.txt", "a_-3.txt", "a_.txt"}));

    // Started again, the conversion renames the same way and adds nothing.
    OrvaneConverter again(&source.disk(), &destination.disk());
    again.Convert(files);
    EXPECT_TRUE(again.completed);
    EXPECT_EQ(again.failed, 0);
    AdvClient after(newSite(), "");
    EXPECT_EQ(after.List("/Mix"), (std::vector<std::string>{"a_-2.txt", "a_-3.txt", "a_.txt"}));
    EXPECT_EQ(after.List("/Docs"), (std::vector<std::string>{"caf_", "report.txt"}));
  });

  // The independent reader finds exactly the expected tree in storage.
  testenv::TempDir tree;
  for (const Expected& e : expected) {
    const std::string local = tree.path() + e.path;
    if (e.isDirectory) {
      std::filesystem::create_directories(local);
    } else {
      testenv::WriteWholeFile(local, e.content);
    }
  }
  std::string output;
  EXPECT_EQ(newSite().RunReader("", tree.path(), {}, &output), 0) << output;
}

// An import that times out is retried after 1, 2, 3... seconds and counted
// once; one that keeps failing is given up after ten retries and counted in
// failed, and the conversion still completes.
TEST_F(ConverterTest, ImportsAreRetriedWithGrowingPausesAndGivenUpAfterTenRetries) {
  struct Case {
    const char* what;
    int timeouts;
    std::vector<int> pauses;
    int failed;
    bool imported;
  };
  const Case kCases[] = {
      {"four timeouts, then success", 4, {1000, 2000, 3000, 4000}, 0, true},
      {"always a timeout", 1000, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}, 1, false},
  };
  ASSERT_EQ(oldSite().Upload({{"/f.txt", false, "data", ""}}), "");
  for (const Case& c : kCases) {
    AdvSite fresh(objectstore::GetObjectStoreEnv(), Store::kS3);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    advtest::ReportingFailures([&] {
      LegacyClient source(oldSite());
      AdvClient destination(fresh, "");
      FlakyDestination flaky(destination.disk());
      flaky.timeoutsLeft = c.timeouts;
      std::vector<int> pauses;
      OrvaneConverter converter(&source.disk(), &flaky);
      converter.SetPauseFunction(RecordPause, &pauses);
      converter.Convert(1);
      EXPECT_TRUE(converter.completed) << c.what;
      EXPECT_EQ(pauses, c.pauses) << c.what;
      EXPECT_EQ(converter.processed, 1) << c.what;
      EXPECT_EQ(converter.failed, c.failed) << c.what;
      EXPECT_EQ(flaky.importCalls, static_cast<int>(c.pauses.size()) + 1) << c.what;
      EXPECT_EQ(destination.Entry("/f.txt") != nullptr, c.imported) << c.what;
    });
  }
}

// Files whose objects went away after the listing was taken are counted as
// failed at once, without pauses, each once although the imports run side
// by side, and the other files still arrive.
TEST_F(ConverterTest, FilesWhoseObjectsAreGoneAreCountedOnceWithoutRetries) {
  std::vector<LegacyItem> items;
  std::vector<std::string> gone;
  std::vector<std::string> kept;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/f" + std::to_string(i) + ".txt";
    items.push_back({path, false, "content " + std::to_string(i), ""});
    (i % 3 == 0 ? gone : kept).push_back(path);
  }
  ASSERT_EQ(oldSite().Upload(items), "");
  advtest::ReportingFailures([&] {
    LegacyClient source(oldSite());
    // The listing is cached before the objects go, as when another program
    // deletes them during the conversion.
    DirectoryListHolder listing(source->GetDirectoryListing("", nullptr));
    ASSERT_EQ(listing->GetCount(), static_cast<int>(items.size()));
    for (const std::string& path : gone) oldSite().Remove(ToStd(LegacyObjectName::GetObjectName(path.c_str(), 1)));
    AdvClient destination(newSite(), "");
    FlakyDestination counting(destination.disk());
    std::vector<int> pauses;
    OrvaneConverter converter(&source.disk(), &counting);
    converter.SetPauseFunction(RecordPause, &pauses);
    converter.Convert(static_cast<int>(items.size()));
    EXPECT_TRUE(converter.completed);
    EXPECT_EQ(converter.processed, static_cast<int>(items.size()));
    EXPECT_EQ(converter.failed, static_cast<int>(gone.size()));
    EXPECT_EQ(counting.importCalls, static_cast<int>(items.size()));
    EXPECT_TRUE(pauses.empty());
    for (const std::string& path : kept) {
      EXPECT_EQ(destination.Read(path, true), "content " + path.substr(2, path.size() - 6)) << path;
    }
    for (const std::string& path : gone) EXPECT_EQ(destination.Entry(path), nullptr) << path;
  });
}

// Offline, the converter waits, reading the online state once a second; a
// cancel from another thread ends the wait at the next reading, and the
// conversion is not completed.
TEST_F(ConverterTest, CancelWhileOfflineEndsTheWaitAndLeavesTheConversionIncomplete) {
  ASSERT_EQ(oldSite().Upload({{"/f.txt", false, "data", ""}}), "");
  LegacyClient source(oldSite());
  AdvClient destination(newSite(), "");
  FlakyDestination flaky(destination.disk());
  flaky.timeoutsLeft = 1000;
  struct Waiting {
    OrvaneConverter* converter;
    std::vector<int> pauses;
  } waiting;
  OrvaneConverter converter(&source.disk(), &flaky);
  waiting.converter = &converter;
  converter.SetPauseFunction(
      [](int milliseconds, void* context) {
        Waiting* w = static_cast<Waiting*>(context);
        w->pauses.push_back(milliseconds);
        std::thread canceller([w] { w->converter->Cancel(); });
        canceller.join();
      },
      &waiting);
  GoOffline();
  const OVException failure = ExpectFailure([&] { converter.Convert(1); });
  EXPECT_NE(failure.FindCode(xSocketTimeout), nullptr);
  EXPECT_FALSE(converter.completed);
  EXPECT_EQ(waiting.pauses, std::vector<int>{OrvaneConverter::kOnlinePollMilliseconds});
  EXPECT_EQ(flaky.importCalls, 1);
  EXPECT_EQ(converter.processed, 0);
}

// A listing is retried ten times at once while the program is online;
// then the conversion ends with its failure, not completed.
TEST_F(ConverterTest, AListingThatKeepsFailingEndsTheConversionAfterTenRetries) {
  LegacyClient source(oldSite());
  AdvClient destination(newSite(), "");
  UnlistableSource unlistable(source.disk());
  std::vector<int> pauses;
  OrvaneConverter converter(&unlistable, &destination.disk());
  converter.SetPauseFunction(RecordPause, &pauses);
  const OVException failure = ExpectFailure([&] { converter.Convert(0); });
  EXPECT_NE(failure.FindCode(xSocketTimeout), nullptr);
  EXPECT_EQ(unlistable.listings, OrvaneConverter::kMaxRetries + 1);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(converter.completed);
}

// A transfer stopped by a cancel while the program is online ends the
// conversion at once: it is neither retried nor paused for, and no worker
// takes a further file, so at most one import per worker ever began.
TEST_F(ConverterTest, ATransferStoppedByACancelIsNotRetried) {
  const int kFiles = 3 * OrvaneConverter::kImportWorkers;
  std::vector<LegacyItem> items;
  for (int i = 0; i < kFiles; ++i) items.push_back({"/f" + std::to_string(i) + ".txt", false, "data", ""});
  ASSERT_EQ(oldSite().Upload(items), "");
  LegacyClient source(oldSite());
  AdvClient destination(newSite(), "");
  FlakyDestination stopped(destination.disk());
  std::vector<int> pauses;
  OrvaneConverter converter(&source.disk(), &stopped);
  converter.SetPauseFunction(RecordPause, &pauses);
  stopped.onImport = [&] {
    std::thread canceller([&] { converter.Cancel(); });
    canceller.join();
    OV_THROW(xOperationAborted, "stopped by the cancel");
  };
  const OVException failure = ExpectFailure([&] { converter.Convert(kFiles); });
  EXPECT_EQ(failure.GetCode(), xOperationAborted);
  EXPECT_GE(stopped.importCalls, 1);
  EXPECT_LE(stopped.importCalls, OrvaneConverter::kImportWorkers);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(converter.completed);
  EXPECT_EQ(converter.processed, 0);
}

// The real 2.0 disk, with a count of the imports running at each moment.
// The first import waits until a second one runs beside it, so a converter
// that copies one file at a time never gets past it (the wait gives up
// after a generous guard, and the test then fails instead of hanging).
class OverlapDestination : public IConverterDestination {
 public:
  explicit OverlapDestination(IConverterDestination& real) : real_(real) {}

  int most = 0;             // guarded by lock_
  bool overlapped = false;  // guarded by lock_

  void CreateDirectoryW(const char* path, int logID) override { real_.CreateDirectoryW(path, logID); }
  void SetFileAttributesW(const char* path, const CStr& attributes, int logID) override {
    real_.SetFileAttributesW(path, attributes, logID);
  }
  void ImportFile(DirectoryEntry* entry, const char* sourceObject, BaseStorageRequest* sourceRequest) override {
    {
      std::unique_lock<std::mutex> guard(lock_);
      const bool first = !started_;
      started_ = true;
      ++running_;
      most = std::max(most, running_);
      if (running_ >= 2) overlapped = true;
      changed_.notify_all();
      if (first) changed_.wait_for(guard, std::chrono::seconds(60), [this] { return overlapped; });
    }
    try {
      real_.ImportFile(entry, sourceObject, sourceRequest);
    } catch (...) {
      Leave();
      throw;
    }
    Leave();
  }

 private:
  void Leave() {
    std::lock_guard<std::mutex> guard(lock_);
    --running_;
  }

  IConverterDestination& real_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  int running_ = 0;
};

// Files of several folders, a renamed one among them, are imported side by
// side, never by more workers than the bound, and every file arrives whole
// under its new path.
TEST_F(ConverterTest, FilesAreImportedSideBySideWithinTheBound) {
  std::vector<LegacyItem> items;
  std::vector<Expected> expected;
  const std::pair<std::string, std::string> kFolders[] = {{"/A", "/A"}, {"/B\xff", "/B_"}, {"/A/Inner", "/A/Inner"}};
  for (const auto& [oldFolder, newFolder] : kFolders) {
    items.push_back({oldFolder, true, "", ""});
    expected.push_back({newFolder, true, "", ""});
  }
  for (const auto& [oldFolder, newFolder] : kFolders) {
    for (int i = 0; i < OrvaneConverter::kImportWorkers + 2; ++i) {
      const std::string name = "/file" + std::to_string(i) + ".txt";
      const std::string content = oldFolder + name + " content";
      items.push_back({oldFolder + name, false, content, ""});
      expected.push_back({newFolder + name, false, content, ""});
    }
  }
  ASSERT_EQ(oldSite().Upload(items), "");
  const int files = static_cast<int>(items.size()) - static_cast<int>(std::size(kFolders));

  advtest::ReportingFailures([&] {
    LegacyClient source(oldSite());
    AdvClient destination(newSite(), "");
    OverlapDestination overlap(destination.disk());
    OrvaneConverter converter(&source.disk(), &overlap);
    converter.Convert(files);
    EXPECT_TRUE(converter.completed);
    EXPECT_EQ(converter.processed, files);
    EXPECT_EQ(converter.failed, 0);
    EXPECT_TRUE(overlap.overlapped);
    EXPECT_LE(overlap.most, OrvaneConverter::kImportWorkers);

    AdvClient reader(newSite(), "");
    for (const Expected& e : expected) {
      std::unique_ptr<DirectoryEntry> entry = reader.Entry(e.path);
      ASSERT_NE(entry, nullptr) << e.path;
      EXPECT_EQ(entry->isDirectory, e.isDirectory) << e.path;
      if (!e.isDirectory) {
        EXPECT_EQ(reader.Read(e.path, true), e.content) << e.path;
      }
    }
    EXPECT_EQ(reader.List("/B_").size(), static_cast<size_t>(OrvaneConverter::kImportWorkers + 2));
  });
}

TEST_F(ConverterTest, AnEmptyDiskCompletesAtOnce) {
  advtest::ReportingFailures([&] {
    LegacyClient source(oldSite());
    AdvClient destination(newSite(), "");
    OrvaneConverter converter(&source.disk(), &destination.disk());
    converter.Convert(0);
    EXPECT_TRUE(converter.completed);
    EXPECT_EQ(converter.processed, 0);
    EXPECT_EQ(converter.failed, 0);
    EXPECT_TRUE(destination.List("").empty());
  });
}

}  // namespace
