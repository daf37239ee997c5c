/*
 * Keeps the rows of a folder list in order and answers questions about them without touching a
 * window. Add places a new row by basePath, while Sort reorders the rows by the columns recorded
 * in a ListSortState; both rest on CompareBytes. The pool keeps the item objects, so the code here
 * deletes or replaces the folder records inside them itself.
 */
#include "monitor/dialogs/BackupDirectoryItems.h"

#include <cstring>

#include "foundation/files/TamberPath.h"

namespace {

// The key of column, or null for a column without one.
const CStr* KeyOf(const BackupDirectoryItem* item, int column) {
  if (item->config == nullptr) return nullptr;
  if (column == 0) return &item->config->basePath.GetValue();
  if (column == 1) return &item->config->directoryName.GetValue();
  return nullptr;
}

int CompareForSort(BackupDirectoryItem* a, BackupDirectoryItem* b, void* state) {
  return BackupDirectoryItems::CompareByColumn(a, b, *static_cast<const ListSortState*>(state));
}

}  // namespace

// From the initial state, a click on 0 sorts by 0 ascending, a second one flips it to descending,
// and a click on 1 sorts by 1 ascending with 0 as the tie-breaker.
void ListSortState::Click(int column) {
  if (column != sortColumn) {
    ascending = true;
    previousSortColumn = sortColumn;
    sortColumn = column;
  } else {
    ascending = !ascending;
  }
}

int CompareBytes(const CStr& a, const CStr& b) {
  const size_t lengthA = static_cast<size_t>(a.Len());
  const size_t lengthB = static_cast<size_t>(b.Len());
  // Only the common length is compared first. For "/a" and "/a/b" those two bytes are equal, so
  // the lengths 2 and 4 decide and the result is -1.
  const int bytes = std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                lengthA < lengthB ? lengthA : lengthB);
  if (bytes != 0) return bytes < 0 ? -1 : 1;
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

BackupDirectoryItems::BackupDirectoryItems() : items_(50, 25) {}

int BackupDirectoryItems::Add(BackupDirectoryConfig* config, const char* displayText, int unchecked) {
  int index = -1;
  BackupDirectoryItem* item = items_.AddNew(&index);
  if (item == nullptr) {
    delete config;
    return -1;
  }
  item->config = config;
  item->unchecked = unchecked;
  item->displayText = displayText != nullptr ? displayText : "";
  int place = index;
  // With "/a" and "/c" present, a new "/b" starts at row 2; "/c" moves down to 2, "/a" stops the
  // walk and "/b" lands in row 1. A row without a record compares equal and stops it too.
  for (int b = index - 1; b >= 0; --b) {
    if (CompareNew(item, items_.GetAt(b)) >= 0) break;
    items_.SetAt(b + 1, items_.GetAt(b));
    place = b;
  }
  items_.SetAt(place, item);
  return place;
}

bool BackupDirectoryItems::Update(BackupDirectoryConfig* config, const char* displayText, int unchecked) {
  const CStr wanted(displayText != nullptr ? displayText : "");
  for (int i = 0; i < items_.GetCount(); ++i) {
    BackupDirectoryItem* item = items_.GetAt(i);
    if (CompareBytes(item->displayText, wanted) != 0) continue;
    // The row keeps its place and text even when the new record has another basePath.
    item->unchecked = unchecked;
    delete item->config;
    item->config = config;
    return true;
  }
  return false;
}

int BackupDirectoryItems::GetDirectories(ConfigList<BackupDirectoryConfig>& out) const {
  out.RemoveAll(true);
  for (int i = 0; i < items_.GetCount(); ++i) {
    const BackupDirectoryItem* item = items_.GetAt(i);
    if (item->unchecked != 0 || item->config == nullptr) continue;
    // The trimming below edits this copy, so the row's own record keeps its separator.
    auto* copy = new BackupDirectoryConfig(*item->config, true);
    CStr name = copy->directoryName.GetValue();
    // One separator goes, so that "/data/" and "/data" are one folder; the
    // root keeps its only character.
    if (name.Len() > 1 && (name.EndsWithChar('\\') || name.EndsWithChar('/'))) {
      name.DeleteRight(1);
      copy->directoryName.SetValue(name);
    } else if (name.Len() == 1 && name.EndsWithChar('\\')) {
      // A lone backslash becomes the empty name; a lone "/" matches neither branch and stays.
      copy->directoryName.SetValue("");
    }
    out.Append(copy);
  }
  // Counts unchecked rows too, so it can exceed the number of records in out.
  return items_.GetCount();
}

std::string SyncDisplayPath(CStr path) {
  CStr prefix;
  prefix.Format("%s%c", "/sync", '/');
  // The prefix includes the slash, so "/syncother" is returned as it is.
  if (!path.StartsWith(prefix) && !path.Equals("/sync")) return static_cast<const char*>(path);
  FixPathSeparators(path, 2, 1);
  // Must come before the substr: "/sync/" is normalised to "/sync", whose 5 characters are fewer
  // than the prefix's 6, and substr throws for a start past the end.
  if (path.Equals("/sync")) return std::string();
  // Normalisation keeps the prefix: it only collapses what follows it.
  std::string shown = static_cast<const char*>(path);
  return shown.substr(prefix.Len());
}

void BackupDirectoryItems::Clear() {
  for (int i = 0; i < items_.GetCount(); ++i) {
    BackupDirectoryItem* item = items_.GetAt(i);
    delete item->config;
    // The pooled item lives on, so a pointer left here would be deleted again later.
    item->config = nullptr;
  }
  items_.RemoveAll();
}

bool BackupDirectoryItems::ContainsPath(const char* path) const {
  if (path == nullptr) return false;
  const size_t length = std::strlen(path);
  for (int i = 0; i < items_.GetCount(); ++i) {
    const BackupDirectoryItem* item = items_.GetAt(i);
    if (item->config == nullptr) continue;
    const CStr& name = item->config->directoryName.GetValue();
    // An exact match: "/data/" does not find "/data". Unchecked rows count as well.
    if (static_cast<size_t>(name.Len()) == length && std::memcmp(static_cast<const char*>(name), path, length) == 0) {
      return true;
    }
  }
  return false;
}

void BackupDirectoryItems::Sort(const ListSortState& state) {
  // The cast only fits the callback's untyped state parameter; CompareForSort reads it as const
  // again.
  items_.Sort(&CompareForSort, const_cast<ListSortState*>(&state));
}

int BackupDirectoryItems::CompareByColumn(const BackupDirectoryItem* a, const BackupDirectoryItem* b,
                                          const ListSortState& state) {
  int result = 0;
  int column = state.sortColumn;
  while (result == 0 && column != -1) {
    const CStr* keyA = KeyOf(a, column);
    const CStr* keyB = KeyOf(b, column);
    if (keyA != nullptr && keyB != nullptr) result = CompareBytes(*keyA, *keyB);
    // Moves on to the previous column once, then ends. This needs the two columns to differ, which
    // Click ensures; if they were equal, a tie would loop forever.
    column = column == state.sortColumn ? state.previousSortColumn : -1;
  }
  return state.ascending ? result : -result;
}

int BackupDirectoryItems::CompareNew(const BackupDirectoryItem* newItem, const BackupDirectoryItem* other) {
  if (newItem->config == nullptr || other->config == nullptr) return 0;
  return CompareBytes(newItem->config->basePath.GetValue(), other->config->basePath.GetValue());
}
