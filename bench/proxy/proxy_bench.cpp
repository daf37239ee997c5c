// The monitor's manager proxy beside Python's xmlrpc.client making the same
// calls: the listing of a 10,000-entry folder of a 2.0 disk in the local
// object store ("mgr.GetDirectoryListing"), answered by the program itself
// (OrvaneMonitor --service, started by scripts/run-service.sh in a folder of
// the benchmark's own), and a poll that drains one 10 MiB event
// ("GetEvents") from the service endpoint (OVServiceServer on a loopback
// port, in this process). Each side repeats each call after one call that
// warms the service's caches and reports its mean time, measured inside its
// own process; the table gives the ratio and the machine's load.
//
// Then the relay gateway's framing: 100 MiB as ten messages of 10 MiB,
// each framed onto the wire and the wire parsed and reassembled from 64 KiB
// pieces, beside the same work in Python. Timed on each side, as the
// processor time of the one thread doing it: from the messages' contents
// in memory (made beforehand) to every message whole at the receiver. Ours
// reads the frames into one reused 64 KiB piece, as a sender's HTTP client
// reads them into its upload buffer, and the receiver parses each piece as
// it fills; Python builds each message's wire and cuts it into 64 KiB
// slices. Each side runs the whole 100 MiB nine times in its own process
// and gives the median run (and its fastest).
//
// Not a test. Usage: orvane_proxy_bench [repetitions, default 20]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchStore.h"
#include "bench/support/LoopbackPort.h"
#include "bench/support/StoreDisk.h"
#include "config/OnlineDiskNames.h"
#include "disk/DirectoryList.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "net/TamberOnlineCheck.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceServer.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/gateway/OVGatewayStream.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kEventBytes = 10 * 1024 * 1024;

// Answers what the poll asks and nothing else.
class PollManager : public IOVManager {
 public:
  bool LoadConfig(const char*, bool, const char*) override { return false; }
  void Startup() override {}
  void Shutdown() override {}
  void Think(int64) override {}
  bool IsConfigured() override { return false; }
  bool IsActive() override { return false; }
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override { return nullptr; }
  bool BackupConfig() override { return true; }
  void DeleteConfig() override {}
  bool GetNextBackupJobInfo(int64&, CStr&) override { return true; }
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64&) override { return nullptr; }
  std::unique_ptr<OperationReport> GetActiveOperationReport(int) override { return nullptr; }
  std::unique_ptr<OperationReport> GetPendingOperationReport(int) override { return nullptr; }
  void HandleMethodCall(TXRDispatcher*, TXRMethodCall*, TXRMethodResponse*) override {}
};

