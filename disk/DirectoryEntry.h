// DirectoryEntry: one file or directory of an online disk, as a listing,
// the directory cache and the storage formats describe it.
//
// An entry lives either on the heap (GetDirectoryEntry, Clone and the heap
// constructors: the caller deletes it) or in the string pool of the
// DirectoryList that made it (the listing deletes it; it must not outlive the
// listing). `delete` is right for both kinds: a pooled entry runs its
// destructor and leaves its memory to the pool.
//
// The attribute string holds pairs "key" NUL "value" NUL ... (the keys below);
// its length covers every pair, NUL bytes included.
//
// Thread rule: an entry is used by one thread at a time (its owner's).
// Nothing here throws except GetLocalPath (OVException 89 xAssertFailed) and
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BackupDirectoryConfig;
class TamberBlockPool;

// Keys of the attribute string.
inline constexpr const char kAttrMD5[] = "md5";          // 32 lower-case hex digits of the content
inline constexpr const char kAttrCreationTime[] = "btime";  // Unix seconds
inline constexpr const char kAttrModifiedTime[] = "mtime";  // of the local file the data came from
inline constexpr const char kAttrChangeTime[] = "ctime";
inline constexpr const char kAttrWindowsAttributes[] = "wattr";  // unsigned 32-bit bits
inline constexpr const char kAttrMode[] = "mode";                // POSIX st_mode, unsigned decimal
inline constexpr const char kAttrMacAttributes[] = "mattr";      // standard Base64 of the Finder data

// The folder of the file-version archive; the drive layer and the monitor
// treat it specially.
inline constexpr const char kVersionArchiveRoot[] = "/~VersionArchive";

