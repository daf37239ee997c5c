// The main window as a user meets it: a real OrvaneMonitor on a private X
// display and D-Bus session (monitor/tests/gui/desktop.py) in front of the
// real service, its store and its stand-ins; the keyboard and the
// accessibility bus drive it, and a notification service of the test
// (notifyd.py) keeps what the monitor tells the desktop.
//
// Each scenario saves screenshots under screenshots/ in the test's working
// folder: the offline row at GDK_SCALE=2 in a dark theme, a running backup
// in a German session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "disk/OperationReport.h"
#include "config/GenericConfiguration.h"
#include "monitor/app/OVMFrame.h"
#include "monitor/app/WindowState.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "service/glue/HostSwitches.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using monitortest::GuiScript;
using monitortest::Look;
using monitortest::PythonLiteral;
using monitortest::WithoutLineEnds;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr const char* kTitle = "Orvane Activity Monitor";
constexpr const char* kOfflineLink = "Offline Mode: No Internet connection detected";

// How often line occurs as a whole line of text.
int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) count += l == line ? 1 : 0;
  return count;
}

class MainWindowTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed (scripts/setup-debian.sh)";
    MonitorDesktopTest::SetUp();
  }

  void TearDown() override {
    if (notifyd_ && notifyd_->Running()) notifyd_->Signal(SIGTERM);
    if (notifyd_) notifyd_->Wait(30);
    MonitorDesktopTest::TearDown();
  }

  // The desktop with a tray host, and a notification service that keeps
  // what it is shown in notices_.
  void StartDesktopWithNotices() {
    StartDesktop("--watcher");
    if (HasFatalFailure()) return;
    notices_ = work_.file("notices.log");
    notifyd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", GuiScript("notifyd.py"), notices_}, desktopEnv_, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access((notices_ + ".ready").c_str(), F_OK) == 0; }, 60)) << notifyd_->Stderr();
  }

  // The monitor with env added to the desktop's; its window is shown from
  // the tray once it has connected.
  void StartMonitorShown(const std::vector<std::string>& env) {
    monitor_ = &StartMonitor({}, Look::kPlain, env);
    ASSERT_TRUE(WaitUntil([&] { return Tray().find("|orvane-tray-connecting|") == std::string::npos && !Tray().empty(); },
                          180))
        << Tray() << monitor_->Stderr() << daemon_->Stderr();
    ASSERT_TRUE(ClickTray("&View Activity Monitor"));
    ASSERT_TRUE(WaitUntil([&] { return WindowShown(kTitle); }, 30));
  }

  testenv::CommandResult Run(const std::string& command) { return testenv::RunCommand(command + " 2>&1"); }

  // The widget that has the focus after each of count presses of Tab in
  // the main window.
  std::vector<std::string> TabWalk(int count) {
    const testenv::CommandResult r =
        DesktopScriptRun("widgets.py", {"tab", kTitle, std::to_string(count)}, true);
    std::vector<std::string> focused;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) focused.push_back(line);
    return focused;
  }

  // Presses Tab until the widget "role: name" has the focus; false when
  // it never gets it within count presses.
  bool TabTo(const std::string& widget, int count) {
    for (int i = 0; i < count; ++i) {
      if (WithoutLineEnds(DesktopScriptRun("widgets.py", {"tab", kTitle, "1"}, true).output) == widget) return true;
    }
    return false;
  }

  bool Key(const std::string& key) {
    return Run(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(kTitle) + " windowfocus --sync key " +
                 key))
               .exitCode == 0;
  }

  std::string Notices() { return testenv::ReadWholeFile(notices_); }

  std::unique_ptr<ChildProcess> notifyd_;
  ChildProcess* monitor_ = nullptr;
  std::string notices_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The online check fails from the start: the offline row with its link and
