#include "sync/SyncUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/files/TFileFinder.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PresenceLock.h"
#include "foundation/port/TamberPort.h"
#include "foundation/port/ShellIcons.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

std::string S(const CStr& text) { return static_cast<const char*>(text); }

// ---- Ignore rules ---------------------------------------------------------------

TEST(SyncUtilNames, IgnoredFileNames) {
  struct Case {
    const char* name;
    bool ignored;
    bool disposable;  // goes with a folder the sync removes
  } const kCases[] = {
      {"Thumbs.db", true, true},
      {"~$budget.xlsx", true, false},
      {"a.tmp", true, false},
      {"x.sync.db.bak", true, false},
      {".sync.db", true, false},
      {".sync.db-journal", true, false},
      {"Desktop.ini", true, true},
      {"desktop.ini", true, true},
      {"Xesktop.ini", true, true},
      {"a.$$$restoring$$$", true, true},
      {"a.$$$syncing$$$", true, true},
      {".aBa.$$$cs-test$$$", true, true},
      {"hiberfil.sys", true, true},
      {"pagefile.sys", true, true},
      {"boot.ini", true, true},
      {"IO.SYS", true, true},
      {"MSDOS.SYS", true, true},
      {"NTDETECT.COM", true, true},
      {"ntldr", true, true},
      {"Sample Pictures.lnk", true, true},
      {"~$", true, false},
      // The folder icon file of this platform names a path of this computer.
      {".directory", true, true},
      // Names are compared with their letter case.
      {"thumbs.db", false, false},
      {"a.TMP", false, false},
      {"NTLDR", false, false},
      {".Directory", false, false},
      {"DESKTOP.INI", false, false},
      // Only the extension counts, and only as the whole extension.
      {"a.$$$restoring$$$.txt", false, false},
      {"a.tmp.txt", false, false},
      {"notes.directory", false, false},
      {"x.directory.txt", false, false},
      {"notes.txt", false, false},
      {"esktop.ini", false, false},
      {"~budget.xlsx", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SyncUtil::IsIgnoredSyncFileName(c.name), c.ignored) << '"' << c.name << '"';
    const TFoundFile found(c.name, false, 1, 1);
    EXPECT_EQ(SyncUtil::IsIgnoredSyncFile(found), c.ignored) << '"' << c.name << '"';
    EXPECT_EQ(SyncUtil::IsDisposableFileName(c.name), c.disposable) << '"' << c.name << '"';
  }
  EXPECT_FALSE(SyncUtil::IsDisposableFileName(nullptr));
  EXPECT_FALSE(SyncUtil::IsIgnoredSyncFileName(nullptr));
}

// A hidden or system file is synced like any other: only names count.
TEST(SyncUtilNames, FileAttributesPlayNoPart) {
  TFoundFile found("notes.txt", false, 1, 1);
  found.attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  EXPECT_FALSE(SyncUtil::IsIgnoredSyncFile(found));
}

// Whatever the folder decoration writes into a sync folder stays out of the
// sync: it names an image path of this computer.
TEST(SyncUtilNames, TheFolderIconFileIsIgnored) {
  testenv::TempDir folder;
  ASSERT_TRUE(port::SetFolderIcon(folder.path().c_str(), "/opt/orvane/orvane-sync-folder.png"));
  int written = 0;
  TFileFinder finder;
  for (TFoundFile* found = finder.FindFirst(folder.path().c_str(), "*", false, false); found != nullptr;
       found = finder.FindNext()) {
    ++written;
    EXPECT_TRUE(SyncUtil::IsIgnoredSyncFile(*found)) << found->name;
  }
  EXPECT_GT(written, 0) << "the decoration wrote nothing to look at";
  EXPECT_STREQ(SyncUtil::kFolderIconFileName, ".directory");
}

