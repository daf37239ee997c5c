/*
 * Tests the platform layer as it behaves on Linux: separators, byte order, text search, owner ids,
 * file size and times, lock and case-sensitivity answers, and the OpenSSL lock set-up. Tests that
 * touch the disk work in a temporary folder and compare the answer with what system calls or a
 * folder listing show. Some case tests also watch the folder through inotify, because the probe
 * files are gone when the call returns and a listing alone could not tell which names were tried.
 * Tests that need another user or a mounted volume skip themselves without root.
 */
#include "foundation/files/TamberPortable.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

using testenv::AsNobody;

// Names come in the order the directory iterator yields, which is unspecified, so the tests here
// look at emptiness or size. Hidden names are included, "." and ".." are not.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Names created in a folder while it is watched.
class CreateWatch {
 public:
  // Watching starts here, so the object must be built before the call under test; entries a test
  // plants earlier raise no event. IN_NONBLOCK lets Names() stop at an empty queue instead of
  // waiting for more.
  explicit CreateWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreateWatch() { close(fd_); }
  // Drains the queue until read returns -1 because nothing is pending. Names come out in the order
  // of creation, and a second call gives just those created since the first.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // An event about the watched folder itself carries no name and has len 0.
        if (event->len) names.emplace_back(event->name);
        // Events vary in size: len counts the name with its null padding, so the next header
        // begins right behind it. Stepping by the struct alone would land inside the name.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// ---- Platform and paths -----------------------------------------------------

TEST(Portable, PlatformAndSeparators) {
  EXPECT_EQ(2, GetPlatformId());
  EXPECT_EQ(0, GetMacVersion());
  struct Case {
    int platform;
    char separator;
  };
  // Among these values just 1 and 2 give '/'. Unknown ones such as 3 and -1 fall back to the
  // backslash, not to the separator of the running system.
  const Case kCases[] = {{0, '\\'}, {1, '/'}, {2, '/'}, {3, '\\'}, {-1, '\\'}};
  for (const Case& c : kCases) EXPECT_EQ(c.separator, PathSeparatorForPlatform(c.platform)) << c.platform;
  EXPECT_EQ('/', PathSeparatorForPlatform(GetPlatformId()));
  EXPECT_EQ('/', PathSeparatorFor(true));
  EXPECT_EQ('\\', PathSeparatorFor(false));
  EXPECT_EQ(1, BoolToInt(true));
  EXPECT_EQ(0, BoolToInt(false));
}

TEST(Portable, IsSlashStylePath) {
  struct Case {
    const char* path;
    bool slash;
  };
  // The expected values follow the first '/', '\' or ':' in the text: "a/b\c" meets '/' first and
  // is slash style, "c:/x" meets ':' first and is not. Text with none of them, empty text and null
  // count as slash style.
  const Case kCases[] = {
      {"c:\\x", false},   {"a\\b", false},       {"/x", true},     {"name", true},
      {"", true},         {nullptr, true},       {"c:/x", false},  {"a/b\\c", true},
      {"//server", true}, {"\\\\server", false}, {"x/y:z", true},  {"/home/u/a\\b", true},
      {"c:", false},      {"\\a", false},      {"a\\", false},
      {"/\\", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.slash, IsSlashStylePath(c.path)) << (c.path ? c.path : "(null)");
}

// ---- Numbers and text -----------------------------------------------------------

TEST(Portable, NetworkToHost64) {
  // The bytes are laid out in network order and copied in, so the expected number is the same on
  // any host: the first byte is the most significant.
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64 value;
  std::memcpy(&value, bytes, 8);
  EXPECT_EQ(0x0102030405060708ull, NetworkToHost64(value));
  EXPECT_EQ(0ull, NetworkToHost64(0));
  // Different outer bytes show that the halves change places too. Swapping only within each 32-bit
  // half would give 0x00000001FF000000 on a little-endian host.
  const unsigned char high[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0x01};
  std::memcpy(&value, high, 8);
  EXPECT_EQ(0xFF00000000000001ull, NetworkToHost64(value));
}

TEST(Portable, FindNoCase) {
  struct Case {
    const char* text;
    const char* pattern;
    int at;  // -1 for null
  };
  // An empty pattern is found at 0 in "ab" but not in empty text, where strstr would return the
  // text. "aaab" with "AAB" needs a restart: the try at 0 fails on its third letter, the one at 1
  // succeeds.
  const Case kCases[] = {
      {"Hello", "LL", 2}, {"", "", -1},      {"ab", "", 0},          {"a", "ab", -1},
      {"xABcab", "cAB", 3}, {"abc", "ABC", 0}, {"abc", "abd", -1},    {"aaab", "AAB", 1},
      {"x", "x", 0},      {"Path/To", "/to", 4},
  };
  for (const Case& c : kCases) {
    const char* found = FindNoCase(c.text, c.pattern);
    EXPECT_EQ(c.at, found ? static_cast<int>(found - c.text) : -1) << c.text << " / " << c.pattern;
  }
  EXPECT_EQ(nullptr, FindNoCase(nullptr, "a"));
}

TEST(Portable, HostName) {
  char expected[256] = {};
  // The last byte is held back from gethostname and stays zero, so even a cut-off name ends
  // properly.
  ASSERT_EQ(0, gethostname(expected, sizeof expected - 1));
  EXPECT_STREQ(expected, GetHostName());
}

// ---- Platform hooks -----------------------------------------------------------

TEST(Portable, PlatformHooks) {
  int uid = 0;
  int gid = 0;
  GetProcessUserIds(uid, gid);
  // The effective ids are expected, not the real ones. New files belong to the effective user as
  // well, so the same uid is expected for "f" below.
  EXPECT_EQ(static_cast<int>(geteuid()), uid);
  EXPECT_EQ(static_cast<int>(getegid()), gid);

  testenv::TempDir t;
  testenv::WriteWholeFile(t.file("f"), "x");
  GetPathOwnerIds(t.file("f").c_str(), uid, gid);
  EXPECT_EQ(static_cast<int>(geteuid()), uid);
  // Giving a file away takes root. The new owner 65534 differs from root's 0, so ids left over
  // from the previous call cannot pass.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(t.file("f").c_str(), 65534, 65534));
    GetPathOwnerIds(t.file("f").c_str(), uid, gid);
    EXPECT_EQ(65534, uid);
    EXPECT_EQ(65534, gid);
  }
  // Failure overwrites both outputs with -1; they do not keep the previous file's owner.
  GetPathOwnerIds(t.file("missing").c_str(), uid, gid);
  EXPECT_EQ(-1, uid);
  EXPECT_EQ(-1, gid);

  // Pointer and length start out non-null and non-zero, so the checks prove that the hook clears
  // both. The address of uid merely serves as some valid pointer.
  char* data = reinterpret_cast<char*>(&uid);
  int length = 7;
  GetPlatformExtraData(t.file("f").c_str(), data, length);
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, length);
  EXPECT_TRUE(MarkSyncFolder(t.path().c_str(), true));
  EXPECT_TRUE(MarkSyncFolder(t.path().c_str(), false));
  PlatformErrorSink("text");
}

