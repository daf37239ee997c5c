#include "foundation/files/TamberPath.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/files/TamberPortable.h"
#include "foundation/strings/TamberUnicode.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/TamberPort.h"

namespace {

// Location of the throws whose file, line and function peers and reports
// know this module by.
const char kUtilSource[] = "TamberUtil";

CStr FromString(const std::string& text) {
  CStr out(static_cast<int>(text.size()));
  out.AppendBytes(text.data(), static_cast<int>(text.size()));
  return out;
}

}  // namespace

// ---- Taking paths apart -----------------------------------------------------

const char* FindLastPathSeparator(const char* path) {
  if (!path) return nullptr;
  const char* back = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (!back) return slash;
  if (!slash) return back;
  return back > slash ? back : slash;
}

const char* GetFileNameFromPath(const char* path) {
  if (!path) return path;
  if (const char* back = std::strrchr(path, '\\')) path = back + 1;
  if (const char* slash = std::strrchr(path, '/')) path = slash + 1;
  return path;
}

bool IsUNCPath(const CStr& path) { return path.Len() >= 2 && path[0] == '\\' && path[1] == '\\'; }

CStr GetParentPath(const CStr& path, char separator) {
  if (path.IsEmpty()) return CStr();
  if (separator == '\\' && (path.EndsWith(":") || path.EndsWith(":\\"))) return CStr();
  int cut = path.ReverseFind(separator);
  if (cut < 0) return CStr();
  CStr parent;
  path.Left(cut, parent);
  if (separator == '\\' && parent.EndsWithChar(':')) parent.AppendChar('\\');
  if (parent.Equals("\\")) parent.Empty();
  return parent;
}

CStr GetParentDirectory(const char* path, bool throwIfNone, char separator) {
  const char* cut = path ? std::strrchr(path, separator) : nullptr;
  if (!cut) {
    if (throwIfNone) {
      CStr message;
      message.Format("Path separator not found in \"%s\"", path ? path : "");
      throw OVException(xInvalidDirectory, kUtilSource, 1565, "GetParentDirectory", "xInvalidDirectory",
                        static_cast<const OVException*>(nullptr), static_cast<const char*>(message));
    }
    return CStr();
  }
  CStr parent;
  parent.AppendBytes(path, static_cast<int>(cut - path));
  if (parent.Equals("\\")) parent.Empty();
  return parent;
}

bool IsSameOrSubPath(const char* parent, const char* path, char separator) {
  if (!parent || !path) return false;
  size_t n = std::strlen(parent);
  if (std::strncmp(parent, path, n) != 0) return false;
  return path[n] == '\0' || path[n] == separator;
}

// ---- Building and normalising paths -------------------------------------------

CStr JoinPathWithSeparator(const char* path, const char* name, bool windowsStyle) {
  const char separator = windowsStyle ? '\\' : '/';
  CStr out(path ? path : "");
  if (!out.EndsWithChar(separator)) out.AppendChar(separator);
  out += name;
  return out;
}

CStr JoinPath(const char* path, const char* name) {
  return JoinPathWithSeparator(path, name, !IsSlashStylePath(path));
}

CStr ReplacePathSeparators(const char* path, char c) {
  std::string text = path ? path : "";
  for (char& ch : text)
    if (ch == '\\' || ch == '/') ch = c;
  return FromString(text);
}

void FixPathSeparators(CStr& path, int mode, int platform) {
  const char sep = PathSeparatorForPlatform(platform);
  const char other = sep == '/' ? '\\' : '/';
  std::string text(static_cast<const char*>(path), static_cast<size_t>(path.Len()));
  for (char& ch : text)
    if (ch == other) ch = sep;
  if (sep == '/') {
    for (size_t at; (at = text.find("//")) != std::string::npos;) text.erase(at, 1);
    if (text.empty() || text[0] != '/') text.insert(text.begin(), '/');
  } else {
    // A leading pair of backslashes is a UNC path and stays.
    for (size_t at; (at = text.find("\\\\", 1)) != std::string::npos;) text.erase(at, 1);
  }
  if (mode == 1) {
    if (text.empty() || text.back() != sep) text += sep;
  } else if (mode == 2) {
    while (!text.empty() && text.back() == sep) text.pop_back();
  }
  path = FromString(text);
}

void SanitizeLocalPath(CStr& path) {
  const bool keepColons = path.StartsWithChar('/');
  std::string text;
  text.reserve(static_cast<size_t>(path.Len()));
  for (int i = 0; i < path.Len(); ++i) {
    const char c = path[i];
    if (std::strchr("\"*<>?|", c) && c != '\0') continue;
    if (c == ':' && i != 1 && !keepColons) continue;
    text += c;
  }
  path = FromString(text);
}

