// The online disk pages in this process on a private display against the
// real service over its port, with the account-service and online-check
// stand-ins and the local object store: disconnecting leaves the disk's
// objects in the store and its grey entry connects again after the password
// prompt, a 1.0 disk in the store is upgraded, and "Create an Online Disk"
// runs the add-disk wizard to a new, selected disk. With
// ORVANE_SCREENSHOT_DIR set, each page is photographed there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/treectrl.h>

#include "config/OnlineDiskNames.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "manager/tests/support/OwnAccountStore.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/DiskSettingsPanels.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/UpgradeDiskDialog.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "net/TamberOnlineCheck.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using monitortest::ModalDialogDriver;
using monitortest::PumpUntil;
using monitortest::Settle;

// TearDown puts a null panel in for each of these kinds. A kind that RegisterDiskSettingsPanels
// gains belongs here too, or its registration outlives the test.
const int kServiceDiskKinds[] = {tkOnlineDisk, tkNetworkDrive, tkCreateOnlineDisk, tkDisconnectedOnlineDisk, tkSyncFolders};

// Walks the window tree depth first and ends each text with " | ", so a static text "Disk full"
// gives "Disk full | ". A text control adds its label and then its value, since what the user sees
// in it is the value. The result only serves as failure output.
std::string ServiceTextsOf(wxWindow& window) {
  std::string text;
  for (wxWindow* child : window.GetChildren()) {
    if (child->IsKindOf(wxCLASSINFO(wxStaticText)) || child->IsKindOf(wxCLASSINFO(wxTextCtrl))) {
      text += std::string(child->GetLabel().utf8_str()) + " | ";
      if (auto* t = dynamic_cast<wxTextCtrl*>(child)) text += std::string(t->GetValue().utf8_str()) + " | ";
    }
    text += ServiceTextsOf(*child);
  }
  return text;
}

// The tag, the process id and the last digits of the clock: "cfg" in process 4321 at second
// 1700012345 gives "cfg432112345". The same tag twice within one second gives the same name, so a
// test calls this once per name and keeps the result.
std::string Unique(const char* tag) { return std::string(tag) + std::to_string(getpid()) + std::to_string(time(nullptr) % 100000); }

class ConfigureDiskService : public configuretest::ConfigureServiceFixture {
 protected:
  void SetUp() override {
    ConfigureServiceFixture::SetUp();
    RegisterDiskSettingsPanels();
  }
  // Panels are registered with the dialog class rather than with one dialog, so they would carry
  // over into the next test of this process if they were not cleared here.
  void TearDown() override {
    ConfigureServiceFixture::TearDown();
    for (int kind : kServiceDiskKinds) OVMConfigureDialog::RegisterPanel(kind, nullptr);
  }

  // tweak may alter the configuration, for instance add a second disk, before the service gets it.
  // A fatal failure in the base only returns from the base, hence the check here and the same
  // check after each call in the tests.
  void OpenOverService(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    ConfigureServiceFixture::OpenOverService(tweak);
    if (HasFatalFailure()) return;
    Advanced();
  }

  // SetValue on a wxCheckBox sends no event, so the handler is called by hand after the box is
  // set. The early return keeps a second call from running the handler again.
  void Advanced() {
    if (dialog_->advanced) return;
    dialog_->advancedBox()->SetValue(true);
    wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
    dialog_->OnAdvancedOptions(click);
    Settle();
  }

  // The tree item labelled label, selected as a click does; false when it
  // did not turn up within seconds (the account's list comes later).
  bool Select(const std::string& label, int seconds = 20) {
    // Searched afresh on every poll, because the tree can be filled or rebuilt in between and an
    // item id from an earlier look need not hold any more. After a timeout it is the invalid id of
    // the last search.
    wxTreeItemId found;
    PumpUntil(
        [&] {
          found = Find(dialog_->tree()->GetRootItem(), label);
          return found.IsOk();
        },
        seconds);
    if (!found.IsOk()) return false;
    // SelectItem raises the tree's selection events just as a click does; once they have settled,
    // currentPanel() is the page that Press and the casts in the tests work on.
    dialog_->tree()->SelectItem(found);
    Settle();
    return true;
  }

