// A backup job's schedule and scripts, the vault usage dialog losing its
// service, the online-disk folder browser of the remote sync folder dialog
// and the Amazon account dialog with the local store's keys, each against
// the real service on a private desktop, run by the
// dialog host (tests/gui/dialoghost) whose OK stores the result with
// SetConfig as the configure dialog will. Widgets are driven through the
// accessibility bus (gui/windowdriver.py) and the outcome read back from
// the service with the Python client. Screenshots at twice the scale in a
// dark theme go under screenshots/ in the test's working folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/DialogHostDesktop.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

class DialogScenarioTest : public monitortest::DialogHostDesktopTest {
 protected:
  // Runs a Python body after the active configuration was parsed into root
  // (xml.etree); its output.
  std::string FromActiveConfiguration(const std::string& body) {
    const testenv::CommandResult r = ClientSession(
        "h = c.call('ManagerRetain')['objectHandle']\n"
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(c.call('mgr.GetActiveConfiguration', objectHandle=h)['return'])\n" +
        body);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  // Lines "<name>=<repr of the value>" of the first job's fields ('' for
  // an empty or missing field).
  std::string StoredJobFields(const std::vector<std::string>& paths) {
    std::string body = "job = root.find('.//BackupJobConfig')\n";
    for (const std::string& path : paths) {
      body += "print('" + path + "=' + repr(job.findtext('" + path + "') or ''))\n";
    }
    return FromActiveConfiguration(body);
  }

  // text as the account-service calls put it in a query (lower-case hex).
  static std::string QueryEncoded(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
      if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else {
        char escaped[4];
        snprintf(escaped, sizeof escaped, "%%%02x", ch);
        out += escaped;
      }
    }
    return out;
  }

  // Counts the lines of text equal to line.
  static int Lines(const std::string& text, const std::string& line) {
    int count = 0;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (text.compare(start, end - start, line) == 0) ++count;
      start = end + 1;
    }
    return count;
  }
};

// "Week" chosen in the interval box and the slider moved to Monday 1:00 PM:
// the label follows, and the frame's OK stores the schedule in the service.
TEST_F(DialogScenarioTest, WeekAtMondayOnePmIsStored) {
  testenv::TempDir source;
  StartConfiguredService([&](GlobalConfig&, BucketConfig& disk) {
    AddBlockJob(disk, "documents", source.path());
    BackupJobConfig* job = disk.backupJobs.GetAt(0);
    job->schedule.interval.SetValue(5);
    job->schedule.dayOfWeek.SetValue(0);
    job->schedule.hourOfDay.SetValue(2);
    job->schedule.minOfHour.SetValue(0);
  });
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  ChildProcess& host = StartHost("schedule");
  const char* frame = "Backup Schedule";
  ASSERT_TRUE(Shows(frame)) << WhyNotShown(frame, host);
  EXPECT_NE(TextsOf(frame).find("label: 2:00 AM\n"), std::string::npos) << TextsOf(frame);

  const testenv::CommandResult chosen = Drive(frame, "select 0 Week");
  ASSERT_EQ(chosen.exitCode, 0) << chosen.output << TextsOf(frame);
  // Day 2:00 AM is position 8 of the day; the week's range keeps it:
  // Sunday 8:00 AM.
  EXPECT_TRUE(WaitUntil([&] { return TextsOf(frame).find("label: Sunday 8:00 AM\n") != std::string::npos; }, 30))
      << TextsOf(frame);
  ASSERT_EQ(Drive(frame, "setvalue 0 37").exitCode, 0) << TextsOf(frame);
  EXPECT_TRUE(WaitUntil([&] { return TextsOf(frame).find("label: Monday 1:00 PM\n") != std::string::npos; }, 30))
      << TextsOf(frame);
  sleep(1);
  Screenshot("schedule-week-monday-1pm");
  ASSERT_TRUE(PressIn(frame, "OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("stored"), std::string::npos) << host.Stdout() << host.Stderr();
  EXPECT_EQ(StoredJobFields({"schedule/interval", "schedule/dayOfWeek", "schedule/hourOfDay", "schedule/minOfHour"}),
            "schedule/interval='6'\nschedule/dayOfWeek='1'\nschedule/hourOfDay='13'\nschedule/minOfHour='0'\n");
}

// The scripts typed (spaces, quotes and non-ASCII kept, a cleared field
// empty) are what the service stores; Cancel before leaves the job alone.
TEST_F(DialogScenarioTest, ScriptsAreStoredAsTyped) {
  testenv::TempDir source;
  StartConfiguredService([&](GlobalConfig&, BucketConfig& disk) {
    AddBlockJob(disk, "documents", source.path());
    disk.backupJobs.GetAt(0)->postBackupScript.SetValue("echo done");
  });
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  const char* title = "Backup Script Configuration";
  const std::vector<std::string> fields = {"preBackupScript", "postBackupScript", "failureBackupScript"};
  const std::string before = StoredJobFields(fields);
  const std::string pre = "sh \"/opt/pre backup.sh\" --mode=été";
  const std::string failure = "logger -t backup 'the backup failed'";
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "OK");
    ChildProcess& host = StartHost("scripts");
    ASSERT_TRUE(Shows(title)) << WhyNotShown(title, host);
    const testenv::CommandResult shown = Drive(title, "text 1");
    EXPECT_EQ(shown.output, "echo done\n");
    ASSERT_EQ(Drive(title, "settext 0 " + testenv::ShellQuote(pre)).exitCode, 0) << TextsOf(title);
    ASSERT_EQ(Drive(title, "settext 1 ''").exitCode, 0);
    ASSERT_EQ(Drive(title, "settext 2 " + testenv::ShellQuote(failure)).exitCode, 0);
    sleep(1);
    if (!cancel) Screenshot("scripts-typed");
    ASSERT_TRUE(PressIn(title, cancel ? "Cancel" : "OK"));
    ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
    if (cancel) {
      EXPECT_EQ(host.Stdout().find("stored"), std::string::npos) << host.Stdout();
      EXPECT_EQ(StoredJobFields(fields), before);
    }
  }
  EXPECT_EQ(StoredJobFields(fields),
            "preBackupScript='sh \"/opt/pre backup.sh\" --mode=été'\npostBackupScript=''\n"
            "failureBackupScript=\"logger -t backup 'the backup failed'\"\n");
}

