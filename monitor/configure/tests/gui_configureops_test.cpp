// How the configure dialog's changes reach the service and how it follows
// changes made elsewhere, over the recording manager: sending the copy,
// the pending selection, ignored changes, the unsent edits carried over a
// change, the operations' failures, legacy keys and erasing the
// configuration.
#include <gtest/gtest.h>

#include <wx/textctrl.h>

#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/tests/support/WindowsBelow.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::PumpUntil;
using monitortest::Settle;
using monitortest::ModalDialogDriver;

// The first text field inside window.
wxTextCtrl* TextIn(wxWindow* window) {
  // Gives nullptr when no text field lies below the window. The drivers below dereference the
  // result at once, so they first make sure that the box is the multi-line dialog.
  const std::vector<wxTextCtrl*> fields = monitortest::WindowsBelow<wxTextCtrl>(window);
  return fields.empty() ? nullptr : fields.front();
}

class ConfigureOps : public ConfigureFixture {
 protected:
  // The manager's calls from now on, without the lister's and the tree's
  // reads.
  std::vector<std::string> Sent() {
    // The recorded order is kept, so a test can compare the whole sequence and notice an extra
    // call as well as a missing one.
    std::vector<std::string> out;
    for (const std::string& call : manager.Calls()) {
      // rfind with position 0 can match at the start alone, so it is a prefix test for calls
      // recorded with arguments. Names recorded without arguments are compared whole.
      if (call.rfind("GetBackupVaultList", 0) == 0 || call == "GetBucketList" || call.rfind("IsOnline", 0) == 0 ||
          call == "GetPlatform") {
        continue;
      }
      out.push_back(call);
    }
    return out;
  }
};

// PersistConfigChanges sends the copy when something in it is marked as modified, and saves in
// either case. The pending kind is set to 0 beforehand, so a stray write of tkAccount would show.
TEST_F(ConfigureOps, AnUnmodifiedCopyIsOnlySaved) {
  AddDisk(*manager.config, "One");
  Open();
  manager.ClearCalls();
  dialog->pendingKind = 0;
  dialog->PersistConfigChanges(tkAccount, 0, 0);
  EXPECT_EQ(Sent(), std::vector<std::string>{"SaveConfig 2"});
  EXPECT_EQ(dialog->pendingKind, 0) << "nothing sent: the pending selection stays";
  EXPECT_EQ(notifications, -1);
}

// The pending selection has two steps: PersistConfigChanges stores the kind, and
// OnConfigurationChanged selects the item and resets the kind to 0. In between the kind must
// survive, because the tree is brought up to date by the event and not by the send.
TEST_F(ConfigureOps, AChangeIsSentWithItsMarksAndThePendingItemIsSelectedAfterTheEvent) {
  AddDisk(*manager.config, "One");
  AddDisk(*manager.config, "Two");
  Open();
  manager.ClearCalls();
  dialog->globalConfig->computerName.SetValue("renamed");
  dialog->globalConfig->sendGrowlNotifications.SetValue(true);
  dialog->PersistConfigChanges(tkAccount, 0, 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Reconfigure", "SaveConfig 2"}));
  ASSERT_TRUE(manager.lastSent);
  EXPECT_TRUE(manager.lastSent->computerName.IsModified());
  // The marks travel with the copy that is sent: the edited name carries one and the untouched
  // upload limit does not, so the receiver can tell edits from values merely copied along.
  EXPECT_FALSE(manager.lastSent->uploadLimit.IsModified());
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(dialog->pendingKind, tkAccount);

  // The service applies it and reports the change.
  manager.config->computerName.SetValue("renamed");
  // Called with nullptr, the dialog takes over what the manager holds now. The fresh copy has no
  // marks, so the edit just applied is not sent a second time.
  dialog->OnConfigurationChanged(nullptr);
  EXPECT_EQ(SelectedLabel(), "Orvane Account");
  EXPECT_EQ(dialog->pendingKind, 0);
  EXPECT_FALSE(dialog->globalConfig->IsModified());
}

// The pending kind is stored before the send, so it is already set when the exception leaves
// PersistConfigChanges. The caller has to catch the exception.
TEST_F(ConfigureOps, AFailedSendThrowsWithThePendingSelectionSet) {
  Open();
  dialog->globalConfig->computerName.SetValue("x");
  manager.FailWith("Reconfigure", xFailed);
  EXPECT_THROW(dialog->PersistConfigChanges(tkBandwidthLimiting, 0, 0), OVException);
  EXPECT_EQ(dialog->pendingKind, tkBandwidthLimiting);
}

TEST_F(ConfigureOps, ChangesAreIgnoredWhileInitialisingOrClosing) {
  Open();
  manager.ClearCalls();
  // The two flags are raised one after the other, never together, so each has to stop the handler
  // by itself. A handler that went on would leave a call in Sent().
  dialog->initialising = true;
  dialog->OnConfigurationChanged(nullptr);
  dialog->initialising = false;
  dialog->closing = true;
  dialog->OnConfigurationChanged(nullptr);
  EXPECT_TRUE(Sent().empty());
  dialog->closing = false;
}

TEST_F(ConfigureOps, OkTakesThePageAndStoresTheView) {
  GenericConfiguration store;
  GetConfigureSettings().store = &store;
  Open();
  dialog->SelectTreeItem(tkApplicationSettings, 0, 0);
  auto* page = Shown<AppOptionsPanel>();
  ASSERT_NE(page, nullptr);
  // The text is put into the control and not into the copy, so it can reach globalConfig only if
  // OnOK transfers the page.
  page->computerName->SetValue("from the page");
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  dialog->OnOK(ok);
  EXPECT_TRUE(dialog->closing);
  EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
  EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "from the page");
  // With no disk configured the dialog opens in the advanced view, hence 1. The default of -1
  // tells a key that was never written from a stored 0.
  EXPECT_EQ(store.GetInt("config.advanced", -1), 1);
  EXPECT_FALSE(store.GetString("config2.size", "").IsEmpty());
}

