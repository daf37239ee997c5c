// The log viewer and the update dialog as a user meets them: a real
// OrvaneMonitor on a private X display and D-Bus session
// (monitor/tests/gui/desktop.py) driving the real service, and the update
// feed's stand-in behind the program's "UpdateService" host switch.
//
// Screenshots (GDK_SCALE=2, a dark theme) go to screenshots/ in the test's
// working folder.
#include <gtest/gtest.h>

#include <ctime>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/IOVLogger.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/LogViewerRows.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/glue/HostSwitches.h"
#include "service/proxy/OVLoggerProxy.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

// Reads backuplog.csv with Python's csv module: per row the cells the
// viewer's backup list shows from it, but the first (a local time), joined
// by tabs.
constexpr char kReadHistory[] = R"PY(
import csv, sys
def size(n):
    n = int(n)
    if n == 0: return ""
    for unit, scale, decimals in (("TB", 1 << 40, 2), ("GB", 1 << 30, 2), ("MB", 1 << 20, 0), ("KB", 1 << 10, 0)):
        if n > scale:
            return ("%.2f %s" % (n / scale, unit)) if decimals else ("%d %s" % (n // scale, unit))
    return "%d bytes" % n
def plain(text):
    return "" if text == "*" else text.replace("&comma;", ",").replace("&quot;", '"')
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f):
        d = int(row[2])
        print("\t".join(["%02d:%02d:%02d" % (d // 3600, d % 3600 // 60, d % 60), row[4], size(row[5]), row[6],
                         size(row[7]), row[8], plain(row[9]), plain(row[10])]))
)PY";

class LogViewerDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
    MonitorDesktopTest::SetUp();
    if (HasFatalFailure()) return;
    // Each scenario starts from a monitor that has never checked.
    std::remove((port::UserSettingsDirectory() + "/orvanemonitor-settings.xml").c_str());
  }

  void TearDown() override {
    ResetTransport();
    MonitorDesktopTest::TearDown();
  }

  // The service with the given configuration in place before it starts;
  // waits for its API token.
  void StartConfiguredService(const std::string& config) {
    StartServiceWith(config);
    const std::string token =
        static_cast<const char*>(ServiceTokenPath(static_cast<const char*>(ServiceRuntimeDirectory()), port_));
    ASSERT_TRUE(WaitUntil([&] { return access(token.c_str(), F_OK) == 0; }, 120)) << daemon_->Stderr();
  }

  // Presses keys (xdotool names) in the window titled title. The keys go
  // to whatever has the focus then, press and release alike: a key named
  // after the window would have its release sent to that window, which the
  // press may have closed, and stay down.
  bool Keys(const std::string& title, const std::string& keys) {
    return Focus(title) &&
           testenv::RunCommand(Env() + "xdotool key --delay 150 " + keys + " >/dev/null 2>&1").exitCode == 0;
  }

  // Holds key down in the window titled title for a second and a half, as
  // a user who keeps it pressed: the display repeats it meanwhile.
  bool HoldKey(const std::string& title, const std::string& key) {
    return Focus(title) && testenv::RunCommand(Env() + "sh -c " +
                                               testenv::ShellQuote("xdotool keydown " + key +
                                                                   " && sleep 1.5; xdotool keyup " + key) +
                                               " >/dev/null 2>&1")
                               .exitCode == 0;
  }

  bool Focus(const std::string& title) {
    return testenv::RunCommand(Env() + "xdotool search --onlyvisible --limit 1 --name " +
                               testenv::ShellQuote("^" + title + "$") + " windowfocus --sync >/dev/null 2>&1")
               .exitCode == 0;
  }

  // "role: name" lines of the monitor's widgets; a wrapped label's lines
  // are joined by blanks.
  std::string Widgets() {
    const std::string out = MonitorDesktopTest::Widgets();
    std::string joined;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      joined += (line.find(": ") == std::string::npos && !joined.empty() ? " " : "\n") + line;
    }
    return joined + "\n";
  }
};

