/*
 * Runs real threads against the locking wrapper around an in-memory store and checks which writes
 * and deletes of one path wait, which pass, and what stays stored. In the timed tests a hook
 * called during a write or delete stops at a gate, so the test knows that this operation is in
 * progress. It then starts a rival operation, waits for it to register as a waiter or to return,
 * opens the gate and joins the threads. Order is judged from the store's event log, and an empty
 * lock table shows that paths were released. The last two tests use random timing instead and
 * check rules that hold in any order.
 */
#include "net/LockingStorageRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/MemoryStorageRequest.h"

namespace {

using LockingRequest = LockingStorageRequest<MemoryStorageRequest>;

// A point where a thread stops until the test lets it go on.
class Gate {
 public:
  // The arrival is counted and announced before the wait, so the test learns of it while the
  // thread is stopped. The wait gives up the mutex, which lets Open() take it.
  void Arrive() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Arrivals are added up and not taken back when a thread leaves, so n is the total since the
  // gate was made, not the number of threads stopped now.
  void WaitArrivals(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  // Stays true once set, so a thread that arrives after Open() passes without stopping.
  bool open_ = false;
};

// Waits for a state that another thread reaches by itself (a waiter
// registering); fails the test instead of hanging when it never comes.
bool WaitForOtherThread(const std::function<bool()>& condition) {
  // 2000 polls with 5 ms between them give the other thread at least 10 seconds; the check after
  // the loop covers a change during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The store gets a pointer to a body on this stack frame, so the body lives just as long as the
// call. Errors of the write pass through to the caller.
int64 Write(LockingRequest& request, const char* path, const std::string& data) {
  MemoryBody body{data};
  return request.WriteFile(path, static_cast<int64>(data.size()), &MemoryBody::Read, &body, true, nullptr,
                           nullptr);
}

// Follows the linked stack frames of the exception from the first one and wants the full function
// name, template argument included.
bool HasFrame(const OVException& e, const char* function) {
  for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next)
    if (f->function.Equals(function)) return true;
  return false;
}

TEST(LockingStorageRequestTest, WritesOfOnePathRunOneAfterTheOther) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string&, const std::string& body) {
    // Only the first body stops here; if the second stopped too, the event order below would
    // depend on the gate and not on the lock.
    if (body == "first") gate.Arrive();
  };
  std::thread first([&] { Write(request, "a/b.txt", "first"); });
  gate.WaitArrivals(1);
  std::thread second([&] { Write(request, "a/b.txt", "second"); });
  // Without this wait the next check could pass merely because the second thread had not started
  // yet.
  ASSERT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("a/b.txt") == 1; }));
  EXPECT_EQ(-1, request.IndexOf("write-begin a/b.txt second"));
  gate.Open();
  first.join();
  second.join();
  EXPECT_LT(request.IndexOf("write-end a/b.txt first"), request.IndexOf("write-begin a/b.txt second"));
  EXPECT_EQ("second", request.Get("a/b.txt"));
  EXPECT_EQ(0, request.overlaps.load());
  EXPECT_EQ(0, request.GetLockedPathCount());
}

TEST(LockingStorageRequestTest, WritesOfDifferentPathsRunTogether) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string& path, const std::string&) {
    if (path == "x") gate.Arrive();
  };
  std::thread first([&] { Write(request, "x", "1"); });
  gate.WaitArrivals(1);
  // Finishes while the write of "x" is still held; paths match exactly, so
  // "X" is another path too.
  Write(request, "y", "2");
  // Both writes run on the test's own thread while the gate is closed. If either waited for "x",
  // the test would stand still here.
  Write(request, "X", "3");
  EXPECT_TRUE(request.IsPathLocked("x"));
  EXPECT_FALSE(request.IsPathLocked("y"));
  gate.Open();
  first.join();
  EXPECT_EQ("1", request.Get("x"));
  EXPECT_EQ("2", request.Get("y"));
  EXPECT_EQ(0, request.GetLockedPathCount());
}

TEST(LockingStorageRequestTest, DeleteDuringWriteIsSentAtOnceAndAgainAfterIt) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string&, const std::string&) { gate.Arrive(); };
  int64 answer = 0;
  std::thread writer([&] { answer = Write(request, "doc", "data"); });
  gate.WaitArrivals(1);
  // The delete does not wait for the write.
  request.DeleteFileW("doc");
  // The gate is still closed, so a count of one proves that the delete reached the store during
  // the write.
  EXPECT_EQ(1, request.deleteCount.load());
  gate.Open();
  writer.join();
  // The write's answer comes back, and the object it stored is gone.
  EXPECT_EQ(1000001, answer);
  EXPECT_EQ(2, request.deleteCount.load());
  EXPECT_FALSE(request.Has("doc"));
  EXPECT_LT(request.IndexOf("write-end doc data"), request.Events().size() - 1);
  // The repeated delete must be the last event; if the write ended last, its object would remain.
  EXPECT_EQ("delete-end doc", request.Events().back());
  EXPECT_EQ(0, request.GetLockedPathCount());
}

