// Storage requests against the local object store under the conditions the
// manager puts them in: its bandwidth limiter pair on the HTTP client, and
// the per-path locking wrapper shared by several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigRecords.h"
#include "foundation/errors/OVException.h"
#include "net/BandwidthLimiter.h"
#include "net/LockingStorageRequest.h"
#include "net/S3Request.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/TestData.h"

using s3test::GetString;
using s3test::PutString;

namespace {

using testdata::PatternBytes;

// A fresh bucket for the test, emptied and deleted afterwards.
class StoreBucket {
 public:
  explicit StoreBucket(const objectstore::ObjectStoreEnv& env) : env_(env), name_(objectstore::UniqueBucketName()) {
    S3Request creator;
    s3test::Configure(creator, env_);
    creator.CreateAndSetBucket(name_.c_str(), nullptr);
  }
  ~StoreBucket() {
    S3Request cleaner;
    s3test::Configure(cleaner, env_);
    try {
      cleaner.DeleteBucketAndContents(name_.c_str());
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }
  const char* name() const { return name_.c_str(); }

 private:
  const objectstore::ObjectStoreEnv& env_;
  std::string name_;
};

// ---- The upload limiter -----------------------------------------------------------------

TEST(StorageBandwidthLimit, UploadHoldsTheConfiguredRate) {
  REQUIRE_OBJECT_STORE(env);
  StoreBucket bucket(env);

  // The manager's pair: upload first, download second, configured from the
  // rate-limit records in kilobits per second.
  constexpr int32 kKilobitsPerSecond = 2048;  // 256 KiB/s
  constexpr int64 kRate = kKilobitsPerSecond * 1024 / 8;
  constexpr size_t kSize = 1 << 20;
  const std::string data = PatternBytes(kSize, 7);

  S3Request request;
  s3test::Configure(request, env);
  request.SetBucket(bucket.name(), true);
  BandwidthLimiter limiters[2];
  ConfigRateLimit upload("uploadLimit");
  upload.enableLimit.SetValue(true);
  upload.rateLimit.SetValue(kKilobitsPerSecond);
  upload.limitTimeRange.SetValue(false);
  limiters[0].Configure(upload);
  ConfigRateLimit download("downloadLimit");
  download.enableLimit.SetValue(false);
  limiters[1].Configure(download);
  ASSERT_EQ(kRate, limiters[0].GetRate());
  request.SetBandwidthLimiter(limiters);

  // The slot grid started when the pair was made, just now, so the first
  // slot is nearly a whole one.
  const auto started = std::chrono::steady_clock::now();
  PutString(request, "limited", data);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Each 500 ms slot carries at least its share of the rate and, while the
  // 10 s window has room (1 MiB fits), at most 1.37 times it; the bytes of
  // the last slot move at its start. So the upload lasts no longer than the
  // configured rate allows and no shorter than whole burst-sized slots allow.
  const double slotSeconds = BandwidthLimiter::kSlotMs / 1000.0;
  const double burstBytes = std::floor(kRate * slotSeconds * 1.37);
  const double fastest = (std::ceil(kSize / burstBytes) - 1) * slotSeconds;
  const double atRate = static_cast<double>(kSize) / kRate;
  RecordProperty("upload_seconds", std::to_string(seconds));
  EXPECT_GE(seconds, fastest * 0.9) << "the upload outran the limiter";
  EXPECT_LE(seconds, atRate * 1.1) << "the upload was held below the configured rate";
  // Only the body is counted, on the upload limiter alone.
  EXPECT_EQ(static_cast<int32>(kSize), limiters[0].GetWindowTotal());
  EXPECT_EQ(0, limiters[1].GetWindowTotal());

  request.SetBandwidthLimiter(nullptr);
  EXPECT_EQ(data, GetString(request, "limited").data);
}

// ---- Per-path locking -------------------------------------------------------------------

using LockingS3 = LockingStorageRequest<S3Request>;

// Bodies that note which write the store is receiving: writes of one path
// must never overlap, and the last one to send its body is the last write.
struct WriteWitness {
  std::mutex lock;
  int inFlight = 0;
  int maxInFlight = 0;
  int lastStarted = -1;
};

struct WitnessedBody {
  const std::string* data;
  int id;
  WriteWitness* witness;
  size_t position = 0;
  // When set, the body stops after its first bytes until *release is true.
  std::atomic<bool>* release = nullptr;
  std::atomic<bool>* reachedMiddle = nullptr;

