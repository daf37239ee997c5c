// The drive's open files and local copies over a real "Compatible" disk in
// the local object store: what reaches the store (counted in the store's
// own request log), what stays in the copies' folder, and what survives the
// cache itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk/OrvaneNorm.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "drive/ovfs/OVFSCache.h"
#include "drive/ovfs/OVFSFile.h"
#include "drive/ovfs/OVFSUnsentJournal.h"
#include "drive/tests/support/OVFSMountSupport.h"
#include "drive/tests/support/StoredObjectFile.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using compattest::CompatClient;
using compattest::CompatSiteTest;

using ovfstest::StoreRequestLog;

std::string SeededPattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7) % 61);
  return data;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OVFSCacheTest : public CompatSiteTest {
 protected:
  void SetUp() override {
    CompatSiteTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_unique<StoreRequestLog>(site().env());
    OpenDisk();
  }

  void TearDown() override {
    cache_.reset();
    norm_.reset();
    client_.reset();
    CompatSiteTest::TearDown();
  }

  // A fresh client and cache over the same cache base folder: what the next
  // start of the service sees.
  void OpenDisk() {
    cache_.reset();
    norm_.reset();
    client_ = Client();
    norm_ = std::make_unique<OrvaneNorm>(&client_->disk(), OrvaneNorm::kComposed, OrvaneNorm::kComposed);
    cache_ = std::make_unique<OVFSCache>(base_.path().c_str(), norm_.get());
  }

  std::string Folder() const { return base_.path() + "/ovfs"; }

  // Open, read whole, close: what `cat` on the mount does.
  std::string ReadThrough(const std::string& path, int* error = nullptr) {
    OVFSFile* file = cache_->OpenContext(path.c_str(), 0);
    std::string data;
    int rc = cache_->CacheFileIfNeeded(file, false, nullptr);
    if (rc == 0) {
      char buffer[65536];
      for (int64 at = 0;;) {
        uint32 done = 0;
        rc = file->Read(buffer, sizeof(buffer), &done, at);
        if (rc != 0 || done == 0) break;
        data.append(buffer, done);
        at += done;
      }
    }
    if (rc == 0) rc = cache_->FlushFile(file);
    const int released = cache_->ReleaseFile(file);
    if (rc == 0) rc = released;
    if (error != nullptr) *error = rc;
    return data;
  }

  // Create (or truncate), write whole, close; the close's errno.
  int WriteThrough(const std::string& path, const std::string& data) {
    OVFSFile* file = cache_->OpenContext(path.c_str(), 0);
    int rc = cache_->CacheFileIfNeeded(file, true, nullptr);
    uint32 done = 0;
    if (rc == 0) rc = file->Write(data.data(), static_cast<uint32>(data.size()), &done, 0);
    const int flushed = cache_->FlushFile(file);
    const int released = cache_->ReleaseFile(file);
    return rc != 0 ? rc : flushed != 0 ? flushed : released;
  }

  std::string Stored(const std::string& key) {
    bool ok = false;
    std::string data = site().Get(key, &ok);
    return ok ? data : "<missing: " + data + ">";
  }

  int Requests(size_t mark, const std::string& method, const std::string& key) {
    return log_->Count(mark, site().Admin(), site().bucketName(), method, key);
  }

  testenv::TempDir base_;
  std::unique_ptr<StoreRequestLog> log_;
  std::unique_ptr<CompatClient> client_;
  std::unique_ptr<OrvaneNorm> norm_;
  std::unique_ptr<OVFSCache> cache_;
};

// ---- What reaches the store -----------------------------------------------------------

struct RequestCase {
  const char* name;
  // Runs against the fixture with "doc.txt" in the store holding kOriginal;
  // the content the last read gave goes to *seen.
  std::function<void(std::string* seen)> run;
  int gets;
  int puts;
  const char* seenAfter;  // expected *seen
  const char* storedAfter;  // expected content in the store
};

constexpr char kOriginal[] = "first version of the document";