TEST(LockingStorageRequestTest, DeleteDuringFailedWriteIsNotRepeatedAndFreesThePath) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string&, const std::string& body) {
    if (body == "doomed") {
      gate.Arrive();
      // The throw comes after the gate, so the delete below is sent while the write still holds
      // the path, and the write fails afterwards.
      OV_THROW(xSendDisconnected, "HTTP send disconnected");
    }
  };
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    // The exception has to be caught inside the thread, since one that leaves a thread function
    // ends the program. The result goes out through the atomic flag.
    try {
      Write(request, "doc", "doomed");
    } catch (const OVException& e) {
      failed = e.GetCode() == xSendDisconnected &&
               HasFrame(e, "LockingStorageRequest<class MemoryStorageRequest>::WriteFile");
    }
  });
  gate.WaitArrivals(1);
  request.DeleteFileW("doc");
  gate.Open();
  writer.join();
  EXPECT_TRUE(failed.load());
  // The delete is repeated after a write that succeeded; a failed write leaves the count at the
  // one delete sent directly.
  EXPECT_EQ(1, request.deleteCount.load());
  EXPECT_EQ(0, request.GetLockedPathCount());
  // The path is free: a new write goes through at once and stays.
  Write(request, "doc", "again");
  EXPECT_EQ("again", request.Get("doc"));
}

// A writer that waited behind a failed write must not have its new object
// deleted by the mark of a delete that was sent before it began.
TEST(LockingStorageRequestTest, WaitingWriterIsNotDeletedForAFailedWritersDelete) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string&, const std::string& body) {
    if (body == "doomed") {
      gate.Arrive();
      OV_THROW(xSocketTimeout, "HTTP connection timed out");
    }
  };
  std::thread doomed([&] {
    try {
      Write(request, "doc", "doomed");
    } catch (const OVException&) {
    }
  });
  gate.WaitArrivals(1);
  std::thread next([&] { Write(request, "doc", "next"); });
  // The second writer must be registered before the delete is sent, so that the delete falls into
  // the time of the failing writer and not into its own.
  ASSERT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("doc") == 1; }));
  request.DeleteFileW("doc");
  gate.Open();
  doomed.join();
  next.join();
  // A count of two would mean that the mark had passed from the failed writer to the next one and
  // removed its object.
  EXPECT_EQ(1, request.deleteCount.load());
  EXPECT_EQ("next", request.Get("doc"));
  EXPECT_EQ(0, request.GetLockedPathCount());
}

TEST(LockingStorageRequestTest, WriteDuringDeleteWaitsForIt) {
  LockingRequest request;
  request.Put("doc", "old");
  Gate gate;
  // Here the delete is the one held at the gate, so the write meets a path that a delete has
  // locked.
  request.onDelete = [&](const std::string&) { gate.Arrive(); };
  std::thread deleter([&] { request.DeleteFileW("doc"); });
  gate.WaitArrivals(1);
  std::thread writer([&] { Write(request, "doc", "new"); });
  ASSERT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("doc") == 1; }));
  EXPECT_EQ(-1, request.IndexOf("write-begin doc new"));
  gate.Open();
  deleter.join();
  writer.join();
  EXPECT_LT(request.IndexOf("delete-end doc"), request.IndexOf("write-begin doc new"));
  EXPECT_EQ("new", request.Get("doc"));
  // The write began after the delete had ended, so nothing asks for a second delete and the new
  // object stays.
  EXPECT_EQ(1, request.deleteCount.load());
}

TEST(LockingStorageRequestTest, TwoWaitersRunInTurnAndTheEntryStaysUntilTheLast) {
  LockingRequest request;
  // One gate for each writer lets the test release the first and still hold whichever waiter comes
  // next.
  Gate first, second, third;
  request.onWriteBody = [&](const std::string&, const std::string& body) {
    if (body == "1") first.Arrive();
    if (body == "2") second.Arrive();
    if (body == "3") third.Arrive();
  };
  std::thread t1([&] { Write(request, "p", "1"); });
  first.WaitArrivals(1);
  std::thread t2([&] { Write(request, "p", "2"); });
  std::thread t3([&] { Write(request, "p", "3"); });
  ASSERT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("p") == 2; }));
  first.Open();
  t1.join();
  // One waiter owns the path now and is held at its gate; the other waits.
  ASSERT_TRUE(WaitForOtherThread([&] {
    return request.IndexOf("write-begin p 2") >= 0 || request.IndexOf("write-begin p 3") >= 0;
  }));
  // The count falls from 2 to 1: the new owner no longer waits, yet the entry must remain for the
  // one that does.
  EXPECT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("p") == 1; }));
  second.Open();
  third.Open();
  t2.join();
  t3.join();
  EXPECT_EQ(0, request.overlaps.load());
  EXPECT_FALSE(request.IsPathLocked("p"));
  EXPECT_EQ(0, request.GetLockedPathCount());
  int end2 = request.IndexOf("write-end p 2");
  int end3 = request.IndexOf("write-end p 3");
  // Which waiter goes first is left open, so the expected content is that of the writer whose end
  // comes later in the log.
  EXPECT_EQ(end2 > end3 ? "2" : "3", request.Get("p"));
}

