// The application-wide pages of the configure dialog over the recording
// manager: what each shows, what leaving it writes into the copy (a control
// left alone writes nothing, also where it cannot show the stored value),
// the account buttons, the proxy and Lorvex checks and file sharing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/MonitorNotifier.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/tests/support/WindowsBelow.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::PumpUntil;
using monitortest::Settle;
using monitortest::ModalDialogDriver;

class ConfigurePages : public ConfigureFixture {
 protected:
  // Opens the dialog on kind; the simple view when the configuration holds
  // one disk with one job.
  template <class Page>
  Page* OpenOn(int kind) {
    // Opens a new dialog each time, so a test that calls this again has to destroy the earlier one
    // first. The result is nullptr when the page shown is not of type Page, for example because
    // the tree has no such item.
    Open();
    dialog->SelectTreeItem(kind, 0, 0);
    return Shown<Page>();
  }
  // Does what leaving a page does, in the same order. Validate comes first and && stops there, so
  // a refused page writes nothing into the copy.
  bool Leave() { return dialog->currentPanel()->Validate() && dialog->currentPanel()->TransferDataFromWindow(); }
  void Click(wxWindow* control) {
    // Setting a control's value in code sends no wxWidgets command event, so the page's handlers
    // would not run. The event is built here, with its type taken from the control's class;
    // whatever is neither a check box nor a radio button counts as a button.
    wxCommandEvent event(dynamic_cast<wxCheckBox*>(control) != nullptr ? wxEVT_CHECKBOX
                         : dynamic_cast<wxRadioButton*>(control) != nullptr ? wxEVT_RADIOBUTTON
                                                                             : wxEVT_BUTTON,
                         control->GetId());
    event.SetEventObject(control);
    // A check box event carries the new state in its int, so the caller must call SetValue before
    // Click.
    if (auto* box = dynamic_cast<wxCheckBox*>(control)) event.SetInt(box->GetValue() ? 1 : 0);
    // The event enters at the control's parent and rises from there. A handler bound on the
    // control itself would not see it.
    control->GetParent()->GetEventHandler()->ProcessEvent(event);
  }
  // Chooses entry of a read-only combo box as the user does.
  void Choose(wxComboBox* box, int entry) {
    // SetSelection is silent as well, so the event follows by hand. Unlike in Click it starts at
    // the box itself and then rises to the page.
    box->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, box->GetId());
    event.SetInt(entry);
    box->GetEventHandler()->ProcessEvent(event);
  }
  // Waits until the notices sent so far hold text.
  static bool WaitUntilSent(const std::function<std::vector<std::string>()>& sent, const std::string& text) {
    // The list is fetched anew at each check, because another thread may be adding to it. The
    // function passed in must therefore return a copy taken under the lock. The result is false
    // when the text has not come in time.
    return PumpUntil(
        [&] {
          const std::vector<std::string> now = sent();
          return std::find(now.begin(), now.end(), text) != now.end();
        },
        10);
  }
  // A private folder for the cache directory tests, so the folders they make stay out of the
  // working directory.
  testenv::TempDir dir_;
};

TEST_F(ConfigurePages, WelcomePageAcceptsAnyTransfer) {
  // No item is selected after opening, so the panel under test is the one the dialog starts with.
  Open();
  ASSERT_NE(dialog->currentPanel(), nullptr);
  EXPECT_TRUE(dialog->currentPanel()->Validate());
  EXPECT_TRUE(dialog->currentPanel()->TransferDataToWindow());
  EXPECT_TRUE(dialog->currentPanel()->TransferDataFromWindow());
}

TEST(OnlineDiskType, TextByFormatAndRegion) {
  struct Case {
    const char* bucketName;
    int accountType;
    const char* text;
  };
  // The third case is the subtle one: "-us" at the end of the name, without the slash and a disk
  // name behind it, is not taken as the US region and falls back to EU. The last case differs from
  // the others in its account type too.
  const Case cases[] = {
      {"ov2-0123456789abcdef0123456789abcdef-us/Photos", 1, "Online Disk Type: Orvane 2.0 (US)"},
      {"ov2-0123456789abcdef0123456789abcdef-eu/Photos", 1, "Online Disk Type: Orvane 2.0 (EU)"},
      {"ov2-0123456789abcdef0123456789abcdef-us", 1, "Online Disk Type: Orvane 2.0 (EU)"},
      {"mybucket", 1, "Online Disk Type: Compatible"},
      {"0123456789abcdef01-Work", 1, "Online Disk Type: Orvane 1.0"},
      {"nxov2-us-Work", 2, "Online Disk Type: Orvane 2.0NX"},
  };
  for (const Case& test : cases) {
    BucketConfig disk;
    disk.bucketName.SetValue(test.bucketName);
    disk.accountType.SetValue(static_cast<BucketAccountType>(test.accountType));
    EXPECT_EQ(OnlineDiskTypeText(disk), test.text) << test.bucketName;
  }
}

