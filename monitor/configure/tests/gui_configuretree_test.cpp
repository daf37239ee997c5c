// The configure dialog's tree over the recording manager, in this process on
// a private display: what BuildTree shows for each shape of configuration,
// the disconnected disks of the background lister, finding and selecting
// items, and the rebuild that keeps the selection.
#include <gtest/gtest.h>

#include <wx/checkbox.h>

#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::PumpUntil;
using monitortest::Settle;
using configuretest::FoundDisk;
using Lines = std::vector<std::string>;

// Two leading spaces stand for one level of depth. "File Sharing" is left out because it is absent
// while no disk is configured; tests that add a disk append it themselves.
const Lines kAppItems = {"Application Settings", "  Orvane Account", "  Network Settings", "  Bandwidth Limiting"};

// Takes the first list by value and returns the extended copy, so kAppItems stays unchanged and
// calls can be nested.
Lines Join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ConfigureTree : public ConfigureFixture {};

// Without a disk the advanced box is both ticked and disabled, so the user cannot switch to the
// simple view, whose tree has no "Create an online disk..." item.
TEST_F(ConfigureTree, NoDiskForcesTheAdvancedViewAndOffersToCreateOne) {
  Open();
  EXPECT_EQ(Tree(), Join(kAppItems, {"Create an online disk..."}));
  EXPECT_TRUE(dialog->advanced);
  EXPECT_TRUE(dialog->advancedBox()->GetValue());
  EXPECT_FALSE(dialog->advancedBox()->IsEnabled());
  EXPECT_EQ(PageTitle(), "Welcome to Orvane");
  // The tree has no label on screen; screen readers call it by its role.
  EXPECT_EQ(GetAccessibleName(dialog->tree()), "Settings");
}

TEST_F(ConfigureTree, OneDiskWithOneJobInTheSimpleAndTheAdvancedView) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
  // G1 ties the disk to the HOST vault, so the job's items appear under that vault. The OTHER
  // vault, with G2, is listed without children.
  disk->blockBackupGUID.SetValue("G1");
  manager.vaults[disk->bucketID.GetValue()] = {{"G1", "HOST"}, {"G2", "OTHER"}};
  Open();
  // In the simple view these items stand at the top level with no disk node above them. The
  // advanced view indents the same items one level deeper, below "Photos Online Disk".
  const Lines diskItems = {"Encryption", "Network Drive", "  Local Drive Mapping", "  Previous Versions",
                           "  Sync Folders", "  Legacy Backup"};
  EXPECT_FALSE(dialog->advanced);
  EXPECT_TRUE(dialog->advancedBox()->IsEnabled());
  EXPECT_EQ(Tree(), Join(Join(Join(kAppItems, {"  File Sharing"}), diskItems),
                         {"HOST Backup Vault", "  Schedule", "  What to Backup", "  Backup Options",
                          "OTHER Backup Vault"}));

  // The advanced view: disk and job items, "Create an online disk...".
  ASSERT_TRUE(Select("Schedule"));
  // SetValue on a wxCheckBox sends no event, so the handler is called by hand with an event
  // carrying the box's id.
  dialog->advancedBox()->SetValue(true);
  wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
  dialog->OnAdvancedOptions(click);
  WaitForLister();
  EXPECT_EQ(Tree(), Join(Join(kAppItems, {"  File Sharing", "Photos Online Disk"}),
                         {"  Encryption", "  Network Drive", "    Local Drive Mapping", "    Previous Versions",
                          "    Sync Folders", "    Legacy Backup", "  HOST Backup Vault", "    Photos job 1",
                          "      Schedule", "      What to Backup", "      Backup Options", "  OTHER Backup Vault",
                          "Create an online disk..."}));
  // "Schedule" moves from the second level to the fourth when the view changes, so the selection
  // can only be found again by comparing item data, not by position.
  EXPECT_EQ(SelectedLabel(), "Schedule") << "an equal item is selected again";
}

