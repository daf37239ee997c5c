#include "net/ProductIdentity.h"

#include <cstring>

#include "foundation/port/PlatformHooks.h"
#include "foundation/port/SystemInfo.h"

int ProductIdentity::PlatformID() { return GetPlatformId(); }

CStr ProductIdentity::ArchitectureID() {
  return ArchitectureIDForMachine(port::MachineArchitecture().c_str());
}

CStr ProductIdentity::ArchitectureIDForMachine(const char* machine) {
  if (machine == nullptr) return CStr();
  // The services know the processors by the names the Windows builds made
  // known, not by the kernel's.
  if (std::strcmp(machine, "x86_64") == 0) return CStr("x64");
  if (std::strcmp(machine, "aarch64") == 0) return CStr("arm64");
  return CStr(machine);
}
