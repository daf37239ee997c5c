// The monitor's session with the service on a scripted transport: what each
// Hello failure leads to, first and after a success; what a poll that meets a
// revoked handle, a lost connection or a forgotten Hello does; a failed
// "ManagerRetain"; the password prompt; fast polling's end.
//
// The scripted transport answers each method from a queue of outcomes (a
// fault code, possibly nested, or success); the recording UI hands the
// posted events back to the session on the test's thread, as the event loop
// does for the application.
#include "monitor/app/MonitorSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/OVErrorCode.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRTransport.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

// One answer: 0 succeeds; another code fails with it, wrapped in xFailed
// when nested.
struct Outcome {
  int code = 0;
  bool nested = false;
};

class ScriptedTransport : public TXRTransport {
 public:
  void Script(const std::string& method, std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Outcome& o : outcomes) script_[method].push_back(o);
  }
  int Calls(const std::string& method) {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_[method];
  }

  void Perform(TXRMethodCall* call, TXRMethodResponse* response, int) override {
    const std::string method = static_cast<const char*>(call->GetMethodName());
    Outcome outcome;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++calls_[method];
      auto& queue = script_[method];
      // The last outcome of a method stays for every later call.
      if (!queue.empty()) {
        outcome = queue.front();
        if (queue.size() > 1) queue.pop_front();
      }
    }
    if (outcome.code != 0) {
      OVException inner(outcome.code, __FILE__, __LINE__, "ScriptedTransport", "scripted", nullptr, method.c_str());
      if (!outcome.nested) throw inner;
      throw OVException(xFailed, __FILE__, __LINE__, "ScriptedTransport", "xFailed", &inner, "outer");
    }
    TXRMethodResponse answer;
    answer.BeginParams();
    if (method == "ManagerRetain") answer.AddParamInt("objectHandle", 7);
    if (method == "mgr.IsConfigured" || method == "mgr.IsOnline") answer.AddParamBool("return", true);
    if (method == "GetEvents") answer.AddParamRaw("events", "<array><data></data></array>");
    answer.EndParams();
    response->Deserialize(answer.GetOutput());
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::map<std::string, int> calls_;
};

class RecordingUI : public MonitorSessionUI {
 public:
  void Post(SessionEvent ev) override {
    std::lock_guard<std::mutex> hold(lock_);
    posted_.push_back(ev);
    arrived_.notify_all();
  }
  // How many events of that kind wait to be handed over.
  int Waiting(SessionEvent ev) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (SessionEvent e : posted_) n += e == ev ? 1 : 0;
    return n;
  }
  // The next posted event, waiting for the connection thread.
  bool Take(SessionEvent& ev) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!arrived_.wait_for(hold, std::chrono::seconds(60), [this] { return !posted_.empty(); })) return false;
    ev = posted_.front();
    posted_.pop_front();
    return true;
  }
  void ShowFatalConnectionError(const OVException&, const char* text) override { fatal.push_back(text); }
  int PromptForPassword(CStr& password) override {
    ++prompts;
    password = promptPassword.c_str();
    return promptAnswer;
  }
  bool ClearConfig() override {
    ++clears;
    return true;
  }
  bool EnsureServiceConfigured() override { return true; }
  void ShowConfigurationError() override {}
  void CreateMainWindow() override { ++mainWindows; }
  bool StartupApp() override {
    ++startups;
    return true;
  }
  void ShutdownApp(bool exit) override { shutdowns.push_back(exit); }
  bool PollForEvents(OVManagerProxy& proxy) override { return proxy.PollForEvents(nullptr, nullptr); }

  std::vector<std::string> fatal;
  std::vector<bool> shutdowns;
  int prompts = 0, clears = 0, mainWindows = 0, startups = 0;
  std::string promptPassword;
  int promptAnswer = 1;

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<SessionEvent> posted_;
};

class TestSession : public MonitorSession {
 public:
  TestSession(MonitorSessionUI* ui, std::shared_ptr<ScriptedTransport> transport)
      : MonitorSession(ui, nullptr), transport_(std::move(transport)) {
    mode.store(kModeTest);
  }
  ~TestSession() override { StopConnection(); }

 protected:
  void UseLocalService(int) override { SetTransport(transport_); }

 private:
  std::shared_ptr<ScriptedTransport> transport_;
};

class MonitorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { transport = std::make_shared<ScriptedTransport>(); }
  void TearDown() override {
    session.reset();
    ResetTransport();
  }

  void Start() {
    session = std::make_unique<TestSession>(ui.get(), transport);
    session->ConnectToService();
  }

  // Waits for the next event and hands it to the session as the application
  // does; returns it.
  SessionEvent Pump() {
    SessionEvent ev{};
    EXPECT_TRUE(ui->Take(ev)) << "no event from the connection thread";
    switch (ev) {
      case SessionEvent::kServiceConnected:
        session->OnConnectedToService();
        break;
      case SessionEvent::kConnectException:
        if (const OVException* e = session->connection().GetLastException()) {
          lastHelloFailure = static_cast<const char*>(e->GetChainText());
        }
        session->OnConnectToServiceException();
        break;
      default:
        break;
    }
    return ev;
  }

  std::string lastHelloFailure;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<RecordingUI> ui = std::make_unique<RecordingUI>();
  std::unique_ptr<TestSession> session;
};