TEST(SyncUtilNames, IgnoredFolders) {
  const int64 hidden = FILE_ATTRIBUTE_HIDDEN;
  const int64 system = FILE_ATTRIBUTE_SYSTEM;
  struct Case {
    const char* name;
    int64 attributes;
    bool macName;
    bool ignored;
  } const kCases[] = {
      {".Trashes", 0, true, true},
      {".Trash", 0, true, true},
      {".fseventsd", 0, true, true},
      {".dbfseventsd", 0, true, true},
      {".Spotlight-V100", 0, true, true},
      {".vol", 0, true, true},
      {"Trashes", 0, false, false},
      {".trashes", 0, false, false},
      {"..Trashes", 0, false, false},
      {".Trashes2", 0, false, false},
      {"Photos", hidden | system, false, true},
      {"Photos", hidden, false, false},
      {"Photos", system, false, false},
      // The invalid attribute word (all bits set) says nothing.
      {"Photos", -1, false, false},
      {"Photos", 0xFFFFFFFFLL, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.name << "\" attributes " << c.attributes);
    EXPECT_EQ(SyncUtil::IsMacSystemFolderName(c.name), c.macName);
    TFoundFile folder(c.name, true, 0, 1);
    folder.attributes = c.attributes;
    EXPECT_EQ(SyncUtil::IsIgnoredSyncDirectory(folder), c.ignored);
  }
  EXPECT_FALSE(SyncUtil::IsMacSystemFolderName(nullptr));
}

// The engine's own files in the making and its database, by path.
TEST(SyncUtilNames, TempAndDatabasePaths) {
  struct Case {
    const char* path;
    bool temp;
    bool database;
  } const kCases[] = {
      {"/S/a.txt.$$$syncing$$$", true, false},
      {"/S/a.txt.$$$restoring$$$", true, false},
      {"/S/.1.aBa.$$$cs-test$$$", true, false},
      {"/S/a.$$$syncing$$$.txt", false, false},
      {"/S/a.txt", false, false},
      {"/S/.sync.db", false, true},
      {"/S/.sync.db-journal", false, true},
      {"/S/.sync.db-wal", false, true},
      {"/S/.sync.db-shm", false, true},
      {".sync.db", false, true},
      {"C:\\S\\.sync.db", false, true},
      {"/S/sub/.sync.db", false, true},
      {"/S/x.sync.db", false, false},
      {"/S/.sync.db/a.txt", false, false},
      {"/S/.SYNC.DB", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SyncUtil::IsSyncTempFile(c.path), c.temp);
    EXPECT_EQ(SyncUtil::IsNotSyncTempFile(c.path), !c.temp);
    EXPECT_EQ(SyncUtil::IsSyncDatabasePath(c.path), c.database);
    EXPECT_EQ(SyncUtil::IsNotSyncDatabasePath(c.path), !c.database);
  }
  EXPECT_STREQ(SyncUtil::kSyncDatabaseName, ".sync.db");
  EXPECT_STREQ(SyncUtil::kSyncingSuffix, ".$$$syncing$$$");
  EXPECT_STREQ(SyncUtil::kRestoringSuffix, ".$$$restoring$$$");
}

// ---- Conflict and companion names ----------------------------------------------