  static bool Read(char* buffer, int* outCount, int maxCount, void* readData) {
    WitnessedBody* body = static_cast<WitnessedBody*>(readData);
    if (body->position == 0) {
      std::lock_guard<std::mutex> hold(body->witness->lock);
      ++body->witness->inFlight;
      body->witness->maxInFlight = std::max(body->witness->maxInFlight, body->witness->inFlight);
      body->witness->lastStarted = body->id;
    }
    if (body->release != nullptr && body->position > 0 && !body->release->load()) {
      body->reachedMiddle->store(true);
      for (int i = 0; i < 2000 && !body->release->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    size_t n = std::min(body->data->size() - body->position, static_cast<size_t>(maxCount));
    if (body->release != nullptr && body->position == 0) n = std::min<size_t>(n, 1024);
    memcpy(buffer, body->data->data() + body->position, n);
    body->position += n;
    *outCount = static_cast<int>(n);
    if (body->position == body->data->size() && n > 0) {
      std::lock_guard<std::mutex> hold(body->witness->lock);
      --body->witness->inFlight;
    }
    return true;
  }
};

class LockingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    bucket_ = std::make_unique<StoreBucket>(env);
    s3test::Configure(request_, env);
    request_.SetBucket(bucket_->name(), true);
  }
  void TearDown() override { bucket_.reset(); }

  int64 Write(const std::string& key, const std::string& data, int id, WriteWitness* witness,
              std::atomic<bool>* release = nullptr, std::atomic<bool>* reachedMiddle = nullptr) {
    WitnessedBody body{&data, id, witness};
    body.release = release;
    body.reachedMiddle = reachedMiddle;
    return request_.WriteFile(key.c_str(), static_cast<int64>(data.size()), &WitnessedBody::Read, &body, false,
                              nullptr, nullptr);
  }

  std::unique_ptr<StoreBucket> bucket_;
  LockingS3 request_;
};

TEST_F(LockingStoreTest, ConcurrentWritesOfOnePathRunInTurnAndTheLastOneStays) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::vector<std::string> payloads;
  for (int i = 0; i < kThreads * kRounds; ++i) payloads.push_back(PatternBytes(256 * 1024 + i * 977, 100 + i));
  WriteWitness witness;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int id = t * kRounds + r;
        try {
          Write("shared/key", payloads[id], id, &witness);
        } catch (OVException& e) {
          ++failures;
          ADD_FAILURE() << e.GetChainText();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(0, failures.load());
  EXPECT_EQ(1, witness.maxInFlight) << "two writes of one path overlapped";
  EXPECT_EQ(0, request_.GetLockedPathCount());
  ASSERT_GE(witness.lastStarted, 0);
  const s3test::ReadResult read = GetString(request_, "shared/key");
  EXPECT_TRUE(read.data == payloads[witness.lastStarted]) << "the stored object is not the last write's data";
}

TEST_F(LockingStoreTest, DeleteDuringAWriteLeavesThePathAbsent) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string data = PatternBytes(200 * 1024, 300 + round);
    WriteWitness witness;
    std::atomic<bool> release{false};
    std::atomic<bool> reachedMiddle{false};
    std::thread writer([&] {
      try {
        Write("doomed", data, round, &witness, &release, &reachedMiddle);
      } catch (OVException& e) {
        ADD_FAILURE() << e.GetChainText();
      }
    });
    for (int i = 0; i < 2000 && !reachedMiddle.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reachedMiddle.load());
    ASSERT_TRUE(request_.IsPathLocked("doomed"));
    // Sent at once although the path is being written: it does not wait.
    request_.DeleteFileW("doomed");
    release.store(true);
    writer.join();
    int64 size = 0;
    EXPECT_EQ(-1, request_.GetLastModifiedTime("doomed", &size, nullptr)) << "the delete was not repeated";
    EXPECT_EQ(0, request_.GetLockedPathCount());
  }
}

