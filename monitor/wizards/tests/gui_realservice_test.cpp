// The first-time wizard in this process on a private display against the
// real, unconfigured service over its port (with the account-service and
// online-check stand-ins and the local object store): the proxy entered on
// the proxy page reaches the service and the network test goes through it
// with its credentials; a wrong password shows the error area, the right
// one logs the service in and leads on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/tests/support/RealServiceWizardTest.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using wizardtest::CurrentId;
using wizardtest::Named;
using wizardtest::RealServiceWizardTest;

TEST_F(RealServiceWizardTest, ProxyThenAccountAgainstTheService) {
  StartServiceAndConnect();
  if (HasFatalFailure()) return;
  // As the monitor does before it runs the wizard: the service gets a
  // configuration of its defaults.
  proxy_->SetConfig(proxy_->GetEmptyConfiguration());
  UseStandIns();
  // A proxy that wants Basic credentials and answers the check itself.
  localhttp::Server httpProxy([](int fd, const localhttp::Request& request, localhttp::Server&) {
    if (request.Header("Proxy-Authorization") != "Basic Ym9iOnByMHh5") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(407, "Proxy Authentication Required", "",
                                                            "Proxy-Authenticate: Basic realm=\"p\"\r\n"));
    } else {
      localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "OK"));
    }
    return false;
  });

  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  ProxyWizardManager manager(*proxy_);
  OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(nullptr, &manager);
  ASSERT_NE(nullptr, wizard);
  monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });
  // The service runs on Linux: no Windows-only branch.
  EXPECT_EQ(2, wizard->platform);
  wizard->Show();
  wizard->ShowPage(wizard->GetPageById(kPageProxyConfigure), true);
  auto* proxyPage = wizard->GetPageById(kPageProxyConfigure);
  Named<wxTextCtrl>(proxyPage, "proxyServer")->SetValue(wxString(httpProxy.host()));
  Named<wxTextCtrl>(proxyPage, "userName")->SetValue("bob");
  Named<wxTextCtrl>(proxyPage, "password")->SetValue("pr0xy");
  wizard->AdvancePage(true);
  EXPECT_TRUE(wizard->connectionTested);
  EXPECT_EQ(kPageOrvaneAccount, CurrentId(*wizard));
  ASSERT_FALSE(httpProxy.requests().empty());
  EXPECT_EQ("Basic Ym9iOnByMHh5", httpProxy.requests().back().Header("Proxy-Authorization"));
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(nullptr, active);
  EXPECT_STREQ(("http://bob:pr0xy@" + httpProxy.host()).c_str(), active->proxyServer.GetProxyURL());

  // No proxy again: the service takes that too, and the check goes direct.
  wizard->AdvancePage(false);
  ASSERT_EQ(kPageProxyConfigure, CurrentId(*wizard));
  Named<wxTextCtrl>(proxyPage, "proxyServer")->SetValue("");
  wizard->AdvancePage(true);
  EXPECT_TRUE(wizard->connectionTested);
  active = proxy_->GetActiveConfiguration();
  EXPECT_FALSE(active->proxyServer.enabled.GetValue());

  // A wrong password: the error area; the right one: logged in, and with
  // no disks and no Amazon accounts the create page follows.
  auto* account = wizard->GetPageById(kPageOrvaneAccount);
  Named<wxTextCtrl>(account, "email")->SetValue(wxString::FromUTF8(servicetest::kUser));
  Named<wxTextCtrl>(account, "password")->SetValue("not-the-password");
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageOrvaneAccount, CurrentId(*wizard));
  auto* errorText = Named<wxStaticText>(account, "errorText");
  EXPECT_TRUE(errorText->IsShown());
  Screenshot("wizard-realservice-login");
  Named<wxTextCtrl>(account, "password")->SetValue(wxString::FromUTF8(servicetest::kPassword));
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageCreateBucket, CurrentId(*wizard)) << std::string(errorText->GetLabel().utf8_str());
  active = proxy_->GetActiveConfiguration();
  EXPECT_STREQ(servicetest::kUser, active->loginAccount.userName.GetValue());
  wizard->Destroy();
}

}  // namespace
