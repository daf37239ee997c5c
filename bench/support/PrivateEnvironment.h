// A private home for a benchmark that runs the program itself: its own
// folders for the program's data, settings, state and runtime files, and
// every host switch on a closed local port, so that nothing the program
// does reaches a peer or the user's own files.
#pragma once

#include <stdlib.h>

#include <string>

#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "service/glue/HostSwitches.h"

namespace benchsupport {

// Makes a new folder from `pattern` (a mkdtemp pattern, "...XXXXXX") with the
// sub-folders data, config, state, runtime, cache and work, points the XDG
// variables of this process (and of the children it starts) at the first
// four, and sets every host switch to 127.0.0.1:1. The folder, or an empty
// string when any step failed. Call before any thread is started.
inline std::string MakePrivateEnvironment(const char* pattern) {
  std::string base = pattern;
  if (mkdtemp(base.data()) == nullptr) return {};
  for (const char* sub : {"/data", "/config", "/state", "/runtime", "/cache", "/work"}) {
    if (!port::EnsureDirectory(base + sub, 0700)) return {};
  }
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
  // No peer of the service may be reached from here.
  if (!port::RegistryCreateKey(HKEY_LOCAL_MACHINE, kHostSwitchKey)) return {};
  TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
  for (int i = 0; i < kHostSwitchCount; ++i) {
    const char* value =
        std::string(kHostSwitches[i].valueName) == "ServerSideOptions" ? "http://127.0.0.1:1" : "127.0.0.1:1";
    key.SetString(kHostSwitches[i].valueName, value);
  }
  return base;
}

}  // namespace benchsupport
