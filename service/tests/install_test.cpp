// `cmake --install` of this build: it installs every part of the program,
// or, while a part is not built, names the parts and installs nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::CommandResult;
using testenv::RunCommand;
using testenv::ShellQuote;

const std::string kBuildRoot = ORVANE_BUILD_ROOT;

// The files and links under folder, relative to it, one a line, sorted.
std::string FilesUnder(const std::string& folder) {
  return RunCommand("cd " + ShellQuote(folder) + " && find . ! -type d | LC_ALL=C sort").output;
}

// The installation of this build into destination (DESTDIR), with the
// built files it checks replaced by checked (all of them: an empty text).
CommandResult InstallInto(const std::string& destination, const std::string& checked = "") {
  // From a folder of its own: the installation writes its manifest into the
  // current folder.
  static const testenv::TempDir work;
  std::string command = "cd " + ShellQuote(work.path()) + " && DESTDIR=" + ShellQuote(destination) + " cmake";
  if (!checked.empty()) command += " -DORVANE_INSTALLED_BUILDS=" + ShellQuote(checked);
  return RunCommand(command + " -P " + ShellQuote(kBuildRoot + "/cmake_install.cmake") + " 2>&1");
}

TEST(InstallTest, APartNotBuiltStopsTheInstallationBeforeItsFirstFile) {
  if (!testenv::HaveTool("cmake")) GTEST_SKIP() << "cmake is not installed";
  testenv::TempDir built;
  testenv::WriteWholeFile(built.file("program"), "built");
  testenv::WriteWholeFile(built.file("module.so"), "built");
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the built files the installation checks
    std::vector<std::string> missing;
  };
  const Case kCases[] = {
      {"the module is not built", {built.file("program"), built.file("absent.so")}, {built.file("absent.so")}},
      {"the program is not built", {built.file("absent"), built.file("module.so")}, {built.file("absent")}},
      {"neither is built",
       {built.file("absent"), built.file("absent.so")},
       {built.file("absent"), built.file("absent.so")}},
  };
  for (const Case& c : kCases) {
    testenv::TempDir destination;
    std::string list;
    for (const std::string& file : c.files) list += (list.empty() ? "" : ";") + file;
    const CommandResult r = InstallInto(destination.path(), list);
    EXPECT_NE(r.exitCode, 0) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find("Nothing was installed"), std::string::npos) << c.name << ": " << r.output;
    for (const std::string& file : c.missing) {
      EXPECT_NE(r.output.find(file), std::string::npos) << c.name << ": the message names " << file << ": " << r.output;
    }
    EXPECT_NE(r.output.find("--target orvane_installed"), std::string::npos) << c.name << ": " << r.output;
    EXPECT_EQ(FilesUnder(destination.path()), "") << c.name << ": a part of the program was installed";
  }
}

// The real list of this build: whole when the program and the module are
// built, else refused with nothing copied.
TEST(InstallTest, AnInstallationOfThisBuildIsWholeOrNothing) {
  if (!testenv::HaveTool("cmake")) GTEST_SKIP() << "cmake is not installed";
  testenv::TempDir destination;
  const CommandResult r = InstallInto(destination.path());
  const std::string files = FilesUnder(destination.path());
  if (r.exitCode != 0) {
    EXPECT_NE(r.output.find("Nothing was installed"), std::string::npos) << r.output;
    EXPECT_EQ(files, "") << "a part of the program was installed: " << r.output;
    return;
  }
  for (const char* part : {"/usr/local/bin/OrvaneMonitor\n", "/usr/local/lib/systemd/system/orvane.service\n",
                           "/usr/local/lib/systemd/user/orvane-user.service\n",
                           "/usr/local/share/applications/orvane-monitor.desktop\n",
                           "/etc/xdg/autostart/orvane-monitor.desktop\n", "/libsyncbadge.so\n"}) {
    EXPECT_NE(files.find(part), std::string::npos) << part << " is not installed:\n" << files;
  }
}

}  // namespace
