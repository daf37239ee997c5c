// The restore flow against the real service and the local store, run by the
// dialog host (tests/gui/dialoghost) as the main window's "Restore..." runs
// it: the restore source, then the restore of the chosen vault. The buttons
// are pressed and the folder text typed through the accessibility bus; wx's
// generic tree is opened on the folder by the host. Screenshots at twice the scale in a dark theme go
// under screenshots/ in the test's working folder.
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
    const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
      AddBlockJob(bucket, "Demo", demo_);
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

  // The restore's folder text (the last editable text line of the window:
  // the network drive's date control has one before it) set to text
  // through the accessibility bus, as a screen reader types.
  bool SetFolderText(const std::string& text) {
    const std::string script = work_.file("settext.py");
    testenv::WriteWholeFile(script,
                            "import sys, pyatspi\n"
                            "def walk(n, d=0):\n"
                            "    if n is None or d > 60: return\n"
                            "    yield n\n"
                            "    for i in range(n.childCount):\n"
                            "        yield from walk(n.getChildAtIndex(i), d + 1)\n"
                            "last = None\n"
                            "for app in pyatspi.Registry.getDesktop(0):\n"
                            "    if app is not None and app.name == 'OrvaneMonitor':\n"
                            "        for n in walk(app):\n"
                            "            if n.getRoleName() == 'text' and n.getState().contains(pyatspi.STATE_EDITABLE)"
                            " and n.getState().contains(pyatspi.STATE_SHOWING):\n"
                            "                last = n\n"
                            "if last is None: sys.exit(1)\n"
                            "last.queryEditableText().setTextContents(sys.argv[1])\n");
    return testenv::RunCommand(X("/usr/bin/python3 " + testenv::ShellQuote(script) + " " + testenv::ShellQuote(text) +
                                 " >/dev/null 2>&1"))
               .exitCode == 0;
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

  ChildProcess& host = StartHost(demo_);
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore source"); }, 90)) << host.Stderr();
  Screenshot("restore-source");
  ASSERT_TRUE(Press("OK")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 180)) << host.Stdout() << host.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("opened on the folder") != std::string::npos; }, 60))
      << host.Stdout() << host.Stderr();
  Screenshot("restore-vault-opened");

  // The folder has its original place, which is chosen while the folder
  // text is empty; "This local folder:" takes the folder typed into its
  // text.
  ASSERT_TRUE(ClickWidget("radio button", "This local folder:")) << Widgets();
  ASSERT_TRUE(SetFolderText(target)) << Widgets();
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


// A disk without a vault: "Restore..." goes straight to the network drive.
// A folder put on the disk through its web interface, "Current backup",
// into a chosen folder: the file comes back with its bytes.
TEST_F(RestoreDesktopTest, TheNetworkDrivesFolderRestoredIntoAChosenFolder) {
  if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-debian.sh)";
  const std::string config = ConfigText();
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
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
  ASSERT_EQ(started.exitCode, 0) << started.output << daemon_->Stderr();
  std::string web = started.output;
  while (!web.empty() && web.back() == '\n') web.pop_back();
  web = web.substr(web.rfind('\n') + 1);
  ASSERT_EQ(web.rfind("http://localhost:", 0), 0u) << started.output;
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
  if (!testenv::HaveTool("localedef")) return;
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

}  // namespace
