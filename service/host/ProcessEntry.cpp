#include "service/host/ProcessEntry.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/ServiceNotify.h"
#include "foundation/port/StopSignals.h"
#include "foundation/sqlite/sqlite3_unicode.h"
#include "net/OptionsTransport.h"
#include "net/TamberHTTP.h"
#include "service/host/OVService.h"
#include "service/host/ProcessOptions.h"
#include "service/host/ServiceEventLog.h"
#include "sync/VigiloClientSingleton.h"

namespace {

MonitorEntry g_monitorEntry = nullptr;

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: OrvaneMonitor [options]\n"
               "  --service              run the service in the foreground as a daemon (systemd unit\n"
               "                         orvane.service); SIGTERM or SIGINT stops it\n"
               "  --pseudoservice        the same, started by hand\n"
               "  --standalone           run the service inside the desktop monitor\n"
               "  --servicePort=<n>      port of the XML-RPC API on 127.0.0.1 (default 10891)\n"
               "  -d, -d0                debug level 5 or 4\n"
               "  --test                 start and stop the libraries, then exit\n"
               "  --help                 show this text\n");
}

// The folder of "cacert.pem": beside the settings file in portable mode.
CStr SettingsPathForHTTP() { return CStr(ProcessOptions::Current().settingsPath.c_str()); }

void InitializeProcess() {
  // Only the character type comes from the environment: numbers written into
  // settings, logs and XML-RPC values must keep the decimal point whatever
  // the user's locale.
  std::setlocale(LC_CTYPE, "");
  // A peer that goes away while the local servers write to it must fail the
  // write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sqlite3_unicode_load();
  TamberHTTP::GlobalInit();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void ShutdownLibraries() {
  VigiloClientSingleton::Instance().Shutdown();
  TamberHTTP::GlobalCleanup();
  sqlite3_unicode_free();
}

void OnServiceStarted(OVService* service, void* /*argument*/) {
  // After the first pass the port is open, or the status file says why it
  // is not; either way a client started after this unit finds the answer.
  std::string state = "READY=1\nSTATUS=" + std::string(service->GetStatusText());
  for (size_t i = std::string("READY=1\nSTATUS=").size(); i < state.size(); ++i) {
    if (state[i] == '\n' || state[i] == '\r') state[i] = ';';
  }
  port::NotifyServiceManager(state.c_str());
}

int RunService(const ProcessOptions& options) {
  // Decrypted copies, databases and logs are the service account's alone,
  // also those a library makes on its own; files meant for others are made
  // with their modes set explicitly.
  port::KeepNewFilesPrivate();
  port::StopSignalWatcher signals;
  // The stop runs on its own thread: the loop thread must keep passing
  // until the stop releases it, and a signal handler can do none of it.
  std::thread stopper([&signals] {
    if (signals.Wait() == 0) return;
    port::NotifyServiceManager("STOPPING=1");
    OVService::RequestStopOfProcess();
  });

  int exitCode = kExitOK;
  try {
    if (!OVService::RunInForeground(options, OnServiceStarted, nullptr)) {
      int port = 0;
      if (OVService::GetLastRefusal(&port) == OVService::Refusal::kPortInUse) {
        std::fprintf(stderr,
                     "OrvaneMonitor: port %d is in use by another program; stop it or choose another port "
                     "with --servicePort=<n>.\n",
                     port);
      } else {
        std::fprintf(stderr, "OrvaneMonitor: another service instance is already running.\n");
      }
      exitCode = kExitServiceFailed;
    }
  } catch (OVException& e) {
    CStr chain = e.GetChainText();
    LogServiceEvent(kServiceEventError, "Unable to start the service: %s", (const char*)chain);
    std::fprintf(stderr, "OrvaneMonitor: unable to start the service: %s", (const char*)chain);
    exitCode = kExitServiceFailed;
  }
  if (exitCode != kExitOK) signals.Cancel();
  stopper.join();
  return exitCode;
}

}  // namespace

void RegisterMonitorEntry(MonitorEntry entry) { g_monitorEntry = entry; }

int RunOrvaneMonitor(int argc, char** argv) {
  InitializeProcess();
  ProcessOptions& options = ProcessOptions::Current();
  options.Initialize(port::ProgramDirectory());
  for (int i = 1; i < argc; ++i) options.ParseArgument(argv[i]);
  SetHTTPSettingsPathHook(SettingsPathForHTTP);
  InstallOptionsTransport();

  int exitCode = kExitOK;
  if (options.showHelp) {
    PrintUsage(stdout);
  } else if (options.mode == ProcessOptions::kTest) {
    // Start and tear down only.
  } else if (options.mode == ProcessOptions::kService) {
    exitCode = RunService(options);
  } else if (g_monitorEntry != nullptr &&
             (options.mode == ProcessOptions::kMonitor || options.mode == ProcessOptions::kStandalone)) {
    exitCode = g_monitorEntry(argc, argv);
  } else {
    PrintUsage(stderr);
    std::fprintf(stderr,
                 "OrvaneMonitor: the desktop monitor is not part of this build; "
                 "run the service with --service.\n");
    exitCode = kExitModeUnavailable;
  }

  ShutdownLibraries();
  return exitCode;
}