// "Check Now", one "Orvane is offline" however many passes follow, and
// once the check answers again the row goes and "Orvane is online" comes,
// once; the service's work then starts and the toolbar comes, whole at
// twice the scale. The keyboard reaches the link, "Check Now" and, after
// another client took the service over, "Reconnect"; Escape puts the
// window away.
TEST_F(MainWindowTest, OfflineAndBackOnlineWithTheKeyboard) {
  StartDesktopWithNotices();
  if (HasFatalFailure()) return;
  testenv::WriteWholeFile(OfflineFile(), "");
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  StartMonitorShown({"GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
  if (HasFatalFailure()) return;

  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Check Now").empty(); }, 60))
      << Widgets() << monitor_->Stderr();
  EXPECT_EQ(Tray(), "Orvane Monitor (offline)|orvane-tray-offline|Active");
  const std::string widgets = Widgets();
  EXPECT_NE(widgets.find(std::string(": ") + kOfflineLink + "\n"), std::string::npos) << widgets;
  // The service's work waits for the connection: no toolbar yet.
  EXPECT_EQ(Accessible("push button", "Start Backup"), "");
  Screenshot("window-offline-scale2-dark");

  const std::vector<std::string> walk = TabWalk(12);
  EXPECT_TRUE(Contains(walk, "push button: Check Now")) << Joined(walk);
  bool linkReached = false;
  for (const std::string& line : walk) linkReached = linkReached || line.find(kOfflineLink) != std::string::npos;
  EXPECT_TRUE(linkReached) << Joined(walk);

  // Checking again while the check still fails changes nothing and tells
  // the desktop nothing new.
  ASSERT_TRUE(Press("Check Now"));
  sleep(3);
  EXPECT_FALSE(Accessible("push button", "Check Now").empty());
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is offline"), 1) << Notices();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is online"), 0) << Notices();

  unlink(OfflineFile().c_str());
  ASSERT_TRUE(WaitUntil([&] { return Accessible("push button", "Check Now").empty(); }, 60))
      << Widgets() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == "Orvane Monitor|orvane-tray-normal|Active"; }, 30)) << Tray();
  EXPECT_TRUE(WaitUntil([&] { return CountLines(Notices(), "Orvane|Orvane is online") == 1; }, 30)) << Notices();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is offline"), 1) << Notices();
  // Online, the service's work starts: the toolbar and the disk's menu.
  // The whole toolbar fits the window of the smallest size at twice the
  // scale: no tool went into an overflow menu.
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60)) << Widgets();
  EXPECT_EQ(Accessible("push button", "Configure"), "Configure") << Widgets();
  EXPECT_EQ(Accessible("push button", "Restore Files"), "Restore Files") << Widgets();
  EXPECT_EQ(Accessible("menu", "Online Disk"), "Online Disk") << Widgets();
  Screenshot("window-online-scale2-dark");
  // The icons the notifications name are the desktop theme's, or files in
  // the user's own runtime folder: never a name in a shared folder, which
  // another user could have put there first.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string own = runtime != nullptr ? std::string(runtime) + "/orvane/" : std::string("/run/user/");
  std::istringstream icons(testenv::ReadWholeFile(notices_ + ".icons"));
  int iconLines = 0;
  for (std::string line; std::getline(icons, line); ++iconLines) {
    std::istringstream fields(line);
    for (std::string icon; std::getline(fields, icon, '|');) {
      if (icon.rfind("file://", 0) == 0) icon = icon.substr(7);
      EXPECT_TRUE(icon.find('/') == std::string::npos || icon.rfind(own, 0) == 0) << line;
    }
  }
  EXPECT_GE(iconLines, 2);

  // Escape puts the window back in the tray; the monitor goes on.
  ASSERT_TRUE(Key("Escape"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown(kTitle); }, 30));
  EXPECT_TRUE(monitor_->Running());
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kTitle); }, 30));

  // Another client takes the service: the keyboard reaches "Reconnect".
  const testenv::CommandResult takeover = ClientSession("c.call('ManagerRetain')\n");
  ASSERT_EQ(takeover.exitCode, 0) << takeover.output;
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Reconnect").empty(); }, 60)) << Widgets();
  EXPECT_TRUE(TabTo("push button: Reconnect", 12)) << Widgets();
  Screenshot("window-replaced-scale2-dark");
  ASSERT_TRUE(Key("space"));
  EXPECT_TRUE(WaitUntil([&] { return Accessible("push button", "Reconnect").empty(); }, 60)) << monitor_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == "Orvane Monitor|orvane-tray-normal|Active"; }, 60)) << Tray();
  monitor_->Signal(SIGTERM);
  EXPECT_EQ(monitor_->Wait(30), 0) << monitor_->Stderr();
}

