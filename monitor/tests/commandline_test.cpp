// The monitor's switches: what each sets, which end the start with which
// text, and that unknown words pass.
#include "monitor/app/MonitorCommandLine.h"

#include <gtest/gtest.h>

namespace {

TEST(MonitorCommandLineTest, SwitchesAndTheirErrors) {
  // A row's args must hold at least one word, because the failure messages read args[0].
  struct Case {
    std::vector<std::string> args;  // after the program name
    bool starts;
    const char* error;  // the text on standard error when it does not start
  };
  const Case kCases[] = {
      {{"--exitdelay", "0"}, false, "--exitdelay must be followed by a non-zero integer\n"},
      {{"--exitdelay", "soon"}, false, "--exitdelay must be followed by a non-zero integer\n"},
      {{"--exitdelay"}, false, "--exitdelay must be followed by a non-zero integer\n"},
      {{"--startbackup"}, false, "--startbackup must be followed by one and only one backup name.\n"},
      {{"--service"}, false, "--service flag mishandled\n"},
      {{"--exit"}, true, ""},
      {{"--whatever", "-x"}, true, ""},
      {{"--SERVICE"}, true, ""},
  };
  for (const Case& c : kCases) {
    // The program name goes in front, as in argv, so the parser sees the row's own words from
    // index 1 on.
    std::vector<std::string> args{"OrvaneMonitor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Fresh switches and a fresh error text keep one row's outcome from showing up in the next.
    MonitorSwitches switches;
    std::string error;
    EXPECT_EQ(ParseMonitorCommandLine(args, switches, error), c.starts) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

TEST(MonitorCommandLineTest, ValuesReachTheSwitches) {
  MonitorSwitches switches;
  std::string error;
  // The parse must succeed before the values are worth reading, hence ASSERT.
  ASSERT_TRUE(ParseMonitorCommandLine({"m", "--servicePort=12345", "--startbackup", "Daily", "--startbackups",
                                       "--startbackup", "{GUID}", "--exitdelay", "15", "--standalone",
                                       "-bypassinstancecheck"},
                                      switches, error));
  EXPECT_EQ(switches.servicePort, 12345);
  // The names keep the order of the command line. The --startbackups between them sets its own
  // flag and does not swallow the --startbackup that follows it.
  EXPECT_EQ(switches.backupsToStart, (std::vector<std::string>{"Daily", "{GUID}"}));
  EXPECT_TRUE(switches.startAllBackups);
  EXPECT_EQ(switches.exitDelayMinutes, 15);
  EXPECT_EQ(switches.mode, 3);
  EXPECT_TRUE(switches.bypassInstanceCheck);

  MonitorSwitches other;
  // --exit takes no value and stands for a delay of 1.
  ASSERT_TRUE(ParseMonitorCommandLine({"m", "--exit", "--test"}, other, error));
  EXPECT_EQ(other.exitDelayMinutes, 1);
  EXPECT_EQ(other.mode, 5);

  MonitorSwitches help;
  // Asking for help ends the start just as a mistake does: the result is false and the usage text
  // comes back through error. Its first line repeats args[0] with the path.
  EXPECT_FALSE(ParseMonitorCommandLine({"/usr/bin/OrvaneMonitor", "--help"}, help, error));
  EXPECT_EQ(error,
            "Usage: /usr/bin/OrvaneMonitor [switches]\n --standalone\n --service\n --servicePort=<n>\n"
            " --startbackup <job name or GUID>\n --startbackups\n --exitdelay <minutes>\n --exit\n");
}

}  // namespace
