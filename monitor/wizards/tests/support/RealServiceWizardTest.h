// The wizards' tests against the real, unconfigured service over its port,
// with the account-service and online-check stand-ins and the local object
// store: the service started and a manager proxy connected to it, and all
// this process pointed at the stand-ins put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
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

  // The service started and proxy_ connected to it, as the monitor connects;
  // the caller checks HasFatalFailure.
  void StartServiceAndConnect() {
    StartDaemon();
    if (HasFatalFailure()) return;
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
  static void Screenshot(const std::string& name) {
    if (const char* dir = getenv("ORVANE_SCREENSHOT_DIR")) {
      monitortest::Settle();
      testenv::RunCommand(std::string("import -window root ") + dir + "/" + name + ".png");
    }
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

}  // namespace wizardtest