TEST_F(OVFSCacheTest, UploadsAndDownloadsFollowTheRules) {
  const RequestCase kCases[] = {
      {"reading a file twice gives one GET",
       [this](std::string* seen) {
         *seen = ReadThrough("/doc.txt");
         *seen = ReadThrough("/doc.txt");
       },
       1, 0, kOriginal, kOriginal},
      {"two readers at once share one download",
       [this](std::string* seen) {
         std::string a, b;
         std::thread other([&] { a = ReadThrough("/doc.txt"); });
         b = ReadThrough("/doc.txt");
         other.join();
         *seen = a == b ? a : "readers disagree: " + a + " / " + b;
       },
       1, 0, kOriginal, kOriginal},
      {"a file only read is never uploaded",
       [this](std::string* seen) {
         OVFSFile* file = cache_->OpenContext("/doc.txt", 0);
         EXPECT_EQ(cache_->CacheFileIfNeeded(file, false, nullptr), 0);
         EXPECT_EQ(cache_->FlushFile(file), 0);
         EXPECT_EQ(cache_->ReleaseFile(file), 0);
         *seen = ReadThrough("/doc.txt");
       },
       1, 0, kOriginal, kOriginal},
      {"two handles of one file upload at the last close only",
       [this](std::string* seen) {
         OVFSFile* first = cache_->OpenContext("/doc.txt", 0);
         OVFSFile* second = cache_->OpenContext("/doc.txt", 0);
         EXPECT_EQ(first, second);
         EXPECT_EQ(first->GetOpenCount(), 2);
         EXPECT_EQ(cache_->CacheFileIfNeeded(first, true, nullptr), 0);
         uint32 done = 0;
         EXPECT_EQ(first->Write("one ", 4, &done, 0), 0);
         EXPECT_EQ(second->Write("two", 3, &done, 4), 0);
         // The first close: nothing goes to the store yet.
         EXPECT_EQ(cache_->FlushFile(first), 0);
         EXPECT_EQ(cache_->ReleaseFile(first), 0);
         EXPECT_TRUE(second->IsModified());
         EXPECT_EQ(cache_->FlushFile(second), 0);
         EXPECT_EQ(cache_->ReleaseFile(second), 0);
         *seen = ReadThrough("/doc.txt");
       },
       0, 1, "one two", "one two"},
      {"a written file is uploaded once at close and its copy reused",
       [this](std::string* seen) {
         EXPECT_EQ(WriteThrough("/doc.txt", "second version"), 0);
         *seen = ReadThrough("/doc.txt");
       },
       0, 1, "second version", "second version"},
      {"a write into the middle downloads the file first",
       [this](std::string* seen) {
         OVFSFile* file = cache_->OpenContext("/doc.txt", 0);
         EXPECT_EQ(cache_->CacheFileIfNeeded(file, false, nullptr), 0);
         uint32 done = 0;
         EXPECT_EQ(file->Write("FIRST", 5, &done, 0), 0);
         EXPECT_EQ(cache_->FlushFile(file), 0);
         EXPECT_EQ(cache_->ReleaseFile(file), 0);
         *seen = ReadThrough("/doc.txt");
       },
       1, 1, "FIRST version of the document", "FIRST version of the document"},
  };
  for (const RequestCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(site().Put("doc.txt", kOriginal), "");
    OpenDisk();
    const size_t mark = log_->Mark(site().Admin());
    std::string seen;
    c.run(&seen);
    EXPECT_EQ(seen, c.seenAfter);
    EXPECT_EQ(Requests(mark, "GET", "doc.txt"), c.gets);
    EXPECT_EQ(Requests(mark, "PUT", "doc.txt"), c.puts);
    EXPECT_EQ(Stored("doc.txt"), c.storedAfter);
  }
}

TEST_F(OVFSCacheTest, ObjectReplacedByAnotherToolIsDownloadedAgain) {
  ASSERT_EQ(site().Put("doc.txt", kOriginal), "");
  OpenDisk();
  const size_t mark = log_->Mark(site().Admin());
  EXPECT_EQ(ReadThrough("/doc.txt"), kOriginal);
  ASSERT_EQ(site().Put("doc.txt", "replaced by s3cmd"), "");
  // What a change note does: the disk forgets its listing.
  client_->disk().ClearDirectoryCache();
  bool downloaded = false;
  OVFSFile* file = cache_->OpenContext("/doc.txt", 0);
  EXPECT_EQ(cache_->CacheFileIfNeeded(file, false, &downloaded), 0);
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(cache_->ReleaseFile(file), 0);
  EXPECT_EQ(ReadThrough("/doc.txt"), "replaced by s3cmd");
  EXPECT_EQ(Requests(mark, "GET", "doc.txt"), 2);
}

TEST_F(OVFSCacheTest, MissingRemoteFileFailsWithENOENTAndLeavesNoCopy) {
  int error = 0;
  EXPECT_EQ(ReadThrough("/nothing-here.txt", &error), "");
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
}

