// An unprivileged account of this machine made for one test, with a home
// folder of its own in /tmp (so every folder on the way lets it pass), and
// removed with the object. Making one needs root and useradd.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/tests/support/TestEnv.h"

namespace managertest {

class TestAccount {
 public:
  TestAccount() {
    if (geteuid() != 0) {
      why_ = "making another account needs root";
      return;
    }
    if (!testenv::HaveTool("useradd") && access("/usr/sbin/useradd", X_OK) != 0) {
      why_ = "useradd is not installed";
      return;
    }
    char home[] = "/tmp/ovacct-XXXXXX";
    if (mkdtemp(home) == nullptr) {
      why_ = "no home folder could be made";
      return;
    }
    home_ = home;
    name_ = "ovt" + std::to_string(getpid());
    const std::string add = "/usr/sbin/useradd --no-create-home --home-dir " + testenv::ShellQuote(home_) +
                            " --shell /usr/sbin/nologin " + testenv::ShellQuote(name_) + " 2>&1";
    // Other tests may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const testenv::CommandResult made = testenv::RunCommand(add);
      if (made.exitCode == 0) break;
      why_ = "useradd failed: " + made.output;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const passwd* entry = getpwnam(name_.c_str());
    if (entry == nullptr) {
      if (why_.empty()) why_ = "the new account is not found";
      return;
    }
    why_.clear();
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    created_ = true;
    if (chown(home_.c_str(), uid_, gid_) != 0 || chmod(home_.c_str(), 0700) != 0) why_ = "the home folder is not the account's";
  }

  ~TestAccount() {
    if (created_) {
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (testenv::RunCommand("/usr/sbin/userdel " + testenv::ShellQuote(name_) + " 2>&1").exitCode == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    if (!home_.empty()) testenv::RunCommand("rm -rf " + testenv::ShellQuote(home_));
  }

  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  // Empty when the account is ready; otherwise why it is not (the reason to skip).
  const std::string& why() const { return why_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  const std::string& name() const { return name_; }

 private:
  std::string why_;
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

}  // namespace managertest
