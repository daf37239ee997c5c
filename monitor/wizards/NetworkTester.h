// The setup wizard's network test: one online check through the proxy
// entered in the wizard, on a worker thread named "NetworkTester", while the
// GUI thread keeps drawing and, from the second second on, pulses a progress
// window. The other windows take no input meanwhile.
//
// Thread rule: Run on the GUI thread. The worker writes the result and the
// error before it sets the done flag; the GUI thread reads them only after
// it has seen done and joined the worker.
#pragma once

#include <atomic>
#include <memory>

#include <wx/event.h>
#include <wx/timer.h>

#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"

class OVException;
class OVMSetupWizard;
class WizardManager;
class wxProgressDialog;

class NetworkTester : public wxEvtHandler, public AsyncThread {
 public:
  static constexpr int kTimerId = 10078;

  NetworkTester(OVMSetupWizard* owner, WizardManager* manager);
  // A test outside a wizard (the configure dialog's "Verify"): the proxy
  // text is given at once.
  NetworkTester(const CStr& proxyText, WizardManager* manager);
  ~NetworkTester() override;

  bool Run();
  const OVException* GetError() const { return error_.get(); }

 protected:
  int ExecuteAsyncThread() override;

 private:
  void OnTimer(wxTimerEvent& event);

  OVMSetupWizard* owner_;
  WizardManager* manager_;
  // The proxy text, copied on the GUI thread before the worker starts
  // (from the owner, when there is one).
  CStr proxy_;
  wxProgressDialog* progress_ = nullptr;
  std::unique_ptr<OVException> error_;
  std::atomic<bool> start_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> result_{false};
  wxTimer* timer_;

  wxDECLARE_EVENT_TABLE();
};

// Runs one test; on failure report becomes the failure's report titled
// "Connection Test Failed" (no proxy credentials in it). The result.
bool RunNetworkTest(OVMSetupWizard* wizard, WizardManager* manager, CStr& report);

// The proxy text without its user name and password: only the host reaches
// logs and reports.
CStr ProxyHostOnly(const CStr& proxyText);