// One disk with one job gives the simple view. Controls that this view leaves out are null
// pointers, so the page has to test them before reading and must leave their values in the copy
// unmarked.
TEST_F(ConfigurePages, ApplicationSettingsSimpleViewWritesOnlyItsTwoValues) {
  AddDisk(*manager.config, "One", 1);
  manager.config->logDuration.SetValue(90);
  // The flags are stored as a number but shown as a list entry: 14 appears as the "Low" entry, and
  // choosing entry 2 stores 23.
  manager.config->securityFlags.SetValue(14);
  auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(page, nullptr);
  ASSERT_FALSE(dialog->advanced);
  EXPECT_EQ(page->activityLog, nullptr);
  EXPECT_EQ(page->cacheDirectory, nullptr);
  EXPECT_EQ(page->libnotify, nullptr);
  EXPECT_EQ(page->passwordPrompt->GetValue(), "Low: Open Configuration");
  page->computerName->SetValue("desk");
  Choose(page->passwordPrompt, 2);
  ASSERT_TRUE(Leave());
  EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "desk");
  EXPECT_EQ(dialog->globalConfig->securityFlags.GetValue(), 23);
  // 90 is a value the list of durations has no entry for. With no control on the page it must come
  // through untouched.
  EXPECT_FALSE(dialog->globalConfig->logDuration.IsModified());
  EXPECT_FALSE(dialog->globalConfig->cacheDirectory.IsModified());
}

// The configuration has no disk, so the advanced view with its activity log and cache controls is
// shown.
TEST_F(ConfigurePages, ApplicationSettingsLeaveValuesTheyCannotShow) {
  manager.config->logDuration.SetValue(90);
  manager.config->securityFlags.SetValue(6);
  manager.config->cacheDirectory.SetValue((dir_.path() + "/").c_str());
  auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->activityLog, nullptr);
  // The stored 90 has no entry of its own and appears as "30 days". Were the page to write back
  // what it shows, merely leaving it would cut 90 to 30.
  EXPECT_EQ(page->activityLog->GetValue(), "30 days");
  // No entry stands for the flags value 6, so nothing is selected, and leaving the page must not
  // turn that into a value.
  EXPECT_EQ(page->passwordPrompt->GetSelection(), wxNOT_FOUND);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(dialog->globalConfig->logDuration.GetValue(), 90);
  EXPECT_EQ(dialog->globalConfig->securityFlags.GetValue(), 6);
  EXPECT_FALSE(dialog->globalConfig->IsModified());
  // Once the user picks an entry the value is written: entry 1 stores 7 and replaces the 90 kept
  // so far.
  Choose(page->activityLog, 1);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(dialog->globalConfig->logDuration.GetValue(), 7);
}

TEST_F(ConfigurePages, ApplicationSettingsCacheDirectory) {
  const std::string current = dir_.path() + "/current/";
  mkdir(current.c_str(), 0700);
  // The file makes the current folder non-empty, which would be a reason for refusal if it were
  // any other folder.
  testenv::WriteWholeFile(current + "cached", "x");
  manager.config->cacheDirectory.SetValue(current.c_str());
  auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(page, nullptr);

  // The current folder is accepted although it is not empty.
  ASSERT_TRUE(Leave());
  EXPECT_FALSE(dialog->globalConfig->cacheDirectory.IsModified());

  // A new folder typed without a separator is created and stored with one.
  page->cacheDirectory->SetValue(wxString::FromUTF8(dir_.path() + "/fresh"));
  ASSERT_TRUE(Leave());
  // Stored paths end in a separator: "/fresh" typed becomes "/fresh/" in the copy.
  EXPECT_EQ(std::string(dialog->globalConfig->cacheDirectory.GetValue()), dir_.path() + "/fresh/");
  struct stat info {};
  EXPECT_EQ(stat((dir_.path() + "/fresh").c_str(), &info), 0);

  // Another folder with files is refused; a relative path and a wildcard
  // are refused by the path check.
  const std::string full = dir_.path() + "/full";
  mkdir(full.c_str(), 0700);
  testenv::WriteWholeFile(full + "/file", "x");
  // The three texts fail for different reasons: a folder that holds a file, a path that does not
  // start at the root, and a path with an asterisk. The first has its own title and the other two
  // share the path check's.
  for (const std::string& text : {full, std::string("relative/cache"), dir_.path() + "/a*b"}) {
    // The driver is made anew for each text, so the count of one box holds per case and not for
    // the sum.
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    page->cacheDirectory->SetValue(wxString::FromUTF8(text));
    EXPECT_FALSE(Leave()) << text;
    ASSERT_EQ(driver.seen.size(), 1u) << text;
    EXPECT_EQ(driver.seen[0].title, text == full ? "Invalid Cache Directory" : "Path Validation Error");
  }
  // None of the refused texts reached the copy, which still has the last accepted folder.
  EXPECT_EQ(std::string(dialog->globalConfig->cacheDirectory.GetValue()), dir_.path() + "/fresh/");
}

