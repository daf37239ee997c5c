/*
 * Runs small shell commands and standard tools through port::RunProgram and compares the returned
 * code and the collected text. A normal end gives the program's own code; a signal, a failed start
 * or a timeout gives -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/port/RunProgram.h"

// What a helper program says and how it ends reach the caller; one that
// cannot start or does not end is an error, not an exit code.
TEST(RunProgramTest, ReportsExitCodeAndOutput) {
  struct Case {
    const char* name;
    port::ProgramRun run;
    int code;
    std::string output;
  };
  // If the argument were split at its blanks, printf would repeat its format and print
  // "a|b;|echo|x|".
  const Case cases[] = {
      {"both streams kept, trailing breaks dropped",
       {"/bin/sh", false, {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, 30},
       3,
       "out\nerr"},
      {"looked up in PATH, argument kept whole",
       {"printf", true, {"%s|", "a b; echo x"}, std::nullopt, 30},
       0,
       "a b; echo x|"},
      {"a fixed environment replaces the caller's",
       {"/bin/sh", false, {"-c", "echo \"$ONLY\" \"${HOME:-none}\""}, std::vector<std::string>{"ONLY=this"}, 30},
       0,
       "this none"},
      {"input is empty", {"/bin/cat", false, {}, std::nullopt, 30}, 0, ""},
      {"killed by a signal", {"/bin/sh", false, {"-c", "kill -TERM $$"}, std::nullopt, 30}, -1, ""},
      {"missing program", {"/nonexistent/tool", false, {}, std::nullopt, 30}, -1,
       "cannot run /nonexistent/tool: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text must be replaced even when the program prints nothing.
    std::string output = "stale";
    EXPECT_EQ(port::RunProgram(c.run, &output), c.code);
    EXPECT_EQ(output, c.output);
  }
}

TEST(RunProgramTest, KillsAProgramThatRunsPastItsTime) {
  // exec turns the shell into sleep, so killing the one process ends everything that was started.
  port::ProgramRun run{"/bin/sh", false, {"-c", "echo started; exec sleep 60"}, std::nullopt, 1};
  std::string output;
  EXPECT_EQ(port::RunProgram(run, &output), -1);
  EXPECT_EQ(output, "/bin/sh did not finish in time: started");
}
