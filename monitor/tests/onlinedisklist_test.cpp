// The online disks as the window's menus list them: sorted by display name
// without regard to case, equal names told apart.
#include "monitor/app/OnlineDiskList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/OVConfiguration.h"

namespace {

TEST(OnlineDiskListTest, SortedWithoutCaseAndEqualNamesNumbered) {
  struct Case {
    std::vector<const char*> buckets;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {{}, {}},
      {{"photos"}, {"photos"}},
      {{"photos", "Documents"}, {"Documents", "photos"}},
      {{"music", "Music", "archive"}, {"archive", "music", "Music"}},
      {{"docs", "zeta", "docs"}, {"docs [1]", "docs [2]", "zeta"}},
      // Equal names apart in the sorted list are numbered too.
      {{"Backup", "backup", "Backup"}, {"Backup [1]", "backup", "Backup [2]"}},
  };
  for (const Case& c : kCases) {
    GlobalConfig config;
    for (const char* name : c.buckets) {
      auto* bucket = new BucketConfig();
      bucket->bucketName.SetValue(name);
      config.AddBucket(bucket);
    }
    std::vector<std::string> names;
    for (const NamedOnlineDisk& disk : ListOnlineDisks(config)) names.push_back(disk.name);
    EXPECT_EQ(names, c.names) << c.buckets.size();
  }
}

}  // namespace
