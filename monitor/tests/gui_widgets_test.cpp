// The error display and the shared widgets on a private desktop
// (monitor/tests/gui/desktop.py): the widgets alone in a gallery program
// named as the monitor (tests/helpers/DialogsGallery.cpp), and the debug
// log window of the real monitor with the real service. What the dialogs
// copy is read back from the CLIPBOARD selection with xclip, the urgency
// hint of a window with xprop.
//
// Screenshots (GDK_SCALE=2, a dark theme, and the plain look for the error
// dialog) go under screenshots/ in the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

class DialogsDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"xclip", "xprop"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // The gallery showing mode, with its state in gallery_.
  ChildProcess& StartGallery(const std::string& mode, monitortest::Look look = monitortest::Look::kScaledDark) {
    std::vector<std::string> env = desktopEnv_;
    env.push_back("WAYLAND_DISPLAY=");
    if (look == monitortest::Look::kScaledDark) env.insert(env.end(), {"GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
    monitors_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{ORVANE_DIALOGS_GALLERY, mode, gallery_.path()}, env, work_.path()));
    return *monitors_.back();
  }

  std::string Clipboard() {
    return testenv::RunCommand(X("xclip -o -selection clipboard 2>/dev/null")).output;
  }

  // Whether the window titled title has its urgency hint set.
  bool Urgent(const std::string& title) {
    const std::string id = monitortest::WithoutLineEnds(
        testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote("^" + title + "$") +
                              " 2>/dev/null"))
            .output);
    if (id.empty() || id.find('\n') != std::string::npos) return false;
    return testenv::RunCommand(X("xprop -id " + id + " WM_HINTS")).output.find("urgency") != std::string::npos;
  }

  bool FileThere(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  testenv::TempDir gallery_;
};

// The error dialog of a failed listing: its texts, the details pane opened,
// and "Copy to Clipboard" putting exactly the report on the clipboard.
TEST_F(DialogsDesktopTest, TheErrorDialogCopiesItsReport) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  for (monitortest::Look look : {monitortest::Look::kScaledDark, monitortest::Look::kPlain}) {
    const std::string suffix = look == monitortest::Look::kPlain ? "-plain" : "";
    unlink(gallery_.file("expected-details").c_str());
    ChildProcess& gallery = StartGallery("error-dialog", look);
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Error"); }, 60)) << gallery.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return FileThere(gallery_.file("expected-details")); }, 10));
    const std::string widgets = Widgets();
    for (const char* line : {"label: Error getting remote directory listing",
                             "label: xFailed - Listing of folder 1 failed", "push button: OK"}) {
      EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
    }
    // Collapsed: the report and its button are not shown yet.
    EXPECT_EQ(Accessible("push button", "Copy to Clipboard"), "") << widgets;
    Screenshot("error-dialog" + suffix);

    ASSERT_TRUE(ClickWidget("toggle button", "Details")) << widgets;
    ASSERT_TRUE(WaitUntil([&] { return Accessible("push button", "Copy to Clipboard") == "Copy to Clipboard"; }, 30))
        << Widgets();
    Screenshot("error-dialog-details" + suffix);
    // Expanded, the dialog stays on the 1600 x 1000 screen at either scale:
    // the report scrolls instead.
    const std::string geometry = testenv::RunCommand(
        X("xdotool search --onlyvisible --name '^Orvane Error$' getwindowgeometry --shell 2>/dev/null")).output;
    auto value = [&](const std::string& key) {
      const size_t at = geometry.find("\n" + key + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 2);
    };
    EXPECT_GE(value("Y"), 0) << geometry;
    EXPECT_GT(value("HEIGHT"), 0) << geometry;
    EXPECT_LE(value("Y") + value("HEIGHT"), 1000) << geometry;
    EXPECT_LE(value("X") + value("WIDTH"), 1600) << geometry;
    ASSERT_TRUE(Press("Copy to Clipboard"));
    const std::string expected = testenv::ReadWholeFile(gallery_.file("expected-details"));
    EXPECT_NE(expected.find("Error Details (Orvane 3.16 Linux64)"), std::string::npos) << expected;
    EXPECT_TRUE(WaitUntil([&] { return Clipboard() == expected; }, 30)) << Clipboard() << "\n---\n" << expected;

    ASSERT_TRUE(Press("OK"));
    EXPECT_EQ(gallery.Wait(30), 0) << gallery.Stderr();
  }
}