TEST_F(LockingStoreTest, MixedWritesAndDeletesLeaveOneWholeStateAndNoLocks) {
  constexpr int kWriters = 4;
  constexpr int kDeleters = 2;
  constexpr int kRounds = 5;
  std::vector<std::string> payloads;
  for (int i = 0; i < kWriters * kRounds; ++i) payloads.push_back(PatternBytes(96 * 1024 + i * 131, 500 + i));
  WriteWitness witness;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          Write("mixed", payloads[t * kRounds + r], t * kRounds + r, &witness);
        } catch (OVException& e) {
          ADD_FAILURE() << e.GetChainText();
        }
      }
    });
  }
  for (int t = 0; t < kDeleters; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          request_.DeleteFileW("mixed");
        } catch (OVException& e) {
          ADD_FAILURE() << e.GetChainText();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, witness.maxInFlight) << "two writes of one path overlapped";
  EXPECT_EQ(0, request_.GetLockedPathCount());
  int64 size = 0;
  if (request_.GetLastModifiedTime("mixed", &size, nullptr) != -1) {
    // Whatever survived is one write's bytes in full, never a mixture.
    const std::string stored = GetString(request_, "mixed").data;
    bool whole = false;
    for (const std::string& p : payloads) whole = whole || stored == p;
    EXPECT_TRUE(whole) << "the stored object is no write's data";
  }
  // A final write and delete in order settle the path.
  Write("mixed", payloads[0], 0, &witness);
  EXPECT_EQ(payloads[0], GetString(request_, "mixed").data);
  request_.DeleteFileW("mixed");
  EXPECT_EQ(-1, request_.GetLastModifiedTime("mixed", &size, nullptr));
}

// A store that keeps the newest change of an object (Swift) answers a write
// that a newer delete has overtaken with a 2xx before reading its body. The
// race cannot be forced on the real store, so a scripted server gives that
// answer: it is the end of the write only when a delete did arrive meanwhile;
// without one it stays a cut-off send.
TEST(LockingEarlyAnswerTest, AnEarlyTwoHundredEndsTheWriteOnlyWhenADeleteOvertookIt) {
  struct Case {
    const char* name;
    bool deleteMeanwhile;
  };
  const Case cases[] = {{"delete arrived during the write", true}, {"no delete", false}};
  const std::string data = PatternBytes(1024 * 1024, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> deleteArrived{false};
    std::atomic<bool> putAnswered{false};
    localhttp::Server server(
        [&](int fd, const localhttp::Request& r, localhttp::Server& s) {
          if (r.method != "PUT") {
            deleteArrived = true;
            localhttp::Server::Send(fd, localhttp::Server::Answer(204, "No Content", ""));
            return true;
          }
          for (int i = 0; c.deleteMeanwhile && !deleteArrived && i < 1000; ++i) {
            if (!s.Wait(5)) return false;
          }
          localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "", "Connection: close\r\n"));
          putAnswered = true;
          s.Drain(fd);
          return false;
        },
        /*readBody=*/false);
    LockingS3 request;
    request.SetEndpointHost(server.host().c_str());
    request.SetUseSSL(false);
    request.SetKeys("key", "secret");
    request.SetBucket("bkt", true);

    WriteWitness witness;
    std::atomic<bool> release{false};
    std::atomic<bool> reachedMiddle{false};
    WitnessedBody body{&data, 0, &witness};
    body.release = &release;
    body.reachedMiddle = &reachedMiddle;
    int failureCode = 0;
    int failureStatus = 0;
    int64 written = -2;
    std::thread writer([&] {
      try {
        written = request.WriteFile("obj", static_cast<int64>(data.size()), &WitnessedBody::Read, &body, false,
                                    nullptr, nullptr);
      } catch (OVException& e) {
        failureCode = e.GetCode();
        if (const OVException* cutoff = e.FindCode(xSendCutoff)) failureStatus = cutoff->GetResultCode();
      }
    });
    if (c.deleteMeanwhile) {
      for (int i = 0; i < 1000 && !request.IsPathLocked("obj"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Sent at once, as the path is being written.
      request.DeleteFileW("obj");
    }
    for (int i = 0; i < 1000 && !putAnswered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The rest of the body goes out only after the answer is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    writer.join();

    int deletes = 0;
    for (const localhttp::Request& r : server.requests()) deletes += r.method == "DELETE" ? 1 : 0;
    if (c.deleteMeanwhile) {
      EXPECT_EQ(0, failureCode) << "a write the delete overtook was reported as failed";
      EXPECT_EQ(0, written);
      EXPECT_EQ(2, deletes) << "the overlapping delete was not repeated after the write";
    } else {
      EXPECT_EQ(xSendCutoff, failureCode) << "an answer to half a body was taken for a write";
      EXPECT_EQ(200, failureStatus);
      EXPECT_EQ(0, deletes);
    }
    EXPECT_EQ(0, request.GetLockedPathCount());
  }
}

}  // namespace
