#include "monitor/app/ServiceLocator.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/PlatformPaths.h"
#include "service/host/OVService.h"

namespace {

std::string StatusPath(const std::string& directory) {
  return directory.empty() ? std::string() : directory + "/" + OVService::kStatusFileName;
}

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string UserServiceRuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/orvane" : std::string();
}

std::string SystemServiceRuntimeDirectory() { return "/run/orvane"; }

bool FindServiceStatus(ServiceStatus& status) {
  for (const std::string& directory : {UserServiceRuntimeDirectory(), SystemServiceRuntimeDirectory()}) {
    const std::string path = StatusPath(directory);
    if (!Exists(path)) continue;
    int64 modified = 0;
    CStr text;
    int code = 0;
    int port = 0;
    if (OVService::ReadStatusFile(path, modified, code, text, port)) {
      status = {path, code, port};
      return true;
    }
  }
  return false;
}

bool IsServiceInstalled() {
  if (Exists(StatusPath(UserServiceRuntimeDirectory())) || Exists(StatusPath(SystemServiceRuntimeDirectory()))) {
    return true;
  }
  // The folders systemd reads units from, system and user, in its own order.
  std::string configHome;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    configHome = xdg;
  } else {
    configHome = port::HomeDirectory() + "/.config";
  }
  const std::string units[] = {
      "/etc/systemd/system/orvane.service",
      "/run/systemd/system/orvane.service",
      "/usr/local/lib/systemd/system/orvane.service",
      "/usr/lib/systemd/system/orvane.service",
      "/lib/systemd/system/orvane.service",
      configHome + "/systemd/user/orvane-user.service",
      "/etc/systemd/user/orvane-user.service",
      "/usr/lib/systemd/user/orvane-user.service",
  };
  for (const std::string& unit : units) {
    if (Exists(unit)) return true;
  }
  return false;
}
