// Who owns the service: the running account, or for root the account the
// root-only switch HKLM "SOFTWARE\Orvane" "ServiceOwner" names, honoured only
// while no one but root can have written it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/api/OVServiceAccess.h"

namespace {

// Checks how OVServiceAccess picks the service's owner and whom it then lets in. The first test
// stores a switch value through SetServiceOwner, then calls ForThisProcess afresh so that each
// answer reflects the latest write. It needs root, and the stored value carries over from case to
// case until the next write. The second test names the owner's uid itself, so it needs no switch,
// and goes from peer uids to Authorization headers.
void SetServiceOwner(const char* value) {
  TRegistryKey root(HKEY_LOCAL_MACHINE, nullptr, KEY_ALL_ACCESS);
  ASSERT_TRUE(root.CreateSubKey("SOFTWARE\\Orvane"));
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_ALL_ACCESS);
  ASSERT_TRUE(key.SetString("ServiceOwner", value));
}

TEST(ServiceOwner, RootHandsTheServiceToTheAccountItsSwitchNames) {
  if (geteuid() != 0) GTEST_SKIP() << "the switch is read only by a service running as root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  // The uid is copied at once because getpwnam may return static storage that a later account
  // lookup overwrites.
  const uid_t nobodyUid = nobody->pw_uid;

  struct Case {
    const char* value;
    // Signed 64 bits keep a large uid apart from the marker: 4294967294 stays positive here but
    // would read as -2 in 32 bits.
    int64 owner;  // -1: the switch is refused
  };
  const Case kCases[] = {
      {"", 0},
      {"nobody", nobodyUid},
      {"S-1-22-1-4321", 4321},
      {"S-1-22-2-100", -1},  // a group is no owner
      {"no-such-account-here", -1},
  };
  for (const Case& c : kCases) {
    SetServiceOwner(c.value);
    if (c.owner < 0) {
      // A refused value must throw; falling back to uid 0, as the empty value does, would fail the
      // case.
      EXPECT_EQ(testenv::ExpectFailure([] { OVServiceAccess::ForThisProcess(); }).GetCode(), xKeyNotFound) << c.value;
    } else {
      EXPECT_EQ(static_cast<int64>(OVServiceAccess::ForThisProcess().GetOwner()), c.owner) << c.value;
    }
  }

  // A store that others may write names nobody: the service stays root's.
  SetServiceOwner("nobody");
  const std::string file = port::RegistryStoreFile(HKEY_LOCAL_MACHINE);
  // Going from 0644 to 0664 adds only group write. The stored value stays "nobody", so the mode
  // alone moves the owner to 0 and back.
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  EXPECT_EQ(OVServiceAccess::ForThisProcess().GetOwner(), 0u);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(OVServiceAccess::ForThisProcess().GetOwner(), nobodyUid);
  SetServiceOwner("");
}

TEST(ServiceOwner, PeersAndCredentials) {
  OVServiceAccess access(1234);
  EXPECT_TRUE(access.IsAllowedPeer(1234));
  EXPECT_TRUE(access.IsAllowedPeer(0));
  EXPECT_FALSE(access.IsAllowedPeer(1235));
  EXPECT_FALSE(access.IsAllowedPeer(-1)) << "an unknown peer is no one's";
  EXPECT_FALSE(access.IsAuthorized("Basic b3J2YW5lOg==")) << "no token written yet: nothing passes";

  testenv::TempDir dir;
  OVServiceAccess mine(geteuid());
  mine.WriteToken((dir.path() + "/run").c_str(), 4242);
  const std::string token = static_cast<const char*>(mine.GetToken());
  const auto basic = [](const std::string& credentials) {
    return "Basic " + std::string(static_cast<const char*>(
                          Base64EncodeToCStr(credentials.data(), static_cast<int>(credentials.size()), '=', '+', '/')));
  };
  struct Case {
    std::string header;
    bool authorized;
  };
  const std::string good = basic("orvane:" + token);
  // "Basic " is six characters, so substr(6) is the bare base64, and a length of size() - 7 also
  // drops its last character. The accepted rows show that the user part may be empty and the
  // scheme's case is ignored.
  const Case kCases[] = {
      {good, true},
      {basic(":" + token), true},
      {"basic " + good.substr(6), true},
      {basic("orvane:" + token + "x"), false},
      {basic("orvane:" + token.substr(1)), false},
      {basic(token), false},  // no user part
      {"Bearer " + good.substr(6), false},
      {"Basic " + good.substr(6, good.size() - 7), false},  // cut short
      {"Basic " + good.substr(6) + "!", false},
      {"Basic", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(mine.IsAuthorized(c.header.c_str()), c.authorized) << c.header;
  CStr read;
  CStr reason;
  EXPECT_FALSE(ReadServiceToken(4243, read, reason)) << "no token for another port";
  mine.RemoveToken();
}

}  // namespace