TEST_F(OVFSCacheTest, ObjectDamagedAtRestOnTheStoreIsRefusedAndDownloadedAgainOnceRepaired) {
  // Larger than one read of the test, so that the first reads are answered
  // before the download has its last byte; the bucket's name makes the
  // content this test's own in the store's files.
  const std::string data = site().bucketName() + SeededPattern(300000, 'r');
  struct Case {
    const char* name;
    // What a program does with the file; the errno it gets.
    std::function<int()> run;
  };
  const Case kCases[] = {
      {"a program reads the file to its end",
       [this] {
         int error = 0;
         ReadThrough("/rot.bin", &error);
         return error;
       }},
      {"a program reads the end, then the start again",
       [this] {
         OVFSFile* file = cache_->OpenContext("/rot.bin", 0);
         EXPECT_EQ(cache_->CacheFileIfNeeded(file, false, nullptr), 0);
         char buffer[100];
         uint32 done = 0;
         const int atEnd = file->Read(buffer, sizeof(buffer), &done, 300000);
         // The damage is known: the open file does not fetch it again.
         const size_t mark = log_->Mark(site().Admin());
         int again = cache_->CacheFileIfNeeded(file, false, nullptr);
         if (again == 0) again = file->Read(buffer, sizeof(buffer), &done, 0);
         EXPECT_EQ(again, EIO);
         EXPECT_EQ(Requests(mark, "GET", "rot.bin"), 0);
         cache_->ReleaseFile(file);
         return atEnd;
       }},
      {"a program writes into the file's middle",
       [this] {
         OVFSFile* file = cache_->OpenContext("/rot.bin", 0);
         int rc = cache_->CacheFileIfNeeded(file, false, nullptr);
         uint32 done = 0;
         if (rc == 0) rc = file->Write("EDIT", 4, &done, 1000);
         const int flushed = cache_->FlushFile(file);
         const int released = cache_->ReleaseFile(file);
         return rc != 0 ? rc : flushed != 0 ? flushed : released;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(site().Put("rot.bin", data), "");
    ovfstest::StoredObjectFile stored(site().env(), data, site().SwiftPath("rot.bin"));
    ASSERT_EQ(stored.Why(), "");
    ASSERT_TRUE(stored.Damage(data.size() - 1000));
    OpenDisk();
    const size_t mark = log_->Mark(site().Admin());
    EXPECT_EQ(c.run(), EIO);
    // Nothing of the damaged object stays in the copies, and nothing of it
    // went back to the store.
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
    EXPECT_EQ(cache_->GetCachedCount(), 0);
    EXPECT_EQ(Requests(mark, "PUT", "rot.bin"), 0);

    // Once the store has its bytes again, the same cache downloads the file
    // afresh and keeps it.
    ASSERT_TRUE(stored.Restore());
    int error = -1;
    EXPECT_EQ(ReadThrough("/rot.bin", &error), data);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(cache_->GetCachedCount(), 1);
  }
}

// A file of a few MiB comes from the store in about one round trip: a read
// gets no byte of it before the whole object has matched the store's
// digest. Damaged anywhere, the first read fails with EIO and nothing.
TEST_F(OVFSCacheTest, AFileOfAFewMiBDamagedOnTheStoreGivesNoByteToAnyRead) {
  const std::string data = site().bucketName() + SeededPattern(300000, 'f');
  struct Case {
    const char* name;
    size_t damaged;
    int64 readAt;  // where the first read asks
  };
  const Case kCases[] = {
      {"damaged near the start, read from the start", 1000, 0},
      {"damaged near the end, read from the start", data.size() - 1000, 0},
      {"damaged near the start, read after it", 1000, 200000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(site().Put("few.bin", data), "");
    ovfstest::StoredObjectFile stored(site().env(), data, site().SwiftPath("few.bin"));
    ASSERT_EQ(stored.Why(), "");
    ASSERT_TRUE(stored.Damage(c.damaged));
    OpenDisk();
    OVFSFile* file = cache_->OpenContext("/few.bin", 0);
    int rc = cache_->CacheFileIfNeeded(file, false, nullptr);
    std::string buffer(4096, '\0');
    uint32 done = 0;
    if (rc == 0) rc = file->Read(buffer.data(), static_cast<uint32>(buffer.size()), &done, c.readAt);
    cache_->ReleaseFile(file);
    EXPECT_EQ(rc, EIO);
    EXPECT_EQ(done, 0u) << "bytes of the damaged object were read";
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
    ASSERT_TRUE(stored.Restore());
    int error = -1;
    EXPECT_EQ(ReadThrough("/few.bin", &error), data);
    EXPECT_EQ(error, 0);
  }
}

// ---- Reads while the download runs ----------------------------------------------------

// The disk of the drive with a gate in its reads: a read hands on the first
// bytes of the file and holds the rest until the test opens the gate, so
// that what the cache does meanwhile is seen without any timing.
class GatedDisk : public OrvaneNorm {
 public:
  explicit GatedDisk(OrvaneAPI* disk) : OrvaneNorm(disk, kComposed, kComposed) {}

  void HoldAfter(int64 bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    holdAt_ = bytes;
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the reads handed on at least bytes; false when that did not
  // happen within a minute (a hung read, not a slow one).
  bool WaitDelivered(int64 bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return delivered_ >= bytes; });
  }
  // From now on every read breaks off, as a lost connection does.
  void Break() {
    std::lock_guard<std::mutex> hold(lock_);
    broken_ = true;
    changed_.notify_all();
  }
  int Reads() {
    std::lock_guard<std::mutex> hold(lock_);
    return reads_;
  }

  void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive, bool noCache,
                int logID) override {
    Relay relay{this, onData, context};
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++reads_;
      delivered_ = 0;
    }
    OrvaneNorm::ReadFile(path, &Relay::Forward, &relay, notActive, noCache, logID);
  }

 private:
  struct Relay {
    GatedDisk* gate;
    OrvaneReadCallback onData;
    void* context;

    static void Forward(const char* data, int length, const NetworkReadContext* info, void* self) {
      Relay* relay = static_cast<Relay*>(self);
      GatedDisk* gate = relay->gate;
      int at = 0;
      while (at < length) {
        int piece = length - at;
        {
          std::unique_lock<std::mutex> hold(gate->lock_);
          gate->changed_.wait(hold,
                              [&] { return gate->broken_ || gate->open_ || gate->delivered_ < gate->holdAt_; });
          if (gate->broken_) OV_THROW(xClientDisconnected, "The test broke the read off");
          if (!gate->open_) piece = static_cast<int>(std::min<int64>(piece, gate->holdAt_ - gate->delivered_));
        }
        relay->onData(data + at, piece, info, relay->context);
        at += piece;
        std::lock_guard<std::mutex> hold(gate->lock_);
        gate->delivered_ += piece;
        gate->changed_.notify_all();
      }
    }
  };

  std::mutex lock_;
  std::condition_variable changed_;
  int64 holdAt_ = INT64_MAX;
  bool open_ = true;
  bool broken_ = false;
  int64 delivered_ = 0;
  int reads_ = 0;
};

