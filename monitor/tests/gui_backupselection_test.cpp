// The backup selection dialog against the real service on a private desktop,
// run by the dialog host (tests/gui/dialoghost) as its openers will run it.
// wx's generic tree and lists are invisible to the accessibility bus: the
// keys go to the focused window with xdotool, the buttons are pressed
// through the bus, and the outcome is read back from the job the service
// then holds. Screenshots at twice the scale in a dark theme go under
// screenshots/ in the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr char kTitle[] = "Select Folders for Backup";

class BackupSelectionDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // The service with one disk holding one empty file-by-file job, and a
  // folder with three files to choose.
  void StartWithDemoFolder() {
    StartConfiguredService([](GlobalConfig&, BucketConfig& disk) {
      auto* job = new BackupJobConfig();
      job->jobName.SetValue("Demo job");
      disk.AddBackupJob(job);
    });
    WaitForService();
    if (HasFatalFailure()) return;
    demo_ = work_.file("demo");
    ::mkdir(demo_.c_str(), 0755);
    ::mkdir((demo_ + "/sub").c_str(), 0755);
    for (const char* name : {"a.txt", "b.txt", "notes.md"}) testenv::WriteWholeFile(demo_ + "/" + name, "demo\n");
    StartDesktop("");
  }

  ChildProcess& StartHost(const std::string& initialPath) {
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"WAYLAND_DISPLAY=", "GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
    std::vector<std::string> argv = {ORVANE_DIALOG_HOST, std::to_string(port_), "backupselection",
                                     std::to_string(bucketID_), "0", work_.file("host-settings.xml")};
    if (!initialPath.empty()) argv.push_back(initialPath);
    monitors_.push_back(std::make_unique<ChildProcess>(argv, env, work_.path()));
    return *monitors_.back();
  }

  // The dialog host for the demo folder, once its window shows with the
  // folder selected (its options show once the service selected it); null,
  // with the failure reported, when it does not get there.
  ChildProcess* OpenOnTheDemoFolder() {
    ChildProcess& host = StartHost(demo_);
    if (!WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) {
      ADD_FAILURE() << "the dialog did not show: " << host.Stderr();
      return nullptr;
    }
    if (!WaitUntil([&] { return Widgets().find("Do not backup this folder") != std::string::npos; }, 90)) {
      ADD_FAILURE() << "the demo folder was not selected: " << Widgets() << host.Stderr();
      return nullptr;
    }
    return &host;
  }

  // Keys to the dialog's focused control (the folder tree at first).
  bool Keys(const std::string& keys) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(std::string("^") + kTitle + "$") +
                                 " windowfocus --sync key --delay 100 " + keys + " >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // "folder|includeType|includeSubdirs" of each folder of the service's job.
  std::string JobFolders() {
    const testenv::CommandResult r = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
        "for d in root.iter('BackupDirectoryConfig'):\n"
        "    print('%s|%s|%s' % (d.findtext('directoryName'), d.findtext('includeType'), "
        "d.findtext('includeSubdirs')))\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  std::string demo_;
};

// The initial path opens the tree down to the demo folder and selects it
// (its options show); Space ticks it. Cancel leaves the job as it was; OK
// stores the folder with all its files.
TEST_F(BackupSelectionDesktopTest, TheDemoFolderTickedAndStored) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  struct Case {
    const char* button;
    const char* result;
    bool stored;
  };
  const Case kCases[] = {{"Cancel", "result 5101", false}, {"OK", "result 5100", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.button);
    ChildProcess* opened = OpenOnTheDemoFolder();
    ASSERT_NE(opened, nullptr);
    ChildProcess& host = *opened;
    EXPECT_FALSE(Atspi("enabled", "Advanced Options...")) << "a folder not yet chosen";
    Screenshot(std::string("backupselection-demo-selected-") + c.button);
    ASSERT_TRUE(Keys("space"));
    // The tick's answer turns the options to "Backup:", which shows
    // "Advanced Options...".
    ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
    Screenshot(std::string("backupselection-demo-ticked-") + c.button);
    ASSERT_TRUE(Press(c.button)) << Widgets();
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    EXPECT_NE(host.Stdout().find(c.result), std::string::npos) << host.Stdout() << host.Stderr();
    const std::string folders = JobFolders();
    if (c.stored) {
      EXPECT_NE(folders.find(demo_ + "|2|"), std::string::npos) << folders;
    } else {
      EXPECT_EQ(folders.find(demo_), std::string::npos) << folders;
    }
  }
}

// A service gone while the dialog is open: the dialog ends cancelled and
// the application is told the connection was lost.
TEST_F(BackupSelectionDesktopTest, AKilledServiceEndsTheDialog) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  daemon_->Signal(SIGKILL);
  daemon_->Wait(30);
  ASSERT_EQ(host.Wait(120), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5101"), std::string::npos) << host.Stdout();
  EXPECT_NE(host.Stdout().find("told: connection lost"), std::string::npos) << host.Stdout() << host.Stderr();
}

// "Only certain types of files" shows the folder's counted types under
// "File types to backup" (seen on the screenshot: the documents group,
// ".md" and ".txt") and is stored as the folder's includeType 0.
TEST_F(BackupSelectionDesktopTest, OnlyCertainTypesShownAndStored) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  sleep(2);
  ASSERT_TRUE(Keys("space"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  ASSERT_TRUE(ClickWidget("menu item", "Only certain types of files")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Widgets().find("File types to backup") != std::string::npos; }, 30))
      << Widgets();
  sleep(3);
  Screenshot("backupselection-file-types");
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  const testenv::CommandResult r = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "import xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
      "for d in root.iter('BackupDirectoryConfig'):\n"
      "    print(d.findtext('includeType'))\n"
      "    w = d.find('fileList')\n"
      "    print('|'.join(e.text or '' for e in (w if w is not None else [])))\n");
  EXPECT_EQ(r.output.rfind("0\n", 0), 0u) << r.output;
}

