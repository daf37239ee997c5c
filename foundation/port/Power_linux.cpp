#include "foundation/port/Power.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/threads/AsyncThread.h"

extern char** environ;

namespace {

// ---- Keep-awake -----------------------------------------------------------------

// The inhibitor child: "systemd-inhibit ... cat" with cat reading a pipe
// whose only writer is this process. Closing our end (or this process
// ending) ends cat, systemd-inhibit and with them the inhibitor, so the
// system can never be left unable to sleep by a crash here.
struct KeepAwakeState {
  std::mutex lock;
  bool required = false;
  pid_t child = -1;
  int pipeWriter = -1;
};

// Never destroyed: the wake-timer thread may still use it during exit.
KeepAwakeState& KeepAwake() {
  static KeepAwakeState* state = new KeepAwakeState;
  return *state;
}

// Reaps the child when it has ended; false while it still runs. An ended
// child no longer holds anything.
bool ChildEnded(pid_t child, bool wait) {
  // Up to 2 s for the child to go when asked to; it goes at once unless the
  // login manager is slow to answer.
  for (int tries = 0;; ++tries) {
    int status = 0;
    const pid_t rc = waitpid(child, &status, WNOHANG);
    if (rc == child || (rc < 0 && errno == ECHILD)) return true;
    if (!wait || tries >= 200) return false;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void TakeInhibitor(KeepAwakeState& state) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child should not die of our signal mask or ignored signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // "idle" as on Windows: the system must not sleep for being idle, while a
  // user who asks for sleep still gets it.
  char program[] = "systemd-inhibit";
  char what[] = "--what=idle";
  char who[] = "--who=OrvaneMonitor";
  char why[] = "--why=Backup or sync in progress";
  char mode[] = "--mode=block";
  char command[] = "cat";
  char* argv[] = {program, what, who, why, mode, command, nullptr};
  pid_t child = -1;
  const int rc = posix_spawnp(&child, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    // No inhibitor service here: keeping awake does nothing.
    close(fds[1]);
    return;
  }
  state.child = child;
  state.pipeWriter = fds[1];
}

void ReleaseInhibitor(KeepAwakeState& state) {
  if (state.pipeWriter >= 0) close(state.pipeWriter);
  state.pipeWriter = -1;
  if (state.child > 0 && !ChildEnded(state.child, true)) {
    // Still there after the grace time: end it so it cannot hold on.
    kill(state.child, SIGTERM);
    ChildEnded(state.child, true);
  }
  state.child = -1;
}

// ---- Wake timer -------------------------------------------------------------------

struct WakeTimerState {
  std::mutex lock;
  bool made = false;
  int fd = -1;
  std::atomic<int> clock{-1};
  std::atomic<uint64> fired{0};
};

WakeTimerState& WakeTimer() {
  static WakeTimerState* state = new WakeTimerState;
  return *state;
}

// The completion routine's thread: waits for the timer and runs the routine
// each time it fires. Lives as long as the process.
int WakeTimerThread(void* data) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
  for (;;) {
    uint64 expirations = 0;
    const ssize_t n = read(fd, &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) {
      {
        // Taking the arming lock orders the routine after whatever the
        // arming thread did before ScheduleWakeUp; the kernel's timer alone
        // is no ordering the memory model (or a race checker) knows of.
        std::lock_guard<std::mutex> guard(WakeTimer().lock);
        WakeTimer().fired.fetch_add(1);
      }
      WakeTimerRoutine();
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECANCELED)) continue;
    return 0;
  }
}

}  // namespace

void SetKeepSystemAwake(bool systemRequired) {
  KeepAwakeState& state = KeepAwake();
  std::lock_guard<std::mutex> guard(state.lock);
  // A child that ended on its own (no login manager to talk to) holds
  // nothing; forget it so it does not linger as a zombie.
  if (state.child > 0 && ChildEnded(state.child, false)) {
    if (state.pipeWriter >= 0) close(state.pipeWriter);
    state.pipeWriter = -1;
    state.child = -1;
  }
  if (systemRequired == state.required) return;
  state.required = systemRequired;
  if (systemRequired)
    TakeInhibitor(state);
  else
    ReleaseInhibitor(state);
}

bool ScheduleWakeUp(int64 unixTime) {
  WakeTimerState& state = WakeTimer();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.made) {
    // Made once; when that fails, every later call fails too.
    state.made = true;
    int clock = CLOCK_REALTIME_ALARM;
    int fd = timerfd_create(clock, TFD_CLOEXEC);
    if (fd < 0) {
      // Without CAP_WAKE_ALARM (or an RTC that can wake the system) the
      // timer still fires while the system runs.
      clock = CLOCK_REALTIME;
      fd = timerfd_create(clock, TFD_CLOEXEC);
    }
    if (fd >= 0) {
      ThreadHandle handle;
      if (StartThreadHelper("WakeTimer", &handle, nullptr, WakeTimerThread,
                            reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0) {
        port::DetachThread(handle);
        state.fd = fd;
        state.clock.store(clock);
      } else {
        close(fd);
      }
    }
  }
  if (state.fd < 0) return false;

  itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(unixTime);
  // A zero time would disarm the timer; a time long past must fire at once.
  if (unixTime <= 0) {
    when.it_value.tv_sec = 0;
    when.it_value.tv_nsec = 1;
  }
  return timerfd_settime(state.fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

void WakeTimerRoutine() { SetKeepSystemAwake(true); }

namespace port {

int WakeTimerClock() { return WakeTimer().clock.load(); }

uint64 WakeTimerFiredCount() { return WakeTimer().fired.load(); }

}  // namespace port
