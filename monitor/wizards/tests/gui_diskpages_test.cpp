// The online-disk and use pages of the first-time wizard in this process on
// a private display, against the recording manager: the choice among
// existing disks and of the backup disk, the password pages, the create
// page with its name rules and dialogs, the existing-backups and schedule
// pages, the mount points, the sync tabs and the completion pages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "backup/selection/CommonFolderInfo.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/DiskPages.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/UsePages.h"
#include "monitor/wizards/tests/support/ScriptedWizardManager.h"

namespace {

using wizardtest::ScriptedWizardManager;

// The recording manager with found disks of every kind, a password per
// disk, vaults per disk and common folders.
class DiskManager : public ScriptedWizardManager {
 public:
  struct Found {
    std::string display;
    std::string file;
    int type = 2;
    int access = 3;
    int disabled = 0;
  };
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    ScriptedWizardManager::GetBucketList();
    auto list = std::make_unique<FoundBucketInfoList>();
    for (const Found& f : found) {
      auto* info = new FoundBucketInfo();
      info->displayName = f.display.c_str();
      info->fileName = f.file.c_str();
      info->type = f.type;
      info->access = f.access;
      info->disabledFeatures = f.disabled;
      info->accountType = 1;
      list->AddTail(info);
    }
    return list;
  }
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    const std::string name = static_cast<const char*>(bucket.bucketName.GetValue());
    calls.push_back("CheckBucketPassword " + name);
    auto it = passwords.find(name);
    return it == passwords.end() || it->second == password;
  }
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int id) override {
    ScriptedWizardManager::GetBackupVaultList(id);
    auto list = std::make_unique<BackupVaultInfoList>();
    for (const auto& [guid, computer] : vaults) {
      auto* vault = new BackupVaultInfo();
      vault->backupGUID = guid.c_str();
      vault->computerName = computer.c_str();
      list->AddTail(vault);
    }
    return list;
  }
  std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const char* sid) override {
    calls.push_back(std::string("GetPlatformCommonFoldersList ") + sid);
    auto list = std::make_unique<CommonFolderList>();
    for (const auto& [path, name] : commonFolders) list->Add(new CommonFolderInfo(path.c_str(), name.c_str(), 0));
    return list;
  }

  std::vector<Found> found;
  std::map<std::string, std::string> passwords;
  std::vector<std::pair<std::string, std::string>> vaults;
  std::vector<std::pair<std::string, std::string>> commonFolders;
};

// Sends the page-changing event as the wizard does; true when allowed.
bool LeaveDiskPage(wxWizardPage* page, bool forward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, wxID_ANY, forward, page);
  page->TransferDataFromWindow();
  page->GetEventHandler()->ProcessEvent(event);
  return event.IsAllowed();
}

int DiskPageId(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

class DiskPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    if (HasFatalFailure()) return;
    char folder[] = "/tmp/diskpages.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    tmp_ = folder;
  }
  void TearDown() override {
    if (wizard != nullptr) wizard->Destroy();
    if (!tmp_.empty()) testenv::RunCommand("rm -rf '" + tmp_ + "'");
  }
  void Make() { wizard = new OVMFirstTimeSetupWizard(nullptr, &manager); }
  template <class T>
  T* Page(int id) {
    return dynamic_cast<T*>(wizard->GetPageById(id));
  }
  void Screenshot(const std::string& name) { monitortest::ScreenshotIfAsked(name); }
  void ShowOn(int id) {
    wizard->Show();
    wizard->ShowPage(wizard->GetPageById(id), true);
    monitortest::PumpUntil([&] { return wizard->IsShownOnScreen(); }, 10);
  }
  std::vector<std::string> Answered(std::function<void()> body, int answer = wxID_OK) {
    monitortest::ModalDialogDriver driver([answer](wxDialog&) { return answer; });
    body();
    std::vector<std::string> seen;
    for (const auto& s : driver.seen) seen.push_back(s.title + ": " + s.message);
    return seen;
  }

  monitortest::InProcessDesktop desktop_;
  DiskManager manager;
  OVMFirstTimeSetupWizard* wizard = nullptr;
  std::string tmp_;
};

