#include "backup/block/RestoreFileList.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"

bool IsSafeLocalName(const char* name, int length) {
  if (name == nullptr || length <= 0) return false;
  if (std::memchr(name, '/', static_cast<size_t>(length)) != nullptr) return false;
  if (std::memchr(name, 0, static_cast<size_t>(length)) != nullptr) return false;
  return !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}

bool IsSafeDirectoryPath(const CStr& path) {
  const int length = path.Len();
  const char* text = path;
  if (length == 0 || text[0] != '/') return false;
  if (std::memchr(text, 0, static_cast<size_t>(length)) != nullptr) return false;
  int start = 1;
  while (start <= length) {
    int end = start;
    while (end < length && text[end] != '/') ++end;
    if (end > start && !IsSafeLocalName(text + start, end - start)) return false;
    start = end + 1;
  }
  return true;
}

namespace {

// Splits a file path at its last separator: '/' for a path that starts
// with '/', else '\'. The directory keeps the separator; a path without
// one lies in "/".
void SplitFilePath(const char* path, CStr& directory, CStr& name) {
  const CStr whole(path != nullptr ? path : "");
  const char separator = whole.Len() > 0 && whole[0] == '/' ? '/' : '\\';
  const int last = whole.ReverseFind(separator);
  if (last < 0) {
    directory = "/";
    name = whole;
    return;
  }
  whole.Left(last + 1, directory);
  whole.Mid(last + 1, whole.Len() - last - 1, name);
}

// Decimal; text that is not a number reads as 0 and one beyond 64 bits as
// the nearest 64-bit value.
int64 ReadNumber(const TXMLElement* element, const char* name, const char* fallback) {
  return strtoll(element->GetAttribute(name, fallback), nullptr, 10);
}

CStr ReadText(const TXMLElement* element, const char* name) { return CStr(element->GetAttribute(name, "")); }

const CStr& LookUpString(const std::vector<CStr>& strings, int64 index) {
  if (index < 0 || index >= static_cast<int64>(strings.size())) {
    OV_THROW_FORMAT(xXMLParseFailed, "String index out of range: %lld", static_cast<long long>(index));
  }
  return strings[static_cast<size_t>(index)];
}

// Sizes come from outside: the sum stops at the largest value instead of
// wrapping.
int64 AddSize(int64 total, int64 size) {
  int64 sum;
  if (__builtin_add_overflow(total, size, &sum)) return size > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

void RequireSafe(bool safe, const CStr& what) {
  if (!safe) OV_THROW_FORMAT(xXMLParseFailed, "Unsafe name in restore list: %s", static_cast<const char*>(what));
}

// Whether the entry's names and directories keep each target inside the
// folder the entry names: a file's names are single names, a directory's
// names are empty, and target directories are absolute paths without "."
// or ".." parts. Remote directories are only read from (a vault may hold
// the paths of another system), so only their names are held to the rule.
void CheckEntry(const RestoreFileInfo& entry) {
  RequireSafe(IsSafeDirectoryPath(entry.localPath), entry.localPath);
  if (entry.isDir) {
    RequireSafe(entry.localFileName.IsEmpty(), entry.localFileName);
    RequireSafe(entry.remoteFileName.IsEmpty(), entry.remoteFileName);
  } else {
    RequireSafe(IsSafeLocalName(entry.localFileName), entry.localFileName);
    RequireSafe(IsSafeLocalName(entry.remoteFileName), entry.remoteFileName);
  }
}

}  // namespace

RestoreFileInfo* RestoreFileList::AddFile(const char* remotePath, const char* localPath, bool isDir,
                                          bool hasResourceFork, int64 lastModified, bool isLocalRestore,
                                          int64 fileSize, RestoreSyncClient* syncJob, int moveExistingToConflict,
                                          int tag) {
  auto entry = std::make_unique<RestoreFileInfo>();
  if (isDir) {
    entry->remotePath = remotePath != nullptr ? remotePath : "";
    entry->localPath = localPath != nullptr ? localPath : "";
  } else {
    SplitFilePath(remotePath, entry->remotePath, entry->remoteFileName);
    SplitFilePath(localPath, entry->localPath, entry->localFileName);
  }
  entry->isDir = isDir;
  entry->hasResourceFork = hasResourceFork;
  entry->lastModified = lastModified;
  entry->isLocalRestore = isLocalRestore;
  entry->fileSize = fileSize;
  entry->syncJob = syncJob;
  entry->moveExistingToConflict = moveExistingToConflict;
  entry->tag = tag;
  totalSize = AddSize(totalSize, fileSize);
  AddTail(entry.get());
  return entry.release();
}

void RestoreFileList::RemoveFilesWithTag(int tag) {
  RestoreFileInfo* cursor = nullptr;
  for (RestoreFileInfo* entry = GetFirstSafe(&cursor); entry != nullptr; entry = GetNextSafe(&cursor)) {
    if (entry->tag != tag) continue;
    Remove(entry);
    totalSize = AddSize(totalSize, entry->fileSize == INT64_MIN ? INT64_MAX : -entry->fileSize);
    delete entry;
  }
}

void RestoreFileList::SortAndRemoveDuplicates() {
  std::vector<RestoreFileInfo*> entries;
  entries.reserve(static_cast<size_t>(GetCount()));
  for (RestoreFileInfo* entry = GetFirst(); entry != nullptr; entry = GetNext(entry)) entries.push_back(entry);
  auto compare = [](const RestoreFileInfo* a, const RestoreFileInfo* b) {
    const int byDirectory = std::strcmp(a->localPath, b->localPath);
    if (byDirectory != 0) return byDirectory < 0;
    return std::strcmp(a->localFileName, b->localFileName) < 0;
  };
  // Stable: of two entries for one target the one listed first is kept.
  std::stable_sort(entries.begin(), entries.end(), compare);
  RemoveAll(false);
  const RestoreFileInfo* kept = nullptr;
  for (RestoreFileInfo* entry : entries) {
    if (kept != nullptr && kept->localPath.EqualsCStr(entry->localPath) &&
        kept->localFileName.EqualsCStr(entry->localFileName)) {
      delete entry;
      continue;
    }
    AddTail(entry);
    kept = entry;
  }
}

void RestoreFileList::Clear() {
  RemoveAll(true);
  totalSize = 0;
}

void RestoreFileList::SerializeTo(CStr& out) const {
  // The list's walk locks; a const writer still walks the same links.
  auto* self = const_cast<RestoreFileList*>(this);
  std::unordered_map<std::string, int> index;
  std::vector<const char*> strings;
  index.reserve(5000);
  auto indexOf = [&](const CStr& text) {
    auto [it, added] = index.try_emplace(std::string(text, static_cast<size_t>(text.Len())),
                                         static_cast<int>(strings.size()));
    if (added) strings.push_back(text);
    return it->second;
  };
  out.AppendFormat("<restoreFileList defaultOwner='%s' restoreOptions='%d'><restoreFiles>",
                   static_cast<const char*>(XMLEncode(defaultOwner)), restoreOptions);
  for (RestoreFileInfo* e = self->GetFirst(); e != nullptr; e = self->GetNext(e)) {
    const int local = indexOf(e->localPath);
    const int remote = indexOf(e->remotePath);
    out.AppendFormat(
        "<file remotePath='%d' remoteFileName='%s' localPath='%d' localFileName='%s' lastModified='%I64d' "
        "hasResourceFork='%d' isLocalRestore='%d' isDir='%d' fileSize='%I64d' />",
        remote, static_cast<const char*>(XMLEncode(e->remoteFileName)), local,
        static_cast<const char*>(XMLEncode(e->localFileName)), e->lastModified, e->hasResourceFork ? 1 : 0,
        e->isLocalRestore ? 1 : 0, e->isDir ? 1 : 0, e->fileSize);
  }
  out += "</restoreFiles><strings>";
  for (const char* text : strings) out.AppendFormat("<s>%s</s>", static_cast<const char*>(XMLEncode(text)));
  out += "</strings></restoreFileList>";
}

void RestoreFileList::DeserializeFrom(const TXMLElement* element) {
  TXMLElement* root = TXMLElement::FindChild(element, "restoreFileList");
  if (root == nullptr) OV_THROW(xXMLParseFailed, "Expected restoreFileList");
  const CStr owner(root->GetAttribute("defaultOwner", ""));
  const int options = static_cast<int>(ReadNumber(root, "restoreOptions", "0"));
  TXMLElement* files = root->FindChild("restoreFiles");
  if (files == nullptr) OV_THROW(xXMLParseFailed, "Unable to find files");
  TXMLElement* stringsElement = root->FindChild("strings");
  if (stringsElement == nullptr) OV_THROW(xXMLParseFailed, "Unable to find strings");

  std::vector<CStr> strings;
  // The element lists have no lock (TNullMutex): leaving a walk early by a
  // throw blocks nothing.
  for (TXMLElement* s = stringsElement->children.GetFirst(); s != nullptr; s = stringsElement->children.GetNext(s)) {
    strings.emplace_back(s->GetText());
  }
  if (strings.empty()) {
    defaultOwner = owner;
    restoreOptions = options;
    return;
  }

  // Read whole before anything is kept: a list with one unsound entry is
  // refused as a whole, so no restore runs half of it.
  std::vector<std::unique_ptr<RestoreFileInfo>> read;
  for (TXMLElement* f = files->children.GetFirst(); f != nullptr; f = files->children.GetNext(f)) {
    auto entry = std::make_unique<RestoreFileInfo>();
    entry->remotePath = LookUpString(strings, ReadNumber(f, "remotePath", "0"));
    entry->remoteFileName = ReadText(f, "remoteFileName");
    entry->localPath = LookUpString(strings, ReadNumber(f, "localPath", "0"));
    entry->localFileName = ReadText(f, "localFileName");
    if (CompareFileNames(entry->localFileName, entry->remoteFileName) == 0) {
      entry->localFileName = entry->remoteFileName;
    }
    entry->lastModified = ReadNumber(f, "lastModified", "0");
    entry->hasResourceFork = ReadNumber(f, "hasResourceFork", "0") != 0;
    entry->isLocalRestore = ReadNumber(f, "isLocalRestore", "1") != 0;
    entry->isDir = ReadNumber(f, "isDir", "0") != 0;
    // A negative size means nothing; it must not shrink the total either.
    entry->fileSize = std::max<int64>(ReadNumber(f, "fileSize", "0"), 0);
    CheckEntry(*entry);
    read.push_back(std::move(entry));
  }
  defaultOwner = owner;
  restoreOptions = options;
  for (std::unique_ptr<RestoreFileInfo>& entry : read) {
    totalSize = AddSize(totalSize, entry->fileSize);
    AddTail(entry.release());
  }
}
