// The block backup engine beside restic, over one data set and one local
// object store, in one run: a first backup, a second backup after about one
// hundredth of the data changed, and a restore of the latest backup into an
// empty folder; each side's wall time, CPU time and peak resident set (both
// measured as child processes), and the bytes each keeps in the store after
// each backup.
//
// Our side is a 2.0 disk (encrypted) through the store's S3 API, with the
// engine's default settings and multipleUploads set as for a fast machine
// (--uploads, 8 by default); each backup also runs once more with every
// setting as a user gets it (multipleUploads 1) into a vault of its own, and
// both lines stand in the tables, so that a tuned figure is never read as the
// product's; restic (the Debian package, all cores, its
// default settings) writes a repository into a container of its own through
// the store's Swift API (its S3 client sends chunked uploads the store's S3
// layer refuses). borg (the Debian package, one thread, lz4, repokey
// encryption) writes a repository on the local disk, beside the store: its
// column is labelled "borg local", as it pays no network round trip. Each
// step runs ours first, then restic's, then borg's, on the same files.
//
//   orvane_vault_bench [--size-mib N] [--seed N] [--uploads N] [--only ours|restic|borg] [--no-borg] [--keep]
//                      [--perf DIR] [--same-priority] [--rtt-ms LIST]
//
// --rtt-ms LIST (default "0,20") runs every step once per round trip in the
// comma-separated list, in milliseconds: above 0, both sides reach the
// store through a relay that holds each request and each answer for half
// of it (bench/support/LatencyProxy.h), as the network to a distant store
// does; the store beside the benchmark otherwise answers at once, which
// hides what a client pays per request. Each round trip starts over with
// a freshly written data set and empty repositories; borg, which reaches
// no store, runs at the first one only.
//
// --perf DIR runs our side under "perf record" (files DIR/<step>.perf), to
// see where its time goes; the times of such a run are no measure.
// VAULTBENCH_HEAPTRACK=DIR in the environment runs it under heaptrack
// instead (files DIR/<step>.zst), to see what its peak memory holds.
// --same-priority runs restic five nice steps down, where the engine runs
// its threads (a backup yields to the user's work): on a machine busy with
// other work that, and not the tools, would otherwise decide the times.
//
// The data set, the tools' local state and their logs go to a new folder
// /tmp/orvane-vault-bench-*; the logs stay, the rest only with --keep. The
// store is the tests' one when OBJSTORE_ENV names its env file,
// otherwise one of the benchmark's own (bench/support/BenchStore.h). Speed
// ratios are restic's time over ours (at least 1: ours is as fast or
// faster); the stored-size ratio is ours over restic's. The speed targets,
// as restic's time over ours: at least 1.25 for a first backup, 1 for a
// second and 1.5 for a restore (1 over a round trip above 0, where the
// restore need only keep up); on two cores or fewer (taskset), where the
// store takes its share of the same cores, at least 1 on every line. On
// every line our process's CPU time together with what the step cost the
// store's processes stays at most restic's same total ("CPU met": a client
// that cuts its data into more objects pays in the store's processor time,
// on a machine it shares with the store as on the service's side), and
// its peak resident set below restic's ("RSS met"). "connections" counts
// the connections each side opened through the relay: a client that reuses
// them opens about as many as it has transfers in flight.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/StoreBucket.h"
#include "bench/vault/BenchDataSet.h"
#include "bench/vault/MeasuredProcess.h"
#include "bench/vault/VaultEngineSide.h"
#include "net/tests/support/TestData.h"

