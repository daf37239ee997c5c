// The configure dialog as a user meets it: the real OrvaneMonitor on a
// private desktop in front of the real service opens it from its toolbar;
// the keyboard moves through the settings tree (whose items the toolkit
// draws itself, so the accessibility bus does not list them) and the shown
// page's title is read through the accessibility bus; OK closes it.
#include <gtest/gtest.h>

#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using monitortest::Look;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr const char* kMainTitle = "Orvane Activity Monitor";
constexpr const char* kTitle = "Orvane Configuration";

class ConfigureWindowTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed (scripts/setup-debian.sh)";
    MonitorDesktopTest::SetUp();
  }

  bool Key(const std::string& key) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(kTitle) +
                                 " windowfocus --sync key " + key + " 2>&1"))
               .exitCode == 0;
  }

  // A click at (x, y) of the configure dialog, in pixels.
  bool ClickAt(int x, int y) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(kTitle) +
                                 " windowfocus --sync mousemove --window %1 " + std::to_string(x) + " " +
                                 std::to_string(y) + " click 1 2>&1"))
               .exitCode == 0;
  }

  bool PageShown(const std::string& title) {
    return WaitUntil([&] { return Accessible("label", title) == title; }, 20);
  }
};

TEST_F(ConfigureWindowTest, TheKeyboardWalksTheTreeAndEachPageShowsItsTitle) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor({}, Look::kPlain);
  ASSERT_TRUE(WaitUntil([&] { return Tray().find("|orvane-tray-connecting|") == std::string::npos && !Tray().empty(); },
                        180))
      << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kMainTitle); }, 30));
  ASSERT_TRUE(WaitUntil([&] { return Press("Configure"); }, 60)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 60)) << monitor.Stderr();
  EXPECT_TRUE(PageShown("Welcome to Orvane")) << Widgets();
  Screenshot("configure-welcome");

  // The first row of the tree, under the 61-pixel banner; then the keys.
  ASSERT_TRUE(ClickAt(90, 72));
  EXPECT_TRUE(PageShown("Application Settings")) << Widgets();
  ASSERT_TRUE(Key("Right"));
  ASSERT_TRUE(Key("Down"));
  EXPECT_TRUE(PageShown("Orvane Account")) << Widgets();
  ASSERT_TRUE(Key("Down"));
  EXPECT_TRUE(PageShown("Network Settings")) << Widgets();
  ASSERT_TRUE(Key("Down"));
  EXPECT_TRUE(PageShown("Bandwidth Limiting")) << Widgets();
  Screenshot("configure-bandwidth-keyboard");

  ASSERT_TRUE(Press("OK"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown(kTitle); }, 30));
}

}  // namespace
