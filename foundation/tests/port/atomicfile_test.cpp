// Whole-or-nothing file writes: replacing and creating, exact modes, links at
// the target's place, and failures that must leave the old file and no
// temporary file behind.
#include "foundation/port/AtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "foundation/tests/support/TestEnv.h"

namespace {

// Uses lstat, so a link left at the path would report its own mode and not its target's. A path
// that cannot be examined gives 0, which matches no mode these tests expect.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks at the direct entries of the folder only, and relies on the writer putting ".tmp-"
// somewhere in its temporary names.
bool HasTemporaryFiles(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// Passes the length explicitly, so data with NUL bytes reaches the writer whole.
bool Write(const std::string& path, const std::string& data, unsigned mode) {
  return port::WriteFileAtomically(path.c_str(), data.data(), data.size(), mode);
}

bool Create(const std::string& path, const std::string& data, unsigned mode) {
  return port::CreateFileAtomically(path.c_str(), data.data(), data.size(), mode);
}

TEST(AtomicFile, ReplacesWithExactModeWhateverTheUmask) {
  struct Case {
    const char* label;
    const char* existing;  // null: no old file
    unsigned mode;
    std::string data;
  };
  // The last case gives its length of 4 because the text starts with a NUL; without the length the
  // string would be empty.
  const Case kCases[] = {
      {"new file", nullptr, 0600, "first"},
      {"over a wider file", "old content that is longer", 0600, "new"},
      {"wider mode kept as asked", "old", 0644, "new"},
      {"empty data", "old", 0600, ""},
      {"bytes of every value", nullptr, 0600, std::string("\0\r\n\xff", 4)},
  };
  // Under this mask a file created with 0644 comes out as 0600, so the 0644 case passes only if
  // the mode is set regardless of the umask. The mask belongs to the whole process, hence the
  // restore after the loop.
  const mode_t oldMask = umask(077);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testenv::TempDir dir;
    const std::string path = dir.file("file");
    if (c.existing != nullptr) {
      testenv::WriteWholeFile(path, c.existing);
      // 0666 differs from every mode asked for, so a mode carried over from the old file would
      // show.
      chmod(path.c_str(), 0666);
    }
    ASSERT_TRUE(Write(path, c.data, c.mode)) << strerror(errno);
    EXPECT_EQ(testenv::ReadWholeFile(path), c.data);
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_FALSE(HasTemporaryFiles(dir.path()));
  }
  umask(oldMask);
}

TEST(AtomicFile, ALinkAtThePlaceIsReplacedNotFollowed) {
  testenv::TempDir dir;
  const std::string victim = dir.file("victim");
  testenv::WriteWholeFile(victim, "keep me");
  const std::string path = dir.file("settings");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(Write(path, "new", 0600));
  EXPECT_EQ(testenv::ReadWholeFile(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testenv::ReadWholeFile(path), "new");
}

TEST(AtomicFile, CreateNeverReplaces) {
  testenv::TempDir dir;
  const std::string path = dir.file("copy");
  ASSERT_TRUE(Create(path, "one", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  errno = 0;
  EXPECT_FALSE(Create(path, "two", 0600));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testenv::ReadWholeFile(path), "one");
  // A dangling link also holds the name.
  const std::string link = dir.file("link");
  // exists() follows links and reports false for this one, yet the name is taken; creating through
  // the link would make "nowhere" appear.
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(Create(link, "x", 0600));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
  testenv::TempDir dir;
  const std::string path = dir.file("settings");
  testenv::WriteWholeFile(path, "old settings");

  struct Case {
    const char* label;
    std::string path;
    int error;
  };
  // An error of 0 means the exact errno is not pinned, only that the call fails and sets one.
  const Case kCases[] = {
      {"missing folder", dir.file("missing/settings"), ENOENT},
      {"target is a folder", dir.path(), 0},  // rename onto a folder fails
      {"empty path", "", EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_FALSE(Write(c.path, "new", 0600));
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_NE(error, 0);
  }
  EXPECT_FALSE(port::WriteFileAtomically(nullptr, "x", 1, 0600));
  EXPECT_EQ(errno, EINVAL);

  // Too large for the process's file size limit: the write itself fails.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so it can be raised again without privilege. The 10000 bytes
  // written below exceed 4096.
  limited.rlim_cur = 4096;
  // The default action of SIGXFSZ ends the process; ignored, the write returns EFBIG instead.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  errno = 0;
  bool written = Write(path, std::string(10000, 'n'), 0600);
  int error = errno;
  // Limit and handler are restored before the checks, so a failed expectation cannot leave them in
  // force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG);

  EXPECT_EQ(testenv::ReadWholeFile(path), "old settings");
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

}  // namespace
