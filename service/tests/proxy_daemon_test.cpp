// The manager proxy against the program itself: OrvaneMonitor --service on a
// loopback port, with Python's xmlrpc.client (tests/client/orvane_xmlrpc.py)
// as another monitor. What the connection thread of the monitor sees: the
// status of an unconfigured service, a takeover by another client (which
// also takes the backup selection controllers made before it), a killed
// service, and a caller who cannot read the service's token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/tests/support/RecordingSelectionView.h"
#include "config/BackupJobConfig.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManagerEvents.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/BackupSelectionProxy.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ProxyTestSupport.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using proxytest::LastFunction;
using testenv::ExpectFailure;

class ProxyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = servicetest::UnusedLoopbackPort();
    daemon_ = std::make_unique<servicetest::ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET", "XDG_RUNTIME_DIR=" + runtime_.path()}, work_.path());
    ASSERT_TRUE(servicetest::WaitUntil([&] { return access(TokenFile().c_str(), R_OK) == 0 || !daemon_->Running(); },
                                       120))
        << daemon_->Stderr();
    ASSERT_TRUE(daemon_->Running()) << daemon_->Stderr();
    ResetTransport();
    SetTransportAddress("127.0.0.1", port_);
  }
  void TearDown() override {
    ResetTransport();
    if (daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(120), 0) << daemon_->Stderr();
    }
  }

  std::string TokenFile() const { return runtime_.path() + "/orvane/service-" + std::to_string(port_) + ".token"; }

  // Another monitor: Python's client in a process of its own.
  testenv::CommandResult OtherClient(const std::string& method) {
    return testenv::RunCommand("XDG_RUNTIME_DIR=" + testenv::ShellQuote(runtime_.path()) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " +
                               testenv::ShellQuote(servicetest::XmlRpcClientScript()) + " --port " +
                               std::to_string(port_) + " " + method + " 2>&1");
  }

  testenv::TempDir runtime_;
  testenv::TempDir work_;
  testenv::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path()};
  std::unique_ptr<servicetest::ChildProcess> daemon_;
  int port_ = 0;
};

TEST_F(ProxyDaemonTest, PollSeesTheUnconfiguredServiceThenATakeoverThenTheServiceKilled) {
  OVManagerProxy::SayHello("");
  IgnoringEvents sink;
  OVManagerProxy proxy(&sink);
  proxy.Retain();

  // An unconfigured service sends its state without a log time: the poll
  // reads it and keeps the caller's time.
  OVManagerMonitorData data;
  data.isConfigured = true;
  int64 modified = 77;
  proxy.PollForEvents(&modified, &data);
  EXPECT_FALSE(data.isConfigured);
  EXPECT_EQ(modified, 77);
  EXPECT_FALSE(proxy.IsConfigured());
  EXPECT_EQ(proxy.GetManagerState(), 0);

  const testenv::CommandResult other = OtherClient("ManagerRetain");
  ASSERT_EQ(other.exitCode, 0) << other.output;
  const OVException revoked = ExpectFailure([&] { proxy.PollForEvents(&modified, &data); });
  EXPECT_EQ(revoked.GetCode(), xBadObjectHandle) << static_cast<const char*>(revoked.GetChainText());
  EXPECT_EQ(LastFunction(revoked), "OVManagerProxy::PollForEvents");
  // Calls of other policies leave a refusal in the log only.
  EXPECT_TRUE(proxy.IsSyncEnabled());
  proxy.RunBackup(1, 0);

  ASSERT_TRUE(daemon_->Signal(SIGKILL));
  daemon_->Wait(60);
  const OVException lost = ExpectFailure([&] { proxy.PollForEvents(&modified, &data); });
  EXPECT_EQ(lost.GetCode(), xServiceTransport);
  EXPECT_STREQ(lost.GetErrorDetails(), "Transport error during GetEvents");
  EXPECT_EQ(LastFunction(lost), "OVManagerProxy::PollForEvents");
  const OVException runLost = ExpectFailure([&] { proxy.RunBackup(1, 0); });
  EXPECT_EQ(runLost.GetCode(), xServiceTransport);
  EXPECT_EQ(proxy.GetPlatform(), 0);
}

// The selection dialog of a monitor that another client took over must learn
// it from its next think, as the monitor's poll learns it: the service
// revokes every backup selection controller made before a "ManagerRetain".
// Controllers made after it are the new owner's and keep working.
TEST_F(ProxyDaemonTest, ATakeoverRevokesTheSelectionControllersMadeBefore) {
  OVManagerProxy::SayHello("");
  IgnoringEvents sink;
  OVManagerProxy proxy(&sink);
  proxy.Retain();
  testenv::RecordingSelectionView view;
  const auto open = [&] {
    std::unique_ptr<BackupSelectionProxy> selection = BackupSelectionProxy::Create();
    selection->Init(&view, new BackupJobConfig(), new TamberStringArray(50, 25), GetCurrentUserSID());
    return selection;
  };
  std::unique_ptr<BackupSelectionProxy> first = open();
  std::unique_ptr<BackupSelectionProxy> second = open();
  first->ThinkBackground();
  second->ThinkBackground();

  const testenv::CommandResult other = OtherClient("ManagerRetain");
  ASSERT_EQ(other.exitCode, 0) << other.output;
  for (BackupSelectionProxy* revoked : {first.get(), second.get()}) {
    const OVException e = ExpectFailure([&] { revoked->ThinkBackground(); });
    EXPECT_EQ(e.GetCode(), xBadObjectHandle) << static_cast<const char*>(e.GetChainText());
    EXPECT_EQ(LastFunction(e), "BackupSelectionProxy::ThinkBackground");
  }

  // Retaining back (the monitor's reconnect) gives a controller that works
  // and leaves the revoked ones revoked.
  proxy.Retain();
  std::unique_ptr<BackupSelectionProxy> third = open();
  third->ThinkBackground();
  third->ThinkForeground();
  EXPECT_FALSE(view.calls.empty()) << "the new controller's top-level folders";
  EXPECT_EQ(ExpectFailure([&] { first->ThinkBackground(); }).GetCode(), xBadObjectHandle);
}

// A caller whose runtime folder holds no token for the port: 109 naming
// where it looked.
TEST_F(ProxyDaemonTest, CallerWithoutTheTokenFileGetsATransportErrorNamingIt) {
  testenv::TempDir elsewhere;
  testenv::ScopedEnv otherRuntime("XDG_RUNTIME_DIR", elsewhere.path());
  IgnoringEvents sink;
  const OVException e = ExpectFailure([&] { OVManagerProxy::SayHello(""); });
  EXPECT_EQ(e.GetCode(), xServiceTransport);
  const std::string message = static_cast<const char*>(e.GetErrorDetails());
  EXPECT_NE(message.find(elsewhere.path() + "/orvane/service-" + std::to_string(port_) + ".token"), std::string::npos)
      << message;
  OVManagerProxy proxy(&sink);
  int64 modified = 0;
  const OVException poll = ExpectFailure([&] { proxy.PollForEvents(&modified, nullptr); });
  EXPECT_EQ(poll.GetCode(), xServiceTransport);
}

}  // namespace