TEST_F(ConfigureOps, UnsentEditsOfThePageAndTheCopySurviveAChangeFromElsewhere) {
  AddDisk(*manager.config, "One");
  BucketConfig* two = AddDisk(*manager.config, "Two");
  Open();
  // Two kinds of unsent edits are prepared. This one is already in the copy, on a disk that is
  // about to vanish; the bandwidth values further down are still in the page's controls.
  dialog->globalConfig->FindBucketByID(two->bucketID.GetValue())->maxCacheSize.SetValue(123);
  dialog->SelectTreeItem(tkBandwidthLimiting, 0, 0);
  auto* page = Shown<BandwidthLimitingPanel>();
  ASSERT_NE(page, nullptr);
  page->upload.enable->SetValue(true);
  page->upload.rate->SetValue(100);

  // Another client renames the computer and removes disk Two.
  manager.config->computerName.SetValue("from elsewhere");
  // The id is read before the disk is removed, and the pointer two is not used after this line.
  manager.config->buckets.Remove(manager.config->FindBucketByID(two->bucketID.GetValue()));
  // The driver has to exist before the event, because the notice is a modal box. The box may come
  // up only while events are pumped, hence the wait for the first one seen.
  ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
  dialog->OnConfigurationChanged(nullptr);
  PumpUntil([&] { return !driver.seen.empty(); }, 5);

  EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "from elsewhere");
  EXPECT_TRUE(dialog->globalConfig->uploadLimit.enableLimit.GetValue());
  EXPECT_EQ(dialog->globalConfig->uploadLimit.rateLimit.GetValue(), 100);
  // The carried-over limit must keep its mark. Without it the next PersistConfigChanges would take
  // the copy for unmodified and send nothing.
  EXPECT_TRUE(dialog->globalConfig->uploadLimit.IsModified());
  ASSERT_EQ(driver.seen.size(), 1u);
  // The edit of disk Two has nowhere to go once the disk is gone, so the user is told which disk
  // it concerned.
  EXPECT_NE(driver.seen[0].message.find("Two"), std::string::npos) << driver.seen[0].message;

  // OK sends both.
  manager.ClearCalls();
  dialog->PersistConfigChanges(0, 0, 0);
  ASSERT_TRUE(manager.lastSent);
  EXPECT_EQ(manager.lastSent->uploadLimit.rateLimit.GetValue(), 100);
  EXPECT_STREQ(manager.lastSent->computerName.GetValue(), "from elsewhere");
}

