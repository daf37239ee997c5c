// The backup preview dialog on the search result of a file-by-file job of
// 1,000,000 files, run in this process on the display it is given
// (scripts/bench.sh runs it under xvfb-run). The result is built as the
// service's "backupFileList" event hands it to the window: one record per
// file in the search's own structure, a tenth of them new, a tenth
// updated, the rest unchanged (sizes up to 3 GiB), and 10,000 backed-up
// files no longer present locally.
//
//   1. the dialog opened (built, filled, sorted by "Remote Path", the
//      unchanged files hidden) until its first paint is done;
//   2. a click on each column header ("Local Path", "Size", "Status",
//      "Remote Path"), each until the list is drawn again;
//   3. "Hide unchanged files" cleared (the unchanged rows back, sorted) and
//      set again.
// Target: each under 2 s. Each step also gives the processor time the
// process used in it (on a shared machine the wall time is mostly waiting);
// then the longest dispatch of the window's loop and the peak resident
// memory of the process.
//
// Not a test. Usage: orvane_restoredialogs_bench [files]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "monitor/dialogs/OVMBackupPreviewDialog.h"

namespace {

constexpr int kDeleted = 10000;
constexpr double kLimitSeconds = 600;
const char* const kExtensions[] = {".txt", ".jpg", ".doc", ".mp3", ".pdf", ".png", ".xls", ".zip", ".c", ""};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The toolkit's loop, run by hand so that each dispatch is timed.
class TimedLoop {
 public:
  TimedLoop() : activator_(&loop_) {}
  // Dispatches until nothing is pending for a moment (the window drawn).
  void Settle() {
    const auto begin = Clock::now();
    int quiet = 0;
    while (quiet < 20 && Seconds(begin) < kLimitSeconds) {
      bool any = false;
      while (loop_.Pending()) {
        const auto one = Clock::now();
        loop_.Dispatch();
        longest = std::max(longest, Seconds(one));
        any = true;
      }
      if (wxTheApp != nullptr && wxTheApp->HasPendingEvents()) {
        wxTheApp->ProcessPendingEvents();
        any = true;
      }
      if (any) {
        quiet = 0;
      } else {
        ++quiet;
        usleep(1000);
      }
    }
  }
  double longest = 0;

 private:
  wxGUIEventLoop loop_;
  wxEventLoopActivator activator_;
};

// The processor time of this process so far, in seconds: beside the wall
// time it tells a slow step from a busy machine.
double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct StepTime {
  double wall;
  double processor;
};

// A step's time: from its start until the loop has settled (which adds the
// some 20 ms of quiet it waits for).
StepTime Timed(TimedLoop& loop, const std::function<void()>& step) {
  const auto begin = Clock::now();
  const double used = ProcessorSeconds();
  step();
  loop.Settle();
  return {Seconds(begin), ProcessorSeconds() - used};
}

void Line(const char* what, StepTime time) {
  std::printf("  %-52s %.3f s (processor %.3f s)\n", what, time.wall, time.processor);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000000;
  wxApp::SetInstance(new wxApp());
  int toolkitArgc = 1;
  if (!wxEntryStart(toolkitArgc, argv)) {
    std::fprintf(stderr, "no display (run it through scripts/bench.sh restoredialogs)\n");
    return 2;
  }
  wxInitAllImageHandlers();
  int status = 0;
  {
    std::printf("Backup preview of %d files and %d deleted ones\n", files, kDeleted);
    const auto made = Clock::now();
    BackupThreadSearchData found(nullptr);
    for (int i = 0; i < files; ++i) {
      char local[64];
      char remote[64];
      char name[64];
      std::snprintf(local, sizeof local, "/home/user/data/dir-%04d", i / 1000);
      std::snprintf(remote, sizeof remote, "/backups/PC/data/dir-%04d/", i / 1000);
      // Names not in the order of the files, so that every sort has work.
      std::snprintf(name, sizeof name, "file-%07d%s", (i * 7919) % files, kExtensions[i % 10]);
      const int fileStatus = i % 10 == 0 ? 2 : i % 10 == 1 ? 3 : 4;
      const int64 size = (static_cast<int64>(i) * 2654435761LL) % (3LL << 30);
      if (!found.AddFile(local, remote, name, size, 0, 1600000000 + i, fileStatus, 0, false, false)) {
        std::fprintf(stderr, "no memory for the result\n");
        return 1;
      }
    }
    DeletedFileList deleted(1, 1);
    for (int i = 0; i < kDeleted; ++i) {
      char path[64];
      std::snprintf(path, sizeof path, "/backups/PC/data/gone-%04d/file-%05d.txt", i / 100, i);
      deleted.AddFile(path, false);
    }
    std::printf("  %-52s %.3f s\n", "(the result built)", Seconds(made));

    TimedLoop loop;
    std::unique_ptr<OVMBackupPreviewDialog> dialog;
    Line("opened: filled, sorted, unchanged hidden, drawn", Timed(loop, [&] {
           dialog = std::make_unique<OVMBackupPreviewDialog>(nullptr, wxID_ANY, "Backup Preview", wxDefaultPosition,
                                                             wxSize(800, 600));
           dialog->Init(found, deleted);
           dialog->Show();
         }));
    const int shown = dialog->list()->GetItemCount();
    const char* const columns[] = {"Local Path", "Size", "Status", "Remote Path"};
    for (int column = 0; column < 4; ++column) {
      const std::string what = std::string("sorted by \"") + columns[column] + "\"";
      Line(what.c_str(), Timed(loop, [&] { dialog->list()->ClickColumn(column); }));
    }
    auto hide = [&](bool value) {
      dialog->hideUnchangedBox()->SetValue(value);
      wxCommandEvent click(wxEVT_CHECKBOX, OVMBackupPreviewDialog::kHideUnchangedId);
      click.SetInt(value ? 1 : 0);
      click.SetEventObject(dialog->hideUnchangedBox());
      dialog->OnHideUnchanged(click);
    };
    Line("unchanged files shown (sorted again)", Timed(loop, [&] { hide(false); }));
    const int all = dialog->list()->GetItemCount();
    Line("unchanged files hidden", Timed(loop, [&] { hide(true); }));
    std::printf("  %-52s %d, %d with the unchanged\n", "rows", shown, all);
    if (all != files + kDeleted) status = 1;
    std::printf("  %-52s %.1f ms\n", "longest dispatch of the window's loop", loop.longest * 1000);
    dialog->Destroy();
    dialog.release();
    loop.Settle();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("  %-52s %.1f MiB\n", "peak memory", usage.ru_maxrss / 1024.0);
  wxEntryCleanup();
  return status;
}