TEST_F(MonitorSessionTest, TheFirstHelloFailureDecidesBetweenRetryPromptAndExit) {
  struct Case {
    int code;
    const char* fatalText;  // nullptr: not fatal
    bool passwordNeeded;
  };
  const Case kCases[] = {
      {xSettingsPasswordInvalid, nullptr, true},
      {xHelloMismatch, "Frontend and Service do not match.", false},
      {xServiceTransport, nullptr, false},
      {xConnectFailed, nullptr, false},
      {xGatewayTransport, nullptr, false},
      {xBadXML, "Unable to connect to background service.", false},
  };
  for (const Case& c : kCases) {
    SetUp();
    ui = std::make_unique<RecordingUI>();
    transport->Script("Hello", {{c.code}});
    Start();
    ASSERT_EQ(Pump(), SessionEvent::kConnectException) << c.code;
    EXPECT_FALSE(session->connecting.load()) << c.code;
    EXPECT_EQ(session->passwordNeeded.load(), c.passwordNeeded) << c.code;
    if (c.fatalText != nullptr) {
      EXPECT_EQ(ui->fatal, std::vector<std::string>{c.fatalText}) << c.code;
      EXPECT_EQ(ui->shutdowns, std::vector<bool>{true}) << c.code;
    } else {
      EXPECT_TRUE(ui->fatal.empty()) << c.code;
      EXPECT_TRUE(ui->shutdowns.empty()) << c.code;
    }
    if (c.code == xServiceTransport || c.code == xConnectFailed || c.code == xGatewayTransport) {
      // A lost connection: the next think pass says Hello again.
      EXPECT_EQ(Pump(), SessionEvent::kConnectionLost) << c.code;
      EXPECT_FALSE(session->serviceConnected.load());
    }
    TearDown();
  }
}

