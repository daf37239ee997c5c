/*
 * Fills a check list with sync folder rows and turns clicks, selections and two buttons into
 * changes of the records behind those rows. The constructor builds the controls, Init then
 * supplies the manager, the disk and the rows, and GetSyncFolders reads the outcome back from the
 * list. Adding and editing both run the same modal options dialog, which is given the list's
 * current items beside the record. Edits change the records held by the list, so the configuration
 * passed to Init does not show them until the caller fetches them.
 */
#include "monitor/dialogs/SyncFoldersMiniPanel.h"

#include <memory>

#include <wx/button.h>
#include <wx/sizer.h>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVException.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/SortableListCtrl.h"
#include "monitor/dialogs/SyncFolderDialogs.h"
#include "monitor/dialogs/SyncFolderRules.h"
#include "service/proxy/OVManagerProxy.h"

SyncFoldersMiniPanel::SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                           const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, position, size, style, name) {
  // A virtual call made during construction runs this class's version, even when a derived class
  // overrides CreateControls.
  CreateControls();
}

void SyncFoldersMiniPanel::CreateControls() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  folderList = new SyncFoldersList(this, SyncFoldersList::kId, wxDefaultPosition, wxDefaultSize,
                                   wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VIRTUAL, wxDefaultValidator, "syncFolders");
  folderList->AppendColumn("Sync Folder", wxLIST_FORMAT_LEFT, FromDIP(150));
  folderList->AppendColumn("Local Folder", wxLIST_FORMAT_LEFT, FromDIP(250));
  top->Add(folderList, 100, wxEXPAND);
  top->AddSpacer(FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  addButton = new wxButton(this, kAddId, "Add Sync Folder");
  row->Add(addButton);
  row->AddSpacer(FromDIP(10));
  optionsButton = new wxButton(this, kOptionsId, "Folder Options");
  row->Add(optionsButton);
  top->Add(row, 0, wxEXPAND);
  top->AddSpacer(FromDIP(5));
  // Nothing is selected at first; the selection handlers switch this button on and off from here
  // on.
  optionsButton->Disable();
  SetMinSize(FromDIP(wxSize(420, 200)));

  // The list handlers go through their virtual slots.
  folderList->Bind(EVT_CHECKLIST_CHECK_CLICKED, [this](wxListEvent& event) { OnFolderChecked(event); });
  folderList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& event) { OnFolderSelected(event); });
  folderList->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent& event) { OnFolderDeselected(event); });
  addButton->Bind(wxEVT_BUTTON, &SyncFoldersMiniPanel::OnAddSyncFolder, this);
  optionsButton->Bind(wxEVT_BUTTON, &SyncFoldersMiniPanel::OnFolderOptions, this);
}

void SyncFoldersMiniPanel::Init(OVManagerProxy* manager, int bucketID, ConfigList<BackupDirectoryConfig>& syncFolders) {
  folderList->Clear();
  // Manager and disk are stored before the listing is tried, so the buttons work even when Init
  // ends by throwing.
  manager_ = manager;
  bucketID_ = bucketID;
  std::unique_ptr<DirectoryList> listing;
  std::unique_ptr<OVException> failure;
  try {
    if (manager_ != nullptr) listing = manager_->GetDirectoryListing(bucketID, "/sync");
  } catch (const OVException& e) {
    // The configured folders are listed all the same; the caller still
    // learns that the disk could not be read.
    failure = std::make_unique<OVException>(e);
  }
  // Each row's record passes to the list through release. With no listing, because the manager is
  // null or the call failed, only configured folders come back.
  for (auto& row : SyncFolderRows(syncFolders, listing.get())) folderList->AddSyncFolder(row.release());
  folderList->Refresh();
  if (failure) throw *failure;
}

int SyncFoldersMiniPanel::GetSyncFolders(ConfigList<BackupDirectoryConfig>& out) const {
  return folderList->GetDirectories(out);
}

void SyncFoldersMiniPanel::OnFolderChecked(wxListEvent& event) {
  BackupDirectoryItem* item = folderList->GetItem(event);
  if (item == nullptr) return;
  if (item->unchecked != 0) {
    item->unchecked = 0;
    // Ticking a row that has no local folder opens the dialog first. It is modal, so the record is
    // final when the next test reads it: after a cancel the name is still empty and the tick is
    // taken back.
    if (item->config->directoryName.GetValue().IsEmpty()) EditSyncFolder(item->config);
    // A folder without a local folder never stays switched on.
    if (item->config->directoryName.GetValue().IsEmpty()) item->unchecked = 1;
  } else {
    item->unchecked = 1;
  }
  folderList->Refresh();
}

void SyncFoldersMiniPanel::OnFolderSelected(wxListEvent&) { optionsButton->Enable(); }

void SyncFoldersMiniPanel::OnFolderDeselected(wxListEvent&) { optionsButton->Disable(); }

// Without a selection the record may be null, which EditSyncFolder ignores.
void SyncFoldersMiniPanel::OnFolderOptions(wxCommandEvent&) { EditSyncFolder(folderList->GetSelectedDirectory()); }

void SyncFoldersMiniPanel::EditSyncFolder(BackupDirectoryConfig* record) {
  if (record == nullptr) return;
  OVMSyncFolderOptionsDialog dialog(this, -1, "Sync Folder Configuration", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE, "dialogBox");
  // The false marks an existing record; OnAddSyncFolder passes true for a new one.
  dialog.Init(manager_, record, &folderList->GetItems(), bucketID_, false);
  dialog.CentreOnParent(wxBOTH);
  dialog.ShowModal();
  folderList->Refresh();
}

void SyncFoldersMiniPanel::OnAddSyncFolder(wxCommandEvent&) {
  // The record stays owned here until OK, so a cancelled dialog destroys it and the list never
  // sees it.
  auto record = std::make_unique<BackupDirectoryConfig>();
  OVMSyncFolderOptionsDialog dialog(this, -1, "Sync Folder Configuration", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE, "dialogBox");
  dialog.Init(manager_, record.get(), &folderList->GetItems(), bucketID_, true);
  dialog.CentreOnParent(wxBOTH);
  if (dialog.ShowModal() != wxID_OK) return;
  folderList->AddSyncFolder(record.release());
  folderList->Refresh();
}
