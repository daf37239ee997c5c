// Shared helpers of the test binaries: private temporary folders and running
// the real command-line tools that read or write our formats.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testenv {

// A fresh folder under the test run's own temporary root, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output only
  std::string errors;  // standard error (also passed on to the test's own)
};

// Runs `command` through /bin/sh; standard input is empty. A command that
// ends with another exit code than 0 is noted with what it wrote: the test
// main prints the notes of a test that fails (FailedCommandsReport).
CommandResult RunCommand(const std::string& command);

// The commands of the running test that ended with an exit code other than
// 0 (at most the last 20, the end of each output), or "" when none did; the
// notes are cleared when a test starts (ForgetFailedCommands).
std::string FailedCommandsReport();
void ForgetFailedCommands();

// True when `tool` is found on PATH; tests of a format skip with a message
// when the tool that reads it is missing.
bool HaveTool(const std::string& tool);

// A loopback port on which nothing listens: its socket is bound and never
// listens, so connections to it are refused, and while the object lives no
// other process of a parallel run can take the port and answer on it (a
// port closed after it was found free can be, and a "refused" connection
// then reaches that process's server).
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  // Frees the port (for a test that then lets another listen on it).
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Quotes a text for /bin/sh.
std::string ShellQuote(const std::string& text);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);

// The root under which this test process keeps its XDG folders and temps.
const std::string& TestRoot();

// Waits up to seconds for the child process pid to end and stores its wait
// status in *status. False when it did not end in time; it is then killed
// and reaped, so no test leaves a stray process behind. With stacks, a
// child that did not end first has every thread's stack put there (by gdb,
// when the machine has it), to tell where it hung.
bool WaitForChild(pid_t pid, int seconds, int* status, std::string* stacks = nullptr);

// Runs body in a child process as the user nobody and returns its exit code
// (-1 when it died or did not end within seconds). The folders on the way to
// TestRoot() are opened to other users for the time of the call. Needs root.
int AsNobody(const std::function<int()>& body, int seconds = 20);

}  // namespace testenv
