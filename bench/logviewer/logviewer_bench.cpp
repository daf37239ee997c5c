// The log viewer opening the activity log of a day of 100,000 operations,
// through the program itself (OrvaneMonitor --service in a folder of the
// benchmark's own, every host switch on a closed local port): the logger
// proxy made, the days listed, the day's log fetched and parsed, its rows
// indexed newest first and the texts of a first screen of rows made, as the
// viewer does before it paints. Each opening is timed on the monitor's side;
// the table gives the median and the fastest of the runs, and the peak
// resident memory of this process (the monitor's side) and of the service.
//
// Not a test. Usage: orvane_logviewer_bench [runs, default 5]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/LoopbackPort.h"
#include "bench/support/PrivateEnvironment.h"
#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "config/TamberLogger.h"
#include "foundation/errors/OVException.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/app/LogViewerRows.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVLoggerProxy.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

constexpr int kOperations = 100000;
// Rows of a first screen of the list.
constexpr int kScreenRows = 40;

// The kB of a "Vm..." line of /proc/<pid>/status.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size() + 1);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One opening as the viewer does it; the rows shown.
int OpenDay(const char* fileName) {
  std::unique_ptr<OVLoggerProxy> logger = OVLoggerProxy::Create();
  std::unique_ptr<FoundFileList> files(logger->EnumerateOperationLogFiles());
  OperationRows rows;
  rows.SetLog(std::unique_ptr<OperationLog>(logger->LoadOperationLog(fileName)));
  size_t characters = 0;
  for (int row = 0; row < kScreenRows && row < rows.Count(); ++row) {
    for (int column = 0; column < kOperationColumnCount; ++column) characters += rows.Text(row, column).size();
  }
  return characters > 0 ? rows.Count() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = benchsupport::MakePrivateEnvironment("/tmp/orvane-logviewer-bench-XXXXXX");
  if (dir.empty()) return 1;

  // The day's log, written as the service writes it.
  const std::string cache = dir + "/cache/";
  TamberLogger writer(TamberLogger::kNeverExpire);
  writer.SetLogDirectory((cache + "logs").c_str());
  const int64 start = std::time(nullptr) - kOperations;
  for (int i = 0; i < kOperations; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "/Photos/2026/December/IMG_%06d.jpg", i);
    const int opType = i % 10 == 0 ? 2 : (i % 3 == 0 ? 5 : 1);
    writer.LogOperation(0, opType, "demo", path, 3'500'000 + i, i % 7 == 0 ? 1'000'000 : 3'500'000 + i, start + i,
                        i % 5, "OK", i % 100 == 0 ? "xServerError: try again" : "");
  }
  writer.CloseFiles();
  std::unique_ptr<FoundFileList> written(writer.EnumerateOperationLogFiles());
  if (!written || written->GetCount() != 1) {
    std::fprintf(stderr, "the day's log was not written\n");
    return 1;
  }
  const std::string fileName = written->GetHead()->name;

  const int port = benchsupport::FreeLoopbackPort();
  fflush(nullptr);
  const pid_t service = fork();
  if (service == 0) {
    if (chdir((dir + "/work").c_str()) != 0) _exit(127);
    if (freopen((dir + "/service.log").c_str(), "w", stdout) != nullptr) dup2(fileno(stdout), STDERR_FILENO);
    unsetenv("NOTIFY_SOCKET");
    execl(ORVANE_LOGVIEWER_BENCH_PROGRAM, "OrvaneMonitor", "--service", ("--servicePort=" + std::to_string(port)).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string token = static_cast<const char*>(ServiceTokenPath(static_cast<const char*>(ServiceRuntimeDirectory()), port));
  for (int i = 0; i < 1200 && access(token.c_str(), R_OK) != 0; ++i) usleep(100000);

  int status = 0;
  std::vector<double> times;
  int rowsShown = 0;
  long servicePeak = -1;
  try {
    SetTransportAddress("127.0.0.1", port);
    OVManagerProxy::SayHello("");
    IgnoringEvents sink;
    OVManagerProxy manager(&sink);
    manager.Retain();
    std::unique_ptr<GlobalConfig> config = manager.GetEmptyConfiguration();
    config->cacheDirectory.SetValue(CStr(cache.c_str()));
    config->logDuration.SetValue(30);
    manager.SetConfig(std::move(config));
    for (int i = 0; i < runs; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      rowsShown = OpenDay(fileName.c_str());
      times.push_back(Seconds(begin));
    }
    servicePeak = StatusKiB(service, "VmHWM:");
  } catch (OVException& e) {
    std::fprintf(stderr, "%s\n", static_cast<const char*>(e.GetChainText()));
    status = 2;
  }
  ResetTransport();
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  if (status == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("Opening the activity log of a day of %d operations (%s), %d runs\n", kOperations, fileName.c_str(),
                runs);
    std::printf("  rows shown                        %d\n", rowsShown);
    std::printf("  time, median                      %.3f s\n", sorted[sorted.size() / 2]);
    std::printf("  time, fastest                     %.3f s\n", sorted.front());
    std::printf("  peak memory, monitor side         %.1f MiB\n", usage.ru_maxrss / 1024.0);
    std::printf("  peak memory, service              %.1f MiB\n", servicePeak / 1024.0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return status;
}
