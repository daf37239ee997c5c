// ProcessOptions: the run options of the process, read from the command line
// once on the main thread before any other thread starts, and only read
// afterwards.
#pragma once

#include <string>

struct ProcessOptions {
  // 1 service, 2 monitor, 3 standalone (service inside the monitor), 5 test.
  enum Mode { kService = 1, kMonitor = 2, kStandalone = 3, kTest = 5 };
  static constexpr int kDefaultServicePort = 10891;

  int mode = kMonitor;
  // With kService: run the body as "--pseudoservice" asked. On this platform
  // both service words run in the foreground; the flag is kept for the
  // monitor, which tells the two apart.
  bool foreground = false;
  // Loopback port of the XML-RPC API; 0 means kDefaultServicePort.
  int servicePort = kDefaultServicePort;
  // Full path of the settings file; empty for the default location.
  std::string settingsPath;
  // "--help" or "-h" was given.
  bool showHelp = false;

  // Resets to the defaults and applies portable mode: "orvaneusb.txt" in
  // programDirectory (with its trailing '/') selects standalone mode with
  // the settings file beside the program.
  void Initialize(const std::string& programDirectory);

  // Applies one command-line word. Words compare byte for byte; a later word
  // overrides an earlier one; unknown words are ignored. Always true.
  bool ParseArgument(const char* word);

  // settingsPath = programDirectory + "orvane-settings.xml".
  void SetPortableSettingsPath(const std::string& programDirectory);

  // The process-wide record. Main thread only until the mode runs.
  static ProcessOptions& Current();
};
