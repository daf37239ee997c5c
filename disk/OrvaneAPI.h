// OrvaneAPI: one online disk as a tree of directories and files addressed
// by UTF-8 paths. Everything outside the disk layer that reads, writes,
// lists, copies or deletes remote files goes through it.
//
// Paths: '/' separates; the root is the empty path; every other path starts
// with '/' and has no trailing '/'; names compare byte for byte. Changing
// operations need valid UTF-8 (strict: no overlong forms, surrogates, values
// above U+10FFFF, U+FFFE or U+FFFF).
//
// Implementations: the concrete disks of each storage format, OrvaneAsync
// (offline queue) and OrvaneNorm (Unicode-normalising decorator). Entries,
// listings and reports returned are new objects the caller deletes.
//
// Thread rule: any thread may call any operation; each implementation guards
// its own state. FileChangeEvent observers run on the calling thread.
//
// Failures are OVException, thrown by value, with the codes named at each
// operation: 13 xInvalidFilename, 14 xInvalidDirectory, 16 xFileWriteFailed,
// 18 xFileExists, 19 xFileNotFound, 23 xClientDisconnected, 37
// xOperationAborted, 89 xAssertFailed, 97 xAccessDenied ("You do not have %s
// access to this online disk"), 114 xNotImplemented, and the storage codes.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

class BackupJobConfig;
class DirectoryEntry;
class DirectoryList;
class OperationReport;

// What a read hands its data callback with each piece.
struct NetworkReadContext {
  int64 length = 0;          // bytes in this piece
  int64 totalSize = 0;       // size of the whole file
  void* context = nullptr;   // the caller's context
  void* reserved = nullptr;
};

// onData of ReadFile: one consecutive piece of plain content. May throw; the
// read then fails with that exception.
using OrvaneReadCallback = void (*)(const char* data, int length, const NetworkReadContext* readContext,
                                    void* context);
// getData of WriteFile: copies up to capacity bytes into buffer, stores the
// count in *length and returns true, or returns false when there is no more
// data. May throw.
using OrvaneWriteCallback = bool (*)(char* buffer, int* length, int capacity, void* context);
// The getData of an empty file: no data at all.
bool WriteNoData(char* buffer, int* length, int capacity, void* context);

// The longest remote path, in bytes without the terminator, that a listing
// can give back: a longer one would make the whole listing of its folder
// fail, so nothing may store a file or folder under such a path.
inline constexpr int kMaxRemotePathBytes = 1023;

// Bits of HasBucketAccess.
inline constexpr unsigned kBucketAccessRead = 1;
inline constexpr unsigned kBucketAccessWrite = 2;

class OrvaneAPI {
 public:
  virtual ~OrvaneAPI() = default;

