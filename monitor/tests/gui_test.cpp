// The desktop monitor as a user meets it: a real OrvaneMonitor on a private
// X display and D-Bus session (monitor/tests/gui/desktop.py), with a tray
// host that records what the monitor shows (a StatusNotifierWatcher, or an
// XEmbed tray, or none), driving the real service over its port.
//
// Each scenario saves screenshots (GDK_SCALE=2, a dark theme) under
// screenshots/ in the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "config/BackupJobConfig.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "sync/SyncUtil.h"

namespace {

using monitortest::GuiScript;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

class DesktopMonitorTest : public monitortest::MonitorDesktopTest {
 protected:
  bool MainWindowVisible() { return WindowShown("Orvane Activity Monitor"); }

  // Types text and Enter into the window titled title.
  bool TypeInto(const std::string& title, const std::string& text) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(title) +
                                 " windowfocus --sync type --delay 20 " + testenv::ShellQuote(text)) +
                               " && " + X("xdotool key --delay 50 Return"))
               .exitCode == 0;
  }
};

constexpr const char* kConnecting = "Orvane Monitor (connecting)|orvane-tray-connecting|Active";
constexpr const char* kNormal = "Orvane Monitor|orvane-tray-normal|Active";

// No service, then one; a second monitor; the service killed and back; a
// stop signal; a monitor killed outright and started again.
TEST_F(DesktopMonitorTest, TheTrayFollowsTheServiceAndOneMonitorRuns) {
  const bool haveAccessibility = HaveAccessibility();
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  ChildProcess& first = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kConnecting; }, 60)) << Tray() << first.Stderr();
  // A tray host is there: the window waits to be asked for.
  EXPECT_FALSE(MainWindowVisible());

  StartConfiguredService();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << daemon_->Stderr() << first.Stderr();

  // A second monitor hands over to the first and ends; the first shows itself.
  ChildProcess& second = StartMonitor();
  EXPECT_EQ(second.Wait(30), 0) << second.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, 30));
  Screenshot("monitor-connected");

  // While a monitor runs, the sync engine and the file manager see it.
  EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(true));

  // The service goes away mid-session and comes back.
  StopService();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kConnecting; }, 60)) << Tray();
  if (haveAccessibility) {
    EXPECT_TRUE(WaitUntil(
        [&] { return Accessible("label", "Orvane is connecting") == "Orvane is connecting to the local service..."; },
        30));
    // Without the service there is nothing to start or stop.
    EXPECT_EQ(Accessible("push button", "Start Backup"), "");
    Screenshot("monitor-connecting");
  }
  StartConfiguredService();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << first.Stderr();

  // Another client takes the manager: the monitor lets it go and waits for
  // the user to take it back.
  const testenv::CommandResult takeover = ClientSession("c.call('ManagerRetain')\n");
  ASSERT_EQ(takeover.exitCode, 0) << takeover.output;
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kConnecting; }, 60)) << Tray();
  // The window says so and offers to take the service back.
  if (haveAccessibility) {
    EXPECT_TRUE(WaitUntil([&] { return !Accessible("push button", "Reconnect").empty(); }, 30));
    EXPECT_EQ(Accessible("label", "Another client"),
              "Another client has connected to the local service and this client has been disabled.");
    Screenshot("monitor-client-replaced");
    ASSERT_TRUE(Press("Reconnect"));
    EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 60)) << Tray() << first.Stderr();
    EXPECT_TRUE(WaitUntil([&] { return Accessible("push button", "Reconnect").empty(); }, 30));
  }

  // A stop signal saves the settings and ends with 0.
  const std::string settings = port::UserSettingsDirectory() + "/orvanemonitor-settings.xml";
  unlink(settings.c_str());
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(30), 0) << first.Stderr();
  struct stat info {};
  ASSERT_EQ(stat(settings.c_str(), &info), 0) << "no settings file after SIGTERM";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(testenv::ReadWholeFile(settings).find("<monitor.size>"), std::string::npos)
      << testenv::ReadWholeFile(settings);

  // A monitor killed outright blocks no later one.
  ChildProcess& killed = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 120)) << Tray() << killed.Stderr();
  killed.Signal(SIGKILL);
  killed.Wait(30);
  ChildProcess& again = StartMonitor();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal && again.Running(); }, 120)) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30), 0);
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(true));
}

