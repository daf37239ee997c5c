/*
 * Finds the local service by its traces on disk: the status file of a running service and the
 * systemd unit files of an installed one. FindServiceStatus takes the first status file that
 * passes the ownership checks and can be read. IsServiceInstalled asks less, as the mere presence
 * of a status file or a unit is enough. Nothing is cached, so each call looks at the environment
 * and the disk again.
 */
#include "monitor/app/ServiceLocator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/PlatformPaths.h"
#include "service/host/OVService.h"

namespace {

std::string StatusPath(const std::string& directory) {
  // An empty directory gives an empty path, which Exists answers with false, so callers need no
  // check of their own.
  return directory.empty() ? std::string() : directory + "/" + OVService::kStatusFileName;
}

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// A status file of root's or of this account, in a folder that no other
// account can write: what another account left there could name any port.
bool IsTrustedStatusFile(const std::string& path) {
  struct stat file;
  struct stat folder;
  // lstat does not follow a symbolic link, so a link in the file's place is refused as not
  // regular.
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  if (file.st_uid != 0 && file.st_uid != ::geteuid()) return false;
  if (::stat(path.substr(0, path.rfind('/')).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
  // Root's folder with mode 0755 passes and with 0775 fails; root's file in another account's
  // folder fails too.
  return (folder.st_uid == 0 || folder.st_uid == file.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string UserServiceRuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative value yields an empty string, which drops the user's service from the
  // search.
  return xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/orvane" : std::string();
}

std::string SystemServiceRuntimeDirectory() { return "/run/orvane"; }

bool FindServiceStatus(ServiceStatus& status) {
  // The user's own service comes first and wins when both have a usable file.
  for (const std::string& directory : {UserServiceRuntimeDirectory(), SystemServiceRuntimeDirectory()}) {
    const std::string path = StatusPath(directory);
    if (!Exists(path) || !IsTrustedStatusFile(path)) continue;
    int64 modified = 0;
    CStr text;
    int code = 0;
    int port = 0;
    // A file that can't be read lets the loop go on to the next folder; status is written only on
    // success.
    if (OVService::ReadStatusFile(path, modified, code, text, port)) {
      status = {path, code, port};
      return true;
    }
  }
  return false;
}

bool IsServiceInstalled() {
  // Neither owner nor content is checked here, so this can be true while FindServiceStatus returns
  // false.
  if (Exists(StatusPath(UserServiceRuntimeDirectory())) || Exists(StatusPath(SystemServiceRuntimeDirectory()))) {
    return true;
  }
  const InstalledUnits units = FindInstalledServiceUnits();
  return units.user || units.system;
}

InstalledUnits FindInstalledServiceUnits() {
  // The folders systemd reads units from, system and user, in its own order.
  std::string configHome;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    configHome = xdg;
  } else {
    configHome = port::HomeDirectory() + "/.config";
  }
  const std::string system = kSystemServiceUnit;
  const std::string user = kUserServiceUnit;
  InstalledUnits units;
  for (const std::string& folder : {std::string("/etc/systemd/system/"), std::string("/run/systemd/system/"),
                                    std::string("/usr/local/lib/systemd/system/"),
                                    std::string("/usr/lib/systemd/system/"), std::string("/lib/systemd/system/")}) {
    // Once a unit is found, the remaining folders are no longer probed.
    units.system = units.system || Exists(folder + system);
  }
  for (const std::string& folder :
       {configHome + "/systemd/user/", std::string("/etc/systemd/user/"), std::string("/usr/local/lib/systemd/user/"),
        std::string("/usr/lib/systemd/user/")}) {
    units.user = units.user || Exists(folder + user);
  }
  return units;
}