TEST_F(MonitorSessionTest, AfterASuccessAnOtherFailureOnlyRetries) {
  transport->Script("Hello", {{0}, {xBadXML}, {0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  EXPECT_TRUE(session->managerRetained.load());
  EXPECT_EQ(session->proxy()->GetObjectHandle(), 7);
  EXPECT_EQ(ui->mainWindows, 1);
  EXPECT_EQ(ui->startups, 1);
  EXPECT_EQ(session->connection().GetState(), 2);

  // The connection drops; the next Hello fails with something else.
  session->PostServiceDisconnected(true);
  ASSERT_EQ(Pump(), SessionEvent::kConnectionLost);
  session->Think();
  ASSERT_EQ(Pump(), SessionEvent::kConnectException);
  EXPECT_TRUE(ui->fatal.empty());
  EXPECT_TRUE(ui->shutdowns.empty());
  session->Think();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  EXPECT_TRUE(session->serviceConnected.load());
}

TEST_F(MonitorSessionTest, APollFailureDecidesBetweenTakeoverAndLostConnection) {
  struct Case {
    Outcome poll;
    SessionEvent expected;  // kServiceEvents: the failure is ignored
  };
  const Case kCases[] = {
      {{xBadObjectHandle, true}, SessionEvent::kClientReplaced},
      {{xBadObjectHandle, false}, SessionEvent::kClientReplaced},
      {{xServiceTransport, false}, SessionEvent::kConnectionLost},
      {{xMethodCallBeforeHello, false}, SessionEvent::kConnectionLost},
      {{xGatewayTransport, false}, SessionEvent::kConnectionLost},
      // Only the top exception counts for a lost connection.
      {{xServiceTransport, true}, SessionEvent::kServiceEvents},
  };
  for (const Case& c : kCases) {
    SetUp();
    ui = std::make_unique<RecordingUI>();
    transport->Script("Hello", {{0}});
    transport->Script("GetEvents", {c.poll, {0}});
    Start();
    ASSERT_EQ(Pump(), SessionEvent::kServiceConnected) << c.poll.code;
    if (c.expected == SessionEvent::kServiceEvents) {
      // Ignored: polling goes on with the next interval.
      session->connection().SetPollInterval(50);
      for (int i = 0; i < 600 && transport->Calls("GetEvents") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GE(transport->Calls("GetEvents"), 2);
      EXPECT_TRUE(session->managerRetained.load());
      EXPECT_EQ(session->connection().GetState(), 2);
    } else {
      EXPECT_EQ(Pump(), c.expected) << c.poll.code;
      EXPECT_EQ(session->connection().GetState(), 0) << c.poll.code;
      EXPECT_FALSE(session->managerRetained.load()) << c.poll.code;
      if (c.expected == SessionEvent::kClientReplaced) {
        EXPECT_TRUE(session->serviceConnected.load());
        EXPECT_EQ(session->disabledByOtherClient.load(), 1);
        // Nothing happens until the user asks to reconnect; then the manager
        // comes back.
        session->Think();
        EXPECT_EQ(transport->Calls("Hello"), 1);
        session->reconnectRequested.store(true);
        session->Think();
        ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
        EXPECT_TRUE(session->managerRetained.load());
        EXPECT_EQ(transport->Calls("ManagerRetain"), 2);
      } else {
        EXPECT_FALSE(session->serviceConnected.load());
      }
    }
    TearDown();
  }
}

// Leaving a polling session for the remote-service login stops the
// connection thread; the next connect starts it again, and its first call on
// the new transport is the Hello, never a poll left from the old session.
TEST_F(MonitorSessionTest, AConnectionStartedAgainSaysHelloBeforeItPolls) {
  transport->Script("Hello", {{0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  ASSERT_EQ(session->connection().GetState(), 2);
  for (int round = 0; round < 5; ++round) {
    session->StopConnection();
    EXPECT_EQ(session->connection().GetState(), 0);
    // What the application resets when it drops the session whole.
    session->serviceConnected.store(false);
    session->connecting.store(false);
    session->managerRetained.store(false);
    const int hellos = transport->Calls("Hello");
    const int polls = transport->Calls("GetEvents");
    session->ConnectToService();
    SessionEvent ev{};
    ASSERT_TRUE(ui->Take(ev));
    ASSERT_EQ(ev, SessionEvent::kServiceConnected) << round;
    EXPECT_EQ(transport->Calls("Hello"), hellos + 1) << round;
    EXPECT_EQ(transport->Calls("GetEvents"), polls) << "polled before its Hello in round " << round;
    session->OnConnectedToService();
  }
}

TEST_F(MonitorSessionTest, AFailedRetainDropsTheSessionAndTheNextPassSaysHelloAgain) {
  transport->Script("Hello", {{0}});
  transport->Script("ManagerRetain", {{xServiceTransport}, {0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  EXPECT_FALSE(session->serviceConnected.load());
  EXPECT_FALSE(session->managerRetained.load());
  EXPECT_EQ(ui->mainWindows, 0);
  ASSERT_EQ(Pump(), SessionEvent::kConnectionLost);
  session->Think();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  EXPECT_TRUE(session->managerRetained.load());
  EXPECT_EQ(transport->Calls("Hello"), 2);
}

TEST_F(MonitorSessionTest, APasswordIsAskedUntilRightAndCancelEndsTheMonitor) {
  transport->Script("Hello", {{xSettingsPasswordInvalid}, {xSettingsPasswordInvalid}, {0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kConnectException);
  ui->promptPassword = "wrong";
  session->Think();
  EXPECT_EQ(ui->prompts, 1);
  ASSERT_EQ(Pump(), SessionEvent::kConnectException);
  ui->promptPassword = "right";
  session->Think();
  EXPECT_EQ(ui->prompts, 2);
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected);
  EXPECT_STREQ(session->servicePassword, "right");

  SetUp();
  RecordingUI cancelUI;
  cancelUI.promptAnswer = 0;
  transport->Script("Hello", {{xSettingsPasswordInvalid}});
  session = std::make_unique<TestSession>(&cancelUI, transport);
  session->ConnectToService();
  SessionEvent ev{};
  ASSERT_TRUE(cancelUI.Take(ev));
  session->OnConnectToServiceException();
  session->Think();
  EXPECT_EQ(cancelUI.shutdowns, std::vector<bool>{true});
}

// A start that waits for the service to be online is asked of the event
// loop once, however many polls pass before the loop runs it: a second start
// queued behind the first would run inside the first one's error dialog.
TEST_F(MonitorSessionTest, APendingStartIsPostedOnceWhileTheEventLoopIsBusy) {
  transport->Script("Hello", {{0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected) << lastHelloFailure;
  session->connection().SetPollInterval(20);
  for (int request = 1; request <= 2; ++request) {
    const int polls = transport->Calls("GetEvents");
    session->startPending.store(true);
    // Many polls, none of whose events is handled meanwhile. The limit is
    // only for a thread that stopped polling: a crowded machine may take
    // seconds over the twenty.
    ASSERT_TRUE(servicetest::WaitUntil([&] { return transport->Calls("GetEvents") >= polls + 20; }, 120, 10));
    EXPECT_EQ(ui->Waiting(SessionEvent::kStartApp), request) << "start events queued by request " << request;
    EXPECT_FALSE(session->startPending.load());
  }
}

TEST_F(MonitorSessionTest, FastPollingEndsAfterFivePasses) {
  transport->Script("Hello", {{0}});
  Start();
  ASSERT_EQ(Pump(), SessionEvent::kServiceConnected) << lastHelloFailure;
  session->RequestFastEventPolling();
  EXPECT_EQ(session->connection().GetPollInterval(), 500);
  for (int pass = 1; pass <= 5; ++pass) {
    EXPECT_EQ(session->connection().GetPollInterval(), 500) << pass;
    session->Think();
  }
  EXPECT_EQ(session->connection().GetPollInterval(), 5000);
}

}  // namespace
