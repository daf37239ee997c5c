// The setup wizards' core in this process on a private display, against a
// scripted manager: both page flows rule by rule, Back on the completion
// page and after the create page, the default disk name, the online-disk
// records (configuration record, provisional and final adding, creation,
// password check cache), the search for existing disks and Finish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>

#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "monitor/wizards/tests/support/ScriptedWizardManager.h"

namespace {

using wizardtest::ScriptedWizardManager;
using wizardtest::Throws;

// Supplies only the private desktop. Managers and wizards are made inside the tests, since several
// of them need a fresh pair for each case, and each wizard must be destroyed before its manager
// goes out of scope.
class SetupWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends SetUp before Start is called and keeps the test body from running.
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
  }
  monitortest::InProcessDesktop desktop_;
};

// An error dialog answered at once, with what it said.
struct Answerer {
  // Every dialog gets OK without a look at which one it is. That suits tests in which the wizard
  // itself is not run as a modal dialog, because it too would be answered.
  monitortest::ModalDialogDriver driver{[](wxDialog&) { return wxID_OK; }};
  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const auto& seen : driver.seen) titles.push_back(seen.title);
    return titles;
  }
};

// Only the part before the @ counts, and of it only unaccented letters, in lower case. Fewer than
// three letters get "disk" appended: "ab" becomes "abdisk", while "a1b2c3" leaves "abc", which is
// long enough. "Zoë" loses its last letter and becomes "zodisk". No window is needed, hence a
// plain TEST.
TEST(MakeDefaultBucketNameTest, LettersBeforeTheAtSignWithDiskForShortNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  for (const Case& c : {Case{"", "disk"}, Case{"ab@x", "abdisk"}, Case{"Alice.B@x", "aliceb"},
                        Case{"a1b2c3@x", "abc"}, Case{"Zoë@example.com", "zodisk"}}) {
    EXPECT_STREQ(c.expected, OVMSetupWizard::MakeDefaultBucketName(c.name)) << c.name;
  }
}

