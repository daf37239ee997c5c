// The configure dialog in this process on a private display against the
// real service over its port: the service's test disk is configured, the
// dialog is open over it, and a Python client of the service may look at
// what the service then holds. With ORVANE_SCREENSHOT_DIR set, Screenshot
// photographs the display there.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include <wx/checkbox.h>
#include <wx/combobox.h>

#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "net/TamberOnlineCheck.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace configuretest {

using monitortest::PumpUntil;
using monitortest::Settle;

class ConfigureServiceFixture : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is not installed";
    DiskServiceTest::SetUp();
  }
  void TearDown() override {
    if (dialog_ != nullptr) {
      dialog_->Destroy();
      Settle();
    }
    manager_.reset();
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
    GetConfigureSettings() = ConfigureSettings();
    DiskServiceTest::TearDown();
  }

  // The service configured with the test's disk (after tweak), and the
  // dialog open over it.
  void OpenOverService(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    ConfigureService(tweak);
    if (HasFatalFailure()) return;
    OpenDialog();
  }

  // The service configured with the test's disk (after tweak), the desktop
  // started and the dialog's manager made; no dialog yet.
  void ConfigureService(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    StartConfigured(NewConfig(tweak), &sink_, proxy_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(proxy_->IsConfigured());
    TamberOnlineCheck::SetCheckHost(check_->host().c_str());
    desktop_.Start();
    if (HasFatalFailure()) return;
    GetConfigureSettings().portableMode = [] { return false; };
    manager_ = std::make_unique<ProxyConfigureManager>(*proxy_);
  }

  // A new dialog over the service's configuration (the one open goes),
  // in the advanced view when advanced.
  void OpenDialog(bool advanced = false) {
    if (dialog_ != nullptr) {
      dialog_->Destroy();
      dialog_ = nullptr;
      Settle();
    }
    dialog_ = OVMConfigureDialog::Create(nullptr, wxID_ANY, "Orvane Configuration", wxDefaultPosition,
                                         wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER,
                                         "dialogBox");
    if (advanced) dialog_->advanced = true;
    dialog_->Init(manager_.get());
    dialog_->Show();
    PumpUntil([&] { return dialog_->IsShownOnScreen(); }, 10);
    Settle();
  }

  template <class Page>
  Page* Show(int kind) {
    dialog_->SelectTreeItem(kind, 0, 0);
    Settle();
    return dynamic_cast<Page*>(dialog_->currentPanel());
  }

  void Choose(wxComboBox* box, int entry) {
    box->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, box->GetId());
    event.SetInt(entry);
    box->GetEventHandler()->ProcessEvent(event);
  }

  void Click(wxWindow* control, wxEventType type) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    if (auto* box = dynamic_cast<wxCheckBox*>(control)) event.SetInt(box->GetValue() ? 1 : 0);
    control->GetEventHandler()->ProcessEvent(event);
  }

  // OK as the main window runs it: the dialog takes its page, then the
  // opener sends the copy.
  void PressOk() {
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog_->OnOK(ok);
    ASSERT_TRUE(dialog_->closing);
    dialog_->PersistConfigChanges(0, 0, 0);
  }

  void Screenshot(const std::string& name) { monitortest::ScreenshotIfAsked("configure-" + name); }

  std::string SettingsFile() {
    TXRMethodCall call("GetLastConfigFileName");
    call.EndParams();
    TXRMethodResponse response;
    GetTransport()->Perform(&call, &response, 60);
    return static_cast<const char*>(response.GetParamString("return"));
  }

  // Runs body with a greeted Python client c of the service and mgr(name,
  // **params) on a manager handle of its own; its exit code and output.
  testenv::CommandResult PythonClient(const std::string& body) {
    const std::string script = work_.file("client.py");
    testenv::WriteWholeFile(script, "import xml.etree.ElementTree as ET\nimport orvane_xmlrpc as ox\n"
                                    "c = ox.ServiceClient(" + std::to_string(port_) + ")\nc.hello()\n"
                                    "h = c.call('ManagerRetain')['objectHandle']\n"
                                    "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n" + body);
    const std::string client = servicetest::XmlRpcClientScript();
    return testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  std::unique_ptr<ProxyConfigureManager> manager_;
  monitortest::InProcessDesktop desktop_;
  OVMConfigureDialog* dialog_ = nullptr;
};

}  // namespace configuretest
