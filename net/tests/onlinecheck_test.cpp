#include "net/TamberOnlineCheck.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/FolderHTTPServer.h"
#include "net/tests/support/LocalHTTPServer.h"

namespace {

// Waits for what a background thread does by itself; gives up after 30 s.
bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The nice value of the thread whose name starts with prefix, or -100 when
// there is none.
int NiceOfThreadNamed(const std::string& prefix) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -100;
  int nice = -100;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm = testenv::ReadWholeFile(base + "/comm");
    if (comm.rfind(prefix, 0) != 0) continue;
    // Field 19 of stat is the nice value; the name in field 2 may hold
    // blanks, so count from the closing parenthesis.
    std::string stat = testenv::ReadWholeFile(base + "/stat");
    size_t pos = stat.rfind(')');
    int field = 2;
    while (pos != std::string::npos && field < 19) {
      pos = stat.find(' ', pos + 1);
      ++field;
    }
    if (pos != std::string::npos) nice = std::atoi(stat.c_str() + pos + 1);
  }
  closedir(tasks);
  return nice;
}

std::atomic<int64> g_fakeNow{1700000000};
int64 FakeNow() { return g_fakeNow.load(); }

class OnlineCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<FolderHTTPServer>(dir.path());
    ASSERT_TRUE(server->ok()) << "python3 http.server did not start";
    server->Serve("onlinecheck/check.txt", "OK");
    TamberOnlineCheck::SetCheckHost(server->host().c_str());
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
  }
  void TearDown() override {
    server->Remove("onlinecheck/check.txt.status");
    server->Serve("onlinecheck/check.txt", "OK");
    // Leave the process-wide instance online and idle for the next test, so
    // that its thread never looks for a server that is gone.
    EXPECT_TRUE(WaitUntil([] { return TamberOnlineCheck::Instance().IsOnline(nullptr); }));
    EXPECT_TRUE(WaitUntil([] { return !TamberOnlineCheck::Instance().IsRunning(); }));
  }

  testenv::TempDir dir;
  std::unique_ptr<FolderHTTPServer> server;
};