// GetNextPage decides from the wizard's and the disk's state alone, without showing a page. The
// rules can therefore be tested one at a time, by setting up a state and asking for the page after
// a given one.
TEST_F(SetupWizardTest, FirstTimeFlowRuleByRule) {
  ScriptedWizardManager manager;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  WizardBucket* disk = wizard->GetCurrentBucket();
  // A state and the step expected from it. Page id 0 stands for "before the first page" as from,
  // and for "no further page" as to.
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int from;
    int to;
  };
  // All cases share one wizard and one disk, so everything a case may change has to be put back
  // here. A new case that sets another field needs that field added. The manager's disk password
  // is not reset, so a case that depends on it sets it itself.
  auto fresh = [&] {
    wizard->connectionTested = false;
    wizard->createNewBucket = false;
    wizard->searchFlag = false;
    // The wizard keeps the result of its last search. Without dropping it, the disks found in one
    // case would still be there in the next, whatever the manager would now answer.
    wizard->ClearFoundBuckets();
    manager.foundDisks.clear();
    disk->format = 2;
    disk->name = "";
    disk->passwordProtect = false;
    disk->SetBackupEnabled(false);
    disk->SetNetworkDriveEnabled(false);
    disk->SetSyncEnabled(false);
    disk->backupVaults.reset();
    disk->newBackup = false;
    disk->continueBackup = false;
    // Drops the remembered result of the password check, which would otherwise decide the next
    // case without asking the manager.
    disk->checked = false;
  };
  const Case kCases[] = {
      {"start", [] {}, 0, 3},
      {"no connection: proxy page", [] {}, 3, 4},
      {"proxy page repeats", [] {}, 4, 4},
      {"connection: account page", [&] { wizard->connectionTested = true; }, 3, 6},
      {"after the proxy page", [&] { wizard->connectionTested = true; }, 4, 6},
      {"no Amazon accounts, no disks", [&] { wizard->searchFlag = true; }, 6, 10},
      {"no Amazon accounts, disks",
       [&] {
         // Without this flag no search is made and the disks the manager offers would go
         // unnoticed. With it, one found disk leads to the selection page 9; the case before it,
         // which finds none, goes straight to the create page 10.
         wizard->searchFlag = true;
         manager.foundDisks = {"old"};
       },
       6, 9},
      {"Amazon page", [] {}, 5, 9},
      {"create chosen", [&] { wizard->createNewBucket = true; }, 9, 10},
      {"1.0 format", [&] { disk->format = 1; }, 9, 12},
      {"current format, password right",
       [&] {
         // Name and account type are needed for the password check to be made at all. The disk's
         // password is empty like the manager's, so the password page is passed by.
         disk->name = "old";
         disk->accountType = 1;
         manager.diskPassword = "";
       },
       9, 8},
      {"current format, password needed",
       [&] {
         // The same disk, but now the manager expects a password that the wizard does not have, so
         // the step goes to the password page 13 instead of the usage page 8.
         disk->name = "old";
         disk->accountType = 1;
         manager.diskPassword = "secret";
       },
       9, 13},
      {"Compatible", [&] { disk->format = 0; }, 9, 8},
      {"create, password", [&] { disk->passwordProtect = true; }, 10, 11},
      {"create, no password", [] {}, 10, 8},
      {"new password", [] {}, 11, 8},
      {"existing password 1", [] {}, 12, 8},
      {"existing password 2", [] {}, 13, 8},
      {"no use at all", [] {}, 8, 21},
      {"backup, no vaults", [&] { disk->SetBackupEnabled(true); }, 8, 14},
      {"backup with vaults",
       [&] {
         // Backup alone would lead to the schedule page 14. The vault already on the disk puts the
         // existing-backups page 19 in between.
         disk->SetBackupEnabled(true);
         disk->backupVaults = std::make_unique<BackupVaultInfoList>();
         disk->backupVaults->AddTail(new BackupVaultInfo());
       },
       8, 19},
      {"existing backups, new job",
       [&] {
         // A new job needs a schedule, so page 14 follows. The case below without newBackup has
         // nothing to schedule and goes on to completion.
         disk->SetBackupEnabled(true);
         disk->newBackup = true;
       },
       19, 14},
      {"existing backups, nothing chosen", [&] { disk->SetBackupEnabled(true); }, 19, 21},
      {"network drive", [&] { disk->SetNetworkDriveEnabled(true); }, 14, 15},
      {"network drive and sync", [&] {
         // With both chosen the drive's page 15 comes first and sync's page 17 after it. The
         // single-use cases around this one show that either is left out when its use is not
         // wanted.
         disk->SetNetworkDriveEnabled(true);
         disk->SetSyncEnabled(true);
       },
       15, 17},
      {"sync only from the usage page", [&] { disk->SetSyncEnabled(true); }, 8, 17},
      {"sync", [] {}, 17, 21},
      {"several syncs", [] {}, 18, 21},
      {"completion", [] {}, 21, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The reset must come before the case's own setUp, or it would wipe out the state the case has
    // just made.
    fresh();
    c.setUp();
    EXPECT_EQ(c.to, wizard->GetNextPage(c.from));
  }
  // Two disks for backup: the disk selection page first.
  fresh();
  disk->SetBackupEnabled(true);
  // From here on the questions are about all disks together. The drive page 15 is reached although
  // only this second disk wants a network drive, and sync is skipped because neither does.
  WizardBucket* second = wizard->AddBucket();
  second->SetBackupEnabled(true);
  second->SetNetworkDriveEnabled(true);
  EXPECT_EQ(20, wizard->GetNextPage(8));
  EXPECT_EQ(14, wizard->GetNextPage(20));
  EXPECT_EQ(15, wizard->GetNextPage(14));
  EXPECT_EQ(21, wizard->GetNextPage(15));
  // An id that is no page of the flow is a broken flow.
  try {
    // Caught by hand rather than with EXPECT_THROW, because the details are compared too: they
    // tell the failed check on the page id from any other OVException.
    wizard->GetNextPage(7);
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_STREQ("0 && currentPage", e.GetErrorDetails());
  }
  // The service answers Linux: no Windows-only branch.
  EXPECT_EQ(2, wizard->platform);
  wizard->Destroy();
}