// The service reports a change while the cache path is half typed: nothing
// is asked, no folder is made, the page keeps its text and the change waits
// until the page's data are accepted; OK then sends both.
TEST_F(ConfigurePages, AChangeOfTheServiceLeavesAHalfTypedCachePathAlone) {
  const std::string current = dir_.path() + "/current/";
  mkdir(current.c_str(), 0700);
  const std::string full = dir_.path() + "/full";
  mkdir(full.c_str(), 0700);
  testenv::WriteWholeFile(full + "/file", "x");
  const std::string empty = dir_.path() + "/empty";
  mkdir(empty.c_str(), 0700);
  struct Case {
    const char* what;
    std::string typed;
  };
  const Case kCases[] = {
      {"relative", "cache/ha"},
      {"a folder not yet there", dir_.path() + "/ha"},
      {"a folder with files", full},
  };
  // Each round opens its own dialog, with a text the page would refuse or would have to create a
  // folder for. An event that quietly ran the page's checks would show a box or leave a folder
  // behind.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Set again in each round, because the new dialog takes its copy from the manager's
    // configuration and the OK of the round before has sent changes there.
    manager.config->cacheDirectory.SetValue(current.c_str());
    manager.config->computerName.SetValue("desk");
    auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->cacheDirectory, nullptr);
    page->cacheDirectory->SetValue(wxString::FromUTF8(c.typed));

    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    // The change is handed over as a separate object and the manager's own configuration keeps
    // "desk", so the new name can only come from the event.
    auto changed = std::make_unique<GlobalConfig>(*manager.config, false);
    changed->computerName.SetValue("renamed-elsewhere");
    dialog->OnConfigurationChanged(changed.get());
    Settle();
    // gtest evaluates the streamed part only when the check fails, and then the list is not empty,
    // so front() is not called on an empty vector.
    EXPECT_TRUE(driver.seen.empty()) << driver.seen.front().title;
    struct stat info {};
    EXPECT_NE(stat((dir_.path() + "/ha").c_str(), &info), 0) << "a half-typed folder was made";
    // The first case is the relative path "cache/ha", which would be made below the working
    // directory and not in the test's folder.
    EXPECT_NE(stat("cache", &info), 0) << "a half-typed folder was made";
    // The comparison is by pointer: a page rebuilt with the same text would already count as a
    // disturbance.
    ASSERT_EQ(dialog->currentPanel(), page) << "the page and its text stay";
    EXPECT_EQ(page->cacheDirectory->GetValue().utf8_string(), c.typed);
    EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "desk") << "the change waits";

    // Finished typing: OK takes the page and the change that waited.
    page->cacheDirectory->SetValue(wxString::FromUTF8(empty));
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog->OnOK(ok);
    EXPECT_TRUE(dialog->ended());
    EXPECT_TRUE(driver.seen.empty()) << driver.seen.front().title;
    EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "renamed-elsewhere");
    // Both changes end up in the copy, the page's folder with its separator added and the name
    // from the event that had been put off.
    EXPECT_EQ(std::string(dialog->globalConfig->cacheDirectory.GetValue()), empty + "/");
    // Destroy on a dialog deletes it later, from the event loop, so Settle lets that happen before
    // the next round. The pointer is cleared at once, because it must not be used again.
    dialog->Destroy();
    dialog = nullptr;
    Settle();
  }
}

// A change that waited for the page follows as soon as the user leaves the
// page for another item, and the item chosen stays selected.
TEST_F(ConfigurePages, AChangeThatWaitedFollowsWhenThePageIsLeft) {
  manager.config->computerName.SetValue("desk");
  auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->cacheDirectory, nullptr);
  // A relative path is refused by the page, so the event cannot take the page's data and has to
  // wait.
  page->cacheDirectory->SetValue("relative");
  auto changed = std::make_unique<GlobalConfig>(*manager.config, false);
  changed->computerName.SetValue("renamed-elsewhere");
  dialog->OnConfigurationChanged(changed.get());
  EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "desk");

  // The test's folder exists and is empty, so the page is accepted when the selection moves on.
  // That acceptance is what lets the waiting change in.
  page->cacheDirectory->SetValue(wxString::FromUTF8(dir_.path()));
  ASSERT_TRUE(Select("Network Settings"));
  Settle();
  EXPECT_STREQ(dialog->globalConfig->computerName.GetValue(), "renamed-elsewhere");
  // Taking in the change brings the tree up to date, which must not throw the selection back to
  // the page just left.
  EXPECT_EQ(SelectedLabel(), "Network Settings");
  EXPECT_EQ(PageTitle(), "Network Settings");
}

// Neither box exists here, though the stored overlays value is true. A missing box must not be
// read as unchecked, or leaving the page would switch the overlays off.
TEST_F(ConfigurePages, ApplicationSettingsPortableModeAndPlatform) {
  manager.platform = 0;
  GetConfigureSettings().portableMode = [] { return true; };
  manager.config->enableSyncOverlays.SetValue(true);
  auto* page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->syncOverlays, nullptr);
  EXPECT_EQ(page->libnotify, nullptr);
  ASSERT_TRUE(Leave());
  EXPECT_FALSE(dialog->globalConfig->enableSyncOverlays.IsModified());
  EXPECT_FALSE(dialog->globalConfig->sendGrowlNotifications.IsModified());
}

// A settings page's description wraps at 460 pixels however wide the
// dialog is; its title does not wrap.
TEST_F(ConfigurePages, TheDescriptionWrapsAt460PixelsAndTheTitleNever) {
  auto* page = OpenOn<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(page, nullptr);
  // The dialog is made far wider than 460 pixels, so a line break in the description cannot come
  // from a lack of room. FromDIP converts both sizes to the screen's scale, which keeps the
  // comparison valid on high-resolution displays.
  dialog->SetSize(dialog->FromDIP(wxSize(1400, 550)));
  dialog->Layout();
  Settle();
  const wxString description = page->descriptionText->GetLabel();
  EXPECT_NE(description.Find('\n'), wxNOT_FOUND) << "not wrapped: " << description;
  EXPECT_LE(page->descriptionText->GetSize().x, page->FromDIP(460));
  // Each line is filled up to the width: the next word would not fit.
  const wxString firstLine = description.BeforeFirst('\n');
  const wxString nextWord = description.AfterFirst('\n').BeforeFirst(' ');
  // Measured with the label's own font: the first line plus the first word of the second must be
  // wider than the limit. A text broken too early would pass the width check above but fail here.
  EXPECT_GT(page->descriptionText->GetTextExtent(firstLine + " " + nextWord).x, page->FromDIP(460)) << firstLine;
  EXPECT_EQ(page->titleText->GetLabel(), "Bandwidth Limiting");
}

