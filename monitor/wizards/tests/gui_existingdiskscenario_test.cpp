// The first-time wizard in this process on a private display against the
// real, unconfigured service over its port, the account stand-in and the
// local object store, from the sign-in to Finish with an online disk that
// exists already: the user's own Amazon S3 keys, the disk chosen among the
// store's, a wrong password refused and the right one taken, a mount point
// and sync, a folder ticked in the backup selection dialog that "Select
// other folders..." opens, and the service's configuration after Finish.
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
#include "monitor/dialogs/CheckTreeCtrl.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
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

std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// One step of ticking folder in the backup selection dialog, as the user
// opens the tree level by level (the service lists each level as it is
// opened) and clicks the folder's box: true once the service has ticked
// it.
class FolderTicker {
 public:
  explicit FolderTicker(std::string folder) : folder_(WithoutTrailingSlash(std::move(folder))) {}

  bool Step(OVMBackupSelectionDialog& dialog) {
    CheckTreeCtrl& tree = *dialog.tree;
    // The tree is read whole first: opening a level replaces its
    // placeholder item, so one step changes the tree at most once.
    wxTreeItemId found;
    wxTreeItemId toOpen;
    std::vector<wxTreeItemId> items;
    if (tree.GetRootItem().IsOk()) items.push_back(tree.GetRootItem());
    while (!items.empty()) {
      const wxTreeItemId item = items.back();
      items.pop_back();
      wxTreeItemIdValue cookie;
      for (wxTreeItemId child = tree.GetFirstChild(item, cookie); child.IsOk(); child = tree.GetNextChild(item, cookie)) {
        items.push_back(child);
      }
      // "All Folders" and the common folders have no path of their own.
      auto* node = dynamic_cast<FolderTreeNode*>(tree.GetItemData(item));
      if (node == nullptr) continue;
      const std::string path = WithoutTrailingSlash(static_cast<const char*>(node->path));
      if (path == folder_) {
        found = item;
      } else if (!toOpen.IsOk() &&
                 (node->type == kFolderNodeAllFolders ||
                  (!node->path.IsEmpty() && (path.empty() || folder_.rfind(path + "/", 0) == 0))) &&
                 tree.ItemHasChildren(item) && !tree.IsExpanded(item)) {
        toOpen = item;
      }
    }
    if (found.IsOk()) {
      auto* node = dynamic_cast<FolderTreeNode*>(tree.GetItemData(found));
      if (!clicked_) {
        clicked_ = true;
        before_ = node->checkState;
        wxTreeEvent click(EVT_CHECKTREE_ITEM_TOGGLED, &tree, found);
        tree.GetEventHandler()->ProcessEvent(click);
        return false;
      }
      return node->checkState != before_;
    }
    if (toOpen.IsOk()) tree.Expand(toOpen);
    return false;
  }

  // The tree as it stands, for a failure's message.
  static std::string Describe(OVMBackupSelectionDialog& dialog) {
    CheckTreeCtrl& tree = *dialog.tree;
    std::string text;
    std::vector<wxTreeItemId> items;
    if (tree.GetRootItem().IsOk()) items.push_back(tree.GetRootItem());
    while (!items.empty()) {
      const wxTreeItemId item = items.back();
      items.pop_back();
      wxTreeItemIdValue cookie;
      for (wxTreeItemId child = tree.GetFirstChild(item, cookie); child.IsOk(); child = tree.GetNextChild(item, cookie)) {
        items.push_back(child);
      }
      auto* node = dynamic_cast<FolderTreeNode*>(tree.GetItemData(item));
      text += tree.GetItemText(item).utf8_string() + " [" +
              (node != nullptr ? static_cast<const char*>(node->path) : "no node") + "] " +
              (tree.IsExpanded(item) ? "open" : "closed") + (tree.ItemHasChildren(item) ? " +" : "") + "\n";
    }
    return text;
  }

 private:
  std::string folder_;
  bool clicked_ = false;
  int before_ = 0;
};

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
  const std::string demo = work_.path() + "/demo";
  ASSERT_EQ(0, mkdir(demo.c_str(), 0700));
  FolderTicker ticker(demo);
  wxSize selectionSize;
  wxSize selectionWanted;
  int selectionTicks = 0;
  monitortest::ModalDialogDriver driver([&](wxDialog& d) {
    if (&d == wizard) return static_cast<int>(wxID_NONE);
    if (auto* selection = dynamic_cast<OVMBackupSelectionDialog*>(&d)) {
      if (selectionTicks++ == 0) {
        boxes.push_back(std::string(d.GetTitle().utf8_str()));
        selectionSize = d.GetSize();
        selectionWanted = d.FromDIP(wxSize(800, 600));
        Screenshot("scenario-select-other-folders");
      }
      // The service lists the tree's levels as they open, one at a time,
      // as a user clicks them once the dialog has settled; give up after
      // half a minute.
      if (selectionTicks < 40 || selectionTicks % 10 != 0) return static_cast<int>(wxID_NONE);
      if (ticker.Step(*selection)) return static_cast<int>(wxID_OK);
      if (selectionTicks <= 600) return static_cast<int>(wxID_NONE);
      ADD_FAILURE() << demo << " was not ticked:\n" << FolderTicker::Describe(*selection);
      return static_cast<int>(wxID_CANCEL);
    }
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
  // "Select other folders...": the backup selection dialog, where the
  // folder is ticked; OK brings it into the list.
  boxes.clear();
  wxCommandEvent other(wxEVT_BUTTON, BackupSchedulePage::kOtherFoldersId);
  wxWindow* otherButton = nullptr;
  for (wxWindow* child : schedule->GetChildren()) {
    if (dynamic_cast<wxButton*>(child) != nullptr && child->GetLabel() == "Select other folders...") otherButton = child;
  }
  ASSERT_NE(nullptr, otherButton);
  other.SetEventObject(otherButton);
  otherButton->GetEventHandler()->ProcessEvent(other);
  EXPECT_EQ(std::vector<std::string>{"Select Local Files and Folders for Backup"}, boxes);
  EXPECT_EQ(selectionWanted, selectionSize) << "800 x 600 at the display's scale";
  EXPECT_TRUE(schedule->folders->ContainsPath(demo.c_str()) || schedule->folders->ContainsPath((demo + "/").c_str()))
      << "the folder ticked in the dialog is listed";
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
