/*
 * Picks the registry folder of the service in charge and reads the switches from it. Each query
 * sets the store folder before it opens its key, since the key is looked up in the folder set
 * last. When the key cannot be opened the answers differ: overlays stay on, sharing is refused.
 */
#include "shellext/core/ServiceSwitches.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/strings/CStr.h"
#include "foundation/system/TRegistryKey.h"

ServiceSwitches::ServiceSwitches(std::string systemDataFolder) : systemDataFolder(std::move(systemDataFolder)) {}

std::string ServiceSwitches::RegistryFolder() const {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value selects the system service's folder.
  if (xdg != nullptr && xdg[0] == '/') {
    const std::string status = std::string(xdg) + "/orvane/" + kServiceStatusFileName;
    // The status file's existence alone decides; its content is not read.
    if (access(status.c_str(), F_OK) == 0) return port::CommonAppDataDirectory() + "/registry";
  }
  return systemDataFolder + "/registry";
}

bool ServiceSwitches::AreOverlaysEnabled() const {
  port::SetRegistryStoreFolder(RegistryFolder());
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane", KEY_QUERY_VALUE);
  CStr value;
  return !(key.IsOpen() && key.GetString("EnableIconOverlays", value) && value.Equals("0"));
}

bool ServiceSwitches::IsPublicSharingAllowed() const {
  port::SetRegistryStoreFolder(RegistryFolder());
  TRegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane\\PublicSharing", KEY_QUERY_VALUE);
  if (!key.IsOpen()) return false;
  CStr value;
  if (!key.GetString("PublicSharingEnabled", value)) return true;
  return value.Equals("1");
}
