// The metadata of a file on this platform, as a backup carries it, and the
// file-system steps of a restore that must not leave half-written files.
//
// A backup stores, beside a file's data, everything the file system keeps
// about it that its data does not hold: the mode (type, permissions, set-id
// and sticky bits), the numeric owner and group, the last-access and
// last-write times to the nanosecond, every extended attribute (POSIX ACLs
// among them: they are the attributes "system.posix_acl_access" and, on
// folders, "system.posix_acl_default", carried in the kernel's own binary
// form) and the target of a symbolic link. "Security data" is the owner, the
// two ACL attributes and every "security." attribute: a caller may leave it
// out of a backup or a restore.
//
// Stream format (version 1). Every number is little-endian.
//
//   header   8 bytes   "OVLM", version (16-bit, 1), flags (16-bit)
//                      flags bit 0: the stream holds security data (a restore
//                      then also removes ACLs that the stored file did not
//                      have); other bits are 0 and ignored by readers
//   records  until the end of the stream, each:
//            type (16-bit), value length (32-bit), value
//
//   type 1  mode    4 bytes: st_mode
//   type 2  owner   8 bytes: uid, gid
//   type 3  times   24 bytes: access seconds (signed 64-bit), access
//                   nanoseconds (32-bit), write seconds (signed 64-bit),
//                   write nanoseconds (32-bit)
//   type 4  xattr   name length (16-bit), the name (no NUL), then the value
//                   (the rest of the record, possibly empty)
//   type 5  link    the link's target, no NUL
//
// Readers skip records of a type they do not know, so later writers may add
// types within version 1; a stream of any other version is refused whole.
//
// Functions keep no state and may be called from any thread. None throws;
// failures are reported by the result with errno set.
#pragma once

#include <string>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

namespace port {

inline constexpr char kMetadataMagic[4] = {'O', 'V', 'L', 'M'};
inline constexpr uint32 kMetadataVersion = 1;
inline constexpr uint32 kMetadataFlagSecurity = 0x1;
inline constexpr int kMetadataHeaderSize = 8;

enum MetadataRecordType : uint32 {
  kMetadataRecordMode = 1,
  kMetadataRecordOwner = 2,
  kMetadataRecordTimes = 3,
  kMetadataRecordXattr = 4,
  kMetadataRecordLink = 5,
};

// One entry's metadata in decoded form.
struct EntryMetadata {
  struct ExtendedAttribute {
    std::string name;
    std::string value;
  };

  bool hasSecurity = false;  // owner and ACLs were captured
  bool hasMode = false;
  uint32 mode = 0;
  bool hasOwner = false;
  uint32 uid = 0;
  uint32 gid = 0;
  bool hasTimes = false;
  int64 accessSeconds = 0;
  uint32 accessNanoseconds = 0;
  int64 writeSeconds = 0;
  uint32 writeNanoseconds = 0;
  bool isLink = false;
  std::string linkTarget;
  std::vector<ExtendedAttribute> attributes;  // in the order listed
};

// True for the ACL attributes and the "security." namespace.
bool IsSecurityAttributeName(const char* name);

// Appends the stream form of metadata to out.
void EncodeMetadata(const EntryMetadata& metadata, std::string& out);
// Reads a whole stream. False (errno EBADMSG) when it is not version 1 of
// this format or a record runs past the end or has the wrong size.
bool DecodeMetadata(const char* data, size_t length, EntryMetadata& out);

// Opens a symbolic link itself (not its target) as a handle that can be
// described but not read (O_PATH). Any entry opens this way; the caller
// closes the handle. INVALID_FILE_HANDLE on failure.
FileHandle OpenEntryWithoutFollowing(const char* path);

// Reads the metadata of an open entry into out. h is a handle of the entry
// (from OpenEntryWithoutFollowing for a link); path names the same entry and
// is used for a link, whose attributes cannot be read through such a handle.
// withSecurity: owner, ACLs and "security." attributes are included. A file
// system without extended attributes yields none and is no failure. False
// with errno when the entry or an attribute cannot be read.
bool CaptureMetadata(FileHandle h, const char* path, bool withSecurity, EntryMetadata& out);

// Applies metadata to an entry: owner and group (only when this process runs
// as root: others keep their own ownership, which is logged), the extended
// attributes, the mode, then the times. With withSecurity the ACLs become
// exactly the stored ones (an ACL the stored entry had not is removed);
// without it owner, ACLs and "security." attributes are left alone. h is a
// handle of the entry, or INVALID_FILE_HANDLE for a link, which is reached
// by path (its mode cannot be set). displayPath names the entry in log
// messages. Each step that fails is logged and the others still run: the
// file system or the process rights may not allow every piece.
void ApplyMetadata(FileHandle h, const char* path, const EntryMetadata& metadata,
                   bool withSecurity, const char* displayPath);

// Creates a new empty file with the given permission bits beside path (in
// its folder, so that it can be renamed over path) under a fresh hidden
// name, returned in tempPath, and opens it for writing. The process umask
// and the folder's default ACL apply as for any new file. INVALID_FILE_HANDLE
// with errno on failure. The caller closes and removes or renames it.
FileHandle CreateTempFileBeside(const char* path, uint32 permissions, CStr& tempPath);
// Creates a symbolic link to target beside path under a fresh hidden name,
// returned in tempPath. False with errno on failure.
bool CreateTempLinkBeside(const char* path, const char* target, CStr& tempPath);
// Renames from over to in one step, replacing an entry that is there (not a
// folder). False with errno on failure.
bool ReplaceEntry(const char* from, const char* to);
// Removes a file or link (never a folder); errno is kept.
void RemoveEntryQuietly(const char* path);
// True when name (a name, not a path) is one that CreateTempFileBeside or
// CreateTempLinkBeside gives: ".ovrestore-" and twelve lowercase hex
// digits. A restore killed between writing and renaming leaves such an
// entry; no other name is taken for one of ours.
bool IsRestoreTempName(const char* name);
// Removes the entries of folder whose names IsRestoreTempName takes, that
// are files or links (never a folder) and were last changed before
// changedBefore (Unix time in nanoseconds, the entry's status change time),
// so that a temporary another writer is filling now stays. The folder is opened without following a
// link. The number removed; 0 when the folder cannot be read. Any thread.
int RemoveStaleRestoreTemps(const char* folder, int64 changedBefore);
// Writes the file's data to the device. False with errno on failure.
bool FlushHandle(FileHandle h);

// True when this process may read and write every file and set any owner
// (effective user id 0): the stand-in for the backup and restore privileges.
bool HaveBackupPrivileges();

}  // namespace port
