/*
 * Exercises a registry whose hives are text files, one per root key, in a "registry" folder under
 * the common application data directory. The fixture wipes that folder around each test, and the
 * tests first build their keys with CreatePath, because opening a missing key fails. Values then
 * go in and out through TRegistryKey, while port::RegistryQueryValue and port::RegistrySetValue
 * reach the raw type and bytes beneath it. Other tests look at the store file itself: its name,
 * mode, text and behaviour when damaged. The last ones fork processes or start threads, since the
 * store files are what those writers and readers share.
 */
#include "foundation/system/TRegistryKey.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Every test starts from empty hives.
class RegistryTest : public ::testing::Test {
 protected:
  // Clearing at both ends means a test neither inherits keys from an earlier one nor leaves any
  // for a later one, whatever order they run in.
  void SetUp() override { RemoveStores(); }
  void TearDown() override { RemoveStores(); }

  static void RemoveStores() {
    // The error_code overload keeps remove_all from throwing, so a folder that cannot be removed
    // does not abort the test here.
    std::error_code ec;
    std::filesystem::remove_all(port::CommonAppDataDirectory() + "/registry", ec);
  }

  // Creates a path of keys the way the callers do: open the deepest key, and
  // when that fails create the missing keys level by level from the top.
  static bool CreatePath(HKEY root, const std::string& path) {
    // With "SOFTWARE\Orvane" on an empty hive this open fails. The loop then creates "SOFTWARE"
    // under the root (done is "") and, in its second pass, "Orvane" under "SOFTWARE".
    TRegistryKey deepest(root, path.c_str(), KEY_ALL_ACCESS);
    if (deepest.IsOpen()) return true;
    std::string done;
    size_t start = 0;
    // The last part sets end to path.size(), so start becomes path.size() + 1 and the loop stops.
    while (start <= path.size()) {
      size_t end = path.find('\\', start);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(start, end - start);
      // An empty done opens the hive's root. The parent is opened with KEY_READ only, so these
      // tests rely on CreateSubKey working without a create right on the handle.
      TRegistryKey parent(root, done.c_str(), KEY_READ);
      if (!parent.IsOpen()) return false;
      std::string next = done.empty() ? part : done + "\\" + part;
      TRegistryKey child(root, next.c_str(), KEY_ALL_ACCESS);
      // A level that already exists is left as it is; only a missing one is created, and a failure
      // there ends the whole path.
      if (!child.IsOpen() && !parent.CreateSubKey(part.c_str())) return false;
      done = next;
      start = end + 1;
    }
    // Success is judged by opening the full path afresh, not by the results of the single
    // creations.
    TRegistryKey check(root, path.c_str(), KEY_ALL_ACCESS);
    return check.IsOpen();
  }

  // Builds the raw bytes of a stored string: each UTF-16 unit low byte first, then a two-byte NUL.
  // For u"bare" that is 8 + 2 = 10 bytes.
  static std::string Utf16Le(const std::u16string& text) {
    std::string out;
    for (char16_t u : text) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    }
    out.append(2, '\0');
    return out;
  }
};

TEST_F(RegistryTest, ManagerSwitchesRoundTrip) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing"));
  {
    // The inner scope ends before the checks, so the values are read back through handles opened
    // after the writing ones are gone.
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(key.IsOpen());
    EXPECT_TRUE(key.SetString("EnableIconOverlays", "1"));
    TRegistryKey sharing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_SET_VALUE);
    ASSERT_TRUE(sharing.IsOpen());
    EXPECT_TRUE(sharing.SetString("PublicSharingEnabled", "0"));
    EXPECT_TRUE(sharing.SetString("My Disk", "1"));
    EXPECT_TRUE(sharing.SetString("My Disk", "0"));  // replaces, not adds
  }
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ);
  CStr value;
  ASSERT_TRUE(key.GetString("EnableIconOverlays", value));
  EXPECT_STREQ("1", value);
  TRegistryKey sharing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_READ);
  ASSERT_TRUE(sharing.GetString("PublicSharingEnabled", value));
  EXPECT_STREQ("0", value);
  ASSERT_TRUE(sharing.GetString("My Disk", value));
  EXPECT_STREQ("0", value);

  // Hives are separate stores.
  TRegistryKey user(HKEY_CURRENT_USER, "SOFTWARE\\Orvane", KEY_READ);
  // The same path was created under HKEY_LOCAL_MACHINE only, so finding it here would mean that
  // the two roots share a store.
  EXPECT_FALSE(user.IsOpen());
}