TEST_F(SetupWizardTest, AddBucketWizardFlowAndItsStartFromTheConfiguration) {
  struct Case {
    const char* what;
    bool amazonAccount;
    int accountType;
    const char* accessKey;
    int format;
  };
  // The wizard takes its starting account from the stored configuration: with an Amazon account
  // the type is 0 and the key that account's key, without one the type is 3 and the key empty. The
  // format is 2 either way.
  for (const Case& c : {Case{"own Amazon account", true, 0, "AKHOME", 2}, Case{"none", false, 3, "", 2}}) {
    SCOPED_TRACE(c.what);
    ScriptedWizardManager manager;
    manager.config->loginAccount.userName.SetValue("alice@example.com");
    // Must come before the wizard is made, because the checks below look at the values it has
    // right after construction.
    if (c.amazonAccount) manager.config->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AKHOME", "s"));
    auto* wizard = new OVMAddBucketWizard(nullptr, &manager);
    WizardBucket* disk = wizard->GetCurrentBucket();
    EXPECT_EQ(c.accountType, disk->accountType);
    EXPECT_STREQ(c.accessKey, disk->accessKey);
    EXPECT_EQ(c.format, disk->format);
    EXPECT_STREQ("alice", wizard->GetDefaultBucketName());
    EXPECT_TRUE(wizard->ShouldSearchExistingBuckets());
    EXPECT_FALSE(wizard->IsFirstTimeSetup());
    EXPECT_EQ(10, wizard->GetNextPage(0));
    EXPECT_EQ(21, wizard->GetNextPage(10));
    // The only branch of this flow: page 11 is put between creation and completion when the disk
    // is to have a password.
    disk->passwordProtect = true;
    EXPECT_EQ(11, wizard->GetNextPage(10));
    EXPECT_EQ(21, wizard->GetNextPage(11));
    EXPECT_EQ(0, wizard->GetNextPage(21));
    // Page 3 belongs to the first-time flow. The add-disk wizard refuses it as it would any
    // unknown id.
    EXPECT_THROW(wizard->GetNextPage(3), OVException);
    wizard->Destroy();
  }
}

TEST_F(SetupWizardTest, BackIsClosedOnTheCompletionPageAndAfterTheCreatePage) {
  ScriptedWizardManager manager;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  // Holds before any page has been shown: the completion page has no page before it, whatever the
  // history.
  EXPECT_EQ(0, wizard->GetPrevPage(21));
  // Backwards, so that the account page's check does not run.
  wizard->ShowPage(wizard->GetPageById(6), false);
  wizard->ShowPage(wizard->GetPageById(10), false);
  EXPECT_EQ(6, wizard->GetPrevPage(10));
  // Leaving the create page creates the disk, after the user's yes.
  monitortest::ModalDialogDriver yes([](wxDialog&) { return wxID_YES; });
  // ShowPage is called directly instead of pressing Next, so the page's entries have to be taken
  // over by hand before it is left.
  wizard->GetPageById(10)->TransferDataFromWindow();
  wizard->ShowPage(wizard->GetPageById(8), true);
  // Exactly one disk is created by leaving the page forwards. The second visit that Back would
  // allow could create another, which is why Back is closed from here on.
  EXPECT_EQ(1, manager.CountCalls("CreateBucket"));
  // The disk was created when page 10 was left.
  EXPECT_EQ(0, wizard->GetPrevPage(8));
  // GetPrevPage is only the rule; the button has to follow it, or the user could press a Back that
  // leads nowhere.
  EXPECT_FALSE(wizard->GetBackButton()->IsEnabled());
  wizard->ShowPage(wizard->GetPageById(21), true);
  EXPECT_FALSE(wizard->GetBackButton()->IsEnabled());
  wizard->Destroy();
}

