/*
 * Leads through up to two modal dialogs and starts a restore from their answers. An empty vaultId
 * means the disk's own files: it stays empty when the disk has no vaults or the disk itself was
 * chosen, and at the end it picks StartLegacyRestore over StartBlockBackupRestore. Leaving the
 * source dialog without OK returns at once, so no "result" line follows its "source" line.
 */
#include "monitor/tests/gui/dialoghost/RestoreHostDialogs.h"

#include <memory>

#include <wx/dialog.h>

#include "backup/block/RestoreFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "monitor/dialogs/OVMRestoreDialog.h"
#include "monitor/dialogs/RestoreDialogOpeners.h"
#include "service/proxy/OVManagerProxy.h"

bool IsRestoreHostDialog(const std::string& name) { return name == "restore"; }

int RunRestoreHostDialog(const std::string&, OVManagerProxy& manager, int bucketID, const char* initialPath,
                         const std::function<void(const std::string&)>& say) {
  std::string vaultId;
  std::unique_ptr<BackupVaultInfoList> vaults = manager.GetBackupVaultList(bucketID);
  // Fetched only to tell the source dialog whether the disk's root holds anything; a null listing
  // counts as empty.
  std::unique_ptr<DirectoryList> root = manager.GetDirectoryListing(bucketID, "");
  if (vaults && vaults->GetCount() > 0) {
    std::string guid;
    // Without an active configuration or a disk of this ID, guid stays empty and the dialog still
    // opens.
    if (std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration()) {
      if (BucketConfig* disk = config->FindBucketByID(bucketID)) guid = static_cast<const char*>(disk->blockBackupGUID.GetValue());
    }
    ServiceLossHandlers losses;
    losses.clientReplaced = [&] { say("told: client replaced"); };
    losses.connectionLost = [&] { say("told: connection lost"); };
    bool diskChosen = false;
    std::string chosen;
    const int source = RunRestoreSourceDialog(
        nullptr, [](wxDialog* dialog) { return dialog->ShowModal(); }, manager, bucketID, *vaults,
        root && root->GetCount() > 0, guid, losses, diskChosen, chosen);
    say("source " + std::to_string(source));
    if (source != wxID_OK) return source;
    if (!diskChosen) vaultId = chosen;
  }
  std::unique_ptr<RestoreFileList> files;
  const int result = RunRestoreFilesDialog(
      nullptr,
      [&](wxDialog* dialog) {
        // The folder is selected before ShowModal, so the dialog appears with it already open; a
        // path that is not found is reported and the dialog shows all the same.
        if (auto* restore = dynamic_cast<OVMRestoreDialog*>(dialog); restore != nullptr && initialPath != nullptr) {
          say(restore->SelectFolderByPath(initialPath) ? "opened on the folder" : "folder not found");
        }
        return dialog->ShowModal();
      },
      manager, bucketID, vaultId, files);
  say("result " + std::to_string(result));
  // OK without a file list starts nothing, and "started" is not printed.
  if (result == wxID_OK && files) {
    if (vaultId.empty()) {
      manager.StartLegacyRestore(bucketID, std::move(files));
    } else {
      manager.StartBlockBackupRestore(bucketID, vaultId.c_str(), std::move(files));
    }
    say("started");
  }
  return result;
}
