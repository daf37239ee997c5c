/*
 * Shows the files of one folder in a virtual list: the control holds a row count and asks
 * OnGetItemText and OnGetItemImage for what it draws. The rows live in entries_, whose order is
 * the display order, while byName_ points at the same entries so that a state update needs no
 * search through the rows. Sorting therefore reorders entries_ alone, and clearing has to empty
 * both together.
 */
#include "monitor/dialogs/SelectedFileList.h"

#include "foundation/system/TamberTime.h"
#include "monitor/dialogs/OVMImages.h"

int FileStateImageSlot(int checkState) {
  switch (checkState) {
    case 0:
      return kFileImageChecked;
    case 1:
    case 4:
    case 5:
    case 6:
      return kFileImageUncheckedGray;
    case 3:
      return kFileImageRedX;
    default:
      return kFileImageUnchecked;
  }
}

SelectedFileList::SelectedFileList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                   long style, const wxValidator& validator, const wxString& name)
    : CheckListCtrl(parent, id, position, size, style | wxLC_REPORT | wxLC_VIRTUAL, validator, name),
      entries_(50, 25) {
  // In the order of FileStateImage.
  wxVector<wxBitmapBundle> images;
  for (const char* icon : {"cb_unchecked", "cb_checked", "cb_redx", "cb_unchecked_gray"}) {
    images.push_back(IconPackBundle(icon));
  }
  SetSmallImages(images);
}

SelectedFileList::~SelectedFileList() = default;

void SelectedFileList::AddFile(const char* filename, int64 size, int checkState) {
  int index = -1;
  FileListEntry* entry = entries_.AddNew(&index);
  if (entry == nullptr) return;
  entry->checkState = checkState;
  entry->filename = filename != nullptr ? filename : "";
  entry->size = size;
  // emplace keeps the entry already stored under a name, which is why the first of two equal names
  // is the one found later.
  byName_.emplace(std::string(static_cast<const char*>(entry->filename), entry->filename.Len()), entry);
  // The virtual control asks for rows up to this count, so it is raised once the new entry is
  // filled in.
  SetItemCount(entries_.GetCount());
}

void SelectedFileList::ClearFiles() {
  // The count drops to 0 before the entries go, so the control asks for no row that is gone.
  // byName_ is cleared ahead of the pool because it holds pointers into it.
  SetItemCount(0);
  Refresh();
  byName_.clear();
  entries_.RemoveAll();
}

void SelectedFileList::SetFileCheckState(const char* filename, int checkState) {
  if (filename == nullptr) return;
  const auto found = byName_.find(filename);
  if (found == byName_.end() || found->second->checkState == checkState) return;
  found->second->checkState = checkState;
  // Only the rows on the screen are drawn again, wherever this one is.
  Refresh();
}

CStr SelectedFileList::GetFileName(long row) const {
  if (row < 0 || row >= entries_.GetCount()) return CStr();
  return entries_.GetAt(static_cast<int>(row))->filename;
}

int SelectedFileList::GetFileCheckState(long row) const {
  if (row < 0 || row >= entries_.GetCount()) return -1;
  return entries_.GetAt(static_cast<int>(row))->checkState;
}

int SelectedFileList::CompareFileEntries(FileListEntry* a, FileListEntry* b, void* context) {
  const auto* state = static_cast<const ListSortState*>(context);
  int result = 0;
  // The sort column, then the previous one breaks ties; two passes at most,
  // even were both the same column.
  const int columns[2] = {state->sortColumn, state->previousSortColumn};
  // A column of -1 means that there is none, so the comparison ends with what is decided so far.
  for (int pass = 0; pass < 2 && result == 0 && columns[pass] != -1; ++pass) {
    if (columns[pass] == 0) {
      result = a->filename.CompareNoCase(b->filename);
      result = result < 0 ? -1 : (result > 0 ? 1 : 0);
    } else if (columns[pass] == 1) {
      result = a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
    }
  }
  // The direction turns the tie-breaker round too: descending by size with the name as previous
  // column, files of equal size run from Z to A.
  return state->ascending ? result : -result;
}

void SelectedFileList::SortItems() {
  entries_.Sort(&SelectedFileList::CompareFileEntries, &sortState_);
  Refresh();
}

wxString SelectedFileList::OnGetItemText(long row, long column) const {
  if (row < 0 || row >= entries_.GetCount()) return wxString();
  const FileListEntry* entry = entries_.GetAt(static_cast<int>(row));
  if (column == 0) return wxString::FromUTF8(static_cast<const char*>(entry->filename));
  if (column == 1) return wxString::FromUTF8(static_cast<const char*>(FormatByteSize(entry->size, false)));
  return wxString();
}

int SelectedFileList::OnGetItemImage(long row) const {
  if (row < 0 || row >= entries_.GetCount()) return kFileImageUnchecked;
  return FileStateImageSlot(entries_.GetAt(static_cast<int>(row))->checkState);
}
