// The service's XML-RPC port under load, beside two other XML-RPC servers
// answering the same two methods: xmlrpc-c's Abyss server (C++) and Python's
// threading SimpleXMLRPCServer. wrk posts "Ping" and "GetEvents" from 1, 8
// and 50 connections to each; the service answers with every guard check
// it makes for the monitor (peer account, Host, token, content type). Then
// the service's queue is filled with 10 and 100 MiB of events and drained
// by the program's own transport, to show that draining grows linearly.
//
// Not a test: it prints one table of rates and ratios. Usage:
//   orvane_service_bench [seconds per wrk run, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/TamberText.h"
#include "rpc/TXRMethodCall.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceServer.h"
#include "service/api/TXRHTTPTransport.h"

namespace {

// The service runs inside this process, while the two comparison servers and wrk are child
// processes. main starts and greets the service, spawns the others and waits for their ports.
// RunWrk then turns wrk's printed report into a Rate for each method, client count and server, and
// the rows are printed once both children are stopped. The drains come last, on the same server:
// Drain queues its events first, then polls until a reply brings none.
const std::string kSourceDir = ORVANE_SERVICE_BENCH_SOURCE_DIR;

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed so that the spawned server can bind the port itself; nothing holds it in
// between.
int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// Makes up to 200 attempts 50 ms apart, so about 10 seconds, before giving up. Each attempt uses a
// new socket, because one whose connect failed cannot portably be tried again.
bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns the child's pid, or -1 if fork failed, which Stop ignores. A program that cannot be
// started is not reported here: the child exits with 127, and main notices only when WaitForPort
// fails.
pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The comparison servers' own chatter (a client closing a kept
    // connection) would bury the table.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    // execvp wants non-const pointers but does not write through them. They point into argv's
    // strings, which must stay alive until the exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  // To kill, 0 means the whole process group and -1 every process it may signal, so a failed Spawn
  // must not get that far.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Captures standard output only, so a command whose errors matter adds 2>&1 itself. The exit
// status is dropped, and a failed popen looks like empty output.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

struct Rate {
  double perSecond = 0;
  long refused = 0;  // non-2xx answers and socket errors
};

Rate RunWrk(int port, const std::string& bodyFile, const std::string& auth, int clients, int seconds) {
  // wrk refuses to run with fewer connections than threads: 1 client gets 1 thread, 8 and 50 get
  // 4.
  const int threads = std::min(clients, 4);
  // The body file and credentials reach the Lua script as environment variables. They are in
  // single quotes, so neither may contain one.
  const std::string command = "BENCH_BODY_FILE='" + bodyFile + "' BENCH_AUTH='" + auth + "' wrk -t" +
                              std::to_string(threads) + " -c" + std::to_string(clients) + " -d" +
                              std::to_string(seconds) + "s -s '" + kSourceDir + "/post.lua' http://127.0.0.1:" +
                              std::to_string(port) + "/xmlrpc 2>&1";
  const std::string out = Run(command);
  Rate rate;
  std::smatch m;
  // wrk prints the two error lines only when there is something to report, so a missing match
  // leaves its count at 0.
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) rate.perSecond = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) rate.refused += std::stol(m[1]);
  if (std::regex_search(out, m, std::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)"))) {
    rate.refused += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  return rate;
}

std::string CallBody(const char* method) {
  TXRMethodCall call(method);
  call.EndParams();
  return static_cast<const char*>(call.GetOutput());
}

