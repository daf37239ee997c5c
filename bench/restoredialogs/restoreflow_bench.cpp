// The restore dialogs in this process on a private display, in front of the
// program itself (OrvaneMonitor --service with the tests' account and
// online-check stand-ins and a 2.0 disk in the local store):
//
//   1. the network drive: a folder of files in folders of 1,000 on the
//      online disk, added with "Add Folder to Restore" into a local folder
//      (every folder listed through the service, one entry per file), then
//      removed again (targets for 1,000,000 files: under 60 s, under 1 GB);
//   2. the vault: a folder of 100,000 files (ORVANE_BENCH_VAULT_FILES to
//      change) backed up by the disk's block job, selected in the tree
//      until its file list is complete and drawn (target: under 3 s).
//
// Each step gives its wall time and the processor time of this process and
// of the service in it (on a shared machine the wall time is partly
// waiting), and the peak resident memory of both.
//
// The network drive's files are written in bulk (WriteDriveFolder: two
// requests a file, ORVANE_BENCH_WRITERS at once, default 8) and
// ORVANE_BENCH_DRIVE_FILES sets their count (default 100,000). The tests'
// local store takes some tens of objects a second on a loaded machine, so
// a large disk is best made once: ORVANE_BENCH_DISK=<name> takes up the
// disk of that name (a folder of the store's S3 bucket) when it holds the
// folder, else makes it there and leaves it in the store for later runs.
// The walk lists folder by folder and adds one entry per file, so its time
// and memory grow with the count, and the line "per 1,000,000 files" gives
// them at that rate. ORVANE_BENCH_PERF=<folder> records the walk of both
// processes with "perf record" (monitor.data, service.data there), and the
// vault folder's selection (vault-monitor.data, vault-service.data); the
// times are then no measure.
//
// Not a test (a gtest program so that it shares the tests' stand-ins and
// store). Run by scripts/bench.sh restoreflow.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryEntry.h"
#include "disk/formats/OrvaneAdv.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/OVMBlockBackupRestoreDialog.h"
#include "monitor/dialogs/OVMNetworkDriveRestoreDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using Clock = std::chrono::steady_clock;
using monitortest::PumpUntil;
using monitortest::Settle;

constexpr int kFilesPerFolder = 1000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A count from the environment variable name, else fallback.
int CountFromEnvironment(const char* name, int fallback) {
  const char* wanted = std::getenv(name);
  const int count = wanted != nullptr ? std::atoi(wanted) : fallback;
  return count > 0 ? count : fallback;
}

double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The processor seconds of process pid so far (user and system).
double ProcessorSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/pid/status in MiB ("VmHWM:", "VmRSS:").
double StatusMiB(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::atof(line.c_str() + std::strlen(name)) / 1024.0;
  }
  return -1;
}

