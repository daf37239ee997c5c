// "Select Location" and "Select Amazon Account" in this process on a
// private display, against a scripted manager: what each offers, what the
// getters answer for each choice, and accounts added on the spot.
#include <gtest/gtest.h>

#include <ctime>

#include <wx/combobox.h>
#include <wx/panel.h>

#include "config/ServerSideSettings.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/WizardDialogs.h"
#include "monitor/wizards/tests/support/ScriptedWizardManager.h"

namespace {

using wizardtest::ScriptedWizardManager;
using wizardtest::Throws;

// The display starts afresh for each test, because GoogleTest builds a new fixture object every
// time. The settings are loaded before a dialog exists, since a location dialog built earlier
// would not find these price texts.
class WizardDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so nothing below it runs, and GoogleTest then leaves out the
    // test body too.
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    // The price texts come from the server-side options, read from here.
    ServerSideSettings::Get().LoadFromText(
        "<options><amazonuscolor>green</amazonuscolor><amazonusdesc>No request fees</amazonusdesc></options>",
        time(nullptr));
  }
  monitortest::InProcessDesktop desktop_;
};

TEST_F(WizardDialogsTest, LocationDialogGetters) {
  // The first six values after the name go to the constructor, the two picks act on the open
  // dialog, and the last four are the expected answers.
  struct Case {
    const char* what;
    int amazonType;
    int currentType;
    int currentLocation;
    int diskType;
    bool vendorDisabled;
    int pickStorage;   // -1: as opened
    int pickLocation;  // -1: as opened
    unsigned storages;
    // In these rows 0 is the user's own account, 1 the service's Amazon account and 2 Nimbox.
    int accountType;
    int location;
    int onlineType;
  };
  // The answers can differ from what was passed in. With vendor storage disabled, current type 2
  // comes back as 1 and the list has a single entry. With Nimbox, a picked location 1 is still
  // answered as 0, and disk type 2 as 3.
  const Case kCases[] = {
      {"vendor storage disabled", 1, 2, 0, 3, true, -1, -1, 1, 1, 0, 2},
      {"Nimbox: location 0, type 3", 1, 2, 1, 2, false, -1, 1, 2, 2, 0, 3},
      {"service's Amazon account in Europe", 1, 1, 1, 3, false, -1, -1, 2, 1, 1, 2},
      {"own account keeps the type", 0, 0, 0, 0, false, -1, -1, 2, 0, 0, 0},
      {"own account: 3 becomes 2", 0, 0, 0, 3, false, -1, -1, 2, 0, 0, 2},
      {"Nimbox chosen later", 0, 0, 0, 2, false, 0, -1, 2, 2, 0, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, "Select Location", c.amazonType, c.currentType,
                                              c.currentLocation, c.diskType, c.vendorDisabled, "");
    EXPECT_EQ(c.storages, dialog.storage->GetCount());
    // SetSelection sends no event in wxWidgets, so the dialog's handler has to be given one by
    // hand to react to the new storage.
    if (c.pickStorage >= 0) {
      dialog.storage->SetSelection(c.pickStorage);
      wxCommandEvent changed(wxEVT_COMBOBOX, AccountTypeLocationSelectionDialog::kStorageId);
      dialog.GetEventHandler()->ProcessEvent(changed);
    }
    // No event follows here, so the getters have to cope with a selection the dialog was not told
    // about.
    if (c.pickLocation >= 0) dialog.location->SetSelection(c.pickLocation);
    EXPECT_EQ(c.accountType, dialog.GetAccountType());
    EXPECT_EQ(c.location, dialog.GetLocation());
    EXPECT_EQ(c.onlineType, dialog.GetOnlineDiskType());
    // The location list and the Nimbox panel exclude each other: account type 2 shows the panel, 0
    // and 1 the list.
    EXPECT_EQ(c.accountType != 2, dialog.location->IsShown());
    EXPECT_EQ(c.accountType == 2, dialog.nimboxPanel->IsShown());
  }
  // The United States panel takes its fourth row from the options.
  AccountTypeLocationSelectionDialog dialog(nullptr, wxID_ANY, "Select Location", 1, 1, 0, 2, false, "");
  EXPECT_TRUE(dialog.usPanel->IsShown());
  // The search starts at the panel, so the same text elsewhere in the dialog would not satisfy it.
  EXPECT_NE(nullptr, wxWindow::FindWindowByLabel("No request fees", dialog.usPanel));
  if (monitortest::ScreenshotsAsked()) {
    dialog.Show();
    monitortest::PumpUntil([&] { return dialog.IsShownOnScreen(); }, 10);
    monitortest::ScreenshotIfAsked("wizard-location");
  }
}

