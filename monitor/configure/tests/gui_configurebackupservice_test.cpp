// The backup pages of the configure dialog in this process on a private
// display against the real service over its port and the local object
// store: "Setup Automatic Backup..." creates a job and with it the vault,
// "What to Backup" counts a folder as a Python walk does, the schedule and
// retention reach the service, a job exported to a file comes back through
// the import on its own and on a second disk, and the vault is deleted only
// for the exact word. With ORVANE_SCREENSHOT_DIR set, every page is
// photographed there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/BackupSchedulePanels.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "net/TamberOnlineCheck.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using monitortest::ModalDialogDriver;
using monitortest::PumpUntil;
using monitortest::Settle;

class ConfigureBackupServiceTest : public configuretest::ConfigureServiceFixture {
 protected:
  void SetUp() override {
    ConfigureServiceFixture::SetUp();
    RegisterBackupPanels();
  }

  void OpenOverService(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    ConfigureService(tweak);
    if (HasFatalFailure()) return;
    OpenDialog(true);
  }

  // The service's configuration handed to the dialog, as the main window
  // does on the service's change event.
  void Refresh() {
    std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    dialog_->OnConfigurationChanged(active.get());
    Settle();
  }

  template <class Page>
  Page* Show(int kind, int jobID = 0, int bucketID = 0) {
    dialog_->SelectTreeItem(kind, bucketID != 0 ? bucketID : bucketID_, jobID);
    Settle();
    return dynamic_cast<Page*>(dialog_->currentPanel());
  }

  // The simple view has no disk item, and a search by disk covers only the
  // first of the disk's top-level items: its pages are found from the root.
  template <class Page>
  Page* ShowInSimpleView(int kind) {
    dialog_->SelectTreeItem(kind, 0, 0);
    Settle();
    return dynamic_cast<Page*>(dialog_->currentPanel());
  }

  std::vector<std::string> TreeLabels() {
    std::vector<std::string> labels;
    Walk(dialog_->tree()->GetRootItem(), labels);
    return labels;
  }
  void Walk(const wxTreeItemId& item, std::vector<std::string>& labels) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = dialog_->tree()->GetFirstChild(item, cookie); child.IsOk();
         child = dialog_->tree()->GetNextChild(item, cookie)) {
      labels.push_back(dialog_->tree()->GetItemText(child).utf8_string());
      Walk(child, labels);
    }
  }

  // A second 2.0 disk of the store, its key file made as for the first;
  // AddSecondDisk then puts it into a configuration (secondID_ its id).
  void OpenSecondSite() {
    advtest::OpenSite(second_);
    if (HasFatalFailure()) return;
    advtest::ReportingFailures([&] {
      advtest::AdvClient creator(*second_, servicetest::kDiskPassword);
      creator->SetBucketPassword("", servicetest::kDiskPassword, false, nullptr);
    });
  }
  void AddSecondDisk(GlobalConfig& global) {
    auto* disk = new BucketConfig();
    disk->bucketName.SetValue(second_->bucketName().c_str());
    disk->accessKey.SetValue(second_->accessKey().c_str());
    disk->accountType.SetValue(kBucketAccountOwnS3);
    disk->encryptionKey.SetValue(servicetest::kDiskPassword);
    disk->cacheCheckInterval.SetValue(-1);
    global.AddBucket(disk);
    secondID_ = disk->bucketID.GetValue();
  }

  int VaultCount(int bucketID = 0) {
    std::unique_ptr<BackupVaultInfoList> vaults = proxy_->GetBackupVaultList(bucketID != 0 ? bucketID : bucketID_);
    return vaults ? vaults->GetCount() : 0;
  }

  testenv::TempDir folders_;
  std::unique_ptr<advtest::AdvSite> second_;
  int secondID_ = 0;
};

