/*
 * Tests the path helpers in two groups: functions that only work on text, taking paths apart,
 * joining, normalising and matching them, and functions that create, delete and inspect real
 * folders and files. The text tests are tables that mostly pass the separator or platform in, so
 * Windows rules are checked on Linux too. The disk tests work in temporary folders and verify the
 * outcome with separate system calls; those about missing permissions act as another user and need
 * root. Where a function throws, code, message and recorded frame are compared as well, which
 * makes them part of its contract.
 */
#include "foundation/files/TamberPath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

using testenv::ToStd;

// The order is that of the directory iterator, which is unspecified, so the tests compare
// emptiness, size or a list with a single name.
std::vector<std::string> PathListing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

using testenv::AsNobody;

// ---- Taking paths apart -----------------------------------------------------

TEST(TamberPath, GetParentPath) {
  struct Case {
    const char* path;
    char separator;
    const char* parent;
  };
  // The parent is the text before the last given separator. With '\' a drive gets its root back:
  // "C:\a" is cut to "C:" and returned as "C:\", while "C:\" itself has no parent. With '/'
  // nothing is put back, so the parent of "/a" is empty, not "/". A trailing separator is simply
  // where the cut falls: "a/" gives "a".
  const Case kCases[] = {
      {"C:\\a\\b", '\\', "C:\\a"},
      {"C:\\a", '\\', "C:\\"},
      {"C:\\", '\\', ""},
      {"C:", '\\', ""},
      {"\\\\server\\share", '\\', "\\\\server"},
      {"\\a", '\\', ""},  // a lone backslash is no parent
      {"name", '\\', ""},
      {"", '\\', ""},
      {"/a/b", '/', "/a"},
      {"/a", '/', ""},
      {"/home/user/file.txt", '/', "/home/user"},
      {"a/", '/', "a"},
      {"x:", '/', ""},      // the drive rules belong to '\' only: no '/' here
      {"a/x:", '/', "a"},
      {"C:\\a/b", '/', "C:\\a"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.parent, ToStd(GetParentPath(CStr(c.path), c.separator))) << c.path << " " << c.separator;
}

TEST(TamberPath, GetParentDirectory) {
  struct Case {
    const char* path;
    char separator;
    const char* parent;
  };
  // Unlike GetParentPath this is a bare cut, so "C:\dir" gives "C:". The results without any
  // folder name, from "\a", "\\a" and "/a", are all empty.
  const Case kCases[] = {
      {"C:\\dir", '\\', "C:"},  // no drive root kept
      {"C:\\a\\b", '\\', "C:\\a"},
      {"\\a", '\\', ""},
      {"\\\\a", '\\', ""},  // cut leaves a single backslash
      {"/a/b", '/', "/a"},
      {"/a", '/', ""},
      {"a\\b", '/', ""},  // only the given separator counts
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.parent, ToStd(GetParentDirectory(c.path, false, c.separator))) << c.path;
    // The second argument asks for an exception when the separator is missing. It may be true only
    // for rows that contain theirs; "a\b" with '/' does not, and its leading 'a' keeps the
    // argument false.
    EXPECT_EQ(c.parent, ToStd(GetParentDirectory(c.path, c.path[0] != 'a', c.separator))) << c.path;
  }
  EXPECT_EQ("", ToStd(GetParentDirectory("name", false, '/')));
  try {
    GetParentDirectory("name", true, '\\');
    FAIL() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(14, e.GetCode());
    EXPECT_STREQ("xInvalidDirectory", e.GetCodeString());
    EXPECT_STREQ("Path separator not found in \"name\"", e.GetErrorDetails());
    // The frame is compared with fixed values, so the throwing code has to go on reporting this
    // file name and line number even when it is edited or moved.
    EXPECT_STREQ("TamberUtil", e.GetFirstFrame().file);
    EXPECT_EQ(1565, e.GetFirstFrame().line);
    EXPECT_STREQ("GetParentDirectory", e.GetFirstFrame().function);
  }
}