// A backup run, then "View Backup History...": the window lists the run as
// the service logged it, its operations below; Escape closes it, even held,
// and leaves the main window shown.
TEST_F(LogViewerDesktopTest, BackupHistoryShowsTheRunTheServiceLogged) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::WriteWholeFile(source.file("numbers.csv"), std::string(300000, '7'));
  const std::string config = ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
    global.logDuration.SetValue(30);
    AddBlockJob(bucket, "documents", source.path());
  });
  StartConfiguredService(config);
  if (HasFatalFailure()) return;
  MakeVault(config);
  if (HasFatalFailure()) return;

  ChildProcess& monitor = StartMonitor({"--startbackups"});
  // The service keeps its logs under the configuration's cache folder.
  const std::string history = cache_.path() + "/logs/backuplog.csv";
  ASSERT_TRUE(WaitUntil([&] { return !testenv::ReadWholeFile(history).empty(); }, 300))
      << monitor.Stderr() << daemon_->Stderr();

  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Activity Monitor"); }, 60));
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "View Backup History..."); }, 60)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Backup History"); }, 60)) << monitor.Stderr();
  // The first row selected from the keyboard shows its operations.
  EXPECT_TRUE(Keys("Orvane Backup History", "ctrl+space"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Screenshot("logviewer-backup-history");

  // What the viewer shows of the run equals what Python's csv reads from
  // the service's file.
  const std::string script = work_.file("read_history.py");
  testenv::WriteWholeFile(script, kReadHistory);
  const testenv::CommandResult python =
      testenv::RunCommand("/usr/bin/python3 " + testenv::ShellQuote(script) + " " + testenv::ShellQuote(history));
  ASSERT_EQ(python.exitCode, 0) << python.output;
  ResetTransport();
  SetTransportAddress("127.0.0.1", port_);
  OVManagerProxy::SayHello("");
  std::unique_ptr<OVLoggerProxy> logger = OVLoggerProxy::Create();
  std::unique_ptr<BackupLogList> runs(logger->LoadBackupLog());
  ASSERT_NE(runs, nullptr);
  std::string shown;
  for (_BackupLog* run = runs->GetFirst(); run != nullptr; run = runs->GetNext(run)) {
    for (int column = 1; column < kBackupColumnCount; ++column) {
      shown += BackupCellText(*run, column) + (column + 1 < kBackupColumnCount ? "\t" : "\n");
    }
  }
  EXPECT_EQ(shown, python.output);
  EXPECT_NE(shown.find("\tdocuments\n"), std::string::npos) << shown;
  ASSERT_NE(runs->GetHead(), nullptr);
  std::unique_ptr<OperationLog> operations(logger->LoadBackupOperationLog(runs->GetHead()->backupID));
  EXPECT_GE(operations->GetCount(), 2) << "both files went up";
  logger.reset();
  ResetTransport();

  // Tab reaches the operations. Escape held there closes the viewer and
  // only the viewer: the key's repeats do not reach the main window, which
  // stays shown.
  EXPECT_TRUE(Keys("Orvane Backup History", "Tab"));
  EXPECT_TRUE(HoldKey("Orvane Backup History", "Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Orvane Backup History"); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(WindowTitledShown("Orvane Activity Monitor"));

  // The activity log of the same service: a choice of days, opened on
  // today's. The service's log of today's operations outside any run, and
  // an older day's.
  char today[16];
  char todayFile[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  std::strftime(todayFile, sizeof todayFile, "daily-%Y%m%d.csv", &local);
  testenv::WriteWholeFile(cache_.path() + "/logs/daily-20200101.csv", "1,demo,/old.txt,5,5,1577880000,0,OK,*,\n");
  testenv::WriteWholeFile(cache_.path() + "/logs/" + std::string(todayFile),
                          "1,demo,/today.txt,5,5," + std::to_string(now) + ",0,OK,*,\n");
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "View Network Drive Activity Log..."); }, 60))
      << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Activity Log"); }, 60)) << monitor.Stderr();
  EXPECT_NE(Widgets().find("label: All activity by date:"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return Widgets().find(std::string("combo box: ") + today + "\n") != std::string::npos; },
                        30))
      << today << "\n" << Widgets();
  Screenshot("logviewer-activity-log");

  // Escape closes a viewer, and the main window's own Escape puts it in
  // the tray, from which it comes back.
  EXPECT_TRUE(Keys("Orvane Activity Log", "Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Orvane Activity Log"); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(WindowTitledShown("Orvane Activity Monitor"));
  EXPECT_TRUE(Keys("Orvane Activity Monitor", "Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Orvane Activity Monitor"); }, 30));
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  EXPECT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Activity Monitor"); }, 30));
  ASSERT_TRUE(monitor.Running()) << monitor.Stderr();
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
  const std::string settings = testenv::ReadWholeFile(port::UserSettingsDirectory() + "/orvanemonitor-settings.xml");
  EXPECT_NE(settings.find("<logviewer.size>"), std::string::npos) << settings;
  EXPECT_NE(settings.find("<logviewer.operationview.cwidths>"), std::string::npos) << settings;
}

