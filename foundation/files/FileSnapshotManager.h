// The port layer's access to files for backup and restore.
//
// BackupFile reads one file or folder into an IBackupCallback: its attribute
// pairs, its metadata (this platform's stream of mode, owner, times,
// extended attributes, ACLs and link target; see port/BackupStream.h) and
// its data. RestoreFile writes one back from an IRestoreCallback. A restored
// file is written under a temporary name beside its place and renamed over
// it only when complete, so a failed or cancelled restore leaves whatever
// was there before (and no partial file).
//
// Volume snapshots: the snapshot libraries that make open files readable in
// a consistent state do not exist on this platform, so every file is read
// from the live file system, and the log says so.
//
// The backup and the legacy backup make one manager per run, restores and
// the sync engine make theirs with snapshots off. A manager belongs to the
// one thread of its run, except that GetFoundFileInfo and BackupFile only
// read it: a backup's reading threads share their run's manager. The handle
// operations are static and keep no state.
#pragma once

#include "foundation/files/BackupCallbacks.h"
#include "foundation/strings/CStr.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

// File type flags, computed by the backup engine from the found-file record.
inline constexpr int kFileTypeDirectory = 1;
inline constexpr int kFileTypeReparsePoint = 2;
inline constexpr int kFileTypeSymbolicLink = 4;

// Stream options. Callers start with 0.
// Without security data: owner, ACLs and "security." attributes neither read
// nor written.
inline constexpr int kStreamOptionNoSecurity = 1;
// Without any metadata: only attribute pairs and data travel.
inline constexpr int kStreamOptionNoMetadata = 3;
// The caller knows the restored file takes no other file's place (and
// redoes the restore after a crash): its data is not flushed before it is
// named, which on a restore of many small files costs more than the
// writing. A file that replaces an entry at path is flushed all the same,
// so a crash never leaves the old file's name on an empty one.
inline constexpr int kStreamOptionNoFlush = 8;

// Without the data: the attribute pairs and the metadata only, for a new
// version whose data is stored already (backup only).
inline constexpr int kStreamOptionNoData = 16;

// Data moves through one buffer of this size per call.
inline constexpr int kBackupBlockSize = 1048576;

class FileSnapshotManager {
 public:
  // With useSnapshots the manager would read through volume snapshots; none
  // can be made here, which is logged (debug level above 4).
  explicit FileSnapshotManager(bool useSnapshots);
  // Releases a snapshot and the snapshot library (none here).
  ~FileSnapshotManager();
  FileSnapshotManager(const FileSnapshotManager&) = delete;
  FileSnapshotManager& operator=(const FileSnapshotManager&) = delete;

  // The path to open for reading: inside the current snapshot when there is
  // one for the path's drive, else (always, here) the path itself, logged at
  // debug level above 4.
  CStr AttemptSnapshot(const char* path);

  // forRead: the path (from AttemptSnapshot) opened for reading, folders
  // too, a symbolic link not followed (so it does not open). Otherwise the
  // path created or truncated and opened for writing. INVALID_FILE_HANDLE on
  // failure (errno set). The caller closes the handle.
  FileHandle OpenSnapshotOrOriginal(const char* path, bool forRead);
  // OpenSnapshotOrOriginal that throws: 13 "xInvalidFilename" when the file
  // system refuses the name's characters, else 15 "xFileOpenFailed"
  // ("%s (%d)").
  FileHandle OpenUTF8(const char* path, bool forRead);
  // Reads the first 1024 bytes to prove the file readable and moves back to
  // its start. Throws 76 "xFileReadFailed" ("%s (%d)").
  void TestFileReadable(FileHandle h);

  // Fills out from the entry itself (a link is described, not followed):
  // name after the last '/' (at most 1023 bytes), attributes, the three
  // times and the change time, device and inode as deviceID and deviceFileID, size, link count
  // and mode; uid and gid are left alone. False, with a debug message (level
  // above 2), when the entry cannot be opened or read.
  bool GetFoundFileInfo(const char* path, TFoundFile& out);

  // The four attribute pairs "wattr", "mtime", "ctime", "atime" ("%u") of
  // the open entry. Throws 76 "xFileReadFailed".
  void BackupFileAttributes(FileHandle h, IBackupCallback& sink);

  // Reads one entry into sink: four SetAttribute calls; then, unless options
  // is kStreamOptionNoMetadata, BeginMetadata(0) and WriteMetadata calls with
  // the metadata stream; then, for a non-empty file (not a folder or link)
  // unless options has kStreamOptionNoData, BeginFileData and WriteFileData
  // calls of at most kBackupBlockSize bytes.
  // A symbolic link is backed up as a link (its target in the metadata).
  // Throws 15 "xFileOpenFailed", 76 "xFileReadFailed", and whatever the sink
  // throws, each with this location added.
  void BackupFile(int fileType, const char* path, IBackupCallback& sink, int options);

  // Writes one entry from source: a folder (fileType has kFileTypeDirectory;
  // an existing one is kept and given the stored metadata), a symbolic link
  // (the metadata holds a target) or a file (replacing what is there). The
  // metadata is applied only when it was stored by this platform
  // (GetPlatformId); other platforms' metadata is skipped and the data still
  // restored. Then the attribute pairs (RestoreFileMetadata) and the
  // metadata are applied. Throws, with this location added: 32
  // "xCreateDirectoryFailed", 15 "xFileOpenFailed", 89 "xAssertFailed" (a
  // source that gives more or fewer bytes than it announced), 156
  // "xInvalidFileData" (metadata not in this platform's form: restore again
  // with kStreamOptionNoMetadata), 160 "xExcessRestoreData" (message: the
  // excess byte count), 16 "xFileWriteFailed", 20 "xFileRenameFailed", and
  // whatever the source throws. On any failure nothing new is left at path.
  // A file's data is flushed before it is renamed into place, unless options
  // has kStreamOptionNoFlush and nothing stands at path.
  void RestoreFile(int fileType, const char* path, IRestoreCallback& source, int options);

  // ---- Handle operations (no manager state) -------------------------------
  // The size, 0 when it cannot be read.
  static int64 GetHandleFileSize(FileHandle h);
  // Bytes read (fewer than count only at the end), or -1.
  static int ReadHandle(void* buffer, int count, FileHandle h);
  // Bytes written (all of count unless it fails), or -1.
  static int WriteHandle(const void* buffer, int count, FileHandle h);
  static bool CloseFileHandle(FileHandle h);
  // Last write and creation time (Unix seconds) and the attribute word;
  // flags is always 0. False when the handle cannot be described.
  static bool GetHandleFileTimes(FileHandle h, int64& mtime, int64& ctime, int& attributes,
                                 int& flags);

 private:
  // The snapshot library and its two entry points; never loaded here.
  void* library;
  void* createSnapshot;
  void* deleteSnapshot;
  uint64 snapshotContext;
  char snapshotDrive[4];
  char snapshotVolumePath[256];
  bool snapshotsAvailable;
};

// The backup and restore privileges: on this platform the right to read and
// write every file and to give files to any owner, which only root has.
// Enabling cannot add a right the process lacks; the result says whether it
// has it. name is "SeBackupPrivilege" or "SeRestorePrivilege" (false for any
// other). Any thread.
bool EnablePrivilege(const char* name);
// EnablePrivilege of both; true when the process has them.
bool EnableBackupPrivileges();
