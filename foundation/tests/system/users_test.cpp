/*
 * Checks security identifiers, account lookups, special folders and program folders, mostly by
 * comparing them with what id, getent and hostname report or with files and variables the test
 * sets up. Accounts are named throughout by texts such as S-1-22-1-1000, which the first tests
 * establish and the later ones pass to the profile and folder calls. Shell and Trim fetch the
 * tools' answers, and ScopedEnv confines environment changes to a scope. The folder tests share a
 * fixture that points HOME and the XDG variables into a temporary directory, so they do not depend
 * on the real user's settings. The last test pins the answers given for features this platform
 * lacks.
 */
#include "foundation/system/TamberUsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/Users.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::ScopedEnv;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::ToStd;
using testenv::WriteWholeFile;

// Braces keep RunCommand's empty standard input from replacing the input of
// a pipeline's last stage.
testenv::CommandResult Shell(const std::string& command) { return testenv::RunCommand("{ " + command + "; }"); }

// Removes newlines and spaces at the end only. A tool that printed nothing yields an empty string,
// which some callers test for.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The size counts char16_t units, not bytes. The default 416 is 56 + 24 * 15, enough for a SID
// with 15 sub-authorities. "<fail>" cannot be mistaken for a result, because SID texts begin with
// "S-".
std::string SidText(const SID& sid, uint32 units = 416) {
  std::vector<char16_t> text(units);
  // A separate variable is needed because SIDToString takes the size by reference and may change
  // it.
  uint32 size = units;
  if (!SIDToString(&sid, text.data(), size)) return "<fail>";
  return ToStd(TamberUnicode::UTF16ToUTF8String(text.data()));
}

// A uid that no account has, checked with getent.
uint32 UnusedUid() {
  // These numbers lie above the signed 32-bit limit, so the tests that use them also cover uids
  // that need all 32 bits.
  for (uint32 uid = 3999999000u; uid < 3999999100u; ++uid) {
    if (Shell("getent passwd " + std::to_string(uid) + " >/dev/null").exitCode != 0) return uid;
  }
  // 0 is root's uid and so cannot be a free one; callers treat it as "none found".
  return 0;
}

// ---- Security identifiers ---------------------------------------------------