// The connection goes in the middle of a session: the service reaches the
// store through a relay, the relay stops and the online check starts to
// fail. The backup started then cannot reach the store, and that alone
// marks the service offline: the offline row and one "Orvane is offline",
// however many passes follow. Store and check back: the row goes and one
// "Orvane is online" comes.
TEST_F(MainWindowTest, GoingOfflineMidSessionAndBackWithOneNoticeEach) {
  StartDesktopWithNotices();
  if (HasFatalFailure()) return;
  const std::string portFile = work_.file("relay.port");
  const std::vector<std::string> relayArgs = {"/usr/bin/python3", GuiScript("tcprelay.py"), portFile};
  const std::string store = objectstore::GetObjectStoreEnv().S3Host();
  auto startRelay = [&](const std::string& port) {
    unlink(portFile.c_str());
    std::vector<std::string> argv = relayArgs;
    argv.insert(argv.end(), {port, store});
    auto relay = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, work_.path());
    EXPECT_TRUE(WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30)) << relay->Stderr();
    return relay;
  };
  std::unique_ptr<ChildProcess> relay = startRelay("0");
  if (HasFailure()) return;
  const std::string relayPort = WithoutLineEnds(testenv::ReadWholeFile(portFile));
  // The change channel is served as the service expects it, so that the
  // store is the only server that goes away.
  standin::StandIn channels("vigiloserver.py", {"--channel-key", "channel key of the test"}, true);
  ASSERT_TRUE(channels.ok()) << channels.error();
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("S3Endpoint", ("127.0.0.1:" + relayPort).c_str()));
    ASSERT_TRUE(key.SetString("ChangeNotificationHost", channels.host().c_str()));
  }
  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    AddBlockJob(bucket, "documents", source.path());
  });
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  MakeVault(config);
  if (HasFatalFailure()) return;
  StartMonitorShown({});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60))
      << Widgets() << monitor_->Stderr();
  EXPECT_EQ(Accessible("push button", "Check Now"), "");

  testenv::WriteWholeFile(OfflineFile(), "");
  relay->Signal(SIGTERM);
  relay->Wait(30);
  ASSERT_TRUE(Press("Start Backup"));
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Check Now").empty(); }, 120))
      << Widgets() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == "Orvane Monitor (offline)|orvane-tray-offline|Active"; }, 30))
      << Tray();
  EXPECT_NE(Widgets().find(std::string(": ") + kOfflineLink + "\n"), std::string::npos) << Widgets();
  Screenshot("window-offline-mid-session");
  // The service's checks go on failing every few seconds: still one notice.
  sleep(12);
  EXPECT_FALSE(Accessible("push button", "Check Now").empty());
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is offline"), 1) << Notices();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is online"), 0) << Notices();

  relay = startRelay(relayPort);
  if (HasFailure()) return;
  unlink(OfflineFile().c_str());
  ASSERT_TRUE(WaitUntil([&] { return Accessible("push button", "Check Now").empty(); }, 60))
      << Widgets() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return CountLines(Notices(), "Orvane|Orvane is online") == 1; }, 30)) << Notices();
  EXPECT_TRUE(WaitUntil([&] { return Tray().find("|orvane-tray-offline|") == std::string::npos; }, 30)) << Tray();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Orvane is offline"), 1) << Notices();
  EXPECT_FALSE(Accessible("push button", "Start Backup").empty()) << Widgets();
  monitor_->Signal(SIGTERM);
  EXPECT_EQ(monitor_->Wait(30), 0) << monitor_->Stderr();
  relay->Signal(SIGTERM);
  relay->Wait(30);
}