TEST_F(DiskPagesTest, ExistingDisksSortedChosenOrReset) {
  manager.found = {{"beta", "beta-file", 2}, {"Alpha", "alpha-file", 0}, {"alpha2", "alpha2-file", 1}};
  Make();
  wizard->searchFlag = true;
  auto* page = Page<ExistingBucketsPage>(kPageExistingBuckets);
  ASSERT_TRUE(page->TransferDataToWindow());
  ASSERT_EQ(3u, page->buckets->GetCount());
  EXPECT_EQ("Alpha (Compatible)", page->buckets->GetString(0));
  EXPECT_EQ("alpha2 (Orvane 1.0)", page->buckets->GetString(1));
  EXPECT_EQ("beta (Orvane 2.0)", page->buckets->GetString(2));
  EXPECT_TRUE(page->useExisting->GetValue());
  ShowOn(kPageExistingBuckets);
  Screenshot("wizard-existing-disks");

  // Types 0 and 1: chosen, neither tested nor added.
  for (int row : {0, 1}) {
    manager.calls.clear();
    page->buckets->SetSelection(row);
    EXPECT_TRUE(LeaveDiskPage(page, true));
    EXPECT_FALSE(wizard->createNewBucket);
    EXPECT_EQ(0, manager.CountCalls("CheckBucketPassword"));
    EXPECT_EQ(0, manager.CountCalls("AddBucket"));
  }
  EXPECT_STREQ("alpha2-file", wizard->GetCurrentBucket()->name);
  EXPECT_EQ(1, wizard->GetCurrentBucket()->format);

  // Type 2 without a password: tested and added provisionally.
  manager.calls.clear();
  page->buckets->SetSelection(2);
  EXPECT_TRUE(LeaveDiskPage(page, true));
  EXPECT_EQ(1, manager.CountCalls("CheckBucketPassword beta-file"));
  EXPECT_EQ(1, manager.CountBucketsNamed("beta-file"));
  EXPECT_NE(0, wizard->GetCurrentBucket()->bucketID);
  // Reopened: the chosen disk is preselected.
  page->TransferDataToWindow();
  EXPECT_EQ(2, page->buckets->GetSelection());

  // Type 2 that needs a password: left to the password page.
  manager.passwords["beta-file"] = "right";
  wizard->GetCurrentBucket()->checked = false;
  manager.calls.clear();
  EXPECT_TRUE(LeaveDiskPage(page, true));
  EXPECT_EQ(0, manager.CountCalls("AddBucket"));
  ASSERT_NE(nullptr, wizard->GetCurrentBucket()->config);
  EXPECT_EQ(kPageExistingPassword2, wizard->GetNextPage(kPageExistingBuckets));

  // "Create a new online disk" resets the disk chosen before.
  page->createNew->SetValue(true);
  EXPECT_TRUE(LeaveDiskPage(page, true));
  EXPECT_TRUE(wizard->createNewBucket);
  WizardBucket* disk = wizard->GetCurrentBucket();
  EXPECT_STREQ("", disk->name);
  EXPECT_EQ(3, disk->accountType);
  EXPECT_EQ(2, disk->format);
  EXPECT_EQ(3, disk->access);
  EXPECT_EQ(kPageCreateBucket, wizard->GetNextPage(kPageExistingBuckets));
}

TEST_F(DiskPagesTest, NoExistingDiskPassesThePageBothWays) {
  Make();
  wizard->searchFlag = true;
  wizard->connectionTested = true;
  auto* page = Page<ExistingBucketsPage>(kPageExistingBuckets);
  ASSERT_NE(nullptr, page);
  // Next on the Amazon page: on to the create page at once.
  ShowOn(kPageAmazonAccount);
  Page<AmazonAccountPage>(kPageAmazonAccount)->account.accessKey.SetValue("");
  monitortest::ModalDialogDriver boxes([](wxDialog&) { return wxID_OK; });
  wizard->AdvancePage(true);
  monitortest::PumpUntil([&] { return DiskPageId(*wizard) == kPageCreateBucket; }, 10);
  ASSERT_EQ(kPageCreateBucket, DiskPageId(*wizard));
  EXPECT_TRUE(wizard->createNewBucket);
  EXPECT_FALSE(page->IsShown());
  ASSERT_EQ(2u, wizard->GetHistory().size());
  EXPECT_EQ(page, wizard->GetHistory().back());
  // Back on the create page: past it to the Amazon page, the wizard still
  // open.
  EXPECT_TRUE(wizard->GetBackButton()->IsEnabled());
  wizard->AdvancePage(false);
  monitortest::PumpUntil([&] { return DiskPageId(*wizard) == kPageAmazonAccount; }, 10);
  EXPECT_EQ(kPageAmazonAccount, DiskPageId(*wizard));
  EXPECT_TRUE(wizard->GetHistory().empty());
  EXPECT_FALSE(page->IsShown());
  EXPECT_TRUE(wizard->IsShown());
}

TEST_F(DiskPagesTest, BackupDiskPageOmitsReadOnlyAndBackupDisabled) {
  Make();
  struct Disk {
    const char* name;
    int access;
    int disabled;
  };
  WizardBucket* first = wizard->GetCurrentBucket();
  first->name = "writable";
  for (const Disk& d : {Disk{"readonly", 1, 0}, Disk{"nobackup", 3, kDisabledBackup}, Disk{"another", 3, 0}}) {
    WizardBucket* b = wizard->AddBucket();
    b->name = d.name;
    b->access = d.access;
    b->disabledFeatures = d.disabled;
  }
  auto* page = Page<BackupBucketSelectPage>(kPageBackupBucketSelect);
  page->TransferDataToWindow();
  ASSERT_EQ(2u, page->buckets->GetCount());
  EXPECT_EQ("another (Orvane 2.0)", page->buckets->GetString(0));
  EXPECT_EQ("writable (Orvane 2.0)", page->buckets->GetString(1));
  page->buckets->SetSelection(0);
  EXPECT_TRUE(page->TransferDataFromWindow());
  int withJob = 0;
  for (const auto& b : wizard->Buckets()) withJob += b->WantsBackup() ? 1 : 0;
  EXPECT_EQ(1, withJob);
  EXPECT_STREQ("another", wizard->GetSelectedBucket()->name);
}

