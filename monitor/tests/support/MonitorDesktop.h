// The desktop monitor as a user meets it: a real OrvaneMonitor on a private X
// display and D-Bus session (monitor/tests/gui/desktop.py) driving the real
// service over its port, with the helpers that read and drive its windows
// through the accessibility bus (gui/widgets.py, gui/atspi.py, gui/texts.py)
// and the tray host (gui/sni.py). Every window test of the monitor builds on
// this fixture and adds only what its own scenarios need.
//
// Header only: the paths come from the monitor tests' generated path header.
// One thread; the fixture stops the monitors and the desktop it started.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "service/tests/support/DiskServiceTest.h"

namespace monitortest {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

// text as a Python string literal.
inline std::string PythonLiteral(const std::string& text) {
  std::string out = "'";
  for (unsigned char ch : text) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
    out += (ch >= 0x20 && ch < 0x7f && ch != '\\' && ch != '\'') ? std::string(1, static_cast<char>(ch))
                                                                   : std::string(escaped);
  }
  return out + "'";
}

inline std::string GuiScript(const char* name) { return std::string(ORVANE_MONITOR_GUI_DIR) + "/" + name; }

// text without its trailing line ends.
inline std::string WithoutLineEnds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The look a monitor is started with: the desktop's defaults, or a doubled
// scale with a dark theme.
enum class Look { kPlain, kScaledDark };

class MonitorDesktopTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "import"}) {
      if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup-debian.sh)";
    }
    DiskServiceTest::SetUp();
  }

  void TearDown() override {
    for (auto& monitor : monitors_) {
      if (monitor->Running()) monitor->Signal(SIGKILL);
      monitor->Wait(30);
    }
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    DiskServiceTest::TearDown();
  }

  static bool HaveAccessibility() {
    return testenv::RunCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").exitCode == 0;
  }

  // Starts the desktop: "--watcher", "--trayer" or nothing (no tray host).
  void StartDesktop(const std::string& tray) {
    std::vector<std::string> argv = {"/usr/bin/python3", GuiScript("desktop.py"), desktopState_.path()};
    if (!tray.empty()) argv.push_back(tray);
    desktop_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(desktopState_.file("env").c_str(), F_OK) == 0; }, 60))
        << desktop_->Stderr();
    std::istringstream env(testenv::ReadWholeFile(desktopState_.file("env")));
    for (std::string line; std::getline(env, line);) {
      if (!line.empty()) desktopEnv_.push_back(line);
    }
  }

  // A monitor on the desktop with args after its service port, and extraEnv
  // added to the desktop's environment.
  ChildProcess& StartMonitor(const std::vector<std::string>& args = {}, Look look = Look::kScaledDark,
                             const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv = {servicetest::MonitorBinary(), "--servicePort=" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = desktopEnv_;
    env.push_back("WAYLAND_DISPLAY=");
    if (look == Look::kScaledDark) env.insert(env.end(), {"GDK_SCALE=2", "GTK_THEME=Adwaita:dark"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    monitors_.push_back(std::make_unique<ChildProcess>(argv, env, work_.path()));
    return *monitors_.back();
  }

  // The command line of one of the desktop's helper scripts that takes the
  // desktop's state folder first (sni.py, widgets.py, texts.py).
  std::string DesktopScript(const char* script, const std::string& args) {
    return "/usr/bin/python3 " + testenv::ShellQuote(GuiScript(script)) + " " +
           testenv::ShellQuote(desktopState_.path()) + " " + args;
  }

  // "title|icon|status" of the tray item, "" while there is none.
  std::string Tray() {
    testenv::CommandResult r = testenv::RunCommand(DesktopScript("sni.py", "show 2>/dev/null"));
    return r.exitCode == 0 ? WithoutLineEnds(r.output) : std::string();
  }

  bool ClickTray(const std::string& label) {
    return testenv::RunCommand(DesktopScript("sni.py", "click " + testenv::ShellQuote(label))).exitCode == 0;
  }

  // The prefix that gives a command the desktop's display and bus.
  std::string Env() {
    std::string prefix;
    for (const std::string& line : desktopEnv_) prefix += testenv::ShellQuote(line) + " ";
    return prefix.empty() ? std::string() : "env " + prefix;
  }

  std::string X(const std::string& command) { return Env() + command; }

  // Whether a window whose title holds title is shown.
  bool WindowShown(const std::string& title) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(title) +
                                 " >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // Whether a window titled exactly title is shown.
  bool WindowTitledShown(const std::string& title) { return WindowShown("^" + title + "$"); }

  void Screenshot(const std::string& name) {
    ::mkdir("screenshots", 0755);
    testenv::RunCommand(X("import -window root screenshots/" + name + ".png >/dev/null 2>&1"));
  }

  // "role: name" lines of the monitor's widgets, as the accessibility bus
  // tells them to a screen reader.
  std::string Widgets() { return testenv::RunCommand(DesktopScript("widgets.py", "dump 2>&1")).output; }

  bool HasWidget(const std::string& line) { return Widgets().find(line + "\n") != std::string::npos; }

  // Activates the first widget of that role and name (a menu item in a
  // closed menu too).
  bool ClickWidget(const std::string& role, const std::string& name) {
    return testenv::RunCommand(DesktopScript("widgets.py", "click " + testenv::ShellQuote(role) + " " +
                                                                testenv::ShellQuote(name)))
               .exitCode == 0;
  }

  // The first showing element of role whose name starts with prefix, ""
  // when there is none.
  std::string Accessible(const std::string& role, const std::string& prefix) {
    testenv::CommandResult r = testenv::RunCommand(
        X("/usr/bin/python3 " + testenv::ShellQuote(GuiScript("atspi.py")) + " OrvaneMonitor find " +
          testenv::ShellQuote(role) + " " + testenv::ShellQuote(prefix) + " 2>/dev/null"));
    return r.exitCode == 0 ? WithoutLineEnds(r.output) : std::string();
  }

  // Runs one of atspi.py's commands ("click", "enabled", ...) on the
  // monitor's element of that exact name.
  bool Atspi(const std::string& command, const std::string& name) {
    return testenv::RunCommand(X("/usr/bin/python3 " + testenv::ShellQuote(GuiScript("atspi.py")) +
                                 " OrvaneMonitor " + command + " " + testenv::ShellQuote(name) + " >/dev/null 2>&1"))
               .exitCode == 0;
  }

  // Presses a tool or button by its exact name.
  bool Press(const std::string& name) { return Atspi("click", name); }

  // Activates one of the monitor's menu items.
  bool ChooseMenuItem(const std::string& name) {
    return testenv::RunCommand(DesktopScript("texts.py", "menu " + testenv::ShellQuote(name))).exitCode == 0;
  }

  // The text of every text view of the monitor.
  std::string TextViews() { return testenv::RunCommand(DesktopScript("texts.py", "text 2>&1")).output; }

  // The desktop's opener, recording what it is asked to open in a log (its
  // path is returned): xdg-open first on the PATH that the returned
  // "PATH=..." line gives a monitor, and the default handler of web
  // addresses and folders (which the toolkit asks before xdg-open) the same
  // recording script. Fatal failures: check HasFatalFailure().
  std::string InstallRecordingOpener(std::string& pathLine) {
    const std::string bin = work_.file("bin");
    EXPECT_TRUE(port::EnsureDirectory(bin, 0755));
    const std::string opened = work_.file("opened.log");
    const std::string opener = bin + "/xdg-open";
    testenv::WriteWholeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + testenv::ShellQuote(opened) + "\n");
    chmod(opener.c_str(), 0755);
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (dataHome == nullptr || configHome == nullptr) {
      ADD_FAILURE() << "the test run sets XDG_DATA_HOME and XDG_CONFIG_HOME";
      return opened;
    }
    const std::string applications = std::string(dataHome) + "/applications";
    EXPECT_TRUE(port::EnsureDirectory(applications, 0700));
    testenv::WriteWholeFile(applications + "/orvane-test-opener.desktop",
                            "[Desktop Entry]\nType=Application\nName=Recording opener\nExec=" + opener +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n"
                                "NoDisplay=true\n");
    EXPECT_TRUE(port::EnsureDirectory(configHome, 0700));
    testenv::WriteWholeFile(std::string(configHome) + "/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=orvane-test-opener.desktop\n"
                            "x-scheme-handler/https=orvane-test-opener.desktop\n"
                            "inode/directory=orvane-test-opener.desktop\n");
    pathLine = "PATH=" + bin + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    return opened;
  }

  // Where the service keeps its settings.
  static std::string ServiceSettingsFile() { return port::CommonAppDataDirectory() + "/orvane-settings.xml"; }

  // The service started with settings in place before it starts.
  void StartServiceWith(const std::string& settings) {
    testenv::WriteWholeFile(ServiceSettingsFile(), settings);
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
  }

  // The service with a configured disk (after tweak): its settings are in
  // place before it starts, so a monitor that finds it never meets an empty
  // configuration.
  void StartConfiguredService(const std::function<void(GlobalConfig&, BucketConfig&)>& tweak = nullptr) {
    StartServiceWith(ConfigText(tweak));
  }

  // Waits for the service's status file and its API token.
  void WaitForService() {
    const std::string runtime = static_cast<const char*>(ServiceRuntimeDirectory());
    const std::string status = runtime + "/" + OVService::kStatusFileName;
    const std::string token = static_cast<const char*>(ServiceTokenPath(runtime.c_str(), port_));
    ASSERT_TRUE(WaitUntil([&] { return access(status.c_str(), F_OK) == 0 && access(token.c_str(), F_OK) == 0; }, 120))
        << daemon_->Stderr();
  }

  void StopService() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(120), 0) << daemon_->Stderr();
  }

  // Runs a Python body with a greeted client c of the service (module
  // orvane_xmlrpc); its exit code and output.
  testenv::CommandResult ClientSession(const std::string& body) {
    const std::string script = work_.file("client.py");
    testenv::WriteWholeFile(script, "import orvane_xmlrpc as ox\nc = ox.ServiceClient(" + std::to_string(port_) +
                                        ")\nc.hello()\n" + body);
    const std::string client = servicetest::XmlRpcClientScript();
    return testenv::RunCommand("PYTHONPATH=" + testenv::ShellQuote(client.substr(0, client.rfind('/'))) +
                               " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + testenv::ShellQuote(script) + " 2>&1");
  }

  // The disk's vault, made through the service before the monitor comes,
  // as the set-up wizard leaves it. Fatal failures: check HasFatalFailure().
  void MakeVault(const std::string& config) {
    const testenv::CommandResult prepared = ClientSession(VaultSetup(config));
    ASSERT_EQ(prepared.exitCode, 0) << prepared.output << daemon_->Stderr();
  }

  // A client-session body that gives the service config and makes its
  // disk's vault, as the set-up wizard leaves them; later lines may use
  // mgr(name, **params) and bucket.
  static std::string VaultSetup(const std::string& config) {
    return "h = c.call('ManagerRetain')['objectHandle']\n"
           "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
           "mgr('SetConfig', configuration=" +
           PythonLiteral(config) +
           ")\n"
           "mgr('Startup')\n"
           "import xml.etree.ElementTree as ET\n"
           "bucket = int(ET.fromstring(mgr('GetActiveConfiguration')['return'])"
           ".find('.//BucketConfig/bucketID').text)\n"
           "mgr('CreateBackupVault', bucketID=bucket)\n"
           "mgr('SaveConfig', allowUserInteraction=0)\n";
  }

  testenv::TempDir desktopState_;
  std::unique_ptr<ChildProcess> desktop_;
  std::vector<std::string> desktopEnv_;
  std::vector<std::unique_ptr<ChildProcess>> monitors_;
};

}  // namespace monitortest