TEST_F(RegistryTest, ValuesKeepTheirTextExactly) {
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Software\\Test"));
  TRegistryKey key(HKEY_CURRENT_USER, "Software\\Test", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.IsOpen());
  struct Case {
    const char* name;
    std::string value;
  };
  // The texts cover the characters a quoted, escaped text file could spoil: quotes, percent signs,
  // backslashes, line ends and multi-byte UTF-8. The 1023 characters are the longest value
  // accepted; OverlongNamesAndValuesAreRefusedNotCut shows 1024 being refused.
  const Case kCases[] = {
      {"", "the default value"},
      {"empty", ""},
      {"unicode", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"quotes and escapes", "a \"b\" %41 \\c\\ 100%"},
      {"control", "line1\nline2\ttab\r"},
      {"name with spaces \xC3\xA9", "x"},
      {"longest", std::string(1023, 'q')},
  };
  for (const Case& c : kCases) EXPECT_TRUE(key.SetString(c.name, c.value.c_str())) << c.name;
  // A second holder, so nothing comes from the first one's memory.
  TRegistryKey again(HKEY_CURRENT_USER, "software\\TEST", KEY_READ);
  ASSERT_TRUE(again.IsOpen());
  for (const Case& c : kCases) {
    // The preset text makes the "empty" case meaningful: GetString has to overwrite it with "",
    // not just return true.
    CStr value("unchanged");
    ASSERT_TRUE(again.GetString(c.name, value)) << c.name;
    EXPECT_EQ(c.value, std::string(value)) << c.name;
  }
  CStr value;
  ASSERT_TRUE(again.GetString(nullptr, value));  // null is the default value
  EXPECT_STREQ("the default value", value);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "software\\ORVANE", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.IsOpen());
  ASSERT_TRUE(key.SetString("EnableIconOverlays", "1"));
  // If case made a second value of this, the lookup below could still find the old "1".
  ASSERT_TRUE(key.SetString("ENABLEICONOVERLAYS", "0"));  // the same value
  CStr value;
  ASSERT_TRUE(key.GetString("enableiconoverlays", value));
  EXPECT_STREQ("0", value);
  // Non-ASCII letters fold too.
  ASSERT_TRUE(key.CreateSubKey("\xC3\xA9t\xC3\xA9"));  // été
  // The key was created with small é (C3 A9) and is opened with capital É (C3 89), so folding
  // ASCII letters alone would not find it.
  TRegistryKey upper(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\\xC3\x89T\xC3\x89", KEY_READ);
  EXPECT_TRUE(upper.IsOpen());

  TRegistryKey root(HKEY_LOCAL_MACHINE, "", KEY_READ);
  ASSERT_TRUE(root.IsOpen());
  int index = 0;
  CStr name;
  // The root has one child, so index 0 must be it. CreatePath made it as "SOFTWARE", and opening
  // it later as "software" must not have changed the stored name.
  ASSERT_TRUE(root.EnumSubKey(index, name));
  EXPECT_STREQ("SOFTWARE", name);  // the spelling it was created with
}

TEST_F(RegistryTest, StringValueStoresItsNul) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.SetString("EnableIconOverlays", "1"));
  uint32 type = 0;
  std::string data;
  ASSERT_TRUE(port::RegistryQueryValue(key.GetHandle(), "EnableIconOverlays", type, data));
  EXPECT_EQ(REG_SZ, type);
  // SetString turns the one-character text into two UTF-16LE units, '1' and NUL, which makes 4
  // bytes. The explicit length is needed because a std::string built from the bare literal would
  // stop at its first 0 byte.
  EXPECT_EQ(std::string("1\0\0\0", 4), data);
}