namespace {

using benchsupport::BenchStore;
using benchsupport::Quote;
using benchsupport::Shell;
using vaultbench::ProcessMeasure;
using vaultbench::RunMeasured;
using vaultbench::SelfPath;

constexpr char kPassword[] = "vault bench password";

struct Options {
  int64_t sizeMiB = 1024;
  uint64_t seed = 1;
  int uploads = 8;
  bool ours = true;
  bool restic = true;
  bool borg = true;
  bool keep = false;
  // Our side under "perf record" into this folder (the times are then no
  // measure: for finding where the time goes).
  std::string perfFolder;
  // restic also five nice steps down, as the engine's threads run: on a
  // loaded machine that priority, not the work, would otherwise decide.
  bool samePriority = false;
  // The store's round trips to run at, in milliseconds.
  std::vector<int> roundTrips = {0, 20};
};

// "0,20" into {0, 20}; false for anything but non-negative numbers.
bool ParseRoundTrips(const std::string& text, std::vector<int>* out) {
  out->clear();
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 6) return false;
    out->push_back(std::atoi(item.c_str()));
  }
  return !out->empty();
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--size-mib" && hasValue) {
      o->sizeMiB = std::atoll(argv[++i]);
    } else if (a == "--seed" && hasValue) {
      o->seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--uploads" && hasValue) {
      o->uploads = std::atoi(argv[++i]);
    } else if (a == "--only" && hasValue) {
      const std::string side = argv[++i];
      o->ours = side == "ours";
      o->restic = side == "restic";
      o->borg = side == "borg";
    } else if (a == "--no-borg") {
      o->borg = false;
    } else if (a == "--perf" && hasValue) {
      o->perfFolder = argv[++i];
    } else if (a == "--same-priority") {
      o->samePriority = true;
    } else if (a == "--rtt-ms" && hasValue) {
      if (!ParseRoundTrips(argv[++i], &o->roundTrips)) return false;
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      return false;
    }
  }
  return o->sizeMiB > 0 && o->uploads > 0;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Output(const std::string& command) {
  std::string out;
  Shell(command, &out);
  return Trimmed(out);
}

// The source tree the program was built from (for the commit it reports).
std::string SourceRoot() { return ORVANE_VAULT_BENCH_SOURCE_DIR; }

// Bytes and objects under prefix in a container, from the store's listing.
struct Stored {
  int64_t bytes = -1;
  int64_t objects = 0;
};

Stored StoredIn(BenchStore& store, const std::string& container, const std::string& prefix) {
  std::string listing;
  Stored stored;
  if (!Shell(store.SwiftPrefix() + "list --long" + (prefix.empty() ? "" : " -p " + Quote(prefix)) + " " +
                 Quote(container),
             &listing))
    return stored;
  // One line per object, then the total bytes alone on the last line.
  std::istringstream lines(listing);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (!last.empty()) ++stored.objects;
    last = line;
  }
  stored.bytes = last.empty() ? 0 : std::atoll(last.c_str());
  return stored;
}

// One side of a step: the measure, and whether its result was checked good.
struct SideResult {
  bool ran = false;
  ProcessMeasure measure;
  bool verified = true;
  std::string note;
  double storeCpuSeconds = -1;  // what the step cost the store's processes
  long long storeRequests = -1;  // the requests the store answered meanwhile
  long long connections = -1;    // the connections it opened through the relay
  bool ok() const { return ran && measure.ok() && verified; }
};

struct Step {
  std::string name;
  SideResult ours;
  // Ours again with the engine's settings as a user gets them
  // (multipleUploads 1), on a vault of its own, when the tuned run differs.
  SideResult oursDefault;
  Stored oursDefaultStored;
  SideResult restic;
  SideResult borg;
  Stored oursStored;
  Stored resticStored;
  Stored borgStored;
  bool hasStored = false;
  double minimumRatio = 1;  // restic's time over ours, at least
  int64_t bytes = 0;        // the data set's size, for the rates
};

class OurSide {
 public:
  OurSide(BenchStore& store, const std::string& scratch, int uploads, const std::string& perfFolder)
      : state(scratch + "/ours-state"), log(scratch + "/ours.log"), uploads(uploads), perfFolder(perfFolder) {
    diskName = store.NewBucket("vault");
    location = vaultbench::GetEngineStoreLocation(diskName, store.Value("OBJSTORE_S3_ACCESS_KEY"));
    env = {{"OBJSTORE_S3_HOST", store.Value("OBJSTORE_S3_HOST")},
           {"OBJSTORE_S3_ACCESS_KEY", store.Value("OBJSTORE_S3_ACCESS_KEY")},
           {"OBJSTORE_S3_SECRET_KEY", store.Value("OBJSTORE_S3_SECRET_KEY")},
           {"VAULTBENCH_PASSWORD", kPassword},
           {"VAULTBENCH_DISK", diskName}};
  }

  SideResult Create() { return Run({"create"}, ""); }
  SideResult Backup(const std::string& source, const std::string& step) {
    return Run({"backup", "--source", source, "--uploads", std::to_string(uploads)}, step);
  }
  SideResult Restore(const std::string& source, const std::string& target) {
    return Run({"restore", "--source", source, "--target", target}, "restore");
  }
  Stored StoredNow(BenchStore& store) { return StoredIn(store, location.container, location.prefix); }
  // The phase lines of the last command.
  const std::string& phases() const { return lastPhases; }
  const std::string& logPath() const { return log; }

