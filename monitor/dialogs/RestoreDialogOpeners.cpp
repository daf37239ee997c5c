/*
 * Opens each dialog the same way: build it under a holder, set it up, pass it to the caller's
 * modal runner and return the result. What the user chose is read between the run and the end of
 * the function, because the holder destroys the dialog there. The restore source and restore files
 * steps fit together through vaultId, whose empty value stands for the disk's own files.
 */
#include "monitor/dialogs/RestoreDialogOpeners.h"

#include <algorithm>

#include <wx/dialog.h>
#include <wx/display.h>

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

// The restore dialogs' size, also their least, kept within the display's
// work area so that a small or doubled-scale screen still shows the whole
// dialog with its buttons.
wxSize RestoreDialogSize(wxWindow* dialog) {
  // For example, where 864 by 550 scales to 1728 by 1100 and the work area is 1920 by 1040, the
  // result is 1728 by 1040.
  wxSize size = dialog->FromDIP(wxSize(864, 550));
  const int display = wxDisplay::GetFromWindow(dialog);
  // A window on no display is measured against the first one; an empty work area leaves the size
  // as it is.
  const wxRect area = wxDisplay(display != wxNOT_FOUND ? static_cast<unsigned>(display) : 0u).GetClientArea();
  if (area.GetWidth() > 0) size.SetWidth(std::min(size.GetWidth(), area.GetWidth()));
  if (area.GetHeight() > 0) size.SetHeight(std::min(size.GetHeight(), area.GetHeight()));
  return size;
}

}  // namespace

int RunRestoreSourceDialog(wxWindow* parent, const ModalRunner& run, OVManagerProxy& manager, int bucketID,
                           const VaultRecordList<BackupVaultInfo>& vaults, bool diskHasFiles,
                           const std::string& blockBackupGUID, const ServiceLossHandlers& losses, bool& diskChosen,
                           std::string& vaultId) {
  DialogHolder<RestoreSourceDialog> dialog(
      new RestoreSourceDialog(parent, &manager, bucketID, vaults, diskHasFiles, blockBackupGUID.c_str()));
  dialog->SetServiceLossHandlers(losses.clientReplaced, losses.connectionLost);
  const int result = run(dialog.get());
  // Both outputs are written whatever the result, also after a cancel, so the caller checks the
  // result first.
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
    // The holder takes the dialog at once, so a false or throwing Init still gets it destroyed.
    // The typed pointer stays for Init, whose arguments differ between the two dialogs.
    dialog.reset(drive);
    // The size passed to the constructor is provisional: scale and display can be asked only of an
    // existing window.
    drive->SetMinSize(RestoreDialogSize(drive));
    drive->SetSize(RestoreDialogSize(drive));
    if (!drive->Init(&manager, bucketID)) return -1;
  } else {
    auto* vault = new OVMBlockBackupRestoreDialog(parent, wxID_ANY, "Restore files", wxDefaultPosition, size, style,
                                                  "dialogBox");
    dialog.reset(vault);
    vault->SetMinSize(RestoreDialogSize(vault));
    vault->SetSize(RestoreDialogSize(vault));
    if (!vault->Init(&manager, bucketID, vaultId.c_str())) return -1;
  }
  const int result = run(dialog.get());
  // Ownership of the list passes to files on OK only; otherwise files keeps what it held.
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
  // The list is passed by address, so it has to stay alive until the run is over.
  dialog->Init(&deleted);
  return run(dialog.get());
}
