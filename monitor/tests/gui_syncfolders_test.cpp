// The sync folders panel and the backup vault usage dialog against the
// real service on a private desktop, run by the dialog host
// (tests/gui/dialoghost) in a frame whose OK stores the panel's folders as
// the configure dialog will. Fields are filled and buttons pressed through
// the accessibility bus (gui/windowdriver.py), refusals read from their
// boxes, and the outcome from the configuration the service then holds.
// Screenshots at twice the scale in a dark theme go under screenshots/ in
// the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/Volumes.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/SyncFolderRules.h"
#include "monitor/tests/support/DialogHostDesktop.h"
#include "service/glue/HostSwitches.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr char kFrame[] = "Sync Folders";
constexpr char kOptions[] = "Sync Folder Configuration";

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

constexpr char kStartup[] = "c.call('mgr.Startup', objectHandle=c.call('ManagerRetain')['objectHandle'])\n";

// A client-session body printing what the service lists of the disk's
// folder path (the reply as Python prints it). The disk is named by the id
// the service gave it: every service numbers its disks afresh when it
// loads its settings, from 1 in each process, so the id of the test's own
// copy of the configuration names another disk or none, and a disk the
// service does not have lists as empty.
std::string ListingBody(const std::string& path) {
  return "h = c.call('ManagerRetain')['objectHandle']\n"
         "import xml.etree.ElementTree as ET\n"
         "bucket = int(ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])"
         ".find('.//BucketConfig/bucketID').text)\n"
         "try:\n"
         "    print(repr(c.call('mgr.GetDirectoryListing', objectHandle=h, bucketID=bucket, path=" +
         monitortest::PythonLiteral(path) +
         ")))\n"
         "except Exception as e:\n"
         "    print('failed', e)\n";
}