class OVFSStreamingTest : public OVFSCacheTest {
 protected:
  static constexpr size_t kSize = 1 << 20;
  static constexpr int64 kHeld = 256 * 1024;

  void SetUp() override {
    OVFSCacheTest::SetUp();
    if (HasFatalFailure()) return;
    data_ = SeededPattern(kSize, 'A');
    ASSERT_EQ(site().Put("big.bin", data_), "");
    OpenGatedDisk();
  }

  void OpenGatedDisk() {
    cache_.reset();
    norm_.reset();
    client_ = Client();
    auto gated = std::make_unique<GatedDisk>(&client_->disk());
    gate_ = gated.get();
    norm_ = std::move(gated);
    cache_ = std::make_unique<OVFSCache>(base_.path().c_str(), norm_.get());
  }

  std::string ReadAt(OVFSFile* file, int64 at, uint32 count, int* error) {
    std::string out(count, '\0');
    uint32 done = 0;
    *error = file->Read(out.data(), count, &done, at);
    out.resize(done);
    return out;
  }

  std::string data_;
  GatedDisk* gate_ = nullptr;
};

TEST_F(OVFSStreamingTest, ReadsAreAnsweredAsTheirBytesArriveAndShareOneDownload) {
  const size_t mark = log_->Mark(site().Admin());
  gate_->HoldAfter(kHeld);
  OVFSFile* first = cache_->OpenContext("/big.bin", 0);
  bool downloaded = false;
  // Returns with the download under way, the rest of the file held back.
  ASSERT_EQ(cache_->CacheFileIfNeeded(first, false, &downloaded), 0);
  EXPECT_TRUE(downloaded);
  ASSERT_TRUE(gate_->WaitDelivered(kHeld));

  int error = -1;
  EXPECT_EQ(ReadAt(first, 0, 4096, &error), data_.substr(0, 4096));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadAt(first, kHeld - 1000, 1000, &error), data_.substr(kHeld - 1000, 1000));
  EXPECT_EQ(error, 0);
  // The file's size is the remote one while the copy is still shorter.
  EXPECT_EQ(first->GetLocalSize(), static_cast<int64>(kSize));

  // A second handle of the file reads its end and writes its start: both
  // wait for the download that is running, which neither starts again nor
  // overwrites the write with what it fetches later.
  OVFSFile* second = cache_->OpenContext("/big.bin", 0);
  ASSERT_EQ(second, first);
  ASSERT_EQ(cache_->CacheFileIfNeeded(second, false, &downloaded), 0);
  EXPECT_FALSE(downloaded);
  std::string tail;
  int tailError = -1;
  std::thread reader([&] { tail = ReadAt(second, kSize - 5000, 8192, &tailError); });
  int writeError = -1;
  std::thread writer([&] {
    uint32 done = 0;
    writeError = second->Write("NEW", 3, &done, kHeld + 10);
  });
  gate_->Open();
  reader.join();
  writer.join();
  EXPECT_EQ(tailError, 0);
  EXPECT_EQ(tail, data_.substr(kSize - 5000));
  EXPECT_EQ(writeError, 0);
  std::string expected = data_;
  expected.replace(kHeld + 10, 3, "NEW");
  EXPECT_EQ(ReadAt(first, kHeld, 16, &error), expected.substr(kHeld, 16));
  EXPECT_EQ(gate_->Reads(), 1);

  EXPECT_EQ(cache_->FlushFile(first), 0);
  EXPECT_EQ(cache_->ReleaseFile(first), 0);
  EXPECT_EQ(cache_->FlushFile(second), 0);
  EXPECT_EQ(cache_->ReleaseFile(second), 0);
  EXPECT_EQ(Requests(mark, "GET", "big.bin"), 1);
  EXPECT_EQ(Stored("big.bin"), expected);
  // The copy is complete and current: the next open reads it, no GET.
  const size_t later = log_->Mark(site().Admin());
  EXPECT_EQ(ReadThrough("/big.bin"), expected);
  EXPECT_EQ(Requests(later, "GET", "big.bin"), 0);
}

