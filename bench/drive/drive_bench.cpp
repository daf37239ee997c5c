// The mounted drive (FUSE) over a 2.0 online disk (names and data
// encrypted) beside `rclone mount --vfs-cache-mode full --dir-cache-time 1h
// --use-server-modtime` (as rclone's documentation mounts S3) of a crypt remote
// on the same local object store. One run per line, each side on its own
// freshly mounted folder:
//   first byte     open and read 1 byte of a 4 MiB file that was never read
//                  on this computer, in a folder already listed (as the
//                  check that each mount came up leaves it); the median of
//                  kFirstFiles such files, the sides taking turns file by
//                  file, so that a busy machine or store weighs on each
//                  side alike;
//   reopen         open, read whole and close a 4 MiB file read once before;
//   list 10,000    the first listing of a folder of 10,000 files;
//   stat 10,000    lstat of each of them, after the listing;
//   create 1,000   create, write 4 KiB and close 1,000 new files;
//   fio write      sequential write of one new file (1 MiB blocks), fio's
//                  wall time including the close;
//   fio read       sequential read of a file never read before.
// "ours" is the drive as the manager maps it for a disk with its default
// "asyncOperations" on: over the offline queue, which takes a closed file's
// copy and uploads it in the background, as rclone does. "direct" is the
// drive over the concrete disk (the setting off), which uploads at close.
// After each of our sides the bench waits for the queue to run empty, so
// that its uploads do not run into the next side's time, and prints how
// long that took; after rclone's, how long until the store held every
// created file.
// Prints seconds and the ratios to rclone (below 1: ours is faster), and
// the processor seconds of each side's drive during each line: rclone's
// mount process; for ours, this process but the thread that makes the
// calls (whose system time is the kernel's side of them, alike for both)
// and the latency relay's threads (which stand for the network).
//
// Needs root (or a usable /dev/fuse), rclone and fio.
// Usage: orvane_drive_bench [--rtt-ms N] [--lines L,...] [size of the fio file in MiB, default 1024]
// --rtt-ms N: the mounts reach the store over a round trip of N ms (a relay
// in front of it holds each request and each answer for half of it); the
// files both sides read are stored before, straight.
// --lines L,...: only these lines (1 to 7, in the order above), e.g. to
// profile one of them; the 10,000 listed files are made only for lines 3
// and 4.
// --sides S,...: only these of ours, direct and rclone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/DiskUpload.h"
#include "bench/support/StoreDisk.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneAsync.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "drive/ovfs/OVFS.h"
#include "drive/ovfs/OVFSCache.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Child;
using benchsupport::Quote;
using benchsupport::Seconds;
using benchsupport::Shell;
using benchsupport::WriteFile;
using Clock = std::chrono::steady_clock;

const char kPassword[] = "bench password";
constexpr int kListed = 10000;
constexpr int kCreated = 1000;
constexpr size_t kSmallFile = 4 << 20;
// Files of the first-byte line, each opened once on each side.
constexpr int kFirstFiles = 5;

std::string FirstFile(int i) { return "/first-" + std::to_string(i) + ".bin"; }

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
  return s;
}

// A file of size bytes that neither side could compress or deduplicate.
bool WriteRandomFile(const std::string& path, int64 size) {
  return Shell("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(path));
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    usleep(100000);
  }
  return false;
}

// ---- The measured steps, the same code on both mounts ---------------------------

double FirstByte(const std::string& file) {
  const Clock::time_point start = Clock::now();
  const int fd = open(file.c_str(), O_RDONLY);
  char byte = 0;
  const bool ok = fd >= 0 && read(fd, &byte, 1) == 1;
  const double seconds = Seconds(start);
  if (fd >= 0) close(fd);
  return ok ? seconds : -1;
}

// The median of times; each time goes to *each as text.
double Median(std::vector<double> times, std::string* each) {
  for (size_t i = 0; i < times.size(); ++i) {
    char text[32];
    snprintf(text, sizeof(text), "%s%.4f", i == 0 ? "" : " ", times[i]);
    *each += text;
  }
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool ReadWhole(const std::string& file, size_t expected) {
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return close(fd) == 0 && total == expected;
}

double Reopen(const std::string& file) {
  if (!ReadWhole(file, kSmallFile)) return -1;
  const Clock::time_point start = Clock::now();
  return ReadWhole(file, kSmallFile) ? Seconds(start) : -1;
}

double List(const std::string& folder, std::vector<std::string>* names) {
  const Clock::time_point start = Clock::now();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] != '.') names->push_back(d->d_name);
  }
  closedir(dir);
  const double seconds = Seconds(start);
  return names->size() == kListed ? seconds : -1;
}

