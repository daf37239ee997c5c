// The main of every test binary: gives the run private XDG folders before any
// test (or static initialiser of a test) asks the port layer for a folder,
// and shows with a failed test the commands it ran that failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/tests/support/TestEnv.h"

namespace testenv {
void InitTestRoot();
void RemoveTestRoot();
}  // namespace testenv

namespace {

// A test that shells out often checks only the exit code; when it fails, the
// words of the commands that failed are what tell why.
class FailedCommandsPrinter : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { testenv::ForgetFailedCommands(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() == nullptr || !info.result()->Failed()) return;
    const std::string report = testenv::FailedCommandsReport();
    if (report.empty()) return;
    std::printf("---- commands of %s.%s that failed ----\n%s---- end of the failed commands ----\n",
                info.test_suite_name(), info.name(), report.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testenv::InitTestRoot();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailedCommandsPrinter);
  int rc = RUN_ALL_TESTS();
  testenv::RemoveTestRoot();
  return rc;
}
