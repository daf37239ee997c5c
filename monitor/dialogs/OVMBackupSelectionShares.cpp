// The network-share operations of the backup selection dialog.
#include <wx/busyinfo.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/utils.h>

#include "backup/selection/IBackupSelectionController.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "service/proxy/OVManagerProxy.h"

void OVMBackupSelectionDialog::BuildSharePanels() {
  addSharePanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  shareLoginPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
}

void OVMBackupSelectionDialog::SetBackupOptionsNetworkShareLogin(const char*, const char*) {}

bool OVMBackupSelectionDialog::TryAddNetworkShare(const CStr&, CStr&, const CStr&) {
  // Shares are the service's Windows connections; elsewhere they are mounted
  // file systems under "All Folders".
  return servicePlatform_ == 0 && false;
}

bool OVMBackupSelectionDialog::ShareLoginModified() { return false; }
CStr OVMBackupSelectionDialog::ShareLoginUsername() { return CStr(); }
CStr OVMBackupSelectionDialog::ShareLoginPassword() { return CStr(); }

void OVMBackupSelectionDialog::OnAddNetworkShare(wxCommandEvent&) {}
void OVMBackupSelectionDialog::OnUpdateNetworkShare(wxCommandEvent&) {}
