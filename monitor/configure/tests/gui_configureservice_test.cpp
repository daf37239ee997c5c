// The configure dialog in this process on a private display against the
// real service over its port (with the account-service and online-check
// stand-ins and the local object store): what OK sends is what the service
// then holds, unsent edits survive a change made by another client, the
// account buttons, file sharing's key, "Verify" through a proxy and the
// offline dialog. With ORVANE_SCREENSHOT_DIR set, every page is
// photographed there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/SettingsPages.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/tests/support/WindowsBelow.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using monitortest::ModalDialogDriver;
using monitortest::PumpUntil;
using monitortest::Settle;

// The class adds nothing to its fixture; it gives the suite its name. The tests follow one path:
// OpenOverService puts up the dialog, Show selects a page and hands back its panel, the test sets
// controls, and PressOk or a button handler sends the result. What arrived is then mostly asked of
// the service through proxy_, so that a value held only in the dialog cannot pass.
class ConfigureServiceTest : public configuretest::ConfigureServiceFixture {};

TEST_F(ConfigureServiceTest, OkHandsTheApplicationAndBandwidthSettingsToTheService) {
  OpenOverService();
  // A fatal assertion inside a helper returns from the helper alone, not from the test. Without
  // this check the test would go on with a dialog that may not have opened.
  if (HasFatalFailure()) return;
  Screenshot("welcome");
  auto* app = Show<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(app, nullptr);
  Screenshot("application");
  app->computerName->SetValue("configured-desk");
  ASSERT_NE(app->activityLog, nullptr);
  // The argument is the position in the list, not a number of days: entry 1 is expected to arrive
  // as a logDuration of 7.
  Choose(app->activityLog, 1);
  auto* limits = Show<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(limits, nullptr);
  limits->upload.enable->SetValue(true);
  // In wxWidgets, SetValue on a checkbox or radio button changes the control without sending its
  // event. The event is therefore sent separately, so that the panel reacts as it would to a
  // user's click.
  Click(limits->upload.enable, wxEVT_CHECKBOX);
  limits->upload.rate->SetValue(100);
  limits->upload.between->SetValue(true);
  Click(limits->upload.between, wxEVT_RADIOBUTTON);
  // The start is later than the end on purpose: the range runs over midnight and must be kept as
  // entered. The list positions are hours and the service holds minutes, so 22 becomes 22 * 60 =
  // 1320 and 6 becomes 6 * 60 = 360.
  Choose(limits->upload.start, 22);
  Choose(limits->upload.end, 6);
  Screenshot("bandwidth");
  // The remaining pages are only visited for their pictures, so the common panel type is enough
  // and the returned pointer is not used. Visiting them before OK also means that the edits above
  // must outlive several page changes.
  Show<OVMConfigurePanel>(tkAccount);
  Screenshot("account");
  Show<OVMConfigurePanel>(tkNetworkSettings);
  Screenshot("network");
  Show<OVMConfigurePanel>(tkFileSharing);
  Screenshot("filesharing");
  PressOk();

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(active, nullptr);
  EXPECT_STREQ(active->computerName.GetValue(), "configured-desk");
  EXPECT_EQ(active->logDuration.GetValue(), 7);
  EXPECT_TRUE(active->uploadLimit.enableLimit.GetValue());
  EXPECT_EQ(active->uploadLimit.rateLimit.GetValue(), 100);
  EXPECT_TRUE(active->uploadLimit.limitTimeRange.GetValue());
  EXPECT_EQ(active->uploadLimit.startTime.GetValue(), 1320);
  EXPECT_EQ(active->uploadLimit.endTime.GetValue(), 360);
  // The download half was never touched. This catches a page that writes the upload controls into
  // both limits.
  EXPECT_FALSE(active->downloadLimit.enableLimit.GetValue());
}

