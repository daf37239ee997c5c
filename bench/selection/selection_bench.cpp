// The backup selection dialog in front of the program itself (OrvaneMonitor
// --service in a folder of the benchmark's own, every host switch on a
// closed local port), run in this process as the dialog host runs it, on
// the display it is given (scripts/bench.sh runs it under xvfb-run):
//
//   1. a folder of 100,000 files of its own and 2,000 sub-folders, opened
//      on (the initial path selects it): the time until its file list is
//      complete; then Space on it (ticking the folder), the time until
//      every file's new picture is in the list; then "Only certain types of
//      files", the time until its type counts are complete (the counts are
//      kept for a folder with that choice only) (target: under 2 s each);
//   2. a folder of 10,000 sub-folders expanded: the time until all of them
//      are in the tree, as the service lists them (target: under 1 s);
//   3. the same 10,000 folders arriving in reverse name order straight
//      into the dialog's tree operation, which keeps them sorted (target:
//      under 1 s).
//
// Throughout, the longest single dispatch of the toolkit's loop (a stall of
// the window; target: none over 100 ms), and at the end the peak resident
// memory of this process and of the service (target: under 300 MB).
//
// Not a test. Usage: orvane_selection_bench
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/uiaction.h>

#include "bench/support/LoopbackPort.h"
#include "bench/support/PrivateEnvironment.h"
#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/CheckTreeCtrl.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "monitor/dialogs/OVMSelectionComponents.h"
#include "monitor/dialogs/SelectedFileList.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFolders = 2000;
constexpr int kWide = 10000;
constexpr double kLimitSeconds = 120;
const char* const kExtensions[] = {".txt", ".jpg", ".doc", ".mp3", ".pdf", ".png", ".xls", ".zip", ".c", ""};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long StatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size() + 1);
  }
  return -1;
}

// The toolkit's loop, run by hand so that each dispatch is timed.
class TimedLoop {
 public:
  TimedLoop() : activator_(&loop_) {}
  // Runs the loop until done or the limit; whether done came.
  bool RunUntil(const std::function<bool()>& done, double limit = kLimitSeconds) {
    const auto begin = Clock::now();
    while (!done()) {
      if (Seconds(begin) > limit) return false;
      bool any = false;
      while (loop_.Pending()) {
        const auto one = Clock::now();
        loop_.Dispatch();
        longest = std::max(longest, Seconds(one));
        any = true;
      }
      const auto pending = Clock::now();
      if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
      longest = std::max(longest, Seconds(pending));
      if (!any) usleep(1000);
    }
    return true;
  }
  double longest = 0;

 private:
  wxGUIEventLoop loop_;
  wxEventLoopActivator activator_;
};

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool MakeTree(const std::string& big, const std::string& wide) {
  if (!MakeFolder(big) || !MakeFolder(wide)) return false;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/file-%06d%s", i, kExtensions[i % 10]);
    std::ofstream(big + name) << "x";
  }
  for (int i = 0; i < kFolders; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/dir-%04d", i);
    if (!MakeFolder(big + name)) return false;
  }
  for (int i = 0; i < kWide; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/folder-%05d", i);
    if (!MakeFolder(wide + name)) return false;
  }
  return true;
}

// The counted files of the extension rows (".txt", "" for no extension);
// the group rows count their members again.
int64 CountedFiles(FileTypesList& types) {
  int64 total = 0;
  for (int row = 0; row < types.RowCount(); ++row) {
    const FileTypeCounts* counts = types.Row(row);
    if (counts != nullptr && (counts->GetKey()[0] == '.' || counts->GetKey()[0] == '\0')) total += counts->count;
  }
  return total;
}