// The error list: "Copy All Errors to Clipboard" from its context menu puts
// every report, newest first, each ended by CR LF; a new error while another
// program has the focus sets the window's urgency hint, a warning does not.
TEST_F(DialogsDesktopTest, TheErrorListCopiesEverythingAndAsksForAttentionOnAnError) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  const char* kTitle = "Orvane Errors Gallery";
  ChildProcess& gallery = StartGallery("error-box");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 60)) << gallery.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return FileThere(gallery_.file("expected-all")); }, 10));
  const std::string expected = testenv::ReadWholeFile(gallery_.file("expected-all"));
  // Three reports, newest first.
  const size_t third = expected.find("Error 3:");
  const size_t second = expected.find("Warning 2:");
  const size_t first = expected.find("Error 1:");
  ASSERT_TRUE(third != std::string::npos && second != std::string::npos && first != std::string::npos) << expected;
  EXPECT_TRUE(third < second && second < first) << expected;

  // The list's context menu, opened with the right button.
  const std::string window = "xdotool search --onlyvisible --name " + testenv::ShellQuote(std::string("^") + kTitle + "$");
  ASSERT_EQ(testenv::RunCommand(X(window + " windowfocus --sync mousemove --window %1 120 60 click 3")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Accessible("menu item", "Copy All Errors") != ""; }, 30)) << Widgets();
  const std::string widgets = Widgets();
  for (const char* item : {"Show Details...", "Copy to Clipboard", "Copy All Errors to Clipboard", "Clear All Errors"}) {
    EXPECT_NE(widgets.find(std::string("menu item: ") + item + "\n"), std::string::npos) << item << "\n" << widgets;
  }
  Screenshot("error-list-menu");
  ASSERT_TRUE(ClickWidget("menu item", "Copy All Errors to Clipboard"));
  EXPECT_TRUE(WaitUntil([&] { return Clipboard() == expected; }, 30)) << Clipboard() << "\n---\n" << expected;
  size_t reports = 0;
  for (size_t at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at + 2)) ++reports;
  EXPECT_EQ(reports, 3u);
  EXPECT_EQ(expected.substr(expected.size() - 2), "\r\n");

  // Another program takes the focus.
  ChildProcess clock({"/usr/bin/xclock", "-title", "Other Program"}, desktopEnv_, work_.path());
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Other Program"); }, 30));
  ASSERT_EQ(testenv::RunCommand(X("xdotool search --onlyvisible --name '^Other Program$' windowfocus --sync")).exitCode,
            0);
  EXPECT_FALSE(Urgent(kTitle));

  // A warning: no attention asked.
  testenv::WriteWholeFile(gallery_.file("add-warning"), "");
  ASSERT_TRUE(WaitUntil([&] { return FileThere(gallery_.file("added-4")); }, 30)) << gallery.Stderr();
  EXPECT_FALSE(WaitUntil([&] { return Urgent(kTitle); }, 2)) << "a warning set the urgency hint";

  // An error: the hint is set (the toolkit takes it back after a while).
  testenv::WriteWholeFile(gallery_.file("add-error"), "");
  ASSERT_TRUE(WaitUntil([&] { return FileThere(gallery_.file("added-5")); }, 30)) << gallery.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Urgent(kTitle); }, 4)) << "no urgency hint for a new error";
  Screenshot("error-list-five-entries");
  clock.Signal(SIGTERM);
  clock.Wait(10);
}

// The folder list's ticks: Space raises one for each selected row in row
// order and none without a selection; a click on a row's check box raises
// one, a click on its label none; both clicks select the row.
TEST_F(DialogsDesktopTest, TheFolderListTicksSelectedRowsAndClickedBoxes) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  ChildProcess& gallery = StartGallery("checklist");
  ASSERT_TRUE(WaitUntil([&] { return FileThere(gallery_.file("checklist")); }, 60)) << gallery.Stderr();
  EXPECT_EQ(testenv::ReadWholeFile(gallery_.file("checklist")),
            "space, none selected\n"
            "space, rows 0 2 4 selected\n"
            "tick 0 id 10040\n"
            "tick 2 id 10040\n"
            "tick 4 id 10040\n"
            "other key\n"
            "click on picture of row 1\n"
            "tick 1 id 10040\n"
            "selected 1\n"
            "click on label of row 3\n"
            "selected 3\n");
  Screenshot("folder-list");
}