 private:
  SideResult Run(std::vector<std::string> args, const std::string& step) {
    std::vector<std::string> argv = {SelfPath(), "engine", args[0], "--state", state};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    if (!perfFolder.empty() && !step.empty()) {
      std::string file = perfFolder + "/" + step + ".perf";
      for (char& c : file)
        if (c == ' ') c = '-';
      argv.insert(argv.begin(), {"perf", "record", "-F", "499", "-g", "-o", file, "--"});
    }
    if (const char* heap = std::getenv("VAULTBENCH_HEAPTRACK"); heap != nullptr && !step.empty())
    {
      std::string file = std::string(heap) + "/" + step;
      for (char& c : file)
        if (c == ' ') c = '-';
      argv.insert(argv.begin(), {"heaptrack", "-o", file});
    }
    const std::string out = log + ".last";
    Shell("rm -f " + Quote(out));
    SideResult r;
    r.ran = true;
    r.measure = RunMeasured(argv, env, out);
    lastPhases = benchsupport::ReadFile(out);
    Shell("cat " + Quote(out) + " >> " + Quote(log));
    return r;
  }

  std::string state;
  std::string log;
  int uploads;
  std::string perfFolder;
  std::string diskName;
  vaultbench::EngineStoreLocation location;
  std::vector<std::pair<std::string, std::string>> env;
  std::string lastPhases;
};

class ResticSide {
 public:
  ResticSide(BenchStore& store, const std::string& scratch, bool belowNormal)
      : cache(scratch + "/restic-cache"), log(scratch + "/restic.log"), belowNormal(belowNormal) {
    container = store.NewBucket("restic");
    env = {{"RESTIC_PASSWORD", kPassword},
           {"ST_AUTH", store.Value("OBJSTORE_SWIFT_AUTH_URL")},
           {"ST_USER", store.Value("OBJSTORE_SWIFT_USER")},
           {"ST_KEY", store.Value("OBJSTORE_SWIFT_KEY")}};
  }

  SideResult Init() { return Run({"init"}); }
  SideResult Backup(const std::string& source) { return Run({"backup", "--host", "vaultbench", source}); }
  SideResult Restore(const std::string& target) { return Run({"restore", "latest", "--target", target}); }
  Stored StoredNow(BenchStore& store) { return StoredIn(store, container, ""); }
  const std::string& logPath() const { return log; }

 private:
  SideResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"restic", "-r", "swift:" + container + ":/", "--cache-dir", cache};
    argv.insert(argv.end(), args.begin(), args.end());
    if (belowNormal) argv.insert(argv.begin(), {"nice", "-n", "5"});
    SideResult r;
    r.ran = true;
    r.measure = RunMeasured(argv, env, log);
    return r;
  }

  std::string container;
  std::string cache;
  std::string log;
  bool belowNormal;
  std::vector<std::pair<std::string, std::string>> env;
};