TEST_F(DiskPagesTest, OnePointZeroKeysOneKeyPerLineWithBlanksKept) {
  Make();
  auto* page = Page<ExistingPassword1Page>(kPageExistingPassword1);
  ASSERT_NE(nullptr, page);
  EXPECT_TRUE(page->key->HasFlag(wxTE_PASSWORD));
  std::string text;
  for (int i = 1; i <= 25; ++i) {
    text += "key" + std::to_string(i) + "\n";
    if (i % 5 == 0) text += "\n";
  }
  text += "  spaced key  ";
  page->encrypt->SetValue(true);
  page->key->SetValue("  personal  ");
  page->additionalKeys->SetValue(wxString::FromUTF8(text));
  ASSERT_TRUE(page->TransferDataFromWindow());
  WizardBucket* disk = wizard->GetCurrentBucket();
  EXPECT_STREQ("  personal  ", disk->password);
  ASSERT_EQ(26, disk->legacyKeys.GetCount());
  EXPECT_STREQ("key1", *disk->legacyKeys.GetAt(0));
  EXPECT_STREQ("key20", *disk->legacyKeys.GetAt(19));
  EXPECT_STREQ("key25", *disk->legacyKeys.GetAt(24));
  EXPECT_STREQ("  spaced key  ", *disk->legacyKeys.GetAt(25));
  // Shown again one per line.
  page->additionalKeys->SetValue("");
  page->TransferDataToWindow();
  EXPECT_TRUE(page->encrypt->GetValue());
  EXPECT_TRUE(page->additionalKeys->GetValue().StartsWith("key1\nkey2\n"));
  // No personal key: the password is emptied even with text in the field.
  page->noKey->SetValue(true);
  page->TransferDataFromWindow();
  EXPECT_STREQ("", disk->password);
  // A personal key chosen but empty keeps the page.
  page->encrypt->SetValue(true);
  page->key->SetValue("");
  std::vector<std::string> seen;
  bool allowed = true;
  seen = Answered([&] { allowed = LeaveDiskPage(page, true); });
  EXPECT_FALSE(allowed);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("No password supplied: You must enter a password if you wish to enable encryption.\nPlease try again.",
            seen[0]);
  // Back never complains.
  EXPECT_TRUE(LeaveDiskPage(page, false));
}

TEST_F(DiskPagesTest, ExistingPasswordsOneMessageAfterAllAndCorrectOnesAdded) {
  Make();
  WizardBucket* first = wizard->GetCurrentBucket();
  first->name = "one";
  first->accountType = 1;
  WizardBucket* second = wizard->AddBucket();
  second->name = "two";
  second->accountType = 1;
  manager.passwords = {{"one", "pw1"}, {"two", "pw2"}};
  auto* page = Page<ExistingPassword2Page>(kPageExistingPassword2);
  page->TransferDataToWindow();
  ASSERT_EQ(2u, page->rows.size());
  EXPECT_TRUE(page->rows["one"].password->HasFlag(wxTE_PASSWORD));
  ShowOn(kPageExistingPassword2);
  Screenshot("wizard-existing-password");
  page->rows["one"].password->SetValue("wrong");
  page->rows["two"].password->SetValue("pw2");
  bool allowed = true;
  auto seen = Answered([&] { allowed = LeaveDiskPage(page, true); });
  EXPECT_FALSE(allowed);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("Incorrect Online Disk Password: The password you provided does not match the current online disk password.",
            seen[0]);
  EXPECT_EQ("", page->rows["one"].password->GetValue());
  EXPECT_EQ(0, manager.CountBucketsNamed("one"));
  EXPECT_EQ(1, manager.CountBucketsNamed("two"));
  // Back tests and adds nothing.
  manager.calls.clear();
  EXPECT_TRUE(LeaveDiskPage(page, false));
  EXPECT_EQ(0, manager.CountCalls("AddBucket"));
  // The right one: added, the other stays added once.
  page->rows["one"].password->SetValue("pw1");
  seen = Answered([&] { allowed = LeaveDiskPage(page, true); });
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(1, manager.CountBucketsNamed("one"));
  EXPECT_EQ(1, manager.CountBucketsNamed("two"));
}

