// The start-up's decisions that need no window: the jobs the command line
// starts, the advice of the connecting row while no service runs (on a
// clock the test sets), the share step of an imported configuration, and
// the question for the service's settings file.
#include "monitor/app/ServiceStartup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/ConfigImport.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

// Builds small configurations, fixed clock readings and a patched unit file, runs the start-up's
// decision functions on them and compares the results with literal tables. AddJob and AddFolder
// create heap objects, hand them to their parent and return the pointer, so a test can still read
// an id or change a field; Folders reads the paths back in list order. The import tests pass
// lambdas in place of the credential prompt. The last test redirects the shared transport and the
// debug receiver, so it has to put both back.
BackupJobConfig* AddJob(BucketConfig& bucket, const char* name, bool enabled) {
  auto* job = new BackupJobConfig();
  job->jobName.SetValue(name);
  job->enabled.SetValue(enabled);
  bucket.AddBackupJob(job);
  return job;
}

// Both disks have a job named "documents", and the second has it twice, once disabled. A row by
// name therefore shows at once that a name reaches across disks and that the enabled flag is
// checked for each job.
TEST(ServiceStartupTest, TheCommandLineStartsEachAskedEnabledJobOnce) {
  GlobalConfig config;
  auto* first = new BucketConfig();
  auto* second = new BucketConfig();
  config.AddBucket(first);
  config.AddBucket(second);
  // The expected pairs use ids read back from the objects, so the table does not depend on how ids
  // are numbered.
  const int a = first->bucketID.GetValue();
  const int b = second->bucketID.GetValue();
  const int docs1 = AddJob(*first, "documents", true)->backupJobID.GetValue();
  AddJob(*first, "old", false);
  BackupJobConfig* photos = AddJob(*first, "photos", true);
  const int docs2 = AddJob(*second, "documents", true)->backupJobID.GetValue();
  AddJob(*second, "documents", false);
  const int music = AddJob(*second, "Music", true)->backupJobID.GetValue();
  // The GUID differs from the job's name "photos", so the row that asks by GUID cannot pass
  // through a match on the name.
  photos->backupJobGUID.SetValue("0123456789abcdef");
  const int photosID = photos->backupJobID.GetValue();

  using Jobs = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> names;
    Jobs expected;
  };
  // Results come in the order of the configuration, not of the request: asking for "Music",
  // "photos", "Music" gives the first disk's photos and then the second disk's Music, the repeated
  // name adding nothing. With the flag for all set, names add no second entry either.
  const Case cases[] = {
      {"nothing asked", false, {}, {}},
      {"all enabled, in order", true, {}, {{a, docs1}, {a, photosID}, {b, docs2}, {b, music}}},
      {"all, names besides", true, {"documents"}, {{a, docs1}, {a, photosID}, {b, docs2}, {b, music}}},
      {"one name on two disks, the disabled one left", false, {"documents"}, {{a, docs1}, {b, docs2}}},
      {"by its GUID", false, {"0123456789abcdef"}, {{a, photosID}}},
      {"names are case-sensitive", false, {"music"}, {}},
      {"two names, each job once", false, {"Music", "photos", "Music"}, {{a, photosID}, {b, music}}},
      {"a disabled job's name", false, {"old"}, {}},
      {"no such job", false, {"nowhere"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupsToStart(config, c.all, c.names), c.expected) << c.name;
  }
}

