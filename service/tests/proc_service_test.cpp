// The service object in this process, with the scripted manager: its status
// file as xmllint reads it through start-up, a taken port and a stop, its
// system-log entries (through a stand-in of /dev/log), and the refusal of a
// second instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/errors/TamberDebug.h"
#include "foundation/port/SystemLog.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberOnlineCheck.h"
#include "service/host/OVService.h"
#include "service/tests/support/ScriptedManager.h"
#include "service/tests/support/ServiceTestSupport.h"

using servicetest::ChildProcess;
using servicetest::DatagramSink;
using servicetest::StatusField;
using servicetest::TakenPort;
using servicetest::WaitUntil;

namespace {

// Every test gets its own runtime folder (status file, lock, token), its own
// scripted manager, and a stand-in of the system log socket.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture()
      : runtime_("XDG_RUNTIME_DIR", runtimeDir_.path()),
        factory_(script_),
        log_(workDir_.path() + "/log.sock", workDir_.path()) {
    port::SetSystemLogSocketPath(log_.path().c_str());
  }
  ~ServiceFixture() override { port::SetSystemLogSocketPath(nullptr); }

  void SetUp() override {
    ASSERT_TRUE(testenv::HaveTool("xmllint")) << "xmllint reads the status file";
    ASSERT_TRUE(log_.IsReady());
  }

  std::string StatusFile() const { return OVService::GetStatusFilePath(ProcessOptions::kService); }
  std::string Code() const { return StatusField(StatusFile(), "code"); }
  std::string Text() const { return StatusField(StatusFile(), "text"); }
  bool FileExists() const { return access(StatusFile().c_str(), F_OK) == 0; }

  // Waits for a system-log entry of this process with that priority
  // ("<28>": daemon, warning) whose message begins with text.
  bool WaitForEntry(const std::string& priority, const std::string& text, int moreThan = 0) const {
    return WaitUntil([&] { return CountEntries(priority, text) > moreThan; }, 60);
  }
  int CountEntries(const std::string& priority, const std::string& text) const {
    const std::string tag = "OrvaneService[" + std::to_string(getpid()) + "]: " + text;
    int count = 0;
    for (const std::string& entry : log_.Messages()) {
      if (entry.rfind(priority, 0) == 0 && entry.find(tag) != std::string::npos) ++count;
    }
    return count;
  }

  testenv::TempDir runtimeDir_;
  testenv::TempDir workDir_;
  testenv::ScopedEnv runtime_;
  ManagerScript script_;
  ScopedScriptedManagerFactory factory_;
  DatagramSink log_;
};

// The service's options for one port.
ProcessOptions ServiceOptions(int port) {
  ProcessOptions options;
  options.mode = ProcessOptions::kService;
  options.servicePort = port;
  return options;
}

TEST_F(ServiceFixture, TakenPortGivesStatus4UntilFreedThenUnconfigured) {
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  OVService service(ProcessOptions::kService, nullptr, taken.port());
  EXPECT_EQ(service.GetStatusFilePathOfInstance(), runtimeDir_.path() + "/orvane/.orvane.service.status");

  // Each pass tries again, and each failed attempt is written and logged.
  for (int pass = 0; pass < 2; ++pass) {
    service.Think();
    EXPECT_EQ(Code(), "4") << "pass " << pass;
    EXPECT_NE(Text().find("xBindSocketFailed"), std::string::npos) << Text();
    EXPECT_EQ(StatusField(StatusFile(), "port"), std::to_string(taken.port()));
  }
  EXPECT_TRUE(WaitForEntry("<28>", "Bind to port " + std::to_string(taken.port()) + " failed: xBindSocketFailed"));
  // The error report reaches the system log through the service object.
  EXPECT_TRUE(WaitForEntry("<27>", "Error Details"));
  EXPECT_TRUE(log_.WaitForMessage("Bind to port failed", 60));
  EXPECT_EQ(script_.startupCalls.load(), 0);

  taken.Release();
  service.Think();
  EXPECT_EQ(Code(), "3");
  EXPECT_EQ(Text(), "unconfigured");
  EXPECT_EQ(script_.startupCalls.load(), 0) << "an unconfigured manager is never started";

  service.Shutdown();
  EXPECT_EQ(Code(), "1");
  EXPECT_EQ(Text(), "stopped");
}

// A local stand-in of the online-check host: a folder with
// "onlinecheck/check.txt" served by Python's http.server.
class OnlineCheckHost {
 public:
  explicit OnlineCheckHost(const std::string& workDir)
      : port_(servicetest::UnusedLoopbackPort()),
        files_(workDir + "/checkhost"),
        server_(MakeServer(workDir, port_)) {}

