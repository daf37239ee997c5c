#include "monitor/dialogs/RestoreDialogOpeners.h"

#include <wx/dialog.h>

#include "backup/block/RestoreFileList.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "disk/BackupVaultRecords.h"
#include "monitor/dialogs/OVMBackupCleanupDialog.h"
#include "monitor/dialogs/OVMBackupPreviewDialog.h"
#include "monitor/dialogs/OVMBlockBackupRestoreDialog.h"
#include "monitor/dialogs/OVMNetworkDriveRestoreDialog.h"
#include "monitor/dialogs/RestoreSourceDialog.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// The toolkit destroys a dialog once its events are done.
struct Destroyer {
  void operator()(wxDialog* dialog) const { dialog->Destroy(); }
};
template <class Dialog>
using DialogHolder = std::unique_ptr<Dialog, Destroyer>;

}  // namespace

int RunRestoreSourceDialog(wxWindow* parent, const ModalRunner& run, OVManagerProxy& manager, int bucketID,
                           const VaultRecordList<BackupVaultInfo>& vaults, bool diskHasFiles,
                           const std::string& blockBackupGUID, const ServiceLossHandlers& losses, bool& diskChosen,
                           std::string& vaultId) {
  DialogHolder<RestoreSourceDialog> dialog(
      new RestoreSourceDialog(parent, &manager, bucketID, vaults, diskHasFiles, blockBackupGUID.c_str()));
  dialog->SetServiceLossHandlers(losses.clientReplaced, losses.connectionLost);
  const int result = run(dialog.get());
  diskChosen = dialog->IsNetworkDriveSelected();
  vaultId = diskChosen ? std::string() : std::string(static_cast<const char*>(dialog->GetSelectedSource()));
  return result;
}

int RunRestoreFilesDialog(wxWindow* parent, const ModalRunner& run, OVManagerProxy& manager, int bucketID,
                          const std::string& vaultId, std::unique_ptr<RestoreFileList>& files) {
  const wxSize size(864, 550);
  const long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER;
  DialogHolder<OVMRestoreDialog> dialog;
  if (vaultId.empty()) {
    auto* drive = new OVMNetworkDriveRestoreDialog(parent, wxID_ANY, "Restore files", wxDefaultPosition, size, style,
                                                   "dialogBox");
    dialog.reset(drive);
    drive->SetMinSize(drive->FromDIP(size));
    if (!drive->Init(&manager, bucketID)) return -1;
  } else {
    auto* vault = new OVMBlockBackupRestoreDialog(parent, wxID_ANY, "Restore files", wxDefaultPosition, size, style,
                                                  "dialogBox");
    dialog.reset(vault);
    vault->SetMinSize(vault->FromDIP(size));
    if (!vault->Init(&manager, bucketID, vaultId.c_str())) return -1;
  }
  const int result = run(dialog.get());
  if (result == wxID_OK) files.reset(dialog->TakeRestoreFileList());
  return result;
}

int RunBackupPreviewDialog(wxWindow* parent, const ModalRunner& run, const BackupThreadSearchData& found,
                           const DeletedFileList& deleted) {
  DialogHolder<OVMBackupPreviewDialog> dialog(new OVMBackupPreviewDialog(
      parent, wxID_ANY, "Backup Preview", wxDefaultPosition, wxSize(600, 450), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER));
  dialog->Init(found, deleted);
  return run(dialog.get());
}

int RunBackupCleanupDialog(wxWindow* parent, const ModalRunner& run, const DeletedFileList& deleted) {
  DialogHolder<OVMBackupCleanupDialog> dialog(
      new OVMBackupCleanupDialog(parent, wxID_ANY, "Backup Cleanup Confirmation", wxDefaultPosition, wxSize(600, 450),
                                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER));
  dialog->Init(&deleted);
  return run(dialog.get());
}