  std::string SelectedLabel() {
    wxTreeItemId item = dialog_->tree()->GetSelection();
    return item.IsOk() ? std::string(dialog_->tree()->GetItemText(item).utf8_str()) : "";
  }

  // The event goes to the page selected at this moment, so Select has to come first. ProcessEvent
  // runs the handler before it returns, including any modal box the handler opens; a
  // ModalDialogDriver must therefore exist before the call, or nothing answers the box.
  void Press(int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    dialog_->currentPanel()->GetEventHandler()->ProcessEvent(event);
    Settle();
  }

  // What the monitor's event polling does on "configurationChanged".
  void ServiceChanged() {
    dialog_->OnConfigurationChanged(nullptr);
    Settle();
  }

  // Asks the service anew on each call, so a caller can poll it. Bucket pointers found in the
  // result live only as long as the result is held.
  std::unique_ptr<GlobalConfig> Active() { return proxy_->GetActiveConfiguration(); }

  bool Configured(const std::string& bucketName) {
    std::unique_ptr<GlobalConfig> active = Active();
    return active->FindBucketByName(bucketName.c_str()) != nullptr;
  }

  // The objects of the test's disk in the store.
  std::vector<std::string> DiskObjects() {
    const std::string name = site_->bucketName();
    // The part before the slash is the store's bucket, the rest the disk's prefix: "store/disk2"
    // lists "disk2/" in "store". The closing slash keeps the objects of a "disk20" out. The name
    // must contain a slash.
    const size_t slash = name.find('/');
    return managertest::AccountS3cmd(managertest::FirstAccount())
        .Objects(name.substr(0, slash), name.substr(slash + 1) + "/");
  }

 private:
  // Depth first, and the first exact match wins; start itself is not compared. Since the whole
  // label must match, "Music" does not find "Music Online Disk", which is how a test tells the
  // grey entry from the connected one. Each level of the recursion has its own cookie, so a search
  // below a child does not disturb the walk over its siblings.
  wxTreeItemId Find(const wxTreeItemId& start, const std::string& label) {
    wxTreeCtrl* tree = dialog_->tree();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
      if (std::string(tree->GetItemText(child).utf8_str()) == label) return child;
      wxTreeItemId below = Find(child, label);
      if (below.IsOk()) return below;
    }
    return wxTreeItemId();
  }
};

TEST_F(ConfigureDiskService, DisconnectKeepsTheObjectsAndTheGreyEntryConnectsWithThePassword) {
  if (!testenv::HaveTool("s3cmd")) GTEST_SKIP() << "s3cmd lists the store's objects";
  OpenOverService();
  if (HasFatalFailure()) return;
  const std::string bucketName = site_->bucketName();
  const std::string display = static_cast<const char*>(GetDisplayNameFromBucketName(bucketName.c_str(), "", 0));
  const std::vector<std::string> before = DiskObjects();
  // With an empty list the comparison after the disconnect would pass without checking anything.
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(Select(display + " Online Disk"));
  Screenshot("disk");
  ASSERT_TRUE(Select("Network Drive"));
  Screenshot("networkdrive");
  ASSERT_TRUE(Select("Sync Folders"));
  Screenshot("syncfolders");
  ASSERT_TRUE(Select("Create an online disk..."));
  Screenshot("createdisk");
  // Back to the disk's own page after the tour of the others, because Press sends the disconnect
  // to whichever page is current.
  ASSERT_TRUE(Select(display + " Online Disk"));
  {
    // The driver lives only in this block, so its plain OK does not answer the password prompts
    // further down.
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(BucketPanel::kDisconnectId);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Confirmation Needed");
  }
  // The configuration is polled rather than read once, as the change need not have arrived when
  // Press returns.
  EXPECT_TRUE(servicetest::WaitUntil([&] { return !Configured(bucketName); }, 30)) << "the disk leaves the configuration";
  // The running disk may still have written its root listing (0.dir) after
  // the first look: what counts is that nothing of the disk was deleted.
  const std::vector<std::string> after = DiskObjects();
  for (const std::string& object : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), object), after.end()) << object << " stays in the store";
  }

  // The rebuilt tree lists the account's disk as not connected.
  ServiceChanged();
  ASSERT_TRUE(Select(display, 60)) << "the grey entry of the disconnected disk";
  ASSERT_NE(dynamic_cast<DisconnectedBucketPanel*>(dialog_->currentPanel()), nullptr);
  Screenshot("disconnecteddisk");
  std::vector<std::string> prompts;
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      auto* prompt = dynamic_cast<wxTextEntryDialog*>(&box);
      if (prompt == nullptr) return static_cast<int>(wxID_OK);
      prompts.push_back(std::string(box.GetTitle().utf8_str()));
      // The title is pushed first, so the size is 1 at the first prompt, which gets the wrong
      // password, and 2 at the second, which gets the right one. A further prompt would show up as
      // a third title in the check below.
      prompt->SetValue(prompts.size() == 1 ? "not the password" : servicetest::kDiskPassword);
      return static_cast<int>(wxID_OK);
    });
    Press(DisconnectedBucketPanel::kConnectId);
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"Password Required", "Password Required"}))
      << "an empty and then a wrong password are asked again";
  ASSERT_TRUE(servicetest::WaitUntil([&] { return Configured(bucketName); }, 30)) << "connected again";
  std::unique_ptr<GlobalConfig> active = Active();
  // The password kept is the one from the second prompt, not the rejected first one.
  EXPECT_STREQ(active->FindBucketByName(bucketName.c_str())->encryptionKey.GetValue(), servicetest::kDiskPassword);
}

