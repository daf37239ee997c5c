/*
 * Translates the drive's failures into errno values, checks paths and names against their limits,
 * and moves file data between a local copy and the online disk. The two callbacks work piece by
 * piece, with the tag carrying the position from one call to the next. They use pwrite and pread
 * at that position, so the descriptor's own file offset is neither used nor moved. A failed write
 * ends in an exception, a failed read in false with the errno left in the tag.
 */
#include "drive/ovfs/OVFSUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace OVFSUtil {

int ErrnoFromWin32(uint32 code) {
  switch (code) {
    case 0:
      return 0;
    case kErrorFileNotFound:
      return ENOENT;
    case kErrorAccessDenied:
      return EACCES;
    case kErrorNotSupported:
      return ENOTSUP;
    case kErrorFileExists:
      return EEXIST;
    case kErrorInvalidName:
      return EINVAL;
    default:
      // ERROR_CANNOT_MAKE, ERROR_NET_WRITE_FAULT, ERROR_MEDIUM_NOT_ACCESSIBLE,
      // ERROR_FILE_OFFLINE and anything unforeseen: the program can only
      // learn that the operation did not happen.
      return EIO;
  }
}

namespace {

bool HasCode(const OVException& e, int code) { return e.GetCode() == code; }

bool IsNotFound(const OVException& e) {
  return HasCode(e, xFileNotFound) || HasCode(e, xOperationAborted) ||
         (HasCode(e, xHTTPBadResult) && e.GetResultCode() == 404);
}

}  // namespace

int ErrnoForDiskError(const OVException& e) { return HasCode(e, xUnknownEncryptionKey) ? EACCES : ENOENT; }

int ErrnoForDownloadError(const OVException& e) {
  if (IsNotFound(e)) return ENOENT;
  if (HasCode(e, xUnknownEncryptionKey)) return EACCES;
  return EIO;
}

int ErrnoForUploadError(const OVException& e) {
  if (HasCode(e, xUnknownEncryptionKey)) return EACCES;
  // The local copy the upload needed found no room on this computer.
  if (e.FindCode(xLowDiskSpace) != nullptr) return ENOSPC;
  return EIO;
}

int CheckPathLength(const char* path) {
  if (path == nullptr) return EINVAL;
  return std::strlen(path) >= 1024 ? EINVAL : 0;
}

int CheckNameLength(const char* name) {
  if (name == nullptr || !IsValidUTF8(name)) return EINVAL;
  // UTF-16 units of valid UTF-8: one per sequence, two for the four-byte
  // sequences (supplementary planes).
  size_t units = 0;
  // Continuation bytes (10xxxxxx) are skipped: "é" (C3 A9) adds 1, an emoji such as F0 9F 98 80
  // adds 2, so 511 of these emoji pass and 512 reach 1024 units and are refused. The count relies
  // on the lead bytes, so the validity check has to come first.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if ((*p & 0xC0) != 0x80) units += (*p >= 0xF0) ? 2 : 1;
  }
  return units >= 1024 ? EINVAL : 0;
}

OVFSOnFileDataTag::OVFSOnFileDataTag(FileHandle h) : handle(h) {
  if (h == INVALID_FILE_HANDLE) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "INVALID_HANDLE_VALUE != hFile");
  }
}

void OnFileDataWin32(const char* data, int length, const NetworkReadContext* /*readContext*/, void* context) {
  if (context == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                      static_cast<const OVException*>(nullptr), "NULL != tag");
  }
  OVFSOnFileDataTag* tag = static_cast<OVFSOnFileDataTag*>(context);
  while (length > 0) {
    const ssize_t n = pwrite(tag->handle, data, static_cast<size_t>(length), static_cast<off_t>(tag->written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A pwrite that returns 0 sets no errno, so ENOSPC stands in for a stale value; throwing
      // here also keeps the loop from spinning.
      const int error = n < 0 ? errno : ENOSPC;
      OV_THROW_FORMAT(xFileWriteFailed, "File write failed: %d", error);
    }
    // pwrite may take only part of the piece: of 10 bytes with 4 written, the next round writes
    // the other 6 at an offset 4 higher.
    data += n;
    length -= static_cast<int>(n);
    tag->written += n;
  }
}

bool OnReadFileDataWin32(char* buffer, int* length, int capacity, void* context) {
  OVFSOnReadFileDataTag* tag = static_cast<OVFSOnReadFileDataTag*>(context);
  *length = 0;
  for (;;) {
    const ssize_t n = pread(tag->handle, buffer, static_cast<size_t>(capacity), static_cast<off_t>(tag->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      tag->error = errno;
      return false;
    }
    // The end of the file leaves tag->error untouched, 0 in a fresh tag, which tells it apart from
    // a failed read.
    if (n == 0) return false;
    // A short read is passed on as it is; the next call continues from the new offset.
    tag->offset += n;
    *length = static_cast<int>(n);
    return true;
  }
}

}  // namespace OVFSUtil
