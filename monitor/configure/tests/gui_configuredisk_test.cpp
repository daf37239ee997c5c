// The online disk pages of the configure dialog over the recording manager:
// the disk's page by format, its deletion (storage only after the disk left
// the configuration, every failure shown), disconnecting, the cache
// validation choice with its unchanged-value rule, the upgrade dialog's
// checks and what the upgrade sends, connecting and deleting a disk that
// is not configured here, and the sync folder page's interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include "config/OnlineDiskNames.h"
#include "monitor/configure/DiskSettingsPanels.h"
#include "monitor/configure/UpgradeDiskDialog.h"
#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::ModalDialogDriver;
using monitortest::PumpUntil;
using monitortest::Settle;

// The labels of a window's static texts, one after another.
std::string TextsOf(wxWindow& window) {
  // Walks the window tree depth first and puts nothing between the labels, so a prompt with one
  // static text gives exactly its message. The password prompt test relies on that when it
  // compares whole strings.
  std::string text;
  for (wxWindow* child : window.GetChildren()) {
    if (auto* label = dynamic_cast<wxStaticText*>(child)) text += std::string(label->GetLabel().utf8_str());
    text += TextsOf(*child);
  }
  return text;
}

// The tree item kinds that TearDown resets. RegisterPanel is called on the class and not on a
// dialog, so a kind registered in SetUp but absent here would stay registered for the tests that
// run after this one.
const int kDiskKinds[] = {tkOnlineDisk, tkNetworkDrive, tkCreateOnlineDisk, tkDisconnectedOnlineDisk, tkSyncFolders};

// Compared with the whole message of the warning box, so the text has to match to the letter, the
// final period included.
constexpr const char* kWrongWord =
    "Please type CONFIRM in the confirmation box to verify that you want to delete this online disk.";

// A disk of the 1.0 format named name.
BucketConfig* AddLegacyDisk(GlobalConfig& config, const std::string& name) {
  // The third argument of GetBucketNameForType is the disk format: 1 here, while the upgrade test
  // builds the name it expects for the new disk with 2 from the same name and key. Callers go on
  // using the returned pointer after AddBucket, for the disk's ID and its full bucket name.
  auto* disk = new BucketConfig();
  disk->bucketName.SetValue(GetBucketNameForType(name.c_str(), "AKIDEXAMPLE", 1, false));
  disk->accessKey.SetValue("AKIDEXAMPLE");
  disk->accountType.SetValue(kBucketAccountServiceS3);
  config.AddBucket(disk);
  return disk;
}

// A test fills manager.config, opens the dialog, selects a tree item and acts through Press or
// Choose. It then compares the manager's recorded calls, the titles of the raised boxes, or the
// dialog's own configuration. A loop that opens several dialogs destroys each one and clears the
// pointer before the next Open.
class ConfigureDisk : public ConfigureFixture {
 protected:
  void SetUp() override {
    ConfigureFixture::SetUp();
    RegisterDiskSettingsPanels();
  }
  // The base fixture is torn down first and the panel kinds are reset after it, the reverse of the
  // order in SetUp.
  void TearDown() override {
    ConfigureFixture::TearDown();
    for (int kind : kDiskKinds) OVMConfigureDialog::RegisterPanel(kind, nullptr);
  }

  // Does nothing when the dialog is already in the advanced view. SetValue on a wxCheckBox sends
  // no event, so the handler is called by hand after the box has its new state. The switch starts
  // the lister again, and callers may select tree items only once it is done.
  void Advanced() {
    if (dialog->advanced) return;
    dialog->advancedBox()->SetValue(true);
    wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
    dialog->OnAdvancedOptions(click);
    WaitForLister();
  }
  // ProcessEvent runs the page's handler before it returns, including the modal boxes the handler
  // opens. A test must therefore create its ModalDialogDriver before it calls Press, or nothing
  // would answer those boxes.
  void Press(int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    dialog->currentPanel()->GetEventHandler()->ProcessEvent(event);
    Settle();
  }
  // Setting a wxRadioButton from code sends no event, so the page would not enable or disable what
  // depends on the choice. The event is made here with the button as its object and goes to the
  // button's parent, as for a real click.
  void Choose(wxRadioButton* button) {
    button->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetParent()->GetEventHandler()->ProcessEvent(event);
  }
  // Leaving a page moves its fields into the configuration. Tests read the outcome from
  // dialog->globalConfig, looking the disk up by the ID it got in manager.config.
  bool Leave() { return dialog->currentPanel()->TransferDataFromWindow(); }
  // The manager's calls from the page's action on, without the lister's.
  std::vector<std::string> ActionCalls() {
    // Keeps the order of the calls since the last ClearCalls. The test rfind(text, 0) != 0 means
    // "does not start with text", so IsOnline and GetBackupVaultList are dropped with whatever
    // arguments were recorded, while GetBucketList has to match as a whole.
    std::vector<std::string> calls;
    for (const std::string& call : manager.Calls()) {
      if (call != "GetBucketList" && call.rfind("IsOnline", 0) != 0 && call.rfind("GetBackupVaultList", 0) != 0) {
        calls.push_back(call);
      }
    }
    return calls;
  }
  // Tests compare the whole list, so a box too many, a missing one or a wrong order fails as well
  // as a wrong title.
  static std::vector<std::string> Titles(const ModalDialogDriver& driver) {
    std::vector<std::string> titles;
    for (const auto& seen : driver.seen) titles.push_back(seen.title);
    return titles;
  }
};

