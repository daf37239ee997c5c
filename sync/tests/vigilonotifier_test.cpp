/*
 * Checks that texts queued on the shared client's notifier reach an observer complete and in
 * order. The test queues from its own thread, waits for the notifier to go idle, then compares
 * what the observer recorded under its mutex. Both tests use the one process-wide instance.
 */
#include "sync/VigiloClientSingleton.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class VigiloRecordingObserver : public IVigiloObserver {
 public:
  void OnChannelMessage(const char* message, const char* channel) override {
    std::lock_guard<std::mutex> hold(mutex);
    received.push_back(std::string(channel) + ":" + message);
    // Recorded before the throw, so the failing delivery still counts in the total.
    if (std::string(message) == "throw") OV_THROW(xFailed, "observer failed");
  }
  std::mutex mutex;
  std::vector<std::string> received;
};

TEST(VigiloNotifier, InstanceIsOneObjectBuiltAtStart) {
  EXPECT_EQ(&VigiloClientSingleton::Instance(), &VigiloClientSingleton::Instance());
  EXPECT_TRUE(VigiloClientSingleton::Instance().Notifier().IsRunning());
}

// Messages arrive in the order queued, with their own copies of the texts,
// and an observer that throws does not stop the deliveries behind it.
TEST(VigiloNotifier, DeliversInOrderAndSurvivesAThrowingObserver) {
  VigiloRecordingObserver observer;
  auto& notifier = VigiloClientSingleton::Instance().Notifier();
  {
    std::string message = "first";
    std::string channel = "fchg-0123";
    notifier.QueueNotification(&observer, message.c_str(), channel.c_str());
    message.assign("overwritten");  // the queue keeps its own copy
  }
  notifier.QueueNotification(&observer, "throw", "fchg-0123");
  // Each number's text is a temporary that ends with its statement, so these deliveries rely on
  // the queue's copy too.
  for (int i = 0; i < 50; ++i) notifier.QueueNotification(&observer, std::to_string(i).c_str(), "other");

  ASSERT_TRUE(notifier.WaitForIdle(30));
  // Reached only after a successful wait; on a timeout the assert has already left the test.
  notifier.Unlock();

  std::lock_guard<std::mutex> hold(observer.mutex);
  // 1 first + 1 throw + 50 numbers = 52, so number i sits at index 2 + i, the last at 51.
  ASSERT_EQ(52u, observer.received.size());
  EXPECT_EQ("fchg-0123:first", observer.received[0]);
  EXPECT_EQ("fchg-0123:throw", observer.received[1]);
  for (int i = 0; i < 50; ++i) EXPECT_EQ("other:" + std::to_string(i), observer.received[2 + i]);
}

}  // namespace