// A German session: the progress of a running backup keeps its decimal
// point ("12.50/512.00 MB"), the keyboard reaches the row's "Cancel", and
// Space there ends the backup.
TEST_F(MainWindowTest, ABackupInAGermanSessionIsCancelledFromTheKeyboard) {
  if (!testenv::HaveTool("localedef")) GTEST_SKIP() << "localedef is not installed (package locales)";
  testenv::TempDir locales;
  const testenv::CommandResult built = testenv::RunCommand(
      "localedef -i de_DE -f UTF-8 " + testenv::ShellQuote(locales.file("de_DE.UTF-8")) + " 2>&1");
  if (access(locales.file("de_DE.UTF-8").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "the German locale cannot be built: " << built.output;
  }
  StartDesktopWithNotices();
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  // Enough data that the run lasts while the keyboard finds its row.
  testenv::RunCommand("head -c 512000000 /dev/urandom > " + testenv::ShellQuote(source.file("data.bin")));
  StartConfiguredService([&](GlobalConfig&, BucketConfig& bucket) {
    AddBlockJob(bucket, "documents", source.path());
  });
  WaitForService();
  if (HasFatalFailure()) return;
  // The disk's vault exists before the monitor comes, as the set-up wizard
  // leaves it.
  const testenv::CommandResult prepared = ClientSession(
      "import xml.etree.ElementTree as ET\n"
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "mgr('Startup')\n"
      "b = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
      "mgr('CreateBackupVault', bucketID=b)\n"
      "mgr('SaveConfig', allowUserInteraction=0)\n");
  ASSERT_EQ(prepared.exitCode, 0) << prepared.output << daemon_->Stderr();

  StartMonitorShown({"LOCPATH=" + locales.path(), "LANG=de_DE.UTF-8", "-LC_ALL", "-LANGUAGE", "-LC_NUMERIC"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60)) << Widgets();
  // Nothing runs and nothing waits: nothing to cancel.
  const auto sensitive = [&](const char* role, const char* name) {
    return Script({"atspi.py", "OrvaneMonitor", "sensitive", role, name}).exitCode;
  };
  EXPECT_EQ(1, sensitive("menu item", "Cancel Active Backup")) << Widgets();
  if (HasWidget("push button: Cancel All")) {
    EXPECT_EQ(1, sensitive("push button", "Cancel All")) << Widgets();
  }
  ASSERT_TRUE(Press("Start Backup"));
  // The amounts of the running job, as "done/total MB (n%)".
  const std::regex amounts(R"(label: \d+([.,])\d\d/\d+([.,])\d\d MB \(\d+%\))");
  std::smatch match;
  std::string widgets;
  const bool counting = WaitUntil(
      [&] {
        widgets = Widgets();
        return std::regex_search(widgets, match, amounts);
      },
      120);
  Screenshot("window-backup-german");
  ASSERT_TRUE(counting) << widgets << monitor_->Stderr();
  EXPECT_EQ(match[1].str(), ".") << match[0].str();
  EXPECT_EQ(match[2].str(), ".") << match[0].str();
  EXPECT_EQ(0, sensitive("menu item", "Cancel Active Backup")) << "the running backup can be cancelled";

  ASSERT_TRUE(TabTo("push button: Cancel", 16)) << Widgets();
  ASSERT_TRUE(Key("space"));
  EXPECT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 120))
      << Widgets() << daemon_->Stderr();
  EXPECT_EQ(Accessible("push button", "Cancel"), "");
  // The cancel is told as such, once, and is no error of the run.
  EXPECT_TRUE(WaitUntil([&] { return !Accessible("label", "Last backup: ").empty(); }, 60)) << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return Accessible("label", "Last backup: ").find("(CANCELED)") != std::string::npos; },
                        60))
      << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return CountLines(Notices(), "Orvane|Backup Cancelled") == 1; }, 60)) << Notices();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Backup Started"), 1) << Notices();
  EXPECT_EQ(CountLines(Notices(), "Orvane|Backup Complete"), 0) << Notices();
  EXPECT_EQ(1, sensitive("menu item", "Cancel Active Backup")) << Widgets();
  Screenshot("window-backup-cancelled-german");
  monitor_->Signal(SIGTERM);
  EXPECT_EQ(monitor_->Wait(30), 0) << monitor_->Stderr();
}