TEST_F(ConfigureOps, OperationsSendFirstAndStopOnAFailedSend) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1, "AKIDEXAMPLE", 0);
  AddDisk(*manager.config, "Two");
  Open();
  // The dialog works on its own copy of the configuration. The disk is looked up there by id, as
  // the pointer from AddDisk belongs to the manager's configuration.
  BucketConfig* mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());

  // A lost connection while sending ends the dialog with Cancel.
  dialog->globalConfig->computerName.SetValue("x");
  manager.FailWith("Reconfigure", xServiceTransport);
  manager.ClearCalls();
  // The renamed computer is still unsent, so RemoveBucket has to send it before its own call. When
  // that send fails, the removal must not reach the manager and fast polling must not start.
  dialog->RemoveBucket(mine);
  EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
  EXPECT_FALSE(manager.Called("RemoveBucket " + std::to_string(disk->bucketID.GetValue())));
  EXPECT_EQ(fastPolls, 0);

  // Another failure is shown and the operation stops.
  dialog->closing = false;
  manager.FailWith("Reconfigure", xFailed);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    // The edit is unsent still, so this operation runs into the failing send too. Here the box is
    // shown and the dialog is not ended.
    dialog->CreateBackupJob(mine, "New job", 0);
    ASSERT_EQ(driver.seen.size(), 1u);
  }
  EXPECT_FALSE(manager.Called("AddBackupJob " + std::to_string(disk->bucketID.GetValue()) + " New job"));

  // With the send working: the job is added and its item becomes pending.
  manager.FailWith("Reconfigure", 0);
  dialog->CreateBackupJob(mine, "New job", 0);
  EXPECT_TRUE(manager.Called("AddBackupJob " + std::to_string(disk->bucketID.GetValue()) + " New job"));
  EXPECT_EQ(dialog->pendingKind, tkLegacyBackup);
  EXPECT_EQ(dialog->pendingBucketID, disk->bucketID.GetValue());
  // The count is 1 after three attempts: the two that stopped at the send did not ask for fast
  // polling.
  EXPECT_EQ(fastPolls, 1);
}

TEST_F(ConfigureOps, PendingSelectionsOfTheOperations) {
  BucketConfig* disk = AddDisk(*manager.config, "One", 1, "AKIDEXAMPLE", 1);
  AddDisk(*manager.config, "Two");
  Open();
  BucketConfig* mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  // GetFirst starts an iteration over the list, and EndIteration closes it before the dialog works
  // on the same list.
  BackupJobConfig* job = mine->backupJobs.GetFirst();
  mine->backupJobs.EndIteration();

  // Removing a job without unsent changes: its vault item after the event.
  dialog->RemoveBackupJob(job);
  EXPECT_EQ(dialog->pendingKind, tkBackupVault);
  dialog->OnConfigurationChanged(nullptr);
  EXPECT_EQ(SelectedLabel(), "Setup Automatic Backup...");

  // With unsent changes the send replaces the pending selection.
  mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  // The event may have replaced the copy, so the job is fetched again, like the disk above, and
  // the older pointers are dropped.
  job = mine->backupJobs.GetFirst();
  mine->backupJobs.EndIteration();
  dialog->globalConfig->computerName.SetValue("changed");
  dialog->RemoveBackupJob(job);
  // Without unsent changes the vault kind stayed pending. Here the send stores its own selection
  // of 0 over it, so nothing is selected after the event.
  EXPECT_EQ(dialog->pendingKind, 0);

  // AddBucket: the new disk's id is selected after the event; 0 selects
  // nothing but still polls fast.
  const int polls = fastPolls;
  manager.addBucketAnswer = 0;
  BucketConfig extra;
  extra.bucketName.SetValue("ov2-0123456789abcdef0123456789abcdef-eu/Extra");
  dialog->AddBucket(&extra);
  EXPECT_EQ(dialog->pendingBucketID, 0);
  EXPECT_EQ(fastPolls, polls + 1);
  manager.addBucketAnswer = disk->bucketID.GetValue();
  dialog->AddBucket(&extra);
  EXPECT_EQ(dialog->pendingBucketID, disk->bucketID.GetValue());
  dialog->OnConfigurationChanged(nullptr);
  EXPECT_EQ(SelectedLabel(), "One Online Disk");

  // A job the service refuses: no pending selection.
  manager.addJobAnswer = 0;
  // The manager answers 0 for a job it does not add. There is then no item to select, and the
  // pending kind stays at the 0 that the last event left.
  mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  dialog->CreateBackupJob(mine, "Refused", 1);
  EXPECT_EQ(dialog->pendingKind, 0);
}

