// The port layer's file and directory functions.
//
// Every path is UTF-8 text; local paths use '/'. The rest of the system
// touches the local file system only through these functions, so that it
// sees one model of a file everywhere: the Windows attribute word that files
// carry to the online disks ("wattr"), derived here from the POSIX mode, and
// times in Unix seconds with the creation time where the file system keeps
// one (the birth time), else the last-write time.
//
// Paths are limited as the stored formats and the other platforms' clients
// expect: a path is "convertible" when its UTF-16 form fits the function's
// buffer (kPathUnitsShort or kPathUnitsLong units, counting a 4-unit long-path
// prefix for paths of 260 bytes and more and the terminating NUL). Bytes that
// are not UTF-8 are passed to the file system unchanged, so files with such
// names stay reachable.
//
// Failures are reported by the result (false, -1, an invalid handle) with
// errno left as the failing system call set it, except CreateDirUTF8 with a
// null path and CreateHardlinkUTF8, which throw OVException. The functions
// keep no state and may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

// An open file of the port layer: a POSIX descriptor.
using FileHandle = int;
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;

// ---- Windows attribute words (32-bit, as Windows defines them) ------------
inline constexpr uint32 FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32 FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32 FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32 FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32 FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32 FILE_ATTRIBUTE_DEVICE = 0x40;
inline constexpr uint32 FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32 FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32 FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr uint32 FILE_ATTRIBUTE_OFFLINE = 0x1000;
// GetFileAttributesUTF8's failure value.
inline constexpr int INVALID_FILE_ATTRIBUTES = -1;

// ---- CreateFileUTF8 arguments (the Windows values the callers pass) -------
inline constexpr uint32 GENERIC_READ = 0x80000000u;
inline constexpr uint32 GENERIC_WRITE = 0x40000000u;
inline constexpr uint32 FILE_SHARE_READ = 0x1;
inline constexpr uint32 FILE_SHARE_WRITE = 0x2;
inline constexpr uint32 FILE_SHARE_DELETE = 0x4;
inline constexpr uint32 CREATE_NEW = 1;
inline constexpr uint32 CREATE_ALWAYS = 2;
inline constexpr uint32 OPEN_EXISTING = 3;
inline constexpr uint32 OPEN_ALWAYS = 4;
inline constexpr uint32 TRUNCATE_EXISTING = 5;
inline constexpr uint32 FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr uint32 FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;

// UTF-16 buffer sizes (units, prefix and NUL included) that decide which
// paths are convertible: kPathUnitsShort for GetFileAttributesUTF8 (and the
// three tests built on it), RenameUTF8, MoveToRecycleBinUTF8 and
// GetFreeDiskSpaceUTF8 (which counts no prefix); kPathUnitsLong for all
// other path functions.
inline constexpr int kPathUnitsShort = 1024;
inline constexpr int kPathUnitsLong = 1031;

// ---- Conversion and attribute form (portable) ------------------------------

// FILETIME (100 ns since 1601-01-01 UTC) from Unix seconds and back
// (truncating).
int64 UnixTimeToFileTime(int64 seconds);
int64 FileTimeToUnixTime(int64 fileTime);

// The UTF-16 form of a path in a buffer of `units` units: "\\?\" in front of
// a path of 260 bytes or more (with its terminator more than 260) that does
// not start with '.' or "\\?\", "\\?\UNC" plus the path from its second
// character for such a path starting with two backslashes. Bytes that are not
// UTF-8 become U+FFFD. True when at least one unit was written (false for
// null, or when the result does not fit).
bool UTF8ToUTF16Path(const char* path, char16_t* buffer, int units);

// The stored attribute form: -1 (none known) gives DIRECTORY or NORMAL;
// otherwise only READONLY, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE and NORMAL are
// kept (mask 0xB7), DIRECTORY is added for a directory, and an empty word of
// a file becomes NORMAL.
int NormalizeFileAttributes(int attributes, bool isDirectory);

// True when the path starts with '/'.
bool IsAbsolutePath(const char* path);

// An online-disk path in local form: the empty path becomes "/"; when drive
// is not empty, drive and ':' go in front. Online-disk and local paths share
// the '/' separator here.
CStr MakeDrivePath(const char* remotePath, const char* drive);

// Case-insensitive equality with "$Recycle.Bin", "RECYCLER", "RECYCLED" or
// "System Volume Information", which searches skip.
bool IsSystemFolderName(const char* name);

// The system's text for an errno value; "Unknown Error" when it has none.
CStr GetSystemErrorText(int code);

// ---- Existence and attributes ---------------------------------------------