// "Enable notifications through libnotify" switches the monitor's
// notifier, which sends both the desktop's and the network's notices: off
// after OK, no notice is sent; on again, they are.
TEST_F(ConfigurePages, TheLibnotifyBoxSwitchesTheNotifier) {
  manager.platform = 2;
  // The notifier calls back from its worker thread, so the list is guarded by this mutex on both
  // sides. Both are declared before the notifier and so outlive it.
  std::mutex lock;
  std::vector<std::string> sent;
  MonitorNotifier notifier([&](const MonitorNotifier::Notice& notice) {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back(notice.text);
  });
  GetConfigureSettings().setNotificationsEnabled = [&](bool on) { notifier.SetEnabled(on); };
  auto sentNow = [&] {
    // Returns a copy made under the lock, so the caller can search it while the worker goes on
    // adding.
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  };
  // Off comes first on purpose. The wrongly sent notice would then stand ahead of the expected one
  // in the queue, and waiting for "shown" is enough to rule it out without a fixed delay.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto* page = dialog != nullptr ? Shown<AppOptionsPanel>() : nullptr;
    // The first round opens the dialog. The second goes on with the page still open and switches
    // the same box back on.
    if (page == nullptr) page = OpenOn<AppOptionsPanel>(tkApplicationSettings);
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->libnotify, nullptr) << "platform 2 shows the box in the advanced view";
    page->libnotify->SetValue(on);
    Click(page->libnotify);
    ASSERT_TRUE(Leave());
    // The box alone does not switch the notifier: the value goes from the page into the copy, and
    // sending the copy passes it to setNotificationsEnabled.
    dialog->PersistConfigChanges(0, 0, 0);
    ASSERT_TRUE(manager.lastSent);
    EXPECT_EQ(manager.lastSent->sendGrowlNotifications.GetValue(), on);
    notifier.Notify("Orvane", on ? "shown" : "held back", "Online", 0);
  }
  // The worker sends in order: once "shown" is out, "held back" would be
  // out before it.
  EXPECT_TRUE(WaitUntilSent(sentNow, "shown"));
  // The worker is stopped before the last look at the list, so nothing can be added after the
  // comparison.
  notifier.Stop();
  EXPECT_EQ(sentNow(), std::vector<std::string>{"shown"});
}

// The account page has "Remove Configuration" in the advanced view only.
TEST_F(ConfigurePages, TheAccountPageRemovesTheConfigurationInTheAdvancedViewOnly) {
  for (const bool advanced : {false, true}) {
    SCOPED_TRACE(advanced ? "advanced" : "simple");
    if (dialog != nullptr) {
      dialog->Destroy();
      dialog = nullptr;
      Settle();
    }
    // A new configuration for each round, as the disk added for the simple view would otherwise
    // carry over.
    manager.config = std::make_unique<GlobalConfig>();
    // One disk with one job opens the simple view; none forces the advanced.
    if (!advanced) AddDisk(*manager.config, "One", 1);
    auto* page = OpenOn<AccountPanel>(tkAccount);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(dialog->advanced, advanced);
    // The button is looked up by id below this page, and its absence must go with the simple view.
    // Leaving the page must mark nothing in either view.
    EXPECT_EQ(wxWindow::FindWindowById(AppOptionsPanel::kRemoveConfigurationId, page) != nullptr, advanced);
    EXPECT_NE(page->accounts, nullptr);
    ASSERT_TRUE(Leave());
    EXPECT_FALSE(dialog->globalConfig->IsModified());
  }
}

