#include <gtest/gtest.h>

#include <string>

#include "foundation/tests/support/TestEnv.h"

namespace {

// Every part of a command reads the empty input and writes into the
// output: a pipeline, a list or a trailing comment must not leave a part
// reading nothing or end the command early.
TEST(RunCommandTest, EveryPartOfTheCommandIsRunAndRead) {
  struct Case {
    const char* command;
    const char* output;
    int exitCode;
  };
  const Case kCases[] = {
      {"printf 'b\\na\\n' | LC_ALL=C sort", "a\nb\n", 0},
      {"printf 'x y\\n' | cut -d' ' -f2 | tr y z", "z\n", 0},
      {"true && printf one | cat", "one", 0},
      {"false || printf two | cat", "two", 0},
      {"cat; printf after", "after", 0},
      {"printf kept # a comment", "kept", 0},
      {"printf gone | cat; exit 3", "gone", 3},
  };
  for (const Case& c : kCases) {
    const testenv::CommandResult r = testenv::RunCommand(c.command);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
  }
}

// A failed command's words are kept, apart by stream, and noted for the
// test's failure report; a command that succeeds is not noted.
TEST(RunCommandTest, AFailedCommandsWordsAreKeptForTheReport) {
  struct Case {
    const char* command;
    const char* output;
    const char* errors;
    int exitCode;
    bool noted;
  };
  const Case kCases[] = {
      {"echo said; echo why >&2; exit 4", "said\n", "why\n", 4, true},
      {"echo only >&2; false", "", "only\n", 1, true},
      {"printf 'no line end' >&2 | cat; exit 2", "", "no line end", 2, true},
      {"echo fine; echo chatter >&2", "fine\n", "chatter\n", 0, false},
  };
  for (const Case& c : kCases) {
    testenv::ForgetFailedCommands();
    const testenv::CommandResult r = testenv::RunCommand(c.command);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.errors, c.errors) << c.command;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    const std::string report = testenv::FailedCommandsReport();
    if (!c.noted) {
      EXPECT_EQ(report, "") << c.command;
      continue;
    }
    EXPECT_NE(report.find(c.command), std::string::npos) << report;
    EXPECT_NE(report.find("(exit " + std::to_string(c.exitCode) + ")"), std::string::npos) << report;
    if (*c.output) {
      EXPECT_NE(report.find(c.output), std::string::npos) << report;
    }
    EXPECT_NE(report.find(c.errors), std::string::npos) << report;
  }
  testenv::ForgetFailedCommands();
}

// A long output keeps its end, where a failing command says why.
TEST(RunCommandTest, TheReportKeepsTheEndOfALongOutput) {
  testenv::ForgetFailedCommands();
  testenv::RunCommand("seq 1 20000; echo the-last-word; exit 1");
  const std::string report = testenv::FailedCommandsReport();
  EXPECT_NE(report.find("the-last-word"), std::string::npos);
  EXPECT_EQ(report.find("\n1\n2\n3\n"), std::string::npos) << "the start of the output is left out";
  EXPECT_LT(report.size(), 6000u);
  testenv::ForgetFailedCommands();
}

}  // namespace