TEST_F(SetupWizardTest, BuildBucketConfigAndAddingTheDisk) {
  ScriptedWizardManager manager;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  WizardBucket* disk = wizard->GetCurrentBucket();
  // built says whether a configuration record can be made. The name is required for every account
  // type, the access key only for type 0, the user's own account; without them the result is null.
  struct Case {
    const char* what;
    int accountType;
    const char* accessKey;
    const char* name;
    bool built;
  };
  for (const Case& c : {Case{"own account without key", 0, "", "disk", false}, Case{"own account", 0, "AK", "disk", true},
                        Case{"service account", 1, "", "disk", true}, Case{"Nimbox", 2, "", "disk", true},
                        Case{"unset", 3, "", "disk", true}, Case{"no name", 1, "AK", "", false}}) {
    SCOPED_TRACE(c.what);
    disk->accountType = c.accountType;
    disk->accessKey = c.accessKey;
    disk->name = c.name;
    // The caller owns the returned record, so it goes into a unique_ptr at once, also when it is
    // null.
    std::unique_ptr<BucketConfig> built(disk->BuildBucketConfig(nullptr, WizardBucket::kProvisionalMode));
    EXPECT_EQ(c.built, built != nullptr);
  }
  // The final form carries the mount point ("(Disabled)": none), the sync
  // folders and the cache size.
  disk->accountType = 1;
  disk->name = "photos";
  disk->password = "pw";
  disk->driveLetter = kDriveDisabled;
  disk->SetSyncEnabled(true);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/alice/Sync");
  disk->syncFolders->Append(folder);
  disk->cacheSize = 512;
  std::unique_ptr<BucketConfig> final(disk->BuildBucketConfig(nullptr, WizardBucket::kFinalMode));
  ASSERT_NE(nullptr, final);
  // The argument is the platform number, 2 as the wizard reports it for Linux. A disabled drive is
  // stored as an empty mount point and not as the text shown to the user.
  EXPECT_STREQ("", final->networkDrive.GetMountPoint(2));
  EXPECT_EQ(1, final->syncConfig.GetCount());
  EXPECT_EQ(512, final->maxCacheSize.GetValue());
  // The disk's password travels in the record as its encryption key.
  EXPECT_STREQ("pw", final->encryptionKey.GetValue());
  disk->driveLetter = "/media/photos";
  // Built anew from the same disk with only the mount point changed; reset frees the earlier
  // record.
  final.reset(disk->BuildBucketConfig(nullptr, WizardBucket::kFinalMode));
  EXPECT_STREQ("/media/photos", final->networkDrive.GetMountPoint(2));

  // Adding twice leaves one entry.
  EXPECT_EQ(7, disk->ConfigureExistingBucket(WizardBucket::kProvisionalMode));
  // A disk already added is removed first and then added again, which is why the id changes from 7
  // to 8 and only one entry named photos remains. The vaults are read after each adding, so two
  // calls are counted below.
  EXPECT_EQ(8, disk->ConfigureExistingBucket(WizardBucket::kProvisionalMode));
  EXPECT_EQ(1, manager.CountBucketsNamed("photos"));
  EXPECT_EQ(1, manager.CountCalls("RemoveBucket 7"));
  EXPECT_EQ(2, manager.CountCalls("GetBackupVaultList"));

  // A wrong password while trying the disk is silent; in the final form
  // every failure is shown.
  Answerer answers;
  // The wrong password is only the inner cause of a "bucket not found" error. Telling it from
  // other failures therefore means looking inside the exception and not just at its outer code.
  manager.failures["AddBucket"] = [] {
    OVException inner(xIncorrectBucketPassword, "f", 1, "F", "xIncorrectBucketPassword", nullptr, "wrong");
    return OVException(xBucketNotFound, "f", 1, "F", "xBucketNotFound", &inner, "cannot open");
  };
  // An id of 0 means the disk was not added. In the provisional form this failure is an expected
  // answer, because the wizard is only trying whether the password fits.
  EXPECT_EQ(0, disk->ConfigureExistingBucket(WizardBucket::kProvisionalMode));
  EXPECT_TRUE(answers.driver.seen.empty());
  EXPECT_EQ(0, disk->ConfigureExistingBucket(WizardBucket::kFinalMode));
  EXPECT_EQ(1u, answers.driver.seen.size());
  wizard->Destroy();
}