TEST_F(ConfigureTree, ASecondJobForcesTheAdvancedViewAtTheNextRebuild) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1, "AKIDEXAMPLE", 0);
  Open();
  EXPECT_FALSE(dialog->advanced);
  auto* job = new BackupJobConfig();
  job->jobName.SetValue("Second");
  manager.config->FindBucketByID(disk->bucketID.GetValue())->AddBackupJob(job);
  // Nothing else in this test tells the dialog about the added job; this call makes it take up the
  // change and rebuild.
  dialog->OnConfigurationChanged(nullptr);
  EXPECT_TRUE(dialog->advanced);
  EXPECT_FALSE(dialog->advancedBox()->IsEnabled());
  const Lines tree = Tree();
  // Six spaces put "Second" three levels below the top, one deeper than "Photos job 1" in the
  // advanced tree of the previous test.
  EXPECT_NE(std::find(tree.begin(), tree.end(), "      Second"), tree.end());
}

// Being offline removes the disk's own items and the create item, but "File Sharing" stays because
// a disk is still configured.
TEST_F(ConfigureTree, OfflineShowsTheNoticeAndOnlyTheApplicationItems) {
  AddDisk(*manager.config, "Photos", 1);
  manager.online = false;
  Open();
  EXPECT_EQ(Tree(), Join(kAppItems, {"  File Sharing"}));
  ASSERT_NE(dialog->offlineNotice(), nullptr);
  EXPECT_EQ(dialog->offlineNotice()->GetBackgroundColour(), wxColour(255, 255, 0));
  // The checks below are for calls that must not happen, so pending work gets its chance to run
  // first; otherwise they could pass merely by looking too early.
  Settle();
  EXPECT_FALSE(manager.Called("GetBucketList"));
  EXPECT_FALSE(manager.Called("GetBackupVaultList " + std::to_string(manager.config->buckets.GetAt(0)->bucketID.GetValue())));
}

TEST_F(ConfigureTree, VaultItemsFollowTheDisksVaultAndFormat) {
  BucketConfig* fresh = AddDisk(*manager.config, "Fresh");  // 2.0, no vault of its own yet
  BucketConfig* compat = AddDisk(*manager.config, "Compat");
  // The changed bucket name makes this disk a Compatible one, and the tree then labels it by that
  // name: "my-compatible-bucket Online Disk", not "Compat Online Disk".
  compat->bucketName.SetValue("my-compatible-bucket");
  // No blockBackupGUID is set on the disk, so G9 is not its own vault: it is listed without job
  // items, next to "Setup Automatic Backup...".
  manager.vaults[fresh->bucketID.GetValue()] = {{"G9", "LAPTOP"}};
  manager.vaults[compat->bucketID.GetValue()] = {{"G8", "DESKTOP"}};
  Open();
  const Lines tree = Tree();
  const Lines expectedFresh = {"Fresh Online Disk", "  Encryption", "  Network Drive", "    Local Drive Mapping",
                               "    Previous Versions", "    Sync Folders", "    Legacy Backup",
                               "  Setup Automatic Backup...", "  LAPTOP Backup Vault"};
  // std::search needs one unbroken run, so this checks order and completeness of the disk's items
  // while ignoring whatever the tree shows before and after them.
  auto at = std::search(tree.begin(), tree.end(), expectedFresh.begin(), expectedFresh.end());
  EXPECT_NE(at, tree.end()) << testing::PrintToString(tree);
  // A Compatible disk gets no "Setup Automatic Backup..." and no sync.
  const Lines expectedCompat = {"my-compatible-bucket Online Disk", "  Encryption", "  Network Drive",
                                "    Local Drive Mapping", "    Previous Versions", "    Legacy Backup",
                                "  DESKTOP Backup Vault"};
  // An extra "Sync Folders" line between "Previous Versions" and "Legacy Backup" would break the
  // run and fail the check.
  EXPECT_NE(std::search(tree.begin(), tree.end(), expectedCompat.begin(), expectedCompat.end()), tree.end())
      << testing::PrintToString(tree);
}

