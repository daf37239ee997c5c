// The monitor talks only to the real service. A service killed outright
// leaves its status and token files behind; a program of another account
// that then binds the freed port hears nothing from the monitor's session:
// no Hello, no token, no settings password, whatever it answers. The
// session marks the port as held by another account and keeps looking; the
// real service started again on its port is reached.
//
// The other account's program is played in this process: its listening
// socket is made by a thread that takes nobody's effective uid for the one
// call (the raw system call changes only that thread), so only root can
// run the scenario.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/MonitorSession.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/host/OVService.h"
#include "monitor/tests/support/PortImpostor.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using monitortest::PortImpostor;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr uid_t kNobodyAccount = 65534;

// What the session asks of the application: posted events queue up for the
// test, prompts are counted and answered with a password.
class OwnerCheckUI : public MonitorSessionUI {
 public:
  void Post(SessionEvent ev) override {
    std::lock_guard<std::mutex> hold(lock_);
    posted_.push_back(ev);
    arrived_.notify_all();
  }
  bool Take(SessionEvent& ev) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!arrived_.wait_for(hold, std::chrono::seconds(60), [this] { return !posted_.empty(); })) return false;
    ev = posted_.front();
    posted_.pop_front();
    return true;
  }
  void ShowFatalConnectionError(const OVException&, const char*) override { ++fatal; }
  int PromptForPassword(CStr& password) override {
    ++prompts;
    password = "the user's password";
    return 1;
  }
  bool ClearConfig() override { return true; }
  bool EnsureServiceConfigured() override { return false; }
  void ShowConfigurationError() override {}
  void CreateMainWindow() override {}
  bool StartupApp() override { return true; }
  void ShutdownApp(bool) override { ++shutdowns; }
  bool PollForEvents(OVManagerProxy&) override { return false; }

  int prompts = 0, fatal = 0, shutdowns = 0;

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<SessionEvent> posted_;
};

class ServiceOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
    ASSERT_TRUE(testenv::HaveTool("xmllint")) << "xmllint reads the status file";
    port_ = servicetest::UnusedLoopbackPort();
  }
  void TearDown() override {
    session_.reset();
    ResetTransport();
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      daemon_->Wait(120);
    }
  }

  std::string StatusFile() const {
    return std::string(static_cast<const char*>(ServiceRuntimeDirectory())) + "/" + OVService::kStatusFileName;
  }
  std::string TokenFile() const {
    return static_cast<const char*>(ServiceTokenPath(ServiceRuntimeDirectory(), port_));
  }

  void StartService() {
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = servicetest::StatusField(StatusFile(), "text");
          return !text.empty() && text != "startup";
        },
        120))
        << daemon_->Stderr();
  }

  // Hands the next posted event to the session as the application does.
  SessionEvent Pump() {
    SessionEvent ev{};
    EXPECT_TRUE(ui_.Take(ev)) << "no event from the connection thread";
    if (ev == SessionEvent::kServiceConnected) session_->OnConnectedToService();
    if (ev == SessionEvent::kConnectException) {
      if (const OVException* e = session_->connection().GetLastException()) {
        lastFailure_ = static_cast<const char*>(e->GetChainText());
      }
      session_->OnConnectToServiceException();
    }
    return ev;
  }

  std::string lastFailure_;
  testenv::TempDir work_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> daemon_;
  OwnerCheckUI ui_;
  std::unique_ptr<MonitorSession> session_;
};

TEST_F(ServiceOwnerTest, AProgramOfAnotherAccountOnTheKilledServicesPortHearsNothing) {
  StartService();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(daemon_->Signal(SIGKILL));
  daemon_->Wait(60);
  // What a service that could not clean up leaves behind.
  ASSERT_EQ(access(StatusFile().c_str(), F_OK), 0);
  ASSERT_EQ(access(TokenFile().c_str(), F_OK), 0);

  TXRMethodResponse everything;
  everything.BeginParams();
  everything.AddParamInt("objectHandle", 7);
  everything.AddParamBool("return", true);
  everything.EndParams();
  TXRMethodResponse password;
  password.SetFaultFromException(OVException(xSettingsPasswordInvalid, __FILE__, __LINE__, "Hello",
                                             "xSettingsPasswordInvalid", nullptr, "Settings password invalid"));
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case kCases[] = {
      {"answers every call", static_cast<const char*>(everything.GetOutput())},
      {"asks for the settings password", static_cast<const char*>(password.GetOutput())},
  };
  for (const Case& c : kCases) {
    PortImpostor impostor(port_, kNobodyAccount, c.answer);
    ASSERT_TRUE(impostor.listening()) << c.name;
    session_ = std::make_unique<MonitorSession>(&ui_, nullptr);
    session_->ConnectToService();
    // Two rounds: the first Hello, and the next think pass's.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Pump(), SessionEvent::kConnectException) << c.name << ", round " << round;
      EXPECT_NE(lastFailure_.find("A program of another account (uid 65534) holds the service's port"),
                std::string::npos)
          << c.name << ": " << lastFailure_;
      EXPECT_TRUE(session_->portHeldByOtherAccount.load()) << c.name << ", round " << round;
      EXPECT_EQ(Pump(), SessionEvent::kConnectionLost) << c.name << ", round " << round;
      session_->Think();
    }
    SessionEvent last{};
    ui_.Take(last);
    session_.reset();
    EXPECT_GE(impostor.Connections(), 1) << c.name << ": the session never came to the port";
    EXPECT_EQ(impostor.Received(), "") << c.name;
    EXPECT_EQ(ui_.prompts, 0) << c.name;
    EXPECT_EQ(ui_.fatal, 0) << c.name;
  }

  // The real service again, on its port: the session, trying on each think
  // pass as the monitor does, reaches it.
  StartService();
  if (HasFatalFailure()) return;
  session_ = std::make_unique<MonitorSession>(&ui_, nullptr);
  session_->ConnectToService();
  bool connected = false;
  for (int pass = 0; pass < 120 && !connected; ++pass) {
    const SessionEvent ev = Pump();
    connected = ev == SessionEvent::kServiceConnected;
    if (ev == SessionEvent::kConnectionLost) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      session_->Think();
    }
  }
  EXPECT_TRUE(connected) << lastFailure_ << daemon_->Stderr();
  EXPECT_FALSE(session_->portHeldByOtherAccount.load());
  EXPECT_TRUE(session_->serviceConnected.load());
}

}  // namespace