TEST_F(RegistryTest, OnlyStringTypesRead) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Types", KEY_ALL_ACCESS);
  // The raw call is used because SetString stores REG_SZ, and this test needs other types and a
  // string without its NUL.
  ASSERT_TRUE(port::RegistrySetValue(key.GetHandle(), "dword", REG_DWORD, std::string("\x01\0\0\0", 4)));
  ASSERT_TRUE(port::RegistrySetValue(key.GetHandle(), "binary", REG_BINARY, std::string("a\0b", 3)));
  ASSERT_TRUE(port::RegistrySetValue(key.GetHandle(), "expand", REG_EXPAND_SZ, Utf16Le(u"%SystemRoot%\\x")));
  // A string stored without its NUL still reads whole.
  std::string bare = Utf16Le(u"bare");
  // Drops the two NUL bytes that Utf16Le added, leaving the 8 bytes of the four letters.
  bare.resize(bare.size() - 2);
  ASSERT_TRUE(port::RegistrySetValue(key.GetHandle(), "bare", REG_SZ, bare));

  CStr value("unchanged");
  EXPECT_FALSE(key.GetString("dword", value));
  EXPECT_FALSE(key.GetString("binary", value));
  EXPECT_FALSE(key.GetString("missing", value));
  // One check covers the three failed reads: neither a wrong type nor a missing value may touch
  // the caller's string.
  EXPECT_STREQ("unchanged", value);
  ASSERT_TRUE(key.GetString("expand", value));
  EXPECT_STREQ("%SystemRoot%\\x", value);  // not expanded
  ASSERT_TRUE(key.GetString("bare", value));
  EXPECT_STREQ("bare", value);

  // The raw bytes of the other types survive the store file.
  uint32 type = 0;
  std::string data;
  ASSERT_TRUE(port::RegistryQueryValue(key.GetHandle(), "binary", type, data));
  EXPECT_EQ(REG_BINARY, type);
  // The comparison needs the length 3 as well, since the data has a 0 byte in the middle.
  EXPECT_EQ(std::string("a\0b", 3), data);
}

TEST_F(RegistryTest, EnumSubKeyListsInRegistryOrder) {
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Parent"));
  TRegistryKey parent(HKEY_CURRENT_USER, "Parent", KEY_READ);
  ASSERT_TRUE(parent.IsOpen());
  // Upper-cased order: '_' (0x5F) sorts after the letters.
  for (const char* child : {"gamma", "_under", "Alpha", "beta"}) ASSERT_TRUE(parent.CreateSubKey(child));
  // The children were created in another order, so this cannot pass by listing them as they were
  // made. Folding to lower case would put '_' (0x5F) before 'a' (0x61) and give a different list.
  const char* kExpected[] = {"Alpha", "beta", "gamma", "_under"};
  int index = 0;
  for (const char* expected : kExpected) {
    CStr name;
    int before = index;
    ASSERT_TRUE(parent.EnumSubKey(index, name)) << expected;
    EXPECT_STREQ(expected, name);
    // EnumSubKey moves the index on itself, so a caller loops by passing the same variable again.
    EXPECT_EQ(before + 1, index);
  }
  CStr name("unchanged");
  EXPECT_FALSE(parent.EnumSubKey(index, name));
  // The four children use positions 0 to 3. The call at 4 fails but still moves the index, which
  // gives 5, so after a failed call the index is not the number of children.
  EXPECT_EQ(5, index);  // one past the failed position
  EXPECT_STREQ("unchanged", name);

  // Listing needs the right to list.
  TRegistryKey noList(HKEY_CURRENT_USER, "Parent", KEY_QUERY_VALUE);
  index = 0;
  // KEY_QUERY_VALUE gives the right to read values but not to enumerate subkeys, so the call fails
  // although the key has children.
  EXPECT_FALSE(noList.EnumSubKey(index, name));
}

