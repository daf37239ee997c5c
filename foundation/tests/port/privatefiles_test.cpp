// The service's own files: streams whose new files are private whatever the
// umask, and the walk that takes group and other rights from what older runs
// left, without following links or touching what is not the account's.
#include "foundation/port/PrivateFiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/tests/support/TestEnv.h"

namespace {

// Uses lstat, so a link reports its own mode and not that of what it points at. A path that cannot
// be read gives 0, which is what the missing-file row of the table below expects. The mask drops
// the file type and keeps the permission, set-id and sticky bits.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The chmod comes after the write so that the file gets exactly this mode, whatever the umask. A
// failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
// well.
void MakeFile(const std::string& path, unsigned mode) {
  testenv::WriteWholeFile(path, "plain contents");
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// mkdir cuts its mode by the umask, so the wanted mode is set by a separate chmod. Only one level
// is made: the parent must exist already.
void MakeFolder(const std::string& path, unsigned mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Sets a permissive umask for the scope: the modes under test must not come
// from the umask of whoever runs the tests.
class PermissiveUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so no other thread should be creating files during the scope.
  PermissiveUmask() : old_(umask(0)) {}
  ~PermissiveUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateStream, NewFilesArePrivateAndOlderOnesTightenedWhenWritten) {
  struct Case {
    const char* label;
    int existingMode;  // -1: no file yet
    const char* mode;
    bool opens;
    unsigned modeAfter;
    const char* contentAfter;
  };
  // Opening for writing is what tightens an older file, and the contents follow the usual fopen
  // rules: "r+b" puts "new" over the first three characters of "plain contents", which leaves
  // "newin contents".
  const Case kCases[] = {
      {"new file written", -1, "wb", true, 0600, "new"},
      {"new file appended", -1, "a", true, 0600, "new"},
      {"new file exclusively", -1, "wx", true, 0600, "new"},
      {"new file for update", -1, "w+b", true, 0600, "new"},
      {"older log appended", 0644, "a", true, 0600, "plain contentsnew"},
      {"older copy rewritten", 0666, "wb", true, 0600, "new"},
      {"older file updated in place", 0664, "r+b", true, 0600, "newin contents"},
      {"read only: the file is left as it is", 0644, "rb", true, 0644, "plain contents"},
      {"exclusive creation over a file", 0644, "wx", false, 0644, "plain contents"},
      {"missing file for reading", -1, "rb", false, 0, ""},
  };
  // With a umask of 0 a plain fopen would create files as 0666, so a result of 0600 can only come
  // from the function under test.
  PermissiveUmask permissive;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each row keeps a file left by one case from meeting the "wx" or
    // missing-file case of another.
    testenv::TempDir dir;
    const std::string path = dir.file("file");
    if (c.existingMode >= 0) {
      ASSERT_NO_FATAL_FAILURE(MakeFile(path, static_cast<unsigned>(c.existingMode)));
    }
    FILE* stream = port::OpenPrivateStream(path.c_str(), c.mode);
    ASSERT_EQ(stream != nullptr, c.opens) << strerror(errno);
    if (stream != nullptr) {
      // Only the second character is checked for the plus sign, so a new row must spell an update
      // mode as "r+b"; "rb+" would be taken as read only and nothing would be written.
      if (c.mode[0] != 'r' || c.mode[1] == '+') {
        ASSERT_GE(std::fputs("new", stream), 0);
      }
      ASSERT_EQ(std::fclose(stream), 0);
    }
    EXPECT_EQ(ModeOf(path), c.modeAfter);
    // The missing-file row leaves nothing to read; its check is the mode of 0 above.
    if (c.existingMode >= 0 || c.opens) {
      EXPECT_EQ(testenv::ReadWholeFile(path), c.contentAfter);
    }
  }
}

// A link at the path is followed as fopen follows it; what it reaches is
// written but keeps its mode unless it is a regular file of ours: a device
// made private would stop every other program.
TEST(PrivateStream, WhatALinkReachesKeepsItsModeUnlessItIsOurRegularFile) {
  PermissiveUmask permissive;
  testenv::TempDir dir;
  struct stat before {};
  // The device's mode is recorded instead of assumed, as it may differ between machines. The
  // comparison has most force as root, because other accounts may not change the device's mode
  // anyway.
  ASSERT_EQ(stat("/dev/null", &before), 0);
  const std::string toDevice = dir.file("device-copy");
  ASSERT_EQ(symlink("/dev/null", toDevice.c_str()), 0);
  FILE* stream = port::OpenPrivateStream(toDevice.c_str(), "wb");
  ASSERT_NE(stream, nullptr) << strerror(errno);
  std::fputs("gone", stream);
  std::fclose(stream);
  struct stat after {};
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);

  const std::string target = dir.file("older-copy");
  ASSERT_NO_FATAL_FAILURE(MakeFile(target, 0644));
  const std::string toFile = dir.file("copy");
  ASSERT_EQ(symlink(target.c_str(), toFile.c_str()), 0);
  // Nothing is written through this stream: opening it for appending must be enough to tighten the
  // target. The mode is then read from the target's own path, since ModeOf does not follow the
  // link.
  stream = port::OpenPrivateStream(toFile.c_str(), "a");
  ASSERT_NE(stream, nullptr) << strerror(errno);
  std::fclose(stream);
  EXPECT_EQ(ModeOf(target), 0600u);
}

class TightenTreeTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return root_.path() + "/" + name; }

  testenv::TempDir root_;
  testenv::TempDir outside_;
};

TEST_F(TightenTreeTest, OlderEntriesLoseGroupAndOtherRightsDownTheWholeTree) {
  struct Entry {
    const char* name;
    bool folder;
    unsigned before;
    unsigned after;
  };
  // Parents stand before their children because the loop makes the entries in this order. Rights
  // are removed, not set to a fixed value: 0755 becomes 0700 and 0444 becomes 0400. The registry
  // rows stay as they are because that folder is passed as an exception, which covers its contents
  // too.
  const Entry kEntries[] = {
      {"cf-1.tmp", false, 0644, 0600},
      {"cache.db", false, 0666, 0600},
      {"cache.db-journal", false, 0604, 0600},
      {"already-private", false, 0600, 0600},
      {"tool", false, 0755, 0700},
      {"readonly", false, 0444, 0400},
      {"FailedUploads", true, 0755, 0700},
      {"FailedUploads/FAILED1-letter.txt", false, 0644, 0600},
      {"bucket", true, 0775, 0700},
      {"bucket/disk", true, 0755, 0700},
      {"bucket/disk/vault-backup.db", false, 0644, 0600},
      {"bucket/disk/ovfs", true, 0777, 0700},
      {"bucket/disk/ovfs/copy", false, 0660, 0600},
      {"registry", true, 0755, 0755},
      {"registry/machine.reg", false, 0644, 0644},
  };
  for (const Entry& e : kEntries) {
    if (e.folder) {
      ASSERT_NO_FATAL_FAILURE(MakeFolder(At(e.name), e.before));
    } else {
      ASSERT_NO_FATAL_FAILURE(MakeFile(At(e.name), e.before));
    }
  }
  // Links are neither followed nor changed: what they point at is not ours
  // to tighten.
  const std::string outsideFile = outside_.file("shared.txt");
  ASSERT_NO_FATAL_FAILURE(MakeFile(outsideFile, 0644));
  ASSERT_EQ(chmod(outside_.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink(outsideFile.c_str(), At("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), At("bucket/link-to-folder").c_str()), 0);
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);

  int changed = -1;
  // The root is given with a trailing slash here and without one in the second call; both must
  // work. 011 is octal, the execute bits of group and other, so the root goes from 0755 to 0700
  // plus 011, which is 0711.
  ASSERT_TRUE(port::TightenPrivateTree(root_.path() + "/", {At("registry")}, 011, &changed)) << strerror(errno);
  EXPECT_GT(changed, 0);
  EXPECT_EQ(ModeOf(root_.path()), 0711u) << "the root keeps only the bits asked for";
  for (const Entry& e : kEntries) EXPECT_EQ(ModeOf(At(e.name)), e.after) << e.name;
  EXPECT_EQ(ModeOf(outsideFile), 0644u);
  EXPECT_EQ(ModeOf(outside_.path()), 0755u);
  EXPECT_EQ(testenv::ReadWholeFile(At("bucket/disk/ovfs/copy")), "plain contents");

  // A second start finds nothing left to change.
  ASSERT_TRUE(port::TightenPrivateTree(root_.path(), {At("registry")}, 011, &changed));
  // The first call left a count above zero here, so this also shows that the count starts afresh
  // on each call.
  EXPECT_EQ(changed, 0);
}

TEST_F(TightenTreeTest, RootThatIsALinkOrMissingIsRefused) {
  const std::string link = At("cache");
  ASSERT_EQ(chmod(outside_.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(port::TightenPrivateTree(link));
  // Linux can refuse a link where a real folder is demanded with either error, so both are
  // accepted.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
  EXPECT_EQ(ModeOf(outside_.path()), 0755u);
  errno = 0;
  EXPECT_FALSE(port::TightenPrivateTree(At("missing")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TightenTreeTest, EntriesOfAnotherAccountAreNeitherChangedNorEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" to own the entries";
  ASSERT_NO_FATAL_FAILURE(MakeFile(At("theirs.txt"), 0644));
  ASSERT_NO_FATAL_FAILURE(MakeFolder(At("their-folder"), 0755));
  // This file stays with the running account, so its unchanged 0644 shows that the walk did not
  // enter the other account's folder, and not merely that it skipped foreign files.
  ASSERT_NO_FATAL_FAILURE(MakeFile(At("their-folder/ours.txt"), 0644));
  ASSERT_EQ(chown(At("theirs.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(At("their-folder").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_TRUE(port::TightenPrivateTree(root_.path()));
  EXPECT_EQ(ModeOf(At("theirs.txt")), 0644u);
  EXPECT_EQ(ModeOf(At("their-folder")), 0755u);
  EXPECT_EQ(ModeOf(At("their-folder/ours.txt")), 0644u);
}

}  // namespace
