/*
 * Implements a file or folder entry whose path and marker texts live either on the heap or in a
 * block pool, the pool field deciding which for the entry's whole life. Both texts go through
 * CopyText, FreeText and ReplaceText, and deletion follows the same field, so a pool must outlive
 * its entries. The rest works on the path: archive names are split into time and display name,
 * remote paths are mapped to local ones, and entries are compared for sorting.
 */
#include "disk/DirectoryEntry.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "config/BackupJobConfig.h"
#include "disk/PoolRecord.h"
#include "foundation/errors/OVException.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/strings/TamberText.h"

namespace {

const char kArchivePrefix[] = "ARCHIVE";
const char kResourceForkPrefix[] = "._";

}  // namespace

// A heap entry is a pooled one without pool: its texts then go to the heap.
DirectoryEntry::DirectoryEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime,
                               uint32 blockSize)
    : DirectoryEntry(static_cast<TamberBlockPool*>(nullptr), path, isDirectory, fileSize, modifiedTime, blockSize) {}

DirectoryEntry::DirectoryEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime,
                               uint32 blockSize, const CStr& attributes)
    : DirectoryEntry(path, isDirectory, fileSize, modifiedTime, blockSize) {
  this->attributes = attributes;
}

DirectoryEntry::DirectoryEntry(TamberBlockPool* pool, const char* path, bool isDirectory, int64 fileSize,
                               int64 modifiedTime, uint32 blockSize)
    : pool(pool),
      path(nullptr),
      marker(nullptr),
      isDirectory(isDirectory),
      fileSize(fileSize),
      blockSize(blockSize),
      modifiedTime(modifiedTime),
      hasResourceFork(false),
      next{},
      previous{} {
  this->path = CopyText(path);
}

// The delegated constructor has finished before the body runs, so if a copy below throws, the
// destructor still frees the path.
DirectoryEntry::DirectoryEntry(TamberBlockPool* pool, const DirectoryEntry& other)
    : DirectoryEntry(pool, other.path, other.isDirectory, other.fileSize, other.modifiedTime, other.blockSize) {
  if (other.marker != nullptr) marker = CopyText(other.marker);
  attributes = other.attributes;
  hasResourceFork = other.hasResourceFork;
}

DirectoryEntry::~DirectoryEntry() {
  FreeText(path);
  FreeText(marker);
}

void* DirectoryEntry::operator new(size_t size) { return ::operator new(size); }

void* DirectoryEntry::operator new(size_t size, TamberBlockPool* pool) {
  return AllocAlignedFromPool(*pool, size, alignof(DirectoryEntry));
}

// The pool field is read before the destructor ends the entry's life. A pooled entry is destroyed
// too, which releases its attributes, but its memory stays with the pool.
void DirectoryEntry::operator delete(DirectoryEntry* entry, std::destroying_delete_t) {
  const bool pooled = entry->pool != nullptr;
  entry->~DirectoryEntry();
  if (!pooled) ::operator delete(entry);
}

// Reached only when a constructor throws after a plain new; ordinary deletes take the destroying
// form above.
void DirectoryEntry::operator delete(void* memory) noexcept { ::operator delete(memory); }

// Pairs with the pool form of new when a constructor throws: the block simply stays in the pool.
void DirectoryEntry::operator delete(void*, TamberBlockPool*) noexcept {}

char* DirectoryEntry::CopyText(const char* text) {
  // A null text is stored as an empty one, so path is never null after construction.
  if (text == nullptr) text = "";
  if (pool != nullptr) return DupTextInPool(*pool, text);
  const size_t n = std::strlen(text) + 1;
  char* copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

void DirectoryEntry::FreeText(char* text) {
  if (pool == nullptr) delete[] text;
}

// Text no longer than the current one is written in place, which takes no further pool memory.
// Room is judged by the present length, not the original one: after "a/b/c" shrinks to "a",
// setting "a/b" allocates again.
void DirectoryEntry::ReplaceText(char*& field, const char* text) {
  if (field != nullptr && std::strlen(text) <= std::strlen(field)) {
    // memmove: the new text may be a part of the old one (a parent path).
    std::memmove(field, text, std::strlen(text) + 1);
    return;
  }
  // Copy before freeing, since text may point into the old field.
  char* copy = CopyText(text);
  FreeText(field);
  field = copy;
}

DirectoryEntry* DirectoryEntry::Clone() const { return new DirectoryEntry(static_cast<TamberBlockPool*>(nullptr), *this); }

void DirectoryEntry::SetPath(const char* newPath) { ReplaceText(path, newPath != nullptr ? newPath : ""); }

void DirectoryEntry::SetMarker(const char* newMarker) {
  if (newMarker == nullptr) {
    FreeText(marker);
    marker = nullptr;
    return;
  }
  ReplaceText(marker, newMarker);
}

const char* DirectoryEntry::GetFileName() const { return GetTextAfterLast(path, '/'); }

// "a/b/c.txt" gives "a/b"; both "c.txt" and "/c.txt" give an empty parent.
CStr DirectoryEntry::GetParentPath() const {
  const char* slash = std::strrchr(path, '/');
  CStr parent;
  if (slash != nullptr) parent.AppendBytes(path, static_cast<int>(slash - path));
  return parent;
}

// Accepts an optional "._", then "ARCHIVE", at least one digit and a '-'. "ARCHIVE1700-a.txt"
// yields time 1700 and name "a.txt"; "._ARCHIVE1700-a.txt" yields "._a.txt". The outputs are
// written only on success, and either may be null.
bool DirectoryEntry::ParseArchiveName(const char* fileName, int64* archiveTime, CStr* displayName) {
  const char* p = fileName;
  const bool companion = std::strncmp(p, kResourceForkPrefix, 2) == 0;
  if (companion) p += 2;
  if (std::strncmp(p, kArchivePrefix, sizeof kArchivePrefix - 1) != 0) return false;
  p += sizeof kArchivePrefix - 1;
  if (*p < '0' || *p > '9') return false;
  constexpr int64 kMax = std::numeric_limits<int64>::max();
  int64 t = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Tests before multiplying, so the sum cannot overflow. A number beyond the int64 range sticks
    // at the maximum while the remaining digits are still consumed.
    t = t > (kMax - digit) / 10 ? kMax : t * 10 + digit;
  }
  if (*p != '-') return false;
  if (archiveTime != nullptr) *archiveTime = t;
  if (displayName != nullptr) {
    *displayName = companion ? kResourceForkPrefix : "";
    *displayName += p + 1;
  }
  return true;
}