// The service killed while the vault usage dialog waits for its figures:
// the application is told once that the connection is lost, the polling
// stops (no box, no second telling), and OK closes the dialog.
TEST_F(DialogScenarioTest, TheServiceKilledWhileTheVaultUsageLoads) {
  const std::string config = ConfigText();
  StartServiceWith(config);
  WaitForService();
  if (HasFatalFailure()) return;
  MakeVault(config);
  if (HasFatalFailure()) return;
  StartDesktop("");
  const std::string gate = work_.file("gate");
  ChildProcess& host = StartHost("vaultstats", {"ORVANE_HOST_GATE=" + gate});
  // The dialog exists and its query runs: the service goes.
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("loading\n") != std::string::npos; }, 180))
      << host.Stdout() << host.Stderr();
  daemon_->Signal(SIGKILL);
  daemon_->Wait(30);
  testenv::WriteWholeFile(gate, "");
  const char* title = "Backup Vault Usage Information";
  ASSERT_TRUE(Shows(title)) << WhyNotShown(title, host);
  ASSERT_TRUE(WaitUntil([&] { return host.Stdout().find("told: connection lost") != std::string::npos; }, 60))
      << host.Stdout() << host.Stderr();
  // Long enough for several more polls, had the timer gone on.
  sleep(4);
  Screenshot("vaultstats-service-killed");
  EXPECT_EQ(Lines(host.Stdout(), "told: connection lost"), 1) << host.Stdout();
  EXPECT_EQ(host.Stdout().find("told: client replaced"), std::string::npos) << host.Stdout();
  EXPECT_NE(Drive("@alert", "texts").exitCode, 0) << "a box was shown: " << Widgets();
  const std::string texts = TextsOf(title);
  EXPECT_EQ(texts.find("Total size of current files:"), std::string::npos) << texts;
  ASSERT_TRUE(PressIn(title, "OK")) << texts;
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("stats 0 0 0 0 0 0 0\n"), std::string::npos) << host.Stdout();
}

