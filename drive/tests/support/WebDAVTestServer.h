// The WebDAV server over a real 2.0 online disk in the test object store,
// for the tests of the drive layer: one disk mounted under two prefixes
// ("/Docs" first, then "/Other"), a started server on 127.0.0.1 at a free
// port, and curl around it. The server serves only while the program is
// online: the online check asks a small local HTTP server of the fixture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "disk/tests/support/AdvTestDisk.h"
#include "drive/webdav/OVServer.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace drivetest {

// What curl received: status, head lines and body.
struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // The value of the last header of that name (any letter case), "" if none.
  std::string Header(const std::string& name) const {
    std::string found;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        found = line.substr(name.size() + 1);
        if (!found.empty() && found[0] == ' ') found.erase(0, 1);
      }
    }
    return found;
  }
};

class WebDAVFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    checkServer = std::make_unique<FolderHTTPServer>(checkRoot.path());
    ASSERT_TRUE(checkServer->ok()) << "python3 http.server did not start";
    GoOnline();
    advtest::OpenSite(site);
    if (HasFatalFailure()) return;
    client = std::make_unique<advtest::AdvClient>(*site, "webdav test password");
    server = std::make_unique<OVServer>(geteuid());
    server->AddMount(&client->disk(), "/Docs", false);
    server->AddMount(&client->disk(), "/Other", false);
    server->Listen("127.0.0.1", 0, nullptr, 0, 0);
    server->Start();
    port = server->GetListenerPort(0);
  }

  void TearDown() override {
    if (server != nullptr) server->Stop();
    server.reset();
    client.reset();
    site.reset();
  }

  // The online check asks the fixture's server, and finds it.
  void GoOnline() { ASSERT_TRUE(ServeOnlineCheck(*checkServer)); }

  OrvaneAPI& Disk() { return client->disk(); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Runs curl with args (the URL among them) and collects its answer.
  CurlAnswer Curl(const std::string& args, const std::string& prefix = "") {
    const std::string headFile = temp.file("head");
    const std::string bodyFile = temp.file("body");
    unlink(headFile.c_str());
    unlink(bodyFile.c_str());
    const testenv::CommandResult r = testenv::RunCommand(prefix + "curl -s --max-time 60 -D " + headFile + " -o " +
                                                         bodyFile + " -w '%{http_code}' " + args);
    CurlAnswer answer;
    answer.status = std::atoi(r.output.c_str());
    answer.head = ReadFile(headFile);
    answer.body = ReadFile(bodyFile);
    return answer;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool Exists(const std::string& path) { return client->Entry(path) != nullptr; }

  testenv::TempDir checkRoot;
  std::unique_ptr<FolderHTTPServer> checkServer;
  std::unique_ptr<advtest::AdvSite> site;
  std::unique_ptr<advtest::AdvClient> client;
  std::unique_ptr<OVServer> server;
  uint16_t port = 0;
  testenv::TempDir temp;
};

}  // namespace drivetest