// The whole tree is compared, so a failed vault list must also leave out "Setup Automatic
// Backup...", which a disk with a readable list and no vault of its own does get.
TEST_F(ConfigureTree, AFailingVaultListKeepsTheDisksOtherItems) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos");
  manager.failingVaults.insert(disk->bucketID.GetValue());
  Open();
  EXPECT_EQ(Tree(), Join(Join(kAppItems, {"  File Sharing", "Photos Online Disk"}),
                         {"  Encryption", "  Network Drive", "    Local Drive Mapping", "    Previous Versions",
                          "    Sync Folders", "    Legacy Backup", "Create an online disk..."}));
}

TEST_F(ConfigureTree, DisconnectedDisksOfOneAndOfSeveralAccounts) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos");
  const std::string configured = static_cast<const char*>(disk->bucketName.GetValue());
  // The last number is the disk's format as the labels show it: 2 adds nothing, 1 adds "1.0" and 0
  // adds "Compatible". The first entry carries the configured disk's bucket name and must
  // therefore not appear as disconnected.
  manager.foundDisks = {{configured, "Photos", "AKIDEXAMPLE", "Mine", 2},
                        {"nxov2-eu-Alpha", "Alpha", "AKIDEXAMPLE", "Mine", 2},
                        {"old-bucket", "Beta", "AKIDEXAMPLE", "Mine", 0}};
  Open();
  Lines tree = Tree();
  // Three found disks less the configured one leave two, and the create item makes three.
  Lines tail(tree.end() - 3, tree.end());
  EXPECT_EQ(tail, (Lines{"Beta (Compatible)", "Alpha", "Create an online disk..."})) << "reverse order, configured skipped";

  dialog->Destroy();
  // Destroy() ends the dialog's life, so the pointer is cleared before Open() sets up the next
  // one.
  dialog = nullptr;
  manager.ClearCalls();
  // Once the found disks belong to more than one account, each label names its account; an empty
  // name gives "Alpha ()". The expected order is not the plain reverse of this list, since Delta
  // comes after Gamma.
  manager.foundDisks = {{"nxov2-eu-Alpha", "Alpha", "", "", 2},
                        {"nxov2-eu-Gamma", "Gamma", "AKIDONE", "First", 2},
                        {"old-bucket", "Delta", "AKIDTWO", "Second", 1}};
  Open();
  tree = Tree();
  tail.assign(tree.end() - 4, tree.end());
  EXPECT_EQ(tail, (Lines{"Gamma (First)", "Delta (1.0, Second)", "Alpha ()", "Create an online disk..."}));

  // A disk without a key after the account's own: a second account.
  dialog->Destroy();
  dialog = nullptr;
  manager.ClearCalls();
  manager.foundDisks = {{"nxov2-eu-Alpha", "Alpha", "AKIDONE", "First", 2},
                        {"nxov2-eu-Gamma", "Gamma", "AKIDONE", "First", 2},
                        {"nxov2-eu-Kappa", "Kappa", "", "", 2}};
  Open();
  tree = Tree();
  tail.assign(tree.end() - 4, tree.end());
  EXPECT_EQ(tail, (Lines{"Kappa ()", "Gamma (First)", "Alpha (First)", "Create an online disk..."}));
}

