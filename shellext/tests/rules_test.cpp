// The decisions around the lookup: the service's switches, the monitor's
// presence, the mount rules, and the share command's rules and address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/port/PresenceLock.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "shellext/core/IconOverlayBase.h"
#include "shellext/core/PublicShare.h"
#include "sync/SyncDB.h"
#include "sync/SyncUtil.h"

namespace {

// A user's service (status file in the run-time folder, store in the data
// folder) or the system service (store in a folder the test names).
class ServiceStoreTest : public ::testing::Test {
 protected:
  // The run-time and data folders are pointed at fresh temporary folders before switches is built,
  // so the outcome depends on what a test writes there and not on the account that runs it.
  ServiceStoreTest()
      : runtimeEnv("XDG_RUNTIME_DIR", runtime.path()), dataEnv("XDG_DATA_HOME", data.path()),
        switches(system.path()) {}
  // SetSwitch leaves early when one of its assertions fails, before its own reset. The chosen
  // folder is held outside the fixture, so it is put back here too, or the next test would start
  // with it.
  ~ServiceStoreTest() override { port::SetRegistryStoreFolder(""); }

  // A user's service counts as running as long as its status file exists; no process is started.
  // Stopping removes that file alone and leaves the user's store in place, so a test can have a
  // user store that must be ignored.
  void UserServiceRunning(bool running) {
    const std::string status = runtime.file("orvane/") + ServiceSwitches::kServiceStatusFileName;
    if (running) {
      testenv::RunCommand("mkdir -p " + testenv::ShellQuote(runtime.file("orvane")));
      testenv::WriteWholeFile(status, "running\n");
    } else {
      unlink(status.c_str());
    }
  }