TEST(SyncUtilNames, ConflictNames) {
  struct Case {
    const char* path;
    int copyCount;
    const char* expected;
  } const kCases[] = {
      {"C:\\S\\report.doc", 1, "C:\\S\\report - Conflict 1.doc"},
      {"C:\\S\\README", 2, "C:\\S\\README - Conflict 2"},
      {"/S/.profile", 1, "/S/.profile - Conflict 1"},
      {"C:\\a.b\\file", 1, "C:\\a.b\\file - Conflict 1"},
      {"/S/a.b/file", 3, "/S/a.b/file - Conflict 3"},
      {"/S/archive.tar.gz", 12, "/S/archive.tar - Conflict 12.gz"},
      {"/S/.hidden.txt", 1, "/S/.hidden - Conflict 1.txt"},
      {"report.doc", 1, "report - Conflict 1.doc"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(S(SyncUtil::PathToConflictedPath(c.path, c.copyCount)), c.expected) << c.path << " " << c.copyCount;
  }
  for (int copyCount : {0, -1}) {
    const OVException e = testenv::ExpectFailure([&] { SyncUtil::PathToConflictedPath("/S/a.txt", copyCount); });
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(testenv::ErrorDetails(e), "copyCount > 0");
  }
}

TEST(SyncUtilNames, ResourceForkCompanions) {
  struct Case {
    const char* path;
    char separator;
    const char* expected;
  } const kCases[] = {
      {"/S/a.txt", '/', "/S/._a.txt"},
      {"/a.txt", '/', "/._a.txt"},
      {"C:\\S\\a.txt", '\\', "C:\\S\\._a.txt"},
      {"a.txt", '/', "._a.txt"},
  };
  for (const Case& c : kCases) EXPECT_EQ(S(SyncUtil::GetResourceForkPath(c.path, c.separator)), c.expected) << c.path;
}

// ---- Paths between the two sides ---------------------------------------------------

TEST(SyncUtilPaths, SafeLocalNames) {
  struct Case {
    std::string name;
    bool safe;
  } const kCases[] = {
      {"a.txt", true},   {".profile", true},  {"...", true},     {"a\\b", true}, {"..a", true},
      {"", false},       {".", false},        {"..", false},     {"a/b", false}, {"/", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SyncUtil::IsSafeLocalName(c.name.data(), static_cast<int>(c.name.size())), c.safe) << c.name;
  }
  EXPECT_FALSE(SyncUtil::IsSafeLocalName(nullptr));
  EXPECT_TRUE(SyncUtil::IsSafeLocalName("a"));
}

// A folder whose name only starts like the sync folder's is not inside it:
// its changes must not be taken for the sync folder's own.
TEST(SyncUtilPaths, UnderTheLocalRoot) {
  struct Case {
    const char* root;
    const char* path;
    bool ignoreCase;
    bool under;
  } const kCases[] = {
      {"/home/u/Sync", "/home/u/Sync", false, true},
      {"/home/u/Sync", "/home/u/Sync/a.txt", false, true},
      {"/home/u/Sync/", "/home/u/Sync/a.txt", false, true},
      {"/home/u/Sync", "/home/u/Sync2/a.txt", false, false},
      {"/home/u/Sync", "/home/u/Syn", false, false},
      {"/home/u/Sync", "/home/u/sync/a.txt", false, false},
      {"/home/u/Sync", "/home/u/sync/a.txt", true, true},
      {"/home/u/Sync", "/home/u/syncX/a.txt", true, false},
      {"C:\\Sync", "C:\\Sync\\a.txt", false, true},
      {"C:\\Sync", "C:\\Sync2\\a.txt", false, false},
      {"C:\\Sync", "c:\\sync\\a.txt", true, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SyncUtil::IsPathUnderLocalRoot(c.root, c.path, c.ignoreCase), c.under)
        << c.root << " " << c.path << " ignoreCase " << c.ignoreCase;
  }
}

TEST(SyncUtilPaths, LocalToRemote) {
  struct Case {
    const char* localRoot;
    const char* basePath;
    const char* localPath;
    const char* expected;
  } const kCases[] = {
      {"/home/u/Sync", "/Sync", "/home/u/Sync/a/b.txt", "/Sync/a/b.txt"},
      {"/home/u/Sync", "/Sync/", "/home/u/Sync/a/b.txt", "/Sync/a/b.txt"},
      {"/home/u/Sync/", "/Sync", "/home/u/Sync/a", "/Sync/a"},
      {"/home/u/Sync", "/Sync", "/home/u/Sync", "/Sync"},
      {"/home/u/Sync", "/Sync", "/home/u/Sync/a/", "/Sync/a"},
      {"/home/u/Sync", "/", "/home/u/Sync/a", "/a"},
      {"/home/u/Sync", "//", "/home/u/Sync/a", "/a"},
      {"/home/u/Sync", "", "/home/u/Sync/a", "/a"},
      // A local name may hold '\' here; it is no separator.
      {"/home/u/Sync", "/Sync", "/home/u/Sync/a\\b", "/Sync/a\\b"},
      {"C:\\Sync", "/Sync", "C:\\Sync\\a\\b.txt", "/Sync/a/b.txt"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(S(SyncUtil::LocalToRemotePath(c.localRoot, c.basePath, c.localPath)), c.expected) << c.localPath;
  }
  const OVException e =
      testenv::ExpectFailure([] { SyncUtil::LocalToRemotePath("/home/u/Sync", "/Sync", "/home/u/Sync2/a"); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
}

// A remote path becomes a local path only when every name on the way is a
// plain name: a ".." from a damaged or hostile listing would otherwise
// reach outside the sync folder.
TEST(SyncUtilPaths, RemoteToLocal) {
  struct Case {
    const char* localRoot;
    const char* basePath;
    const char* remotePath;
    const char* expected;  // null: refused
  } const kCases[] = {
      {"/home/u/Sync", "/Sync", "/Sync/a/b.txt", "/home/u/Sync/a/b.txt"},
      {"/home/u/Sync", "/Sync/", "/Sync/a/b.txt", "/home/u/Sync/a/b.txt"},
      {"/home/u/Sync/", "/Sync", "/Sync/a", "/home/u/Sync/a"},
      {"/home/u/Sync", "/Sync", "/Sync", "/home/u/Sync"},
      {"/home/u/Sync", "/Sync", "/Sync/a/", "/home/u/Sync/a"},
      {"/home/u/Sync", "/", "/a/b", "/home/u/Sync/a/b"},
      {"/home/u/Sync", "", "/a/b", "/home/u/Sync/a/b"},
      {"C:\\Sync", "/Sync", "/Sync/a/b.txt", "C:\\Sync\\a\\b.txt"},
      {"/home/u/Sync", "/Sync", "/Sync2/a", nullptr},
      {"/home/u/Sync", "/Sync", "/Other/a", nullptr},
      {"/home/u/Sync", "/Sync", "/Sync/../etc/passwd", nullptr},
      {"/home/u/Sync", "/Sync", "/Sync/a/../../x", nullptr},
      {"/home/u/Sync", "/Sync", "/Sync/..", nullptr},
      {"/home/u/Sync", "/Sync", "/Sync/./a", nullptr},
      {"/home/u/Sync", "/Sync", "/Sync/a//b", nullptr},
      {"C:\\Sync", "/Sync", "/Sync/a\\..\\..\\x", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remotePath);
    CStr local("untouched");
    const bool ok = SyncUtil::RemoteToLocalPath(c.localRoot, c.basePath, c.remotePath, local);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(S(local), "untouched");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(S(local), c.expected);
    }
  }
}

TEST(SyncUtilPaths, EventSubfolderOnTheOnlineDisk) {
  struct Case {
    const char* subfolder;
    const char* eventLocal;
    const char* eventRemote;
    const char* expected;
  } const kCases[] = {
      {"/home/u/Sync/a/b", "/home/u/Sync/a", "/Sync/a", "/Sync/a/b"},
      {"/home/u/Sync/a", "/home/u/Sync/a", "/Sync/a", "/Sync/a"},
      {"C:\\Sync\\a\\b", "C:\\Sync", "/Sync", "/Sync/a/b"},
      {"/home/u/Sync/a\\b", "/home/u/Sync", "/Sync", "/Sync/a\\b"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(S(SyncUtil::EventSubfolderToRemote(c.subfolder, c.eventLocal, c.eventRemote)), c.expected)
        << c.subfolder;
  }
  const OVException e =
      testenv::ExpectFailure([] { SyncUtil::EventSubfolderToRemote("/home/u/Sync2/a", "/home/u/Sync", "/Sync"); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
}

// ---- The desktop monitor ---------------------------------------------------------

// A second process that holds the monitor's lock until it is killed.
class LockHolder {
 public:
  // withTool: the util-linux flock(1) program holds the lock instead of our
  // own holder, as a peer that shares nothing with this code.
  LockHolder(const std::string& path, bool withTool) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      close(ready[0]);
      if (withTool) {
        dup2(ready[1], 1);
        // --close: only flock itself holds the lock, so that reaping it
        // (below) is the moment the lock goes, not some later moment when
        // its command has died too.
        execlp("flock", "flock", "--shared", "--close", path.c_str(), "-c", "echo r; exec sleep 600",
               static_cast<char*>(nullptr));
        _exit(127);
      }
      port::SharedPresenceLock lock;
      if (!lock.Hold(path)) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    // Blocks until the child holds the lock, or fails when it died first.
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'r';
    close(ready[0]);
  }
  ~LockHolder() { Kill(); }
  bool held() const { return held_; }
  // Ends the holder as a crash would: the kernel drops its lock.
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class MonitorProbe : public ::testing::Test {
 protected:
  MonitorProbe() : runtime_("XDG_RUNTIME_DIR", runDir_.path()) {}
  ~MonitorProbe() override { SyncUtil::SetMonitorOwner(static_cast<uint32>(geteuid())); }
  std::string LockPath() const { return S(SyncUtil::MonitorLockPath(static_cast<uint32>(geteuid()))); }

  testenv::TempDir runDir_;
  testenv::ScopedEnv runtime_;
};

TEST_F(MonitorProbe, TheLockLivesInTheOwnersRuntimeFolder) {
  EXPECT_EQ(LockPath(), runDir_.path() + "/orvane/monitor.lock");
  const uint32 other = geteuid() == 4242 ? 4243 : 4242;
  EXPECT_EQ(S(SyncUtil::MonitorLockPath(other)), "/run/user/" + std::to_string(other) + "/orvane/monitor.lock");
}

// No monitor: local deletions happen directly. Asking creates nothing in
// the owner's folder.
TEST_F(MonitorProbe, AbsentWithoutAHolder) {
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(true));
  struct stat st;
  EXPECT_NE(lstat(LockPath().c_str(), &st), 0) << "the probe created the lock file";

  // A file left behind by a monitor that has ended is no sign of one.
  ASSERT_TRUE(port::EnsureDirectory(runDir_.path() + "/orvane", 0700));
  testenv::WriteWholeFile(LockPath(), "");
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(true));
}

TEST_F(MonitorProbe, PresentWhileAnotherProcessHoldsTheLockShared) {
  for (bool withTool : {false, true}) {
    SCOPED_TRACE(withTool ? "flock(1) holds it" : "our holder holds it");
    if (withTool && !testenv::HaveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
    LockHolder holder(LockPath(), withTool);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(false));
    EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(true));
    // Asking never takes the lock away: a second look sees it still.
    EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(false));

    // Any number of monitors may hold it at once.
    port::SharedPresenceLock second;
    EXPECT_TRUE(second.Hold(LockPath()));
    second.Release();

    holder.Kill();
    EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  }
}

// The engine asks about the owner's monitor, not about its own account's.
TEST_F(MonitorProbe, TheGlobalQuestionAsksAboutTheOwner) {
  LockHolder holder(LockPath(), false);
  ASSERT_TRUE(holder.held());
  const uint32 other = geteuid() == 4242 ? 4243 : 4242;
  SyncUtil::SetMonitorOwner(other);
  EXPECT_EQ(SyncUtil::GetMonitorOwner(), other);
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(true));
  SyncUtil::SetMonitorOwner(static_cast<uint32>(geteuid()));
  EXPECT_TRUE(SyncUtil::IsMonitorMutexPresent(false));
}

// The folder is the owner's: a link planted at the lock's name is neither
// followed by the probe nor by a holder.
TEST_F(MonitorProbe, ALinkAtTheLocksNameIsNotFollowed) {
  testenv::TempDir elsewhere;
  const std::string target = elsewhere.file("held.lock");
  LockHolder holder(target, false);
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(port::EnsureDirectory(runDir_.path() + "/orvane", 0700));
  ASSERT_EQ(symlink(target.c_str(), LockPath().c_str()), 0);
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  port::SharedPresenceLock lock;
  EXPECT_FALSE(lock.Hold(LockPath()));

  // Nor is a FIFO waited on.
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(mkfifo(LockPath().c_str(), 0600), 0);
  EXPECT_FALSE(SyncUtil::IsMonitorMutexPresent(false));
  EXPECT_FALSE(lock.Hold(LockPath()));
}

}  // namespace
