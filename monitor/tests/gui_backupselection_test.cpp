// The backup selection dialog against the real service on a private desktop,
// run by the dialog host (tests/gui/dialoghost) as its openers will run it.
// wx's generic tree and lists are invisible to the accessibility bus: the
// keys go to the focused window with xdotool, the buttons are pressed
// through the bus, and the outcome is read back from the job the service
// then holds. The bus still tells where the window that draws a generic
// tree or list lies and whether it has the keyboard (gui/atspi.py generic),
// and the screen tells when such a window has drawn something new.
// Screenshots at twice the scale in a dark theme go under screenshots/ in
// the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr char kTitle[] = "Select Folders for Backup";
// The dialog host runs at this scale: the bus measures in the toolkit's
// pixels, xdotool and the screen in the display's.
constexpr int kScale = 2;

// Where a generic tree or list draws, in the display's pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool focused = false;
  bool shown = false;
};

class BackupSelectionDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // The service with one disk holding one file-by-file job, and a folder
  // with a sub-folder and three files to choose. With includeType 0 to 3
  // the job already backs the folder up so, with its sub-folders.
  void StartWithDemoFolder(int includeType = -1) {
    demo_ = work_.file("demo");
    ::mkdir(demo_.c_str(), 0755);
    ::mkdir((demo_ + "/sub").c_str(), 0755);
    for (const char* name : {"a.txt", "b.txt", "notes.md"}) testenv::WriteWholeFile(demo_ + "/" + name, "demo\n");
    const std::string demo = demo_;
    StartConfiguredService([demo, includeType](GlobalConfig&, BucketConfig& disk) {
      auto* job = new BackupJobConfig();
      job->jobName.SetValue("Demo job");
      disk.AddBackupJob(job);
      if (includeType < 0) return;
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue(demo.c_str());
      folder->includeType.SetValue(static_cast<IncludeTypeSetting>(includeType));
      folder->includeSubdirs.SetValue(true);
      job->AddDirectory(folder);
    });
    WaitForService();
    if (HasFatalFailure()) return;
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
  ChildProcess* OpenOnTheDemoFolder() { return OpenOn(demo_, "radio button"); }

  // The same for path, whose panel shows a control of role named "Do not
  // backup this folder": the folder options' radio button, or the check box
  // of a folder backed up through its parent.
  ChildProcess* OpenOn(const std::string& path, const std::string& role) {
    ChildProcess& host = StartHost(path);
    if (!WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) {
      ADD_FAILURE() << "the dialog did not show; " << ChildState(host);
      return nullptr;
    }
    if (!WaitUntil([&] { return !Accessible(role, "Do not backup this folder").empty(); }, 90)) {
      ADD_FAILURE() << path << " was not selected: " << Widgets() << host.Stderr();
      return nullptr;
    }
    return &host;
  }

  // Keys to the focused control of the window titled title (the folder
  // tree of the dialog at first).
  bool Keys(const std::string& keys, const std::string& title = kTitle) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote("^" + title + "$") +
                                 " windowfocus --sync key --delay 100 " + keys + " >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // The generic tree or list that follows the label named label.
  Area Generic(const std::string& label) {
    const testenv::CommandResult r = Script({"atspi.py", "OrvaneMonitor", "generic", label});
    Area area;
    int focused = 0;
    std::istringstream in(r.output);
    if (r.exitCode == 0 && (in >> area.x >> area.y >> area.width >> area.height >> focused)) {
      area = Area{area.x * kScale, area.y * kScale, area.width * kScale, area.height * kScale, focused != 0, true};
    }
    return area;
  }

  // Waits until the generic control after label has the keyboard: the
  // dialog hands it over once it is on the screen.
  bool WaitForKeyboardIn(const std::string& label) {
    return WaitUntil([&] { return Generic(label).focused; }, 30);
  }

  // A click at (dx, dy) toolkit pixels inside the generic control after
  // label.
  bool ClickIn(const std::string& label, int dx, int dy) {
    const Area area = Generic(label);
    if (!area.shown) return false;
    return testenv::RunCommand(X("xdotool mousemove --sync " + std::to_string(area.x + dx * kScale) + " " +
                                 std::to_string(area.y + dy * kScale) + " click 1 >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // A signature of what the screen shows in area ("" when it cannot be read).
  std::string Picture(const Area& area) {
    const std::string geometry = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                                 std::to_string(area.x) + "+" + std::to_string(area.y);
    const testenv::CommandResult r = testenv::RunCommand(
        X("import -window root -crop " + geometry + " miff:- 2>/dev/null | identify -format '%# %k' - 2>/dev/null"));
    return r.exitCode == 0 ? monitortest::WithoutLineEnds(r.output) : std::string();
  }

  // Runs act, then waits until the control after label shows something
  // else: the keys or the service's answer have been drawn.
  bool UntilRedrawn(const std::string& label, const std::function<bool()>& act) {
    const Area area = Generic(label);
    const std::string before = Picture(area);
    if (before.empty() || !act()) return false;
    return WaitUntil([&] { return Picture(area) != before; }, 30);
  }

  // Whether the control after label shows more than its background in its
  // first row: rows have arrived.
  bool HasRows(const std::string& label) {
    Area row = Generic(label);
    if (!row.shown) return false;
    row.height = 16 * kScale;
    const std::string picture = Picture(row);
    const size_t space = picture.rfind(' ');
    return space != std::string::npos && std::atoi(picture.c_str() + space + 1) > 2;
  }

  // Runs one of atspi.py's commands with its arguments; its exit code 0
  // and output.
  testenv::CommandResult AtspiRun(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"atspi.py", "OrvaneMonitor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Script(argv, true);
  }

  // What the service's job holds: the body prints, for each folder d (an
  // XML element), what the test reads.
  std::string JobRecords(const std::string& perFolder) {
    const testenv::CommandResult r = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
        "def items(d, name):\n"
        "    w = d.find(name)\n"
        "    return '|'.join(e.text or '' for e in (w if w is not None else []))\n"
        "for d in root.iter('BackupDirectoryConfig'):\n" +
        perFolder);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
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
// ".md" and ".txt"); the keyboard in that list ticks ".txt", its last row,
// and the folder is stored with includeType 0 and that type alone.
TEST_F(BackupSelectionDesktopTest, OnlyCertainTypesWithTxtTickedAndStored) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(Keys("space"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  ASSERT_TRUE(ClickWidget("menu item", "Only certain types of files")) << Widgets();
  const std::string types = "File types to backup";
  ASSERT_TRUE(WaitUntil([&] { return HasRows(types); }, 60)) << Widgets();
  Screenshot("backupselection-file-types");
  // A click on the first row's name (not its box) gives the list the
  // keyboard and selects the row; End goes to ".txt", Space ticks it.
  ASSERT_TRUE(UntilRedrawn(types, [&] { return ClickIn(types, 90, 8); }));
  ASSERT_TRUE(WaitUntil([&] { return Generic(types).focused; }, 30)) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(UntilRedrawn(types, [&] { return Keys("End"); }));
  ASSERT_TRUE(UntilRedrawn(types, [&] { return Keys("space"); }));
  Screenshot("backupselection-txt-ticked");
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_EQ(JobRecords("    print('%s|%s|%s' % (d.findtext('directoryName'), d.findtext('includeType'), "
                       "items(d, 'fileList')))\n"),
            demo_ + "|0|.txt\n");
}

// A sub-folder backed up through its parent shows the child-folder panel;
// its "Do not backup this folder" goes to the service, whose answer ticks
// the box, and the parent's record is stored with the exclusion.
TEST_F(BackupSelectionDesktopTest, ASubFolderExcludedByHandIsStored) {
  StartWithDemoFolder(kIncludeAllFiles);
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOn(demo_ + "/sub", "check box");
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  EXPECT_FALSE(AtspiRun({"checked", "Do not backup this folder"}).exitCode == 0);
  EXPECT_TRUE(HasWidget("label: This folder will be backed up based on the settings for\nthe parent folder."))
      << Widgets();
  ASSERT_TRUE(ClickWidget("check box", "Do not backup this folder"));
  ASSERT_TRUE(WaitUntil([&] { return AtspiRun({"checked", "Do not backup this folder"}).exitCode == 0; }, 30));
  Screenshot("backupselection-sub-folder-excluded");
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_EQ(JobRecords("    print('%s|%s|%s' % (d.findtext('directoryName'), d.findtext('includeType'), "
                       "items(d, 'excludeDirectories')))\n"),
            demo_ + "|2|" + demo_ + "/sub\n");
}

// A folder with options of its own (check state 4) asks before its tick is
// taken away: No leaves the job as it was, Yes sends the tick and the
// folder leaves the job.
TEST_F(BackupSelectionDesktopTest, UntickingAFolderWithItsOwnOptionsAsksFirst) {
  StartWithDemoFolder(kIncludeListedTypes);
  if (HasFatalFailure()) return;
  struct Case {
    const char* answer;
    const char* stored;
  };
  const Case kCases[] = {{"No", "|0\n"}, {"Yes", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    ChildProcess* opened = OpenOnTheDemoFolder();
    ASSERT_NE(opened, nullptr);
    ChildProcess& host = *opened;
    ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
    ASSERT_TRUE(Keys("space"));
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Confirmation required"); }, 30)) << Widgets();
    EXPECT_TRUE(HasWidget("label: Are you sure you no longer want to backup demo?")) << Widgets();
    Screenshot(std::string("backupselection-untick-question-") + c.answer);
    ASSERT_TRUE(Press(c.answer)) << Widgets();
    ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Confirmation required"); }, 30));
    ASSERT_TRUE(Press("OK"));
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    const std::string folders = JobRecords("    print('%s|%s' % (d.findtext('directoryName'), "
                                           "d.findtext('includeType')))\n");
    EXPECT_EQ(folders, *c.stored != '\0' ? demo_ + c.stored : std::string()) << folders;
  }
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
    ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
    if (run == 0) {
      // The common folders stand open: "All Folders" is the last row.
      ASSERT_TRUE(UntilRedrawn("Folders", [&] { return Keys("End"); }));
      ASSERT_TRUE(UntilRedrawn("Folders", [&] { return Keys("Right"); }));
    }
    Screenshot("backupselection-all-folders-" + std::to_string(run));
    ASSERT_TRUE(Press("Cancel"));
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    const std::string stored = testenv::ReadWholeFile(settings);
    EXPECT_NE(stored.find("backupselection.expandednode"), std::string::npos) << stored;
    EXPECT_NE(stored.find(">1<"), std::string::npos) << stored;
  }
}

// The service here is not on Windows, where shares are mounted folders:
// "Network Shares" says so plainly and offers no form whose every attempt
// would fail; nothing reaches the job.
TEST_F(BackupSelectionDesktopTest, NetworkSharesSayTheyAreNotAddedOnThisPlatform) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess& host = StartHost("");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) << host.Stderr();
  ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
  // "All Folders" opened, then its last child, "Network Shares" (once the
  // service has listed it).
  ASSERT_TRUE(UntilRedrawn("Folders", [&] { return Keys("End"); }));
  ASSERT_TRUE(UntilRedrawn("Folders", [&] { return Keys("Right"); }));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The text is wrapped; its first words stay on one line.
        return Keys("End") && Widgets().find("Network shares") != std::string::npos;
      },
      30))
      << Widgets();
  Screenshot("backupselection-network-shares");
  EXPECT_FALSE(Atspi("enabled", "Add Network Share")) << Widgets();
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100"), std::string::npos) << host.Stdout();
  EXPECT_EQ(JobFolders().find("server"), std::string::npos);
}