// The service was handed its configuration by this process, whose disk
// numbers it keeps: the new disk must get a number of its own, or the
// wizard's last step takes the other disk out and adds the new one twice.
TEST_F(ConfigureDiskService, CreateAnOnlineDiskRunsTheWizardAndSelectsTheNewDisk) {
  OpenOverService();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Select("Create an online disk..."));
  const std::string name = Unique("cfg");
  // Worked out from the typed name and the account's key, so the test knows which bucket to look
  // for without asking the wizard.
  const std::string newBucket = static_cast<const char*>(GetBucketNameForType(name.c_str(), site_->accessKey().c_str(), 2, false));
  // True from the moment a page step is queued until AdvancePage has returned.
  bool pressPending = false;
  bool named = false;
  std::vector<std::string> titles;
  std::vector<std::string> errors;
  ModalDialogDriver driver([&](wxDialog& box) {
    auto* wizard = dynamic_cast<OVMAddBucketWizard*>(&box);
    if (wizard == nullptr) {
      titles.push_back(std::string(box.GetTitle().utf8_str()));
      if (box.GetTitle() == "Orvane Error") errors.push_back(ServiceTextsOf(box));
      // Boxes other than the wizard are answered with Yes and their titles kept, so an unexpected
      // question or error also breaks the comparison of titles after the run.
      return static_cast<int>(wxID_YES);
    }
    // A failure ends the run instead of pressing on for ever.
    if (!errors.empty()) return static_cast<int>(wxID_CANCEL);
    // wxID_NONE leaves the wizard open and the driver asks again later. Without this check each of
    // those calls would queue another step and pages would be skipped.
    if (pressPending) return static_cast<int>(wxID_NONE);
    if (!named) {
      if (auto* field = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("diskName", wizard))) {
        // The field can exist while its page is hidden; the name is typed only once the page is in
        // view.
        if (field->IsShownOnScreen()) {
          field->Enable();
          field->SetValue(name);
          named = true;
          Screenshot("addwizard");
        }
      }
    }
    pressPending = true;
    // Queued so that the step runs from the event loop after this callback has returned.
    // AdvancePage may itself open a box; the driver answers that one through the branch above
    // while pressPending still holds the wizard back. The captured local stays valid because Press
    // returns only after the wizard has closed.
    wizard->CallAfter([wizard, &pressPending] {
      wizard->AdvancePage(true);
      pressPending = false;
    });
    return static_cast<int>(wxID_NONE);
  });
  Press(AddBucketPanel::kAddId);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(named);
  EXPECT_EQ(titles, std::vector<std::string>{"Creating New Online Disk"});
  ASSERT_TRUE(servicetest::WaitUntil([&] { return Configured(newBucket); }, 60)) << newBucket;
  {
    std::unique_ptr<GlobalConfig> active = Active();
    int entries = 0;
    std::vector<int> ids;
    for (BucketConfig* b = active->buckets.GetFirst(); b != nullptr; b = active->buckets.GetNext(b)) {
      if (b->bucketName.GetValue().Equals(newBucket.c_str())) ++entries;
      ids.push_back(b->bucketID.GetValue());
    }
    EXPECT_EQ(entries, 1) << "the new disk once";
    EXPECT_NE(active->FindBucketByName(site_->bucketName().c_str()), nullptr) << "the disk configured before stays";
    // The fixture's disk and the new one. Being an ASSERT, it also guards the two index accesses
    // that follow.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
  }
  // The service's change event rebuilds the tree with the new disk chosen.
  ServiceChanged();
  EXPECT_EQ(SelectedLabel(), name + " Online Disk");
  EXPECT_NE(dynamic_cast<BucketPanel*>(dialog_->currentPanel()), nullptr);
}

