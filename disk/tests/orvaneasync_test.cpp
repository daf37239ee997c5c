// The offline queue over the real local store: writes accepted while the
// store is out of reach (the disk and the online check pointed at a closed
// port), views that show them at once, nothing lost over a restart, the
// drain when the store is back, the failed-uploads folder, and a table of
// queue scenarios checked against a model of the expected tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/LegacyQueueJournal.h"
#include "disk/OperationReport.h"
#include "disk/tests/support/AsyncTestDisk.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"
#include "net/S3Request.h"

namespace disktest {
namespace {

std::string FileName(int i) { return "/f" + std::to_string(1000 + i).substr(1) + ".txt"; }
std::string Content(int i) { return "content of file " + std::to_string(i) + std::string(static_cast<size_t>(i), 'x'); }

int PendingInReport(OrvaneAsync& queue) {
  std::unique_ptr<OperationReport> report(queue.GetActiveOperationReport(nullptr));
  return report->GetCount() + report->extraOperations;
}

class OrvaneAsyncTest : public AsyncFixture {
 protected:
  void ImportJournal();
};

TEST_F(OrvaneAsyncTest, HundredWritesWhileOfflineSurviveARestartAndDrainWhenTheStoreIsBack) {
  ASSERT_TRUE(ViewNames(*queue, "").empty());  // the root listing is now cached
  GoOffline();
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) WriteText(*queue, FileName(i).c_str(), Content(i));

  auto checkViews = [&] {
    std::vector<std::string> names = ViewNames(*queue, "");
    ASSERT_EQ(names.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ("/" + names[i], FileName(i));
    for (int i : {0, 42, 99}) {
      std::unique_ptr<DirectoryEntry> entry(queue->GetDirectoryEntry(FileName(i).c_str()));
      ASSERT_NE(entry, nullptr);
      EXPECT_FALSE(entry->isDirectory);
      EXPECT_EQ(entry->fileSize, static_cast<int64>(Content(i).size()));
      EXPECT_EQ(ReadText(*queue, FileName(i).c_str()), Content(i));
    }
  };
  checkViews();
  EXPECT_EQ(StoredRows(), kFiles);
  // The runner may have taken the oldest (it is then not pending).
  EXPECT_GE(PendingInReport(*queue), kFiles - 1);
  EXPECT_LE(PendingInReport(*queue), kFiles);
  bool exists = true;
  StoredObject(FileName(0).c_str(), &exists);
  EXPECT_FALSE(exists) << "nothing is sent while offline";

  // A stop and restart while still offline loses nothing.
  CloseDisk();
  OpenDisk(true);
  EXPECT_EQ(StoredRows(), kFiles);
  checkViews();
  EXPECT_EQ(disk->writeCalls, 0);

  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(PendingInReport(*queue), 0);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(StoredObject(FileName(i).c_str()), Content(i)) << FileName(i);
  // The disk itself now answers with the same tree.
  std::vector<std::string> names = ViewNames(*disk, "");
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(ReadText(*queue, FileName(7).c_str()), Content(7));
}

// Catches the informational report of a given-up write.
class ReportCatcher : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    if (text != nullptr && std::string(text).find("A copy of the file was archived to") != std::string::npos) {
      archivedTexts.emplace_back(text);
      remotePaths.emplace_back(exception != nullptr ? static_cast<const char*>(exception->GetErrorDetails()) : "");
      severities.push_back(severity);
    }
  }
  void OnClearException(unsigned int) override {}
  std::mutex lock;
  std::vector<std::string> archivedTexts;
  std::vector<std::string> remotePaths;
  std::vector<int> severities;
};