TEST_F(ConfigureBackupServiceTest, SetupAutomaticBackupCreatesTheVaultCountsAndSavesTheSchedule) {
  OpenOverService();
  if (HasFatalFailure()) return;
  const std::string computer = static_cast<const char*>(dialog_->globalConfig->computerName.GetValue());
  auto* vaultPage = Show<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(vaultPage, nullptr);
  EXPECT_EQ(vaultPage->titleText->GetLabel(), "Create a new Backup Vault");
  Screenshot("setupbackup");
  ASSERT_EQ(VaultCount(), 0);

  vaultPage->jobName->SetValue("Documents");
  wxCommandEvent create(wxEVT_BUTTON, BaseBackupPanel::kCreateJobId);
  vaultPage->OnCreateJob(create);
  ASSERT_TRUE(PumpUntil([&] { return VaultCount() == 1; }, 60)) << "no vault in the store";
  Refresh();
  const std::vector<std::string> labels = TreeLabels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), computer + " Backup Vault"), labels.end());
  BucketConfig* disk = dialog_->globalConfig->FindBucketByID(bucketID_);
  ASSERT_NE(disk, nullptr);
  BackupJobConfig* job = disk->backupJobs.GetFirst();
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ(job->jobName.GetValue(), "Documents");
  EXPECT_EQ(job->backupJobType.GetValue(), 1);
  const int jobID = job->backupJobID.GetValue();
  auto* shownVault = Show<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(shownVault, nullptr);
  EXPECT_TRUE(shownVault->hasVault);
  Screenshot("vault");

  // A folder of nested files, counted by the service and by Python.
  const std::string demo = folders_.file("demo");
  for (const char* dir : {"", "/docs", "/docs/old", "/pics"}) mkdir((demo + dir).c_str(), 0700);
  int n = 0;
  for (const char* dir : {"", "/docs", "/docs/old", "/pics"}) {
    for (int i = 0; i < 7; ++i, ++n) {
      testenv::WriteWholeFile(demo + dir + "/file" + std::to_string(i) + ".txt", std::string(100 * n + 3, 'x'));
    }
  }
  const testenv::CommandResult walked = testenv::RunCommand(
      "/usr/bin/python3 -c 'import os,sys\nn=s=0\nfor r,d,f in os.walk(sys.argv[1]):\n for x in f: n+=1; "
      "s+=os.path.getsize(os.path.join(r,x))\nprint(n, s)' " + testenv::ShellQuote(demo));
  ASSERT_EQ(walked.exitCode, 0);
  int files = 0;
  long long bytes = 0;
  ASSERT_EQ(sscanf(walked.output.c_str(), "%d %lld", &files, &bytes), 2) << walked.output;
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(demo.c_str());
  job->AddDirectory(folder);
  auto* what = Show<WhatToBackupPanel>(tkWhatToBackup, jobID);
  ASSERT_NE(what, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !what->enumTimer.IsRunning(); }, 60));
  EXPECT_EQ(what->list->GetItemText(0, 1).utf8_string(), std::to_string(files));
  EXPECT_EQ(what->totalFiles, files);
  EXPECT_EQ(what->totalBytes, bytes);
  EXPECT_EQ(what->totalLine->GetLabel().utf8_string(),
            "Total Backup Size: " + std::to_string(files) + " files (" +
                static_cast<const char*>(FormatByteSize(bytes, false)) + ")");
  Screenshot("whattobackup");

  auto* schedule = Show<BackupSchedulePanel>(tkBackupSchedule, jobID);
  ASSERT_NE(schedule, nullptr);
  Screenshot("schedule");
  schedule->missedRun->SetSelection(1);
  schedule->wake->SetValue(false);
  auto* options = Show<BackupOptionsPanel>(tkBackupOptions, jobID);
  ASSERT_NE(options, nullptr);
  ASSERT_NE(options->expire, nullptr);
  options->expire->SetValue(true);
  options->expireDays->SetValue(90);
  options->reporting->SetSelection(2);
  Screenshot("options");
  Show<BackupJobPanel>(tkBackupJob, jobID);
  Screenshot("job");
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  dialog_->OnOK(ok);
  dialog_->PersistConfigChanges(0, 0, 0);

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  BackupJobConfig* saved = active->FindBucketByID(bucketID_)->FindBackupJobByID(jobID);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(saved->runMissedAsap.GetValue());
  EXPECT_FALSE(saved->wakeFromSleep.GetValue());
  EXPECT_EQ(saved->archiveCleanupConfig.archiveDuration.GetValue(), 90);
  EXPECT_TRUE(saved->reportLogs.GetValue());
  ASSERT_EQ(saved->backupDirectories.GetCount(), 1);
  EXPECT_STREQ(saved->backupDirectories.GetFirst()->directoryName.GetValue(), demo.c_str());
}

// A block job the service held before the dialog opened (one disk of one
// job: the simple view, without a disk item): its page offers to create the
// vault; made, the vault shows in the tree with the job under it once the
// service tells of the change, and in a dialog opened afterwards from the
// start.
TEST_F(ConfigureBackupServiceTest, AVaultOfAJobHeldAtTheStartShowsInTheTree) {
  OpenOverService([&](GlobalConfig&, BucketConfig& bucket) { AddBlockJob(bucket, "Photos", folders_.path()); });
  if (HasFatalFailure()) return;
  const std::string vaultLabel =
      std::string(static_cast<const char*>(dialog_->globalConfig->computerName.GetValue())) + " Backup Vault";
  auto* setup = ShowInSimpleView<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(setup, nullptr) << testing::PrintToString(TreeLabels());
  ASSERT_FALSE(setup->hasVault);
  ASSERT_NE(setup->createVaultButton, nullptr) << "a block job without a vault offers to create one";
  Screenshot("createvault");
  wxCommandEvent click(wxEVT_BUTTON, BackupVaultPanel::kCreateVaultId);
  setup->OnCreateVault(click);
  ASSERT_TRUE(PumpUntil([&] { return VaultCount() == 1; }, 60)) << "no vault in the store";
  Refresh();
  // One disk of one job: the simple view, the job's pages under the vault.
  auto expectVaultWithJob = [&] {
    EXPECT_FALSE(dialog_->advanced);
    const std::vector<std::string> labels = TreeLabels();
    const auto vault = std::find(labels.begin(), labels.end(), vaultLabel);
    ASSERT_NE(vault, labels.end()) << "no vault item: " << testing::PrintToString(labels);
    EXPECT_NE(std::find(vault, labels.end(), "What to Backup"), labels.end()) << "the job is not under its vault";
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "Setup Automatic Backup..."), labels.end());
  };
  expectVaultWithJob();
  OpenDialog(true);
  expectVaultWithJob();
  auto* shown = ShowInSimpleView<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->hasVault);
}

