// The service's command-line client (tests/client/orvane_xmlrpc.py) as a
// newcomer runs it: several calls in one run, so that the manager's handle
// from "ManagerRetain" serves the "mgr." calls after it, and errors that say
// what to do (the variable that names the token's folder, the missing
// ManagerRetain). The run command's test restores a folder with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/host/OVService.h"
#include "service/tests/support/ScriptedManager.h"
#include "service/tests/support/ServiceTestSupport.h"

using servicetest::ChildProcess;
using servicetest::StatusField;
using servicetest::WaitUntil;

namespace {

// A service in this process (the scripted manager behind it) on its own
// runtime folder, and the client run against it as a program.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : runtime_("XDG_RUNTIME_DIR", runtimeDir_.path()), factory_(script_) {}

  void SetUp() override {
    ProcessOptions options;
    options.mode = ProcessOptions::kService;
    options.servicePort = port_;
    loop_ = std::thread([options] { OVService::RunInForeground(options, nullptr, nullptr); });
    // Each look runs xmllint: a few a second leave the processor to the
    // start-up it waits for.
    ASSERT_TRUE(WaitUntil([&] { return StatusField(OVService::GetStatusFilePath(ProcessOptions::kService), "code") == "3"; },
                          60, 250));
  }
  void TearDown() override {
    OVService::StopInProcess();
    if (loop_.joinable()) loop_.join();
  }

  // The client with words after "--port <port>"; env as ChildProcess takes
  // it. Its exit code, and its output in out.
  int Client(const std::vector<std::string>& words, const std::vector<std::string>& env, std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/python3", servicetest::XmlRpcClientScript(), "--port",
                                     std::to_string(port_)};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess client(argv, env, workDir_.path());
    const int code = client.Wait(60);
    out = client.Stdout() + client.Stderr();
    return code;
  }

  testenv::TempDir runtimeDir_;
  testenv::TempDir workDir_;
  testenv::ScopedEnv runtime_;
  ManagerScript script_;
  ScopedScriptedManagerFactory factory_;
  const int port_ = servicetest::UnusedLoopbackPort();
  std::thread loop_;
};

TEST_F(ClientFixture, OneRunRetainsTheManagerAndCallsIt) {
  std::string out;
  ASSERT_EQ(Client({"--hello", "ManagerRetain", "mgr.GetManagerState", "GetEvents", "lastModifiedTime=0"}, {}, out),
            0)
      << out;
  // One line per call, in order, the handle carried from the first.
  const size_t retained = out.find("{\"call\": \"ManagerRetain\", \"result\": {\"objectHandle\": ");
  const size_t state = out.find("{\"call\": \"mgr.GetManagerState\", \"result\": {\"return\": ");
  const size_t events = out.find("{\"call\": \"GetEvents\", \"result\": ");
  EXPECT_NE(retained, std::string::npos) << out;
  EXPECT_GT(state, retained) << out;
  EXPECT_GT(events, state) << out;
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> env;
  int exitCode;
  std::vector<std::string> said;  // parts of the output
};

TEST_F(ClientFixture, ErrorsNameWhatIsMissing) {
  const std::string otherFolder = workDir_.path() + "/elsewhere";
  const std::vector<RefusedCase> cases = {
      {"a manager call without ManagerRetain", {"--hello", "mgr.GetManagerState"}, {}, 1,
       {"\"call\": \"mgr.GetManagerState\"", "needs the manager's handle: put ManagerRetain before it"}},
      {"no XDG_RUNTIME_DIR", {"Ping"}, {"-XDG_RUNTIME_DIR"}, 3,
       {"XDG_RUNTIME_DIR is not set", "XDG_RUNTIME_DIR=$PWD/build/run/xdg/runtime", "--token-file",
        "service-" + std::to_string(port_) + ".token"}},
      {"XDG_RUNTIME_DIR of another service", {"Ping"}, {"XDG_RUNTIME_DIR=" + otherFolder}, 3,
       {"XDG_RUNTIME_DIR is " + otherFolder, otherFolder + "/orvane/service-"}},
      {"a relative XDG_RUNTIME_DIR", {"Ping"}, {"XDG_RUNTIME_DIR=build/run/xdg/runtime"}, 3,
       {"must be an absolute path"}},
      {"a parameter before any method", {"bucketID=1"}, {}, 2, {"a parameter before any method"}},
  };
  for (const RefusedCase& c : cases) {
    // A root service started without XDG_RUNTIME_DIR keeps its token in
    // /run/orvane, where the client looks as well.
    if (c.exitCode == 3 && access(("/run/orvane/service-" + std::to_string(port_) + ".token").c_str(), F_OK) == 0)
      continue;
    std::string out;
    EXPECT_EQ(Client(c.words, c.env, out), c.exitCode) << c.name << ": " << out;
    for (const std::string& part : c.said) EXPECT_NE(out.find(part), std::string::npos) << c.name << ": " << out;
  }
}

}  // namespace