TEST(TamberPath, IsSameOrSubPath) {
  struct Case {
    const char* parent;
    const char* path;
    char separator;
    bool result;
  };
  // Being a prefix is not enough: the parent must be followed by the end of the path or by the
  // separator. "C:\a" is a prefix of "C:\ab", but 'b' comes next, so the answer is false. For the
  // same reason a parent with a trailing separator matches only itself: after "C:\a\" the path
  // "C:\a\b" goes on with 'b'. Pass parents without one.
  const Case kCases[] = {
      {"C:\\a", "C:\\ab", '\\', false},
      {"C:\\a", "C:\\a\\b", '\\', true},
      {"C:\\a\\", "C:\\a\\b", '\\', false},
      {"C:\\a\\", "C:\\a\\", '\\', true},
      {"C:\\a", "C:\\a", '\\', true},
      {"C:\\a", "c:\\a\\b", '\\', false},  // exact bytes
      {"/srv/data", "/srv/data/x", '/', true},
      {"/srv/data", "/srv/data2", '/', false},
      {"/srv/data", "/srv/data\\x", '/', false},
      {"/srv/data", "/srv", '/', false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.result, IsSameOrSubPath(c.parent, c.path, c.separator)) << c.parent << " | " << c.path;
}

TEST(TamberPath, SeparatorsAndFileNames) {
  struct Case {
    const char* path;
    int lastSeparator;  // index, -1 for none
    const char* fileName;
  };
  // Both kinds of separator count, and the later one wins, whatever the style of the path. Without
  // one the whole text is the file name; after a trailing one the name is empty, not null.
  const Case kCases[] = {
      {"a\\b/c", 3, "c"}, {"a/b\\c", 3, "c"}, {"name", -1, "name"}, {"", -1, ""},
      {"/dir/", 4, ""},   {"C:\\x\\f.txt", 4, "f.txt"}, {"/home/u/f.txt", 7, "f.txt"},
  };
  for (const Case& c : kCases) {
    const char* last = FindLastPathSeparator(c.path);
    EXPECT_EQ(c.lastSeparator, last ? static_cast<int>(last - c.path) : -1) << c.path;
    EXPECT_STREQ(c.fileName, GetFileNameFromPath(c.path)) << c.path;
  }
  EXPECT_EQ(nullptr, FindLastPathSeparator(nullptr));
  // Only two leading backslashes make a UNC path; one is too few, and two slashes do not count.
  EXPECT_TRUE(IsUNCPath(CStr("\\\\server\\share")));
  EXPECT_FALSE(IsUNCPath(CStr("\\server")));
  EXPECT_FALSE(IsUNCPath(CStr("//server/share")));
  EXPECT_FALSE(IsUNCPath(CStr("")));
}

// ---- Building and normalising paths -------------------------------------------

TEST(TamberPath, JoinPaths) {
  struct Case {
    const char* path;
    const char* name;
    const char* joined;
  };
  // JoinPath takes the separator from the style of the path itself: "C:\x" and "dir\sub" get a
  // backslash, while "bucket" and empty text, which show no style, get '/'. A separator already at
  // the end is not doubled.
  const Case kCases[] = {
      {"/home/u", "f", "/home/u/f"}, {"/home/u/", "f", "/home/u/f"}, {"C:\\x", "f", "C:\\x\\f"},
      {"C:\\x\\", "f", "C:\\x\\f"},  {"bucket", "f", "bucket/f"},     {"", "f", "/f"},
      {"dir\\sub", "f", "dir\\sub\\f"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.joined, ToStd(JoinPath(c.path, c.name))) << c.path;

  // Here the caller chooses: true for a backslash, false for '/'. Only the chosen one counts as
  // already present, so "a\" joined with '/' becomes "a\/b".
  EXPECT_EQ("a\\b", ToStd(JoinPathWithSeparator("a", "b", true)));
  EXPECT_EQ("a\\b", ToStd(JoinPathWithSeparator("a\\", "b", true)));
  EXPECT_EQ("a/b", ToStd(JoinPathWithSeparator("a/", "b", false)));
  EXPECT_EQ("a\\/b", ToStd(JoinPathWithSeparator("a\\", "b", false)));

  // Separators are replaced one for one; those at the start and end stay, and nothing is merged.
  EXPECT_EQ("|a|b|c|", ToStd(ReplacePathSeparators("\\a/b\\c/", '|')));
  EXPECT_EQ("", ToStd(ReplacePathSeparators("", '/')));
}

TEST(TamberPath, FixPathSeparators) {
  struct Case {
    const char* path;
    int mode;
    int platform;
    const char* fixed;
  };
  // Separators are converted and runs merged first, then the mode treats the end: 1 makes sure of
  // a trailing separator, 2 removes it, 0 and 3 leave it. Platforms 1 and 2 use '/' and also get a
  // leading one, so "a" in mode 1 becomes "/a/". With backslashes a leading pair survives the
  // merging, since it marks a server path. Traced: "\a//b\" turns into "/a//b/", then "/a/b/", and
  // mode 2 gives "/a/b".
  const Case kCases[] = {
      {"\\a//b\\", 2, 1, "/a/b"},
      {"\\\\server\\\\share", 1, 0, "\\\\server\\share\\"},
      {"\\a//b\\", 2, 2, "/a/b"},  // Linux paths use '/' like platform 1
      {"a/b", 0, 0, "a\\b"},
      {"a/b", 0, 5, "a\\b"},
      {"", 0, 1, "/"},
      {"a", 1, 1, "/a/"},
      {"/a///", 2, 1, "/a"},
      {"/", 2, 1, ""},
      {"\\\\\\\\a", 0, 0, "\\\\a"},  // four backslashes: the leading pair stays
      {"C:\\a\\\\b\\\\", 2, 0, "C:\\a\\b"},
      {"/a/b/", 0, 1, "/a/b/"},
      {"/a/b", 3, 2, "/a/b"},
  };
  for (const Case& c : kCases) {
    // The path is changed in place, so each row needs a string of its own.
    CStr path(c.path);
    FixPathSeparators(path, c.mode, c.platform);
    EXPECT_EQ(c.fixed, ToStd(path)) << c.path << " mode " << c.mode << " platform " << c.platform;
  }
}

TEST(TamberPath, SanitizeLocalPath) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // The characters ? * < > | and the double quote are dropped wherever they stand. A colon stays
  // as the second character, where a drive has it: "d:x:" loses only its last one, ":a:b" loses
  // both. The path starting with '/' keeps its colon but still loses '?' and '*'.
  const Case kCases[] = {
      {"C:\\a:b?c", "C:\\abc"},
      {"/x:y", "/x:y"},
      {"/a?b*c", "/abc"},
      {"a<b>c|d\"e*f", "abcdef"},
      {":a:b", "ab"},
      {"d:x:", "d:x"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    CStr path(c.path);
    SanitizeLocalPath(path);
    EXPECT_EQ(c.clean, ToStd(path)) << c.path;
  }
}

TEST(TamberPath, CallbackDrivePaths) {
  // The old text shows that the output is replaced even when the result is empty.
  CStr disk("unchanged");
  // The root is a single backslash on the drive side and empty text on the disk side, and the
  // mapping back has to agree. Names change from UTF-16 to UTF-8, so U+00E9 becomes the bytes C3
  // A9.
  DrivePaths::ToDiskPath(u"\\", disk);
  EXPECT_EQ("", ToStd(disk));
  DrivePaths::ToDiskPath(u"\\dir\\f\u00e9.txt", disk);
  EXPECT_EQ("/dir/f\xC3\xA9.txt", ToStd(disk));
  EXPECT_EQ("\\", ToStd(DrivePaths::ToWindowsPath(CStr(""))));
  EXPECT_EQ("\\dir\\f.txt", ToStd(DrivePaths::ToWindowsPath(CStr("/dir/f.txt"))));
}

// ---- Matching -------------------------------------------------------------------

TEST(TamberPath, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool ignoreCase;
    bool stop;
    char separator;
    bool match;
  };
  // The whole name must be used up, not just a part. When the text after a star fails at one
  // place, the star takes one more character and the match is tried again: for "*.tar.gz" against
  // "x.tar.tar.gz" the try at index 1 fails where 'g' meets 't', and the one at index 5 runs to
  // the end. With stop set, neither "?" nor a star before further text may take the separator.
  const Case kCases[] = {
      {"*.txt", "a.txt", false, false, '\\', true},
      {"*.txt", "A.TXT", true, false, '\\', true},
      {"*.txt", "A.TXT", false, false, '\\', false},
      {"a?c", "abc", false, false, '\\', true},
      {"*", "", false, false, '\\', true},
      {"a?c", "a\\c", false, true, '\\', false},
      {"a?c", "a\\c", false, false, '\\', true},
      {"*?x", "a?x", false, false, '/', true},  // "?" after "*" is literal
      {"*?x", "abx", false, false, '/', false},
      {"a*", "a", false, false, '/', true},
      {"a**", "a", false, false, '/', false},
      {"**", "a", false, false, '/', false},
      {"*", "a/b", false, true, '/', true},  // a final "*" takes separators too
      {"*.txt", "d/a.txt", false, true, '/', false},
      {"*.txt", "d/a.txt", false, false, '/', true},
      {"*b", "a/b", false, true, '/', false},
      {"a*c", "abbbc", false, false, '/', true},
      {"a*c", "abbbd", false, false, '/', false},
      {"*a*", "xxaxx", false, false, '/', true},
      {"*.tar.gz", "x.tar.tar.gz", false, false, '/', true},
      {"", "", false, false, '/', true},
      {"", "a", false, false, '/', false},
      {"a", "", false, false, '/', false},
      {"abc", "ab", false, false, '/', false},
      {"ab", "abc", false, false, '/', false},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true, false, '/', true},
      // A later try of a star: the first place the rest could start is not
      // always the one that matches.
      {"*ab", "aab", false, false, '/', true},
      {"*ab", "abab", false, false, '/', true},
      {"*ab", "aba", false, false, '/', false},
      {"a*b*c", "axbybzc", false, false, '/', true},
      {"a*b*c", "axbyc", false, false, '/', true},
      {"a*b*c", "acb", false, false, '/', false},
      {"*a?c", "xaacabc", false, false, '/', true},
      {"x*y*z", "xyz", false, false, '/', true},
      {"x*y*z", "xyyzz", false, false, '/', true},
      {"x*y*z", "xzy", false, false, '/', false},
      {"*.*", "archive.tar.gz", false, false, '/', true},
      {"*.*", "README", false, false, '/', false},
      // With stopAtSeparator a star never runs over a separator, yet the
      // pattern's own separator matches one.
      {"*/x", "a/x", false, true, '/', true},
      {"*x*", "a/x", false, true, '/', false},
      {"*x*", "ax/y", false, true, '/', true},
      {"a*", "a/b", false, true, '/', true},
      {"?", "/", false, true, '/', false},
      {"?", "/", false, false, '/', true},
      {"*\\b", "a\\b", false, true, '\\', true},
      {"a*c", "ab\\c", false, true, '\\', false},
      {"a*c", "ab\\c", false, false, '\\', true},
      // What follows a star is compared literally to find where the rest
      // starts: "?" and a second "*" there stand for themselves.
      {"*?", "a?", false, false, '/', true},
      {"*?", "ab", false, false, '/', false},
      {"**x", "a*x", false, false, '/', true},
      {"**x", "a*bx", false, false, '/', true},
      {"**x", "abx", false, false, '/', false},
      {"a**", "a*", false, false, '/', true},
      {"a**", "ab*c/d", false, false, '/', true},
      {"*A", "xa", true, false, '/', true},
      {"*A", "xa", false, false, '/', false},
      // An empty name.
      {"*", "", false, true, '/', true},
      {"?*", "", false, false, '/', false},
      {"*a", "", false, false, '/', false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.name, c.ignoreCase, c.stop, c.separator))
        << "'" << c.pattern << "' vs '" << c.name << "'";
}

