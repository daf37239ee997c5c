// What the credential dialogs do with what the user typed, on a scripted
// manager: a wrong entry is refused and nothing is handed back; a check that
// cannot be made and a hand-back that fails are reported and leave the
// dialog able to try again with a fresh copy; the right entry is stored,
// handed back and saved. Also the account's disks the missing-disk dialog
// offers.
#include "monitor/dialogs/CredentialRepair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "net/TamberWebServices.h"

namespace {

// The service's configuration and checks, scripted: copies out,
// replacements in; each operation can be made to fail once.
class ScriptedManager : public CredentialManager {
 public:
  // The seeded values differ from the default goodSecret "right", so a test that finds "right" in
  // the configuration knows the code under test put it there. The second GlobalConfig, copied with
  // false, gives the tests a starting point where a later IsModified can only come from that code.
  ScriptedManager() : config(std::make_unique<GlobalConfig>()) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue("photos");
    bucket->accessKey.SetValue("AKIDPHOTOS");
    bucket->encryptionKey.SetValue("old key");
    config->AddBucket(bucket);
    bucketID = bucket->bucketID.GetValue();
    config->loginAccount.userName.SetValue("old@example.com");
    config->loginAccount.password.SetValue("old password");
    // Loaded as the service has it: nothing marked changed.
    config = std::make_unique<GlobalConfig>(*config, false);
  }

  // Each hand-out is counted, which lets RunAttempts demand exactly one copy per attempt. The
  // caller edits its own object, so config stays as it was until SetConfig succeeds.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    ++copies;
    return std::make_unique<GlobalConfig>(*config, true);
  }
  // The call is recorded before the scripted failure strikes, so a failed hand-back still shows in
  // calls. A throw here leaves config untouched, and the next attempt starts from the old values.
  void SetConfig(std::unique_ptr<GlobalConfig> replacement) override {
    calls.push_back("SetConfig");
    if (Fails("SetConfig")) return;  // the copy is gone all the same
    config = std::move(replacement);
  }
  // The argument becomes part of the recorded text: the expected "SaveConfig 2" pins the value
  // passed as well as the place in the order.
  void SaveConfig(int allowUserInteraction) override {
    calls.push_back("SaveConfig " + std::to_string(allowUserInteraction));
    Fails("SaveConfig");
  }
  // The brackets make blanks around the password visible. Typing " right " is recorded as
  // "CheckBucketPassword photos [ right ]", so a trimmed password would fail the comparison.
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    calls.push_back(std::string("CheckBucketPassword ") + static_cast<const char*>(bucket.bucketName.GetValue()) +
                    " [" + password + "]");
    Fails("Check");
    // The verdict depends on goodSecret alone, compared character by character, and not on the key
    // stored in the bucket.
    return std::string(password) == goodSecret;
  }
  // Recording the access key proves which one was used: the tests type only the secret, so
  // AKIDPHOTOS has to come from the configured disk.
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    calls.push_back(std::string("CheckAmazonS3Credentials ") + accessKey + " [" + secretKey + "]");
    Fails("Check");
    return std::string(secretKey) == goodSecret;
  }
  // Builds a new list on every call, in the order of offered. With offered left empty the result
  // is an empty list, not null.
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    calls.push_back("GetBucketList");
    Fails("GetBucketList");
    auto list = std::make_unique<FoundBucketInfoList>();
    for (const char* name : offered) {
      auto* disk = new FoundBucketInfo();
      disk->fileName = name;
      list->AddTail(disk);
    }
    return list;
  }

  // The named operation throws on its next call.
  std::string failNext;
  // Both checks share this one accepted secret. A test changes it to move the right answer, for
  // example to " right " with its blanks.
  std::string goodSecret = "right";
  std::vector<const char*> offered;
  // What the service would hold. It is replaced whole by SetConfig, so pointers into it must be
  // looked up again after a store.
  std::unique_ptr<GlobalConfig> config;
  // The disk is remembered by ID because its object changes with each replacement of config, while
  // the ID still finds it.
  int bucketID = 0;
  // Nothing resets this count, so it covers the manager's whole life.
  int copies = 0;
  std::vector<std::string> calls;

 private:
  // Either returns false or throws; it never returns true. The name is cleared before the throw,
  // so the same operation works on the following call, which is what a retry needs. An empty
  // failNext matches no operation.
  bool Fails(const char* what) {
    if (failNext != what) return false;
    failNext.clear();
    OV_THROW_FORMAT(xServiceTransport, "%s failed", what);
  }
};

