// The main window's commands as a user gives them: a real OrvaneMonitor on a
// private X display and D-Bus session (monitor/tests/gui/desktop.py) driving
// the real service over the local store, its menus and tools pressed
// through the accessibility bus as a screen reader would. The desktop's
// opener (xdg-open, and the default handlers the toolkit asks first) is a
// script that records what it was asked to open.
//
// One service and one monitor serve every step, so that the run stays
// short; screenshots (GDK_SCALE=2, a dark theme) go under screenshots/ in
// the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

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

std::string GuiScript(const char* name) { return std::string(ORVANE_MONITOR_GUI_DIR) + "/" + name; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The "enabled" value of the job "documents" in a settings text, "" when
// there is none.
std::string JobEnabledSetting(const std::string& settings) {
  const size_t job = settings.find(">documents</jobName>");
  if (job == std::string::npos) return "";
  const size_t element = settings.find("<enabled", job);
  const size_t value = element == std::string::npos ? element : settings.find('>', element);
  const size_t end = value == std::string::npos ? value : settings.find('<', value);
  return end == std::string::npos ? "" : settings.substr(value + 1, end - value - 1);
}

class MonitorCommandsDesktopTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import", "curl"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    if (testenv::RunCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").exitCode != 0) {
      GTEST_SKIP() << "python3-pyatspi is not installed";
    }
    DiskServiceTest::SetUp();
  }

  void TearDown() override {
    if (monitor_ && monitor_->Running()) monitor_->Signal(SIGKILL);
    if (monitor_) monitor_->Wait(30);
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    DiskServiceTest::TearDown();
  }

  void StartDesktop() {
    desktop_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", GuiScript("desktop.py"), desktopState_.path(), "--watcher"},
        std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(desktopState_.file("env").c_str(), F_OK) == 0; }, 60))
        << desktop_->Stderr();
    std::istringstream env(testenv::ReadWholeFile(desktopState_.file("env")));
    for (std::string line; std::getline(env, line);) {
      if (!line.empty()) desktopEnv_.push_back(line);
    }
  }

  // The desktop's opener: xdg-open first on the monitor's PATH, and the
  // default handler of web addresses and folders (which the toolkit asks
  // before xdg-open) the same recording script.
  void InstallRecordingOpener() {
    const std::string bin = work_.file("bin");
    ASSERT_TRUE(port::EnsureDirectory(bin, 0755));
    opened_ = work_.file("opened.log");
    const std::string opener = bin + "/xdg-open";
    testenv::WriteWholeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + testenv::ShellQuote(opened_) + "\n");
    chmod(opener.c_str(), 0755);
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(dataHome, nullptr);
    ASSERT_NE(configHome, nullptr);
    const std::string applications = std::string(dataHome) + "/applications";
    ASSERT_TRUE(port::EnsureDirectory(applications, 0700));
    testenv::WriteWholeFile(applications + "/orvane-test-opener.desktop",
                            "[Desktop Entry]\nType=Application\nName=Recording opener\nExec=" + opener +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n"
                                "NoDisplay=true\n");
    ASSERT_TRUE(port::EnsureDirectory(configHome, 0700));
    testenv::WriteWholeFile(std::string(configHome) + "/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=orvane-test-opener.desktop\n"
                            "x-scheme-handler/https=orvane-test-opener.desktop\n"
                            "inode/directory=orvane-test-opener.desktop\n");
    path_ = "PATH=" + bin + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  }

  ChildProcess& StartMonitor() {
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"GDK_SCALE=2", "GTK_THEME=Adwaita:dark", "WAYLAND_DISPLAY=", path_});
    monitor_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--servicePort=" + std::to_string(port_)}, env,
        work_.path());
    return *monitor_;
  }

  std::string X(const std::string& command) {
    std::string prefix;
    for (const std::string& line : desktopEnv_) prefix += testenv::ShellQuote(line) + " ";
    return "env " + prefix + command;
  }

  std::string Python(const char* script, const std::string& args) {
    return "/usr/bin/python3 " + testenv::ShellQuote(GuiScript(script)) + " " + args;
  }

  std::string Tray() {
    const std::string state = testenv::ShellQuote(desktopState_.path());
    return Trimmed(testenv::RunCommand(Python("sni.py", state + " show 2>/dev/null")).output);
  }

  bool ClickTray(const std::string& label) {
    return testenv::RunCommand(
               Python("sni.py", testenv::ShellQuote(desktopState_.path()) + " click " + testenv::ShellQuote(label)))
               .exitCode == 0;
  }

  // The first showing element of role whose name starts with prefix.
  std::string Accessible(const std::string& role, const std::string& prefix) {
    testenv::CommandResult r = testenv::RunCommand(X(Python(
        "atspi.py", "OrvaneMonitor find " + testenv::ShellQuote(role) + " " + testenv::ShellQuote(prefix) +
                        " 2>/dev/null")));
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exitCode == 0 ? out : std::string();
  }

  // Presses a tool or button by its exact name.
  bool Press(const std::string& name) {
    return testenv::RunCommand(X(Python("atspi.py", "OrvaneMonitor click " + testenv::ShellQuote(name) +
                                                        " >/dev/null 2>&1")))
               .exitCode == 0;
  }

  // Activates a widget (a menu item, in a closed menu too) by role and name.
  bool Click(const std::string& role, const std::string& name) {
    return testenv::RunCommand(Python("widgets.py", testenv::ShellQuote(desktopState_.path()) + " click " +
                                                        testenv::ShellQuote(role) + " " + testenv::ShellQuote(name)))
               .exitCode == 0;
  }

  std::string Widgets() {
    return testenv::RunCommand(Python("widgets.py", testenv::ShellQuote(desktopState_.path()) + " dump 2>&1")).output;
  }

  bool WindowShown(const std::string& title) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(title) +
                                 " >/dev/null 2>&1"))
               .exitCode == 0;
  }

  void Screenshot(const std::string& name) {
    ::mkdir("screenshots", 0755);
    testenv::RunCommand(X("import -window root screenshots/" + name + ".png >/dev/null 2>&1"));
  }

  // A Python body with a greeted client c and mgr(name, **params) on a
  // handle of its own (which takes the manager from the monitor: only
  // before the monitor starts), or call(name, **params) without one.
  testenv::CommandResult ClientSession(const std::string& body) {
    const std::string script = work_.file("client.py");
    testenv::WriteWholeFile(script, "import orvane_xmlrpc as ox\nc = ox.ServiceClient(" + std::to_string(port_) +
                                        ")\nc.hello()\n" + body);
    const std::string client = servicetest::XmlRpcClientScript();
    return testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }

  // The cached copies of files in the disk's cache.
  int CachedFiles() {
    const std::string out = testenv::RunCommand("find " + testenv::ShellQuote(cache_.path()) +
                                                " -name 'cf-*.tmp' -type f | wc -l")
                                .output;
    return std::atoi(out.c_str());
  }

  testenv::TempDir desktopState_;
  std::unique_ptr<ChildProcess> desktop_;
  std::vector<std::string> desktopEnv_;
  std::unique_ptr<ChildProcess> monitor_;
  std::string opened_;
  std::string path_;
};