  bool WaitUntilServing() {
    return WaitUntil(
        [this] {
          return testenv::RunCommand("curl -sf -m 5 http://127.0.0.1:" + std::to_string(port_) +
                                     "/onlinecheck/check.txt")
                     .output.rfind("OK", 0) == 0;
        },
        60);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::unique_ptr<ChildProcess> MakeServer(const std::string& workDir, int port) {
    std::string files = workDir + "/checkhost";
    testenv::RunCommand("mkdir -p " + testenv::ShellQuote(files + "/onlinecheck"));
    testenv::WriteWholeFile(files + "/onlinecheck/check.txt", "OK\n");
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", files, std::to_string(port)},
        std::vector<std::string>{}, workDir);
  }

  int port_;
  std::string files_;
  std::unique_ptr<ChildProcess> server_;
};

struct StartupCase {
  const char* name;
  bool configured;
  bool online;
  int startupFailures;
  bool debugMode;
  const char* code;
  const char* text;  // a part of the status text
  bool managerThinks;  // in the pass that tried the start-up
  int debugLevelAfter;
};

const StartupCase kStartupCases[] = {
    {"unconfigured", false, true, 0, false, "3", "unconfigured", true, 3},
    {"offline", true, false, 0, false, "6", "offline", false, 3},
    {"start-up throws", true, true, 1, false, "5", "xFailed - scripted start-up failure", false, 3},
    {"running", true, true, 0, false, "1", "running", true, 3},
    {"debug mode in the settings", true, true, 0, true, "1", "running", true, 5},
};

TEST_F(ServiceFixture, FirstPassWritesTheStartupOutcome) {
  ASSERT_TRUE(testenv::HaveTool("curl"));
  OnlineCheckHost online(workDir_.path());
  ASSERT_TRUE(online.WaitUntilServing());
  TakenPort offline;  // refuses every connection: the check fails at once
  const CStr previousHost = TamberOnlineCheck::GetCheckHost();

  for (const StartupCase& c : kStartupCases) {
    testenv::ScopedDebugLevel level(3);
    script_.configured = c.configured;
    script_.startupFailures = c.startupFailures;
    {
      std::lock_guard<std::mutex> guard(script_.lock);
      script_.config.enableDebugMode.SetValue(c.debugMode);
    }
    TamberOnlineCheck::SetCheckHost(c.online ? online.Host().c_str()
                                             : ("127.0.0.1:" + std::to_string(offline.port())).c_str());
    const int thinksBefore = script_.thinkCalls.load();
    {
      OVService service(ProcessOptions::kService, nullptr, servicetest::UnusedLoopbackPort());
      service.Think();
      EXPECT_EQ(Code(), c.code) << c.name;
      EXPECT_NE(Text().find(c.text), std::string::npos) << c.name << ": " << Text();
      EXPECT_EQ(script_.thinkCalls.load() > thinksBefore, c.managerThinks) << c.name;
      EXPECT_EQ(g_debugLevel.load(), c.debugLevelAfter) << c.name;
      service.Shutdown();
    }
    EXPECT_FALSE(FileExists()) << c.name << ": the status file outlived its service";
  }
  TamberOnlineCheck::SetCheckHost(previousHost);
}

// A request in progress holds the stop in "shutdown" until it is answered;
// then "stopped" stays until the service object goes with its file.
TEST_F(ServiceFixture, StopShowsShutdownThenStoppedThenRemovesTheFile) {
  ASSERT_TRUE(testenv::HaveTool("python3"));
  const int port = servicetest::UnusedLoopbackPort();
  std::string textAtManagerShutdown;
  script_.onShutdown = [&] { textAtManagerShutdown = Text(); };

  std::atomic<bool> ran{false};
  std::thread loop([&] { ran = OVService::RunInForeground(ServiceOptions(port), nullptr, nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return Code() == "3"; }, 60)) << Text();

  auto call = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "python3", servicetest::XmlRpcClientScript(), "--port",
                                     std::to_string(port), "--hello"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, workDir_.path());
  };
  auto retain = call({"ManagerRetain"});
  ASSERT_EQ(retain->Wait(60), 0) << retain->Stdout() << retain->Stderr();
  const std::string retained = retain->Stdout();
  size_t at = retained.find("\"objectHandle\": ");
  ASSERT_NE(at, std::string::npos) << retained;
  const std::string handle = std::to_string(std::stol(retained.substr(at + 16)));

  script_.CloseGate();
  auto waiting = call({"mgr.Wait", "objectHandle=" + handle});
  ASSERT_TRUE(script_.WaitForWaiters(1, 60));

  std::thread stopper([] { OVService::StopInProcess(); });
  EXPECT_TRUE(WaitUntil([&] { return Text() == "shutdown"; }, 60)) << Text();
  EXPECT_EQ(Code(), "1");
  EXPECT_TRUE(waiting->Running()) << "the stop must wait for the request in progress";

  script_.OpenGate();
  EXPECT_EQ(waiting->Wait(60), 0) << "the request in progress is answered: " << waiting->Stdout()
                                  << waiting->Stderr();
  stopper.join();
  loop.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(textAtManagerShutdown, "stopped") << "the manager stops after the server";
  EXPECT_FALSE(FileExists());
  EXPECT_EQ(OVService::GetInstance(), nullptr);
}