TEST_F(DiskPagesTest, NewPasswordMismatchEmptyAndCreation) {
  Make();
  auto* page = Page<NewPasswordPage>(kPageNewPassword);
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->password = "before";
  disk->accountType = 1;
  wizard->newBucketName = "fresh";
  page->TransferDataToWindow();
  struct Case {
    const char* password;
    const char* confirmation;
    const char* box;
    const char* stored;
  };
  for (const Case& c : {Case{"abc", "abd", "Password mismatch: The passwords you entered do not match.", "before"},
                        Case{"", "", "No password supplied: You must enter a password when creating a high security "
                                     "online disk.",
                             ""}}) {
    page->passwordPanel->SetPassword(c.password, c.confirmation);
    bool allowed = true;
    auto seen = Answered([&] { allowed = LeaveDiskPage(page, true); });
    EXPECT_FALSE(allowed) << c.box;
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.box, seen[0]);
    EXPECT_STREQ(c.stored, disk->password);
    EXPECT_EQ(0, manager.CountCalls("CreateBucket"));
  }
  page->passwordPanel->SetPassword("s3cret", "s3cret");
  bool allowed = false;
  Answered([&] { allowed = LeaveDiskPage(page, true); });
  EXPECT_TRUE(allowed);
  EXPECT_STREQ("s3cret", disk->password);
  EXPECT_EQ(1, manager.CountCalls("CreateBucket 2 1 fresh"));
  EXPECT_EQ(1, manager.CountCalls("ChangeBucketPassword"));
}

TEST(ValidateOnlineDiskNameTest, EveryRuleOfBothKinds) {
  struct Case {
    const char* name;
    int type;
    const char* message;  // "" valid
  };
  const std::string long63(63, 'a');
  const std::string long64(64, 'a');
  const Case kCases[] = {
      {"ab", 2, "Online disk names must be at least 3 letters long"},
      {"abc", 2, ""},
      {"my-disk-2", 2, ""},
      {"Abc", 2, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"ab.c", 2, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"ab\\c", 2, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"abc\\", 2, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"abc-", 2, "Online disk names cannot end in a dash (-)"},
      {"ab", 0, "Online disk names must be between 3 and 63 letters long."},
      {long63.c_str(), 0, ""},
      {long64.c_str(), 0, "Online disk names must be between 3 and 63 letters long."},
      {"my.bucket-1", 0, ""},
      {"My.bucket", 0, "Online disk names must contain only lowercase letters, numbers, periods (.), and dashes (-)."},
      {"ab\\c", 0, "Online disk names must contain only lowercase letters, numbers, periods (.), and dashes (-)."},
      {"-abc", 0, "Online disk names must begin with a letter or number."},
      {".abc", 0, "Online disk names must begin with a letter or number."},
      {"192.168.1.10", 0, "Online disk names must not resemble an IP address."},
      {"1.2.3", 0, ""},
      {"abc.", 0, "Online disk names must end with a lowercase letter or number."},
      {"abc-", 0, "Online disk names must end with a lowercase letter or number."},
      {"ab..c", 0, "Dashes and periods must not appear in succession in online disk names."},
      {"ab-.c", 0, "Dashes and periods must not appear in succession in online disk names."},
      {"ab--c", 0, "Dashes and periods must not appear in succession in online disk names."},
  };
  for (const Case& c : kCases) {
    std::string message;
    const bool valid = CreateBucketPage::ValidateOnlineDiskName(c.name, c.type, message);
    EXPECT_EQ(*c.message == '\0', valid) << c.name << " type " << c.type;
    EXPECT_EQ(c.message, message) << c.name << " type " << c.type;
  }
}

TEST_F(DiskPagesTest, CreatePageProposesNamesShowsLabelsAndTypes) {
  manager.found = {{"aliceb1", "f1", 2}, {"ALICEB2", "f2", 2}};
  Make();
  wizard->searchFlag = true;
  wizard->accountName = "Alice.B@example.com";
  auto* page = Page<CreateBucketPage>(kPageCreateBucket);
  ASSERT_NE(nullptr, page);
  page->TransferDataToWindow();
  EXPECT_EQ("aliceb3", page->name->GetValue());
  EXPECT_TRUE(page->name->IsEnabled());
  // Without the service's storage settings: Amazon S3 through the account.
  EXPECT_EQ(1, wizard->GetCurrentBucket()->accountType);
  EXPECT_EQ("Amazon S3 in the United States", page->locationText->GetLabel());
  EXPECT_EQ("Orvane Managed Account", page->accountText->GetLabel());
  EXPECT_FALSE(page->typePanel->IsShown());
  ShowOn(kPageCreateBucket);
  Screenshot("wizard-create-disk");

  // No found disks and a short account name: "disk" appended, field locked.
  DiskManager empty;
  auto* other = new OVMFirstTimeSetupWizard(nullptr, &empty);
  other->searchFlag = true;
  other->accountName = "ab@x.org";
  auto* otherPage = dynamic_cast<CreateBucketPage*>(other->GetPageById(kPageCreateBucket));
  otherPage->TransferDataToWindow();
  EXPECT_EQ("abdisk", otherPage->name->GetValue());
  EXPECT_FALSE(otherPage->name->IsEnabled());
  // Europe, and Nimbox hides the Amazon rows.
  WizardBucket* disk = other->GetCurrentBucket();
  disk->location = 1;
  otherPage->UpdateLocationLabel();
  EXPECT_EQ("Amazon S3 in Europe", otherPage->locationText->GetLabel());
  disk->accountType = 2;
  otherPage->UpdateLocationLabel();
  EXPECT_EQ("Quintrel Nimbox", otherPage->locationText->GetLabel());
  EXPECT_FALSE(otherPage->accountPanel->IsShown());
  // An own Amazon account: its nickname and the type row.
  disk->accountType = 0;
  otherPage->amazonAccount.reset(ConfigAmazonAccount::Create("My S3", "AKIA1", "s"));
  otherPage->UpdateLocationLabel();
  EXPECT_EQ("My S3", otherPage->accountText->GetLabel());
  EXPECT_TRUE(otherPage->typePanel->IsShown());
  EXPECT_EQ("Orvane", otherPage->typeText->GetLabel());
  // "Compatible" from the type dialog: Standard, no High, no name encryption.
  otherPage->high->SetValue(true);
  otherPage->chooseOnlineDiskType = [](int current) {
    EXPECT_EQ(2, current);
    return 0;
  };
  wxHyperlinkEvent click(otherPage, CreateBucketPage::kChangeTypeId, "");
  otherPage->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(0, disk->format);
  EXPECT_EQ("Compatible", otherPage->typeText->GetLabel());
  EXPECT_TRUE(otherPage->standard->GetValue());
  EXPECT_FALSE(otherPage->high->IsEnabled());
  EXPECT_FALSE(otherPage->encryptNames->IsEnabled());
  other->Destroy();
}

