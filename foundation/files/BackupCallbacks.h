// The two interfaces through which FileSnapshotManager hands a file to the
// backup engine and takes it back on restore.
//
// A file's stored form has three pieces: its attribute pairs ("wattr",
// "mtime", "ctime", "atime"), its metadata (a byte stream of the platform
// that stored it, with that platform's number: 0 Windows, 1 macOS, 2 Linux;
// see foundation/port/BackupStream.h for the Linux form) and its data (the
// bytes of the file itself).
//
// The engine implements both; an object is used by the one thread that runs
// the backup or restore of a file. Any operation may throw OVException; the
// engine throws 37 "xOperationAborted" from WriteFileData and ReadFileData
// when the run has been cancelled, and the manager lets it pass.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

class IBackupCallback {
 public:
  virtual ~IBackupCallback() = default;

  // Called with 0 once, before the first metadata bytes; not called when the
  // file has no metadata.
  virtual void BeginMetadata(int reserved) = 0;
  // The next metadata bytes (count > 0); the data pointer is valid only
  // during the call.
  virtual void WriteMetadata(const char* data, int count) = 0;
  // Called once before the first data bytes; not called for an empty file or
  // a folder.
  virtual void BeginFileData() = 0;
  // The next data bytes and the number of bytes still expected after them
  // (negative when the file grew while it was read).
  virtual void WriteFileData(const char* data, int count, int64 remaining) = 0;
  // One attribute pair; both texts are copied by the callee.
  virtual void SetAttribute(const char* name, const char* value) = 0;
};

class IRestoreCallback {
 public:
  virtual ~IRestoreCallback() = default;

  // The platform number stored with the metadata and the metadata's length
  // in bytes; both 0 when the file has none.
  virtual void GetMetadataInfo(int& platform, uint64& metadataLength) = 0;
  // Up to capacity of the next metadata bytes into buffer; 0 at their end.
  virtual int ReadMetadata(char* buffer, int capacity) = 0;
  // The length of the file data in bytes.
  virtual void GetFileDataLength(uint64& length) = 0;
  // Up to capacity of the next data bytes into buffer (metadata not yet read
  // is skipped first); 0 at the end.
  virtual int ReadFileData(char* buffer, int capacity) = 0;
  // Writes the data itself (metadata not yet read is skipped first) into
  // the open file descriptor fd, from the file's start, with positioned
  // writes, none at or past length; delivered is then the bytes the data
  // held, which the caller compares with length. The source may write from
  // threads of its own, but none touches fd after the call. False, with
  // nothing written, when this source cannot: the caller reads the data
  // through ReadFileData. Throws what ReadFileData throws, and 16
  // "xFileWriteFailed" when a write fails.
  virtual bool WriteFileDataInto(int fd, uint64 length, uint64& delivered) {
    (void)fd;
    (void)length;
    (void)delivered;
    return false;
  }
  // The value of an attribute pair, "" when the file has none of that name.
  // RestoreFileMetadata (foundation/port/TamberPort.h) reads the pairs
  // through it.
  virtual CStr GetAttribute(const char* name) = 0;
};
