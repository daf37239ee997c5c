// dialoghost: runs one of the monitor's dialogs against the service, as the
// monitor's windows will open it, for the window scenarios.
//
//   dialoghost <servicePort> <dialog> <bucketID> <backupJobID> <settingsFile> [<initialPath>]
//
// It greets the service on 127.0.0.1 as the monitor does, takes the
// manager, reads the active configuration and runs the named dialog for the
// disk and job (0 for either: the first one); "backupselection" is the
// backup selection dialog, "restore" the restore flow of RestoreHostDialogs.h
// (its job argument unused), "schedule" and "scripts" the job's entries of
// JobHostDialogs.h, "amazonaccount" the Amazon account dialog of
// AccountHostDialogs.h. It takes the monitor's host switches (the account
// service of the test's stand-in). After OK it does what the dialog's opener does:
// the chosen selection goes into the job (TakeSelectionFrom) and the
// configuration back to the service (SetConfig). It prints "result <id>"
// with the modal result, "told: <what>" for what the dialog tells the
// application, and keeps the dialog's settings (window state, expanded
// node) in settingsFile between runs. Exit 0 after a dialog ran, 2 on a
// failure before it; a fatal signal is written to standard error with the
// stack before it ends the host.
#include <execinfo.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include "config/BackupJobConfig.h"
#include "config/GenericConfiguration.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "monitor/tests/gui/dialoghost/AccountHostDialogs.h"
#include "monitor/tests/gui/dialoghost/JobHostDialogs.h"
#include "monitor/tests/gui/dialoghost/RestoreHostDialogs.h"
#include "monitor/tests/gui/dialoghost/SyncAndVaultHosts.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/glue/HostSwitches.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// A host that crashed would leave its test only an empty error output.
void ReportFatalSignal(int sig) {
  static const char kText[] = "dialoghost: fatal signal ";
  (void)!::write(2, kText, sizeof kText - 1);
  char digits[4] = {static_cast<char>('0' + sig / 10 % 10), static_cast<char>('0' + sig % 10), '\n', 0};
  (void)!::write(2, digits, 3);
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Whether the X server of DISPLAY takes a connection on its socket in the
// file system and on the abstract one, for a toolkit that did not start
// (wx keeps its own message for a log window that never shows).
std::string DisplayReachability() {
  const char* display = std::getenv("DISPLAY");
  std::string text = std::string("DISPLAY=") + (display != nullptr ? display : "(unset)");
  if (display == nullptr || display[0] != ':') return text;
  const std::string path = std::string("/tmp/.X11-unix/X") + std::to_string(std::atoi(display + 1));
  for (bool abstract : {false, true}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    text += std::string("; ") + (abstract ? "@" : "") + path + ": " + (connected ? "connects" : std::strerror(error));
  }
  return text;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

BucketConfig* FindDisk(GlobalConfig& config, int bucketID) {
  for (BucketConfig* disk = config.buckets.GetFirst(); disk != nullptr; disk = config.buckets.GetNext(disk)) {
    if (bucketID == 0 || disk->bucketID.GetValue() == bucketID) return disk;
  }
  return nullptr;
}

BackupJobConfig* FindJob(BucketConfig& disk, int jobID) {
  for (BackupJobConfig* job = disk.backupJobs.GetFirst(); job != nullptr; job = disk.backupJobs.GetNext(job)) {
    if (jobID == 0 || job->backupJobID.GetValue() == jobID) return job;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <servicePort> <dialog> <bucketID> <backupJobID> <settingsFile> [<initialPath>]\n",
                 argv[0]);
    return 2;
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(sig, ReportFatalSignal);
  const int port = std::atoi(argv[1]);
  const std::string dialogName = argv[2];
  const int bucketID = std::atoi(argv[3]);
  const int jobID = std::atoi(argv[4]);
  const std::string settingsFile = argv[5];
  const char* initialPath = argc > 6 ? argv[6] : nullptr;
  if (dialogName != "backupselection" && !IsSyncOrVaultDialog(dialogName) && !IsRestoreHostDialog(dialogName) &&
      !IsJobHostDialog(dialogName) && !IsAccountHostDialog(dialogName)) {
    std::fprintf(stderr, "unknown dialog %s\n", dialogName.c_str());
    return 2;
  }

  ApplyHostSwitches();
  IgnoringEvents sink;
  std::unique_ptr<OVManagerProxy> manager;
  std::unique_ptr<GlobalConfig> config;
  try {
    SetTransportAddress("127.0.0.1", port);
    OVManagerProxy::SayHello("");
    manager = std::make_unique<OVManagerProxy>(&sink);
    manager->Retain();
    config = manager->GetActiveConfiguration();
  } catch (const OVException& e) {
    std::fprintf(stderr, "service: %s\n", static_cast<const char*>(e.GetChainText()));
    return 2;
  }
  BucketConfig* disk = config ? FindDisk(*config, bucketID) : nullptr;
  BackupJobConfig* job = disk != nullptr ? FindJob(*disk, jobID) : nullptr;
  // The restore dialogs find the disk themselves; the others need it, and
  // the selection dialog and the job entries its job too.
  if ((disk == nullptr && !IsRestoreHostDialog(dialogName)) ||
      (job == nullptr && (dialogName == "backupselection" || IsJobHostDialog(dialogName)))) {
    std::fprintf(stderr, "no such disk or job\n");
    return 2;
  }

  wxApp::SetInstance(new wxApp());
  int toolkitArgc = 1;
  if (!wxEntryStart(toolkitArgc, argv)) {
    std::fprintf(stderr, "the toolkit did not start: %s\n", DisplayReachability().c_str());
    return 2;
  }
  wxInitAllImageHandlers();
  GenericConfiguration settings;
  settings.Load(settingsFile.c_str());
  int result = -1;
  try {
    if (IsSyncOrVaultDialog(dialogName) || IsRestoreHostDialog(dialogName) || IsJobHostDialog(dialogName) ||
        IsAccountHostDialog(dialogName)) {
      if (IsAccountHostDialog(dialogName)) {
        result = RunAccountHostDialog(dialogName, *manager, config, initialPath, Say);
      } else if (IsJobHostDialog(dialogName)) {
        result = RunJobHostDialog(dialogName, *manager, config, *job, Say);
      } else if (IsSyncOrVaultDialog(dialogName)) {
        result = RunSyncOrVaultDialog(dialogName, *manager, config, *disk, initialPath, Say);
      } else {
        result = RunRestoreHostDialog(dialogName, *manager, disk != nullptr ? disk->bucketID.GetValue() : bucketID,
                                      initialPath, Say);
      }
      settings.Save(settingsFile.c_str());
      wxEntryCleanup();
      return 0;
    }
    auto* dialog = new OVMBackupSelectionDialog(nullptr, wxID_ANY, "Select Folders for Backup", wxDefaultPosition,
                                                wxSize(800, 600), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                                "dialogBox");
    dialog->SetSettingsStore(&settings);
    dialog->SetServiceLossHandlers([] { Say("told: client replaced"); }, [] { Say("told: connection lost"); });
    dialog->Init(manager.get(), job);
    if (initialPath != nullptr) dialog->SetInitialPath(initialPath);
    result = dialog->ShowModal();
    Say("result " + std::to_string(result));
    if (result == wxID_OK) {
      std::unique_ptr<BackupJobConfig> chosen(dialog->GetBackupJobConfig());
      job->TakeSelectionFrom(*chosen);
      manager->SetConfig(std::move(config));
      Say("stored");
    }
    delete dialog;
  } catch (const OVException& e) {
    std::fprintf(stderr, "dialog: %s\n", static_cast<const char*>(e.GetChainText()));
    if (result == -1) Say("result failed");
  }
  settings.Save(settingsFile.c_str());
  wxEntryCleanup();
  return 0;
}