// "Change..." with one row selected opens that account in the account
// dialog; its OK sends the edited record, Cancel sends nothing.
TEST_F(ConfigurePages, ChangeOpensTheSelectedAccountAndSendsItsEdit) {
  for (const char* nick : {"First", "Second"}) {
    auto* account = new ConfigAmazonAccount();
    account->accessKey.SetValue(std::string("AKIA").append(nick).c_str());
    account->nickname.SetValue(nick);
    // The record is handed over to the list; the test does not delete it.
    manager.config->amazonAccounts.Append(account);
  }
  // The account dialog proves the keys it is given again.
  manager.awsKeys["AKIASecond"] = "";
  auto* page = OpenOn<AccountPanel>(tkAccount);
  ASSERT_NE(page, nullptr);
  AmazonAccountsListCtrl* list = page->accounts->list;
  list->Select(1);
  // The row is selected in code, so pending events are let through before the state of the button
  // is read.
  Settle();
  EXPECT_TRUE(wxWindow::FindWindowById(AmazonAccountsMiniPanel::kChangeId, page)->IsEnabled());
  // Cancel goes first, so it meets an unedited record and must send nothing. The same selected row
  // is then used for OK.
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "OK" : "Cancel");
    manager.ClearCalls();
    std::vector<std::string> titles;
    std::string shownNickname;
    {
      ModalDialogDriver driver([&](wxDialog& box) {
        if (box.GetTitle() == "Change Amazon Account") {
          // The fields are taken by their order in the box, with the nickname first. A new field
          // placed ahead of it would break this test.
          const std::vector<wxTextCtrl*> fields = monitortest::WindowsBelow<wxTextCtrl>(&box);
          shownNickname = std::string(fields.at(0)->GetValue().utf8_str());
          if (!confirm) return static_cast<int>(wxID_CANCEL);
          // After a refusal the box would come up again with the new name in it. Cancelling then
          // ends the test with a failed check, where another OK could go round forever.
          if (shownNickname == "Renamed") return static_cast<int>(wxID_CANCEL);  // refused: not again
          fields.at(0)->SetValue("Renamed");
          wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
          box.GetEventHandler()->ProcessEvent(ok);
          // The OK event has already answered the box, so no button id is given here.
          return static_cast<int>(wxID_NONE);
        }
        return static_cast<int>(wxID_OK);
      });
      wxCommandEvent change(wxEVT_BUTTON, AmazonAccountsMiniPanel::kChangeId);
      page->accounts->OnChange(change);
      for (const auto& seen : driver.seen) titles.push_back(seen.title);
    }
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles[0], "Change Amazon Account");
    // The account dialog asks the account service whether web access is on;
    // this process has no account service, so it shows that failure itself.
    // The page adds no box of its own.
    std::string all;
    for (const std::string& title : titles) all += title + "|";
    EXPECT_TRUE(all == "Change Amazon Account|" || all == "Change Amazon Account|Orvane Error|") << all;
    EXPECT_EQ(shownNickname, "Second") << "the selected row's account";
    // The call list is cleared at the start of each round, so this covers both directions: sent
    // after OK and not sent after Cancel.
    EXPECT_EQ(manager.Called("Reconfigure"), confirm);
    if (!confirm) continue;
    ASSERT_TRUE(manager.lastSent);
    ASSERT_EQ(manager.lastSent->amazonAccounts.GetCount(), 2);
    // The edit must go to the selected record in place: the other account, the order and the
    // access key stay as they were.
    EXPECT_STREQ(manager.lastSent->amazonAccounts.GetAt(0)->nickname.GetValue(), "First");
    EXPECT_STREQ(manager.lastSent->amazonAccounts.GetAt(1)->nickname.GetValue(), "Renamed");
    EXPECT_STREQ(manager.lastSent->amazonAccounts.GetAt(1)->accessKey.GetValue(), "AKIASecond");
  }
}

TEST(RemoveAccountsQuestion, Texts) {
  // The arguments are the number of accounts and the number of disks that go with them. The
  // wording changes with both: no disks leaves out the warning, one disk is written as "an online
  // disk", and 3 is written as a number.
  EXPECT_EQ(BuildRemoveAccountsQuestion(1, 0), "Are you sure you want to remove this account?");
  EXPECT_EQ(BuildRemoveAccountsQuestion(1, 1),
            "Removing this account will also remove an online disk configuration and any backup job configurations "
            "for that disk. Are you sure you want to remove this account?");
  EXPECT_EQ(BuildRemoveAccountsQuestion(2, 3),
            "Removing these accounts will also remove 3 online disk configurations and any backup job "
            "configurations for each disk. Are you sure you want to remove these accounts?");
}

TEST_F(ConfigurePages, AccountRemovalTakesTheDisksOfThatKeyOnly) {
  auto add = [&](const char* key, const char* nick) {
    auto* account = new ConfigAmazonAccount();
    account->accessKey.SetValue(key);
    account->nickname.SetValue(nick);
    manager.config->amazonAccounts.Append(account);
  };
  add("AKIAUSED", "Used");
  add("AKIAFREE", "Free");
  AddDisk(*manager.config, "Uses", 0, "AKIAUSED");
  // The key differs from the account's in case alone. Keys are compared exactly, so this disk does
  // not belong to the account and must outlive it.
  AddDisk(*manager.config, "Other case", 0, "akiaused");
  auto* page = OpenOn<AccountPanel>(tkAccount);
  ASSERT_NE(page, nullptr);
  AmazonAccountsListCtrl* list = page->accounts->list;
  EXPECT_EQ(list->GetItemCount(), 2);
  EXPECT_FALSE(wxWindow::FindWindowById(AmazonAccountsMiniPanel::kChangeId, page)->IsEnabled());

  // Two rows and "Change...": one at a time.
  list->Select(0);
  list->Select(1);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    wxCommandEvent change(wxEVT_BUTTON, AmazonAccountsMiniPanel::kChangeId);
    // The handler is called directly, so the message is tested whatever state the button is in.
    page->accounts->OnChange(change);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].message, "You can only change one account at a time.");
  }
  // Row 0, the account in use, stays selected for the removal below.
  list->Select(1, false);

  // No: nothing changes.
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_NO; });
    wxCommandEvent remove(wxEVT_BUTTON, AmazonAccountsMiniPanel::kRemoveId);
    page->accounts->OnRemove(remove);
    ASSERT_EQ(driver.seen.size(), 1u);
    // One account and one disk: the disk with the lower-case key is not counted, so the question
    // matches what the removal will take.
    EXPECT_EQ(driver.seen[0].message, BuildRemoveAccountsQuestion(1, 1));
  }
  // The disks may leave the copy only after Yes. Taken out before the question, they would be
  // missing here.
  EXPECT_EQ(dialog->globalConfig->buckets.GetCount(), 2);
  manager.ClearCalls();
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_YES; });
    wxCommandEvent remove(wxEVT_BUTTON, AmazonAccountsMiniPanel::kRemoveId);
    page->accounts->OnRemove(remove);
  }
  EXPECT_TRUE(manager.Called("Reconfigure"));
  ASSERT_TRUE(manager.lastSent);
  EXPECT_EQ(manager.lastSent->amazonAccounts.GetCount(), 1);
  ASSERT_EQ(manager.lastSent->buckets.GetCount(), 1);
  EXPECT_STREQ(manager.lastSent->buckets.GetAt(0)->accessKey.GetValue(), "akiaused");
  // The account page is to be selected again once the service reports the change.
  EXPECT_EQ(dialog->pendingKind, tkAccount);
}

