// The first-time setup wizard as a user meets it: run by the wizard host
// (tests/wizardhost, on the monitor's libraries) on a private desktop
// against the real, unconfigured service with the local object store and
// the account-service and online-check stand-ins, and driven through the
// accessibility bus (monitor/tests/gui/windowdriver.py). What the wizard
// left is read back from the service with the Python client, from the
// service's settings file and from the host's debug log. Screenshots at
// twice the scale in a dark theme go under screenshots/ in the test's
// working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr char kScenarioWizard[] = "Orvane First Time Setup";

class WizardScenarioTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  // The service with no settings, the desktop, and the wizard host on them
  // with its debug log at its most verbose in a folder of this test.
  // Fatal failures: check HasFatalFailure().
  void StartWizard() {
    StartDaemon();
    if (HasFatalFailure()) return;
    StartDesktop("");
    std::vector<std::string> env = desktopEnv_;
    env.insert(env.end(), {"WAYLAND_DISPLAY=", "GDK_SCALE=2", "GTK_THEME=Adwaita:dark",
                           "XDG_STATE_HOME=" + logState_.path()});
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{ORVANE_WIZARD_HOST, std::to_string(port_), "5"},
                                           env, work_.path());
    ASSERT_TRUE(OnPage("Welcome to Orvane", 180)) << host_->Stderr() << TextsOf(kScenarioWizard);
  }

  void TearDown() override {
    if (host_ && host_->Running()) {
      host_->Signal(SIGKILL);
      host_->Wait(30);
    }
    MonitorDesktopTest::TearDown();
  }

  testenv::CommandResult Drive(const std::string& title, const std::string& args) {
    return ScriptLine("windowdriver.py", "OrvaneMonitor " + testenv::ShellQuote(title) + " " + args, true);
  }
  std::string TextsOf(const std::string& title) { return Drive(title, "texts").output; }
  bool Press(const std::string& button) {
    return Drive(kScenarioWizard, "press " + testenv::ShellQuote(button)).exitCode == 0;
  }
  // Whether the wizard shows the page titled title (its header's label).
  bool OnPage(const std::string& title, int seconds = 60) {
    return WaitUntil([&] { return TextsOf(kScenarioWizard).find("label: " + title + "\n") != std::string::npos; }, seconds);
  }
  bool SetText(int index, const std::string& text) {
    return Drive(kScenarioWizard, "settext " + std::to_string(index) + " " + testenv::ShellQuote(text)).exitCode == 0;
  }
  bool SetPassword(int index, const std::string& text) {
    return Drive(kScenarioWizard, "setpassword " + std::to_string(index) + " " + testenv::ShellQuote(text)).exitCode == 0;
  }
  std::string Fields() { return Drive(kScenarioWizard, "fields").output; }

  // The message box titled caption, once it shows; answered with OK after
  // its text was read. Its text, "" when it did not show.
  std::string AnswerBox(const std::string& caption) {
    if (!WaitUntil([&] { return WindowTitledShown(caption) && Drive("@alert", "texts").exitCode == 0; }, 120)) {
      return std::string();
    }
    const std::string texts = TextsOf("@alert");
    EXPECT_TRUE(Drive("@alert", "press OK").exitCode == 0) << texts;
    EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown(caption); }, 30));
    return texts;
  }

  // How many times the online check was asked of its stand-in.
  size_t OnlineChecks() {
    size_t count = 0;
    for (const standin::LoggedRequest& request : check_->Requests()) {
      if (request.target.find("/onlinecheck/check.txt") != std::string::npos) ++count;
    }
    return count;
  }

  std::string HostDebugLog() {
    const std::string out = host_->Stdout();
    const size_t at = out.find("log ");
    if (at == std::string::npos) return std::string();
    const size_t end = out.find('\n', at);
    return testenv::ReadWholeFile(out.substr(at + 4, end - at - 4));
  }

  testenv::TempDir logState_;
  std::unique_ptr<ChildProcess> host_;
};