TEST_F(DiskPagesTest, CreatePageRefusesBadNamesAndCreatesGoodOnes) {
  Make();
  wizard->accountName = "bob@example.com";
  auto* page = Page<CreateBucketPage>(kPageCreateBucket);
  page->TransferDataToWindow();
  page->name->Enable();
  page->name->ChangeValue("bad-");
  bool allowed = true;
  auto seen = Answered([&] { allowed = LeaveDiskPage(page, true); });
  EXPECT_FALSE(allowed);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("Invalid Online Disk Name: Online disk names cannot end in a dash (-)", seen[0]);
  // No to the question: nothing created.
  page->name->ChangeValue("good");
  seen = Answered([&] { allowed = LeaveDiskPage(page, true); }, wxID_NO);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(0, manager.CountCalls("CreateBucket"));
  // Yes: created with the chosen name, not with High.
  seen = Answered([&] { allowed = LeaveDiskPage(page, true); }, wxID_YES);
  EXPECT_TRUE(allowed);
  EXPECT_EQ(1, manager.CountCalls("CreateBucket 2 1 good"));
  EXPECT_EQ(kPageUsageSelection, wizard->GetNextPage(kPageCreateBucket));
  // High security: the password page creates it.
  manager.calls.clear();
  page->high->SetValue(true);
  page->encryptNames->SetValue(true);
  page->name->ChangeValue("secure");
  seen = Answered([&] { allowed = LeaveDiskPage(page, true); }, wxID_YES);
  EXPECT_TRUE(allowed);
  EXPECT_EQ(0, manager.CountCalls("CreateBucket"));
  EXPECT_TRUE(wizard->GetCurrentBucket()->passwordProtect);
  EXPECT_TRUE(wizard->GetCurrentBucket()->encryptFilenames);
  EXPECT_EQ(kPageNewPassword, wizard->GetNextPage(kPageCreateBucket));
}

TEST_F(DiskPagesTest, TypeDialogPresets) {
  BucketTypeSelectionDialog dialog(nullptr, wxID_ANY, "Select Online Type");
  struct Case {
    int type;
    bool orvane;
    bool compatible;
    int answer;
  };
  for (const Case& c : {Case{0, false, true, 0}, Case{2, true, false, 2}, Case{1, false, false, 0},
                        Case{3, false, false, 0}}) {
    dialog.SetOnlineDiskType(c.type);
    EXPECT_EQ(c.orvane, dialog.orvane->GetValue()) << c.type;
    EXPECT_EQ(c.compatible, dialog.compatible->GetValue()) << c.type;
    EXPECT_EQ(c.answer, dialog.GetOnlineDiskType()) << c.type;
  }
}