using Calls = std::vector<std::string>;

// One row of a retry sequence. Whether an error object is expected is not stored here; RunAttempts
// derives it from outcome.
struct Attempt {
  const char* what;
  const char* failNext;  // "" none
  const char* typed;
  RepairOutcome outcome;
  Calls calls;
};

// Turns the outcome into a word so that a failed comparison prints "refused" against "stored"
// instead of raw enum values.
const char* OutcomeName(RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::kStored:
      return "stored";
    case RepairOutcome::kRefused:
      return "refused";
    case RepairOutcome::kCheckFailed:
      return "check failed";
    case RepairOutcome::kStoreFailed:
      return "store failed";
  }
  return "?";
}

// Runs the rows in order on one manager, so each row also proves that the failure before it left
// nothing behind that blocks another try. It needs a manager from which no copy has been taken
// yet, because the expected count starts at zero.
template <class Step>
void RunAttempts(ScriptedManager& manager, const std::vector<Attempt>& attempts, Step step, const char* where) {
  int copies = 0;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    // The call log starts afresh for each row, while the copy count runs on across rows.
    manager.calls.clear();
    manager.failNext = a.failNext;
    const RepairResult result = step(a.typed);
    EXPECT_STREQ(OutcomeName(result.outcome), OutcomeName(a.outcome));
    EXPECT_EQ(manager.calls, a.calls);
    // A refusal is an answer, not an error: only a check that could not be made or a store that
    // failed may carry an exception.
    const bool failed = a.outcome == RepairOutcome::kCheckFailed || a.outcome == RepairOutcome::kStoreFailed;
    // Must be an ASSERT, since the report below dereferences error. It ends only this helper; the
    // calling test goes on with its own expectations.
    ASSERT_EQ(result.error != nullptr, failed);
    if (failed) {
      EXPECT_NE(std::string(static_cast<const char*>(result.error->GetReportText(2, result.error.get(), "t")))
                    .find(where),
                std::string::npos)
          << "the failure names where it was met";
    }
    EXPECT_EQ(manager.copies, ++copies) << "each attempt takes its own copy";
  }
}

