// OVFSHandlers: the FUSE low-level operations of the drive (OVFS).
//
// Names and listings (OVFSHandlers.cpp): lookup, forget, getattr, setattr
// (size, times, modes), opendir/readdir/releasedir, mkdir, unlink, rmdir,
// rename, statfs. File contents (OVFSContentHandlers.cpp): create, open,
// read, write, flush, release, fsync.
//
// Every handler answers its request exactly once, with an errno on failure:
// no OVException and no other exception leaves a handler. Names that are
// not valid UTF-8 are refused with EINVAL before the disk is asked, and
// every caller is checked against the modes the drive reports for the
// node (see OVFS.h).
//
// Thread rule: the session's worker threads call the handlers, several at
// once; they take no drive lock. Internal to the drive.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class DirectoryEntry;
class OVFS;
class OVFSFile;

// What the kernel holds for one open(2) of a file: the shared context and
// the process that opened it.
struct OVFSHandle {
  OVFSFile* context = nullptr;
  pid_t opener = 0;
  // Opened for writing: only such a handle's close uploads (a reader's
  // close(2) never fails for an upload).
  bool writable = false;
  // The opener has closed its descriptor (the kernel may release the
  // handle later).
  bool closedByOpener = false;
};

struct OVFSHandlers {
  // The operation table the drive's sessions are made with.
  static const fuse_lowlevel_ops& Operations();

  // The mode the drive reports for a node: directories 0700, files 0600
  // (0400 when the Windows read-only bit is set, plus 0100 when the stored
  // POSIX mode is executable); group and others get the read and execute
  // bits of the owner when others may read.
  // attributes: the pair list ("key" NUL "value" NUL ...).
  static mode_t ModeFor(bool isDirectory, const CStr& attributes, bool allowOthers);
  // Whether a caller (uid, gid) may do want (bits of R_OK, W_OK, X_OK) to a
  // node of mode owned by ownerUid/ownerGid, as the kernel decides it: root
  // may do anything but execute a file that nobody may execute.
  static bool CallerMay(uint32 uid, uint32 gid, mode_t mode, uint32 ownerUid, uint32 ownerGid, int want);

  // ---- names and listings ----
  static void Init(void* userdata, fuse_conn_info* conn);
  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
  static void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);
  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
  static void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  static void ReleaseDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void RmDir(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                     unsigned int flags);
  static void StatFs(fuse_req_t req, fuse_ino_t ino);

  // ---- file contents ----
  static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  static void Write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset,
                    fuse_file_info* fi);
  static void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  static void FSync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);

  // ---- shared steps ----
  static OVFS* Drive(fuse_req_t req);
  // The remote path of ino; ENOENT for an unknown number.
  static int PathOf(OVFS* drive, fuse_ino_t ino, std::string* path);
  // parent's path and "/" name; EINVAL for a name that is not UTF-8,
  // ENAMETOOLONG for a path beyond the disk's limit.
  static int ChildPath(OVFS* drive, fuse_ino_t parent, const char* name, std::string* path);
  // ChildPath, then the caller's want on the parent folder; on a failure
  // the request is answered with it and false returned.
  static bool ChildPathForCaller(fuse_req_t req, OVFS* drive, fuse_ino_t parent, const char* name, int want,
                                 std::string* path);
  // The remote entry of path (null when there is none, or for the root "").
  // Throws the disk's OVException.
  static DirectoryEntry* GetEntry(OVFS* drive, const std::string& path);
  // The attributes of path as the kernel sees them: the entry (may be null)
  // and an open local copy, whose size and pending attributes win. ENOENT
  // when neither exists.
  static int StatPath(OVFS* drive, const std::string& path, const DirectoryEntry* entry, fuse_ino_t ino,
                      struct stat* st);
  // 0 when the request's caller may do want to a node of mode (owned by the
  // drive's owner); EACCES otherwise.
  static int CheckCaller(fuse_req_t req, OVFS* drive, mode_t mode, int want);
  // Whether the caller is the owner or root (who may change modes and times).
  static bool CallerOwns(fuse_req_t req, OVFS* drive);
  static mode_t DirectoryMode(OVFS* drive);
  // Answers the attributes of path as they stand on the disk now (or the
  // error StatPath gives). Throws the disk's OVException.
  static void ReplyCurrentAttributes(fuse_req_t req, OVFS* drive, const std::string& path, fuse_ino_t ino);
  // The context of an open handle with its local copy made; on a failure
  // the request is answered with it and null returned.
  static OVFSFile* LocalCopyOfHandle(fuse_req_t req, OVFS* drive, fuse_file_info* fi);
  // Answers an entry for path (ino counted in the inode table).
  static void ReplyEntry(fuse_req_t req, OVFS* drive, const std::string& path, const struct stat& st);
  static double Timeout(OVFS* drive);
  // The context's data made local (a download, a reused copy, or an empty
  // copy for a new file). On a "Compatible" disk a fresh download tells the
  // kernel that the file changed. 0 or errno.
  static int PrepareLocalCopy(OVFS* drive, OVFSFile* context, bool newFile);
  // Opens the existing file at path (entry: its remote entry, may be null
  // for a file only open here) and answers the request: an open, or a
  // create (fi->flags with O_CREAT) of a name another program made first.
  // Throws the disk's OVException only before answering.
  static void OpenExisting(fuse_req_t req, OVFS* drive, const std::string& path, const DirectoryEntry* entry,
                           fuse_file_info* fi);
  // A new handle of context for the request's process (fi->fh).
  static void AttachHandle(fuse_req_t req, OVFS* drive, OVFSFile* context, fuse_file_info* fi, bool writable);
  // The process (thread group) a request comes from.
  static pid_t CallerProcess(fuse_req_t req);
  // Attribute pairs of a new file or folder made now.
  static CStr NewAttributes(bool isDirectory, mode_t mode);
};