TEST_F(ConfigureDisk, TheDiskPageOffersTheUpgradeOnlyForTheOldFormat) {
  struct Case {
    const char* what;
    std::string bucketName;
    int accountType;
    bool upgrade;
    const char* typeLine;
  };
  // The 1.0 case and both 2.0 cases share account type 1, so the bucket name alone sets them
  // apart, and the -eu or -us in it gives the region shown. The last two cases differ in account
  // type too.
  const Case cases[] = {
      {"1.0", std::string(GetBucketNameForType("work", "AKIDEXAMPLE", 1, false)), 1, true,
       "Online Disk Type: Orvane 1.0"},
      {"2.0 EU", "ov2-0123456789abcdef0123456789abcdef-eu/work", 1, false, "Online Disk Type: Orvane 2.0 (EU)"},
      {"2.0 US", "ov2-0123456789abcdef0123456789abcdef-us/work", 1, false, "Online Disk Type: Orvane 2.0 (US)"},
      {"Compatible", "work", 0, false, "Online Disk Type: Compatible"},
      {"Nimbox", "nxov2-us-work", 2, false, "Online Disk Type: Orvane 2.0NX"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    manager.config = std::make_unique<GlobalConfig>();
    auto* disk = new BucketConfig();
    disk->bucketName.SetValue(test.bucketName.c_str());
    disk->accessKey.SetValue("AKIDEXAMPLE");
    disk->accountType.SetValue(static_cast<BucketAccountType>(test.accountType));
    manager.config->AddBucket(disk);
    Open();
    // With one disk configured the dialog may open in the simple view, which has no disk item, so
    // this label can be selected reliably only after the switch.
    Advanced();
    ASSERT_TRUE(Select("work Online Disk"));
    auto* page = Shown<BucketPanel>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(PageTitle(), "work Online Disk");
    EXPECT_EQ(std::string(page->descriptionText->GetLabel().utf8_str()),
              std::string("Account: ") + static_cast<const char*>(disk->GetAccountName()) + "\n" + test.typeLine);
    // The upgrade sizer is built for each of these formats; what changes is whether its static box
    // is shown.
    EXPECT_EQ(page->upgradeSizer->GetStaticBox()->IsShown(), test.upgrade);
    // Destroy puts off the deletion of a dialog until idle time. The pointer is cleared at once,
    // and Settle follows before the next round replaces manager.config.
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

TEST_F(ConfigureDisk, TheDiskPageNeedsADisk) {
  Open();
  // The try block is used because the error code matters as well as the exception's type; a page
  // that gets built without a disk is reported by ADD_FAILURE.
  try {
    BuildPage<BucketPanel>(dialog, dialog, dialog->globalConfig, nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
}

TEST_F(ConfigureDisk, DeletingWantsTheExactWordAndAFinalYes) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos");
  AddDisk(*manager.config, "Other");
  Open();
  Advanced();
  struct Case {
    const char* typed;
    int finalAnswer;
    std::vector<std::string> titles;
  };
  // The word is compared exactly: lower case, a trailing space and an empty field each stop at the
  // warning. The exact word leads to the final question, which the last case cancels.
  const Case cases[] = {
      {"confirm", wxID_OK, {"Confirmation needed"}},
      {"CONFIRM ", wxID_OK, {"Confirmation needed"}},
      {"", wxID_OK, {"Confirmation needed"}},
      {"CONFIRM", wxID_CANCEL, {"Final Confirmation"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string("'") + test.typed + "'");
    ASSERT_TRUE(Select("Photos Online Disk"));
    auto* page = Shown<BucketPanel>();
    ASSERT_NE(page, nullptr);
    page->confirmText->SetValue(test.typed);
    manager.ClearCalls();
    ModalDialogDriver driver([&](wxDialog& box) {
      return box.GetTitle() == "Final Confirmation" ? test.finalAnswer : static_cast<int>(wxID_OK);
    });
    Press(BucketPanel::kDeleteId);
    EXPECT_EQ(Titles(driver), test.titles);
    if (test.titles[0] == "Confirmation needed") {
      EXPECT_EQ(driver.seen[0].message, kWrongWord);
    }
    // Holds for the cancelled final question too: not even the pending changes are sent before the
    // user has agreed.
    EXPECT_TRUE(ActionCalls().empty());
    EXPECT_EQ(page->confirmText->GetValue(), test.typed) << "the field keeps its text";
  }
  EXPECT_NE(manager.config->FindBucketByID(disk->bucketID.GetValue()), nullptr);
}

TEST_F(ConfigureDisk, TheStorageIsDeletedOnlyAfterTheDiskLeftTheConfiguration) {
  struct Case {
    const char* what;
    const char* failing;
    // The expected manager calls in order. ID and NAME are placeholders, filled in per round
    // because the disk's values exist only after AddDisk.
    std::vector<std::string> calls;
    // Whether an error box must follow the final question.
    bool shown;
  };
  const Case cases[] = {
      {"both succeed", nullptr, {"SaveConfig 2", "RemoveBucket ID", "DeleteBucket 1 NAME"}, false},
      // The disk stays configured and mounted: its storage must stay too.
      {"removal refused", "RemoveBucket", {"SaveConfig 2", "RemoveBucket ID"}, true},
      {"deletion fails", "DeleteBucket", {"SaveConfig 2", "RemoveBucket ID", "DeleteBucket 1 NAME"}, true},
      // The pending changes could not be sent: nothing is removed.
      {"send fails", "SaveConfig", {"SaveConfig 2"}, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "Photos");
    AddDisk(*manager.config, "Other");
    // Taken as strings before the deletion, so the expected calls do not depend on the disk still
    // being there afterwards.
    const std::string id = std::to_string(disk->bucketID.GetValue());
    const std::string name = static_cast<const char*>(disk->bucketName.GetValue());
    Open();
    Advanced();
    ASSERT_TRUE(Select("Photos Online Disk"));
    Shown<BucketPanel>()->confirmText->SetValue("CONFIRM");
    manager.ClearCalls();
    // Set after the dialog is open and the log is cleared, so the failure hits the deletion and
    // not the opening of the dialog.
    if (test.failing != nullptr) manager.FailWith(test.failing, xFailed);
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(BucketPanel::kDeleteId);
    // Code 0 ends the failure. Without it the RemoveBucket failure of one round would spoil the
    // next, which needs that call to succeed and DeleteBucket to fail.
    manager.FailWith(test.failing != nullptr ? test.failing : "", 0);
    std::vector<std::string> expected;
    // Taken by value because the placeholders are replaced in the copy. With a disk ID of 1,
    // "RemoveBucket ID" becomes "RemoveBucket 1"; in "DeleteBucket 1 NAME" the 1 is literal and
    // just the name is filled in.
    for (std::string call : test.calls) {
      if (call.find("ID") != std::string::npos) call.replace(call.find("ID"), 2, id);
      if (call.find("NAME") != std::string::npos) call.replace(call.find("NAME"), 4, name);
      expected.push_back(call);
    }
    EXPECT_EQ(ActionCalls(), expected);
    std::vector<std::string> titles = Titles(driver);
    ASSERT_GE(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Final Confirmation");
    EXPECT_EQ(titles.size(), test.shown ? 2u : 1u) << "a failure is shown";
    if (test.shown) {
      EXPECT_EQ(titles[1], "Orvane Error");
    }
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

TEST_F(ConfigureDisk, DisconnectingAsksAndLeavesTheStorage) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos");
  AddDisk(*manager.config, "Other");
  Open();
  Advanced();
  // Cancel comes first, since that round must leave the disk in place for the round that accepts.
  for (int answer : {wxID_CANCEL, wxID_OK}) {
    ASSERT_TRUE(Select("Photos Online Disk"));
    manager.ClearCalls();
    ModalDialogDriver driver([&](wxDialog&) { return answer; });
    Press(BucketPanel::kDisconnectId);
    // The titles differ in one letter: this question has a capital N, the warning for a wrong
    // deletion word is "Confirmation needed".
    ASSERT_EQ(Titles(driver), std::vector<std::string>{"Confirmation Needed"});
    if (answer == wxID_CANCEL) {
      EXPECT_TRUE(ActionCalls().empty());
    } else {
      // The list is compared as a whole, so a DeleteBucket call here, which would take the storage
      // away, fails the test.
      EXPECT_EQ(ActionCalls(),
                (std::vector<std::string>{"SaveConfig 2", "RemoveBucket " + std::to_string(disk->bucketID.GetValue())}));
    }
  }
  // The count covers both rounds, so cancelling and accepting together may account for no more
  // than one fast poll.
  EXPECT_EQ(fastPolls, 1);
}

// ---- Local cache validation --------------------------------------------------------------

TEST_F(ConfigureDisk, CacheValidationShowsTheChoiceAndKeepsAnUntouchedInterval) {
  struct Case {
    const char* what;
    int interval;
    bool sync;
    bool single;
    // The minutes the page shows for the stored seconds, rounded down: 300 gives 5 and 90 gives 1.
    // An interval of -1 has no minutes and shows 2.
    int minutes;
    int leftAlone;  // the interval after leaving the page untouched
  };
  // The fourth case is the one where merely leaving the page changes the value: sync folders rule
  // out -1, so the 2 minutes shown are stored as 2 * 60 = 120. The other intervals must survive
  // untouched, even 90, which the control cannot express.
  const Case cases[] = {
      {"only here", -1, false, true, 2, -1},
      // Not a whole number of minutes: shown as 1, kept as 90.
      {"90 seconds", 90, false, false, 1, 90},
      {"five minutes", 300, false, false, 5, 300},
      // A disk with sync folders is always checked.
      {"-1 with sync folders", -1, true, false, 2, 120},
      {"90 with sync folders", 90, true, false, 1, 90},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
    disk->cacheCheckInterval.SetValue(test.interval);
    if (test.sync) {
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue("/home/user/Sync");
      folder->basePath.SetValue("/sync/Docs");
      disk->syncConfig.Append(folder);
    }
    Open();
    if (dialog->advanced) {
      // The simple view leaves these rows out.
      dialog->advancedBox()->SetValue(false);
      wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
      dialog->OnAdvancedOptions(click);
    }
    ASSERT_FALSE(dialog->advanced);
    // The simple view has no disk item, so the page is searched by its kind with 0 as the disk ID;
    // the advanced test below passes the real ID.
    dialog->SelectTreeItem(tkNetworkDrive, 0, 0);
    Settle();
    auto* page = Shown<BucketSettingsPanel>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->singleComputer->GetValue(), test.single);
    EXPECT_EQ(page->multipleComputers->GetValue(), !test.single);
    EXPECT_EQ(page->checkInterval->GetValue(), test.minutes);
    EXPECT_EQ(page->intervalPanel->IsEnabled(), !test.single);
    // Sync folders lock both buttons, so the user cannot go back to "only here" while the disk has
    // such folders.
    EXPECT_EQ(page->singleComputer->IsEnabled(), !test.sync);
    EXPECT_EQ(page->multipleComputers->IsEnabled(), !test.sync);
    // Outside the advanced view the upload rows do not exist.
    EXPECT_EQ(page->retryCount, nullptr);
    EXPECT_EQ(page->uploadResume, nullptr);
    ASSERT_TRUE(Leave());
    BucketConfig* copy = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
    EXPECT_EQ(copy->cacheCheckInterval.GetValue(), test.leftAlone);
    // SetValue was called on the manager's object, yet the dialog's copy must start unmarked. The
    // mark therefore tells whether leaving the page wrote a new value, which among these cases
    // happens just for -1 turning into 120.
    EXPECT_EQ(copy->cacheCheckInterval.IsModified(), test.leftAlone != test.interval);
    EXPECT_FALSE(copy->retryCount.IsModified());
    EXPECT_FALSE(copy->uploadResume.IsModified());

    // Changed by the user: minutes times 60, or -1 for this computer only.
    page->checkInterval->SetValue(3);
    ASSERT_TRUE(Leave());
    EXPECT_EQ(copy->cacheCheckInterval.GetValue(), test.single ? -1 : 180);
    // With sync folders the choice is locked and there is nothing to switch. The other cases flip
    // to the opposite button while the control still holds 3 minutes: "only here" becomes 3 * 60 =
    // 180, and a checked disk becomes -1.
    if (!test.sync) {
      Choose(test.single ? page->multipleComputers : page->singleComputer);
      EXPECT_EQ(page->intervalPanel->IsEnabled(), test.single);
      ASSERT_TRUE(Leave());
      EXPECT_EQ(copy->cacheCheckInterval.GetValue(), test.single ? 180 : -1);
    }
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

TEST_F(ConfigureDisk, TheAdvancedViewEditsRetriesAndUploads) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos");
  disk->retryCount.SetValue(250);  // above the control's range
  disk->uploadResume.SetValue(true);
  disk->deltaUpdates.SetValue(false);
  Open();
  Advanced();
  dialog->SelectTreeItem(tkNetworkDrive, disk->bucketID.GetValue(), 0);
  Settle();
  auto* page = Shown<BucketSettingsPanel>();
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->retryCount, nullptr);
  EXPECT_EQ(page->retryCount->GetValue(), 100);
  EXPECT_TRUE(page->uploadResume->GetValue());
  EXPECT_FALSE(page->deltaUpdates->GetValue());
  EXPECT_TRUE(page->uploadResume->IsEnabled());
  BucketConfig* copy = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
  // The control shows 100 for the stored 250. Leaving has to compare with what was shown and not
  // with what is stored, or a mere visit to the page would lower the count to 100.
  ASSERT_TRUE(Leave());
  EXPECT_EQ(copy->retryCount.GetValue(), 250) << "left alone, the stored count stays";
  EXPECT_FALSE(copy->IsModified());
  page->retryCount->SetValue(7);
  page->deltaUpdates->SetValue(true);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(copy->retryCount.GetValue(), 7);
  EXPECT_TRUE(copy->deltaUpdates.GetValue());
  // Not touched on the page, so it keeps its value while the two fields beside it are written.
  EXPECT_TRUE(copy->uploadResume.GetValue());
}

// ---- The upgrade dialog ----------------------------------------------------------------------

class UpgradeDialogTest : public ConfigureDisk {
 protected:
  // Builds the upgrade dialog on its own, without the configure dialog or a manager. It is shown
  // modeless so that the test keeps control and can press OK several times; the names set as taken
  // are the ones the disk page would otherwise supply.
  BucketUpgradeDialog* Make() {
    upgrade = new BucketUpgradeDialog(nullptr, wxID_ANY, "Upgrade Online Disk", wxDefaultPosition, wxDefaultSize,
                                      wxDEFAULT_DIALOG_STYLE, "dialogBox");
    upgrade->SetTakenNames({"photos", "music"});
    upgrade->Show();
    Settle();
    return upgrade;
  }
  void TearDown() override {
    // A test that never called Make leaves the pointer null. The upgrade dialog goes before the
    // base fixture is torn down.
    if (upgrade != nullptr) upgrade->Destroy();
    ConfigureDisk::TearDown();
  }
  // Goes through Choose so that the dialog's own handler runs, which enables or disables the
  // password panel.
  void High(bool on) { Choose(on ? upgrade->highButton : upgrade->standardButton); }
  // OK pressed: the titles of the boxes it raised; ended tells whether it
  // ended the dialog with OK.
  std::vector<std::string> PressOk(bool* ended = nullptr) {
    // The return code is cleared first, so an OK from an earlier press cannot pass for this one.
    // The driver has to exist before OnOK, which returns only after its warning box is closed.
    upgrade->SetReturnCode(0);
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    upgrade->OnOK(ok);
    Settle();
    if (ended != nullptr) *ended = upgrade->GetReturnCode() == wxID_OK;
    std::vector<std::string> titles = Titles(driver);
    lastMessages.clear();
    for (const auto& seen : driver.seen) lastMessages.push_back(seen.message);
    return titles;
  }
  BucketUpgradeDialog* upgrade = nullptr;
  // The messages of the last PressOk, in the same order as the titles it returned; each press
  // replaces them.
  std::vector<std::string> lastMessages;
};

TEST_F(UpgradeDialogTest, TheNameIsCheckedFirstAndByTheCreatePagesRules) {
  Make();
  EXPECT_TRUE(upgrade->standardButton->GetValue());
  EXPECT_FALSE(upgrade->highPanel->IsEnabled());
  // An empty name is reported even with high security and passwords that
  // do not match.
  High(true);
  upgrade->passwordPanel->SetPassword("one", "two");
  EXPECT_EQ(PressOk(), std::vector<std::string>{"No online disk name entered"});
  EXPECT_EQ(lastMessages[0], "Please enter a name for your online disk");

  struct Case {
    const char* name;
    const char* title;
    const char* message;
  };
  // The rows follow the order of the checks: length, allowed characters, last character, names
  // already taken, and then the passwords. "one" and "two" stay in the password fields throughout,
  // so "newdisk", the first name to pass, is the first to reach the mismatch.
  const Case cases[] = {
      {"ab", "Invalid Online Disk Name", "Online disk names must be at least 3 letters long"},
      // A preset name may hold what cannot be typed: it is still checked.
      {"My Photos", "Invalid Online Disk Name",
       "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"Work", "Invalid Online Disk Name",
       "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)"},
      {"new-", "Invalid Online Disk Name", "Online disk names cannot end in a dash (-)"},
      // Another disk of the account has it: the service would replace it.
      {"photos", "Online Disk Exists", "The online disk name you have chosen already exists."},
      // Then the passwords.
      {"newdisk", "Password mismatch", "The passwords do not match"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    upgrade->SetDiskName(wxString::FromUTF8(test.name));
    bool ended = true;
    EXPECT_EQ(PressOk(&ended), std::vector<std::string>{test.title});
    EXPECT_EQ(lastMessages[0], test.message);
    EXPECT_FALSE(ended);
  }
  // Two empty fields match, so the mismatch check lets them through and the missing password is
  // reported instead.
  upgrade->passwordPanel->SetPassword("", "");
  EXPECT_EQ(PressOk(), std::vector<std::string>{"No online password entered"});
  EXPECT_EQ(lastMessages[0], "Enter a password to protect your online disk");

  // The password holds a letter outside ASCII, so the comparison below also shows that it comes
  // out of the dialog unchanged.
  upgrade->passwordPanel->SetPassword("pässword", "pässword");
  upgrade->encryptNamesBox->SetValue(true);
  upgrade->deleteOldBox->SetValue(true);
  bool ended = false;
  EXPECT_TRUE(PressOk(&ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_EQ(upgrade->name, "newdisk");
  EXPECT_TRUE(upgrade->highSecurity);
  EXPECT_EQ(upgrade->password, "pässword");
  EXPECT_TRUE(upgrade->encryptFilenames);
  EXPECT_TRUE(upgrade->deleteOld);
}

TEST_F(UpgradeDialogTest, StandardSecurityIgnoresThePasswords) {
  Make();
  upgrade->SetDiskName("newdisk");
  High(true);
  EXPECT_TRUE(upgrade->highPanel->IsEnabled());
  // With high security these two would raise the mismatch box. After the switch to standard OK has
  // to pass without a box and hand out an empty password, although the fields still hold text.
  upgrade->passwordPanel->SetPassword("typed", "different");
  upgrade->encryptNamesBox->SetValue(true);
  High(false);
  EXPECT_FALSE(upgrade->highPanel->IsEnabled());
  bool ended = false;
  EXPECT_TRUE(PressOk(&ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_FALSE(upgrade->highSecurity);
  EXPECT_EQ(upgrade->password, "");
  EXPECT_TRUE(upgrade->encryptFilenames) << "the box keeps its state while disabled";
  EXPECT_FALSE(upgrade->deleteOld);
}

// The disk page's upgrade: names the account's other disks have are
// refused, and the new disk is of the current format in the US.
TEST_F(ConfigureDisk, TheUpgradeSendsTheNewUsDiskAndEndsTheDialog) {
  BucketConfig* old = AddLegacyDisk(*manager.config, "work");
  AddDisk(*manager.config, "photos");
  AddDisk(*manager.config, "keyed", 0, "AKOTHER");
  // "music" is listed but not configured and has the same key as the disk to upgrade; "other"
  // belongs to a different key; the third entry is the old disk itself, whose name must not count
  // as taken.
  manager.foundDisks = {{"ov2-0123456789abcdef0123456789abcdef-eu/music", "music", "AKIDEXAMPLE", "", 2},
                        {"ov2-fedcba9876543210fedcba9876543210-eu/other", "other", "AKOTHER", "", 2},
                        {std::string(old->bucketName.GetValue()), "work", "AKIDEXAMPLE", "", 1}};
  Open();
  Advanced();
  ASSERT_TRUE(Select("work Online Disk"));
  std::vector<std::string> names = {"photos", "music", "work"};
  std::vector<std::string> refused;
  std::string preset;
  size_t next = 0;
  // The driver asks again while a box is up, and wxID_NONE leaves the box open. For the upgrade
  // dialog the callback enters the next name and presses OK; any other box is a refusal, noted
  // under the name tried last and closed. A refusal can appear only after a name was entered, so
  // next is at least 1 there.
  ModalDialogDriver driver([&](wxDialog& box) {
    auto* upgrade = dynamic_cast<BucketUpgradeDialog*>(&box);
    if (upgrade == nullptr) {
      refused.push_back(names[next - 1] + ": " + std::string(box.GetTitle().utf8_str()));
      return static_cast<int>(wxID_OK);
    }
    if (preset.empty()) preset = std::string(upgrade->nameText->GetValue().utf8_str());
    if (next == names.size()) return static_cast<int>(wxID_NONE);
    upgrade->SetDiskName(wxString::FromUTF8(names[next++]));
    // OnOK may open a warning box and wait for it. Put off with CallAfter, it runs from the event
    // loop and not inside this callback, which must return before the driver can answer that box.
    upgrade->CallAfter([upgrade] {
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      upgrade->OnOK(ok);
    });
    return static_cast<int>(wxID_NONE);
  });
  manager.ClearCalls();
  Press(BucketPanel::kUpgradeId);
  monitortest::PumpUntil([&] { return dialog->ended(); }, 20);
  EXPECT_EQ(preset, "work");
  // A configured or listed disk of this key keeps its name; the disk's own
  // name is free (the new disk replaces it).
  EXPECT_EQ(refused, (std::vector<std::string>{"photos: Online Disk Exists", "music: Online Disk Exists"}));
  EXPECT_TRUE(dialog->ended());
  EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
  // Pending changes go out first, then a single upgrade call with the old disk's ID. The dialog
  // itself neither removes nor deletes the old disk.
  EXPECT_EQ(ActionCalls(), (std::vector<std::string>{"SaveConfig 2",
                                                      "UpgradeBucket " + std::to_string(old->bucketID.GetValue())}));
  // The name is the one built for format 2, and "standard" follows because the test leaves the
  // security choice as it was.
  EXPECT_EQ(manager.lastUpgrade,
            std::string(GetBucketNameForType("work", "AKIDEXAMPLE", 2, false)) + " standard ");
}

// ---- A disk of the account that is not configured here --------------------------------------

TEST_F(ConfigureDisk, ConnectingAsksForThePasswordUntilItFitsOrIsCancelled) {
  AddDisk(*manager.config, "photos");
  manager.foundDisks = {{"ov2-0123456789abcdef0123456789abcdef-eu/vault", "vault", "AKIDEXAMPLE", "", 2}};
  for (bool giveUp : {true, false}) {
    SCOPED_TRACE(giveUp ? "cancelled" : "connected");
    Open();
    ASSERT_TRUE(Select("vault"));
    auto* page = Shown<DisconnectedBucketPanel>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(PageTitle(), "vault Online Disk (Disconnected)");
    std::vector<std::string> prompts;
    ModalDialogDriver driver([&](wxDialog& box) {
      // Tells the password prompt from other boxes, which are simply answered with OK. The
      // prompt's text is recorded with its title because both prompts have the same title and
      // differ in the message.
      auto* prompt = dynamic_cast<wxTextEntryDialog*>(&box);
      if (prompt == nullptr) return static_cast<int>(wxID_OK);
      prompts.push_back(std::string(box.GetTitle().utf8_str()) + ": " + TextsOf(box));
      if (giveUp && prompts.size() == 2) return static_cast<int>(wxID_CANCEL);
      prompt->SetValue(prompts.size() == 1 ? "wrong" : "secret");
      return static_cast<int>(wxID_OK);
    });
    manager.ClearCalls();
    Press(DisconnectedBucketPanel::kConnectId);
    EXPECT_EQ(prompts, (std::vector<std::string>{
                           "Password Required: This online disk is encrypted.  Please enter its password.",
                           "Password Required: The password is incorrect.  Please try again."}));
    // The first check comes before any prompt and the second after "wrong". Cancelling the second
    // prompt ends it there, with nothing sent; answering "secret" adds a third check, after which
    // the pending changes go out before AddBucket.
    std::vector<std::string> expected = {"CheckBucketPassword", "CheckBucketPassword"};
    if (!giveUp) {
      expected.insert(expected.end(),
                      {"CheckBucketPassword", "SaveConfig 2", "AddBucket ov2-0123456789abcdef0123456789abcdef-eu/vault"});
    }
    EXPECT_EQ(ActionCalls(), expected);
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

TEST_F(ConfigureDisk, DeletingADisconnectedDiskShowsAFailureAndRebuildsTheTree) {
  AddDisk(*manager.config, "photos");
  manager.foundDisks = {{"ov2-0123456789abcdef0123456789abcdef-eu/vault", "vault", "AKIDEXAMPLE", "", 2}};
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "deleted");
    // The vault has to be selectable in both rounds: the deletion is merely recorded by the
    // manager, and foundDisks stays as it was set.
    Open();
    ASSERT_TRUE(Select("vault"));
    auto* page = Shown<DisconnectedBucketPanel>();
    ASSERT_NE(page, nullptr);
    page->confirmText->SetValue("CONFIRM");
    manager.ClearCalls();
    if (failing) manager.FailWith("DeleteBucket", xFailed);
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(DisconnectedBucketPanel::kDeleteId);
    manager.FailWith("DeleteBucket", 0);
    // A failed deletion adds the error box but does not cut the work short: the configuration is
    // fetched again in both rounds.
    EXPECT_EQ(Titles(driver), failing ? (std::vector<std::string>{"Final Confirmation", "Orvane Error"})
                                      : std::vector<std::string>{"Final Confirmation"});
    // Nothing is sent before the deletion; the tree comes from the service.
    EXPECT_EQ(ActionCalls(), (std::vector<std::string>{"DeleteBucket 0 ov2-0123456789abcdef0123456789abcdef-eu/vault",
                                                        "GetActiveConfiguration"}));
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

// ---- Sync folders ---------------------------------------------------------------------------

TEST_F(ConfigureDisk, SyncFoldersSetTheIntervalOnlyForADiskLeftUnchecked) {
  struct Case {
    const char* what;
    int interval;
    bool folder;
    bool uncheck;
    int after;
    bool intervalMarked;
  };
  // A folder on a disk with -1 turns checking on at 2 * 60 = 120 seconds. An interval already set
  // stays, as 300 does, and a folder unchecked before leaving counts as none, so -1 stays too.
  const Case cases[] = {
      {"no folders, only here", -1, false, false, -1, false},
      {"a folder, only here", -1, true, false, 120, true},
      {"a folder, checked every 5 minutes", 300, true, false, 300, false},
      {"the folder unchecked", -1, true, true, -1, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "Photos");
    disk->cacheCheckInterval.SetValue(test.interval);
    if (test.folder) {
      auto* folder = new BackupDirectoryConfig();
      // The trailing slash is deliberate: leaving the page has to store the path without it.
      folder->directoryName.SetValue("/home/user/Docs/");
      folder->basePath.SetValue("/sync/Docs");
      disk->syncConfig.Append(folder);
    }
    Open();
    ASSERT_TRUE(Select("Sync Folders"));
    auto* page = Shown<SyncFolderPanel>();
    ASSERT_NE(page, nullptr);
    SyncFoldersList* list = page->miniPanel->folderList;
    ASSERT_EQ(list->GetItems().GetCount(), test.folder ? 1 : 0);
    // Unchecking keeps the row in the list, but leaving the page then drops the folder from
    // syncConfig, which the count below expects to be 0.
    if (test.uncheck) list->GetItems().GetAt(0)->unchecked = 1;
    ASSERT_TRUE(Leave());
    BucketConfig* copy = dialog->globalConfig->FindBucketByID(disk->bucketID.GetValue());
    EXPECT_EQ(copy->syncConfig.GetCount(), test.folder && !test.uncheck ? 1 : 0);
    if (copy->syncConfig.GetCount() == 1) {
      EXPECT_STREQ(copy->syncConfig.GetAt(0)->directoryName.GetValue(), "/home/user/Docs");
    }
    EXPECT_EQ(copy->cacheCheckInterval.GetValue(), test.after);
    // Marked, so that the service applies it.
    EXPECT_EQ(copy->cacheCheckInterval.IsModified(), test.intervalMarked);
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

TEST_F(ConfigureDisk, TheCreatePageOffersTheWizard) {
  AddDisk(*manager.config, "Photos");
  AddDisk(*manager.config, "Other");
  Open();
  Advanced();
  ASSERT_TRUE(Select("Create an online disk..."));
  ASSERT_NE(Shown<AddBucketPanel>(), nullptr);
  EXPECT_EQ(PageTitle(), "Create an Online Disk");
  // The button is looked up by the ID that Press sends in the next test, so this also shows that
  // the ID belongs to a real button on the page.
  auto* button = dynamic_cast<wxButton*>(dialog->currentPanel()->FindWindow(AddBucketPanel::kAddId));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->GetLabel(), "Create an Online Disk");
}

// The service reports changes while the wizard that the create page's
// button opened is still up: each change retires the shown page, but the
// create page, whose handler waits for the wizard, lives until it returns.
TEST_F(ConfigureDisk, APageRetiredWhileItsWizardIsOpenLivesUntilItsHandlerReturns) {
  Open();
  ASSERT_TRUE(Select("Create an online disk..."));
  AddBucketPanel* page = Shown<AddBucketPanel>();
  ASSERT_NE(page, nullptr);
  bool destroyed = false;
  page->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
    // Destroy events travel up from child windows, so the page also sees those of its own
    // controls. Comparing the object keeps a dying child from being taken for the page.
    if (event.GetEventObject() == page) destroyed = true;
    event.Skip();
  });
  int changes = 0;
  int ticksAfterChanges = 0;
  bool destroyedWhileOpen = false;
  ModalDialogDriver driver([&](wxDialog&) {
    // Keeps the wizard open until three changes were reported and for three more calls after that,
    // so a page destroyed with some delay is still caught. The counter moves only once changes is
    // 3; its values 0, 1 and 2 wait, and the fourth call cancels.
    if (changes < 3 || ticksAfterChanges++ < 3) return static_cast<int>(wxID_NONE);
    return static_cast<int>(wxID_CANCEL);
  });
  // Reports one change per run, three in all, while the page's button handler is still waiting in
  // the wizard. The flag is latched after each run, because looking at destroyed after Press could
  // not tell when the page went.
  driver.whileOpen = [&] {
    if (changes < 3) {
      ++changes;
      dialog->OnConfigurationChanged(nullptr);
    }
    destroyedWhileOpen = destroyedWhileOpen || destroyed;
  };
  Press(AddBucketPanel::kAddId);
  EXPECT_EQ(Titles(driver), std::vector<std::string>{"Create an Online Disk"});
  EXPECT_EQ(changes, 3);
  EXPECT_FALSE(destroyedWhileOpen) << "the page went while its handler was still running";
  EXPECT_TRUE(PumpUntil([&] { return destroyed; }, 5)) << "the retired page is destroyed at idle time";
  // The page that took its place is the welcome page, so the create page really was retired and
  // not just kept on show.
  EXPECT_NE(dynamic_cast<WelcomePanel*>(dialog->currentPanel()), nullptr);
}

}  // namespace