// Seconds to drain megabytes of events (1 KiB elements) through the
// program's transport; checks that every byte arrived.
double Drain(OVServiceServer& server, int port, int megabytes, bool& complete) {
  const int elementBytes = 1024;
  const std::string head = "<event type=\"debugPrint\">";
  // Sized so that head, payload and closing tag make exactly 1024 bytes: 25 + 991 + 8. Changing
  // the event type in head changes the payload length with it.
  const std::string payload(elementBytes - head.size() - strlen("</event>"), 'e');
  const long count = static_cast<long>(megabytes) * 1024;
  // The whole queue is filled before the clock starts, so only draining is timed. 10 MiB is 10,240
  // events.
  for (long i = 0; i < count; ++i) server.QueueEvent("debugPrint", payload.c_str(), false);
  const long expected = count * elementBytes;

  TXRHTTPTransport transport("127.0.0.1", port, "/xmlrpc");
  long received = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    TXRMethodCall call("GetEvents");
    call.EndParams();
    TXRMethodResponse response;
    transport.Perform(&call, &response, 60);
    // The events arrive as elements inside the value: their bytes as sent.
    TXMLElement* value = response.GetElementForParamByName("events");
    long bytes = 0;
    for (TXMLElement* e = value->children.GetFirst(); e != nullptr; e = value->children.GetNext(e)) {
      // GetText leaves out the tags, so their lengths are added back to compare with expected.
      bytes += static_cast<long>(head.size() + strlen(e->GetText()) + strlen("</event>"));
    }
    if (bytes == 0) break;
    received += bytes;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Exact equality, so duplicated events fail the check as well as lost ones.
  complete = received == expected;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument becomes 0 through atoi and is raised to 1.
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  // Without this, writing to a connection its client has closed could kill the process that hosts
  // the service.
  signal(SIGPIPE, SIG_IGN);
  if (system("command -v wrk >/dev/null 2>&1") != 0) {
    fprintf(stderr, "service bench: wrk is missing (scripts/setup-debian.sh installs it)\n");
    return 2;
  }
  char runtime[] = "/tmp/orvane-bench-XXXXXX";
  if (mkdtemp(runtime) == nullptr) return 2;
  setenv("XDG_RUNTIME_DIR", runtime, 1);

  // The service's endpoint, with a greeted owner and no manager.
  OVServiceServer server{OVServiceAccess(geteuid())};
  server.SetOnlineProbe([] { return false; });
  // Port 0 again leaves the choice to the kernel, so the real port is read back from the listener.
  server.Listen("127.0.0.1", 0, nullptr, 0, 0);
  const int ourPort = server.GetListenerPort(0);
  server.WriteToken(ourPort);
  server.Start();
  {
    TXRMethodCall hello("Hello");
    hello.AddParam("name", "Orvane");
    hello.AddParamInt("major", 3);
    hello.AddParamInt("minor", 86);
    hello.EndParams();
    TXRCaller caller;
    caller.uid = geteuid();
    // The greeting goes straight to the dispatcher, not over HTTP, with this process's own uid as
    // the caller, the same one the access object was built with.
    server.GetDispatcher().HandleRequest(hello.GetOutput(), &server, caller);
  }
  const std::string credentials = "orvane:" + std::string(static_cast<const char*>(server.GetAccess().GetToken()));
  const std::string auth =
      "Basic " + std::string(static_cast<const char*>(Base64EncodeToCStr(credentials.data(), static_cast<int>(credentials.size()), '=', '+', '/')));

  const int xmlrpccPort = FreeLoopbackPort();
  const pid_t xmlrpcc = Spawn({ORVANE_XMLRPCC_SERVER, std::to_string(xmlrpccPort)});
  const int pythonPort = FreeLoopbackPort();
  const pid_t python = Spawn({"python3", kSourceDir + "/python_server.py", std::to_string(pythonPort)});
  if (!WaitForPort(xmlrpccPort) || !WaitForPort(pythonPort)) {
    fprintf(stderr, "service bench: a comparison server did not start\n");
    Stop(xmlrpcc);
    Stop(python);
    return 2;
  }

  struct Row {
    std::string method;
    int clients;
    Rate orvane, xmlrpcc, python;
  };
  std::vector<Row> rows;
  // These runs precede Drain, so GetEvents is measured before this program has queued any events.
  for (const char* method : {"Ping", "GetEvents"}) {
    const std::string bodyFile = std::string(runtime) + "/" + method + ".xml";
    std::ofstream(bodyFile) << CallBody(method);
    for (int clients : {1, 8, 50}) {
      Row row{method, clients, {}, {}, {}};
      // The servers are loaded one after another so that they do not compete for the processor.
      // Only the service gets credentials.
      row.orvane = RunWrk(ourPort, bodyFile, auth, clients, seconds);
      row.xmlrpcc = RunWrk(xmlrpccPort, bodyFile, "", clients, seconds);
      row.python = RunWrk(pythonPort, bodyFile, "", clients, seconds);
      rows.push_back(row);
      fprintf(stderr, "service bench: %s x%d done\n", method, clients);
    }
  }
  Stop(xmlrpcc);
  Stop(python);

  printf("%-10s %7s %12s %12s %12s %10s %10s %8s\n", "method", "clients", "orvane/s", "xmlrpc-c/s", "python/s",
         "vs xmlrpc", "vs python", "refused");
  for (const Row& r : rows) {
    // A comparison rate of 0 prints a ratio of 0 instead of dividing by it. 30,000/s against
    // 10,000/s prints 3.00.
    printf("%-10s %7d %12.0f %12.0f %12.0f %10.2f %10.2f %8ld\n", r.method.c_str(), r.clients, r.orvane.perSecond,
           r.xmlrpcc.perSecond, r.python.perSecond, r.xmlrpcc.perSecond > 0 ? r.orvane.perSecond / r.xmlrpcc.perSecond : 0,
           r.python.perSecond > 0 ? r.orvane.perSecond / r.python.perSecond : 0,
           r.orvane.refused + r.xmlrpcc.refused + r.python.refused);
  }

  bool complete10 = false;
  bool complete100 = false;
  const double drain10 = Drain(server, ourPort, 10, complete10);
  const double drain100 = Drain(server, ourPort, 100, complete100);
  printf("\ndrain through the transport (1 KiB events, polls of < 128 KiB)\n");
  printf("%8s %10s %10s %9s\n", "MiB", "seconds", "MiB/s", "complete");
  printf("%8d %10.3f %10.1f %9s\n", 10, drain10, 10 / drain10, complete10 ? "yes" : "NO");
  printf("%8d %10.3f %10.1f %9s\n", 100, drain100, 100 / drain100, complete100 ? "yes" : "NO");
  // For example, 0.2 s and 2.0 s give 10.00, while quadratic draining would approach 100.
  printf("time ratio 100/10 MiB: %.2f (linear: 10)\n", drain100 / drain10);

  server.Stop();
  Run(std::string("rm -rf '") + runtime + "'");
  return 0;
}