// A stop may come the moment the instance exists, before its thread has
// entered the loop: it must wait for that loop, not delete the object under
// it.
TEST_F(ServiceFixture, StopAsSoonAsTheInstanceExistsEndsTheLoop) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> ran{false};
    std::thread loop([&] {
      ran = OVService::RunInForeground(ServiceOptions(servicetest::UnusedLoopbackPort()), nullptr, nullptr);
    });
    ASSERT_TRUE(WaitUntil([] { return OVService::GetInstance() != nullptr; }, 60));
    OVService::StopInProcess();
    loop.join();
    EXPECT_TRUE(ran.load()) << "round " << round;
    EXPECT_EQ(OVService::GetInstance(), nullptr);
    EXPECT_FALSE(FileExists()) << "round " << round;
  }
}

// "ClearConfig" replaces the manager while the loop drives it: the loop goes
// on with the new one, never drives one that was shut down, and every
// replaced manager is gone once the service is.
TEST_F(ServiceFixture, ClearConfigReplacesTheManagerTheLoopDrives) {
  ASSERT_TRUE(testenv::HaveTool("python3"));
  const int port = servicetest::UnusedLoopbackPort();
  std::thread loop([&] { OVService::RunInForeground(ServiceOptions(port), nullptr, nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return Code() == "3"; }, 60)) << Text();

  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    ChildProcess clear({"/usr/bin/env", "python3", servicetest::XmlRpcClientScript(), "--port", std::to_string(port),
                        "--hello", "ClearConfig"},
                       {}, workDir_.path());
    ASSERT_EQ(clear.Wait(60), 0) << clear.Stdout() << clear.Stderr();
    EXPECT_EQ(script_.created.load(), 1 + round);
    EXPECT_EQ(script_.shutdownCalls.load(), round);
    const int thinks = script_.thinkCalls.load();
    EXPECT_TRUE(WaitUntil([&] { return script_.thinkCalls.load() > thinks; }, 60)) << "the loop stopped thinking";
  }
  EXPECT_EQ(script_.backupConfigCalls.load(), kRounds) << "the settings are copied before they are deleted";
  EXPECT_EQ(script_.deleteConfigCalls.load(), kRounds);
  EXPECT_EQ(script_.startupCalls.load(), 0) << "the loop does not start a replacement";
  EXPECT_EQ(script_.thinksAfterShutdown.load(), 0);

  OVService::StopInProcess();
  loop.join();
  EXPECT_EQ(script_.destroyed.load(), script_.created.load()) << "a replaced manager outlived the service";
}

struct SecondInstanceCase {
  const char* name;
  bool sameFolder;  // same runtime folder (the lock refuses it), else same port (the ping)
};

const SecondInstanceCase kSecondInstanceCases[] = {
    {"same runtime folder, other port", true},
    {"other account's folder, same port", false},
};

TEST_F(ServiceFixture, SecondInstanceIsRefusedAndSaysSoToTheSystemLog) {
  static const char kRefusal[] = "Another service instance is already running.";
  const int port = servicetest::UnusedLoopbackPort();
  std::atomic<bool> ran{false};
  std::thread first([&] { ran = OVService::RunInForeground(ServiceOptions(port), nullptr, nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return Code() == "3"; }, 60)) << Text();
  const std::string statusOfFirst = testenv::ReadWholeFile(StatusFile());

  for (const SecondInstanceCase& c : kSecondInstanceCases) {
    testenv::TempDir otherFolder;
    std::unique_ptr<testenv::ScopedEnv> otherRuntime;
    if (!c.sameFolder) otherRuntime = std::make_unique<testenv::ScopedEnv>("XDG_RUNTIME_DIR", otherFolder.path());
    const int refusalsBefore = CountEntries("<28>", kRefusal);

    EXPECT_FALSE(OVService::RunInForeground(ServiceOptions(c.sameFolder ? servicetest::UnusedLoopbackPort() : port),
                                            nullptr, nullptr))
        << c.name;
    EXPECT_TRUE(WaitForEntry("<28>", kRefusal, refusalsBefore)) << c.name;
    EXPECT_EQ(script_.created.load(), 1) << c.name << ": a refused instance must not build a manager";
    otherRuntime.reset();
    // The refused instance leaves the running one's status alone.
    EXPECT_EQ(testenv::ReadWholeFile(StatusFile()), statusOfFirst) << c.name;
  }

  OVService::StopInProcess();
  first.join();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(FileExists());
}

}  // namespace