TEST_F(DiskPagesTest, ExistingBackupsChoices) {
  manager.vaults = {{"guid-other", "office-pc"}, {"guid-mine", "carol@example.com"}};
  Make();
  wizard->accountName = "carol@example.com";
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->name = "carol";
  disk->accountType = 1;
  disk->SetBackupEnabled(true);
  ASSERT_NE(0, disk->ConfigureExistingBucket(WizardBucket::kProvisionalMode));
  ASSERT_TRUE(disk->HasBackupVaults());
  auto* page = Page<ExistingBackupsPage>(kPageExistingBackups);
  page->TransferDataToWindow();
  EXPECT_TRUE(page->replaceBackup->GetValue());
  EXPECT_EQ("carol@example.com", page->backups->GetStringSelection());
  ShowOn(kPageExistingBackups);
  Screenshot("wizard-existing-backups");
  page->TransferDataFromWindow();
  EXPECT_TRUE(disk->continueBackup);
  EXPECT_STREQ("guid-mine", disk->continuedBackupGUID);
  EXPECT_EQ(kPageBackupSchedule, wizard->GetNextPage(kPageExistingBackups));
  // Restore: neither flag, the restore flag, and the schedule page skipped.
  page->restoreBackup->SetValue(true);
  page->TransferDataFromWindow();
  EXPECT_FALSE(disk->continueBackup);
  EXPECT_FALSE(disk->newBackup);
  EXPECT_TRUE(wizard->restoreAfterSetup);
  EXPECT_NE(kPageBackupSchedule, wizard->GetNextPage(kPageExistingBackups));

  // None matching: a new backup, the first vault shown.
  DiskManager other;
  other.vaults = {{"g1", "pc-one"}, {"g2", "pc-two"}};
  auto* second = new OVMFirstTimeSetupWizard(nullptr, &other);
  second->accountName = "dave@example.com";
  WizardBucket* secondDisk = second->GetCurrentBucket();
  secondDisk->name = "dave";
  secondDisk->accountType = 1;
  secondDisk->SetBackupEnabled(true);
  secondDisk->ConfigureExistingBucket(WizardBucket::kProvisionalMode);
  auto* secondPage = dynamic_cast<ExistingBackupsPage*>(second->GetPageById(kPageExistingBackups));
  secondPage->TransferDataToWindow();
  EXPECT_TRUE(secondPage->newBackup->GetValue());
  EXPECT_EQ("pc-one", secondPage->backups->GetStringSelection());
  second->Destroy();
}

TEST_F(DiskPagesTest, ScheduleListsCommonFoldersOnceAndKeepsTheRoot) {
  const std::string docs = tmp_ + "/Documents";
  const std::string music = tmp_ + "/Music";
  mkdir(docs.c_str(), 0700);
  mkdir(music.c_str(), 0700);
  manager.commonFolders = {{docs, "Documents"}, {music, "Music"}, {tmp_ + "/Missing", "Missing"}};
  Make();
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->name = "d";
  disk->SetBackupEnabled(true);
  for (const std::string& path : {docs, std::string("/")}) {
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(path.c_str());
    disk->backupJob->backupDirectories.Append(folder);
  }
  auto* page = Page<BackupSchedulePage>(kPageBackupSchedule);
  page->TransferDataToWindow();
  EXPECT_EQ(1, manager.CountCalls("GetPlatformCommonFoldersList S-1-22-1-" + std::to_string(getuid())));
  auto& items = page->folders->GetItems();
  ASSERT_EQ(3, items.GetCount());
  std::map<std::string, int> checkedByPath;
  for (int i = 0; i < items.GetCount(); ++i) {
    checkedByPath[static_cast<const char*>(items.GetAt(i)->config->directoryName.GetValue())] =
        items.GetAt(i)->unchecked == 0 ? 1 : 0;
  }
  EXPECT_EQ(1, checkedByPath[docs]);
  EXPECT_EQ(1, checkedByPath["/"]);
  EXPECT_EQ(0, checkedByPath[music]);
  ShowOn(kPageBackupSchedule);
  Screenshot("wizard-backup-schedule");
  // Written back: the root stays "/".
  page->TransferDataFromWindow();
  std::vector<std::string> stored;
  auto& dirs = disk->backupJob->backupDirectories;
  for (auto* d = dirs.GetFirst(); d != nullptr; d = dirs.GetNext(d)) stored.push_back(static_cast<const char*>(d->directoryName.GetValue()));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ((std::vector<std::string>{"/", docs}), stored);
  EXPECT_TRUE(disk->newBackup);
  // Everything unchecked: an empty folder list.
  for (int i = 0; i < items.GetCount(); ++i) items.GetAt(i)->unchecked = 1;
  page->TransferDataFromWindow();
  EXPECT_EQ(0, disk->backupJob->backupDirectories.GetCount());
}

