// The network-share operations of the backup selection dialog: testing a
// share and its login through the service, adding a share, and testing and
// saving a changed login. Shares are the service's Windows connections:
// with a service on any other platform every test fails, so "Add Network
// Share" answers with its error box and the share-login panel never shows.
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "backup/selection/IBackupSelectionController.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/NetworkShareConversion.h"
#include "monitor/dialogs/NetworkSharePanels.h"
#include "monitor/dialogs/OVMBackupSelectionDialog.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

AddNetworkSharePanel* AddPanel(wxWindow* panel) { return static_cast<AddNetworkSharePanel*>(panel); }
UpdateNetworkSharePanel* LoginPanel(wxWindow* panel) { return static_cast<UpdateNetworkSharePanel*>(panel); }

}  // namespace

void OVMBackupSelectionDialog::BuildSharePanels() {
  addSharePanel = new AddNetworkSharePanel(this, controller_.get());
  shareLoginPanel = new UpdateNetworkSharePanel(this, controller_.get());
  Bind(wxEVT_BUTTON, &OVMBackupSelectionDialog::OnAddNetworkShare, this, AddNetworkSharePanel::kAddId);
  Bind(wxEVT_BUTTON, &OVMBackupSelectionDialog::OnUpdateNetworkShare, this, UpdateNetworkSharePanel::kTestLoginId);
  // Enter in either panel's fields adds the share typed in the add panel.
  Bind(wxEVT_TEXT_ENTER, &OVMBackupSelectionDialog::OnAddNetworkShare, this, AddNetworkSharePanel::kFieldId);
}

void OVMBackupSelectionDialog::SetBackupOptionsNetworkShareLogin(const char* username, const char* password) {
  LoginPanel(shareLoginPanel)->SetLogin(username, password);
}

bool OVMBackupSelectionDialog::ShareLoginModified() { return LoginPanel(shareLoginPanel)->IsModified(); }
CStr OVMBackupSelectionDialog::ShareLoginUsername() { return LoginPanel(shareLoginPanel)->GetUsername(); }
CStr OVMBackupSelectionDialog::ShareLoginPassword() { return LoginPanel(shareLoginPanel)->GetPassword(); }

bool OVMBackupSelectionDialog::TryAddNetworkShare(const CStr& path, CStr& username, const CStr& password) {
  if (servicePlatform_ != 0) return false;
  // The service drops its connection first, so that the test uses this
  // login.
  const int result = manager_->NetCancelConnection(path);
  if (result != 0 && result != 5 && g_debugLevel >= 5) {
    DebugPrint(
        "OVMBackupSelectionDialog::TryAddNetworkShare() could not cancel net connection to test username and "
        "password. Windows returned: %d",
        result);
  }
  return NetAddConnectionSmart(manager_, path, username, password);
}

void OVMBackupSelectionDialog::OnAddNetworkShare(wxCommandEvent&) {
  wxBusyCursor busy;
  auto* panel = AddPanel(addSharePanel);
  const CStr path = panel->GetPath();
  if (path.IsEmpty()) return;
  CStr username = panel->GetUsername();
  const CStr password = panel->GetPassword();
  if (TryAddNetworkShare(path, username, password)) {
    controller_->AddNetworkShare(path, username, password);
    panel->Clear();
    return;
  }
  wxMessageBox(
      "Orvane cannot access the network share.\n\nThere may be a typo in the UNC path, or the username and password "
      "may be incorrect.",
      "Network Error", wxOK | wxICON_ERROR | wxCENTRE, this);
}

void OVMBackupSelectionDialog::OnUpdateNetworkShare(wxCommandEvent&) {
  FolderTreeNode* node = GetSelectedTreeNodeData();
  auto* panel = LoginPanel(shareLoginPanel);
  CStr username = panel->GetUsername();
  const CStr password = panel->GetPassword();
  if (TryAddNetworkShare(node->path, username, password)) {
    wxMessageBox("Orvane successfully connected the network share.", "Network Share Connected",
                 wxOK | wxICON_INFORMATION | wxCENTRE, this);
    SaveNetworkShareCredentials(username, password);
    CollapseToPlaceholder(node->nodeID);
    return;
  }
  wxMessageBox("Orvane cannot access the network share. Please check your username and password, then try again.",
               "Network Error", wxOK | wxICON_ERROR | wxCENTRE, this);
}
