// One online disk's menu from its configuration: which items, in which
// order, with which job.
#include "monitor/app/BucketMenuPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"

namespace {

// "label", "label#n" (n: the job's place in the disk, from 1), "-" for a
// separator, "label{...}" for a submenu.
std::string Render(const std::vector<MenuPlanItem>& plan, BucketConfig& bucket) {
  std::string out;
  for (const MenuPlanItem& item : plan) {
    // Tested before each item, so there is no leading comma and a menu that opens with a separator
    // renders as "-, ...".
    if (!out.empty()) out += ", ";
    if (item.kind == MenuPlanItem::kSeparator) {
      out += "-";
      continue;
    }
    out += item.label;
    if (item.kind == MenuPlanItem::kSubmenu) {
      // The recursive call starts with its own empty text, so the commas inside the braces are
      // independent of the outer level.
      out += "{" + Render(item.children, bucket) + "}";
      continue;
    }
    int place = 0;
    // The item carries only a job ID, so its place is found by walking the disk's jobs. ID 0
    // stands for no job and adds nothing. The loop doesn't stop at a match: two jobs with one ID
    // would print as "#1#2" and fail the comparison.
    for (BackupJobConfig* j = bucket.backupJobs.GetFirst(); j != nullptr; j = bucket.backupJobs.GetNext(j)) {
      ++place;
      if (item.backupJobID != 0 && j->backupJobID.GetValue() == item.backupJobID) out += "#" + std::to_string(place);
    }
  }
  return out;
}

TEST(BucketMenuPlanTest, TheMenuFollowsJobsFeaturesAndDrive) {
  struct Case {
    const char* what;
    std::vector<int> jobTypes;
    int disabledFeatures;
    bool mounted;
  };
  const char* kCache = "Cached Data{Expire Cached Data, -, Remove Cached Directories, Remove Cached Files}";
  // Both tails start with a separator, which stays even when no job items precede it: with backup
  // disabled the whole menu is this text alone. Without a mount the two network drive items go,
  // but the web interface and the cache submenu remain.
  const std::string drive = std::string("-, Open Local Web Interface, Open Network Drive, Remap Network Drive, -, ") + kCache;
  const std::string noDrive = std::string("-, Open Local Web Interface, -, ") + kCache;
  // The expected menus below, one per case in the same order.
  const Case kCases[] = {
      {"one vault job, a mounted drive", {kBackupJobBlock}, 0, true},
      {"three jobs", {kBackupJobLegacy, kBackupJobBlock, kBackupJobLegacy}, 0, false},
      {"no jobs", {}, 0, false},
      {"backup disabled", {kBackupJobBlock}, kFeatureBackup, true},
      {"one legacy job", {kBackupJobLegacy}, 0, false},
      {"legacy disabled", {kBackupJobLegacy, kBackupJobLegacy}, kFeatureLegacyBackup, false},
  };
  // A single suitable job gives a direct item, several give a submenu. In the three-job case
  // legacy cleanup lists #1 and #3, because the place counts all jobs and not just the legacy
  // ones. The vault items carry no job number, even with one vault job.
  const std::string kExpected[] = {
      "Start Backup Now#1, Backup Preview...#1, Cancel Active Backup, -, Restore..., Backup Vault Cleanup..., "
      "Backup Vault Optimization..., " + drive,
      "Start Backup Now{All Backup Jobs, -, Single Job: job1#1, Single Job: job2#2, Single Job: job3#3}, "
      "Backup Preview...{Single Job: job1#1, Single Job: job2#2, Single Job: job3#3}, Cancel Active Backup, -, "
      "Restore..., Legacy Backup Cleanup{Single Job: job1#1, Single Job: job3#3}, Backup Vault Cleanup..., "
      "Backup Vault Optimization..., " + noDrive,
      "Configure Automatic Backup..., -, Restore..., " + noDrive,
      drive,
      "Start Backup Now#1, Backup Preview...#1, Cancel Active Backup, -, Restore..., Legacy Backup Cleanup...#1, " +
          noDrive,
      "Start Backup Now{All Backup Jobs, -, Single Job: job1#1, Single Job: job2#2}, "
      "Backup Preview...{Single Job: job1#1, Single Job: job2#2}, Cancel Active Backup, -, Restore..., " + noDrive,
  };
  // The index ties a case to its expected text, so a new case needs its menu at the same position
  // in kExpected.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    GlobalConfig config;
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue("documents");
    bucket->bucketDisabledFeatures.SetValue(c.disabledFeatures);
    config.AddBucket(bucket);
    int n = 0;
    for (int type : c.jobTypes) {
      auto* job = new BackupJobConfig();
      // Names follow the order of adding, so "job3" and "#3" in the expected text must name the
      // same job.
      job->jobName.SetValue(("job" + std::to_string(++n)).c_str());
      job->backupJobType.SetValue(type);
      // The test sets no job ID; the "#n" marks rely on each added job having a distinct, nonzero
      // one.
      bucket->AddBackupJob(job);
    }
    // The mount point is set under the same number, 2, that PlanBucketMenu is given below.
    if (c.mounted) bucket->networkDrive.SetMountPoint(2, "/home/u/Orvane");
    EXPECT_EQ(Render(PlanBucketMenu(*bucket, 2), *bucket), kExpected[i]) << c.what;
  }
}

TEST(BucketMenuPlanTest, TitlesNameTheDiskOnlyAmongSeveral) {
  EXPECT_EQ(BucketMenuTitle("Photos", false), "Online Disk");
  // The name is taken as passed, including the number that tells equal names apart.
  EXPECT_EQ(BucketMenuTitle("Photos [2]", true), "Online Disk: Photos [2]");
}

// Alt+O opens a disk's menu; a disk's name shows as it is spelled.
TEST(BucketMenuPlanTest, MenuBarLabelsOpenWithTheirFirstLetter) {
  struct Case {
    std::string title;
    std::string label;
  };
  // A single & marks the shortcut letter in a wxWidgets label and && shows as one &, so each & of
  // the title is doubled before the leading one is added: two in the title become four. An empty
  // title still gets its leading &.
  const Case kCases[] = {
      {"Online Disk", "&Online Disk"},
      {"Online Disk: Tom & Ann", "&Online Disk: Tom && Ann"},
      {"Online Disk: &&", "&Online Disk: &&&&"},
      {"", "&"},
  };
  for (const Case& c : kCases) EXPECT_EQ(MenuBarLabel(c.title), c.label) << c.title;
}

}  // namespace