TEST(SIDToString, TextForms) {
  struct Case {
    const char* name;
    SID sid;
    const char* text;
  };
  // The six authority bytes are read with the highest first. While the first two are 0 the value
  // is written in decimal: 01 02 03 04 is 16909060. Otherwise all six appear as twelve hex digits,
  // with leading zeros kept, as in 0x00ab00000cff. With no sub-authorities the text ends after the
  // authority.
  const Case kCases[] = {
      {"local system", {1, 1, {{0, 0, 0, 0, 0, 5}}, {18}}, "S-1-5-18"},
      {"administrators", {1, 2, {{0, 0, 0, 0, 0, 5}}, {32, 544}}, "S-1-5-32-544"},
      {"no sub-authority", {1, 0, {{0, 0, 0, 0, 0, 1}}, {}}, "S-1-1"},
      {"authority above 16 bits", {1, 1, {{0, 0, 0x01, 0x02, 0x03, 0x04}}, {7}}, "S-1-16909060-7"},
      {"large authority", {1, 1, {{0x01, 0, 0, 0, 0, 0x05}}, {7}}, "S-1-0x010000000005-7"},
      {"second byte set", {1, 1, {{0, 0xab, 0, 0, 0x0c, 0xff}}, {1}}, "S-1-0x00ab00000cff-1"},
      {"full 32-bit sub-authority", {1, 1, {{0, 0, 0, 0, 0, 22}}, {0xFFFFFFFFu}}, "S-1-22-4294967295"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SidText(c.sid), c.text) << c.name;

  SID full = {1, SID_MAX_SUB_AUTHORITIES, {{0, 0, 0, 0, 0, 5}}, {}};
  // Ten-digit values make each sub-authority as long as it can be in decimal, so this is a test of
  // the buffer size as well as of the text.
  for (int i = 0; i < SID_MAX_SUB_AUTHORITIES; ++i) full.SubAuthority[i] = 4000000000u + i;
  // The first 20 characters reach into the second sub-authority, which shows that the values are
  // joined by dashes in order.
  EXPECT_EQ(SidText(full, 56 + 24 * 15).substr(0, 20), "S-1-5-4000000000-400");
}

TEST(SIDToString, BufferSizeAndInvalidSIDs) {
  SID system = {1, 1, {{0, 0, 0, 0, 0, 5}}, {18}};
  char16_t text[100];
  // One unit short: a SID with one sub-authority needs 56 + 24 = 80. The failed call stores 80 in
  // size, so the same variable then serves for the repeated call that succeeds.
  uint32 size = 79;
  // Cleared first so that ERANGE can only come from the call below.
  errno = 0;
  EXPECT_FALSE(SIDToString(&system, text, size));
  EXPECT_EQ(size, 80u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_TRUE(SIDToString(&system, text, size));
  EXPECT_EQ(ToStd(TamberUnicode::UTF16ToUTF8String(text)), "S-1-5-18");

  SID badRevision = system;
  badRevision.Revision = 2;
  // For an invalid SID the size must stay at 100, as the last check confirms. That is how a caller
  // tells it from a buffer that is too small, where the size changes.
  size = 100;
  EXPECT_FALSE(SIDToString(&badRevision, text, size));
  SID tooMany = system;
  tooMany.SubAuthorityCount = 16;
  EXPECT_FALSE(SIDToString(&tooMany, text, size));
  EXPECT_FALSE(SIDToString(nullptr, text, size));
  EXPECT_EQ(size, 100u);
}

TEST(AccountSIDs, MakeAndParse) {
  // The number after S-1-22 tells the kind of account: 1 for users and 2 for groups, followed by
  // the uid or gid.
  EXPECT_EQ(SidText(MakeUserSID(1000)), "S-1-22-1-1000");
  EXPECT_EQ(SidText(MakeGroupSID(0)), "S-1-22-2-0");
  struct Case {
    const char* text;
    bool ok;
    bool isGroup;
    uint32 id;
  };
  // The id must be plain digits up to the end and fit 32 bits: 4294967295 is accepted, while
  // 4294967296 is refused instead of wrapping to 0. Signs, blanks and suffixes such as "_ov" are
  // refused as well, and so is any kind other than 1 or 2.
  const Case kCases[] = {
      {"S-1-22-1-1000", true, false, 1000},
      {"S-1-22-2-27", true, true, 27},
      {"S-1-22-1-4294967295", true, false, 4294967295u},
      {"S-1-22-1-4294967296", false, false, 0},
      {"S-1-22-1-", false, false, 0},
      {"S-1-22-1-12a", false, false, 0},
      {"S-1-22-1--1", false, false, 0},
      {"S-1-22-1- 1", false, false, 0},
      {"S-1-22-1-1000_ov", false, false, 0},
      {"S-1-22-3-5", false, false, 0},
      {"S-1-5-18", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : kCases) {
    // Starts as the opposite of the expected value, and id as a number no case uses, so the checks
    // below pass only if the call really wrote both.
    bool isGroup = !c.isGroup;
    uint32 id = 12345;
    ASSERT_EQ(ParseAccountSID(c.text, isGroup, id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(isGroup, c.isGroup) << c.text;
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
  bool isGroup;
  uint32 id;
  EXPECT_FALSE(ParseAccountSID(nullptr, isGroup, id));
}

// ---- Accounts: the current user, root and a missing one ------------------------

TEST(Accounts, CurrentUser) {
  const std::string uid = Trim(Shell("id -u").output);
  const std::string name = Trim(Shell("id -un").output);
  ASSERT_FALSE(uid.empty());
  const CStr sid = GetCurrentUserSID();
  // The remaining checks all build on this SID, so a wrong uid here would make them fail too.
  EXPECT_EQ(ToStd(sid), "S-1-22-1-" + uid);
  EXPECT_EQ(ToStd(GetAccountNameForSID(sid, false)), name);
  EXPECT_EQ(ToStd(GetAccountNameForSID(sid, true)), name) << "no domain on this platform";
  EXPECT_EQ(IsUserAdmin(), uid == "0");
  EXPECT_FALSE(IsDomainMember());
  // For the process's own user the profile is the home directory that the port layer reports,
  // which the fixture further down redirects through HOME.
  EXPECT_EQ(ToStd(GetUserProfilePath(sid)), port::HomeDirectory());
  EXPECT_TRUE(IsUserHiveLoaded(sid));
}

TEST(Accounts, Root) {
  if (!HaveTool("getent")) GTEST_SKIP() << "getent missing";
  EXPECT_EQ(ToStd(GetAccountNameForSID("S-1-22-1-0", false)), "root");
  const std::string rootGroup = Trim(Shell("getent group 0 | cut -d: -f1").output);
  EXPECT_EQ(ToStd(GetAccountNameForSID("S-1-22-2-0", false)), rootGroup);
  // Root's home comes from the password database, field 6, unless the test itself runs as root.
  // Then root is the current user and HomeDirectory() decides, as in the test above.
  const std::string home = geteuid() == 0 ? port::HomeDirectory() : Trim(Shell("getent passwd 0 | cut -d: -f6").output);
  EXPECT_EQ(ToStd(GetUserProfilePath("S-1-22-1-0")), home);
  EXPECT_TRUE(GetUserProfilePath("S-1-22-2-0").IsEmpty()) << "groups have no profile";
  EXPECT_TRUE(IsRealUserProfile("S-1-22-1-0"));

  EXPECT_TRUE(IsUserHiveLoaded("S-1-22-1-0"));
  EXPECT_FALSE(IsUserHiveLoaded("S-1-22-1-0_ov"));
  // Mounting and unmounting are refused even for an account that exists and counts as loaded, and
  // the attempt must leave no "_ov" hive behind.
  EXPECT_FALSE(MountUserProfileHive("S-1-22-1-0"));
  EXPECT_FALSE(IsUserHiveLoaded("S-1-22-1-0_ov"));
  EXPECT_FALSE(UnmountUserProfileHive("S-1-22-1-0"));
}

TEST(Accounts, MissingUser) {
  const uint32 uid = UnusedUid();
  // Besides meaning that no free uid was found, 0 would make the SID below root's, which does
  // exist.
  ASSERT_NE(uid, 0u);
  const std::string sid = "S-1-22-1-" + std::to_string(uid);
  EXPECT_TRUE(GetAccountNameForSID(sid.c_str(), true).IsEmpty());
  EXPECT_FALSE(IsRealUserProfile(sid.c_str()));
  EXPECT_TRUE(GetUserProfilePath(sid.c_str()).IsEmpty());
  EXPECT_FALSE(IsUserHiveLoaded(sid.c_str()));
  EXPECT_FALSE(MountUserProfileHive(sid.c_str()));
  EXPECT_TRUE(GetSpecialFolderByUserUTF8(CSIDL_PERSONAL, sid.c_str()).IsEmpty());
  // Begins with some text so that the check below proves a failed call empties it.
  CStr out("stale");
  EXPECT_FALSE(GetQualifiedUsername("no-such-user-orvane", nullptr, out));
  EXPECT_TRUE(out.IsEmpty());
  // Texts that are no account SID at all.
  for (const char* text : {"S-1-5-18", "garbage", ""}) {
    EXPECT_TRUE(GetAccountNameForSID(text, false).IsEmpty()) << text;
    EXPECT_FALSE(IsRealUserProfile(text)) << text;
  }
  EXPECT_FALSE(IsRealUserProfile(nullptr));
}

TEST(Accounts, QualifiedUsername) {
  if (!HaveTool("hostname")) GTEST_SKIP() << "hostname missing";
  const std::string host = Trim(Shell("hostname").output);
  struct Case {
    const char* user;
    const char* system;
    bool ok;
    std::string out;
  };
  // The answer is always qualified with this computer's name: a domain already in front, such as
  // OLD, is replaced. A null or empty system means this computer, and naming a different one
  // fails.
  const Case kCases[] = {
      {"root", nullptr, true, host + "\\root"},
      {"OLD\\root", nullptr, true, host + "\\root"},
      {"root", "", true, host + "\\root"},
      {"root", host.c_str(), true, host + "\\root"},
      {"root", "another-computer", false, ""},
      {"", nullptr, false, ""},
  };
  for (const Case& c : kCases) {
    CStr out("stale");
    EXPECT_EQ(GetQualifiedUsername(c.user, c.system, out), c.ok) << c.user;
    EXPECT_EQ(ToStd(out), c.out) << c.user;
  }
}

TEST(Accounts, ComputerName) {
  if (!HaveTool("hostname")) GTEST_SKIP() << "hostname missing";
  char name[OV_COMPUTER_NAME_MAX];
  ASSERT_TRUE(GetComputerNameUTF8(name, sizeof name));
  EXPECT_EQ(std::string(name), Trim(Shell("hostname").output));
  try {
    // The buffer itself is large enough; only the size passed is one too small. That counts as a
    // caller's mistake and raises an exception instead of returning false.
    GetComputerNameUTF8(name, OV_COMPUTER_NAME_MAX - 1);
    // Reached only when the call did not throw.
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), 89);
    // The details carry the text of the violated condition, and the first frame names the function
    // that checked it.
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "nameSize >= OV_COMPUTER_NAME_MAX");
    EXPECT_EQ(ToStd(e.GetFirstFrame().function), "GetComputerNameUTF8");
  }
}

// The profiles are the people's accounts of the password database, as getent
// lists them within the login range.
TEST(Accounts, ListUserProfilesMatchesGetent) {
  if (!HaveTool("getent") || !HaveTool("awk")) GTEST_SKIP() << "getent or awk missing";
  // Reads a limit from login.defs. If the key occurs more than once, tail keeps the last value; if
  // the key or the file is missing, the output is empty and the fallback is used.
  auto defs = [](const char* key, const char* fallback) {
    std::string v = Trim(Shell(std::string("awk '$1==\"") + key + "\"{print $2}' /etc/login.defs 2>/dev/null | tail -n1").output);
    return v.empty() ? std::string(fallback) : v;
  };
  // Both limits are inclusive, and names ending in "serviceuser" are left out even when their uid
  // is in range.
  const std::string expected = Shell("getent passwd | awk -F: -v lo=" + defs("UID_MIN", "1000") +
                                   " -v hi=" + defs("UID_MAX", "60000") +
                                   " '$3>=lo && $3<=hi && $1 !~ /serviceuser$/ {print \"S-1-22-1-\" $3}'")
                                   .output;
  TamberStringArray profiles(50, 25);
  ListUserProfiles(profiles);
  std::string listed;
  for (int i = 0; i < profiles.GetCount(); ++i) listed += ToStd(*profiles.GetAt(i)) + "\n";
  // Comparing one joined text also checks the order and any duplicates, not just which profiles
  // are present.
  EXPECT_EQ(listed, expected);
}

// ---- Special folders --------------------------------------------------------------

TEST(SpecialFolders, ValueNamesAndPlaces) {
  struct Case {
    int csidl;
    const char* valueName;
    const char* relative;
  };
  // Unknown and common folders give empty strings, not null, which EXPECT_STREQ would tell apart.
  // Favorites has a value name but no usual place in the home folder.
  const Case kCases[] = {
      {CSIDL_PERSONAL, "Personal", "Documents"},
      {CSIDL_FAVORITES, "Favorites", ""},
      {CSIDL_MYMUSIC, "My Music", "Music"},
      {CSIDL_MYVIDEO, "My Video", "Videos"},
      {CSIDL_DESKTOPDIRECTORY, "Desktop", "Desktop"},
      {CSIDL_FONTS, "Fonts", ".local/share/fonts"},
      {CSIDL_APPDATA, "AppData", ".config"},
      {CSIDL_LOCAL_APPDATA, "Local AppData", ".local/share"},
      {CSIDL_MYPICTURES, "My Pictures", "Pictures"},
      {CSIDL_COMMON_APPDATA, "", ""},
      {CSIDL_COMMON_DOCUMENTS, "", ""},
      {0, "", ""},
      {-1, "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(GetSpecialFolderKey(c.csidl), c.valueName) << c.csidl;
    EXPECT_STREQ(GetProfileRelativeFolder(c.csidl), c.relative) << c.csidl;
  }
}

// The process's own user with a fixture user-dirs.dirs under the test's
// XDG_CONFIG_HOME and a home folder of the test's own.
class UserFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    config_ = dir_.path() + "/config";
    // Only a name: the test does not create this directory, so answers based on it cannot rely on
    // its being there.
    data_ = dir_.path() + "/data";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(config_);
    // The variables are set only after the paths are known, which is why the members are pointers
    // and not plain ScopedEnv objects.
    homeEnv_ = std::make_unique<ScopedEnv>("HOME", home_);
    configEnv_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_);
    dataEnv_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_);
    // The lines cover the parser's cases. A later valid line replaces an earlier one, so Documents
    // is My "Docs" with the backslashes removed. A folder equal to $HOME/ means disabled. Unquoted
    // and relative values are ignored, which leaves Videos without an entry.
    WriteWholeFile(config_ + "/user-dirs.dirs",
                   "# This file is written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Old Documents\"\n"
                   "  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"   # later line wins\n"
                   "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                   "XDG_PICTURES_DIR=\"$HOME/\"\n"
                   "XDG_VIDEOS_DIR=Videos-unquoted\n"
                   "XDG_VIDEOS_DIR=\"relative/videos\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }

  // Declared first so that it is destroyed last: members go in reverse order, so the environment
  // is restored before the directory object ends.
  TempDir dir_;
  std::string home_;
  std::string config_;
  std::string data_;
  std::unique_ptr<ScopedEnv> homeEnv_;
  std::unique_ptr<ScopedEnv> configEnv_;
  std::unique_ptr<ScopedEnv> dataEnv_;
};

TEST_F(UserFoldersTest, OwnFoldersFromTheFixture) {
  struct Case {
    const char* name;
    int csidl;
    std::string path;
  };
  // A disabled folder gives an empty path, while a folder without a valid entry gets its default:
  // Pictures is empty but Videos is home_/Videos, even though that folder was not created. The
  // trailing slash of /srv/music/ is dropped.
  const Case kCases[] = {
      {"desktop", CSIDL_DESKTOPDIRECTORY, home_ + "/Schreibtisch"},
      {"documents, escaped quotes", CSIDL_PERSONAL, home_ + "/My \"Docs\""},
      {"music, absolute", CSIDL_MYMUSIC, "/srv/music"},
      {"pictures, disabled", CSIDL_MYPICTURES, ""},
      {"videos, only invalid lines: default", CSIDL_MYVIDEO, home_ + "/Videos"},
      {"application data", CSIDL_APPDATA, config_},
      {"local application data", CSIDL_LOCAL_APPDATA, data_},
      {"fonts", CSIDL_FONTS, data_ + "/fonts"},
      {"common application data", CSIDL_COMMON_APPDATA, data_},
      {"favorites", CSIDL_FAVORITES, ""},
      {"public documents", CSIDL_COMMON_DOCUMENTS, ""},
      {"public music", CSIDL_COMMON_MUSIC, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(ToStd(GetSpecialFolderPath(c.csidl)), c.path) << c.name;
}

TEST_F(UserFoldersTest, DefaultsWithoutUserDirsFile) {
  std::filesystem::remove(config_ + "/user-dirs.dirs");
  // An empty variable counts as unset, and a relative path as invalid, so both fall back to the
  // places inside the home folder. These objects hide the fixture's values and are undone before
  // it is torn down.
  ScopedEnv noConfig("XDG_CONFIG_HOME", "");
  ScopedEnv noData("XDG_DATA_HOME", "relative/is/ignored");
  EXPECT_EQ(ToStd(GetSpecialFolderPath(CSIDL_PERSONAL)), home_ + "/Documents");
  EXPECT_EQ(ToStd(GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY)), home_ + "/Desktop");
  EXPECT_EQ(ToStd(GetSpecialFolderPath(CSIDL_APPDATA)), home_ + "/.config");
  EXPECT_EQ(ToStd(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA)), home_ + "/.local/share");
}

// Settings first, then the usual place inside the home folder when it exists.
TEST_F(UserFoldersTest, ByUserLookupOrder) {
  // The current user is looked up through its SID here, so the calls take the path for a given
  // account and must still find this user's own settings.
  const CStr sid = GetCurrentUserSID();
  EXPECT_EQ(ToStd(GetSpecialFolderByUserUTF8(CSIDL_DESKTOPDIRECTORY, sid)), home_ + "/Schreibtisch");
  EXPECT_EQ(ToStd(GetSpecialFolderForUserHelper("Desktop", sid, false)), home_ + "/Schreibtisch");
  EXPECT_TRUE(GetSpecialFolderForUser("Desktop", sid).IsEmpty()) << "no hive of our own is ever mounted";
  EXPECT_TRUE(GetSpecialFolderForUserHelper("No Such Value", sid, false).IsEmpty());

  // Videos: no usable entry, so only an existing default folder counts.
  EXPECT_TRUE(GetSpecialFolderByUserUTF8(CSIDL_MYVIDEO, sid).IsEmpty());
  // Creating the folder is the only change between the two lookups, so it alone turns the empty
  // answer into a path. The call without a SID returned this default without the folder existing.
  std::filesystem::create_directories(home_ + "/Videos");
  EXPECT_EQ(ToStd(GetSpecialFolderByUserUTF8(CSIDL_MYVIDEO, sid)), home_ + "/Videos");
  EXPECT_EQ(ToStd(GetUserSpecialFolderFromProfile(CSIDL_MYVIDEO, sid)), home_ + "/Videos");

  EXPECT_EQ(ToStd(GetSpecialFolderByUserUTF8(CSIDL_APPDATA, sid)), config_);
  EXPECT_TRUE(GetSpecialFolderByUserUTF8(CSIDL_FAVORITES, sid).IsEmpty());
  EXPECT_TRUE(GetSpecialFolderByUserUTF8(99, sid).IsEmpty());
  // A folder common to all users is not any single account's, so the lookup by user has no answer
  // for it.
  EXPECT_TRUE(GetSpecialFolderByUserUTF8(CSIDL_COMMON_APPDATA, sid).IsEmpty());

  try {
    // A null SID is a caller's error and throws, unlike an unknown account or folder, which gives
    // an empty path.
    GetSpecialFolderByUserUTF8(CSIDL_PERSONAL, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), 89);
    EXPECT_EQ(ToStd(e.GetErrorDetails()), "sid");
  }
}

// Another account's folders come from the user-dirs.dirs in its own home.
TEST_F(UserFoldersTest, AnotherAccountsSettings) {
  TempDir otherHome;
  port::UserAccount other;
  // A uid without an account cannot be the current user's, so the settings must be found through
  // other.home and not through this process's variables.
  other.uid = UnusedUid();
  other.name = "someone";
  other.home = otherHome.path();
  ASSERT_NE(other.uid, 0u);
  // The fixture has set XDG_CONFIG_HOME, but that belongs to this process; for another account the
  // path is built from its home.
  EXPECT_EQ(port::UserDirsFile(other), otherHome.path() + "/.config/user-dirs.dirs");
  std::string folder = "unchanged";
  EXPECT_FALSE(port::UserFolderFromSettings(other, CSIDL_PERSONAL, folder)) << "no file yet";
  std::filesystem::create_directories(otherHome.path() + "/.config");
  WriteWholeFile(otherHome.path() + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_TRUE(port::UserFolderFromSettings(other, CSIDL_PERSONAL, folder));
  // $HOME in the file stands for the other account's home, not for the HOME variable, which still
  // holds home_.
  EXPECT_EQ(folder, otherHome.path() + "/Dokumente");
  EXPECT_FALSE(port::UserFolderFromSettings(other, CSIDL_APPDATA, folder))
      << "another account's environment is unknown";
}

TEST(ExpandEnvironmentVariables, WindowsForm) {
  ScopedEnv var("ORVANE_TEST_VAR", "/home/anna");
  struct Case {
    const char* in;
    const char* out;
  };
  // A name is replaced only when it stands between two percent signs and is defined. In the second
  // row the value is followed directly by the b, giving "annab". Undefined names keep their
  // percent signs, as do a lone % and an empty pair.
  const Case kCases[] = {
      {"%ORVANE_TEST_VAR%/Documents", "/home/anna/Documents"},
      {"a%ORVANE_TEST_VAR%b%ORVANE_TEST_VAR%", "a/home/annab/home/anna"},
      {"%ORVANE_UNDEFINED_VAR%/x", "%ORVANE_UNDEFINED_VAR%/x"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"no variables", "no variables"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    CStr text(c.in);
    ExpandEnvironmentVariables(text);
    EXPECT_EQ(ToStd(text), c.out) << c.in;
  }
  // The value's 10 characters and the 1100 that follow exceed what the expansion accepts. The text
  // must then stay whole, with the variable unexpanded, and not be cut off.
  std::string longText = "%ORVANE_TEST_VAR%" + std::string(1100, 'x');
  CStr text(longText.c_str());
  ExpandEnvironmentVariables(text);
  EXPECT_EQ(ToStd(text), longText) << "too long: unchanged";
}

// ---- Program folders ---------------------------------------------------------------------

TEST(ProgramFolders, Locations) {
  // The functions take no size, so the caller must supply a buffer that is large enough.
  char buffer[1024];
  GetProgramDirectory(buffer);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The result keeps its final slash, hence the + 1: "/opt/x/prog" gives "/opt/x/". Callers can
  // append a file name directly.
  EXPECT_EQ(std::string(buffer), exe.substr(0, exe.rfind('/') + 1));

  TempDir tmp;
  {
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    EXPECT_EQ(ToStd(GetTempDirectory()), tmp.path() + "/");
  }
  {
    // A relative TMPDIR is ignored, since its meaning would change with the working directory.
    ScopedEnv tmpdir("TMPDIR", "relative");
    EXPECT_EQ(ToStd(GetTempDirectory()), "/tmp/");
  }

  // Two missing levels stand above the folder, so the check below shows that all of the parents
  // are created and not just the last.
  const std::string data = tmp.path() + "/a/b/data";
  const std::string config = tmp.path() + "/c/config";
  ScopedEnv dataEnv("XDG_DATA_HOME", data);
  ScopedEnv configEnv("XDG_CONFIG_HOME", config);
  GetCommonAppDataDirectory(buffer);
  EXPECT_EQ(std::string(buffer), data + "/orvane/");
  EXPECT_TRUE(std::filesystem::is_directory(data)) << "parents are made";
  EXPECT_FALSE(std::filesystem::exists(data + "/orvane")) << "the folder itself is the settings code's";
  char settings[1024];
  GetSettingsDirectory(settings);
  // Needs buffer to hold the common folder still, so it must come before the next call reuses it.
  EXPECT_STREQ(settings, buffer);

  GetUserAppDataDirectory(buffer);
  EXPECT_EQ(std::string(buffer), config + "/orvane/");
  // Unlike the common folder above, the user's own folder is created in full, including its last
  // part.
  EXPECT_TRUE(std::filesystem::is_directory(config + "/orvane"));
}

TEST(ProgramFolders, FallBackToTheProgramFolder) {
  char program[1024];
  GetProgramDirectory(program);
  // Nothing can be created below /proc, not even by root.
  ScopedEnv dataEnv("XDG_DATA_HOME", "/proc/orvane-none/data");
  ScopedEnv configEnv("XDG_CONFIG_HOME", "/proc/orvane-none/config");
  char buffer[1024];
  GetCommonAppDataDirectory(buffer);
  // When the folder cannot be made, the program's folder is returned without any error, so the
  // caller sees only a different path.
  EXPECT_STREQ(buffer, program);
  GetUserAppDataDirectory(buffer);
  EXPECT_STREQ(buffer, program);
}

// ---- What this platform cannot do ----------------------------------------------------------

TEST(NotOnThisPlatform, ImpersonationAndShares) {
  EXPECT_FALSE(ImpersonateUser("CORP\\bob", "secret"));
  EXPECT_FALSE(ImpersonateUser("bob@corp.example", "secret"));
  // Must return normally even though neither attempt above changed the user; the SID afterwards is
  // still that of the effective uid.
  RevertToSelfOrAbort();
  EXPECT_EQ(ToStd(GetCurrentUserSID()), "S-1-22-1-" + std::to_string(geteuid()));

  EXPECT_EQ(ConnectNetworkShare("\\\\server\\share", nullptr, nullptr, true), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ConnectNetworkShare("\\\\server\\share", "bob", "", false), ERROR_NOT_SUPPORTED);
  CStr remote("stale");
  EXPECT_FALSE(GetNetworkConnection("Z:", remote));
  // Disconnecting reports that nothing is connected, a different code from the refusal to connect.
  EXPECT_EQ(DisconnectNetworkShare("Z:"), ERROR_NOT_CONNECTED);

  struct Case {
    int code;
    bool allowExisting;
    int result;
  };
  // Only 85 and 1202 are turned into 0, and only when an existing connection is allowed; with
  // false they pass through. Other codes come back unchanged either way, so 5 stays 5 even with
  // true.
  const Case kCases[] = {
      {85, true, 0},   {1202, true, 0},  {85, false, 85}, {1202, false, 1202},
      {5, true, 5},    {0, true, 0},     {53, false, 53},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MapAlreadyConnectedError(c.code, c.allowExisting), c.result) << c.code << " " << c.allowExisting;
  }
}

}  // namespace
