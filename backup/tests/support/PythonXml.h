// Python's XML parser as the independent reader of the XML texts the backup
// engine sends to the monitor (search results, selection events).
#pragma once

#include <string>

#include "foundation/tests/support/TestEnv.h"

namespace testenv {

// Runs a Python script over the XML text (the script finds the parsed root
// in `root` and writes to `out`) and returns what it prints, error output
// included, so a text Python refuses shows its parser's complaint.
inline std::string PythonReads(const std::string& xml, const std::string& script) {
  TempDir dir;
  WriteWholeFile(dir.file("in.xml"), xml);
  WriteWholeFile(dir.file("read.py"),
                 "import sys, xml.etree.ElementTree as ET\n"
                 "root = ET.parse(sys.argv[1]).getroot()\n"
                 "out = sys.stdout\n" +
                     script);
  return RunCommand("python3 " + ShellQuote(dir.file("read.py")) + " " + ShellQuote(dir.file("in.xml")) + " 2>&1")
      .output;
}

}  // namespace testenv
