// Path and file helpers: taking paths apart and joining them, normalising
// separators, removing characters that Windows file names cannot hold,
// wildcard matching, creating missing folder chains and deleting folder
// trees, and small file-system facts (writable, empty, reachable), all on
// UTF-8 paths.
//
// Two kinds of path meet here. Local paths use '/' on this platform; the
// functions that touch the file system treat only '/' as a separator, since
// '\' is an ordinary character of a local name here. Online-disk paths use
// '/' too, while paths that come from Windows (other clients' backups and
// settings, the callback drive) use '\' and drive letters: the text functions
// that take a separator argument, or that the system's peers rely on to accept
// both ('\' or '/'), keep those rules unchanged.
//
// File-system access goes through the port layer (foundation/port/
// TamberPort.h) and the finder (foundation/TFileFinder.h). Every function may
// be called from any thread. Only the assertions of ReadHeader and
// IsDirectoryOnlineHelper and the "xInvalidDirectory" of GetParentDirectory
// throw (OVException); everything else reports failure by its result.
#pragma once

#include <cstdio>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// ---- Taking paths apart -----------------------------------------------------

// The last '\' or '/' of path, or null (also for a null path).
const char* FindLastPathSeparator(const char* path);
// The text after the last '\', and of that the text after the last '/'; the
// whole path when it has neither. Points into path.
const char* GetFileNameFromPath(const char* path);
// True when path starts with two backslashes.
bool IsUNCPath(const CStr& path);
// The parent of path by separator: "" for an empty path, for a path without
// separator and, with '\', for a drive or drive root ("C:", "C:\"); the path
// cut at its last separator otherwise, where with '\' a cut that ends in ':'
// keeps its '\' (C:\a gives C:\) and a lone '\' becomes "". With '/', /a/b
// gives /a and /a gives "".
CStr GetParentPath(const CStr& path, char separator);
// The path cut at its last separator ("" when that leaves a single '\');
// keeps no drive root (the parent of C:\dir is C:). Without separator: ""
// or, with throwIfNone, OVException 14 "xInvalidDirectory" "Path separator
// not found in \"<path>\"".
CStr GetParentDirectory(const char* path, bool throwIfNone, char separator);
// True when path begins with parent (exact bytes) and either ends there or
// continues with separator. A parent with a trailing separator matches only
// itself.
bool IsSameOrSubPath(const char* parent, const char* path, char separator);

// ---- Building and normalising paths -------------------------------------------

// path, the separator of its style ('/' when IsSlashStylePath, else '\')
// unless path already ends with it, then name.
CStr JoinPath(const char* path, const char* name);
// The same with '\' when windowsStyle, else '/'.
CStr JoinPathWithSeparator(const char* path, const char* name, bool windowsStyle);
// A copy with every '\' and '/' replaced by c.
CStr ReplacePathSeparators(const char* path, char c);
// Brings path to the separator of platform (PathSeparatorForPlatform): the
// other separator is replaced; with '/' runs of '/' collapse and a leading
// '/' is forced (an empty path becomes "/"); with '\' doubled backslashes
// collapse except a leading pair (UNC). mode 1 then appends a missing
// trailing separator, mode 2 removes all trailing separators, any other mode
// leaves the end alone.
void FixPathSeparators(CStr& path, int mode, int platform);
// Removes '"', '*', '<', '>', '?', '|' and every ':' except one at index 1
// (a drive colon); a path starting with '/' keeps all its colons.
void SanitizeLocalPath(CStr& path);

// Paths of a drive whose kit speaks UTF-16 Windows paths. (The name OVFS
// belongs to the drive class of drive/ovfs, which a file may see beside
// these.)
namespace DrivePaths {
// The drive path in disk form: "\" becomes "", every '\' becomes '/'.
void ToDiskPath(const char16_t* windowsPath, CStr& diskPath);
// The reverse: "" becomes "\", every '/' becomes '\'.
CStr ToWindowsPath(CStr diskPath);
}  // namespace DrivePaths

// ---- Matching -------------------------------------------------------------------

// Glob match of name against pattern with "*" and "?", bytes compared
// exactly or through tolower when ignoreCase; the time taken grows with
// pattern length times name length at most. With stopAtSeparator neither
// wildcard matches separator. The character after a "*" is compared
// literally to choose where the rest may match, so "*?x" matches only names
// holding a literal "?" followed by x. A pattern that ends in "*" matches the
// rest of the name, separators included.
bool WildcardMatch(const char* pattern, const char* name, bool ignoreCase, bool stopAtSeparator,
                   char separator);

// ---- Directories and files ---------------------------------------------------

// Creates every missing folder above the last '/' of path (the last
// component itself is not created), parents first, calling created(dir,
// data) for each folder made (created may be null). path is cut and
// restored in place. True when the folder above the last '/' exists at the
// end (also when another thread made it meanwhile); true for a path without
// '/' or whose only '/' is the root. False when a folder cannot be made,
// also when a file (or anything else that is not a folder) stands where it
// belongs: that file is left as it is and the caller reports the path.
bool CreateParentDirectories(char* path, void (*created)(const char* dir, void* data), void* data);
// Creates dir and all missing parents. False for a null or empty dir.
bool CreateDirectories(const char* dir);
// CreateDirectories for the program's own folders (caches, failed uploads,
// logs): every folder it makes is this user's alone (mode 0700); existing
// ones keep their mode.
bool CreatePrivateDirectories(const char* dir);
// Deletes everything below dir, then dir; returns RemoveDirUTF8's result for
// dir (0 when removed). Symbolic links below dir are neither followed nor
// removed, so a folder that holds one stays. An empty or null dir does
// nothing and gives 0.
int DeleteDirectoryTree(const char* dir);
// Creates and deletes the file ".$$$is-writeable-test$$$.tmp" in dir; true
// when it could be created. An existing file or link of that name is never
// opened: another free name beside it is used instead.
bool IsDirectoryWritable(const char* dir);
// True when a search of dir (folders and links included) finds nothing; also
// for a folder that cannot be read.
bool IsDirectoryEmpty(const char* dir);
// True when dir holds at least one folder that is not a link.
bool HasSubdirectories(const char* dir);
// True when path or one of its ancestors (by GetParentPath with '/', so the
// root itself is not asked) is an existing folder. One trailing '/' is
// ignored.
bool IsPathOnExistingVolume(CStr path);
// Whether a folder is reachable now: it lists an entry (a plain file among
// them is opened and closed, which wakes a sleeping network or removable
// volume), or it is writable. With tryParent an unreachable folder's parents
// are tried while they are longer than two bytes and hold a '/' at index 2
// or later. dir null: OVException 89 "backupDir".
bool IsDirectoryOnlineHelper(const char* dir, bool tryParent);
// IsDirectoryOnlineHelper, and once more after 250 ms when it fails.
bool IsDirectoryOnline(const char* dir, bool tryParent);
// True when the program's folder followed directly by name exists; false
// when the two together reach 1024 bytes.
bool FileExistsInProgramDirectory(const char* name);
// Zeroes headerSize bytes of header, then reads up to headerSize bytes of the
// file into it; the bytes read (0 when it cannot be opened). Throws 89 for
// headerSize < 0 ("headerSize >= 0"), a null filename ("filename") or a null
// header ("header").
int ReadHeader(const char* filename, void* header, int headerSize);
// The size of an open stream, which is left at its start; -1 when it cannot
// be positioned.
int64 GetStreamSize(FILE* stream);
