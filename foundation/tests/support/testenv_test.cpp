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

}  // namespace
