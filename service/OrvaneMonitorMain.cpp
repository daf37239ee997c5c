// Process entry of OrvaneMonitor. The service, monitor and their modes are
// added as those subsystems land; until then the program answers --help.
#include <cstdio>
#include <cstring>

namespace {

void PrintUsage() {
  std::printf(
      "Usage: OrvaneMonitor [options]\n"
      "  --service              run the service in the foreground as a daemon\n"
      "  --pseudoservice        run the service body in the foreground\n"
      "  --standalone           run the service inside the monitor\n"
      "  --servicePort=<n>      port of the XML-RPC API on 127.0.0.1 (default 10891)\n"
      "  -d, -d0                debug level 5 or 4\n"
      "  --help                 show this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
  }
  PrintUsage();
  std::fprintf(stderr, "OrvaneMonitor: the service and monitor modes are not available in this build yet.\n");
  return 0;
}