TEST_F(ConfigurePages, AccountAddThatCannotBeSentIsCaught) {
  // The manager knows this key with its secret, so the check of the keys passes and the failure
  // under test is the send's.
  manager.awsKeys["AKIANEW"] = "SECRETNEW";
  struct Case {
    int failure;
    bool shown;
    bool ended;
  };
  // Another failure is shown; a lost connection ends the dialog with Cancel.
  for (const Case& test : {Case{xFailed, true, false}, Case{xServiceTransport, false, true}}) {
    SCOPED_TRACE(test.failure);
    if (dialog != nullptr) {
      dialog->Destroy();
      dialog = nullptr;
    }
    // The failure of the round before is taken back while the dialog opens, and the new one is set
    // once the page is there, so it can strike only the send after the add.
    manager.FailWith("Reconfigure", 0);
    auto* page = OpenOn<AccountPanel>(tkAccount);
    ASSERT_NE(page, nullptr);
    manager.FailWith("Reconfigure", test.failure);
    std::vector<std::string> titles;
    {
      ModalDialogDriver driver([&](wxDialog& box) {
        if (box.GetTitle() == "Add Amazon Account") {
          // Nickname, access key and secret, in the order of the fields in the box.
          const std::vector<wxTextCtrl*> fields = monitortest::WindowsBelow<wxTextCtrl>(&box);
          fields.at(0)->SetValue("New");
          fields.at(1)->SetValue("AKIANEW");
          fields.at(2)->SetValue("SECRETNEW");
          // OK as the button does: the dialog checks the keys first.
          wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
          box.GetEventHandler()->ProcessEvent(ok);
          return static_cast<int>(wxID_NONE);
        }
        return static_cast<int>(wxID_OK);
      });
      wxCommandEvent add(wxEVT_BUTTON, AmazonAccountsMiniPanel::kAddId);
      page->accounts->OnAdd(add);
      for (const auto& seen : driver.seen) titles.push_back(seen.title);
    }
    ASSERT_GE(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Add Amazon Account");
    EXPECT_TRUE(manager.Called("CheckAmazonS3Credentials AKIANEW"));
    EXPECT_TRUE(manager.Called("Reconfigure"));
    // The first box is the account dialog itself, so a second one is the error message. A lost
    // connection shows none and ends the dialog instead.
    EXPECT_EQ(titles.size() >= 2, test.shown);
    EXPECT_EQ(dialog->ended(), test.ended);
    if (test.ended) {
      EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    }
  }
}

// The simple view has no SSL box, and the stored true must come through unmarked. The proxy type
// is shown even while the proxy is off, but its panel cannot be used until the box is checked.
TEST_F(ConfigurePages, NetworkSimpleViewAndProxyTypes) {
  AddDisk(*manager.config, "One", 1);
  manager.config->useSSL.SetValue(true);
  manager.config->proxyServer.proxyType.SetValue(kProxySOCKS5);
  auto* page = OpenOn<NetworkSettingsPanel>(tkNetworkSettings);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->useSSL, nullptr);
  EXPECT_EQ(page->proxyType->GetValue(), "SOCKS5");
  EXPECT_FALSE(page->proxyPanel->IsEnabled());
  page->useProxy->SetValue(true);
  Click(page->useProxy);
  EXPECT_TRUE(page->proxyPanel->IsEnabled());
  // Entry 3 of the list stores kProxySOCKS4A, so the list's order and the type's values have to
  // stay in step.
  Choose(page->proxyType, 3);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(dialog->globalConfig->proxyServer.proxyType.GetValue(), kProxySOCKS4A);
  EXPECT_TRUE(dialog->globalConfig->proxyServer.enabled.GetValue());
  EXPECT_STREQ(dialog->globalConfig->proxyServer.proxyServer.GetValue(), "") << "an empty host is saved as it is";
  EXPECT_TRUE(dialog->globalConfig->useSSL.GetValue());
  EXPECT_FALSE(dialog->globalConfig->useSSL.IsModified());
}

TEST_F(ConfigurePages, NetworkLeavesAProxyTypeBeyondTheListAlone) {
  // The cast makes a type that the list has no entry for. Nothing is then selected, and
  // wxNOT_FOUND must not be converted back into a type when the page is left.
  manager.config->proxyServer.proxyType.SetValue(static_cast<ProxyType>(9));
  auto* page = OpenOn<NetworkSettingsPanel>(tkNetworkSettings);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->proxyType->GetSelection(), wxNOT_FOUND);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(static_cast<int>(dialog->globalConfig->proxyServer.proxyType.GetValue()), 9);
  EXPECT_FALSE(dialog->globalConfig->IsModified());
}