double StatAll(const std::string& folder, const std::vector<std::string>& names) {
  const Clock::time_point start = Clock::now();
  for (const std::string& name : names) {
    struct stat st;
    if (lstat((folder + "/" + name).c_str(), &st) != 0) return -1;
  }
  return Seconds(start);
}

double CreateFiles(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0) return -1;
  const std::string data = Pattern(4096, 9);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCreated; ++i) {
    const std::string path = folder + "/c" + std::to_string(i) + ".bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (close(fd) != 0 || !ok) return -1;
  }
  return Seconds(start);
}

double Fio(const std::string& file, const char* mode, int64 sizeMiB, const std::string& log) {
  const Clock::time_point start = Clock::now();
  std::string output;
  const bool ok = Shell("fio --name=seq --filename=" + Quote(file) + " --rw=" + mode + " --bs=1M --size=" +
                            std::to_string(sizeMiB) + "M --ioengine=psync --numjobs=1 --end_fsync=0" +
                            (std::string(mode) == "read" ? " --readonly" : "") + " > " + Quote(log),
                        &output);
  const double seconds = Seconds(start);
  if (!ok) fprintf(stderr, "fio %s on %s failed: %s (see %s)\n", mode, file.c_str(), output.c_str(), log.c_str());
  return ok ? seconds : -1;
}

// Seconds until listing prints at least count lines; -1 after two minutes.
double WaitForStoredFiles(const std::string& listing, int count) {
  const Clock::time_point start = Clock::now();
  while (Seconds(start) < 120) {
    std::string names;
    if (Shell(listing, &names) && std::count(names.begin(), names.end(), '\n') >= count) return Seconds(start);
    usleep(200000);
  }
  return -1;
}

