// The first-time wizard in this process on a private display against the
// real, unconfigured service over its port, the account stand-in (handing
// out the local store's keys with the disks it creates) and the local object
// store, from the sign-in to Finish with a NEW online disk of high security
// with encrypted file names: backup, a mount point and a sync folder. After
// Finish the service's configuration holds the disk and its settings, the
// store holds the disk's key file, the drive is mounted where mounts work,
// and the monitor, started as a user starts it, shows its window with the
// disk's backup job.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "disk/tests/support/AdvTestDisk.h"
#include "drive/ovfs/OVFS.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/OVMBackupScheduleMiniPanel.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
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

// Why the drive cannot be mounted here, or "" when the service can mount
// it with its own drive or through davfs2.
std::string NoMountReason() {
  if (OVFS::IsDriverInstalled() && geteuid() == 0) return "";
  const std::string davfs = managertest::MountUnavailableReason();
  if (davfs.empty()) return "";
  return "neither the disk's own drive (/dev/fuse, root) nor davfs2 can mount here: " + davfs;
}

bool MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The fifth field is the mount point.
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    if (line.substr(at + 1, end - at - 1) == path) return true;
  }
  return false;
}

// What a box says: its message, or the texts of its windows.
std::string DialogText(wxDialog& d) {
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(&d)) {
    return std::string((box->GetMessage() + " " + box->GetExtendedMessage()).utf8_str());
  }
  std::string text;
  for (wxWindow* child : d.GetChildren()) {
    for (wxWindow* inner : child->GetChildren()) {
      if (auto* label = dynamic_cast<wxStaticText*>(inner)) text += std::string(label->GetLabel().utf8_str()) + " | ";
      if (auto* field = dynamic_cast<wxTextCtrl*>(inner)) text += std::string(field->GetValue().utf8_str()) + " | ";
    }
    if (auto* label = dynamic_cast<wxStaticText*>(child)) text += std::string(label->GetLabel().utf8_str()) + " | ";
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) text += std::string(field->GetValue().utf8_str()) + " | ";
  }
  return text;
}

class NewDiskScenarioTest : public wizardtest::RealServiceWizardTest {
 protected:
  void TearDown() override {
    // A drive left mounted would outlive the test's folders.
    if (!mountPoint_.empty() && MountedAt(mountPoint_)) {
      testenv::RunCommand("umount -l " + testenv::ShellQuote(mountPoint_) + " 2>/dev/null");
    }
    RealServiceWizardTest::TearDown();
  }

  std::string mountPoint_;
};