TEST_F(OVFSStreamingTest, CopyOfADownloadCutShortByAStopIsNotUsedAfterTheRestart) {
  gate_->HoldAfter(kHeld);
  OVFSFile* file = cache_->OpenContext("/big.bin", 0);
  ASSERT_EQ(cache_->CacheFileIfNeeded(file, false, nullptr), 0);
  ASSERT_TRUE(gate_->WaitDelivered(kHeld));
  const std::vector<std::string> partial = FolderNames(Folder());
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(fs::file_size(Folder() + "/" + partial[0]), static_cast<uintmax_t>(kHeld));

  // The service is killed here: its download never finishes. The next
  // start over the same folder finds the half copy and does not use it.
  std::unique_ptr<CompatClient> oldClient = std::move(client_);
  std::unique_ptr<OrvaneNorm> oldNorm = std::move(norm_);
  std::unique_ptr<OVFSCache> oldCache = std::move(cache_);
  OpenDisk();
  EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
  const size_t mark = log_->Mark(site().Admin());
  EXPECT_EQ(ReadThrough("/big.bin"), data_);
  EXPECT_EQ(Requests(mark, "GET", "big.bin"), 1);

  // The killed run's threads are let go only to end this test.
  gate_->Open();
  EXPECT_EQ(oldCache->ReleaseFile(file), 0);
  oldCache.reset();
  oldNorm.reset();
  oldClient.reset();
}

TEST_F(OVFSStreamingTest, DownloadBrokenHalfWayFailsTheReadsItOwesAndKeepsNoCopy) {
  // The connection breaks after the first bytes, on both attempts: a read
  // waiting for later bytes fails, and so does one that closes the file
  // while the download still runs; no half copy is kept either way.
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "closed while downloading" : "read waiting for the missing bytes");
    OpenGatedDisk();
    gate_->HoldAfter(kHeld);
    OVFSFile* file = cache_->OpenContext("/big.bin", 0);
    ASSERT_EQ(cache_->CacheFileIfNeeded(file, false, nullptr), 0);
    ASSERT_TRUE(gate_->WaitDelivered(kHeld));
    int error = -1;
    EXPECT_EQ(ReadAt(file, 0, 10, &error), data_.substr(0, 10));
    EXPECT_EQ(error, 0);
    if (closeFirst) {
      std::thread closer([&] { EXPECT_EQ(cache_->ReleaseFile(file), 0); });
      gate_->Break();
      closer.join();
    } else {
      std::string tail;
      std::thread reader([&] { tail = ReadAt(file, kSize - 100, 100, &error); });
      gate_->Break();
      reader.join();
      EXPECT_EQ(error, EIO);
      EXPECT_EQ(tail, "");
      EXPECT_FALSE(file->HasLocalCopy());
      EXPECT_EQ(cache_->ReleaseFile(file), 0);
    }
    EXPECT_EQ(cache_->GetCachedCount(), 0);
    EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
  }
}