namespace DrivePaths {

void ToDiskPath(const char16_t* windowsPath, CStr& diskPath) {
  std::string text(static_cast<const char*>(TamberUnicode::UTF16ToUTF8String(windowsPath)));
  if (text == "\\") text.clear();
  for (char& ch : text)
    if (ch == '\\') ch = '/';
  diskPath = FromString(text);
}

CStr ToWindowsPath(CStr diskPath) {
  if (diskPath.IsEmpty()) return CStr("\\");
  std::string text(static_cast<const char*>(diskPath), static_cast<size_t>(diskPath.Len()));
  for (char& ch : text)
    if (ch == '/') ch = '\\';
  return FromString(text);
}

}  // namespace DrivePaths

// ---- Matching -------------------------------------------------------------------

namespace {

bool SameChar(char a, char b, bool ignoreCase) {
  if (a == b) return true;
  return ignoreCase && std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// The first place from at where the rest of a pattern may start after a
// star: a name character equal to the pattern character after the star.
// The star never takes a separator in with stopAtSeparator, though the
// separator itself may be that place. False when no such place is left.
bool FindResumePoint(const char*& at, char next, bool ignoreCase, bool stopAtSeparator, char separator) {
  for (const char* n = at; *n; ++n) {
    if (SameChar(*n, next, ignoreCase)) {
      at = n;
      return true;
    }
    if (stopAtSeparator && *n == separator) return false;
  }
  return false;
}

}  // namespace

bool WildcardMatch(const char* pattern, const char* name, bool ignoreCase, bool stopAtSeparator,
                   char separator) {
  if (!pattern || !name) return false;
  // Only the last star is ever tried again: whatever an earlier star could
  // take in on a later try, the last one can take in just as well. That
  // keeps the work to pattern length times name length, whatever the
  // pattern.
  const char* p = pattern;
  const char* n = name;
  const char* afterStar = nullptr;  // the pattern after the last star
  const char* resume = nullptr;     // where the name goes on after that star
  for (;;) {
    if (*p && *n) {
      if (*p == '*') {
        ++p;
        if (!*p) return true;
        afterStar = p;
        resume = n;
        if (!FindResumePoint(resume, *p, ignoreCase, stopAtSeparator, separator)) return false;
        n = resume;
        continue;
      }
      const bool same = *p == '?' ? !(stopAtSeparator && *n == separator) : SameChar(*p, *n, ignoreCase);
      if (same) {
        ++p;
        ++n;
        continue;
      }
    } else if ((p[0] == '*' && p[1] == '\0') || (!*p && !*n)) {
      return true;
    }
    // No match from here: the last star takes in one more character.
    if (!afterStar || (stopAtSeparator && *resume == separator)) return false;
    ++resume;
    if (!FindResumePoint(resume, *afterStar, ignoreCase, stopAtSeparator, separator)) return false;
    p = afterStar;
    n = resume;
  }
}

// ---- Directories and files ---------------------------------------------------

bool CreateParentDirectories(char* path, void (*created)(const char* dir, void* data), void* data) {
  if (!path) return false;
  char* cut = std::strrchr(path, '/');
  if (!cut) return true;
  // The root always exists.
  if (cut == path) return true;
  *cut = '\0';
  bool result = true;
  if (!IsDirectoryUTF8(path)) {
    if (!CreateParentDirectories(path, created, data)) {
      result = false;
    } else if (CreateDirUTF8(path)) {
      if (created) created(path, data);
    } else if (IsDirectoryUTF8(path)) {
      // Another thread or process made it between the test and the create.
    } else {
      // Something else stands where the folder belongs, often a file of the
      // user's: it is never deleted to make room.
      result = false;
    }
  }
  *cut = '/';
  return result;
}

bool CreateDirectories(const char* dir) {
  if (!dir || !*dir) return false;
  std::string copy = dir;
  copy += '/';
  return CreateParentDirectories(copy.data(), nullptr, nullptr);
}

bool CreatePrivateDirectories(const char* dir) {
  if (!dir || !*dir) return false;
  std::string copy = dir;
  while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
  copy += '/';
  // The mode is set on each new folder whatever the umask let through.
  return CreateParentDirectories(
      copy.data(), [](const char* made, void*) { port::EnsurePrivateDirectory(made); }, nullptr);
}

int DeleteDirectoryTree(const char* dir) {
  if (!dir || !*dir) return 0;
  TFileFinder finder;
  for (TFoundFile* entry = finder.FindFirst(dir, "*", true, false); entry; entry = finder.FindNext()) {
    std::string child = dir;
    child += '/';
    child += entry->name;
    if (entry->IsDirectory()) DeleteDirectoryTree(child.c_str());
    else UnlinkUTF8(child.c_str());
  }
  return RemoveDirUTF8(dir);
}

bool IsDirectoryWritable(const char* dir) {
  if (!dir) return false;
  std::string folder = dir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  // "x" (O_EXCL) never opens what is already there: a left-over test file,
  // or a link an other user placed to have us truncate its target.
  std::string name = folder + ".$$$is-writeable-test$$$.tmp";
  FILE* f = FOpenUTF8(name.c_str(), "wbx");
  if (!f && errno == EEXIST) {
    std::random_device random;
    for (int attempt = 0; attempt < 8 && !f; ++attempt) {
      name = folder + ".$$$is-writeable-test$$$." + std::to_string(random()) + ".tmp";
      f = FOpenUTF8(name.c_str(), "wbx");
      if (!f && errno != EEXIST) break;
    }
  }
  if (!f) return false;
  std::fclose(f);
  UnlinkUTF8(name.c_str());
  return true;
}

bool IsDirectoryEmpty(const char* dir) {
  TFileFinder finder;
  return finder.FindFirst(dir, "*", true, true) == nullptr;
}

bool HasSubdirectories(const char* dir) {
  TFileFinder finder;
  for (TFoundFile* entry = finder.FindFirst(dir, "*", true, false); entry; entry = finder.FindNext()) {
    if (entry->IsDirectory()) {
      finder.FindClose();
      return true;
    }
  }
  return false;
}

bool IsPathOnExistingVolume(CStr path) {
  if (path.Len() > 1 && path.EndsWithChar('/')) path.DeleteRight(1);
  while (path.NotEmpty()) {
    if (IsDirectoryUTF8(path)) return true;
    path = GetParentPath(path, '/');
  }
  return false;
}

bool IsDirectoryOnlineHelper(const char* dir, bool tryParent) {
  if (!dir) {
    throw OVException(xAssertFailed, kUtilSource, __LINE__, "IsDirectoryOnlineHelper", "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "backupDir");
  }
  {
    TFileFinder finder;
    if (TFoundFile* entry = finder.FindFirst(dir, "*", true, true)) {
      // Reading a file wakes the volume. Only a plain file is opened: a FIFO
      // would block the open and a device may act on it; links are not
      // followed.
      const int64 notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
      if (!(entry->GetAttributes() & notPlain)) {
        std::string file = dir;
        if (file.empty() || file.back() != '/') file += '/';
        file += entry->name;
        finder.FindClose();
        if (FILE* f = FOpenUTF8(file.c_str(), "rb")) std::fclose(f);
      }
      return true;
    }
  }
  const bool writable = IsDirectoryWritable(dir);
  if (!writable && tryParent) {
    CStr parent = GetParentPath(CStr(dir), '/');
    if (parent.Len() > 2 && parent.Find('/', 2) >= 2) return IsDirectoryOnlineHelper(parent, true);
  }
  return writable;
}

bool IsDirectoryOnline(const char* dir, bool tryParent) {
  if (IsDirectoryOnlineHelper(dir, tryParent)) return true;
  // A sleeping disk or a share that is being reconnected often answers the
  // second time.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return IsDirectoryOnlineHelper(dir, tryParent);
}

bool FileExistsInProgramDirectory(const char* name) {
  if (!name) return false;
  std::string path = port::ProgramDirectory();
  if (path.size() + std::strlen(name) >= 1024) return false;
  path += name;
  return FileExistsUTF8(path.c_str());
}

int ReadHeader(const char* filename, void* header, int headerSize) {
  const char* failed = nullptr;
  int line = 0;
  if (headerSize < 0) {
    failed = "headerSize >= 0";
    line = 573;
  } else if (!filename) {
    failed = "filename";
    line = 574;
  } else if (!header) {
    failed = "header";
    line = 575;
  }
  if (failed) {
    throw OVException(xAssertFailed, kUtilSource, line, "ReadHeader", "xAssertFailed",
                      static_cast<const OVException*>(nullptr), failed);
  }
  std::memset(header, 0, static_cast<size_t>(headerSize));
  FILE* f = FOpenUTF8(filename, "rb");
  if (!f) return 0;
  size_t n = std::fread(header, 1, static_cast<size_t>(headerSize), f);
  std::fclose(f);
  return static_cast<int>(n);
}

int64 GetStreamSize(FILE* stream) {
  if (!stream || fseeko(stream, 0, SEEK_END) != 0) return -1;
  const int64 size = static_cast<int64>(ftello(stream));
  fseeko(stream, 0, SEEK_SET);
  return size;
}