TEST_F(RegistryTest, CreateSubKeyMakesEveryMissingLevel) {
  // A null path opens the hive's root, as "" does elsewhere.
  TRegistryKey root(HKEY_CURRENT_USER, nullptr, KEY_READ);
  ASSERT_TRUE(root.IsOpen());
  ASSERT_TRUE(root.CreateSubKey("A\\B\\C"));
  EXPECT_TRUE(root.CreateSubKey("A\\B\\C"));  // an existing key is found
  TRegistryKey c(HKEY_CURRENT_USER, "A\\B\\C", KEY_READ);
  EXPECT_TRUE(c.IsOpen());
  // Opening relative to an open key.
  TRegistryKey a(HKEY_CURRENT_USER, "A", KEY_READ);
  // The parent may be any open key's handle, not only a predefined root; "B" is then looked up
  // below "A".
  TRegistryKey b(a.GetHandle(), "B", KEY_READ);
  EXPECT_TRUE(b.IsOpen());

  struct Case {
    const char* path;
    bool ok;
  };
  // An empty level at the start or in the middle of a path is refused, while a single separator at
  // the end is ignored. The empty path names the key itself, which exists, so it succeeds.
  const Case kCases[] = {
      {"\\Lead", false}, {"Dbl\\\\Sep", false}, {"Trail\\", true}, {"", true},
  };
  for (const Case& c2 : kCases) EXPECT_EQ(c2.ok, root.CreateSubKey(c2.path)) << c2.path;
  // Opened without the separator, to show that "Trail\" created a key named "Trail".
  TRegistryKey trail(HKEY_CURRENT_USER, "Trail", KEY_READ);
  EXPECT_TRUE(trail.IsOpen());
}

TEST_F(RegistryTest, DeleteLeavesKeysWithChildren) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing"));
  // The refusal must leave the key and its child in place, so callers have to delete from the
  // deepest key upwards.
  EXPECT_FALSE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  EXPECT_TRUE(TRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ).IsOpen());
  EXPECT_TRUE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "software\\orvane\\publicsharing"));
  EXPECT_FALSE(TRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_READ).IsOpen());
  EXPECT_FALSE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing"));  // gone
  EXPECT_FALSE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, ""));  // never the root itself
  EXPECT_FALSE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, nullptr));
  // The same call that was refused at first succeeds now, because its only child is gone.
  EXPECT_TRUE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
}

TEST_F(RegistryTest, ClosedAndDeletedKeysFail) {
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Gone"));
  TRegistryKey key(HKEY_CURRENT_USER, "Gone", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.SetString("v", "1"));
  key.Close();
  EXPECT_FALSE(key.IsOpen());
  CStr value;
  EXPECT_FALSE(key.GetString("v", value));
  EXPECT_FALSE(key.SetString("v", "2"));
  EXPECT_FALSE(key.CreateSubKey("x"));
  int index = 0;
  EXPECT_FALSE(key.EnumSubKey(index, value));
  // On a closed key EnumSubKey fails before it touches the index, unlike the call past the last
  // child, which moves it on.
  EXPECT_EQ(0, index);

  // A handle does not keep its key alive.
  ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, "Gone", KEY_ALL_ACCESS));
  // The key is deleted while this object still has it open; the calls that follow go through that
  // old handle.
  ASSERT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, "Gone"));
  EXPECT_FALSE(key.GetString("v", value));
  EXPECT_FALSE(key.SetString("v", "3"));
  EXPECT_FALSE(key.CreateSubKey("x"));
  // Checks that the refused SetString and CreateSubKey did not bring the deleted key back.
  EXPECT_FALSE(TRegistryKey(HKEY_CURRENT_USER, "Gone", KEY_READ).IsOpen());
}