TEST_F(OnlineCheckTest, AnswerMustBe200AndBeginWithOK) {
  struct Case {
    const char* body;  // null: no file (404)
    const char* status;
    bool online;
    const char* message;
  };
  const Case kCases[] = {
      {"OK", nullptr, true, nullptr},
      {"OK, and whatever follows", nullptr, true, nullptr},
      {"ok", nullptr, false, "Online check returned [200]: ok"},
      {"", nullptr, false, "Online check returned [200]: "},
      {" OK", nullptr, false, "Online check returned [200]:  OK"},
      {"OK", "500", false, "Online check returned [500]: OK"},
      {"OK", "204", false, "Online check returned [204]: "},
      {nullptr, nullptr, false, "Online check returned [404]: not found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : c.body);
    server->Remove("onlinecheck/check.txt.status");
    if (c.body != nullptr)
      server->Serve("onlinecheck/check.txt", c.body);
    else
      server->Remove("onlinecheck/check.txt");
    if (c.status != nullptr) server->Serve("onlinecheck/check.txt.status", c.status);

    TamberOnlineCheck checker;
    // A failure from an earlier check is replaced, a success leaves it.
    OVException* failure = new OVException(xFailed);
    EXPECT_EQ(c.online, checker.CheckOnlineStatus(nullptr, &failure));
    ASSERT_NE(nullptr, failure);
    if (c.online) {
      EXPECT_EQ(xFailed, failure->GetCode());
    } else {
      EXPECT_EQ(xInvalidOnlineCheckResult, failure->GetCode());
      EXPECT_STREQ(c.message, failure->GetErrorDetails());
    }
    delete failure;
  }
}

TEST_F(OnlineCheckTest, TransportFailureOfAnyRequestMarksTheProgramOffline) {
  TamberOnlineCheck& instance = TamberOnlineCheck::Instance();
  ASSERT_TRUE(instance.IsOnline(nullptr));
  EXPECT_NE(0, instance.GetLastOnlineTime());

  const int served = server->RequestCount();
  TamberHTTP client;
  HTTPResult result;
  const testenv::RefusedPort refusedPort;
  std::string refused = "127.0.0.1:" + std::to_string(refusedPort.port());
  try {
    client.MakeGetRequest(result, false, refused.c_str(), "/", nullptr, 5);
    FAIL() << "a refused connection must fail";
  } catch (const OVException& e) {
    EXPECT_EQ(xConnectFailed, e.GetCode());
  }
  // Marked offline: the recorded check is forgotten, and the thread brings
  // the program back online without recording a time. Its check reaches
  // the server, and it ends once that check succeeds (on a busy machine
  // before this thread can see it running).
  EXPECT_EQ(0, instance.GetLastOnlineTime());
  ASSERT_TRUE(WaitUntil([&] { return !instance.IsRunning() && server->RequestCount() > served; }));
  EXPECT_EQ(0, instance.GetLastOnlineTime());

  // Online without a recorded time: the cached state is checked once.
  int before = server->RequestCount();
  EXPECT_TRUE(instance.CheckOnline(true, nullptr));
  EXPECT_EQ(before + 1, server->RequestCount());
  EXPECT_NE(0, instance.GetLastOnlineTime());
  EXPECT_TRUE(instance.CheckOnline(true, nullptr));
  EXPECT_EQ(before + 1, server->RequestCount());
}

TEST_F(OnlineCheckTest, OfflineThreadRechecksUntilOnline) {
  TamberOnlineCheck& instance = TamberOnlineCheck::Instance();
  server->Serve("onlinecheck/check.txt", "NOT YET");
  instance.SetOffline();
  EXPECT_EQ(0, instance.GetLastOnlineTime());
  ASSERT_TRUE(instance.IsRunning());

  // The thread checks at once and keeps the failure for GetLastError.
  ASSERT_TRUE(WaitUntil([&] {
    std::unique_ptr<OVException> last(instance.GetLastError());
    return last != nullptr && last->GetCode() == xInvalidOnlineCheckResult &&
           last->GetErrorDetails().Equals("Online check returned [200]: NOT YET");
  }));
  int threadNice = NiceOfThreadNamed("OV_ONLINE_CHECK");
  ASSERT_NE(-100, threadNice) << "no thread named OV_ONLINE_CHECK_THREAD";
  EXPECT_GT(threadNice, getpriority(PRIO_PROCESS, 0));

  // While the thread runs, the cached state does not touch the network ...
  int count = server->RequestCount();
  EXPECT_FALSE(instance.CheckOnline(true, nullptr));
  EXPECT_FALSE(instance.CheckOnline(true, nullptr));
  EXPECT_EQ(count, server->RequestCount());
  // ... and a live check checks once more without recording a time.
  OVException* failure = nullptr;
  EXPECT_FALSE(instance.CheckOnline(false, &failure));
  ASSERT_NE(nullptr, failure);
  EXPECT_EQ(xInvalidOnlineCheckResult, failure->GetCode());
  delete failure;
  EXPECT_EQ(count + 1, server->RequestCount());

  server->Serve("onlinecheck/check.txt", "OK");
  ASSERT_TRUE(WaitUntil([&] { return !instance.IsRunning(); }));
  EXPECT_EQ(0, instance.GetLastOnlineTime());
  EXPECT_TRUE(instance.CheckOnline(true, nullptr));
}

TEST_F(OnlineCheckTest, TestConnectionLeavesTheInstanceAlone) {
  TamberOnlineCheck& instance = TamberOnlineCheck::Instance();
  ASSERT_TRUE(instance.IsOnline(nullptr));
  int64 recorded = instance.GetLastOnlineTime();

  server->Serve("onlinecheck/check.txt", "maintenance");
  OVException* failure = nullptr;
  EXPECT_FALSE(TamberOnlineCheck::TestConnection(nullptr, &failure));
  ASSERT_NE(nullptr, failure);
  EXPECT_EQ(xInvalidOnlineCheckResult, failure->GetCode());
  delete failure;
  failure = nullptr;
  int count = server->RequestCount();
  EXPECT_TRUE(instance.CheckOnline(true, nullptr));
  EXPECT_EQ(count, server->RequestCount());
  EXPECT_EQ(recorded, instance.GetLastOnlineTime());
  std::unique_ptr<OVException> last(instance.GetLastError());
  if (last != nullptr) {
    EXPECT_EQ(std::string::npos, std::string(last->GetErrorDetails()).find("maintenance"));
  }
  server->Serve("onlinecheck/check.txt", "OK");

  // A broken proxy fails the test; its transport failure still marks the
  // program offline through the HTTP client.
  const testenv::RefusedPort brokenPort;
  std::string broken = "127.0.0.1:" + std::to_string(brokenPort.port());
  EXPECT_FALSE(TamberOnlineCheck::TestConnection(broken.c_str(), &failure));
  ASSERT_NE(nullptr, failure);
  EXPECT_EQ(xConnectFailed, failure->GetCode());
  delete failure;
  EXPECT_EQ(0, instance.GetLastOnlineTime());
}

TEST_F(OnlineCheckTest, ChecksGoThroughTheGivenProxy) {
  TamberOnlineCheck& instance = TamberOnlineCheck::Instance();
  ASSERT_TRUE(instance.IsOnline(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return !instance.IsRunning(); }));

  // The check host has no address; only the proxy (the local server, which
  // also answers proxy requests) can reach it.
  TamberOnlineCheck::SetCheckHost("onlinecheck.invalid");
  struct Case {
    std::string proxy;
  };
  const Case kCases[] = {{server->host()}, {"http://" + server->host()}};
  for (const Case& c : kCases) {
    EXPECT_TRUE(TamberOnlineCheck::TestConnection(c.proxy.c_str(), nullptr)) << c.proxy;
    TamberOnlineCheck checker;
    checker.SetProxyServer(c.proxy.c_str());
    EXPECT_EQ(c.proxy, std::string(checker.GetProxyServer()));
    EXPECT_TRUE(checker.IsOnline(nullptr)) << c.proxy;
  }
  TamberOnlineCheck::SetCheckHost(server->host().c_str());
  EXPECT_NE(std::string::npos, server->RequestLog().find("GET http://onlinecheck.invalid/onlinecheck/check.txt"));
}

