// The gateway login as a user meets it: a real OrvaneMonitor on a private X
// display (monitor/tests/gui/desktop.py) leaves its service through "&Help"
// > "Connect to Remote Service...", logs in to the account stand-in and
// connects to the relay gateway stand-in (net/tests/standins/gatewayserver.py,
// HTTPS with the test CA); a stand-in remote service on the account's
// channel (monitor/tests/gui/remoteservice.py) checks the monitor's
// signature and relays its calls to the real service on this machine.
//
// Screenshots (GDK_SCALE=2, a dark theme) go to screenshots/ in the test's
// working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"
#include "service/glue/HostSwitches.h"

namespace {

using monitortest::GuiScript;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

// The account's key pair: the account service hands out the private half,
// the remote service knows the public one.
constexpr char kAccountKey[] = "1f2e3d4c5b6a79880716253443526170fedcba98765432100123456789abcdef";
constexpr char kConnector[] = "Orvane Management";
constexpr char kMenuItem[] = "Connect to Remote Service...";

class GatewayLoginTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
    MonitorDesktopTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The account service of these tests hands out the account's private
    // key, with which the monitor proves itself to the remote service.
    account_ = std::make_unique<standin::StandIn>(
        "accountserver.py",
        std::vector<std::string>{"--user", servicetest::kUser, "--password", servicetest::kPassword, "--ticket",
                                 servicetest::kTicket, "--account-key", kAccountKey, "--account-key-type", "private",
                                 "--answer-dir", answers_.path()},
        true);
    ASSERT_TRUE(account_->ok()) << account_->error();
    SetSwitch("AccountService", account_->host());
    // One gateway server.
    testenv::WriteWholeFile(work_.file("options.xml"),
                            "<options><signservercount>0</signservercount>"
                            "<backupsignservercount>0</backupsignservercount>"
                            "<gatewaycount>1</gatewaycount></options>");
  }

  void TearDown() override {
    if (remote_ && remote_->Running()) remote_->Signal(SIGKILL);
    MonitorDesktopTest::TearDown();
  }

  void SetSwitch(const char* name, const std::string& value) {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString(name, value.c_str())) << name;
  }

  // How many windows of that title are shown.
  int WindowsShown(const std::string& title) {
    const std::string out = testenv::RunCommand(Env() + "xdotool search --onlyvisible --name " +
                                                testenv::ShellQuote("^" + title + "$") + " 2>/dev/null")
                                .output;
    int count = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
    return count;
  }

  // Keys into the window of title, one xdotool step each ("type" takes
  // every word after it as text, so each step is a command of its own).
  bool Keys(const std::string& title, const std::vector<std::string>& steps) {
    const std::string focus = Env() + "xdotool search --onlyvisible --name " + testenv::ShellQuote("^" + title + "$") +
                              " windowfocus --sync >/dev/null 2>&1";
    if (testenv::RunCommand(focus).exitCode != 0) return false;
    for (const std::string& step : steps) {
      if (testenv::RunCommand(Env() + "xdotool " + step + " >/dev/null 2>&1").exitCode != 0) return false;
    }
    return true;
  }

  static std::string Type(const std::string& text) { return "type --delay 20 " + testenv::ShellQuote(text); }

  // The monitor's settings with the e-mail address remembered: the login
  // fills it in and puts the focus in the password field.
  void RememberUser() {
    const std::string settings = port::UserSettingsDirectory() + "/orvanemonitor-settings.xml";
    ASSERT_TRUE(port::EnsureDirectory(port::UserSettingsDirectory(), 0700));
    testenv::WriteWholeFile(settings, std::string("<MonitorConfiguration><gateway.username>") + servicetest::kUser +
                                          "</gateway.username></MonitorConfiguration>");
  }

  // The main window offers the gateway once it knows one is configured;
  // choosing it leaves the service for the gateway login.
  void OpenGatewayLogin(ChildProcess& monitor) {
    ASSERT_TRUE(WaitUntil([&] { return Widgets().find(std::string("menu item: ") + kMenuItem) != std::string::npos; },
                          90))
        << Widgets() << monitor.Stderr();
    ASSERT_TRUE(ClickWidget("menu item", kMenuItem));
    const bool shown = WaitUntil([&] { return WindowsShown(kConnector) == 1; }, 60);
    if (!shown) Screenshot("gateway-login-missing");
    ASSERT_TRUE(shown) << monitor.Stderr() << Widgets();
    ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Login"); }, 30));
  }

  // This machine's service, reached only through the gateway at
  // gatewayHost, as the account's remote service; what it relays goes to
  // RelayedLog().
  void StartRemoteService(const std::string& gatewayHost) {
    const std::string publicKey = static_cast<const char*>(ECCDerivePublicKey(kAccountKey));
    const std::string ready = work_.file("remote.ready");
    remote_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", GuiScript("remoteservice.py"), "--gateway", gatewayHost,
                                 "--cafile", objectstore::GetObjectStoreEnv().CAFile(), "--channel",
                                 "acct:" + publicKey, "--public-key", publicKey, "--service-port",
                                 std::to_string(port_), "--name", "Lab Server", "--log", RelayedLog(), "--ready",
                                 ready},
        std::vector<std::string>{}, work_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 60)) << remote_->Stderr();
  }
  std::string RelayedLog() { return work_.file("relayed.log"); }

  // The monitor started with the user remembered, the gateway login opened
  // and the password typed, until a service may be connected to.
  void SignInThroughTheGateway(ChildProcess** started) {
    StartDesktop("");
    if (HasFatalFailure()) return;
    RememberUser();
    if (HasFatalFailure()) return;
    ChildProcess& monitor = StartMonitor();
    *started = &monitor;
    OpenGatewayLogin(monitor);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Keys(kConnector, {Type(servicetest::kPassword), "key Return"}));
    ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Connect"); }, 90))
        << monitor.Stderr() << remote_->Stderr() << testenv::ReadWholeFile(RelayedLog());
  }

  std::unique_ptr<ChildProcess> remote_;
};