// borg with a repository on the local disk: no store, no network.
class BorgSide {
 public:
  BorgSide(const std::string& scratch, bool belowNormal)
      : repository(scratch + "/borg-repo"), log(scratch + "/borg.log"), belowNormal(belowNormal) {
    env = {{"BORG_PASSPHRASE", kPassword},
           {"BORG_BASE_DIR", scratch + "/borg-base"},
           {"BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
           {"BORG_RELOCATED_REPO_ACCESS_IS_OK", "yes"}};
  }

  SideResult Init() { return Run("borg init -e repokey " + Quote(repository)); }
  SideResult Backup(const std::string& source, const std::string& name) {
    return Run("borg create --compression lz4 " + Quote(repository + "::" + name) + " " + Quote(source));
  }
  // Extracts into target, where borg puts the files under their path
  // without the leading slash.
  SideResult Restore(const std::string& name, const std::string& target) {
    return Run("cd " + Quote(target) + " && exec borg extract " + Quote(repository + "::" + name));
  }
  Stored StoredNow() {
    Stored stored;
    const std::string out = Output("du -sb " + Quote(repository) + " | cut -f1");
    stored.bytes = out.empty() ? -1 : std::atoll(out.c_str());
    stored.objects = std::atoll(Output("find " + Quote(repository + "/data") + " -type f | wc -l").c_str());
    return stored;
  }
  const std::string& logPath() const { return log; }

 private:
  SideResult Run(const std::string& command) {
    std::vector<std::string> argv = {"sh", "-c", command};
    if (belowNormal) argv.insert(argv.begin(), {"nice", "-n", "5"});
    SideResult r;
    r.ran = true;
    r.measure = RunMeasured(argv, env, log);
    return r;
  }

  std::string repository;
  std::string log;
  bool belowNormal;
  std::vector<std::pair<std::string, std::string>> env;
};

// The restored copy must equal the source, file for file.
void Verify(SideResult& r, const std::string& source, const std::string& restored) {
  if (!r.measure.ok()) return;
  std::string differences;
  if (!Shell("diff -r -q " + Quote(source) + " " + Quote(restored) + " | head -5", &differences) ||
      !Trimmed(differences).empty()) {
    r.verified = false;
    r.note = "restored files differ: " + Trimmed(differences);
  }
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string TimeCell(const SideResult& r, int64_t bytes) {
  if (!r.ran) return "-";
  if (!r.ok()) return r.measure.started ? "FAILED (exit " + std::to_string(r.measure.exitCode) + ")" : "FAILED";
  char cell[64];
  snprintf(cell, sizeof cell, "%.2f s / %.1f MB/s", r.measure.seconds,
           static_cast<double>(bytes) / 1e6 / r.measure.seconds);
  return cell;
}

std::string RatioCell(const SideResult& other, const SideResult& ours) {
  if (!ours.ok() || !other.ok()) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.2f", other.measure.seconds / ours.measure.seconds);
  return text;
}

void PrintTable(const std::vector<Step>& steps) {
  printf("\n| operation | ours (s / MB/s) | restic (s / MB/s) | borg local (s / MB/s) | ratio restic/ours | target | met "
         "| ratio borg/ours |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  for (const Step& s : steps) {
    const std::string ratio = RatioCell(s.restic, s.ours);
    std::string met = "-";
    if (ratio != "-") met = s.restic.measure.seconds / s.ours.measure.seconds >= s.minimumRatio ? "yes" : "NO";
    char target[32];
    snprintf(target, sizeof target, ">= %.2f", s.minimumRatio);
    printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", s.name.c_str(), TimeCell(s.ours, s.bytes).c_str(),
           TimeCell(s.restic, s.bytes).c_str(), TimeCell(s.borg, s.bytes).c_str(), ratio.c_str(), target,
           met.c_str(), RatioCell(s.borg, s.ours).c_str());
  }
  printf("\n| operation | ours CPU s | restic CPU s | borg CPU s | ours CPU s/GiB | restic CPU s/GiB | CPU met "
         "| store CPU s for ours | store CPU s for restic | store requests for ours | store requests for restic "
         "| ours client+store CPU s | restic client+store CPU s "
         "| connections ours | connections restic | ours peak RSS | restic peak RSS | borg peak RSS | RSS met |\n"
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Step& s : steps) {
    auto cpu = [](const SideResult& r) {
      char t[32];
      snprintf(t, sizeof t, "%.2f", r.measure.cpuSeconds);
      return r.ran && r.measure.started ? std::string(t) : std::string("-");
    };
    auto rss = [](const SideResult& r) {
      char t[32];
      snprintf(t, sizeof t, "%.1f MiB", static_cast<double>(r.measure.peakRssKiB) / 1024.0);
      return r.ran && r.measure.started ? std::string(t) : std::string("-");
    };
    auto storeCpu = [](const SideResult& r) {
      char t[32];
      snprintf(t, sizeof t, "%.2f", r.storeCpuSeconds);
      return r.ran && r.storeCpuSeconds >= 0 ? std::string(t) : std::string("-");
    };
    auto requests = [](const SideResult& r) {
      return r.ran && r.storeRequests >= 0 ? std::to_string(r.storeRequests) : std::string("-");
    };
    auto connections = [](const SideResult& r) {
      return r.ran && r.connections >= 0 ? std::to_string(r.connections) : std::string("-");
    };
    // CPU seconds per GiB of the step's data (the data set's size).
    auto perGiB = [&s](const SideResult& r) {
      char t[32];
      snprintf(t, sizeof t, "%.2f", r.measure.cpuSeconds * 1073741824.0 / static_cast<double>(s.bytes));
      return r.ok() && s.bytes > 0 ? std::string(t) : std::string("-");
    };
    const bool both = s.ours.ok() && s.restic.ok();
    // Judged on the client's time plus the store's where the store's is
    // known on both sides, on the client's alone otherwise (and said so).
    const bool withStore = s.ours.storeCpuSeconds >= 0 && s.restic.storeCpuSeconds >= 0;
    auto total = [withStore](const SideResult& r) {
      return r.measure.cpuSeconds + (withStore ? r.storeCpuSeconds : 0.0);
    };
    auto totalCell = [&](const SideResult& r) {
      char t[32];
      snprintf(t, sizeof t, "%.2f", total(r));
      return r.ran && r.measure.started && withStore ? std::string(t) : std::string("-");
    };
    const std::string cpuMet = !both                              ? "-"
                               : total(s.ours) <= total(s.restic) ? (withStore ? "yes" : "yes (client only)")
                                                                  : (withStore ? "NO" : "NO (client only)");
    const std::string rssMet = !both ? "-" : s.ours.measure.peakRssKiB < s.restic.measure.peakRssKiB ? "yes" : "NO";
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
           s.name.c_str(), cpu(s.ours).c_str(), cpu(s.restic).c_str(), cpu(s.borg).c_str(), perGiB(s.ours).c_str(),
           perGiB(s.restic).c_str(), cpuMet.c_str(), storeCpu(s.ours).c_str(), storeCpu(s.restic).c_str(),
           requests(s.ours).c_str(), requests(s.restic).c_str(), totalCell(s.ours).c_str(),
           totalCell(s.restic).c_str(), connections(s.ours).c_str(),
           connections(s.restic).c_str(), rss(s.ours).c_str(), rss(s.restic).c_str(), rss(s.borg).c_str(),
           rssMet.c_str());
  }
  printf("\n| stored after | ours | restic | borg local | ratio ours/restic | target | met |\n"
         "|---|---|---|---|---|---|---|\n");
  for (const Step& s : steps) {
    if (!s.hasStored) continue;
    auto cell = [](const Stored& st) {
      char t[64];
      snprintf(t, sizeof t, "%.1f MiB in %lld objects", MiB(st.bytes), static_cast<long long>(st.objects));
      return st.bytes >= 0 ? std::string(t) : std::string("-");
    };
    std::string ratio = "-";
    std::string met = "-";
    if (s.oursStored.bytes > 0 && s.resticStored.bytes > 0) {
      const double value = static_cast<double>(s.oursStored.bytes) / static_cast<double>(s.resticStored.bytes);
      char t[32];
      snprintf(t, sizeof t, "%.3f", value);
      ratio = t;
      met = value <= 1.10 ? "yes" : "NO";
    }
    printf("| %s | %s | %s | %s | %s | <= 1.10 | %s |\n", s.name.c_str(), cell(s.oursStored).c_str(),
           cell(s.resticStored).c_str(), cell(s.borgStored).c_str(), ratio.c_str(), met.c_str());
  }
  for (const Step& s : steps) {
    if (!s.ours.note.empty()) printf("note (%s, ours): %s\n", s.name.c_str(), s.ours.note.c_str());
    if (!s.restic.note.empty()) printf("note (%s, restic): %s\n", s.name.c_str(), s.restic.note.c_str());
    if (!s.borg.note.empty()) printf("note (%s, borg): %s\n", s.name.c_str(), s.borg.note.c_str());
  }
  // A table cut short by a crash later in the run is still on the page.
  fflush(stdout);
}