TEST_F(RegistryTest, AccessRightsOfTheHandleApply) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  TRegistryKey reader(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ);
  EXPECT_FALSE(reader.SetString("EnableIconOverlays", "1"));
  TRegistryKey writer(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE);
  ASSERT_TRUE(writer.SetString("EnableIconOverlays", "1"));
  CStr value;
  // The rights are those asked for at opening, so a handle with KEY_SET_VALUE alone cannot read
  // back even what it has just written.
  EXPECT_FALSE(writer.GetString("EnableIconOverlays", value));
  // The reader was opened before the value existed and still finds it: an open handle sees later
  // changes to the store.
  EXPECT_TRUE(reader.GetString("EnableIconOverlays", value));
}

TEST_F(RegistryTest, OverlongNamesAndValuesAreRefusedNotCut) {
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Long"));
  TRegistryKey key(HKEY_CURRENT_USER, "Long", KEY_ALL_ACCESS);
  // One character over the limit; the same text is tried as a value, as a value name and as a key
  // name.
  std::string tooLong(1024, 'x');
  EXPECT_FALSE(key.SetString("v", tooLong.c_str()));
  EXPECT_FALSE(key.SetString(tooLong.c_str(), "v"));
  EXPECT_FALSE(key.CreateSubKey(tooLong.c_str()));
  // 512 two-unit characters are 1024 units; 511 fit.
  std::string emoji;
  // Each emoji is 4 bytes in UTF-8 and a surrogate pair, two units, in UTF-16, so the limit is
  // shown to count UTF-16 units, not characters.
  for (int i = 0; i < 512; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(key.SetString("v", emoji.c_str()));
  // Cuts the 4 bytes of one emoji, leaving 511 * 2 = 1022 units, which is within the limit of
  // 1023.
  emoji.resize(emoji.size() - 4);
  EXPECT_TRUE(key.SetString("v", emoji.c_str()));
  CStr value;
  EXPECT_TRUE(key.GetString("v", value));
  EXPECT_EQ(emoji, std::string(value));
}

TEST_F(RegistryTest, StoreFilesAndTheirModes) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Software\\Orvane"));
  ASSERT_TRUE(CreatePath(HKEY_USERS, "S-1-5-21"));
  ASSERT_TRUE(CreatePath(HKEY_CLASSES_ROOT, ".txt"));
  ASSERT_TRUE(CreatePath(HKEY_MACHINE_SECRETS, "SOFTWARE\\Orvane\\Hosts"));
  const std::string folder = port::CommonAppDataDirectory() + "/registry";
  struct Case {
    HKEY root;
    std::string file;
    mode_t mode;
  };
  // The machine and classes stores are readable by all users, the other three by their owner
  // alone. The current user's file carries the effective user id in its name, so each user gets a
  // separate one.
  const Case kCases[] = {
      {HKEY_LOCAL_MACHINE, folder + "/machine.reg", 0644},
      {HKEY_CLASSES_ROOT, folder + "/classes.reg", 0644},
      {HKEY_USERS, folder + "/users.reg", 0600},
      {HKEY_CURRENT_USER, folder + "/user-" + std::to_string(geteuid()) + ".reg", 0600},
      {HKEY_MACHINE_SECRETS, folder + "/secrets.reg", 0600},
  };
  // Under this mask a file simply created with 0644 would end up as 0600, so the shared stores
  // pass only if their mode is set explicitly.
  mode_t old = umask(077);  // the modes must not depend on the writer's umask
  for (const Case& c : kCases) {
    TRegistryKey root(c.root, "", KEY_ALL_ACCESS);
    // The stores already exist from CreatePath; this write makes the store be saved again while
    // the strict mask is in force.
    ASSERT_TRUE(root.SetString("touch", "1"));
    EXPECT_EQ(c.file, port::RegistryStoreFile(c.root));
    struct stat st;
    ASSERT_EQ(0, stat(c.file.c_str(), &st)) << c.file;
    // The mask drops the file type bits from st_mode and keeps the permission and special bits.
    EXPECT_EQ(c.mode, st.st_mode & 07777) << c.file;
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  // Nothing but the stores and their lock files is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".reg") || name.ends_with(".reg.lock")) << name;
  }
  EXPECT_EQ(port::RegistryStoreFile(nullptr), "");
}