// Patterns come from other applications and from settings: one with many
// stars against a long name must still be answered, not tried in every way
// the stars could split the name.
TEST(TamberPath, WildcardMatchWithManyStarsEnds) {
  const std::string runs(60, 'a');
  // The name holds no 'b', so the pattern must fail however the stars share out the letters, and
  // trying each split would multiply the work with every star. The test sets no time limit itself;
  // such a matcher would show as a run that does not end.
  EXPECT_FALSE(WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*ab", runs.c_str(), false, false, '/'));
  EXPECT_TRUE(WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*ab", (runs + "b").c_str(), false, false, '/'));
  // The same question with a much longer name, this time with case folding and the separator rule
  // switched on.
  const std::string path(4000, 'x');
  EXPECT_FALSE(WildcardMatch("*x*x*x*x*x*x*x*x*x*x*y", path.c_str(), true, true, '/'));
}

// ---- Directories and files ---------------------------------------------------

struct Created {
  std::vector<std::string> dirs;
  // Static so that it fits a plain function pointer; the object arrives through data and must
  // outlive the call that reports to it. The text is copied into a string, so nothing depends on
  // the buffer that dir points into.
  static void Record(const char* dir, void* data) { static_cast<Created*>(data)->dirs.push_back(dir); }
};

TEST(TamberPath, CreateParentDirectoriesMakesParentsFirst) {
  testenv::TempDir t;
  // The function works inside the caller's buffer, so it needs writable text: a string of its own
  // passed with data(), not a literal or c_str().
  std::string path = t.file("a/b/file.txt");
  Created created;
  ASSERT_TRUE(CreateParentDirectories(path.data(), &Created::Record, &created));
  EXPECT_EQ(t.file("a/b/file.txt"), path);  // restored in place
  // Each new folder is reported once, the outer before the inner, so a callback for a child can
  // count on its parent having been reported.
  EXPECT_EQ((std::vector<std::string>{t.file("a"), t.file("a/b")}), created.dirs);
  EXPECT_TRUE(fs::is_directory(t.file("a/b")));
  EXPECT_FALSE(fs::exists(t.file("a/b/file.txt")));

  // Existing folders: nothing created, nothing reported.
  created.dirs.clear();
  EXPECT_TRUE(CreateParentDirectories(path.data(), &Created::Record, &created));
  EXPECT_TRUE(created.dirs.empty());

  // A file where a folder belongs is the user's: it stays, byte for byte,
  // and nothing is made below or beside it. So does a link that leads
  // nowhere.
  fs::create_directory(t.file("m"));
  testenv::WriteWholeFile(t.file("m/x"), "in the way");
  fs::create_symlink(t.file("gone"), t.file("m/link"));
  created.dirs.clear();
  // The three paths meet the obstacle in different places: a file above the direct parent, a file
  // as the direct parent, and a dangling link as the direct parent.
  for (const char* blockedPath : {"m/x/y/z", "m/x/z", "m/link/z"}) {
    std::string blocked = t.file(blockedPath);
    EXPECT_FALSE(CreateParentDirectories(blocked.data(), &Created::Record, &created)) << blockedPath;
    EXPECT_EQ(t.file(blockedPath), blocked) << "restored in place";
  }
  EXPECT_TRUE(created.dirs.empty());
  EXPECT_EQ("in the way", testenv::ReadWholeFile(t.file("m/x")));
  EXPECT_TRUE(fs::is_symlink(t.file("m/link")));
  // The same rule holds for CreateDirectories, which fails below a file and does not replace it.
  EXPECT_FALSE(CreateDirectories(t.file("m/x/y").c_str()));
  EXPECT_TRUE(fs::is_regular_file(t.file("m/x")));

  // A path without a separator has no parent to make, and the parent of "/file.txt" is the root,
  // so both succeed. The callback may be null.
  std::string noSeparator = "file.txt";
  EXPECT_TRUE(CreateParentDirectories(noSeparator.data(), nullptr, nullptr));
  std::string inRoot = "/file.txt";
  EXPECT_TRUE(CreateParentDirectories(inRoot.data(), nullptr, nullptr));
  // A backslash is part of a local name here, not a separator.
  std::string back = t.file("p\\q\\f");
  EXPECT_TRUE(CreateParentDirectories(back.data(), nullptr, nullptr));
  EXPECT_FALSE(fs::exists(t.file("p")));
}

// Here the last component is made as well, unlike in CreateParentDirectories. A folder that exists
// already is a success and a trailing slash is accepted; empty or null text fails.
TEST(TamberPath, CreateDirectories) {
  testenv::TempDir t;
  EXPECT_TRUE(CreateDirectories(t.file("x/y/z").c_str()));
  EXPECT_TRUE(fs::is_directory(t.file("x/y/z")));
  EXPECT_TRUE(CreateDirectories(t.file("x/y/z").c_str()));
  EXPECT_TRUE(CreateDirectories(t.file("x/y/w/").c_str()));
  EXPECT_TRUE(fs::is_directory(t.file("x/y/w")));
  EXPECT_FALSE(CreateDirectories(""));
  EXPECT_FALSE(CreateDirectories(nullptr));
}

// Folders the program keeps for itself, and folders other accounts must
// enter, get the mode asked for whatever the umask lets through; folders
// that exist already keep theirs.
TEST(TamberPath, FolderModesDoNotDependOnTheUmask) {
  struct Case {
    const char* label;
    mode_t umaskValue;
    std::function<bool(const std::string&)> make;
    unsigned mode;
  };
  // The rows put the umask on both sides of the wanted mode. Under 0 nothing is masked, so a
  // private folder has to ask for 0700 itself. Under 077 a plain mkdir with 0755 would end up as
  // 0700, since 0755 & ~077 is 0700, so the shared folder needs its mode in spite of the mask.
  const Case kCases[] = {
      {"private folders under a permissive umask", 0,
       [](const std::string& dir) { return CreatePrivateDirectories(dir.c_str()); }, 0700},
      {"private folders, trailing slash", 022,
       [](const std::string& dir) { return CreatePrivateDirectories((dir + "/").c_str()); }, 0700},
      {"a shared folder under the service's umask", 077,
       [](const std::string& dir) { return port::EnsureDirectory(dir, 0755); }, 0755},
      {"a private folder under a permissive umask", 0,
       [](const std::string& dir) { return port::EnsureDirectory(dir, 0700); }, 0700},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    testenv::TempDir t;
    ASSERT_EQ(mkdir(t.file("old").c_str(), 0700), 0);
    // chmod is not subject to the umask, while the mode given to mkdir is. 0751 is used by no row,
    // so any change to the existing folder would show.
    ASSERT_EQ(chmod(t.file("old").c_str(), 0751), 0);
    // The umask belongs to the whole process. It is put back right after the call and before the
    // first ASSERT, which could leave the test and pass the changed mask on to later ones.
    const mode_t old = umask(c.umaskValue);
    const bool made = c.make(t.file("old/new/deeper"));
    umask(old);
    ASSERT_TRUE(made);
    // Both new levels are checked, because a mode applied only to the innermost folder would leave
    // "new" at whatever the umask allowed.
    for (const char* folder : {"old/new", "old/new/deeper"}) {
      struct stat st {};
      ASSERT_EQ(stat(t.file(folder).c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << folder;
    }
    struct stat st {};
    ASSERT_EQ(stat(t.file("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
  }
}

// Backup and sync threads create folders of one destination at once; none of
// them may fail because another made a folder first.
TEST(TamberPath, CreateDirectoriesFromManyThreads) {
  testenv::TempDir t;
  // Threads can collide only while the folders are missing, so each round takes a new target. It
  // has five levels to make, for example r0, a, b, c and d, and each of them is a chance for two
  // threads to meet.
  for (int round = 0; round < 20; ++round) {
    const std::string target = t.file("r" + std::to_string(round) + "/a/b/c/d");
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Spinning on the flag lets the threads start close together instead of one after the
        // other as they are created.
        while (!go.load()) {
        }
        // mkdir tells the loser of a race that the name exists; that has to count as success here,
        // since the folder is there.
        if (!CreateDirectories(target.c_str())) failures.fetch_add(1);
      });
    }
    go.store(true);
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(0, failures.load()) << "round " << round;
    ASSERT_TRUE(fs::is_directory(target));
  }
}

TEST(TamberPath, CreateParentDirectoriesFailsWhereItCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testenv::TempDir t;
  // Others may enter this folder but not write to it, so the failure comes from creating "a" and
  // not from reaching its parent.
  chmod(t.path().c_str(), 0755);
  const std::string target = t.file("a/b/f");
  EXPECT_EQ(0, AsNobody([&] {
    // The buffer is edited in place and target is const, so the lambda works on a copy.
    std::string path = target;
    return CreateParentDirectories(path.data(), nullptr, nullptr) ? 1 : 0;
  }));
  EXPECT_FALSE(fs::exists(t.file("a")));
}

TEST(TamberPath, DeleteDirectoryTree) {
  testenv::TempDir t;
  const std::string root = t.file("tree");
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty");
  testenv::WriteWholeFile(root + "/f1", "1");
  testenv::WriteWholeFile(root + "/a/f2", "2");
  testenv::WriteWholeFile(root + "/a/b/c/.hidden", "3");
  // The backslash is an ordinary character in this name. Treated as a separator, it would point to
  // a file that is not there, and the real one would keep its folder from being removed.
  testenv::WriteWholeFile(root + "/a/b/back\\slash", "4");
  EXPECT_EQ(0, DeleteDirectoryTree(root.c_str()));
  EXPECT_FALSE(fs::exists(root));

  // No path means nothing to do and counts as success, 0; a path that names a missing folder gives
  // 1.
  EXPECT_EQ(0, DeleteDirectoryTree(""));
  EXPECT_EQ(0, DeleteDirectoryTree(nullptr));
  EXPECT_EQ(1, DeleteDirectoryTree(t.file("missing").c_str()));
}

TEST(TamberPath, DeleteDirectoryTreeNeverFollowsLinks) {
  testenv::TempDir t;
  const std::string outside = t.file("outside");
  fs::create_directories(outside + "/keep");
  testenv::WriteWholeFile(outside + "/precious", "keep me");
  const std::string root = t.file("tree");
  fs::create_directories(root + "/sub");
  testenv::WriteWholeFile(root + "/sub/f", "x");
  // One link leads to a folder and lies deeper down, the other leads to a file and lies at the
  // top, so both kinds are met at different depths.
  fs::create_directory_symlink(outside, root + "/sub/link");
  fs::create_symlink(outside + "/precious", root + "/filelink");

  EXPECT_EQ(1, DeleteDirectoryTree(root.c_str()));  // the links keep their folders
  EXPECT_EQ("keep me", testenv::ReadWholeFile(outside + "/precious"));
  EXPECT_TRUE(fs::is_directory(outside + "/keep"));
  EXPECT_TRUE(fs::is_symlink(root + "/sub/link"));
  EXPECT_TRUE(fs::is_symlink(root + "/filelink"));
  // Links do not stop the rest of the work: ordinary files beside them are still deleted. A result
  // of 1 can therefore mean a tree that is already partly emptied.
  EXPECT_FALSE(fs::exists(root + "/sub/f"));
}

TEST(TamberPath, IsDirectoryWritable) {
  testenv::TempDir t;
  EXPECT_TRUE(IsDirectoryWritable(t.path().c_str()));
  EXPECT_TRUE(IsDirectoryWritable((t.path() + "/").c_str()));
  // The check works by making a file, so the listing proves that it was removed again after both
  // calls.
  EXPECT_TRUE(PathListing(t.path()).empty());
  EXPECT_FALSE(IsDirectoryWritable(t.file("missing").c_str()));
  EXPECT_FALSE(IsDirectoryWritable(nullptr));
}

// Someone who can write to a folder we test must not make us truncate or
// delete anything: a link or file under the test name is left alone.
TEST(TamberPath, IsDirectoryWritableLeavesExistingTestNameAlone) {
  testenv::TempDir t;
  const std::string victim = t.file("victim");
  testenv::WriteWholeFile(victim, "important");
  const std::string dir = t.file("shared");
  fs::create_directory(dir);
  // Opening this name in the usual way would follow the link and truncate the victim. The name
  // being taken must not make the folder count as unwritable either, hence true below.
  fs::create_symlink(victim, dir + "/.$$$is-writeable-test$$$.tmp");
  EXPECT_TRUE(IsDirectoryWritable(dir.c_str()));
  EXPECT_EQ("important", testenv::ReadWholeFile(victim));
  EXPECT_TRUE(fs::is_symlink(dir + "/.$$$is-writeable-test$$$.tmp"));
  // The link is the one entry left, so anything the check made under another name is gone.
  EXPECT_EQ(1u, PathListing(dir).size());
}

TEST(TamberPath, IsDirectoryWritableOnReadOnlyFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testenv::TempDir t;
  chmod(t.path().c_str(), 0555);
  const std::string dir = t.path();
  // The lambda returns 1 for "writable", so 0 is the wanted refusal. As root the mode 0555 would
  // not stop the write.
  EXPECT_EQ(0, AsNobody([&] { return IsDirectoryWritable(dir.c_str()) ? 1 : 0; }));
  EXPECT_TRUE(PathListing(dir).empty());
  chmod(t.path().c_str(), 0700);
}

TEST(TamberPath, EmptyFoldersAndSubfolders) {
  testenv::TempDir t;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fill;
    bool empty;
    bool hasSubdirectories;
  };
  // The link's target lies outside the folder being tested, so it cannot count as a subfolder
  // there.
  const std::string target = t.file("target");
  fs::create_directory(target);
  // A folder is empty only without any entry at all; a hidden file of no length or a lone
  // subfolder already makes it non-empty. Only real folders count as subfolders, so the link to
  // one gives false.
  const Case kCases[] = {
      {"nothing", [](const std::string&) {}, true, false},
      {"file", [](const std::string& d) { testenv::WriteWholeFile(d + "/f", "x"); }, false, false},
      {"folder", [](const std::string& d) { fs::create_directory(d + "/sub"); }, false, true},
      {"link to folder", [&](const std::string& d) { fs::create_directory_symlink(target, d + "/l"); }, false, false},
      {"hidden file", [](const std::string& d) { testenv::WriteWholeFile(d + "/.h", ""); }, false, false},
  };
  for (const Case& c : kCases) {
    const std::string dir = t.file(std::string("case-") + c.name);
    fs::create_directory(dir);
    c.fill(dir);
    EXPECT_EQ(c.empty, IsDirectoryEmpty(dir.c_str())) << c.name;
    EXPECT_EQ(c.hasSubdirectories, HasSubdirectories(dir.c_str())) << c.name;
  }
}

TEST(TamberPath, IsPathOnExistingVolume) {
  testenv::TempDir t;
  struct Case {
    std::string path;
    bool result;
  };
  // The path itself need not exist, an existing ancestor is enough: "missing/deeper/still" is true
  // through the temporary folder above it. Empty text has no ancestor and gives false.
  const Case kCases[] = {
      {t.path(), true},
      {t.path() + "/", true},
      {t.file("missing/deeper/still"), true},
      {"/", true},
      {"/nonexistent-orvane-volume/a/b", false},  // the root itself is not asked
      {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.result, IsPathOnExistingVolume(CStr(c.path.c_str()))) << c.path;
}

TEST(TamberPath, IsDirectoryOnline) {
  testenv::TempDir t;
  EXPECT_TRUE(IsDirectoryOnline(t.path().c_str(), false));  // empty and writable
  testenv::WriteWholeFile(t.file("f"), "data");
  EXPECT_TRUE(IsDirectoryOnline(t.path().c_str(), false));
  // After two checks only the test's own file is there, so neither check left anything behind.
  EXPECT_TRUE(PathListing(t.path()) == std::vector<std::string>{"f"});

  // Both "deeper" and its parent "gone" are missing, so the search has to climb two levels to
  // reach the temporary folder.
  const std::string missing = t.file("gone/deeper");
  EXPECT_FALSE(IsDirectoryOnline(missing.c_str(), false));
  EXPECT_TRUE(IsDirectoryOnline(missing.c_str(), true));  // a parent is reachable
  // Parents are tried only down to the second level: never the root, which
  // would always answer.
  EXPECT_FALSE(IsDirectoryOnline("/nonexistent-orvane-a/b", true));

  try {
    IsDirectoryOnlineHelper(nullptr, false);
    FAIL() << "no exception";
  } catch (const OVException& e) {
    // A null folder is reported by an exception whose details are the name of the parameter.
    EXPECT_EQ(89, e.GetCode());
    EXPECT_STREQ("backupDir", e.GetErrorDetails());
    EXPECT_STREQ("IsDirectoryOnlineHelper", e.GetFirstFrame().function);
  }
}

// Waking the volume must not hang on a FIFO (or act on a device) that
// happens to be the first entry.
TEST(TamberPath, IsDirectoryOnlineDoesNotOpenFifos) {
  testenv::TempDir t;
  ASSERT_EQ(0, mkfifo(t.file("pipe").c_str(), 0600));
  const std::string dir = t.path();
  // A blocked open cannot be timed out within the same thread, so the call runs in a child that
  // the parent can give up on. Opening a FIFO for reading waits until somebody opens it for
  // writing, and nobody does here.
  pid_t pid = fork();
  // _exit ends the child without running destructors, so its copy of the TempDir does not delete
  // the folder the parent is still using.
  if (pid == 0) _exit(IsDirectoryOnline(dir.c_str(), false) ? 0 : 1);
  int status = 0;
  const bool ended = testenv::WaitForChild(pid, 5, &status);
  ASSERT_TRUE(ended) << "hung opening the FIFO";
  // Having ended is not enough: a child killed by a signal has ended too, but has no exit code to
  // read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TamberPath, FileExistsInProgramDirectory) {
  // The link leads to the running test program, so its file name is one that certainly exists in
  // the program's folder.
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(FileExistsInProgramDirectory(self.c_str()));
  EXPECT_FALSE(FileExistsInProgramDirectory("no-such-file-here"));
  const std::string dir = port::ProgramDirectory();
  // The length is worked out from the folder: with 24 bytes of folder the name gets 1000. This
  // asks for a plain false when the joined text is that long.
  std::string exact(1024 - dir.size(), 'x');  // together exactly 1024 bytes
  EXPECT_FALSE(FileExistsInProgramDirectory(exact.c_str()));
  EXPECT_FALSE(FileExistsInProgramDirectory(nullptr));
}

TEST(TamberPath, ReadHeader) {
  testenv::TempDir t;
  testenv::WriteWholeFile(t.file("ten"), "0123456789");
  unsigned char header[16];
  // The buffer is filled with a value other than zero so that zeros found later must have been
  // written by ReadHeader: ten bytes come from the file, and bytes 10 to 15 are cleared.
  std::memset(header, 0xAA, sizeof header);
  EXPECT_EQ(10, ReadHeader(t.file("ten").c_str(), header, 16));
  EXPECT_EQ(0, std::memcmp(header, "0123456789", 10));
  for (int i = 10; i < 16; ++i) EXPECT_EQ(0, header[i]) << i;

  std::memset(header, 0xAA, sizeof header);
  // A file that cannot be read gives 0 and no exception, and the whole buffer is cleared, so old
  // bytes cannot be taken for a header.
  EXPECT_EQ(0, ReadHeader(t.file("missing").c_str(), header, 16));
  for (unsigned char b : header) EXPECT_EQ(0, b);
  EXPECT_EQ(4, ReadHeader(t.file("ten").c_str(), header, 4));

  struct Case {
    const char* filename;
    void* header;
    int size;
    const char* message;
    int line;
  };
  const std::string file = t.file("ten");
  // Bad arguments throw, unlike a missing file. The size is checked first, then the file name,
  // then the buffer; the last row breaks all three rules and gets the message of the first. The
  // line numbers are fixed values that the exceptions must keep reporting.
  const Case kCases[] = {
      {file.c_str(), header, -1, "headerSize >= 0", 573},
      {nullptr, header, 16, "filename", 574},
      {file.c_str(), nullptr, 16, "header", 575},
      {nullptr, nullptr, -1, "headerSize >= 0", 573},  // tested in that order
  };
  for (const Case& c : kCases) {
    try {
      ReadHeader(c.filename, c.header, c.size);
      // ADD_FAILURE lets the remaining rows run, where FAIL would return from the test.
      ADD_FAILURE() << c.message << ": no exception";
    } catch (const OVException& e) {
      EXPECT_EQ(89, e.GetCode());
      EXPECT_STREQ("xAssertFailed", e.GetCodeString());
      EXPECT_STREQ(c.message, e.GetErrorDetails());
      EXPECT_STREQ("TamberUtil", e.GetFirstFrame().file);
      EXPECT_EQ(c.line, e.GetFirstFrame().line);
      EXPECT_STREQ("ReadHeader", e.GetFirstFrame().function);
    }
  }
}

TEST(TamberPath, GetStreamSize) {
  testenv::TempDir t;
  testenv::WriteWholeFile(t.file("f"), std::string(12345, 'z'));
  FILE* f = std::fopen(t.file("f").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char buffer[100];
  // Reading first moves the position to 100, so the check of ftell below means something.
  ASSERT_EQ(100u, std::fread(buffer, 1, sizeof buffer, f));
  EXPECT_EQ(12345, GetStreamSize(f));
  // The stream is left at its start and not put back to 100, so a caller in the middle of a file
  // has to seek again after asking for the size.
  EXPECT_EQ(0, std::ftell(f));
  std::fclose(f);
}

}  // namespace