// The attribute word of the entry itself (a symbolic link is REPARSE_POINT,
// plus DIRECTORY when it points at a folder); -1 when it does not exist or
// the path is not convertible. Derivation from the mode: folder DIRECTORY;
// FIFO, socket or device DEVICE; a file without the owner's write bit
// READONLY; a name starting with '.' HIDDEN; a file with none of these
// NORMAL.
int GetFileAttributesUTF8(const char* path);
// Applies what the mode can hold: READONLY clears every write bit of a file,
// its absence gives back the owner's write bit. Folders and links keep their
// mode; HIDDEN and the other bits cannot be set. False when the entry does
// not exist, the path is not convertible or chmod fails.
bool SetFileAttributesUTF8(const char* path, int attributes);
bool FileExistsUTF8(const char* path);
// Exists and DIRECTORY is set (also for a link to a folder).
bool IsDirectoryUTF8(const char* path);
// Exists and none of DIRECTORY, DEVICE, REPARSE_POINT, OFFLINE is set.
bool IsPlainFileUTF8(const char* path);

// stat() of the path (links followed) with st_ctime replaced by the creation
// time; 0 on success, -1 on failure or when the path is not convertible (st
// is then untouched).
int StatUTF8(const char* path, struct stat& st);
int StatUTF8(const char* path, struct stat64& st);
// Last-write time in Unix seconds; 0 on failure.
int64 GetModificationTimeUTF8(const char* path);
// The last path component as the directory stores it (its letter case on a
// case-insensitive file system); "" when the entry does not exist or the path
// is not convertible.
CStr GetOnDiskFileName(const char* path);

// ---- Opening and handle input/output ---------------------------------------

// fopen with the mode as given; null on failure or when the path is not
// convertible.
FILE* FOpenUTF8(const char* path, const char* mode);
// open() with the Windows access (GENERIC_READ / GENERIC_WRITE), disposition
// (CREATE_NEW ... TRUNCATE_EXISTING) and flags. share is not enforced (POSIX
// has no share modes). A folder opens only with FILE_FLAG_BACKUP_SEMANTICS;
// with FILE_FLAG_OPEN_REPARSE_POINT a symbolic link is not followed, and as
// its data cannot be read the open fails (ELOOP). A FIFO never blocks the
// open. INVALID_FILE_HANDLE on failure. The caller closes the handle.
FileHandle CreateFileUTF8(const char* path, uint32 access, uint32 share, uint32 disposition,
                          uint32 flagsAndAttributes);
// Positioned read: done = bytes read (fewer than count only at the end of the
// file); true unless the read fails.
bool ReadHandleAt(FileHandle h, void* buffer, int count, uint32& done, uint64 offset);
// Positioned write of all count bytes; done = bytes written.
bool WriteHandleAt(FileHandle h, const void* buffer, int count, uint32& done, uint64 offset);
// The file's size, or -1.
int64 GetHandleFileSizeOrFail(FileHandle h);
// 64-bit seek of a stream (its buffer flushed first); the new position or -1.
int64 SeekStream64(FILE* f, int64 offset, int origin);
// The stream's position, or -1.
int64 TellStream64(FILE* f);

// ---- Changing the file system ----------------------------------------------

// Creates the last component (parents must exist). False when it exists, or
// fails, or the path is not convertible. Throws 89 "xAssertFailed" ("path")
// for a null path.
bool CreateDirUTF8(const char* path);
// 0 removed, 1 rmdir failed (not empty, missing...), -1 not convertible.
int RemoveDirUTF8(const char* path);
// 0 or -1 (also when not convertible). Folders are not removed.
int UnlinkUTF8(const char* path);
// 0 on success; -1 on failure or when either path is not convertible. An
// existing target is never replaced (errno EEXIST), as callers expect of a
// rename everywhere; moving to another file system fails (EXDEV).
int RenameUTF8(const char* from, const char* to);
// Copies a regular file's data, permission bits and last-write/access times;
// an existing target is never replaced. A failed copy leaves no target.
bool CopyFileUTF8(const char* from, const char* to);
// Moves the entry into the freedesktop.org Trash of its owner (see
// port/Trash.h); 0 on success, an errno value on failure, -1 when the path is
// not convertible. Nothing is deleted when no trash can take the entry.
int MoveToRecycleBinUTF8(const char* path);
// newPath becomes a hard link of existingPath. Throws 13 "xInvalidFilename"
// (the unconvertible path as message; newPath tested first) and 143
// "xCreateHardlinkFailed" ("%s (%d)" with the system text and errno).
void CreateHardlinkUTF8(const char* newPath, const char* existingPath);
// Opens the file for writing and sets last access and last write to mtime;
// 0 leaves a time unchanged. ctime (creation) cannot be set on this platform
// and is ignored. False when the path is not convertible, cannot be opened
// for writing (folders; files the caller may not write) or the times cannot
// be set.
bool SetFileTimesUTF8(const char* path, int64 mtime, int64 ctime);