TEST_F(OrvaneAsyncTest, AWriteTheStoreKeepsRefusingEndsInTheFailedUploadsFolderAfterItsRetries) {
  ReportCatcher catcher;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &catcher);
  const int oldLevel = g_debugLevel.load();
  g_debugLevel.store(3);
  // A folder of that name on the store: every upload of the file is refused.
  disk->CreateDirectoryW("/clash", 0);
  WriteText(*queue, "/clash", "the user's precious data");

  ASSERT_TRUE(WaitUntilDrained());
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  g_debugLevel.store(oldLevel);

  EXPECT_EQ(disk->writeCalls, config.retryCount.GetValue() + 1) << "the first try and one per retry";
  const std::filesystem::path folder = std::filesystem::path(cacheRoot.path()) / "FailedUploads";
  std::vector<std::filesystem::path> kept;
  for (const auto& item : std::filesystem::directory_iterator(folder)) kept.push_back(item.path());
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].filename().string();
  EXPECT_EQ(name.rfind("FAILED", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 6), "-clash") << name;
  std::ifstream in(kept[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's precious data");

  ASSERT_EQ(catcher.archivedTexts.size(), 1u);
  EXPECT_NE(catcher.archivedTexts[0].find(kept[0].string()), std::string::npos) << catcher.archivedTexts[0];
  EXPECT_EQ(catcher.remotePaths[0], "/clash");
  // The folder on the store is untouched.
  std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/clash"));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isDirectory);
}

// Contents of the files in folder by file name ({} when there is no folder).
std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder, const std::string& prefix = "") {
  std::map<std::string, std::string> contents;
  if (!std::filesystem::is_directory(folder)) return contents;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream in(item.path(), std::ios::binary);
    contents[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return contents;
}

std::multiset<std::string> Values(const std::map<std::string, std::string>& contents) {
  std::multiset<std::string> values;
  for (const auto& [name, value] : contents) values.insert(value);
  return values;
}

bool NoBody(char*, int* count, int, void*) {
  *count = 0;
  return true;
}

// An empty PUT of object through a request of its own to endpoint, signed
// with secret: throws what the way there or the store answers.
void WriteThrough(const char* endpoint, const char* secret, const std::string& bucket, const char* object) {
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  S3Request request;
  request.SetEndpointHost(endpoint);
  request.SetKeys(env.S3AccessKey().c_str(), secret);
  request.SetBucket(bucket.c_str(), true);
  CStr etag;
  request.WriteFile(object, 0, NoBody, nullptr, false, nullptr, &etag);
}

// How the transfer of a queued write fails, and whether the write must stay
// queued until it is sent (a failure to reach the store, however long it
// lasts) or be given up into the failed-uploads folder (a refusal).
struct UploadFailureCase {
  const char* name;
  std::function<void(const std::string& bucket, const char* object)> fail;
  bool keptQueued;
};

const UploadFailureCase kUploadFailureCases[] = {
    {"name not resolved",
     [](const std::string&, const char*) {
       throw OVException(xDNSLookupFailed, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xDNSLookupFailed",
                         nullptr, "DNS lookup failed: Could not resolve host [kestrum.orvane.net]");
     },
     true},
    {"connection refused",
     [](const std::string& bucket, const char* object) {
       WriteThrough(kClosedPort, objectstore::GetObjectStoreEnv().S3SecretKey().c_str(), bucket, object);
     },
     true},
    {"time-out",
     [](const std::string&, const char*) {
       throw OVException(xSocketTimeout, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xSocketTimeout", nullptr,
                         "HTTP connection timed out: Operation timed out");
     },
     true},
    {"the helper host unreachable behind the upload's own failure",
     [](const std::string&, const char*) {
       const OVException inner(xConnectFailed, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xConnectFailed",
                               nullptr, "HTTP connection failed: Connection refused [127.0.0.1:1]");
       throw OVException(xFileWriteFailed, __FILE__, __LINE__, "OrvaneBulk::NetworkWriteFile", "xFileWriteFailed",
                         &inner, "Resume server unavailable");
     },
     true},
    {"the store busy (503)",
     [](const std::string&, const char*) {
       throw OVException(xHTTPBadResult, __FILE__, __LINE__, "S3Request::WriteFile", "xHTTPBadResult", "", 503, "",
                         "<Error><Code>ServiceUnavailable</Code></Error>");
     },
     true},
    {"the store refuses the request (403)",
     [](const std::string& bucket, const char* object) {
       WriteThrough(objectstore::GetObjectStoreEnv().S3Host().c_str(), "not the secret key", bucket, object);
     },
     false},
};

// A write whose every transfer fails more often than its retries allow: a
// failure to reach the store keeps it queued until the store takes it; only
// the store's refusal gives it up, into the failed-uploads folder, with a
// report that names the file and where its copy went.
TEST_F(OrvaneAsyncTest, OnlyTheStoresRefusalGivesAQueuedWriteUp) {
  config.retryCount.SetValue(1);
  constexpr int kFailures = 4;  // more transfers than the first try and its retry
  const std::filesystem::path failedFolder = std::filesystem::path(cacheRoot.path()) / "FailedUploads";
  const int oldLevel = g_debugLevel.load();
  g_debugLevel.store(3);
  int n = 0;
  for (const UploadFailureCase& c : kUploadFailureCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(failedFolder);
    const std::string path = "/case" + std::to_string(++n) + ".txt";
    const std::string content = std::string("the data of ") + c.name;
    const CStr object = FileObjectName(path.c_str());
    std::atomic<int> failuresLeft{c.keptQueued ? kFailures : 1 << 20};
    disk->Storage().onWrite = [&](const char* objectPath) {
      if (std::strcmp(objectPath, object) == 0 && failuresLeft.fetch_sub(1) > 0) c.fail(bucket, objectPath);
    };
    ReportCatcher catcher;
    RegisterDebugEventReceiver(DebugEventSlot::Application, &catcher);
    WriteText(*queue, path.c_str(), content);
    const bool drained = WaitUntilDrained();
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    disk->Storage().onWrite = nullptr;
    ASSERT_TRUE(drained);
    const std::map<std::string, std::string> failed = FolderContents(failedFolder);
    bool stored = false;
    const std::string inStore = StoredObject(path.c_str(), &stored);
    if (c.keptQueued) {
      EXPECT_LE(failuresLeft.load(), 0) << "the write was sent before its failures ran out";
      EXPECT_TRUE(stored);
      EXPECT_EQ(inStore, content);
      EXPECT_TRUE(failed.empty()) << failed.begin()->first;
      EXPECT_TRUE(catcher.archivedTexts.empty());
      continue;
    }
    EXPECT_FALSE(stored);
    ASSERT_EQ(failed.size(), 1u);
    const std::string name = failed.begin()->first;
    EXPECT_EQ(name.substr(name.size() - path.size() + 1), path.substr(1)) << name;
    EXPECT_EQ(failed.begin()->second, content);
    ASSERT_EQ(catcher.archivedTexts.size(), 1u);
    EXPECT_EQ(catcher.remotePaths[0], path);
    EXPECT_NE(catcher.archivedTexts[0].find((failedFolder / name).string()), std::string::npos)
        << catcher.archivedTexts[0];
  }
  g_debugLevel.store(oldLevel);
}

// Whether the volume of folder keeps the notes queued copies carry (user
// extended attributes).
bool FileNotesKept(const std::filesystem::path& folder) {
  const std::string probe = (folder / "note-probe").string();
  testenv::WriteWholeFile(probe, "probe");
  const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  const bool kept = fd >= 0 && port::SetFileNote(fd, "orvane.probe", "x", 1);
  if (fd >= 0) close(fd);
  std::filesystem::remove(probe);
  return kept;
}

// The reports of a write that waits for the store, and the reports taken back.
class WaitReportCatcher : public IDebugEventReceiver {
 public:
  struct Report {
    int severity;
    std::string text;
    std::string failure;
    int activity;
  };
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    if (text == nullptr || std::string(text).find("Waits For The Store") == std::string::npos) return;
    reports.push_back({severity, text, exception != nullptr ? static_cast<const char*>(exception->GetChainText()) : "",
                       exception != nullptr ? exception->GetExceptionActivityID() : 0});
  }
  void OnClearException(unsigned int id) override {
    std::lock_guard<std::mutex> hold(lock);
    cleared.push_back(static_cast<int>(id));
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(lock);
    return reports;
  }
  std::vector<int> Cleared() {
    std::lock_guard<std::mutex> hold(lock);
    return cleared;
  }

 private:
  std::mutex lock;
  std::vector<Report> reports;
  std::vector<int> cleared;
};

// A write that cannot reach the store for long is shown: it is listed among
// the pending operations again, and a warning names the file and the
// failure (the host and why). Its upload, once the store is back, takes the
// warning back. A write that reaches the store after a failure or two is
// not shown at all.
TEST_F(OrvaneAsyncTest, AWriteThatWaitsLongForTheStoreIsShownUntilItIsSent) {
  struct Case {
    const char* name;
    int failures;  // transfers that fail before the store takes the file
    bool shown;
  };
  const Case kCases[] = {
      {"a brief failure", 1, false},
      {"a long wait", 1 << 20, true},
  };
  const int oldLevel = g_debugLevel.load();
  g_debugLevel.store(3);
  queue->SetWaitShownAfter(std::chrono::milliseconds(3000));
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/waiting" + std::to_string(++n) + ".bin";
    const std::string content = std::string("the data of ") + c.name;
    const CStr object = FileObjectName(path.c_str());
    std::atomic<int> failuresLeft{c.failures};
    disk->Storage().onWrite = [&](const char* objectPath) {
      if (std::strcmp(objectPath, object) == 0 && failuresLeft.fetch_sub(1) > 0)
        WriteThrough(kClosedPort, objectstore::GetObjectStoreEnv().S3SecretKey().c_str(), bucket, objectPath);
    };
    WaitReportCatcher catcher;
    RegisterDebugEventReceiver(DebugEventSlot::Application, &catcher);
    WriteText(*queue, path.c_str(), content);
    if (c.shown) {
      EXPECT_TRUE(WaitFor([&] { return !catcher.Reports().empty(); }, 120)) << "the wait was never reported";
      EXPECT_EQ(PendingInReport(*queue), 1) << "the waiting write is not among the pending operations";
      failuresLeft.store(0);
    }
    const bool drained = WaitUntilDrained();
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    disk->Storage().onWrite = nullptr;
    ASSERT_TRUE(drained);
    EXPECT_EQ(StoredObject(path.c_str()), content);
    EXPECT_EQ(PendingInReport(*queue), 0);
    const std::vector<WaitReportCatcher::Report> reports = catcher.Reports();
    if (!c.shown) {
      EXPECT_TRUE(reports.empty()) << reports.front().text;
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].severity, 1);
    EXPECT_NE(reports[0].text.find(path), std::string::npos) << reports[0].text;
    EXPECT_NE(reports[0].failure.find("xConnectFailed"), std::string::npos) << reports[0].failure;
    EXPECT_NE(reports[0].failure.find(kClosedPort), std::string::npos) << reports[0].failure;
    const std::vector<int> cleared = catcher.Cleared();
    EXPECT_NE(std::find(cleared.begin(), cleared.end(), reports[0].activity), cleared.end())
        << "the warning was not taken back once the file was sent";
  }
  g_debugLevel.store(oldLevel);
}

