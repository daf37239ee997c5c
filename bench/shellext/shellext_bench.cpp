// The file-manager module under the load of a big sync folder: 10,000 files
// (a third synced, a third in progress, a third without a record) asked for
// at once, as the file manager does when it opens the folder. Measures the
// time until every emblem is known (target 2 s) and the longest call the
// module makes the main thread wait for: a question (update_file_info) or
// one turn of the main loop that delivers an answer (target 1 ms).
//
// Usage: orvane_shellext_bench [files]
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/port/PresenceLock.h"
#include "foundation/tests/support/TestEnv.h"
#include "shellext/core/ServiceSwitches.h"
#include "shellext/tests/support/SyncBadgeHost.h"
#include "sync/SyncDB.h"
#include "sync/SyncUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// The main thread's own CPU time in ms: on a busy machine the wall time of a
// short call mostly measures the scheduler.
double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void OnComplete(NautilusInfoProvider*, NautilusOperationHandle*, NautilusOperationResult, int* answered) {
  ++*answered;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  testenv::TempDir home;
  testenv::RunCommand("mkdir -p " + testenv::ShellQuote(home.file("runtime/orvane")) + " " +
                      testenv::ShellQuote(home.file("data")));
  chmod(home.file("runtime").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", home.file("runtime").c_str(), 1);
  setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
  // No session bus: the benchmark measures lookups, not redraws.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  testenv::WriteWholeFile(home.file("runtime/orvane/") + ServiceSwitches::kServiceStatusFileName, "running\n");
  port::SharedPresenceLock monitor;
  if (!monitor.Hold(static_cast<const char*>(SyncUtil::MonitorLockPath(geteuid())))) {
    std::fprintf(stderr, "cannot hold the monitor lock\n");
    return 1;
  }

  const std::string root = home.file("S");
  mkdir(root.c_str(), 0755);
  std::vector<std::string> paths;
  {
    SyncDB db(false);
    db.Open(SyncDB::PathInFolder(root.c_str()));
    db.BeginTransactionWithRetry();
    for (int i = 0; i < files; ++i) {
      const std::string path = root + "/file" + std::to_string(i) + ".txt";
      testenv::WriteWholeFile(path, "abc");
      if (i % 3 == 0) db.AddOrUpdateFileOrDirectory(path.c_str(), 1, 3);
      if (i % 3 == 1) db.AddOrUpdateFileInProgress(path.c_str());
      paths.push_back(path);
    }
    db.CommitTransactionWithRetry();
  }

  syncbadgehost::LoadedModule module;
  std::string error;
  if (!syncbadgehost::LoadModule(ORVANE_SYNCBADGE_MODULE, module, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<NautilusFileInfo*> shown;
  for (const std::string& path : paths) shown.push_back(syncbadgehost::NewFakeFileInfo(path));

  int answered = 0;
  double longestQuestion = 0;
  double longestQuestionCpu = 0;
  const Clock::time_point start = Clock::now();
  for (NautilusFileInfo* file : shown) {
    GClosure* closure = g_cclosure_new(G_CALLBACK(OnComplete), &answered, nullptr);
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    NautilusOperationHandle* handle = nullptr;
    const Clock::time_point before = Clock::now();
    const double beforeCpu = ThreadCpuMs();
    nautilus_info_provider_update_file_info(module.info, file, closure, &handle);
    longestQuestionCpu = std::max(longestQuestionCpu, ThreadCpuMs() - beforeCpu);
    longestQuestion =
        std::max(longestQuestion, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    g_closure_sink(closure);
  }
  // Each turn of the loop that dispatches runs one delivery of the module's.
  double longestDelivery = 0;
  double longestDeliveryCpu = 0;
  const Clock::time_point giveUp = Clock::now() + std::chrono::minutes(1);
  while (answered < files && Clock::now() < giveUp) {
    const Clock::time_point before = Clock::now();
    const double beforeCpu = ThreadCpuMs();
    if (g_main_context_iteration(nullptr, FALSE)) {
      longestDeliveryCpu = std::max(longestDeliveryCpu, ThreadCpuMs() - beforeCpu);
      longestDelivery =
          std::max(longestDelivery, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    } else {
      usleep(200);
    }
  }
  const bool done = answered == files;
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  int emblems = 0;
  for (NautilusFileInfo* file : shown) {
    emblems += syncbadgehost::Emblems(file).size() == 1 ? 1 : 0;
    g_object_unref(file);
  }
  std::printf("files                         %d\n", files);
  std::printf("answered                      %d%s\n", answered, done ? "" : " (gave up after a minute)");
  std::printf("with one emblem               %d\n", emblems);
  std::printf("every emblem known after      %.3f s   (target 2 s)\n", total);
  std::printf("longest question              %.3f ms wall, %.3f ms CPU  (target 1 ms)\n", longestQuestion,
              longestQuestionCpu);
  std::printf("longest delivery of an answer %.3f ms wall, %.3f ms CPU  (target 1 ms)\n", longestDelivery,
              longestDeliveryCpu);
  return done && emblems == files ? 0 : 1;
}
