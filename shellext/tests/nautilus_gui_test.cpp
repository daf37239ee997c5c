// The module in Nautilus as a user meets it: the real service syncing a
// folder "syncdemo" with an online disk in the local store, the real desktop
// monitor running, and Nautilus on a private X display and D-Bus session
// (monitor/tests/gui/desktop.py) with the module mounted over its extension
// folder by bwrap, so that nothing is installed into the system.
//
// Screenshots (GDK_SCALE=2) go to screenshots/ in the test's working folder;
// the test also finds each emblem in them by its colour.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/ScreenGrab.h"
#include "service/tests/support/DiskServiceTest.h"
#include "sync/SyncDB.h"
#include "sync/SyncUtil.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

// The colours that fill the three emblems' discs.
constexpr const char* kSyncedColour = "2E9E44";
constexpr const char* kSyncingColour = "2F6FD0";
constexpr const char* kConflictColour = "F2C200";

// Pauses between looks (milliseconds). A screenshot and its histogram take
// a good part of a second of processor time, and each look at the folder's
// database opens it: looked at without a pause, they would take the
// processor from the service, Nautilus and its accessibility bus that the
// test waits for.
constexpr int kShotPause = 500;
constexpr int kLookPause = 250;

class NautilusEmblemTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime must come first in a process: Debian's
    // Nautilus, built without it, cannot load a module built with it. The
    // module's code runs under the sanitizer in the test host instead.
    GTEST_SKIP() << "a sanitizer build's module cannot load into Nautilus, which is built without the sanitizer";
