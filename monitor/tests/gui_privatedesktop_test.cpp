// The private desktop of the window tests (gui/desktop.py): the
// accessibility registry its session bus starts answers on the desktop's own
// display, whatever display the test's environment still names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using monitortest::GuiScript;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

// One desktop.py: its display and session bus once it is up.
class PrivateDesktop {
 public:
  // Fatal failures go through gtest: the caller checks HasFatalFailure().
  void Start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", GuiScript("desktop.py"), state_.path()},
        std::vector<std::string>{}, state_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(state_.file("env").c_str(), F_OK) == 0; }, 60))
        << process_->Stderr();
    std::istringstream env(testenv::ReadWholeFile(state_.file("env")));
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("DISPLAY=", 0) == 0) display_ = line.substr(8);
      if (!line.empty()) prefix_ += testenv::ShellQuote(line) + " ";
    }
  }

  void Stop() {
    if (process_ && process_->Running()) {
      process_->Signal(SIGTERM);
      process_->Wait(30);
    }
  }

  ~PrivateDesktop() { Stop(); }

  const std::string& display() const { return display_; }
  // command with the desktop's display and session bus.
  std::string On(const std::string& command) const { return "env " + prefix_ + command; }

 private:
  testenv::TempDir state_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
  std::string prefix_;
};

TEST(PrivateDesktopTest, TheRegistryAnswersAfterTheDisplayTheTestHadIsGone) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus"}) {
    if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  PrivateDesktop earlier;
  earlier.Start();
  if (testing::Test::HasFatalFailure()) return;
  // As a test that made windows in its own process on an earlier desktop
  // has it: that desktop's display in the environment.
  testenv::ScopedEnv display("DISPLAY", earlier.display());
  PrivateDesktop desktop;
  desktop.Start();
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_NE(earlier.display(), desktop.display());
  earlier.Stop();

  // As a screen reader finds the registry: the accessibility bus from the
  // session bus, then the registry's list of applications on it.
  const testenv::CommandResult bus = testenv::RunCommand(
      desktop.On("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                 "org.a11y.Bus.GetAddress"));
  ASSERT_EQ(0, bus.exitCode) << bus.output;
  const size_t open = bus.output.find('\'');
  const size_t close = bus.output.rfind('\'');
  ASSERT_TRUE(open != std::string::npos && close > open) << bus.output;
  const std::string address = bus.output.substr(open + 1, close - open - 1);
  const testenv::CommandResult apps = testenv::RunCommand(
      "gdbus call --address " + testenv::ShellQuote(address) +
      " --dest org.a11y.atspi.Registry --object-path /org/a11y/atspi/accessible/root --method "
      "org.a11y.atspi.Accessible.GetChildren 2>&1");
  EXPECT_EQ(0, apps.exitCode) << apps.output;
}

}  // namespace