// What the pages cut or crowded: a long local folder on the schedule page
// shows whole in its column, with a tip naming it over its row, and the new
// password's fields keep off the page's right edge.
TEST_F(DiskPagesTest, LongFoldersShowWholeAndPasswordFieldsKeepOffTheEdge) {
  std::string deep = tmp_;
  for (const char* part : {"/a-longer-folder-name", "/Documents"}) {
    deep += part;
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  }
  Make();
  WizardBucket* disk = wizard->GetCurrentBucket();
  disk->name = "d";
  disk->SetBackupEnabled(true);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(deep.c_str());
  disk->backupJob->backupDirectories.Append(folder);
  auto* schedule = Page<BackupSchedulePage>(kPageBackupSchedule);
  ShowOn(kPageBackupSchedule);
  monitortest::Settle();
  OVMBackupDirectoryListCtrl* list = schedule->folders;
  ASSERT_EQ(1, list->GetItemCount());
  const wxString path = wxString::FromUTF8(deep);
  // The list draws a cell's text a few pixels in from its left edge.
  EXPECT_GE(list->GetColumnWidth(1), list->GetTextExtent(path).x + list->FromDIP(8))
      << "the Path column cuts " << deep << " (" << list->GetColumnWidth(0) << " + " << list->GetColumnWidth(1)
      << " of " << list->GetClientSize().x << ")";
  EXPECT_LE(list->GetColumnWidth(0) + list->GetColumnWidth(1), list->GetClientSize().x) << "no sideways scrolling";
  wxRect row;
  ASSERT_TRUE(list->GetItemRect(0, row));
  wxUIActionSimulator mouse;
  mouse.MouseMove(list->ClientToScreen(wxPoint(row.x + list->GetColumnWidth(0) + list->FromDIP(20), row.y + row.height / 2)));
  EXPECT_TRUE(monitortest::PumpUntil([&] { return list->FolderTip() == path; }, 10)) << list->FolderTip();
  Screenshot("wizard-backup-long-folder");

  ShowOn(kPageNewPassword);
  monitortest::Settle();
  wxWindow* page = wizard->GetCurrentPage();
  for (const char* name : {"text", "password"}) {
    wxWindow* field = wxWindow::FindWindowByName(name, Page<NewPasswordPage>(kPageNewPassword)->passwordPanel);
    ASSERT_NE(nullptr, field) << name;
    if (!field->IsShownOnScreen()) continue;
    EXPECT_LE(field->GetScreenRect().GetRight() + page->FromDIP(8), page->GetScreenRect().GetRight())
        << name << " field reaches the page's right edge";
  }
  Screenshot("wizard-new-password");
}

TEST_F(DiskPagesTest, MountPointChecks) {
  const std::string full = tmp_ + "/full";
  mkdir(full.c_str(), 0700);
  std::ofstream(full + "/file") << "x";
  const std::string file = tmp_ + "/plainfile";
  std::ofstream(file) << "x";
  const std::string emptyDir = tmp_ + "/empty";
  mkdir(emptyDir.c_str(), 0700);
  struct Case {
    std::string text;
    std::vector<std::string> others;
    bool ok;
  };
  const Case kCases[] = {
      {"/mnt/online_disk-2", {}, true},
      {"", {}, true},
      {emptyDir, {}, true},
      {"mnt/x", {}, false},
      {"/mnt//x", {}, false},
      {"/mnt/a-b_c", {}, false},
      {"/mnt/a b", {}, false},
      {"/mnt/x/", {}, false},
      {full, {}, false},
      {file, {}, false},
      {"/mnt/disks/two", {"/mnt/disks"}, false},
      {"/mnt/disks", {"/mnt/disks/one"}, false},
      {"/mnt/disks/./one", {"/mnt/disks/one"}, false},
      {"/mnt/disks2", {"/mnt/disks"}, true},
      {"/mnt/a", {"/mnt/a"}, false},
  };
  for (const Case& c : kCases) {
    std::string caption;
    std::string message;
    EXPECT_EQ(c.ok, NetworkDrivePage::CheckMountPoint(c.text, c.others, caption, message)) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(message.empty()) << c.text;
    }
  }
}

