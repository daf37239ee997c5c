// The start-up failures a user can mend, made real against the service, the
// object store and the account stand-in, each mended in its own dialog on a
// private desktop: a wrong online-disk password in the settings file, a
// log-in the account service refuses, and the settings password forgotten
// at the prompt ("Clear...").
//
// Screenshots of each step are saved under screenshots/ in the test's
// working folder, with a doubled scale and a dark theme.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TRegistryKey.h"
#include "monitor/tests/support/MonitorDesktop.h"
#include "net/S3Request.h"
#include "service/glue/HostSwitches.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using monitortest::Look;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr const char* kNormal = "Orvane Monitor|orvane-tray-normal|Active";

class StartupDialogsTest : public monitortest::MonitorDesktopTest {
 protected:
  void SetUp() override {
    MonitorDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
    StartDesktop("--watcher");
  }

  // Runs Python statements with gui/widgets.py imported as widgets, on this
  // test's desktop; the output is what they print.
  testenv::CommandResult RunWithWidgets(const std::string& statements) {
    const std::string code = "import sys, pyatspi; sys.argv = ['widgets', " +
                             monitortest::PythonLiteral(desktopState_.path()) + "]; sys.path.insert(0, " +
                             monitortest::PythonLiteral(ORVANE_MONITOR_GUI_DIR) + "); import widgets; " + statements;
    return Script({"-c", code});
  }

  // Ends monitor, then starts the service again on the settings file it
  // kept and a new monitor: the repaired start asks nothing.
  void ExpectTheRepairKeptOverARestart(ChildProcess& monitor, const char* dialog) {
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
    RestartServiceOnItsFile();
    ChildProcess& again = StartMonitor({}, Look::kPlain);
    EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 240)) << Tray() << again.Stderr() << daemon_->Stderr();
    EXPECT_FALSE(WindowShown(dialog));
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait(30), 0) << again.Stderr();
  }

  // Replaces the text of the focused field of the window titled title.
  bool Retype(const std::string& title, const std::string& text) {
    return testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(title) +
                                 " windowfocus --sync key --delay 50 ctrl+a BackSpace type --delay 20 " +
                                 testenv::ShellQuote(text)))
               .exitCode == 0;
  }

  // Activates the last widget of that role and name: a message box's
  // buttons share their names with the buttons of the window behind it,
  // and the box comes last.
  bool ClickLast(const std::string& role, const std::string& name) {
    return RunWithWidgets("found = [n for n, r, m in widgets.widgets() if r == " + monitortest::PythonLiteral(role) +
                          " and m == " + monitortest::PythonLiteral(name) + "]; found[-1].queryAction().doAction(0)")
               .exitCode == 0;
  }

  // Gives the last widget of that role the focus and types text over its
  // content.
  bool TypeIntoLast(const std::string& role, const std::string& text) {
    return RunWithWidgets("found = [n for n, r, m in widgets.widgets() if r == " + monitortest::PythonLiteral(role) +
                          "]; found[-1].queryComponent().grabFocus()")
                   .exitCode == 0 &&
           testenv::RunCommand(X("xdotool sleep 0.3 key --delay 50 ctrl+a BackSpace type --delay 20 " +
                                 testenv::ShellQuote(text)))
                   .exitCode == 0;
  }

  // Double-clicks row (0 the newest) of the main window's error list, whose
  // rows are drawn and so have no widgets of their own: they are found
  // below the list's heading, each 20 points high, a selected one 40
  // (selected: how many rows above it are selected), at scale points to a
  // screen pixel.
  bool DoubleClickErrorRow(int row, int selected, int scale) {
    const testenv::CommandResult at = RunWithWidgets(
        "n = [n for n, r, m in widgets.widgets() if r == 'label' and m == 'Double-click an item for additional "
        "details'][0]; e = n.queryComponent().getExtents(pyatspi.DESKTOP_COORDS); print((e.x + 20) * " +
        std::to_string(scale) + ", (e.y + e.height + " + std::to_string(row * 20 + selected * 20 + 10) + ") * " +
        std::to_string(scale) + ")");
    if (at.exitCode != 0) return false;
    const std::string point = at.output.substr(0, at.output.find('\n'));
    return testenv::RunCommand(X("xdotool mousemove " + point + " sleep 0.3 click --repeat 2 --delay 80 1")).exitCode == 0;
  }

  // The name of an online disk whose container was made and deleted again
  // in the store: a 2.0 disk of its own container, so that no other disk
  // of the shared store goes with it.
  std::string DeletedDiskName() {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    CStr hex;
    MD5HexOfString(objectstore::UniqueBucketName().c_str(), hex);
    const std::string container = "ov2-" + std::string(static_cast<const char*>(hex)) + "-us";
    advtest::ReportingFailures([&] {
      S3Request admin;
      admin.SetEndpointHost(env.S3Host().c_str());
      admin.SetKeys(env.S3AccessKey().c_str(), env.S3SecretKey().c_str());
      admin.CreateAndSetBucket(container.c_str(), nullptr);
      admin.DeleteEmptyBucket();
    });
    return container + "/Gone Photos";
  }

  // Selects the row of the first table cell whose name starts with prefix,
  // as a screen reader selects it.
  bool SelectCell(const std::string& prefix) {
    return RunWithWidgets("n = [n for n, r, m in widgets.widgets() if r == 'table cell' and m.startswith(" +
                          monitortest::PythonLiteral(prefix) +
                          ")][0]; sys.exit(0 if n.parent.querySelection().selectChild(n.getIndexInParent()) else 1)")
               .exitCode == 0;
  }

  // The service started again on the settings file as it is now.
  void RestartServiceOnItsFile() {
    StopService();
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port_)},
        std::vector<std::string>{"-NOTIFY_SOCKET"}, work_.path());
  }
};

