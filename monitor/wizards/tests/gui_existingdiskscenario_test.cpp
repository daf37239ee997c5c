// The first-time wizard in this process on a private display against the
// real, unconfigured service over its port, the account stand-in and the
// local object store, from the sign-in to Finish with an online disk that
// exists already: the user's own Amazon S3 keys, the disk chosen among the
// store's, a wrong password refused and the right one taken, a mount point
// and sync, and the service's configuration after Finish.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "config/FoundBucketInfo.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/DiskPages.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/UsePages.h"
#include "monitor/wizards/tests/support/RealServiceWizardTest.h"
#include "net/TamberWebServices.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using wizardtest::CurrentId;
using wizardtest::Named;

class ExistingDiskScenarioTest : public wizardtest::RealServiceWizardTest {};

TEST_F(ExistingDiskScenarioTest, SignInChooseTheDiskUnlockItMountAndFinish) {
  StartServiceAndConnect();
  if (HasFatalFailure()) return;
  // As the monitor does: an empty configuration, kept aside, before the
  // wizard.
  std::unique_ptr<GlobalConfig> empty = proxy_->GetEmptyConfiguration();
  // The local store speaks plain HTTP; the disks' WebDAV server takes a
  // port of the system's choice; the caches stay in the test's folder.
  empty->useSSL.SetValue(false);
  empty->listenPort.SetValue(0);
  empty->cacheDirectory.SetValue((cache_.path() + "/").c_str());
  proxy_->SetConfig(std::move(empty));
  proxy_->BackupConfig();
  UseStandIns();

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
  EXPECT_EQ(2, wizard->platform);
  wizard->connectionTested = true;
  wizard->Show();
  wizard->ShowPage(wizard->GetPageById(kPageOrvaneAccount), true);
  auto* account = wizard->GetPageById(kPageOrvaneAccount);
  Named<wxTextCtrl>(account, "email")->SetValue(wxString::FromUTF8(servicetest::kUser));
  Named<wxTextCtrl>(account, "password")->SetValue(wxString::FromUTF8(servicetest::kPassword));
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageCreateBucket, CurrentId(*wizard)) << "no Amazon accounts and no disks of the account yet";

  // The user's own Amazon S3 keys, of the store that holds the disk.
  wizard->ShowPage(wizard->GetPageById(kPageAmazonAccount), false);
  auto* keys = wizard->GetPageById(kPageAmazonAccount);
  Named<wxComboBox>(keys, "accessKey")->SetValue(wxString::FromUTF8(site_->accessKey()));
  Named<wxTextCtrl>(keys, "secretKey")->SetValue(wxString::FromUTF8(site_->secretKey()));
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageExistingBuckets, CurrentId(*wizard)) << testing::PrintToString(boxes);
  auto* existing = dynamic_cast<ExistingBucketsPage*>(wizard->GetCurrentPage());
  int row = wxNOT_FOUND;
  std::string offered;
  for (unsigned i = 0; i < existing->buckets->GetCount(); ++i) {
    auto* found = static_cast<FoundBucketInfo*>(existing->buckets->GetClientData(i));
    offered += std::string(existing->buckets->GetString(i).utf8_str()) + "=" + static_cast<const char*>(found->fileName) + "; ";
    if (site_->bucketName() == static_cast<const char*>(found->fileName)) row = static_cast<int>(i);
  }
  ASSERT_NE(wxNOT_FOUND, row) << "the store's disk is offered: " << offered << " wanted " << site_->bucketName();
  existing->buckets->SetSelection(row);
  Screenshot("scenario-existing-disks");
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageExistingPassword2, CurrentId(*wizard)) << testing::PrintToString(boxes);

  // A wrong password: refused once, the field emptied; the right one adds
  // the disk.
  auto* passwords = dynamic_cast<ExistingPassword2Page*>(wizard->GetCurrentPage());
  ASSERT_EQ(1u, passwords->rows.size());
  wxTextCtrl* field = passwords->rows.begin()->second.password;
  field->SetValue("not-the-password");
  boxes.clear();
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageExistingPassword2, CurrentId(*wizard));
  EXPECT_EQ(std::vector<std::string>{"Incorrect Online Disk Password"}, boxes);
  EXPECT_EQ("", field->GetValue());
  field->SetValue(wxString::FromUTF8(servicetest::kDiskPassword));
  Screenshot("scenario-existing-password");
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageUsageSelection, CurrentId(*wizard)) << testing::PrintToString(boxes);

  // Backup, a network drive and sync.
  auto* usage = wizard->GetCurrentPage();
  Named<wxCheckBox>(usage, "Automatic Backup")->SetValue(true);
  Named<wxCheckBox>(usage, "Network Drive")->SetValue(true);
  Named<wxCheckBox>(usage, "Sync")->SetValue(true);
  wizard->AdvancePage(true);
  // A fresh disk holds no computer backups: straight to the schedule.
  ASSERT_EQ(kPageBackupSchedule, CurrentId(*wizard));
  auto* schedule = dynamic_cast<BackupSchedulePage*>(wizard->GetCurrentPage());
  // The service was asked for this user's common folders; only existing
  // folders are offered, none of them chosen.
  auto& rows = schedule->folders->GetItems();
  for (int i = 0; i < rows.GetCount(); ++i) {
    EXPECT_EQ(1, rows.GetAt(i)->unchecked);
    EXPECT_EQ(0, access(rows.GetAt(i)->config->directoryName.GetValue(), F_OK));
  }
  // A folder as the selection dialog would add it, daily.
  const std::string demo = work_.path() + "/demo";
  ASSERT_EQ(0, mkdir(demo.c_str(), 0700));
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(demo.c_str());
  schedule->folders->AddDirectory(folder, "demo", 0);
  Screenshot("scenario-backup");
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageNetworkDrive, CurrentId(*wizard));
  const std::string mountPoint = work_.path() + "/mnt_disk";
  Named<wxTextCtrl>(wizard->GetCurrentPage(), "mountPoint")->SetValue(wxString::FromUTF8(mountPoint));
  Screenshot("scenario-mount-point");
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageSync, CurrentId(*wizard));
  Screenshot("scenario-sync");
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageComplete, CurrentId(*wizard));
  EXPECT_EQ("&Finish", wizard->GetNextButton()->GetLabel());
  EXPECT_EQ(OVMWizard::kFinishDone, wizard->Finish());

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(1, active->buckets.GetCount());
  BucketConfig* disk = active->buckets.GetHead();
  EXPECT_STREQ(site_->bucketName().c_str(), disk->bucketName.GetValue());
  EXPECT_STREQ(mountPoint.c_str(), disk->networkDrive.mountPath.GetValue());
  EXPECT_EQ(5000, disk->maxCacheSize.GetValue());
  ASSERT_EQ(1, disk->backupJobs.GetCount());
  BackupJobConfig* job = disk->backupJobs.GetHead();
  EXPECT_EQ(kBackupJobBlock, job->backupJobType.GetValue());
  ASSERT_EQ(1, job->backupDirectories.GetCount());
  EXPECT_STREQ(demo.c_str(), job->backupDirectories.GetHead()->directoryName.GetValue());
  EXPECT_TRUE(proxy_->CheckBucketPassword(*disk, servicetest::kDiskPassword));
  EXPECT_FALSE(proxy_->CheckBucketPassword(*disk, "not-the-password"));
  wizard->Destroy();
}

}  // namespace
