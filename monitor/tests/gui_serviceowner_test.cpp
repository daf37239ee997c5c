// The monitor's window while a program of another account holds the port of
// a service that was killed outright: the connecting row names it, no
// password is asked for and nothing reaches that program; the real service
// started again on its port is reached and the row goes.
//
// Screenshots of each step are saved under screenshots/ in the test's
// working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "monitor/tests/support/PortImpostor.h"
#include "rpc/TXRMethodResponse.h"

namespace {

using monitortest::Look;
using monitortest::PortImpostor;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr const char* kPortHeld = "label: A program of another account holds the Orvane Service's port.";

class ServiceOwnerWindowTest : public monitortest::MonitorDesktopTest {};

TEST_F(ServiceOwnerWindowTest, AnotherAccountOnTheKilledServicesPortIsNamedAndTheServiceIsReachedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
  if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  StartDesktop("");
  if (HasFatalFailure()) return;
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor({}, Look::kPlain);
  ASSERT_TRUE(WaitUntil([&] { return HasWidget("push button: Start Backup"); }, 180))
      << Widgets() << monitor.Stderr() << daemon_->Stderr();

  // The service dies without cleaning up; nobody's program takes its port
  // and would ask for the settings password.
  ASSERT_TRUE(daemon_->Signal(SIGKILL));
  daemon_->Wait(60);
  TXRMethodResponse password;
  password.SetFaultFromException(OVException(xSettingsPasswordInvalid, __FILE__, __LINE__, "Hello",
                                             "xSettingsPasswordInvalid", nullptr, "Settings password invalid"));
  auto impostor = std::make_unique<PortImpostor>(port_, 65534, static_cast<const char*>(password.GetOutput()));
  ASSERT_TRUE(impostor->listening());
  const bool named = WaitUntil([&] { return HasWidget(kPortHeld); }, 120);
  Screenshot("port-held-by-another-account");
  ASSERT_TRUE(named) << Widgets() << monitor.Stderr();
  EXPECT_FALSE(WindowShown("Password required to start"));
  EXPECT_GE(impostor->Connections(), 1) << "the monitor never came to the port";
  EXPECT_EQ(impostor->Received(), "");

  // The program goes and the service comes back with its settings.
  impostor.reset();
  StartServiceWith(testenv::ReadWholeFile(ServiceSettingsFile()));
  const bool reached =
      WaitUntil([&] { return HasWidget("push button: Start Backup") && !HasWidget(kPortHeld); }, 180);
  Screenshot("service-reached-again");
  EXPECT_TRUE(reached) << Widgets() << monitor.Stderr() << daemon_->Stderr();
  EXPECT_FALSE(WindowShown("Password required to start"));
  ASSERT_TRUE(monitor.Signal(SIGTERM));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

}  // namespace
