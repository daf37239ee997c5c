// The monitor as a user starts it against a service with no settings, on an
// online disk that already holds a computer backup: the first-time wizard,
// driven through the accessibility bus, signs in, takes the store's keys,
// chooses and unlocks the disk and, on "Existing Backups", "Restore a
// computer backup". After Finish the main window opens the disk's restore:
// the choice of restore source, offering the disk's vault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace {

using servicetest::WaitUntil;

constexpr char kWizard[] = "Orvane First Time Setup";

class SetupRestoreTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  }

  testenv::CommandResult Drive(const std::string& title, const std::string& args) {
    return ScriptLine("windowdriver.py", "OrvaneMonitor " + testenv::ShellQuote(title) + " " + args, true);
  }
  std::string TextsOf(const std::string& title) { return Drive(title, "texts").output; }
  bool Next() { return Drive(kWizard, "press 'Next >'").exitCode == 0; }
  bool OnPage(const std::string& title, int seconds = 120) {
    return WaitUntil([&] { return TextsOf(kWizard).find("label: " + title + "\n") != std::string::npos; }, seconds);
  }
};

TEST_F(SetupRestoreTest, RestoreChosenInTheWizardOpensTheDisksRestoreInTheMainWindow) {
  // A first service makes the disk's vault and goes with its settings.
  StartServiceWith(ConfigText());
  WaitForService();
  if (HasFatalFailure()) return;
  const testenv::CommandResult made = ClientSession(
      VaultSetup(ConfigText()) +
      "for v in ET.fromstring(mgr('GetBackupVaultList', bucketID=bucket)['return']):\n"
      "    print('vault', v.get('backupGUID'), v.get('computerName'))\n");
  ASSERT_EQ(0, made.exitCode) << made.output << daemon_->Stderr();
  std::smatch vault;
  ASSERT_TRUE(std::regex_search(made.output, vault, std::regex("vault (\\S+) (\\S+)"))) << made.output;
  const std::string computer = vault[2];
  StopService();
  ASSERT_EQ(0, unlink(ServiceSettingsFile().c_str()));

  // A new configuration speaks HTTPS to Amazon S3: the store's TLS
  // endpoint, and the account lists the store's keys as its Amazon account.
  const objectstore::ObjectStoreEnv& store = objectstore::GetObjectStoreEnv();
  servicetest::SetHostSwitches(account_->host(), check_->host(), check_->port(), store.TLSHost());
  if (HasFatalFailure()) return;
  Answer("manageawsaccount.ashx", 200,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><Success><AwsAccounts><AwsAccount><Nickname>Personal</Nickname>"
         "<AccessKey>" + site_->accessKey() + "</AccessKey><HasSecretKey>0</HasSecretKey></AwsAccount></AwsAccounts>"
         "</Success>");
  StartDaemon();
  if (HasFatalFailure()) return;
  StartDesktop("");
  if (HasFatalFailure()) return;
  servicetest::ChildProcess& monitor = StartMonitor({}, monitortest::Look::kPlain);
  ASSERT_TRUE(OnPage("Welcome to Orvane", 180)) << monitor.Stderr() << TextsOf(kWizard);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Orvane Account Information")) << TextsOf(kWizard) << monitor.Stderr();
  ASSERT_TRUE(Drive(kWizard, "settext 0 " + testenv::ShellQuote(servicetest::kUser)).exitCode == 0);
  ASSERT_TRUE(Drive(kWizard, "setpassword 0 " + testenv::ShellQuote(servicetest::kPassword)).exitCode == 0);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Amazon Account Information")) << TextsOf(kWizard) << monitor.Stderr();
  ASSERT_TRUE(Drive(kWizard, "setpassword 0 " + testenv::ShellQuote(site_->secretKey())).exitCode == 0);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Online Disk Selection")) << TextsOf(kWizard) << monitor.Stderr();
  const testenv::CommandResult chosen =
      Drive(kWizard, "selectwith 0 " + testenv::ShellQuote(site_->diskName() + " ("));
  ASSERT_EQ(0, chosen.exitCode) << chosen.output;
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Online Disk Password")) << TextsOf(kWizard) << monitor.Stderr();
  ASSERT_TRUE(Drive(kWizard, "setpassword 0 " + testenv::ShellQuote(servicetest::kDiskPassword)).exitCode == 0);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Orvane Configuration")) << TextsOf(kWizard) << monitor.Stderr();
  // Backup only, as the page offers it: the boxes of the network drive and
  // sync (their texts stand beside them) are off.
  auto states = [&] { return Drive(kWizard, "states 'check box'").output; };
  ASSERT_TRUE(WaitUntil([&] { return states() == "0 checked\n1 unchecked\n2 unchecked\n"; }, 30)) << states();
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Existing Backups")) << TextsOf(kWizard) << monitor.Stderr();
  // New, replace, restore: the third.
  ASSERT_TRUE(Drive(kWizard, "pressnth 'radio button' 2").exitCode == 0) << TextsOf(kWizard);
  Screenshot("setup-restore-chosen");
  ASSERT_TRUE(Next());
  ASSERT_TRUE(OnPage("Initial Setup Complete")) << "a restore needs no schedule, drive or sync\n"
                                                << TextsOf(kWizard);
  ASSERT_TRUE(Drive(kWizard, "press Finish").exitCode == 0) << TextsOf(kWizard);

  // The main window opens the restore of the disk: with a vault on it, the
  // choice of source first, offering the first computer's backup.
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Select restore source"); }, 180))
      << Widgets() << monitor.Stderr();
  const std::string source = TextsOf("Select restore source");
  EXPECT_NE(std::string::npos, source.find(computer)) << source;
  Screenshot("setup-restore-source");
  // Opened once: cancelled, it does not come back.
  ASSERT_TRUE(Drive("Select restore source", "press Cancel").exitCode == 0) << source;
  ASSERT_TRUE(WaitUntil([&] { return !WindowTitledShown("Select restore source"); }, 30));
  sleep(3);
  EXPECT_FALSE(WindowTitledShown("Select restore source"));
  EXPECT_EQ(0, access(ServiceSettingsFile().c_str(), F_OK)) << "the monitor saved what the wizard set up";
}

}  // namespace
