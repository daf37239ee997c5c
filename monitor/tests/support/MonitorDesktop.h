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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/OVConfiguration.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/api/OVServiceAccess.h"
#include "service/host/OVService.h"
#include "monitor/tests/support/ScreenGrab.h"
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
    if (scriptHost_ && scriptHost_->Running()) {
      scriptHost_->Signal(SIGTERM);
      scriptHost_->Wait(30);
    }
    if (desktop_ && desktop_->Running()) {
      desktop_->Signal(SIGTERM);
      desktop_->Wait(30);
    }
    DiskServiceTest::TearDown();
  }

  // Asked once a process: the answer cannot change while the tests run.
  static bool HaveAccessibility() {
    static const bool have = testenv::RunCommand("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").exitCode == 0;
    return have;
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
    // The helper scripts run in children of one process of the desktop's
    // (gui/scripthost.py); where it cannot start, each runs on its own.
    const std::string socket = desktopState_.file("scripthost.socket");
    if (socket.size() < sizeof(sockaddr_un::sun_path)) {
      scriptHost_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/python3", GuiScript("scripthost.py"), socket}, desktopEnv_,
          work_.path());
      WaitUntil([&] { return access(socket.c_str(), F_OK) == 0 || !scriptHost_->Running(); }, 60);
      if (access(socket.c_str(), F_OK) == 0) scriptSocket_ = socket;
    }
  }

  // Runs one of the desktop's helper scripts (atspi.py, widgets.py,
  // texts.py, windowdriver.py, sni.py) with its arguments, or "-c" and
  // Python statements, on the desktop; the output has the script's standard
  // error too when withStderr.
  testenv::CommandResult Script(const std::vector<std::string>& argv, bool withStderr = false) {
    testenv::CommandResult answer;
    if (!scriptSocket_.empty() && AskScriptHost(argv, withStderr, answer)) return answer;
    std::string command = "/usr/bin/python3";
    if (argv[0] == "-c") {
      command += " -c";
    } else {
      command += " " + testenv::ShellQuote(GuiScript(argv[0].c_str()));
    }
    for (size_t i = 1; i < argv.size(); ++i) command += " " + testenv::ShellQuote(argv[i]);
    return testenv::RunCommand(X(command) + (withStderr ? " 2>&1" : " 2>/dev/null"));
  }

  // The same for a script's arguments written as shell words.
  testenv::CommandResult ScriptLine(const std::string& script, const std::string& shellWords,
                                    bool withStderr = false) {
    testenv::CommandResult answer;
    if (!scriptSocket_.empty() && AskScriptHost({"shell-words", script, shellWords}, withStderr, answer)) {
      return answer;
    }
    return testenv::RunCommand(X("/usr/bin/python3 " + testenv::ShellQuote(GuiScript(script.c_str())) + " " +
                                 shellWords) +
                               (withStderr ? " 2>&1" : " 2>/dev/null"));
  }

  // The same for a script that takes the desktop's state folder first.
  testenv::CommandResult DesktopScriptRun(const std::string& script, std::vector<std::string> args,
                                          bool withStderr = false) {
    args.insert(args.begin(), {script, desktopState_.path()});
    return Script(args, withStderr);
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

  // "title|icon|status" of the tray item, "" while there is none.
  std::string Tray() {
    testenv::CommandResult r = DesktopScriptRun("sni.py", {"show"});
    return r.exitCode == 0 ? WithoutLineEnds(r.output) : std::string();
  }

  bool ClickTray(const std::string& label) {
    return DesktopScriptRun("sni.py", {"click", label}).exitCode == 0;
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

  // For a window that never showed: whether the child that should show it
  // still runs, what it printed and, while it runs, where each of its
  // threads waits (gdb's backtraces, when gdb is there).
  static std::string ChildState(ChildProcess& child) {
    const bool running = child.Running();
    std::string state = std::string("the child ") + (running ? "runs" : "ended (" + child.EndedHow() + ")") +
                        "; its output:\n" + child.Stdout() + "its errors:\n" + child.Stderr();
    if (running && testenv::HaveTool("gdb")) {
      state += "its threads:\n" + testenv::RunCommand("gdb -batch -nx -p " + std::to_string(child.pid()) +
                                                      " -ex 'thread apply all bt 40' 2>/dev/null | grep -E '^(Thread|#)'")
                                       .output;
    }
    return state;
  }

  // Whether a window titled exactly title is shown.
  bool WindowTitledShown(const std::string& title) { return WindowShown("^" + title + "$"); }

  // The desktop's whole screen as screenshots/<name>.png.
  void Screenshot(const std::string& name) { guitest::SaveScreenshot(guitest::DisplayOf(desktopEnv_), name); }

  // "role: name" lines of the monitor's widgets, as the accessibility bus
  // tells them to a screen reader.
  std::string Widgets() { return DesktopScriptRun("widgets.py", {"dump"}, true).output; }

  bool HasWidget(const std::string& line) { return Widgets().find(line + "\n") != std::string::npos; }

  // Activates the first widget of that role and name (a menu item in a
  // closed menu too).
  bool ClickWidget(const std::string& role, const std::string& name) {
    return DesktopScriptRun("widgets.py", {"click", role, name}).exitCode == 0;
  }

  // The first showing element of role whose name starts with prefix, ""
  // when there is none.
  std::string Accessible(const std::string& role, const std::string& prefix) {
    testenv::CommandResult r = Script({"atspi.py", "OrvaneMonitor", "find", role, prefix});
    return r.exitCode == 0 ? WithoutLineEnds(r.output) : std::string();
  }

  // Runs one of atspi.py's commands ("click", "enabled", ...) on the
  // monitor's element of that exact name.
  bool Atspi(const std::string& command, const std::string& name) {
    return Script({"atspi.py", "OrvaneMonitor", command, name}).exitCode == 0;
  }

  // Presses a tool or button by its exact name.
  bool Press(const std::string& name) { return Atspi("click", name); }

  // Activates one of the monitor's menu items.
  bool ChooseMenuItem(const std::string& name) {
    return DesktopScriptRun("texts.py", {"menu", name}).exitCode == 0;
  }

  // The text of every text view of the monitor.
  std::string TextViews() { return DesktopScriptRun("texts.py", {"text"}, true).output; }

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

  // One request to the desktop's script host; false when it cannot be
  // reached (the caller runs the script itself). A request it took and did
  // not answer fails (exit code -1) rather than run twice: a click could be
  // given twice.
  bool AskScriptHost(const std::vector<std::string>& argv, bool withStderr, testenv::CommandResult& answer) {
    // A check starts 0.4 s after the last one ended at the soonest: about
    // what a script started on its own took to load and answer, so a wait
    // that asks again and again asks the monitor and the buses no more often
    // than it did then, and runs no more checks than it needs.
    const auto sinceLast = std::chrono::steady_clock::now() - lastScript_;
    if (sinceLast < kScriptSpacing) std::this_thread::sleep_for(kScriptSpacing - sinceLast);
    struct Stamp {
      std::chrono::steady_clock::time_point& at;
      ~Stamp() { at = std::chrono::steady_clock::now(); }
    } stamp{lastScript_};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, scriptSocket_.c_str(), scriptSocket_.size() + 1);
    int connected;
    do {
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
      ::close(fd);
      return false;
    }
    std::string request = withStderr ? "1" : "0";
    for (const std::string& arg : argv) request += std::string(1, '\0') + arg;
    bool sent = true;
    for (size_t at = 0; sent && at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent = n > 0;
      at += sent ? static_cast<size_t>(n) : 0;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[65536];
    while (sent) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t line = reply.find('\n');
    if (!sent || line == std::string::npos) {
      answer.exitCode = -1;
      answer.output = "the desktop's script host gave no answer\n";
      return true;
    }
    answer.exitCode = std::atoi(reply.substr(0, line).c_str());
    answer.output = reply.substr(line + 1);
    return true;
  }

  testenv::TempDir desktopState_;
  std::unique_ptr<ChildProcess> desktop_;
  std::unique_ptr<ChildProcess> scriptHost_;
  std::string scriptSocket_;
  static constexpr std::chrono::milliseconds kScriptSpacing{400};
  std::chrono::steady_clock::time_point lastScript_{};
  std::vector<std::string> desktopEnv_;
  std::vector<std::unique_ptr<ChildProcess>> monitors_;
};

}  // namespace monitortest