// Closed with "All Folders" open, the dialog opens so again: the tree's
// last top-level node opened with the keyboard, then Cancel twice.
TEST_F(BackupSelectionDesktopTest, AllFoldersOpenStaysOpen) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  const std::string settings = work_.file("host-settings.xml");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ChildProcess& host = StartHost("");
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) << host.Stderr();
    sleep(3);
    if (run == 0) {
      // The common folders stand open: "All Folders" is the last row.
      ASSERT_TRUE(Keys("End Right"));
      sleep(3);
    }
    Screenshot("backupselection-all-folders-" + std::to_string(run));
    ASSERT_TRUE(Press("Cancel"));
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    const std::string stored = testenv::ReadWholeFile(settings);
    EXPECT_NE(stored.find("backupselection.expandednode"), std::string::npos) << stored;
    EXPECT_NE(stored.find(">1<"), std::string::npos) << stored;
  }
}

// The service here is not on Windows: "Add Network Share" under "Network
// Shares" tests nothing and answers with its "Network Error" box; nothing
// reaches the job.
TEST_F(BackupSelectionDesktopTest, AddingAShareFailsOnThisPlatform) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess& host = StartHost("");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) << host.Stderr();
  sleep(3);
  // "All Folders" opened, then its last child, "Network Shares", and Tab to
  // the UNC path field of the panel it shows.
  ASSERT_TRUE(Keys("End Right"));
  sleep(3);
  ASSERT_TRUE(Keys("End"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Add Network Share"); }, 30)) << Widgets();
  ASSERT_TRUE(Keys("Tab"));
  testenv::RunCommand(X("xdotool type --delay 50 " + testenv::ShellQuote("\\\\server\\share") + " >/dev/null 2>&1"));
  Screenshot("backupselection-add-share");
  ASSERT_TRUE(Press("Add Network Share"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Network Error"); }, 30)) << Widgets();
  Screenshot("backupselection-network-error");
  EXPECT_NE(Widgets().find("Orvane cannot access the network share."), std::string::npos) << Widgets();
  testenv::RunCommand(X("xdotool search --onlyvisible --name '^Network Error$' windowfocus --sync key Return"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Network Error"); }, 30));
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100"), std::string::npos) << host.Stdout();
  EXPECT_EQ(JobFolders().find("server"), std::string::npos);
}

// A file-by-file job's folder: "Advanced Options..." stores the remote
// path typed with its slashes (as the controller's "/a/b/" form) and the
// folder wildcards line by line, slashes kept on this platform.
TEST_F(BackupSelectionDesktopTest, AdvancedOptionsStoredByLine) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  // The tree takes the focus once the window has settled.
  sleep(2);
  ASSERT_TRUE(Keys("space"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  ASSERT_TRUE(Press("Advanced Options..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Advanced Options"); }, 30));
  sleep(1);
  const std::string window = "xdotool search --onlyvisible --name '^Advanced Options$' windowfocus --sync ";
  // "Browse..." has the focus: back to the path, on to the folder wildcards.
  testenv::RunCommand(X(window + "key --delay 100 shift+Tab ctrl+a BackSpace"));
  testenv::RunCommand(X("xdotool type --delay 50 'Backups/Demo'"));
  testenv::RunCommand(X(window + "key --delay 100 Tab Tab"));
  testenv::RunCommand(X("xdotool type --delay 50 'cache/*'"));
  testenv::RunCommand(X(window + "key --delay 100 Return Return"));
  testenv::RunCommand(X("xdotool type --delay 50 'tmp*'"));
  Screenshot("backupselection-advanced-options");
  // Both dialogs have an "OK": the one of the options window.
  const testenv::CommandResult ok = testenv::RunCommand(X(
      "/usr/bin/python3 -c " + testenv::ShellQuote("import pyatspi\n"
                                                   "def walk(n):\n"
                                                   "    yield n\n"
                                                   "    for i in range(n.childCount):\n"
                                                   "        yield from walk(n.getChildAtIndex(i))\n"
                                                   "for app in pyatspi.Registry.getDesktop(0):\n"
                                                   "    if app is None or app.name != 'OrvaneMonitor': continue\n"
                                                   "    for win in app:\n"
                                                   "        if win.name != 'Advanced Options': continue\n"
                                                   "        for n in walk(win):\n"
                                                   "            if n.name == 'OK' and n.getRoleName() == 'push button':\n"
                                                   "                n.queryAction().doAction(0)\n"
                                                   "                raise SystemExit(0)\n"
                                                   "raise SystemExit(1)\n") +
      " 2>&1"));
  ASSERT_EQ(ok.exitCode, 0) << ok.output;
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Advanced Options"); }, 30)) << Widgets();
  sleep(2);
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  const testenv::CommandResult r = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "import xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
      "for d in root.iter('BackupDirectoryConfig'):\n"
      "    print(d.findtext('basePath'))\n"
      "    w = d.find('excludeDirectoriesWildcard')\n"
      "    print('|'.join(e.text or '' for e in (w if w is not None else [])))\n");
  EXPECT_NE(r.output.find("/Backups/Demo/\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cache/*|tmp*\n"), std::string::npos) << r.output;
}

}  // namespace