TEST(ServiceStartupTest, TheRowTellsAfterTenSecondsWithoutAStatusFile) {
  // The first flag stands for the user's own unit, the second for the system's.
  const InstalledUnits userUnit{true, false};
  const InstalledUnits systemUnit{false, true};
  const InstalledUnits both{true, true};
  const InstalledUnits none{false, false};

  // One look per second: connecting, status file.
  struct Look {
    // Seconds on the test's own clock; only differences between looks matter.
    int64 now;
    bool connecting;
    bool statusFile;
    bool shown;
  };
  // The count starts at the first look that is connecting without a status file, and the limit is
  // inclusive: from 100, second 109 is nine and stays quiet, 110 is ten and shows. After the file
  // seen at 112 the count runs from 113, not from 112, so 122 is still quiet and 123 shows.
  const Look looks[] = {
      {100, true, false, false}, {105, true, false, false}, {109, true, false, false},
      {110, true, false, true},  {111, true, false, true},
      // A status file (a service starting): the count starts again.
      {112, true, true, false},  {113, true, false, false}, {122, true, false, false}, {123, true, false, true},
      // Connected: nothing to say.
      {124, false, false, false}, {125, true, false, false}, {135, true, false, true},
  };
  // One watch lives through all looks, since each result depends on those before it. Reordering
  // the rows changes their meaning, and the table after this one needs the watch left in the
  // showing state of second 135.
  ServiceStartWatch watch;
  for (const Look& look : looks) {
    watch.Observe(look.now, look.connecting, look.statusFile);
    EXPECT_EQ(watch.Advice(userUnit).show, look.shown) << "at " << look.now;
  }

  struct Case {
    const char* name;
    InstalledUnits units;
    std::string detail;
    bool offerStart;
  };
  // No look is added while these rows run, so the advice stays due and only the installed units
  // vary. The start button is offered just where a user unit exists; the system's unit gets a
  // command to type instead.
  const Case cases[] = {
      {"the user's own service", userUnit, "Click Start Service to start it for your account.", true},
      {"both: the user's own wins", both, "Click Start Service to start it for your account.", true},
      {"only the system's: an administrator's command",
       systemUnit,
       "An administrator can start it with: sudo systemctl start orvane.service",
       false},
      {"none installed", none, "No Orvane service is installed on this computer; install one and start it.", false},
  };
  for (const Case& c : cases) {
    const ServiceAdvice advice = watch.Advice(c.units);
    EXPECT_TRUE(advice.show) << c.name;
    EXPECT_EQ(advice.heading, "The Orvane Service is not running.") << c.name;
    EXPECT_EQ(advice.detail, c.detail) << c.name;
    EXPECT_EQ(advice.offerStart, c.offerStart) << c.name;
  }

  // After "Start Service" the row waits another ten seconds.
  watch.Restarted(135);
  // The wait is measured from the restart at 135, not from this look: 136 is one second in, and
  // 145 is exactly ten, although only nine after 136.
  watch.Observe(136, true, false);
  EXPECT_FALSE(watch.Advice(userUnit).show);
  watch.Observe(145, true, false);
  EXPECT_TRUE(watch.Advice(userUnit).show);
}

// The user's unit runs the program as the service under the user's own
// systemd, which reads it as written: checked by systemd-analyze, with the
// program where this build put it.
TEST(ServiceStartupTest, TheUsersUnitRunsTheServiceAndSystemdAcceptsIt) {
  const std::string shipped = testenv::ReadWholeFile(servicetest::ServiceSourceDir() + "/orvane-user.service");
  const std::vector<std::string> execStart =
      servicetest::SplitCommandLine(servicetest::UnitValue(shipped, "ExecStart"));
  // Stops the test here on a mismatch, because the next check indexes the second word and the loop
  // below searches the unit for the first.
  ASSERT_EQ(execStart.size(), 2u) << shipped;
  EXPECT_EQ(execStart[1], "--service");
  EXPECT_EQ(servicetest::UnitValue(shipped, "Type"), "notify");
  // The checks above need only the file, so they run before the skips and still count on a machine
  // without the tool.
  if (!testenv::HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // An empty value is treated like a relative one: its first character is the terminator, not a
  // slash.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') GTEST_SKIP() << "no XDG_RUNTIME_DIR for a user manager";
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool accepted;
  };
  const Case cases[] = {
      {"the shipped unit", "", "", true},
      // Shows that a unit systemd would read differently does not pass.
      {"a misspelt service type", "Type=notify", "Type=notifies", false},
  };
  for (const Case& c : cases) {
    // The file keeps its unit name in a new folder for each row, because systemd takes the type of
    // a unit from the file's suffix.
    testenv::TempDir folder;
    std::string unit = shipped;
    // systemd-analyze also complains about a program that does not exist, so the installed path
    // gives way to the binary of this build. Without this the shipped unit would fail wherever the
    // program is not installed.
    unit.replace(unit.find(execStart[0]), execStart[0].size(), servicetest::MonitorBinary());
    // An empty text to look for means that the row leaves the unit as shipped.
    if (*c.from) unit.replace(unit.find(c.from), std::string(c.from).size(), c.to);
    testenv::WriteWholeFile(folder.file("orvane-user.service"), unit);
    // Warnings go to the error stream, so it is merged into the captured output that the check
    // reads; --man=no keeps missing manual pages from adding to it.
    const testenv::CommandResult verify = testenv::RunCommand(
        "systemd-analyze --user verify --man=no " + testenv::ShellQuote(folder.file("orvane-user.service")) + " 2>&1");
    // systemd-analyze only warns about what it ignores: silence is the pass.
    EXPECT_EQ(verify.exitCode == 0 && verify.output.empty(), c.accepted) << c.name << ": " << verify.output;
  }
}

