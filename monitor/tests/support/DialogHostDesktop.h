// The monitor's tests that run one dialog in the dialog host
// (tests/gui/dialoghost) against the real service on a private desktop, at
// twice the scale in a dark theme, and drive its windows through the
// accessibility bus (gui/windowdriver.py).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace monitortest {

class DialogHostDesktopTest : public MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // The dialog host running dialog for the service's first disk and job
  // ("0": the first, whatever id a restarted service gave it), with
  // extraEnv in its environment and argument after them, when given.
  ChildProcess& StartHost(const std::string& dialog, const std::vector<std::string>& extraEnv = {},
                          const std::string& argument = "") {
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"WAYLAND_DISPLAY=", "GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {ORVANE_DIALOG_HOST, std::to_string(port_), dialog, "0", "0",
                                     work_.file("host-settings.xml")};
    if (!argument.empty()) argv.push_back(argument);
    monitors_.push_back(std::make_unique<ChildProcess>(argv, env, work_.path()));
    return *monitors_.back();
  }

  // windowdriver.py on the window titled title; its exit code and output.
  testenv::CommandResult Drive(const std::string& title, const std::string& args) {
    return ScriptLine("windowdriver.py", "OrvaneMonitor " + testenv::ShellQuote(title) + " " + args, true);
  }
  bool PressIn(const std::string& title, const std::string& button) {
    return Drive(title, "press " + testenv::ShellQuote(button)).exitCode == 0;
  }
  std::string TextsOf(const std::string& title) { return Drive(title, "texts").output; }
  // The host's first window waits on its connection, the service's answers
  // and the accessibility bus, each slow on a crowded machine.
  bool Shows(const std::string& title, int seconds = 180) {
    return WaitUntil([&] { return Drive(title, "texts").exitCode == 0 && WindowTitledShown(title); }, seconds);
  }
  bool Gone(const std::string& title) { return WaitUntil([&] { return !WindowTitledShown(title); }, 30); }

  // What each side says of a window that did not show: the host's state
  // (ChildState), whether the display shows the window, what the
  // accessibility bus answers for it and which applications it knows. A
  // window that never shows is otherwise one bare "false".
  std::string WhyNotShown(const std::string& title, ChildProcess& host) {
    const testenv::CommandResult driven = Drive(title, "texts");
    const testenv::CommandResult apps =
        Script({"-c", "import pyatspi\nfor app in pyatspi.Registry.getDesktop(0):\n"
                      "    print(app.name if app is not None else None)\n"},
               true);
    return ChildState(host) + "the display shows it: " + (WindowTitledShown(title) ? "yes" : "no") +
           "\nthe bus (exit " + std::to_string(driven.exitCode) + "):\n" + driven.output +
           "applications on the bus (exit " + std::to_string(apps.exitCode) + "):\n" + apps.output;
  }
};

}  // namespace monitortest