// The two clients change different fields, and both changes must be there at the end. If the
// dialog sent back its old copy, the new name would be lost; if it simply reloaded, the limit of
// 300 would be.
TEST_F(ConfigureServiceTest, UnsentEditsSurviveAChangeByAnotherClient) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* limits = Show<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(limits, nullptr);
  limits->download.enable->SetValue(true);
  Click(limits->download.enable, wxEVT_CHECKBOX);
  limits->download.rate->SetValue(300);

  // Another client renames the computer; the main window hands the new
  // configuration to the open dialog.
  std::unique_ptr<GlobalConfig> other = proxy_->GetActiveConfiguration();
  other->computerName.SetValue("renamed-elsewhere");
  // The configuration is moved into the call, so "other" must not be used afterwards. The state
  // handed to the dialog is fetched anew below.
  proxy_->Reconfigure(std::move(other));
  proxy_->SaveConfig(2);
  std::unique_ptr<GlobalConfig> changed = proxy_->GetActiveConfiguration();
  // Makes sure that the service has the new name before the dialog is involved; a failure after
  // this point then concerns how the dialog merges the change.
  ASSERT_STREQ(changed->computerName.GetValue(), "renamed-elsewhere");
  // The dialog gets a plain pointer; the test keeps ownership, and the object lives until the test
  // ends.
  dialog_->OnConfigurationChanged(changed.get());
  PressOk();

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  EXPECT_STREQ(active->computerName.GetValue(), "renamed-elsewhere");
  EXPECT_TRUE(active->downloadLimit.enableLimit.GetValue());
  EXPECT_EQ(active->downloadLimit.rateLimit.GetValue(), 300);
}

// The same with Python's xmlrpc.client as the other client. Its
// "ManagerRetain" takes the manager from this process's proxy, which
// retains it again (as the monitor's "Reconnect" does) before the change
// reaches the dialog.
TEST_F(ConfigureServiceTest, UnsentBandwidthEditsSurviveARenameByThePythonClient) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* limits = Show<BandwidthLimitingPanel>(tkBandwidthLimiting);
  ASSERT_NE(limits, nullptr);
  limits->upload.enable->SetValue(true);
  Click(limits->upload.enable, wxEVT_CHECKBOX);
  limits->upload.rate->SetValue(250);

  // The script edits the configuration as XML: it looks for the element that has an uploadLimit
  // child, sets computerName there (adding it if absent) and sends the whole document back. Fields
  // it does not know about are thus returned as they were received.
  const testenv::CommandResult renamed = PythonClient(
      "root = ET.fromstring(mgr('GetActiveConfiguration')['return'])\n"
      "top = next(n for n in root.iter() if n.find('uploadLimit') is not None)\n"
      "name = top.find('computerName')\n"
      "if name is None: name = ET.SubElement(top, 'computerName')\n"
      "name.text = 'renamed-by-python'\n"
      "mgr('Reconfigure', configuration=ET.tostring(root, encoding='unicode'))\n"
      "mgr('SaveConfig', allowUserInteraction=0)\n");
  ASSERT_EQ(renamed.exitCode, 0) << renamed.output;
  proxy_->Retain();
  std::unique_ptr<GlobalConfig> changed = proxy_->GetActiveConfiguration();
  ASSERT_STREQ(changed->computerName.GetValue(), "renamed-by-python");
  dialog_->OnConfigurationChanged(changed.get());
  PressOk();

  // The result is also read by the Python client, so the check covers what the service sends out
  // as XML and not only what this process's proxy makes of it.
  const testenv::CommandResult held = PythonClient(
      "root = ET.fromstring(mgr('GetActiveConfiguration')['return'])\n"
      "top = next(n for n in root.iter() if n.find('uploadLimit') is not None)\n"
      "print(top.findtext('computerName'), top.findtext('uploadLimit/enableLimit'),"
      " top.findtext('uploadLimit/rateLimit'))\n");
  ASSERT_EQ(held.exitCode, 0) << held.output;
  // print ends its line with a newline, and only the text before it is compared; anything that
  // follows in the output is ignored.
  const std::string line = held.output.substr(0, held.output.find('\n'));
  // XML booleans may be written as 1 or true, so both spellings are accepted.
  EXPECT_TRUE(line == "renamed-by-python 1 250" || line == "renamed-by-python true 250") << held.output;
}

TEST_F(ConfigureServiceTest, FileSharingSwitchesThePublicSharingKey) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* sharing = Show<FileSharingSettingsPanel>(tkFileSharing);
  ASSERT_NE(sharing, nullptr);
  ASSERT_NE(sharing->disk, nullptr) << "the test's 2.0 disk may share";
  sharing->enable->SetValue(true);
  Click(sharing->enable, wxEVT_CHECKBOX);
  PressOk();
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  EXPECT_TRUE(active->publishConfig.publishActive.GetValue());
  // Sharing must name the fixture's disk as well as being switched on.
  EXPECT_EQ(active->publishConfig.bucketID.GetValue(), bucketID_);
  std::string value;
  // The key is polled, since it need not have changed yet when OK returns. "value" is captured by
  // reference, so the failure text shows what was read last.
  ASSERT_TRUE(PumpUntil(
      [&] {
        // The key is opened again on each pass, so it may also come into being while the test
        // waits.
        TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_READ);
        CStr read;
        if (key.IsOpen() && key.GetString("PublicSharingEnabled", read)) value = static_cast<const char*>(read);
        return value == "1";
      },
      20))
      << "PublicSharingEnabled is \"" << value << "\"";
}