// A private store found open to others (copied in by hand, left by an older
// version) is closed to them as soon as it is read or written; a shared one
// stays readable. The secrets' store is apart from the machine's.
TEST_F(RegistryTest, PrivateStoresFoundOpenAreClosedWhenReadOrWritten) {
  struct Case {
    const char* name;
    HKEY root;
    bool write;
    mode_t before;
    mode_t after;
  };
  const Case kCases[] = {
      {"secrets read", HKEY_MACHINE_SECRETS, false, 0644, 0600},
      {"secrets written", HKEY_MACHINE_SECRETS, true, 0644, 0600},
      {"secrets readable by the group", HKEY_MACHINE_SECRETS, false, 0640, 0600},
      {"user store read", HKEY_CURRENT_USER, false, 0604, 0600},
      {"machine store read", HKEY_LOCAL_MACHINE, false, 0644, 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Several cases use the same root, so each starts from no stores and cannot pass on a mode an
    // earlier case had repaired.
    RemoveStores();
    ASSERT_TRUE(CreatePath(c.root, "SOFTWARE\\Orvane\\Hosts"));
    {
      TRegistryKey key(c.root, "SOFTWARE\\Orvane\\Hosts", KEY_ALL_ACCESS);
      ASSERT_TRUE(key.SetString("ShareSigningKey", "00000000-1111-2222-3333-444444444444"));
    }
    const std::string file = port::RegistryStoreFile(c.root);
    // The mode is loosened after the setup writes, which would otherwise have tightened it again,
    // and before the key is opened, so only the open and the one access below can correct it.
    ASSERT_EQ(0, chmod(file.c_str(), c.before));
    TRegistryKey key(c.root, "SOFTWARE\\Orvane\\Hosts", KEY_ALL_ACCESS);
    CStr value;
    if (c.write) {
      EXPECT_TRUE(key.SetString("ChangeNotificationKey", "k"));
    } else {
      EXPECT_TRUE(key.GetString("ShareSigningKey", value));
      EXPECT_EQ(std::string(value), "00000000-1111-2222-3333-444444444444");
    }
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(c.after, st.st_mode & 07777);
  }
  // Nothing of the secrets store shows in the machine store.
  RemoveStores();
  ASSERT_TRUE(CreatePath(HKEY_MACHINE_SECRETS, "SOFTWARE\\Orvane\\Hosts"));
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Hosts"));
  TRegistryKey secrets(HKEY_MACHINE_SECRETS, "SOFTWARE\\Orvane\\Hosts", KEY_ALL_ACCESS);
  ASSERT_TRUE(secrets.SetString("ShareSigningKey", "secret"));
  TRegistryKey machine(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Hosts", KEY_ALL_ACCESS);
  CStr value;
  EXPECT_FALSE(machine.GetString("ShareSigningKey", value));
  // The raw text is searched too, because a value stored under another key or name in the machine
  // file would escape the GetString check.
  EXPECT_EQ(testenv::ReadWholeFile(port::RegistryStoreFile(HKEY_LOCAL_MACHINE)).find("secret"), std::string::npos);
}

TEST_F(RegistryTest, StoreFileIsReadableText) {
  // Creating the deepest key also creates its parents, and a key without values must still get its
  // own line.
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\Empty Key"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.SetString("EnableIconOverlays", "1"));
  ASSERT_TRUE(key.SetString("Odd\"Name%", "line\nbreak"));
  std::string text = testenv::ReadWholeFile(port::RegistryStoreFile(HKEY_LOCAL_MACHINE));
  // Pins the file format byte for byte: a header line, then each key's full path with its values
  // directly below, parents before children. In names and texts the quote, the percent sign and
  // the line feed become %22, %25 and %0A, while a backslash stays as it is. Changing the writer
  // breaks this test and may leave existing stores unreadable.
  EXPECT_EQ(
      "orvane-keystore 1\n"
      "K \"\"\n"
      "K \"SOFTWARE\"\n"
      "K \"SOFTWARE\\Orvane\"\n"
      "V \"EnableIconOverlays\" 1 s\"1\"\n"
      "V \"Odd%22Name%25\" 1 s\"line%0Abreak\"\n"
      "K \"SOFTWARE\\Orvane\\Empty Key\"\n",
      text);
}

TEST_F(RegistryTest, DamagedStoreIsNeverOverwritten) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  const std::string file = port::RegistryStoreFile(HKEY_LOCAL_MACHINE);
  std::string damaged = testenv::ReadWholeFile(file);
  // The file ends with the line for "SOFTWARE\Orvane", so the cut takes "ane", the closing quote
  // and the line end, leaving an unfinished last line.
  damaged.resize(damaged.size() - 5);  // as if cut short by someone else's tool
  testenv::WriteWholeFile(file, damaged);
  EXPECT_FALSE(TRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ).IsOpen());
  TRegistryKey root(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS);
  // A writer that took the unreadable file for an empty store would succeed here and wipe out the
  // keys it still holds.
  EXPECT_FALSE(root.SetString("x", "1"));
  EXPECT_FALSE(root.CreateSubKey("New"));
  EXPECT_EQ(damaged, testenv::ReadWholeFile(file));
}

