// Windows made in this process on a private desktop (gui/desktop.py): the
// desktop's display and session bus go into this process's environment and
// the toolkit starts on them. The toolkit is cleaned up, the desktop stopped
// and the environment put back when the object goes, also after a failed
// assertion: what the test starts later (another desktop, a monitor) never
// inherits a display that is gone or has by now been given to another test.
//
// Use: InProcessDesktop desktop; desktop.Start(); if (HasFatalFailure()) return;
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "monitor/tests/support/ScreenGrab.h"

namespace monitortest {

// The first tool an in-process window test needs that is not installed, or
// null.
inline const char* MissingInProcessDesktopTool() {
  for (const char* tool : {"Xvfb", "dbus-daemon"}) {
    if (!testenv::HaveTool(tool)) return tool;
  }
  return nullptr;
}

class InProcessDesktop {
 public:
  InProcessDesktop() = default;
  InProcessDesktop(const InProcessDesktop&) = delete;
  InProcessDesktop& operator=(const InProcessDesktop&) = delete;

  ~InProcessDesktop() {
    if (toolkitStarted_) wxEntryCleanup();
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      if (it->second.first) setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

  // Fatal failures go through gtest: the caller checks HasFatalFailure().
  void Start() {
    desktop_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", GuiScript("desktop.py"),
                                                                        state_.path()},
                                              std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(state_.file("env").c_str(), F_OK) == 0; }, 60)) << desktop_->Stderr();
    std::istringstream env(testenv::ReadWholeFile(state_.file("env")));
    for (std::string line; std::getline(env, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) Replace(line.substr(0, equals), line.substr(equals + 1));
    }
    Replace("WAYLAND_DISPLAY", std::nullopt);
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc_, argv_));
    toolkitStarted_ = true;
  }

 private:
  // Sets name to value (unsets it without one), keeping what it was.
  void Replace(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    replaced_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  // Each variable Start changed: whether it was set, and its value.
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> replaced_;
  testenv::TempDir state_;
  testenv::TempDir work_;
  std::unique_ptr<ChildProcess> desktop_;
  bool toolkitStarted_ = false;
  // The toolkit keeps the command line it was started with.
  int argc_ = 1;
  char program_[14] = "monitor_tests";
  char* argv_[2] = {program_, nullptr};
};

// Runs the toolkit until done says so or seconds pass; done's last answer.
inline bool PumpUntil(const std::function<bool()>& done, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    wxYield();
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// Lets the toolkit draw and settle (a third of a second).
inline void Settle() {
  for (int i = 0; i < 30; ++i) {
    wxYield();
    usleep(10000);
  }
}

// The whole private screen as screenshots/<name>.png in the test's folder.
inline void Screenshot(const std::string& name) { guitest::SaveScreenshot("", name); }

// Whether ORVANE_SCREENSHOT_DIR names a folder for pictures of the windows a
// person means to look at (a test may have to show a window first).
inline bool ScreenshotsAsked() { return getenv("ORVANE_SCREENSHOT_DIR") != nullptr; }

// With ORVANE_SCREENSHOT_DIR set, the private screen as <dir>/<name>.png once
// the windows have drawn.
inline void ScreenshotIfAsked(const std::string& name) {
  if (const char* dir = getenv("ORVANE_SCREENSHOT_DIR")) {
    Settle();
    guitest::SaveScreen("", std::string(dir) + "/" + name + ".png");
  }
}

// A real key press into window, once it has the focus.
inline void PressKey(wxWindow* window, int key) {
  window->SetFocus();
  Settle();
  wxUIActionSimulator input;
  input.Char(key);
}

// PressKey, then runs the toolkit until done says the key took effect. The
// key comes back through the display after PressKey returns, later still on
// a busy machine, so a look at the window right after would often find it
// unchanged. False when done never says so within seconds.
inline bool PressKeyUntil(wxWindow* window, int key, const std::function<bool()>& done, int seconds = 60) {
  PressKey(window, key);
  return PumpUntil(done, seconds);
}

}  // namespace monitortest