CStr DirectoryEntry::GetDisplayName() const {
  CStr display;
  if (ParseArchiveName(GetFileName(), nullptr, &display)) return display;
  return CStr(GetFileName());
}

// The empty path is ruled out first, because its second character would lie past the terminator.
bool DirectoryEntry::IsVersionArchiveRoot() const {
  // Almost every path fails on its second character; only then compare all.
  if (path[0] == 0 || path[1] != '~') return false;
  return std::strcmp(path, kVersionArchiveRoot) == 0;
}

// Clamps after the lookup, so a zero or negative result comes back as 1 whatever def was.
int64 DirectoryEntry::GetModifiedTimeNonZero(int64 def) const {
  const int64 t = GetModifiedTimeAttr(def);
  return t > 0 ? t : 1;
}

void DirectoryEntry::SetMacAttributes(const void* bytes, int length) {
  SetAttribute(kAttrMacAttributes, Base64EncodeToCStr(bytes, length, '=', '+', '/'));
}

// Swaps the remote base at the front of the path for the local folder. With local "C:\Data", base
// "docs" and path "docs/a/b.txt", the rest "/a/b.txt" is appended and the slashes turned, giving
// "C:\Data\a\b.txt". An empty path or base yields the local folder itself.
CStr DirectoryEntry::GetLocalPath(const BackupDirectoryConfig* directory) const {
  const CStr& localBase = directory->directoryName.GetValue();
  const CStr& remoteBase = directory->basePath.GetValue();
  if (path[0] == 0 || remoteBase.IsEmpty()) return localBase;

  CStr remotePath(path);
  if (!remotePath.StartsWith(remoteBase)) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr),
                      "localPath.StartsWith(dirConfig->basePath.value)");
  }
  // Exactly one separator must remain between the local folder and the
  // rest of the path. A base that is a lone separator (a folder kept at the
  // disk's root, "/", or the local root) leaves nothing of itself, which is
  // right: the rest of the path then carries the separator.
  int remoteLength = remoteBase.Len();
  int localLength = localBase.Len();
  const bool localEndsWithSeparator = localBase.EndsWithChar('\\') || localBase.EndsWithChar('/');
  // Base "docs/" with local "/home/u" drops from 5 to 4, so the rest keeps its leading slash. Base
  // "docs" with local "C:\" shortens the local part to "C:" instead. When both or neither end in a
  // separator, nothing changes.
  if (remoteBase.EndsWithChar('/') && !localEndsWithSeparator)
    --remoteLength;
  else if (!remoteBase.EndsWithChar('/') && localEndsWithSeparator)
    --localLength;

  CStr result;
  result.AppendBytes(localBase, localLength);
  result += path + remoteLength;
  // The remote '/' becomes the separator of the local folder's own style: a
  // Windows folder name (drive letter, backslashes) from another client's
  // settings keeps '\', a folder of this machine keeps '/'.
  const char localSeparator = IsSlashStylePath(localBase) ? '/' : '\\';
  if (localSeparator != '/' && result.NotEmpty()) result.ReplaceChar('/', localSeparator, 0);
  return result;
}

// Paths that differ only in case compare as equal.
int CompareEntriesByName(DirectoryEntry* a, DirectoryEntry* b) { return CompareStringsNoCase(a->path, b->path); }

// Files order before directories, then display names decide. "ARCHIVE5-a.txt" and "ARCHIVE9-a.txt"
// therefore compare as equal, since the archive time is not looked at.
int CompareEntriesNewestVersion(DirectoryEntry* a, DirectoryEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  return CompareStrings(a->GetDisplayName(), b->GetDisplayName());
}

// Equal paths order by ascending modified time, 100 before 200, then by marker. A missing marker
// counts as an empty one.
int CompareEntriesPathTimeMarker(DirectoryEntry* a, DirectoryEntry* b) {
  const int byPath = CompareStrings(a->path, b->path);
  if (byPath != 0) return byPath;
  if (a->modifiedTime != b->modifiedTime) return a->modifiedTime < b->modifiedTime ? -1 : 1;
  return CompareStrings(a->marker != nullptr ? a->marker : "", b->marker != nullptr ? b->marker : "");
}
