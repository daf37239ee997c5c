#include "bench/vault/MeasuredProcess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vaultbench {

namespace {

// Forks and execs args (null-terminated) with envp (null: this process's),
// stdout and stderr to log (-1: unchanged), and reaps it.
ProcessMeasure ForkExecWait(char* const* args, char* const* envp, int log) {
  ProcessMeasure measure;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return measure;
  if (pid == 0) {
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (envp != nullptr) {
      execvpe(args[0], args, envp);
    } else {
      execvp(args[0], args);
    }
    _exit(127);
  }
  measure.started = true;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measure.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  measure.peakRssKiB = usage.ru_maxrss;
  measure.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

}  // namespace

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

ProcessMeasure RunMeasured(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv,
                           const std::string& logPath) {
  ProcessMeasure measure;
  // The command goes through a launcher of its own (this program again,
  // "measure"): a forked child's peak resident set starts at its parent's
  // size at the fork and keeps that mark across exec, so forking the tool
  // from this process, which holds the data set's state, would charge that
  // to the tool. The launcher is small when it forks.
  const std::string resultPath = logPath + ".measure";
  unlink(resultPath.c_str());
  std::vector<std::string> launcher = {SelfPath(), "measure", resultPath};
  launcher.insert(launcher.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : launcher) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment and the log are made before the fork: the child must
  // not allocate between fork and exec (another thread of the parent may
  // hold the allocator's lock).
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced = replaced || entry.rfind(extra.first + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : extraEnv) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return measure;
  const ProcessMeasure launched = ForkExecWait(args.data(), envp.data(), log);
  close(log);
  FILE* result = fopen(resultPath.c_str(), "r");
  if (!launched.started || result == nullptr) return measure;
  int started = 0;
  if (fscanf(result, "%d %d %lf %lf %ld", &started, &measure.exitCode, &measure.seconds, &measure.cpuSeconds,
             &measure.peakRssKiB) == 5)
    measure.started = started != 0;
  fclose(result);
  unlink(resultPath.c_str());
  return measure;
}

int RunMeasureCommand(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  const ProcessMeasure m = ForkExecWait(args.data(), nullptr, -1);
  FILE* result = fopen(argv[1], "w");
  if (result == nullptr) return 2;
  fprintf(result, "%d %d %.6f %.6f %ld\n", m.started ? 1 : 0, m.exitCode, m.seconds, m.cpuSeconds, m.peakRssKiB);
  fclose(result);
  return m.exitCode < 0 ? 1 : m.exitCode;
}

}  // namespace vaultbench
