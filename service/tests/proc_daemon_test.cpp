// OrvaneMonitor as a program: the service modes as a foreground daemon
// talking to a stand-in of systemd's notification socket, its stop on
// SIGTERM and SIGINT, the refusal of a second instance, the modes this build
// cannot run, and the shipped systemd unit (checked by systemd-analyze and
// run as its ExecStart line says).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive/http/DAVServer.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/host/OVService.h"
#include "service/tests/support/ServiceTestSupport.h"

using servicetest::ChildProcess;
using servicetest::DatagramSink;
using servicetest::StatusField;
using servicetest::WaitUntil;

namespace {

std::string UnitText() { return testenv::ReadWholeFile(servicetest::ServiceSourceDir() + "/orvane.service"); }

// A daemon run: its own runtime folder and a stand-in of the service
// manager's notification socket.
class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture() : notify_(workDir_.path() + "/notify.sock", workDir_.path()) {}

  void SetUp() override {
    ASSERT_TRUE(notify_.IsReady());
    ASSERT_TRUE(testenv::HaveTool("xmllint")) << "xmllint reads the status file";
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv) {
    return std::make_unique<ChildProcess>(
        argv,
        std::vector<std::string>{"NOTIFY_SOCKET=" + notify_.path(), "XDG_RUNTIME_DIR=" + runtimeDir_.path()},
        workDir_.path());
  }

  std::string StatusFile() const { return runtimeDir_.path() + "/orvane/.orvane.service.status"; }
  std::string TokenFile(int port) const {
    return runtimeDir_.path() + "/orvane/service-" + std::to_string(port) + ".token";
  }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  // The notifications received, each datagram one entry.
  std::vector<std::string> Notifications() const { return notify_.Messages(); }
  int IndexOf(const std::string& text) const {
    std::vector<std::string> all = Notifications();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  testenv::TempDir runtimeDir_;
  testenv::TempDir workDir_;
  DatagramSink notify_;
};

struct StopCase {
  const char* name;
  const char* modeWord;
  int signal;
};

const StopCase kStopCases[] = {
    {"--service, SIGTERM", "--service", SIGTERM},
    {"--pseudoservice, SIGINT", "--pseudoservice", SIGINT},
};

TEST_F(DaemonFixture, StopSignalStopsLikeTheServiceManagerStop) {
  for (const StopCase& c : kStopCases) {
    const int port = servicetest::UnusedLoopbackPort();
    const size_t before = Notifications().size();
    auto daemon = Start({servicetest::MonitorBinary(), c.modeWord, "--servicePort=" + std::to_string(port)});
    ASSERT_TRUE(notify_.WaitForMessage("READY=1", 60)) << c.name << ": " << daemon->Stderr();
    EXPECT_EQ(StatusField(StatusFile(), "code"), "3") << c.name;
    EXPECT_EQ(StatusField(StatusFile(), "port"), std::to_string(port)) << c.name;
    EXPECT_TRUE(Exists(TokenFile(port))) << c.name;

    ASSERT_TRUE(daemon->Signal(c.signal));
    EXPECT_EQ(daemon->Wait(120), 0) << c.name << ": " << daemon->Stderr();
    std::vector<std::string> received = Notifications();
    ASSERT_GT(received.size(), before);
    const int ready = IndexOf("READY=1");
    const int stopping = IndexOf("STOPPING=1");
    EXPECT_GE(ready, 0) << c.name;
    EXPECT_GT(stopping, ready) << c.name;
    EXPECT_FALSE(Exists(StatusFile())) << c.name;
    EXPECT_FALSE(Exists(TokenFile(port))) << c.name;
    // The next case reads its own notifications only.
    testenv::WriteWholeFile(notify_.path() + ".received", "");
  }
}

TEST_F(DaemonFixture, SecondProgramInstanceFailsAndLeavesTheFirstAlone) {
  const int port = servicetest::UnusedLoopbackPort();
  auto first = Start({servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port)});
  ASSERT_TRUE(notify_.WaitForMessage("READY=1", 60)) << first->Stderr();
  const std::string status = testenv::ReadWholeFile(StatusFile());

  auto second = Start({servicetest::MonitorBinary(), "--service",
                       "--servicePort=" + std::to_string(servicetest::UnusedLoopbackPort())});
  // A start that did not happen is a failure for whoever started it.
  EXPECT_EQ(second->Wait(120), 1);
  EXPECT_NE(second->Stderr().find("another service instance is already running"), std::string::npos)
      << second->Stderr();
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(testenv::ReadWholeFile(StatusFile()), status) << "the refused instance changed the status file";
  EXPECT_TRUE(Exists(TokenFile(port)));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(120), 0);
}

