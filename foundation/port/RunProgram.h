// Running a helper program to its end, with a time limit and its output
// kept: for the system's own tools (systemctl, mount.davfs, umount) whose
// exit code and few words are all the caller needs.
//
// Thread rule: safe from any thread; blocks until the program ends or its
// time is up. Never throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace port {

struct ProgramRun {
  // An absolute path, or with searchPath a name looked up in PATH; it is the
  // program's first argument too.
  std::string program;
  bool searchPath = false;
  // The arguments after the program's name, each one argument as it stands
  // (never through a shell).
  std::vector<std::string> args;
  // "NAME=value" entries; none: the caller's own environment.
  std::optional<std::vector<std::string>> environment;
  // How long it may run before it is killed.
  int waitSeconds = 60;
};

// Runs run.program with its input from /dev/null and what it writes to
// standard output and error kept together. The exit code, or -1 when it
// could not start, did not end by itself or ran past run.waitSeconds (then
// it is killed). *output holds the start of what it wrote (a few kilobytes,
// without trailing line breaks and spaces), or why it failed.
int RunProgram(const ProgramRun& run, std::string* output);

}  // namespace port
