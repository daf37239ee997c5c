// The platform-independent half of the port layer's file functions: the
// attribute and time forms and the path conversion rules.
#include <strings.h>

#include <cstring>
#include <vector>

#include "foundation/strings/TamberText.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/port/TamberPort.h"

namespace {

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr int64 kFileTimeOfUnixEpoch = 116444736000000000LL;
constexpr int64 kFileTimeUnitsPerSecond = 10000000LL;

// Windows keeps its short path limit for paths below this many bytes
// (terminator included); longer ones need the long-path prefix.
constexpr size_t kMaxShortPath = 260;

// Units of the prefix UTF8ToUTF16Path writes in front of path (0, 4 or 7).
int LongPathPrefixUnits(const char* path) {
  if (path[0] == '.') return 0;
  if (std::strlen(path) + 1 <= kMaxShortPath) return 0;
  if (std::strncmp(path, "\\\\?\\", 4) == 0) return 0;
  return (path[0] == '\\' && path[1] == '\\') ? 7 : 4;
}

}  // namespace

int64 UnixTimeToFileTime(int64 seconds) {
  return seconds * kFileTimeUnitsPerSecond + kFileTimeOfUnixEpoch;
}

int64 FileTimeToUnixTime(int64 fileTime) {
  return (fileTime - kFileTimeOfUnixEpoch) / kFileTimeUnitsPerSecond;
}

bool UTF8ToUTF16Path(const char* path, char16_t* buffer, int units) {
  if (path == nullptr || buffer == nullptr || units <= 0) return false;
  const int prefix = LongPathPrefixUnits(path);
  const char* rest = path;
  if (prefix > 0) {
    if (units <= prefix) return false;
    const char16_t* text = prefix == 7 ? u"\\\\?\\UNC" : u"\\\\?\\";
    for (int i = 0; i < prefix; ++i) buffer[i] = text[i];
    if (prefix == 7) rest = path + 1;  // "\\server" becomes "\\?\UNC\server"
  }
  const int left = units - prefix;
  // The converter answers an empty result for a buffer of one unit; a
  // non-empty rest does not fit there.
  if (rest[0] != 0 && left <= 1) return false;
  return TamberUnicode::UTF8ToUTF16(rest, buffer + prefix, left, nullptr);
}

int NormalizeFileAttributes(int attributes, bool isDirectory) {
  if (attributes == -1) {
    return static_cast<int>(isDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
  }
  constexpr int kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
  int result = attributes & kKept;
  if (isDirectory) {
    result |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (result == 0) {
    result = FILE_ATTRIBUTE_NORMAL;
  }
  return result;
}

CStr MakeDrivePath(const char* remotePath, const char* drive) {
  CStr result;
  if (drive != nullptr && drive[0] != 0) {
    result += drive;
    result += ':';
  }
  if (remotePath == nullptr || remotePath[0] == 0) {
    result += '/';
  } else {
    result += remotePath;
  }
  return result;
}

bool IsSystemFolderName(const char* name) {
  if (name == nullptr) return false;
  static const char* const kNames[] = {"$Recycle.Bin", "RECYCLER", "RECYCLED",
                                       "System Volume Information"};
  for (const char* candidate : kNames) {
    if (strcasecmp(name, candidate) == 0) return true;
  }
  return false;
}

namespace port {

bool IsConvertiblePath(const char* path, int units, bool longPathPrefix) {
  if (path == nullptr || units <= 0) return false;
  const int prefix = longPathPrefix ? LongPathPrefixUnits(path) : 0;
  if (IsASCII(path)) {
    // One unit per byte; the UNC form drops one backslash of the path.
    const int length = static_cast<int>(std::strlen(path)) - (prefix == 7 ? 1 : 0);
    return length + prefix + 1 <= units;
  }
  if (path[0] != 0 && units <= 1) return false;
  char16_t stackBuffer[kPathUnitsLong];
  std::vector<char16_t> heapBuffer;
  char16_t* buffer = stackBuffer;
  if (units > kPathUnitsLong) {
    heapBuffer.resize(static_cast<size_t>(units));
    buffer = heapBuffer.data();
  }
  if (longPathPrefix) return UTF8ToUTF16Path(path, buffer, units);
  return TamberUnicode::UTF8ToUTF16(path, buffer, units, nullptr);
}

}  // namespace port