  // Sets (value non-null) or removes the value in the store of folder.
  void SetSwitch(const std::string& folder, const char* key, const char* name, const char* value) {
    // The registry calls below act on whichever folder is set at that moment, so this has to come
    // before the first key is opened.
    port::SetRegistryStoreFolder(folder);
    TRegistryKey root(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
    // After the store has been removed the key does not exist yet; it is created under the root
    // before it is opened by name.
    ASSERT_TRUE(root.CreateSubKey(key));
    TRegistryKey k(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
    if (value != nullptr) {
      ASSERT_TRUE(k.SetString(name, value));
    } else {
      port::RegistryDeleteKey(HKEY_LOCAL_MACHINE, key);
      if (std::string(key) == "SOFTWARE\\Orvane") return;
    }
    port::SetRegistryStoreFolder("");
  }

  // Members are built in this order and destroyed in reverse: the folders must exist before the
  // environment variables and switches take their paths, and must outlast both.
  testenv::TempDir runtime, data, system;
  testenv::ScopedEnv runtimeEnv, dataEnv;
  ServiceSwitches switches;
};

// Exactly "0" turns the overlays off; "00", " 0" and a missing store leave them on. While the
// user's service runs, its store decides alone, so a "1" there wins over a "0" in the system's
// store.
TEST_F(ServiceStoreTest, OverlaySwitchIsReadFromTheServiceServingTheUser) {
  const std::string userStore = data.file("orvane/registry");
  const std::string systemStore = system.file("registry");
  struct Case {
    const char* name;
    bool userService;
    const char* userValue;    // null: no key
    const char* systemValue;  // null: no key
    bool expected;
  };
  const Case kCases[] = {
      {"system service, \"0\"", false, nullptr, "0", false},
      {"system service, \"00\"", false, nullptr, "00", true},
      {"system service, \" 0\"", false, nullptr, " 0", true},
      {"system service, \"1\"", false, nullptr, "1", true},
      {"no store at all", false, nullptr, nullptr, true},
      {"user service, \"0\"", true, "0", "1", false},
      {"user service, \"1\" beside a system \"0\"", true, "1", "0", true},
      {"user service stopped: the system's \"0\"", false, "1", "0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One switches object serves all cases, so it has to notice stores and status files that
    // change under it. Both stores are removed first because a null value writes nothing: a value
    // left from the case before would otherwise decide this one.
    testenv::RunCommand("rm -rf " + testenv::ShellQuote(userStore) + " " + testenv::ShellQuote(systemStore));
    UserServiceRunning(c.userService);
    if (c.userValue != nullptr) SetSwitch(userStore, "SOFTWARE\\Orvane", "EnableIconOverlays", c.userValue);
    if (c.systemValue != nullptr) SetSwitch(systemStore, "SOFTWARE\\Orvane", "EnableIconOverlays", c.systemValue);
    // The folder is expected even when it does not exist: with no store at all the answer is still
    // the system store's path.
    EXPECT_EQ(c.userService ? userStore : systemStore, switches.RegistryFolder());
    EXPECT_EQ(c.expected, switches.AreOverlaysEnabled());
  }
}

TEST_F(ServiceStoreTest, ShareCommandRulesAndAddress) {
  const std::string systemStore = system.file("registry");
  testenv::TempDir files;
  const std::string plain = files.file("plain.txt");
  const std::string other = files.file("other file.txt");
  testenv::WriteWholeFile(plain, "x");
  testenv::WriteWholeFile(other, "y");
  // The address joins its paths with line breaks, so this one name would arrive as two paths.
  const std::string newline = files.file("two\nlines.txt");
  testenv::WriteWholeFile(newline, "x");
  // The byte E9 opens a three-byte UTF-8 sequence, but a full stop follows it, so the name is not
  // valid UTF-8.
  const std::string latin1 = files.file("caf\xe9.txt");
  testenv::WriteWholeFile(latin1, "x");
  const std::string folder = files.file("folder");
  mkdir(folder.c_str(), 0755);
  const std::string link = files.file("link.txt");
  // The target is the plain file that is accepted by itself, so the refusal has to come from
  // looking at the link and not through it.
  ASSERT_EQ(0, symlink(plain.c_str(), link.c_str()));
  const std::string fifo = files.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // A mount table that puts the network share at files/net.
  const std::string table = files.file("mountinfo");
  // Nothing is really mounted: files/net is an ordinary directory, and this table alone makes it a
  // network share. The file in it does exist, so its refusal cannot be put down to a missing file.
  testenv::WriteWholeFile(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "2 1 0:50 / " + files.file("net") + " rw - nfs4 server:/export rw\n");
  mkdir(files.file("net").c_str(), 0755);
  const std::string onShare = files.file("net/a.txt");
  testenv::WriteWholeFile(onShare, "x");
  const MountRules mounts(table);
  const PublicShare share(switches, mounts);

  // Sharing stays on for the whole path table, so each refusal there is due to the selection and
  // not to the switch.
  SetSwitch(systemStore, "SOFTWARE\\Orvane\\PublicSharing", "PublicSharingEnabled", "1");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool expected;
  };
  // One unsuitable path refuses the whole selection: plain.txt is fine, yet it is refused together
  // with the folder or with the name holding a line break.
  const Case kCases[] = {
      {"two plain files", {plain, other}, true},
      {"a file and a folder", {plain, folder}, false},
      {"a link to a file", {link}, false},
      {"a FIFO", {fifo}, false},
      {"a device", {"/dev/null"}, false},
      {"a name with a line break", {plain, newline}, false},
      {"a name that is not UTF-8", {latin1}, false},
      {"a relative path", {"plain.txt"}, false},
      {"a file that is gone", {files.file("gone.txt")}, false},
      {"a file on a network mount", {onShare}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, share.AcceptsSelection(c.paths));
  }

  struct Switch {
    const char* name;
    const char* value;  // null: the value is missing, "-": the key is missing
    bool expected;
  };
  // A missing value and a missing key differ: with the key present sharing defaults to on, without
  // the key it is off. The overlay switch, by contrast, is on even with no store.
  const Switch kSwitches[] = {
      {"\"1\"", "1", true}, {"\"0\"", "0", false}, {"\"yes\"", "yes", false}, {"missing value", nullptr, true},
      {"missing key", "-", false},
  };
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.name);
    testenv::RunCommand("rm -rf " + testenv::ShellQuote(systemStore));
    // Writing an unrelated value creates the key while PublicSharingEnabled stays missing. For "-"
    // neither branch writes, so the key is absent after the removal above.
    if (s.value == nullptr) {
      SetSwitch(systemStore, "SOFTWARE\\Orvane\\PublicSharing", "Other", "1");
    } else if (std::string(s.value) != "-") {
      SetSwitch(systemStore, "SOFTWARE\\Orvane\\PublicSharing", "PublicSharingEnabled", s.value);
    }
    EXPECT_EQ(s.expected, share.AcceptsSelection({plain}));
  }

