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

#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

template <class T>
T* Named(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

int CurrentId(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

class RealServiceWizardTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is not installed";
    DiskServiceTest::SetUp();
  }
  void TearDown() override {
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
    OVWebServices::SetAccountServiceHost(nullptr);
    DiskServiceTest::TearDown();
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

TEST_F(RealServiceWizardTest, ProxyThenAccountAgainstTheService) {
  StartDaemon();
  if (HasFatalFailure()) return;
  SetTransportAddress("127.0.0.1", port_);
  OVManagerProxy::SayHello("");
  proxy_ = std::make_unique<OVManagerProxy>(&sink_);
  proxy_->Retain();
  // As the monitor does before it runs the wizard: the service gets a
  // configuration of its defaults.
  proxy_->SetConfig(proxy_->GetEmptyConfiguration());
  // This process's own online check and account-service calls go to the
  // stand-ins too.
  TamberOnlineCheck::SetCheckHost(check_->host().c_str());
  OVWebServices::SetAccountServiceHost(account_->host().c_str());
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
  if (const char* dir = getenv("ORVANE_SCREENSHOT_DIR")) {
    monitortest::Settle();
    testenv::RunCommand(std::string("import -window root ") + dir + "/wizard-realservice-login.png");
  }
  Named<wxTextCtrl>(account, "password")->SetValue(wxString::FromUTF8(servicetest::kPassword));
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageCreateBucket, CurrentId(*wizard)) << std::string(errorText->GetLabel().utf8_str());
  active = proxy_->GetActiveConfiguration();
  EXPECT_STREQ(servicetest::kUser, active->loginAccount.userName.GetValue());
  wizard->Destroy();
}

}  // namespace
