/*
 * Runs one blocking online check on a worker thread while the GUI thread loops and yields to
 * events. Run copies the proxy text, starts the worker and raises start_; the worker answers
 * through result_, error_ and done_, and Run joins it before returning the result. The timer is
 * served by that same yield loop and opens the progress window on its first tick.
 */
#include "monitor/wizards/NetworkTester.h"

#include <unistd.h>

#include <wx/progdlg.h>
#include <wx/utils.h>

#include "foundation/errors/OVException.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "net/TamberOnlineCheck.h"

wxBEGIN_EVENT_TABLE(NetworkTester, wxEvtHandler)
  EVT_TIMER(NetworkTester::kTimerId, NetworkTester::OnTimer)
wxEND_EVENT_TABLE()

NetworkTester::NetworkTester(OVMSetupWizard* owner, WizardManager* manager)
    : AsyncThread("NetworkTester"), owner_(owner), manager_(manager), timer_(new wxTimer(this, kTimerId)) {}

NetworkTester::NetworkTester(const CStr& proxyText, WizardManager* manager)
    : AsyncThread("NetworkTester"),
      owner_(nullptr),
      manager_(manager),
      proxy_(proxyText),
      timer_(new wxTimer(this, kTimerId)) {}

NetworkTester::~NetworkTester() {
  StopAndWait();
  delete progress_;
  delete timer_;
}

bool NetworkTester::Run() {
  if (owner_ != nullptr) proxy_ = owner_->proxyText;
  StartAsyncThread();
  start_.store(true);
  timer_->Start(1000);
  while (!done_.load()) {
    // Only the progress window takes input while the test runs.
    wxSafeYield(progress_, true);
    usleep(50000);
  }
  delete progress_;
  progress_ = nullptr;
  timer_->Stop();
  StopAndWait();
  return result_.load();
}

int NetworkTester::ExecuteAsyncThread() {
  while (!IsStopRequested()) {
    if (start_.exchange(false)) {
      done_.store(false);
      error_.reset();
      OVException* failure = nullptr;
      const bool online = TamberOnlineCheck::TestConnection(proxy_.IsEmpty() ? nullptr : static_cast<const char*>(proxy_),
                                                            &failure);
      error_.reset(failure);
      result_.store(online);
      done_.store(true);
    }
    SleepUnlessStopping(50);
  }
  return 0;
}

void NetworkTester::OnTimer(wxTimerEvent&) {
  // The first tick comes 1000 ms after Run starts the timer, so a check that ends sooner shows no
  // window at all.
  if (progress_ == nullptr) {
    progress_ = new wxProgressDialog("Checking Network Connection", "Orvane is checking your network connection...",
                                     10, nullptr, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  }
  progress_->Pulse("");
}

CStr ProxyHostOnly(const CStr& proxyText) {
  std::string text = static_cast<const char*>(proxyText);
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = text.rfind('@');
  if (at != std::string::npos && at >= start) text.erase(start, at + 1 - start);
  return CStr(text.c_str());
}

bool RunNetworkTest(OVMSetupWizard* wizard, WizardManager* manager, CStr& report) {
  NetworkTester tester(wizard, manager);
  const bool result = tester.Run();
  if (const OVException* error = tester.GetError()) {
    report = OVException::GetReportText(2, error, "Connection Test Failed");
  }
  return result;
}