  // Creates one directory whose parent exists; an existing directory is
  // success without change (CheckCreateDirectoryRequest first). Throws 13,
  // 18 (a file of that name), 97, storage codes.
  virtual void CreateDirectoryW(const char* path, int logID) = 0;
  // Delivers the whole plain content through onData, in order. notActive:
  // not listed among running operations; noCache: does not fill the file
  // cache. Throws 19, 37, 97, storage codes, or what onData threw.
  virtual void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool notActive,
                        bool noCache, int logID) = 0;
  // Stores exactly size bytes from getData, replacing an existing file.
  // attributes (or null) become the file's attribute string; *bytesSent and
  // *etag (when given) receive the bytes transferred and the stored object's
  // 32-character ETag. jobConfig (or null) may replace the archive settings.
  // Throws 13 "Path contains invalid UTF8 characters: %s", 16, 37, 97,
  // storage codes, or what getData threw.
  virtual void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool noCache,
                         bool notActive, const CStr* attributes, int64* bytesSent, CStr* etag, int logID,
                         BackupJobConfig* jobConfig) = 0;
  // Stores path as a new empty file with attributes (or null), as a
  // WriteFile of 0 bytes does, for a caller that made the file and goes on
  // to write its content with a WriteFile of the same path (the drive's
  // create, whose close writes the content). True when the empty file is
  // stored for good (a concrete disk uploads it); false when it was only
  // queued without waiting for the disk (the offline queue): a power cut
  // may then lose it until the caller's WriteFile, which takes its place in
  // the queue while it waits. Throws what WriteFile throws.
  virtual bool CreateEmptyFile(const char* path, const CStr* attributes, int logID);
  // Makes every write and change this object accepted so far survive a
  // power cut of this computer (a program's fsync). A concrete disk stored
  // each in its store before answering: nothing to do. The offline queue
  // answers a write once its local copy and row are written, and flushes
  // them to the disk a moment later, many at once; this waits for that
  // flush (and asks for it now). Throws 16 when a copy or the queue's rows
  // could not be flushed.
  virtual void SyncAcceptedWrites();
  // Deletes local copies of files the store already holds (never a copy
  // waiting for its upload, nor one in use) until bytes are freed or none is
  // left, whatever the cache's size limit: the volume of the cache folder
  // has no room for a write, and such copies are only a cache. Returns the
  // bytes freed; a disk without local copies frees none. Never throws.
  virtual int64 ReleaseCachedCopies(int64 bytes);
  // The entry of path (heap, the caller deletes it), or null when nothing is
  // there. The empty path gives a new root entry (directory, size 0, time
  // now). Throws storage codes.
  virtual DirectoryEntry* GetDirectoryEntry(const char* path) = 0;
  // The listing of the directory (the caller deletes it). *found (when
  // given) tells whether the directory exists; the concrete disks and the
  // offline queue answer a missing one with an empty listing, never null.
  // Throws storage codes.
  virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
  // Replaces the attribute string of a file or directory. Throws 19, 97,
  // storage codes.
  virtual void SetFileAttributesW(const char* path, const CStr& attributes, int logID) = 0;
  // Copies (move false) or moves a file or directory tree to destination.
  // Throws 19 "CopyMovePath: %s", 18 "CopyMovePath file destination exists:
  // %s" without overwrite, 37, 97, storage codes.
  virtual void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move,
                            bool noCache, int logID) = 0;
  // Deletes a file, or a directory with everything below it. Throws 19
  // "Path: %s", 97, storage codes.
  virtual void Delete(const char* path, int logID, BackupJobConfig* jobConfig) = 0;
  // Removes archived versions older than days; -1: the configured
  // "archiveDuration"; other negative values do nothing.
  virtual void CleanupArchive(int days) = 0;
  // Runs (or queues) the format's consistency check and repair.
  virtual void StartConsistencyCheck() = 0;
  // The operation report XML document into out; returns out.
  virtual CStr& GetOperationReportXML(CStr& out) = 0;
  // Appends one entry per running operation (the offline queue: its queued
  // ones) to report, or to a new report when null; returns it (the caller
  // owns a new one).
  virtual OperationReport* GetActiveOperationReport(OperationReport* report) = 0;
  // True when mask (kBucketAccessRead, kBucketAccessWrite) shares a bit with
  // the disk's "bucketAccess".
  virtual bool HasBucketAccess(unsigned mask) = 0;

  // ---- Built on the operations above, so they see through every decorator ---

  // True for the empty path; else whether GetDirectoryEntry finds something.
  // Rethrows with this location added.
  bool PathExists(const char* path);
  // True when the directory must be created; false for the root and an
  // existing directory. Throws 13 "Path contains invalid UTF8 characters: %s",
  // 13 "Unable to create empty directory name: %s" (trailing '/'), 18 "File
  // already exists with same name: %s", storage codes.
  bool CheckCreateDirectoryRequest(const char* path);
  // Creates every missing directory of path, parents first (one trailing '/'
  // ignored). Throws 14 "Path separator not found in \"%s\"" for a path
  // without '/', and what CreateDirectoryW throws, with this location added.
  void CreateDirectoryRecursive(const char* path, int logID);
};

// How the offline queue reports a finished consistency check to the
// manager's per-disk owner, which re-enables sync when it had disabled it.
// Called on the queue's thread; must not throw.
class OrvaneAsyncWatcher {
 public:
  virtual void OnConsistencyCheckComplete() = 0;

 protected:
  ~OrvaneAsyncWatcher() = default;
};
