// MeasuredProcess: runs one command as a child process and measures it the
// same way whatever the program: wall time from fork to reaping, user and
// system CPU time, and the peak resident set the kernel recorded for it
// (wait4's ru_maxrss). Both sides of the vault benchmark run through it, so
// neither is measured inside the benchmark's own process. The fork and the
// wait are done by a small launcher process (this program started again
// with "measure" as its first argument), see RunMeasured.
//
// Thread rule: one thread (fork and wait4 of the calling thread).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vaultbench {

struct ProcessMeasure {
  bool started = false;
  int exitCode = -1;  // -1 when killed by a signal or never started
  double seconds = 0;
  double cpuSeconds = 0;
  long peakRssKiB = 0;
  bool ok() const { return started && exitCode == 0; }
};

// Runs argv[0] (searched in PATH) with argv, the environment of this process
// plus extraEnv, stdout and stderr both appended to logPath.
ProcessMeasure RunMeasured(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv,
                           const std::string& logPath);

// The path of this program's executable ("" when unknown).
std::string SelfPath();

// The launcher's entry: argv = {"measure", result file, command...}. Runs
// the command (environment and output inherited), writes its measure to the
// result file and exits with the command's exit code.
int RunMeasureCommand(int argc, char** argv);

}  // namespace vaultbench