// Equality rests on the item kind and on the ids of disk and job, not on the addresses of the
// records, so a selection can be matched against another copy of the configuration. The vault is
// not compared: GUIDs X and Y still count as equal.
TEST_F(ConfigureTree, TreeConfigDataEquals) {
  BucketConfig a;
  BucketConfig b;
  a.bucketID.SetValue(4);
  b.bucketID.SetValue(4);
  BucketConfig c;
  c.bucketID.SetValue(5);
  BackupJobConfig j1;
  BackupJobConfig j2;
  j1.backupJobID.SetValue(7);
  j2.backupJobID.SetValue(7);
  BackupJobConfig j3;
  j3.backupJobID.SetValue(8);
  BackupVaultInfo v1;
  v1.backupGUID = "X";
  BackupVaultInfo v2;
  v2.backupGUID = "Y";
  // The right side is a pointer because null is one of the cases. The items pointed to are locals
  // that must outlive the table.
  struct Case {
    TreeConfigData left;
    const TreeConfigData* right;
    bool equal;
  };
  TreeConfigData same(tkEncryption, &a, nullptr);
  TreeConfigData otherRecordSameId(tkEncryption, &b, nullptr);
  TreeConfigData otherId(tkEncryption, &c, nullptr);
  TreeConfigData noDisk(tkEncryption, nullptr, nullptr);
  TreeConfigData otherKind(tkNetworkDrive, &a, nullptr);
  TreeConfigData job(tkBackupSchedule, &a, &j2);
  TreeConfigData otherJob(tkBackupSchedule, &a, &j3);
  TreeConfigData vault2(tkBackupVault, &a, nullptr, &v2);
  const Case cases[] = {
      {TreeConfigData(tkEncryption, &a, nullptr), nullptr, false},
      {TreeConfigData(tkEncryption, &a, nullptr), &same, true},
      {TreeConfigData(tkEncryption, &a, nullptr), &otherRecordSameId, true},
      {TreeConfigData(tkEncryption, &a, nullptr), &otherId, false},
      {TreeConfigData(tkEncryption, &a, nullptr), &noDisk, false},
      {TreeConfigData(tkEncryption, &a, nullptr), &otherKind, false},
      {TreeConfigData(tkBackupSchedule, &a, &j1), &job, true},
      {TreeConfigData(tkBackupSchedule, &a, &j1), &otherJob, false},
      {TreeConfigData(tkBackupVault, &a, nullptr, &v1), &vault2, true},
  };
  int index = 0;
  for (const Case& test : cases) {
    // The index counts from 0 in table order, so "case 8" is the pair of vault items.
    EXPECT_EQ(test.left.Equals(test.right), test.equal) << "case " << index;
    ++index;
  }
  // A copied item must carry the vault details along with the flag that says they are present.
  TreeConfigData copy(vault2);
  EXPECT_STREQ(copy.vaultInfo.backupGUID, "Y");
  EXPECT_TRUE(copy.hasVault);
}

TEST_F(ConfigureTree, SelectTreeItemByKindAndDisk) {
  BucketConfig* one = AddDisk(*manager.config, "One", 1);
  one->blockBackupGUID.SetValue("G1");
  manager.vaults[one->bucketID.GetValue()] = {{"G1", "HOST"}};
  Open();
  ASSERT_FALSE(dialog->advanced);

  dialog->SelectTreeItem(tkDefault, 0, 0);
  EXPECT_EQ(SelectedLabel(), "");
  dialog->SelectTreeItem(tkFileSharing, 0, 0);
  EXPECT_EQ(SelectedLabel(), "File Sharing");
  EXPECT_EQ(PageTitle(), "File Sharing");
  // The earlier selection stays when nothing matches; it is not cleared.
  dialog->SelectTreeItem(tkEncryption, 987654, 0);
  EXPECT_EQ(SelectedLabel(), "File Sharing") << "an unknown bucketID selects nothing";
  // In the simple view the disk's first top-level item is its node: only
  // that item's subtree is searched.
  dialog->SelectTreeItem(tkEncryption, one->bucketID.GetValue(), 0);
  EXPECT_EQ(SelectedLabel(), "Encryption");
  // The HOST vault is a top-level item of its own here, outside the searched subtree, so the
  // selection does not move.
  dialog->SelectTreeItem(tkBackupVault, one->bucketID.GetValue(), 0);
  EXPECT_EQ(SelectedLabel(), "Encryption");
  // With a bucketID of 0 the search is not tied to a disk and reaches the vault item.
  dialog->SelectTreeItem(tkBackupVault, 0, 0);
  EXPECT_EQ(SelectedLabel(), "HOST Backup Vault");
}