#endif
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import", "convert", "nautilus", "bwrap", "gdbus"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    // bwrap needs a mount namespace: as root, or with unprivileged user
    // namespaces.
    if (testenv::RunCommand("bwrap --bind / / true >/dev/null 2>&1").exitCode != 0) {
      GTEST_SKIP() << "bwrap cannot make a mount namespace here (no user namespaces): Nautilus cannot be given "
                      "the module without installing it";
    }
    DiskServiceTest::SetUp();
  }

  void TearDown() override {
    for (auto* child : {&nautilus_, &monitor_}) {
      if (*child && (*child)->Running()) {
        (*child)->Signal(SIGKILL);
        (*child)->Wait(30);
      }
    }
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    DiskServiceTest::TearDown();
    if (daemon_ != nullptr) {
      // The cap is this test's alone.
      TRegistryKey hosts(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Hosts", KEY_SET_VALUE);
      hosts.SetString("SyncWaitCapSeconds", "");
    }
    port::SetRegistryStoreFolder("");
  }

  void StartDesktop() {
    desktop_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ORVANE_MONITOR_GUI_DIR) + "/desktop.py",
                                 desktopState_.path(), "--watcher"},
        std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(desktopState_.file("env").c_str(), F_OK) == 0; }, 60))
        << desktop_->Stderr();
    std::string text = testenv::ReadWholeFile(desktopState_.file("env"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) desktopEnv_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  std::string X(const std::string& command) {
    std::string prefix = "env ";
    for (const std::string& line : desktopEnv_) prefix += testenv::ShellQuote(line) + " ";
    return prefix + command;
  }

  void StartService() {
    // The engine's waits capped at a few seconds, as in the run command's
    // test set-ups: the disk has its key file before the service starts, so
    // its first pass comes a few seconds after the start instead of half a
    // minute, and a changed file's pass within the cap instead of the 30 s
    // between passes.
    TRegistryKey hosts(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Hosts", KEY_SET_VALUE);
    ASSERT_TRUE(hosts.SetString("SyncWaitCapSeconds", "3"));
    const std::string settings = port::CommonAppDataDirectory() + "/orvane-settings.xml";
    testenv::WriteWholeFile(settings, ConfigText([&](GlobalConfig& global, BucketConfig& bucket) {
      global.enableSyncOverlays.SetValue(true);
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue(CStr(syncFolder_.c_str()));
      folder->basePath.SetValue(CStr("/Sync/"));
      bucket.syncConfig.Append(folder);
    }));
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
  }

  void StartMonitor() {
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"GDK_SCALE=2", "WAYLAND_DISPLAY="});
    monitor_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--servicePort=" + std::to_string(port_)}, env,
        work_.path());
  }

  // Nautilus with the module and its emblems: the module's folder mounted
  // over the extension folder, the icons first in the data folders.
  void StartNautilus() {
    const std::string extensions = work_.file("extensions");
    const std::string icons = work_.file("share/icons");
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(extensions) + " " + testenv::ShellQuote(icons) +
                        " && cp " + testenv::ShellQuote(ORVANE_SYNCBADGE_MODULE) + " " +
                        testenv::ShellQuote(extensions) + " && cp -r " +
                        testenv::ShellQuote(std::string(ORVANE_SHELLEXT_ICON_DIR) + "/hicolor") + " " +
                        testenv::ShellQuote(icons));
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(work_.file("home")) + " " +
                        testenv::ShellQuote(work_.file("share/applications")) + " " +
                        testenv::ShellQuote(work_.file("config")));
    // The "browser": records the address it is opened with.
    testenv::WriteWholeFile(work_.file("share/applications/recorder.desktop"),
                            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'printf %s \"$1\" > " +
                                work_.file("opened.tmp") + " && mv " + work_.file("opened.tmp") + " " +
                                work_.file("opened") + "' sh %u\nMimeType=x-scheme-handler/http;\n");
    testenv::WriteWholeFile(work_.file("config/mimeapps.list"),
                            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n");
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"GDK_SCALE=2", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory",
                           // GTK's GL renderer on the software rasteriser is slow on a busy machine.
                           "GSK_RENDERER=cairo",
                           "HOME=" + work_.file("home"), "XDG_DATA_DIRS=" + work_.file("share") + ":/usr/share",
                           "XDG_CONFIG_HOME=" + work_.file("config")});
    nautilus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/bwrap", "--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--bind",
                                 extensions, NAUTILUS_EXTENSION_DIR, "--", "/usr/bin/nautilus", "--new-window",
                                 syncFolder_},
        env, work_.path());
    ASSERT_TRUE(WaitUntil(
        [&] { return testenv::RunCommand(X("xdotool search --onlyvisible --class nautilus >/dev/null 2>&1")).exitCode == 0; },
        120, kLookPause))
        << nautilus_->Stderr();
  }

  // A screenshot, and the emblem colours found in it.
  std::string Shot(const std::string& name) {
    const std::string file = guitest::SaveScreenshot(guitest::DisplayOf(desktopEnv_), name);
    const std::string histogram = testenv::RunCommand("convert " + file + " -format %c histogram:info:-").output;
    std::string found;
    for (const char* colour : {kSyncedColour, kSyncingColour, kConflictColour}) {
      if (histogram.find(std::string("#") + colour) != std::string::npos) found += colour + std::string(" ");
    }
    return found;
  }

  bool Shows(const std::string& name, const char* colour) { return Shot(name).find(colour) != std::string::npos; }

  // Asks Nautilus to redraw path, as the monitor's relay does.
  void Changed(const std::string& path) {
    testenv::RunCommand(X("gdbus emit --session --object-path /org/orvane/SyncBadge --signal "
                          "org.orvane.SyncBadge1.Changed " +
                          testenv::ShellQuote("b'" + path + "'") + " >/dev/null 2>&1"));
  }

  void SetSharing(const char* value) {
    TRegistryKey top(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
    ASSERT_TRUE(top.CreateSubKey("SOFTWARE\\Orvane\\PublicSharing"));
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_ALL_ACCESS);
    ASSERT_TRUE(key.SetString("PublicSharingEnabled", value));
  }

  // Opens the context menu of the last item of the folder's view (its
  // names sort the file wanted last) and chooses label there.
  testenv::CommandResult ChooseFromContextMenu(const std::string& label, const std::string& shot) {
    testenv::RunCommand(X("xdotool search --onlyvisible --class nautilus windowactivate --sync windowfocus --sync "
                          ">/dev/null 2>&1"));
    testenv::RunCommand(X("xdotool key --delay 200 Escape"));
    testenv::RunCommand(X("xdotool mousemove 1400 900 click 1 sleep 0.5 key End sleep 0.5 key shift+F10 sleep 1 key Up sleep 0.5 key Up sleep 0.5"));
    Shot(shot);
    return testenv::RunCommand(X("/usr/bin/python3 " + std::string(ORVANE_SHELLEXT_GUI_DIR) +
                                 "/menu_item.py org.gnome.Nautilus " + testenv::ShellQuote(label) + " 2>&1"));
  }

  void SetOverlays(const char* value) {
    TRegistryKey top(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
    ASSERT_TRUE(top.CreateSubKey("SOFTWARE\\Orvane"));
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_ALL_ACCESS);
    ASSERT_TRUE(key.SetString("EnableIconOverlays", value));
  }

  // True once the folder's database records path with its present size.
  bool Recorded(const std::string& path) {
    try {
      SyncDB db(true);
      db.Open(SyncDB::PathInFolder(syncFolder_.c_str()));
      std::unique_ptr<SyncDirectoryFile> record = db.GetSyncDirectoryFile(path.c_str());
      struct stat st;
      return record != nullptr && stat(path.c_str(), &st) == 0 && record->fileSize == st.st_size &&
             !db.IsFileInProgress(path.c_str());
    } catch (OVException&) {
      return false;
    }
  }

  testenv::TempDir desktopState_;
  std::unique_ptr<ChildProcess> desktop_;
  std::vector<std::string> desktopEnv_;
  std::unique_ptr<ChildProcess> monitor_;
  std::unique_ptr<ChildProcess> nautilus_;
  std::string syncFolder_;
};

