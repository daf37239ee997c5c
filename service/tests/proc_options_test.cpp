// The command line of OrvaneMonitor: which mode, port and debug level a
// sequence of words gives, and the portable marker beside the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/host/ProcessOptions.h"

namespace {

// Feeds command-line words to ProcessOptions one at a time and compares the fields they leave,
// along with the process-wide debug level, which parsing changes outside the object. The table
// test gives each row a fresh options object in a folder without the marker file. The second test
// writes the marker before Initialize, then checks that a later word changes the mode but keeps
// the settings path.
struct WordsCase {
  const char* name;
  // Parsed in this order, which matters: of "--service" and "--standalone", the later one sets the
  // mode.
  std::vector<const char*> words;
  int mode;
  bool foreground;
  // Stays 10891 when no word sets a port. The oversized row, 4294977187, would become the valid
  // port 9891 if cut to 32 bits; 65536 is expected instead.
  int port;
  int debugLevel;
};

const WordsCase kWordsCases[] = {
    {"no words: the monitor", {}, ProcessOptions::kMonitor, false, 10891, 3},
    {"service then standalone", {"--service", "--standalone"}, ProcessOptions::kStandalone, false, 10891, 3},
    {"standalone then service", {"--standalone", "--service"}, ProcessOptions::kService, false, 10891, 3},
    {"pseudoservice keeps foreground", {"--pseudoservice", "--service"}, ProcessOptions::kService, true, 10891, 3},
    {"port with trailing letters", {"--servicePort=2500x"}, ProcessOptions::kMonitor, false, 2500, 3},
    {"port without digits", {"--servicePort="}, ProcessOptions::kMonitor, false, 0, 3},
    {"later port wins", {"--servicePort=1", "--servicePort=40000"}, ProcessOptions::kMonitor, false, 40000, 3},
    // A count past the last port must not wrap round to some other port.
    {"port past 65535 stays past it", {"--servicePort=4294977187"}, ProcessOptions::kMonitor, false, 65536, 3},
    {"-d", {"-d"}, ProcessOptions::kMonitor, false, 10891, 5},
    {"-d0", {"-d0"}, ProcessOptions::kMonitor, false, 10891, 4},
    {"other letter case is ignored", {"-D", "--SERVICE", "--Test"}, ProcessOptions::kMonitor, false, 10891, 3},
    {"a word inside a longer one is ignored", {"--services", "--service=1", "x--test"},
     ProcessOptions::kMonitor, false, 10891, 3},
    {"test mode", {"--service", "--test"}, ProcessOptions::kTest, false, 10891, 3},
};

TEST(ProcessOptionsTest, WordsGiveModePortAndDebugLevel) {
  testenv::TempDir programDir;
  for (const WordsCase& c : kWordsCases) {
    // Set anew for each row because g_debugLevel is global: the 5 left by "-d" would otherwise
    // carry into the "-d0" row.
    testenv::ScopedDebugLevel level(3);
    ProcessOptions options;
    options.Initialize(programDir.path() + "/");
    // True is expected for ignored words too, such as "--services", so the result does not tell
    // whether a word had an effect.
    for (const char* word : c.words) EXPECT_TRUE(options.ParseArgument(word)) << c.name;
    EXPECT_EQ(options.mode, c.mode) << c.name;
    EXPECT_EQ(options.foreground, c.foreground) << c.name;
    EXPECT_EQ(options.servicePort, c.port) << c.name;
    EXPECT_EQ(g_debugLevel.load(), c.debugLevel) << c.name;
    EXPECT_EQ(options.settingsPath, "") << c.name;
  }
}

TEST(ProcessOptionsTest, PortableMarkerSelectsStandaloneWithSettingsBesideProgram) {
  testenv::TempDir programDir;
  const std::string dir = programDir.path() + "/";
  // Must exist before Initialize, since the mode is checked before any word is parsed.
  testenv::WriteWholeFile(dir + "orvaneusb.txt", "");

  ProcessOptions options;
  options.Initialize(dir);
  EXPECT_EQ(options.mode, ProcessOptions::kStandalone);
  EXPECT_EQ(options.settingsPath, dir + "orvane-settings.xml");

  // The marker only chooses the mode: a service word still runs the service,
  // with the settings beside the program.
  options.ParseArgument("--service");
  EXPECT_EQ(options.mode, ProcessOptions::kService);
  EXPECT_EQ(options.settingsPath, dir + "orvane-settings.xml");
}

}  // namespace
