// A second computer meets an online disk another computer backs up to: a
// first service makes its backup vault on the test's disk and goes; a
// second service (no settings, another computer name) runs the first-time
// wizard in this process on the same disk. "Existing Backups" lists the
// first computer's vault; "Replace a computer backup" continues it (the
// disk's block backup is that vault after Finish); "Restore a computer
// backup" ends the wizard with the disk's restore asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "disk/BackupVaultRecords.h"
#include "config/FoundBucketInfo.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/DiskPages.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/UsePages.h"
#include "monitor/wizards/tests/support/RealServiceWizardTest.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using wizardtest::CurrentId;
using wizardtest::Named;

constexpr char kSecondComputer[] = "second-computer";

class SecondServiceTest : public wizardtest::RealServiceWizardTest {
 protected:
  // The first computer's service makes the disk's vault and goes; its
  // settings go with it. vaultGUID_ and firstComputer_ are the vault's.
  void FirstComputerMakesAVault() {
    StartServiceWith(ConfigText());
    WaitForService();
    if (HasFatalFailure()) return;
    const testenv::CommandResult made = ClientSession(
        VaultSetup(ConfigText()) +
        "for v in ET.fromstring(mgr('GetBackupVaultList', bucketID=bucket)['return']):\n"
        "    print('vault', v.get('backupGUID'), v.get('computerName'))\n");
    ASSERT_EQ(0, made.exitCode) << made.output << daemon_->Stderr();
    std::smatch vault;
    ASSERT_TRUE(std::regex_search(made.output, vault, std::regex("vault (\\S+) (\\S+)"))) << made.output;
    vaultGUID_ = vault[1];
    firstComputer_ = vault[2];
    StopService();
    ASSERT_EQ(0, unlink(ServiceSettingsFile().c_str()));
  }

  // The second computer's service: the program under another host name,
  // with no settings, and proxy_ connected to it.
  void SecondComputerStarts() {
    port_ = servicetest::UnusedLoopbackPort();
    daemon_ = std::make_unique<servicetest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                                 std::string("/usr/bin/hostname ") + kSecondComputer + " && exec \"$0\" \"$@\"",
                                 servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
    const std::string status = std::string(static_cast<const char*>(ServiceRuntimeDirectory())) + "/" +
                               OVService::kStatusFileName;
    // Each look runs xmllint: a few a second leave the processor to the
    // start-up it waits for.
    ASSERT_TRUE(servicetest::WaitUntil([&] { return servicetest::StatusField(status, "text") == "unconfigured"; },
                                       120, 250))
        << "status " << servicetest::StatusField(status, "text") << ": " << daemon_->Stderr();
    Connect();
    std::unique_ptr<GlobalConfig> empty = proxy_->GetEmptyConfiguration();
    empty->useSSL.SetValue(false);
    empty->listenPort.SetValue(0);
    empty->cacheDirectory.SetValue((secondCache_.path() + "/").c_str());
    proxy_->SetConfig(std::move(empty));
    proxy_->BackupConfig();
    UseStandIns();
  }

  void SetUp() override {
    RealServiceWizardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (testenv::RunCommand("unshare -u true 2>/dev/null").exitCode != 0) {
      GTEST_SKIP() << "the second computer's name needs a host name of its own (unshare -u, root)";
    }
    FirstComputerMakesAVault();
    if (HasFatalFailure()) return;
    SecondComputerStarts();
  }