// "Advanced..." of a new sync folder, then "Browse..." in the remote sync
// folder dialog: the online-disk folder browser lists the disk's folders as
// the service gives them; the folder chosen there by the keyboard becomes
// the remote folder, and the frame's OK stores it.
TEST_F(DialogScenarioTest, BrowsingTheDiskForTheRemoteSyncFolder) {
  advtest::ReportingFailures([&] {
    advtest::AdvClient writer(*site_, servicetest::kDiskPassword);
    writer->CreateDirectoryRecursive("/Photos/2010", 0);
  });
  if (HasFailure()) return;
  StartConfiguredService();
  WaitForService();
  if (HasFatalFailure()) return;
  const testenv::CommandResult started =
      ClientSession("c.call('mgr.Startup', objectHandle=c.call('ManagerRetain')['objectHandle'])\n");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  const std::string local = work_.file("Camera");
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  StartDesktop("");
  ChildProcess& host = StartHost("syncfolders");
  const char* frame = "Sync Folders";
  const char* options = "Sync Folder Configuration";
  const char* remote = "Remote Sync Folder";
  const char* browser = "Choose Remote Sync Path";
  ASSERT_TRUE(Shows(frame)) << WhyNotShown(frame, host);
  ASSERT_TRUE(PressIn(frame, "Add Sync Folder")) << TextsOf(frame);
  ASSERT_TRUE(Shows(options, 60));
  ASSERT_EQ(Drive(options, "settext 0 " + testenv::ShellQuote(local)).exitCode, 0) << TextsOf(options);
  ASSERT_TRUE(PressIn(options, "Advanced...")) << TextsOf(options);
  ASSERT_TRUE(Shows(remote, 60)) << Widgets();
  ASSERT_TRUE(PressIn(remote, "Enter or browse to any existing folder on your network drive.")) << TextsOf(remote);
  ASSERT_TRUE(PressIn(remote, "Browse...")) << TextsOf(remote);
  ASSERT_TRUE(Shows(browser, 60)) << Widgets() << host.Stderr();
  sleep(1);
  Screenshot("syncfolders-browse-disk");
  // The tree has the keyboard: the first of the disk's top folders.
  testenv::RunCommand(X("xdotool key Down >/dev/null 2>&1"));
  sleep(1);
  ASSERT_TRUE(PressIn(browser, "OK")) << TextsOf(browser);
  ASSERT_TRUE(Gone(browser));
  const testenv::CommandResult chosen = Drive(remote, "text 1");
  EXPECT_EQ(chosen.output, "/Photos\n") << TextsOf(remote);
  ASSERT_TRUE(PressIn(remote, "OK"));
  ASSERT_TRUE(Gone(remote));
  ASSERT_TRUE(PressIn(options, "OK")) << TextsOf(options);
  ASSERT_TRUE(Gone(options)) << TextsOf(options);
  ASSERT_TRUE(PressIn(frame, "OK"));
  ASSERT_EQ(host.Wait(60), 0) << host.Stderr();
  EXPECT_NE(host.Stdout().find("stored"), std::string::npos) << host.Stdout() << host.Stderr();
  const std::string stored = FromActiveConfiguration(
      "for s in root.iter('syncConfig'):\n"
      "    for d in s.iter('BackupDirectoryConfig'):\n"
      "        print('%s|%s' % (d.findtext('basePath'), d.findtext('directoryName')))\n");
  EXPECT_TRUE(stored == "/Photos|" + local + "\n" || stored == "/Photos/|" + local + "\n") << stored;
}

