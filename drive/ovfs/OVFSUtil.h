// OVFSUtil: the small pieces the drive's cache and its FUSE handlers share:
// the Windows codes the drive reasons in and their errno form, the checks of
// names and paths, the mapping of online-disk failures, and the download and
// upload callbacks of a local copy.
//
// The drive answers every failure with one of a few Windows codes; on this
// platform the answer is the errno of the table below (ErrnoFromWin32):
//   2 ERROR_FILE_NOT_FOUND        ENOENT
//   5 ERROR_ACCESS_DENIED         EACCES
//   50 ERROR_NOT_SUPPORTED        ENOTSUP
//   80 ERROR_FILE_EXISTS          EEXIST
//   82 ERROR_CANNOT_MAKE          EIO
//   88 ERROR_NET_WRITE_FAULT      EIO
//   123 ERROR_INVALID_NAME        EINVAL
//   4323 ERROR_MEDIUM_NOT_ACCESSIBLE EIO
//   4350 ERROR_FILE_OFFLINE       EIO
//   any other code                EIO
//
// Thread rule: no state; any thread may call. Only OnFileDataWin32 throws
// (see there).
#pragma once

#include "disk/OrvaneAPI.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

class OVException;

namespace OVFSUtil {

inline constexpr uint32 kErrorFileNotFound = 2;
inline constexpr uint32 kErrorAccessDenied = 5;
inline constexpr uint32 kErrorNotSupported = 50;
inline constexpr uint32 kErrorFileExists = 80;
inline constexpr uint32 kErrorCannotMake = 82;
inline constexpr uint32 kErrorNetWriteFault = 88;
inline constexpr uint32 kErrorInvalidName = 123;
inline constexpr uint32 kErrorMediumNotAccessible = 4323;
inline constexpr uint32 kErrorFileOffline = 4350;

// The errno for a Windows code of the drive (table above); 0 for 0.
int ErrnoFromWin32(uint32 code);

// An online-disk failure of a lookup or listing: EACCES when the disk's key
// is unknown (xUnknownEncryptionKey), ENOENT for every other code.
int ErrnoForDiskError(const OVException& e);
// An online-disk failure of a download: ENOENT for a missing file (code
// xFileNotFound, xOperationAborted, or xHTTPBadResult with status 404),
// EACCES for an unknown key, EIO otherwise.
int ErrnoForDownloadError(const OVException& e);
// An online-disk failure of an upload: EACCES for an unknown key, ENOSPC
// when a local copy found its volume full (165 xLowDiskSpace in the chain),
// EIO otherwise.
int ErrnoForUploadError(const OVException& e);

// EINVAL for a remote path of 1024 bytes or more, else 0.
int CheckPathLength(const char* path);
// EINVAL for a name of 1024 UTF-16 units or more, and for a name that is not
// valid UTF-8 (the disks store only UTF-8 names); else 0.
int CheckNameLength(const char* name);

// Where a download writes: the local copy's descriptor and the bytes written
// so far (the download starts at offset 0). Throws 89 xAssertFailed
// ("INVALID_HANDLE_VALUE != hFile") for an invalid descriptor.
struct OVFSOnFileDataTag {
  explicit OVFSOnFileDataTag(FileHandle handle);
  FileHandle handle;
  int64 written = 0;
};

// The download's data callback (tag: an OVFSOnFileDataTag): writes the
// piece whole at the tag's offset. Throws 89 xAssertFailed ("NULL != tag")
// and 16 xFileWriteFailed "File write failed: %d" with the errno, which ends
// the download attempt.
void OnFileDataWin32(const char* data, int length, const NetworkReadContext* readContext, void* tag);

// Where an upload reads: the local copy's descriptor and the next offset.
struct OVFSOnReadFileDataTag {
  FileHandle handle = INVALID_FILE_HANDLE;
  int64 offset = 0;
  int error = 0;  // errno of a failed read
};

// The upload's read callback (context: an OVFSOnReadFileDataTag): one read
// of up to capacity bytes at the tag's offset. False at the end of the file,
// and on a failed read (with tag->error set).
bool OnReadFileDataWin32(char* buffer, int* length, int capacity, void* context);

}  // namespace OVFSUtil
