#include "foundation/port/ServiceControl.h"

#include "foundation/port/RunProgram.h"

namespace port {

int StartUserServiceUnit(const std::string& unit, std::string& output) {
  ProgramRun run;
  run.program = "systemctl";
  run.searchPath = true;
  // The unit travels as one argument, never through a shell.
  run.args = {"--user", "start", unit};
  // The user's own environment: systemctl --user finds the user's manager
  // through XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
  run.waitSeconds = kServiceStartWaitSeconds;
  return RunProgram(run, &output);
}

}  // namespace port