// A second service on the same disk, as on another computer: its own
// settings, key store, run-time, state and configuration folders and its
// own port; the test's host switches and certificate bundle copied into
// them. Stopped when it goes.
class SecondService {
 public:
  // Starts it with settings. Fatal failures: check HasFatalFailure().
  void Start(const std::string& settings) {
    const std::string data = root_.file("data");
    const std::string own = data + "/orvane";
    for (const std::string& dir : {data, own, root_.file("run"), root_.file("state"), root_.file("config")}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    }
    const std::string shared = port::CommonAppDataDirectory();
    const testenv::CommandResult copied = testenv::RunCommand(
        "cp -a " + testenv::ShellQuote(shared + "/registry") + " " + testenv::ShellQuote(shared + "/cacert.pem") +
        " " + testenv::ShellQuote(own) + " 2>&1");
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    testenv::WriteWholeFile(own + "/orvane-settings.xml", settings);
    port_ = servicetest::UnusedLoopbackPort();
    env_ = {"XDG_DATA_HOME=" + data, "XDG_RUNTIME_DIR=" + root_.file("run"), "XDG_STATE_HOME=" + root_.file("state"),
            "XDG_CONFIG_HOME=" + root_.file("config")};
    std::vector<std::string> env = env_;
    env.push_back("-NOTIFY_SOCKET");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        env, root_.path());
    const std::string token = root_.file("run") + "/orvane/service-" + std::to_string(port_) + ".token";
    ASSERT_TRUE(WaitUntil([&] { return access(token.c_str(), F_OK) == 0; }, 120)) << process_->Stderr();
  }
  ~SecondService() { Stop(); }

  // Runs a Python body with a greeted client c of this service.
  testenv::CommandResult Session(const std::string& body) {
    const std::string script = root_.file("client.py");
    testenv::WriteWholeFile(script, "import orvane_xmlrpc as ox\nc = ox.ServiceClient(" + std::to_string(port_) +
                                        ")\nc.hello()\n" + body);
    const std::string client = servicetest::XmlRpcClientScript();
    std::string command = "env";
    for (const std::string& line : env_) command += " " + testenv::ShellQuote(line);
    return testenv::RunCommand(command + " PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }
  std::string Listing(const std::string& path) { return Session(ListingBody(path)).output; }
  std::string Stderr() const { return process_ ? process_->Stderr() : std::string(); }
  void Stop() {
    if (!process_ || !process_->Running()) return;
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(120), 0) << process_->Stderr();
  }

 private:
  testenv::TempDir root_;
  int port_ = 0;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

class SyncFoldersDesktopTest : public monitortest::DialogHostDesktopTest {
 protected:
  void SetUp() override {
    DialogHostDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The sync engine's waits capped at a few seconds, as in the run
    // command's test set-ups (the disk has its key file before a service
    // starts): a service's first pass, and the pass that takes a new file,
    // come a few seconds after the start or the change instead of half a
    // minute. The second service copies the switch with the others.
    TRegistryKey hosts(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(hosts.SetString("SyncWaitCapSeconds", "3"));
  }

  bool HostShows() { return Shows(kFrame, 180); }

  // "basePath|directoryName|excludeFilesWildcard" of each sync folder the
  // service holds.
  std::string StoredSyncFolders() {
    const testenv::CommandResult r = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
        "for s in root.iter('syncConfig'):\n"
        "    for d in s.iter('BackupDirectoryConfig'):\n"
        "        w = d.find('excludeFilesWildcard')\n"
        "        print('%s|%s|%s' % (d.findtext('basePath'), d.findtext('directoryName') or '',\n"
        "              ','.join(e.text or '' for e in (w if w is not None else []))))\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  // What the service lists of the disk's folder path (the reply as Python
  // prints it).
  std::string RemoteListing(const std::string& path) { return ClientSession(ListingBody(path)).output; }

  // Opens "Add Sync Folder", types local, presses OK and, when asked,
  // agrees to create the folder. Fatal failures: check HasFatalFailure().
  void AddFolder(const std::string& local, const std::string& shot) {
    ASSERT_TRUE(PressIn(kFrame, "Add Sync Folder")) << TextsOf(kFrame);
    ASSERT_TRUE(Shows(kOptions, 60));
    ASSERT_EQ(Drive(kOptions, "settext 0 " + testenv::ShellQuote(local)).exitCode, 0) << TextsOf(kOptions);
    sleep(1);
    if (!shot.empty()) Screenshot(shot);
    ASSERT_TRUE(PressIn(kOptions, "OK"));
  }

  // The message box titled caption, once it shows.
  bool BoxShows(const std::string& caption) {
    return WaitUntil([&] { return WindowTitledShown(caption) && Drive("@alert", "texts").exitCode == 0; }, 60);
  }

  // Answers the box titled caption with OK after checking it says message.
  void ExpectBox(const std::string& caption, const std::string& message) {
    ASSERT_TRUE(BoxShows(caption)) << Widgets();
    const std::string texts = TextsOf("@alert");
    EXPECT_NE(texts.find(message), std::string::npos) << texts;
    ASSERT_TRUE(PressIn("@alert", "OK")) << texts;
    ASSERT_TRUE(Gone(caption));
  }
};

// "Add Sync Folder" with a folder that does not exist yet: the name
// follows the folder, OK asks before creating it, and the frame's OK
// stores it as "/sync/<name>".
TEST_F(SyncFoldersDesktopTest, ANewFolderIsCreatedAndStored) {
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  const std::string local = work_.file("Holiday Photos");
  ChildProcess& host = StartHost("syncfolders");
  ASSERT_TRUE(HostShows()) << WhyNotShown(kFrame, host);
  AddFolder(local, "syncfolders-add-typed");
  if (HasFatalFailure()) return;
  // The name followed the folder's last part.
  ASSERT_TRUE(BoxShows("Missing Local Sync Folder")) << Widgets();
  EXPECT_FALSE(Exists(local)) << "created before the user agreed";
  ASSERT_TRUE(PressIn("@alert", "OK"));
  ASSERT_TRUE(Gone(kOptions)) << TextsOf(kOptions);
  EXPECT_TRUE(Exists(local));
  sleep(1);
  Screenshot("syncfolders-added");
  const std::string frame = TextsOf(kFrame);
  ASSERT_TRUE(PressIn(kFrame, "OK")) << frame;
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("stored"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_NE(StoredSyncFolders().find("/sync/Holiday Photos/|" + local + "|"), std::string::npos)
      << StoredSyncFolders();

  // Once started, as the monitor starts it, the service syncs the folder:
  // a file put there reaches the disk.
  const testenv::CommandResult started =
      ClientSession("c.call('mgr.Startup', objectHandle=c.call('ManagerRetain')['objectHandle'])\n");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  testenv::WriteWholeFile(local + "/postcard.txt", "Greetings from the sea.\n");
  EXPECT_TRUE(WaitUntil([&] { return RemoteListing("/sync/Holiday Photos").find("postcard.txt") != std::string::npos; },
                        240))
      << RemoteListing("/sync/Holiday Photos") << daemon_->Stderr();
}

// A folder that exists under "/sync" on the disk but is not synced here
// (made there by a second service, with its own settings, folders and
// port, as by another computer) is listed unchecked; ticking it opens its
// options, Cancel leaves it unchecked, and a local folder chosen there
// switches it on and stores it.
TEST_F(SyncFoldersDesktopTest, AFolderOnlyOnTheDiskIsOfferedUnchecked) {
  const std::string earlier = work_.file("Earlier");
  ASSERT_EQ(mkdir(earlier.c_str(), 0755), 0);
  testenv::WriteWholeFile(earlier + "/minutes.txt", "Shared minutes.\n");
  testenv::TempDir otherCache;
  SecondService other;
  // Another computer: its own identity and cache. Both services look for
  // changes made elsewhere and put their own on the disk every few seconds,
  // as a disk does by default every two minutes.
  other.Start(ConfigText([&](GlobalConfig& global, BucketConfig& disk) {
    global.configGUID.SetValue("5b0f4e510d6a4c6b9e550a4f2b9c7d11");
    global.cacheDirectory.SetValue(CStr((otherCache.path() + "/").c_str()));
    disk.cacheCheckInterval.SetValue(5);
    auto* folder = new BackupDirectoryConfig();
    folder->basePath.SetValue("/sync/Shared");
    folder->directoryName.SetValue(earlier.c_str());
    disk.syncConfig.Append(folder);
  }));
  if (HasFatalFailure()) return;
  ASSERT_EQ(other.Session(kStartup).exitCode, 0) << other.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return other.Listing("/sync/Shared").find("minutes.txt") != std::string::npos; },
                        240, 1000))
      << other.Listing("/sync/Shared") << other.Stderr();
  // The file is on the disk as any client reads it, not only in the other
  // service's cache.
  auto onTheDisk = [&] {
    std::vector<std::string> names;
    try {
      advtest::AdvClient reader(*site_, servicetest::kDiskPassword);
      names = reader.List("/sync/Shared");
    } catch (const OVException&) {
      // Not there yet.
    }
    return std::find(names.begin(), names.end(), "minutes.txt") != names.end();
  };
  ASSERT_TRUE(WaitUntil(onTheDisk, 120, 1000)) << other.Stderr();
  other.Stop();
  // This computer's service, its own configuration without a sync folder,
  // comes after the other one made its folder.
  StartConfiguredService([](GlobalConfig&, BucketConfig& disk) { disk.cacheCheckInterval.SetValue(5); });
  WaitForService();
  if (HasFatalFailure()) return;
  ASSERT_EQ(ClientSession(kStartup).exitCode, 0);
  ASSERT_EQ(StoredSyncFolders(), "");
  // This service has not seen the folder before: it reads it from the disk
  // and finds the other computer's file in it.
  ASSERT_TRUE(WaitUntil([&] { return RemoteListing("/sync/Shared").find("minutes.txt") != std::string::npos; }, 60,
                        1000))
      << RemoteListing("/sync/Shared") << daemon_->Stderr();

  StartDesktop("");
  ChildProcess& host = StartHost("syncfolders");
  ASSERT_TRUE(HostShows()) << WhyNotShown(kFrame, host);
  sleep(2);
  Screenshot("syncfolders-remote-only");
  const std::string here = work_.file("Here");
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  // The first row's tick box, where the list draws it (the generic list is
  // not on the accessibility bus): 20 x 45 pixels into the frame at scale 1.
  const std::string tick =
      "xdotool search --onlyvisible --name '^Sync Folders$' mousemove --window %1 40 91 click 1 >/dev/null 2>&1";
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "OK");
    testenv::RunCommand(X(tick));
    ASSERT_TRUE(Shows(kOptions, 60)) << Widgets() << host.Stderr();
    const std::string options = TextsOf(kOptions);
    EXPECT_NE(options.find("label: Shared\n"), std::string::npos) << options;
    EXPECT_FALSE(Atspi("enabled", "Advanced...")) << "the remote folder of a listed folder stays";
    if (cancel) {
      ASSERT_TRUE(PressIn(kOptions, "Cancel"));
    } else {
      ASSERT_EQ(Drive(kOptions, "settext 0 " + testenv::ShellQuote(here)).exitCode, 0);
      sleep(1);
      Screenshot("syncfolders-remote-only-options");
      ASSERT_TRUE(PressIn(kOptions, "OK"));
    }
    ASSERT_TRUE(Gone(kOptions)) << TextsOf(kOptions);
  }
  sleep(1);
  Screenshot("syncfolders-remote-only-ticked");
  ASSERT_TRUE(PressIn(kFrame, "OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_EQ(host.Stdout().find("listing failed"), std::string::npos) << host.Stdout();
  EXPECT_EQ(StoredSyncFolders(), "/sync/Shared/|" + here + "|\n");
}

// "Edit Wildcards..." of a synced folder confirmed with new wildcards, then
// Cancel in its options: the frame's OK stores the folder's old wildcards.
// Confirmed again and the options' OK: the new ones are stored.
TEST_F(SyncFoldersDesktopTest, EditedWildcardsWaitForTheOptionsOk) {
  const std::string photos = work_.file("Photos");
  ASSERT_EQ(mkdir(photos.c_str(), 0755), 0);
  StartConfiguredService([&](GlobalConfig&, BucketConfig& disk) {
    auto* folder = new BackupDirectoryConfig();
    folder->basePath.SetValue("/sync/Photos");
    folder->directoryName.SetValue(photos.c_str());
    TamberStringArray wildcards(50, 25);
    wildcards.Add("*.tmp");
    folder->excludeFilesWildcard.SetValue(wildcards);
    disk.syncConfig.Append(folder);
  });
  WaitForService();
  if (HasFatalFailure()) return;
  ASSERT_EQ(StoredSyncFolders(), "/sync/Photos/|" + photos + "|*.tmp\n");
  StartDesktop("");
  const char* wildcards = "Edit Wildcards";
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "OK");
    ChildProcess& host = StartHost("syncfolders");
    ASSERT_TRUE(HostShows()) << WhyNotShown(kFrame, host);
    // The row's name, where the list draws it (the generic list is not on
    // the accessibility bus): selecting it enables "Folder Options".
    testenv::RunCommand(X("xdotool search --onlyvisible --name '^Sync Folders$' "
                          "mousemove --window %1 200 91 click 1 >/dev/null 2>&1"));
    ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Folder Options"); }, 30)) << TextsOf(kFrame);
    ASSERT_TRUE(PressIn(kFrame, "Folder Options"));
    ASSERT_TRUE(Shows(kOptions, 60)) << Widgets();
    ASSERT_TRUE(PressIn(kOptions, "Edit Wildcards..."));
    ASSERT_TRUE(Shows(wildcards, 60)) << Widgets();
    EXPECT_EQ(Drive(wildcards, "text 1").output, "*.tmp\n") << TextsOf(wildcards);
    ASSERT_EQ(Drive(wildcards, "settext 1 '*.bak'").exitCode, 0) << TextsOf(wildcards);
    sleep(1);
    if (cancel) Screenshot("syncfolders-edit-wildcards");
    ASSERT_TRUE(PressIn(wildcards, "OK"));
    ASSERT_TRUE(Gone(wildcards));
    ASSERT_TRUE(PressIn(kOptions, cancel ? "Cancel" : "OK"));
    ASSERT_TRUE(Gone(kOptions)) << TextsOf(kOptions);
    ASSERT_TRUE(PressIn(kFrame, "OK"));
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    EXPECT_NE(host.Stdout().find("stored"), std::string::npos) << host.Stdout() << host.Stderr();
    EXPECT_EQ(StoredSyncFolders(), "/sync/Photos/|" + photos + (cancel ? "|*.tmp\n" : "|*.bak\n"));
  }
}