// The settings file names a wrong password for the online disk: the
// start-up stops with "Incorrect online disk password"; a wrong entry is
// refused and the dialog stays; the right one starts the disk and is in the
// settings file, so the next start needs no dialog.
TEST_F(StartupDialogsTest, AWrongDiskPasswordIsRefusedThenTheRightOneStartsTheDiskAndIsSaved) {
  if (HasFatalFailure()) return;
  StartConfiguredService([](GlobalConfig&, BucketConfig& bucket) { bucket.encryptionKey.SetValue("not the one"); });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kDialog = "Incorrect online disk password";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-disk-password");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"label: Online Disk Password: ", "push button: Verify",
                           "push button: Restart First Time Setup", "push button: Exit"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }

  ASSERT_TRUE(Retype(kDialog, "still not the one"));
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Password incorrect"); }, 60)) << monitor.Stderr();
  Screenshot("dialogs-disk-password-refused");
  ASSERT_TRUE(ClickLast("push button", "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown("Password incorrect"); }, 30));
  EXPECT_TRUE(WindowShown(kDialog)) << "a refused password keeps the dialog open";

  ASSERT_TRUE(Retype(kDialog, managertest::kDiskPassword));
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 120)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  Screenshot("dialogs-disk-password-repaired");
  // The file holds the right password now: the disk starts without asking.
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}

// The account stand-in refuses the stored log-in: "Incorrect
// username/password" asks again; a wrong password is refused by the account
// service itself ("Login Error") and the dialog stays; the right one is
// handed to the service, the start goes on, and the settings file keeps it.
TEST_F(StartupDialogsTest, ARefusedLoginIsAskedAgainCheckedAtTheAccountServiceAndStored) {
  if (HasFatalFailure()) return;
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) {
    global.loginAccount.password.SetValue("an old password");
  });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kDialog = "Incorrect username/password";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-login");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"label: E-mail Address:", "label: Password:", "push button: Verify", "push button: Cancel",
                           "label: (required)"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }

  // The user name field has the focus: name, Tab, a wrong password.
  ASSERT_TRUE(Retype(kDialog, std::string(" ") + managertest::kUser + " "));
  ASSERT_TRUE(testenv::RunCommand(X("xdotool key --delay 50 Tab type --delay 20 'not it'")).exitCode == 0);
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Login Error"); }, 120)) << monitor.Stderr();
  Screenshot("dialogs-login-refused");
  ASSERT_TRUE(ClickLast("push button", "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown("Login Error"); }, 30));
  EXPECT_TRUE(WindowShown(kDialog)) << "a refused log-in keeps the dialog open";

  ASSERT_TRUE(TypeIntoLast("password text", managertest::kPassword));
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 120)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  // The start is complete once the disk's commands are there; the newest
  // row says the start recovered, and the failed log-ins' error, withdrawn
  // by the service once its log-in works, is no longer the row under it.
  ASSERT_TRUE(WaitUntil([&] { return Widgets().find("push button: Start Backup\n") != std::string::npos; }, 120));
  // The details put the text on wrapped lines: its start is enough.
  const char* kRecovered = "Orvane has recovered from one or more errors";
  const char* kLoginError = "Error attempting to log in";
  ASSERT_TRUE(DoubleClickErrorRow(0, 0, 2));
  ASSERT_TRUE(WaitUntil([&] { return Widgets().find(kRecovered) != std::string::npos; }, 30)) << Widgets();
  Screenshot("dialogs-login-recovered-details");
  ASSERT_TRUE(testenv::RunCommand(X("xdotool key Escape")).exitCode == 0);
  ASSERT_TRUE(WaitUntil([&] { return Widgets().find(kRecovered) == std::string::npos; }, 30)) << Widgets();
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (!DoubleClickErrorRow(1, 1, 2)) return false;
        if (!WaitUntil([&] { return Widgets().find(kLoginError) != std::string::npos; }, 3)) return true;
        testenv::RunCommand(X("xdotool key Escape"));
        WaitUntil([&] { return Widgets().find(kLoginError) == std::string::npos; }, 10);
        return false;
      },
      60))
      << "the failed log-in is still listed\n"
      << monitor.Stderr();
  Screenshot("dialogs-login-repaired");
  // The settings file holds the verified log-in: the next start asks nothing.
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}

