// TArchiverBase: the archive writer and reader behind the compressed copies
// of a vault's database.
//
// An archive holds one local file cut into parts. Writing follows a fixed
// order: OpenArchive(path, Write), then for each part OpenPart, Write (any
// number of times), ClosePart, and finally CloseArchive, which also checks
// the archive just written. Reading is OpenArchive(path, Read), Read until it
// returns 0, CloseArchive. The concrete archivers (zip, gzip, bzip2) give
// "part" their own meaning; the calling order is checked here, and breaking
// it throws OVException 89 "xAssertFailed" with the failed condition as text.
//
// An archiver object is used by one thread at a time. It may be opened again
// after it is closed. Callers close the archive before destroying the object.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"

enum class ArchiveMode : int {
  Closed = 0,
  Read = 1,
  Write = 2,
};

// Sentinels of the part-size argument of TamberArk::Archive; a value of 1 or
// more is the part size in bytes.
namespace PartSize {
// The archiver chooses the part size from the file size.
inline constexpr int Auto = -2;
// One part for the whole file, read in 1 MiB pieces.
inline constexpr int SinglePart = -1;
}  // namespace PartSize

class TArchiverBase {
 public:
  // Empty name, no handle, closed, no part open, counts 0.
  TArchiverBase();
  // Releases the name only.
  virtual ~TArchiverBase();

  TArchiverBase(const TArchiverBase&) = delete;
  TArchiverBase& operator=(const TArchiverBase&) = delete;

  // The part size that PartSize::Auto stands for with a source of fileSize
  // bytes. 4096 here.
  virtual int GetAutoPartSize(int64 fileSize);

  // Opens (Read) or creates (Write) the archive at the UTF-8 path. Throws
  // 89 when the archiver is not closed, 15 "xFileOpenFailed" when the file
  // cannot be opened, 163 "xFileDecompressFailed" when it is not readable as
  // an archive of this kind.
  virtual void OpenArchive(const CStr& path, ArchiveMode mode) = 0;
  // Closes an open part, finishes the archive and, after writing, reads the
  // archive back whole to check it. The archiver is closed afterwards even
  // when this throws (16 "xFileWriteFailed", 15, 163). Nothing happens when
  // it is already closed.
  virtual void CloseArchive() = 0;
  // Starts the next part (write mode only).
  virtual void OpenPart() = 0;
  // Adds bytes to the open part; throws 16 on failure.
  virtual void Write(const void* data, int64 length) = 0;
  // Ends the open part; throws 16 on failure.
  virtual void ClosePart() = 0;
  // Up to length expanded bytes; 0 only at the end of the whole archive.
  // Throws 163 when the archive is damaged or cut short.
  virtual int64 Read(void* buffer, int64 length) = 0;

  const CStr& GetArchiveFileName() const { return archiveFileName; }
  ArchiveMode GetMode() const { return mode; }
  bool IsPartOpen() const { return isPartOpen; }
  // Uncompressed bytes written / read since the archive was opened.
  int64 GetBytesWritten() const { return bytesWritten; }
  int64 GetBytesRead() const { return bytesRead; }

 protected:
  // The calling-order checks of the concrete archivers (89 on failure).
  // OpenNewArchiveHelper also stores the path and zeroes both counts.
  void OpenNewArchiveHelper(const CStr& path, ArchiveMode mode);
  void OpenPartHelper();
  void WriteHelper();
  void ClosePartHelper();
  // The checks of every Read: read mode with a handle.
  void ReadHelper();
  // Closes a part left open. Its failure is reported to the debug log (level
  // 2 and up) and swallowed, so that closing the archive always goes on.
  void CloseArchiveHelper();
  // The start every CloseArchive shares: CloseArchiveHelper, then null when
  // the archiver is already closed. A closed archiver with a handle, or an
  // open one without, is a broken state (89). Otherwise the handle and the
  // mode are taken off the object before the library gets a chance to fail,
  // so that the archiver ends up closed whatever happens next; closing
  // receives the mode it was open in.
  void* BeginCloseArchive(ArchiveMode& closing);

  CStr archiveFileName;
  void* archiveFileHandle;
  ArchiveMode mode;
  bool isPartOpen;
  int64 bytesWritten;
  int64 bytesRead;
};