TEST_F(ConfigureTree, RebuildKeepsAnEqualSelection) {
  AddDisk(*manager.config, "One");
  AddDisk(*manager.config, "Two");
  Open();
  dialog->SelectTreeItem(tkBandwidthLimiting, 0, 0);
  dialog->RebuildTreeKeepSelection();
  EXPECT_EQ(SelectedLabel(), "Bandwidth Limiting");
  EXPECT_EQ(PageTitle(), "Bandwidth Limiting");
  // Taken from the dialog's own configuration, because the tree items point to its records and the
  // address is compared below.
  BucketConfig* two = dialog->globalConfig->buckets.GetAt(1);
  dialog->SelectTreeItem(tkSyncFolders, two->bucketID.GetValue(), 0);
  ASSERT_EQ(SelectedLabel(), "Sync Folders");
  dialog->RebuildTreeKeepSelection();
  // Both disks have a "Sync Folders" item, so the label alone cannot prove the right one was kept.
  // The item id is fetched anew because the rebuild replaces the items.
  wxTreeItemId item = dialog->tree()->GetSelection();
  ASSERT_TRUE(item.IsOk());
  EXPECT_EQ(dialog->DataOf(item)->bucketConfig, two);
  EXPECT_EQ(dialog->DataOf(item)->itemKind, tkSyncFolders);
}

TEST_F(ConfigureTree, AnItemWithoutItsPageYetShowsTheWelcomePage) {
  AddDisk(*manager.config, "One");
  Open();
  ASSERT_TRUE(Select("Encryption"));
  EXPECT_EQ(PageTitle(), "Welcome to Orvane");
  // A page the later pages register takes the item over.
  OVMConfigureDialog::RegisterPanel(tkEncryption, [](wxWindow* area, OVMConfigureDialog* d, GlobalConfig* config,
                                                     BucketConfig* bucket, void* item) -> OVMConfigurePanel* {
    return BuildPage<BandwidthLimitingPanel>(area, d, config, bucket, item);
  });
  // Encryption is already selected, so another item is chosen first to make selecting it again a
  // real change that builds the page.
  ASSERT_TRUE(Select("Network Drive"));
  ASSERT_TRUE(Select("Encryption"));
  EXPECT_EQ(PageTitle(), "Bandwidth Limiting");
  // The registration belongs to the class, not to this dialog, and would otherwise reach later
  // tests in the same process.
  OVMConfigureDialog::RegisterPanel(tkEncryption, nullptr);
}

TEST_F(ConfigureTree, APageThatCannotBeBuiltIsShownAsAFailureAndTheWelcomePageStandsIn) {
  AddDisk(*manager.config, "One");
  Open();
  OVMConfigureDialog::RegisterPanel(tkEncryption, [](wxWindow*, OVMConfigureDialog*, GlobalConfig*, BucketConfig*,
                                                     void*) -> OVMConfigurePanel* {
    throw OVException(xFailed, __FILE__, __LINE__, "BrokenPage", "xFailed", nullptr, "cannot build");
  });
  // The driver must exist before the selection: the failure is reported in a modal dialog, which
  // would wait for an answer.
  monitortest::ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
  ASSERT_TRUE(Select("Encryption"));
  OVMConfigureDialog::RegisterPanel(tkEncryption, nullptr);
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(PageTitle(), "Welcome to Orvane");
  // After the failed build the dialog must still hold a visible panel, not a null or hidden one.
  ASSERT_NE(dialog->currentPanel(), nullptr);
  EXPECT_TRUE(dialog->currentPanel()->IsShown());
}

}  // namespace