// Offline: "Welcome to Orvane", Next runs the network test, which fails
// into "No Internet Connection Detected"; "Show connection error details"
// opens, closes and reopens the failure's report; Back returns to the
// welcome page without a test.
TEST_F(WizardScenarioTest, NoInternetConnectionAndBackRunsNoTest) {
  testenv::WriteWholeFile(OfflineFile(), "");
  StartWizard();
  if (HasFatalFailure()) return;
  Screenshot("wizard-welcome");
  const size_t before = OnlineChecks();
  ASSERT_TRUE(Press("Next >")) << TextsOf(kScenarioWizard);
  ASSERT_TRUE(OnPage("No Internet Connection Detected", 120)) << TextsOf(kScenarioWizard) << host_->Stderr();
  EXPECT_GT(OnlineChecks(), before);
  sleep(1);
  Screenshot("wizard-no-internet");
  // The failure's details open, close and open again.
  const char* details = "Connection Test Failed";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Press("Show connection error details")) << TextsOf(kScenarioWizard);
    ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown(details) && Drive(details, "texts").exitCode == 0; }, 60))
        << Widgets();
    const std::string report = Drive(details, "text 0").output;
    EXPECT_NE(report.find("Online check returned [503]"), std::string::npos) << report;
    if (round == 0) Screenshot("wizard-connection-details");
    ASSERT_TRUE(Drive(details, "press Close").exitCode == 0) << TextsOf(details);
    ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown(details); }, 30));
  }
  const size_t tested = OnlineChecks();
  ASSERT_TRUE(Press("< Back")) << TextsOf(kScenarioWizard);
  ASSERT_TRUE(OnPage("Welcome to Orvane")) << TextsOf(kScenarioWizard);
  sleep(2);
  EXPECT_EQ(OnlineChecks(), tested) << "going back ran a test";
  ASSERT_TRUE(Press("Cancel"));
  ASSERT_EQ(host_->Wait(60), 0) << host_->Stderr();
  EXPECT_NE(host_->Stdout().find("result 5101"), std::string::npos) << host_->Stdout();
}

// A proxy that wants Basic credentials (a Python stand-in that answers the
// check itself): entered on the proxy page, the network test goes through it
// with them, the service takes the proxy, and the account page follows.
TEST_F(WizardScenarioTest, AProxyWithCredentialsIsTestedAndGivenToTheService) {
  const std::string proxyLog = work_.file("proxy.log");
  const std::string portFile = work_.file("proxy.port");
  const std::string script = work_.file("proxy.py");
  testenv::WriteWholeFile(script,
                          "import http.server, sys\n"
                          "log = open(sys.argv[1], 'a')\n"
                          "class P(http.server.BaseHTTPRequestHandler):\n"
                          "    def do_GET(self):\n"
                          "        auth = self.headers.get('Proxy-Authorization', '')\n"
                          "        log.write('%s %s\\n' % (self.path, auth)); log.flush()\n"
                          "        if auth != 'Basic Ym9iOnByMHh5':\n"
                          "            self.send_response(407)\n"
                          "            self.send_header('Proxy-Authenticate', 'Basic realm=\"p\"')\n"
                          "            self.send_header('Content-Length', '0'); self.end_headers(); return\n"
                          "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
                          "        self.wfile.write(b'OK')\n"
                          "    def log_message(self, *a): pass\n"
                          "s = http.server.HTTPServer(('127.0.0.1', 0), P)\n"
                          "open(sys.argv[2], 'w').write(str(s.server_address[1]))\n"
                          "s.serve_forever()\n");
  ChildProcess proxy({"/usr/bin/python3", script, proxyLog, portFile}, {}, work_.path());
  ASSERT_TRUE(WaitUntil([&] { return !testenv::ReadWholeFile(portFile).empty(); }, 30)) << proxy.Stderr();
  const std::string proxyHost = "127.0.0.1:" + testenv::ReadWholeFile(portFile);

  testenv::WriteWholeFile(OfflineFile(), "");
  StartWizard();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(OnPage("No Internet Connection Detected", 120)) << TextsOf(kScenarioWizard);
  const std::string fields = Fields();
  // The fields in their order: the proxy type's box, the server, the user
  // name; the password is the masked one.
  ASSERT_NE(fields.find("0 text: HTTP/1.1\n"), std::string::npos) << fields;
  ASSERT_TRUE(SetText(1, proxyHost)) << fields;
  ASSERT_TRUE(SetText(2, "bob")) << fields;
  ASSERT_TRUE(SetPassword(0, "pr0xy")) << fields;
  sleep(1);
  Screenshot("wizard-proxy-entered");
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(OnPage("Orvane Account Information", 120)) << TextsOf(kScenarioWizard) << host_->Stderr();
  const std::string seen = testenv::ReadWholeFile(proxyLog);
  EXPECT_NE(seen.find("/onlinecheck/check.txt Basic Ym9iOnByMHh5\n"), std::string::npos) << seen;
  const testenv::CommandResult config = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "import xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
      "p = root.find('.//proxyServer')\n"
      "print(ET.tostring(p).decode() if p is not None else 'none')\n");
  ASSERT_EQ(config.exitCode, 0) << config.output;
  EXPECT_NE(config.output.find(proxyHost), std::string::npos) << config.output;
  EXPECT_NE(config.output.find("bob"), std::string::npos) << config.output;
  Screenshot("wizard-account-page");
  // No typed secret in the verbose debug log.
  EXPECT_EQ(HostDebugLog().find("pr0xy"), std::string::npos);
  proxy.Signal(SIGTERM);
  proxy.Wait(30);
}

