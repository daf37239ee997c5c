// Throughput of the S3 storage request against the local object store, side
// by side with two independent clients on the same data: s3cmd (signature
// v2, the same S3 endpoint) and the swift client (the store's native API).
// Every benchmark reports each client's MB/s and the ratio of ours to each.
//
// The store is the one the tests use. When OBJSTORE_ENV names a running
// store's env file that one is used; otherwise the benchmark starts its own
// in a temporary folder and wipes it when the process ends.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/StoreBucket.h"
#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/tests/support/TestData.h"

namespace {

using benchsupport::AverageCounters;
using benchsupport::BenchStore;
using benchsupport::Quote;
using benchsupport::ReadFile;
using benchsupport::StoreBucket;
using benchsupport::Seconds;
using benchsupport::Shell;
using benchsupport::WriteFile;
using testdata::PatternBytes;

// 64 MiB is 67,108,864 bytes, while the rates divide by 1e6, so an upload that takes 0.5 s is
// reported as about 134 MB/s.
constexpr size_t kLargeSize = 64u << 20;
constexpr int kSmallCount = 1000;
constexpr size_t kSmallSize = 4096;

// ---- Our client --------------------------------------------------------------------------

// Our time is the benchmark's time; the others' throughputs and the ratios
// (ours over theirs, above 1 = we are faster) are counters.
void Report(benchmark::State& state, double bytes, double ours, double s3cmd, double swift) {
  // The benchmarks are registered with UseManualTime, so each completed iteration has to set its
  // time here. Callers reach this only after all three clients succeeded; a failed iteration
  // leaves the loop first.
  state.SetIterationTime(ours);
  // The counters add up over the iterations, and AverageCounters divides them after the loop. With
  // ours at 0.5 s and s3cmd at 1.0 s, one iteration adds 2 to ratio_vs_s3cmd.
  state.counters["ours_MBps"] += bytes / ours / 1e6;
  state.counters["s3cmd_MBps"] += bytes / s3cmd / 1e6;
  state.counters["swift_MBps"] += bytes / swift / 1e6;
  state.counters["ratio_vs_s3cmd"] += s3cmd / ours;
  state.counters["ratio_vs_swift"] += swift / ours;
}

// ---- 64 MiB objects -------------------------------------------------------------------------

void BM_Upload64MiB(benchmark::State& state) {
  // Declares store, a reference to the one store of the process, and returns from the benchmark
  // when it is not ready. It must come before anything that uses store.
  REQUIRE_STORE(state, store);
  const std::string data = PatternBytes(kLargeSize, 1);
  const std::string file = store.scratch() + "/large.bin";
  // Our Put takes the bytes from memory; this copy on disk is what the s3cmd and swift commands
  // upload.
  WriteFile(file, data);
  try {
    // Both command lines below use this bucket's name, so all three clients write to the same
    // bucket, each under an object name of its own.
    StoreBucket ours(store, "up-large");
    for (auto _ : state) {
      auto t = std::chrono::steady_clock::now();
      ours.Put("large.bin", data);
      const double ourSeconds = Seconds(t);
      std::string log;
      // Shell returns only when the command has ended, so the time measured includes starting the
      // client program as well as the transfer.
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "put " + Quote(file) + " " + Quote("s3://" + ours.name() + "/s3cmd.bin"),
                 &log)) {
        // SkipWithError does not leave the loop by itself, hence the break. The log carries the
        // client's own output into the report.
        state.SkipWithError(("s3cmd put: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      // The cd lets swift name the file by a relative path, and --object-name stores it as
      // swift.bin, so it does not replace our large.bin.
      if (!Shell("cd " + Quote(store.scratch()) + " && " + store.SwiftPrefix() + "upload " + Quote(ours.name()) +
                     " large.bin --object-name swift.bin",
                 &log)) {
        state.SkipWithError(("swift upload: " + log).c_str());
        break;
      }
      // Swift's time ends where Seconds(t) is evaluated as an argument, before any of the counter
      // arithmetic runs.
      Report(state, static_cast<double>(kLargeSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  unlink(file.c_str());
}
// Manual time makes the benchmark's own figure our client's share alone; otherwise the s3cmd and
// swift runs in the same iteration would count too.
BENCHMARK(BM_Upload64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download64MiB(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::string data = PatternBytes(kLargeSize, 2);
  const std::string out = store.scratch() + "/large.out";
  try {
    StoreBucket ours(store, "down-large");
    ours.Put("large.bin", data);
    for (auto _ : state) {
      // From the second iteration on, the file swift left behind is still here; removing it before
      // the clock starts makes our client create a new one.
      unlink(out.c_str());
      auto t = std::chrono::steady_clock::now();
      ours.GetToFile("large.bin", out);
      const double ourSeconds = Seconds(t);
      // The comparison comes after our time was taken, so reading back 64 MiB does not count. The
      // other two clients are judged by their exit status.
      if (ReadFile(out) != data) {
        state.SkipWithError("our download differs from the object");
        break;
      }
      // s3cmd get refuses to write over an existing file unless told to, so our copy has to go
      // first.
      unlink(out.c_str());
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "get " + Quote("s3://" + ours.name() + "/large.bin") + " " + Quote(out),
                 &log)) {
        state.SkipWithError(("s3cmd get: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      unlink(out.c_str());
      t = std::chrono::steady_clock::now();
      if (!Shell(store.SwiftPrefix() + "download " + Quote(ours.name()) + " large.bin -o " + Quote(out), &log)) {
        state.SkipWithError(("swift download: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kLargeSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  unlink(out.c_str());
}
BENCHMARK(BM_Download64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 1,000 small objects ----------------------------------------------------------------------
// One connection's worth of work for every client: ours on one thread, s3cmd
// as it always runs, swift with one object thread.

std::vector<std::string> SmallObjects() {
  std::vector<std::string> objects;
  // Each object gets a different second argument, 1000 to 1999, apart from the 1 and 2 of the
  // large objects.
  for (int i = 0; i < kSmallCount; ++i) objects.push_back(PatternBytes(kSmallSize, 1000 + i));
  return objects;
}

// Gives the same name for local files and object keys: 7 becomes f0007.bin and 999 becomes
// f0999.bin. The downloads rely on it to find what was uploaded.
std::string SmallName(int i) {
  char name[32];
  snprintf(name, sizeof name, "f%04d.bin", i);
  return name;
}

void BM_Upload1000Small(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::vector<std::string> objects = SmallObjects();
  const std::string folder = store.scratch() + "/small";
  mkdir(folder.c_str(), 0700);
  for (int i = 0; i < kSmallCount; ++i) WriteFile(folder + "/" + SmallName(i), objects[i]);
  try {
    StoreBucket ours(store, "up-small");
    for (auto _ : state) {
      auto t = std::chrono::steady_clock::now();
      // One Put after another on this thread, so the cost of each request weighs far more than its
      // 4096 bytes.
      for (int i = 0; i < kSmallCount; ++i) ours.Put("ours/" + SmallName(i), objects[i]);
      const double ourSeconds = Seconds(t);
      std::string log;
      t = std::chrono::steady_clock::now();
      // The slash after the folder makes s3cmd send its contents without the folder's name, giving
      // s3cmd/f0007.bin. Swift below keeps the name and stores small/f0007.bin, so the three sets
      // stay apart.
      if (!Shell(store.S3cmdPrefix() + "put --recursive " + Quote(folder + "/") + " " +
                     Quote("s3://" + ours.name() + "/s3cmd/"),
                 &log)) {
        state.SkipWithError(("s3cmd put: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      if (!Shell("cd " + Quote(store.scratch()) + " && " + store.SwiftPrefix() + "upload --object-threads 1 " +
                     Quote(ours.name()) + " small",
                 &log)) {
        state.SkipWithError(("swift upload: " + log).c_str());
        break;
      }
      // The product is 4,096,000 bytes, so a run of 4 s counts as about 1.02 MB/s.
      Report(state, static_cast<double>(kSmallCount * kSmallSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  // Stands after the try block, so the folder is removed after a failed command or an OVException
  // as well.
  Shell("rm -rf " + Quote(folder));
}
BENCHMARK(BM_Upload1000Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download1000Small(benchmark::State& state) {
  REQUIRE_STORE(state, store);
  const std::vector<std::string> objects = SmallObjects();
  const std::string folder = store.scratch() + "/small-out";
  try {
    StoreBucket ours(store, "down-small");
    // Uploaded once, before any timing; all three clients then download these same objects.
    for (int i = 0; i < kSmallCount; ++i) ours.Put("small/" + SmallName(i), objects[i]);
    for (auto _ : state) {
      // Every iteration starts with empty target folders. The swift folder is not made here, since
      // swift creates the one given with -D.
      Shell("rm -rf " + Quote(folder) + " && mkdir -p " + Quote(folder + "/ours") + " " + Quote(folder + "/s3cmd"));
      auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < kSmallCount; ++i) {
        ours.GetToFile("small/" + SmallName(i), folder + "/ours/" + SmallName(i));
      }
      const double ourSeconds = Seconds(t);
      // Checks the last object fetched, f0999.bin, once our clock has been read.
      if (ReadFile(folder + "/ours/" + SmallName(kSmallCount - 1)) != objects[kSmallCount - 1]) {
        state.SkipWithError("our download differs from the object");
        break;
      }
      std::string log;
      t = std::chrono::steady_clock::now();
      if (!Shell(store.S3cmdPrefix() + "get --recursive " + Quote("s3://" + ours.name() + "/small/") + " " +
                     Quote(folder + "/s3cmd/"),
                 &log)) {
        state.SkipWithError(("s3cmd get: " + log).c_str());
        break;
      }
      const double s3cmdSeconds = Seconds(t);
      t = std::chrono::steady_clock::now();
      // The prefix picks the objects but stays in their paths, so f0007.bin lands in swift/small/
      // under the folder.
      if (!Shell(store.SwiftPrefix() + "download --object-threads 1 " + Quote(ours.name()) +
                     " --prefix small/ -D " + Quote(folder + "/swift"),
                 &log)) {
        state.SkipWithError(("swift download: " + log).c_str());
        break;
      }
      Report(state, static_cast<double>(kSmallCount * kSmallSize), ourSeconds, s3cmdSeconds, Seconds(t));
    }
  } catch (OVException& e) {
    state.SkipWithError(static_cast<const char*>(e.GetChainText()));
  }
  AverageCounters(state);
  Shell("rm -rf " + Quote(folder));
}
BENCHMARK(BM_Download1000Small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