// A restore started with the client the README gives (which takes the
// service over until "Reconnect" takes it back): while it runs, its row
// shows in the window; once it has ended the row goes.
TEST_F(MainWindowTest, ARunningRestoreShowsItsRowUntilItEnds) {
  StartDesktopWithNotices();
  if (HasFatalFailure()) return;
  testenv::TempDir source;
  // The restore must last while the monitor reconnects and the window is
  // looked at: from the local store a restore of this file ends within two
  // seconds, so the download limit a user can set holds it to about 2 MB/s.
  testenv::RunCommand("head -c 100000000 /dev/urandom > " + testenv::ShellQuote(source.file("data.bin")));
  const std::string config = ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
    global.logDuration.SetValue(30);
    global.downloadLimit.enableLimit.SetValue(true);
    global.downloadLimit.rateLimit.SetValue(16000);
    AddBlockJob(bucket, "documents", source.path());
  });
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  const testenv::CommandResult backedUp = ClientSession(
      VaultSetup(config) +
      "import time\n"
      "root = ET.fromstring(mgr('GetActiveConfiguration')['return'])\n"
      "job = int(root.find('.//BackupJobConfig/backupJobID').text)\n"
      "guid = root.find('.//BucketConfig/blockBackupGUID').text\n"
      "mgr('RunBackup', bucketID=bucket, backupJobID=job)\n"
      "for i in range(600):\n"
      "    try:\n"
      "        if 'backupID' in mgr('GetBackupList', bucketID=bucket, backupGUID=guid)['return']:\n"
      "            print('backed up')\n"
      "            break\n"
      "    except Exception as e:\n"
      "        pass\n"
      "    time.sleep(1)\n");
  ASSERT_NE(backedUp.output.find("backed up"), std::string::npos) << backedUp.output << daemon_->Stderr();

  StartMonitorShown({});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60)) << Widgets();
  testenv::TempDir restored;
  const testenv::CommandResult started = ClientSession(
      "s = ox.Session(c)\n"
      "s.call('ManagerRetain')\n"
      "print(s.restore_folder(bucketID=" + std::to_string(bucketID_) + ", source=" + PythonLiteral(source.path()) +
      ", target=" + PythonLiteral(restored.file("new")) + ", wait=False))\n");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Reconnect").empty(); }, 60)) << Widgets();
  ASSERT_TRUE(Press("Reconnect"));
  // The restore's row, framed under its title.
  const std::regex row(R"(panel: Restore\b)");
  std::string widgets;
  const bool shown = WaitUntil(
      [&] {
        widgets = Widgets();
        return std::regex_search(widgets, row);
      },
      120);
  Screenshot("window-restore-running");
  const std::string history = cache_.path() + "/logs/backuplog.csv";
  EXPECT_TRUE(shown) << widgets << daemon_->Stderr() << "\nhistory:\n" << testenv::ReadWholeFile(history)
                     << "\nrestore started: " << started.output;
  ASSERT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(history).find("RESTORE") != std::string::npos; }, 600))
      << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !std::regex_search(Widgets(), row); }, 60)) << Widgets();
  Screenshot("window-restore-ended");
}

