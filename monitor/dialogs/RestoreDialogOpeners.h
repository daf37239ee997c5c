// The restore, preview and cleanup dialogs opened as the main window opens
// them, each run through the opener's modal runner (the main window's, which
// a lost connection or an exit cancels; or a plain ShowModal), so that the
// window's factory and the dialog host open the very same dialogs.
//
// Thread rule: GUI thread only. Errors: the service's OVExceptions of the
// dialogs' set-up leave these functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

class BackupThreadSearchData;
class BackupVaultInfo;
class DeletedFileList;
class OVManagerProxy;
class RestoreFileList;
class wxDialog;
class wxWindow;
template <class Record>
class VaultRecordList;

using ModalRunner = std::function<int(wxDialog* dialog)>;

// What a restore source dialog's failed poll tells the application.
struct ServiceLossHandlers {
  std::function<void()> clientReplaced;
  std::function<void()> connectionLost;
};

// "Select restore source": wxID_OK with diskChosen, or else vaultId, set.
int RunRestoreSourceDialog(wxWindow* parent, const ModalRunner& run, OVManagerProxy& manager, int bucketID,
                           const VaultRecordList<BackupVaultInfo>& vaults, bool diskHasFiles,
                           const std::string& blockBackupGUID, const ServiceLossHandlers& losses, bool& diskChosen,
                           std::string& vaultId);
// "Restore files" over the disk's own files (vaultId empty) or a vault:
// -1 when the disk is not configured, else the modal result; on wxID_OK
// files holds the chosen files.
int RunRestoreFilesDialog(wxWindow* parent, const ModalRunner& run, OVManagerProxy& manager, int bucketID,
                          const std::string& vaultId, std::unique_ptr<RestoreFileList>& files);
int RunBackupPreviewDialog(wxWindow* parent, const ModalRunner& run, const BackupThreadSearchData& found,
                           const DeletedFileList& deleted);
int RunBackupCleanupDialog(wxWindow* parent, const ModalRunner& run, const DeletedFileList& deleted);
