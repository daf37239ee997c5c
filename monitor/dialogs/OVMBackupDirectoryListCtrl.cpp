#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"

#include <wx/imaglist.h>

#include "monitor/dialogs/OVMImages.h"

OVMBackupDirectoryListCtrl::OVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxValidator& validator,
                                                       const wxString& name)
    : CheckListCtrl(parent, id, position, size, style | wxLC_REPORT | wxLC_VIRTUAL, validator, name) {
  sortState_.ascending = false;
  // Index 0 unchecked, 1 checked, 2 checked on grey (not used here).
  wxVector<wxBitmapBundle> images;
  for (const char* name : {"cb_unchecked", "cb_checked", "cb_checked_graybg"}) images.push_back(IconPackBundle(name));
  SetSmallImages(images);
}

OVMBackupDirectoryListCtrl::~OVMBackupDirectoryListCtrl() = default;

void OVMBackupDirectoryListCtrl::Clear() {
  SetItemCount(0);
  rows_.Clear();
  Refresh(true);
}

int OVMBackupDirectoryListCtrl::AddDirectory(BackupDirectoryConfig* config, const char* displayText, int unchecked) {
  const int row = rows_.Add(config, displayText, unchecked);
  SetItemCount(rows_.Count());
  return row;
}

bool OVMBackupDirectoryListCtrl::UpdateDirectory(BackupDirectoryConfig* config, const char* displayText,
                                                 int unchecked) {
  if (!rows_.Update(config, displayText, unchecked)) return false;
  Refresh();
  return true;
}

BackupDirectoryItem* OVMBackupDirectoryListCtrl::GetItem(const wxListEvent& event) const {
  const long index = event.GetIndex();
  if (index < 0 || index >= rows_.Count()) return nullptr;
  return rows_.At(static_cast<int>(index));
}

BackupDirectoryConfig* OVMBackupDirectoryListCtrl::GetSelectedDirectory() const {
  const long row = GetFirstSelected();
  if (row < 0 || row >= rows_.Count()) return nullptr;
  return rows_.At(static_cast<int>(row))->config;
}

int OVMBackupDirectoryListCtrl::CompareByColumn(BackupDirectoryItem* a, BackupDirectoryItem* b, void* control) {
  return BackupDirectoryItems::CompareByColumn(a, b,
                                              static_cast<OVMBackupDirectoryListCtrl*>(control)->sortState());
}

int OVMBackupDirectoryListCtrl::CompareItems(OVMBackupDirectoryListCtrl*, BackupDirectoryItem* newItem,
                                             BackupDirectoryItem* other) {
  return BackupDirectoryItems::CompareNew(newItem, other);
}

void OVMBackupDirectoryListCtrl::SortItems() {
  rows_.Sort(sortState_);
  Refresh(true);
}

wxString OVMBackupDirectoryListCtrl::OnGetItemText(long row, long column) const {
  if (row < 0 || row >= rows_.Count()) return wxString();
  const BackupDirectoryItem* item = rows_.At(static_cast<int>(row));
  if (column == 0) return wxString::FromUTF8(static_cast<const char*>(item->displayText));
  if (column == 1 && item->config != nullptr) {
    return wxString::FromUTF8(static_cast<const char*>(item->config->directoryName.GetValue()));
  }
  return wxString();
}

int OVMBackupDirectoryListCtrl::OnGetItemImage(long row) const {
  if (row < 0 || row >= rows_.Count()) return -1;
  return rows_.At(static_cast<int>(row))->unchecked == 0 ? 1 : 0;
}

void SyncFoldersList::AddSyncFolder(BackupDirectoryConfig* config) {
  const int unchecked = config->directoryName.GetValue().IsEmpty() ? 1 : 0;
  const std::string text = SyncDisplayPath(CStr(config->basePath.GetValue()));
  if (!UpdateDirectory(config, text.c_str(), unchecked)) AddDirectory(config, text.c_str(), unchecked);
}

wxString SyncDisplayPathText(const CStr& path) { return wxString::FromUTF8(SyncDisplayPath(path)); }