// The about box names the program and its version.
TEST_F(DialogsDesktopTest, TheAboutBoxShowsTheVersion) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  ChildProcess& gallery = StartGallery("about");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("About Orvane"); }, 60)) << gallery.Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"label: Orvane Monitor", "label: Version: 3.16 Linux64", "push button: OK"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  EXPECT_NE(widgets.find("http://www.orvane.net"), std::string::npos) << widgets;
  Screenshot("about");
  ASSERT_TRUE(Press("OK"));
  EXPECT_EQ(gallery.Wait(30), 0) << gallery.Stderr();
}

// The real monitor's debug log window: "Verbose logging" sets the level of
// the monitor and of the service to 5 and back to 3 (the service, with a
// debug log folder of its own, writes its log file only above 4); "Clear"
// with Cancel keeps the monitor's log file, with OK deletes it.
TEST_F(DialogsDesktopTest, VerboseLoggingAndClearingTheDebugLog) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  testenv::TempDir serviceState;
  const std::string serviceLog = serviceState.path() + "/orvane/orvane.log";
  testenv::WriteWholeFile(ServiceSettingsFile(), ConfigText());
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
      std::vector<std::string>{"-NOTIFY_SOCKET", "XDG_STATE_HOME=" + serviceState.path()}, work_.path());
  WaitForService();
  if (HasFatalFailure()) return;
  // The monitor's own log, from an earlier verbose session.
  const std::string monitorLog = port::DebugLogDirectory() + "/orvane.log";
  ASSERT_TRUE(port::EnsureDirectory(port::DebugLogDirectory(), 0700));
  testenv::WriteWholeFile(monitorLog, "10:00:00: an earlier session\n");

  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Activity Monitor"); }, 180)) << monitor.Stderr();
  // The window offers "Verbose logging" once the service's settings say
  // that its debug mode is off: opened while the monitor is still starting
  // (a busy machine), it leaves the box hidden until it is opened again, as
  // a user would.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ChooseMenuItem("View Debug Log") && WindowTitledShown("Orvane Debug Log") &&
               Accessible("check box", "Verbose logging") == "Verbose logging";
      },
      60))
      << Widgets();
  EXPECT_TRUE(HasWidget("push button: Clear")) << Widgets();
  Screenshot("debug-log");

  // A call the service refuses: above level 4 its exception is logged.
  auto refusedCall = [&] {
    const testenv::CommandResult r = ClientSession(
        "try:\n    c.call('NoSuchMethodOfTheTest')\nexcept Exception:\n    pass\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
  };
  refusedCall();
  ::sleep(1);
  EXPECT_FALSE(FileThere(serviceLog)) << "the service logs at level 3";

  ASSERT_TRUE(ClickWidget("check box", "Verbose logging"));
  // Level 5: the service writes its log.
  ASSERT_TRUE(WaitUntil(
      [&] {
        refusedCall();
        return testenv::ReadWholeFile(serviceLog).find("xMethodNotFound") != std::string::npos;
      },
      // Each refused call starts a Python client: on two busy cores a
      // few seconds apiece.
      180))
      << daemon_->Stderr();
  Screenshot("debug-log-verbose");

  ASSERT_TRUE(ClickWidget("check box", "Verbose logging"));
  // Level 3: a refused call is no longer logged. The box's call reaches the
  // service before the next one of the monitor's own, so once the log has
  // settled, calls leave it as it is.
  std::string settled;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = testenv::ReadWholeFile(serviceLog);
        ::usleep(1500 * 1000);
        settled = testenv::ReadWholeFile(serviceLog);
        return now == settled;
      },
      60));
  refusedCall();
  refusedCall();
  ::sleep(1);
  EXPECT_EQ(testenv::ReadWholeFile(serviceLog), settled) << "the service still logs above 4";

  // "Clear", then Cancel: the file stays.
  ASSERT_TRUE(ClickWidget("push button", "Clear"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Clear Debug Log"); }, 30));
  Screenshot("debug-log-clear-question");
  ASSERT_TRUE(ClickWidget("push button", "Cancel")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Clear Debug Log"); }, 30));
  EXPECT_TRUE(FileThere(monitorLog));
  // "Clear", then OK: the file and the text go.
  ASSERT_TRUE(ClickWidget("push button", "Clear"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Clear Debug Log"); }, 30));
  ASSERT_TRUE(ClickWidget("push button", "OK")) << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return !FileThere(monitorLog); }, 30));
  EXPECT_TRUE(FileThere(serviceLog)) << "only the monitor's own log is cleared";
  Screenshot("debug-log-cleared");
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

}  // namespace
