// Process entry of OrvaneMonitor: everything is in RunOrvaneMonitor, so that
// the tests reach the same code through the program itself. The program is
// where the host meets the manager and the desktop monitor: the host is
// built without either, and both are registered here before anything runs.
#include "monitor/app/OrvaneMonitorApp.h"
#include "service/glue/HostSwitches.h"
#include "service/glue/ServiceManager.h"
#include "service/host/ProcessEntry.h"

namespace {

// The desktop monitor's own peers (the update feed) follow the
// installation's host switches, as the service's do.
int RunDesktopMonitorWithHostSwitches(int argc, char** argv) {
  ApplyHostSwitches();
  return RunDesktopMonitor(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterServiceManager();
  RegisterMonitorEntry(RunDesktopMonitorWithHostSwitches);
  return RunOrvaneMonitor(argc, argv);
}
