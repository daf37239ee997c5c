// The monitor's update checks against the update feed's stand-in: what an
// automatic check and one from the Help menu tell the user, how a skipped
// version keeps automatic checks quiet, and that nothing is ever downloaded
// (the package manager updates the program).
#include "monitor/app/UpdateCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/GenericConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/StandIn.h"

namespace {

constexpr char kPackageFile[] = "orvane_3.12_amd64.deb";
// What a found update is posted as.
constexpr char kReady[] = "(ready)";
// What a text posted as an error starts with here.
constexpr char kErrorMark[] = "error: ";

// The feed of one build; its enclosure names a file the stand-in serves.
std::string FeedText(const std::string& host, int build) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
         "<channel><title>Orvane</title><item><title>Orvane 3." +
         std::to_string(build) +
         "</title><sparkle:releaseNotesLink>https://" + host +
         "/notes</sparkle:releaseNotesLink><enclosure url=\"https://" + host + "/" + kPackageFile +
         "\" length=\"7\" type=\"application/octet-stream\" sparkle:version=\"" + std::to_string(build) +
         "\" sparkle:shortVersionString=\"3." + std::to_string(build) +
         "\" md5=\"00000000000000000000000000000000\" /></item></channel>\n</rss>\n";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's CA could not be installed";
    testenv::WriteWholeFile(dir_.file(kPackageFile), "package");
    server_ = std::make_unique<standin::StandIn>(
        "feedserver.py", std::vector<std::string>{"--feed", dir_.file("feed.xml"), "--files", dir_.path()}, true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    TamberUpdater::SetUpdateHost(server_->host().c_str());
  }

  void TearDown() override { TamberUpdater::SetUpdateHost(nullptr); }

  void OfferBuild(int build) { testenv::WriteWholeFile(dir_.file("feed.xml"), FeedText(server_->host(), build)); }

  // Runs one check to its end; what it posted ("(ready)" for an update).
  std::vector<std::string> Run(UpdateCheck& check, bool fromHelp) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      posted_.clear();
    }
    if (fromHelp) {
      check.CheckNow(nullptr);
    } else {
      check.CheckForUpdates(false, nullptr);
    }
    for (int i = 0; i < 1200 && check.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(check.IsRunning()) << "the check did not end within 60 s";
    std::lock_guard<std::mutex> hold(lock_);
    return posted_;
  }

  UpdateCheck::PostFn Recorder() {
    return [this](const std::string& text, bool isError) {
      std::lock_guard<std::mutex> hold(lock_);
      posted_.push_back(text.empty() ? kReady : (isError ? kErrorMark : "") + text);
    };
  }

  testenv::TempDir dir_;
  std::unique_ptr<standin::StandIn> server_;
  std::mutex lock_;
  std::vector<std::string> posted_;
};

struct OutcomeCase {
  const char* name;
  int feedBuild;   // 0: the feed is missing
  int storedSkip;  // "updater.skip" before the check
  bool fromHelp;
  std::vector<std::string> posted;
  int skipAfter;
};

const OutcomeCase kOutcomeCases[] = {
    {"none newer, automatic", 86, 0, false, {}, 0},
    {"none newer, from Help", 86, 0, true, {"Orvane is up to date!"}, 0},
    {"newer, automatic", 312, 0, false, {kReady}, 0},
    {"newer, from Help", 312, 0, true, {kReady}, 0},
    {"312 skipped, automatic", 312, 312, false, {}, 312},
    {"312 skipped, from Help: offered again", 312, 312, true, {kReady}, 0},
    {"an older build skipped, automatic", 312, 311, false, {kReady}, 311},
    {"a later build skipped, automatic", 312, 400, false, {}, 400},
    {"no feed, automatic", 0, 0, false, {}, 0},
};

TEST_F(UpdateCheckTest, WhatEachCheckTellsTheUser) {
  for (const OutcomeCase& c : kOutcomeCases) {
    if (c.feedBuild != 0) {
      OfferBuild(c.feedBuild);
    } else {
      std::remove(dir_.file("feed.xml").c_str());
    }
    GenericConfiguration settings;
    settings.SetInt("updater.skip", c.storedSkip);
    UpdateCheck check(settings, Recorder());
    EXPECT_EQ(Run(check, c.fromHelp), c.posted) << c.name;
    EXPECT_EQ(settings.GetInt("updater.skip", -1), c.skipAfter) << c.name;
    if (!c.posted.empty() && c.posted[0] == kReady) {
      EXPECT_EQ(check.updateVersion(), c.feedBuild) << c.name;
      EXPECT_EQ(check.updateTitle(), "Orvane 3." + std::to_string(c.feedBuild)) << c.name;
    }
  }
  // A feed that cannot be read is told only to the user who asked, as an
  // error.
  GenericConfiguration settings;
  UpdateCheck check(settings, Recorder());
  const std::vector<std::string> told = Run(check, true);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind(std::string(kErrorMark) + "There was an error processing the update feed:\n", 0), 0u)
      << told[0];
  // No check ever asked for the package itself.
  for (const standin::LoggedRequest& request : server_->Requests()) {
    EXPECT_EQ(request.target.rfind("/updatecheck.aspx?", 0), 0u) << request.target;
  }
}

TEST_F(UpdateCheckTest, SkippingTheOfferedVersionQuietsTheAutomaticChecks) {
  OfferBuild(312);
  GenericConfiguration settings;
  UpdateCheck check(settings, Recorder());
  ASSERT_EQ(Run(check, false), std::vector<std::string>{kReady});
  check.SkipOfferedVersion();
  EXPECT_EQ(settings.GetInt("updater.skip", 0), 312);
  EXPECT_EQ(Run(check, false), std::vector<std::string>{}) << "the same version, automatic";
  OfferBuild(313);
  EXPECT_EQ(Run(check, false), std::vector<std::string>{kReady}) << "a newer one is offered";
  OfferBuild(312);
  EXPECT_EQ(Run(check, true), std::vector<std::string>{kReady}) << "from Help the skipped one comes back";
  EXPECT_EQ(settings.GetInt("updater.skip", -1), 0);
}

}  // namespace
