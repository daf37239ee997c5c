/*
 * Answers the sync engine's questions about names and paths, mostly by comparing bytes, and also
 * finds the desktop monitor, closes a reader's stale database and caps waits. UnderRootLength
 * finds where a root ends within a path; LocalToRemotePath and EventSubfolderToRemote build the
 * online path from what follows. RemoteToLocalPath goes the other way, one name at a time, and
 * refuses the whole path over one bad name. Two process-wide atomics hold the monitor owner and
 * the wait cap, each starting at a value that means not set.
 */
#include "sync/SyncUtil.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVException.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPath.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/port/PresenceLock.h"
#include "foundation/port/TamberPort.h"
#include "sync/SyncDB.h"

namespace SyncUtil {
namespace {

// Files that systems keep for themselves in any folder; copying them to
// another computer would at best be noise and at worst overwrite that
// computer's own.
constexpr const char* kIgnoredFileNames[] = {
    "Thumbs.db", "hiberfil.sys", "pagefile.sys",  "boot.ini", "IO.SYS",
    "MSDOS.SYS", "NTDETECT.COM", "ntldr",          "Sample Pictures.lnk",
};

// Extensions of files that exist only while something is being written.
constexpr const char* kIgnoredExtensions[] = {".tmp", kRestoringSuffix, kSyncingSuffix, kCaseTestSuffix};

// Mac system folder names after their leading '.'.
constexpr const char* kMacSystemFolders[] = {"fseventsd", "Spotlight-V100", "dbfseventsd", "Trash", "Trashes", "vol"};

constexpr const char* kTempSuffixes[] = {kSyncingSuffix, kRestoringSuffix, kCaseTestSuffix};

// length must be text's own length. Testing it first keeps text + length - n from pointing before
// the start of a text shorter than the suffix.
bool EndsWith(const char* text, size_t length, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

char LocalSeparatorOf(const char* root) { return IsSlashStylePath(root) ? '/' : '\\'; }

// The length of path's part that is root, or -1 when path is not under
// root.
int UnderRootLength(const char* root, const char* path, bool ignoreCase) {
  if (root == nullptr || path == nullptr) return -1;
  const size_t n = std::strlen(root);
  const int same = ignoreCase ? strncasecmp(root, path, n) : std::strncmp(root, path, n);
  if (same != 0) return -1;
  const char separator = LocalSeparatorOf(root);
  // Equality over n bytes means path has at least n bytes, so path[n] can be read. It must end a
  // name: "/S" with "/S/a" gives 2, with "/Sa" it does not match here.
  if (path[n] == 0 || path[n] == separator) return static_cast<int>(n);
  // A root ending in its separator already stops at a name boundary: "/S/" with "/S/a" gives 3,
  // although path[3] is 'a'.
  if (n > 0 && root[n - 1] == separator) return static_cast<int>(n);
  return -1;
}

// -1 means not set. The wider signed type holds every uint32 account number without one of them
// turning into that mark.
std::atomic<int64> monitorOwner{-1};

}  // namespace

bool IsIgnoredSyncFileName(const char* name) {
  if (name == nullptr) return false;
  if (std::strstr(name, kSyncDatabaseName) != nullptr) return true;
  // The extension starts at the last '.', so an entry in the list can match only if its single '.'
  // comes first: "a.doc.$$$syncing$$$" gives ".$$$syncing$$$".
  if (const char* extension = std::strrchr(name, '.')) {
    for (const char* ignored : kIgnoredExtensions)
      if (std::strcmp(extension, ignored) == 0) return true;
  }
  if (name[0] == '~' && name[1] == '$') return true;
  for (const char* ignored : kIgnoredFileNames)
    if (std::strcmp(name, ignored) == 0) return true;
  // Skipping one character accepts either case of the first letter; the test of name[0] keeps name
  // + 1 from passing the end of an empty name.
  if (name[0] != 0 && std::strcmp(name + 1, "esktop.ini") == 0) return true;
  return std::strcmp(name, kFolderIconFileName) == 0;
}

bool IsDisposableFileName(const char* name) {
  if (name == nullptr) return false;
  if (IsSyncTempFile(name)) return true;
  for (const char* system : kIgnoredFileNames)
    if (std::strcmp(name, system) == 0) return true;
  if (name[0] != 0 && std::strcmp(name + 1, "esktop.ini") == 0) return true;
  return std::strcmp(name, kFolderIconFileName) == 0;
}

bool IsIgnoredSyncFile(const TFoundFile& file) { return IsIgnoredSyncFileName(file.name); }

bool IsMacSystemFolderName(const char* name) {
  if (name == nullptr || name[0] != '.') return false;
  for (const char* folder : kMacSystemFolders)
    if (std::strcmp(name + 1, folder) == 0) return true;
  return false;
}

bool IsHiddenSystemAttributes(int64 attributes) {
  // The invalid word arrives as -1 from 64-bit fields and as 0xFFFFFFFF from
  // 32-bit ones ("wattr" of a listing).
  if (attributes == INVALID_FILE_ATTRIBUTES || attributes == 0xFFFFFFFFLL) return false;
  // Hidden is 0x2 and system 0x4, so the mask is 0x6: attributes 0x12 leave 0x2 and fail, 0x16
  // leave 0x6 and pass.
  constexpr int64 both = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  return (attributes & both) == both;
}

bool IsIgnoredSyncDirectory(const TFoundFile& folder) {
  return IsHiddenSystemAttributes(folder.attributes) || IsMacSystemFolderName(folder.name);
}

bool IsSyncTempFile(const char* path) {
  if (path == nullptr) return false;
  const size_t length = std::strlen(path);
  for (const char* suffix : kTempSuffixes)
    if (EndsWith(path, length, suffix)) return true;
  return false;
}

bool IsSyncDatabasePath(const char* path) {
  if (path == nullptr) return false;
  // Only the start of the final name counts: "/S/.sync.db-wal" matches, while "/S/old.sync.db"
  // does not, though IsIgnoredSyncFileName ignores that name too.
  return std::strncmp(GetFileNameFromPath(path), kSyncDatabaseName, std::strlen(kSyncDatabaseName)) == 0;
}

CStr PathToConflictedPath(const char* path, int copyCount) {
  OV_ASSERT(copyCount > 0);
  OV_ASSERT(path != NULL);
  const CStr suffix = CStr::FromFormat(kConflictSuffixFormat, copyCount);
  const char* name = GetFileNameFromPath(path);
  // Searching the name and not the path keeps a folder's '.' out of it: "/S/v1.2/readme" becomes
  // "/S/v1.2/readme - Conflict 1". Only the last extension moves: "a.tar.gz" with 2 gives "a.tar -
  // Conflict 2.gz".
  const char* dot = std::strrchr(name, '.');
  // A leading dot starts a hidden name, not an extension.
  CStr out;
  if (dot == nullptr || dot == name) {
    out = path;
    out += suffix;
    return out;
  }
  out.AppendBytes(path, static_cast<int>(dot - path));
  out += suffix;
  out += dot;
  return out;
}

CStr GetResourceForkPath(const char* path, char separator) {
  OV_ASSERT(path != NULL);
  const char* last = std::strrchr(path, separator);
  CStr out;
  if (last == nullptr) {
    out = kResourceForkPrefix;
    out += path;
    return out;
  }
  // The added 1 keeps the separator: for "/S/a.txt" the last one is at 2, so the 3 bytes "/S/" are
  // copied.
  out.AppendBytes(path, static_cast<int>(last - path) + 1);
  out += kResourceForkPrefix;
  out += last + 1;
  return out;
}

bool IsSafeLocalName(const char* name, int length) {
  if (name == nullptr) return false;
  const size_t n = length < 0 ? std::strlen(name) : static_cast<size_t>(length);
  if (n == 0) return false;
  if (n == 1 && name[0] == '.') return false;
  if (n == 2 && name[0] == '.' && name[1] == '.') return false;
  // With a given length the name may be a piece of a longer path, as in RemoteToLocalPath. A NUL
  // inside it would cut the name short wherever it is later read as a C string.
  return std::memchr(name, '/', n) == nullptr && std::memchr(name, 0, n) == nullptr;
}

bool IsPathUnderLocalRoot(const char* root, const char* path, bool ignoreCase) {
  return UnderRootLength(root, path, ignoreCase) >= 0;
}

CStr LocalToRemotePath(const char* localRoot, const char* basePath, const char* localPath) {
  const int rootLength = UnderRootLength(localRoot, localPath, false);
  OV_ASSERT(rootLength >= 0);
  const char separator = LocalSeparatorOf(localRoot);
  const char* rest = localPath + rootLength;
  while (*rest == separator) ++rest;
  // Every trailing '/' of the base counts as one, as on the way in, so that
  // a path mapped in and out comes back the same.
  CStr out(basePath ? basePath : "");
  while (out.EndsWithChar('/')) out.Truncate(out.Len() - 1);
  // The base has no trailing '/' left here, so "/B//" and "/B" both give "/B/a" for "a" below the
  // root, and "/" gives "/a". For the root itself the last trim leaves "/B".
  out.AppendChar('/');
  CStr below(rest);
  if (separator != '/') below.ReplaceChar(separator, '/', 0);
  out += below;
  while (out.EndsWithChar('/')) out.Truncate(out.Len() - 1);
  return out;
}

bool RemoteToLocalPath(const char* localRoot, const char* basePath, const char* remotePath, CStr& localPath) {
  if (localRoot == nullptr || basePath == nullptr || remotePath == nullptr) return false;
  size_t baseLength = std::strlen(basePath);
  while (baseLength > 0 && basePath[baseLength - 1] == '/') --baseLength;
  // A base of "/" has length 0 here and matches any path; the next test then still asks for a
  // leading '/' or an empty path.
  if (std::strncmp(basePath, remotePath, baseLength) != 0) return false;
  const char* rest = remotePath + baseLength;
  if (*rest != 0 && *rest != '/') return false;  // "/S2" is not below "/S"

  const char separator = LocalSeparatorOf(localRoot);
  CStr out(localRoot);
  // Each round starts with rest on a '/' and takes the name after it: "/B/a/b" with base "/B" and
  // root "/S" appends "a", then "b", giving "/S/a/b". An empty name between two '/' gets past the
  // break below and is refused.
  while (*rest == '/') {
    const char* name = rest + 1;
    const char* end = std::strchr(name, '/');
    const int length = end ? static_cast<int>(end - name) : static_cast<int>(std::strlen(name));
    // A folder's listed path may end in one '/'.
    if (length == 0 && end == nullptr) break;
    if (!IsSafeLocalName(name, length)) return false;
    // The local side's separator must not hide in a name either.
    if (separator != '/' && std::memchr(name, separator, static_cast<size_t>(length)) != nullptr) return false;
    if (!out.EndsWithChar(separator)) out.AppendChar(separator);
    out.AppendBytes(name, length);
    if (end == nullptr) break;
    rest = end;
  }
  // The result is assigned only once every name has passed, so a refusal halfway leaves no partial
  // path with the caller.
  localPath = out;
  return true;
}

CStr EventSubfolderToRemote(const char* subfolder, const char* eventLocalPath, const char* eventRemotePath) {
  const int rootLength = UnderRootLength(eventLocalPath, subfolder, false);
  OV_ASSERT(rootLength >= 0);
  // Nothing is trimmed or inserted at the joint, so both event paths must agree on a trailing '/':
  // "/S/a" with "/S" and "/B" gives "/B/a", but with "/S" and "/B/" it gives "/B//a".
  CStr out(eventRemotePath ? eventRemotePath : "");
  CStr below(subfolder + rootLength);
  if (LocalSeparatorOf(eventLocalPath) != '/') below.ReplaceChar('\\', '/', 0);
  out += below;
  return out;
}

CStr MonitorLockPath(uint32 uid) {
  return CStr::FromFormat("%s/%s", port::RuntimeDirectoryOf(uid).c_str(), kMonitorLockFileName);
}

void SetMonitorOwner(uint32 uid) { monitorOwner.store(uid); }

uint32 GetMonitorOwner() {
  const int64 owner = monitorOwner.load();
  return owner < 0 ? static_cast<uint32>(geteuid()) : static_cast<uint32>(owner);
}

bool IsMonitorMutexPresent(bool local) {
  const uint32 uid = local ? static_cast<uint32>(geteuid()) : GetMonitorOwner();
  return port::IsPresenceLockHeld(static_cast<const char*>(MonitorLockPath(uid)));
}

void DiscardDatabaseIfMarked(SyncDatabaseReader& reader, int64 now) {
  std::lock_guard<std::mutex> hold(reader.lock);
  // The limit itself still counts as fresh: opened at 100, the database stays open at 104 and is
  // closed at 105.
  if (reader.db == nullptr || !reader.db->IsOpen() || now - reader.openedAt <= kDatabaseReaderIdleSeconds) return;
  CStr flag;
  try {
    flag = reader.db->GetMeta(kDeleteAsapKey);
  } catch (OVException&) {
    // Unreadable now: closed all the same, and looked at again on the next open.
  }
  // The flag had to be read while the database was open, and the file is unlinked only after this
  // reader has let go of it.
  reader.db->Close();
  if (flag == kDeleteAsapValue) unlink(SyncDB::PathInFolder(reader.folder));
}

namespace {
std::atomic<int> g_waitCapMilliseconds{0};
}  // namespace

void SetWaitCapSeconds(const char* seconds) {
  const long value = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
  // The range is tested before multiplying, so the product is at most 3599000 and fits an int.
  // "30" gives 30000; text without a leading number reads as 0 and clears an earlier cap.
  g_waitCapMilliseconds.store(value > 0 && value < 3600 ? static_cast<int>(value) * 1000 : 0);
}

int CappedWaitMilliseconds(int milliseconds) {
  const int cap = g_waitCapMilliseconds.load();
  // The cap only shortens: with 5000, a wait of 60000 becomes 5000 and one of 2000 stays. A cap of
  // 0 changes nothing.
  return cap > 0 && cap < milliseconds ? cap : milliseconds;
}

}  // namespace SyncUtil