// Runs body in a child process and returns its exit code (-1 on a signal).
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test process. Only the low 8 bits of the result reach the parent, so body
  // should return 0 to 255.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, OrdinaryUsersReadMachineKeysOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane"));
  ASSERT_TRUE(TRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_SET_VALUE).SetString("EnableIconOverlays", "1"));
  ASSERT_TRUE(CreatePath(HKEY_USERS, "Private"));
  // Let another user reach the test's own folders (they are 0700).
  std::vector<std::string> opened;
  // Climbs from the data folder to the test root, opening each folder on the way, because a user
  // needs search permission on all of them to reach the file. The root itself is opened before the
  // loop stops there.
  for (std::string dir = port::CommonAppDataDirectory(); dir.size() > 1 && dir != "/tmp";
       dir = dir.substr(0, dir.rfind('/'))) {
    chmod(dir.c_str(), 0755);
    opened.push_back(dir);
    if (dir == testenv::TestRoot()) break;
  }
  int rc = InChild([] {
    // The group is changed first: once the user id is no longer root's, the process may not change
    // its group. Each failing step returns its own number, so the exit code tells which one went
    // wrong.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    // Asking for write access does not make the open fail for an ordinary user; the refusal comes
    // at SetString.
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ | KEY_SET_VALUE);
    if (!key.IsOpen()) return 1;
    CStr value;
    if (!key.GetString("EnableIconOverlays", value) || !value.Equals("1")) return 2;
    if (key.SetString("EnableIconOverlays", "0")) return 3;  // only the service writes
    if (TRegistryKey(HKEY_USERS, "Private", KEY_READ).IsOpen()) return 4;
    return 0;
  });
  // Closed again before the result is checked, so the folders are private once more whether or not
  // the child succeeded.
  for (const std::string& dir : opened) chmod(dir.c_str(), 0700);
  EXPECT_EQ(0, rc);
  CStr value;
  // The child's return value is not enough: the parent confirms that the refused write left the
  // stored value alone.
  ASSERT_TRUE(TRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ).GetString("EnableIconOverlays", value));
  EXPECT_STREQ("1", value);
}