// The settings password is forgotten: "Clear..." at the prompt, confirmed,
// clears the service's settings (a copy of them is kept) and the monitor
// goes on to the first-time setup instead of failing.
TEST_F(StartupDialogsTest, ClearAtThePasswordPromptClearsTheProtectedSettings) {
  if (HasFatalFailure()) return;
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) { global.securityFlags.SetValue(0x10); });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kPrompt = "Password required to start";
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kPrompt); }, 180)) << monitor.Stderr() << daemon_->Stderr();
  ASSERT_TRUE(ClickWidget("push button", "Clear..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Clear Settings"); }, 30)) << monitor.Stderr();
  Screenshot("dialogs-clear-settings");
  // Cancel keeps the prompt.
  ASSERT_TRUE(ClickLast("push button", "Cancel"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown("Clear Settings"); }, 30));
  EXPECT_TRUE(WindowShown(kPrompt));
  EXPECT_EQ(access(ServiceSettingsFile().c_str(), F_OK), 0);

  ASSERT_TRUE(ClickWidget("push button", "Clear..."));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("Clear Settings"); }, 30)) << monitor.Stderr();
  ASSERT_TRUE(ClickLast("push button", "OK"));
  EXPECT_TRUE(WaitUntil([&] { return access(ServiceSettingsFile().c_str(), F_OK) != 0; }, 60))
      << "the settings were not cleared\n"
      << monitor.Stderr() << daemon_->Stderr();
  EXPECT_FALSE(WaitUntil([&] { return WindowShown("Error clearing configuration"); }, 5)) << monitor.Stderr();
  Screenshot("dialogs-settings-cleared");
  EXPECT_TRUE(monitor.Running()) << monitor.Stderr();
}