TEST_F(ConfigurePages, LorvexTestFailingOrThrowingUnchecksTheBox) {
  auto* page = OpenOn<NetworkSettingsPanel>(tkNetworkSettings);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->useLorvex, nullptr);
  struct Case {
    bool works;
    int failure;
    bool checkedAfter;
    const char* title;
  };
  // The test can end in three ways: it succeeds, it reports a failure or it throws. In the last
  // case works is true, which shows that the exception alone unchecks the box.
  const Case cases[] = {
      {true, 0, true, nullptr},
      {false, 0, false, "Lorvex Connection Test Failed"},
      {true, xServiceTransport, false, "Orvane Error"},
  };
  for (const Case& test : cases) {
    manager.lorvexWorks = test.works;
    manager.FailWith("TestLorvexConnection", test.failure);
    // Checked before Click, as the user's click would have done. The handler tests the connection
    // then and takes the check back if it fails.
    page->useLorvex->SetValue(true);
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Click(page->useLorvex);
    EXPECT_EQ(page->useLorvex->GetValue(), test.checkedAfter) << test.works << " " << test.failure;
    // A title in the table stands for a box being expected; the text of the title is not compared.
    EXPECT_EQ(driver.seen.empty(), test.title == nullptr);
  }
  manager.FailWith("TestLorvexConnection", 0);
  manager.ClearCalls();
  page->useLorvex->SetValue(false);
  Click(page->useLorvex);
  EXPECT_FALSE(manager.Called("TestLorvexConnection")) << "unchecking runs no test";
}

// The controls depend on each other in steps: the enable box frees the rate, and "between" also
// frees the hours. Upload and download are separate, so switching one on leaves the other disabled
// and unmarked.
TEST_F(ConfigurePages, BandwidthDefaultsAndAWindowOverMidnight) {
  auto* page = OpenOn<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->upload.enable->GetValue());
  EXPECT_EQ(page->upload.rate->GetValue(), 200);
  EXPECT_TRUE(page->upload.always->GetValue());
  EXPECT_EQ(page->upload.start->GetSelection(), 0);
  EXPECT_FALSE(page->upload.rate->IsEnabled());
  EXPECT_FALSE(page->upload.timePanel->IsEnabled());

  page->upload.enable->SetValue(true);
  Click(page->upload.enable);
  EXPECT_TRUE(page->upload.rate->IsEnabled());
  // IsThisEnabled looks at the panel's own state and ignores its parents. It shows that the hours
  // are disabled because "always" is chosen, not merely because something around them is.
  EXPECT_FALSE(page->upload.hourPanel->IsThisEnabled());
  EXPECT_FALSE(page->download.rate->IsEnabled());
  page->upload.between->SetValue(true);
  Click(page->upload.between);
  EXPECT_TRUE(page->upload.hourPanel->IsEnabled());
  page->upload.rate->SetValue(100);
  // The entries are hours and the stored times are minutes: 22 * 60 = 1320 and 6 * 60 = 360. An
  // end before the start is kept as it is and means a window that runs past midnight.
  Choose(page->upload.start, 22);
  Choose(page->upload.end, 6);
  ASSERT_TRUE(Leave());
  const ConfigRateLimit& limit = dialog->globalConfig->uploadLimit;
  EXPECT_TRUE(limit.enableLimit.GetValue());
  EXPECT_EQ(limit.rateLimit.GetValue(), 100);
  EXPECT_TRUE(limit.limitTimeRange.GetValue());
  EXPECT_EQ(limit.startTime.GetValue(), 1320);
  EXPECT_EQ(limit.endTime.GetValue(), 360);
  EXPECT_FALSE(dialog->globalConfig->downloadLimit.IsModified());
}

TEST_F(ConfigurePages, BandwidthLeavesValuesTheControlsCannotShow) {
  // The stored values do not fit the controls: a rate of 0, a start that is not on the hour and an
  // end below zero. Writing back what is shown would change them on a mere visit to the page.
  ConfigRateLimit& up = manager.config->uploadLimit;
  up.enableLimit.SetValue(true);
  up.rateLimit.SetValue(0);
  up.limitTimeRange.SetValue(true);
  up.startTime.SetValue(90);
  up.endTime.SetValue(-60);
  auto* page = OpenOn<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(page, nullptr);
  // 90 / 60 gives entry 1 with the half hour dropped. Written back it would be 60, so the page has
  // to notice that the user did not touch the list.
  EXPECT_EQ(page->upload.start->GetSelection(), 1) << "90 shows the 1:00 entry";
  EXPECT_EQ(page->upload.end->GetSelection(), wxNOT_FOUND);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(dialog->globalConfig->uploadLimit.rateLimit.GetValue(), 0);
  EXPECT_EQ(dialog->globalConfig->uploadLimit.startTime.GetValue(), 90);
  EXPECT_EQ(dialog->globalConfig->uploadLimit.endTime.GetValue(), -60);
  EXPECT_FALSE(dialog->globalConfig->IsModified());
  // The user goes over the entry already shown and on to the next. The last choice counts: entry 2
  // stores 2 * 60 = 120.
  Choose(page->upload.start, 1);
  Choose(page->upload.start, 2);
  ASSERT_TRUE(Leave());
  EXPECT_EQ(dialog->globalConfig->uploadLimit.startTime.GetValue(), 120);
}