// The password goes through untrimmed, and the order is check, hand-back, save. Any failure stops
// the sequence at that step.
TEST(CredentialRepairTest, TheOnlineDiskPasswordIsCheckedAsTypedThenStoredAndSaved) {
  ScriptedManager manager;
  // With blanks in the right secret, code that trimmed the input would send "right" and be
  // refused.
  manager.goodSecret = " right ";
  const Calls check = {"CheckBucketPassword photos [ wrong]"};
  // In the row where the save fails, SetConfig has already replaced the manager's configuration.
  // The last row then passes through all three calls again from a new copy.
  const std::vector<Attempt> attempts = {
      {"wrong", "", " wrong", RepairOutcome::kRefused, check},
      {"the check fails", "Check", " wrong", RepairOutcome::kCheckFailed, check},
      {"the hand-back fails", "SetConfig", " right ", RepairOutcome::kStoreFailed,
       {"CheckBucketPassword photos [ right ]", "SetConfig"}},
      {"the save fails", "SaveConfig", " right ", RepairOutcome::kStoreFailed,
       {"CheckBucketPassword photos [ right ]", "SetConfig", "SaveConfig 2"}},
      {"right", "", " right ", RepairOutcome::kStored,
       {"CheckBucketPassword photos [ right ]", "SetConfig", "SaveConfig 2"}},
  };
  RunAttempts(manager, attempts,
              [&](const char* typed) { return StoreBucketPassword(manager, manager.bucketID, typed); },
              "BadBucketPasswordDialog::OnVerifyClick");
  BucketConfig* bucket = manager.config->FindBucketByID(manager.bucketID);
  ASSERT_NE(bucket, nullptr);
  EXPECT_STREQ(bucket->encryptionKey.GetValue(), " right ") << "blanks are part of a disk's password";
  EXPECT_TRUE(bucket->encryptionKey.IsModified());

  // The stored password typed again: not marked changed, still handed back
  // and saved.
  ScriptedManager same;
  // The accepted secret equals the seeded encryptionKey, so storing it changes no value, and the
  // mark must stay clear.
  same.goodSecret = "old key";
  ASSERT_EQ(StoreBucketPassword(same, same.bucketID, "old key").outcome, RepairOutcome::kStored);
  EXPECT_FALSE(same.config->FindBucketByID(same.bucketID)->encryptionKey.IsModified());
  EXPECT_EQ(same.calls, (Calls{"CheckBucketPassword photos [old key]", "SetConfig", "SaveConfig 2"}));

  // A disk that left the configuration is a failed check, not a crash.
  EXPECT_EQ(StoreBucketPassword(same, same.bucketID + 100, "old key").outcome, RepairOutcome::kCheckFailed);
}

// Unlike the disk password, the secret key is trimmed before the check. The disks must also be
// listed successfully before anything is handed back.
TEST(CredentialRepairTest, TheSecretKeyIsCheckedAgainstTheAccessKeyThenKeptInItsAccount) {
  ScriptedManager manager;
  const Calls wrong = {"CheckAmazonS3Credentials AKIDPHOTOS [wrong]"};
  const Calls right = {"CheckAmazonS3Credentials AKIDPHOTOS [right]", "GetBucketList", "SetConfig", "SaveConfig 2"};
  // A failed listing counts as kCheckFailed because it comes before SetConfig: the calls end at
  // GetBucketList and the configuration is unchanged. In the last row "\t right \n" reaches the
  // check as [right].
  const std::vector<Attempt> attempts = {
      {"wrong", "", "wrong", RepairOutcome::kRefused, wrong},
      {"the check fails", "Check", "wrong", RepairOutcome::kCheckFailed, wrong},
      {"the listing fails", "GetBucketList", " right ", RepairOutcome::kCheckFailed,
       {"CheckAmazonS3Credentials AKIDPHOTOS [right]", "GetBucketList"}},
      {"the hand-back fails", "SetConfig", "right", RepairOutcome::kStoreFailed,
       {"CheckAmazonS3Credentials AKIDPHOTOS [right]", "GetBucketList", "SetConfig"}},
      {"right, typed with blanks", "", "\t right \n", RepairOutcome::kStored, right},
  };
  RunAttempts(manager, attempts,
              [&](const char* typed) { return StoreSecretKey(manager, manager.bucketID, typed); },
              "BadSecretKeyDialog::OnVerifyClick");
  EXPECT_STREQ(manager.config->GetSecretKeyForAccessKey("AKIDPHOTOS"), "right");
  EXPECT_STREQ(manager.config->GetAccountNickname("AKIDPHOTOS"), "My Amazon S3 Account");

  // An account already kept for the access key gets the new key; no second
  // account appears.
  manager.goodSecret = "newer";
  ASSERT_EQ(StoreSecretKey(manager, manager.bucketID, "newer").outcome, RepairOutcome::kStored);
  int accounts = 0;
  // Walks the whole list instead of looking up the key, because a lookup could not reveal a second
  // account for the same access key.
  for (ConfigAmazonAccount* a = manager.config->amazonAccounts.GetFirst(); a != nullptr;
       a = manager.config->amazonAccounts.GetNext(a)) {
    ++accounts;
  }
  EXPECT_EQ(accounts, 1);
  EXPECT_STREQ(manager.config->GetSecretKeyForAccessKey("AKIDPHOTOS"), "newer");
}

