#include "backup/selection/AsyncBackupEnumerator.h"

#include <cctype>
#include <cstring>

#include "backup/jobs/BackupUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"

namespace {

int CompareTypeNames(const char* itemKey, const char* key) {
  return CompareStringsNoCase(itemKey, key);
}

// Type states of the selection dialog.
constexpr int kTypeNotChecked = 1;
constexpr int kTypeCheckedByGroup = 2;

}  // namespace

AsyncBackupEnumerator::AsyncBackupEnumerator(const BackupDirectoryConfig& directory,
                                             BackupJobConfig* job, bool countTypes,
                                             const char* readerSID)
    : AsyncThread("AsyncBackupEnumerator"),
      directory_(directory, false),
      types_(HashStringNoCase, CompareTypeNames),
      countTypes_(countTypes),
      readerSID_(readerSID != nullptr ? readerSID : "") {
  directory_.SetOwner(job);
}

AsyncBackupEnumerator::~AsyncBackupEnumerator() {
  // The walk reads the record and fills the table: both must outlive it.
  StopAndWait();
  types_.RemoveAll(true);
}

int AsyncBackupEnumerator::ExecuteAsyncThread() {
  // Ends any impersonation, of the share connection or of the reader, when
  // the walk ends or fails.
  ScopedUserFileAccess reader(readerSID_);
  if (reader.Refused()) return 0;
  bool impersonated = false;
  if (directory_.GetOwner() != nullptr)
    BackupUtil::ConnectIfNetworkShare(directory_.directoryName.GetValue(), directory_.GetOwner(),
                                      impersonated);
  BackupDirectorySearch search(&directory_, false);
  search.Search(this, false, nullptr, false, false, false);
  return 0;
}

void AsyncBackupEnumerator::OnFile(const char* directoryPath, TFoundFile* entry, int reason,
                                   bool* stop) {
  (void)directoryPath;
  if (IsStopRequested()) {
    *stop = true;
    return;
  }
  filesSeen_.fetch_add(1, std::memory_order_relaxed);
  if (reason == kIncluded) {
    includedFiles_.fetch_add(1, std::memory_order_relaxed);
    includedBytes_.fetch_add(entry->size, std::memory_order_relaxed);
  } else {
    excludedFiles_.fetch_add(1, std::memory_order_relaxed);
    excludedBytes_.fetch_add(entry->size, std::memory_order_relaxed);
  }
  // Files left out for their type still show in the type list, so that the
  // user can tick the type; files left out for other reasons do not.
  if (countTypes_ && (reason == kIncluded || reason == kExcludedFileType))
    CountType(entry->name, entry->size);
}

void AsyncBackupEnumerator::OnDirectory(const char* directoryPath, TFoundFile* entry, int reason,
                                        bool* stop) {
  (void)directoryPath;
  (void)entry;
  (void)reason;
  if (IsStopRequested()) *stop = true;
}

void AsyncBackupEnumerator::OnSkippedEntry(const char* path, bool isDirectory, int skipReason,
                                           int error, bool* stop) {
  (void)path;
  (void)isDirectory;
  (void)skipReason;
  (void)error;
  if (IsStopRequested()) *stop = true;
}

void AsyncBackupEnumerator::CountType(const char* fileName, int64 size) {
  const char* dot = std::strrchr(fileName, '.');
  const char* extension = dot != nullptr ? dot : "";
  const int group = GetFileGroupForName(extension);
  const CStr key = MakeFileTypeGroupKey(group);

  const bool keyListed = directory_.fileList.GetValue().Contains(key);
  AddToTypeEntry(extension, size, keyListed ? kTypeCheckedByGroup : kTypeNotChecked, nullptr);
  if (group != 0) AddToTypeEntry(key, size, kTypeNotChecked, extension);
}

void AsyncBackupEnumerator::AddToTypeEntry(const char* name, int64 size, int newState,
                                           const char* extension) {
  // The same cut as the stored name, so that a long extension finds its
  // entry again.
  FileTypeCounts probe(name);
  // Lookup, change and insert as one step under the bucket's lock: readers
  // (ForEachTypeCount) visit entries under the same lock.
  types_.Lock(probe.name);
  FileTypeCounts* entry = types_.Lookup(probe.name);
  if (entry == nullptr) {
    entry = new FileTypeCounts(probe.name);
    for (char* c = entry->name; *c != 0; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    entry->state = newState;
    types_.Add(entry);
  }
  entry->count += 1;
  entry->size += size;
  if (extension != nullptr && !entry->extensions.Contains(extension)) entry->extensions.Add(extension);
  types_.Unlock(probe.name);
}

void AsyncBackupEnumerator::ForEachTypeCount(bool (*function)(FileTypeCounts* entry, void* context),
                                             void* context) {
  types_.ForEach(function, context);
}

FileTypeCounts* AsyncBackupEnumerator::FindTypeCount(const char* name) {
  FileTypeCounts probe(name);
  return types_.Lookup(probe.name);
}