// The steps as the tables show them: a step our side also ran with the
// default settings stands twice, that line first, each beside the same run
// of the peers.
std::vector<Step> RowsOf(const std::vector<Step>& steps, int uploads) {
  std::vector<Step> rows;
  for (const Step& s : steps) {
    if (!s.oursDefault.ran) {
      rows.push_back(s);
      continue;
    }
    Step defaults = s;
    defaults.name += ", ours at default settings (multipleUploads 1)";
    defaults.ours = s.oursDefault;
    defaults.oursStored = s.oursDefaultStored;
    rows.push_back(defaults);
    Step tuned = s;
    tuned.name += ", ours tuned (multipleUploads " + std::to_string(uploads) + ")";
    rows.push_back(tuned);
  }
  return rows;
}

// The phase lines our side printed, on one line.
std::string PhaseSummary(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  std::string out;
  while (std::getline(lines, line)) {
    if (line.rfind("phase ", 0) == 0 || line.rfind("count ", 0) == 0) out += (out.empty() ? "" : ", ") + line.substr(6);
  }
  return out;
}

// What one object costs the store's processes, apart from its bytes: the
// same bytes written and read back as 1 MiB objects (the size our chunks
// are cut to) and as 16 MiB ones (restic's pack size), through the S3 API.
// The per-object share is what a client with smaller objects pays in the
// store's CPU on a machine it shares with the store.
void PrintStoreObjectCost(BenchStore& store) {
  if (store.CpuSeconds() < 0) return;
  benchsupport::StoreBucket bucket(store, "object-cost");
  const std::string bytes = testdata::PatternBytes(16 << 20, 1);
  printf("\n| store cost per object (S3 API, 64 MiB each way) | objects | store CPU ms per object | store CPU ms per MiB |\n"
         "|---|---|---|---|\n");
  for (const size_t size : {size_t{1} << 20, size_t{16} << 20}) {
    const int count = static_cast<int>((size_t{64} << 20) / size);
    const std::string content = bytes.substr(0, size);
    for (const bool write : {true, false}) {
      const double before = store.CpuSeconds();
      for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(size >> 20) + "m/" + std::to_string(i);
        if (write) {
          bucket.Put(name, content);
        } else {
          bucket.GetToFile(name, "/dev/null");
        }
      }
      const double ms = (store.CpuSeconds() - before) * 1000.0;
      printf("| %s of %zu MiB objects | %d | %.1f | %.1f |\n", write ? "PUT" : "GET", size >> 20, count, ms / count,
             ms / static_cast<double>(count * (size >> 20)));
    }
  }
}