// "Enable sync icon overlays" unchecked reaches the file manager's emblems:
// after OK the key store's switch that the file-manager extension reads
// is "0".
TEST_F(ConfigureServiceTest, TheSyncOverlaysBoxSwitchesTheFileManagersEmblems) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* app = Show<AppOptionsPanel>(tkApplicationSettings);
  ASSERT_NE(app, nullptr);
  ASSERT_NE(app->syncOverlays, nullptr) << "a disk without a job opens the advanced view";
  // The box has to start ticked; otherwise unticking it would change nothing and the checks below
  // would prove little.
  EXPECT_TRUE(app->syncOverlays->GetValue());
  app->syncOverlays->SetValue(false);
  Click(app->syncOverlays, wxEVT_CHECKBOX);
  PressOk();
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  EXPECT_FALSE(active->enableSyncOverlays.GetValue());
  std::string value;
  ASSERT_TRUE(PumpUntil(
      [&] {
        TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_READ);
        CStr read;
        if (key.IsOpen() && key.GetString("EnableIconOverlays", read)) value = static_cast<const char*>(read);
        // Only a value that was really read as "0" ends the wait. A missing key or value leaves
        // the string as it was, so absence does not count as switched off.
        return value == "0";
      },
      20))
      << "EnableIconOverlays is \"" << value << "\"";
}

TEST_F(ConfigureServiceTest, AmazonAccountRemovedWithItsDiskThenAddedWithTheStoresKeys) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* page = Show<AccountPanel>(tkAccount);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->accounts->list->GetItemCount(), 1) << "the store's account, used by the test's disk";

  // "Remove": the long question, then the disk leaves the service and, at
  // the change event, the tree.
  page->accounts->list->Select(0);
  std::vector<std::string> questions;
  {
    // The handler is called directly and asks its question in a modal dialog, so the driver must
    // exist before the call to give the answer. The block ends the driver's life before the next
    // one is made, which is why the messages are copied out.
    ModalDialogDriver driver([&](wxDialog&) { return static_cast<int>(wxID_YES); });
    wxCommandEvent remove(wxEVT_BUTTON, AmazonAccountsMiniPanel::kRemoveId);
    page->accounts->OnRemove(remove);
    for (const auto& seen : driver.seen) questions.push_back(seen.message);
  }
  ASSERT_FALSE(questions.empty());
  // The arguments match the setup: one account selected, and one disk that uses it.
  EXPECT_EQ(questions[0], BuildRemoveAccountsQuestion(1, 1));
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  EXPECT_EQ(active->buckets.GetCount(), 0);
  EXPECT_EQ(active->amazonAccounts.GetCount(), 0);
  // The change event is delivered by hand. The tree is checked only after this call, as the
  // removal itself went to the service.
  dialog_->OnConfigurationChanged(active.get());
  for (int kind : {tkOnlineDisk, tkEncryption, tkFileSharing}) {
    EXPECT_FALSE(dialog_->FindItemOfKind(dialog_->tree()->GetRootItem(), kind).IsOk()) << kind;
  }
  // The panel is fetched again rather than reusing the old pointer, since the selection may have
  // moved during the update. The cast gives null if another kind of page is current.
  page = dynamic_cast<AccountPanel*>(dialog_->currentPanel());
  ASSERT_NE(page, nullptr) << "the account page is selected again";

  // "Add..." with the store's keys: checked by the service, saved, and the
  // secret is not in clear in the settings file.
  const std::string accessKey = site_->accessKey();
  const std::string secretKey = site_->secretKey();
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      if (box.GetTitle() != "Add Amazon Account") return static_cast<int>(wxID_OK);
      // The fields are found by their order in the form: nickname, access key, secret key. A new
      // or moved text field changes these positions; at() throws if there are too few.
      const std::vector<wxTextCtrl*> fields = monitortest::WindowsBelow<wxTextCtrl>(&box);
      fields.at(0)->SetValue("Store");
      fields.at(1)->SetValue(wxString::FromUTF8(accessKey));
      fields.at(2)->SetValue(wxString::FromUTF8(secretKey));
      // OK is processed by the form itself, so its own handling of the entered keys runs. The
      // callback then returns wxID_NONE instead of naming a button.
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      box.GetEventHandler()->ProcessEvent(ok);
      return static_cast<int>(wxID_NONE);
    });
    wxCommandEvent add(wxEVT_BUTTON, AmazonAccountsMiniPanel::kAddId);
    page->accounts->OnAdd(add);
  }
  active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(active->amazonAccounts.GetCount(), 1);
  EXPECT_STREQ(active->amazonAccounts.GetAt(0)->nickname.GetValue(), "Store");
  const std::string settings = testenv::ReadWholeFile(SettingsFile());
  ASSERT_FALSE(settings.empty());
  // Finding the access key shows that this file really holds the new account. Without that, the
  // missing secret in the next check would prove nothing.
  EXPECT_NE(settings.find(accessKey), std::string::npos);
  EXPECT_EQ(settings.find(secretKey), std::string::npos) << "the secret key is stored encrypted";
}

