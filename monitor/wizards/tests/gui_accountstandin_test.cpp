// The product account page against the account-service stand-in on
// 127.0.0.1 (the service itself scripted): a login whose account lists a
// personal Amazon account leads to the Amazon page with that account
// offered; one without leads on only after the existing disks were found,
// and a failed search keeps the user on the page. A debug log at its most
// verbose holds none of the typed secrets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <wx/combobox.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/GenericConfiguration.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/tests/support/ScriptedWizardManager.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/StandIn.h"
#include "service/gateway/OVGatewayConnection.h"

namespace {

using wizardtest::ScriptedWizardManager;
using wizardtest::Throws;

constexpr const char* kTicket = "TICKET-wizard-50";

template <class T>
T* StandinNamed(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

bool Leave(wxWizardPage* page, bool forward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, wxID_ANY, forward, page);
  page->TransferDataFromWindow();
  page->GetEventHandler()->ProcessEvent(event);
  return event.IsAllowed();
}

class AccountStandInTest : public ::testing::Test {
 protected:
  void StartAccountService(std::vector<std::string> extra) {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA is needed for HTTPS";
    std::vector<std::string> args = {"--user", "alice@example.com", "--ticket", kTicket};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<standin::StandIn>("accountserver.py", args, true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    OVWebServices::SetAccountServiceHost(server_->host().c_str());
  }
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    // The debug log goes where this test reads it, at its most verbose.
    setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    g_debugLevel = 5;
    desktop_.Start();
    if (HasFatalFailure()) return;
    // What "mgr.Login" leaves in the service's configuration.
    manager.config->loginTicket.SetValue(kTicket);
  }
  void TearDown() override {
    GetSetupWizardSettings() = SetupWizardSettings();
    g_debugLevel = 3;
    OVWebServices::SetAccountServiceHost(nullptr);
    TamberOnlineCheck::SetCheckHost(nullptr);
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
  }
  std::string DebugLog() {
    return testenv::ReadWholeFile(GetDebugLogPath());
  }

  testenv::TempDir state_;
  monitortest::InProcessDesktop desktop_;
  std::unique_ptr<standin::StandIn> server_;
  ScriptedWizardManager manager;
};

TEST_F(AccountStandInTest, AnAccountWithAnAmazonAccountLeadsToTheAmazonPageAndNoSecretIsLogged) {
  StartAccountService({"--aws-account", "Home", "AKHOME", "home-secret"});
  if (HasFatalFailure()) return;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });
  auto* account = dynamic_cast<OrvaneAccountPage*>(wizard->GetPageById(kPageOrvaneAccount));
  StandinNamed<wxTextCtrl>(account, "email")->SetValue("alice@example.com");
  StandinNamed<wxTextCtrl>(account, "password")->SetValue("Typed-Account-Pa55");
  EXPECT_TRUE(Leave(account, true));
  EXPECT_TRUE(wizard->HasAmazonAccounts());
  EXPECT_STREQ("alice@example.com", wizard->accountName);
  EXPECT_EQ(kPageAmazonAccount, wizard->GetNextPage(kPageOrvaneAccount));
  // The disks are searched when the Amazon page is left, not before.
  EXPECT_EQ(0, manager.CountCalls("GetBucketList"));

  auto* amazon = dynamic_cast<AmazonAccountPage*>(wizard->GetPageById(kPageAmazonAccount));
  amazon->TransferDataToWindow();
  EXPECT_EQ("Home: AKHOME", StandinNamed<wxComboBox>(amazon, "accessKey")->GetValue());
  manager.awsKeys = {{"AKHOME", "Typed-Right-Secret"}};
  StandinNamed<wxTextCtrl>(amazon, "secretKey")->SetValue("Typed-Wrong-Secret");
  EXPECT_FALSE(Leave(amazon, true));
  StandinNamed<wxTextCtrl>(amazon, "secretKey")->SetValue("Typed-Right-Secret");
  EXPECT_TRUE(Leave(amazon, true));
  // Handed to the service in its configuration.
  ASSERT_EQ(1, manager.config->amazonAccounts.GetCount());
  EXPECT_STREQ("Typed-Right-Secret", manager.config->GetSecretKeyForAccessKey("AKHOME"));

  // A proxy with a password that cannot be reached.
  const testenv::RefusedPort unreachable;
  wizard->proxyText = ("http://bob:Typed-Proxy-Pa55@127.0.0.1:" + std::to_string(unreachable.port())).c_str();
  wizard->TestNetworkConnection();
  EXPECT_FALSE(wizard->connectionTested);

  const std::string log = DebugLog();
  EXPECT_FALSE(log.empty());
  for (const char* secret : {"Typed-Account-Pa55", "Typed-Wrong-Secret", "Typed-Right-Secret", "Typed-Proxy-Pa55"}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, std::string(wizard->connectionErrorReport).find(secret)) << secret;
  }
  wizard->Destroy();
}

