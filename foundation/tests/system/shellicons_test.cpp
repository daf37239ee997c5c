/*
 * Checks the shell icon code against real files: which shell event a file change maps to, the
 * registry keys that give a drive letter its icon, and the entry file that gives a folder its
 * icon. The drive tests share the registry store on disk and the sync folder tests share one image
 * beside the test binary, so both fixtures put that state back around each test. The folder tests
 * work in temporary directories of their own and compare the entry file byte for byte, because a
 * user's other settings in it have to survive.
 */
#include "foundation/system/TamberPortIcon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/ShellIcons.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::ReadWholeFile;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

namespace fs = std::filesystem;

// Relative to HKEY_LOCAL_MACHINE. The tests append a backslash and the drive letter, then
// DefaultIcon below that, where the icon is the unnamed value.
constexpr char kDriveIcons[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons";

std::string FolderEntry(const TempDir& dir) { return dir.file(port::kFolderIconEntryFile); }

// The names in a folder, to see that no temporary file is left behind.
std::set<std::string> Names(const std::string& folder) {
  // Directory iteration has no fixed order, so the names go into a set that can be compared
  // directly with an expected one.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// ---- Redraw notices ------------------------------------------------------------

TEST(ShellNotices, EventForEachKindOfChange) {
  TempDir dir;
  WriteWholeFile(dir.file("file"), "x");
  fs::create_directory(dir.file("folder"));
  struct Case {
    const char* name;  // in dir; "gone" does not exist
    // In the rows below 0 gives no type, 1 goes with a folder and 2 with a file; 7 is neither, and
    // its removal is still expected to count as a folder.
    int entryType;
    // The rows treat 2 as the removal; 0, 1 and 3 are all expected to end as an update.
    int operation;
    long event;
  };
  const Case kCases[] = {
      // Without entry type a removal counts as a file, whatever was there.
      {"gone", 0, 2, kShellEventDelete},
      {"folder", 0, 2, kShellEventDelete},
      {"folder", 1, 2, kShellEventRemoveDirectory},
      {"file", 2, 2, kShellEventDelete},
      {"gone", 7, 2, kShellEventRemoveDirectory},  // not a file: a folder went
      // Any other change is an update, looked up or not.
      {"folder", 0, 1, kShellEventUpdateItem},
      {"file", 0, 1, kShellEventUpdateItem},
      {"gone", 0, 0, kShellEventUpdateItem},
      {"folder", 1, 3, kShellEventUpdateItem},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // and numbers tell which row failed.
  for (const Case& c : kCases) {
    const std::string path = dir.file(c.name);
    EXPECT_EQ(c.event, GetShellChangeEvent(path.c_str(), c.entryType, c.operation))
        << c.name << " " << c.entryType << " " << c.operation;
  }
}

TEST(ShellNotices, NullPathIsAnAssertionAndNothingElseThrows) {
  // Caught by hand because EXPECT_THROW would check the type alone, while the code, the texts and
  // the first frame matter here too.
  try {
    RefreshFileOverlayIcons(nullptr, 0, 2);
    // Reached when the call returns normally. FAIL also leaves the test function, so the calls
    // further down are not tried in that case.
    FAIL() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(89, e.GetCode());
    EXPECT_STREQ("xAssertFailed", e.GetCodeString());
    // This is the text of the asserted condition, so renaming the parameter or rewording the
    // condition means changing this string as well.
    EXPECT_STREQ("updatedPath != NULL", e.GetErrorDetails());
    EXPECT_STREQ("RefreshFileOverlayIcons", e.GetFirstFrame().function);
  }
  TempDir dir;
  // 5000 characters exceed the Linux path limit of 4096, so system calls reject this path. The
  // notices must swallow that failure, unlike the null path above.
  const std::string tooLong(5000, 'a');
  EXPECT_NO_THROW(RefreshFileOverlayIcons(dir.path().c_str(), 0, 1));
  EXPECT_NO_THROW(RefreshFileOverlayIcons(tooLong.c_str(), 0, 2));
  EXPECT_NO_THROW(RefreshFileIcon(nullptr));
  EXPECT_NO_THROW(RefreshFileIcon(dir.path().c_str()));
  EXPECT_NO_THROW(RefreshFileIcon(tooLong.c_str()));
}

// The drive tests spell the second number out again as ",-202", so a change to it has to be made
// in their expected strings too.
TEST(ShellNotices, CurrentSystemsUseTheNewerIconNumbers) {
  EXPECT_EQ(200, GetOverlayIconIndex());
  EXPECT_EQ(202, kDriveIconResource);
}

// ---- Drive icons -----------------------------------------------------------------

// Every test starts from empty hives.
class DriveIcons : public ::testing::Test {
 protected:
  // Clearing before the test as well as after it covers a store left by a run that was cut off
  // before TearDown.
  void SetUp() override { RemoveStores(); }
  void TearDown() override { RemoveStores(); }

  // Removes the whole registry folder, so the common data directory has to be one whose stores may
  // be lost. The error_code overload reports trouble through ec instead of throwing, and the
  // result is ignored on purpose: a folder that does not exist is the normal case.
  static void RemoveStores() {
    std::error_code ec;
    fs::remove_all(port::CommonAppDataDirectory() + "/registry", ec);
  }

  // Returns a marker in angle brackets instead of failing, so one EXPECT_EQ can both compare the
  // value and show what was missing. A test can also expect the marker itself, as the removal test
  // does with "<no key>".
  static std::string DefaultIconValue(char letter) {
    const std::string path = std::string(kDriveIcons) + "\\" + letter + "\\DefaultIcon";
    HKEY key = port::RegistryOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
    if (key == nullptr) return "<no key>";
    uint32 type = 0;
    std::string data;
    const bool found = port::RegistryQueryValue(key, "", type, data);
    // Closed before the result is looked at, so the early returns below do not leak the handle.
    port::RegistryCloseKey(key);
    if (!found) return "<no value>";
    if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
    // The port call above settles that the value exists and is a string; the text itself is then
    // read through TRegistryKey.
    TRegistryKey holder(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
    CStr text;
    holder.GetString("", text);
    return std::string(text);
  }

  static std::set<std::string> Children(const std::string& path) {
    std::set<std::string> names;
    TRegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ);
    CStr name;
    // The loop has no increment of its own: it relies on EnumSubKey to advance index and to return
    // false after the last subkey.
    for (int index = 0; key.EnumSubKey(index, name);) names.insert(std::string(name));
    return names;
  }
};

TEST_F(DriveIcons, CreatesTheKeysAndRewritesOnlyTheValue) {
  // An icon location is a file, a comma and a number; by Windows convention a negative number
  // names a resource by its identifier instead of its position.
  const std::string expected = port::ProgramFilePath() + ",-202";
  // Makes sure the path really names the test binary. With an empty path the expected value would
  // shrink to ",-202" and could match an equally wrong stored value.
  ASSERT_NE(std::string::npos, expected.find("foundation_tests"));

  ASSERT_TRUE(SetDriveIcon('M'));
  EXPECT_EQ(expected, DefaultIconValue('M'));
  EXPECT_EQ(std::set<std::string>({"M"}), Children(kDriveIcons));
  EXPECT_EQ(std::set<std::string>({"DefaultIcon"}), Children(std::string(kDriveIcons) + "\\M"));

  // Again, and with the lower-case letter: the same keys, the value rewritten.
  {
    // The inner scope ends this key object's life before SetDriveIcon runs again. The stale text
    // proves that the second call really writes, since the correct value was already there.
    TRegistryKey icon(HKEY_LOCAL_MACHINE, (std::string(kDriveIcons) + "\\M\\DefaultIcon").c_str(),
                      KEY_ALL_ACCESS);
    ASSERT_TRUE(icon.SetString("", "stale"));
  }
  // A lower-case letter has to land on the existing upper-case key; a separate "m" key would show
  // up in the set two lines down.
  ASSERT_TRUE(SetDriveIcon('m'));
  EXPECT_EQ(expected, DefaultIconValue('M'));
  EXPECT_EQ(std::set<std::string>({"M"}), Children(kDriveIcons));

  ASSERT_TRUE(SetDriveIcon('Z'));
  EXPECT_EQ(std::set<std::string>({"M", "Z"}), Children(kDriveIcons));
}

TEST_F(DriveIcons, KeepsWhatTheExplorerKeyAlreadyHolds) {
  {
    // An empty path opens the hive itself. The single CreateSubKey call makes the whole chain of
    // keys, so Explorer exists for the next open, and Other becomes a sibling of the later
    // DriveIcons key.
    TRegistryKey root(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
    ASSERT_TRUE(root.CreateSubKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Other"));
    TRegistryKey explorer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer",
                          KEY_ALL_ACCESS);
    ASSERT_TRUE(explorer.SetString("Setting", "kept"));
  }
  ASSERT_TRUE(SetDriveIcon('Q'));
  TRegistryKey explorer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer",
                        KEY_READ);
  CStr value;
  ASSERT_TRUE(explorer.GetString("Setting", value));
  EXPECT_STREQ("kept", value);
  EXPECT_EQ(std::set<std::string>({"DriveIcons", "Other"}),
            Children("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer"));
}

TEST_F(DriveIcons, RemovingLeavesTheLetterKey) {
  ASSERT_TRUE(SetDriveIcon('M'));
  RemoveDriveIcon('m');
  EXPECT_EQ("<no key>", DefaultIconValue('M'));
  // Just the DefaultIcon key goes. The letter key stays, now without subkeys, and setting the icon
  // again further down builds on it.
  EXPECT_EQ(std::set<std::string>({"M"}), Children(kDriveIcons));
  EXPECT_TRUE(Children(std::string(kDriveIcons) + "\\M").empty());
  RemoveDriveIcon('M');  // nothing left to remove: no failure
  ASSERT_TRUE(SetDriveIcon('M'));
  EXPECT_EQ(port::ProgramFilePath() + ",-202", DefaultIconValue('M'));
}

TEST_F(DriveIcons, FailuresGiveFalse) {
  // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so they catch a range check that is
  // off by one. A backslash would add a level to the key path, and '\0' would end the path early.
  for (char letter : {'1', '\\', '\0', ':', '@', '['}) {
    EXPECT_FALSE(SetDriveIcon(letter)) << static_cast<int>(letter);
    RemoveDriveIcon(letter);
  }
  EXPECT_TRUE(Children(kDriveIcons).empty());

  // A store that cannot be read is never overwritten: the icon cannot be set.
  const std::string store = port::RegistryStoreFile(HKEY_LOCAL_MACHINE);
  // An empty name would send the folder creation and the write below to the wrong place, so the
  // test stops here.
  ASSERT_FALSE(store.empty());
  // The fixture has removed the registry folder, and writing the file needs it back;
  // create_directories also accepts one that already exists.
  fs::create_directories(fs::path(store).parent_path());
  WriteWholeFile(store, "this is no key store\n");
  EXPECT_FALSE(SetDriveIcon('M'));
  EXPECT_EQ("this is no key store\n", ReadWholeFile(store));
}

// ---- Folder icon entries ----------------------------------------------------------

constexpr char kIcon[] = "/opt/orvane/orvane-sync-folder.png";

TEST(FolderIconEntry, SetAndClearKeepTheRestOfTheFile) {
  struct Case {
    const char* label;
    const char* before;  // nullptr: no entry file
    const char* afterSet;
    const char* afterClear;  // nullptr: the entry file is gone
  };
  // Take "group before others": setting folds both Icon lines into one at the place of the first,
  // and clearing then empties the group, so its header and the blank line after it go too.
  // Clearing does not bring back an earlier icon, nor does it take away the final line end that
  // setting added. In "our old entry" the Comment line keeps the group alive.
  const Case kCases[] = {
      {"no file", nullptr, "[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\n", nullptr},
      {"view settings only", "[Dolphin]\nViewMode=1\n",
       "[Dolphin]\nViewMode=1\n\n[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\n",
       "[Dolphin]\nViewMode=1\n"},
      {"no final line end", "[Dolphin]\nViewMode=1",
       "[Dolphin]\nViewMode=1\n\n[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\n",
       "[Dolphin]\nViewMode=1\n"},
      {"our old entry", "[Desktop Entry]\nIcon = /usr/old/orvane-sync-folder.png\nComment=x\n[Dolphin]\nA=1\n",
       "[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\nComment=x\n[Dolphin]\nA=1\n",
       "[Desktop Entry]\nComment=x\n[Dolphin]\nA=1\n"},
      {"group before others", "[Desktop Entry]\nIcon=x\nIcon=y\n\n[Dolphin]\nA=1\n",
       "[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\n\n[Dolphin]\nA=1\n", "[Dolphin]\nA=1\n"},
      {"localised icons are others'", "[Desktop Entry]\nIcon[de]=z\n",
       "[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\nIcon[de]=z\n", "[Desktop Entry]\nIcon[de]=z\n"},
      {"empty file", "", "[Desktop Entry]\nIcon=/opt/orvane/orvane-sync-folder.png\n", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.before != nullptr) WriteWholeFile(FolderEntry(dir), c.before);
    ASSERT_TRUE(port::SetFolderIcon(dir.path().c_str(), kIcon));
    EXPECT_EQ(c.afterSet, ReadWholeFile(FolderEntry(dir)));
    // Setting it again changes nothing.
    ASSERT_TRUE(port::SetFolderIcon((dir.path() + "/").c_str(), kIcon));
    // The second call passed the folder with a trailing slash, which must reach the same entry
    // file. A repeated group, blank line or Icon line would show up here.
    EXPECT_EQ(c.afterSet, ReadWholeFile(FolderEntry(dir)));
    EXPECT_EQ(std::set<std::string>({".directory"}), Names(dir.path()));

    EXPECT_TRUE(port::ClearFolderIcon(dir.path().c_str(), kIcon));
    // When nothing remains after clearing, the entry file is removed, even in the "empty file" row
    // where one existed beforehand.
    if (c.afterClear == nullptr) {
      EXPECT_FALSE(fs::exists(FolderEntry(dir)));
    } else {
      EXPECT_EQ(c.afterClear, ReadWholeFile(FolderEntry(dir)));
    }
    EXPECT_TRUE(port::ClearFolderIcon(dir.path().c_str(), kIcon));  // nothing left: true
  }
}

TEST(FolderIconEntry, ClearLeavesOtherIconsAlone) {
  TempDir dir;
  const std::string own = "[Desktop Entry]\nIcon=folder-red\n";
  WriteWholeFile(FolderEntry(dir), own);
  // The icon in the file is not the one passed in, so there is nothing to clear; that counts as
  // success and the file keeps its bytes.
  EXPECT_TRUE(port::ClearFolderIcon(dir.path().c_str(), kIcon));
  EXPECT_EQ(own, ReadWholeFile(FolderEntry(dir)));
}

TEST(FolderIconEntry, ModeAndReadersOfTheFormat) {
  TempDir dir;
  WriteWholeFile(FolderEntry(dir), "[Dolphin]\nViewMode=1\n");
  // 0640 differs from the 0644 expected of a new entry file, so the check below can tell a
  // carried-over mode from a default one.
  chmod(FolderEntry(dir).c_str(), 0640);
  ASSERT_TRUE(port::SetFolderIcon(dir.path().c_str(), kIcon));
  struct stat st;
  ASSERT_EQ(0, stat(FolderEntry(dir).c_str(), &st));
  // The mask drops the file type bits of st_mode but keeps the set-id and sticky bits, so a stray
  // special bit fails the comparison as well.
  EXPECT_EQ(0640u, st.st_mode & 07777);  // the old file's mode carries over

  TempDir fresh;
  ASSERT_TRUE(port::SetFolderIcon(fresh.path().c_str(), kIcon));
  ASSERT_EQ(0, stat(FolderEntry(fresh).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);

  // GTEST_SKIP returns from the test, so it stands after the mode checks, which need no tool.
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // An independent reader of the key file format finds the icon.
  const auto r = RunCommand(
      "python3 -c " +
      ShellQuote("import configparser, sys\n"
                 "c = configparser.ConfigParser(interpolation=None, strict=False)\n"
                 "c.optionxform = str\n"
                 "c.read(sys.argv[1])\n"
                 "print(c['Desktop Entry']['Icon'], c['Dolphin']['ViewMode'])\n") +
      " " + ShellQuote(FolderEntry(dir)));
  // A missing group or key raises an error in the script and gives a non-zero exit. The
  // optionxform line matters because configparser otherwise lower-cases key names, and switching
  // interpolation off keeps percent signs literal.
  ASSERT_EQ(0, r.exitCode);
  EXPECT_EQ(std::string(kIcon) + " 1\n", r.output);
}

TEST(FolderIconEntry, WhatIsNotAnEntryFileIsLeftAlone) {
  // A link under the entry's name is neither written through nor followed.
  TempDir dir;
  // The target lies in another directory, so a write through the link would change a file outside
  // the folder being decorated.
  TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  WriteWholeFile(target, "precious\n");
  ASSERT_EQ(0, symlink(target.c_str(), FolderEntry(dir).c_str()));
  EXPECT_FALSE(port::SetFolderIcon(dir.path().c_str(), kIcon));
  EXPECT_FALSE(port::ClearFolderIcon(dir.path().c_str(), kIcon));
  EXPECT_EQ("precious\n", ReadWholeFile(target));
  // Replacing the link with a regular file would leave the target intact, so the check on its
  // contents cannot notice that; this one does.
  EXPECT_TRUE(fs::is_symlink(FolderEntry(dir)));

  TempDir withFolder;
  fs::create_directory(FolderEntry(withFolder));
  EXPECT_FALSE(port::SetFolderIcon(withFolder.path().c_str(), kIcon));
  EXPECT_TRUE(fs::is_directory(FolderEntry(withFolder)));

  TempDir large;
  // 100 * 1024 gives 102400 bytes, more than setting an icon accepts for an existing entry file.
  // The unchanged size afterwards shows that it was not cut short.
  const std::string big(100 * 1024, '#');
  WriteWholeFile(FolderEntry(large), big);
  EXPECT_FALSE(port::SetFolderIcon(large.path().c_str(), kIcon));
  EXPECT_EQ(big.size(), fs::file_size(FolderEntry(large)));

  TempDir parent;
  const std::string missing = parent.file("missing");
  EXPECT_FALSE(port::SetFolderIcon(missing.c_str(), kIcon));
  EXPECT_FALSE(fs::exists(missing));
  // A folder that does not exist has no icon to clear, so clearing succeeds where setting fails.
  EXPECT_TRUE(port::ClearFolderIcon(missing.c_str(), kIcon));
  EXPECT_FALSE(port::SetFolderIcon(nullptr, kIcon));
  EXPECT_FALSE(port::SetFolderIcon(dir.path().c_str(), "a\nIcon=b"));
}

TEST(FolderIconEntry, TheServiceWritesItForTheFolderOwner) {
  // Run as root (the service), a new entry file belongs to the folder's
  // owner, and a replaced one keeps its owner, so the user's file manager
  // may still write its own settings into it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // An owner other than root makes the difference visible: a file simply left to its creator would
  // belong to user 0.
  ASSERT_EQ(0, chown(dir.path().c_str(), 65534, 65534));
  ASSERT_TRUE(port::SetFolderIcon(dir.path().c_str(), kIcon));
  struct stat st;
  ASSERT_EQ(0, stat(FolderEntry(dir).c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);

  TempDir other;
  WriteWholeFile(FolderEntry(other), "[Dolphin]\nViewMode=1\n");
  // The folder still belongs to root while its entry file has a third owner, so the expected 65533
  // can come from the old file alone, not from the folder or the process.
  ASSERT_EQ(0, chown(FolderEntry(other).c_str(), 65533, 65533));
  ASSERT_TRUE(port::SetFolderIcon(other.path().c_str(), kIcon));
  ASSERT_EQ(0, stat(FolderEntry(other).c_str(), &st));
  EXPECT_EQ(65533u, st.st_uid);
  EXPECT_EQ(65533u, st.st_gid);
}

TEST(FolderIconEntry, UnwritableFolderLeavesNoTrace) {
  // Root is not held back by permission bits, so the chmod below would not make the write fail.
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  TempDir dir;
  const std::string before = "[Dolphin]\nViewMode=1\n";
  WriteWholeFile(FolderEntry(dir), before);
  // 0555 still allows listing and reading but no creating, renaming or removing of names in the
  // folder.
  chmod(dir.path().c_str(), 0555);
  EXPECT_FALSE(port::SetFolderIcon(dir.path().c_str(), kIcon));
  // Write permission has to return before the temporary directory can be emptied and deleted.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(before, ReadWholeFile(FolderEntry(dir)));
  EXPECT_EQ(std::set<std::string>({".directory"}), Names(dir.path()));
}

// ---- Sync folders ------------------------------------------------------------------

// The image lies beside the program; the test puts one beside the test
// binary for the time of a test when the build has none.
class SyncFolderIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    icon = port::SyncFolderIconFile();
    // The file name is appended without a separator, so ProgramDirectory has to end in one. A
    // failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(port::ProgramDirectory() + "orvane-sync-folder.png", icon);
  }
  void TearDown() override {
    // TearDown runs after a failed test too. An image that came with the build is not deleted,
    // because placed stays false for it.
    if (placed) fs::remove(icon);
  }
  void PlaceIcon() {
    if (fs::exists(icon)) return;
    // These tests need the file to exist and compare its path, not its picture, so a few bytes
    // will do.
    WriteWholeFile(icon, "\x89PNG\r\n\x1a\n");
    placed = true;
  }

  std::string icon;
  bool placed = false;
};

TEST_F(SyncFolderIcon, DecoratesOnlyWithTheImage) {
  // Has to come before PlaceIcon, which would end the situation tested here. It is skipped when
  // the build already supplies the image.
  if (!fs::exists(icon)) {
    // An entry naming a missing image would show a broken icon.
    TempDir plain;
    // The missing image is not reported: the call returns true and the folder stays empty.
    EXPECT_TRUE(SetSyncFolderIcon(plain.path().c_str(), true));
    EXPECT_TRUE(Names(plain.path()).empty());
  }
  PlaceIcon();
  TempDir dir;
  WriteWholeFile(FolderEntry(dir), "[Dolphin]\nViewMode=2\n");
  EXPECT_TRUE(SetSyncFolderIcon(dir.path().c_str(), true));
  EXPECT_EQ("[Dolphin]\nViewMode=2\n\n[Desktop Entry]\nIcon=" + icon + "\n", ReadWholeFile(FolderEntry(dir)));
  EXPECT_TRUE(SetSyncFolderIcon(dir.path().c_str(), false));
  EXPECT_EQ("[Dolphin]\nViewMode=2\n", ReadWholeFile(FolderEntry(dir)));
  // No Desktop.ini: nothing here reads it.
  EXPECT_EQ(std::set<std::string>({".directory"}), Names(dir.path()));

  TempDir bare;
  EXPECT_TRUE(SetSyncFolderIcon(bare.path().c_str(), true));
  EXPECT_TRUE(fs::exists(FolderEntry(bare)));
  EXPECT_TRUE(SetSyncFolderIcon(bare.path().c_str(), false));
  // The entry held nothing but the icon, so switching it off removes the file and leaves the
  // folder as it was.
  EXPECT_TRUE(Names(bare.path()).empty());
}

TEST_F(SyncFolderIcon, NeverFailsTheCaller) {
  TempDir parent;
  const std::string missing = parent.file("missing");
  // SetFolderIcon returns false for a missing or null folder; this call has to return true for
  // both, whether the icon is switched on or off, and must not create the folder.
  EXPECT_TRUE(SetSyncFolderIcon(missing.c_str(), true));
  EXPECT_TRUE(SetSyncFolderIcon(missing.c_str(), false));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(SetSyncFolderIcon(nullptr, true));
  EXPECT_TRUE(SetSyncFolderIcon(nullptr, false));
}

}  // namespace
