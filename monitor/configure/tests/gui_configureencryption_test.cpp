// The Encryption page of an online disk: which page each format and
// password gets, the 1.0 key page behind the secret key with its earlier
// keys, and the 2.0 pages' enable, change and disable over the recording
// manager (a password the service took but the configuration did not stays
// marked for OK) and against the real service, where the service's own
// password check follows each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "monitor/configure/DriveSettingsPanels.h"
#include "monitor/configure/EncryptionPanels.h"
#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/tests/support/WindowsBelow.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::ModalDialogDriver;
using monitortest::Settle;

// Takes back what RegisterDriveAndEncryptionPanels registered. Both fixtures of this file call it
// last, after their base has torn down.
void Unregister() {
  OVMConfigureDialog::RegisterPanel(tkLocalDriveMapping, nullptr);
  OVMConfigureDialog::RegisterPanel(tkPreviousVersions, nullptr);
  OVMConfigureDialog::RegisterPanel(tkEncryption, nullptr);
}

// With ORVANE_SCREENSHOT_DIR set, the display photographed there.
void Screenshot(const std::string& name) { monitortest::ScreenshotIfAsked("configure-" + name); }

// Sends the button's event straight to its handlers, whether or not the button is enabled.
void Press(wxWindow* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

class EncryptionPages : public ConfigureFixture {
 protected:
  void SetUp() override {
    ConfigureFixture::SetUp();
    // The base may have skipped or failed, which does not end this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterDriveAndEncryptionPanels();
  }
  void TearDown() override {
    ConfigureFixture::TearDown();
    Unregister();
  }
  // Returns the page as its base class, since the disk's format and key decide which class it is.
  // The tests cast it to the one they expect.
  OVMConfigurePanel* OpenOnEncryption() {
    Open();
    dialog->SelectTreeItem(tkEncryption, 0, 0);
    Settle();
    return dialog->currentPanel();
  }
  // The dialog's copy of the disk, where the pages write. Each test has a single disk, so the
  // first one is it. It is looked up anew on each call.
  BucketConfig* Copy() { return dialog->globalConfig->buckets.GetAt(0); }
  // Looks through the recorded calls for one that begins with the method's name, whatever
  // arguments follow. The tests use it to show that the service was not asked at all.
  bool AskedToChangeThePassword() {
    for (const std::string& call : manager.Calls()) {
      if (call.rfind("ChangeBucketPassword", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(EncryptionPages, PageByFormatAndPassword) {
  // The bucket name and the account type set the disk's format; whether a key is stored then
  // matters only for the 2.0 format.
  struct Case {
    const char* bucketName;
    int accountType;
    const char* key;
    const char* page;
  };
  // Read in pairs without and with a key. The plain name and the 1.0 name give the same page both
  // times, while the two 2.0 names switch from the enable page to the change page once a key is
  // stored.
  const Case cases[] = {
      {"mybucket", 1, "", "compat"},
      {"mybucket", 1, "secret", "compat"},
      {"0123456789abcdef01-Work", 1, "", "1.0"},
      {"0123456789abcdef01-Work", 1, "secret", "1.0"},
      {"ov2-0123456789abcdef0123456789abcdef-eu/Work", 1, "", "enable"},
      {"ov2-0123456789abcdef0123456789abcdef-eu/Work", 1, "secret", "change"},
      {"nxov2-us-Work", 2, "", "enable"},
      {"nxov2-us-Work", 2, "secret", "change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bucketName) + " key '" + c.key + "'");
    // A new configuration per case, so that the tree's first disk is the one of this case.
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "Work", 1);
    disk->bucketName.SetValue(c.bucketName);
    disk->accountType.SetValue(static_cast<BucketAccountType>(c.accountType));
    disk->encryptionKey.SetValue(c.key);
    OVMConfigurePanel* page = OpenOnEncryption();
    // The first class that fits names the page. A null page or another class ends as "other",
    // which matches none of the cases.
    const std::string shown = dynamic_cast<EncryptionCompatPanel*>(page) != nullptr         ? "compat"
                              : dynamic_cast<EncryptionOV10Panel*>(page) != nullptr         ? "1.0"
                              : dynamic_cast<EncryptionOV20DisabledPanel*>(page) != nullptr ? "enable"
                              : dynamic_cast<EncryptionOV20Panel*>(page) != nullptr         ? "change"
                                                                                            : "other";
    EXPECT_EQ(shown, c.page);
    if (std::string(c.page) == "compat" && *c.key == 0) Screenshot("encryption-compat");
    EXPECT_EQ(PageTitle(), "Encryption");
    // The window is deleted from the event loop, so it is given time, and the pointer is cleared
    // before the next case opens its own dialog.
    dialog->Destroy();
    Settle();
    dialog = nullptr;
  }
}

TEST_F(EncryptionPages, OneZeroPageOpensForTheSecretKeyAndKeepsEveryEarlierKey) {
  // The disk belongs to this account through its access key. The account's secret key is what the
  // page compares the typed one with.
  auto* account = ConfigAmazonAccount::Create("Mine", "AKIAOWN", "Secret/Key+1");
  manager.config->amazonAccounts.Append(account);
  BucketConfig* disk = AddDisk(*manager.config, "Work", 1, "AKIAOWN");
  disk->bucketName.SetValue("0123456789abcdef01-Work");
  disk->accountType.SetValue(kBucketAccountOwnS3);
  disk->encryptionKey.SetValue("clé personnelle");
  auto* page = dynamic_cast<EncryptionOV10Panel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  // The settings stay hidden until the secret key has been entered, so the encryption key cannot
  // be read before that.
  EXPECT_FALSE(page->settingsPanel->IsShown());

  struct Attempt {
    const char* entered;
    bool opens;
  };
  // The first attempt differs in upper and lower case and the second lacks the last character, so
  // both fail. The third is right apart from white space around it, which is ignored.
  const Attempt attempts[] = {{"secret/key+1", false}, {"Secret/Key+", false}, {"  Secret/Key+1\t ", true}};
  for (const Attempt& attempt : attempts) {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    page->secretKey->SetValue(attempt.entered);
    Press(wxWindow::FindWindowById(EncryptionOV10Panel::kVerifyId, page));
    EXPECT_EQ(page->verified(), attempt.opens) << attempt.entered;
    EXPECT_EQ(page->settingsPanel->IsShown(), attempt.opens) << attempt.entered;
    if (!attempt.opens) {
      ASSERT_EQ(driver.seen.size(), 1u);
      EXPECT_EQ(driver.seen[0].title, "Failed to verify secret key");
      EXPECT_EQ(driver.seen[0].message, "The key you entered was not correct");
      // After a refusal the typed text stays in the field to be corrected.
      EXPECT_EQ(page->secretKey->GetValue(), attempt.entered);
    }
  }

  Screenshot("encryption-10");
  // A stored key selects the encrypting choice, which in turn enables the key's panel.
  EXPECT_TRUE(page->encrypt->GetValue());
  EXPECT_EQ(page->key->GetValue(), wxString::FromUTF8("clé personnelle"));
  EXPECT_TRUE(page->keyPanel->IsEnabled());

  // 25 lines with blank ones between: every non-empty line is a key.
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; ++i) {
    const std::string key = "schlüssel " + std::to_string(i);
    // Every fifth key ends with a carriage return and is followed by an empty line. The field thus
    // gets 25 keys on 30 lines, and both the carriage returns and the 5 empty lines must
    // disappear.
    lines += key + (i % 5 == 0 ? "\r\n\n" : "\n");
    expected.push_back(key);
  }
  page->previousKeys->SetValue(wxString::FromUTF8(lines));
  ASSERT_TRUE(page->TransferDataFromWindow());
  const TamberStringArray& stored = Copy()->decryptionKeys.GetValue();
  std::vector<std::string> got;
  for (int i = 0; i < stored.GetCount(); ++i) got.emplace_back(static_cast<const char*>(*stored.GetAt(i)));
  // All 25 keys in their order: the number of earlier keys is not cut, and letters outside ASCII
  // come through.
  EXPECT_EQ(got, expected);
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "clé personnelle");

  // "Do not encrypt" stores no key but keeps the typed one in the field.
  page->plain->SetValue(true);
  // Setting a radio button in code raises no event, so the page is told of the choice by hand.
  wxCommandEvent choice(wxEVT_RADIOBUTTON, EncryptionOV10Panel::kPlainId);
  page->GetEventHandler()->ProcessEvent(choice);
  EXPECT_FALSE(page->keyPanel->IsEnabled());
  ASSERT_TRUE(page->TransferDataFromWindow());
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "");
  EXPECT_EQ(page->key->GetValue(), wxString::FromUTF8("clé personnelle"));
  // For this format the key is only a setting of the configuration, so neither storing nor
  // dropping it goes through the service's password change.
  EXPECT_FALSE(AskedToChangeThePassword());
}

TEST_F(EncryptionPages, ChangeButtonFollowsTheThreeFields) {
  AddDisk(*manager.config, "Work", 1)->encryptionKey.SetValue("secret");
  auto* page = dynamic_cast<EncryptionOV20Panel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* old;
    const char* fresh;
    const char* confirm;
    bool enabled;
  };
  // The button needs an old password and two equal, non-empty new ones. "new" and "New" count as
  // different, and an equal pair without the old password is not enough either.
  const Case cases[] = {
      {"", "", "", false},         {"secret", "", "", false},        {"secret", "new", "", false},
      {"secret", "new", "New", false}, {"", "new", "new", false}, {"secret", "new", "new", true},
  };
  for (const Case& c : cases) {
    // SetValue on a text control does raise a text event, so the button follows without any help
    // from the test.
    page->oldPassword->SetValue(c.old);
    page->newPassword->SetValue(c.fresh);
    page->confirmPassword->SetValue(c.confirm);
    EXPECT_EQ(page->changeButton->IsEnabled(), c.enabled) << c.old << "/" << c.fresh << "/" << c.confirm;
  }
}

TEST_F(EncryptionPages, ChangeRefusesAWrongOldPasswordAndStoresTheNewOne) {
  AddDisk(*manager.config, "Work", 1)->encryptionKey.SetValue("secret");
  auto* page = dynamic_cast<EncryptionOV20Panel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  // Not empty, so the button would be enabled; whether the old password is right shows only when
  // it is pressed.
  page->oldPassword->SetValue("wrong");
  page->newPassword->SetValue("neu");
  page->confirmPassword->SetValue("neu");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->changeButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Password Not Changed");
    EXPECT_EQ(driver.seen[0].message, "Old password is incorrect.");
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "secret");
  // A refused change ends before the configuration is sent, and the fields keep what was typed.
  EXPECT_FALSE(manager.Called("Reconfigure"));
  EXPECT_EQ(page->oldPassword->GetValue(), "wrong");

  page->oldPassword->SetValue("secret");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->changeButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Password Changed");
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "neu");
  // The change is sent by the button itself and does not wait for the dialog's OK.
  ASSERT_TRUE(manager.lastSent);
  EXPECT_STREQ(manager.lastSent->buckets.GetAt(0)->encryptionKey.GetValue(), "neu");
  EXPECT_EQ(dialog->pendingKind, tkEncryption);
}