TEST_F(NautilusEmblemTest, EmblemsFollowTheSyncAndTheSwitches) {
  syncFolder_ = work_.file("syncdemo");
  testenv::RunCommand("mkdir -p " + testenv::ShellQuote(syncFolder_ + "/Reports"));
  const std::string a = syncFolder_ + "/welcome.txt";
  const std::string b = syncFolder_ + "/Reports/notes.txt";
  testenv::WriteWholeFile(a, "This folder is kept in step with the folder /Sync of the disk.\n");
  testenv::WriteWholeFile(b, "first notes\n");
  // Files of the folder from before, an hour old: a pass leaves a file
  // written less than 15 s ago alone until then.
  const struct timeval hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const std::string& path : {a, b}) ASSERT_EQ(utimes(path.c_str(), hourAgo), 0) << path;
  StartDesktop();
  if (HasFatalFailure()) return;
  StartService();
  if (HasFatalFailure()) return;
  StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return Recorded(a) && Recorded(b); }, 300, kLookPause)) << daemon_->Stderr();
  ASSERT_TRUE(SyncUtil::IsMonitorMutexPresent(true)) << monitor_->Stderr();

  StartNautilus();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Shows("synced", kSyncedColour); }, 60, kShotPause))
      << nautilus_->Stdout() << nautilus_->Stderr();

  // A changed file is in progress until the next pass has uploaded it. The
  // file manager sees the change itself; the pass's events redraw it. The
  // pass comes within the cap, sooner than a screenshot may see the file in
  // progress: while the service is offline the pass cannot upload it, and
  // the file stays in progress until the service is online again.
  testenv::WriteWholeFile(OfflineFile(), "");
  testenv::WriteWholeFile(a, "This folder is kept in step with the folder /Sync of the disk.\nA second line.\n");
  EXPECT_TRUE(WaitUntil([&] { return Shows("changed-in-progress", kSyncingColour); }, 60, kShotPause));
  EXPECT_FALSE(Recorded(a)) << "uploaded while offline";
  unlink(OfflineFile().c_str());
  ASSERT_TRUE(WaitUntil([&] { return Recorded(a); }, 300, kLookPause)) << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string found = Shot("changed-then-synced");
        return found.find(kSyncingColour) == std::string::npos && found.find(kSyncedColour) != std::string::npos;
      },
      60, kShotPause));

  // A conflict copy.
  const std::string conflict = syncFolder_ + "/welcome - Conflict 1.txt";
  testenv::WriteWholeFile(conflict, "the other side's text\n");
  EXPECT_TRUE(WaitUntil([&] { return Shows("conflict-copy", kConflictColour); }, 60, kShotPause));
  unlink(conflict.c_str());

  // Overlays switched off: no emblem at all once the items are redrawn.
  SetOverlays("0");
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& path : {a, syncFolder_ + "/Reports"}) Changed(path);
        return Shot("overlays-off").empty();
      },
      60, kShotPause));
  SetOverlays("1");
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& path : {a, syncFolder_ + "/Reports"}) Changed(path);
        return Shows("overlays-on-again", kSyncedColour);
      },
      60, kShotPause));

  // "Share with Orvane…" on the file hands its path to the browser as the
  // local server's publish address.
  SetSharing("1");
  testenv::CommandResult chosen;
  ASSERT_TRUE(WaitUntil(
      [&] {
        chosen = ChooseFromContextMenu("Share with Orvane…", "share-menu");
        if (chosen.exitCode != 0) testenv::RunCommand(X("xdotool key Escape"));
        return chosen.exitCode == 0;
      },
      60))
      << chosen.output;
  ASSERT_TRUE(WaitUntil([&] { return access(work_.file("opened").c_str(), F_OK) == 0; }, 60, kLookPause));
  const std::string address = testenv::ReadWholeFile(work_.file("opened"));
  EXPECT_EQ(0u, address.find("http://127.0.0.1:2667/~publish?paths=")) << address;
  const testenv::CommandResult decoded = testenv::RunCommand(
      "/usr/bin/python3 -c 'import sys,urllib.parse,base64; q=urllib.parse.urlsplit(sys.argv[1]).query; "
      "sys.stdout.buffer.write(base64.b64decode(urllib.parse.parse_qs(q)[\"paths\"][0]))' " +
      testenv::ShellQuote(address));
  EXPECT_EQ(a, decoded.output);
  // Sharing off: the item is not offered.
  SetSharing("0");
  testenv::RunCommand(X("xdotool key Escape"));
  EXPECT_NE(0, ChooseFromContextMenu("Share with Orvane…", "share-not-offered").exitCode);
  testenv::RunCommand(X("xdotool key Escape"));

  // The monitor stopped: no emblem.
  monitor_->Signal(SIGTERM);
  EXPECT_EQ(0, monitor_->Wait(60)) << monitor_->Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& path : {a, syncFolder_ + "/Reports"}) Changed(path);
        return Shot("monitor-stopped").empty();
      },
      60, kShotPause));
}

}  // namespace
