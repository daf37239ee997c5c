#include "foundation/port/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace port {

namespace {

// The pipe between the handler and Wait. A handler may only do
// async-signal-safe work, so it writes the signal number and nothing else.
int g_pipe[2] = {-1, -1};
struct sigaction g_previousTerm;
struct sigaction g_previousInt;

void OnStopSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a wake-up; losing this one changes nothing.
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher() {
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks in Wait; only the handler's end must never block.
  fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &action, &g_previousTerm) != 0) return;
  if (sigaction(SIGINT, &action, &g_previousInt) != 0) {
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    return;
  }
  valid_ = true;
}

StopSignalWatcher::~StopSignalWatcher() {
  if (valid_) {
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    sigaction(SIGINT, &g_previousInt, nullptr);
  }
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int StopSignalWatcher::Wait() {
  if (!valid_) return 0;
  unsigned char byte = 0;
  ssize_t got;
  do {
    got = read(g_pipe[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 ? byte : 0;
}

void StopSignalWatcher::Cancel() {
  if (!valid_) return;
  unsigned char zero = 0;
  ssize_t ignored = write(g_pipe[1], &zero, 1);
  (void)ignored;
}

}  // namespace port