// ---- Byte limit ------------------------------------------------------------------------

TEST(OVFSCacheLimits, SettingBecomesHalfInBytesWithoutOverflow) {
  struct Case {
    int megabytes;
    int64 bytes;
  };
  const Case kCases[] = {
      {1000, 524288000},   {2047, 1073217536},  {2048, 1073741824}, {4095, 1073741824},
      {4096, 1073741824},  {5000, 1073741824},  {6144, 1073741824}, {2147483647, 1073741824},
      {0, 0},              {-1, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(OVFSCache::SizeLimitForSetting(c.megabytes), c.bytes) << c.megabytes << " MB";
  }
}

TEST_F(OVFSCacheTest, ClosedCopiesStayWithinTheLimit) {
  constexpr int kFiles = 6;
  constexpr size_t kSize = 40000;
  struct Case {
    const char* name;
    int64 limit;
    int kept;  // closed copies left after every file was read once
  };
  // The copy just closed always stays, so a limit below two files keeps
  // one; 5000 MB and 4096 MB (whose half overflowed 32 bits) keep all.
  const Case kCases[] = {
      {"limit of one and a half files", kSize * 3 / 2, 1},
      {"limit of three files", kSize * 3, 3},
      {"maxCacheSize 4096 MB", OVFSCache::SizeLimitForSetting(4096), kFiles},
      {"maxCacheSize 5000 MB", OVFSCache::SizeLimitForSetting(5000), kFiles},
  };
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(site().Put("f" + std::to_string(i), SeededPattern(kSize, 'a' + i)), "");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenDisk();
    cache_->SetSizeLimit(c.limit);
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(ReadThrough("/f" + std::to_string(i)), SeededPattern(kSize, 'a' + i));
      EXPECT_LE(cache_->GetByteTotal(), std::max<int64>(c.limit, static_cast<int64>(kSize)));
    }
    EXPECT_EQ(cache_->GetCachedCount(), c.kept);
    // The folder holds what the cache counts.
    int64 onDisk = 0;
    for (const std::string& name : FolderNames(Folder())) onDisk += static_cast<int64>(fs::file_size(Folder() + "/" + name));
    EXPECT_EQ(onDisk, cache_->GetByteTotal());
    EXPECT_EQ(cache_->GetByteTotal(), static_cast<int64>(kSize) * c.kept);
    int refetched = 0;
    for (int i = 0; i < kFiles; ++i) {
      const size_t mark = log_->Mark(site().Admin());
      EXPECT_EQ(ReadThrough("/f" + std::to_string(i)), SeededPattern(kSize, 'a' + i));
      refetched += Requests(mark, "GET", "f" + std::to_string(i));
    }
    if (c.kept == kFiles) {
      EXPECT_EQ(refetched, 0);
    } else {
      EXPECT_GE(refetched, kFiles - c.kept);
    }
  }
}

TEST_F(OVFSCacheTest, ReadersOnManyThreadsSeeWholeFilesWhileCopiesComeAndGo) {
  constexpr int kFiles = 4;
  constexpr size_t kSize = 30000;
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(site().Put("m" + std::to_string(i), SeededPattern(kSize, 'k' + i)), "");
  OpenDisk();
  // Room for one and a half copies: every close evicts another thread's.
  cache_->SetSizeLimit(kSize * 3 / 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const int i = (t + round) % kFiles;
        int error = 0;
        if (ReadThrough("/m" + std::to_string(i), &error) != SeededPattern(kSize, 'k' + i) || error != 0) ++wrong;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache_->GetByteTotal(), static_cast<int64>(kSize) * 3 / 2);
  int64 onDisk = 0;
  for (const std::string& name : FolderNames(Folder())) onDisk += static_cast<int64>(fs::file_size(Folder() + "/" + name));
  EXPECT_EQ(onDisk, cache_->GetByteTotal());
}

// ---- No user data is lost ------------------------------------------------------------

