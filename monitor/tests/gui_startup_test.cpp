// The service's start-up as the user meets it in the monitor, on a private
// desktop against the real service: a start-up that fails shows the start-up
// error dialog, Retry after the fault is mended completes the start with the
// "recovered" entry, and the backups the command line asked for start once;
// a service that does not run is named in the connecting row, and "Start
// Service" starts the user's own unit.
//
// Screenshots of each step are saved under screenshots/ in the test's
// working folder: the first scenario with a doubled scale and a dark theme,
// the second with the desktop's defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/BackupJobConfig.h"
#include "monitor/tests/support/MonitorDesktop.h"

namespace {

using monitortest::Look;
using servicetest::ChildProcess;
using servicetest::WaitUntil;

constexpr const char* kTrayNormal = "Orvane Monitor|orvane-tray-normal|Active";
constexpr const char* kRecovered =
    "Orvane has recovered from one or more errors and completed startup successfully.";

class StartupMonitorTest : public monitortest::MonitorDesktopTest {};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The account service refuses the log-in with the storage code "SignDenied":
// the start-up error dialog offers Retry; once the refusal is gone Retry
// completes the start, the error list says so once, and "--startbackups"
// has started each enabled job once.
TEST_F(StartupMonitorTest, RetryAfterAFailedStartCompletesItAndTheAskedBackupsRunOnce) {
  if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  StartDesktop("--watcher");
  if (HasFatalFailure()) return;
  testenv::TempDir documents;
  testenv::TempDir photos;
  testenv::WriteWholeFile(documents.file("letter.txt"), "Dear reader,\nthe vault keeps this.\n");
  testenv::WriteWholeFile(photos.file("beach.raw"), std::string(4096, 'p'));
  const std::string config = ConfigText([&](GlobalConfig&, BucketConfig& bucket) {
    auto job = [&](const char* name, const std::string& folderPath, bool enabled) {
      auto* j = new BackupJobConfig();
      j->jobName.SetValue(name);
      j->backupJobType.SetValue(kBackupJobBlock);
      j->useSnapshots.SetValue(false);
      j->enabled.SetValue(enabled);
      auto* folder = new BackupDirectoryConfig();
      folder->directoryName.SetValue(folderPath.c_str());
      j->AddDirectory(folder);
      bucket.AddBackupJob(j);
    };
    job("documents", documents.path(), true);
    job("photos", photos.path(), true);
    job("archive", documents.path(), false);
  });
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  // The disk's vault exists, as the set-up wizard leaves it; then the
  // manager is stopped again, so that the monitor's start logs in anew.
  const testenv::CommandResult prepared = ClientSession(VaultSetup(config) + "mgr('Shutdown')\n");
  ASSERT_EQ(prepared.exitCode, 0) << prepared.output << daemon_->Stderr();
  Answer("sublogin.ashx", 400,
         "<Error><Code>SignDenied</Code><Message>Signing is denied for this account</Message></Error>");

  ChildProcess& monitor = StartMonitor({"--startbackups"}, Look::kScaledDark);
  const char* kDialog = "Error during Orvane startup";
  const bool shown = WaitUntil([&] { return WindowShown(kDialog); }, 240);
  Screenshot("startup-error-dialog");
  ASSERT_TRUE(shown) << monitor.Stderr() << daemon_->Stderr();
  const std::string widgets = Widgets();
  for (const char* line : {"label: An error occurred during startup", "push button: Exit", "push button: Retry",
                           "push button: Restart First Time Setup",
                           "push button: Click here for more information about this error",
                           "push button: Click here for detailed error information"}) {
    EXPECT_NE(widgets.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << widgets;
  }
  EXPECT_NE(widgets.find("SignDenied"), std::string::npos) << widgets;

  // Another client takes the service while the dialog is open: the dialog
  // closes without a decision, the monitor stays and names the dialog.
  const testenv::CommandResult takeover = ClientSession("c.call('ManagerRetain')\n");
  ASSERT_EQ(takeover.exitCode, 0) << takeover.output;
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 60)) << monitor.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !Accessible("push button", "Reconnect").empty(); }, 30));
  ASSERT_TRUE(ChooseMenuItem("View Debug Log"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return TextViews().find("\"Error during Orvane startup\" was closed without effect: the connection to the "
                                "Orvane service was lost or taken over.") != std::string::npos;
      },
      30))
      << TextViews();
  Screenshot("startup-dialog-closed-by-takeover");
  EXPECT_TRUE(monitor.Running());
  // Taken back, the start fails again and asks again.
  ASSERT_TRUE(ClickWidget("push button", "Reconnect"));
  ASSERT_TRUE(WaitUntil([&] { return WindowShown(kDialog); }, 120)) << monitor.Stderr();
  EXPECT_EQ(Count(TextViews(), kRecovered), 0u);

  // The refusal is gone: Retry completes the start.
  unlink(answers_.file("sublogin.ashx.status").c_str());
  unlink(answers_.file("sublogin.ashx.body").c_str());
  ASSERT_TRUE(ClickWidget("push button", "Retry")) << Widgets();
  ASSERT_TRUE(WaitUntil([&] { return !WindowShown(kDialog); }, 30));
  ASSERT_TRUE(WaitUntil([&] { return Tray() == kTrayNormal; }, 180)) << Tray() << monitor.Stderr();
  ASSERT_TRUE(ClickTray("&View Activity Monitor"));
  Screenshot("startup-recovered");
  EXPECT_TRUE(WaitUntil([&] { return Count(TextViews(), kRecovered) >= 1; }, 30)) << TextViews();
  Screenshot("startup-recovered-debug-log");
  EXPECT_EQ(Count(TextViews(), kRecovered), 1u) << TextViews();
  ASSERT_TRUE(monitor.Signal(SIGTERM));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();

  // The service's backup history, once both runs are in: each enabled job
  // ran once, the disabled one not at all.
  std::string history;
  const bool bothRan = WaitUntil(
      [&] {
        const testenv::CommandResult r = ClientSession(
            "import xml.etree.ElementTree as ET\n"
            "lg = c.call('logger.Create')['objectHandle']\n"
            "for e in ET.fromstring(c.call('logger.LoadBackupLog', objectHandle=lg)['return']):\n"
            "    print('run', e.get('jobName'), e.get('result'))\n");
        history = r.output;
        return r.exitCode == 0 && Count(history, "run documents ") >= 1 && Count(history, "run photos ") >= 1;
      },
      300);
  EXPECT_TRUE(bothRan) << history << daemon_->Stderr();
  EXPECT_EQ(Count(history, "run documents "), 1u) << history;
  EXPECT_EQ(Count(history, "run photos "), 1u) << history;
  EXPECT_EQ(Count(history, "run archive "), 0u) << history;
}