// The service took the new password but the configuration did not: the
// user learns it, no "Password Changed" shows, and OK sends the key.
TEST_F(EncryptionPages, ANewPasswordTheConfigurationMissedIsSentByOk) {
  AddDisk(*manager.config, "Work", 1)->encryptionKey.SetValue("secret");
  auto* page = dynamic_cast<EncryptionOV20Panel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  page->oldPassword->SetValue("secret");
  page->newPassword->SetValue("neu");
  page->confirmPassword->SetValue("neu");
  // The change has two steps, the service's password first and the configuration second. Only the
  // second is made to fail, which leaves the disk with a password the stored configuration does
  // not have.
  manager.FailWith("Reconfigure", xFailed);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->changeButton);
    ASSERT_FALSE(driver.seen.empty());
    // The number of boxes is left open; what counts is that none of them reports success.
    for (const ModalDialogDriver::Seen& seen : driver.seen) EXPECT_NE(seen.title, "Password Changed");
  }
  EXPECT_FALSE(manager.lastSent);
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "neu");
  // The modified mark is what lets OK send the key later. If the copy went back to the old key,
  // the configuration would keep a password the service no longer accepts.
  EXPECT_TRUE(Copy()->encryptionKey.IsModified());
  EXPECT_FALSE(dialog->ended());

  // Code 0 takes the failure away again.
  manager.FailWith("Reconfigure", 0);
  wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
  dialog->OnOK(ok);
  dialog->PersistConfigChanges(0, 0, 0);
  ASSERT_TRUE(manager.lastSent);
  EXPECT_STREQ(manager.lastSent->buckets.GetAt(0)->encryptionKey.GetValue(), "neu");
}