// The fixed base path reappears in what the credential prompt receives, which lets a test see that
// it is passed on.
BackupDirectoryConfig* AddFolder(BackupJobConfig& job, const char* path) {
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(path);
  folder->basePath.SetValue("/base/");
  job.AddDirectory(folder);
  return folder;
}

std::vector<std::string> Folders(BackupJobConfig& job) {
  std::vector<std::string> paths;
  for (BackupDirectoryConfig* f = job.backupDirectories.GetFirst(); f != nullptr;
       f = job.backupDirectories.GetNext(f)) {
    paths.emplace_back(static_cast<const char*>(f->directoryName.GetValue()));
  }
  return paths;
}

TEST(ConfigImportTest, FoldersOfThisPlatformComeThroughUnchanged) {
  GlobalConfig config;
  auto* bucket = new BucketConfig();
  config.AddBucket(bucket);
  BackupJobConfig* job = AddJob(*bucket, "documents", true);
  // "" and "C" are too short to hold a drive letter with its colon, so they cover the bounds of
  // that check as well as its result.
  for (const char* path : {"/home/ann/Documents", "/", "", "C", "/mnt/share"}) AddFolder(*job, path);
  int asked = 0;
  // The prompt would accept, so a path wrongly taken for a drive would show in the count and in
  // the list of shares.
  ConvertMappedDrives(config, SystemNetworkConnections(),
                      [&](char, const std::string&, const std::string&, std::string&, std::string&) {
                        ++asked;
                        return true;
                      });
  EXPECT_EQ(Folders(*job), (std::vector<std::string>{"/home/ann/Documents", "/", "", "C", "/mnt/share"}));
  EXPECT_EQ(job->networkShares.GetCount(), 0);
  EXPECT_EQ(asked, 0);
}