  // Signs in, gives the store's own keys, chooses the test's disk and
  // unlocks it, and asks for backup only: the wizard on "Existing Backups".
  void ToExistingBackups(OVMFirstTimeSetupWizard& wizard, const std::vector<std::string>& boxes) {
    wizard.connectionTested = true;
    wizard.Show();
    wizard.ShowPage(wizard.GetPageById(kPageOrvaneAccount), true);
    auto* account = wizard.GetPageById(kPageOrvaneAccount);
    Named<wxTextCtrl>(account, "email")->SetValue(wxString::FromUTF8(servicetest::kUser));
    Named<wxTextCtrl>(account, "password")->SetValue(wxString::FromUTF8(servicetest::kPassword));
    wizard.AdvancePage(true);
    ASSERT_EQ(kPageCreateBucket, CurrentId(wizard)) << testing::PrintToString(boxes);
    wizard.ShowPage(wizard.GetPageById(kPageAmazonAccount), false);
    auto* keys = wizard.GetPageById(kPageAmazonAccount);
    Named<wxComboBox>(keys, "accessKey")->SetValue(wxString::FromUTF8(site_->accessKey()));
    Named<wxTextCtrl>(keys, "secretKey")->SetValue(wxString::FromUTF8(site_->secretKey()));
    wizard.AdvancePage(true);
    ASSERT_EQ(kPageExistingBuckets, CurrentId(wizard)) << testing::PrintToString(boxes);
    auto* existing = dynamic_cast<ExistingBucketsPage*>(wizard.GetCurrentPage());
    int row = wxNOT_FOUND;
    for (unsigned i = 0; i < existing->buckets->GetCount(); ++i) {
      auto* found = static_cast<FoundBucketInfo*>(existing->buckets->GetClientData(i));
      if (site_->bucketName() == static_cast<const char*>(found->fileName)) row = static_cast<int>(i);
    }
    ASSERT_NE(wxNOT_FOUND, row);
    existing->buckets->SetSelection(row);
    wizard.AdvancePage(true);
    ASSERT_EQ(kPageExistingPassword2, CurrentId(wizard)) << testing::PrintToString(boxes);
    auto* passwords = dynamic_cast<ExistingPassword2Page*>(wizard.GetCurrentPage());
    ASSERT_EQ(1u, passwords->rows.size());
    passwords->rows.begin()->second.password->SetValue(wxString::FromUTF8(servicetest::kDiskPassword));
    wizard.AdvancePage(true);
    ASSERT_EQ(kPageUsageSelection, CurrentId(wizard)) << testing::PrintToString(boxes);
    Named<wxCheckBox>(wizard.GetCurrentPage(), "Automatic Backup")->SetValue(true);
    wizard.AdvancePage(true);
    ASSERT_EQ(kPageExistingBackups, CurrentId(wizard)) << "the first computer's vault is offered";
  }

  std::string vaultGUID_;
  std::string firstComputer_;
  testenv::TempDir secondCache_;
};

// The first computer's vault, by its computer name, with its GUID.
int RowOfVault(const ExistingBackupsPage& page, const std::string& computer, const std::string& guid) {
  for (unsigned i = 0; i < page.backups->GetCount(); ++i) {
    auto* vault = static_cast<BackupVaultInfo*>(page.backups->GetClientData(i));
    if (page.backups->GetString(i).utf8_string() == computer && guid == static_cast<const char*>(vault->backupGUID)) {
      return static_cast<int>(i);
    }
  }
  return wxNOT_FOUND;
}

TEST_F(SecondServiceTest, ReplaceAComputerBackupContinuesTheFirstComputersVault) {
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  ProxyWizardManager manager(*proxy_);
  OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(nullptr, &manager);
  ASSERT_NE(nullptr, wizard);
  std::vector<std::string> boxes;
  monitortest::ModalDialogDriver driver([&](wxDialog& d) {
    if (&d == wizard) return static_cast<int>(wxID_NONE);
    boxes.push_back(std::string(d.GetTitle().utf8_str()));
    return static_cast<int>(wxID_YES);
  });
  ToExistingBackups(*wizard, boxes);
  if (HasFatalFailure()) return;
  auto* backups = dynamic_cast<ExistingBackupsPage*>(wizard->GetCurrentPage());
  EXPECT_NE(firstComputer_, kSecondComputer);
  const int row = RowOfVault(*backups, firstComputer_, vaultGUID_);
  ASSERT_NE(wxNOT_FOUND, row) << "the first computer's vault " << firstComputer_ << " " << vaultGUID_;
  // Named after neither this computer nor the account: a new backup by
  // default.
  EXPECT_TRUE(backups->newBackup->GetValue());
  Screenshot("second-existing-backups");
  backups->replaceBackup->SetValue(true);
  backups->backups->SetSelection(row);
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageBackupSchedule, CurrentId(*wizard)) << testing::PrintToString(boxes);
  const std::string demo = work_.path() + "/demo2";
  ASSERT_EQ(0, mkdir(demo.c_str(), 0700));
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(demo.c_str());
  dynamic_cast<BackupSchedulePage*>(wizard->GetCurrentPage())->folders->AddDirectory(folder, "demo2", 0);
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageComplete, CurrentId(*wizard)) << testing::PrintToString(boxes);
  EXPECT_EQ(OVMWizard::kFinishDone, wizard->Finish()) << testing::PrintToString(boxes);
  wizard->Destroy();

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(1, active->buckets.GetCount());
  BucketConfig* disk = active->buckets.GetHead();
  EXPECT_STREQ(vaultGUID_.c_str(), disk->blockBackupGUID.GetValue()) << "the first computer's vault continues";
  ASSERT_EQ(1, disk->backupJobs.GetCount());
  EXPECT_STREQ(demo.c_str(), disk->backupJobs.GetHead()->backupDirectories.GetHead()->directoryName.GetValue());
}

