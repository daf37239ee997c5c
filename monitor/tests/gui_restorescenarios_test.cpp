// The restore flow against the real service and the local store, run by the
// dialog host (tests/gui/dialoghost) as the main window's "Restore..." runs
// it: the restore source, then the restore of the chosen vault. The buttons
// are pressed and the folder text typed through the accessibility bus, or
// the folder chosen with GTK's folder chooser (Ctrl+L and a path); wx's
// generic tree is opened on the folder by the host. Screenshots at twice the
// scale in a dark theme go under screenshots/ in the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// The dialog host runs at this scale.
constexpr int kScale = 2;

class RestoreDesktopTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // A demo folder of files with their own bytes, modes and times, backed
  // up once into the disk's vault by its block job.
  void BackUpTheDemoFolder() {
    demo_ = work_.file("demo");
    ASSERT_EQ(::mkdir(demo_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((demo_ + "/sub").c_str(), 0750), 0);
    testenv::WriteWholeFile(demo_ + "/letter.txt", "Dear reader,\nthe vault keeps this.\n");
    testenv::WriteWholeFile(demo_ + "/run.sh", "#!/bin/sh\necho restored\n");
    ASSERT_EQ(::chmod((demo_ + "/run.sh").c_str(), 0750), 0);
    testenv::RunCommand("head -c 300000 /dev/urandom > " + testenv::ShellQuote(demo_ + "/sub/photo.raw"));
    testenv::RunCommand("touch -d '2021-03-04 05:06:07' " + testenv::ShellQuote(demo_ + "/letter.txt") + " " +
                        testenv::ShellQuote(demo_ + "/sub/photo.raw"));
    const std::string config =
        ConfigText([&](GlobalConfig&, BucketConfig& bucket) { AddBlockJob(bucket, "Demo", demo_); });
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
        "for i in range(240):\n"
        "    try:\n"
        "        if 'backupID' in mgr('GetBackupList', bucketID=bucket, backupGUID=guid)['return']:\n"
        "            print('backed up')\n"
        "            break\n"
        "    except Exception as e:\n"
        "        pass\n"
        "    time.sleep(1)\n");
    ASSERT_NE(backedUp.output.find("backed up"), std::string::npos) << backedUp.output << daemon_->Stderr();
    StartDesktop("");
  }

  ChildProcess& StartHost(const std::string& initialPath, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"WAYLAND_DISPLAY=", "GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {ORVANE_DIALOG_HOST, std::to_string(port_), "restore", std::to_string(bucketID_),
                                     "0", work_.file("host-settings.xml"), initialPath};
    monitors_.push_back(std::make_unique<ChildProcess>(argv, env, work_.path()));
    return *monitors_.back();
  }

  // Runs one step of the window driver below through the accessibility
  // bus: "settext TEXT" sets the restore's folder text (the last editable
  // text line of the window: the network drive's date control has one
  // before it) as a screen reader types; "location TITLE TEXT" sets the
  // location line of the file chooser titled TITLE; "choose NAME I" picks
  // entry I of the first showing combo box that shows NAME ("*": any); "firstrow
  // BUTTON BOX" prints a point a button and a quarter below the box BOX,
  // above the button BUTTON.
  testenv::CommandResult Drive(const std::string& args) {
    const std::string script = work_.file("drive.py");
    testenv::WriteWholeFile(
        script,
        "import sys, pyatspi\n"
        "def walk(n, d=0):\n"
        "    if n is None or d > 60: return\n"
        "    yield n\n"
        "    for i in range(n.childCount):\n"
        "        yield from walk(n.getChildAtIndex(i), d + 1)\n"
        "def nodes():\n"
        "    for app in pyatspi.Registry.getDesktop(0):\n"
        "        if app is not None and app.name == 'OrvaneMonitor':\n"
        "            for n in walk(app):\n"
        "                if n.getState().contains(pyatspi.STATE_SHOWING): yield n\n"
        "if sys.argv[1] == 'settext':\n"
        "    last = None\n"
        "    for n in nodes():\n"
        "        if n.getRoleName() == 'text' and n.getState().contains(pyatspi.STATE_EDITABLE): last = n\n"
        "    if last is None: sys.exit(1)\n"
        "    last.queryEditableText().setTextContents(sys.argv[2])\n"
        "elif sys.argv[1] == 'location':\n"
        "    chooser = [n for n in nodes() if n.getRoleName() == 'file chooser' and n.name == sys.argv[2]]\n"
        "    if not chooser: sys.exit(1)\n"
        "    line = [n for n in walk(chooser[0]) if n.getRoleName() == 'text' and\n"
        "            n.getState().contains(pyatspi.STATE_EDITABLE) and n.getState().contains(pyatspi.STATE_SHOWING)]\n"
        "    if not line: sys.exit(1)\n"
        "    line[0].queryEditableText().setTextContents(sys.argv[3])\n"
        "elif sys.argv[1] == 'choose':\n"
        "    boxes = [n for n in nodes() if n.getRoleName() == 'combo box' and sys.argv[2] in ('*', n.name)]\n"
        "    if not boxes or not boxes[0].querySelection().selectChild(int(sys.argv[3])): sys.exit(1)\n"
        "elif sys.argv[1] == 'firstrow':\n"
        "    button = [n for n in nodes() if n.getRoleName() == 'push button' and n.name == sys.argv[2]]\n"
        "    top = [n for n in nodes() if n.getRoleName() == 'panel' and n.name == sys.argv[3]]\n"
        "    if not button or not top: sys.exit(1)\n"
        "    b = button[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)\n"
        "    e = top[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)\n"
        "    print(b.x + b.width // 2, e.y + e.height + b.height * 5 // 4)\n"
        "    sys.exit(0)\n"
        "    sys.exit(1)\n");
    return testenv::RunCommand(X("/usr/bin/python3 " + testenv::ShellQuote(script) + " " + args + " 2>&1"));
  }

  // Presses the button of the window titled title (a button of the main
  // window may have the same name).
  bool PressIn(const std::string& title, const std::string& button) {
    return Script({"atspi.py", "OrvaneMonitor", "press", title, button}).exitCode == 0;
  }

  bool SetFolderText(const std::string& text) { return Drive("settext " + testenv::ShellQuote(text)).exitCode == 0; }

  // "Browse..." and GTK's folder chooser: Ctrl+L opens its location line,
  // which gets folder, and Return takes it. At twice the scale the chooser
  // is larger than the screen and, centred on the restore window, partly
  // off it (its buttons are not on the screenshots): the keys go to it by
  // the input focus, not by the pointer. Keys typed into
  // the location line race its completion ("/tmp/..." may become
  // "/tmp/p/..."), so the path is set as a screen reader sets it.
  bool ChooseFolderWithTheChooser(const std::string& folder) {
    const std::string title = "Select restore directory";
    if (!Press("Browse...")) return false;
    if (!WaitUntil([&] { return WindowTitledShown(title); }, 30)) return false;
    Screenshot("restore-folder-chooser");
    const std::string window = "xdotool search --onlyvisible --name " + testenv::ShellQuote("^" + title + "$");
    if (testenv::RunCommand(X(window + " windowfocus >/dev/null 2>&1")).exitCode != 0) return false;
    if (testenv::RunCommand(X("xdotool key ctrl+l >/dev/null 2>&1")).exitCode != 0) return false;
    if (!WaitUntil([&] { return Drive("location " + testenv::ShellQuote(title) + " " + testenv::ShellQuote(folder))
                                    .exitCode == 0; },
                   30)) {
      return false;
    }
    // Return takes the line once the chooser has read it ("Open" is
    // pressable then).
    if (!WaitUntil([&] { return Atspi("enabled", "Open"); }, 30)) return false;
    if (testenv::RunCommand(X("xdotool key Return >/dev/null 2>&1")).exitCode != 0) return false;
    return WaitUntil([&] { return !WindowTitledShown(title); }, 30);
  }

  // The chooser's settings of a desktop whose chooser starts in the current
  // folder with its path bar (the chooser keeps what it was left with, so
  // they are written afresh for each host): at GTK's default start
  // ("Recent") its location line does not browse, and "Open" stays
  // disabled whatever path it holds. The settings go to a key file of the
  // test run's own configuration folder; the host is pointed at it by
  // extraEnv.
  std::vector<std::string> ChooserStartingInTheCurrentFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome == nullptr) {
      ADD_FAILURE() << "the test run sets XDG_CONFIG_HOME";
      return {};
    }
    const std::string folder = std::string(configHome) + "/glib-2.0/settings";
    EXPECT_EQ(testenv::RunCommand("mkdir -p " + testenv::ShellQuote(folder)).exitCode, 0);
    testenv::WriteWholeFile(folder + "/keyfile",
                            "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\nlocation-mode='path-bar'\n");
    return {"GSETTINGS_BACKEND=keyfile"};
  }

  // Picks entry index of the first showing combo box that shows shown
  // ("*": any), as a screen reader's choice does (the toolkit then tells
  // the window).
  bool Choose(const std::string& shown, int index) {
    return Drive("choose " + testenv::ShellQuote(shown) + " " + std::to_string(index)).exitCode == 0;
  }

  // Clicks the first row of the file list, which shows no rows on the bus:
  // it lies below the "Restore From" box by its header's height, above
  // "Add File to Restore" (both about a button high).
  bool ClickFirstFileRow() {
    const testenv::CommandResult at = Drive("firstrow 'Add File to Restore' 'Restore From'");
    int x = 0;
    int y = 0;
    if (at.exitCode != 0 || std::sscanf(at.output.c_str(), "%d %d", &x, &y) != 2) return false;
    // The bus measures in the toolkit's pixels, the display in its own.
    return testenv::RunCommand(X("xdotool mousemove --sync " + std::to_string(x * kScale) + " " +
                                 std::to_string(y * kScale) + " click 1 >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // Runs the disk's block job once more and waits until the vault lists
  // count completed backups.
  void BackUpAgain(int count) {
    const testenv::CommandResult backedUp = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
        "import time, xml.etree.ElementTree as ET\n"
        "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
        "root = ET.fromstring(mgr('GetActiveConfiguration')['return'])\n"
        "job = int(root.find('.//BackupJobConfig/backupJobID').text)\n"
        "guid = root.find('.//BucketConfig/blockBackupGUID').text\n"
        "def backups():\n"
        "    try:\n"
        "        return mgr('GetBackupList', bucketID=bucket, backupGUID=guid)['return'].count('backupID=')\n"
        "    except Exception:\n"
        "        return 0\n"
        "mgr('RunBackup', bucketID=bucket, backupJobID=job)\n"
        "for i in range(240):\n"
        "    if backups() >= " +
        std::to_string(count) +
        ":\n"
        "        print('backed up')\n"
        "        break\n"
        "    time.sleep(1)\n");
    ASSERT_NE(backedUp.output.find("backed up"), std::string::npos) << backedUp.output << daemon_->Stderr();
  }

  // Starts the service on a disk without a vault and hands back the
  // address of the disk's web interface (empty on a failure).
  std::string StartTheNetworkDrive() {
    const std::string config = ConfigText();
    StartServiceWith(config);
    WaitForService();
    if (HasFatalFailure()) return {};
    const testenv::CommandResult started = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
        "mgr('SetConfig', configuration=" +
        monitortest::PythonLiteral(config) +
        ")\n"
        "mgr('Startup')\n"
        "import xml.etree.ElementTree as ET\n"
        "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return'])"
        ".find('.//BucketConfig/bucketID').text)\n"
        "mgr('SaveConfig', allowUserInteraction=0)\n"
        "print(mgr('GetWebAccessURLByBucketID', bucketID=bucket)['return'])\n");
    EXPECT_EQ(started.exitCode, 0) << started.output << daemon_->Stderr();
    std::string web = started.output;
    while (!web.empty() && web.back() == '\n') web.pop_back();
    web = web.substr(web.rfind('\n') + 1);
    EXPECT_EQ(web.rfind("http://localhost:", 0), 0u) << started.output;
    return web.rfind("http://localhost:", 0) == 0 ? web : std::string();
  }

  // A WebDAV request of curl on the disk's web interface: its exit code
  // and its output.
  testenv::CommandResult Dav(const std::string& arguments) {
    return testenv::RunCommand("curl -s -f --max-time 60 " + arguments + " 2>&1");
  }

  std::string demo_;
};

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  time_t modified = 0;
};