TEST_F(ConfigureBackupServiceTest, ExportImportOnBothDisksAndVaultDeletionOnlyForTheExactWord) {
  OpenSecondSite();
  if (HasFatalFailure()) return;
  OpenOverService([&](GlobalConfig& global, BucketConfig&) { AddSecondDisk(global); });
  if (HasFatalFailure()) return;
  wxCommandEvent click(wxEVT_BUTTON, wxID_ANY);
  auto* setup = Show<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(setup, nullptr);
  setup->jobName->SetValue("Photos");
  setup->OnCreateJob(click);
  ASSERT_TRUE(PumpUntil([&] { return VaultCount() == 1; }, 60));
  Refresh();

  BucketConfig* disk = dialog_->globalConfig->FindBucketByID(bucketID_);
  BackupJobConfig* job = disk->backupJobs.GetFirst();
  ASSERT_NE(job, nullptr);
  const std::string guid = static_cast<const char*>(job->backupJobGUID.GetValue());
  auto* jobPage = Show<BackupJobPanel>(tkBackupJob, job->backupJobID.GetValue());
  ASSERT_NE(jobPage, nullptr);
  const std::string path = folders_.file("Photos.xml");
  jobPage->ExportBackupJobTo(path);
  ASSERT_NE(testenv::ReadWholeFile(path).find("<BackupJob>"), std::string::npos);

  auto* vaultPage = Show<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(vaultPage, nullptr);
  ASSERT_TRUE(vaultPage->hasVault);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    vaultPage->ImportBackupFrom(path);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Import successful");
  }
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  BucketConfig* held = active->FindBucketByID(bucketID_);
  ASSERT_EQ(held->backupJobs.GetCount(), 2);
  BackupJobConfig* first = held->backupJobs.GetFirst();
  BackupJobConfig* second = held->backupJobs.GetNext(first);
  EXPECT_STREQ(second->jobName.GetValue(), "Photos");
  EXPECT_NE(first->backupJobID.GetValue(), second->backupJobID.GetValue());
  EXPECT_STREQ(first->backupJobGUID.GetValue(), guid.c_str());
  EXPECT_STRNE(second->backupJobGUID.GetValue(), guid.c_str()) << "two jobs of one disk share a backup set";
  const int firstJobIDs[] = {first->backupJobID.GetValue(), second->backupJobID.GetValue()};
  Refresh();

  // The same file on the second disk: the job lands there with an id of its
  // own, and keeps its GUID, which no job of that disk has; the disk gets
  // its vault for it.
  auto* otherPage = Show<BackupVaultPanel>(tkBackupVault, 0, secondID_);
  ASSERT_NE(otherPage, nullptr);
  EXPECT_FALSE(otherPage->hasVault);
  ASSERT_EQ(VaultCount(secondID_), 0);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    otherPage->ImportBackupFrom(path);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Import successful");
  }
  active = proxy_->GetActiveConfiguration();
  BucketConfig* otherDisk = active->FindBucketByID(secondID_);
  ASSERT_NE(otherDisk, nullptr);
  ASSERT_EQ(otherDisk->backupJobs.GetCount(), 1);
  BackupJobConfig* imported = otherDisk->backupJobs.GetFirst();
  EXPECT_STREQ(imported->jobName.GetValue(), "Photos");
  EXPECT_EQ(imported->backupJobType.GetValue(), 1);
  for (int id : firstJobIDs) EXPECT_NE(imported->backupJobID.GetValue(), id);
  EXPECT_STREQ(imported->backupJobGUID.GetValue(), guid.c_str());
  EXPECT_FALSE(otherDisk->blockBackupGUID.GetValue().IsEmpty());
  EXPECT_EQ(active->FindBucketByID(bucketID_)->backupJobs.GetCount(), 2) << "the first disk's jobs changed";
  EXPECT_EQ(VaultCount(secondID_), 1);
  Refresh();

  vaultPage = Show<BackupVaultPanel>(tkBackupVault);
  ASSERT_NE(vaultPage, nullptr);
  vaultPage->confirmation->SetValue("confirm");
  Screenshot("deletevault");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    vaultPage->OnDeleteVault(click);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Confirmation needed");
  }
  EXPECT_EQ(VaultCount(), 1);
  vaultPage->confirmation->SetValue("CONFIRM");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    vaultPage->OnDeleteVault(click);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Final Confirmation");
  }
  EXPECT_TRUE(PumpUntil([&] { return VaultCount() == 0; }, 90)) << "the vault's objects stay in the store";
  active = proxy_->GetActiveConfiguration();
  EXPECT_STREQ(active->FindBucketByID(bucketID_)->blockBackupGUID.GetValue(), "");
}

}  // namespace