TEST_F(WizardDialogsTest, AmazonAccountDialogFillsSelectsAndAdds) {
  ScriptedWizardManager manager;
  manager.config->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AKHOME", "s1"));
  manager.config->amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AKWORK", "s2"));
  struct Case {
    const char* nickname;
    int selected;
  };
  // The list is the managed account at 0, Home at 1, Work at 2 and the add entry at 3. An empty
  // nickname gives 0, "work" finds "Work" in spite of its case, and an unknown name leaves nothing
  // selected.
  for (const Case& c : {Case{"", 0}, Case{"work", 2}, Case{"Orvane Managed Account", 0}, Case{"Nobody", wxNOT_FOUND}}) {
    SCOPED_TRACE(c.nickname);
    AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", c.nickname, &manager);
    // A fatal check, because the lines below read entries up to index 3.
    ASSERT_EQ(4u, dialog.accounts->GetCount());
    EXPECT_EQ("Orvane Managed Account", dialog.accounts->GetString(0));
    EXPECT_EQ("Add an S3 Account...", dialog.accounts->GetString(3));
    EXPECT_EQ(c.selected, dialog.accounts->GetSelection());
  }
  // No configuration: the error is shown and the other entries stay.
  {
    manager.failures["GetActiveConfiguration"] = Throws(xServiceTransport, "gone");
    // The driver must exist before the dialog is built: the error box opens during construction
    // and would otherwise wait for an answer.
    monitortest::ModalDialogDriver errors([](wxDialog&) { return wxID_OK; });
    AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", "", &manager);
    EXPECT_EQ(2u, dialog.accounts->GetCount());
    EXPECT_EQ(1u, errors.seen.size());
    // The dialog built below uses the same manager and needs its two accounts again.
    manager.failures.clear();
  }
  // "Add an S3 Account...": Cancel selects the managed account; OK selects
  // the new one, which reaches the configuration only when moved there.
  AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", "Home", &manager);
  bool cancel = true;
  // Stands in for the account entry dialog. A null result means Cancel, and the flag is captured
  // by reference so that one function serves both answers.
  dialog.addAccount = [&]() -> std::unique_ptr<ConfigAmazonAccount> {
    if (cancel) return nullptr;
    return std::unique_ptr<ConfigAmazonAccount>(ConfigAmazonAccount::Create("Lab", "AKLAB", "s3"));
  };
  // Chooses the last entry, counted anew on each call because the list can grow, and sends the
  // event that SetSelection leaves out.
  auto pickAdd = [&] {
    dialog.accounts->SetSelection(static_cast<int>(dialog.accounts->GetCount()) - 1);
    wxCommandEvent selected(wxEVT_COMBOBOX, AmazonAccountDialog::kAccountId);
    dialog.GetEventHandler()->ProcessEvent(selected);
  };
  pickAdd();
  EXPECT_EQ(0, dialog.accounts->GetSelection());
  // The managed account has no ConfigAmazonAccount behind it, so the answer is null.
  EXPECT_EQ(nullptr, dialog.GetSelectedAccount());
  cancel = false;
  pickAdd();
  EXPECT_EQ("Lab", dialog.accounts->GetStringSelection());
  ASSERT_NE(nullptr, dialog.GetSelectedAccount());
  EXPECT_STREQ("AKLAB", dialog.GetSelectedAccount()->accessKey.GetValue());
  // Lab is selected by now, yet the manager's configuration still holds only Home and Work.
  EXPECT_EQ(2, manager.config->amazonAccounts.GetCount());
  // A separate configuration built from the manager's two accounts, so the count of 3 below comes
  // from moving Lab.
  GlobalConfig config(*manager.config, false);
  dialog.MoveAccountsTo(config);
  EXPECT_EQ(3, config.amazonAccounts.GetCount());
}

}  // namespace