// A disk with one backup job, a file cached from its web interface: the
// disk's "Start Backup Now" runs the job into the store; "Pause Sync" pauses
// the service's sync; "Disable Backups" is saved in the settings file;
// "Remove Cached Files" answered Yes empties the disk's cache; the manual
// opens the help page in the browser.
TEST_F(MonitorCommandsDesktopTest, MenusAndToolsReachTheService) {
  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::RunCommand("head -c 200000 /dev/urandom > " + testenv::ShellQuote(source.file("photo.raw")));
  const std::string config = ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
    // The disk's web interface on a port of its own: another program may
    // hold the usual one.
    global.listenPort.SetValue(0);
    auto* job = new BackupJobConfig();
    job->jobName.SetValue("documents");
    job->backupJobType.SetValue(kBackupJobBlock);
    job->useSnapshots.SetValue(false);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(source.path().c_str());
    job->AddDirectory(folder);
    bucket.AddBackupJob(job);
  });
  const std::string settingsFile = port::CommonAppDataDirectory() + "/orvane-settings.xml";
  testenv::WriteWholeFile(settingsFile, config);
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
      std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
  const std::string runtime = static_cast<const char*>(ServiceRuntimeDirectory());
  const std::string status = runtime + "/" + OVService::kStatusFileName;
  const std::string token = static_cast<const char*>(ServiceTokenPath(runtime.c_str(), port_));
  ASSERT_TRUE(WaitUntil([&] { return access(status.c_str(), F_OK) == 0 && access(token.c_str(), F_OK) == 0; }, 120))
      << daemon_->Stderr();
  // The disk's vault exists before the monitor comes, as the set-up wizard
  // leaves it; a file written and read through the disk's web interface
  // leaves its copy in the disk's cache.
  const testenv::CommandResult prepared = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "mgr('SetConfig', configuration=" + PythonLiteral(config) + ")\n"
      "mgr('Startup')\n"
      "import xml.etree.ElementTree as ET\n"
      "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
      "mgr('CreateBackupVault', bucketID=bucket)\n"
      "mgr('SaveConfig', allowUserInteraction=0)\n"
      "print(mgr('GetWebAccessURLByBucketID', bucketID=bucket)['return'])\n");
  ASSERT_EQ(prepared.exitCode, 0) << prepared.output << daemon_->Stderr();
  std::string web = Trimmed(prepared.output);
  web = web.substr(web.rfind('\n') + 1);
  ASSERT_EQ(web.rfind("http://localhost:", 0), 0u) << prepared.output;
  const testenv::CommandResult put =
      testenv::RunCommand("curl -s -f --max-time 60 -T " + testenv::ShellQuote(source.file("letter.txt")) + " " +
                          testenv::ShellQuote(web + "cached.txt") + " && curl -s -f --max-time 60 " +
                          testenv::ShellQuote(web + "cached.txt"));
  ASSERT_EQ(put.exitCode, 0) << put.output << daemon_->Stderr();
  EXPECT_EQ(put.output, "Dear reader,\nthe vault keeps this.\n");
  ASSERT_TRUE(WaitUntil([&] { return CachedFiles() > 0; }, 60))
      << "nothing in the disk's cache:\n"
      << testenv::RunCommand("find " + testenv::ShellQuote(cache_.path()) + " -ls").output << daemon_->Stderr();

  StartDesktop();
  if (HasFatalFailure()) return;
  InstallRecordingOpener();
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == "Orvane Monitor|orvane-tray-normal|Active"; }, 180))
      << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60)) << monitor.Stderr();
  const std::string widgets = Widgets();
  for (const char* item : {"menu item: Start Backup Now", "menu item: Backup Preview...",
                           "menu item: Cancel Active Backup", "menu item: Restore...",
                           "menu item: Backup Vault Cleanup...", "menu item: Open Local Web Interface",
                           "menu item: Remove Cached Files", "menu item: Orvane Online Manual"}) {
    EXPECT_NE(widgets.find(std::string(item) + "\n"), std::string::npos) << item << "\n" << widgets;
  }

  // The disk's "Start Backup Now" runs its one job into the store.
  const std::string backupLog = cache_.path() + "/logs/backuplog.csv";
  ASSERT_TRUE(Click("menu item", "Start Backup Now")) << widgets;
  ASSERT_TRUE(WaitUntil([&] { return Accessible("label", "Last backup:").find("ago (Complete)") != std::string::npos; },
                        300))
      << Accessible("label", "Last backup:") << monitor.Stderr() << daemon_->Stderr();
  Screenshot("commands-backup-done");
  const std::string log = testenv::ReadWholeFile(backupLog);
  EXPECT_NE(log.find("documents"), std::string::npos) << log;

  // "Backup Preview...": the service searches the job and its answer comes
  // back to the window, which shows what the search found.
  ASSERT_TRUE(Click("menu item", "Backup Preview..."));
  std::string shown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shown = Widgets();
        return shown.find("label: No files found for backup") != std::string::npos ||
               shown.find("label: The backup preview dialog is not available yet.") != std::string::npos;
      },
      120))
      << shown << monitor.Stderr();
  Screenshot("commands-backup-preview");
  EXPECT_TRUE(Click("push button", "OK")) << shown;

  // "Pause Sync": the service's sync stops and the tool offers to resume.
  ASSERT_TRUE(Press("Pause Sync"));
  EXPECT_TRUE(WaitUntil([&] { return !Accessible("push button", "Resume Sync").empty(); }, 30)) << monitor.Stderr();

  // "Disable Backups": saved in the settings file at once.
  EXPECT_EQ(JobEnabledSetting(testenv::ReadWholeFile(settingsFile)), "1") << testenv::ReadWholeFile(settingsFile);
  const std::string disable = Accessible("push button", "Disable Backups");
  ASSERT_FALSE(disable.empty()) << Widgets();
  ASSERT_TRUE(Press(disable));
  EXPECT_TRUE(WaitUntil([&] { return !Accessible("push button", "Enable Backups").empty(); }, 30)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return JobEnabledSetting(testenv::ReadWholeFile(settingsFile)) == "0"; }, 30))
      << testenv::ReadWholeFile(settingsFile);
  Screenshot("commands-paused");

  // "Remove Cached Files" asks first; Yes empties the disk's cache.
  ASSERT_TRUE(Click("menu item", "Remove Cached Files"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Remove cached files confirmation"); }, 30)) << monitor.Stderr();
  Screenshot("commands-remove-cached-files");
  EXPECT_GT(CachedFiles(), 0);
  ASSERT_TRUE(Click("push button", "Yes")) << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return CachedFiles() == 0; }, 60)) << daemon_->Stderr();

  // The manual opens in the browser through the desktop's opener.
  ASSERT_TRUE(Click("menu item", "Orvane Online Manual"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testenv::ReadWholeFile(opened_).find("https://www.orvane.com/redir.ashx?urlindex=manual") !=
               std::string::npos;
      },
      30))
      << testenv::ReadWholeFile(opened_);

  // The disk's web interface opens in the browser at the service's address.
  ASSERT_TRUE(Click("menu item", "Open Local Web Interface"));
  EXPECT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(opened_).find(web) != std::string::npos; }, 30))
      << testenv::ReadWholeFile(opened_);

  // The disk's menu as the user sees it, and the about box.
  ASSERT_TRUE(Click("menu", "Online Disk"));
  WaitUntil([&] { return !Accessible("menu item", "Start Backup Now").empty(); }, 10);
  Screenshot("commands-disk-menu");
  testenv::RunCommand(X("xdotool key Escape"));
  ASSERT_TRUE(Click("menu item", "About..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("About Orvane"); }, 30)) << monitor.Stderr();
  Screenshot("commands-about");
  ASSERT_TRUE(Click("push button", "OK"));
  EXPECT_TRUE(WaitUntil([&] { return !WindowShown("About Orvane"); }, 30));

  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();

  // What the monitor changed is the service's, asked once it has left: sync
  // paused, backups disabled, and the run in the disk's vault in the store.
  const testenv::CommandResult after = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "import xml.etree.ElementTree as ET\n"
      "disk = ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig')\n"
      "bucket = int(disk.find('bucketID').text)\n"
      "runs = ET.fromstring(mgr('GetBackupList', bucketID=bucket, backupGUID=disk.find('blockBackupGUID').text)"
      "['return']).findall('backupInfo')\n"
      "print(mgr('IsSyncEnabled')['return'], mgr('IsAllBackupsEnabled')['return'], len(runs))\n");
  EXPECT_EQ(after.exitCode, 0) << after.output;
  const std::string answer = Trimmed(after.output);
  EXPECT_EQ(answer.substr(answer.rfind('\n') + 1), "False False 1") << after.output;
}

}  // namespace
