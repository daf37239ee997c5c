// The monitor as a user starts it against a service that has no
// configuration: the first-time setup wizard opens; Cancel on it, on its
// first page or on a later one (after the service was signed in to the
// account), leaves the service without a settings file and the monitor
// ends with 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using servicetest::WaitUntil;

constexpr char kSetupWizard[] = "Orvane First Time Setup";

class SetupCancelTest : public monitortest::MonitorDesktopTest {
 protected:
  testenv::CommandResult Drive(const std::string& args) {
    return ScriptLine("windowdriver.py", "OrvaneMonitor " + testenv::ShellQuote(kSetupWizard) + " " + args, true);
  }
  std::string Texts() { return Drive("texts").output; }
  bool OnPage(const std::string& title, int seconds = 120) {
    return WaitUntil([&] { return Texts().find("label: " + title + "\n") != std::string::npos; }, seconds);
  }

  // The service, the desktop and the monitor, its wizard on its first
  // page. Fatal failures: check HasFatalFailure().
  servicetest::ChildProcess* StartToTheWizard() {
    if (!HaveAccessibility()) {
      skipped_ = true;
      return nullptr;
    }
    StartDaemon();
    if (HasFatalFailure()) return nullptr;
    StartDesktop("");
    if (HasFatalFailure()) return nullptr;
    servicetest::ChildProcess& monitor = StartMonitor({}, monitortest::Look::kPlain);
    EXPECT_TRUE(OnPage("Welcome to Orvane", 180)) << monitor.Stderr() << Texts();
    return &monitor;
  }

  // On to the account page (the network test passes) and signed in: the
  // account has no disks yet, so the wizard shows the page that creates
  // one.
  void SignIn(servicetest::ChildProcess& monitor) {
    ASSERT_EQ(0, Drive("press 'Next >'").exitCode) << Texts();
    ASSERT_TRUE(OnPage("Orvane Account Information")) << Texts() << monitor.Stderr();
    ASSERT_EQ(0, Drive("settext 0 " + testenv::ShellQuote(servicetest::kUser)).exitCode) << Texts();
    ASSERT_EQ(0, Drive("setpassword 0 " + testenv::ShellQuote(servicetest::kPassword)).exitCode) << Texts();
    ASSERT_EQ(0, Drive("press 'Next >'").exitCode) << Texts();
    ASSERT_TRUE(OnPage("Create an Online Disk")) << Texts() << monitor.Stderr();
  }

  void CancelAndExpectNoSettings(servicetest::ChildProcess& monitor, const std::string& shot) {
    Screenshot(shot);
    ASSERT_TRUE(WaitUntil([&] { return Press("Cancel"); }, 30)) << Widgets();
    EXPECT_EQ(0, monitor.Wait(60)) << monitor.Stderr();
    EXPECT_NE(0, access(ServiceSettingsFile().c_str(), F_OK)) << "the settings file is gone";
  }

  bool skipped_ = false;
};

TEST_F(SetupCancelTest, CancelOnTheFirstPageDeletesTheSettingsAndEndsTheMonitor) {
  servicetest::ChildProcess* monitor = StartToTheWizard();
  if (skipped_) GTEST_SKIP() << "pyatspi is not installed";
  if (HasFailure() || monitor == nullptr) return;
  CancelAndExpectNoSettings(*monitor, "setup-first-page");
}

TEST_F(SetupCancelTest, CancelOnTheAccountPageDeletesTheSettingsAndEndsTheMonitor) {
  servicetest::ChildProcess* monitor = StartToTheWizard();
  if (skipped_) GTEST_SKIP() << "pyatspi is not installed";
  if (HasFailure() || monitor == nullptr) return;
  ASSERT_EQ(0, Drive("press 'Next >'").exitCode) << Texts();
  ASSERT_TRUE(OnPage("Orvane Account Information")) << Texts() << monitor->Stderr();
  CancelAndExpectNoSettings(*monitor, "setup-cancel-account-page");
}

TEST_F(SetupCancelTest, CancelAfterSigningInDeletesTheSettingsAndEndsTheMonitor) {
  servicetest::ChildProcess* monitor = StartToTheWizard();
  if (skipped_) GTEST_SKIP() << "pyatspi is not installed";
  if (HasFailure() || monitor == nullptr) return;
  SignIn(*monitor);
  if (HasFatalFailure()) return;
  CancelAndExpectNoSettings(*monitor, "setup-cancel-create-page");
}

}  // namespace
