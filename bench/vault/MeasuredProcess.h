// MeasuredProcess: runs one command as a child process and measures it the
// same way whatever the program: wall time from fork to reaping, user and
// system CPU time, and the peak resident set the kernel recorded for it
// (wait4's ru_maxrss). Both sides of the vault benchmark run through it, so
// neither is measured inside the benchmark's own process.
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

}  // namespace vaultbench