// The dialog opens again where the user left it: the place kept is where
// its frame is on the screen, never the screen's corner.
TEST_F(BackupSelectionDesktopTest, TheDialogOpensAgainWhereItWasLeft) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  const std::string window = "xdotool search --onlyvisible --name " + testenv::ShellQuote(std::string("^") + kTitle + "$");
  auto place = [&] {
    const std::string geometry = testenv::RunCommand(X(window + " getwindowgeometry --shell 2>/dev/null")).output;
    auto value = [&](const std::string& key) {
      const size_t at = geometry.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    return std::make_pair(value("X"), value("Y"));
  };
  auto near = [](std::pair<int, int> a, std::pair<int, int> b) {
    return std::abs(a.first - b.first) <= 4 && std::abs(a.second - b.second) <= 4;
  };

  ChildProcess& first = StartHost("");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) << first.Stderr();
  // Dragged to a place of the user's own.
  ASSERT_EQ(testenv::RunCommand(X(window + " windowmove --sync 300 180 >/dev/null 2>&1")).exitCode, 0);
  std::pair<int, int> left;
  ASSERT_TRUE(WaitUntil(
      [&] {
        left = place();
        return left.first > 100 && left.second > 100;
      },
      30))
      << left.first << "," << left.second;
  usleep(500000);
  left = place();
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(first.Wait(60), 0) << first.Stderr();
  const std::string settings = testenv::ReadWholeFile(work_.file("host-settings.xml"));
  EXPECT_EQ(settings.find("0,0<"), std::string::npos) << settings;

  ChildProcess& second = StartHost("");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(kTitle); }, 90)) << second.Stderr();
  std::pair<int, int> again;
  EXPECT_TRUE(WaitUntil(
      [&] {
        again = place();
        return near(again, left);
      },
      30))
      << "left at " << left.first << "," << left.second << ", opened at " << again.first << "," << again.second
      << "\n" << settings;
  Screenshot("backupselection-opened-again");
  ASSERT_TRUE(Press("OK"));
  EXPECT_EQ(second.Wait(60), 0) << second.Stderr();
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
  ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(Keys("space"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  ASSERT_TRUE(Press("Advanced Options..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Advanced Options"); }, 30));
  // "Browse..." has the focus: back to the path, on to the folder wildcards.
  ASSERT_TRUE(WaitUntil([&] { return AtspiRun({"focused"}).output == "push button|Browse...\n"; }, 30))
      << AtspiRun({"focused"}).output;
  const std::string window = "Advanced Options";
  ASSERT_TRUE(Keys("shift+Tab ctrl+a BackSpace", window));
  testenv::RunCommand(X("xdotool type --delay 50 'Backups/Demo'"));
  ASSERT_TRUE(Keys("Tab Tab", window));
  testenv::RunCommand(X("xdotool type --delay 50 'cache/*'"));
  ASSERT_TRUE(Keys("Return Return", window));
  testenv::RunCommand(X("xdotool type --delay 50 'tmp*'"));
  Screenshot("backupselection-advanced-options");
  // Both dialogs have an "OK": the one of the options window.
  ASSERT_EQ(AtspiRun({"press", window, "OK"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown(window); }, 30)) << Widgets();
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  const std::string r = JobRecords("    print(d.findtext('basePath'))\n"
                                   "    print(items(d, 'excludeDirectoriesWildcard'))\n");
  EXPECT_NE(r.find("/Backups/Demo/\n"), std::string::npos) << r;
  EXPECT_NE(r.find("cache/*|tmp*\n"), std::string::npos) << r;
}