TEST_F(OVFSCacheTest, CopyOpenWhenTheServiceStopsIsUploadedAtTheNextStart) {
  {
    OVFSFile* file = cache_->OpenContext("/report.txt", 0);
    ASSERT_EQ(cache_->CacheFileIfNeeded(file, true, nullptr), 0);
    uint32 done = 0;
    ASSERT_EQ(file->Write("unsaved work", 12, &done, 0), 0);
    // The service goes away with the file open: no flush, no release.
    cache_.reset();
  }
  bool ok = false;
  site().Get("report.txt", &ok);
  EXPECT_FALSE(ok);
  // The copy and the journal naming it are still there.
  const std::vector<std::string> names = FolderNames(Folder());
  ASSERT_EQ(names.size(), 2u);
  const std::string journal = testenv::ReadWholeFile(Folder() + "/unsent");
  bool understood = false;
  const std::vector<OVFSUnsentEntry> entries = OVFSUnsentJournal::Parse(journal, &understood);
  EXPECT_TRUE(understood);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].remotePath, "/report.txt");
  EXPECT_EQ(testenv::ReadWholeFile(Folder() + "/" + entries[0].localName), "unsaved work");

  OpenDisk();
  EXPECT_EQ(cache_->UploadUnsentCopies(), 0);
  EXPECT_EQ(Stored("report.txt"), "unsaved work");
  EXPECT_EQ(cache_->GetUnsentCount(), 0);
  // Now an ordinary closed copy: reused without a download.
  const size_t mark = log_->Mark(site().Admin());
  EXPECT_EQ(ReadThrough("/report.txt"), "unsaved work");
  EXPECT_EQ(Requests(mark, "GET", "report.txt"), 0);
}

TEST_F(OVFSCacheTest, UploadTheStoreRefusesFailsTheCloseAndKeepsTheCopy) {
  ASSERT_EQ(site().Put("keep.txt", "old"), "");
  OpenDisk();
  // The store refuses every upload while the bucket is gone.
  ASSERT_TRUE(site().Admin().DeleteBucketAndContents(site().bucketName().c_str()));
  OVFSFile* file = cache_->OpenContext("/keep.txt", 0);
  ASSERT_EQ(cache_->CacheFileIfNeeded(file, true, nullptr), 0);
  uint32 done = 0;
  ASSERT_EQ(file->Write("precious", 8, &done, 0), 0);
  EXPECT_EQ(cache_->FlushFile(file), EIO);
  EXPECT_EQ(cache_->ReleaseFile(file), EIO);
  EXPECT_EQ(cache_->GetUnsentCount(), 1);
  // Neither the limit, nor a clear, nor a failed retry drops it.
  cache_->SetSizeLimit(0);
  cache_->Clear();
  EXPECT_EQ(cache_->UploadUnsentCopies(), 1);
  EXPECT_EQ(cache_->GetCachedCount(), 1);
  // A new open sees what was written, not what the disk last had.
  EXPECT_EQ(ReadThrough("/keep.txt"), "precious");
  EXPECT_EQ(cache_->GetUnsentCount(), 1);
  cache_.reset();

  site().Admin().CreateAndSetBucket(site().bucketName().c_str(), nullptr);
  // The retry thread's first pass may be the one that sends it.
  OpenDisk();
  EXPECT_EQ(cache_->UploadUnsentCopies(), 0);
  EXPECT_EQ(Stored("keep.txt"), "precious");
  cache_.reset();
  // Nothing unsent is left: the folder goes with the cache.
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(OVFSCacheTest, StartAndStopDeleteOnlyUnmodifiedCopies) {
  ASSERT_EQ(site().Put("a.txt", "aaa"), "");
  ASSERT_EQ(site().Put("b.txt", "bbb"), "");
  OpenDisk();
  EXPECT_EQ(ReadThrough("/a.txt"), "aaa");
  OVFSFile* open = cache_->OpenContext("/b.txt", 0);
  ASSERT_EQ(cache_->CacheFileIfNeeded(open, false, nullptr), 0);
  EXPECT_EQ(FolderNames(Folder()).size(), 2u);
  cache_.reset();
  EXPECT_FALSE(fs::exists(Folder()));

  // Copies an earlier run left without a journal entry are of no use.
  ASSERT_TRUE(fs::create_directories(Folder()));
  testenv::WriteWholeFile(Folder() + "/0123456789abcdef-1700000000.tmp", "left over");
  testenv::WriteWholeFile(Folder() + "/notes-of-the-user.txt", "not ours");
  OpenDisk();
  EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{"notes-of-the-user.txt"});
}

