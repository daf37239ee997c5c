// Process entry of OrvaneMonitor: everything is in RunOrvaneMonitor, so that
// the tests reach the same code through the program itself. The program is
// where the host meets the manager: the host is built without it, and the
// manager's factory is registered here before any service object exists.
#include "service/glue/ServiceManager.h"
#include "service/host/ProcessEntry.h"

int main(int argc, char** argv) {
  RegisterServiceManager();
  return RunOrvaneMonitor(argc, argv);
}