class DirectoryEntry {
 public:
  // Heap entries: the path is copied to the heap; no marker, no resource fork.
  DirectoryEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime, uint32 blockSize);
  DirectoryEntry(const char* path, bool isDirectory, int64 fileSize, int64 modifiedTime, uint32 blockSize,
                 const CStr& attributes);
  // Pooled entries, made only as `new (pool) DirectoryEntry(pool, ...)`: the
  // texts are copied into pool.
  DirectoryEntry(TamberBlockPool* pool, const char* path, bool isDirectory, int64 fileSize,
                 int64 modifiedTime, uint32 blockSize);
  // A pooled copy of other (a heap copy for a null pool): path, marker,
  // sizes, times, attributes and the resource-fork flag.
  DirectoryEntry(TamberBlockPool* pool, const DirectoryEntry& other);
  ~DirectoryEntry();

  DirectoryEntry(const DirectoryEntry&) = delete;
  DirectoryEntry& operator=(const DirectoryEntry&) = delete;

  // Heap allocation of the heap entries.
  static void* operator new(size_t size);
  // Pool allocation of the pooled entries (aligned). Throws std::bad_alloc.
  static void* operator new(size_t size, TamberBlockPool* pool);
  // Runs the destructor; frees the memory only of a heap entry.
  static void operator delete(DirectoryEntry* entry, std::destroying_delete_t);
  // Cleanup of a constructor that threw.
  static void operator delete(void* memory) noexcept;
  static void operator delete(void* memory, TamberBlockPool* pool) noexcept;

  // A new heap entry (the caller deletes it) with every field of this one.
  DirectoryEntry* Clone() const;

  // Replace the path (marker); in place when the new text is not longer,
  // else a new copy in the pool or on the heap. A null marker clears it.
  void SetPath(const char* newPath);
  void SetMarker(const char* newMarker);

  // The text after the last '/', the whole path when there is none.
  const char* GetFileName() const;
  // The text before the last '/', empty when there is none.
  CStr GetParentPath() const;
  // The file name without an archive prefix ("ARCHIVE<digits>-name" gives
  // name, "._ARCHIVE<digits>-name" gives "._name").
  CStr GetDisplayName() const;
  // True for exactly "/~VersionArchive".
  bool IsVersionArchiveRoot() const;

  // ---- Attributes (a null key or value changes nothing) -------------------
  const char* GetAttribute(const char* key) const { return attributes.FindAttribute(key); }
  int64 GetAttributeInt64(const char* key, int64 def) const { return attributes.GetAttributeInt64(key, def); }
  unsigned GetAttributeInt(const char* key, unsigned def) const { return attributes.GetAttributeUInt(key, def); }
  void SetAttribute(const char* key, const char* value) { attributes.SetAttribute(key, value); }
  void SetAttributeInt64(const char* key, int64 value) { attributes.SetAttributeInt64(key, value); }
  void SetAttributeInt(const char* key, unsigned value) { attributes.SetAttributeUInt(key, value); }

  const char* GetMD5() const { return GetAttribute(kAttrMD5); }
  int64 GetCreationTime(int64 def) const { return GetAttributeInt64(kAttrCreationTime, def); }
  void SetCreationTime(int64 t) { SetAttributeInt64(kAttrCreationTime, t); }
  int64 GetModifiedTimeAttr(int64 def) const { return GetAttributeInt64(kAttrModifiedTime, def); }
  void SetModifiedTimeAttr(int64 t) { SetAttributeInt64(kAttrModifiedTime, t); }
  // "mtime" (def when absent) when above 0, else 1: callers that set a local
  // file's time never set it to the epoch or before.
  int64 GetModifiedTimeNonZero(int64 def) const;
  int64 GetChangeTime(int64 def) const { return GetAttributeInt64(kAttrChangeTime, def); }
  void SetChangeTime(int64 t) { SetAttributeInt64(kAttrChangeTime, t); }
  unsigned GetWindowsAttributes(unsigned def) const { return GetAttributeInt(kAttrWindowsAttributes, def); }
  void SetWindowsAttributes(unsigned bits) { SetAttributeInt(kAttrWindowsAttributes, bits); }
  // "mattr" = standard Base64 of the bytes.
  void SetMacAttributes(const void* bytes, int length);

  // The entry's local file inside a backup or sync folder: "directoryName"
  // followed by the path after "basePath", with the local separator of
  // "directoryName". Throws 89 xAssertFailed when the path is not below
  // "basePath".
  CStr GetLocalPath(const BackupDirectoryConfig* directory) const;

  // Splits an archived file's name "ARCHIVE<digits>-name" (or
  // "._ARCHIVE<digits>-name") into its archive time and display name
  // ("name", or "._name"). False for any other name. Digits beyond the range
  // of int64 give its largest value.
  static bool ParseArchiveName(const char* fileName, int64* archiveTime, CStr* displayName);

  // ---- Fields ----------------------------------------------------------------
  // Read freely; change path and marker only through SetPath and SetMarker.

  TamberBlockPool* pool;  // null: entry and texts on the heap
  char* path;             // complete remote path; "" for the root
  char* marker;           // 2.0 object marker, or null
  bool isDirectory;
  int64 fileSize;
  uint32 blockSize;       // 2.0 data block size; 0 for the other formats
  int64 modifiedTime;     // Unix seconds as the storage knows it
  CStr attributes;
  bool hasResourceFork;   // an AppleDouble companion "._name" was merged away

  // Links of the owning list (TamberList link 0).
  DirectoryEntry* next[1];
  DirectoryEntry* previous[1];

 private:
  char* CopyText(const char* text);
  void FreeText(char* text);
  void ReplaceText(char*& field, const char* text);
};

// ---- Compare callbacks of DirectoryList::Sort and BubbleSort --------------
// Negative, 0 or positive, as strcmp.

// Whole path, ASCII case-insensitive.
int CompareEntriesByName(DirectoryEntry* a, DirectoryEntry* b);
// Files before directories; then display name, byte order.
int CompareEntriesNewestVersion(DirectoryEntry* a, DirectoryEntry* b);
// Path (byte order), then modifiedTime (older first), then marker (byte
// order; none counts as empty).
int CompareEntriesPathTimeMarker(DirectoryEntry* a, DirectoryEntry* b);
