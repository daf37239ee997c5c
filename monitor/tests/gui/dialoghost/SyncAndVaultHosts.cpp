#include "monitor/tests/gui/dialoghost/SyncAndVaultHosts.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>

#include "config/OVConfiguration.h"
#include "disk/BackupVaultRecords.h"
#include "foundation/errors/OVException.h"
#include "monitor/dialogs/BackupVaultStatsDialog.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// The sync folders panel in a frame whose OK stores the panel's folders as
// the disk's sync folders, as the configure dialog will.
int RunSyncFolders(OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config, BucketConfig& disk,
                   const std::function<void(const std::string&)>& say) {
  wxDialog frame(nullptr, wxID_ANY, "Sync Folders", wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* panel = new SyncFoldersMiniPanel(&frame);
  top->Add(panel, 1, wxEXPAND | wxALL, frame.FromDIP(10));
  top->Add(frame.CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, frame.FromDIP(5));
  frame.SetSizerAndFit(top);
  frame.Centre(wxBOTH);
  // The listing reads the disk before the frame shows: how long it took
  // tells a window that showed late from one the bus did not find.
  const auto listing = std::chrono::steady_clock::now();
  try {
    panel->Init(&manager, disk.bucketID.GetValue(), disk.syncConfig);
  } catch (const OVException& e) {
    say(std::string("told: listing failed: ") + static_cast<const char*>(e.GetChainText()));
  }
  say("listed in " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listing)
                         .count()) +
      " ms");
  const int result = frame.ShowModal();
  say("result " + std::to_string(result));
  if (result == wxID_OK) {
    panel->GetSyncFolders(disk.syncConfig);
    manager.SetConfig(std::move(config));
    say("stored");
  }
  return result;
}

// The vault usage dialog for a vault of disk; the figures it showed are
// printed when it closes. With ORVANE_HOST_GATE set, "loading" is printed
// once the dialog's query started, and the dialog shows only when that file
// exists: a test may change the service's state while the figures load.
int RunVaultStats(OVManagerProxy& manager, BucketConfig& disk, const char* guid,
                  const std::function<void(const std::string&)>& say) {
  std::string vault = guid != nullptr ? guid : "";
  if (vault.empty()) {
    std::unique_ptr<BackupVaultInfoList> vaults = manager.GetBackupVaultList(disk.bucketID.GetValue());
    if (BackupVaultInfo* first = vaults ? vaults->GetFirst() : nullptr) {
      vault = static_cast<const char*>(first->backupGUID);
      vaults->EndIteration();
    }
  }
  BackupVaultStatsDialog dialog(nullptr, &manager, disk.bucketID.GetValue(), vault.c_str());
  dialog.SetServiceLossHandlers([&] { say("told: client replaced"); }, [&] { say("told: connection lost"); });
  if (const char* gate = std::getenv("ORVANE_HOST_GATE")) {
    say("loading");
    for (int waited = 0; waited < 1200 && access(gate, F_OK) != 0; ++waited) usleep(100000);
  }
  const int result = dialog.ShowModal();
  const BackupStats& s = dialog.stats();
  say("stats " + std::to_string(s.currentBackupFiles) + " " + std::to_string(s.oldBackupFiles) + " " +
      std::to_string(s.currentBackupTotalSize) + " " + std::to_string(s.oldBackupTotalSize) + " " +
      std::to_string(s.currentBackupBlockSize) + " " + std::to_string(s.oldBackupBlockSize) + " " +
      std::to_string(s.garbageSize));
  say("result " + std::to_string(result));
  return result;
}

}  // namespace

bool IsSyncOrVaultDialog(const std::string& name) { return name == "syncfolders" || name == "vaultstats"; }

int RunSyncOrVaultDialog(const std::string& name, OVManagerProxy& manager, std::unique_ptr<GlobalConfig>& config,
                         BucketConfig& disk, const char* argument, const std::function<void(const std::string&)>& say) {
  if (name == "syncfolders") return RunSyncFolders(manager, config, disk, say);
  return RunVaultStats(manager, disk, argument, say);
}