// "perf record" of process pid into path while it lives (the profile of
// one step: ORVANE_BENCH_PERF names the folder of the profiles); nothing
// when perf is not there.
class PerfRecording {
 public:
  PerfRecording(pid_t pid, const std::string& path) {
    recorder_ = fork();
    if (recorder_ == 0) {
      const std::string target = std::to_string(pid);
      execlp("perf", "perf", "record", "-q", "--call-graph=dwarf", "-F", "1999", "-p", target.c_str(), "-o", path.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // perf attaches to the process before its first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~PerfRecording() {
    if (recorder_ <= 0) return;
    kill(recorder_, SIGINT);
    int status = 0;
    waitpid(recorder_, &status, 0);
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

 private:
  pid_t recorder_ = -1;
};

// The monitor (this process) and the service profiled while this lives, when
// ORVANE_BENCH_PERF names a folder for the profiles (<name>monitor.data and
// <name>service.data there).
struct BothProfiled {
  BothProfiled(pid_t service, const std::string& name) {
    if (const char* profiles = std::getenv("ORVANE_BENCH_PERF")) {
      monitor = std::make_unique<PerfRecording>(getpid(), std::string(profiles) + "/" + name + "monitor.data");
      this->service = std::make_unique<PerfRecording>(service, std::string(profiles) + "/" + name + "service.data");
    }
  }
  std::unique_ptr<PerfRecording> monitor;
  std::unique_ptr<PerfRecording> service;
};

class RestoreFlowBench : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is missing";
    DiskServiceTest::SetUp();
  }
  void TearDown() override {
    if (dialog_ != nullptr) {
      dialog_->Destroy();
      Settle();
    }
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    DiskServiceTest::TearDown();
  }

  // The program with config, its disks opened, and a proxy of it.
  void StartWith(std::unique_ptr<GlobalConfig> config) {
    StartConfigured(std::move(config), &sink_, proxy_);
    if (HasFatalFailure()) return;
    TamberOnlineCheck::SetCheckHost(check_->host().c_str());
    desktop_.Start();
  }

  // A step's wall time until its call returned (the walk and the listing
  // run inside it) and until the window settled after it (which adds some
  // 0.3 s of the settling itself), and the processor time of this process
  // and of the service over both.
  struct Step {
    double call;
    double settled;
    double processor;
    double service;
  };

  Step Timed(const std::function<void()>& step) {
    const auto begin = Clock::now();
    const double used = ProcessorSeconds();
    const double serviceUsed = ProcessorSecondsOf(daemon_->pid());
    step();
    const double call = Seconds(begin);
    Settle();
    return {call, Seconds(begin), ProcessorSeconds() - used, ProcessorSecondsOf(daemon_->pid()) - serviceUsed};
  }

  static void Line(const std::string& what, const Step& step) {
    std::printf("  %-44s %8.3f s, settled %.3f s (processor %.3f s, service %.3f s)\n", what.c_str(), step.call,
                step.settled, step.processor, step.service);
  }

  void Click(int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(dialog_);
    dialog_->GetEventHandler()->ProcessEvent(click);
  }

  static int Entries(const RestoreFileList* list) {
    int count = 0;
    auto* entries = const_cast<RestoreFileList*>(list);
    for (RestoreFileInfo* e = entries->GetFirst(); e != nullptr; e = entries->GetNext(e)) ++count;
    return count;
  }

  // Writes files files under folder in folders of kFilesPerFolder
  // ("dir-NNNN/file-NNNNNNN.txt"), each file the two objects the disk
  // stores for it: a data object with the bytes and crypt headers of a
  // template file written once through the disk, and a
  // pointer named as the disk names it (same size, block size and
  // attributes). The disk's own write lists, rechecks and archives on every
  // file and ran at some 21 files a second; this is two requests a file,
  // writers at once. The folders are made through the disk's calls.
  bool WriteDriveFolder(const std::string& folder, int files, int writers) {
    const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
    auto folderPath = [&](int f) {
      char path[64];
      std::snprintf(path, sizeof path, "/dir-%04d", f);
      return folder + path;
    };
    advtest::AdvClient disk(*site_, servicetest::kDiskPassword);
    std::unique_ptr<DirectoryEntry> templateEntry;
    CStr templateObject;
    CStr metadata;
    std::string templateBytes;
    try {
      disk.Write("/bench-template.txt", "restore me\n");
      templateEntry = disk.Entry("/bench-template.txt");
      if (templateEntry == nullptr) {
        ADD_FAILURE() << "the template file is not listed";
        return false;
      }
      templateObject = OrvaneAdv::GetObjectNameForFile(templateEntry->marker, 0);
      // The data object's metadata (the crypt headers) as FastObjectCopy
      // sends it: lower-case names in name order.
      const CStr headers = site_->Admin()->GetFileHeaders(templateObject);
      const std::string prefix = disk->GetMetadataPrefix();
      std::vector<std::pair<std::string, std::string>> lines;
      std::istringstream text{std::string(static_cast<const char*>(headers))};
      for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon <= prefix.size()) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        lines.emplace_back(name, line.substr(value));
      }
      std::sort(lines.begin(), lines.end());
      for (const auto& [name, value] : lines) metadata.AppendFormat("%s: %s\r\n", name.c_str(), value.c_str());
      site_->Admin()->ReadFile(
          templateObject,
          [](const char* data, int length, const HTTPWriteInfo* info) {
            static_cast<std::string*>(info->writeData)->append(data, static_cast<size_t>(length));
          },
          [](int, int64, const CStr&, void*) {}, &templateBytes, 0);
      disk->CreateDirectoryW(folder.c_str(), 0);
    } catch (OVException& e) {
      ADD_FAILURE() << e.GetChainText();
      return false;
    }
    std::atomic<bool> failed{false};
    std::atomic<int> next{0};
    std::vector<std::string> markers(folders);
    auto run = [&](const std::function<void(int item)>& body, int count) {
      next = 0;
      std::vector<std::thread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          try {
            for (int i = next++; i < count && !failed; i = next++) body(i);
          } catch (OVException& e) {
            std::fprintf(stderr, "writer %d: %s\n", w, static_cast<const char*>(e.GetChainText()));
            failed = true;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
    };
    run(
        [&](int f) {
          const std::string path = folderPath(f);
          disk->CreateDirectoryW(path.c_str(), 0);
          CStr marker;
          if (!disk->GetMarkerForPath(path.c_str(), &marker)) OV_THROW_FORMAT(xFileNotFound, "%s", path.c_str());
          markers[f] = static_cast<const char*>(marker);
        },
        folders);
    if (failed) return false;
    std::atomic<int> done{0};
    thread_local std::unique_ptr<BaseStorageRequest> store;
    run(
        [&](int i) {
          if (store == nullptr) store = site_->Admin();
          char name[32];
          std::snprintf(name, sizeof name, "file-%07d.txt", i);
          char marker[STANDARD_MARKER_LENGTH + 1];
          OrvaneAdv::CreateMarker(marker);
          struct Source {
            const std::string* bytes;
            size_t at = 0;
          } source{&templateBytes};
          store->WriteFile(
              OrvaneAdv::GetObjectNameForFile(marker, 0), static_cast<int64>(templateBytes.size()),
              [](char* buffer, int* outCount, int maxCount, void* data) {
                auto* from = static_cast<Source*>(data);
                const size_t count = std::min(static_cast<size_t>(maxCount), from->bytes->size() - from->at);
                std::memcpy(buffer, from->bytes->data() + from->at, count);
                from->at += count;
                *outCount = static_cast<int>(count);
                return true;
              },
              &source, false, &metadata, nullptr);
          const CStr pointer = disk->GetPointerObjectName(name, marker, markers[i / kFilesPerFolder].c_str(), false,
                                                          templateEntry->fileSize,
                                                          static_cast<int32>(templateEntry->blockSize),
                                                          &templateEntry->attributes);
          OrvaneBulk::WritePlaceholderObject(store.get(), pointer);
          const int count = ++done;
          if (count % 10000 == 0) std::printf("  ... %d files\n", count);
        },
        files);
    if (failed) return false;
    // The copies read as the disk's own files.
    try {
      advtest::AdvClient reader(*site_, servicetest::kDiskPassword);
      const std::string first = folderPath(0) + "/file-0000000.txt";
      EXPECT_EQ(reader.Read(first), "restore me\n") << first;
    } catch (OVException& e) {
      ADD_FAILURE() << e.GetChainText();
      return false;
    }
    return !HasFailure();
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  monitortest::InProcessDesktop desktop_;
  OVMRestoreDialog* dialog_ = nullptr;
};

TEST_F(RestoreFlowBench, NetworkDriveFolderAddedAndRemoved) {
  const int files = CountFromEnvironment("ORVANE_BENCH_DRIVE_FILES", 100000);
  const int writers = CountFromEnvironment("ORVANE_BENCH_WRITERS", 8);
  const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
  std::printf("Writing %d files in %d folders onto the online disk (%d writers)...\n", files, folders, writers);
  const auto written = Clock::now();
  if (const char* kept = std::getenv("ORVANE_BENCH_DISK")) {
    // The disk of that name (a folder of the store's one S3 bucket) of an
    // earlier run: taken up again, or made now and left in the store for
    // the next run.
    site_ = std::make_unique<advtest::AdvSite>(objectstore::GetObjectStoreEnv(), std::string(kept));
    bool made = false;
    try {
      made = !advtest::AdvClient(*site_, servicetest::kDiskPassword).List("/big").empty();
    } catch (OVException&) {
      // No such disk yet (no key file).
    }
    if (!made) {
      advtest::ReportingFailures([&] {
        advtest::AdvClient creator(*site_, servicetest::kDiskPassword);
        creator->SetBucketPassword("", servicetest::kDiskPassword, false, nullptr);
      });
      ASSERT_FALSE(HasFailure());
      ASSERT_TRUE(WriteDriveFolder("/big", files, writers));
    }
  } else {
    ASSERT_TRUE(WriteDriveFolder("/big", files, writers));
  }
  std::printf("  %-48s %8.1f s\n", "(the files written or taken up)", Seconds(written));

  StartWith(NewConfig());
  if (HasFatalFailure()) return;
  auto* dialog = new OVMNetworkDriveRestoreDialog(nullptr, wxID_ANY, "Restore files");
  dialog_ = dialog;
  ASSERT_TRUE(dialog->Init(proxy_.get(), bucketID_));
  dialog->Show();
  Settle();
  ASSERT_TRUE(dialog->SelectFolderByPath("/big"));
  Settle();
  const std::string target = work_.file("restored");
  dialog->ChooseDestination(1);
  dialog->folderText()->ChangeValue(target);

  std::printf("Network drive: a folder of %d files in %d folders\n", files, folders);
  const double peakBefore = PeakMiB();
  const double residentBefore = StatusMiB(getpid(), "VmRSS:");
  Step added{};
  {
    const BothProfiled profiled(daemon_->pid(), "");
    added = Timed([&] { Click(OVMRestoreDialog::kAddFolderId); });
  }
  const double residentAdded = StatusMiB(getpid(), "VmRSS:");
  const int entries = Entries(dialog->restoreFileList());
  Line("\"Add Folder to Restore\" (walked and listed)", added);
  ASSERT_EQ(dialog->restoreList()->GetItemCount(), 1);
  dialog->restoreList()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  const Step removed = Timed([&] { Click(OVMRestoreDialog::kRemoveId); });
  Line("\"Remove\" (the folder's entries taken out)", removed);
  const int left = Entries(dialog->restoreFileList());
  const double scale = 1000000.0 / files;
  std::printf("  %-48s %8d, %d after the removal\n", "restore entries", entries, left);
  std::printf("  %-48s %8.1f MiB (%.1f MiB before the walk)\n", "peak memory, this process", PeakMiB(), peakBefore);
  std::printf("  %-48s %8.1f MiB\n", "memory the entries held (resident, added)", residentAdded - residentBefore);
  std::printf("  %-48s %8.1f MiB\n", "peak memory, service", StatusMiB(daemon_->pid(), "VmHWM:"));
  std::printf("  per 1,000,000 files at this rate: added and removed %.1f s, entries %.0f MiB\n",
              (added.call + removed.call) * scale, (residentAdded - residentBefore) * scale);
  EXPECT_EQ(entries, files);
  EXPECT_EQ(left, 0);
}

TEST_F(RestoreFlowBench, VaultFolderShownInTheFileList) {
  const int kVaultFiles = CountFromEnvironment("ORVANE_BENCH_VAULT_FILES", 100000);
  const std::string folder = work_.file("big");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::printf("Making %d files in one folder and backing them up into the vault...\n", kVaultFiles);
  for (int i = 0; i < kVaultFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file-%06d.txt", i);
    const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, name, std::strlen(name)), static_cast<ssize_t>(std::strlen(name)));
    ::close(fd);
  }
  StartWith(NewConfig([&](GlobalConfig&, BucketConfig& bucket) { AddBlockJob(bucket, "Big", folder); }));
  if (HasFatalFailure()) return;
  const auto backedUp = Clock::now();
  std::string guid;
  try {
    proxy_->CreateBackupVault(bucketID_);
    proxy_->SaveConfig(0);
    std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    BucketConfig* bucket = active->buckets.GetAt(0);
    guid = static_cast<const char*>(bucket->blockBackupGUID.GetValue());
    proxy_->RunBackup(bucketID_, bucket->backupJobs.GetFirst()->backupJobID.GetValue());
  } catch (OVException& e) {
    FAIL() << e.GetChainText();
  }
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] {
        try {
          std::unique_ptr<BackupInfoList> backups = proxy_->GetBackupList(bucketID_, guid.c_str());
          return backups != nullptr && backups->GetCount() > 0;
        } catch (OVException&) {
          return false;
        }
      },
      1800))
      << daemon_->Stderr();
  std::printf("  %-48s %8.1f s\n", "(backed up, the backup listed)", Seconds(backedUp));
  // Until the run has uploaded the database's copy the service answers
  // "Backup Vault database is unavailable" (a restore window opened then
  // does not open): the window opens once the disk has no operation left.
  const auto uploaded = Clock::now();
  ASSERT_TRUE(servicetest::WaitUntil(
      [&] {
        try {
          std::unique_ptr<OperationReport> active = proxy_->GetActiveOperationReport(bucketID_);
          std::unique_ptr<OperationReport> pending = proxy_->GetPendingOperationReport(bucketID_);
          return active != nullptr && active->GetFirst() == nullptr && pending != nullptr &&
                 pending->GetFirst() == nullptr;
        } catch (OVException&) {
          return false;
        }
      },
      600));
  std::printf("  %-48s %8.1f s\n", "(the database's copy uploaded)", Seconds(uploaded));

  auto* dialog = new OVMBlockBackupRestoreDialog(nullptr, wxID_ANY, "Restore files");
  dialog_ = dialog;
  try {
    ASSERT_TRUE(dialog->Init(proxy_.get(), bucketID_, guid.c_str()));
  } catch (OVException& e) {
    FAIL() << "the restore dialog does not open: " << e.GetChainText() << "\n" << daemon_->Stderr();
  }
  dialog->Show();
  Settle();
  std::printf("Vault: a folder of %d files\n", kVaultFiles);
  bool selected = false;
  Step shown{};
  {
    const BothProfiled profiled(daemon_->pid(), "vault-");
    shown = Timed([&] {
      try {
        selected = dialog->SelectFolderByPath(folder.c_str());
      } catch (OVException& e) {
        ADD_FAILURE() << "the folder is not listed: " << e.GetChainText();
      }
    });
  }
  Line("folder selected: file list filled, sorted, drawn", shown);
  std::printf("  %-48s %8d\n", "rows", dialog->fileList()->GetItemCount());
  std::printf("  %-48s %8.1f MiB\n", "peak memory, this process", PeakMiB());
  std::printf("  %-48s %8.1f MiB\n", "peak memory, service", StatusMiB(daemon_->pid(), "VmHWM:"));
  EXPECT_TRUE(selected);
  EXPECT_EQ(dialog->fileList()->GetItemCount(), kVaultFiles);
}

}  // namespace