// The step behind RestoreFileMetadata, with the four attribute values as
// text ("" when absent).
void ApplyFileMetadata(const char* path, FileHandle h, const char* wattr, const char* mtime,
                       const char* ctime, const char* atime);
// Applies a restored file's attribute pairs to the file (path) and its open
// handle, reading them through source.GetAttribute(name) -> CStr (the restore
// source, IRestoreCallback): a non-zero "wattr" (unsigned decimal) through
// SetFileAttributesUTF8, its COMPRESSED bit as the file system's compression
// flag where there is one; "mtime" and "atime" (signed decimal, 64-bit so
// that times after 2038 written with "%u" survive) set on the handle, 0 or
// missing leaving a time unchanged; "ctime" cannot be set here. Failures are
// ignored.
template <class RestoreSource>
void RestoreFileMetadata(const char* path, FileHandle h, RestoreSource& source) {
  ApplyFileMetadata(path, h, source.GetAttribute("wattr"), source.GetAttribute("mtime"),
                    source.GetAttribute("ctime"), source.GetAttribute("atime"));
}

// ---- Volumes and drives -----------------------------------------------------

// Bytes available to the calling user on the path's file system.
bool GetFreeDiskSpaceUTF8(const char* path, int64& bytes);
// A set bit is a free drive letter (bit 0 is A:). No letters are used here.
int GetUnusedDriveMask();
// Drive letters are never network drives here: 0.
int IsNetworkDriveLetter(char letter);
// True when the path lies on a FAT (msdos/vfat) file system.
bool IsFATVolume(const char* path);

namespace port {

// A short note (at most kFileNoteBytes) kept with a file by its file
// system (a user extended attribute), so that it lasts as long as the file
// and goes to the disk with the file's own flush. Set through a descriptor,
// read by the file's name. False when the file system keeps no such notes
// or there is none; *value is then untouched.
inline constexpr size_t kFileNoteBytes = 4096;
bool SetFileNote(FileHandle h, const char* name, const char* value, size_t length);
bool GetFileNoteUTF8(const char* path, const char* name, CStr* value);

// What the port layer knows of one file system entry.
struct FileInfo {
  uint32 attributes = 0;      // Windows attribute word (GetFileAttributesUTF8)
  int64 size = 0;
  int64 modifiedTime = 0;     // Unix seconds
  int64 createTime = 0;       // birth time, else the last-write time
  int64 lastAccessTime = 0;
  int64 changeTime = 0;       // the last change of the entry or its metadata
  uint32 uid = 0;
  uint32 gid = 0;
  uint32 mode = 0;            // st_mode
  uint64 device = 0;
  uint64 inode = 0;
  uint32 links = 0;
};

// One entry of a directory search.
struct FindData {
  char name[1025];  // the entry's name as stored, NUL-terminated
  FileInfo info;    // of the entry itself (a link is not followed)
};

// The attribute word of an entry from its mode and name (see
// GetFileAttributesUTF8); linkToDirectory adds DIRECTORY to a link.
uint32 AttributesFromMode(uint32 mode, const char* name, bool linkToDirectory);

// Entry information of a path; followLinks decides whether a link or its
// target is described. False (errno set) when it cannot be read.
bool GetFileInfo(const char* path, bool followLinks, FileInfo& info);
// The same for an open handle; name only decides HIDDEN (may be null).
bool GetHandleFileInfo(FileHandle h, const char* name, FileInfo& info);

// A directory search: the entries of directory whose names match pattern
// (shell wildcards; "*" and "*.*" match every name, "." and ".." included).
// FindFirstEntry returns null when the directory cannot be read or nothing
// matches; otherwise data holds the first entry and the caller ends the
// search with FindCloseEntry. One search is used by one thread at a time.
struct DirectorySearch;
DirectorySearch* FindFirstEntry(const char* directory, const char* pattern, FindData& data);
// False at the end of the entries (or on a read error).
bool FindNextEntry(DirectorySearch* search, FindData& data);
void FindCloseEntry(DirectorySearch* search);

// The path made absolute against the current directory, "." and ".."
// resolved by text (links are not resolved) and repeated '/' collapsed.
CStr MakeAbsolutePath(const char* path);

// True when path is not null and its UTF-16 form fits units (see the top of
// this file); without longPathPrefix no prefix is counted.
bool IsConvertiblePath(const char* path, int units, bool longPathPrefix = true);

// Renames from to to, never replacing an entry already at to: -1 with errno
// EEXIST then (checked in the rename itself where the file system allows,
// otherwise just before it). 0 on success, otherwise -1 with errno set. No
// path length check: RenameUTF8 adds that for callers that need it.
int RenameNoReplace(const char* from, const char* to);

// Writes all length bytes to the descriptor, going on after interruptions
// and short writes. False with errno set when a write fails (EIO when the
// system takes no bytes at all).
bool WriteAllBytes(int fd, const void* data, size_t length);

}  // namespace port