TEST_F(SecondServiceTest, RestoreAComputerBackupAsksTheMonitorForTheDisksRestore) {
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  // The wizard as the monitor runs it, through its factory: driven from
  // inside its own modal loop.
  std::vector<std::string> boxes;
  bool driven = false;
  int diskID = 0;
  monitortest::ModalDialogDriver driver([&](wxDialog& d) {
    auto* wizard = dynamic_cast<OVMFirstTimeSetupWizard*>(&d);
    if (wizard == nullptr) {
      boxes.push_back(std::string(d.GetTitle().utf8_str()));
      return static_cast<int>(wxID_YES);
    }
    if (driven) return static_cast<int>(wxID_NONE);
    driven = true;
    [&] {
      ToExistingBackups(*wizard, boxes);
      if (HasFatalFailure()) return;
      auto* backups = dynamic_cast<ExistingBackupsPage*>(wizard->GetCurrentPage());
      EXPECT_NE(wxNOT_FOUND, RowOfVault(*backups, firstComputer_, vaultGUID_));
      backups->restoreBackup->SetValue(true);
      wizard->AdvancePage(true);
      ASSERT_EQ(kPageComplete, CurrentId(*wizard)) << "a restore needs no schedule";
      diskID = wizard->GetSelectedBucket()->bucketID;
      Screenshot("second-restore-complete");
    }();
    if (HasFatalFailure()) return static_cast<int>(wxID_CANCEL);
    // Finish, as the user presses it.
    wizard->AdvancePage(true);
    return static_cast<int>(wxID_NONE);
  });
  int restoreBucketID = -1;
  const int answer = RunFirstTimeSetup(nullptr, *proxy_, restoreBucketID);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(driven);
  EXPECT_EQ(wxID_OK, answer) << testing::PrintToString(boxes);
  EXPECT_NE(0, diskID);
  // The disk in its final form (its provisional entry gave way to it):
  // the one whose restore the monitor opens.
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(1, active->buckets.GetCount());
  EXPECT_EQ(active->buckets.GetHead()->bucketID.GetValue(), restoreBucketID)
      << "the monitor opens the restore of the disk";
  EXPECT_STREQ(site_->bucketName().c_str(), active->buckets.GetHead()->bucketName.GetValue());
}

}  // namespace

namespace {

// Cancel on a later page, after the disk was unlocked and added for the
// wizard: the wizard answers Cancel and nothing reaches the settings file.
TEST_F(SecondServiceTest, CancelAfterTheDiskWasUnlockedSavesNothing) {
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  std::vector<std::string> boxes;
  bool driven = false;
  monitortest::ModalDialogDriver driver([&](wxDialog& d) {
    auto* wizard = dynamic_cast<OVMFirstTimeSetupWizard*>(&d);
    if (wizard == nullptr) {
      boxes.push_back(std::string(d.GetTitle().utf8_str()));
      return static_cast<int>(wxID_YES);
    }
    if (driven) return static_cast<int>(wxID_NONE);
    driven = true;
    ToExistingBackups(*wizard, boxes);
    if (HasFatalFailure()) return static_cast<int>(wxID_CANCEL);
    // Cancel, as the user presses it.
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    cancel.SetEventObject(wizard->FindWindow(wxID_CANCEL));
    wizard->FindWindow(wxID_CANCEL)->GetEventHandler()->ProcessEvent(cancel);
    return static_cast<int>(wxID_NONE);
  });
  int restoreBucketID = -1;
  const int answer = RunFirstTimeSetup(nullptr, *proxy_, restoreBucketID);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(driven);
  EXPECT_EQ(wxID_CANCEL, answer) << testing::PrintToString(boxes);
  EXPECT_EQ(0, restoreBucketID);
  // What the service keeps on disk holds nothing of the wizard's: not the
  // disk, not its password.
  if (access(ServiceSettingsFile().c_str(), F_OK) == 0) {
    const std::string kept = testenv::ReadWholeFile(ServiceSettingsFile());
    EXPECT_EQ(std::string::npos, kept.find(site_->diskName())) << kept;
    EXPECT_EQ(std::string::npos, kept.find(servicetest::kDiskPassword));
  }
  // Then, as the monitor does after any answer but OK, the service is
  // left without settings.
  proxy_->Shutdown();
  proxy_->DeleteConfig();
  EXPECT_NE(0, access(ServiceSettingsFile().c_str(), F_OK)) << "the settings file is gone";
}

}  // namespace