// Every step at one round trip to the store (0: the store as it is), in a
// folder of its own under scratch, and the tables. borg runs only when
// withBorg. False when the relay does not start.
bool RunAtRoundTrip(const Options& options, BenchStore& store, const std::string& scratch, int roundTripMs,
                    bool withBorg) {
  std::string relayError;
  if (!store.SetRoundTrip(roundTripMs, &relayError)) {
    printf("\nround trip %d ms: %s\n", roundTripMs, relayError.c_str());
    return false;
  }
  const std::string data = scratch + "/data";
  Shell("mkdir -p " + Quote(scratch));
  printf("\n## store round trip %d ms%s\n", roundTripMs,
         roundTripMs > 0 ? " (both sides through the latency relay)" : " (the store directly)");
  printf("load at the start %s\n", Output("cut -d' ' -f1-3 /proc/loadavg").c_str());

  vaultbench::BenchDataSet dataSet(data, options.seed, options.sizeMiB << 20);
  auto t = std::chrono::steady_clock::now();
  const vaultbench::DataSetSummary summary = dataSet.Write();
  printf("data set (seed %llu): %d files, %.1f MiB, written in %.1f s\n",
         static_cast<unsigned long long>(options.seed), summary.files, MiB(summary.bytes),
         benchsupport::Seconds(t));

  const bool runBorg = options.borg && withBorg;
  std::string perfFolder = options.perfFolder;
  if (!perfFolder.empty()) {
    perfFolder += "/rtt-" + std::to_string(roundTripMs);
    Shell("mkdir -p " + Quote(perfFolder));
    printf("our side runs under perf record (%s): its times are no measure\n", perfFolder.c_str());
  }
  OurSide ours(store, scratch, options.uploads, perfFolder);
  // The product's own setting beside the tuned one, in a vault of its own.
  const bool withDefaults = options.ours && options.uploads != 1;
  const std::string defaultsScratch = scratch + "/defaults";
  Shell("mkdir -p " + Quote(defaultsScratch));
  OurSide oursDefault(store, defaultsScratch, 1, "");
  ResticSide restic(store, scratch, options.samePriority);
  BorgSide borg(scratch, options.samePriority);
  if (options.ours) {
    SideResult made = ours.Create();
    if (!made.ok()) printf("our vault was not created (log %s)\n", ours.logPath().c_str());
  }
  if (withDefaults) {
    SideResult made = oursDefault.Create();
    if (!made.ok()) printf("our default-settings vault was not created (log %s)\n", oursDefault.logPath().c_str());
  }
  if (options.restic) {
    SideResult made = restic.Init();
    if (!made.ok()) printf("restic init failed (log %s)\n", restic.logPath().c_str());
  }
  if (runBorg) {
    SideResult made = borg.Init();
    if (!made.ok()) printf("borg init failed (log %s)\n", borg.logPath().c_str());
  }

  std::vector<Step> steps;
  std::vector<std::string> phases;
  // Runs one side's step and charges it the store's CPU time meanwhile.
  auto onStore = [&store](auto&& run) {
    const double before = store.CpuSeconds();
    const long long requestsBefore = store.RequestCount();
    const long long connectionsBefore = store.RelayConnections();
    SideResult r = run();
    const double after = store.CpuSeconds();
    const long long requestsAfter = store.RequestCount();
    const long long connectionsAfter = store.RelayConnections();
    if (before >= 0 && after >= before) r.storeCpuSeconds = after - before;
    if (requestsBefore >= 0 && requestsAfter >= requestsBefore) r.storeRequests = requestsAfter - requestsBefore;
    if (connectionsBefore >= 0 && connectionsAfter >= connectionsBefore)
      r.connections = connectionsAfter - connectionsBefore;
    return r;
  };
  auto backupStep = [&](const char* name, double minimumRatio, int64_t bytes) {
    Step s;
    s.name = name;
    s.bytes = bytes;
    s.minimumRatio = minimumRatio;
    s.hasStored = true;
    if (withDefaults) {
      s.oursDefault = onStore([&] { return oursDefault.Backup(data, std::string(name) + " defaults"); });
      s.oursDefaultStored = oursDefault.StoredNow(store);
      phases.push_back(std::string(name) + " (default settings): " + PhaseSummary(oursDefault.phases()));
    }
    if (options.ours) {
      s.ours = onStore([&] { return ours.Backup(data, name); });
      s.oursStored = ours.StoredNow(store);
      phases.push_back(std::string(name) + ": " + PhaseSummary(ours.phases()));
    }
    if (options.restic) {
      s.restic = onStore([&] { return restic.Backup(data); });
      s.resticStored = restic.StoredNow(store);
    }
    if (runBorg) {
      s.borg = onStore([&] { return borg.Backup(data, "b" + std::to_string(steps.size() + 1)); });
      s.borgStored = borg.StoredNow();
    }
    steps.push_back(s);
  };

  // The targets (restic's time over ours, at least) for this machine and
  // round trip: over a distant store the restore need only keep up.
  cpu_set_t cores;
  const bool fewCores = sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) <= 2;
  backupStep("first backup", fewCores ? 1.0 : 1.25, summary.bytes);
  const vaultbench::DataSetChange change = dataSet.Change();
  printf("change: %d files changed, %d added, %.2f MiB new content (%.2f %% of the data), %.1f MiB in the files "
         "written; now %d files, %.1f MiB\n",
         change.filesChanged, change.filesAdded, MiB(change.newContentBytes),
         100.0 * static_cast<double>(change.newContentBytes) / static_cast<double>(summary.bytes),
         MiB(change.bytesWritten), change.totalFiles, MiB(change.totalBytes));
  backupStep("second backup", 1.0, change.totalBytes);

  Step restore;
  restore.name = "restore latest";
  restore.bytes = change.totalBytes;
  restore.minimumRatio = fewCores || roundTripMs > 0 ? 1.0 : 1.5;
  if (options.ours) {
    const std::string target = scratch + "/restore-ours";
    Shell("rm -rf " + Quote(target) + " && mkdir -p " + Quote(target));
    restore.ours = onStore([&] { return ours.Restore(data, target); });
    phases.push_back("restore: " + PhaseSummary(ours.phases()));
    Verify(restore.ours, data, target);
    Shell("rm -rf " + Quote(target));
  }
  if (options.restic) {
    const std::string target = scratch + "/restore-restic";
    Shell("rm -rf " + Quote(target) + " && mkdir -p " + Quote(target));
    restore.restic = onStore([&] { return restic.Restore(target); });
    // restic puts the files under their absolute path inside the target.
    Verify(restore.restic, data, target + data);
    Shell("rm -rf " + Quote(target));
  }
  if (runBorg) {
    const std::string target = scratch + "/restore-borg";
    Shell("rm -rf " + Quote(target) + " && mkdir -p " + Quote(target));
    restore.borg = borg.Restore("b" + std::to_string(steps.size()), target);
    Verify(restore.borg, data, target + data);
    Shell("rm -rf " + Quote(target));
  }
  steps.push_back(restore);

  PrintTable(RowsOf(steps, options.uploads));
  if (!phases.empty()) {
    printf("\nour phases (s):\n");
    for (const std::string& p : phases) printf("  %s\n", p.c_str());
  }
  printf("\nload at the end %s; logs: %s, %s, %s\n", Output("cut -d' ' -f1-3 /proc/loadavg").c_str(),
         ours.logPath().c_str(), restic.logPath().c_str(), borg.logPath().c_str());
  if (options.keep) {
    printf("kept: %s\n", scratch.c_str());
  } else {
    Shell("rm -rf " + Quote(data) + " " + Quote(scratch + "/ours-state") + " " + Quote(defaultsScratch) + " " +
          Quote(scratch + "/restic-cache") +
          " " + Quote(scratch + "/borg-repo") + " " + Quote(scratch + "/borg-base"));
  }
  std::string ignored;
  store.SetRoundTrip(0, &ignored);
  return true;
}