// A service of another version answers Hello with 120: the monitor says so
// and ends; a stop signal while the message is open still ends it with 0 and
// its settings saved.
TEST_F(DesktopMonitorTest, AServiceOfAnotherVersionEndsTheMonitor) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  // A stand-in service: its status file names its port, Hello answers 120.
  const int standInPort = servicetest::UnusedLoopbackPort();
  const std::string script = work_.file("mismatch.py");
  testenv::WriteWholeFile(script, R"PY(
import sys, xmlrpc.server
class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc",)
server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", int(sys.argv[1])), Handler, logRequests=False,
                                          allow_none=True)
def hello(*args, **kw):
    raise xmlrpc.client.Fault(1, '<exception><params>'
                                 '<param type="int" name="code" value="120" />'
                                 '<param type="string" name="codeString" value="xHelloMismatch" />'
                                 '<param type="string" name="errorDetails" value="Product mismatch" />'
                                 '</params><stackFrames></stackFrames></exception>')
server.register_function(hello, "Hello")
server.serve_forever()
)PY");
  ChildProcess standIn({"/usr/bin/python3", script, std::to_string(standInPort)}, {}, work_.path());
  const std::string runtime = static_cast<const char*>(ServiceRuntimeDirectory());
  ASSERT_TRUE(port::EnsureDirectory(runtime, 0700));
  const std::string status = runtime + "/" + OVService::kStatusFileName;
  testenv::WriteWholeFile(status, "<status><code>1</code><text>running</text><port>" + std::to_string(standInPort) +
                                      "</port></status>");
  const std::string token = static_cast<const char*>(ServiceTokenPath(runtime.c_str(), standInPort));
  testenv::WriteWholeFile(token, std::string(64, 'a'));
  chmod(token.c_str(), 0600);
  const std::string settings = port::UserSettingsDirectory() + "/orvanemonitor-settings.xml";
  unlink(settings.c_str());
  ChildProcess& monitor = StartMonitor({"--servicePort=" + std::to_string(standInPort)});
  const bool shown = WaitUntil([&] { return WindowShown("Orvane Error"); }, 60);
  Screenshot("monitor-version-mismatch");
  const std::string widgets = Widgets();
  EXPECT_NE(widgets.find(": Orvane Error\n"), std::string::npos) << widgets;
  EXPECT_NE(widgets.find("label: Frontend and Service do not match."), std::string::npos) << widgets;
  EXPECT_NE(widgets.find("label: xHelloMismatch - Product mismatch"), std::string::npos) << widgets;
  unlink(status.c_str());
  standIn.Signal(SIGTERM);
  ASSERT_TRUE(shown) << monitor.Stderr();
  ASSERT_TRUE(monitor.Signal(SIGTERM));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
  EXPECT_EQ(access(settings.c_str(), F_OK), 0) << "a stop signal with a dialog open saves the settings";
}

// The tray's menu: "&View Activity Monitor" shows the window, "Exit" ends the
// monitor with 0.
TEST_F(DesktopMonitorTest, TheTrayMenuShowsTheWindowAndExits) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return !Tray().empty(); }, 60)) << monitor.Stderr();
  EXPECT_FALSE(MainWindowVisible());
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  EXPECT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, 30));
  Screenshot("monitor-from-tray");
  ASSERT_TRUE(ClickTray("Exit"));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

// Without any tray host the window is the only way in: it shows at start,
// and starting the monitor again raises it.
TEST_F(DesktopMonitorTest, WithoutATrayTheWindowShowsAtStart) {
  StartDesktop("");
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  EXPECT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, 60)) << monitor.Stderr();
  Screenshot("monitor-no-tray");
  testenv::RunCommand(X("xdotool search --onlyvisible --name 'Orvane Activity Monitor' windowunmap"));
  EXPECT_FALSE(MainWindowVisible());
  ChildProcess& second = StartMonitor();
  EXPECT_EQ(second.Wait(30), 0) << second.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, 30));
}

