// Helpers of the service tests: the program and the Python stand-ins as
// child processes, the status file read through xmllint, loopback ports.
//
// Waits take a deadline only so that a broken build cannot hang the run; no
// test measures how long anything took.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace servicetest {

// The built OrvaneMonitor, the service's source folder, and the stand-ins.
std::string MonitorBinary();
std::string ServiceSourceDir();
std::string DatagramSinkScript();
std::string XmlRpcClientScript();

// A child process the test started: stdout and stderr go to files in
// outputDir. When the object goes, a child still running gets SIGTERM, then
// SIGKILL if it does not end, and is reaped.
class ChildProcess {
 public:
  // argv[0] is the program's path. env entries ("NAME=value") are added to
  // the test's own environment, replacing variables of the same name;
  // "NAME=" sets an empty value; "-NAME"
  // removes the variable.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outputDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  bool Signal(int signal);
  // The exit code once it has ended; -1 when a signal ended it or it did not
  // end within seconds (it is then killed).
  int Wait(int seconds);
  // How a child that has ended ended: "exit code N" or "signal N (NAME)";
  // otherwise "still running" or "never started".
  std::string EndedHow();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// A Unix datagram socket played by datagram_sink.py: the notification
// socket of a service manager or the system log socket.
class DatagramSink {
 public:
  // Starts the stand-in on socketPath and waits until it is bound.
  DatagramSink(const std::string& socketPath, const std::string& workDir);
  bool IsReady() const { return ready_; }
  const std::string& path() const { return socketPath_; }
  // Every datagram received so far, in order.
  std::vector<std::string> Messages() const;
  // Waits until a datagram containing text has arrived.
  bool WaitForMessage(const std::string& text, int seconds) const;

 private:
  std::string socketPath_;
  std::string outputPath_;
  ChildProcess process_;
  bool ready_ = false;
};

// Checks condition every 20 ms until it holds (true) or seconds have passed.
// A condition that takes a while to answer (it runs a program, a reader of
// the store, a listing) is asked again after as long again as it took, up
// to a second; a caller may give a longer pause.
bool WaitUntil(const std::function<bool()>& condition, int seconds, int pauseMilliseconds = 20);

// One element of a status file as xmllint reads it ("code", "text", "port");
// "" when the file or the element is missing.
std::string StatusField(const std::string& statusFile, const std::string& element);

// A loopback port that nothing used a moment ago.
int UnusedLoopbackPort();

// Points every host switch of the program (HKLM "SOFTWARE\Orvane\Hosts") at
// this machine: the account service and site at account, the S3 endpoint at
// s3, everything else at check on checkPort (a plain stand-in, where the
// peers a test does not play fail). A refusal of the machine store fails the
// calling test (check HasFatalFailure).
void SetHostSwitches(const std::string& account, const std::string& check, int checkPort, const std::string& s3);

// A port taken by a socket bound to 127.0.0.1 that does not listen: the
// service can neither bind it nor reach anyone on it.
using TakenPort = testenv::RefusedPort;

// Splits a unit file's command line at blanks (the unit has no quoting).
std::vector<std::string> SplitCommandLine(const std::string& line);

// The value of key in a unit file's text ("" when absent).
std::string UnitValue(const std::string& unitText, const std::string& key);

// The setpriv command words that give a program started by root the limits
// of a unit that systemd would apply at its exec: NoNewPrivileges and the
// capability bounding set (the capabilities root keeps). The system call,
// address family and device filters have no such stand-in.
std::vector<std::string> UnitLimitsLauncher(const std::string& unitText);

}  // namespace servicetest