// The window in this process, with no service behind it: an update of the
// configuration that fails half-way (the manager cannot be asked for its
// platform) leaves the window thawed and its menus in place and enabled;
// the activity rows follow the operation reports.
TEST(MainWindowInProcessTest, AFailedConfigurationUpdateAndTheActivityRows) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    auto* frame = new OVMFrame(nullptr, OVMFrame::kId, kTitle, wxDefaultPosition, wxSize(600, 400),
                               wxDEFAULT_FRAME_STYLE, "frame", nullptr);
    frame->Show();
    auto config = std::make_unique<GlobalConfig>();
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue("documents");
    bucket->bucketID.SetValue(7);
    config->AddBucket(bucket);
    frame->UpdateForConfig(std::move(config));
    EXPECT_FALSE(frame->IsFrozen());
    // Fetching a configuration with no service changes nothing either.
    frame->UpdateForConfig(nullptr);
    EXPECT_FALSE(frame->IsFrozen());

    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "Logs");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Help");
    for (size_t i = 0; i < bar->GetMenuCount(); ++i) EXPECT_TRUE(bar->IsEnabledTop(i)) << i;
    for (int id : {OVMFrame::kMenuConfigure, OVMFrame::kMenuViewBackupHistory, OVMFrame::kMenuViewDriveLog,
                   OVMFrame::kMenuAbout}) {
      wxMenuItem* item = bar->FindItem(id);
      ASSERT_NE(item, nullptr) << id;
      EXPECT_TRUE(item->IsEnabled()) << id;
    }

    // The activity refresh: one row per running operation, and a refresh
    // that adds or removes no row is known beforehand (the window is then
    // not frozen, whose thawing repaints all of it).
    std::shared_ptr<OVManagerMonitorData> data = frame->monitorData();
    auto report = [&](std::vector<int> operations) {
      std::lock_guard<std::recursive_mutex> hold(data->lock);
      data->operationReports.clear();
      auto entries = std::make_unique<OperationReport>();
      for (int id : operations) entries->AddEntry(id == 9 ? 28 : 1, id, id == 9 ? "" : "/file.bin", 2048, 12, 1024);
      data->operationReports.push_back(
          std::make_unique<OVManagerMonitorData::OperationReportPair>(7, std::move(entries)));
    };
    auto rows = [&] {
      int count = 0;
      std::vector<wxWindow*> stack(frame->GetChildren().begin(), frame->GetChildren().end());
      while (!stack.empty()) {
        wxWindow* window = stack.back();
        stack.pop_back();
        count += window->GetName() == "ActiveOperationPanel" ? 1 : 0;
        stack.insert(stack.end(), window->GetChildren().begin(), window->GetChildren().end());
      }
      return count;
    };
    struct Step {
      const char* what;
      std::vector<int> operations;
      bool rowsChange;
      int rows;
    };
    const Step kSteps[] = {
        {"nothing runs", {}, false, 0},
        {"an upload starts", {4}, true, 1},
        {"it goes on", {4}, false, 1},
        {"a backup joins it", {4, 9}, true, 2},
        {"both go on", {9, 4}, false, 2},
        {"the upload ends as another begins", {9, 5}, true, 2},
        {"all end", {}, true, 0},
        {"still nothing", {}, false, 0},
    };
    for (const Step& step : kSteps) {
      report(step.operations);
      EXPECT_EQ(frame->ActivityRowsWillChange(), step.rowsChange) << step.what;
      EXPECT_EQ(frame->UpdateActivity(), !step.operations.empty()) << step.what;
      EXPECT_FALSE(frame->ActivityRowsWillChange()) << step.what;
      EXPECT_EQ(rows(), step.rows) << step.what;
      EXPECT_EQ(frame->backupRunning(), std::find(step.operations.begin(), step.operations.end(), 9) !=
                                            step.operations.end())
          << step.what;
      std::lock_guard<std::recursive_mutex> hold(data->lock);
      data->isActive = false;
    }
    frame->Destroy();
  }
}