TEST_F(NewDiskScenarioTest, SignInCreateAHighSecurityDiskBackUpMountSyncAndFinish) {
  UseAccountWithStoreKeys();
  if (HasFatalFailure()) return;
  StartServiceAndConnect();
  if (HasFatalFailure()) return;
  // As the monitor does: an empty configuration, kept aside, before the
  // wizard. Its SSL setting stays as a user finds it: the host switch says
  // the local store speaks plain HTTP. The disks' WebDAV server takes a
  // port of the system's choice; the caches stay in the test's folder.
  std::unique_ptr<GlobalConfig> empty = proxy_->GetEmptyConfiguration();
  EXPECT_TRUE(empty->useSSL.GetValue()) << "a user's settings ask for SSL";
  empty->listenPort.SetValue(0);
  empty->cacheDirectory.SetValue((cache_.path() + "/").c_str());
  proxy_->SetConfig(std::move(empty));
  proxy_->BackupConfig();
  UseStandIns();

  // A name of this test's own, so that tests running at once never meet
  // on the shared container of the store's keys.
  const std::string& unique = site_->diskName();
  std::string diskName = "new-" + unique.substr(unique.size() > 40 ? unique.size() - 40 : 0);
  while (!diskName.empty() && diskName.back() == '-') diskName.pop_back();
  const std::string demo = work_.path() + "/demo";
  ASSERT_EQ(0, mkdir(demo.c_str(), 0700));
  testenv::WriteWholeFile(demo + "/notes.txt", "to be backed up");
  const std::string syncFolder = work_.path() + "/synced";
  ASSERT_EQ(0, mkdir(syncFolder.c_str(), 0700));
  mountPoint_ = work_.path() + "/mnt_new";
  const char kPassword[] = "a new disk password";

  {
    monitortest::InProcessDesktop desktop;
    desktop.Start();
    if (HasFatalFailure()) return;
    ProxyWizardManager manager(*proxy_);
    OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(nullptr, &manager);
    ASSERT_NE(nullptr, wizard);
    std::vector<std::string> boxes;
    std::string texts;
    monitortest::ModalDialogDriver driver([&](wxDialog& d) {
      if (&d == wizard) return static_cast<int>(wxID_NONE);
      boxes.push_back(std::string(d.GetTitle().utf8_str()));
      texts += std::string(d.GetTitle().utf8_str()) + ": " + DialogText(d) + "\n";
      return static_cast<int>(wxID_YES);
    });
    wizard->connectionTested = true;
    wizard->Show();
    wizard->ShowPage(wizard->GetPageById(kPageOrvaneAccount), true);
    auto* account = wizard->GetPageById(kPageOrvaneAccount);
    Named<wxTextCtrl>(account, "email")->SetValue(wxString::FromUTF8(servicetest::kUser));
    Named<wxTextCtrl>(account, "password")->SetValue(wxString::FromUTF8(servicetest::kPassword));
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageCreateBucket, CurrentId(*wizard)) << "no disks of the account yet: " << texts;

    // High security with encrypted file names, under a name of the test's.
    auto* create = dynamic_cast<CreateBucketPage*>(wizard->GetCurrentPage());
    ASSERT_NE(nullptr, create);
    EXPECT_EQ("Orvane Managed Account", create->accountText->GetLabel());
    EXPECT_EQ("Amazon S3 in the United States", create->locationText->GetLabel());
    create->name->Enable();
    create->name->SetValue(wxString::FromUTF8(diskName));
    create->high->SetValue(true);
    create->encryptNames->Enable();
    create->encryptNames->SetValue(true);
    Screenshot("newdisk-create");
    boxes.clear();
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageNewPassword, CurrentId(*wizard)) << texts;
    EXPECT_EQ(std::vector<std::string>{"Creating New Online Disk"}, boxes) << "the question before the disk is made";

    auto* password = dynamic_cast<NewPasswordPage*>(wizard->GetCurrentPage());
    password->passwordPanel->SetPassword(kPassword, kPassword);
    Screenshot("newdisk-password");
    boxes.clear();
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageUsageSelection, CurrentId(*wizard)) << texts;

    auto* usage = wizard->GetCurrentPage();
    Named<wxCheckBox>(usage, "Automatic Backup")->SetValue(true);
    Named<wxCheckBox>(usage, "Network Drive")->SetValue(true);
    Named<wxCheckBox>(usage, "Sync")->SetValue(true);
    wizard->AdvancePage(true);
    // A new disk holds no computer backups: straight to the schedule.
    ASSERT_EQ(kPageBackupSchedule, CurrentId(*wizard)) << texts;
    auto* schedule = dynamic_cast<BackupSchedulePage*>(wizard->GetCurrentPage());
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.SetValue(demo.c_str());
    schedule->folders->AddDirectory(folder, "demo", 0);
    schedule->schedule->SetScheduleValues(kBackupIntervalDaily, 0, 2, 30);
    Screenshot("newdisk-backup");
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageNetworkDrive, CurrentId(*wizard)) << texts;
    Named<wxTextCtrl>(wizard->GetCurrentPage(), "mountPoint")->SetValue(wxString::FromUTF8(mountPoint_));
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageSync, CurrentId(*wizard)) << texts;
    auto* sync = dynamic_cast<SyncPage*>(wizard->GetCurrentPage());
    auto* synced = new BackupDirectoryConfig();
    synced->directoryName.SetValue(syncFolder.c_str());
    synced->basePath.SetValue("/sync/synced/");
    sync->panel->folderList->AddSyncFolder(synced);
    Screenshot("newdisk-sync");
    wizard->AdvancePage(true);
    ASSERT_EQ(kPageComplete, CurrentId(*wizard)) << texts;
    EXPECT_EQ(OVMWizard::kFinishDone, wizard->Finish()) << texts;
    wizard->Destroy();
  }
  // The monitor saves what the wizard left once it answers OK.
  proxy_->SaveConfig(2);

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(1, active->buckets.GetCount());
  BucketConfig* disk = active->buckets.GetHead();
  EXPECT_NE(std::string::npos, std::string(disk->bucketName.GetValue()).find("/" + diskName))
      << disk->bucketName.GetValue();
  EXPECT_STREQ(site_->accessKey().c_str(), disk->accessKey.GetValue());
  EXPECT_STREQ(mountPoint_.c_str(), disk->networkDrive.mountPath.GetValue());
  ASSERT_EQ(1, disk->backupJobs.GetCount());
  BackupJobConfig* job = disk->backupJobs.GetHead();
  EXPECT_EQ(kBackupJobBlock, job->backupJobType.GetValue());
  const std::string jobName = static_cast<const char*>(job->jobName.GetValue());
  EXPECT_EQ(kBackupIntervalDaily, job->schedule.interval.GetValue());
  ASSERT_EQ(1, job->backupDirectories.GetCount());
  EXPECT_STREQ(demo.c_str(), job->backupDirectories.GetHead()->directoryName.GetValue());
  ASSERT_EQ(1, disk->syncConfig.GetCount());
  EXPECT_STREQ(syncFolder.c_str(), disk->syncConfig.GetHead()->directoryName.GetValue());
  EXPECT_STREQ("/sync/synced/", disk->syncConfig.GetHead()->basePath.GetValue());
  EXPECT_TRUE(proxy_->CheckBucketPassword(*disk, kPassword));
  EXPECT_FALSE(proxy_->CheckBucketPassword(*disk, "not-the-password"));

  // The disk's objects in the store: its key file, and no name in clear
  // of what is written onto it.
  advtest::AdvSite created(objectstore::GetObjectStoreEnv(), diskName);
  std::vector<std::string> names = created.SwiftNames();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "0.key")) << testing::PrintToString(names);

  const std::string noMount = NoMountReason();
  if (noMount.empty()) {
    EXPECT_TRUE(servicetest::WaitUntil([&] { return MountedAt(mountPoint_); }, 60))
        << "the drive is mounted at " << mountPoint_ << "\n"
        << daemon_->Stderr();
    if (MountedAt(mountPoint_)) {
      testenv::WriteWholeFile(mountPoint_ + "/clear-name-of-a-file.txt", "written through the drive");
      EXPECT_TRUE(servicetest::WaitUntil([&] { return created.SwiftNames().size() > names.size(); }, 90))
          << testing::PrintToString(created.SwiftNames());
      for (const std::string& name : created.SwiftNames()) {
        EXPECT_EQ(std::string::npos, name.find("clear-name")) << name << ": file names are encrypted";
      }
    }
  }

  // The monitor as a user starts it now finds the disk configured: its
  // window shows the disk's tools and its job.
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  servicetest::ChildProcess& monitor = StartMonitor({}, monitortest::Look::kPlain);
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] { return Tray().find("|orvane-tray-connecting|") == std::string::npos && !Tray().empty(); }, 180))
      << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  ASSERT_TRUE(servicetest::WaitUntil([&] { return WindowShown("Orvane Activity Monitor"); }, 30)) << monitor.Stderr();
  EXPECT_TRUE(servicetest::WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 60))
      << Widgets();
  // The disk's backup job, as the wizard named it, is the next one due.
  const std::string next = "label: Next scheduled backup: " + jobName + " (";
  EXPECT_TRUE(servicetest::WaitUntil([&] { return Widgets().find(next) != std::string::npos; }, 60))
      << next << "\n" << Widgets();
  MonitorDesktopTest::Screenshot("newdisk-main-window");
  // The service that started without settings now runs them, and its
  // status file says so.
  const std::string status = std::string(static_cast<const char*>(ServiceRuntimeDirectory())) + "/" +
                             OVService::kStatusFileName;
  EXPECT_TRUE(servicetest::WaitUntil([&] { return servicetest::StatusField(status, "text") == "running"; }, 60))
      << servicetest::StatusField(status, "text");
  if (!noMount.empty()) GTEST_SKIP() << "the mount was not checked: " << noMount;
}

}  // namespace
