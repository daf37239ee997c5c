/*
 * Exercises the path, file, stream and trash functions declared in TamberPort.h against real
 * temporary directories, and compares many results with what outside tools such as stat, cmp, df
 * and Python report, so that a mistake in the port cannot confirm itself. The conversion tests
 * come first and touch no files; the later ones use two fixtures that give each test its own
 * TempDir. PortTrash tests also share the Trash folder under XDG_DATA_HOME, which the fixture
 * deletes before and after each test. Where a test expects an errno value, it reads it right after
 * the failing call, before another call can change it. Tests that need root, a mount or an extra
 * tool skip themselves when it is not there.
 */
#include "foundation/port/TamberPort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/port/Trash.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ReadWholeFile;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

// Strips line ends and spaces from the end only, because command output closes with a newline that
// would spoil exact comparisons. Leading blanks stay, and empty text comes back empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// What coreutils' stat says about a path (format as for stat -c).
std::string StatTool(const std::string& format, const std::string& path) {
  return Trimmed(RunCommand("stat -c " + ShellQuote(format) + " " + ShellQuote(path)).output);
}

// Narrows UTF-16 so it can be compared with plain literals: units from 0x80 up turn into '?', and
// reading stops at the first zero unit, so the text must be terminated.
std::string U16(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// A path naming dir/file with "/." inserted until it is exactly length bytes
// long (dir must make the padding come out even: one byte is added by "x").
std::string PaddedPath(const std::string& dir, const std::string& file, size_t length) {
  // Each "/." adds two bytes without changing which file is named. With a 20-byte dir, file "x"
  // and length 1019, the loop stops at 1016 bytes; "/x" would give 1018, so the extra slash
  // supplies the last byte. A dir that is already too long is returned unshortened, which is why
  // callers assert the size.
  std::string path = dir;
  while (path.size() + 2 + 1 + file.size() <= length) path += "/.";
  if (path.size() + 1 + file.size() < length) path += "/";  // "//" is one more byte
  return path + "/" + file;
}

// ---- Conversion and attribute form ---------------------------------------------

TEST(PortPathConversion, LongPathPrefix) {
  struct Case {
    std::string path;
    std::string expectedStart;
  };
  const std::string dir259(258, 'd');
  // The prefix starts at 260 units, one more than the first row has. The other rows are also 260
  // long, so length alone does not explain their results: a leading '.' gets no prefix, an
  // existing prefix is not doubled, and a server path has its two leading backslashes replaced by
  // the UNC form (9 + 251 characters).
  const Case kCases[] = {
      {"/" + std::string(258, 'a'), "/aaa"},              // 259 bytes: no prefix
      {"/" + std::string(259, 'a'), "\\\\?\\/aaa"},       // 260 bytes
      {"." + std::string(259, 'a'), ".aaa"},              // starts with '.'
      {"\\\\?\\" + std::string(256, 'a'), "\\\\?\\aaa"},  // already prefixed
      {"\\\\server\\" + std::string(251, 's'), "\\\\?\\UNC\\server\\sss"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, 12));
    char16_t buffer[kPathUnitsLong];
    ASSERT_TRUE(UTF8ToUTF16Path(c.path.c_str(), buffer, kPathUnitsLong));
    // Comparing just the leading part is enough: "/aaa" fails if a prefix was added, and "\\?\aaa"
    // fails if it was added twice.
    EXPECT_EQ(c.expectedStart, U16(buffer).substr(0, c.expectedStart.size()));
  }
  char16_t small[8];
  // The capacity counts the terminator: "/a/b/c" needs 6 + 1 units and fits in 8, while the 12
  // characters here do not. Overflow and a null path are reported as false, not as a shortened
  // result.
  EXPECT_FALSE(UTF8ToUTF16Path("/a/b/c/d/e/f", small, 8));
  EXPECT_TRUE(UTF8ToUTF16Path("/a/b/c", small, 8));
  EXPECT_FALSE(UTF8ToUTF16Path(nullptr, small, 8));
  // Every byte that is not UTF-8 becomes one replacement unit.
  EXPECT_TRUE(UTF8ToUTF16Path("/\xFF", small, 8));
  EXPECT_EQ(0xFFFD, small[1]);
}

TEST(PortPathConversion, AttributeNormalisation) {
  struct Case {
    int attributes;
    bool isDirectory;
    int expected;
  };
  // Bits outside 0xB7 are dropped, as the 0xFFFF row shows. If nothing is left, as with 0x800 or
  // 0, a file gets 0x80. Directories gain 0x10, so 0x1 becomes 0x11. The value -1 counts as no
  // attributes at all, not as all bits set.
  const Case kCases[] = {
      {-1, false, 0x80}, {-1, true, 0x10},  {0x20, false, 0x20}, {0x2020, false, 0x20},
      {0x800, false, 0x80}, {0x1, true, 0x11}, {0, false, 0x80},   {0x400, true, 0x10},
      {0xFFFF, false, 0xB7},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, NormalizeFileAttributes(c.attributes, c.isDirectory))
        << std::hex << c.attributes << " dir " << c.isDirectory;
  }
}

