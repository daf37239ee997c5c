// The log viewer and the update dialog as a user meets them: a real
// OrvaneMonitor on a private X display and D-Bus session
// (monitor/tests/gui/desktop.py) driving the real service, and the update
// feed's stand-in behind the program's "UpdateService" host switch.
//
// Screenshots (GDK_SCALE=2, a dark theme) go to screenshots/ in the test's
// working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/glue/HostSwitches.h"
#include "service/host/OVService.h"
#include "service/proxy/OVLoggerProxy.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

std::string GuiScript(const char* name) { return std::string(ORVANE_MONITOR_GUI_DIR) + "/" + name; }

// text as a Python string literal.
std::string PythonLiteral(const std::string& text) {
  std::string out = "'";
  for (unsigned char ch : text) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
    out += (ch >= 0x20 && ch < 0x7f && ch != '\\' && ch != '\'') ? std::string(1, static_cast<char>(ch))
                                                                   : std::string(escaped);
  }
  return out + "'";
}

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

class LogViewerDesktopTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    if (testenv::RunCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").exitCode != 0) {
      GTEST_SKIP() << "python3-pyatspi is not installed";
    }
    DiskServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // Each scenario starts from a monitor that has never checked.
    std::remove((port::UserSettingsDirectory() + "/orvanemonitor-settings.xml").c_str());
  }

  void TearDown() override {
    ResetTransport();
    for (auto& monitor : monitors_) {
      if (monitor->Running()) monitor->Signal(SIGKILL);
      monitor->Wait(30);
    }
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    DiskServiceTest::TearDown();
  }

  void StartDesktop() {
    std::vector<std::string> argv = {"/usr/bin/python3", GuiScript("desktop.py"), desktopState_.path(), "--watcher"};
    desktop_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(desktopState_.file("env").c_str(), F_OK) == 0; }, 60))
        << desktop_->Stderr();
    std::istringstream env(testenv::ReadWholeFile(desktopState_.file("env")));
    for (std::string line; std::getline(env, line);) {
      if (!line.empty()) desktopEnv_.push_back(line);
    }
  }

  ChildProcess& StartMonitor(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {servicetest::MonitorBinary(), "--servicePort=" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"GDK_SCALE=2", "GTK_THEME=Adwaita:dark", "WAYLAND_DISPLAY="});
    monitors_.push_back(std::make_unique<ChildProcess>(argv, env, work_.path()));
    return *monitors_.back();
  }

  // The service with the given configuration in place before it starts.
  void StartConfiguredService(const std::string& config) {
    testenv::WriteWholeFile(port::CommonAppDataDirectory() + "/orvane-settings.xml", config);
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
    const std::string token =
        static_cast<const char*>(ServiceTokenPath(static_cast<const char*>(ServiceRuntimeDirectory()), port_));
    ASSERT_TRUE(WaitUntil([&] { return access(token.c_str(), F_OK) == 0; }, 120)) << daemon_->Stderr();
  }

  // Runs a Python body with a greeted client c of the service; its output.
  testenv::CommandResult ClientSession(const std::string& body) {
    const std::string script = work_.file("client.py");
    testenv::WriteWholeFile(script, "import orvane_xmlrpc as ox\nc = ox.ServiceClient(" + std::to_string(port_) +
                                        ")\nc.hello()\n" + body);
    const std::string client = servicetest::XmlRpcClientScript();
    return testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }

  std::string Env() {
    std::string prefix;
    for (const std::string& line : desktopEnv_) prefix += testenv::ShellQuote(line) + " ";
    return prefix.empty() ? std::string() : "env " + prefix;
  }

  bool WindowShown(const std::string& title) {
    return testenv::RunCommand(Env() + "xdotool search --onlyvisible --name " + testenv::ShellQuote("^" + title + "$") +
                               " >/dev/null 2>&1")
               .exitCode == 0;
  }

  // Presses keys (xdotool names) in the window titled title. False also
  // when a key closed the window before its release reached it.
  bool Keys(const std::string& title, const std::string& keys) {
    return testenv::RunCommand(Env() + "xdotool search --onlyvisible --limit 1 --name " +
                               testenv::ShellQuote("^" + title + "$") + " windowfocus --sync key --delay 150 " + keys +
                               " >/dev/null 2>&1")
               .exitCode == 0;
  }

  // "role: name" lines of the monitor's widgets; a wrapped label's lines
  // are joined by blanks.
  std::string Widgets() {
    std::string out = testenv::RunCommand("/usr/bin/python3 " + testenv::ShellQuote(GuiScript("widgets.py")) + " " +
                               testenv::ShellQuote(desktopState_.path()) + " dump 2>&1")
                          .output;
    std::string joined;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      joined += (line.find(": ") == std::string::npos && !joined.empty() ? " " : "\n") + line;
    }
    return joined + "\n";
  }

  bool ClickWidget(const std::string& role, const std::string& name) {
    return testenv::RunCommand("/usr/bin/python3 " + testenv::ShellQuote(GuiScript("widgets.py")) + " " +
                               testenv::ShellQuote(desktopState_.path()) + " click " + testenv::ShellQuote(role) + " " +
                               testenv::ShellQuote(name))
               .exitCode == 0;
  }

  bool ClickTray(const std::string& label) {
    return testenv::RunCommand("/usr/bin/python3 " + testenv::ShellQuote(GuiScript("sni.py")) + " " +
                               testenv::ShellQuote(desktopState_.path()) + " click " + testenv::ShellQuote(label))
               .exitCode == 0;
  }

  void Screenshot(const std::string& name) {
    ::mkdir("screenshots", 0755);
    testenv::RunCommand(Env() + "import -window root screenshots/" + name + ".png >/dev/null 2>&1");
  }

  testenv::TempDir desktopState_;
  std::unique_ptr<ChildProcess> desktop_;
  std::vector<std::string> desktopEnv_;
  std::vector<std::unique_ptr<ChildProcess>> monitors_;
};