// The Amazon account of the disk holds a wrong secret key: the store refuses
// the disk's requests (SignatureDoesNotMatch) and "Secret Key Error" asks
// for the key; a wrong one is refused at the store and the dialog stays; the
// right one is stored in the account's entry, the disk starts and the next
// start asks nothing.
TEST_F(StartupDialogsTest, AWrongSecretKeyIsRefusedAtTheStoreThenTheRightOneIsStoredAndTheDiskStarts) {
  if (HasFatalFailure()) return;
  const std::string rightKey = site_->secretKey();
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) {
    global.amazonAccounts.GetAt(0)->secretKey.SetValue("not-the-secret-key-of-this-access-key");
  });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kDialog = "Secret Key Error";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-secret-key");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  // The message is wrapped: its first line names the disk's access key.
  EXPECT_NE(widgets.find("label: The secret key provided does not match the access key, " + site_->accessKey() + "."),
            std::string::npos)
      << widgets;
  for (const char* line :
       {"label: Secret key:", "push button: Verify", "push button: Cancel", "push button: Restart First Time Setup"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }

  ASSERT_TRUE(Retype(kDialog, "still-not-the-secret-key"));
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  const char* kRefused = "label: Unable to verify your secret key.";
  ASSERT_TRUE(WaitUntil([&] { return HasWidget(kRefused); }, 60)) << monitor.Stderr() << Widgets();
  Screenshot("dialogs-secret-key-refused");
  ASSERT_TRUE(ClickLast("push button", "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !HasWidget(kRefused); }, 30));
  EXPECT_TRUE(WindowShown(kDialog)) << "a refused key keeps the dialog open";

  ASSERT_TRUE(TypeIntoLast("text", rightKey));
  ASSERT_TRUE(ClickWidget("push button", "Verify"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 120)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  Screenshot("dialogs-secret-key-repaired");
  // The settings file holds the verified key in the account's entry.
  const std::string settings = testenv::ReadWholeFile(ServiceSettingsFile());
  EXPECT_EQ(settings.find("not-the-secret-key-of-this-access-key"), std::string::npos);
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}


// The disk's container is gone from the store and the account offers
// another disk that no disk of the settings uses: "Online Disk Not Found"
// lists it; "Apply to Online Disk" without a row chosen asks for one; with
// the row chosen the disk takes the other disk's name and keys and starts.
TEST_F(StartupDialogsTest, AMissingDiskTakesTheSettingsOfAnotherDiskOfTheAccount) {
  if (HasFatalFailure()) return;
  const std::string gone = DeletedDiskName();
  if (HasFatalFailure()) return;
  // The account service lists the test's own disk, which the settings no
  // longer name.
  Answer("bucketlist.ashx", 200,
         "<Success><Bucket><BucketName>" + site_->bucketName() + "</BucketName><AccessKey>" + site_->accessKey() +
             "</AccessKey><SecretKey></SecretKey><AccountType>s3personal</AccountType>"
             "<AccountName>local store</AccountName>"
             "<BucketID>7</BucketID></Bucket></Success>");
  StartConfiguredService([&](GlobalConfig&, BucketConfig& bucket) { bucket.bucketName.SetValue(gone.c_str()); });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kDialog = "Online Disk Not Found";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-disk-not-found");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  EXPECT_NE(widgets.find("label: The online disk \"Gone Photos\" configured for use with Orvane could not be found."),
            std::string::npos)
      << widgets;
  for (const char* line : {"push button: Exit", "push button: Restart Configuration", "push button: Remove Online Disk",
                           "push button: Apply to Online Disk"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  const std::string row = "table cell: " + site_->diskName() + " (";
  ASSERT_NE(widgets.find(row), std::string::npos) << widgets;

  // No row chosen: the dialog asks for one and stays.
  ASSERT_TRUE(ClickWidget("push button", "Apply to Online Disk"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown("No Online Disk Selected"); }, 30)) << monitor.Stderr();
  ASSERT_TRUE(ClickLast("push button", "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown("No Online Disk Selected"); }, 30));
  ASSERT_TRUE(WindowShown(kDialog));

  ASSERT_TRUE(SelectCell(site_->diskName() + " ("));
  // The desktop has no window manager to keep the dialog above the main
  // window once the box is gone: raised for the picture.
  testenv::RunCommand(X("xdotool search --onlyvisible --name " + testenv::ShellQuote(kDialog) + " windowraise"));
  Screenshot("dialogs-disk-not-found-chosen");
  ASSERT_TRUE(ClickWidget("push button", "Apply to Online Disk"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 60)) << monitor.Stderr();
  EXPECT_FALSE(WindowShown("No Online Disk Selected"));
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  Screenshot("dialogs-disk-not-found-applied");
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string settings = testenv::ReadWholeFile(ServiceSettingsFile());
        return settings.find(site_->bucketName()) != std::string::npos &&
               settings.find("Gone Photos") == std::string::npos;
      },
      60))
      << testenv::ReadWholeFile(ServiceSettingsFile()) << daemon_->Stderr();
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}

// The container of one of two disks is gone: "Remove Online Disk" drops
// that disk with its backup job; the other disk starts, and the settings
// file names neither the missing disk nor its job.
TEST_F(StartupDialogsTest, RemoveOnlineDiskDropsTheMissingDiskWithItsJobs) {
  if (HasFatalFailure()) return;
  const std::string gone = DeletedDiskName();
  if (HasFatalFailure()) return;
  StartConfiguredService([&](GlobalConfig& global, BucketConfig& bucket) {
    auto* missing = new BucketConfig(bucket, false);
    missing->bucketName.SetValue(gone.c_str());
    missing->bucketID.SetValue(0);
    AddBlockJob(*missing, "Job of the gone disk", work_.path());
    global.AddBucket(missing);
  });
  ChildProcess& monitor = StartMonitor({}, Look::kPlain);
  const char* kDialog = "Online Disk Not Found";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-disk-not-found-remove");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  ASSERT_TRUE(ClickWidget("push button", "Remove Online Disk"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 60)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string settings = testenv::ReadWholeFile(ServiceSettingsFile());
        return settings.find("Gone Photos") == std::string::npos &&
               settings.find("Job of the gone disk") == std::string::npos;
      },
      60))
      << testenv::ReadWholeFile(ServiceSettingsFile());
  EXPECT_NE(testenv::ReadWholeFile(ServiceSettingsFile()).find(site_->bucketName()), std::string::npos);
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}