TEST_F(ConfigureDiskService, AnOldFormatDiskIsUpgradedIntoANewDisk) {
  const managertest::OwnAccount account = managertest::FirstAccount();
  // The old disk is created with the first account's key, so the fixture's disk has to belong to
  // that same account.
  ASSERT_EQ(account.accessKey, site_->accessKey());
  const std::string oldName = static_cast<const char*>(
      GetBucketNameForType(Unique("old").c_str(), account.accessKey.c_str(), 1, false));
  try {
    // The bucket is made before the service starts with a configuration that names it. FAIL ends
    // the test here, so the upgrade is not tried on a bucket that does not exist.
    managertest::AccountRequest(account, "")->CreateAndSetBucket(oldName.c_str(), nullptr);
  } catch (OVException& e) {
    FAIL() << "the 1.0 disk's bucket: " << e.GetChainText();
  }
  // Adds the old disk beside the fixture's own, which stays as it is.
  OpenOverService([&](GlobalConfig& global, BucketConfig&) {
    auto* old = new BucketConfig();
    old->bucketName.SetValue(oldName.c_str());
    old->accessKey.SetValue(account.accessKey.c_str());
    old->accountType.SetValue(kBucketAccountOwnS3);
    old->cacheCheckInterval.SetValue(-1);
    global.AddBucket(old);
  });
  if (HasFatalFailure()) return;
  const std::string oldDisplay = static_cast<const char*>(GetDisplayNameFromBucketName(oldName.c_str(), account.accessKey.c_str(), 0));
  ASSERT_TRUE(Select(oldDisplay + " Online Disk"));
  auto* page = dynamic_cast<BucketPanel*>(dialog_->currentPanel());
  ASSERT_NE(page, nullptr);
  Screenshot("olddisk");
  const std::string name = Unique("up");
  const std::string newBucket = static_cast<const char*>(GetBucketNameForType(name.c_str(), account.accessKey.c_str(), 2, false));
  bool pressed = false;
  ModalDialogDriver driver([&](wxDialog& box) {
    auto* upgrade = dynamic_cast<BucketUpgradeDialog*>(&box);
    if (upgrade == nullptr) return static_cast<int>(wxID_OK);
    // The driver asks about the same dialog again until it closes; the flag lets the name be set
    // and OK be queued only once.
    if (pressed) return static_cast<int>(wxID_NONE);
    pressed = true;
    upgrade->SetDiskName(name);
    Screenshot("upgrade");
    // OnOK is queued for the same reason as the wizard's page step: it should run after the
    // driver's callback has returned, not inside it.
    upgrade->CallAfter([upgrade] {
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      upgrade->OnOK(ok);
    });
    return static_cast<int>(wxID_NONE);
  });
  Press(BucketPanel::kUpgradeId);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(dialog_->ended()) << "the configure dialog closes";
  EXPECT_EQ(dialog_->GetReturnCode(), wxID_OK);
  // Both halves must hold in the same poll: the new disk is there and the old one is gone from the
  // configuration.
  EXPECT_TRUE(servicetest::WaitUntil([&] { return Configured(newBucket) && !Configured(oldName); }, 60))
      << "the new disk takes the old one's place";
  // The conversion runs in the service and leaves the old disk's storage.
  EXPECT_TRUE(servicetest::WaitUntil([&] { return !proxy_->IsActive(); }, 120));
  EXPECT_TRUE(managertest::AccountS3cmd(account).HasBucket(oldName)) << "not asked to delete the old disk";
}

}  // namespace