TEST_F(ConfigureOps, UpgradeClosesWithOkOrShowsItsFailure) {
  BucketConfig* disk = AddDisk(*manager.config, "One");
  Open();
  BucketConfig* mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  manager.FailWith("UpgradeBucket", xFailed);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    dialog->UpgradeBucket(mine, "New", false, "", false, false);
    EXPECT_EQ(driver.seen.size(), 1u);
  }
  EXPECT_FALSE(dialog->closing);
  manager.FailWith("UpgradeBucket", 0);
  // No driver is alive here, since a successful upgrade is expected to open no box and to close
  // the dialog directly.
  dialog->UpgradeBucket(mine, "New", false, "", false, false);
  EXPECT_TRUE(dialog->closing);
  EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
}

TEST_F(ConfigureOps, ManageLegacyKeys) {
  BucketConfig* disk = AddDisk(*manager.config, "One");
  disk->encryptionKey.SetValue("secret");
  Open();
  BucketConfig* mine = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  const std::string id = std::to_string(disk->bucketID.GetValue());

  // Cancel (an empty answer) does nothing.
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_CANCEL; });
    manager.ClearCalls();
    dialog->ManageLegacyKeys(mine);
  }
  // The recorded call ends with the number of keys, so "keys 0" is what passing on an empty answer
  // would look like.
  EXPECT_FALSE(manager.Called("ChangeBucketPassword " + id + " keys 0"));

  // Two keys separated by a blank line.
  std::vector<std::string> messages;
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      // The driver is asked for each modal box, the result message included. The type check keeps
      // it from looking for a text field in the others.
      if (dynamic_cast<OVMMultilineTextDialog*>(&box) != nullptr) TextIn(&box)->SetValue("first\r\n\r\nsecond\n");
      return wxID_OK;
    });
    dialog->ManageLegacyKeys(mine);
    for (const auto& seen : driver.seen) messages.push_back(seen.message);
  }
  // Both line endings are accepted and blank lines are dropped: "first\r\n\r\nsecond\n" has three
  // line breaks but gives two keys.
  EXPECT_EQ(SplitLegacyKeys("first\r\n\r\nsecond\n"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(manager.Called("ChangeBucketPassword " + id + " keys 2"));
  EXPECT_TRUE(manager.Called("RestartKeyManagerForBucketByID " + id));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "2 keys added."), messages.end());

  // A wrong disk password.
  manager.diskPassword = "other";
  manager.ClearCalls();
  messages.clear();
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      if (dynamic_cast<OVMMultilineTextDialog*>(&box) != nullptr) TextIn(&box)->SetValue("k1");
      return wxID_OK;
    });
    dialog->ManageLegacyKeys(mine);
    for (const auto& seen : driver.seen) messages.push_back(seen.message);
  }
  EXPECT_TRUE(manager.Called("ChangeBucketPassword " + id + " keys 1"));
  // The password change was tried and refused. The key manager is restarted after an accepted
  // change, so no restart may be recorded.
  EXPECT_FALSE(manager.Called("RestartKeyManagerForBucketByID " + id));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "The online disk password is incorrect"), messages.end());
}

TEST_F(ConfigureOps, LogoutAsksAndEndsWithSetupOrStaysOpen) {
  int erased = 0;
  bool failErase = false;
  GetConfigureSettings().clearConfig = [&] {
    // Erasing reports its failure by throwing. Logout has to catch this, show it and leave the
    // dialog open.
    if (failErase) throw OVException(xFailed, __FILE__, __LINE__, "ClearConfig", "xFailed", nullptr, "no");
    ++erased;
  };
  Open();
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_CANCEL; });
    dialog->Logout();
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Confirm Remove Configuration");
  }
  EXPECT_EQ(erased, 0);
  EXPECT_FALSE(dialog->ended());

  failErase = true;
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    dialog->Logout();
    EXPECT_EQ(driver.seen.size(), 2u) << "the question and the failure";
  }
  EXPECT_FALSE(dialog->ended());

  failErase = false;
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    dialog->Logout();
  }
  // The counter is raised after the throw, so neither the cancelled nor the failed attempt counts.
  EXPECT_EQ(erased, 1);
  EXPECT_EQ(dialog->GetReturnCode(), OVMConfigureDialog::kSetupResult);
}

}  // namespace
