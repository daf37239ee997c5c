// The event queue between the service and the monitor's polls: the element
// form, unique events, the byte limit that drops the oldest, and polls that
// take whole elements up to a length.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/CStrTestSupport.h"
#include "rpc/SimpleEventQueue.h"

namespace {

using testenv::ToStd;

std::string Element(const std::string& type, const std::string& payload) {
  return "<event type=\"" + type + "\">" + payload + "</event>";
}

TEST(SimpleEventQueue, UniqueEventsAreQueuedOnce) {
  SimpleEventQueue queue(0);
  const char* kMapping = "<mapping skipPrefix=\"\" port=\"2667\" localPath=\"/mnt/x\" localhostDriveMapping=\"1\" />";
  queue.QueueEvent("mapDrive", kMapping, true);
  queue.QueueEvent("mapDrive", kMapping, true);
  queue.QueueEvent("fileSync", "<sync path=\"/a\" fse=\"1\" fso=\"2\" />", false);
  queue.QueueEvent("fileSync", "<sync path=\"/a\" fse=\"1\" fso=\"2\" />", false);
  EXPECT_EQ(ToStd(queue.DequeueEvents(131072)),
            Element("mapDrive", kMapping) + Element("fileSync", "<sync path=\"/a\" fse=\"1\" fso=\"2\" />") +
                Element("fileSync", "<sync path=\"/a\" fse=\"1\" fso=\"2\" />"));
}

TEST(SimpleEventQueue, ByteLimitDropsTheOldest) {
  // Each element below is exactly 40 bytes.
  const std::string payload(40 - Element("e", "").size(), 'x');
  ASSERT_EQ(Element("e", payload).size(), 40u);
  SimpleEventQueue queue(100);
  for (const char* type : {"a", "b", "c"}) queue.QueueEvent(type, payload.c_str(), false);
  EXPECT_EQ(queue.GetQueuedBytes(), 80);
  EXPECT_EQ(ToStd(queue.DequeueEvents(131072)), Element("b", payload) + Element("c", payload));

  // An element larger than the whole limit does not stay either.
  queue.QueueEvent("big", std::string(200, 'y').c_str(), false);
  EXPECT_EQ(queue.GetQueuedCount(), 0);
  EXPECT_EQ(queue.GetQueuedBytes(), 0);
}

TEST(SimpleEventQueue, PollsTakeWholeElementsBelowTheLength) {
  SimpleEventQueue queue(0);
  EXPECT_EQ(ToStd(queue.DequeueEvents(131072)), "");
  EXPECT_EQ(queue.GetQueuedBytes(), 0);

  const std::string big(200000, 'z');
  queue.QueueEvent("huge", big.c_str(), false);
  queue.QueueEvent("small", "1", false);
  queue.QueueEvent("small", "2", false);
  // An oversized first element still goes, alone.
  EXPECT_EQ(ToStd(queue.DequeueEvents(131072)), Element("huge", big));
  // Two elements of 29 bytes: 58 is not below 58, so one poll takes one.
  const std::string one = Element("small", "1");
  ASSERT_EQ(one.size(), 29u);
  EXPECT_EQ(ToStd(queue.DequeueEvents(58)), one);
  EXPECT_EQ(ToStd(queue.DequeueEvents(59)), Element("small", "2"));
  EXPECT_EQ(queue.GetQueuedBytes(), 0);
}

TEST(SimpleEventQueue, ConcurrentProducersAndAPollerLoseAndSplitNothing) {
  SimpleEventQueue queue(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) queue.QueueEvent("n", std::to_string(t * kEach + i).c_str(), false);
    });
  }
  std::string polled;
  std::thread poller([&] {
    for (int i = 0; i < 200; ++i) polled += ToStd(queue.DequeueEvents(512));
  });
  for (std::thread& p : producers) p.join();
  poller.join();
  polled += ToStd(queue.DequeueEvents(1 << 30));

  std::vector<int> seen(kThreads * kEach, 0);
  std::vector<int> lastOfThread(kThreads, -1);
  size_t at = 0;
  const std::string open = "<event type=\"n\">";
  while (at < polled.size()) {
    ASSERT_EQ(polled.compare(at, open.size(), open), 0) << "element split at " << at;
    const size_t end = polled.find("</event>", at);
    ASSERT_NE(end, std::string::npos);
    const int n = std::stoi(polled.substr(at + open.size(), end - at - open.size()));
    ++seen[n];
    // Each producer's events keep their order.
    EXPECT_GT(n % kEach, lastOfThread[n / kEach]);
    lastOfThread[n / kEach] = n % kEach;
    at = end + 8;
  }
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(seen[n], 1) << n;
  EXPECT_EQ(queue.GetQueuedBytes(), 0);
}

}  // namespace