TEST_F(EncryptionPages, EnableRefusesMismatchAndEmptyBeforeAskingTheService) {
  AddDisk(*manager.config, "Work", 1);
  // The disk has no password yet, on the manager's side as well as in the configuration.
  manager.diskPassword = "";
  auto* page = dynamic_cast<EncryptionOV20DisabledPanel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  struct Case {
    const char* password;
    const char* confirm;
    const char* caption;
  };
  // Two empty entries are equal but still refused, with a message of their own.
  const Case cases[] = {{"one", "two", "Password mismatch"}, {"", "", "No password supplied"}};
  for (const Case& c : cases) {
    page->password->SetPassword(c.password, c.confirm);
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->enableButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, c.caption);
  }
  // Both refusals happen in the page, before any call to the service.
  EXPECT_FALSE(AskedToChangeThePassword());

  page->password->SetPassword("geheim", "geheim");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->enableButton);
    // Enabling succeeds without a message, whereas a change of password confirms itself with a
    // box.
    EXPECT_TRUE(driver.seen.empty());
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "geheim");
  ASSERT_TRUE(manager.lastSent);
  EXPECT_EQ(dialog->pendingKind, tkEncryption);
  // The refresh the service's change brings shows the change page.
  manager.config = std::make_unique<GlobalConfig>(*manager.lastSent, false);
  dialog->OnConfigurationChanged(nullptr);
  Settle();
  EXPECT_NE(dynamic_cast<EncryptionOV20Panel*>(dialog->currentPanel()), nullptr);
}

