// The configure dialog as a user meets it: the real OrvaneMonitor on a
// private desktop in front of the real service opens it from its toolbar;
// the keyboard moves through the settings tree (whose items the toolkit
// draws itself, so the accessibility bus does not list them) and the shown
// page's title is read through the accessibility bus; OK closes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>

#include "config/OVConfiguration.h"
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
  // Once the monitor's tray is up: the activity monitor, then its Configure
  // button, to the configure window.
  void OpenFromTheTray(ChildProcess& monitor) {
    ASSERT_TRUE(
        WaitUntil([&] { return Tray().find("|orvane-tray-connecting|") == std::string::npos && !Tray().empty(); }, 180))
        << Tray() << monitor.Stderr();
    ASSERT_TRUE(ClickTray("&View Activity Monitor"));
    ASSERT_TRUE(WaitUntil([&] { return WindowShown(kMainTitle); }, 30));
    ASSERT_TRUE(WaitUntil([&] { return Press("Configure"); }, 60)) << Widgets();
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 60)) << monitor.Stderr();
  }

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
  OpenFromTheTray(monitor);
  if (HasFatalFailure()) return;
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

// A session's language: the locale LANG names, the localedef source it is
// built from, and 22:00 in the session's own format.
struct Session {
  const char* name;
  const char* locale;
  const char* source;
  const char* tenPm;
};

const Session kSessions[] = {{"German", "de_DE.UTF-8", "de_DE", "22:00"},
                             {"American", "en_US.UTF-8", "en_US", "10:00 PM"}};

void PrintTo(const Session& session, std::ostream* out) { *out << session.locale; }

// Each session is a test of its own, with its own desktop and service: the
// two share nothing, and one test that walked both took more than two
// minutes on a busy two-core machine.
class ConfigureWindowSessionTest : public ConfigureWindowTest, public ::testing::WithParamInterface<Session> {};

// The pages in a German or an American session (LANG, with the locale built
// into a private folder: a test machine has only C and POSIX): each page
// shows, the bandwidth page's hours in the session's own format. Screenshots
// of every page.
TEST_P(ConfigureWindowSessionTest, ThePagesInTheSessionsLanguage) {
  if (!testenv::HaveTool("localedef")) GTEST_SKIP() << "localedef is not installed (package locales)";
  const Session& session = GetParam();
  testenv::TempDir locales;
  const testenv::CommandResult built = testenv::RunCommand("localedef -i " + std::string(session.source) +
                                                           " -f UTF-8 " +
                                                           testenv::ShellQuote(locales.file(session.locale)) + " 2>&1");
  if (access(locales.file(session.locale).c_str(), F_OK) != 0) {
    GTEST_SKIP() << session.locale << " cannot be built: " << built.output;
  }
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) {
    // A window from 22:00 to 6:00, so that the page shows the hours.
    global.uploadLimit.enableLimit.SetValue(true);
    global.uploadLimit.rateLimit.SetValue(100);
    global.uploadLimit.limitTimeRange.SetValue(true);
    global.uploadLimit.startTime.SetValue(1320);
    global.uploadLimit.endTime.SetValue(360);
  });
  WaitForService();
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor({}, Look::kPlain,
                                       {"LOCPATH=" + locales.path(), "LANG=" + std::string(session.locale),
                                        "-LC_ALL", "-LC_TIME", "-LC_MESSAGES", "-LANGUAGE"});
  OpenFromTheTray(monitor);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(PageShown("Welcome to Orvane")) << Widgets();
  const std::string prefix = std::string("configure-") + session.source + "-";
  Screenshot(prefix + "welcome");
  ASSERT_TRUE(ClickAt(90, 72));
  EXPECT_TRUE(PageShown("Application Settings")) << Widgets();
  Screenshot(prefix + "application");
  ASSERT_TRUE(Key("Right"));
  const char* kPages[][2] = {{"Orvane Account", "account"},
                             {"Network Settings", "network"},
                             {"Bandwidth Limiting", "bandwidth"},
                             {"File Sharing", "filesharing"}};
  for (const auto& page : kPages) {
    ASSERT_TRUE(Key("Down"));
    EXPECT_TRUE(PageShown(page[0])) << Widgets();
    if (std::string(page[1]) == "bandwidth") {
      EXPECT_TRUE(WaitUntil([&] { return HasWidget(std::string("combo box: ") + session.tenPm); }, 20)) << Widgets();
    }
    Screenshot(prefix + page[1]);
  }
  monitor.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !monitor.Running(); }, 60));
  monitor.Wait(30);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ConfigureWindowSessionTest, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<Session>& info) { return std::string(info.param.name); });

}  // namespace