// With one folder synced and the disk's mount path set: the same folder,
// one inside it and one inside the disk's mount path are refused with
// their boxes, nothing is created, and Cancel stores nothing.
TEST_F(SyncFoldersDesktopTest, OverlapsAndTheDisksMountAreRefused) {
  const std::string photos = work_.file("Photos");
  const std::string mount = work_.file("OrvaneDisk");
  ASSERT_EQ(mkdir(photos.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((photos + "/2010").c_str(), 0755), 0);
  StartConfiguredService([&](GlobalConfig&, BucketConfig& disk) {
    auto* folder = new BackupDirectoryConfig();
    folder->basePath.SetValue("/sync/Photos");
    folder->directoryName.SetValue(photos.c_str());
    disk.syncConfig.Append(folder);
    disk.networkDrive.SetMountPoint(2, mount.c_str());
  });
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  ChildProcess& host = StartHost("syncfolders");
  ASSERT_TRUE(HostShows()) << WhyNotShown(kFrame, host);
  sleep(1);
  Screenshot("syncfolders-listed");

  struct Case {
    std::string local;
    bool missing;
    const char* caption;
    std::string message;
  };
  const Case kCases[] = {
      {photos, false, "Already syncing", "You are already syncing \"" + photos + "\""},
      {photos + "/2010", false, "Cannot nest sync folders",
       "This folder on your local system conflicts with \"" + photos + "\" which you are already syncing."},
      {mount + "/Inside", true, "Local Sync Folder Needed", "Network drives are not supported."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.local);
    AddFolder(c.local, "");
    if (HasFatalFailure()) return;
    if (c.missing) {
      ASSERT_TRUE(BoxShows("Missing Local Sync Folder"));
      ASSERT_TRUE(PressIn("@alert", "OK"));
    }
    ASSERT_TRUE(BoxShows(c.caption)) << Widgets();
    std::string shot = std::string("syncfolders-refused-") + c.caption;
    for (char& ch : shot) ch = ch == ' ' ? '-' : ch;
    Screenshot(shot);
    ExpectBox(c.caption, c.message);
    if (HasFatalFailure()) return;
    // The dialog stays open with the input; nothing was created.
    EXPECT_TRUE(WindowTitledShown(kOptions));
    if (c.missing) {
      EXPECT_FALSE(Exists(c.local));
    }
    ASSERT_TRUE(PressIn(kOptions, "Cancel"));
    ASSERT_TRUE(Gone(kOptions));
  }
  ASSERT_TRUE(PressIn(kFrame, "Cancel"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("result 5101"), std::string::npos) << host.Stdout();
  EXPECT_EQ(StoredSyncFolders(), "/sync/Photos/|" + photos + "|\n");
}

// A folder on a network file system mounted on this machine is refused.
// The test cannot mount one itself: it uses one that is there, if any.
TEST_F(SyncFoldersDesktopTest, AFolderOnANetworkMountIsRefused) {
  std::string networkFolder;
  for (const port::MountInfoEntry& entry : port::ReadMountInfo()) {
    if (IsNetworkFileSystemType(entry.fsType) && access(entry.mountPoint.c_str(), R_OK | X_OK) == 0) {
      networkFolder = entry.mountPoint;
      break;
    }
  }
  if (networkFolder.empty()) {
    GTEST_SKIP() << "no network file system is mounted here, and mounting one needs root "
                    "(the rule itself is in SyncFolderRulesTest.NetworkDrivesAreRefused)";
  }
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  ChildProcess& host = StartHost("syncfolders");
  ASSERT_TRUE(HostShows()) << WhyNotShown(kFrame, host);
  AddFolder(networkFolder, "");
  if (HasFatalFailure()) return;
  ExpectBox("Local Sync Folder Needed", "Network drives are not supported.");
  ASSERT_TRUE(PressIn(kOptions, "Cancel"));
  ASSERT_TRUE(PressIn(kFrame, "OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_EQ(StoredSyncFolders(), "");
}

// The usage of a vault after a backup: the dialog shows what the service's
// statistics say (the same figures as a client asking directly) and draws
// its pies here; OK closes it.
TEST_F(SyncFoldersDesktopTest, VaultUsageAfterABackup) {
  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::WriteWholeFile(source.file("numbers.csv"), std::string(300000, '7'));
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    AddBlockJob(bucket, "documents", source.path());
  });
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  const testenv::CommandResult backup = ClientSession(
      VaultSetup(config) +
      "import os, time\n"
      "guid = ET.fromstring(mgr('GetActiveConfiguration')['return']).find('.//BucketConfig/blockBackupGUID').text\n"
      "def backup(before):\n"
      "    mgr('RunBackup', bucketID=bucket, backupJobID=0)\n"
      "    end = time.time() + 240\n"
      "    while time.time() < end:\n"
      "        e = c.call('GetEvents', optionalManagerHandle=h, lastLoggerModifiedTime=ox.Int64(0))['data']"
      ".get('lastBackupLogEntry')\n"
      "        if e and e['result'] != '' and e != before: return e\n"
      "        time.sleep(0.3)\n"
      "    raise SystemExit('no backup finished')\n"
      "first = backup(None)\n"
      // A second run after a change: the replaced version stays as an old
      // file of the vault.
      "time.sleep(1.1)\n"
      "open(" + monitortest::PythonLiteral(source.file("numbers.csv")) + ", 'wb').write(os.urandom(200000))\n"
      "backup(first)\n"
      "start = True\n"
      "while True:\n"
      "    r = mgr('AsyncQueryBackupStats', bucketID=bucket, backupGUID=guid, startNewQuery=start)\n"
      "    start = False\n"
      "    if r['return']: break\n"
      "    time.sleep(0.3)\n"
      "s = r['stats']\n"
      "if isinstance(s, str): s = ET.fromstring(s).attrib\n"
      "keys = ['currentBackupFiles', 'oldBackupFiles', 'currentBackupTotalSize', 'oldBackupTotalSize',\n"
      "        'currentBackupBlockSize', 'oldBackupBlockSize', 'garbageSize']\n"
      "print('guid ' + guid)\n"
      "print('stats ' + ' '.join(str(int(s.get(k, 0))) for k in keys))\n");
  ASSERT_EQ(backup.exitCode, 0) << backup.output << daemon_->Stderr();
  std::string guid;
  std::string expected;
  std::istringstream lines(backup.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("guid ", 0) == 0) guid = line.substr(5);
    if (line.rfind("stats ", 0) == 0) expected = line;
  }
  ASSERT_FALSE(guid.empty()) << backup.output;
  EXPECT_EQ(expected.find("stats 0 "), std::string::npos) << "the backup stored no file: " << backup.output;

  StartDesktop("");
  ChildProcess& host = StartHost("vaultstats", {}, guid);
  const char* title = "Backup Vault Usage Information";
  ASSERT_TRUE(Shows(title, 60)) << WhyNotShown(title, host);
  ASSERT_TRUE(WaitUntil([&] { return TextsOf(title).find("Total size of current files:") != std::string::npos; }, 120))
      << TextsOf(title) << host.Stderr();
  sleep(1);
  Screenshot("vaultstats-after-backup");
  const std::string texts = TextsOf(title);
  EXPECT_NE(texts.find("(2 files)"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Total size of deleted & updated files: 293 KB (1 files)"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Total storage used by Backup Vault:"), std::string::npos) << texts;
  ASSERT_TRUE(PressIn(title, "OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find(expected + "\n"), std::string::npos) << host.Stdout() << "\nexpected " << expected;
}

}  // namespace