std::unique_ptr<OVMBackupSelectionDialog> OpenDialog(OVManagerProxy& manager, BackupJobConfig& job,
                                                     const std::string& initialPath) {
  auto dialog = std::make_unique<OVMBackupSelectionDialog>(nullptr, wxID_ANY, "Select Folders for Backup",
                                                           wxDefaultPosition, wxSize(800, 600),
                                                           wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  dialog->SetServiceLossHandlers([] {}, [] {});
  dialog->Init(&manager, &job);
  dialog->SetInitialPath(initialPath.c_str());
  dialog->Show();
  return dialog;
}

void Line(const char* what, double seconds, bool done) {
  if (done) {
    std::printf("  %-52s %.3f s\n", what, seconds);
  } else {
    std::printf("  %-52s not complete after %.0f s\n", what, kLimitSeconds);
  }
}

int Run(OVManagerProxy& manager, const std::string& big, const std::string& wide) {
  BackupJobConfig job;
  TimedLoop loop;
  std::printf("Backup selection dialog in front of the service\n");

  // 1. The big folder: its file list, Space on it, then its type counts.
  {
    const auto begin = Clock::now();
    std::unique_ptr<OVMBackupSelectionDialog> dialog = OpenDialog(manager, job, big);
    const bool listed = loop.RunUntil([&] { return dialog->selectedFiles->GetFileCount() == kFiles; });
    Line("100,000 files opened on: file list complete", Seconds(begin), listed);
    if (!listed) {
      std::fprintf(stderr, "files listed %d\n", dialog->selectedFiles->GetFileCount());
      return 1;
    }
    const int before = dialog->selectedFiles->GetFileCheckState(0);
    dialog->tree->SetFocus();
    if (!loop.RunUntil([&] { return dialog->tree->HasFocus(); }, 30)) {
      std::fprintf(stderr, "the tree did not get the keyboard\n");
      return 1;
    }
    const auto ticked = Clock::now();
    wxUIActionSimulator input;
    input.Char(WXK_SPACE);
    const bool shown = loop.RunUntil([&] {
      SelectedFileList& files = *dialog->selectedFiles;
      if (files.GetFileCount() != kFiles) return false;
      for (long row = 0; row < files.GetFileCount(); ++row) {
        if (files.GetFileCheckState(row) == before) return false;
      }
      return true;
    });
    Line("Space on it: every file's new picture in the list", Seconds(ticked), shown);
    // "Only certain types of files", as the combo box sends it.
    const auto typed = Clock::now();
    wxComboBox* combo = dialog->optionsPanel->includeTypeCombo;
    combo->SetSelection(1);
    wxCommandEvent change(wxEVT_COMBOBOX, BackupSelectionPanel::kIncludeTypeComboId);
    change.SetEventObject(combo);
    combo->GetEventHandler()->ProcessEvent(change);
    const bool counted = loop.RunUntil([&] { return CountedFiles(*dialog->fileTypes) == kFiles; });
    Line("Only certain types: type counts complete", Seconds(typed), counted);
    if (!counted) {
      std::fprintf(stderr, "counted by type %lld in %d rows\n",
                   static_cast<long long>(CountedFiles(*dialog->fileTypes)), dialog->fileTypes->RowCount());
    }
  }

  // 2. The wide folder expanded through the service.
  {
    std::unique_ptr<OVMBackupSelectionDialog> dialog = OpenDialog(manager, job, wide);
    loop.RunUntil([&] {
      FolderTreeNode* node = dialog->GetSelectedTreeNodeData();
      return node != nullptr && std::string(static_cast<const char*>(node->path)) == wide;
    });
    const wxTreeItemId item = dialog->tree->GetSelection();
    const auto begin = Clock::now();
    dialog->tree->Expand(item);
    const bool all = loop.RunUntil([&] { return dialog->tree->GetChildrenCount(item, false) == kWide; });
    Line("10,000 sub-folders expanded through the service", Seconds(begin), all);
  }

  // 3. The same folders in reverse name order straight into the tree.
  {
    std::unique_ptr<OVMBackupSelectionDialog> dialog = OpenDialog(manager, job, wide);
    loop.RunUntil([&] { return dialog->GetSelectedTreeNodeData() != nullptr; });
    FolderTreeNode* parent = dialog->GetSelectedTreeNodeData();
    const int parentID = parent->nodeID;
    const auto begin = Clock::now();
    for (int i = kWide - 1; i >= 0; --i) {
      char name[32];
      std::snprintf(name, sizeof name, "folder-%05d", i);
      const std::string path = wide + "/" + name;
      dialog->AddFolderTreeNode(1000000 + i, parentID, 7, name, path.c_str(), true, 1, 0, "");
    }
    loop.RunUntil([] { return true; });
    const double seconds = Seconds(begin);
    wxTreeItemIdValue cookie;
    const wxTreeItemId first = dialog->tree->GetFirstChild(parent->GetId(), cookie);
    const bool sorted = first.IsOk() && dialog->tree->GetItemText(first) == "folder-00000";
    Line("10,000 sub-folders in reverse name order, sorted", seconds, sorted);
  }
  std::printf("  %-52s %.1f ms\n", "longest dispatch of the window's loop", loop.longest * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each line as it is measured, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = benchsupport::MakePrivateEnvironment("/tmp/orvane-selection-bench-XXXXXX");
  if (dir.empty()) return 1;
  const std::string big = dir + "/work/big";
  const std::string wide = dir + "/work/wide";
  std::printf("Making %d files and %d folders in one folder, %d folders in another...\n", kFiles, kFolders, kWide);
  std::fflush(stdout);
  if (!MakeTree(big, wide)) {
    std::fprintf(stderr, "the folders were not made\n");
    return 1;
  }

  const int port = benchsupport::FreeLoopbackPort();
  fflush(nullptr);
  const pid_t service = fork();
  if (service == 0) {
    if (chdir((dir + "/work").c_str()) != 0) _exit(127);
    if (freopen((dir + "/service.log").c_str(), "w", stdout) != nullptr) dup2(fileno(stdout), STDERR_FILENO);
    unsetenv("NOTIFY_SOCKET");
    execl(ORVANE_SELECTION_BENCH_PROGRAM, "OrvaneMonitor", "--service",
          ("--servicePort=" + std::to_string(port)).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string token =
      static_cast<const char*>(ServiceTokenPath(static_cast<const char*>(ServiceRuntimeDirectory()), port));
  for (int i = 0; i < 1200 && access(token.c_str(), R_OK) != 0; ++i) usleep(100000);

  int status = 0;
  long servicePeak = -1;
  wxApp::SetInstance(new wxApp());
  int toolkitArgc = 1;
  if (!wxEntryStart(toolkitArgc, argv)) {
    std::fprintf(stderr, "no display (run it through scripts/bench.sh selection)\n");
    status = 2;
  } else {
    wxInitAllImageHandlers();
    try {
      SetTransportAddress("127.0.0.1", port);
      OVManagerProxy::SayHello("");
      IgnoringEvents sink;
      OVManagerProxy manager(&sink);
      manager.Retain();
      status = Run(manager, big, wide);
      servicePeak = StatusKiB(service, "VmHWM:");
    } catch (OVException& e) {
      std::fprintf(stderr, "%s\n", static_cast<const char*>(e.GetChainText()));
      status = 2;
    }
    wxEntryCleanup();
  }
  (void)argc;
  ResetTransport();
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  if (status == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  %-52s %.1f MiB\n", "peak memory, the window's side", usage.ru_maxrss / 1024.0);
    std::printf("  %-52s %.1f MiB\n", "peak memory, service", servicePeak / 1024.0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return status;
}