FileState StateOf(const std::string& path) {
  FileState state;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return state;
  state.bytes = testenv::ReadWholeFile(path);
  state.mode = info.st_mode & 07777;
  state.modified = info.st_mtime;
  return state;
}

// "Most recent backup" of the demo folder into a chosen folder: the
// restored folder equals the demo folder, bytes, modes and times; then a
// deleted file comes back to its original place.
TEST_F(RestoreDesktopTest, TheDemoVaultRestoredIntoAChosenFolderAndToItsPlace) {
  BackUpTheDemoFolder();
  if (HasFatalFailure()) return;
  const std::string target = work_.file("restored");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);

  ChildProcess& host = StartHost(demo_, ChooserStartingInTheCurrentFolder());
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore source"); }, 90)) << host.Stderr();
  Screenshot("restore-source");
  ASSERT_TRUE(Press("OK")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 180)) << host.Stdout() << host.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("opened on the folder") != std::string::npos; }, 60))
      << host.Stdout() << host.Stderr();
  Screenshot("restore-vault-opened");

  // The folder has its original place, which is chosen while the folder
  // text is empty; "This local folder:" takes the folder chosen with
  // "Browse...".
  ASSERT_TRUE(ClickWidget("radio button", "This local folder:")) << Widgets();
  ASSERT_TRUE(ChooseFolderWithTheChooser(target)) << Widgets() << host.Stderr();
  // The chosen folder is the restore's folder text.
  const testenv::CommandResult texts =
      Script({"atspi.py", "OrvaneMonitor", "texts", "Restore files"}, true);
  EXPECT_NE(texts.output.find(target + "\n"), std::string::npos) << texts.output;
  ASSERT_TRUE(Press("Add Folder to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << host.Stderr();
  EXPECT_NE(Accessible("label", "Total files to restore:").find("Total files to restore: 3"), std::string::npos)
      << Widgets();
  Screenshot("restore-vault-added");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100\nstarted"), std::string::npos) << host.Stdout() << host.Stderr();

  const std::string restored = target + "/demo";
  for (const char* name : {"letter.txt", "run.sh", "sub/photo.raw"}) {
    SCOPED_TRACE(name);
    const FileState original = StateOf(demo_ + "/" + name);
    ASSERT_TRUE(WaitUntil([&] { return StateOf(restored + "/" + name).bytes == original.bytes; }, 180))
        << testenv::RunCommand("find " + testenv::ShellQuote(target) + " -ls").output << daemon_->Stderr();
    const FileState copy = StateOf(restored + "/" + name);
    EXPECT_EQ(copy.mode, original.mode);
    EXPECT_EQ(copy.modified, original.modified);
  }

  // A file deleted from the demo folder: the folder's original place, which
  // the dialog chooses while the folder text is empty, puts it back.
  const FileState letter = StateOf(demo_ + "/letter.txt");
  ASSERT_EQ(::unlink((demo_ + "/letter.txt").c_str()), 0);
  ChildProcess& again = StartHost(demo_);
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore source"); }, 90)) << again.Stderr();
  ASSERT_TRUE(Press("OK")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return again.Stdout().find("opened on the folder") != std::string::npos; }, 120))
      << again.Stdout() << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 60));
  ASSERT_TRUE(Press("Add Folder to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << again.Stderr();
  Screenshot("restore-vault-original-place");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(again.Wait(60), 0) << again.Stderr();
  EXPECT_NE(again.Stdout().find("result 5100\nstarted"), std::string::npos) << again.Stdout();
  ASSERT_TRUE(WaitUntil([&] { return StateOf(demo_ + "/letter.txt").bytes == letter.bytes; }, 180))
      << testenv::RunCommand("ls -la " + testenv::ShellQuote(demo_)).output << daemon_->Stderr();
  EXPECT_EQ(StateOf(demo_ + "/letter.txt").modified, letter.modified);
}


// A second backup after one file changed: "Backup as of:" the first backup
// brings the file's old content back into a chosen folder, the unchanged
// files with it.
TEST_F(RestoreDesktopTest, ASecondBackupRestoredAsOfTheFirstGivesTheOldContent) {
  BackUpTheDemoFolder();
  if (HasFatalFailure()) return;
  const FileState first = StateOf(demo_ + "/letter.txt");
  testenv::WriteWholeFile(demo_ + "/letter.txt", "Dear reader,\nthe second backup keeps this instead.\n");
  BackUpAgain(2);
  if (HasFatalFailure()) return;
  const std::string target = work_.file("restored");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);

  ChildProcess& host = StartHost(demo_);
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore source"); }, 90)) << host.Stderr();
  ASSERT_TRUE(Press("OK")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("opened on the folder") != std::string::npos; }, 180))
      << host.Stdout() << host.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 60));
  // The backup choice lists the newest backup first: the second entry is
  // the first backup, and picking it sets "Backup as of:".
  ASSERT_TRUE(Choose("*", 1)) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("checked", "Backup as of:"); }, 30)) << Widgets();
  EXPECT_FALSE(Atspi("checked", "Most recent backup"));
  ASSERT_TRUE(ClickWidget("radio button", "This local folder:")) << Widgets();
  ASSERT_TRUE(SetFolderText(target)) << Widgets();
  ASSERT_TRUE(Press("Add Folder to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << host.Stderr();
  Screenshot("restore-vault-as-of-first");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100\nstarted"), std::string::npos) << host.Stdout() << host.Stderr();

  const std::string restored = target + "/demo";
  ASSERT_TRUE(WaitUntil([&] { return StateOf(restored + "/letter.txt").bytes == first.bytes; }, 180))
      << testenv::ReadWholeFile(restored + "/letter.txt")
      << testenv::RunCommand("find " + testenv::ShellQuote(target) + " -ls").output << daemon_->Stderr();
  EXPECT_EQ(StateOf(restored + "/letter.txt").modified, first.modified);
  EXPECT_TRUE(WaitUntil(
      [&] { return StateOf(restored + "/sub/photo.raw").bytes == StateOf(demo_ + "/sub/photo.raw").bytes; }, 180));
}

// A disk without a vault: "Restore..." goes straight to the network drive.
// A folder put on the disk through its web interface, "Current backup",
// into a chosen folder: the file comes back with its bytes.
TEST_F(RestoreDesktopTest, TheNetworkDrivesFolderRestoredIntoAChosenFolder) {
  if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-debian.sh)";
  const std::string web = StartTheNetworkDrive();
  if (web.empty()) return;
  const std::string note = work_.file("note.txt");
  testenv::WriteWholeFile(note, "kept on the network drive\n");
  const testenv::CommandResult put = testenv::RunCommand(
      "curl -s -f --max-time 60 -X MKCOL " + testenv::ShellQuote(web + "docs/") + " && curl -s -f --max-time 60 -T " +
      testenv::ShellQuote(note) + " " + testenv::ShellQuote(web + "docs/note.txt"));
  ASSERT_EQ(put.exitCode, 0) << put.output << daemon_->Stderr();
  StartDesktop("");
  if (HasFatalFailure()) return;

  const std::string target = work_.file("restored");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ChildProcess& host = StartHost("/docs");
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 90)) << host.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("opened on the folder") != std::string::npos; }, 60))
      << host.Stdout() << host.Stderr();
  EXPECT_EQ(host.Stdout().find("source "), std::string::npos) << "no vault, no restore source";
  ASSERT_TRUE(SetFolderText(target)) << Widgets();
  ASSERT_TRUE(Press("Add Folder to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << host.Stderr();
  EXPECT_NE(Accessible("label", "Total files to restore:").find("Total files to restore: 1"), std::string::npos)
      << Widgets();
  Screenshot("restore-network-drive");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100\nstarted"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] { return testenv::ReadWholeFile(target + "/docs/note.txt") == "kept on the network drive\n"; }, 180))
      << testenv::RunCommand("find " + testenv::ShellQuote(target) + " -ls").output << daemon_->Stderr();

  // The "Backup as of:" time boxes in the user's clock style: a 12-hour
  // clock (en_US) adds the AM/PM box, a 24-hour one (en_GB) has none.
  if (!testenv::HaveTool("localedef")) GTEST_SKIP() << "localedef is not installed (package locales): the clock styles are not checked";
  testenv::TempDir locales;
  testenv::RunCommand("(localedef -i en_US -f UTF-8 " + testenv::ShellQuote(locales.file("en_US.UTF-8")) +
                      " & localedef -i en_GB -f UTF-8 " + testenv::ShellQuote(locales.file("en_GB.UTF-8")) +
                      " & wait) >/dev/null 2>&1");
  for (const char* locale : {"en_US.UTF-8", "en_GB.UTF-8"}) {
    SCOPED_TRACE(locale);
    struct stat made {};
    if (::stat(locales.file(locale).c_str(), &made) != 0) continue;
    ChildProcess& styled = StartHost("/docs", {"LOCPATH=" + locales.path(), std::string("LC_TIME=") + locale});
    ASSERT_TRUE(WaitUntil([&] { return styled.Stdout().find("opened on the folder") != std::string::npos; }, 90))
        << styled.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 60));
    const std::string widgets = Widgets();
    const bool half = widgets.find("combo box: AM\n") != std::string::npos ||
                      widgets.find("combo box: PM\n") != std::string::npos;
    EXPECT_EQ(half, std::string(locale) == "en_US.UTF-8") << widgets;
    Screenshot(std::string("restore-network-drive-") + locale);
    ASSERT_TRUE(Press("Cancel"));
    ASSERT_EQ(styled.Wait(60), 0) << styled.Stderr();
    EXPECT_NE(styled.Stdout().find("result 5101"), std::string::npos) << styled.Stdout();
  }
}

