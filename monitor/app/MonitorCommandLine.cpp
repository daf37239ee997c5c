/*
 * Walks the arguments once from left to right and writes each recognised switch straight into the
 * caller's MonitorSwitches. Help, --service or a missing or zero value ends the walk at once with
 * a text and false; switches read before it stay applied. Where two switches set the same field,
 * the later one wins.
 */
#include "monitor/app/MonitorCommandLine.h"

#include <cstdlib>

namespace {

constexpr char kPortPrefix[] = "--servicePort=";

}  // namespace

bool ParseMonitorCommandLine(const std::vector<std::string>& args, MonitorSwitches& switches,
                             std::string& errorText) {
  errorText.clear();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      errorText = "Usage: " + (args.empty() ? std::string() : args[0]) +
                  " [switches]\n --standalone\n --service\n --servicePort=<n>\n"
                  " --startbackup <job name or GUID>\n --startbackups\n --exitdelay <minutes>\n --exit\n";
      return false;
    }
    if (arg == "--standalone") {
      switches.mode = 3;
    } else if (arg == "--service") {
      // The process entry takes this switch before the monitor ever starts.
      errorText = "--service flag mishandled\n";
      // sizeof counts the terminating zero, so 14 characters are compared; "--servicePort=8080"
      // leaves "8080" for atoi, and a value that is no number gives 0.
      return false;
    } else if (arg.compare(0, sizeof kPortPrefix - 1, kPortPrefix) == 0) {
      switches.servicePort = std::atoi(arg.c_str() + sizeof kPortPrefix - 1);
    } else if (arg == "-bypassinstancecheck") {
      switches.bypassInstanceCheck = true;
    } else if (arg == "--startbackups") {
      switches.startAllBackups = true;
    } else if (arg == "--startbackup") {
      if (i + 1 >= args.size()) {
        errorText = "--startbackup must be followed by one and only one backup name.\n";
        return false;
      }
      // Taken with ++i, so that a job named "--exit" is not read as a switch.
      switches.backupsToStart.push_back(args[++i]);
    } else if (arg == "--exitdelay") {
      int minutes = i + 1 < args.size() ? std::atoi(args[i + 1].c_str()) : 0;
      if (minutes == 0) {
        errorText = "--exitdelay must be followed by a non-zero integer\n";
        return false;
      }
      switches.exitDelayMinutes = minutes;
      ++i;
    } else if (arg == "--exit") {
      switches.exitDelayMinutes = 1;
    } else if (arg == "--test") {
      switches.mode = 5;
    }
  }
  return true;
}
