#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"

OVMBackupDirectoryListCtrl::OVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxString& name,
                                                       const char* folderCaption, const char* pathCaption)
    : SortableListCtrl(parent, id, position, size, style | wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, name) {
  sortState_.ascending = false;
  AppendColumn(wxString::FromUTF8(folderCaption));
  AppendColumn(wxString::FromUTF8(pathCaption));
}

OVMBackupDirectoryListCtrl::~OVMBackupDirectoryListCtrl() = default;

void OVMBackupDirectoryListCtrl::Clear() {
  SetItemCount(0);
  rows_.Clear();
  Refresh(true);
}

int OVMBackupDirectoryListCtrl::AddDirectory(BackupDirectoryConfig* config, const char* displayText, bool checked) {
  const int row = rows_.Add(config, displayText, checked);
  SetItemCount(rows_.Count());
  Refresh();
  return row;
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
  Refresh();
}

wxString OVMBackupDirectoryListCtrl::OnGetItemText(long row, long column) const {
  const BackupDirectoryItem* item = rows_.At(static_cast<int>(row));
  if (item == nullptr) return wxString();
  if (column == 0) return wxString::FromUTF8(static_cast<const char*>(item->displayText));
  if (column == 1 && item->config != nullptr) {
    return wxString::FromUTF8(static_cast<const char*>(item->config->directoryName.GetValue()));
  }
  return wxString();
}
