// wizardhost: runs the first-time setup wizard against the service, as the
// monitor will open it, for the wizard's window scenarios.
//
//   wizardhost <servicePort> [<debugLevel>]
//
// It takes the same host switches as the monitor (the online check and the
// account service of the test's stand-ins), greets the service on
// 127.0.0.1, gives it a configuration of its defaults as the monitor does
// before the wizard, and runs the wizard on the service's manager. It
// prints "log <path>" (its debug log) first and "result <id>" when the
// wizard ends. Exit 0 after the wizard ran, 2 on a failure before it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "monitor/wizards/WizardManager.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/glue/HostSwitches.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <servicePort> [<debugLevel>]\n", argv[0]);
    return 2;
  }
  if (argc > 2) g_debugLevel = std::atoi(argv[2]);
  ApplyHostSwitches();
  Say(std::string("log ") + GetDebugLogPath());

  IgnoringEvents sink;
  std::unique_ptr<OVManagerProxy> proxy;
  try {
    SetTransportAddress("127.0.0.1", std::atoi(argv[1]));
    OVManagerProxy::SayHello("");
    proxy = std::make_unique<OVManagerProxy>(&sink);
    proxy->Retain();
    proxy->SetConfig(proxy->GetEmptyConfiguration());
  } catch (const OVException& e) {
    std::fprintf(stderr, "service: %s\n", static_cast<const char*>(e.GetChainText()));
    return 2;
  }

  wxApp::SetInstance(new wxApp());
  int toolkitArgc = 1;
  if (!wxEntryStart(toolkitArgc, argv)) return 2;
  wxInitAllImageHandlers();
  {
    ProxyWizardManager manager(*proxy);
    OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(nullptr, &manager);
    if (wizard == nullptr) {
      Say("result none");
    } else {
      try {
        Say("result " + std::to_string(wizard->Run()));
      } catch (const OVException& e) {
        std::fprintf(stderr, "wizard: %s\n", static_cast<const char*>(e.GetChainText()));
        Say("result failed");
      }
    }
  }
  wxEntryCleanup();
  return 0;
}