// The network drive's past: a file changed and another deleted through the
// disk's web interface two seconds after both were written. "Backup as of:"
// the moment between gives the old content of both into a chosen folder;
// "A deleted file or previous version" with "Original remote backup
// folder" puts the deleted file back on the disk.
//
// The time boxes go in steps of five minutes: the window runs in a zone of
// its own whose offset from UTC puts a step exactly on that moment, which
// is then the boxes' first value.
TEST_F(RestoreDesktopTest, TheNetworkDrivesPastComesBackAsOfAMomentAndFromItsArchive) {
  if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-debian.sh)";
  const std::string web = StartTheNetworkDrive();
  if (web.empty()) return;
  const std::string v1 = work_.file("v1.txt");
  const std::string v2 = work_.file("v2.txt");
  const std::string gone = work_.file("gone.txt");
  testenv::WriteWholeFile(v1, "the first words\n");
  testenv::WriteWholeFile(v2, "the words that replaced them\n");
  testenv::WriteWholeFile(gone, "a file deleted later\n");
  const std::vector<std::string> before = {
      "-X MKCOL " + testenv::ShellQuote(web + "docs/"),
      "-T " + testenv::ShellQuote(v1) + " " + testenv::ShellQuote(web + "docs/note.txt"),
      "-T " + testenv::ShellQuote(gone) + " " + testenv::ShellQuote(web + "docs/gone.txt")};
  const std::vector<std::string> after = {
      "-T " + testenv::ShellQuote(v2) + " " + testenv::ShellQuote(web + "docs/note.txt"),
      "-X DELETE " + testenv::ShellQuote(web + "docs/gone.txt")};
  for (const std::vector<std::string>* steps : {&before, &after}) {
    for (const std::string& step : *steps) {
      const testenv::CommandResult done = Dav(step);
      ASSERT_EQ(done.exitCode, 0) << step << "\n" << done.output << daemon_->Stderr();
    }
    if (steps == &before) sleep(2);
  }
  // The moment: the newest birth of the archived versions, which the
  // archive and the replacing version must both be later than.
  const testenv::CommandResult times = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "import re, time, xml.etree.ElementTree as ET\n"
      "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
      // The disk's queue archives the old versions behind the answers, and
      // the store may list the deleted file a while after its archived
      // copy: the live folder counts once it holds the new version alone.
      "for _ in range(240):\n"
      "    live = mgr('GetDirectoryListing', bucketID=bucket, path='/docs')['return']\n"
      "    old = mgr('GetDirectoryListing', bucketID=bucket, path='/~VersionArchive/docs')['return']\n"
      "    if len(old) >= 2 and [e['fileName'] for e in live] == ['/docs/note.txt']: break\n"
      "    time.sleep(0.5)\n"
      "births = [int(re.search(r'btime-\\+-(\\d+)', e['attributes']).group(1)) for e in old]\n"
      "archived = [int(re.search(r'ARCHIVE(\\d+)-', e['fileName']).group(1)) for e in old]\n"
      "print('moment', len(old), max(births), min(archived), min(e['modifiedTime'] for e in live))\n");
  int archivedCount = 0;
  long long moment = 0;
  long long firstArchived = 0;
  long long replaced = 0;
  const size_t line = times.output.find("moment ");
  ASSERT_NE(line, std::string::npos) << times.output << daemon_->Stderr();
  ASSERT_EQ(std::sscanf(times.output.c_str() + line, "moment %d %lld %lld %lld", &archivedCount, &moment,
                        &firstArchived, &replaced),
            4)
      << times.output;
  ASSERT_EQ(archivedCount, 2) << times.output;
  ASSERT_LE(moment, firstArchived) << times.output;
  ASSERT_LT(moment, replaced) << times.output;
  StartDesktop("");
  if (HasFatalFailure()) return;

  // A zone ahead of UTC by the moment's distance to the next five-minute
  // step; the boxes of a window built within five minutes show that step.
  const int ahead = static_cast<int>((300 - moment % 300) % 300);
  char zone[32];
  std::snprintf(zone, sizeof zone, "TZ=ORV-0:%02d:%02d", ahead / 60, ahead % 60);
  const time_t local = static_cast<time_t>(moment + ahead);
  struct tm at {};
  gmtime_r(&local, &at);
  char hour[16];
  char minute[16];
  std::snprintf(hour, sizeof hour, "%02d", at.tm_hour);
  std::snprintf(minute, sizeof minute, "%02d", at.tm_min);
  const std::vector<std::string> clock = {zone, "LC_TIME=C.UTF-8"};

  const std::string target = work_.file("restored");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ChildProcess& host = StartHost("/docs", clock);
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("opened on the folder") != std::string::npos; }, 90))
      << host.Stdout() << host.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 60));
  ASSERT_TRUE(HasWidget("combo box: " + std::string(hour))) << hour << "\n" << Widgets();
  ASSERT_TRUE(HasWidget("combo box: " + std::string(minute))) << minute << "\n" << Widgets();
  ASSERT_TRUE(ClickWidget("radio button", "Backup as of:")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("checked", "Backup as of:"); }, 30)) << Widgets();
  ASSERT_TRUE(ClickWidget("radio button", "This local folder:")) << Widgets();
  ASSERT_TRUE(SetFolderText(target)) << Widgets();
  ASSERT_TRUE(Press("Add Folder to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << host.Stderr();
  EXPECT_NE(Accessible("label", "Total files to restore:").find("Total files to restore: 2"), std::string::npos)
      << Widgets();
  Screenshot("restore-network-drive-as-of");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5100\nstarted"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(target + "/docs/note.txt") == "the first words\n"; }, 180))
      << testenv::RunCommand("find " + testenv::ShellQuote(target) + " -ls").output << daemon_->Stderr();
  EXPECT_TRUE(
      WaitUntil([&] { return testenv::ReadWholeFile(target + "/docs/gone.txt") == "a file deleted later\n"; }, 60));

  // The archive: its copy of the deleted file (the first row by name)
  // back into its remote folder.
  ChildProcess& again = StartHost("/docs", clock);
  ASSERT_TRUE(WaitUntil([&] { return again.Stdout().find("opened on the folder") != std::string::npos; }, 90))
      << again.Stdout() << again.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 60));
  ASSERT_TRUE(ClickWidget("radio button", "A deleted file or previous version")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !Atspi("enabled", "Add Folder to Restore"); }, 30)) << Widgets();
  ASSERT_TRUE(ClickWidget("radio button", "Original remote backup folder")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("checked", "Original remote backup folder"); }, 30)) << Widgets();
  ASSERT_TRUE(ClickFirstFileRow()) << Widgets();
  Screenshot("restore-network-drive-archive-row");
  ASSERT_TRUE(Press("Add File to Restore")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Start Restore"); }, 60)) << Widgets() << again.Stderr();
  EXPECT_NE(Accessible("label", "Total files to restore:").find("Total files to restore: 1"), std::string::npos)
      << Widgets();
  Screenshot("restore-network-drive-archive");
  ASSERT_TRUE(Press("Start Restore"));
  ASSERT_EQ(again.Wait(60), 0) << again.Stderr();
  EXPECT_NE(again.Stdout().find("result 5100\nstarted"), std::string::npos) << again.Stdout();
  EXPECT_TRUE(WaitUntil([&] { return Dav(testenv::ShellQuote(web + "docs/gone.txt")).output == "a file deleted later\n"; },
                        180))
      << Dav("-X PROPFIND -H 'Depth: 1' " + testenv::ShellQuote(web + "docs/")).output << daemon_->Stderr();
  EXPECT_EQ(Dav(testenv::ShellQuote(web + "docs/note.txt")).output, "the words that replaced them\n");
}