TEST_F(EncryptionPages, DisableAsksNothingAndAFailureChangesNothing) {
  // The stored key is not the password the manager accepts for the disk. Disabling uses the stored
  // key as the old password and asks the user for none, so it fails here and works once the copy
  // holds "secret".
  AddDisk(*manager.config, "Work", 1)->encryptionKey.SetValue("stale");
  auto* page = dynamic_cast<EncryptionOV20Panel*>(OpenOnEncryption());
  ASSERT_NE(page, nullptr);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->disableButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Failed to Disable Encryption");
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "stale");
  // Now the call itself fails, instead of answering that the password is wrong. Both ways end in
  // one box, with the key kept.
  manager.FailWith("ChangeBucketPassword", xFailed);
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->disableButton);
    ASSERT_EQ(driver.seen.size(), 1u);
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "stale");
  // Neither failure may send a configuration without a key, as the disk still has its password.
  EXPECT_FALSE(manager.Called("Reconfigure"));

  manager.FailWith("ChangeBucketPassword", 0);
  Copy()->encryptionKey.SetValue("secret");
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(page->disableButton);
    EXPECT_TRUE(driver.seen.empty());
  }
  EXPECT_STREQ(Copy()->encryptionKey.GetValue(), "");
  ASSERT_TRUE(manager.lastSent);
  // As after enabling, the sent configuration is taken over by the manager, and the refresh brings
  // the page that fits a disk without a key.
  manager.config = std::make_unique<GlobalConfig>(*manager.lastSent, false);
  dialog->OnConfigurationChanged(nullptr);
  Settle();
  EXPECT_NE(dynamic_cast<EncryptionOV20DisabledPanel*>(dialog->currentPanel()), nullptr);
}

// ---- Against the real service ------------------------------------------------------------

// Every text of a dialog, for a failure message.
std::string EncryptionTextsOf(wxDialog& box) {
  std::string all = box.GetTitle().utf8_string();
  for (wxStaticText* text : monitortest::WindowsBelow<wxStaticText>(&box)) all += " | " + text->GetLabel().utf8_string();
  for (wxTextCtrl* text : monitortest::WindowsBelow<wxTextCtrl>(&box)) all += " | " + text->GetValue().utf8_string();
  return all;
}