// The account service answers the log-in with InvalidPassword (the
// password was changed elsewhere): "Enter your new password" asks for it;
// once the service takes the account's password again, the new one is
// handed to the service, the start goes on and the settings keep it.
TEST_F(StartupDialogsTest, AChangedAccountPasswordIsAskedForAndTheStartGoesOn) {
  if (HasFatalFailure()) return;
  Answer("sublogin.ashx", 400,
         "<Error><Code>InvalidPassword</Code><Message>The password of this account was changed.</Message></Error>");
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) {
    global.loginAccount.password.SetValue("the password before");
  });
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark);
  const char* kDialog = "Enter your new password";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-password-changed");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"push button: OK", "push button: Exit"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  EXPECT_NE(widgets.find("label: Your Orvane password was recently changed."), std::string::npos) << widgets;

  // The account service checks passwords again.
  ASSERT_EQ(unlink(answers_.file("sublogin.ashx.status").c_str()), 0);
  ASSERT_EQ(unlink(answers_.file("sublogin.ashx.body").c_str()), 0);
  ASSERT_TRUE(Retype(kDialog, std::string(" ") + managertest::kPassword + " "));
  ASSERT_TRUE(ClickWidget("push button", "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 60)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  EXPECT_FALSE(WindowShown("Incorrect username/password")) << "the new password was not the one handed over";
  Screenshot("dialogs-password-changed-repaired");
  ExpectTheRepairKeptOverARestart(monitor, kDialog);
}


// The online check answers but the disk's store refuses every connection
// (it is reached through a relay that is not running): the start fails with
// a connection error and "Connection failed" offers "Retry". The details
// link opens the report, the support link goes to the desktop's browser;
// with the store back, "Retry" starts the disk.
TEST_F(StartupDialogsTest, AStoreThatRefusesConnectionsIsRetriedOnceItIsBack) {
  if (HasFatalFailure()) return;
  std::string pathLine;
  const std::string opened = InstallRecordingOpener(pathLine);
  if (HasFatalFailure()) return;
  const std::string portFile = work_.file("relay.port");
  const std::string store = objectstore::GetObjectStoreEnv().S3Host();
  auto startRelay = [&](const std::string& port) {
    unlink(portFile.c_str());
    auto relay = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", monitortest::GuiScript("tcprelay.py"), portFile, port, store},
        std::vector<std::string>{}, work_.path());
    EXPECT_TRUE(WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30)) << relay->Stderr();
    return relay;
  };
  // A free port for the store's relay, which then goes until the retry.
  std::unique_ptr<ChildProcess> relay = startRelay("0");
  if (HasFailure()) return;
  const std::string relayPort = monitortest::WithoutLineEnds(testenv::ReadWholeFile(portFile));
  relay->Signal(SIGTERM);
  relay->Wait(30);
  {
    TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.SetString("S3Endpoint", ("127.0.0.1:" + relayPort).c_str()));
  }
  StartConfiguredService();
  ChildProcess& monitor = StartMonitor({}, Look::kScaledDark, {pathLine});
  const char* kDialog = "Error during Orvane startup";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("dialogs-connection-failed");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"label: Connection failed", "push button: Orvane Support",
                           "push button: Click here for detailed error information", "push button: Exit",
                           "push button: Retry"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  EXPECT_EQ(widgets.find("Click here for more information about this error"), std::string::npos) << widgets;
  EXPECT_EQ(widgets.find("push button: Restart First Time Setup"), std::string::npos) << widgets;

  ASSERT_TRUE(ClickWidget("push button", "Click here for detailed error information"));
  ASSERT_TRUE(WaitUntil([&] { return WindowTitledShown("Error Details"); }, 30)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return TextViews().find("xConnectFailed") != std::string::npos; }, 30))
      << TextViews();
  Screenshot("dialogs-connection-failed-details");

  ASSERT_TRUE(ClickWidget("push button", "Orvane Support"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testenv::ReadWholeFile(opened).find("http://" + account_->host() +
                                                   "/redir.ashx?urlindex=connectionhelp") != std::string::npos;
      },
      30))
      << testenv::ReadWholeFile(opened);

  relay = startRelay(relayPort);
  if (HasFailure()) return;
  ASSERT_TRUE(ClickWidget("push button", "Retry"));
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 60)) << Widgets() << monitor.Stderr();
  // The two windows leave the accessibility bus one after the other.
  EXPECT_TRUE(WaitUntil([&] { return !WindowTitledShown("Error Details"); }, 30))
      << "the report's window goes with its dialog";
  EXPECT_TRUE(WaitUntil([&] { return Tray() == kNormal; }, 180)) << Tray() << monitor.Stderr() << daemon_->Stderr();
  Screenshot("dialogs-connection-failed-retried");
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}