TEST_F(SetupWizardTest, CreatingADiskWhoseNameIsTaken) {
  // failingCall names the manager's method that throws. A taken name can show itself in two
  // places: when the disk is created, or only when the created disk is added.
  struct Case {
    const char* what;
    int format;
    std::function<OVException()> failure;
    const char* failingCall;
    const char* message;
  };
  auto alreadyExists = [] {
    return OVException(xHTTPBadResult, "f", 1, "F", "xHTTPBadResult", "Request failed", 409, "",
                       "<Error><Code>BucketAlreadyExists</Code><Message>taken</Message></Error>");
  };
  // Here CreateBucket succeeds and AddBucket cannot open the disk, because one of that name exists
  // with another password. To the user this is the same thing, a name in use, and gets the same
  // message.
  auto wrongPassword = [] {
    OVException inner(xIncorrectBucketPassword, "f", 1, "F", "xIncorrectBucketPassword", nullptr, "wrong");
    return OVException(xBucketNotFound, "f", 1, "F", "xBucketNotFound", &inner, "cannot open");
  };
  const Case kCases[] = {
      {"current format", 2, alreadyExists, "CreateBucket", "That online disk name is already in use."},
      {"Compatible", 0, alreadyExists, "CreateBucket",
       "That name is already in use.  Compatibility names must be unique across all of Amazon S3."},
      {"exists with another password", 2, wrongPassword, "AddBucket", "That online disk name is already in use."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedWizardManager manager;
    auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
    WizardBucket* disk = wizard->GetCurrentBucket();
    disk->format = c.format;
    disk->accountType = 1;
    manager.failures[c.failingCall] = c.failure;
    Answerer answers;
    // Returns false and shows exactly one box, whichever of the two calls failed.
    EXPECT_FALSE(disk->CreateNewBucket("photos"));
    ASSERT_EQ(1u, answers.driver.seen.size());
    EXPECT_EQ("Online disk creation failed", answers.driver.seen[0].title);
    EXPECT_EQ(c.message, answers.driver.seen[0].message);
    wizard->Destroy();
  }
  // A created disk takes the service's name and key and gets its password.
  ScriptedWizardManager manager;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->accountType = 1;
  disk->password = "pw";
  EXPECT_TRUE(disk->CreateNewBucket("photos"));
  // The disk had no key of its own; the one the service used for the creation is written back, so
  // that later steps open the disk through the same account.
  EXPECT_STREQ("SERVICEKEY", disk->accessKey);
  EXPECT_EQ(7, disk->bucketID);
  // The whole sequence is compared because its order matters: the password can be set only on a
  // disk that was added, since the call needs the id 7 from AddBucket. The configuration reads are
  // skipped by their number, which works only while they all come before the first of these calls.
  EXPECT_EQ((std::vector<std::string>{"CreateBucket 2 1 photos 0 ", "AddBucket photos", "ChangeBucketPassword 7"}),
            std::vector<std::string>(manager.calls.begin() + manager.CountCalls("GetActiveConfiguration"),
                                     manager.calls.end()));
  wizard->Destroy();
}

TEST_F(SetupWizardTest, PasswordCheckIsCachedUntilAnInputOrTheProxyChanges) {
  ScriptedWizardManager manager;
  // The one password the scripted manager accepts. The disk starts with another, so the first
  // answer is that a password is needed.
  manager.diskPassword = "right";
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->accountType = 1;
  disk->name = "photos";
  disk->password = "wrong";
  EXPECT_TRUE(disk->BucketNeedsPassword());
  EXPECT_TRUE(disk->BucketNeedsPassword());
  // Two questions but one call: the second answer comes from the cache.
  EXPECT_EQ(1, manager.CountCalls("CheckBucketPassword"));
  // Nothing about the disk changes here. The proxy counts as an input of the check all the same,
  // because the answer was obtained over another connection.
  wizard->proxyText = "http://proxy.local:3128";
  EXPECT_TRUE(disk->BucketNeedsPassword());
  EXPECT_EQ(2, manager.CountCalls("CheckBucketPassword"));
  disk->password = "right";
  EXPECT_FALSE(disk->BucketNeedsPassword());
  EXPECT_EQ(3, manager.CountCalls("CheckBucketPassword"));
  // A failed check is not an answer: it reaches the page and nothing is
  // cached.
  manager.failures["CheckBucketPassword"] = Throws(xServiceTransport, "gone");
  // A new password makes the cached answer useless, so the next question really reaches the
  // failing call.
  disk->password = "other";
  EXPECT_THROW(disk->BucketNeedsPassword(), OVException);
  manager.failures.clear();
  // The same inputs as in the failed attempt, and yet the manager is asked again and gives a real
  // answer.
  EXPECT_TRUE(disk->BucketNeedsPassword());
  wizard->Destroy();
}

TEST_F(SetupWizardTest, AFailedSearchIsNotNoDisksAndIsTriedAgain) {
  ScriptedWizardManager manager;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  // Before the login the search does not run.
  EXPECT_FALSE(wizard->HasExistingBuckets());
  // A false answer before the login means "not searched" and costs no call, so the first real
  // search is still to come.
  EXPECT_EQ(0, manager.CountCalls("GetBucketList"));
  wizard->searchFlag = true;
  manager.foundDisks = {"old"};
  manager.failures["GetBucketList"] = Throws(xServiceTransport, "gone");
  std::unique_ptr<OVException> error;
  // The return value alone cannot tell a failure from a search that found nothing; the exception
  // handed out through the pointer can.
  EXPECT_FALSE(wizard->FindExistingBuckets(&error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(xServiceTransport, error->GetCode());
  // Null and not an empty list, so that a later question does not take the failed search for a
  // finished one.
  EXPECT_EQ(nullptr, wizard->FoundBuckets());
  manager.failures.clear();
  // The caller may pass null when the reason for a failure does not interest it.
  EXPECT_TRUE(wizard->FindExistingBuckets(nullptr));
  EXPECT_TRUE(wizard->HasExistingBuckets());
  // One failed search and one that worked. HasExistingBuckets used the result of the second
  // without asking again; after ClearFoundBuckets it has to search once more, which makes three.
  EXPECT_EQ(2, manager.CountCalls("GetBucketList"));
  wizard->ClearFoundBuckets();
  EXPECT_TRUE(wizard->HasExistingBuckets());
  EXPECT_EQ(3, manager.CountCalls("GetBucketList"));
  wizard->Destroy();
}

TEST_F(SetupWizardTest, FinishAddsEveryDiskInFinalFormAndSaves) {
  // result is what Finish returns: 1 for done, or 21, the completion page, when the user has to
  // stay. saved tells whether saving was attempted, so it is true also where SaveConfig itself
  // fails.
  struct Case {
    const char* what;
    const char* failing;
    int result;
    bool saved;
  };
  for (const Case& c : {Case{"done", nullptr, 1, true}, Case{"disk not added: the completion page again", "AddBucket", 21, false},
                        Case{"save failed: the completion page again", "SaveConfig", 21, true}}) {
    SCOPED_TRACE(c.what);
    ScriptedWizardManager manager;
    auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
    WizardBucket* disk = wizard->GetCurrentBucket();
    disk->accountType = 1;
    disk->name = "photos";
    disk->SetBackupEnabled(true);
    disk->newBackup = true;
    if (c.failing != nullptr) manager.failures[c.failing] = Throws(xServiceTransport, "gone");
    Answerer answers;
    EXPECT_EQ(c.result, wizard->Finish());
    EXPECT_EQ(c.saved ? 1 : 0, manager.CountCalls("SaveConfig 2"));
    // Finish adds the disk, then its backup job, then saves. A failed AddBucket stops it before
    // the job, whereas a failed SaveConfig comes after the job was added.
    const bool diskAdded = c.failing == nullptr || std::string(c.failing) != "AddBucket";
    EXPECT_EQ(diskAdded ? 1 : 0, manager.CountCalls("AddBackupJob"));
    EXPECT_EQ(c.failing == nullptr ? 0u : 1u, answers.driver.seen.size());
    wizard->Destroy();
  }
}

// A Finish that failed is no cancel: the completion page, which offers no
// Back before, leads back to the page before it, and Finish can be tried
// again once the failure is gone.
TEST_F(SetupWizardTest, AFailedFinishOffersBackAndCanBeTriedAgain) {
  // The two failures lie at opposite ends of Finish: with AddBucket nothing has been set up yet,
  // with SaveConfig the disk is already in the manager and the second try must cope with that.
  for (const char* failing : {"AddBucket", "SaveConfig"}) {
    SCOPED_TRACE(failing);
    ScriptedWizardManager manager;
    auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
    WizardBucket* disk = wizard->GetCurrentBucket();
    disk->accountType = 1;
    disk->name = "photos";
    wizard->Show();
    // Gives the completion page a page before it. Without this visit there would be no place for
    // Back to lead to after the failure.
    wizard->ShowPage(wizard->GetPageById(kPageUsageSelection), true);
    wizard->ShowPage(wizard->GetPageById(kPageComplete), true);
    EXPECT_EQ(0, wizard->GetPrevPage(kPageComplete)) << "no Back before Finish";
    manager.failures[failing] = Throws(xServiceTransport, "gone");
    {
      // Lives only for the failing call. The second Finish runs without a driver and has to get
      // through without showing any dialog.
      Answerer answers;
      EXPECT_EQ(kPageComplete, wizard->Finish());
      EXPECT_EQ(1u, answers.driver.seen.size()) << "the failure is shown";
    }
    // The same question was answered with 0 before Finish. The failure opens the way back, so that
    // the user can change what caused it.
    EXPECT_EQ(kPageUsageSelection, wizard->GetPrevPage(kPageComplete));
    manager.failures.clear();
    EXPECT_EQ(OVMWizard::kFinishDone, wizard->Finish());
    wizard->Destroy();
  }
}

// Runs the wizard as its user sees it. Run does not return until the wizard ends, so the test's
// steps have to happen inside the dialog driver's callback.
TEST_F(SetupWizardTest, AddBucketWizardRunsToItsNewDiskOrIsCancelled) {
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished" : "cancelled");
    ScriptedWizardManager manager;
    OVMAddBucketWizard* wizard = CreateAddBucketWizard(nullptr, &manager);
    ASSERT_NE(nullptr, wizard);
    WizardBucket* disk = wizard->GetCurrentBucket();
    disk->accountType = 1;
    disk->name = "photos";
    std::vector<std::string> labels;
    // One press at a time: a second tick before the first press ran would
    // queue another and skip the look at the page between them.
    bool pressPending = false;
    // Called repeatedly while a dialog is open, with the innermost one. The reply wxID_NONE leaves
    // that dialog open until the next call, and any other id closes it with that answer.
    monitortest::ModalDialogDriver driver([&](wxDialog& dialog) {
      // Yes to creating the disk.
      if (&dialog != wizard) return static_cast<int>(wxID_YES);
      if (pressPending) return static_cast<int>(wxID_NONE);
      const std::string label(wizard->GetNextButton()->GetLabel().utf8_str());
      // The driver comes by several times on one page, so a label is noted only when it differs
      // from the last one.
      if (labels.empty() || labels.back() != label) labels.push_back(label);
      if (!finish) return static_cast<int>(wxID_CANCEL);
      // Outside the driver's tick: the page's own question box needs it.
      pressPending = true;
      // AdvancePage may open the question box and does not return before it is answered. Run from
      // the event loop, it leaves the driver free to see that box and say yes; pressPending is
      // cleared only when the page has really changed.
      wizard->CallAfter([wizard, &pressPending] {
        wizard->AdvancePage(true);
        pressPending = false;
      });
      return static_cast<int>(wxID_NONE);
    });
    // Starts as neither a valid id nor 0, so both outcomes have to write it: 8 when finished, 0
    // when cancelled.
    int newBucketId = -1;
    const int result = wizard->Run(newBucketId);
    EXPECT_EQ(finish ? wxID_OK : wxID_CANCEL, result);
    EXPECT_EQ("Create an Online Disk", driver.seen.at(0).title);
    if (finish) {
      // Two pages are enough, the create page and the completion page, because no password
      // protection was chosen.
      EXPECT_EQ((std::vector<std::string>{"&Next >", "&Finish"}), labels);
      // Created as 7 when the create page was left, then added again in
      // its final form by Finish.
      EXPECT_EQ(1, manager.CountCalls("CreateBucket"));
      EXPECT_EQ(1, manager.CountCalls("RemoveBucket 7"));
      EXPECT_EQ(8, newBucketId);
      EXPECT_EQ(1, manager.CountCalls("SaveConfig 2"));
    } else {
      EXPECT_EQ(0, newBucketId);
      EXPECT_EQ(0, manager.CountCalls("AddBucket"));
    }
    monitortest::Settle();
  }
}

}  // namespace