TEST_F(DiskPagesTest, MountPointPagesDefaultsDuplicatesAndCache) {
  Make();
  WizardBucket* first = wizard->GetCurrentBucket();
  first->name = "first";
  first->SetNetworkDriveEnabled(true);
  auto* single = Page<NetworkDrivePage>(kPageNetworkDrive);
  single->TransferDataToWindow();
  EXPECT_EQ(wxString::FromUTF8(std::string(getenv("HOME")) + "/orvane"), single->driveName->GetValue());
  // HOME unset: the account's home, never /tmp.
  const std::string home = getenv("HOME");
  unsetenv("HOME");
  const std::string fallback = NetworkDrivePage::HomeDirectory();
  single->TransferDataToWindow();
  const wxString shown = single->driveName->GetValue();
  setenv("HOME", home.c_str(), 1);
  EXPECT_NE("/tmp", fallback);
  EXPECT_FALSE(shown.StartsWith("/tmp"));
  EXPECT_EQ(wxString::FromUTF8(fallback + "/orvane"), shown);
  ShowOn(kPageNetworkDrive);
  Screenshot("wizard-network-drive");
  single->driveName->SetValue(wxString::FromUTF8(tmp_ + "/mnt_one"));
  single->cacheSize->SetStringSelection("1 GB");
  ASSERT_TRUE(single->TransferDataFromWindow());
  EXPECT_EQ(1000, first->cacheSize);
  EXPECT_EQ(tmp_ + "/mnt_one", std::string(first->driveLetter));
  single->driveName->SetValue("mnt/relative");
  bool ok = true;
  auto seen = Answered([&] { ok = single->TransferDataFromWindow(); });
  EXPECT_FALSE(ok);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("Validation Error: The mount point must be fully-qualified path and must contain valid characters.",
            seen[0]);

  // Several disks: defaults with the display names, duplicates and nesting
  // refused, two empty texts accepted.
  first->driveLetter = "";
  WizardBucket* second = wizard->AddBucket();
  second->name = "second";
  second->SetNetworkDriveEnabled(true);
  auto* several = Page<NetworkDriveSeveralPage>(kPageNetworkDriveSeveral);
  several->TransferDataToWindow();
  ASSERT_EQ(2u, several->rows.size());
  EXPECT_EQ(wxString::FromUTF8(home + "/orvane-second"), several->rows["second"].driveName->GetValue());
  ShowOn(kPageNetworkDriveSeveral);
  Screenshot("wizard-network-drive-several");
  struct Case {
    std::string one;
    std::string two;
    bool ok;
  };
  for (const Case& c : {Case{tmp_ + "/a", tmp_ + "/a", false}, Case{tmp_ + "/a", tmp_ + "/a/b", false},
                        Case{"mnt/x", "", false}, Case{"", "", true}, Case{tmp_ + "/a", tmp_ + "/b", true}}) {
    several->rows["first"].driveName->SetValue(wxString::FromUTF8(c.one));
    several->rows["second"].driveName->SetValue(wxString::FromUTF8(c.two));
    seen = Answered([&] { ok = several->TransferDataFromWindow(); });
    EXPECT_EQ(c.ok, ok) << c.one << " " << c.two;
    EXPECT_EQ(c.ok ? 0u : 1u, seen.size()) << c.one << " " << c.two;
  }
  EXPECT_EQ(tmp_ + "/b", std::string(second->driveLetter));
  // The final record carries the mount path.
  std::unique_ptr<BucketConfig> built(second->BuildBucketConfig(nullptr, WizardBucket::kFinalMode));
  EXPECT_STREQ((tmp_ + "/b").c_str(), built->networkDrive.mountPath.GetValue());
}

TEST_F(DiskPagesTest, SyncTabsWrittenByBucketIdAndCompletionTitles) {
  Make();
  WizardBucket* first = wizard->GetCurrentBucket();
  WizardBucket* second = wizard->AddBucket();
  int id = 41;
  for (WizardBucket* b : {first, second}) {
    b->name = id == 41 ? "first" : "second";
    b->bucketID = id++;
    b->config = std::make_unique<BucketConfig>();
    b->config->bucketName.SetValue(b->name);
    b->SetSyncEnabled(true);
  }
  auto* page = Page<SyncSeveralPage>(kPageSyncSeveral);
  page->TransferDataToWindow();
  ASSERT_EQ(2u, page->notebook->GetPageCount());
  EXPECT_EQ(wxString::FromUTF8(first->config->GetDisplayName()), page->notebook->GetPageText(0));
  ShowOn(kPageSyncSeveral);
  Screenshot("wizard-sync-several");
  // The tabs in the other order: each still reaches its own disk.
  auto* panel0 = dynamic_cast<SyncFoldersMiniPanel*>(page->notebook->GetPage(0)->FindWindow(SyncPage::kPanelId));
  auto* panel1 = dynamic_cast<SyncFoldersMiniPanel*>(page->notebook->GetPage(1)->FindWindow(SyncPage::kPanelId));
  ASSERT_TRUE(panel0 && panel1);
  ConfigList<BackupDirectoryConfig> forSecond("syncConfig");
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/x/second");
  folder->basePath.SetValue("/sync/second/");
  forSecond.Append(folder);
  ConfigList<BackupDirectoryConfig> none("syncConfig");
  panel0->Init(nullptr, second->bucketID, forSecond);
  panel1->Init(nullptr, first->bucketID, none);
  page->TransferDataFromWindow();
  ASSERT_EQ(1, second->syncFolders->GetCount());
  EXPECT_STREQ("/home/x/second", second->syncFolders->GetFirst()->directoryName.GetValue());
  second->syncFolders->EndIteration();
  EXPECT_EQ(0, first->syncFolders->GetCount());
  // The final record carries them.
  std::unique_ptr<BucketConfig> built(second->BuildBucketConfig(nullptr, WizardBucket::kFinalMode));
  EXPECT_EQ(1, built->syncConfig.GetCount());

  EXPECT_EQ("Initial Setup Complete", Page<CompletePage>(kPageComplete)->GetTitle());
  auto* add = new OVMAddBucketWizard(nullptr, &manager);
  auto* addComplete = dynamic_cast<CompletePage*>(add->GetPageById(kPageComplete));
  ASSERT_NE(nullptr, addComplete);
  EXPECT_EQ("Online Disk Created", addComplete->GetTitle());
  EXPECT_NE(nullptr, dynamic_cast<CreateBucketPageAddBucket*>(add->GetPageById(kPageCreateBucket)));
  add->Destroy();
  ShowOn(kPageComplete);
  Screenshot("wizard-complete");
}

}  // namespace