// A port another program holds: the program is named as the holder, with
// the port, on standard error and in the log (standard error too where no
// system log runs), and nothing of a service is left.
TEST_F(DaemonFixture, PortHeldByAnotherProgramIsToldAsSuch) {
  const int port = servicetest::UnusedLoopbackPort();
  ChildProcess web({"/usr/bin/env", "python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, {},
                   workDir_.path());
  ASSERT_TRUE(WaitUntil([&] { return OVService::FindPortHolder(port, 5) != OVService::PortHolder::kNobody; }, 60))
      << web.Stderr();

  auto service = Start({servicetest::MonitorBinary(), "--service", "--servicePort=" + std::to_string(port)});
  EXPECT_EQ(service->Wait(120), 1);
  const std::string said = service->Stderr();
  EXPECT_NE(said.find("OrvaneMonitor: port " + std::to_string(port) + " is in use by another program"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("another service instance"), std::string::npos) << said;
  if (access("/dev/log", F_OK) != 0) {
    EXPECT_NE(said.find("] warning: Port " + std::to_string(port) + " is in use by another program."),
              std::string::npos)
        << said;
  }
  EXPECT_FALSE(Exists(StatusFile()));
  EXPECT_FALSE(Exists(TokenFile(port)));
  EXPECT_TRUE(web.Running()) << "the other program was disturbed";
}

struct DaemonModeCase {
  const char* name;
  std::vector<std::string> words;
  int exitCode;
  const char* stdoutPart;
  const char* stderrPart;
};

const DaemonModeCase kDaemonModeCases[] = {
    {"no words: the monitor", {}, 2, "", "the desktop monitor needs a display"},
    {"standalone", {"--standalone"}, 2, "", "the desktop monitor needs a display"},
    {"a later word wins", {"--service", "--standalone"}, 2, "", "the desktop monitor needs a display"},
    {"test mode", {"--test"}, 0, "", ""},
    {"help", {"--help"}, 0, "Usage: OrvaneMonitor", ""},
};

// Without a display the monitor's modes end at once with what to do instead.
TEST(ProgramModesTest, ModesThatNeedADisplayFailWithoutOne) {
  testenv::TempDir workDir;
  for (const DaemonModeCase& c : kDaemonModeCases) {
    std::vector<std::string> argv = {servicetest::MonitorBinary()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    ChildProcess program(argv, {"DISPLAY=", "WAYLAND_DISPLAY="}, workDir.path());
    EXPECT_EQ(program.Wait(60), c.exitCode) << c.name;
    EXPECT_NE(program.Stdout().find(c.stdoutPart), std::string::npos) << c.name << ": " << program.Stdout();
    EXPECT_NE(program.Stderr().find(c.stderrPart), std::string::npos) << c.name << ": " << program.Stderr();
  }
}

TEST(ServiceUnitTest, StopTimeOutCoversTheRequestDrain) {
  const std::string timeout = servicetest::UnitValue(UnitText(), "TimeoutStopSec");
  ASSERT_FALSE(timeout.empty()) << "the unit must not rely on the manager's default";
  // The loop's last pass and the manager's own stop come on top of the drain.
  EXPECT_GT(std::stoi(timeout), static_cast<int>(DAVServer::kStopWaitMs / 1000) + 1);
}

struct VerifyCase {
  const char* name;
  const char* from;  // replaced in the shipped unit ("" keeps it)
  const char* to;
  bool accepted;
};

const VerifyCase kVerifyCases[] = {
    {"the shipped unit", "", "", true},
    // Shows that a unit systemd would read differently does not pass.
    {"a misspelt service type", "Type=notify", "Type=notifies", false},
};

TEST(ServiceUnitTest, SystemdAnalyzeAcceptsTheUnit) {
  if (!testenv::HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  if (access("/usr/lib/systemd/system/multi-user.target", F_OK) != 0) {
    GTEST_SKIP() << "the system's unit files (multi-user.target) are not here to verify against";
  }
  for (const VerifyCase& c : kVerifyCases) {
    // The unit is checked in a root of its own: the system's unit files, the
    // program where ExecStart names it, and the unit.
    testenv::TempDir root;
    const std::string r = root.path();
    std::string unit = UnitText();
    if (*c.from) {
      size_t at = unit.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.name;
      unit.replace(at, strlen(c.from), c.to);
    }
    std::vector<std::string> execStart = servicetest::SplitCommandLine(servicetest::UnitValue(unit, "ExecStart"));
    ASSERT_FALSE(execStart.empty());
    ASSERT_EQ(execStart[0][0], '/') << "ExecStart needs an absolute path";
    const std::string program = r + execStart[0];
    ASSERT_EQ(testenv::RunCommand("mkdir -p " + testenv::ShellQuote(r + "/usr/lib/systemd") + " " +
                                  testenv::ShellQuote(program.substr(0, program.rfind('/'))) + " " +
                                  testenv::ShellQuote(r + "/etc/systemd/system") +
                                  " && cp -a /usr/lib/systemd/system " + testenv::ShellQuote(r + "/usr/lib/systemd/") +
                                  " && cp " + testenv::ShellQuote(servicetest::MonitorBinary()) + " " +
                                  testenv::ShellQuote(program))
                  .exitCode,
              0);
    testenv::WriteWholeFile(r + "/etc/systemd/system/orvane.service", unit);
    testenv::CommandResult verify = testenv::RunCommand(
        "systemd-analyze verify --man=no --root=" + testenv::ShellQuote(r) + " /etc/systemd/system/orvane.service 2>&1");
    // systemd-analyze only warns about what it ignores: silence is the pass.
    const bool accepted = verify.exitCode == 0 && verify.output.empty();
    EXPECT_EQ(accepted, c.accepted) << c.name << ": " << verify.output;
  }
}

// The unit's limits as systemd rates them: its exposure stays at 5.0 or
// lower. The unit without its limits rates far higher, which shows that the
// rating reads them.
TEST(ServiceUnitTest, SystemdRatesTheUnitsExposureAtMostFive) {
  if (!testenv::HaveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string shipped = UnitText();
  const size_t limits = shipped.find("NoNewPrivileges=");
  const size_t install = shipped.find("[Install]");
  ASSERT_NE(limits, std::string::npos);
  ASSERT_NE(install, std::string::npos);
  struct Case {
    const char* name;
    std::string unit;
    bool atMostFive;
  };
  const Case kCases[] = {
      {"the shipped unit", shipped, true},
      {"the unit without its limits", shipped.substr(0, limits) + shipped.substr(install), false},
  };
  for (const Case& c : kCases) {
    testenv::TempDir folder;
    testenv::WriteWholeFile(folder.file("orvane.service"), c.unit);
    const testenv::CommandResult rated = testenv::RunCommand(
        "systemd-analyze security --offline=yes --no-pager " + testenv::ShellQuote(folder.file("orvane.service")) +
        " 2>&1");
    const std::string label = "Overall exposure level for orvane.service: ";
    const size_t at = rated.output.find(label);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << rated.output;
    const double exposure = std::atof(rated.output.c_str() + at + label.size());
    EXPECT_EQ(exposure <= 5.0, c.atMostFive) << c.name << ": " << exposure << "\n" << rated.output;
  }
}

// The limits that the service's work leaves: the drives are mounted where
// every program sees them (no mount namespace of the service's own), the
// API's callers are told by a netlink lookup, and root keeps the
// capabilities its work takes.
TEST(ServiceUnitTest, TheUnitsLimitsLeaveTheServiceItsWork) {
  const std::string unit = UnitText();
  // Each of these gives the service a mount namespace of its own, from
  // which its FUSE and davfs2 mounts would never reach anyone else.
  for (const char* key : {"PrivateTmp", "ProtectSystem", "ProtectHome", "ProtectKernelTunables", "ProtectKernelModules",
                          "ProtectKernelLogs", "ProtectControlGroups", "PrivateDevices", "PrivateMounts",
                          "ProtectProc", "ProcSubset", "ReadOnlyPaths", "ReadWritePaths", "InaccessiblePaths",
                          "TemporaryFileSystem", "BindPaths", "BindReadOnlyPaths", "MountFlags", "PrivateIPC"}) {
    EXPECT_EQ(servicetest::UnitValue(unit, key), "") << key << " would keep the drives inside the service";
  }
  EXPECT_EQ(servicetest::UnitValue(unit, "NoNewPrivileges"), "yes");
  const std::string families = " " + servicetest::UnitValue(unit, "RestrictAddressFamilies") + " ";
  for (const char* family : {"AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"}) {
    EXPECT_NE(families.find(std::string(" ") + family + " "), std::string::npos) << family;
  }
  const std::string filter = " " + servicetest::UnitValue(unit, "SystemCallFilter") + " ";
  for (const char* group : {"@system-service", "@mount"}) {
    EXPECT_NE(filter.find(std::string(" ") + group + " "), std::string::npos) << group;
  }
  struct Need {
    const char* capability;
    const char* why;
  };
  const Need kNeeds[] = {
      {"CAP_DAC_READ_SEARCH", "reading every account's files for their backups"},
      {"CAP_SETUID", "acting as the account whose files it reads and writes"},
      {"CAP_SETGID", "acting with the account's groups"},
      {"CAP_CHOWN", "restoring the owners of files"},
      {"CAP_FOWNER", "restoring modes, times and ACLs of others' files"},
      {"CAP_SYS_ADMIN", "mounting the drives"},
      {"CAP_WAKE_ALARM", "waking the computer for a scheduled backup"},
  };
  const std::string kept = " " + servicetest::UnitValue(unit, "CapabilityBoundingSet") + " ";
  for (const Need& need : kNeeds) {
    EXPECT_NE(kept.find(std::string(" ") + need.capability + " "), std::string::npos)
        << need.capability << ": " << need.why;
  }
  // The device filter lets the drives reach FUSE.
  EXPECT_NE(servicetest::UnitValue(unit, "DeviceAllow").find("/dev/fuse"), std::string::npos);
}

// The user's unit mounts the drives through fusermount3 and mount.davfs,
// which work only as set-user-ID programs: nothing in it may set
// NoNewPrivileges, which a user's systemd also implies with every system
// call filter, nor narrow the capabilities those helpers take on, nor give
// the service a mount namespace of its own.
TEST(ServiceUnitTest, TheUsersUnitLeavesItsDrivesTheirSetUserIdHelpers) {
  const std::string unit = testenv::ReadWholeFile(servicetest::ServiceSourceDir() + "/orvane-user.service");
  for (const char* key : {"NoNewPrivileges", "SystemCallFilter", "SystemCallArchitectures", "RestrictAddressFamilies",
                          "RestrictNamespaces", "LockPersonality", "RestrictRealtime", "RestrictSUIDSGID",
                          "MemoryDenyWriteExecute", "ProtectClock", "ProtectKernelModules", "ProtectKernelLogs",
                          "ProtectHostname", "CapabilityBoundingSet", "PrivateUsers", "PrivateTmp", "ProtectSystem",
                          "ProtectHome", "ProtectKernelTunables", "ProtectControlGroups", "PrivateDevices",
                          "PrivateMounts"}) {
    EXPECT_EQ(servicetest::UnitValue(unit, key), "") << key << " would take the user's drives";
  }
  EXPECT_EQ(servicetest::UnitValue(unit, "KeyringMode"), "private");
}

// The unit's command line, with the program where this build put it, under a
// stand-in of the notification socket: it reports ready, answers the Python
// client and stops on SIGTERM. The line carries no port, so this runs on the
// default port, which test runs of other build folders share: they take
// turns through a lock file, and a port held by something else skips.
TEST_F(DaemonFixture, ExecStartLineReportsReadyAndAnswersPing) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 plays the XML-RPC client";
  std::vector<std::string> argv = servicetest::SplitCommandLine(servicetest::UnitValue(UnitText(), "ExecStart"));
  ASSERT_GE(argv.size(), 2u);
  argv[0] = servicetest::MonitorBinary();

  int turn = open("/tmp/orvane-default-service-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(turn, 0);
  ASSERT_EQ(flock(turn, LOCK_EX), 0);
  if (OVService::PingExistingInstance(ProcessOptions::kDefaultServicePort, 10)) {
    close(turn);
    GTEST_SKIP() << "something else serves port " << ProcessOptions::kDefaultServicePort;
  }

  auto daemon = Start(argv);
  EXPECT_TRUE(notify_.WaitForMessage("READY=1", 60)) << daemon->Stderr();
  EXPECT_EQ(StatusField(StatusFile(), "port"), std::to_string(ProcessOptions::kDefaultServicePort));
  if (StatusField(StatusFile(), "code") == "4") {
    const std::string why = StatusField(StatusFile(), "text");
    daemon->Signal(SIGTERM);
    daemon->Wait(120);
    close(turn);
    GTEST_SKIP() << "port " << ProcessOptions::kDefaultServicePort << " is taken: " << why;
  }
  EXPECT_EQ(StatusField(StatusFile(), "code"), "3");

  ChildProcess client({"/usr/bin/env", "python3", servicetest::XmlRpcClientScript(), "--port",
                       std::to_string(ProcessOptions::kDefaultServicePort), "Ping"},
                      {"XDG_RUNTIME_DIR=" + runtimeDir_.path()}, workDir_.path());
  EXPECT_EQ(client.Wait(60), 0) << client.Stdout() << client.Stderr();
  EXPECT_NE(client.Stdout().find("\"return\": \"pong\""), std::string::npos) << client.Stdout();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(120), 0) << daemon->Stderr();
  EXPECT_TRUE(notify_.WaitForMessage("STOPPING=1", 60));
  close(turn);
}

}  // namespace
