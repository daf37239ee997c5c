// "What to Backup" of the configure dialog in this process on a private
// display, in front of the program itself (OrvaneMonitor --service with the
// tests' stand-ins and the local object store), on a job of one folder of
// 100,000 files in 100 subfolders:
//
//   1. the time from the page being shown to its totals, beside a Python
//      walk of the same folder (os.walk and a stat of every file);
//   2. the GUI thread's time in each counting tick (the page's timer
//      handler: what the folder counter's thread last answered shown in the
//      rows, and the next poll asked for; target under 5 ms), as the median,
//      the 95th percentile and the longest.
//
// Not a test (a gtest program so that it shares the tests' stand-ins and
// store). Run by scripts/bench.sh backupcount.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/BackupSchedulePanels.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class BackupCountBench : public configuretest::ConfigureServiceFixture {
 protected:
  void SetUp() override {
    ConfigureServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterBackupPanels();
  }

  testenv::TempDir data_;
};

TEST_F(BackupCountBench, WhatToBackupOnAHundredThousandFiles) {
  const std::string root = data_.file("many");
  std::printf("Making %d files in %d folders...\n", kFolders * kFilesPerFolder, kFolders);
  mkdir(root.c_str(), 0700);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0700);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      if (FILE* file = std::fopen((dir + "/f" + std::to_string(f)).c_str(), "wb")) {
        std::fwrite("0123456789", 1, (f % 10) + 1, file);
        std::fclose(file);
      }
    }
  }
  const Clock::time_point walkStart = Clock::now();
  const testenv::CommandResult walked = testenv::RunCommand(
      "/usr/bin/python3 -c 'import os,sys\nn=s=0\nfor r,d,f in os.walk(sys.argv[1]):\n for x in f: n+=1; "
      "s+=os.path.getsize(os.path.join(r,x))\nprint(n, s)' " + testenv::ShellQuote(root));
  const double walkMs = Ms(Clock::now() - walkStart);
  ASSERT_EQ(walked.exitCode, 0);

  ConfigureService([&](GlobalConfig&, BucketConfig& bucket) { AddBlockJob(bucket, "Many", root); });
  if (HasFatalFailure()) return;
  OpenDialog();
  BucketConfig* disk = dialog_->globalConfig->FindBucketByID(bucketID_);
  BackupJobConfig* job = disk->backupJobs.GetFirst();
  ASSERT_NE(job, nullptr);
  // The page built and shown as the dialog does; the ticks driven here, one
  // every 250 ms, so that each handler call can be timed on its own.
  auto* page = BuildPage<WhatToBackupPanel>(dialog_, dialog_, dialog_->globalConfig, disk, job);
  const Clock::time_point shown = Clock::now();
  page->TransferDataToWindow();
  page->enumTimer.Stop();
  std::vector<double> ticks;
  bool counting = true;
  while (counting) {
    const Clock::time_point next = Clock::now() + std::chrono::milliseconds(WhatToBackupPanel::kTickMs);
    while (Clock::now() < next) {
      wxTheApp->ProcessPendingEvents();
      wxYield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    page->enumTimer.Start(WhatToBackupPanel::kTickMs);
    wxTimerEvent tick(page->enumTimer);
    const Clock::time_point start = Clock::now();
    page->OnEnumerationTimer(tick);
    ticks.push_back(Ms(Clock::now() - start));
    counting = page->enumTimer.IsRunning();
    page->enumTimer.Stop();
    ASSERT_LT(ticks.size(), 2400u) << "no totals after ten minutes";
  }
  const double totalsMs = Ms(Clock::now() - shown);
  std::sort(ticks.begin(), ticks.end());
  std::printf("\n\"What to Backup\" on %d files in %d folders\n", kFolders * kFilesPerFolder, kFolders);
  std::printf("  Python walk (os.walk + stat):   %8.0f ms  (%s)\n", walkMs, walked.output.c_str());
  std::printf("  page shown until its totals:    %8.0f ms  (%d files, %lld bytes; \"%s\")\n", totalsMs,
              static_cast<int>(page->totalFiles), static_cast<long long>(page->totalBytes),
              page->totalLine->GetLabel().utf8_string().c_str());
  std::printf("  counting ticks:                 %8zu\n", ticks.size());
  std::printf("  GUI time per tick: median %.2f ms, 95th percentile %.2f ms, longest %.2f ms (target < 5 ms)\n",
              ticks[ticks.size() / 2], ticks[ticks.size() * 95 / 100], ticks.back());
  page->Destroy();
}

}  // namespace