// The feed offers a newer build: the automatic check at start opens the
// dialog; "Skip this Version" keeps the next run's automatic check quiet;
// "Check for Updates..." offers it again, and Escape reminds later.
TEST_F(LogViewerDesktopTest, AnUpdateIsOfferedSkippedAndOfferedAgainFromHelp) {
  testenv::TempDir feedDir;
  testenv::WriteWholeFile(
      feedDir.file("feed.xml"),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
      "<channel><title>Orvane</title><item><title>Orvane 3.12</title>"
      "<sparkle:releaseNotesLink>https://localhost/notes</sparkle:releaseNotesLink>"
      "<enclosure url=\"https://localhost/orvane_3.12_amd64.deb\" length=\"7\" type=\"application/octet-stream\" "
      "sparkle:version=\"312\" sparkle:shortVersionString=\"3.12\" md5=\"00000000000000000000000000000000\" />"
      "</item></channel>\n</rss>\n");
  standin::StandIn feed("feedserver.py", {"--feed", feedDir.file("feed.xml")}, true);
  ASSERT_TRUE(feed.ok()) << feed.error();
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("UpdateService", feed.host().c_str()));
  }
  auto feedRequests = [&] { return static_cast<int>(feed.Requests().size()); };
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  StartConfiguredService(ConfigText());
  if (HasFatalFailure()) return;

  ChildProcess& first = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Update Available"); }, 180))
      << first.Stderr() << daemon_->Stderr();
  EXPECT_NE(Widgets().find("label: A new version of Orvane (Orvane 3.12) is available."), std::string::npos)
      << Widgets();
  Screenshot("update-available");
  ASSERT_TRUE(ClickWidget("push button", "Skip this Version"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Skip this Version"); }, 30)) << Widgets();
  Screenshot("update-skipped");
  ASSERT_TRUE(ClickWidget("push button", "OK"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Orvane Update Available"); }, 30));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30), 0);
  const std::string settingsFile = port::UserSettingsDirectory() + "/orvanemonitor-settings.xml";
  EXPECT_NE(testenv::ReadWholeFile(settingsFile).find("<updater.skip>312</updater.skip>"), std::string::npos)
      << testenv::ReadWholeFile(settingsFile);
  EXPECT_EQ(feedRequests(), 1);

  // The next run checks at once, and keeps quiet about the skipped build.
  ChildProcess& second = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return feedRequests() == 2; }, 180)) << second.Stderr();
  // The answer is on the monitor's event queue within a think pass or two.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_FALSE(WindowTitledShown("Orvane Update Available"));

  // From the Help menu the skipped build is offered again; Escape is
  // "Remind Me Later".
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Activity Monitor"); }, 60));
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "Check for Updates..."); }, 60)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Orvane Update Available"); }, 60)) << second.Stderr();
  Keys("Orvane Update Available", "Escape");
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Orvane Update Available"); }, 30));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(30), 0);
  EXPECT_NE(testenv::ReadWholeFile(settingsFile).find("<updater.skip>0</updater.skip>"), std::string::npos);
  EXPECT_EQ(feedRequests(), 3);
}

}  // namespace