TEST(ConfigImportTest, EachMappedLetterIsConvertedOnceWithItsShare) {
  // Settings of another system, whose drive letters name shares.
  const std::map<std::string, std::string> mapped = {{"S:", "\\\\server\\data"}, {"T:", "\\\\server\\team"}};
  // The keys are upper case and the map compares exactly, so "s:\reports" can be converted only if
  // the letter is raised before the lookup. An unmapped drive such as C: returns false and leaves
  // the output untouched.
  auto lookup = [&](const std::string& drive, std::string& unc) {
    auto it = mapped.find(drive);
    if (it == mapped.end()) return false;
    unc = it->second;
    return true;
  };
  GlobalConfig config;
  auto* bucket = new BucketConfig();
  config.AddBucket(bucket);
  BackupJobConfig* job = AddJob(*bucket, "documents", true);
  for (const char* path : {"s:\\reports", "S:\\later", "C:\\local", "\\\\nas\\photos", "T:\\plans"}) {
    AddFolder(*job, path);
  }
  // This share is in the job beforehand, so T:\plans has to become \\server\team\plans without a
  // prompt and without a second entry.
  auto* known = new NetworkShareConfig();
  known->uncPath.SetValue("\\\\server\\team");
  job->networkShares.Append(known);
  std::vector<std::string> asked;
  ConvertMappedDrives(config, lookup,
                      [&](char letter, const std::string& basePath, const std::string& unc, std::string& user,
                          std::string& password) {
                        // Notes letter, base path and share in one line, so the comparison below
                        // covers the arguments as well as the number of prompts.
                        asked.push_back(std::string(1, letter) + " " + basePath + " " + unc);
                        user = "ann";
                        password = "secret";
                        return true;
                      });
  EXPECT_EQ(Folders(*job), (std::vector<std::string>{"\\\\server\\data\\reports", "S:\\later", "C:\\local",
                                                     "\\\\nas\\photos", "\\\\server\\team\\plans"}));
  // Only the share not yet known was asked for, and recorded.
  EXPECT_EQ(asked, std::vector<std::string>{"S /base/ \\\\server\\data"});
  // One share known before plus the one for S: makes two.
  ASSERT_EQ(job->networkShares.GetCount(), 2);
  NetworkShareConfig* added = job->FindNetworkShare("\\\\server\\data");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(added->username.GetValue())), "ann");

  // A cancelled credential prompt leaves the folder as it was.
  GlobalConfig other;
  auto* otherBucket = new BucketConfig();
  other.AddBucket(otherBucket);
  BackupJobConfig* otherJob = AddJob(*otherBucket, "documents", true);
  AddFolder(*otherJob, "S:\\reports");
  ConvertMappedDrives(other, lookup,
                      [](char, const std::string&, const std::string&, std::string&, std::string&) { return false; });
  EXPECT_EQ(Folders(*otherJob), std::vector<std::string>{"S:\\reports"});
  // A refused prompt must not leave a share without credentials behind.
  EXPECT_EQ(otherJob->networkShares.GetCount(), 0);
}

}  // namespace

namespace {

// Keeps the texts of severity 1 only, so other reports cannot disturb the comparison. A null text
// is kept as an empty string: the report still counts, and no string is built from null.
class ConfigFileNameWarnings : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException*, const char* text) override {
    if (severity == 1) texts.emplace_back(text != nullptr ? text : "");
  }
  void OnClearException(unsigned int) override {}
  std::vector<std::string> texts;
};

}  // namespace

// A service that does not answer leaves the start-up's line with the
// placeholder, and the failure in the log as a warning from level 3 on.
TEST(ConfigFileNameTest, AnUnansweredQueryIsLoggedAsAWarningFromLevelThree) {
  struct Case {
    int level;
    std::vector<std::string> warnings;
  };
  // Levels 2 and 3 lie on either side of the threshold, and 5 shows that a higher level does not
  // repeat the line.
  const Case kCases[] = {
      {3, {"Unable to get the name of the configuration file"}},
      {5, {"Unable to get the name of the configuration file"}},
      {2, {}},
  };
  // Declared outside the loop so that the same port serves every row.
  const testenv::RefusedPort refused;
  for (const Case& c : kCases) {
    ResetTransport();
    SetTransportAddress("127.0.0.1", refused.port());
    ConfigFileNameWarnings warnings;
    // The receiver is a local of this pass and is registered by address, so it has to be
    // unregistered before the body ends.
    RegisterDebugEventReceiver(DebugEventSlot::Application, &warnings);
    std::string answer;
    {
      const testenv::ScopedDebugLevel level(c.level);
      answer = QueryLastConfigFileName();
    }
    UnregisterDebugEventReceiver(DebugEventSlot::Application, &warnings);
    // The placeholder comes back at each of the levels, in parentheses; only the log entry depends
    // on the level.
    EXPECT_EQ(answer, "(Unable to get the name of the configuration file)") << "level " << c.level;
    EXPECT_EQ(warnings.texts, c.warnings) << "level " << c.level;
  }
  // Keeps the refused address from reaching tests that run later in the same process.
  ResetTransport();
}