// Every menu of the menu bar opens from the keyboard (F10, and Alt with the
// menu's letter), and the Escape that closes it closes only the menu; the
// next Escape puts the window away.
TEST(MainWindowInProcessTest, EscapeClosesAnOpenMenuAndLeavesTheWindow) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  auto* frame = new OVMFrame(nullptr, OVMFrame::kId, kTitle, wxDefaultPosition, wxSize(600, 400),
                             wxDEFAULT_FRAME_STYLE, "frame", nullptr);
  frame->Show();
  frame->Raise();
  int opened = 0;
  int closed = 0;
  frame->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
    ++opened;
    event.Skip();
  });
  frame->Bind(wxEVT_MENU_CLOSE, [&](wxMenuEvent& event) {
    ++closed;
    event.Skip();
  });
  monitortest::Settle();
  struct Case {
    const char* what;
    int key;
    int modifiers;
  };
  const Case kCases[] = {
      {"F10", WXK_F10, wxMOD_NONE},
      {"Alt+L", 'l', wxMOD_ALT},
      {"Alt+H", 'h', wxMOD_ALT},
      {"F10 again", WXK_F10, wxMOD_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(frame->IsShown());
    frame->SetFocus();
    monitortest::Settle();
    const int openedBefore = opened;
    const int closedBefore = closed;
    wxUIActionSimulator input;
    input.Char(c.key, c.modifiers);
    ASSERT_TRUE(monitortest::PumpUntil([&] { return opened > openedBefore; }, 20)) << "no menu opened";
    monitortest::Settle();
    input.Char(WXK_ESCAPE);
    ASSERT_TRUE(monitortest::PumpUntil([&] { return closed > closedBefore; }, 20))
        << "the menu stayed open; opened " << opened << " closed " << closed << " shown " << frame->IsShown();
    // The window would go once the key is up: give it the time.
    for (int i = 0; i < 3; ++i) monitortest::Settle();
    EXPECT_TRUE(frame->IsShown()) << "the Escape that closed the menu hid the window";
    if (!frame->IsShown()) frame->Show();
    frame->Raise();
  }
  // Without a menu open, Escape puts the window away.
  monitortest::Settle();
  EXPECT_TRUE(monitortest::PressKeyUntil(frame, WXK_ESCAPE, [&] { return !frame->IsShown(); }, 20));
  frame->Destroy();
}

// A dialog comes back where the user left it: the position kept is where
// its frame is on the screen, and a save after it was closed (the
// configure dialog saves once more as it goes) keeps it.
TEST(MainWindowInProcessTest, ADialogsPlaceIsKeptOnTheScreenAndAfterItCloses) {
  if (const char* missing = monitortest::MissingInProcessDesktopTool())
    GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  GenericConfiguration settings;
  const wxPoint placed(240, 160);
  {
    wxDialog dialog(nullptr, wxID_ANY, "Orvane Configuration", wxDefaultPosition, wxSize(400, 300),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    dialog.Show();
    monitortest::Settle();
    dialog.Move(placed);
    ASSERT_TRUE(monitortest::PumpUntil([&] { return dialog.GetPosition() == placed; }, 10)) << dialog.GetPosition().x;
    SaveWindowState(settings, "config2", &dialog);
    using Pair = GenericConfiguration::Pair;
    Pair saved = settings.GetPoint(GenericConfiguration::WindowKey("config2", ".position"), {-1, -1});
    EXPECT_EQ(saved.first, placed.x);
    EXPECT_EQ(saved.second, placed.y);
    dialog.Hide();
    monitortest::Settle();
    SaveWindowState(settings, "config2", &dialog);
    saved = settings.GetPoint(GenericConfiguration::WindowKey("config2", ".position"), {-1, -1});
    EXPECT_TRUE(saved == (Pair{placed.x, placed.y})) << "a closed dialog's save lost its place: " << saved.first
                                                     << "," << saved.second;
  }
  // The next opening comes back there.
  wxDialog again(nullptr, wxID_ANY, "Orvane Configuration", wxDefaultPosition, wxSize(400, 300),
                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  LoadWindowState(settings, "config2", &again);
  again.Show();
  EXPECT_TRUE(monitortest::PumpUntil([&] { return again.GetPosition() == placed; }, 10))
      << again.GetPosition().x << "," << again.GetPosition().y;
  // A place no screen shows is never kept.
  again.Move(-5000, -5000);
  monitortest::Settle();
  SaveWindowState(settings, "config2", &again);
  EXPECT_TRUE(settings.GetPoint(GenericConfiguration::WindowKey("config2", ".position"), {-1, -1}) ==
              (GenericConfiguration::Pair{placed.x, placed.y}));
  again.Hide();
}

}  // namespace