TEST(LockingStorageRequestTest, FailedDeleteUnlocksAndNamesTheWrapper) {
  LockingRequest request;
  request.onDelete = [](const std::string&) { OV_THROW(xConnectFailed, "HTTP connection failed"); };
  try {
    request.DeleteFileW("doc");
    FAIL() << "the delete's failure must propagate";
  } catch (const OVException& e) {
    EXPECT_EQ(xConnectFailed, e.GetCode());
    EXPECT_TRUE(HasFrame(e, "LockingStorageRequest<class MemoryStorageRequest>::DeleteFileW"));
  }
  EXPECT_EQ(0, request.GetLockedPathCount());
  // The hook is removed so that the store works again; the write below would hang if the failed
  // delete had left its lock behind.
  request.onDelete = nullptr;
  Write(request, "doc", "x");
  EXPECT_EQ("x", request.Get("doc"));
}

TEST(LockingStorageRequestTest, EmptyUploadLocksThroughTheVirtualWrite) {
  LockingRequest request;
  Gate gate;
  request.onWriteBody = [&](const std::string&, const std::string& body) {
    if (body == "big") gate.Arrive();
  };
  std::thread writer([&] { Write(request, "e", "big"); });
  gate.WaitArrivals(1);
  std::thread empty([&] { request.UploadEmptyFile("e", false); });
  // The waiter count shows that the empty upload goes through the wrapper's lock, although the
  // test does not call WriteFile for it.
  ASSERT_TRUE(WaitForOtherThread([&] { return request.GetWaiterCount("e") == 1; }));
  gate.Open();
  writer.join();
  empty.join();
  EXPECT_EQ("", request.Get("e"));
  // An empty body alone would not tell a stored empty object from a missing one.
  EXPECT_TRUE(request.Has("e"));
}

// Random rounds of one write and one delete of the same path racing each
// other: a delete that began while the write held the path (or later) leaves
// the object gone; a delete that had finished before the write began leaves
// the written object. Overlaps in between may end either way.
TEST(LockingStorageRequestTest, RacingWriteAndDeleteEndAsPromised) {
  LockingRequest request;
  // The test draws from this generator before it starts the round's threads, and the hook draws on
  // the writer thread, which is joined before the next round, so it needs no lock.
  std::mt19937 random(12345);
  std::atomic<int> sequence{0};
  // A plain int is enough, because it is set by the writer thread and compared after the join.
  int writeHeld = 0;
  request.onWriteBody = [&](const std::string&, const std::string&) {
    writeHeld = ++sequence;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
  };
  int checkedGone = 0, checkedKept = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string path = "race/" + std::to_string(round % 3);
    request.Put(path, "before");
    int writeStart = 0, deleteStart = 0, deleteEnd = 0;
    writeHeld = 0;
    int writeDelay = static_cast<int>(random() % 200), deleteDelay = static_cast<int>(random() % 400);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(writeDelay));
      writeStart = ++sequence;
      Write(request, path.c_str(), "written");
    });
    std::thread deleter([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(deleteDelay));
      deleteStart = ++sequence;
      request.DeleteFileW(path.c_str());
      deleteEnd = ++sequence;
    });
    writer.join();
    deleter.join();
    // With writeStart 1, writeHeld 2 and deleteStart 3 the object must be gone. With deleteStart
    // 1, deleteEnd 2 and writeStart 3 it must be there. With deleteStart 1, writeStart 2 and
    // deleteEnd 4 neither branch applies.
    if (deleteStart > writeHeld) {
      EXPECT_FALSE(request.Has(path)) << "round " << round;
      ++checkedGone;
    } else if (deleteEnd < writeStart) {
      EXPECT_EQ("written", request.Get(path)) << "round " << round;
      ++checkedKept;
    }
    ASSERT_EQ(0, request.GetLockedPathCount());
  }
  EXPECT_EQ(0, request.overlaps.load());
  // The delays spread the rounds over both orders.
  EXPECT_GT(checkedGone, 0);
  EXPECT_GT(checkedKept, 0);
}

// Many threads writing and deleting a few paths: writes of one path never
// overlap, every stored object is one whole body, and the table empties.
TEST(LockingStorageRequestTest, ManyThreadsOnFewPaths) {
  LockingRequest request;
  // Yielding inside the write gives other threads a chance to run there, which would expose two
  // writes of one path at once.
  request.onWriteBody = [](const std::string&, const std::string&) { std::this_thread::yield(); };
  const char* const kPaths[] = {"p/0", "p/1", "p/2"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by copy, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const char* path = kPaths[random() % 3];
        if (random() % 4 == 0)
          request.DeleteFileW(path);
        else
          Write(request, path, "thread " + std::to_string(t) + " write " + std::to_string(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, request.overlaps.load());
  EXPECT_EQ(0, request.GetLockedPathCount());
  for (const char* path : kPaths) {
    std::string body = request.Get(path);
    // An empty body means that a delete came last; otherwise the text must begin with "thread ",
    // and rfind with position 0 looks at the start alone.
    if (!body.empty()) {
      EXPECT_EQ(0u, body.rfind("thread ", 0)) << body;
    }
  }
}

}  // namespace