// A wrong password is refused with "Login Error"; a gateway that cannot be
// reached is told once per round of six attempts, and each round gives the
// login back; the e-mail address alone is remembered; Cancel ends the
// monitor.
TEST_F(GatewayLoginTest, LoginErrorsAreToldAndTheLoginComesBack) {
  // Nothing listens on port 1.
  SetSwitch("Gateway", "127.0.0.1:1");
  StartDesktop("");
  if (HasFatalFailure()) return;
  const std::string settings = port::UserSettingsDirectory() + "/orvanemonitor-settings.xml";
  RememberUser();
  if (HasFatalFailure()) return;
  ChildProcess& monitor = StartMonitor();
  OpenGatewayLogin(monitor);
  if (HasFatalFailure()) return;
  const std::string widgets = Widgets();
  for (const char* expected : {"label: Please enter your Orvane login information:", "label: E-mail Address:",
                               "label: Password:", "check box: Remember e-mail address", "push button: Login",
                               "push button: Cancel"}) {
    EXPECT_NE(widgets.find(expected), std::string::npos) << expected << "\n" << widgets;
  }
  Screenshot("gateway-login");

  // The remembered address is in, the focus in the password field: Enter
  // logs in, the wrong password first.
  ASSERT_TRUE(Keys(kConnector, {Type("  wrong password  "), "key Return"}));
  const bool refused = WaitUntil([&] { return WindowsShown("Login Error") == 1; }, 60);
  if (!refused) Screenshot("gateway-login-error-missing");
  ASSERT_TRUE(refused) << Widgets() << testenv::ReadWholeFile(account_->dir().file("requests.log"));
  EXPECT_NE(Widgets().find("Unable to log in"), std::string::npos) << Widgets();
  Screenshot("gateway-login-error");
  ASSERT_TRUE(Keys("Login Error", {"key Return"}));
  ASSERT_TRUE(WaitUntil([&] { return WindowsShown("Login Error") == 0; }, 30));
  // The account service saw the password without its blanks.
  EXPECT_NE(testenv::ReadWholeFile(account_->dir().file("requests.log")).find("password=wrong+password&"),
            std::string::npos);

  // The right password, twice: each round of failed connects is told once
  // and gives the login back.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Login"); }, 30));
    ASSERT_TRUE(Keys(kConnector, {"key ctrl+a", "key BackSpace", Type(servicetest::kPassword), "key Return"}));
    ASSERT_TRUE(WaitUntil([&] { return WindowsShown("Orvane Error") >= 1; }, 90)) << monitor.Stderr();
    EXPECT_NE(Widgets().find("Error connecting to gateway"), std::string::npos) << Widgets();
    if (round == 1) Screenshot("gateway-connect-error");
    // Said once, and nothing more follows.
    sleep(4);
    EXPECT_EQ(WindowsShown("Orvane Error"), 1);
    ASSERT_TRUE(Keys("Orvane Error", {"key Return"}));
    ASSERT_TRUE(WaitUntil([&] { return WindowsShown("Orvane Error") == 0; }, 30));
  }
  ASSERT_TRUE(WaitUntil([&] { return Atspi("enabled", "Login"); }, 30));
  ASSERT_TRUE(Atspi("click", "Cancel"));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
  const std::string saved = testenv::ReadWholeFile(settings);
  EXPECT_NE(saved.find(std::string("<gateway.username>") + servicetest::kUser + "</gateway.username>"),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.find(servicetest::kPassword), std::string::npos) << "the password was stored";
  EXPECT_EQ(saved.find("wrong password"), std::string::npos) << "the password was stored";
}

