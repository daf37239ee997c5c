#include "foundation/port/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace port {

int StartUserServiceUnit(const std::string& unit, std::string& output) {
  output.clear();
  const int capture = memfd_create("systemctl-output", MFD_CLOEXEC);
  if (capture < 0) {
    output = std::string("no output buffer: ") + std::strerror(errno);
    return -1;
  }
  // The unit travels as one argument, never through a shell.
  std::vector<std::string> args = {"systemctl", "--user", "start", unit};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, capture, 1);
  posix_spawn_file_actions_adddup2(&actions, capture, 2);
  pid_t pid = -1;
  // The user's own environment: systemctl --user finds the user's manager
  // through XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
  const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(capture);
    output = std::string("cannot run systemctl: ") + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kServiceStartWaitSeconds);
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char text[4096];
  const ssize_t got = pread(capture, text, sizeof(text) - 1, 0);
  close(capture);
  output.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  if (!exited) {
    output = "systemctl did not finish in time" + (output.empty() ? std::string() : ": " + output);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace port
