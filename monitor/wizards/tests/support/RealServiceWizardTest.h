// The wizards' tests against the real, unconfigured service over its port,
// with the account-service and online-check stand-ins and the local object
// store: the service started and a manager proxy connected to it, and all
// this process pointed at the stand-ins put back afterwards. The monitor
// itself can be started on a desktop of its own afterwards (the desktop
// fixture's StartDesktop and StartMonitor), to see what the wizard left.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"
#include "service/tests/support/DiskServiceTest.h"

namespace wizardtest {

template <class T>
T* Named(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

inline int CurrentId(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

class RealServiceWizardTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is not installed";
    MonitorDesktopTest::SetUp();
  }
  void TearDown() override {
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
    OVWebServices::SetAccountServiceHost(nullptr);
    MonitorDesktopTest::TearDown();
  }

  // The account stand-in again, now handing out the store's own keys with
  // the disks it creates, so that a disk the wizard creates lands in the
  // local store beside the test's disk, and a sign server (HTTPS, as the
  // service asks it) that signs the managed disks' requests with the
  // store's secret. Before the service starts.
  void UseAccountWithStoreKeys() {
    account_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", servicetest::kUser, "--password", servicetest::kPassword, "--ticket",
                                 servicetest::kTicket, "--answer-dir", answers_.path(), "--access-key",
                                 site_->accessKey(), "--secret-key", site_->secretKey()},
        true);
    ASSERT_TRUE(account_->ok()) << account_->error();
    signer_ = std::make_unique<standin::StandIn>(
        "signserver.py", std::vector<std::string>{"--ticket", servicetest::kTicket, "--secret", site_->secretKey()},
        true);
    ASSERT_TRUE(signer_->ok()) << signer_->error();
    // As the run command names the store: its S3 port speaks plain HTTP.
    servicetest::SetHostSwitches(account_->host(), check_->host(), signer_->port(),
                                 "http://" + objectstore::GetObjectStoreEnv().S3Host());
  }

  // The service started and proxy_ connected to it, as the monitor connects;
  // the caller checks HasFatalFailure.
  void StartServiceAndConnect() {
    StartDaemon();
    if (HasFatalFailure()) return;
    Connect();
  }

  // proxy_ connected to the service on port_, as the monitor connects.
  void Connect() {
    SetTransportAddress("127.0.0.1", port_);
    OVManagerProxy::SayHello("");
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
  }

  // This process's own online check and account-service calls go to the
  // stand-ins too.
  void UseStandIns() {
    TamberOnlineCheck::SetCheckHost(check_->host().c_str());
    OVWebServices::SetAccountServiceHost(account_->host().c_str());
  }

  // The private screen, where ORVANE_SCREENSHOT_DIR names a folder for it.
  static void Screenshot(const std::string& name) { monitortest::ScreenshotIfAsked(name); }

  std::unique_ptr<standin::StandIn> signer_;
  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

}  // namespace wizardtest