// The service dies while "Add Amazon Account" is still on screen, after its
// keys were checked: sending the new account meets the lost connection, and
// the configure dialog ends with Cancel instead of showing an error box.
// (The store's account is removed first, with its disk, so that its keys
// may be added again.)
TEST_F(ConfigureServiceTest, ServiceKilledDuringAddClosesTheDialog) {
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* page = Show<AccountPanel>(tkAccount);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->accounts->list->GetItemCount(), 1);
  page->accounts->list->Select(0);
  {
    ModalDialogDriver driver([&](wxDialog&) { return static_cast<int>(wxID_YES); });
    wxCommandEvent remove(wxEVT_BUTTON, AmazonAccountsMiniPanel::kRemoveId);
    page->accounts->OnRemove(remove);
  }
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_EQ(active->amazonAccounts.GetCount(), 0);
  dialog_->OnConfigurationChanged(active.get());
  page = dynamic_cast<AccountPanel*>(dialog_->currentPanel());
  ASSERT_NE(page, nullptr);
  // The dialog must still be open here, so that the closing seen at the end can only come from
  // what follows.
  ASSERT_FALSE(dialog_->closing);

  const std::string accessKey = site_->accessKey();
  const std::string secretKey = site_->secretKey();
  std::vector<std::string> titles;
  bool filled = false;
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      // Anything after the first sight of the form (an error box, the form
      // again) is cancelled, so that a failure cannot hang the test.
      if (box.GetTitle() != "Add Amazon Account" || filled) return static_cast<int>(wxID_CANCEL);
      filled = true;
      const std::vector<wxTextCtrl*> fields = monitortest::WindowsBelow<wxTextCtrl>(&box);
      fields.at(0)->SetValue("Store");
      fields.at(1)->SetValue(wxString::FromUTF8(accessKey));
      fields.at(2)->SetValue(wxString::FromUTF8(secretKey));
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      box.GetEventHandler()->ProcessEvent(ok);
      // The order matters: the form's OK has been processed while the service was alive, and the
      // process is waited for before the callback returns. OnAdd therefore goes on against a
      // service that is already gone. SIGKILL cannot be caught, so there is no orderly shutdown.
      daemon_->Signal(SIGKILL);
      daemon_->Wait(60);
      return static_cast<int>(wxID_NONE);
    });
    wxCommandEvent add(wxEVT_BUTTON, AmazonAccountsMiniPanel::kAddId);
    page->accounts->OnAdd(add);
    for (const auto& seen : driver.seen) titles.push_back(seen.title);
  }
  EXPECT_FALSE(daemon_->Running());
  EXPECT_TRUE(dialog_->closing);
  EXPECT_EQ(dialog_->GetReturnCode(), wxID_CANCEL);
  // Comparing the whole list also shows that the form came up exactly once.
  EXPECT_EQ(titles, std::vector<std::string>{"Add Amazon Account"}) << "no error box over a lost service";
}

