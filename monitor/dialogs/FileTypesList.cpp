/*
 * Keeps one row per file type or group in a vector that owns the rows and sets their display
 * order, with a hash map from lower-case key to row beside it. Updates look a row up through the
 * map and change it in place, or build a new one and insert it. They then raise a flag, which the
 * owner polls and clears, instead of repainting at once. The list control asks for texts and
 * pictures by row index, so it draws straight from the vector. Sorting reorders the vector alone;
 * the map's pointers stay good because the rows themselves never move in memory.
 */
#include "monitor/dialogs/FileTypesList.h"

#include <algorithm>
#include <strings.h>

#include <cctype>

#include "config/BackupJobConfig.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberTime.h"
#include "monitor/dialogs/BackupDirectoryItems.h"
#include "monitor/dialogs/OVMImages.h"

namespace {

// A null key becomes "", the key of files without an extension. The cast to unsigned char matters
// because tolower is undefined for negative char values, such as the bytes of a UTF-8 letter.
std::string LowerKey(const char* key) {
  std::string lower = key != nullptr ? key : "";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The service's counter hands group keys over in lower case ("group-13"),
// as it does every key: a group is a group in any letter case.
bool IsGroupRow(const FileTypeCounts& row) { return strncasecmp(row.GetKey(), "GROUP-", 6) == 0; }

// Reduces a 64-bit difference to its sign. A plain cast to int could lose it: 4294967296 would
// become 0 and two different sizes would count as equal.
int Sign(int64 value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int CompareColumn(const FileTypeCounts& a, const FileTypeCounts& b, int column) {
  switch (column) {
    case 0:
    case 3:
      // The key columns read "ascending" as newest letters first, so that a
      // first click (ascending) shows the keys from z to a.
      return -CompareBytes(CStr(a.GetKey()), CStr(b.GetKey()));
    case 1:
      return Sign(a.count - b.count);
    case 2:
      return Sign(a.size - b.size);
    default:
      return 0;
  }
}

// The insertion order: groups first, then key bytes.
int CompareNew(const FileTypeCounts& a, const FileTypeCounts& b) {
  const bool groupA = IsGroupRow(a);
  // Group rows win before the keys are looked at. Within one kind the bytes decide, not the
  // numbers, so "group-13" stands before "group-5".
  if (groupA != IsGroupRow(b)) return groupA ? -1 : 1;
  return CompareBytes(CStr(a.GetKey()), CStr(b.GetKey()));
}

}  // namespace

FileTypesList::FileTypesList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                             const wxString& name)
    : CheckListCtrl(parent, id, position, size, style, wxDefaultValidator, name) {
  sortState_.ascending = false;
  // The order here must match kImageUnchecked, kImageChecked and kImageCheckedByGroup (0, 1, 2),
  // since OnGetItemImage returns those numbers as positions in this list.
  wxVector<wxBitmapBundle> images;
  for (const char* picture : {"cb_unchecked", "cb_checked", "cb_checked_graybg"})
    images.push_back(IconPackBundle(picture));
  SetSmallImages(images);
}

const FileTypeCounts* FileTypesList::Row(long index) const {
  if (index < 0 || index >= static_cast<long>(rows_.size())) return nullptr;
  return rows_[static_cast<size_t>(index)].get();
}

FileTypeCounts* FileTypesList::Find(const char* key) const {
  auto found = byKey_.find(LowerKey(key));
  return found != byKey_.end() ? found->second : nullptr;
}

// Repaints nothing itself, so a run of updates can share one refresh by whoever checks
// NeedsRefresh and then calls ClearNeedsRefresh.
void FileTypesList::Changed() { needsRefresh_ = true; }

void FileTypesList::Insert(std::unique_ptr<FileTypeCounts> row) {
  // Taken before the move below, which empties row. The raw pointer stays valid because the move
  // hands over ownership and leaves the object where it is.
  byKey_[LowerKey(row->GetKey())] = row.get();
  rows_.push_back(std::move(row));
  // One step of an insertion sort from the back. With ".doc", ".txt" present and ".jpg" new, it
  // swaps with ".txt" and stops at ".doc". The strict > 0 leaves a row behind others that compare
  // equal.
  for (size_t at = rows_.size() - 1; at > 0 && CompareNew(*rows_[at - 1], *rows_[at]) > 0; --at)
    std::swap(rows_[at - 1], rows_[at]);
  SetItemCount(static_cast<long>(rows_.size()));
}

void FileTypesList::UpdateFileTypeCount(const char* key, int count, int64 size, const TamberStringArray* extensions) {
  if (FileTypeCounts* row = Find(key)) {
    // Count and size are replaced, not added up, and the tick state is left alone, so fresh counts
    // do not undo a tick.
    row->count = count;
    row->size = size;
    if (extensions != nullptr) {
      for (int i = 0; i < extensions->GetCount(); ++i) {
        const CStr* extension = extensions->GetAt(i);
        // Extensions only accumulate: one that is missing from a later update stays listed.
        if (extension != nullptr && !row->extensions.Contains(*extension)) row->extensions.Add(*extension);
      }
    }
    Changed();
    return;
  }
  auto row = std::make_unique<FileTypeCounts>(key);
  row->count = count;
  row->size = size;
  row->state = kFileTypeNotChecked;
  if (extensions != nullptr) row->extensions.AddAll(*extensions);
  Insert(std::move(row));
  Changed();
}

void FileTypesList::UpdateFileTypeChecked(const char* key, int state) {
  FileTypeCounts* row = Find(key);
  if (row == nullptr) return;
  if (IsGroupRow(*row)) {
    // The unique_ptr frees the array that the call returns. The loop below tests it on each pass,
    // so a null array simply means no members.
    std::unique_ptr<TamberStringArray> members(GetExtensionsForFileGroup(GetFileTypeGroupIndex(row->GetKey())));
    const int memberState = state == kFileTypeChecked ? kFileTypeCheckedByGroup : kFileTypeNotChecked;
    for (int i = 0; members && i < members->GetCount(); ++i) {
      // Members without a row yet are passed over. A member ticked on its own is overwritten too:
      // unticking the group takes ".doc" from 0 to 1.
      if (FileTypeCounts* member = Find(*members->GetAt(i))) member->state = memberState;
    }
  }
  row->state = state;
  Changed();
}

void FileTypesList::ClearFileTypes() {
  // The control's count drops to zero before the rows go, so it has no reason to ask for them. The
  // map is emptied before the vector, because its pointers would otherwise outlive their rows.
  SetItemCount(0);
  byKey_.clear();
  rows_.clear();
  Refresh();
}

void FileTypesList::AddGroupItem(int group, int state) {
  auto row = std::make_unique<FileTypeCounts>(MakeFileTypeGroupKey(group));
  row->state = state;
  Insert(std::move(row));
  Changed();
}

// An empty result is ambiguous: it also is the key of the row for files without an extension.
CStr FileTypesList::GetItemKey(long index) const {
  const FileTypeCounts* row = Row(index);
  return row != nullptr ? CStr(row->GetKey()) : CStr();
}

void FileTypesList::ToggleItem(long index) {
  if (index < 0 || index >= static_cast<long>(rows_.size())) return;
  FileTypeCounts& row = *rows_[static_cast<size_t>(index)];
  // Changes this row alone. Ticking a group here does not reach its members, unlike
  // UpdateFileTypeChecked.
  row.state = row.state == kFileTypeChecked ? kFileTypeNotChecked : kFileTypeChecked;
  Changed();
}

void FileTypesList::GetCheckedGroups(BackupDirectoryConfig& record) const {
  TamberStringArray groups(50, 25);
  for (const auto& row : rows_) {
    // Only state 0 counts, so rows ticked through their group (state 2) are left out. The key is
    // built anew from the group index, which gives the record MakeFileTypeGroupKey's spelling and
    // not the counter's lower case.
    if (row->state == kFileTypeChecked) groups.Add(MakeFileTypeGroupKey(GetFileTypeGroupIndex(row->GetKey())));
  }
  record.excludeDirectories.SetValue(groups);
}

wxString FileTypesList::OnGetItemText(long index, long column) const {
  const FileTypeCounts* row = Row(index);
  if (row == nullptr) return wxString();
  const bool group = IsGroupRow(*row);
  switch (column) {
    case 0: {
      if (group) return wxString::FromUTF8(GetFileGroupName(GetFileTypeGroupIndex(row->GetKey())));
      const FileTypeInfo* info = FindFileTypeInfo(row->GetKey());
      if (info != nullptr) return wxString::FromUTF8(info->description);
      // Fallback for extensions without a known description: ".xyz" reads ".xyz File".
      return wxString::FromUTF8(row->GetKey()) + " File";
    }
    case 1:
      return wxString::Format("%d", static_cast<int>(row->count));
    case 2:
      return wxString::FromUTF8(static_cast<const char*>(FormatByteSize(row->size, false)));
    case 3: {
      if (!group) return wxString::FromUTF8(row->GetKey());
      wxString joined;
      for (int i = 0; i < row->extensions.GetCount(); ++i) {
        if (i > 0) joined += ", ";
        const CStr* extension = row->extensions.GetAt(i);
        // An empty extension would leave a bare comma in the text, so it is shown by a word, as in
        // ".doc, (none)".
        joined += extension == nullptr || extension->IsEmpty() ? wxString("(none)")
                                                                : wxString::FromUTF8(static_cast<const char*>(*extension));
      }
      return joined;
    }
    default:
      return wxString();
  }
}

int FileTypesList::OnGetItemImage(long index) const {
  const FileTypeCounts* row = Row(index);
  if (row == nullptr) return -1;
  // Tick states and picture slots are numbered differently: state 0 is ticked but slot 0 is the
  // empty box, so the state must not be returned directly.
  switch (row->state) {
    case kFileTypeChecked:
      return kImageChecked;
    case kFileTypeCheckedByGroup:
      return kImageCheckedByGroup;
    default:
      return kImageUnchecked;
  }
}

int FileTypesList::Compare(const FileTypeCounts& a, const FileTypeCounts& b, const ListSortState& state) {
  const bool groupA = IsGroupRow(a);
  // Returns before the direction is applied, which keeps groups on top in descending order as
  // well.
  if (groupA != IsGroupRow(b)) return groupA ? -1 : 1;
  int result = CompareColumn(a, b, state.sortColumn);
  // The tie-break result is negated along with the rest when descending. With counts 3 and 7 the
  // first column already gives -1, so the previous column is not consulted; with 3 and 3 it
  // decides.
  if (result == 0 && state.previousSortColumn != state.sortColumn)
    result = CompareColumn(a, b, state.previousSortColumn);
  return state.ascending ? result : -result;
}

void FileTypesList::SortItems() {
  const ListSortState state = sortState_;
  // A stable sort keeps rows that tie on both columns in their present order, so repeating a sort
  // does not shuffle them. Only the owning pointers change places, so byKey_ needs no update.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [&](const std::unique_ptr<FileTypeCounts>& a, const std::unique_ptr<FileTypeCounts>& b) {
                     return Compare(*a, *b, state) < 0;
                   });
  Refresh();
}