TEST(PortPathConversion, TimesAndNames) {
  // File times count 10,000,000 ticks per second from 1601, so the Unix epoch is this large offset
  // and not zero.
  EXPECT_EQ(116444736000000000LL, UnixTimeToFileTime(0));
  EXPECT_EQ(116444736000000000LL + 12345LL * 10000000LL, UnixTimeToFileTime(12345));
  // One tick short of the next second must still give 12345: the way back to seconds drops the
  // fraction and does not round it.
  EXPECT_EQ(12345, FileTimeToUnixTime(UnixTimeToFileTime(12345) + 9999999));
  // This value does not fit in 32 signed bits, so a narrowing step in either direction would show
  // here.
  EXPECT_EQ(4102444800LL, FileTimeToUnixTime(UnixTimeToFileTime(4102444800LL)));

  EXPECT_TRUE(IsAbsolutePath("/home"));
  EXPECT_FALSE(IsAbsolutePath("home/x"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_FALSE(IsAbsolutePath(nullptr));

  EXPECT_STREQ("/", MakeDrivePath("", ""));
  EXPECT_STREQ("/a/b", MakeDrivePath("/a/b", ""));
  EXPECT_STREQ("X:/a", MakeDrivePath("/a", "X"));

  // Letter case is ignored, but the whole name has to match: "Recycle" and "System Volume" in the
  // next list are mere beginnings of system names and are rejected.
  for (const char* name : {"$RECYCLE.BIN", "recycler", "RECYCLED", "system volume information"}) {
    EXPECT_TRUE(IsSystemFolderName(name)) << name;
  }
  for (const char* name : {"Recycle", "System Volume", "", ".Trash-0"}) {
    EXPECT_FALSE(IsSystemFolderName(name)) << name;
  }
  EXPECT_STREQ("No such file or directory", GetSystemErrorText(ENOENT));
  EXPECT_STREQ("Unknown Error", GetSystemErrorText(99999));
}

// ---- Existence and attributes ---------------------------------------------

class PortFiles : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files made in one test are not seen
  // by another.
  TempDir dir;
};

TEST_F(PortFiles, AttributeWordFollowsTheMode) {
  WriteWholeFile(dir.file("plain"), "data");
  WriteWholeFile(dir.file("readonly"), "data");
  chmod(dir.file("readonly").c_str(), 0444);
  WriteWholeFile(dir.file(".hidden"), "data");
  mkdir(dir.file("folder").c_str(), 0755);
  mkdir(dir.file(".hiddenfolder").c_str(), 0755);
  // Link targets are relative, so they resolve inside the temporary directory whatever the working
  // directory is.
  symlink("plain", dir.file("linkToFile").c_str());
  symlink("folder", dir.file("linkToFolder").c_str());
  symlink("missing", dir.file("dangling").c_str());
  mkfifo(dir.file("fifo").c_str(), 0644);

  struct Case {
    const char* name;
    int attributes;
    bool isDirectory;
    bool isPlain;
  };
  // Links are described as links: 0x400 is set even when the target is missing, so "dangling"
  // still exists, and a link to a folder adds 0x10 to give 0x410. A leading dot adds 0x2, as in
  // 0x12 for the hidden folder. Links and the FIFO exist without being plain files, and -1 is kept
  // for paths that are not there.
  const Case kCases[] = {
      {"plain", 0x80, false, true},
      {"readonly", 0x1, false, true},
      {".hidden", 0x2, false, true},
      {"folder", 0x10, true, false},
      {".hiddenfolder", 0x12, true, false},
      {"linkToFile", 0x400, false, false},
      {"linkToFolder", 0x410, true, false},
      {"dangling", 0x400, false, false},
      {"fifo", 0x40, false, false},
      {"missing", -1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    EXPECT_EQ(c.attributes, GetFileAttributesUTF8(path.c_str()));
    EXPECT_EQ(c.attributes != -1, FileExistsUTF8(path.c_str()));
    EXPECT_EQ(c.isDirectory, IsDirectoryUTF8(path.c_str()));
    EXPECT_EQ(c.isPlain, IsPlainFileUTF8(path.c_str()));
  }
}

TEST_F(PortFiles, ReadOnlyRoundTripThroughTheMode) {
  const std::string path = dir.file("file");
  WriteWholeFile(path, "data");
  chmod(path.c_str(), 0664);
  // Bit 0x1 in 0x21 takes away all write permission, turning 664 into 444. Clearing it later gives
  // write permission back to the owner alone, so the file ends at 644 and not at its original 664.
  ASSERT_TRUE(SetFileAttributesUTF8(path.c_str(), 0x21));
  EXPECT_EQ("444", StatTool("%a", path));
  EXPECT_EQ(0x1, GetFileAttributesUTF8(path.c_str()));
  ASSERT_TRUE(SetFileAttributesUTF8(path.c_str(), 0x80));
  EXPECT_EQ("644", StatTool("%a", path));
  EXPECT_EQ(0x80, GetFileAttributesUTF8(path.c_str()));
  // Nothing to change: the mode stays as it is.
  chmod(path.c_str(), 0660);
  ASSERT_TRUE(SetFileAttributesUTF8(path.c_str(), 0x20));
  EXPECT_EQ("660", StatTool("%a", path));

  mkdir(dir.file("folder").c_str(), 0755);
  // For a folder the call reports success but leaves the mode at 755, so callers cannot use the
  // return value to tell that the folder became read-only.
  EXPECT_TRUE(SetFileAttributesUTF8(dir.file("folder").c_str(), 0x11));
  EXPECT_EQ("755", StatTool("%a", dir.file("folder")));
  EXPECT_FALSE(SetFileAttributesUTF8(dir.file("missing").c_str(), 0x1));
}

TEST_F(PortFiles, TimesRoundTrip) {
  const std::string path = dir.file("file");
  WriteWholeFile(path, "data");
  struct Case {
    int64 mtime;
  };
  // Before 1970, ordinary, and beyond 2038 (64-bit seconds throughout).
  const Case kCases[] = {{-86400}, {1234567890}, {4102444800LL}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mtime);
    // With an access time of 0 and a real modification time, the access time takes the
    // modification time too, which the %X check below confirms.
    ASSERT_TRUE(SetFileTimesUTF8(path.c_str(), c.mtime, 0));
    EXPECT_EQ(std::to_string(c.mtime), StatTool("%Y", path));
    EXPECT_EQ(std::to_string(c.mtime), StatTool("%X", path));
    EXPECT_EQ(c.mtime, GetModificationTimeUTF8(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, StatUTF8(path.c_str(), st));
    EXPECT_EQ(c.mtime, st.st_mtime);
    EXPECT_EQ(4, st.st_size);
    // The creation time: the birth time where the file system keeps one.
    const std::string birth = StatTool("%W", path);
    // The port puts the creation time into st_ctime, where POSIX keeps the inode change time. stat
    // prints "0" or "-" when the birth time is unknown, and then the modification time is expected
    // instead.
    EXPECT_EQ(birth != "0" && birth != "-" ? std::stoll(birth) : c.mtime,
              static_cast<int64>(st.st_ctime));
  }
  // 0 and 0: opened, nothing changed.
  ASSERT_TRUE(SetFileTimesUTF8(path.c_str(), 0, 0));
  // Still the value from the last loop round: two zeros mean "leave alone", not "set to 1970".
  EXPECT_EQ("4102444800", StatTool("%Y", path));

  struct stat64 st64;
  ASSERT_EQ(0, StatUTF8(path.c_str(), st64));
  EXPECT_EQ(4102444800LL, st64.st_mtime);

  mkdir(dir.file("folder").c_str(), 0755);
  // Folders are refused, unlike in SetFileAttributesUTF8, where they succeed without effect.
  EXPECT_FALSE(SetFileTimesUTF8(dir.file("folder").c_str(), 1234567890, 0));
  EXPECT_FALSE(SetFileTimesUTF8(dir.file("missing").c_str(), 1234567890, 0));
  // A missing file gives 0, the same number as a file dated exactly at the epoch.
  EXPECT_EQ(0, GetModificationTimeUTF8(dir.file("missing").c_str()));
}

TEST_F(PortFiles, PathsBeyondTheBuffersAreRefused) {
  WriteWholeFile(dir.file("x"), "data");
  // Short buffer: 1024 units = 4 prefix + 1019 + NUL.
  const std::string fits = PaddedPath(dir.path(), "x", 1019);
  const std::string tooLong = PaddedPath(dir.path(), "x", 1020);
  ASSERT_EQ(1019u, fits.size());
  ASSERT_EQ(1020u, tooLong.size());
  EXPECT_EQ(0x80, GetFileAttributesUTF8(fits.c_str()));
  EXPECT_EQ(-1, GetFileAttributesUTF8(tooLong.c_str()));
  EXPECT_FALSE(FileExistsUTF8(tooLong.c_str()));

  // Long buffer: 1031 units.
  const std::string statFits = PaddedPath(dir.path(), "x", 1026);
  const std::string statTooLong = PaddedPath(dir.path(), "x", 1027);
  struct stat st;
  EXPECT_EQ(0, StatUTF8(statFits.c_str(), st));
  struct stat untouched;
  // Filling the struct with a recognisable pattern shows whether a refused call writes to it; the
  // caller's struct must stay exactly as it was.
  std::memset(&untouched, 0xA5, sizeof untouched);
  struct stat probe = untouched;
  EXPECT_EQ(-1, StatUTF8(statTooLong.c_str(), probe));
  EXPECT_EQ(0, std::memcmp(&untouched, &probe, sizeof probe));

  // Units count, not bytes: five folders of 120 two-byte letters make a path
  // of far more than 1024 bytes but well under 1019 units.
  std::string deep = dir.path();
  // Five levels add 5 * 241 = 1205 bytes but just 605 units. Each folder name is 240 bytes, which
  // keeps it within the usual 255-byte limit for a single name.
  for (int level = 0; level < 5; ++level) {
    deep += "/";
    for (int i = 0; i < 120; ++i) deep += "\xC3\xBC";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  }
  deep += "/file";
  WriteWholeFile(deep, "deep");
  EXPECT_GT(deep.size(), 1100u);
  EXPECT_EQ(0x80, GetFileAttributesUTF8(deep.c_str()));
  EXPECT_EQ(0, RenameUTF8(deep.c_str(), (deep + "2").c_str()));

  EXPECT_EQ(-1, RenameUTF8(dir.file("x").c_str(), tooLong.c_str()));
  EXPECT_EQ(-1, UnlinkUTF8(statTooLong.c_str()));
  EXPECT_EQ(-1, RemoveDirUTF8(statTooLong.c_str()));
  EXPECT_EQ(-1, MoveToRecycleBinUTF8(tooLong.c_str()));
  EXPECT_EQ(nullptr, FOpenUTF8(statTooLong.c_str(), "rb"));
  // The long paths above lead to this very file, so if a rename, unlink or trash call had gone
  // through despite the length, "x" would be gone.
  EXPECT_TRUE(FileExistsUTF8(dir.file("x").c_str()));
}

// ---- Changing the file system ------------------------------------------------

TEST_F(PortFiles, DirectoriesAndUnlink) {
  const std::string folder = dir.file("folder");
  EXPECT_TRUE(CreateDirUTF8(folder.c_str()));
  EXPECT_TRUE(IsDirectoryUTF8(folder.c_str()));
  EXPECT_FALSE(CreateDirUTF8(folder.c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_FALSE(CreateDirUTF8(dir.file("missing/child").c_str()));
  WriteWholeFile(folder + "/file", "data");
  // RemoveDirUTF8 has three outcomes: 0 for removed, 1 for a folder that still has entries, and -1
  // for a path it refuses. Code that tests for -1 alone would take a full folder as removed.
  EXPECT_EQ(1, RemoveDirUTF8(folder.c_str()));
  EXPECT_EQ(ENOTEMPTY, errno);
  EXPECT_EQ(-1, UnlinkUTF8(folder.c_str()));
  EXPECT_EQ(0, UnlinkUTF8((folder + "/file").c_str()));
  EXPECT_EQ(-1, UnlinkUTF8((folder + "/file").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, RemoveDirUTF8(folder.c_str()));
  EXPECT_FALSE(FileExistsUTF8(folder.c_str()));

  // A null path is treated as a programming error and thrown, not returned as false. ADD_FAILURE
  // is needed because the test would otherwise pass quietly if nothing were thrown.
  try {
    CreateDirUTF8(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(89, e.GetCode());
    EXPECT_STREQ("path", e.GetErrorDetails());
    EXPECT_STREQ("CreateDirUTF8", e.GetFirstFrame().function);
  }
}

TEST_F(PortFiles, RenameNeverReplaces) {
  WriteWholeFile(dir.file("a"), "first");
  WriteWholeFile(dir.file("b"), "second");
  // Plain POSIX rename would replace "b" without a word. Here the call must fail with EEXIST, and
  // both files are read back to show that neither was touched.
  EXPECT_EQ(-1, RenameUTF8(dir.file("a").c_str(), dir.file("b").c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("first", ReadWholeFile(dir.file("a")));
  EXPECT_EQ("second", ReadWholeFile(dir.file("b")));
  EXPECT_EQ(0, RenameUTF8(dir.file("a").c_str(), dir.file("c").c_str()));
  EXPECT_EQ("first", ReadWholeFile(dir.file("c")));
  EXPECT_FALSE(FileExistsUTF8(dir.file("a").c_str()));
  EXPECT_EQ(-1, RenameUTF8(dir.file("a").c_str(), dir.file("d").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(PortFiles, CopyKeepsDataModeAndTimeAndNeverReplaces) {
  const std::string source = dir.file("source");
  std::string data(300000, 'x');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats. A copy that stopped at a zero byte or altered line ends would differ from the source.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteWholeFile(source, data);
  chmod(source.c_str(), 0640);
  ASSERT_TRUE(SetFileTimesUTF8(source.c_str(), 1234567890, 0));

  ASSERT_TRUE(CopyFileUTF8(source.c_str(), dir.file("copy").c_str()));
  EXPECT_EQ(0, RunCommand("cmp -s " + ShellQuote(source) + " " + ShellQuote(dir.file("copy")))
                   .exitCode);
  EXPECT_EQ("640", StatTool("%a", dir.file("copy")));
  EXPECT_EQ("1234567890", StatTool("%Y", dir.file("copy")));

  WriteWholeFile(dir.file("existing"), "keep me");
  EXPECT_FALSE(CopyFileUTF8(source.c_str(), dir.file("existing").c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("keep me", ReadWholeFile(dir.file("existing")));

  EXPECT_FALSE(CopyFileUTF8(dir.file("missing").c_str(), dir.file("fromMissing").c_str()));
  // A failed copy must not leave an empty or partial target behind, whether the source is missing
  // or is a folder.
  EXPECT_FALSE(FileExistsUTF8(dir.file("fromMissing").c_str()));
  mkdir(dir.file("folder").c_str(), 0755);
  EXPECT_FALSE(CopyFileUTF8(dir.file("folder").c_str(), dir.file("fromFolder").c_str()));
  EXPECT_FALSE(FileExistsUTF8(dir.file("fromFolder").c_str()));
}

TEST_F(PortFiles, HardLinks) {
  WriteWholeFile(dir.file("file"), "data");
  // The new name comes first and the existing file second, the reverse of POSIX link(). A link
  // count of 2 and equal inode numbers show that it is one file with two names and not a copy.
  CreateHardlinkUTF8(dir.file("link").c_str(), dir.file("file").c_str());
  EXPECT_EQ("2", StatTool("%h", dir.file("file")));
  EXPECT_EQ(StatTool("%i", dir.file("file")), StatTool("%i", dir.file("link")));

  try {
    CreateHardlinkUTF8(dir.file("link").c_str(), dir.file("file").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    // Failures are thrown, with a code that tells the causes apart: 143 when the system refuses
    // the link, with its message and errno as details, and 13 when a path does not fit the buffer,
    // with that path as details.
    EXPECT_EQ(143, e.GetCode());
    EXPECT_STREQ("xCreateHardlinkFailed", e.GetCodeString());
    EXPECT_EQ("File exists (17)", std::string(e.GetErrorDetails()));
  }
  const std::string tooLong = PaddedPath(dir.path(), "file", 1027);
  try {
    CreateHardlinkUTF8(dir.file("other").c_str(), tooLong.c_str());
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(13, e.GetCode());
    EXPECT_EQ(tooLong, std::string(e.GetErrorDetails()));
  }
}

// The restore source as the restore code presents it: attribute pairs by name.
struct FakeRestoreSource {
  CStr pairs;
  // This type has no base class, so the code that reads the metadata depends on nothing but a
  // GetAttribute that looks values up by name.
  CStr GetAttribute(const char* name) { return CStr(pairs.FindAttribute(name)); }
};

TEST_F(PortFiles, RestoredMetadataIsApplied) {
  struct Case {
    const char* wattr;
    const char* mtime;
    const char* atime;
    const char* mode;           // expected afterwards (started as 644)
    const char* expectedMtime;  // afterwards (started as 1000000000)
    const char* expectedAtime;
  };
  // The attribute word is stored as decimal text: 2080 is 2048 + 32. An empty string here means
  // that the attribute is not set at all, and a stored time of "0" likewise leaves the file's time
  // unchanged. An absent access time also stays at its old value instead of following the
  // modification time, as it would in SetFileTimesUTF8.
  const Case kCases[] = {
      {"1", "1234567890", "1234567000", "444", "1234567890", "1234567000"},
      {"0", "0", "0", "644", "1000000000", "1000000000"},
      // ARCHIVE and COMPRESSED: compression is asked for, where possible.
      {"2080", "4102444800", "", "644", "4102444800", "1000000000"},
      {"", "", "1500000000", "644", "1000000000", "1500000000"},
      {"128", "-86400", "0", "644", "-86400", "1000000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.wattr) + " " + c.mtime);
    const std::string path = dir.file("restored");
    // The first row leaves the file at 444, which would stop an ordinary user from rewriting it
    // for the next row. In the first round there is no file yet and this call fails without harm;
    // the second chmod then sets 644 whatever the umask is.
    chmod(path.c_str(), 0644);
    WriteWholeFile(path, "data");
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(SetFileTimesUTF8(path.c_str(), 1000000000, 0));
    FakeRestoreSource source;
    if (c.wattr[0]) source.pairs.SetAttribute("wattr", c.wattr);
    if (c.mtime[0]) source.pairs.SetAttribute("mtime", c.mtime);
    source.pairs.SetAttribute("ctime", "5");
    if (c.atime[0]) source.pairs.SetAttribute("atime", c.atime);
    // The handle is opened while the file is still writable, because restoring the attributes may
    // take the write permission away.
    FileHandle h = CreateFileUTF8(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_NE(INVALID_FILE_HANDLE, h);
    RestoreFileMetadata(path.c_str(), h, source);
    close(h);
    EXPECT_EQ(c.mode, StatTool("%a", path));
    EXPECT_EQ(c.expectedMtime, StatTool("%Y", path));
    EXPECT_EQ(c.expectedAtime, StatTool("%X", path));
  }
}

// ---- Handles and streams -------------------------------------------------------

TEST_F(PortFiles, CreateFileDispositions) {
  const std::string path = dir.file("file");
  FileHandle h = CreateFileUTF8(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_EQ(INVALID_FILE_HANDLE, h);
  EXPECT_EQ(ENOENT, errno);

  h = CreateFileUTF8(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(INVALID_FILE_HANDLE, h);
  uint32 done = 0;
  // Writing 3 bytes at offset 10 of an empty file makes it 13 bytes long, and the skipped bytes 0
  // to 9 read as zero.
  EXPECT_TRUE(WriteHandleAt(h, "abc", 3, done, 10));
  EXPECT_EQ(3u, done);
  EXPECT_EQ(13, GetHandleFileSizeOrFail(h));
  char buffer[32] = {};
  // Asking for 32 bytes from offset 9 returns the 4 that exist: one zero from the gap, then "abc".
  // A short read is a success, and so is a read wholly past the end, which reports 0 bytes.
  EXPECT_TRUE(ReadHandleAt(h, buffer, sizeof buffer, done, 9));
  EXPECT_EQ(4u, done);
  EXPECT_EQ(0, buffer[0]);
  EXPECT_EQ(std::string("abc"), std::string(buffer + 1, 3));
  EXPECT_TRUE(ReadHandleAt(h, buffer, sizeof buffer, done, 100));
  EXPECT_EQ(0u, done);
  close(h);

  EXPECT_EQ(INVALID_FILE_HANDLE, CreateFileUTF8(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0));
  EXPECT_EQ(EEXIST, errno);
  // CREATE_ALWAYS opens the existing file but empties it, so the 13 bytes from before are gone,
  // whereas CREATE_NEW above refuses to touch it.
  h = CreateFileUTF8(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  ASSERT_NE(INVALID_FILE_HANDLE, h);
  EXPECT_EQ(0, GetHandleFileSizeOrFail(h));
  close(h);
  EXPECT_EQ(-1, GetHandleFileSizeOrFail(-1));
  EXPECT_FALSE(ReadHandleAt(-1, buffer, 4, done, 0));
  EXPECT_EQ(0u, done);

  mkdir(dir.file("folder").c_str(), 0755);
  // Opening a folder has to be asked for with FILE_FLAG_BACKUP_SEMANTICS; without the flag even a
  // read-only open is refused.
  EXPECT_EQ(INVALID_FILE_HANDLE,
            CreateFileUTF8(dir.file("folder").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0));
  h = CreateFileUTF8(dir.file("folder").c_str(), GENERIC_READ, 0, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(INVALID_FILE_HANDLE, h);
  close(h);

  symlink("file", dir.file("link").c_str());
  h = CreateFileUTF8(dir.file("link").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
  EXPECT_NE(INVALID_FILE_HANDLE, h);
  close(h);
  // By default a link is followed to its target. With FILE_FLAG_OPEN_REPARSE_POINT it is not
  // followed, and the open fails.
  EXPECT_EQ(INVALID_FILE_HANDLE, CreateFileUTF8(dir.file("link").c_str(), GENERIC_READ, 0,
                                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));

  // A FIFO without a writer must not hang the open.
  mkfifo(dir.file("fifo").c_str(), 0644);
  const auto start = std::chrono::steady_clock::now();
  h = CreateFileUTF8(dir.file("fifo").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
  EXPECT_NE(INVALID_FILE_HANDLE, h);
  // A FIFO has no positions, so a read at an offset may fail with ESPIPE; both outcomes are
  // accepted, since the time taken is what matters here.
  EXPECT_TRUE(ReadHandleAt(h, buffer, 4, done, 0) || errno == ESPIPE);
  close(h);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PortFiles, StreamsSeekBeyondFourGigabytes) {
  const std::string path = dir.file("sparse");
  FILE* f = FOpenUTF8(path.c_str(), "w+b");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(10u, fwrite("0123456789", 1, 10, f));
  EXPECT_EQ(10, TellStream64(f));
  // Unlike fseek, which returns 0 on success, SeekStream64 returns the new position.
  EXPECT_EQ(4, SeekStream64(f, 4, SEEK_SET));
  EXPECT_EQ('4', fgetc(f));
  // 5 GiB is 5368709120, above the 32-bit range, so an offset cut to 32 bits would land at 1 GiB.
  // A single byte written there leaves a gap that takes no real space on file systems with sparse
  // files.
  const int64 far = 5LL * 1024 * 1024 * 1024;
  EXPECT_EQ(far, SeekStream64(f, far, SEEK_SET));
  ASSERT_EQ(1u, fwrite("z", 1, 1, f));
  EXPECT_EQ(far + 1, TellStream64(f));
  fclose(f);
  // The size is checked after fclose, because the last byte may sit in the stream's buffer until
  // then.
  EXPECT_EQ(std::to_string(far + 1), StatTool("%s", path));
  EXPECT_EQ(nullptr, FOpenUTF8(dir.file("missing").c_str(), "rb"));
}

TEST_F(PortFiles, VolumeQueries) {
  int64 bytes = -1;
  ASSERT_TRUE(GetFreeDiskSpaceUTF8(dir.path().c_str(), bytes));
  std::string tool = Trimmed(RunCommand("df -B1 --output=avail " + ShellQuote(dir.path())).output);
  // df prints a heading above the number, so the text after the last line break is taken. This
  // relies on Trimmed having removed the final newline first.
  tool = tool.substr(tool.rfind('\n') + 1);
  ASSERT_FALSE(tool.empty());
  const int64 expected = std::stoll(tool);
  // Other programs can use or free space between the two measurements, so a difference of 256 MiB
  // is allowed.
  EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(bytes), 256.0 * 1024 * 1024);
  EXPECT_FALSE(GetFreeDiskSpaceUTF8(dir.file("missing").c_str(), bytes));
  EXPECT_FALSE(IsFATVolume(dir.path().c_str()));
  EXPECT_FALSE(IsFATVolume("\\\\server\\share"));
  EXPECT_EQ(0, IsNetworkDriveLetter('Z'));

  WriteWholeFile(dir.file("Report.TXT"), "x");
  // The stored name is returned when the path matches, and an empty string when nothing is found.
  // The next check expects the temporary directory to distinguish letter case.
  EXPECT_STREQ("Report.TXT", GetOnDiskFileName(dir.file("Report.TXT").c_str()));
  EXPECT_STREQ("", GetOnDiskFileName(dir.file("report.txt").c_str()));
}

// A FAT image mounted through FUSE: names are found in any letter case.
TEST_F(PortFiles, OnDiskNameKeepsTheStoredLetterCase) {
  if (!testenv::HaveTool("mkfs.vfat") || !testenv::HaveTool("fusefat") ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no FAT volume can be mounted here";
  }
  const std::string image = dir.file("fat.img");
  const std::string mount = dir.file("fat");
  ASSERT_EQ(0, RunCommand("truncate -s 4M " + ShellQuote(image) + " && mkfs.vfat " +
                          ShellQuote(image) + " >/dev/null 2>&1")
                   .exitCode);
  mkdir(mount.c_str(), 0755);
  if (RunCommand("fusefat -o rw+ " + ShellQuote(image) + " " + ShellQuote(mount) +
                 " >/dev/null 2>&1")
          .exitCode != 0) {
    GTEST_SKIP() << "fusefat cannot mount here";
  }
  WriteWholeFile(mount + "/Report.TXT", "x");
  EXPECT_STREQ("Report.TXT", GetOnDiskFileName((mount + "/report.txt").c_str()));
  EXPECT_STREQ("Report.TXT", GetOnDiskFileName((mount + "/REPORT.txt").c_str()));
  EXPECT_STREQ("", GetOnDiskFileName((mount + "/other.txt").c_str()));
  // The image must be unmounted before the fixture removes the directory that holds the mount
  // point. The checks above use EXPECT, so a failed one does not skip this step.
  RunCommand("fusermount -u " + ShellQuote(mount) + " 2>/dev/null || umount " + ShellQuote(mount));
}

// ---- Trash -------------------------------------------------------------------------

// The record of a trashed entry, split into its lines.
struct TrashInfo {
  std::string header;
  std::string path;  // as stored (escaped)
  std::string date;
};

// The first line is taken as the header whatever it says, and the other fields are found by their
// key, so their order does not matter. A missing key leaves its field empty, a repeated one keeps
// the last value, and a last line without a newline is still read. The offsets 5 and 13 are the
// lengths of "Path=" and "DeletionDate=".
TrashInfo ReadTrashInfo(const std::string& file) {
  TrashInfo info;
  const std::string text = ReadWholeFile(file);
  size_t start = 0;
  int line = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(start, end - start);
    if (line == 0) info.header = row;
    if (row.rfind("Path=", 0) == 0) info.path = row.substr(5);
    if (row.rfind("DeletionDate=", 0) == 0) info.date = row.substr(13);
    start = end + 1;
    ++line;
  }
  return info;
}

// Percent decoding is left to Python's standard library, so the port's escaping is checked against
// an independent reader. Raw bytes are written, which keeps non-ASCII names intact, and the output
// is not trimmed.
std::string Unescape(const std::string& escaped) {
  const std::string script =
      "import sys,urllib.parse;sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(sys.argv[1]))";
  return RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(escaped)).output;
}

// The records hold resolved paths, so the expected value must be resolved too in case the
// temporary directory is reached through a link. realpath allocates the result here and the caller
// frees it; on failure the result is empty.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

class PortTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // XDG_DATA_HOME has to be set, since a string cannot be built from a null pointer, and it must
    // point at a test location, because the Trash folder below it is deleted outright.
    home = std::string(getenv("XDG_DATA_HOME")) + "/Trash";
    RunCommand("rm -rf " + ShellQuote(home));
  }
  void TearDown() override { RunCommand("rm -rf " + ShellQuote(home)); }

  std::string home;
  TempDir dir;
};

TEST_F(PortTrash, HomeTrashKeepsARecordFileManagersRead) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // The name combines a space, a percent sign, a non-ASCII letter and '#', which need escaping in
  // the record, while the file in the trash keeps its name unescaped.
  const std::string name = "Report 100% caf\xC3\xA9 #1.txt";
  const std::string path = dir.file(name);
  WriteWholeFile(path, "content");
  ASSERT_EQ(0, MoveToRecycleBinUTF8(path.c_str()));
  EXPECT_FALSE(FileExistsUTF8(path.c_str()));
  EXPECT_EQ("content", ReadWholeFile(home + "/files/" + name));
  EXPECT_EQ("700", StatTool("%a", home));

  const TrashInfo info = ReadTrashInfo(home + "/info/" + name + ".trashinfo");
  EXPECT_EQ("[Trash Info]", info.header);
  EXPECT_EQ(RealPath(dir.path()) + "/" + name, Unescape(info.path));
  EXPECT_EQ(std::string::npos, info.path.find(' '));
  EXPECT_EQ(std::string::npos, info.path.find('#'));
  // YYYY-MM-DDThh:mm:ss in local time.
  ASSERT_EQ(19u, info.date.size());
  EXPECT_EQ('T', info.date[10]);
  EXPECT_EQ(0, RunCommand("date -d " + ShellQuote(info.date) + " >/dev/null 2>&1").exitCode);

  if (testenv::HaveTool("trash-list")) {
    const std::string listed = RunCommand("trash-list 2>/dev/null").output;
    EXPECT_NE(std::string::npos, listed.find(RealPath(dir.path()) + "/" + name)) << listed;
  }
}

TEST_F(PortTrash, SameNamesAndFoldersGetTheirOwnPlaces) {
  WriteWholeFile(dir.file("same"), "first");
  ASSERT_EQ(0, MoveToRecycleBinUTF8(dir.file("same").c_str()));
  // The folder takes the name of the file just trashed. Both must survive, so the second gets ".2"
  // in the files folder and in its record, which keeps each pair matched by name.
  mkdir(dir.file("same").c_str(), 0755);
  WriteWholeFile(dir.file("same/inner"), "second");
  ASSERT_EQ(0, MoveToRecycleBinUTF8(dir.file("same").c_str()));
  EXPECT_EQ("first", ReadWholeFile(home + "/files/same"));
  EXPECT_EQ("second", ReadWholeFile(home + "/files/same.2/inner"));
  EXPECT_TRUE(FileExistsUTF8((home + "/info/same.trashinfo").c_str()));
  EXPECT_TRUE(FileExistsUTF8((home + "/info/same.2.trashinfo").c_str()));

  // A name at the file system's limit still gets a record within it.
  const std::string longName(255, 'n');
  WriteWholeFile(dir.file(longName), "long");
  ASSERT_EQ(0, MoveToRecycleBinUTF8(dir.file(longName).c_str()));
  // ".trashinfo" takes 10 characters, so 255 - 10 = 245 are left for the stored name. The full
  // 255-character name is still kept in the record's path, so nothing is lost for restoring.
  const std::string stored(245, 'n');
  EXPECT_EQ("long", ReadWholeFile(home + "/files/" + stored));
  EXPECT_EQ(RealPath(dir.path()) + "/" + longName,
            Unescape(ReadTrashInfo(home + "/info/" + stored + ".trashinfo").path));

  // A missing file gives the errno value itself, while a path that is too long gives -1, so
  // callers should test for 0 and not for one particular failure. No record may be left for a file
  // that was not moved.
  EXPECT_EQ(ENOENT, MoveToRecycleBinUTF8(dir.file("missing").c_str()));
  EXPECT_FALSE(FileExistsUTF8((home + "/info/missing.trashinfo").c_str()));
}

// A private tmpfs stands in for a second volume (needs root; skipped else).
class MountedVolume {
 public:
  // Mounts on construction and unmounts on destruction, which also covers early returns from
  // ASSERT and GTEST_SKIP. Tests create it after the fixture's TempDir, so it is unmounted before
  // that directory is removed. A failed mount is not an error here; mounted() must be checked
  // before use.
  explicit MountedVolume(const std::string& at) : at_(at) {
    mkdir(at.c_str(), 0755);
    mounted_ = geteuid() == 0 &&
               RunCommand("mount -t tmpfs -o size=4m orvane-test " + ShellQuote(at) +
                          " 2>/dev/null")
                       .exitCode == 0;
  }
  ~MountedVolume() {
    if (mounted_) RunCommand("umount " + ShellQuote(at_));
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(PortTrash, OtherVolumesUseTheirOwnTopFolder) {
  MountedVolume volume(dir.file("volume"));
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a test volume";
  const std::string top = dir.file("volume");
  const std::string uid = std::to_string(geteuid());
  mkdir((top + "/sub").c_str(), 0755);
  WriteWholeFile(top + "/sub/file", "data");
  ASSERT_EQ(0, MoveToRecycleBinUTF8((top + "/sub/file").c_str()));
  const std::string trash = top + "/.Trash-" + uid;
  EXPECT_EQ("data", ReadWholeFile(trash + "/files/file"));
  EXPECT_EQ("700", StatTool("%a", trash));
  // Relative to the top folder, so the volume can be mounted elsewhere.
  EXPECT_EQ("sub/file", ReadTrashInfo(trash + "/info/file.trashinfo").path);
  // The file went to its own volume, so the home trash must not even have been created.
  EXPECT_FALSE(FileExistsUTF8(home.c_str()));
  if (testenv::HaveTool("trash-list")) {
    const std::string listed = RunCommand("trash-list 2>/dev/null").output;
    EXPECT_NE(std::string::npos, listed.find(RealPath(top) + "/sub/file")) << listed;
  }

  // A sticky shared ".Trash" an administrator made takes precedence.
  mkdir((top + "/.Trash").c_str(), 01777);
  // mkdir applies the umask, so the mode is set again to be sure of the sticky bit and of write
  // permission for all.
  chmod((top + "/.Trash").c_str(), 01777);
  WriteWholeFile(top + "/second", "two");
  ASSERT_EQ(0, MoveToRecycleBinUTF8((top + "/second").c_str()));
  // The shared folder wins even though the per-user ".Trash-" folder from the first half of the
  // test is still there.
  EXPECT_EQ("two", ReadWholeFile(top + "/.Trash/" + uid + "/files/second"));
  EXPECT_EQ("second", ReadTrashInfo(top + "/.Trash/" + uid + "/info/second.trashinfo").path);
}

TEST_F(PortTrash, PlantedTrashFoldersAreRefused) {
  MountedVolume volume(dir.file("volume"));
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a test volume";
  const std::string top = dir.file("volume");
  const std::string uid = std::to_string(geteuid());
  // A link where the per-user trash should be must not redirect the files;
  // a shared ".Trash" without the sticky bit is not used either.
  mkdir((top + "/elsewhere").c_str(), 0700);
  symlink("elsewhere", (top + "/.Trash-" + uid).c_str());
  mkdir((top + "/.Trash").c_str(), 0777);
  chmod((top + "/.Trash").c_str(), 0777);
  WriteWholeFile(top + "/file", "data");
  // With both places on the volume unusable, the call fails and leaves the file where it was; it
  // does not fall back to another trash.
  EXPECT_EQ(EPERM, MoveToRecycleBinUTF8((top + "/file").c_str()));
  EXPECT_EQ("data", ReadWholeFile(top + "/file"));
  // ls -A also lists hidden entries, so empty output shows that not even a files or info folder
  // was created there.
  EXPECT_EQ("", RunCommand("ls -A " + ShellQuote(top + "/elsewhere")).output);
  EXPECT_EQ("", RunCommand("ls -A " + ShellQuote(top + "/.Trash")).output);
}

TEST_F(PortTrash, RootPutsAnotherUsersFileIntoThatUsersTrash) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  MountedVolume volume(dir.file("volume"));
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a test volume";
  const std::string top = dir.file("volume");
  const uid_t owner = 54321;  // no account: no home trash, the volume's own
  WriteWholeFile(top + "/theirs", "data");
  ASSERT_EQ(0, chown((top + "/theirs").c_str(), owner, owner));
  ASSERT_EQ(0, MoveToRecycleBinUTF8((top + "/theirs").c_str()));
  const std::string trash = top + "/.Trash-54321";
  // The process runs as root, so the folders and the record would belong to root unless they were
  // handed over, and the file's owner could not restore or empty them. The group is checked along
  // with the user.
  EXPECT_EQ("54321:54321", StatTool("%u:%g", trash));
  EXPECT_EQ("54321:54321", StatTool("%u:%g", trash + "/files"));
  EXPECT_EQ("54321:54321", StatTool("%u:%g", trash + "/info/theirs.trashinfo"));
  EXPECT_EQ("600", StatTool("%a", trash + "/info/theirs.trashinfo"));
  EXPECT_EQ("data", ReadWholeFile(trash + "/files/theirs"));
}

}  // namespace
