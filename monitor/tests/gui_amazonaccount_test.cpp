// The Amazon account dialog in this process on a private display, against
// the real account-service stand-in: the add form refuses a wrong key in its
// red label and makes the record on the right one; the change form hides
// the secret key until "Change" is clicked (with the X server's pointer),
// opens with the web-access box as the account service has it, and
// unchecking it takes the key back there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/dialogs/AmazonAccountDialog.h"
#include "monitor/dialogs/AmazonAccountEdit.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/StandIn.h"

namespace {

using monitortest::PumpUntil;

constexpr const char* kWindowTicket = "TICKET-aws-window";

bool ClickOn(wxWindow* window) {
  const wxRect r = window->GetScreenRect();
  return testenv::RunCommand("xdotool mousemove " + std::to_string(r.x + r.width / 2) + " " +
                             std::to_string(r.y + r.height / 2) + " sleep 0.2 click 1")
             .exitCode == 0;
}

// The configuration the service would hand out and its key check: the keys
// of the table are right.
class KeyTable : public CredentialManager {
 public:
  KeyTable() : config(std::make_unique<GlobalConfig>()) {
    config->loginTicket.SetValue(kWindowTicket);
    config->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AKHOME", "home-secret"));
  }
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    return std::make_unique<GlobalConfig>(*config, true);
  }
  void SetConfig(std::unique_ptr<GlobalConfig>) override {}
  void SaveConfig(int) override {}
  bool CheckBucketPassword(const BucketConfig&, const char*) override { return false; }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    auto found = keys.find(accessKey);
    return found != keys.end() && found->second == secretKey;
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override { return std::make_unique<FoundBucketInfoList>(); }

  std::map<std::string, std::string> keys = {{"AKHOME", "home-secret"}, {"AKNEW", "new-secret"}};
  std::unique_ptr<GlobalConfig> config;
};

template <class T>
T* Named(wxWindow* dialog, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, dialog));
}

class AmazonAccountWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    server_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", "user", "--ticket", kWindowTicket, "--aws-account", "Home", "AKHOME",
                                 "home-secret"},
        true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    OVWebServices::SetAccountServiceHost(server_->host().c_str());
    desktop_.Start();
  }
  void TearDown() override { OVWebServices::SetAccountServiceHost(nullptr); }

  // A screenshot of the display for a person to look at.
  void Screenshot(const char* name) { monitortest::ScreenshotIfAsked(name); }

  std::unique_ptr<standin::StandIn> server_;
  monitortest::InProcessDesktop desktop_;
  KeyTable manager_;
};

TEST_F(AmazonAccountWindowTest, AddingRefusesAWrongKeyInTheLabelThenMakesTheRecord) {
  if (HasFatalFailure() || IsSkipped()) return;
  auto* dialog = new AddModifyAmazonAccountDialog(nullptr, nullptr, &manager_);
  EXPECT_EQ("Add Amazon Account", dialog->GetTitle());
  dialog->Show();
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }, 10));
  auto* accessKey = Named<wxTextCtrl>(dialog, "accessKey");
  auto* secretKey = Named<wxTextCtrl>(dialog, "secretKey");
  auto* message = Named<wxStaticText>(dialog, "message");
  ASSERT_NE(nullptr, accessKey);
  ASSERT_NE(nullptr, secretKey);
  ASSERT_NE(nullptr, message);
  EXPECT_TRUE(secretKey->IsShown());
  EXPECT_EQ("", message->GetLabel());

  accessKey->SetValue("AKNEW");
  secretKey->SetValue("not it");
  EXPECT_FALSE(dialog->TransferDataFromWindow());
  EXPECT_EQ("Invalid credentials.", message->GetLabel());
  EXPECT_EQ(*wxRED, message->GetForegroundColour());
  EXPECT_EQ(nullptr, dialog->GetAccount());
  PumpUntil([] { return false; }, 1);
  Screenshot("amazon-add-invalid");

  secretKey->SetValue("new-secret");
  EXPECT_TRUE(dialog->TransferDataFromWindow());
  std::unique_ptr<ConfigAmazonAccount> made(dialog->GetAccount());
  ASSERT_NE(nullptr, made);
  EXPECT_STREQ(kDefaultAmazonNickname, made->nickname.GetValue());
  EXPECT_STREQ("AKNEW", made->accessKey.GetValue());
  EXPECT_STREQ("new-secret", made->secretKey.GetValue());
  // The label keeps its last message: only another failure replaces it.
  EXPECT_EQ("Invalid credentials.", message->GetLabel());
  dialog->Destroy();
}

TEST_F(AmazonAccountWindowTest, ChangingShowsTheKeyOnlyAfterChangeAndTakesWebAccessBack) {
  if (HasFatalFailure() || IsSkipped()) return;
  std::unique_ptr<ConfigAmazonAccount> home(
      new ConfigAmazonAccount(*manager_.config->amazonAccounts.GetAt(0), false));
  auto* dialog = new AddModifyAmazonAccountDialog(nullptr, home.get(), &manager_);
  EXPECT_EQ("Change Amazon Account", dialog->GetTitle());
  dialog->Show();  // fills the box from the account service
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }, 10));
  PumpUntil([] { return false; }, 1);
  auto* secretKey = Named<wxTextCtrl>(dialog, "secretKey");
  auto* webAccess = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByLabel(
      "Enable secure web access for this account", dialog));
  auto* change = dynamic_cast<wxHyperlinkCtrl*>(dialog->FindWindow(AddModifyAmazonAccountDialog::kChangeLinkId));
  ASSERT_NE(nullptr, secretKey);
  ASSERT_NE(nullptr, webAccess);
  ASSERT_NE(nullptr, change);
  EXPECT_EQ(nullptr, Named<wxTextCtrl>(dialog, "accessKey")) << "the access key is not editable";
  EXPECT_FALSE(secretKey->IsShown());
  EXPECT_TRUE(webAccess->GetValue()) << "the account service holds the key";
  Screenshot("amazon-change");

  ASSERT_TRUE(ClickOn(change));
  EXPECT_TRUE(PumpUntil([&] { return secretKey->IsShownOnScreen() && !change->IsShown(); }, 10));
  Screenshot("amazon-change-key");

  // Keeping the field empty keeps the stored key; unchecked, the key the
  // account service kept is withdrawn.
  webAccess->SetValue(false);
  EXPECT_TRUE(dialog->TransferDataFromWindow());
  EXPECT_EQ(home.get(), dialog->GetAccount());
  EXPECT_STREQ("home-secret", home->secretKey.GetValue());
  std::string put;
  for (const auto& request : server_->Requests()) {
    if (request.target.find("request=put") != std::string::npos) put = request.target;
  }
  ASSERT_NE(std::string::npos, put.find("&accesskey=")) << put;
  EXPECT_EQ("&accesskey=AKHOME&secretkey=", put.substr(put.find("&accesskey="))) << put;
  EXPECT_FALSE(AmazonWebAccessEnabled(manager_, "AKHOME", nullptr));
  dialog->Destroy();

  // Opened again, the box follows the account service.
  dialog = new AddModifyAmazonAccountDialog(nullptr, home.get(), &manager_);
  dialog->Show();
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }, 10));
  webAccess = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByLabel("Enable secure web access for this account",
                                                                    dialog));
  ASSERT_NE(nullptr, webAccess);
  EXPECT_FALSE(webAccess->GetValue());
  dialog->Destroy();
}

}  // namespace
