// An OVServer on 127.0.0.1 over a real 2.0 disk in the local object store,
// for the tests of the server's pages and forms: the disk is mounted under
// "/Docs", the online check is pointed at a local page that says the
// program is online, and curl is the client.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "disk/tests/support/AdvTestDisk.h"
#include "drive/tests/support/DriveTestServer.h"
#include "drive/webdav/OVServer.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace drivetest {

inline constexpr char kDiskPassword[] = "disk password";

class WebDavDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    advtest::OpenSite(site_);
    if (HasFatalFailure()) return;
    advtest::ReportingFailures([&] {
      client_ = std::make_unique<advtest::AdvClient>(*site_, kDiskPassword);
      (*client_)->SetBucketPassword("", kDiskPassword, false, nullptr);
    });
    if (HasFailure()) return;
    checkServer_ = std::make_unique<FolderHTTPServer>(checkDir_.path());
    ASSERT_TRUE(checkServer_->ok());
    ASSERT_TRUE(ServeOnlineCheck(*checkServer_));
    server_ = std::make_unique<OVServer>(geteuid());
    server_->Listen("127.0.0.1", 0, nullptr, 0, 0);
    server_->Start();
    server_->AddMount(&client_->disk(), "/Docs", false);
    base_ = "http://127.0.0.1:" + std::to_string(server_->GetListenerPort(0));
  }

  void TearDown() override {
    if (server_ != nullptr) {
      server_->Stop();
      server_.reset();
    }
    client_.reset();
  }

  // curl with arguments (already quoted for the shell); the status line's
  // code, the headers into *headers and the body into *body when given.
  int Curl(const std::string& arguments, std::string* body = nullptr, std::string* headers = nullptr) {
    return drivetest::CurlStatus(work_.path(), arguments, body, headers);
  }

  // The Origin a page of this server sends.
  std::string SameSite() const { return "-H 'Origin: " + base_ + "'"; }
  std::string Verifier() const { return static_cast<const char*>(server_->GetRequestVerifier()); }

  std::unique_ptr<advtest::AdvSite> site_;
  std::unique_ptr<advtest::AdvClient> client_;
  testenv::TempDir checkDir_;
  testenv::TempDir work_;
  std::unique_ptr<FolderHTTPServer> checkServer_;
  std::unique_ptr<OVServer> server_;
  std::string base_;
};

}  // namespace drivetest