// An XEmbed tray (trayer) takes the toolkit's own icon: the window waits.
TEST_F(DesktopMonitorTest, AnXEmbedTrayTakesTheIcon) {
  if (!testenv::HaveTool("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/setup-debian.sh)";
  StartDesktop("--trayer");
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  // The icon is the monitor's one visible window: trayer has embedded it.
  const std::string pid = std::to_string(monitor.pid());
  EXPECT_TRUE(WaitUntil(
      [&] { return testenv::RunCommand(X("xdotool search --onlyvisible --pid " + pid + " >/dev/null 2>&1")).exitCode == 0; },
      60))
      << monitor.Stderr();
  EXPECT_TRUE(monitor.Running()) << monitor.Stderr();
  EXPECT_FALSE(MainWindowVisible());
  Screenshot("monitor-xembed");
}

// Settings protected by the account password: the monitor asks for it, asks
// again after a wrong one, connects with the right one; Cancel ends it.
TEST_F(DesktopMonitorTest, ProtectedSettingsAskForThePassword) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) { global.securityFlags.SetValue(0x10); });
  ChildProcess& monitor = StartMonitor();
  const char* kPrompt = "Password required to start";
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kPrompt); }, 180)) << monitor.Stderr() << daemon_->Stderr();
  Screenshot("monitor-password-prompt");
  ASSERT_TRUE(TypeInto(kPrompt, "wrong password"));
  // The prompt goes and comes back for the next try (the service's answer
  // takes a while on a loaded machine).
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kPrompt); }, 120));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kPrompt); }, 60)) << monitor.Stderr();
  ASSERT_TRUE(TypeInto(kPrompt, servicetest::kPassword));
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 60)) << Tray() << monitor.Stderr();

  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0);
  ChildProcess& cancelled = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kPrompt); }, 60)) << cancelled.Stderr();
  const std::string widgets = Widgets();
  EXPECT_NE(widgets.find("label: Please enter your Orvane account password."), std::string::npos) << widgets;
  for (const char* button : {"OK", "Clear...", "Cancel"}) {
    EXPECT_NE(widgets.find(std::string("push button: ") + button), std::string::npos) << button << "\n" << widgets;
  }
  ASSERT_TRUE(ClickWidget("push button", "Cancel")) << widgets;
  EXPECT_EQ(cancelled.Wait(30), 0) << cancelled.Stderr();
}

// At the security level that asks for the password when the monitor starts,
// the monitor, not the service, starts the disks' local server and drives;
// they stop again when the monitor exits.
TEST_F(DesktopMonitorTest, TheDrivesTheMonitorStartedStopWhenItExits) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  const int listenPort = servicetest::UnusedLoopbackPort();
  // "Medium: Monitor Startup" of the configure dialog's choices.
  StartConfiguredService([&](GlobalConfig& global, BucketConfig&) {
    global.securityFlags.SetValue(23);
    global.listenPort.SetValue(listenPort);
  });
  const auto serving = [&] {
    return testenv::RunCommand("bash -c " +
                               testenv::ShellQuote("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listenPort)) +
                               " 2>/dev/null")
               .exitCode == 0;
  };
  ChildProcess& monitor = StartMonitor();
  const char* kPrompt = "Password required to start";
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kPrompt); }, 180)) << monitor.Stderr() << daemon_->Stderr();
  EXPECT_FALSE(serving()) << "the service leaves the drives to the monitor";
  ASSERT_TRUE(TypeInto(kPrompt, servicetest::kPassword));
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 120)) << Tray() << monitor.Stderr();
  ASSERT_TRUE(WaitUntil(serving, 60)) << "the monitor started the drives\n" << daemon_->Stderr();
  ASSERT_TRUE(ClickTray("Exit"));
  EXPECT_EQ(monitor.Wait(60), 0) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !serving(); }, 60)) << "the drives stopped with the monitor\n" << daemon_->Stderr();
}