int RunComparison(const Options& options) {
  // The store's start script is found in the source tree this was built from.
  setenv("ORVANE_SOURCE_DIR", SourceRoot().c_str(), 0);
  BenchStore& store = BenchStore::Get();
  if (!store.ready()) {
    fprintf(stderr, "no object store: %s\n", store.error().c_str());
    return 1;
  }
  // Outside the store's scratch folder, so the logs outlive the run.
  char folder[] = "/tmp/orvane-vault-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    fprintf(stderr, "cannot make a work folder\n");
    return 1;
  }
  const std::string root = SourceRoot();
  printf("vault benchmark: %s\n", Output("date -u '+%Y-%m-%d %H:%M:%S UTC'").c_str());
  printf("commit %s, %s cores, load %s\n", Output("git -C " + Quote(root) + " describe --always --dirty").c_str(),
         Output("nproc").c_str(), Output("cut -d' ' -f1-3 /proc/loadavg").c_str());
  printf("%s%s; ours: 2.0 disk (encrypted) over S3, default engine settings (threads 5 nice steps below the "
         "process), multipleUploads %d%s\n",
         Output("restic version").c_str(), options.samePriority ? " at nice +5" : "", options.uploads,
         options.uploads != 1 ? "; each backup also at the product's default, multipleUploads 1" : "");
  if (store.workers() > 0) {
    printf("store: Swift on 127.0.0.1 with %d worker processes per server (proxy, object, container, account)\n",
           store.workers());
  } else {
    printf("store: the one OBJSTORE_ENV names (its own worker settings)\n");
  }
  if (options.borg) {
    printf("%s (local repository, lz4, repokey)%s, at the first round trip only\n",
           Output("borg --version").c_str(), options.samePriority ? " at nice +5" : "");
  }

  bool first = true;
  int result = 0;
  for (const int roundTripMs : options.roundTrips) {
    const std::string scratch = std::string(folder) + "/rtt-" + std::to_string(roundTripMs);
    if (!RunAtRoundTrip(options, store, scratch, roundTripMs, first)) result = 1;
    first = false;
  }
  try {
    PrintStoreObjectCost(store);
  } catch (OVException& e) {
    printf("the store's cost per object was not measured: %s\n", static_cast<const char*>(e.GetErrorDetails()));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Each table as it is made: a crash or a kill later in a long run keeps
  // what was finished, also when the output goes to a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::strcmp(argv[1], "measure") == 0) return vaultbench::RunMeasureCommand(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "engine") == 0) return vaultbench::RunEngineCommand(argc - 1, argv + 1);
  Options options;
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    printf("usage: %s [--size-mib N] [--seed N] [--uploads N] [--only ours|restic|borg] [--no-borg] [--keep] "
           "[--perf DIR] [--same-priority] [--rtt-ms LIST]\n", argv[0]);
    return 0;
  }
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "unknown option; see %s --help\n", argv[0]);
    return 2;
  }
  try {
    return RunComparison(options);
  } catch (std::exception& e) {
    fprintf(stderr, "vault benchmark failed: %s\n", e.what());
    return 1;
  }
}
