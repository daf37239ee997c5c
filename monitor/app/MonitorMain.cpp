// Process entry of OrvaneMonitor: everything is in RunOrvaneMonitor, so that
// the tests reach the same code through the program itself. The program is
// where the host meets the manager and the desktop monitor: the host is
// built without either, and both are registered here before anything runs.
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/configure/ConfigureOpener.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "service/glue/HostSwitches.h"
#include "service/glue/ServiceManager.h"
#include "service/host/ProcessEntry.h"

int main(int argc, char** argv) {
  RegisterServiceManager();
  RegisterMonitorConfigureDialog();
  RegisterFirstTimeSetupWizard(&RunFirstTimeSetup);
  // The desktop monitor meets the same peers as the service when it logs in
  // to the relay gateway on its own (the account service, the online check,
  // the server-side options and the gateway), and its own update feed.
  RegisterMonitorEntry([](int argc, char** argv) {
    ApplyHostSwitches();
    return RunDesktopMonitor(argc, argv);
  });
  return RunOrvaneMonitor(argc, argv);
}
