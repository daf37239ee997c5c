#include "foundation/port/PlatformPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The test main points every XDG variable at a private folder; the folders
// must follow them rather than the real user or system locations.
TEST(PlatformPaths, FollowXdgVariables) {
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const std::string state = std::getenv("XDG_STATE_HOME");
  EXPECT_EQ(data + "/orvane", port::CommonAppDataDirectory());
  EXPECT_EQ(config + "/orvane", port::UserSettingsDirectory());
  EXPECT_EQ(state + "/orvane", port::DebugLogDirectory());
}

TEST(PlatformPaths, ProgramDirectoryHoldsThisTest) {
  std::string dir = port::ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.back());
  EXPECT_EQ('/', dir.front());
}

}  // namespace