class NoDelegate : public OrvaneManagerDelegate {
 public:
  CStr GetDefaultServerName() override { return ""; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- The listing: the program itself over a disk of the local store ----

// run-service.sh writes the password of its demo disk into the service's
// settings and gives the disk the id 1; this process fills the disk under
// the same password.
constexpr char kDemoDiskPassword[] = "demo disk password";
constexpr int kDemoBucketID = 1;
constexpr char kListedFolder[] = "/big";
// Transfers at a time while the folder is filled.
constexpr int kFillTransfers = 4;

// scripts/run-service.sh with every file of its run in serviceDir, a disk of
// its own and no backup job: the object store (OBJSTORE_ENV's, or one it
// starts), the stand-ins of the maker's servers and OrvaneMonitor --service
// on port. When the object goes, the script gets SIGTERM and stops the
// program and whatever it started; this waits for it.
class RunService {
 public:
  RunService(const std::string& serviceDir, const std::string& diskName, int port)
      : log_(serviceDir + "/run-service.log") {
    const std::string servicePort = std::to_string(port);
    const std::string listenPort = std::to_string(benchsupport::FreeLoopbackPort());
    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("ORVANE_RUN_DIR", serviceDir.c_str(), 1);
    setenv("ORVANE_SERVICE_PORT", servicePort.c_str(), 1);
    setenv("ORVANE_LISTEN_PORT", listenPort.c_str(), 1);
    setenv("ORVANE_DEMO_DISK", diskName.c_str(), 1);
    setenv("ORVANE_DEMO_BACKUP", "0", 1);
    const char* store = std::getenv("OBJSTORE_ENV");
    if (store == nullptr || *store == 0) {
      // The store the script starts gets a port block below the kernel's
      // ephemeral ports (32768 up), where a client socket of this machine
      // could hold one of its ports, and away from the test builds' blocks
      // (20000 up).
      const int base = 10000 + static_cast<int>(getpid() % 200) * 10;
      const char* names[] = {"OBJSTORE_PROXY_PORT",     "OBJSTORE_TLS_PORT",    "OBJSTORE_ACCOUNT_PORT",
                             "OBJSTORE_CONTAINER_PORT", "OBJSTORE_OBJECT_PORT", "OBJSTORE_MEMCACHED_PORT"};
      for (int i = 0; i < 6; ++i) setenv(names[i], std::to_string(base + i).c_str(), 1);
    }
    if (freopen(log_.c_str(), "w", stdout) != nullptr) dup2(fileno(stdout), STDERR_FILENO);
    execl("/bin/bash", "bash", ORVANE_PROXY_BENCH_SOURCE_DIR "/scripts/run-service.sh", ORVANE_PROXY_BENCH_BUILD_DIR,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ~RunService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  RunService(const RunService&) = delete;
  RunService& operator=(const RunService&) = delete;

  // Until the program runs and the new disk has its key file (at most five
  // minutes); false with the script's output in *error otherwise.
  bool WaitReady(std::string* error) {
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      if (benchsupport::ReadFile(log_).find("the new disk's key file is made") != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      usleep(100000);
    }
    *error = "run-service.sh did not get ready:\n" + benchsupport::ReadFile(log_);
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

bool GiveText(char* buffer, int* length, int capacity, void* context) {
  auto* rest = static_cast<std::string*>(context);
  const size_t n = std::min(rest->size(), static_cast<size_t>(capacity));
  if (n == 0) return false;
  memcpy(buffer, rest->data(), n);
  rest->erase(0, n);
  *length = static_cast<int>(n);
  return true;
}

// The listed folder on the disk diskName of the store: kEntries entries,
// every tenth a folder and the rest files of up to 511 bytes, written by a
// client of the disk of this process's own.
bool FillListedFolder(const std::string& diskName, std::string* error) {
  benchsupport::BenchStore& store = benchsupport::BenchStore::Get();
  if (!store.ready()) {
    *error = store.error();
    return false;
  }
  // The online check asks the store, never the outside.
  TamberOnlineCheck::SetCheckHost(store.Value("OBJSTORE_S3_HOST").c_str());
  const std::string bucketName = static_cast<const char*>(
      GetBucketNameForType(diskName.c_str(), store.Value("OBJSTORE_S3_ACCESS_KEY").c_str(), 2, false));
  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
  benchsupport::ConfigureStoreDisk(store, bucketName, store.scratch() + "/", kDemoDiskPassword, global, config, disk);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string firstError;
  std::mutex errorLock;
  try {
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
    disk.CreateDirectoryW(kListedFolder, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kFillTransfers; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < kEntries && !failed; i = next++) {
          const CStr path = CStr::FromFormat("%s/file-%05d with a longer name.txt", kListedFolder, i);
          try {
            if (i % 10 == 0) {
              disk.CreateDirectoryW(path, 0);
            } else {
              std::string content(static_cast<size_t>(i % 512), 'x');
              disk.WriteFile(path, static_cast<int64>(content.size()), GiveText, &content, true, true, nullptr,
                             nullptr, nullptr, 0, nullptr);
            }
          } catch (OVException& e) {
            std::lock_guard<std::mutex> guard(errorLock);
            if (!failed.exchange(true)) firstError = static_cast<const char*>(e.GetChainText());
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    disk.Shutdown();
  } catch (OVException& e) {
    failed = true;
    firstError = static_cast<const char*>(e.GetChainText());
  }
  if (failed) *error = "filling the listed folder failed: " + firstError;
  return !failed;
}

// Python's side of the listing: the same call through xmlrpc.client, the
// mean printed as "listing <s>".
constexpr char kPythonListing[] = R"PY(
import sys, time
sys.path.insert(0, sys.argv[3])
import orvane_xmlrpc as ox
port, reps, bucket, folder, entries = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
c = ox.ServiceClient(port)
c.hello()
h = c.call("ManagerRetain")["objectHandle"]
assert len(c.call("mgr.GetDirectoryListing", objectHandle=h, bucketID=bucket, path=folder)["return"]) == entries
start = time.perf_counter()
for _ in range(reps):
    c.call("mgr.GetDirectoryListing", objectHandle=h, bucketID=bucket, path=folder)
print("listing %.6f" % ((time.perf_counter() - start) / reps))
)PY";

// The mean time of the listing through the proxy and through Python, each
// after one call that warms the service's caches. The program runs in
// dir/service, whose runtime folder is this process's XDG_RUNTIME_DIR.
bool MeasureListing(int reps, const std::string& dir, double* ours, double* python, std::string* error) {
  const int port = benchsupport::FreeLoopbackPort();
  const std::string diskName = "proxy-bench-" + std::to_string(getpid());
  RunService service(dir + "/service", diskName, port);
  if (!service.WaitReady(error)) return false;
  // This process's client of the disk uses the store the script uses.
  const char* given = std::getenv("OBJSTORE_ENV");
  if (given == nullptr || *given == 0) setenv("OBJSTORE_ENV", (dir + "/service/objstore/env").c_str(), 1);
  if (!FillListedFolder(diskName, error)) return false;
  SetTransportAddress("127.0.0.1", port);
  try {
    OVManagerProxy::SayHello("");
    IgnoringEvents sink;
    OVManagerProxy proxy(&sink);
    proxy.Retain();
    if (proxy.GetDirectoryListing(kDemoBucketID, kListedFolder)->GetCount() != kEntries) {
      *error = "the proxy's listing misses entries";
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) proxy.GetDirectoryListing(kDemoBucketID, kListedFolder);
    *ours = Seconds(start) / reps;
  } catch (OVException& e) {
    *error = static_cast<const char*>(e.GetChainText());
    return false;
  }
  ResetTransport();
  const std::string script = dir + "/listing.py";
  benchsupport::WriteFile(script, kPythonListing);
  std::string output;
  if (!benchsupport::Shell("python3 " + script + " " + std::to_string(port) + " " + std::to_string(reps) + " " +
                               ORVANE_PROXY_BENCH_CLIENT_DIR + " " + std::to_string(kDemoBucketID) + " " +
                               kListedFolder + " " + std::to_string(kEntries),
                           &output) ||
      sscanf(output.c_str(), "listing %lf", python) != 1) {
    *error = "the Python side of the listing failed: " + output;
    return false;
  }
  return true;
}

// The Python side of the poll: the same call through xmlrpc.client, its
// mean printed as "poll <s>"; the event is queued by this process between
// Python's polls through a file handshake.
constexpr char kPython[] = R"PY(
import os, sys, time
sys.path.insert(0, sys.argv[3])
import orvane_xmlrpc as ox
port, reps, ready, queued = int(sys.argv[1]), int(sys.argv[2]), sys.argv[4], sys.argv[5]
c = ox.ServiceClient(port)
c.hello()
h = c.call("ManagerRetain")["objectHandle"]
total = 0.0
for i in range(reps):
    open(ready, "w").write(str(i))
    while not os.path.exists(queued + str(i)):
        time.sleep(0.001)
    start = time.perf_counter()
    events = c.call("GetEvents")["events"]
    total += time.perf_counter() - start
    assert len(events) > 10 * 1024 * 1024, len(events)
print("poll %.6f" % (total / reps))
)PY";

// The gateway framer in Python: frames of at most 65535 bytes with the
// 36-byte header, then the stream parsed from 64 KiB pieces and the chunks
// joined per messageID, as the gateway stand-in and a Python client do.
// One line per run: its seconds.
constexpr char kPythonFramer[] = R"PY(
import struct, sys, time
size, count, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = bytes(range(256)) * (size // count // 256)
for _ in range(runs):
    start = time.thread_time()
    packet = 255
    buffer = bytearray()
    partial = {}
    done = 0
    for mid in range(1, count + 1):
        frames = []
        for offset in range(0, len(data), 65535):
            chunk = data[offset:offset + 65535]
            packet = (packet + 1) % 256
            frames.append(struct.pack(">IHHI", 0xBEEF0000, 36, len(chunk), len(data)) + bytes(16) +
                          bytes([packet, 3]) + struct.pack(">HI", 8, mid) + chunk)
        wire = b"".join(frames)
        for at in range(0, len(wire), 65536):
            buffer += wire[at:at + 65536]
            while len(buffer) >= 36:
                magic, _, chunk, composed = struct.unpack_from(">IHHI", buffer, 0)
                if len(buffer) < 36 + chunk:
                    break
                mid = struct.unpack_from(">I", buffer, 32)[0]
                part = partial.setdefault(mid, bytearray())
                part += buffer[36:36 + chunk]
                del buffer[:36 + chunk]
                if len(part) == composed:
                    done += len(partial.pop(mid))
    assert done == len(data) * count
    print("%.6f" % (time.thread_time() - start), flush=True)
)PY";

class CountingHandler : public OVGatewayMessageHandler {
 public:
  void OnGatewayMessage(const OVGatewayMessage& message) override { bytes += message.contents.size(); }
  size_t bytes = 0;
};

// The processor time this thread has used. The framer runs on one thread
// and waits for nothing, so this is its work alone, without the time the
// machine's other work held the processor.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The median of a few runs' seconds; 0 when there are none.
double Median(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

double Fastest(const std::vector<double>& seconds) {
  return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
}

// Both sides copy at the memory's speed, which the machine's other work
// shares: the median of several runs is steadier than one.
constexpr int kFramerRuns = 9;
constexpr size_t kWirePiece = 65536;

// size bytes as count messages (a stream holds no message over 64 MiB),
// framed and reassembled runs times; the seconds of each run, none when a
// run lost bytes.
std::vector<double> FrameAndParseSeconds(size_t size, int count, int runs) {
  std::string data(size / static_cast<size_t>(count), 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i & 0xFF);
  CStr contents;
  contents.AppendBytes(data.data(), static_cast<int>(data.size()));
  OVGatewayMessage message =
      OVGatewayStream::Compose(OVGatewayAddress(), OVGatewayProtocolMatchmaker, kGatewayHello, contents);
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const double start = ThreadSeconds();
    OVGatewayStream sender;
    OVGatewayStream receiver;
    CountingHandler handler;
    receiver.AddMessageHandler(OVGatewayProtocolMatchmaker, &handler);
    // The piece the frames are read into and the receiver parses, which
    // may end inside a frame.
    const auto piece = std::make_unique_for_overwrite<char[]>(kWirePiece);
    size_t filled = 0;
    for (int id = 1; id <= count; ++id) {
      message.messageID = static_cast<uint32_t>(id);
      OVGatewayFrames frames = sender.Frames(message);
      while (size_t n = frames.Read(piece.get() + filled, kWirePiece - filled)) {
        filled += n;
        if (filled == kWirePiece) {
          receiver.OnReceiveData(piece.get(), filled);
          filled = 0;
        }
      }
    }
    if (filled > 0) receiver.OnReceiveData(piece.get(), filled);
    seconds.push_back(ThreadSeconds() - start);
    if (handler.bytes != data.size() * static_cast<size_t>(count)) return {};
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char runtime[] = "/tmp/orvane-proxy-bench-XXXXXX";
  if (mkdtemp(runtime) == nullptr) return 1;
  // The program of the listing keeps its token in its run's runtime folder;
  // the endpoint of the poll writes its own beside it.
  const std::string xdgRuntime = std::string(runtime) + "/service/xdg/runtime";
  if (!benchsupport::Shell("mkdir -p -m 700 " + benchsupport::Quote(xdgRuntime))) return 1;
  setenv("XDG_RUNTIME_DIR", xdgRuntime.c_str(), 1);

  // The listing first, and the program stopped before the poll is measured.
  double ourListing = 0;
  double pyListing = 0;
  std::string listingError;
  if (!MeasureListing(reps, runtime, &ourListing, &pyListing, &listingError)) {
    fprintf(stderr, "%s\n", listingError.c_str());
    system(("rm -rf " + benchsupport::Quote(runtime)).c_str());
    return 2;
  }

  NoDelegate delegate;
  OVServiceServer server{OVServiceAccess(geteuid())};
  server.SetOnlineProbe([] { return false; });
  server.SetManager(std::make_shared<PollManager>());
  server.Listen("127.0.0.1", 0, nullptr, 0, 0);
  const int port = server.GetListenerPort(0);
  server.WriteToken(port);
  server.Start();
  SetTransportAddress("127.0.0.1", port);
  const std::string event = std::string(kEventBytes, 'e');

  double ourPoll = 0;
  {
    OVManagerProxy::SayHello("");
    IgnoringEvents sink;
    OVManagerProxy proxy(&sink);
    proxy.Retain();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
      server.debugPrint(event.c_str());
      int64 modified = 0;
      start = std::chrono::steady_clock::now();
      proxy.PollForEvents(&modified, nullptr);
      ourPoll += Seconds(start);
      proxy.DispatchPendingEvents();
    }
    ourPoll /= reps;
  }

  const std::string dir = runtime;
  const std::string script = dir + "/bench.py";
  FILE* f = fopen(script.c_str(), "w");
  fputs(kPython, f);
  fclose(f);
  const std::string ready = dir + "/ready";
  const std::string queued = dir + "/queued";
  const std::string command = "python3 " + script + " " + std::to_string(port) + " " + std::to_string(reps) + " " +
                              ORVANE_PROXY_BENCH_CLIENT_DIR + " " + ready + " " + queued + " > " + dir + "/python.out";
  // Python's polls wait for this process to queue each event.
  std::thread feeder([&] {
    for (int i = 0; i < reps; ++i) {
      for (;;) {
        FILE* r = fopen(ready.c_str(), "r");
        char buffer[32] = {};
        if (r != nullptr) {
          if (fgets(buffer, sizeof buffer, r) == nullptr) buffer[0] = 0;
          fclose(r);
        }
        if (std::string(buffer) == std::to_string(i)) break;
        usleep(1000);
      }
      server.debugPrint(event.c_str());
      FILE* q = fopen((queued + std::to_string(i)).c_str(), "w");
      if (q != nullptr) fclose(q);
    }
  });
  const int rc = system(command.c_str());
  feeder.join();
  double pyPoll = 0;
  FILE* out = fopen((dir + "/python.out").c_str(), "r");
  char line[128];
  while (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
    sscanf(line, "poll %lf", &pyPoll);
  }
  if (out != nullptr) fclose(out);
  server.SetManager(nullptr);
  server.Stop();
  ResetTransport();
  system(("rm -rf " + dir).c_str());
  if (rc != 0 || pyPoll == 0) {
    fprintf(stderr, "the Python side failed (%d)\n", rc);
    return 3;
  }
  constexpr size_t kFramed = 100u * 1024 * 1024;
  constexpr int kMessages = 10;
  const std::vector<double> ourRuns = FrameAndParseSeconds(kFramed, kMessages, kFramerRuns);
  const double ourFraming = Median(ourRuns);
  const std::string framer = dir + "-framer.py";
  FILE* pf = fopen(framer.c_str(), "w");
  fputs(kPythonFramer, pf);
  fclose(pf);
  std::vector<double> pyRuns;
  FILE* pipe = popen(("python3 " + framer + " " + std::to_string(kFramed) + " " + std::to_string(kMessages) + " " +
                      std::to_string(kFramerRuns))
                         .c_str(),
                     "r");
  if (pipe != nullptr) {
    while (fgets(line, sizeof line, pipe) != nullptr) pyRuns.push_back(atof(line));
    pclose(pipe);
  }
  const double pyFraming = Median(pyRuns);
  std::remove(framer.c_str());
  printf("mean of %d calls each\n%-40s %12s %12s %14s\n", reps, "call", "proxy ms", "python ms", "python/proxy");
  printf("%-40s %12.2f %12.2f %8.2f\n", "GetDirectoryListing, 10,000 entries", ourListing * 1000, pyListing * 1000,
         pyListing / ourListing);
  printf("%-40s %12.2f %12.2f %8.2f\n", "GetEvents, one 10 MiB event", ourPoll * 1000, pyPoll * 1000, pyPoll / ourPoll);
  printf("%-40s %12.2f %12.2f %8.2f\n", "gateway: frame, reassemble 100 MiB *", ourFraming * 1000, pyFraming * 1000,
         ourFraming > 0 ? pyFraming / ourFraming : 0.0);
  printf("* 10 messages of 10 MiB, processor time of the framing thread; the median of %d runs on each side\n"
         "  (fastest run: %.2f and %.2f ms)\n",
         kFramerRuns, Fastest(ourRuns) * 1000, Fastest(pyRuns) * 1000);
  const std::string load = benchsupport::ReadFile("/proc/loadavg");
  printf("load average: %s", load.c_str());
  return 0;
}
