// What the Amazon account dialog does on OK and on opening, against the
// real account-service stand-in: keys proved first, stored nicknames and
// access keys refused in the list's order, the record changed only on
// success, and the secret key published for secure web access or taken back
// with an empty one.
#include "monitor/dialogs/AmazonAccountEdit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/StandIn.h"

namespace {

constexpr const char* kTicket = "TICKET-aws-49";

// The service's configuration and key check, scripted; the account service
// is the real stand-in.
class KeyCheckingManager : public CredentialManager {
 public:
  // The order matters to the tests: Home is entry 0 and Work entry 1, both for GetAt and for which
  // conflict is found first.
  KeyCheckingManager() : config(std::make_unique<GlobalConfig>()) {
    config->loginTicket.SetValue(kTicket);
    config->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AKHOME", "home-secret"));
    config->amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AKWORK", "work-secret"));
  }

  // Hands out a copy built from the current config at each call, so a record a test appends is
  // seen by the next call, while changes to the copy do not come back.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    if (noConfiguration) return nullptr;
    return std::make_unique<GlobalConfig>(*config, true);
  }
  // Storing and saving belong to the dialog's opener, so either call fails the running test.
  void SetConfig(std::unique_ptr<GlobalConfig>) override { ADD_FAILURE() << "the dialog stores nothing"; }
  void SaveConfig(int) override { ADD_FAILURE() << "the dialog saves nothing"; }
  bool CheckBucketPassword(const BucketConfig&, const char*) override { return false; }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    // Noted before the scripted failure is thrown, so the list also shows attempts that failed. An
    // unknown access key is a plain false, not an error.
    checked.push_back(std::string(accessKey) + " " + secretKey);
    if (checkFails) OV_THROW(xServiceTransport, "the service is gone");
    auto found = keys.find(accessKey);
    return found != keys.end() && found->second == secretKey;
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override { return std::make_unique<FoundBucketInfoList>(); }

  // The pairs the check accepts. AKNEW and AKNEW2 are valid but not configured, which leaves them
  // free for new accounts.
  std::map<std::string, std::string> keys = {{"AKHOME", "home-secret"},
                                             {"AKWORK", "work-secret"},
                                             {"AKNEW", "new-secret"},
                                             {"AKNEW2", "new2-secret"}};
  std::unique_ptr<GlobalConfig> config;
  // One text for each check, the access key and the secret key with a space between.
  std::vector<std::string> checked;
  bool checkFails = false;
  bool noConfiguration = false;
};

class AmazonAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    server_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", "user", "--ticket", kTicket, "--answer-dir", answers_.path(),
                                 "--aws-account", "Home", "AKHOME", "home-secret"},
        true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    OVWebServices::SetAccountServiceHost(server_->host().c_str());
  }
  void TearDown() override { OVWebServices::SetAccountServiceHost(nullptr); }

  void AccountServiceFails(bool fails) {
    const std::string file = answers_.file("manageawsaccount.ashx.status");
    if (fails) {
      testenv::WriteWholeFile(file, "500");
    } else {
      unlink(file.c_str());
    }
  }

  // The query of the account puts made since the count `since`.
  std::vector<std::string> PutsSince(size_t since) const {
    std::vector<std::string> puts;
    const auto requests = server_->Requests();
    for (size_t i = since; i < requests.size(); ++i) {
      const std::string& target = requests[i].target;
      // Cut from the nickname on, so the expected texts need not hold what comes before it in the
      // query. A put without that parameter would make substr throw and fail the test.
      if (target.find("request=put") != std::string::npos) puts.push_back(target.substr(target.find("&nickname")));
    }
    return puts;
  }
  size_t RequestCount() const { return server_->Requests().size(); }

  // Whether the stand-in holds a secret key for accessKey.
  bool ServiceHoldsKey(KeyCheckingManager& manager, const char* accessKey) {
    return AmazonWebAccessEnabled(manager, accessKey, nullptr);
  }

  testenv::TempDir answers_;
  std::unique_ptr<standin::StandIn> server_;
};