// Online, with an Amazon account listed by the account service: a wrong
// password shows the error area with the account service's code and
// message and the reset link; the right one leads to the Amazon page. There
// a wrong secret gives "Key Verification Error"; the store's own keys,
// proved by the service against the store's S3 interface, lead on, and the
// service keeps the account (its settings file without the secret in
// clear). The host's verbose debug log holds none of the typed secrets.
TEST_F(WizardScenarioTest, LoginErrorsThenTheStoresKeysOnTheAmazonPage) {
  const objectstore::ObjectStoreEnv& store = objectstore::GetObjectStoreEnv();
  const std::string accessKey = store.S3AccessKey();
  const std::string secretKey = store.S3SecretKey();
  ASSERT_FALSE(accessKey.empty());
  // A new configuration speaks HTTPS to Amazon S3: the service reaches the
  // store's S3 interface through its TLS endpoint, whose certificate the
  // service's bundle verifies.
  servicetest::SetHostSwitches(account_->host(), check_->host(), check_->port(), store.TLSHost());
  if (HasFatalFailure()) return;
  Answer("manageawsaccount.ashx", 200,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><Success><AwsAccounts><AwsAccount><Nickname>Personal</Nickname>"
         "<AccessKey>" + accessKey + "</AccessKey><HasSecretKey>0</HasSecretKey></AwsAccount></AwsAccounts></Success>");
  StartWizard();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(OnPage("Orvane Account Information", 120)) << TextsOf(kScenarioWizard) << host_->Stderr();
  ASSERT_TRUE(SetText(0, servicetest::kUser)) << Fields();
  ASSERT_TRUE(SetPassword(0, "not the password")) << Fields();
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(WaitUntil([&] { return TextsOf(kScenarioWizard).find("Error logging in to your account") != std::string::npos; },
                        120))
      << TextsOf(kScenarioWizard) << host_->Stderr();
  sleep(1);
  Screenshot("wizard-login-refused");
  std::string texts = TextsOf(kScenarioWizard);
  // The detail text is wrapped: the account service's code and message.
  EXPECT_NE(texts.find("Error logging in to your account (InvalidLogin): The user name or"), std::string::npos)
      << texts;
  EXPECT_NE(texts.find("password is incorrect."), std::string::npos) << texts;
  EXPECT_NE(texts.find("Reset your Orvane password"), std::string::npos) << texts;
  EXPECT_NE(texts.find("label: Orvane Account Information\n"), std::string::npos) << texts;

  ASSERT_TRUE(SetPassword(0, servicetest::kPassword));
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(OnPage("Amazon Account Information", 120)) << TextsOf(kScenarioWizard) << host_->Stderr();
  const std::string fields = Fields();
  EXPECT_NE(fields.find("0 text: Personal: " + accessKey + "\n"), std::string::npos) << fields;
  sleep(1);
  Screenshot("wizard-amazon-page");

  ASSERT_TRUE(SetPassword(0, "not-the-secret"));
  ASSERT_TRUE(Press("Next >"));
  const std::string box = AnswerBox("Key Verification Error");
  EXPECT_NE(box.find("Unable to verify your Amazon S3 credentials."), std::string::npos) << box << Widgets();
  ASSERT_TRUE(OnPage("Amazon Account Information")) << TextsOf(kScenarioWizard);

  ASSERT_TRUE(SetPassword(0, secretKey));
  ASSERT_TRUE(Press("Next >"));
  ASSERT_TRUE(WaitUntil([&] { return TextsOf(kScenarioWizard).find("label: Amazon Account Information\n") == std::string::npos; },
                        120))
      << TextsOf(kScenarioWizard) << host_->Stderr();
  sleep(1);
  Screenshot("wizard-after-amazon-page");
  EXPECT_FALSE(WindowTitledShown("Key Verification Error"));

  // The service holds the account; saved, its settings file names the
  // account without the secret in clear.
  const testenv::CommandResult held = ClientSession(
      "h = c.call('ManagerRetain')['objectHandle']\n"
      "import xml.etree.ElementTree as ET\n"
      "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n"
      "a = root.find('.//amazonAccounts')\n"
      "print(' '.join(e.text or '' for e in a.iter('accessKey')) if a is not None else 'none')\n"
      "c.call('mgr.SaveConfig', objectHandle=h, allowUserInteraction=0)\n");
  ASSERT_EQ(held.exitCode, 0) << held.output;
  EXPECT_NE(held.output.find(accessKey), std::string::npos) << held.output;
  const std::string settings = testenv::ReadWholeFile(ServiceSettingsFile());
  EXPECT_NE(settings.find(accessKey), std::string::npos) << settings;
  EXPECT_EQ(settings.find(secretKey), std::string::npos) << "the secret key in clear";

  const std::string log = HostDebugLog();
  EXPECT_FALSE(log.empty()) << host_->Stdout();
  for (const std::string& secret : {std::string(servicetest::kPassword), std::string("not the password"),
                                    std::string("not-the-secret"), secretKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the debug log holds a typed secret";
  }
}

}  // namespace