TEST_F(OnlineCheckTest, OnlineStateIsCheckedAgainAfterHalfAnHour) {
  TamberOnlineCheck checker;
  checker.SetClock(&FakeNow);
  ASSERT_TRUE(checker.IsOnline(nullptr));
  EXPECT_EQ(g_fakeNow.load(), checker.GetLastOnlineTime());
  int count = server->RequestCount();

  struct Case {
    int64 pass;
    bool checks;
  };
  const Case kCases[] = {{0, false}, {1800, false}, {1, true}, {600, false}, {31 * 60, true}};
  for (const Case& c : kCases) {
    g_fakeNow += c.pass;
    EXPECT_TRUE(checker.CheckOnline(true, nullptr));
    if (c.checks) ++count;
    EXPECT_EQ(count, server->RequestCount()) << "after " << c.pass << " s";
    if (c.checks) {
      EXPECT_EQ(g_fakeNow.load(), checker.GetLastOnlineTime());
    }
  }
  // A live check always asks the network.
  EXPECT_TRUE(checker.IsOnline(nullptr));
  EXPECT_EQ(count + 1, server->RequestCount());
}

// A checker starts offline with nothing checked: the first cached question
// checks, so that a service asked just after its start does not answer
// offline while it is online. Later cached questions use the answer.
TEST_F(OnlineCheckTest, TheFirstCachedQuestionChecks) {
  TamberOnlineCheck checker;
  const int count = server->RequestCount();
  EXPECT_TRUE(checker.CheckOnline(true, nullptr));
  EXPECT_EQ(count + 1, server->RequestCount());
  EXPECT_TRUE(checker.CheckOnline(true, nullptr));
  EXPECT_EQ(count + 1, server->RequestCount());
}

TEST_F(OnlineCheckTest, AFailedLiveCheckStartsTheThreadOfItsChecker) {
  TamberOnlineCheck checker;
  server->Serve("onlinecheck/check.txt", "down");
  EXPECT_FALSE(checker.IsOnline(nullptr));
  EXPECT_TRUE(checker.IsRunning());
  std::unique_ptr<OVException> last;
  ASSERT_TRUE(WaitUntil([&] {
    last.reset(checker.GetLastError());
    return last != nullptr;
  }));
  EXPECT_EQ(xInvalidOnlineCheckResult, last->GetCode());
  server->Serve("onlinecheck/check.txt", "OK");
  ASSERT_TRUE(WaitUntil([&] { return checker.CheckOnline(true, nullptr); }));
}

TEST(OnlineCheckDelayTest, NextCheckWaitsWhatIsLeftOfFiveSeconds) {
  struct Case {
    int64 checkSeconds;
    int delay;
  };
  const Case kCases[] = {{0, 5}, {1, 4}, {4, 1}, {5, 0}, {7, 0}, {25, 0}};
  for (const Case& c : kCases)
    EXPECT_EQ(c.delay, TamberOnlineCheck::RecheckDelaySeconds(c.checkSeconds)) << c.checkSeconds;
}

TEST(OnlineCheckHostTest, HostIsASettingWithTheS3EndpointAsDefault) {
  CStr saved = TamberOnlineCheck::GetCheckHost();
  TamberOnlineCheck::SetCheckHost(nullptr);
  EXPECT_STREQ("s3.amazonaws.com", TamberOnlineCheck::GetCheckHost());
  TamberOnlineCheck::SetCheckHost("127.0.0.1:1");
  EXPECT_STREQ("127.0.0.1:1", TamberOnlineCheck::GetCheckHost());
  TamberOnlineCheck::SetCheckHost(saved);
}

}  // namespace