// Neither function asks the manager for a check. The changed password ends at SetConfig, whereas
// the login goes on to SaveConfig.
TEST(CredentialRepairTest, TheChangedAccountPasswordIsStoredUnsavedAndTheLoginSaved) {
  ScriptedManager manager;
  // The rows share one manager, so the last one decides the stored value tested below: " new "
  // becomes "new", replacing the empty password of the row before.
  const std::vector<Attempt> changed = {
      {"the hand-back fails", "SetConfig", " new ", RepairOutcome::kStoreFailed, {"SetConfig"}},
      {"empty is accepted", "", "   ", RepairOutcome::kStored, {"SetConfig"}},
      {"new, trimmed", "", " new ", RepairOutcome::kStored, {"SetConfig"}},
  };
  RunAttempts(manager, changed, [&](const char* typed) { return StoreChangedPassword(manager, typed); },
              "PasswordChangedDialog::OnOK");
  EXPECT_STREQ(manager.config->loginAccount.password.GetValue(), "new");
  EXPECT_FALSE(manager.config->loginAccount.password.IsModified()) << "stored as it is, not marked changed";

  ScriptedManager login;
  login.failNext = "SetConfig";
  // The failing call passes true and the retry false. Had the failed copy reached the
  // configuration, the flag expectations at the end would show it.
  RepairResult failed = StoreVerifiedLogin(login, "", "me@example.com", "secret", true);
  EXPECT_EQ(failed.outcome, RepairOutcome::kStoreFailed);
  ASSERT_EQ(StoreVerifiedLogin(login, "", "me@example.com", "secret", false).outcome, RepairOutcome::kStored);
  EXPECT_EQ(login.copies, 2);
  EXPECT_EQ(login.calls, (Calls{"SetConfig", "SetConfig", "SaveConfig 2"}));
  EXPECT_STREQ(login.config->loginAccount.userName.GetValue(), "me@example.com");
  EXPECT_STREQ(login.config->loginAccount.password.GetValue(), "secret");
  EXPECT_STREQ(login.config->loginAccount.domain.GetValue(), "");
  EXPECT_FALSE(login.config->subAccountFlag.GetValue());
  EXPECT_FALSE(login.config->subAccountFlag.IsModified()) << "the same flag is stored without a change";
}

TEST(CredentialRepairTest, TheMissingDiskDialogOffersOnlyDisksNotConfigured) {
  ScriptedManager manager;
  manager.offered = {"photos", "Photos", "music", "music"};
  // Of the four offered names only "photos" equals the configured one exactly, so three remain, in
  // their offered order.
  std::unique_ptr<FoundBucketInfoList> found = UnconfiguredDisks(manager);
  ASSERT_NE(found, nullptr);
  std::vector<std::string> names;
  for (FoundBucketInfo* d = found->GetFirst(); d != nullptr; d = found->GetNext(d)) {
    names.push_back(static_cast<const char*>(d->fileName));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Photos", "music", "music"}))
      << "the configured name alone goes; a name differing in case and twins stay";

  manager.failNext = "GetBucketList";
  // A failed listing comes out as an exception here, not as a RepairResult, so the caller has to
  // catch it.
  EXPECT_THROW(UnconfiguredDisks(manager), OVException);

  // No disk configured: nothing is asked.
  manager.config = std::make_unique<GlobalConfig>();
  manager.calls.clear();
  // Null means no listing was made at all, which differs from a list with no entries.
  EXPECT_EQ(UnconfiguredDisks(manager), nullptr);
  EXPECT_TRUE(manager.calls.empty());
}

}  // namespace