// A share asked for while file sharing is off: the service asks the monitor
// for the sharing settings, and the configure dialog opens on them.
TEST_F(DesktopMonitorTest, AShareWhileSharingIsOffOpensTheFileSharingSettings) {
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  const int listenPort = servicetest::UnusedLoopbackPort();
  StartConfiguredService([&](GlobalConfig& global, BucketConfig&) {
    global.publishConfig.publishActive.SetValue(false);
    global.listenPort.SetValue(listenPort);
  });
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr();
  const std::string share = "curl -s --max-time 30 " +
                            testenv::ShellQuote("http://127.0.0.1:" + std::to_string(listenPort) +
                                                "/~publish?paths=%2Ftmp%2Fnotes.txt");
  std::string answer;
  ASSERT_TRUE(WaitUntil(
      [&] {
        answer = testenv::RunCommand(share).output;
        return answer.find("File sharing with Orvane is not enabled") != std::string::npos;
      },
      60))
      << answer;
  EXPECT_TRUE(WaitUntil([&] { return HasWidget("check box: Enable file sharing"); }, 60)) << Widgets();
  EXPECT_EQ("File Sharing", Accessible("label", "File Sharing")) << Widgets();
  Screenshot("monitor-share-asks-for-sharing-settings");
}

// A backup started from the toolbar: the tool turns into the stop tool
// while it runs, and the finished run shows as the last backup.
TEST_F(DesktopMonitorTest, StartBackupFromTheToolbarShowsTheRunAndItsResult) {
  if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  // Enough data that the run is seen running at fast polling.
  testenv::RunCommand("head -c 48000000 /dev/urandom > " + testenv::ShellQuote(source.file("data.bin")));
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    AddBlockJob(bucket, "documents", source.path());
  });
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  MakeVault(config);
  if (HasFatalFailure()) return;

  // A notification service that keeps what it is shown.
  const std::string notices = work_.file("notices.log");
  std::vector<std::string> notifydArgv = {"/usr/bin/python3", GuiScript("notifyd.py"), notices};
  ChildProcess notifyd(notifydArgv, desktopEnv_, work_.path());
  ASSERT_TRUE(WaitUntil([&] { return access((notices + ".ready").c_str(), F_OK) == 0; }, 60)) << notifyd.Stderr();

  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60))
      << "no Start Backup tool" << monitor.Stderr();
  EXPECT_EQ(Accessible("label", "Last backup:"), "Last backup: None ");
  Screenshot("monitor-before-backup");
  ASSERT_TRUE(Press("Start Backup"));
  const bool stopShown = WaitUntil([&] { return !Accessible("push button", "Stop ").empty(); }, 120);
  Screenshot("monitor-backup-running");
  ASSERT_TRUE(stopShown) << monitor.Stderr() << daemon_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 600))
      << monitor.Stderr() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Accessible("label", "Last backup:").find("ago (Complete)") != std::string::npos; },
                        60))
      << Accessible("label", "Last backup:");
  Screenshot("monitor-backup-done");
  // The desktop was told of the start and then of the end.
  EXPECT_TRUE(WaitUntil(
      [&] { return testenv::ReadWholeFile(notices).find("Orvane|Backup Complete") != std::string::npos; }, 60))
      << testenv::ReadWholeFile(notices);
  const std::string told = testenv::ReadWholeFile(notices);
  const size_t started = told.find("Orvane|Backup Started\n");
  ASSERT_NE(started, std::string::npos) << told;
  EXPECT_LT(started, told.find("Orvane|Backup Complete\n")) << told;
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0);
  notifyd.Signal(SIGTERM);
  notifyd.Wait(30);
}

TEST(DesktopFilesTest, TheDesktopEntriesAreValid) {
  if (!testenv::HaveTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed";
  for (const char* file : {"orvane-monitor.desktop", "orvane-monitor-autostart.desktop"}) {
    const testenv::CommandResult r = testenv::RunCommand(
        "desktop-file-validate " + testenv::ShellQuote(std::string(ORVANE_MONITOR_APP_DIR) + "/" + file) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << file << ": " << r.output;
    EXPECT_EQ(r.output, "") << file;
  }
}

}  // namespace