TEST_F(AccountStandInTest, WithoutAmazonAccountsAFailedSearchKeepsTheUserOnThePage) {
  StartAccountService({});
  if (HasFatalFailure()) return;
  auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });
  auto* account = dynamic_cast<OrvaneAccountPage*>(wizard->GetPageById(kPageOrvaneAccount));
  StandinNamed<wxTextCtrl>(account, "email")->SetValue("alice@example.com");
  StandinNamed<wxTextCtrl>(account, "password")->SetValue("pw");
  manager.failures["GetBucketList"] = Throws(xServiceTransport, "the service went away");
  EXPECT_FALSE(Leave(account, true));
  auto* errorText = StandinNamed<wxStaticText>(account, "errorText");
  EXPECT_TRUE(errorText->IsShown());
  EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find("the service went away"));
  // The progress window is gone with the veto.
  for (wxWindow* window : wxTopLevelWindows) {
    EXPECT_NE("Checking Account Information", window->GetLabel()) << "still open";
  }
  // Once the search works the disks found decide the next page.
  manager.failures.clear();
  manager.foundDisks = {"photos"};
  EXPECT_TRUE(Leave(account, true));
  EXPECT_FALSE(wizard->HasAmazonAccounts());
  EXPECT_EQ(kPageExistingBuckets, wizard->GetNextPage(kPageOrvaneAccount));
  wizard->Destroy();
}

// The settings the monitor hands the wizards as it opens one: its help
// host in every redirect link, and, only while it reaches its service
// through the relay gateway, the gateway's login ticket (the one the
// account service knows here, the service's own being stale) for the
// Amazon accounts and the remote service's name as the account name of
// both wizards.
TEST_F(AccountStandInTest, TheMonitorsHelpHostAndGatewayLoginReachTheWizards) {
  StartAccountService({"--aws-account", "Home", "AKHOME", "home-secret"});
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    const char* helpHost;  // nullptr: not in the monitor's settings
    bool throughGateway;
  };
  const Case kCases[] = {
      {"local service, help host of the settings", "http://help.example.test", false},
      {"local service, no help host", nullptr, false},
      {"remote service through the gateway", "http://help.example.test", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    GenericConfiguration monitorSettings;
    if (c.helpHost != nullptr) monitorSettings.SetString("help.host", c.helpHost);
    OVGatewayConnection connection;
    connection.SetServerCountSource([] { return -1; });
    connection.SetAccount(50, kTicket);
    TakeMonitorSettings(
        monitorSettings, [&] { return c.throughGateway ? &connection : nullptr; },
        [] { return std::string("Office-PC"); });
    // The gateway's ticket is the only one the account service takes.
    manager.config->loginTicket.SetValue(c.throughGateway ? "TICKET-stale" : kTicket);
    manager.config->loginAccount.userName.SetValue("alice@example.com");
    const size_t before = server_->Requests().size();

    auto* wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
    monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });
    const std::string host = c.helpHost != nullptr ? c.helpHost : "https://www.orvane.com";
    int links = 0;
    std::vector<wxWindow*> stack(wizard->GetChildren().begin(), wizard->GetChildren().end());
    while (!stack.empty()) {
      wxWindow* window = stack.back();
      stack.pop_back();
      stack.insert(stack.end(), window->GetChildren().begin(), window->GetChildren().end());
      // Links that only act in the page ("Change", details) lead nowhere.
      auto* link = dynamic_cast<wxHyperlinkCtrl*>(window);
      if (link != nullptr && link->GetURL().Contains("/redir.ashx")) {
        ++links;
        EXPECT_EQ(0u, link->GetURL().utf8_string().rfind(host + "/redir.ashx?urlindex=", 0)) << link->GetURL();
      }
    }
    EXPECT_GT(links, 2);

    auto* account = dynamic_cast<OrvaneAccountPage*>(wizard->GetPageById(kPageOrvaneAccount));
    StandinNamed<wxTextCtrl>(account, "email")->SetValue("alice@example.com");
    StandinNamed<wxTextCtrl>(account, "password")->SetValue("pw");
    EXPECT_TRUE(Leave(account, true));
    EXPECT_TRUE(wizard->HasAmazonAccounts()) << "the Amazon accounts were asked for with the right ticket";
    std::string asked;
    const std::vector<standin::LoggedRequest> requests = server_->Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target.find("manageawsaccount.ashx") != std::string::npos) asked += requests[i].target + "\n";
    }
    EXPECT_NE(std::string::npos, asked.find(std::string("loginticket=") + kTicket)) << asked;
    const char* name = c.throughGateway ? "Office-PC" : "alice@example.com";
    EXPECT_STREQ(name, wizard->accountName);
    EXPECT_EQ(c.throughGateway ? "officepc" : "alice", std::string(wizard->GetDefaultBucketName()));
    wizard->Destroy();

    auto* adding = new OVMAddBucketWizard(nullptr, &manager);
    EXPECT_STREQ(name, adding->accountName);
    adding->Destroy();
    wxTheApp->ProcessIdle();
  }
}

}  // namespace