double UsageSeconds(int who) {
  rusage usage;
  if (getrusage(who, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system seconds of a process and its threads, from /proc.
double ProcessSeconds(pid_t pid) {
  const std::string stat = benchsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command name: state is the first field, utime the 12th and
  // stime the 13th.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor seconds a side's drive has used so far (see the top).
double DriveSeconds(BenchStore& store, pid_t rclone) {
  if (rclone > 0) return ProcessSeconds(rclone);
  return UsageSeconds(RUSAGE_SELF) - UsageSeconds(RUSAGE_THREAD) - store.RelayCpuSeconds();
}

// One configured 2.0 disk of the bench's bucket, with its own cache folder.
struct OurDisk {
  OurDisk(BenchStore& store, const std::string& bucketName, const std::string& cacheFolder) {
    benchsupport::ConfigureStoreDisk(store, bucketName, cacheFolder, kPassword, global, config, disk);
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
  }
  ~OurDisk() { disk.Shutdown(); }
  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
};

// One mounted drive over its own configured disk and empty cache folder,
// with the offline queue between them or not.
struct OurMount {
  OurMount(BenchStore& store, const std::string& bucketName, const std::string& cacheFolder, bool queued)
      : disk(store, bucketName, cacheFolder + "/") {
    if (queued) {
      queue = std::make_unique<OrvaneAsync>();
      queue->Start(&disk.disk);
    }
    drive = std::make_unique<OVFS>("Bench", kBucketAccountOwnS3, 2, cacheFolder.c_str(),
                                   queued ? static_cast<OrvaneAPI*>(queue.get()) : static_cast<OrvaneAPI*>(&disk.disk));
  }
  ~OurMount() {
    if (drive->IsMounted()) drive->Unmount();
    drive.reset();
    if (queue != nullptr) queue->Stop();
  }
  // Seconds until the queue holds nothing and the disk carries nothing out;
  // -1 when it still did after two minutes: on a busy machine the uploads
  // of the fio file may take far longer, and an upload the store keeps
  // refusing stays queued for good, which held the run (and every figure,
  // printed at its end) up until it was killed.
  double WaitForQueue() {
    const Clock::time_point start = Clock::now();
    if (queue == nullptr) return 0;
    for (int i = 0; i < 2400; ++i) {
      OperationReport pending;
      queue->GetActiveOperationReport(&pending);
      if (pending.GetCount() == 0 && disk.disk.GetActiveOperationList().GetCount() == 0) return Seconds(start);
      usleep(50000);
    }
    return -1;
  }
  OurDisk disk;
  std::unique_ptr<OrvaneAsync> queue;
  std::unique_ptr<OVFS> drive;
};

constexpr int kLineCount = 7;

struct Side {
  const char* name;
  std::string mount;
  OurMount* ours;
  double results[kLineCount];
  double cpu[kLineCount];
};

}  // namespace

int main(int argc, char** argv) {
  // [--rtt-ms N] [--lines L,...] [MiB of the fio file]
  int roundTripMs = 0;
  bool chosen[kLineCount];
  std::string sidesChosen = ",ours,direct,rclone,";
  std::fill(chosen, chosen + kLineCount, true);
  int first = 1;
  while (argc > first + 1 && argv[first][0] == '-') {
    if (std::strcmp(argv[first], "--rtt-ms") == 0) {
      roundTripMs = std::atoi(argv[first + 1]);
    } else if (std::strcmp(argv[first], "--lines") == 0) {
      std::fill(chosen, chosen + kLineCount, false);
      for (const char* p = argv[first + 1]; *p != 0;) {
        char* end = nullptr;
        const long line = std::strtol(p, &end, 10);
        if (end == p || line < 1 || line > kLineCount) {
          fprintf(stderr, "--lines takes numbers from 1 to %d separated by commas\n", kLineCount);
          return 2;
        }
        chosen[line - 1] = true;
        p = *end == ',' ? end + 1 : end;
      }
    } else if (std::strcmp(argv[first], "--sides") == 0) {
      sidesChosen = std::string(",") + argv[first + 1] + ",";
    } else {
      fprintf(stderr, "unknown option %s\n", argv[first]);
      return 2;
    }
    first += 2;
  }
  const int listed = chosen[2] || chosen[3] ? kListed : 0;
  const int64 fioMiB = argc > first ? std::atoll(argv[first]) : 1024;
  signal(SIGPIPE, SIG_IGN);
  // Each line as it is measured: a run stopped part way (a time limit, a
  // mount that hangs) still shows what it measured.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!OVFS::IsDriverInstalled()) {
    fprintf(stderr, "the FUSE device does not open: the drive cannot be mounted here\n");
    return 1;
  }
  if (!Shell("command -v rclone && command -v fio")) {
    fprintf(stderr, "rclone and fio are needed (scripts/setup-debian.sh installs them)\n");
    return 1;
  }
  BenchStore& store = BenchStore::Get();
  if (!store.ready()) {
    fprintf(stderr, "no object store: %s\n", store.error().c_str());
    return 1;
  }
  // Both stores are filled straight, without the relay: what the lines
  // measure is the mounts, and 10,000 uploads through a 20 ms round trip
  // took longer on a loaded machine than the run was allowed. The relay is
  // put in front once the files are stored, before anything a line uses is
  // made (our mounts' disks and rclone's mount configuration take the
  // store's address when they are made).
  const std::string scratch = store.scratch() + "/drive";
  const std::string files = scratch + "/files";
  Shell("mkdir -p " + Quote(files + "/list") + " " + Quote(scratch + "/check/onlinecheck") + " " +
        Quote(scratch + "/cache") + " " + Quote(scratch + "/direct-cache") + " " + Quote(scratch + "/filler-cache") + " " +
        Quote(scratch + "/ours") + " " + Quote(scratch + "/direct") + " " + Quote(scratch + "/rclone"));

  // The same files on both sides.
  for (int i = 0; i < kFirstFiles; ++i) WriteFile(files + FirstFile(i), Pattern(kSmallFile, 10 + i));
  WriteFile(files + "/reopen.bin", Pattern(kSmallFile, 2));
  for (int i = 0; i < listed; ++i) WriteFile(files + "/list/f" + std::to_string(i) + ".txt", Pattern(100, 3 + i));
  if (!WriteRandomFile(files + "/read.bin", fioMiB << 20)) {
    fprintf(stderr, "cannot write the read file\n");
    return 1;
  }

  FolderHTTPServer check(scratch + "/check");
  if (!ServeOnlineCheck(check)) {
    fprintf(stderr, "the online check failed on %s\n", check.host().c_str());
    return 1;
  }

  // Ours: a 2.0 disk with names and data encrypted, as rclone's crypt. One
  // disk object fills it; the mount gets another with an empty cache folder,
  // so that it knows no listing and no file in advance, as rclone's mount.
  const std::string accessKey = store.Value("OBJSTORE_S3_ACCESS_KEY");
  const std::string bucketName =
      static_cast<const char*>(GetBucketNameForType(store.NewBucket("drive").c_str(), accessKey.c_str(), 2, false));
  std::unique_ptr<OurMount> queued;
  std::unique_ptr<OurMount> direct;
  try {
    S3Request admin;
    admin.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
    admin.SetKeys(accessKey.c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
    admin.CreateAndSetBucket(bucketName.substr(0, bucketName.find('/')).c_str(), nullptr);
    OurDisk filler(store, bucketName, scratch + "/filler-cache/");
    OrvaneAdvS3& disk = filler.disk;
    disk.SetBucketPassword("", kPassword, true, nullptr);
    disk.CreateDirectoryW("/list", 0);
    for (int i = 0; i < kFirstFiles; ++i) benchsupport::UploadLocalFile(disk, files + FirstFile(i), FirstFile(i));
    benchsupport::UploadLocalFile(disk, files + "/reopen.bin", "/reopen.bin");
    benchsupport::UploadLocalFile(disk, files + "/read.bin", "/read.bin");
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t) {
      writers.emplace_back([&] {
        for (int i = next++; i < listed && !failed; i = next++) {
          const std::string name = "/list/f" + std::to_string(i) + ".txt";
          // A busy store answers 503 now and then: try again before giving up.
          for (int attempt = 1;; ++attempt) {
            try {
              benchsupport::UploadLocalFile(disk, files + name, name);
              break;
            } catch (OVException& e) {
              if (attempt < 5) {
                usleep(200000 * attempt);
                continue;
              }
              fprintf(stderr, "upload of %s: %s\n", name.c_str(), static_cast<const char*>(e.GetChainText()));
              failed = true;
              break;
            }
          }
        }
      });
    }
    for (std::thread& t : writers) t.join();
    if (failed) return 1;
  } catch (OVException& e) {
    fprintf(stderr, "our disk: %s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }

  // rclone: a crypt remote over its own bucket of the same store.
  const std::string rcloneConfig = scratch + "/rclone.conf";
  std::string obscured;
  std::string obscuredSalt;
  std::string log;
  if (!Shell("rclone obscure " + Quote(kPassword), &obscured) || !Shell("rclone obscure salt", &obscuredSalt)) {
    fprintf(stderr, "rclone obscure failed: %s\n", obscured.c_str());
    return 1;
  }
  while (!obscured.empty() && obscured.back() == '\n') obscured.pop_back();
  while (!obscuredSalt.empty() && obscuredSalt.back() == '\n') obscuredSalt.pop_back();
  const std::string rcloneBucket = store.NewBucket("rclone-drive");
  // The configuration at path, reaching the store at its address of the
  // moment (the relay's once it is set).
  const auto writeRcloneConfig = [&](const std::string& path) {
    WriteFile(path, "[store]\ntype = s3\nprovider = Other\naccess_key_id = " + accessKey +
                        "\nsecret_access_key = " + store.Value("OBJSTORE_S3_SECRET_KEY") + "\nendpoint = http://" +
                        store.Value("OBJSTORE_S3_HOST") +
                        "\nregion = us-east-1\nforce_path_style = true\n\n[secret]\ntype = crypt\n"
                        "remote = store:" + rcloneBucket + "/crypt\npassword = " + obscured +
                        "\npassword2 = " + obscuredSalt + "\n");
  };
  writeRcloneConfig(rcloneConfig);
  const std::string rcloneFiller = "env -u AWS_CA_BUNDLE rclone --config " + Quote(rcloneConfig) + " ";
  if (!Shell(rcloneFiller + "mkdir store:" + rcloneBucket, &log) ||
      !Shell(rcloneFiller + "copy --transfers 16 " + Quote(files) + " secret:", &log)) {
    fprintf(stderr, "rclone: %s\n", log.c_str());
    return 1;
  }
  // The local files are in both stores now; the read file is large.
  unlink((files + "/read.bin").c_str());

  // From here on both sides reach the store through the relay, as a
  // distant store.
  std::string relayError;
  if (!store.SetRoundTrip(roundTripMs, &relayError)) {
    fprintf(stderr, "%s\n", relayError.c_str());
    return 1;
  }
  if (roundTripMs > 0)
    printf("store round trip: %d ms (the mounts of both sides through the latency relay; the stores were filled "
           "straight)\n", roundTripMs);
  const std::string mountConfig = scratch + "/rclone-mount.conf";
  writeRcloneConfig(mountConfig);
  const std::string rclone = "env -u AWS_CA_BUNDLE rclone --config " + Quote(mountConfig) + " ";
  try {
    queued = std::make_unique<OurMount>(store, bucketName, scratch + "/cache", true);
    direct = std::make_unique<OurMount>(store, bucketName, scratch + "/direct-cache", false);
  } catch (OVException& e) {
    fprintf(stderr, "our disk: %s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }

  // Both mounts, fresh: nothing read yet on either side.
  try {
    queued->drive->Mount((scratch + "/ours").c_str(), getuid(), getgid(), false);
    direct->drive->Mount((scratch + "/direct").c_str(), getuid(), getgid(), false);
  } catch (OVException& e) {
    fprintf(stderr, "mount: %s\n", static_cast<const char*>(e.GetChainText()));
    return 1;
  }
  // rclone as its documentation sets it up over S3 for a drive that is
  // written as well as read: the full VFS cache, listings kept an hour, and
  // the store's own modification times, without which every stat of a file
  // costs a HEAD request to read the time rclone keeps in the object's
  // metadata, so that the stat line measured rclone's defaults, not its
  // design.
  const std::string rcloneOptions = "--vfs-cache-mode full --dir-cache-time 1h --use-server-modtime";
  printf("rclone mount options: %s\n", rcloneOptions.c_str());
  Child rcloneMount(rclone + "mount secret: " + Quote(scratch + "/rclone") + " " + rcloneOptions + " --cache-dir " +
                    Quote(scratch + "/rclone-cache") + " > " + Quote(scratch + "/rclone.log") + " 2>&1");
  if (!WaitForFile(scratch + "/rclone" + FirstFile(0))) {
    fprintf(stderr, "rclone mount did not come up (%s)\n", (scratch + "/rclone.log").c_str());
    return 1;
  }
  // Our mounts are checked the same way, so that every side starts the
  // lines with the root folder listed. Left to chance, something on the
  // machine that looks into new mounts listed our folders before the clock
  // started on one run and not on another, and the first-byte line then
  // measured that listing on one side only.
  for (const char* name : {"/ours", "/direct"}) {
    if (!WaitForFile(scratch + name + FirstFile(0))) {
      fprintf(stderr, "our mount %s shows no files\n", name);
      return 1;
    }
  }

  const char* kLines[kLineCount] = {"first byte (4 MiB, median)", "reopen from cache (4 MiB)", "list 10,000 files",
                          "stat 10,000 files",       "create 1,000 x 4 KiB",      "fio write (sequential)",
                          "fio read (sequential)"};
  Side sides[] = {{"ours", scratch + "/ours", queued.get(), {}, {}},
                  {"direct", scratch + "/direct", direct.get(), {}, {}},
                  {"rclone", scratch + "/rclone", nullptr, {}, {}}};
  const auto sideChosen = [&](const Side& side) {
    return sidesChosen.find(std::string(",") + side.name + ",") != std::string::npos;
  };
  // The first-byte line, the sides in turn for each file, with a pause
  // after each: what a side still does after the close (ours finishes the
  // download for its cached copy) must not weigh on the next side's time.
  std::vector<double> firstTimes[3];
  bool firstFailed[3] = {false, false, false};
  for (int f = 0; chosen[0] && f < kFirstFiles; ++f) {
    // Each file starts with another side.
    for (int turn = 0; turn < 3; ++turn) {
      const int s = (f + turn) % 3;
      if (!sideChosen(sides[s]) || firstFailed[s]) continue;
      const double t = FirstByte(sides[s].mount + FirstFile(f));
      if (t < 0) firstFailed[s] = true;
      firstTimes[s].push_back(t);
      sleep(1);
    }
  }
  for (Side& side : sides) {
    const std::string& m = side.mount;
    if (!sideChosen(side)) {
      std::fill(side.results, side.results + kLineCount, 0.0);
      continue;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kLineCount; ++i) {
      double& result = side.results[i];
      std::string each;
      if (!chosen[i]) {
        result = 0;
        continue;
      }
      const pid_t drivePid = side.ours == nullptr ? rcloneMount.pid() : 0;
      const double cpuBefore = DriveSeconds(store, drivePid);
      switch (i) {
        case 0: {
          const size_t s = static_cast<size_t>(&side - sides);
          result = firstFailed[s] ? -1 : Median(firstTimes[s], &each);
          break;
        }
        case 1: result = Reopen(m + "/reopen.bin"); break;
        case 2: result = List(m + "/list", &names); break;
        case 3: result = StatAll(m + "/list", names); break;
        case 4: result = CreateFiles(m + "/created-" + side.name); break;
        case 5:
          result = Fio(m + "/fio-" + side.name + ".bin", "write", fioMiB, scratch + "/fio-write-" + side.name + ".log");
          break;
        default: result = Fio(m + "/read.bin", "read", fioMiB, scratch + "/fio-read-" + side.name + ".log"); break;
      }
      // The first-byte line's files were read before, in turns.
      side.cpu[i] = i == 0 ? 0 : DriveSeconds(store, drivePid) - cpuBefore;
      printf("%s: %s %.4f s%s%s%s", side.name, kLines[i], result, each.empty() ? "" : " (each: ", each.c_str(),
             each.empty() ? "" : ")");
      if (i > 0) printf(", the drive's processor time %.2f s", side.cpu[i]);
      printf("\n");
    }
    if (side.ours == nullptr && chosen[4] && side.results[4] > 0) {
      // rclone uploads a closed file behind too: how long until the store
      // holds every created file, as the queue's figure for ours.
      const double stored = WaitForStoredFiles(rcloneFiller + "lsf secret:created-rclone", kCreated);
      if (stored >= 0)
        printf("%s: the store held every created file %.2f s after the last line\n", side.name, stored);
      else
        printf("%s: the store still lacked created files two minutes after the last line\n", side.name);
    }
    if (side.ours != nullptr && side.ours->queue != nullptr) {
      const double drained = side.ours->WaitForQueue();
      if (drained >= 0)
        printf("%s: the offline queue ran empty %.2f s after the last line\n", side.name, drained);
      else
        printf("%s: the offline queue still held uploads two minutes after the last line; they run on beside the "
               "next side\n", side.name);
    }
  }

  printf("fio file: %lld MiB\n", static_cast<long long>(fioMiB));
  const auto ratio = [](double a, double b) {
    if (a == 0 || b == 0) return std::string("-");  // a side left out
    return a > 0 && b > 0 ? std::to_string(a / b).substr(0, 6) : std::string("failed");
  };
  // One table of a figure of each side: its lines from first on, each with
  // the ratios of ours and direct to rclone.
  const auto table = [&](const char* title, double (Side::*figures)[kLineCount], int first, int digits) {
    printf("%-28s %10s %10s %10s %12s %14s\n", title, "ours", "direct", "rclone", "ours/rclone", "direct/rclone");
    for (int i = first; i < kLineCount; ++i) {
      if (!chosen[i]) continue;
      const double a = (sides[0].*figures)[i];
      const double d = (sides[1].*figures)[i];
      const double b = (sides[2].*figures)[i];
      printf("%-28s %10.*f %10.*f %10.*f %12s %14s\n", kLines[i], digits, a, digits, d, digits, b, ratio(a, b).c_str(),
             ratio(d, b).c_str());
    }
  };
  table("line (seconds)", &Side::results, 0, 4);
  // The first-byte line has no processor time of its own.
  table("drive processor seconds", &Side::cpu, 1, 2);
  fflush(stdout);

  rcloneMount.Stop();
  Shell("fusermount3 -u " + Quote(scratch + "/rclone"));
  direct.reset();
  queued.reset();
  return 0;
}