TEST_F(OrvaneAsyncTest, QueuedCopiesLeftWithoutRowsByADamagedCacheDatabaseGoToTheFailedUploadsFolder) {
  ReportCatcher catcher;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &catcher);
  const int oldLevel = g_debugLevel.load();
  g_debugLevel.store(3);
  const std::filesystem::path cacheFolder(static_cast<const char*>(config.GetCachePath()));
  const std::filesystem::path failed = std::filesystem::path(cacheRoot.path()) / "FailedUploads";
  GoOffline();
  WriteText(*queue, "/one.txt", "first unsent");
  WriteText(*queue, "/two.txt", "second unsent");
  CloseDisk();
  {
    std::fstream damage(cacheFolder / "cache.db", std::ios::in | std::ios::out | std::ios::binary);
    damage << std::string(100, 'X');
  }
  try {
    OpenDisk(true);
    ADD_FAILURE() << "a damaged cache database opened";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xDatabaseCorrupt);
  }
  CloseDisk();

  // While the copies cannot be moved (a file holds the folder's name), the
  // rebuilt database hands their ids out again; new copies must not
  // replace them.
  std::ofstream(failed.string()) << "in the way";
  OpenDisk(true);
  WriteText(*queue, "/three.txt", "third");
  WriteText(*queue, "/four.txt", "fourth");
  EXPECT_EQ(Values(FolderContents(cacheFolder, "cf-")),
            (std::multiset<std::string>{"first unsent", "second unsent", "third", "fourth"}));
  CloseDisk();

  std::filesystem::remove(failed);
  OpenDisk(true);
  const std::map<std::string, std::string> kept = FolderContents(failed);
  EXPECT_EQ(Values(kept), (std::multiset<std::string>{"first unsent", "second unsent"}));
  // The copies say which files they hold, though the database that named
  // them is gone: FAILED<time>-<file name>, and the report names the path.
  const bool notesKept = FileNotesKept(cacheFolder);
  for (const auto& [name, content] : kept) {
    EXPECT_EQ(name.rfind("FAILED", 0), 0u) << name;
    const std::string file = content == "first unsent" ? "one.txt" : "two.txt";
    if (notesKept) {
      EXPECT_EQ(name.substr(name.size() - file.size()), file) << name;
    } else {
      EXPECT_NE(name.find("-cf-"), std::string::npos) << name;
    }
  }
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  g_debugLevel.store(oldLevel);
  ASSERT_EQ(catcher.archivedTexts.size(), 2u);
  for (const std::string& text : catcher.archivedTexts)
    EXPECT_NE(text.find(failed.string() + "/FAILED"), std::string::npos) << text;
  if (notesKept) {
    EXPECT_EQ(std::multiset<std::string>(catcher.remotePaths.begin(), catcher.remotePaths.end()),
              (std::multiset<std::string>{"/one.txt", "/two.txt"}));
  }
  EXPECT_EQ(Values(FolderContents(cacheFolder, "cf-")), (std::multiset<std::string>{"third", "fourth"}));

  EXPECT_EQ(StoredRows(), 2);
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/three.txt"), "third");
  EXPECT_EQ(StoredObject("/four.txt"), "fourth");
}

TEST_F(OrvaneAsyncTest, AQueuedCopyWhoseOperationRowIsGoneIsKeptAtTheNextStart) {
  GoOffline();
  WriteText(*queue, "/kept.txt", "kept");
  WriteText(*queue, "/lost-row.txt", "row lost");
  {
    // As a stop between the copy's commit and its row leaves it.
    QueuedOperationList rows;
    QueuedOperationPool pool(10, 25);
    disk->GetCacheDB().GetQueuedOperations(rows, pool);
    while (QueuedOperation* row = rows.RemoveHead()) {
      if (row->path == "/lost-row.txt") disk->GetCacheDB().DeleteQueuedOperation(row->operationID);
      pool.Put(row);
    }
  }
  CloseDisk();
  OpenDisk(true);
  const std::filesystem::path failed = std::filesystem::path(cacheRoot.path()) / "FailedUploads";
  EXPECT_EQ(Values(FolderContents(failed)), (std::multiset<std::string>{"row lost"}));
  if (FileNotesKept(failed) && !FolderContents(failed).empty()) {
    const std::string name = FolderContents(failed).begin()->first;
    EXPECT_EQ(name.substr(name.size() - std::string("-lost-row.txt").size()), "-lost-row.txt") << name;
  }
  EXPECT_EQ(StoredRows(), 1);
  EXPECT_EQ(ReadText(*queue, "/kept.txt"), "kept");
  // Its entry went with it: a later start finds nothing more to keep.
  CloseDisk();
  OpenDisk(true);
  EXPECT_EQ(FolderContents(failed).size(), 1u);
}

TEST_F(OrvaneAsyncTest, TwoFailedUploadsOfOneNameInOneSecondKeepBothCopies) {
  disk->CreateDirectoryW("/clash", 0);
  config.retryCount.SetValue(0);
  GoOffline();
  WriteText(*queue, "/clash", "first");
  // The runner holds the first write while offline: the second can no
  // longer take its place, and both are refused one after the other.
  ASSERT_TRUE(WaitFor([&] { return PendingInReport(*queue) == 0; }));
  // Not a write: the first write of /clash is not superseded by the second.
  queue->CreateDirectoryW("/between", 0);
  WriteText(*queue, "/other", "in between");
  WriteText(*queue, "/clash", "second");
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  std::set<std::string> contents;
  for (const auto& item :
       std::filesystem::directory_iterator(std::filesystem::path(cacheRoot.path()) / "FailedUploads")) {
    std::ifstream in(item.path(), std::ios::binary);
    contents.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(StoredObject("/other"), "in between");
}

// Files of one name in different folders, refused side by side: each
// runner gives its copy up at the same moment as the others, and each copy
// gets a name of its own, is where its report says, and none stays behind
// in the cache folder.
TEST_F(OrvaneAsyncTest, FilesOfOneNameGivenUpSideBySideEachKeepTheirCopy) {
  constexpr int kFiles = OrvaneAsync::kParallelOperations;
  ReportCatcher catcher;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &catcher);
  const int oldLevel = g_debugLevel.load();
  g_debugLevel.store(3);
  config.retryCount.SetValue(0);
  std::map<std::string, std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string folder = "/d" + std::to_string(i);
    disk->CreateDirectoryW(folder.c_str(), 0);
    disk->CreateDirectoryW((folder + "/same").c_str(), 0);
    written[folder + "/same"] = "copy " + std::to_string(i);
  }
  GoOffline();
  for (const auto& [path, content] : written) WriteText(*queue, path.c_str(), content);
  disk->gateClosed = true;
  GoOnline();
  const bool sideBySide = WaitFor([&] { return disk->inFlight.load() == kFiles; }, 60);
  disk->gateClosed = false;
  EXPECT_TRUE(sideBySide) << "uploads under way at once: " << disk->inFlight.load();
  ASSERT_TRUE(WaitUntilDrained());
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  g_debugLevel.store(oldLevel);

  const std::filesystem::path failed = std::filesystem::path(cacheRoot.path()) / "FailedUploads";
  const std::map<std::string, std::string> kept = FolderContents(failed);
  EXPECT_EQ(Values(kept), Values(written));
  const std::filesystem::path cacheFolder(static_cast<const char*>(config.GetCachePath()));
  EXPECT_EQ(FolderContents(cacheFolder, "cf-"), (std::map<std::string, std::string>{}));
  std::lock_guard<std::mutex> hold(catcher.lock);
  ASSERT_EQ(catcher.archivedTexts.size(), written.size());
  for (size_t i = 0; i < catcher.archivedTexts.size(); ++i) {
    const std::string& text = catcher.archivedTexts[i];
    const size_t start = text.find(failed.string() + "/");
    ASSERT_NE(start, std::string::npos) << text;
    const size_t end = text.find('"', start);
    const std::string name = std::filesystem::path(text.substr(start, end - start)).filename().string();
    ASSERT_EQ(kept.count(name), 1u) << text;
    EXPECT_EQ(kept.at(name), written[catcher.remotePaths[i]]) << text;
  }
}