TEST_F(ConfigureServiceTest, VerifyRunsTheOnlineCheckThroughTheTypedProxy) {
  // This proxy accepts a single credential and answers anything else with 407, so the outcome of
  // "Verify" depends on the password typed into the page.
  localhttp::Server httpProxy([](int fd, const localhttp::Request& request, localhttp::Server&) {
    if (request.Header("Proxy-Authorization") != "Basic Ym9iOnByMHh5") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(407, "Proxy Authentication Required", "",
                                                            "Proxy-Authenticate: Basic realm=\"p\"\r\n"));
    } else {
      localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "OK"));
    }
    return false;
  });
  OpenOverService();
  if (HasFatalFailure()) return;
  auto* page = Show<NetworkSettingsPanel>(tkNetworkSettings);
  ASSERT_NE(page, nullptr);
  page->useProxy->SetValue(true);
  Click(page->useProxy, wxEVT_CHECKBOX);
  page->host->SetValue(wxString(httpProxy.host()));
  page->userName->SetValue("bob");
  struct Case {
    const char* password;
    const char* title;
  };
  // Both cases use the same open page and differ only in the password. The failing one comes
  // second, so an earlier success must not be reused.
  for (const Case& test : {Case{"pr0xy", "Online Check Successful"}, Case{"wrong", "Online Check Failed"}}) {
    page->password->SetValue(test.password);
    ModalDialogDriver driver([](wxDialog& box) {
      // Only message boxes are answered with OK; any other dialog that appears during the check
      // gets wxID_NONE.
      return dynamic_cast<wxMessageDialogBase*>(&box) != nullptr ? static_cast<int>(wxID_OK)
                                                                 : static_cast<int>(wxID_NONE);
    });
    wxCommandEvent verify(wxEVT_BUTTON, NetworkSettingsPanel::kVerifyId);
    page->OnVerifyProxy(verify);
    ASSERT_FALSE(driver.seen.empty()) << test.password;
    // The last dialog seen is the one that counts, as others may come before the result.
    EXPECT_EQ(driver.seen.back().title, test.title);
    if (std::string(test.title) == "Online Check Failed") {
      EXPECT_NE(driver.seen.back().message.find("Additional details: "), std::string::npos);
      // The wrong password is itself the word "wrong", so the message may not use that word in its
      // own wording either.
      EXPECT_EQ(driver.seen.back().message.find("wrong"), std::string::npos) << "no password in the text";
    }
  }
  // Proves that the checks above did reach the proxy, which gives the unchanged count below its
  // meaning.
  ASSERT_FALSE(httpProxy.requests().empty());

  // With the proxy off, "Verify" checks the direct connection: the
  // online-check stand-in answers it (or fails it), the proxy hears nothing.
  const size_t heard = httpProxy.requests().size();
  page->useProxy->SetValue(false);
  Click(page->useProxy, wxEVT_CHECKBOX);
  EXPECT_FALSE(page->proxyPanel->IsEnabled());
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "check failing" : "check answering");
    // Written only for the second pass: the same page first has to report success, then failure,
    // with nothing but this file changed.
    if (offline) testenv::WriteWholeFile(OfflineFile(), "");
    ModalDialogDriver driver([](wxDialog& box) {
      return dynamic_cast<wxMessageDialogBase*>(&box) != nullptr ? static_cast<int>(wxID_OK)
                                                                 : static_cast<int>(wxID_NONE);
    });
    wxCommandEvent verify(wxEVT_BUTTON, NetworkSettingsPanel::kVerifyId);
    page->OnVerifyProxy(verify);
    ASSERT_FALSE(driver.seen.empty());
    EXPECT_EQ(driver.seen.back().title, offline ? "Online Check Failed" : "Online Check Successful");
  }
  unlink(OfflineFile().c_str());
  EXPECT_EQ(httpProxy.requests().size(), heard) << "the check went through the proxy";
  // OK is not pressed in this test, so the setting is read from the dialog's own configuration and
  // not from the service.
  EXPECT_FALSE(dialog_->globalConfig->proxyServer.enabled.GetValue());
}

TEST_F(ConfigureServiceTest, OfflineAtOpenShowsTheNoticeAndOnlyTheApplicationItems) {
  // The file has to be there before the dialog opens, because the test expects the online state to
  // be settled by then.
  testenv::WriteWholeFile(OfflineFile(), "");
  OpenOverService();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(dialog_->online);
  ASSERT_NE(dialog_->offlineNotice(), nullptr);
  EXPECT_TRUE(dialog_->offlineNotice()->IsShown());
  EXPECT_FALSE(dialog_->FindItemOfKind(dialog_->tree()->GetRootItem(), tkOnlineDisk).IsOk());
  EXPECT_FALSE(dialog_->FindItemOfKind(dialog_->tree()->GetRootItem(), tkCreateOnlineDisk).IsOk());
  // An item that must remain: it shows that the disk items are missing from a filled tree, not
  // from an empty one.
  EXPECT_TRUE(dialog_->FindItemOfKind(dialog_->tree()->GetRootItem(), tkBandwidthLimiting).IsOk());
  Screenshot("offline");
}

}  // namespace