class EncryptionService : public configuretest::ConfigureServiceFixture {
 protected:
  // Texts of boxes that should not have appeared, gathered while they are open so that the failure
  // message can quote them.
  std::string shown_;
  void SetUp() override {
    ConfigureServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterDriveAndEncryptionPanels();
  }
  void TearDown() override {
    ConfigureServiceFixture::TearDown();
    Unregister();
  }
  // What the service's password check answers for each password, as
  // "password=True" lines, asked by the Python client with the disk's
  // record as the service holds it.
  std::string Checks(const std::vector<std::string>& passwords) {
    // The passwords go between single quotes as they are, so they must hold neither a quote nor a
    // backslash. Python accepts the comma after the last one.
    std::string list;
    for (const std::string& p : passwords) list += "'" + p + "',";
    // The script takes the first disk out of the active configuration, wraps its element once more
    // in the form the call expects, and prints one line per password, in the order given.
    const testenv::CommandResult result = PythonClient(
        "root = ET.fromstring(mgr('GetActiveConfiguration')['return'])\n"
        "disk = '<BucketConfig>' + ET.tostring(next(root.iter('BucketConfig')), encoding='unicode') + "
        "'</BucketConfig>'\n"
        "for p in [" + list + "]:\n"
        "    print(p + '=' + str(mgr('CheckBucketPassword', configuration=disk, password=p)['return']))\n");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The client's greeting ended the dialog's manager handle.
    proxy_->Retain();
    return result.output;
  }
  // The refresh the service's change event brings.
  void FollowTheService() {
    proxy_->Retain();
    std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    dialog_->OnConfigurationChanged(active.get());
    Settle();
  }
  // Read from the service and not from the dialog's copy. The text is copied into the result
  // before the configuration it points into is freed.
  std::string StoredKey() {
    std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    return static_cast<const char*>(active->buckets.GetAt(0)->encryptionKey.GetValue());
  }
};

TEST_F(EncryptionService, ChangeDisableAndEnableOnATwoZeroDisk) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* change = Show<EncryptionOV20Panel>(tkEncryption);
  ASSERT_NE(change, nullptr) << "the test's disk has a password";
  Screenshot("encryption-change");

  change->oldPassword->SetValue(servicetest::kDiskPassword);
  // The new password has a letter outside ASCII, so its encoding is tested on the whole way
  // through the dialog, the service and the Python client.
  change->newPassword->SetValue(wxString::FromUTF8("second pässword"));
  change->confirmPassword->SetValue(wxString::FromUTF8("second pässword"));
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    Press(change->changeButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Password Changed");
  }
  EXPECT_EQ(StoredKey(), "second pässword");
  // Both directions are checked: the old password must be refused as well as the new one accepted.
  EXPECT_EQ(Checks({servicetest::kDiskPassword, "second pässword"}),
            std::string(servicetest::kDiskPassword) + "=False\nsecond pässword=True\n");
  FollowTheService();
  // The refresh may have replaced the page, so it is taken from the dialog again and the earlier
  // pointer is not used any more.
  auto* again = dynamic_cast<EncryptionOV20Panel*>(dialog_->currentPanel());
  ASSERT_NE(again, nullptr);

  {
    ModalDialogDriver driver([this](wxDialog& box) {
      shown_ += EncryptionTextsOf(box) + "\n";
      return wxID_OK;
    });
    Press(again->disableButton);
    // Disabling works without a box here because the stored key was brought up to date by the
    // change before.
    EXPECT_TRUE(driver.seen.empty()) << shown_;
  }
  EXPECT_EQ(StoredKey(), "");
  FollowTheService();
  auto* enable = dynamic_cast<EncryptionOV20DisabledPanel*>(dialog_->currentPanel());
  ASSERT_NE(enable, nullptr);
  Screenshot("encryption-enable");
  // Without a password any password opens the disk.
  EXPECT_EQ(Checks({"second pässword", "anything"}), "second pässword=True\nanything=True\n");

  enable->password->SetPassword("third", "third");
  {
    ModalDialogDriver driver([this](wxDialog& box) {
      shown_ += EncryptionTextsOf(box) + "\n";
      return wxID_OK;
    });
    Press(enable->enableButton);
    EXPECT_TRUE(driver.seen.empty()) << shown_;
  }
  EXPECT_EQ(StoredKey(), "third");
  // The password that opened the disk before it was disabled is refused again, so enabling has set
  // a real password and not just a key in the configuration.
  EXPECT_EQ(Checks({"second pässword", "third"}), "second pässword=False\nthird=True\n");
  FollowTheService();
  EXPECT_NE(dynamic_cast<EncryptionOV20Panel*>(dialog_->currentPanel()), nullptr);
}

}  // namespace