// ---- Files -----------------------------------------------------------------

TEST(Portable, FileSizeAndTimes) {
  testenv::TempDir t;
  testenv::WriteWholeFile(t.file("ten"), "0123456789");
  testenv::WriteWholeFile(t.file("empty"), "");
  EXPECT_EQ(10, GetFileSizeUTF8(t.file("ten").c_str()));
  EXPECT_EQ(0, GetFileSizeUTF8(t.file("empty").c_str()));
  // A size of 0 is a real answer for an empty file, so failure needs the separate value -1.
  EXPECT_EQ(-1, GetFileSizeUTF8(t.file("missing").c_str()));
  EXPECT_EQ(-1, GetFileSizeUTF8(nullptr));

  ASSERT_TRUE(SetFileModTimeUTF8(t.file("ten").c_str(), 1000000000));
  struct stat st;
  ASSERT_EQ(0, stat(t.file("ten").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);
  // One call sets the access time together with the modification time.
  EXPECT_EQ(1000000000, st.st_atime);
  EXPECT_FALSE(SetFileModTimeUTF8(t.file("missing").c_str(), 1000000000));
  EXPECT_FALSE(fs::exists(t.file("missing")));
}

// The answer comes from trying to open the file, so "locked" covers a file that exists but cannot
// be opened for writing. A missing file counts as not locked.
TEST(Portable, IsFileLocked) {
  testenv::TempDir t;
  testenv::WriteWholeFile(t.file("f"), "data");
  EXPECT_FALSE(IsFileLocked(t.file("f").c_str()));
  EXPECT_EQ("data", testenv::ReadWholeFile(t.file("f")));  // opened, not changed
  EXPECT_FALSE(IsFileLocked(t.file("missing").c_str()));
  EXPECT_FALSE(fs::exists(t.file("missing")));  // testing never creates it
  EXPECT_TRUE(IsFileLocked(t.path().c_str()));  // a folder cannot be opened for appending
}

TEST(Portable, IsFileLockedWithoutWriteAccess) {
  // Root passes over permission bits, so the check must run as another user, and switching to one
  // takes root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testenv::TempDir t;
  // The other user must be able to enter the folder. Otherwise the file could not be reached and
  // the answer would say nothing about its own mode.
  chmod(t.path().c_str(), 0755);
  const std::string file = t.file("readonly");
  testenv::WriteWholeFile(file, "data");
  chmod(file.c_str(), 0644);
  EXPECT_EQ(0, AsNobody([&] { return IsFileLocked(file.c_str()) ? 0 : 1; }));
}

// ---- Case sensitivity -------------------------------------------------------------

TEST(Portable, CaseSensitiveFolderLeavesNoProbe) {
  testenv::TempDir t;
  CreateWatch watch(t.path());
  EXPECT_TRUE(IsCaseSensitiveFileSystem(t.path().c_str()));
  EXPECT_TRUE(Listing(t.path()).empty());
  // Two create events, in this order, show that the second spelling became a file of its own.
  EXPECT_EQ((std::vector<std::string>{".0.aBa.$$$cs-test$$$", ".0.AbA.$$$cs-test$$$"}), watch.Names());
}

TEST(Portable, CaseProbeSkipsNamesInUse) {
  testenv::TempDir t;
  testenv::WriteWholeFile(t.file(".0.aBa.$$$cs-test$$$"), "mine");
  fs::create_directory(t.file(".1.AbA.$$$cs-test$$$"));
  CreateWatch watch(t.path());
  EXPECT_TRUE(IsCaseSensitiveFileSystem(t.path().c_str()));
  // Number 0 is taken by a file under the first spelling, number 1 by a folder under the second.
  // No event for ".1.aBa" appears although that name was free, so a pair is used only when both
  // names are.
  EXPECT_EQ((std::vector<std::string>{".2.aBa.$$$cs-test$$$", ".2.AbA.$$$cs-test$$$"}), watch.Names());
  EXPECT_EQ("mine", testenv::ReadWholeFile(t.file(".0.aBa.$$$cs-test$$$")));
  EXPECT_TRUE(fs::is_directory(t.file(".1.AbA.$$$cs-test$$$")));
  EXPECT_EQ(2u, Listing(t.path()).size());
}

TEST(Portable, CaseAnswersAreCachedByPathText) {
  testenv::TempDir t;
  const std::string dir = t.file("cached");
  fs::create_directory(dir);
  ASSERT_TRUE(IsCaseSensitiveFileSystem(dir.c_str()));
  {
    CreateWatch watch(dir);
    EXPECT_TRUE(IsCaseSensitiveFileSystem(dir.c_str()));
    EXPECT_TRUE(watch.Names().empty()) << "second call touched the disk";
  }
  // With the folder gone a new test could only say false, as for "never-there" below, so true must
  // come from the cache. A cached answer outlives its folder.
  fs::remove(dir);
  EXPECT_TRUE(IsCaseSensitiveFileSystem(dir.c_str()));  // never tested again
  // Another text for the same folder is a folder of its own: it is tested,
  // and finds nothing to write into.
  EXPECT_FALSE(IsCaseSensitiveFileSystem((dir + "/").c_str()));
  EXPECT_FALSE(IsCaseSensitiveFileSystem(t.file("never-there").c_str()));
}

TEST(Portable, CaseTestOfOneFolderFromManyThreads) {
  testenv::TempDir t;
  std::atomic<int> sensitive{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Different texts for one folder, so that every thread really probes.
  for (int i = 0; i < 8; ++i) {
    // Thread 0 gets one trailing slash and thread 7 gets eight.
    std::string text = t.path() + std::string(static_cast<size_t>(i) + 1, '/');
    // The text is captured by value because it dies with each loop pass; the captured references
    // stay valid until the joins below.
    threads.emplace_back([&, text] {
      while (!go.load()) {
      }
      if (IsCaseSensitiveFileSystem(text.c_str())) sensitive.fetch_add(1);
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(8, sensitive.load());
  EXPECT_TRUE(Listing(t.path()).empty());
}

TEST(Portable, CaseTestOfUnwritableFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testenv::TempDir t;
  chmod(t.path().c_str(), 0555);
  const std::string dir = t.path();
  // A folder that cannot be probed is answered with false, the same as one that folds case.
  EXPECT_EQ(0, AsNobody([&] { return IsCaseSensitiveFileSystem(dir.c_str()) ? 1 : 0; }));
  EXPECT_TRUE(Listing(dir).empty());
  chmod(t.path().c_str(), 0700);
}

// A FAT volume (mounted through FUSE, as a USB stick would be) folds case:
// the answer is false and no probe is left behind.
TEST(Portable, CaseInsensitiveFatVolume) {
  if (geteuid() != 0 || !testenv::HaveTool("mkfs.fat") || !testenv::HaveTool("fusefat") ||
      access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root, /dev/fuse, mkfs.fat and fusefat";
  testenv::TempDir t;
  const std::string image = t.file("fat.img");
  const std::string mount = t.file("mnt");
  fs::create_directory(mount);
  ASSERT_EQ(0, testenv::RunCommand("truncate -s 4M " + testenv::ShellQuote(image) + " && mkfs.fat " +
                                   testenv::ShellQuote(image) + " >/dev/null 2>&1")
                   .exitCode);
  ASSERT_EQ(0, testenv::RunCommand("fusefat -o rw+ " + testenv::ShellQuote(image) + " " +
                                   testenv::ShellQuote(mount) + " >/dev/null 2>&1")
                   .exitCode);
  // The probe names must really be one file here, or the test proves nothing.
  testenv::WriteWholeFile(mount + "/Probe.txt", "x");
  const bool folds = fs::exists(mount + "/pROBE.TXT");
  fs::remove(mount + "/Probe.txt");

  // Answer and listing are taken while the volume is mounted, and the checks wait until after the
  // unmount: a failing ASSERT leaves the test at once and would leave the mount behind.
  const bool answer = IsCaseSensitiveFileSystem(mount.c_str());
  const std::vector<std::string> left = Listing(mount);
  testenv::RunCommand("fusermount -u " + testenv::ShellQuote(mount) + " >/dev/null 2>&1");
  ASSERT_TRUE(folds) << "the FAT mount does not fold case";
  EXPECT_FALSE(answer);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

// ---- OpenSSL locks ----------------------------------------------------------------

TEST(Portable, OpenSSLLocksAreHarmless) {
  ASSERT_TRUE(InitOpenSSLThreadLocks());
  OpenSSLLockingCallback(1, 0, __FILE__, __LINE__);
  OpenSSLLockingCallback(2, 0, __FILE__, __LINE__);
  // OpenSSL keeps working from many threads with the set-up in place.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&ok] {
      unsigned char digest[32];
      unsigned int length = 0;
      bool good = true;
      // One bad digest keeps good at false for the rest of the loop, so the thread is not counted.
      // 0xba and 0xad are the first and last bytes of the SHA-256 of "abc".
      for (int j = 0; j < 200; ++j)
        good = good && EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32 &&
               digest[0] == 0xba && digest[31] == 0xad;
      if (good) ok.fetch_add(1);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(4, ok.load());
  EXPECT_TRUE(CleanupOpenSSLThreadLocks());
}

}  // namespace
