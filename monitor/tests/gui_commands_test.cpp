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

#include <cstdlib>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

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

class MonitorCommandsDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-debian.sh)";
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
    MonitorDesktopTest::SetUp();
  }

  void InstallRecordingOpener() { opened_ = MonitorDesktopTest::InstallRecordingOpener(path_); }

  // The monitor, with the recording opener first on its PATH.
  ChildProcess& StartMonitor() { return MonitorDesktopTest::StartMonitor({}, monitortest::Look::kScaledDark, {path_}); }

  // The cached copies of files in the disk's cache.
  int CachedFiles() {
    const std::string out = testenv::RunCommand("find " + testenv::ShellQuote(cache_.path()) +
                                                " -name 'cf-*.tmp' -type f | wc -l")
                                .output;
    return std::atoi(out.c_str());
  }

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
    AddBlockJob(bucket, "documents", source.path());
  });
  const std::string settingsFile = ServiceSettingsFile();
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  // The disk's vault exists before the monitor comes, as the set-up wizard
  // leaves it; a file written and read through the disk's web interface
  // leaves its copy in the disk's cache.
  const testenv::CommandResult prepared =
      ClientSession(VaultSetup(config) + "print(mgr('GetWebAccessURLByBucketID', bucketID=bucket)['return'])\n");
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

  StartDesktop("--watcher");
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
  ASSERT_TRUE(ClickWidget("menu item", "Start Backup Now")) << widgets;
  ASSERT_TRUE(WaitUntil([&] { return Accessible("label", "Last backup:").find("ago (Complete)") != std::string::npos; },
                        300))
      << Accessible("label", "Last backup:") << monitor.Stderr() << daemon_->Stderr();
  Screenshot("commands-backup-done");
  const std::string log = testenv::ReadWholeFile(backupLog);
  EXPECT_NE(log.find("documents"), std::string::npos) << log;

  // "Backup Preview...": the service searches the job and its answer comes
  // back to the window, which shows what the search found: the preview of
  // the job's (unchanged) files, or the box saying there is none.
  ASSERT_TRUE(ClickWidget("menu item", "Backup Preview..."));
  std::string shown;
  bool previewShown = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        previewShown = WindowTitledShown("Backup Preview");
        shown = Widgets();
        return previewShown || shown.find("label: No files found for backup") != std::string::npos;
      },
      120))
      << shown << monitor.Stderr();
  Screenshot("commands-backup-preview");
  EXPECT_TRUE(ClickWidget("push button", previewShown ? "Close" : "OK")) << shown;
  if (previewShown) {
    EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Backup Preview"); }, 30));
  }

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
  ASSERT_TRUE(ClickWidget("menu item", "Remove Cached Files"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Remove cached files confirmation"); }, 30)) << monitor.Stderr();
  Screenshot("commands-remove-cached-files");
  EXPECT_GT(CachedFiles(), 0);
  ASSERT_TRUE(ClickWidget("push button", "Yes")) << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return CachedFiles() == 0; }, 60)) << daemon_->Stderr();

  // The manual opens in the browser through the desktop's opener.
  ASSERT_TRUE(ClickWidget("menu item", "Orvane Online Manual"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testenv::ReadWholeFile(opened_).find("https://www.orvane.com/redir.ashx?urlindex=manual") !=
               std::string::npos;
      },
      30))
      << testenv::ReadWholeFile(opened_);

  // The disk's web interface opens in the browser at the service's address.
  ASSERT_TRUE(ClickWidget("menu item", "Open Local Web Interface"));
  EXPECT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(opened_).find(web) != std::string::npos; }, 30))
      << testenv::ReadWholeFile(opened_);

  // The disk's menu as the user sees it, and the about box.
  ASSERT_TRUE(ClickWidget("menu", "Online Disk"));
  WaitUntil([&] { return !Accessible("menu item", "Start Backup Now").empty(); }, 10);
  Screenshot("commands-disk-menu");
  testenv::RunCommand(X("xdotool key Escape"));
  ASSERT_TRUE(ClickWidget("menu item", "About..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("About Orvane"); }, 30)) << monitor.Stderr();
  Screenshot("commands-about");
  ASSERT_TRUE(ClickWidget("push button", "OK"));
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