// The service answers the start with code 35, which asks for a newer
// program (a relay between monitor and service gives that answer: nothing
// on this machine makes the real service demand an update): "A software
// update is required" names the maker's site as its only link, which opens
// in the desktop's browser, and offers only "Exit", which ends the monitor.
TEST_F(StartupDialogsTest, AServiceDemandingAnUpdateOffersTheDownloadSiteAndExit) {
  if (HasFatalFailure()) return;
  std::string pathLine;
  const std::string opened = InstallRecordingOpener(pathLine);
  if (HasFatalFailure()) return;
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  const std::string portFile = work_.file("relay.port");
  ChildProcess relay({"/usr/bin/python3", monitortest::GuiScript("faultrelay.py"), portFile, std::to_string(port_),
                      "mgr.Startup", "35", "", "This version of Orvane is no longer supported."},
                     {}, work_.path());
  ASSERT_TRUE(WaitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }, 30)) << relay.Stderr();
  const std::string relayPort = monitortest::WithoutLineEnds(testenv::ReadWholeFile(portFile));
  // The monitor finds the service's port in its status file and reads the
  // token of that port: both name the relay.
  const std::string runtime = static_cast<const char*>(ServiceRuntimeDirectory());
  const std::string statusFile = runtime + "/" + OVService::kStatusFileName;
  // The service writes the file again on its way from "startup" to
  // "running" (through "offline" while its first online check fails): the
  // port is changed once it has got there, or the service's next write
  // takes the relay out again.
  ASSERT_TRUE(WaitUntil([&] { return servicetest::StatusField(statusFile, "text") == "running"; }, 240, 250))
      << testenv::ReadWholeFile(statusFile) << daemon_->Stderr();
  std::string status = testenv::ReadWholeFile(statusFile);
  const std::string servicePortElement = "<port>" + std::to_string(port_) + "</port>";
  const size_t at = status.find(servicePortElement);
  ASSERT_NE(at, std::string::npos) << status;
  status.replace(at, servicePortElement.size(), "<port>" + relayPort + "</port>");
  testenv::WriteWholeFile(statusFile, status);
  const std::string relayToken = static_cast<const char*>(ServiceTokenPath(runtime.c_str(), std::atoi(relayPort.c_str())));
  testenv::WriteWholeFile(relayToken,
                          testenv::ReadWholeFile(static_cast<const char*>(ServiceTokenPath(runtime.c_str(), port_))));
  chmod(relayToken.c_str(), 0600);

  ChildProcess& monitor = StartMonitor({"--servicePort=" + relayPort}, Look::kScaledDark, {pathLine});
  EXPECT_NE(testenv::ReadWholeFile(statusFile).find("<port>" + relayPort + "</port>"), std::string::npos)
      << "the service wrote its status again";
  const char* kDialog = "Error during Orvane startup";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 120);
  Screenshot("dialogs-update-required");
  ASSERT_TRUE(shown) << monitor.Stderr() << relay.Stderr() << Widgets();
  const std::string site = "http://" + account_->host();
  const std::string widgets = Widgets();
  for (const std::string& line : {std::string("label: A software update is required"),
                                  std::string("label: You can download the update from:"), "push button: " + site,
                                  std::string("push button: Exit")}) {
    EXPECT_NE(widgets.find(line + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  for (const char* absent : {"Retry", "Restart First Time Setup", "Click here for more information about this error",
                             "Click here for detailed error information"}) {
    EXPECT_EQ(widgets.find(absent), std::string::npos) << absent << "\n" << widgets;
  }
  ASSERT_TRUE(ClickWidget("push button", site));
  EXPECT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(opened).find(site) != std::string::npos; }, 30))
      << testenv::ReadWholeFile(opened);
  ASSERT_TRUE(ClickWidget("push button", "Exit"));
  EXPECT_EQ(monitor.Wait(60), 0) << monitor.Stderr();
}

}  // namespace
