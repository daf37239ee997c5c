// The stop request of a foreground daemon: SIGTERM (what systemd sends) and
// SIGINT (Ctrl-C in a terminal) stop the service the way a stop from the
// service manager does. The signal handler only writes a byte to a pipe; a
// thread of the caller's waits for it and runs the stop, where any work may
// be done.
//
// Thread rule: one watcher per process, made and destroyed on the main
// thread; Wait on one thread, Cancel from any. Never throws.
#pragma once

namespace port {

class StopSignalWatcher {
 public:
  // Installs the handlers for SIGTERM and SIGINT (from here on they no longer
  // end the process).
  StopSignalWatcher();
  // Restores the previous handlers.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Blocks until a stop signal arrives (returns its number) or Cancel is
  // called (returns 0). A signal that came before Wait is not lost.
  int Wait();

  // Makes a waiting (or the next) Wait return 0.
  void Cancel();

  // False when the pipe or the handlers could not be set up; Wait then
  // returns 0 at once.
  bool IsValid() const { return valid_; }

 private:
  bool valid_ = false;
};

}  // namespace port