// Gives outcomes a readable form, so a failed comparison prints words and not a number. The
// question mark is reached only for a value outside the cases.
const char* Name(AmazonAccountOutcome outcome) {
  switch (outcome) {
    case AmazonAccountOutcome::kDone:
      return "done";
    case AmazonAccountOutcome::kInvalidKeys:
      return "invalid keys";
    case AmazonAccountOutcome::kNicknameTaken:
      return "nickname taken";
    case AmazonAccountOutcome::kAccessKeyTaken:
      return "access key taken";
    case AmazonAccountOutcome::kCheckFailed:
      return "check failed";
    case AmazonAccountOutcome::kConfigureFailed:
      return "configure failed";
  }
  return "?";
}

// Runs each input against the same two stored accounts and checks the outcome, its message, the
// key check, the requests sent and the new record. A refused input must send no put at all.
TEST_F(AmazonAccountTest, AddingProvesTheKeysThenRefusesStoredNamesInListOrder) {
  struct Case {
    const char* what;
    AmazonAccountInput input;
    AmazonAccountOutcome outcome;
    const char* message;
    std::vector<std::string> puts;  // the account service's requests
    const char* storedNickname;     // of the new record
  };
  // How the order decides: Work with AKHOME meets entry 0 first, whose access key matches, before
  // entry 1 is compared by nickname. Home with AKHOME matches entry 0 twice, and there the
  // nickname wins. An accepted account is always put, with an empty secretkey when web access is
  // off. An empty nickname becomes "My Amazon S3 Account", its spaces sent as plus signs.
  const Case kCases[] = {
      {"wrong secret key", {"New", "AKNEW", "wrong", true}, AmazonAccountOutcome::kInvalidKeys,
       "Invalid credentials.", {}, nullptr},
      {"nickname of a stored account", {"Work", "AKNEW", "new-secret", false}, AmazonAccountOutcome::kNicknameTaken,
       "There is already an account with that nickname.", {}, nullptr},
      {"access key of the earlier entry before the nickname of the later one",
       {"Work", "AKHOME", "home-secret", false}, AmazonAccountOutcome::kAccessKeyTaken,
       "The account with that access key is already configured.", {}, nullptr},
      {"nickname and access key of one entry: the nickname first", {"Home", "AKHOME", "home-secret", false},
       AmazonAccountOutcome::kNicknameTaken, "There is already an account with that nickname.", {}, nullptr},
      {"other case is another nickname", {"work", "AKNEW", "new-secret", false}, AmazonAccountOutcome::kDone, "",
       {"&nickname=work&accesskey=AKNEW&secretkey="}, "work"},
      {"web access publishes the key", {"Mine", "AKNEW", "new-secret", true}, AmazonAccountOutcome::kDone, "",
       {"&nickname=Mine&accesskey=AKNEW&secretkey=new-secret"}, "Mine"},
      {"empty nickname", {"", "AKNEW", "new-secret", false}, AmazonAccountOutcome::kDone, "",
       {"&nickname=My+Amazon+S3+Account&accesskey=AKNEW&secretkey="}, "My Amazon S3 Account"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    KeyCheckingManager manager;
    const size_t before = RequestCount();
    // A null record means a new account; the tests that change one pass the record instead.
    AmazonAccountResult result = ApplyAmazonAccount(manager, nullptr, c.input, nullptr);
    EXPECT_STREQ(Name(c.outcome), Name(result.outcome));
    EXPECT_STREQ(c.message, AmazonAccountMessage(result.outcome));
    // Exactly one check in every case, refused nicknames included, which shows that the keys are
    // proved before the names are compared.
    EXPECT_EQ(manager.checked, std::vector<std::string>{c.input.accessKey + " " + c.input.secretKey});
    EXPECT_EQ(c.puts, PutsSince(before));
    // A null nickname in the table stands for a refusal: no record may exist, and there is nothing
    // more to compare.
    if (c.storedNickname == nullptr) {
      EXPECT_EQ(nullptr, result.created);
      continue;
    }
    ASSERT_NE(nullptr, result.created);
    EXPECT_STREQ(c.storedNickname, result.created->nickname.GetValue());
    EXPECT_STREQ(c.input.accessKey.c_str(), result.created->accessKey.GetValue());
    EXPECT_STREQ(c.input.secretKey.c_str(), result.created->secretKey.GetValue());
    EXPECT_EQ(nullptr, result.webServiceError);
  }
}

// The second input differs in both keys, so only the nickname filled in for the empty one can
// clash.
TEST_F(AmazonAccountTest, AnEmptyNicknameTwiceIsRefusedTheSecondTime) {
  KeyCheckingManager manager;
  AmazonAccountResult first = ApplyAmazonAccount(manager, nullptr, {"", "AKNEW", "new-secret", false}, nullptr);
  ASSERT_STREQ("done", Name(first.outcome));
  // The opener appends the new record to its configuration.
  manager.config->amazonAccounts.Append(first.created.release());
  AmazonAccountResult second = ApplyAmazonAccount(manager, nullptr, {"", "AKNEW2", "new2-secret", false}, nullptr);
  EXPECT_STREQ("nickname taken", Name(second.outcome));
  EXPECT_EQ(nullptr, second.created);
}

// Changes a copy of the Home record and checks that a refusal leaves nickname and secret key as
// they were, and that the access key stays the same throughout.
TEST_F(AmazonAccountTest, ChangingKeepsTheRecordUntilEveryCheckPassed) {
  struct Case {
    const char* what;
    AmazonAccountInput input;  // access key unused: the record's is kept
    AmazonAccountOutcome outcome;
    const char* proved;  // the keys sent to the check
    std::vector<std::string> puts;
    const char* nickname;  // the record's afterwards
    const char* secret;
  };
  // An empty secret key stands for the stored one: the first row proves home-secret though the
  // input holds none. The check runs before the nickname is compared here too, so the row with
  // Work still shows a proved key.
  const Case kCases[] = {
      {"without \"Change\": the stored key proved again and republished", {"Home", "", "", true},
       AmazonAccountOutcome::kDone, "AKHOME home-secret", {"&nickname=Home&accesskey=AKHOME&secretkey=home-secret"},
       "Home", "home-secret"},
      {"a new key, web access off: the key is taken back", {"Home", "", "home-2", false},
       AmazonAccountOutcome::kDone, "AKHOME home-2", {"&nickname=Home&accesskey=AKHOME&secretkey="}, "Home",
       "home-2"},
      {"renamed", {"House", "", "", false}, AmazonAccountOutcome::kDone, "AKHOME home-secret",
       {"&nickname=House&accesskey=AKHOME&secretkey="}, "House", "home-secret"},
      {"the nickname of another account", {"Work", "", "", true}, AmazonAccountOutcome::kNicknameTaken,
       "AKHOME home-secret", {}, "Home", "home-secret"},
      {"a wrong new key", {"House", "", "wrong", true}, AmazonAccountOutcome::kInvalidKeys, "AKHOME wrong", {},
       "Home", "home-secret"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    KeyCheckingManager manager;
    // The check accepts one secret key for each access key, so the row that brings home-2 needs it
    // made valid first; for the other rows home-secret stays valid and "wrong" fails.
    manager.keys["AKHOME"] = c.input.secretKey == "home-2" ? "home-2" : "home-secret";
    // A copy, as the configuration keeps its own Home entry. The first row passes although that
    // entry has the same nickname and access key, so an account is not in conflict with itself.
    std::unique_ptr<ConfigAmazonAccount> record(
        new ConfigAmazonAccount(*manager.config->amazonAccounts.GetAt(0), false));
    const size_t before = RequestCount();
    AmazonAccountResult result = ApplyAmazonAccount(manager, record.get(), c.input, nullptr);
    EXPECT_STREQ(Name(c.outcome), Name(result.outcome));
    EXPECT_EQ(manager.checked, std::vector<std::string>{c.proved});
    EXPECT_EQ(c.puts, PutsSince(before));
    EXPECT_EQ(nullptr, result.created);
    EXPECT_STREQ(c.nickname, record->nickname.GetValue());
    EXPECT_STREQ(c.secret, record->secretKey.GetValue());
    EXPECT_STREQ("AKHOME", record->accessKey.GetValue());
    // Values written back unchanged mark nothing.
    EXPECT_EQ(std::string(c.nickname) != "Home", record->nickname.IsModified());
    EXPECT_EQ(std::string(c.secret) != "home-secret", record->secretKey.IsModified());
  }
}

TEST_F(AmazonAccountTest, WebAccessIsPutThenWithdrawnAtTheAccountService) {
  KeyCheckingManager manager;
  EXPECT_TRUE(ServiceHoldsKey(manager, "AKHOME"));
  EXPECT_FALSE(ServiceHoldsKey(manager, "AKWORK")) << "not listed: the box stays unchecked";

  std::unique_ptr<ConfigAmazonAccount> work(new ConfigAmazonAccount(*manager.config->amazonAccounts.GetAt(1), false));
  ASSERT_STREQ("done", Name(ApplyAmazonAccount(manager, work.get(), {"Work", "", "", true}, nullptr).outcome));
  EXPECT_TRUE(ServiceHoldsKey(manager, "AKWORK"));
  ASSERT_STREQ("done", Name(ApplyAmazonAccount(manager, work.get(), {"Work", "", "", false}, nullptr).outcome));
  EXPECT_FALSE(ServiceHoldsKey(manager, "AKWORK"));
  ASSERT_STREQ("done", Name(ApplyAmazonAccount(manager, work.get(), {"Work", "", "", true}, nullptr).outcome));
  EXPECT_TRUE(ServiceHoldsKey(manager, "AKWORK"));
}

// Each failure is switched on alone and off again before the next. The same record is used
// throughout, so it must still read Home after the first two.
TEST_F(AmazonAccountTest, FailuresOfTheServiceAndTheAccountService) {
  KeyCheckingManager manager;
  std::unique_ptr<ConfigAmazonAccount> home(new ConfigAmazonAccount(*manager.config->amazonAccounts.GetAt(0), false));

  // The exception thrown by the key check does not leave ApplyAmazonAccount: it arrives as an
  // outcome, with its code kept in the result's error.
  manager.checkFails = true;
  AmazonAccountResult result = ApplyAmazonAccount(manager, home.get(), {"House", "", "", true}, nullptr);
  EXPECT_STREQ("check failed", Name(result.outcome));
  ASSERT_NE(nullptr, result.error);
  EXPECT_EQ(xServiceTransport, result.error->GetCode());
  EXPECT_STREQ("Home", home->nickname.GetValue());
  manager.checkFails = false;

  // The keys are accepted this time, and the missing configuration stops the change afterwards.
  // AmazonWebAccessEnabled has no result to carry an error, so it throws.
  manager.noConfiguration = true;
  result = ApplyAmazonAccount(manager, home.get(), {"House", "", "", true}, nullptr);
  EXPECT_STREQ("configure failed", Name(result.outcome));
  ASSERT_NE(nullptr, result.error);
  EXPECT_STREQ("Home", home->nickname.GetValue());
  EXPECT_THROW(AmazonWebAccessEnabled(manager, "AKHOME", nullptr), OVException);
  manager.noConfiguration = false;

  // The account service failing on OK still ends in success, record changed.
  AccountServiceFails(true);
  // The first call here that may change the record. The web service's failure is reported in a
  // field of its own, apart from the outcome.
  result = ApplyAmazonAccount(manager, home.get(), {"House", "", "", true}, nullptr);
  EXPECT_STREQ("done", Name(result.outcome));
  EXPECT_NE(nullptr, result.webServiceError);
  EXPECT_STREQ("House", home->nickname.GetValue());
  // ... and on opening it is an error to show.
  EXPECT_THROW(AmazonWebAccessEnabled(manager, "AKHOME", nullptr), OVException);
  AccountServiceFails(false);
  EXPECT_TRUE(AmazonWebAccessEnabled(manager, "AKHOME", nullptr));
}

}  // namespace