  // The address, decoded as the server's query parser does ('+' read as a
  // blank): a list whose Base64 form holds '+' arrives unchanged.
  std::vector<std::string> list;
  std::string encodedWithPlus;
  // Tries the two-byte UTF-8 letters until the Base64 form holds a '+'. The letter follows ten
  // bytes, so its second byte ends a group of three and its low six bits form one Base64 digit.
  // For i = 0xBE the bytes are C2 BE, the low six bits are 0x3E = 62, and digit 62 is '+', seen in
  // the address as %2B.
  for (int i = 0x80; i < 0x800 && encodedWithPlus.empty(); ++i) {
    const std::string letter{static_cast<char>(0xC0 | (i >> 6)), static_cast<char>(0x80 | (i & 0x3F))};
    list = {"/home/u/S/" + letter + ".txt", "/home/u/S/b.txt"};
    const std::string address = PublicShare::PublishAddress(list);
    if (address.find("%2B") != std::string::npos) encodedWithPlus = address;
  }
  // Without such a list the checks below would say nothing about how '+' is handled.
  ASSERT_FALSE(encodedWithPlus.empty());
  EXPECT_EQ(0u, encodedWithPlus.find("http://127.0.0.1:2667/~publish?paths="));
  EXPECT_EQ(std::string::npos, encodedWithPlus.find('+'));
  const testenv::CommandResult decoded = testenv::RunCommand(
      "python3 -c 'import sys,urllib.parse,base64; q=urllib.parse.urlsplit(sys.argv[1]).query; "
      "sys.stdout.buffer.write(base64.b64decode(urllib.parse.parse_qs(q)[\"paths\"][0]))' " +
      testenv::ShellQuote(encodedWithPlus));
  // The paths are separated by one line break, with none after the last.
  EXPECT_EQ(list[0] + "\n" + list[1], decoded.output);
}

// The table is passed as text, so no mount is needed. Network file systems are excluded, and so
// are the fuse.orvane mount and the WebDAV mount of the local server; a local overlay mount is
// not.
TEST(MountRulesTest, NetworkAndOwnMountsAreExcluded) {
  const std::string table =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /mnt/nfs rw - nfs 10.0.0.1:/export rw\n"
      "31 22 0:41 / /mnt/orvane rw - fuse.orvane orvane rw\n"
      "32 22 0:42 / /mnt/dav rw - davfs http://127.0.0.1:2667/disk rw\n"
      "33 22 0:43 / /mnt/ovl rw - overlay overlay rw\n"
      "34 22 0:44 / /mnt/ssh rw - fuse.sshfs u@h: rw\n"
      "35 22 0:45 / /mnt/smb rw - cifs //h/s rw\n"
      "36 30 8:2 / /mnt/nfs/local rw - ext4 /dev/sdb1 rw\n"
      "37 22 0:46 / /mnt/two\\040words rw - nfs4 h:/x rw\n";
  struct Case {
    const char* path;
    bool excluded;
  };
  // The deepest mount holding the path decides: /mnt/nfs/local is ext4 and allowed although it
  // lies below an NFS mount. Mount points match whole path components, so /mnt/nfsx is not under
  // /mnt/nfs. The table writes a blank as \040, which must be decoded before "/mnt/two words" can
  // match.
  const Case kCases[] = {
      {"/home/u/S/a.txt", false},      {"/mnt/nfs/a.txt", true},      {"/mnt/nfs", true},
      {"/mnt/nfsx/a.txt", false},      {"/mnt/orvane/S/a", true},     {"/mnt/dav/a", true},
      {"/mnt/ovl/a", false},           {"/mnt/ssh/a", true},          {"/mnt/smb/a", true},
      {"/mnt/nfs/local/a.txt", false}, {"/mnt/two words/a", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.excluded, MountRules::IsExcludedIn(table, c.path));
  }
}

// The whole decision over a real sync folder: the switch, the monitor's
// presence lock and the mount table come before the database.
TEST_F(ServiceStoreTest, EmblemDecisionFollowsSwitchMonitorAndMount) {
  testenv::TempDir files;
  const std::string root = files.file("S");
  mkdir(root.c_str(), 0755);
  testenv::WriteWholeFile(root + "/a.txt", "abc");
  {
    // The inner block destroys this SyncDB before the overlay under test looks at the same
    // database.
    SyncDB db(false);
    db.Open(SyncDB::PathInFolder(root.c_str()));
    db.AddOrUpdateFileOrDirectory((root + "/a.txt").c_str(), 1, 3);
  }
  const std::string local = files.file("local.mountinfo");
  const std::string network = files.file("network.mountinfo");
  testenv::WriteWholeFile(local, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  // The second line puts the temporary folder itself on nfs4; being deeper than "/", it decides
  // for a.txt.
  testenv::WriteWholeFile(network, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:9 / " + files.path() +
                                       " rw - nfs4 h:/x rw\n");
  port::SharedPresenceLock monitor;
  // The test holds the lock in the monitor's place, at the path for the current user, so no
  // monitor process is needed.
  ASSERT_TRUE(monitor.Hold(static_cast<const char*>(SyncUtil::MonitorLockPath(geteuid()))));

  const MountRules localMounts(local), networkMounts(network);
  IconOverlayBase overlay(switches, localMounts);
  const std::string path = root + "/a.txt";
  // This first Synced shows that all conditions are met, so each None that follows comes from the
  // one condition changed.
  EXPECT_EQ(SyncOverlayStatus::Synced, overlay.GetStatus(path.c_str()));
  EXPECT_EQ(SyncOverlayStatus::None, overlay.GetStatus("relative/a.txt"));
  IconOverlayBase onNetwork(switches, networkMounts);
  EXPECT_EQ(SyncOverlayStatus::None, onNetwork.GetStatus(path.c_str()));

  // The same overlay object is asked again after each change, so a switch must take effect without
  // building a new one.
  SetSwitch(system.file("registry"), "SOFTWARE\\Orvane", "EnableIconOverlays", "0");
  EXPECT_EQ(SyncOverlayStatus::None, overlay.GetStatus(path.c_str()));
  SetSwitch(system.file("registry"), "SOFTWARE\\Orvane", "EnableIconOverlays", "1");
  EXPECT_EQ(SyncOverlayStatus::Synced, overlay.GetStatus(path.c_str()));
  // Shows that the lookup left the database open; otherwise the closed state expected at the end
  // would prove nothing.
  EXPECT_TRUE(overlay.Helper().IsDatabaseOpen());

  // The monitor gone: nothing, and the database is let go at once.
  monitor.Release();
  // The order matters: it is this lookup that finds the monitor gone and closes the database,
  // which the next line checks.
  EXPECT_EQ(SyncOverlayStatus::None, overlay.GetStatus(path.c_str()));
  EXPECT_FALSE(overlay.Helper().IsDatabaseOpen());
}

}  // namespace