// A file-by-file job given to the service through the client: the main
// window's "Backup Preview..." shows its two new files and the summary,
// "Start Backup" runs it (the backup log names it, the files are on the
// disk). A file then deleted here: "Legacy Backup Cleanup..." asks first;
// Cancel keeps its stored copy, Yes and OK remove it from the disk.
TEST_F(RestoreDesktopTest, AFileByFileJobPreviewedBackedUpAndCleanedUp) {
  if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-debian.sh)";
  const std::string source = work_.file("files");
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  testenv::WriteWholeFile(source + "/kept.txt", "kept on both sides\n");
  testenv::WriteWholeFile(source + "/dropped.txt", "deleted here later\n");
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    auto* job = new BackupJobConfig();
    job->jobName.SetValue("Files");
    job->backupJobType.SetValue(kBackupJobLegacy);
    job->useSnapshots.SetValue(false);
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(source.c_str());
    folder->basePath.SetValue("/backups/PC/files/");
    job->AddDirectory(folder);
    bucket.AddBackupJob(job);
  });
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  const std::string session =
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
      "import xml.etree.ElementTree as ET\n";
  const testenv::CommandResult added = ClientSession(
      session + "mgr('SetConfig', configuration=" + monitortest::PythonLiteral(config) +
      ")\nmgr('Startup')\nmgr('SaveConfig', allowUserInteraction=0)\n"
      "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/bucketID').text)\n"
      "print(mgr('GetWebAccessURLByBucketID', bucketID=bucket)['return'])");
  ASSERT_EQ(added.exitCode, 0) << added.output << daemon_->Stderr();
  const size_t address = added.output.rfind("http://localhost:");
  ASSERT_NE(address, std::string::npos) << added.output;
  const std::string web = monitortest::WithoutLineEnds(added.output.substr(address));
  // The names the disk lists in the job's remote folder, read through the
  // disk's web interface: a second client of the service would take the
  // service from the monitor ("Another client has connected").
  auto remote = [&] {
    return Dav("-X PROPFIND -H 'Depth: 1' " + testenv::ShellQuote(web + "backups/PC/files/")).output;
  };

  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Tray() == "Orvane Monitor|orvane-tray-normal|Active"; }, 180))
      << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60)) << monitor.Stderr();

  // The preview: two new files, nothing else.
  ASSERT_TRUE(ClickWidget("menu item", "Backup Preview...")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Backup Preview"); }, 120)) << Widgets() << monitor.Stderr();
  const std::string summary = Accessible("label", "0 deleted, ");
  EXPECT_EQ(summary.rfind("0 deleted, 2 new, 0 updated, ", 0), 0u) << Widgets();
  EXPECT_TRUE(Accessible("check box", "Hide unchanged files").empty()) << "no unchanged file, no box";
  Screenshot("preview-file-by-file");
  // The dialog's own button: the main window's tool of that name would
  // start the backup too, under the preview, which would then stay up.
  ASSERT_TRUE(PressIn("Backup Preview", "Start Backup")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Backup Preview"); }, 30)) << Widgets();
  const std::string backupLog = cache_.path() + "/logs/backuplog.csv";
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string listed = remote();
        return listed.find("kept.txt") != std::string::npos && listed.find("dropped.txt") != std::string::npos;
      },
      180))
      << remote() << daemon_->Stderr();
  // The run's line in the backup log: the run has ended, and a cleanup may
  // start.
  ASSERT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(backupLog).find("Files") != std::string::npos; }, 120))
      << testenv::ReadWholeFile(backupLog);

  // The cleanup: a file deleted here keeps its stored copy until the
  // confirmation's Yes and OK; Cancel leaves it.
  ASSERT_EQ(::unlink((source + "/dropped.txt").c_str()), 0);
  auto confirmation = [&] {
    if (!ClickWidget("menu item", "Legacy Backup Cleanup...")) return false;
    return WaitUntil([&] { return WindowTitledShown("Backup Cleanup Confirmation"); }, 120);
  };
  ASSERT_TRUE(confirmation()) << Widgets() << monitor.Stderr();
  EXPECT_FALSE(Accessible("label", "1 files and 0 directories were found").empty()) << Widgets();
  ASSERT_TRUE(PressIn("Backup Cleanup Confirmation", "Cancel")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Backup Cleanup Confirmation"); }, 30));
  EXPECT_NE(remote().find("dropped.txt"), std::string::npos) << "Cancel removed nothing";
  ASSERT_TRUE(confirmation()) << Widgets() << monitor.Stderr();
  Screenshot("cleanup-confirmation");
  ASSERT_TRUE(ClickWidget("radio button", "Yes")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "OK"); }, 30)) << Widgets();
  ASSERT_TRUE(PressIn("Backup Cleanup Confirmation", "OK")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return remote().find("dropped.txt") == std::string::npos; }, 120))
      << remote() << daemon_->Stderr();
  EXPECT_NE(remote().find("kept.txt"), std::string::npos) << remote();

  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

}  // namespace
