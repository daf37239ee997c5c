// Helpers shared by the configuration tests: what a call threw (code,
// message and the functions it passed through), string arrays as vectors,
// and xmllint as an independent reader of the documents we write.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/tests/support/TestEnv.h"

namespace configtest {

// The code and message of what fn throws; code 0 when nothing is thrown.
struct Thrown {
  int code = 0;
  std::string message;
  std::string frames;  // every location's function, ';'-separated
};

inline Thrown Catch(const std::function<void()>& fn) {
  Thrown thrown;
  try {
    fn();
  } catch (OVException& e) {
    thrown.code = e.GetCode();
    thrown.message = static_cast<const char*>(e.GetErrorDetails());
    for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next)
      thrown.frames += std::string(f->function) + ";";
  }
  return thrown;
}

inline std::vector<std::string> ToVector(const TamberStringArray& array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetCount(); ++i) out.emplace_back(static_cast<const char*>(*array.GetAt(i)));
  return out;
}

// xmllint must read the file at path as well-formed XML; a missing xmllint
// is a failure, not a skip, since the check is the point of the test.
inline void ExpectXmllintAcceptsFile(const std::string& path, const std::string& shownOnFailure = "") {
  if (!testenv::HaveTool("xmllint")) {
    ADD_FAILURE() << "xmllint is not installed";
    return;
  }
  testenv::CommandResult result = testenv::RunCommand("xmllint --noout " + testenv::ShellQuote(path) + " 2>&1");
  EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << shownOnFailure;
}

// The same for a document held in memory.
inline void ExpectXmllintAccepts(const std::string& text) {
  testenv::TempDir dir;
  const std::string path = dir.file("document.xml");
  testenv::WriteWholeFile(path, text);
  ExpectXmllintAcceptsFile(path, text);
}

}  // namespace configtest