TEST_F(OVFSCacheTest, DeletedFileIsNotBroughtBackByTheRetry) {
  ASSERT_TRUE(site().Admin().DeleteBucketAndContents(site().bucketName().c_str()));
  EXPECT_EQ(WriteThrough("/gone.txt", "never mind"), EIO);
  EXPECT_EQ(cache_->GetUnsentCount(), 1);
  site().Admin().CreateAndSetBucket(site().bucketName().c_str(), nullptr);
  // The user deleted it on the mount.
  cache_->ForgetPath("/gone.txt");
  EXPECT_EQ(cache_->GetUnsentCount(), 0);
  EXPECT_EQ(cache_->UploadUnsentCopies(), 0);
  bool ok = true;
  site().Get("gone.txt", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(FolderNames(Folder()), std::vector<std::string>{});
}

// ---- Renames ---------------------------------------------------------------------------

TEST_F(OVFSCacheTest, RenamedFilesKeepTheirCopiesUnderTheNewPath) {
  ASSERT_EQ(site().Put("cached.txt", "cached data"), "");
  OpenDisk();
  (*client_)->CreateDirectoryW("/dir", 0);
  EXPECT_EQ(ReadThrough("/cached.txt"), "cached data");
  OVFSFile* open = cache_->OpenContext("/dir/open.txt", 0);
  ASSERT_EQ(cache_->CacheFileIfNeeded(open, true, nullptr), 0);
  uint32 done = 0;
  ASSERT_EQ(open->Write("written while moved", 19, &done, 0), 0);

  norm_->CopyMovePath("/cached.txt", "/moved.txt", true, true, false, 0);
  cache_->RenameFile("/cached.txt", "/moved.txt");
  cache_->RenameFile("/dir", "/folder");
  EXPECT_FALSE(cache_->IsOpen("/dir/open.txt"));
  EXPECT_TRUE(cache_->IsOpen("/folder/open.txt"));
  (*client_)->CreateDirectoryW("/folder", 0);
  EXPECT_EQ(cache_->FlushFile(open), 0);
  EXPECT_EQ(cache_->ReleaseFile(open), 0);
  EXPECT_EQ(Stored("folder/open.txt"), "written while moved");
  bool ok = true;
  site().Get("dir/open.txt", &ok);
  EXPECT_FALSE(ok);

  const size_t mark = log_->Mark(site().Admin());
  EXPECT_EQ(ReadThrough("/moved.txt"), "cached data");
  EXPECT_EQ(Requests(mark, "GET", "moved.txt"), 0);
}

// ---- The journal's file format ---------------------------------------------------------

TEST(OVFSUnsentJournalFormat, ReadsWhatItWritesAndSkipsWhatIsNotAnEntry) {
  const std::string attributes("mtime\0" "1700000000\0", 17);
  const std::vector<OVFSUnsentEntry> entries = {
      {"0123456789abcdef-1700000000.tmp", "/docs/a b\xc3\xa9.txt", attributes},
      {"fedcba9876543210-1.tmp", "/x", ""},
  };
  bool understood = false;
  EXPECT_EQ(OVFSUnsentJournal::Parse(OVFSUnsentJournal::Format(entries), &understood), entries);
  EXPECT_TRUE(understood);

  struct Case {
    const char* name;
    std::string text;
    size_t entries;
    bool understood;
  };
  const std::string good = "0123456789abcdef-1.tmp\t2f61\t\n";
  const Case kCases[] = {
      {"empty", "", 0, false},
      {"another version", "ovfs-unsent 2\n" + good, 0, false},
      {"one entry", "ovfs-unsent 1\n" + good, 1, true},
      {"no final newline", "ovfs-unsent 1\n" + good.substr(0, good.size() - 1), 1, true},
      {"name with a path", "ovfs-unsent 1\n../../etc/passwd\t2f61\t\n", 0, true},
      {"name of another form", "ovfs-unsent 1\n0123456789abcdeg-1.tmp\t2f61\t\n", 0, true},
      {"odd hex", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t2f6\t\n", 0, true},
      {"upper-case hex", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t2F61\t\n", 0, true},
      {"relative remote path", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t61\t\n", 0, true},
      {"NUL in the remote path", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t2f0061\t\n", 0, true},
      {"missing field", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t2f61\n", 0, true},
      {"extra field", "ovfs-unsent 1\n0123456789abcdef-1.tmp\t2f61\t\t\n", 0, true},
      {"bad line between good ones", "ovfs-unsent 1\n" + good + "garbage\n" + good, 2, true},
  };
  for (const Case& c : kCases) {
    bool u = !c.understood;
    EXPECT_EQ(OVFSUnsentJournal::Parse(c.text, &u).size(), c.entries) << c.name;
    EXPECT_EQ(u, c.understood) << c.name;
  }
}

}  // namespace