TEST_F(OrvaneAsyncTest, AStopWhileOfflineOrDuringAnUploadKeepsTheQueuedWrite) {
  GoOffline();
  WriteText(*queue, "/kept.txt", "kept while offline");
  // Give the runner time to take the write and find the program offline.
  ASSERT_TRUE(WaitFor([&] { return PendingInReport(*queue) == 0; }));
  CloseDisk();
  OpenDisk(true);
  EXPECT_EQ(StoredRows(), 1);
  EXPECT_EQ(ReadText(*queue, "/kept.txt"), "kept while offline");

  // An upload stopped midway (the stop cancels the transfer) stays queued.
  std::string big(4 * 1048576 + 17, 'b');
  WriteText(*queue, "/big.bin", big);
  disk->holdUpload = true;
  GoOnline();
  ASSERT_TRUE(WaitFor([&] { return disk->uploadHeld.load(); }));
  CloseDisk();
  OpenDisk(true);
  EXPECT_GE(StoredRows(), 1);
  bool exists = true;
  StoredObject("/big.bin", &exists);
  EXPECT_FALSE(exists);
  EXPECT_EQ(ReadText(*queue, "/big.bin"), big);
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/kept.txt"), "kept while offline");
  EXPECT_EQ(StoredObject("/big.bin"), big);
}

// A drain that ended right after an upload, before the write's row went,
// leaves the write queued. At the next start the store already holds that
// content (same size and MD5): nothing is sent again, and no identical copy
// goes into the version archive. A queued write of other content is sent.
TEST_F(OrvaneAsyncTest, AQueuedWriteTheStoreAlreadyHoldsIsNotSentAgain) {
  WriteText(*disk, "/same.txt", "the content the killed drain sent");
  WriteText(*disk, "/other.txt", "older content");
  GoOffline();
  WriteText(*queue, "/same.txt", "the content the killed drain sent");
  WriteText(*queue, "/other.txt", "newer content");
  CloseDisk();
  OpenDisk(true);
  EXPECT_EQ(StoredRows(), 2);
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(disk->writeCalls, 1) << "only the write of other content";
  EXPECT_EQ(StoredObject("/same.txt"), "the content the killed drain sent");
  EXPECT_EQ(StoredObject("/other.txt"), "newer content");
  EXPECT_EQ(ReadText(*queue, "/same.txt"), "the content the killed drain sent");
}

// Holds the queue's thread right after an operation has been carried out,
// before it leaves the queue (the operation's success withdraws its earlier
// reports there), while another thread reads the file just uploaded.
class UploadEndReader : public IDebugEventReceiver {
 public:
  UploadEndReader(OrvaneAsync& queue, std::string path) : queue_(queue), path_(std::move(path)) {}
  void OnDebugPrint(const char*) override {}
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int) override {
    if (read_.joinable()) return;
    read_ = std::thread([this] {
      try {
        text = ReadText(queue_, path_.c_str());
      } catch (OVException& e) {
        failure = static_cast<const char*>(e.GetChainText());
      }
      readDone = true;
    });
    // Long enough for a read that does not wait for the queue to fail.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!readDone && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void Join() {
    if (read_.joinable()) read_.join();
  }
  std::string text;
  std::string failure;
  std::atomic<bool> readDone{false};

 private:
  OrvaneAsync& queue_;
  std::string path_;
  std::thread read_;
};

// The queued copy turns into the stored file's cached copy a moment before
// the operation leaves the queue: a read in between still gives the content.
TEST_F(OrvaneAsyncTest, AFileReadAsItsUploadEndsIsNotMissing) {
  GoOffline();
  WriteText(*queue, "/letter.txt", "Dear reader");
  UploadEndReader reader(*queue, "/letter.txt");
  RegisterDebugEventReceiver(DebugEventSlot::Application, &reader);
  GoOnline();
  const bool drained = WaitUntilDrained();
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  reader.Join();
  ASSERT_TRUE(drained);
  ASSERT_TRUE(reader.readDone);
  EXPECT_EQ(reader.failure, "");
  EXPECT_EQ(reader.text, "Dear reader");
}

TEST_F(OrvaneAsyncTest, CancelledQueuedWritesAreDroppedWithTheirCopies) {
  GoOffline();
  for (int i = 0; i < 10; ++i) WriteText(*queue, FileName(i).c_str(), Content(i));
  queue->CancelQueuedOperations();
  ASSERT_TRUE(WaitFor([&] { return StoredRows() == 0; }));
  EXPECT_TRUE(ViewNames(*queue, "").empty());
  // Their local copies are gone from the cache folder.
  int copies = 0;
  for (const auto& item : std::filesystem::directory_iterator(static_cast<const char*>(disk->GetBucketConfig()->GetCachePath())))
    if (item.path().filename().string().rfind("cf-", 0) == 0) ++copies;
  EXPECT_EQ(copies, 0);
  // The queue works normally afterwards.
  WriteText(*queue, "/after.txt", "after");
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/after.txt"), "after");
}