// Writers in several processes each add their own values; every one of them
// must survive (no write may be lost to another writer's read-change-write).
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race"));
  constexpr int kWriters = 4;
  constexpr int kValues = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child opens its own handle after the fork, so the writers have only the store in
      // common.
      TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", KEY_SET_VALUE);
      for (int i = 0; i < kValues; ++i) {
        // Names such as "w2-17" are unique to a writer, so the 4 * 40 = 160 values never replace
        // one another and a missing one is a lost write.
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!key.SetString(name.c_str(), name.c_str())) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", KEY_READ);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      CStr value;
      ASSERT_TRUE(key.GetString(name.c_str(), value)) << name;
      // The value equals its name, so a text that ended up under another writer's name would show
      // too.
      EXPECT_EQ(name, std::string(value));
    }
  }
}

// A writer process keeps replacing a large store while reader threads read
// it: every read must see a whole store, old or new, never a part of one.
TEST_F(RegistryTest, ReadersNeverSeeHalfWrittenStore) {
  ASSERT_TRUE(CreatePath(HKEY_LOCAL_MACHINE, "SOFTWARE\\Atomic"));
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Atomic", KEY_SET_VALUE);
    // Ballast so that every write is far larger than one write() chunk.
    std::string ballast(1000, 'b');
    // 100 values of 1000 characters make the store about 100 KB, and changing the blob alone still
    // has the whole of it replaced.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(key.SetString(("ballast" + std::to_string(i)).c_str(), ballast.c_str()));
    ASSERT_TRUE(key.SetString("blob", std::string(1000, 'a').c_str()));
  }
  // Forked before the reader threads start: a child gets only the forking thread, and a lock held
  // by another thread at that moment would stay locked in it for good.
  pid_t writer = fork();
  if (writer == 0) {
    TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Atomic", KEY_SET_VALUE);
    for (int i = 0; i < 300; ++i) {
      // Each blob is one letter repeated, going from 'a' to 'z' and round again, so a mix of two
      // versions shows as two different letters.
      std::string blob(1000, static_cast<char>('a' + i % 26));
      if (!key.SetString("blob", blob.c_str())) _exit(1);
    }
    _exit(0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  // Two readers that read without a pause keep a read open during nearly
  // every replacement; more would only take the processor from the writer
  // on a two-core machine and stretch the run.
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // The key is opened anew in each round, so opening is tested against the replacements as
        // well as reading.
        TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Atomic", KEY_READ);
        CStr value;
        CStr last;
        // The length is checked before value[0] is used. The ballast value never changes, so
        // finding it missing or short means that the reader got an incomplete store.
        if (!key.IsOpen() || !key.GetString("blob", value) || value.Len() != 1000 ||
            std::string(value).find_first_not_of(value[0]) != std::string::npos ||
            !key.GetString("ballast99", last) || last.Len() != 1000) {
          bad.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  int status = 0;
  waitpid(writer, &status, 0);
  // The readers run until the writer has ended, so they cover all its replacements; they must be
  // told to stop before join, or it would wait for ever.
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  // Without this, the test would also pass if the readers had never completed a read.
  EXPECT_GT(reads.load(), 0);
}

// Threads of one process writing at once are serialised the same way.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  ASSERT_TRUE(CreatePath(HKEY_CURRENT_USER, "Threads"));
  constexpr int kThreads = 6;
  constexpr int kValues = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // Each thread has its own TRegistryKey, so what is tested is the locking around the store,
      // not the sharing of one object.
      TRegistryKey key(HKEY_CURRENT_USER, "Threads", KEY_ALL_ACCESS);
      for (int i = 0; i < kValues; ++i) {
        std::string name = std::to_string(t) + ":" + std::to_string(i);
        // Failures are only counted in the threads and checked once after the join.
        if (!key.SetString(name.c_str(), "x")) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  TRegistryKey key(HKEY_CURRENT_USER, "Threads", KEY_READ);
  int found = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kValues; ++i) {
      CStr value;
      if (key.GetString((std::to_string(t) + ":" + std::to_string(i)).c_str(), value)) ++found;
    }
  // 6 * 25 = 150 distinct names must all be there. A lower count with no failed SetString would
  // mean that one thread's save overwrote another's.
  EXPECT_EQ(kThreads * kValues, found);
}

}  // namespace