// No service runs: after ten seconds the connecting row says so and offers
// "Start Service", which runs `systemctl --user start orvane-user.service`
// (a recording systemctl here). The service that then comes has no settings:
// those of an older per-user service are offered, imported and used.
TEST_F(StartupMonitorTest, AServiceThatDoesNotRunIsNamedStartedAndGivenTheUsersOlderSettings) {
  if (!HaveAccessibility()) GTEST_SKIP() << "python3-pyatspi is not installed";
  StartDesktop("");
  if (HasFatalFailure()) return;
  // The user's unit is installed.
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(configHome, nullptr);
  const std::string units = std::string(configHome) + "/systemd/user";
  ASSERT_TRUE(port::EnsureDirectory(units, 0700));
  testenv::WriteWholeFile(units + "/orvane-user.service", "[Service]\nExecStart=/bin/true\n");
  // A systemctl that records what it was asked.
  testenv::TempDir bin;
  const std::string calls = work_.file("systemctl.calls");
  testenv::WriteWholeFile(bin.file("systemctl"),
                          "#!/bin/sh\necho \"$@\" >> " + testenv::ShellQuote(calls) + "\nexit 0\n");
  chmod(bin.file("systemctl").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ChildProcess& monitor =
      StartMonitor({}, Look::kPlain, {"PATH=" + bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});

  ASSERT_TRUE(WaitUntil([&] { return HasWidget("label: The Orvane Service is not running."); }, 90))
      << Widgets() << monitor.Stderr();
  std::string widgets = Widgets();
  EXPECT_NE(widgets.find("label: Orvane is connecting to the local service...\n"), std::string::npos) << widgets;
  EXPECT_NE(widgets.find("label: Click Start Service to start it for your account.\n"), std::string::npos) << widgets;
  Screenshot("service-not-running");
  ASSERT_TRUE(ClickWidget("push button", "Start Service")) << widgets;
  // The recording script makes the file before it writes its line.
  ASSERT_TRUE(WaitUntil([&] { return testenv::ReadWholeFile(calls).find('\n') != std::string::npos; }, 30));
  EXPECT_EQ(testenv::ReadWholeFile(calls), "--user start orvane-user.service\n");
  Screenshot("service-start-asked");

  // The service comes, still without settings of its own: the monitor
  // finds those a per-user service left in the user's settings folder and
  // offers to import them; imported, the service runs with them.
  ASSERT_TRUE(port::EnsureDirectory(port::UserSettingsDirectory(), 0700));
  testenv::WriteWholeFile(port::UserSettingsDirectory() + "/orvane-settings.xml", ConfigText());
  StartDaemon();
  if (HasFatalFailure()) return;
  const bool offered = WaitUntil([&] { return WindowShown("Configure Orvane"); }, 120);
  Screenshot("import-offer");
  ASSERT_TRUE(offered) << monitor.Stderr() << daemon_->Stderr();
  EXPECT_NE(Widgets().find("Orvane found a previous configuration associated with your user account."),
            std::string::npos)
      << Widgets();
  ASSERT_TRUE(ClickWidget("push button", "Yes")) << Widgets();
  EXPECT_TRUE(WaitUntil([&] { return HasWidget("push button: Start Backup"); }, 180))
      << Widgets() << monitor.Stderr() << daemon_->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return Accessible("label", "The Orvane Service is not running.").empty(); }, 30));
  Screenshot("service-started");
  ASSERT_TRUE(monitor.Signal(SIGTERM));
  EXPECT_EQ(monitor.Wait(30), 0) << monitor.Stderr();
}

}  // namespace