// Holds the first runner that has taken an operation out of the queue, at
// the point before it looks whether the queue has run empty, until Release.
class RemovalHold {
 public:
  static void Hook(void* context) { static_cast<RemovalHold*>(context)->Hold(); }
  // False when no runner got there within a generous bound.
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(180), [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock<std::mutex> hold(lock_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A queue started with a RemovalHold (the hook is set before Start).
class OrvaneAsyncRemovalTest : public OrvaneAsyncTest {
 protected:
  void SetUp() override {
    OrvaneAsyncTest::SetUp();
    if (HasFatalFailure()) return;
    queue.reset();
    queue = std::make_unique<OrvaneAsync>();
    queue->SetRemovedHook(RemovalHold::Hook, &removal);
    queue->Start(disk.get());
  }
  // A failed test must not leave a runner held: the stop joins it.
  void TearDown() override {
    removal.Release();
    OrvaneAsyncTest::TearDown();
  }

  RemovalHold removal;
};

// A write queued when the last cancelled operation has just left the queue,
// before the runner has found the queue empty, is not dropped with them.
TEST_F(OrvaneAsyncRemovalTest, AWriteQueuedAsTheLastCancelledOperationLeavesIsCarriedOut) {
  GoOffline();
  WriteText(*queue, "/cancelled.txt", "cancelled");
  queue->CancelQueuedOperations();
  ASSERT_TRUE(removal.WaitHeld());
  ASSERT_EQ(StoredRows(), 0);
  WriteText(*queue, "/after.txt", "after");
  removal.Release();
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/after.txt"), "after");
  bool cancelledStored = true;
  StoredObject("/cancelled.txt", &cancelledStored);
  EXPECT_FALSE(cancelledStored);
}

class Watcher : public OrvaneAsyncWatcher {
 public:
  void OnConsistencyCheckComplete() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST_F(OrvaneAsyncTest, QueuedChangesOfOneFileFoldAndAQueuedCheckTellsTheWatcher) {
  Watcher watcher;
  queue->SetWatcher(&watcher);
  WriteText(*disk, "/b.txt", "on the store");
  disk->writeCalls = 0;
  GoOffline();
  // While offline the runner holds the oldest write; the changes behind it
  // still fold, but the write it holds is not changed.
  WriteText(*queue, "/held.txt", "held");
  ASSERT_TRUE(WaitFor([&] { return PendingInReport(*queue) == 0; }));
  queue->SetFileAttributesW("/held.txt", CStr("held attrs"), 0);
  EXPECT_EQ(StoredRows(), 2);
  WriteText(*queue, "/a.txt", "one");
  queue->SetFileAttributesW("/a.txt", CStr("attrs"), 0);
  WriteText(*queue, "/a.txt", "two");
  EXPECT_EQ(StoredRows(), 3) << "the attribute change and the second write fold into the queued write";
  std::unique_ptr<DirectoryEntry> entry(queue->GetDirectoryEntry("/a.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, 3);
  EXPECT_EQ(ReadText(*queue, "/a.txt"), "two");
  // A write without attributes takes those of a queued change before it.
  queue->SetFileAttributesW("/b.txt", CStr("b attrs"), 0);
  EXPECT_EQ(StoredRows(), 4);
  WriteText(*queue, "/b.txt", "new b");
  EXPECT_EQ(StoredRows(), 4) << "the queued attribute change went into the write";
  entry.reset(queue->GetDirectoryEntry("/b.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->attributes), "b attrs");
  queue->StartConsistencyCheck();
  EXPECT_THROW(queue->SetFileAttributesW("/missing", CStr("x"), 0), OVException);
  EXPECT_THROW(queue->Delete("/missing", 0, nullptr), OVException);
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(disk->writeCalls, 3) << "only the later write of /a.txt is uploaded";
  EXPECT_EQ(StoredObject("/held.txt"), "held");
  EXPECT_EQ(StoredObject("/a.txt"), "two");
  EXPECT_EQ(StoredObject("/b.txt"), "new b");
  EXPECT_EQ(watcher.calls, 1);
  queue->SetWatcher(nullptr);
}

// Where the nth event (from 0) that starts with prefix is in events; the
// size of events when there is none.
size_t EventAt(const std::vector<std::string>& events, const std::string& prefix, int nth = 0) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].rfind(prefix, 0) == 0 && nth-- == 0) return i;
  return events.size();
}

// Writes of different files go to the store side by side, so that many
// small files do not wait for each other's round trips; the operations of
// one file keep their order, and an operation of another kind (a folder
// made) starts only after everything queued before it and holds up
// everything queued after it.
TEST_F(OrvaneAsyncTest, WritesOfDifferentFilesRunSideBySideAndEachFileKeepsItsOrder) {
  constexpr int kFiles = OrvaneAsync::kParallelOperations;
  static_assert(kFiles >= 2);
  GoOffline();
  for (int i = 0; i < kFiles; ++i) WriteText(*queue, FileName(i).c_str(), Content(i));
  disk->gateClosed = true;
  GoOnline();
  const bool sideBySide = WaitFor([&] { return disk->inFlight.load() == kFiles; }, 60);
  // While the first uploads wait at their start, a newer content of one of
  // those files and an attribute change of another queue behind them.
  WriteText(*queue, FileName(0).c_str(), "newer content");
  queue->SetFileAttributesW(FileName(1).c_str(), CStr("attrs"), 0);
  disk->gateClosed = false;
  EXPECT_TRUE(sideBySide) << "uploads under way at once: " << disk->inFlight.load();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(disk->mostInFlight.load(), kFiles) << "no more than the queue's runners";
  EXPECT_EQ(StoredObject(FileName(0).c_str()), "newer content");
  for (int i = 1; i < kFiles; ++i) EXPECT_EQ(StoredObject(FileName(i).c_str()), Content(i));
  std::vector<std::string> events = disk->Events();
  const std::string first = "end write " + FileName(0) + " " + std::to_string(Content(0).size());
  const std::string newer = "start write " + FileName(0) + " " + std::to_string(std::strlen("newer content"));
  EXPECT_LT(EventAt(events, first), EventAt(events, newer)) << testing::PrintToString(events);
  EXPECT_LT(EventAt(events, newer), events.size()) << testing::PrintToString(events);
  EXPECT_LT(EventAt(events, "end write " + FileName(1)), EventAt(events, "start attr " + FileName(1)))
      << testing::PrintToString(events);
  EXPECT_LT(EventAt(events, "start attr " + FileName(1)), events.size()) << testing::PrintToString(events);

  // A folder made between writes.
  disk->ClearEvents();
  GoOffline();
  for (int i = 10; i < 14; ++i) WriteText(*queue, FileName(i).c_str(), Content(i));
  queue->CreateDirectoryW("/dir", 0);
  WriteText(*queue, "/dir/inside.txt", "inside");
  WriteText(*queue, FileName(14).c_str(), Content(14));
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  events = disk->Events();
  const size_t made = EventAt(events, "start mkdir /dir");
  ASSERT_LT(made, events.size()) << testing::PrintToString(events);
  for (int i = 10; i < 14; ++i)
    EXPECT_LT(EventAt(events, "end write " + FileName(i)), made) << testing::PrintToString(events);
  const size_t madeEnd = EventAt(events, "end mkdir /dir");
  EXPECT_LT(madeEnd, EventAt(events, "start write /dir/inside.txt")) << testing::PrintToString(events);
  EXPECT_LT(madeEnd, EventAt(events, "start write " + FileName(14))) << testing::PrintToString(events);
  EXPECT_EQ(StoredObject("/dir/inside.txt"), "inside");
  EXPECT_EQ(StoredObject(FileName(14).c_str()), Content(14));
}

// Marks a point of the run in a system-call trace (an open of a name that
// is never there), for the trace test below.
void MarkTrace(const char* mark) {
  const int fd = open((std::string("/nonexistent-orvane-trace-mark-") + mark).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

// As the drive makes a file: the empty file first, so that listings show
// it, then its content at the close. The content's write takes the waiting
// empty file's place: one row, one copy, one upload.
TEST_F(OrvaneAsyncTest, AFileCreatedEmptyAndWrittenWhileItWaitsLeavesOneRowAndOneUpload) {
  const std::filesystem::path cacheFolder(static_cast<const char*>(config.GetCachePath()));
  GoOffline();
  // The runner holds the oldest write while offline; the files after it wait.
  WriteText(*queue, "/held.txt", "held");
  ASSERT_TRUE(WaitFor([&] { return PendingInReport(*queue) == 0; }));
  CStr attributes;
  attributes.SetAttributeUInt(kAttrMode, 0640);
  MarkTrace("create-begin");
  EXPECT_FALSE(queue->CreateEmptyFile("/new.txt", &attributes, 0)) << "only queued";
  MarkTrace("create-end");
  EXPECT_EQ(StoredRows(), 2);
  EXPECT_EQ(ViewNames(*queue, ""), (std::vector<std::string>{"held.txt", "new.txt"}));
  std::unique_ptr<DirectoryEntry> entry(queue->GetDirectoryEntry("/new.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, 0);
  MarkTrace("write-begin");
  WriteText(*queue, "/new.txt", "the content");
  MarkTrace("write-end");
  // A program's fsync: what was accepted is on the disk when it returns.
  queue->SyncAcceptedWrites();
  MarkTrace("sync-end");
  EXPECT_EQ(StoredRows(), 2) << "the content took the empty file's place";
  entry.reset(queue->GetDirectoryEntry("/new.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->fileSize, 11);
  EXPECT_EQ(entry->GetAttributeInt(kAttrMode, 0), 0640u) << "kept from the empty file's write";
  EXPECT_EQ(ReadText(*queue, "/new.txt"), "the content");
  EXPECT_EQ(Values(FolderContents(cacheFolder, "cf-")), (std::multiset<std::string>{"held", "the content"}))
      << "the empty file's copy went";

  // An empty file closed empty, and one written after a move of it: the
  // move must carry the file as it was, so the later write queues anew.
  EXPECT_FALSE(queue->CreateEmptyFile("/empty.txt", nullptr, 0));
  WriteText(*queue, "/empty.txt", "");
  EXPECT_EQ(StoredRows(), 3);
  EXPECT_FALSE(queue->CreateEmptyFile("/moved.txt", nullptr, 0));
  queue->CopyMovePath("/moved.txt", "/there.txt", true, true, false, 0);
  WriteText(*queue, "/there.txt", "after the move");
  EXPECT_EQ(StoredRows(), 6);

  // What was accepted survives a restart whole.
  CloseDisk();
  OpenDisk(true);
  EXPECT_EQ(StoredRows(), 6);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cacheRoot.path()) / "FailedUploads"))
      << "no copy was left without its row";
  disk->writeCalls = 0;
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/held.txt"), "held");
  EXPECT_EQ(StoredObject("/new.txt"), "the content");
  EXPECT_EQ(StoredObject("/empty.txt"), "");
  EXPECT_EQ(StoredObject("/there.txt"), "after the move");
  bool exists = true;
  StoredObject("/moved.txt", &exists);
  EXPECT_FALSE(exists);
  // held, new, empty, the empty file moved (its placeholder upload), there.
  EXPECT_LE(disk->writeCalls, 5);
}

// The same run under strace: neither the empty file nor its content waits
// for the disk on the caller's thread; the flush (asked for, or the
// flusher's own a moment later) takes the content's copy to the disk
// before the write-ahead log that holds its row.
TEST(OrvaneAsyncTraceTest, AcceptedWritesWaitForNoFlushAndTheCopyReachesTheDiskBeforeItsRow) {
  if (std::system("strace -o /dev/null true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace is not allowed)";
  testenv::TempDir scratch;
  const std::string trace = scratch.path() + "/trace";
  // LeakSanitizer cannot run under ptrace: a sanitizer build's traced run
  // leaves the leak check to its untraced runs.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -e trace=openat,fsync,fdatasync -o " +
                              testenv::ShellQuote(trace) +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=OrvaneAsyncTest.AFileCreatedEmptyAndWrittenWhileItWaitsLeavesOneRowAndOneUpload"
                              " > " + testenv::ShellQuote(scratch.path() + "/out") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testenv::ReadWholeFile(scratch.path() + "/out");
  std::ifstream in(trace);
  std::string line;
  std::string phase;
  // strace -f starts each line with the thread's id; the test's own thread
  // is the one that writes the marks.
  std::string caller;
  std::vector<std::string> callerSyncs;
  std::vector<std::string> flushes;
  while (std::getline(in, line)) {
    const std::string thread = line.substr(0, line.find(' '));
    const size_t mark = line.find("nonexistent-orvane-trace-mark-");
    if (mark != std::string::npos) {
      const std::string name = line.substr(mark + 30, line.find('"', mark) - mark - 30);
      phase = name == "create-begin" ? "create" : name == "write-begin" ? "write" : name == "write-end" ? "sync" : "";
      caller = thread;
      continue;
    }
    if (phase.empty()) continue;
    if (line.find("fsync(") == std::string::npos && line.find("fdatasync(") == std::string::npos) continue;
    if (line.find(" = 0") == std::string::npos) continue;
    // What was flushed, as strace names the descriptor: fsync(7</path>).
    const size_t open = line.find('<');
    const std::string what = open == std::string::npos ? line : line.substr(open + 1, line.find('>', open) - open - 1);
    if (phase != "sync" && thread == caller) callerSyncs.push_back(phase + ": " + what);
    flushes.push_back(what);
  }
  EXPECT_EQ(callerSyncs, std::vector<std::string>()) << "accepting a write waits for no flush";
  // The content's copy, then the log; nothing else of the queue's.
  size_t copy = flushes.size();
  size_t log = flushes.size();
  for (size_t i = 0; i < flushes.size(); ++i) {
    if (flushes[i].find("/cf-") != std::string::npos && copy == flushes.size()) copy = i;
    if (flushes[i].find("cache.db-wal") != std::string::npos) log = i;
  }
  ASSERT_LT(copy, flushes.size()) << "the copy was never flushed: " << testing::PrintToString(flushes);
  ASSERT_LT(log, flushes.size()) << "the log was never flushed: " << testing::PrintToString(flushes);
  EXPECT_LT(copy, log) << testing::PrintToString(flushes);
}

// A power cut between a write's acceptance and the flush that takes it to
// the disk may leave its row there and its copy short (the system wrote
// the database back first). Such a copy is kept for the user, never sent
// as the file; a copy that came through whole is sent as usual.
TEST_F(OrvaneAsyncTest, AQueuedCopyCutShortByAPowerCutIsKeptAndNotUploaded) {
  const std::filesystem::path cacheFolder(static_cast<const char*>(config.GetCachePath()));
  GoOffline();
  WriteText(*queue, "/held.txt", "held");
  ASSERT_TRUE(WaitFor([&] { return PendingInReport(*queue) == 0; }));
  WriteText(*queue, "/whole.txt", "whole content");
  WriteText(*queue, "/cut.txt", "content that lost its end");
  CloseDisk();
  int cut = 0;
  for (const auto& [name, data] : FolderContents(cacheFolder, "cf-")) {
    if (data != "content that lost its end") continue;
    std::filesystem::resize_file(cacheFolder / name, 7);
    ++cut;
  }
  ASSERT_EQ(cut, 1);
  OpenDisk(true);
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/held.txt"), "held");
  EXPECT_EQ(StoredObject("/whole.txt"), "whole content");
  bool exists = true;
  StoredObject("/cut.txt", &exists);
  EXPECT_FALSE(exists) << "a part of the file must not take its place";
  EXPECT_EQ(Values(FolderContents(std::filesystem::path(cacheRoot.path()) / "FailedUploads")),
            (std::multiset<std::string>{"content"}));
}

// ---- Scenario table ---------------------------------------------------------------------

// The expected tree: paths to contents; directories hold the marker "/".
using Model = std::map<std::string, std::string>;
constexpr const char* kDirectory = "/";

struct Step {
  enum Kind { kMkdir, kWrite, kMove, kCopy, kDelete } kind;
  std::string path;
  std::string other;  // content of a write, destination of a copy or move
};

bool Below(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

void ApplyToModel(Model& model, const Step& step) {
  switch (step.kind) {
    case Step::kMkdir:
      model[step.path] = kDirectory;
      break;
    case Step::kWrite:
      model[step.path] = step.other;
      break;
    case Step::kCopy:
    case Step::kMove: {
      Model moved;
      for (auto& [path, value] : model)
        if (path == step.path || Below(path, step.path)) moved[step.other + path.substr(step.path.size())] = value;
      if (step.kind == Step::kMove)
        std::erase_if(model, [&](const auto& item) { return item.first == step.path || Below(item.first, step.path); });
      for (auto& [path, value] : moved) model[path] = value;
      break;
    }
    case Step::kDelete:
      std::erase_if(model, [&](const auto& item) { return item.first == step.path || Below(item.first, step.path); });
      break;
  }
}

void ApplyToDisk(OrvaneAPI& disk, const Step& step) {
  switch (step.kind) {
    case Step::kMkdir:
      disk.CreateDirectoryW(step.path.c_str(), 0);
      break;
    case Step::kWrite:
      WriteText(disk, step.path.c_str(), step.other);
      break;
    case Step::kMove:
    case Step::kCopy:
      disk.CopyMovePath(step.path.c_str(), step.other.c_str(), true, step.kind == Step::kMove, false, 0);
      break;
    case Step::kDelete:
      disk.Delete(step.path.c_str(), 0, nullptr);
      break;
  }
}

std::string ParentPath(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Every directory's listing and every file's content in view match the model.
void ExpectViewMatches(OrvaneAPI& view, const Model& model, const char* stage) {
  SCOPED_TRACE(stage);
  std::map<std::string, std::vector<std::string>> expected{{"", {}}};
  for (const auto& [path, value] : model) {
    if (value == kDirectory) expected[path];
    const std::string name = path.substr(path.rfind('/') + 1);
    expected[ParentPath(path)].push_back(name + (value == kDirectory ? "/" : ""));
  }
  for (auto& [directory, names] : expected) {
    std::sort(names.begin(), names.end());
    bool found = false;
    std::vector<std::string> seen;
    DirectoryListHolder listing(view.GetDirectoryListing(directory.c_str(), &found));
    for (DirectoryEntry* e = listing->GetFirst(); e != nullptr; e = listing->GetNext(e)) {
      // The disk's own archive of replaced and deleted versions.
      if (std::string(e->GetFileName()) == "~VersionArchive") continue;
      seen.emplace_back(std::string(e->GetFileName()) + (e->isDirectory ? "/" : ""));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(found) << "directory '" << directory << "'";
    EXPECT_EQ(seen, names) << "directory '" << directory << "'";
  }
  for (const auto& [path, value] : model) {
    std::unique_ptr<DirectoryEntry> entry(view.GetDirectoryEntry(path.c_str()));
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(entry->isDirectory, value == kDirectory) << path;
    if (value != kDirectory) {
      EXPECT_EQ(ReadText(view, path.c_str()), value) << path;
    }
  }
}

struct Scenario {
  const char* name;
  std::vector<Step> before;   // carried out on the store while online
  std::vector<Step> offline;  // queued while offline
  std::vector<std::string> gone;  // paths the views must not find afterwards
};

// The case's name in test names and messages, not its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"CreateAndWrite", {}, {{Step::kMkdir, "/d", ""}, {Step::kWrite, "/d/a", "A"}, {Step::kWrite, "/d/b", "B"}}, {}},
    {"RenameQueuedFile", {}, {{Step::kWrite, "/a", "A"}, {Step::kMove, "/a", "/b"}}, {"/a"}},
    {"RenameFolderWithQueuedContent",
     {},
     {{Step::kMkdir, "/d", ""}, {Step::kWrite, "/d/a", "A"}, {Step::kMove, "/d", "/e"}, {Step::kWrite, "/e/b", "B"}},
     {"/d", "/d/a"}},
    {"DeleteQueuedFolderAndFile",
     {},
     {{Step::kWrite, "/a", "A"},
      {Step::kMkdir, "/d", ""},
      {Step::kWrite, "/d/x", "X"},
      {Step::kDelete, "/d", ""},
      {Step::kDelete, "/a", ""},
      {Step::kWrite, "/keep", "K"}},
     {"/a", "/d", "/d/x"}},
    {"OverwriteTwice", {}, {{Step::kWrite, "/a", "1"}, {Step::kWrite, "/a", "22"}}, {}},
    // A later write of a file must not take the place of one that a copy or
    // a move (of the file or of its folder) queued in between still needs.
    {"WriteCopyWrite",
     {},
     {{Step::kWrite, "/a", "1"}, {Step::kCopy, "/a", "/c"}, {Step::kWrite, "/a", "22"}},
     {}},
    {"WriteMoveFolderWriteAgain",
     {},
     {{Step::kMkdir, "/d", ""},
      {Step::kWrite, "/d/a", "1"},
      {Step::kMove, "/d", "/e"},
      {Step::kMkdir, "/d", ""},
      {Step::kWrite, "/d/a", "22"},
      {Step::kWrite, "/other", "O"},
      {Step::kWrite, "/d/a", "333"}},
     {}},
    {"DeleteAndRecreateFolder",
     {{Step::kMkdir, "/d", ""}, {Step::kWrite, "/d/old", "O"}},
     {{Step::kDelete, "/d", ""}, {Step::kMkdir, "/d", ""}, {Step::kWrite, "/d/new", "N"}},
     {"/d/old"}},
    // The copy must keep what the folder held when it was copied.
    {"CopyFolderThenChangeTheSource",
     {},
     {{Step::kMkdir, "/s", ""},
      {Step::kWrite, "/s/a", "A"},
      {Step::kMkdir, "/s/in", ""},
      {Step::kWrite, "/s/in/x", "X"},
      {Step::kCopy, "/s", "/c"},
      {Step::kMkdir, "/c/made", ""},
      {Step::kWrite, "/s/a", "changed"},
      {Step::kWrite, "/s/b", "B"},
      {Step::kDelete, "/s/in/x", ""},
      {Step::kMove, "/s/in", "/s/out"}},
     {"/c/b", "/c/out", "/s/in", "/s/in/x"}},
    {"ChangeFoldersAlreadyOnTheStore",
     {{Step::kMkdir, "/d", ""},
      {Step::kWrite, "/d/a", "A"},
      {Step::kMkdir, "/d/sub", ""},
      {Step::kWrite, "/d/sub/s", "S"},
      {Step::kMkdir, "/old", ""},
      {Step::kWrite, "/old/o", "O"}},
     {{Step::kWrite, "/d/a", "A2"},
      {Step::kCopy, "/d", "/e"},
      {Step::kMove, "/d/sub", "/d/moved"},
      {Step::kWrite, "/d/moved/t", "T"},
      {Step::kMove, "/d/moved/s", "/d/s2"},
      {Step::kDelete, "/old", ""},
      {Step::kCopy, "/e/a", "/e/a2"},
      {Step::kDelete, "/e/sub/s", ""}},
     {"/d/sub", "/d/sub/s", "/d/moved/s", "/old", "/old/o", "/e/moved", "/e/sub/s"}},
};

class OrvaneAsyncScenarioTest : public AsyncFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  void RunScenario(const Scenario& scenario);
};

TEST_P(OrvaneAsyncScenarioTest, ViewsWhileOfflineAndTheStoreAfterTheDrainMatchTheModel) {
  try {
    RunScenario(GetParam());
  } catch (OVException& e) {
    FAIL() << static_cast<const char*>(e.GetChainText());
  }
}

void OrvaneAsyncScenarioTest::RunScenario(const Scenario& scenario) {
  Model model;
  for (const Step& step : scenario.before) {
    ApplyToDisk(*disk, step);
    ApplyToModel(model, step);
  }
  // Listings the views need offline are in the directory cache.
  for (const auto& [path, value] : model)
    if (value == kDirectory) ViewNames(*disk, path.c_str());
  ViewNames(*disk, "");
  GoOffline();
  for (const Step& step : scenario.offline) {
    ApplyToDisk(*queue, step);
    ApplyToModel(model, step);
  }
  ExpectViewMatches(*queue, model, "queued");
  for (const std::string& path : scenario.gone) {
    std::unique_ptr<DirectoryEntry> entry(queue->GetDirectoryEntry(path.c_str()));
    EXPECT_EQ(entry, nullptr) << path;
  }
  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  ExpectViewMatches(*disk, model, "carried out");
  for (const std::string& path : scenario.gone) {
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path.c_str()));
    EXPECT_EQ(entry, nullptr) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Queue, OrvaneAsyncScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

TEST_F(OrvaneAsyncTest, ADeletedQueuedFolderHasNoListingAndAFolderCannotGoIntoItself) {
  GoOffline();
  queue->CreateDirectoryW("/d", 0);
  bool found = true;
  EXPECT_TRUE(ViewNames(*queue, "/d", &found).empty());
  EXPECT_TRUE(found);
  queue->Delete("/d", 0, nullptr);
  EXPECT_TRUE(ViewNames(*queue, "/d", &found).empty());
  EXPECT_FALSE(found);
  queue->CreateDirectoryW("/e", 0);
  try {
    queue->CopyMovePath("/e", "/e/inner", true, true, false, 0);
    FAIL() << "a folder moved into itself was queued";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xInvalidPath);
  }
  try {
    WriteText(*queue, "/x", "");
    queue->CopyMovePath("/x", "/e", false, false, false, 0);
    FAIL() << "an existing destination was overwritten";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xFileExists);
  }
  EXPECT_EQ(StoredRows(), 4);
}

}  // namespace
}  // namespace disktest

namespace disktest {
namespace {

TEST_F(OrvaneAsyncTest, TheOlderClientsQueueJournalIsImportedOnceWithItsWrites) {
  try {
    ImportJournal();
  } catch (OVException& e) {
    FAIL() << static_cast<const char*>(e.GetChainText());
  }
}

void OrvaneAsyncTest::ImportJournal() {
  ViewNames(*disk, "");  // the root listing is cached for the offline views
  CloseDisk();
  const std::string folder(static_cast<const char*>(config.GetCachePath()));
  const std::string journal = folder + OrvaneAsync::kLegacyQueueFile;
  {
    std::ofstream copy(folder + "2._-tmp.7_-temp.file", std::ios::binary);
    copy << "legacy data";
  }
  {
    std::ofstream out(journal, std::ios::binary);
    out << "-1 6\n"
        << "1 4\n/done\n*\n0\n0\n0\n*\n"                         // finished below
        << "2 1\n/a.txt\n/.tmp/7.temp\n0\n0\n11\nk\001v\001\n"    // its copy exists
        << "3 1\n/missing.txt\n/.tmp/9.temp\n0\n0\n4\n*\n"        // its copy is gone
        << "4 4\n/newdir\n*\n0\n0\n0\n*\n"
        << "1 -1\n"
        << "5 2\n/cut";                                            // cut short: the import ends
  }
  OpenDisk(true);
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(journal); }));
  EXPECT_EQ(StoredRows(), 2);
  EXPECT_EQ(ViewNames(*queue, ""), (std::vector<std::string>{"a.txt", "newdir/"}));
  EXPECT_EQ(ReadText(*queue, "/a.txt"), "legacy data");
  std::unique_ptr<DirectoryEntry> entry(queue->GetDirectoryEntry("/a.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->attributes, static_cast<size_t>(entry->attributes.Len())), std::string("k\0v\0", 4));
  EXPECT_FALSE(std::filesystem::exists(folder + "2._-tmp.7_-temp.file"));

  GoOnline();
  ASSERT_TRUE(WaitUntilDrained());
  EXPECT_EQ(StoredObject("/a.txt"), "legacy data");
  std::unique_ptr<DirectoryEntry> created(disk->GetDirectoryEntry("/newdir"));
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->isDirectory);
}

TEST(LegacyQueueJournalTest, RecordsFinishLinesVersionsAndCutEnds) {
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
    bool complete;
  } cases[] = {
      {"empty", "", 0, true},
      {"version 5 has no attributes line", "0 2\n/a\n*\n0\n0\n0\n", 1, true},
      {"finish line", "0 2\n/a\n*\n0\n0\n0\n3 -1\n", 2, true},
      {"version 6 attributes", "-1 6\n0 8\n/a\n*\n0\n0\n0\nx\n", 1, true},
      {"not two integers", "0 2\n/a\n*\n0\n0\n0\nhello\n", 1, false},
      {"negative size", "0 1\n/a\n/.tmp/1.temp\n0\n0\n-5\n", 0, false},
      {"empty path line", "0 2\n\n*\n0\n0\n0\n", 0, false},
      {"last line without line break", "0 2\n/a\n*\n0\n0\n0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool complete = !c.complete;
    const std::vector<LegacyQueueEntry> entries = ReadLegacyQueueJournal(c.text.data(), c.text.size(), &complete);
    EXPECT_EQ(entries.size(), c.entries);
    EXPECT_EQ(complete, c.complete);
  }
  bool complete = false;
  const std::string text = "-1 6\n0 1\n/f\n/.tmp/12.temp\n0\n0\n3\n*\n";
  const std::vector<LegacyQueueEntry> entries = ReadLegacyQueueJournal(text.data(), text.size(), &complete);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileSize, 3);
  EXPECT_FALSE(entries[0].attrSet);
  unsigned number = 0;
  EXPECT_TRUE(ParseLegacyTempName(entries[0].srcPath, &number));
  EXPECT_EQ(number, 12u);
  for (const char* bad : {"/.tmp/.temp", "/.tmp/-1.temp", "/tmp/1.temp", "/.tmp/1.tempx", "/.tmp/99999999999.temp"})
    EXPECT_FALSE(ParseLegacyTempName(bad, &number)) << bad;
}

}  // namespace
}  // namespace disktest
