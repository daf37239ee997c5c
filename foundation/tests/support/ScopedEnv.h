// An environment variable set for the life of one object, so that a test
// pointing the program's folders (HOME, XDG_*, TMPDIR...) somewhere private
// leaves the next test the environment it found.
#pragma once

#include <cstdlib>
#include <string>

namespace testenv {

// Not thread-safe: set-up and tear-down run on the test's own thread, before
// and after any threads it starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace testenv
