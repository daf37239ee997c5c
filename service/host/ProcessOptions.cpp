#include "service/host/ProcessOptions.h"

#include <string_view>

#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"

namespace {

// The program directory's path must fit the same 1024 bytes the settings
// path may use; a longer one counts as having no marker.
constexpr size_t kMaxPathBytes = 1024;

}  // namespace

void ProcessOptions::Initialize(const std::string& programDirectory) {
  *this = ProcessOptions();
  std::string marker = programDirectory + "orvaneusb.txt";
  if (marker.size() < kMaxPathBytes && FileExistsUTF8(marker.c_str())) {
    mode = kStandalone;
    SetPortableSettingsPath(programDirectory);
  }
}

void ProcessOptions::SetPortableSettingsPath(const std::string& programDirectory) {
  settingsPath = programDirectory + "orvane-settings.xml";
}

bool ProcessOptions::ParseArgument(const char* word) {
  std::string_view w(word ? word : "");
  static constexpr std::string_view kPortPrefix = "--servicePort=";
  if (w == "--service") {
    mode = kService;
  } else if (w == "--pseudoservice") {
    mode = kService;
    foreground = true;
  } else if (w == "--standalone") {
    mode = kStandalone;
  } else if (w.substr(0, kPortPrefix.size()) == kPortPrefix) {
    // Leading digits only; no digits give 0, which the service turns into
    // the default port. A value past the last port stays past it (65536),
    // so that listening fails and says so instead of the count wrapping
    // round to some other port.
    long value = 0;
    for (char c : w.substr(kPortPrefix.size())) {
      if (c < '0' || c > '9') break;
      value = value * 10 + (c - '0');
      if (value > 65535) {
        value = 65536;
        break;
      }
    }
    servicePort = static_cast<int>(value);
  } else if (w == "-d") {
    g_debugLevel.store(5);
  } else if (w == "-d0") {
    g_debugLevel.store(4);
  } else if (w == "--test") {
    mode = kTest;
  } else if (w == "--help" || w == "-h") {
    showHelp = true;
  }
  return true;
}

ProcessOptions& ProcessOptions::Current() {
  static ProcessOptions options;
  return options;
}