// A backup run, then "View Backup History...": the window lists the run as
// the service logged it, its operations below; Escape closes it.
TEST_F(LogViewerDesktopTest, BackupHistoryShowsTheRunTheServiceLogged) {
  StartDesktop();
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::WriteWholeFile(source.file("numbers.csv"), std::string(300000, '7'));
  const std::string config = ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
    global.logDuration.SetValue(30);
    auto* job = new BackupJobConfig();
    job->jobName.SetValue("documents");
    job->backupJobType.SetValue(kBackupJobBlock);
    job->useSnapshots.SetValue(false);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(source.path().c_str());
    job->AddDirectory(folder);
    bucket.AddBackupJob(job);
  });
  StartConfiguredService(config);
  if (HasFatalFailure()) return;
  // The disk's vault exists before the monitor comes, as the set-up wizard
  // leaves it.
  const testenv::CommandResult prepared = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "mgr('SetConfig', configuration=" + PythonLiteral(config) + ")\n"
      "mgr('Startup')\n"
      "import xml.etree.ElementTree as ET\n"
      "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
      "mgr('CreateBackupVault', bucketID=bucket)\n"
      "mgr('SaveConfig', allowUserInteraction=0)\n");
  ASSERT_EQ(prepared.exitCode, 0) << prepared.output << daemon_->Stderr();

  ChildProcess& monitor = StartMonitor({"--startbackups"});
  // The service keeps its logs under the configuration's cache folder.
  const std::string history = cache_.path() + "/logs/backuplog.csv";
  ASSERT_TRUE(WaitUntil([&] { return !testenv::ReadWholeFile(history).empty(); }, 300))
      << monitor.Stderr() << daemon_->Stderr();

  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Activity Monitor"); }, 60));
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "View Backup History..."); }, 60)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Backup History"); }, 60)) << monitor.Stderr();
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

  // Tab reaches the operations.
  EXPECT_TRUE(Keys("Orvane Backup History", "Tab"));

  // The activity log of the same service: a choice of days.
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "View Network Drive Activity Log..."); }, 60))
      << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Activity Log"); }, 60)) << monitor.Stderr();
  EXPECT_NE(Widgets().find("label: All activity by date:"), std::string::npos);
  Screenshot("logviewer-activity-log");

  // Escape closes a viewer.
  Keys("Orvane Activity Log", "Escape");
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown("Orvane Activity Log"); }, 30));
  std::this_thread::sleep_for(std::chrono::seconds(2));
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
  StartDesktop();
  if (HasFatalFailure()) return;
  StartConfiguredService(ConfigText());
  if (HasFatalFailure()) return;

  ChildProcess& first = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Update Available"); }, 180))
      << first.Stderr() << daemon_->Stderr();
  EXPECT_NE(Widgets().find("label: A new version of Orvane (Orvane 3.12) is available."), std::string::npos)
      << Widgets();
  Screenshot("update-available");
  ASSERT_TRUE(ClickWidget("push button", "Skip this Version"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Skip this Version"); }, 30)) << Widgets();
  Screenshot("update-skipped");
  ASSERT_TRUE(ClickWidget("push button", "OK"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown("Orvane Update Available"); }, 30));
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
  EXPECT_FALSE(WindowShown("Orvane Update Available"));

  // From the Help menu the skipped build is offered again; Escape is
  // "Remind Me Later".
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Activity Monitor"); }, 60));
  ASSERT_TRUE(WaitUntil([&] { return ClickWidget("menu item", "Check for Updates..."); }, 60)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Orvane Update Available"); }, 60)) << second.Stderr();
  Keys("Orvane Update Available", "Escape");
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown("Orvane Update Available"); }, 30));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(30), 0);
  EXPECT_NE(testenv::ReadWholeFile(settingsFile).find("<updater.skip>0</updater.skip>"), std::string::npos);
  EXPECT_EQ(feedRequests(), 3);
}

}  // namespace