// The hours are written in the user's own time format, which the session's
// environment names (LC_ALL, LC_TIME, LANG), whatever the program's own
// setlocale. The two locales are built into a private folder: a test machine
// has only C and POSIX installed.
TEST(HourChoices, FollowTheLocalesTimeFormat) {
  struct Case {
    const char* locale;
    const char* source;
    const char* ten;
  };
  const Case cases[] = {{"de_DE.UTF-8", "de_DE", "22:00"}, {"en_US.UTF-8", "en_US", "10:00 PM"}};
  // The skips come before the environment is touched, so they leave nothing to restore.
  if (!testenv::HaveTool("localedef")) GTEST_SKIP() << "localedef is not installed (package locales)";
  testenv::TempDir locales;
  for (const Case& test : cases) {
    const testenv::CommandResult built = testenv::RunCommand("localedef -i " + std::string(test.source) +
                                                             " -f UTF-8 " + testenv::ShellQuote(locales.file(test.locale)) +
                                                             " 2>&1");
    // What counts is whether the locale was written, not how the command ended; its output is kept
    // for the skip message.
    if (access(locales.file(test.locale).c_str(), F_OK) != 0) GTEST_SKIP() << test.locale << " cannot be built: " << built.output;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The values are copied into strings, since the pointer from getenv may not survive a later
  // setenv. An empty optional means that the variable was not set, which is not the same as set to
  // empty.
  for (const char* name : {"LOCPATH", "LC_ALL", "LC_TIME"}) {
    const char* value = getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  setenv("LOCPATH", locales.path().c_str(), 1);
  // LC_ALL overrides LC_TIME, so with it set the two locales below would have no effect.
  unsetenv("LC_ALL");
  for (const Case& test : cases) {
    setenv("LC_TIME", test.locale, 1);
    // Index 22 is ten in the evening, where the 24-hour and 12-hour formats differ. The locale
    // changes between the rounds, so HourChoices must look at the environment on each call and not
    // keep an earlier list.
    EXPECT_EQ(std::string(HourChoices()[22].utf8_str()), test.ten) << test.locale;
    EXPECT_EQ(HourChoices().size(), 24u);
  }
  // The environment belongs to the whole test process. EXPECT does not leave the test, so this is
  // reached after a failed check too.
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

TEST_F(ConfigurePages, FileSharingMessagesWithoutShareableDisks) {
  auto* page = OpenOn<FileSharingSettingsPanel>(tkFileSharing);
  EXPECT_EQ(page, nullptr) << "no disk: no File Sharing item";
  dialog->Destroy();
  dialog = nullptr;

  BucketConfig* compat = AddDisk(*manager.config, "C");
  // A name without the Orvane form makes this disk unfit for sharing. The item now exists because
  // there is a disk, but the page has nothing to offer.
  compat->bucketName.SetValue("compatible-bucket");
  manager.config->publishConfig.publishActive.SetValue(true);
  manager.config->publishConfig.bucketID.SetValue(compat->bucketID.GetValue());
  page = OpenOn<FileSharingSettingsPanel>(tkFileSharing);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->noneAllowed->IsShown());
  EXPECT_FALSE(page->noneConfigured->IsShown());
  EXPECT_FALSE(page->enable->IsShown());
  ASSERT_TRUE(Leave());
  // Here leaving the page does write: sharing was stored as active on a disk that cannot be
  // shared, so it is switched off and the id is reset to 0.
  EXPECT_FALSE(dialog->globalConfig->publishConfig.publishActive.GetValue());
  EXPECT_EQ(dialog->globalConfig->publishConfig.bucketID.GetValue(), 0);
}

TEST_F(ConfigurePages, FileSharingStoresTheChosenEntrysOwnDisk) {
  AddDisk(*manager.config, "Same");
  // Both disks have the same display name, so a page that found the disk by the text of the entry
  // would store the first one's id.
  BucketConfig* second = AddDisk(*manager.config, "Same");
  second->bucketName.SetValue("ov2-0123456789abcdef0123456789abcdef-us/Same");
  manager.config->subAccountFlag.SetValue(true);
  // An id that belongs to neither disk.
  manager.config->publishConfig.bucketID.SetValue(4242);
  auto* page = OpenOn<FileSharingSettingsPanel>(tkFileSharing);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->disk->GetSelection(), 0) << "an unknown disk selects the first";
  // Sharing is off, so the list shows an entry but cannot be used until the box is checked.
  EXPECT_FALSE(page->disk->IsEnabled());
  EXPECT_NE(page->GetLinkURL().find("/redir.ashx?urlindex=5"), std::string::npos);
  page->enable->SetValue(true);
  Click(page->enable);
  EXPECT_TRUE(page->disk->IsEnabled());
  Choose(page->disk, 1);
  ASSERT_TRUE(Leave());
  EXPECT_TRUE(dialog->globalConfig->publishConfig.publishActive.GetValue());
  EXPECT_EQ(dialog->globalConfig->publishConfig.bucketID.GetValue(), second->bucketID.GetValue());
  page->enable->SetValue(false);
  Click(page->enable);
  EXPECT_FALSE(page->disk->IsEnabled());
  ASSERT_TRUE(Leave());
  // The second disk is still selected in the disabled list, yet 0 is stored: while sharing is off
  // no disk id is kept.
  EXPECT_EQ(dialog->globalConfig->publishConfig.bucketID.GetValue(), 0);
}

}  // namespace