// The account's service answers on its channel: the monitor proves itself,
// lists it, connects through the gateway, and a backup started from the main
// window runs on it.
TEST_F(GatewayLoginTest, ARemoteServiceIsChosenAndDrivenThroughTheGateway) {
  auto gateway = std::make_unique<standin::StandIn>("gatewayserver.py", std::vector<std::string>{}, true);
  ASSERT_TRUE(gateway->ok()) << gateway->error();
  SetSwitch("Gateway", gateway->host());

  testenv::TempDir source;
  testenv::WriteWholeFile(source.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::RunCommand("head -c 4000000 /dev/urandom > " + testenv::ShellQuote(source.file("data.bin")));
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    AddBlockJob(bucket, "documents", source.path());
  });
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  MakeVault(config);
  if (HasFatalFailure()) return;

  StartRemoteService(gateway->host());
  if (HasFatalFailure()) return;
  const std::string relayed = RelayedLog();

  // The one service that accepted the signature is chosen at once.
  ChildProcess* started = nullptr;
  SignInThroughTheGateway(&started);
  if (HasFatalFailure()) return;
  ChildProcess& monitor = *started;
  EXPECT_NE(Widgets().find("label: Select a server to connect to:"), std::string::npos) << Widgets();
  EXPECT_NE(testenv::ReadWholeFile(relayed).find("verified\n"), std::string::npos) << testenv::ReadWholeFile(relayed);
  Screenshot("gateway-services");
  ASSERT_TRUE(Atspi("click", "Connect"));
  ASSERT_TRUE(WaitUntil([&] { return WindowsShown(kConnector) == 0; }, 30));

  // The main window comes back driving the remote service.
  ASSERT_TRUE(WaitUntil([&] { return !Accessible("push button", "Start Backup").empty(); }, 120))
      << monitor.Stderr() << testenv::ReadWholeFile(relayed);
  Screenshot("gateway-main-window");
  ASSERT_TRUE(Atspi("click", "Start Backup"));
  EXPECT_TRUE(WaitUntil([&] { return Accessible("label", "Last backup:").find("ago (Complete)") != std::string::npos; },
                        300))
      << Accessible("label", "Last backup:") << monitor.Stderr() << daemon_->Stderr();
  Screenshot("gateway-backup-done");
  const std::string calls = testenv::ReadWholeFile(relayed);
  for (const char* method : {"verified\nHello\n", "\nManagerRetain\n", "\nmgr.RunBackup\n", "\nGetEvents\n"}) {
    EXPECT_NE(calls.find(method), std::string::npos) << method << " was not relayed:\n" << calls;
  }
  EXPECT_EQ(calls.find("refused"), std::string::npos) << calls;
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