// An Amazon account added with the local store's own keys, proved by the
// service against the store's S3 interface: a wrong secret is refused in
// the dialog's label, the right one stores the account, and with secure web
// access on the account stand-in is given the key. Changed with web access
// unchecked, the stand-in is told to drop it.
TEST_F(DialogScenarioTest, AnAmazonAccountWithTheStoresKeysAndWebAccessOnThenOff) {
  const objectstore::ObjectStoreEnv& store = objectstore::GetObjectStoreEnv();
  const std::string accessKey = store.S3AccessKey();
  const std::string secretKey = store.S3SecretKey();
  ASSERT_FALSE(accessKey.empty());
  // The disk's own account has the store's keys: this computer is to know
  // them only from the dialog.
  StartConfiguredService([](GlobalConfig& global, BucketConfig&) {
    global.loginTicket.SetValue(servicetest::kTicket);
    while (ConfigAmazonAccount* account = global.amazonAccounts.GetFirst()) {
      global.amazonAccounts.EndIteration();
      global.amazonAccounts.Remove(account);
      delete account;
    }
  });
  WaitForService();
  if (HasFatalFailure()) return;
  StartDesktop("");
  auto putRequests = [&] {
    std::vector<std::string> found;
    for (const standin::LoggedRequest& request : account_->Requests()) {
      if (request.target.find("request=put") != std::string::npos) found.push_back(request.target);
    }
    return found;
  };

  const char* add = "Add Amazon Account";
  ChildProcess& adding = StartHost("amazonaccount");
  ASSERT_TRUE(Shows(add)) << adding.Stderr();
  ASSERT_EQ(Drive(add, "settext 0 Store").exitCode, 0) << Drive(add, "fields").output;
  ASSERT_EQ(Drive(add, "settext 1 " + testenv::ShellQuote(accessKey)).exitCode, 0);
  ASSERT_EQ(Drive(add, "settext 2 not-the-secret").exitCode, 0);
  ASSERT_TRUE(PressIn(add, "Enable secure web access for this account")) << TextsOf(add);
  ASSERT_TRUE(PressIn(add, "OK"));
  ASSERT_TRUE(WaitUntil([&] { return TextsOf(add).find("label: Invalid credentials.\n") != std::string::npos; }, 60))
      << TextsOf(add) << adding.Stderr();
  sleep(1);
  Screenshot("amazonaccount-invalid");
  EXPECT_TRUE(putRequests().empty()) << "the account service heard of keys that were not proved";
  ASSERT_EQ(Drive(add, "settext 2 " + testenv::ShellQuote(secretKey)).exitCode, 0);
  ASSERT_TRUE(PressIn(add, "OK"));
  ASSERT_TRUE(WaitUntil([&] { return !adding.Running(); }, 120)) << Widgets() << TextsOf(add) << adding.Stdout();
  ASSERT_EQ(adding.Wait(10), 0) << adding.Stderr();
  EXPECT_NE(adding.Stdout().find("stored"), std::string::npos) << adding.Stdout() << adding.Stderr();
  // The service holds the account, its secret not in clear.
  EXPECT_EQ(FromActiveConfiguration("for e in root.iter('amazonAccount'):\n"
                                    "    s = e.findtext('secretKey') or ''\n"
                                    "    print('%s|%s|%s' % (e.findtext('nickname'), e.findtext('accessKey'),\n"
                                    "                        'encrypted' if s.startswith('ENCRYPTED:') else s))\n"),
            "Store|" + accessKey + "|encrypted\n");
  std::vector<std::string> put = putRequests();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_NE(put[0].find("accesskey=" + QueryEncoded(accessKey)), std::string::npos) << put[0];
  EXPECT_NE(put[0].find("secretkey="), std::string::npos) << put[0];
  EXPECT_EQ(put[0].find("secretkey=&"), std::string::npos) << put[0];

  // Changed: the box shows what the account service holds (on); unchecked,
  // the key is taken back with an empty one.
  const char* change = "Change Amazon Account";
  ChildProcess& changing = StartHost("amazonaccount", {}, "Store");
  ASSERT_TRUE(Shows(change)) << changing.Stderr() << changing.Stdout();
  EXPECT_TRUE(Atspi("checked", "Enable secure web access for this account")) << TextsOf(change);
  sleep(1);
  Screenshot("amazonaccount-change");
  ASSERT_TRUE(PressIn(change, "Enable secure web access for this account"));
  ASSERT_TRUE(WaitUntil([&] { return !Atspi("checked", "Enable secure web access for this account"); }, 10));
  ASSERT_TRUE(PressIn(change, "OK"));
  ASSERT_EQ(changing.Wait(120), 0) << changing.Stderr();
  EXPECT_NE(changing.Stdout().find("stored"), std::string::npos) << changing.Stdout() << changing.Stderr();
  put = putRequests();
  ASSERT_EQ(put.size(), 2u);
  const std::string& last = put[1];
  const size_t at = last.find("secretkey=");
  ASSERT_NE(at, std::string::npos) << last;
  EXPECT_TRUE(at + 10 == last.size() || last[at + 10] == '&') << "the key was not taken back: " << last;
}

}  // namespace
