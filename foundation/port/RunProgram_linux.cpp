/*
 * Starts a child process with posix_spawn, polls until it ends or its deadline passes, then hands
 * back its exit code and the start of its output. Both output streams go into one in-memory file
 * rather than a pipe, so a child that writes a lot doesn't block waiting for a reader, and nothing
 * is read until the wait is over.
 */
#include "foundation/port/RunProgram.h"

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

extern char** environ;

namespace port {

int RunProgram(const ProgramRun& run, std::string* output) {
  output->clear();
  const int capture = memfd_create("program-output", MFD_CLOEXEC);
  if (capture < 0) {
    *output = std::string("no output buffer: ") + std::strerror(errno);
    return -1;
  }
  // These pointers borrow the strings in run, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(run.program.c_str()));
  for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (run.environment) {
    for (const std::string& e : *run.environment) env.push_back(const_cast<char*>(e.c_str()));
    // An environment that is set but empty leaves just this terminator, so the child gets no
    // variables at all.
    env.push_back(nullptr);
  }
  char* const* envp = run.environment ? env.data() : environ;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates lack the close-on-exec flag that capture carries, so they survive into the
  // program.
  posix_spawn_file_actions_adddup2(&actions, capture, 1);
  posix_spawn_file_actions_adddup2(&actions, capture, 2);
  pid_t pid = -1;
  const int spawned = run.searchPath ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp)
                                     : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn calls return the error number instead of setting errno.
  if (spawned != 0) {
    close(capture);
    *output = "cannot run " + run.program + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.waitSeconds);
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The program's own words, at most a few kilobytes (a daemon it left
  // behind may still hold the buffer: it is read from its start, not to its
  // end).
  char text[4096];
  // The child's writes moved the shared file offset, so the read names offset 0 itself.
  const ssize_t got = pread(capture, text, sizeof(text) - 1, 0);
  close(capture);
  output->assign(text, got > 0 ? static_cast<size_t>(got) : 0);
  while (!output->empty() && (output->back() == '\n' || output->back() == ' ')) output->pop_back();
  if (!exited) {
    *output = run.program + " did not finish in time" + (output->empty() ? "" : ": " + *output);
    return -1;
  }
  // Exit code 3 gives 3; death by a signal gives -1, with the output kept.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace port