// Through the gateway the restore's "Browse..." offers the service's own
// folders: the remote chooser opens at "/" (only the service's name in the
// path box); a folder opened by typing its name into the list, and "New
// Folder" there creates the folder on the service's side, which OK hands to
// the restore's folder text.
TEST_F(GatewayLoginTest, TheRestoreBrowsesAndMakesFoldersOnTheRemoteService) {
  auto gateway = std::make_unique<standin::StandIn>("gatewayserver.py", std::vector<std::string>{}, true);
  ASSERT_TRUE(gateway->ok()) << gateway->error();
  SetSwitch("Gateway", gateway->host());
  // A disk without a vault: "Restore..." opens the network drive's restore.
  const std::string config = ConfigText();
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  const testenv::CommandResult configured =
      ClientSession("h = c.call('ManagerRetain')['objectHandle']\n"
                    "def mgr(m, **p): return c.call('mgr.' + m, objectHandle=h, **p)\n"
                    "mgr('SetConfig', configuration=" +
                    monitortest::PythonLiteral(config) +
                    ")\nmgr('Startup')\nmgr('SaveConfig', allowUserInteraction=0)\n");
  ASSERT_EQ(configured.exitCode, 0) << configured.output << daemon_->Stderr();

  StartRemoteService(gateway->host());
  if (HasFatalFailure()) return;
  const std::string relayed = RelayedLog();
  ChildProcess* started = nullptr;
  SignInThroughTheGateway(&started);
  if (HasFatalFailure()) return;
  ChildProcess& monitor = *started;
  ASSERT_TRUE(Atspi("click", "Connect"));
  ASSERT_TRUE(WaitUntil([&] { return WindowsShown(kConnector) == 0; }, 30));

  ASSERT_TRUE(WaitUntil([&] { return HasWidget("menu item: Restore..."); }, 120))
      << Widgets() << monitor.Stderr() << testenv::ReadWholeFile(relayed);
  ASSERT_TRUE(ClickWidget("menu item", "Restore..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Restore files"); }, 120))
      << Widgets() << monitor.Stderr() << testenv::ReadWholeFile(relayed);
  ASSERT_TRUE(Press("Browse..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore directory"); }, 60))
      << Widgets() << monitor.Stderr();
  // At "/": the path box holds the service's name alone.
  ASSERT_TRUE(WaitUntil([&] { return HasWidget("combo box: Lab Server"); }, 30)) << Widgets();
  EXPECT_TRUE(HasWidget("label: Choose a remote directory to restore to:")) << Widgets();
  Screenshot("gateway-remote-chooser");

  // Into tmp by its name typed into the list, as the keyboard finds a row,
  // and Enter.
  const testenv::CommandResult box =
      Script({"atspi.py", "OrvaneMonitor", "generic", "Choose a remote directory to restore to:"});
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  ASSERT_EQ(std::sscanf(box.output.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << box.output << Widgets();
  // The bus measures in the toolkit's pixels, the display (GDK_SCALE=2) in
  // twice as many; the click takes the first row.
  ASSERT_EQ(testenv::RunCommand(X("xdotool mousemove --sync " + std::to_string((x + w / 2) * 2) + " " +
                                  std::to_string((y + 8) * 2) + " click 1 sleep 0.5 type --delay 80 tmp"))
                .exitCode,
            0);
  ASSERT_EQ(testenv::RunCommand(X("xdotool key Return")).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return HasWidget("combo box: tmp"); }, 30)) << Widgets();

  const std::string name = "orvane-remote-chooser-" + std::to_string(::getpid());
  const std::string made = "/tmp/" + name;
  ASSERT_TRUE(Press("New Folder"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Please enter a name for the new folder"); }, 30))
      << Widgets();
  ASSERT_TRUE(Keys("Please enter a name for the new folder", {Type(name), "key Return"}));
  // The folder goes again when the test ends, however it ends.
  struct Removed {
    std::string path;
    ~Removed() { ::rmdir(path.c_str()); }
  } removed{made};
  ASSERT_TRUE(WaitUntil([&] { return access(made.c_str(), F_OK) == 0; }, 60))
      << Widgets() << monitor.Stderr() << testenv::ReadWholeFile(relayed);
  ASSERT_TRUE(WaitUntil([&] { return HasWidget("combo box: " + name); }, 30)) << Widgets();
  Screenshot("gateway-remote-chooser-new-folder");
  EXPECT_NE(testenv::ReadWholeFile(relayed).find("\nmgr.CreateLocalDirectory\n"), std::string::npos)
      << testenv::ReadWholeFile(relayed);
  ASSERT_EQ(Script({"atspi.py", "OrvaneMonitor", "press", "Select restore directory", "OK"}, true).exitCode, 0)
      << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Select restore directory"); }, 30));
  const std::string texts =
      Script({"atspi.py", "OrvaneMonitor", "texts", "Restore files"}).output;
  EXPECT_NE(texts.find(made + "\n"), std::string::npos) << texts;
  ASSERT_TRUE(Press("Cancel"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Restore files"); }, 30));
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

}  // namespace
