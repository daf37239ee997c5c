// The monitor as a user starts it against a service that has no
// configuration: the first-time setup wizard opens; Cancel on it leaves the
// service without a settings file and the monitor ends with 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "monitor/tests/support/MonitorDesktop.h"

namespace {

class SetupCancelTest : public monitortest::MonitorDesktopTest {};

TEST_F(SetupCancelTest, CancelOnTheFirstPageDeletesTheSettingsAndEndsTheMonitor) {
  if (!HaveAccessibility()) GTEST_SKIP() << "pyatspi is not installed";
  StartDaemon();
  if (HasFatalFailure()) return;
  StartDesktop("");
  if (HasFatalFailure()) return;
  servicetest::ChildProcess& monitor = StartMonitor({}, monitortest::Look::kPlain);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return WindowTitledShown("Orvane First Time Setup"); }, 120))
      << monitor.Stderr();
  Screenshot("setup-first-page");
  ASSERT_TRUE(servicetest::WaitUntil([&] { return Press("Cancel"); }, 30)) << Widgets();
  EXPECT_EQ(0, monitor.Wait(60)) << monitor.Stderr();
  EXPECT_NE(0, access(ServiceSettingsFile().c_str(), F_OK)) << "the settings file is gone";
}

}  // namespace