// "Browse..." in the advanced options opens the online disk's folder
// browser, whose folders the service lists; the folder chosen there comes
// back into the remote path and is stored as the folder's place.
TEST_F(BackupSelectionDesktopTest, BrowsedRemotePathComesBackAndIsStored) {
  advtest::ReportingFailures([&] {
    advtest::AdvClient writer(*site_, servicetest::kDiskPassword);
    writer->CreateDirectoryRecursive("/Archive/Demo", 0);
  });
  if (HasFailure()) return;
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(Keys("space"));
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  ASSERT_TRUE(Press("Advanced Options..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Advanced Options"); }, 30));
  ASSERT_TRUE(Press("Browse..."));
  const std::string browser = "Choose Remote Backup Path";
  const std::string message = "Choose a path in the online disk for files from this backup folder:";
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(browser) && HasRows(message); }, 60)) << Widgets();
  // The disk's one folder is the first row: clicked, opened with the
  // keyboard (the service lists what it holds) and its child chosen.
  ASSERT_TRUE(UntilRedrawn(message, [&] { return ClickIn(message, 60, 9); }));
  ASSERT_TRUE(WaitUntil([&] { return Generic(message).focused; }, 30)) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(UntilRedrawn(message, [&] { return Keys("Right", browser); }));
  ASSERT_TRUE(UntilRedrawn(message, [&] { return Keys("Down", browser); }));
  Screenshot("backupselection-browse-remote");
  ASSERT_EQ(AtspiRun({"press", browser, "OK"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown(browser); }, 30)) << Widgets();
  EXPECT_EQ(AtspiRun({"texts", "Advanced Options"}).output.rfind("/Archive/Demo\n", 0), 0u)
      << AtspiRun({"texts", "Advanced Options"}).output;
  ASSERT_EQ(AtspiRun({"press", "Advanced Options", "OK"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Advanced Options"); }, 30)) << Widgets();
  ASSERT_TRUE(Press("OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_EQ(JobRecords("    print(d.findtext('basePath'))\n"), "/Archive/Demo/\n");
}

// Tab walks the dialog's controls in their order: from the folder tree to
// the folder's options, the files list and the buttons, and back.
TEST_F(BackupSelectionDesktopTest, TabReachesTreeOptionsListsAndButtons) {
  StartWithDemoFolder(kIncludeAllFiles);
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  ASSERT_TRUE(WaitForKeyboardIn("Folders")) << AtspiRun({"focused"}).output;
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Advanced Options..."); }, 30)) << Widgets();
  const testenv::CommandResult walk =
      DesktopScriptRun("widgets.py", {"tab", std::string("^") + kTitle + "$", "9"}, true);
  ASSERT_EQ(walk.exitCode, 0) << walk.output;
  // The radio buttons are one stop, at the chosen one; the combo box's
  // drop-down button is a stop the bus does not report; the file types
  // list is hidden for a folder with all its files. The tree is named by
  // the label above it.
  EXPECT_EQ(walk.output,
            "radio button: Backup:\n"
            "text: \n"
            "\n"
            "check box: Backup files in sub-folders\n"
            "push button: Advanced Options...\n"
            "panel: \n"
            "push button: OK\n"
            "push button: Cancel\n"
            "panel: Folders\n");
  EXPECT_TRUE(Generic("Folders").focused) << "the tree again after the buttons";
  ASSERT_TRUE(Press("Cancel"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
}

// A second monitor that takes the service over takes the open dialog's
// controller with it: the dialog's next think is refused, the dialog ends
// cancelled and tells the application that another client connected; the
// job is left as it was.
TEST_F(BackupSelectionDesktopTest, ASecondMonitorTakingOverEndsTheDialog) {
  StartWithDemoFolder();
  if (HasFatalFailure()) return;
  ChildProcess* opened = OpenOnTheDemoFolder();
  ASSERT_NE(opened, nullptr);
  ChildProcess& host = *opened;
  const testenv::CommandResult other = ClientSession("c.call('ManagerRetain')\n");
  ASSERT_EQ(other.exitCode, 0) << other.output;
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5101"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_NE(host.Stdout().find("told: client replaced"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_EQ(host.Stdout().find("told: connection lost"), std::string::npos) << host.Stdout();
  EXPECT_EQ(JobFolders().find(demo_), std::string::npos);
}

}  // namespace
