/*
 * Writes an archive as one gzip stream through zlib's gzFile functions and reads it back expanded.
 * The handle, the mode and the byte counts are shared by the methods, and the counts are of
 * uncompressed bytes. Writing goes OpenArchive, then OpenPart, Write and ClosePart for each part,
 * then CloseArchive, which finishes the stream and reads the file back to check it. Reading goes
 * OpenArchive, Read until it answers 0, then CloseArchive, and does not see where parts begin or
 * end.
 */
#include "foundation/archive/TGzArchiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <zlib.h>

#include "foundation/errors/OVException.h"
#include "foundation/port/TamberPort.h"

namespace {

// gzread and gzwrite take an unsigned count and answer an int.
constexpr int64 kMaxGzChunk = 1 << 30;
// The UTF-16 buffer the archive path must fit, terminator included.
constexpr int kPathUnits = 1024;

// Returns null with errno set on failure, and callers read errno at once for their message. The
// descriptor is opened here rather than by zlib to control the creation mode and close-on-exec; an
// existing file is truncated and keeps its mode.
gzFile OpenGzFile(const CStr& path, bool forWriting) {
  if (!port::IsConvertiblePath(path, kPathUnits, /*longPathPrefix=*/false)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const int fd = forWriting ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                            : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  gzFile file = gzdopen(fd, forWriting ? "wb" : "rb");
  if (file == nullptr) {
    // gzdopen takes over the descriptor only when it succeeds, so it must still be closed here;
    // close can change errno, hence the copy.
    const int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

// One read of the expanded stream. zlib answers a stream that ends early
// like a clean end (0 bytes) and only records Z_BUF_ERROR, which would pass
// a cut-off archive as complete; that case becomes an error here. On error
// the result is negative and code / text say why.
int ReadGz(gzFile file, void* buffer, unsigned length, int& code, CStr& text) {
  errno = 0;
  const int n = gzread(file, buffer, length);
  if (n < 0) {
    const int error = errno;
    code = n;
    // A system error supplies the text and leaves code at gzread's negative result; otherwise
    // gzerror supplies both the text and zlib's own code.
    text = error != 0 ? GetSystemErrorText(error) : CStr(gzerror(file, &code));
    return -1;
  }
  if (n == 0) {
    int state = Z_OK;
    gzerror(file, &state);
    if (state != Z_OK) {
      code = state;
      text = state == Z_BUF_ERROR ? CStr("unexpected end of file") : CStr(gzerror(file, &state));
      return -1;
    }
  }
  return n;
}

}  // namespace

TGzArchiver::TGzArchiver() = default;

TGzArchiver::~TGzArchiver() {
  if (archiveFileHandle != nullptr) gzclose(static_cast<gzFile>(archiveFileHandle));
}

void TGzArchiver::OpenArchive(const CStr& path, ArchiveMode mode) {
  try {
    OpenNewArchiveHelper(path, mode);
    gzFile file = OpenGzFile(path, mode == ArchiveMode::Write);
    if (file == nullptr) {
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)",
                      static_cast<const char*>(path),
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }
    // Stored only once the file is open, so a failed open adds no handle for the destructor to
    // close.
    archiveFileHandle = file;
    this->mode = mode;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TGzArchiver::CloseArchive() {
  try {
    ArchiveMode closing;
    gzFile file = static_cast<gzFile>(BeginCloseArchive(closing));
    // TamberArk::Archive also closes from its error path, where the archive may never have been
    // opened; a null handle ends the call quietly.
    if (file == nullptr) return;
    // When writing, gzclose still has to put out buffered data and the gzip trailer, so a full
    // disk may show only here. Clearing errno keeps an older error out of the message.
    errno = 0;
    const int result = gzclose(file);
    if (result != Z_OK) {
      const int error = errno;
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                      static_cast<const char*>(archiveFileName),
                      static_cast<const char*>(GetSystemErrorText(error)), error, result);
    }
    // Checked only after gzclose, because the trailer with the CRC-32 and length is not in the
    // file before that.
    if (closing == ArchiveMode::Write) VerifyWrittenArchive(archiveFileName);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TGzArchiver::VerifyWrittenArchive(const CStr& path) {
  gzFile file = OpenGzFile(path, false);
  if (file == nullptr) {
    const int error = errno;
    OV_THROW_FORMAT(xFileOpenFailed,
                    "Failed to open newly created archive for verification \"%s\": %s (%d)",
                    static_cast<const char*>(path),
                    static_cast<const char*>(GetSystemErrorText(error)), error);
  }
  char buffer[4096];
  int code = 0;
  CStr text;
  int n;
  // The expanded bytes are thrown away; reading to the end is what makes zlib compare the trailer
  // with the data.
  while ((n = ReadGz(file, buffer, sizeof buffer, code, text)) > 0) {
  }
  gzclose(file);
  if (n < 0) {
    OV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                    static_cast<const char*>(path), static_cast<const char*>(text), code);
  }
}

void TGzArchiver::OpenPart() {
  try {
    // A part is only a flush point in the one stream: nothing to write yet.
    OpenPartHelper();
    isPartOpen = true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TGzArchiver::Write(const void* data, int64 length) {
  try {
    WriteHelper();
    gzFile file = static_cast<gzFile>(archiveFileHandle);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      // A piece is at most 2^30 bytes, so it fits the int that gzwrite answers and the comparison
      // below is exact. A 3 GiB request goes out as three pieces of 1073741824 bytes.
      const unsigned n = static_cast<unsigned>(length < kMaxGzChunk ? length : kMaxGzChunk);
      errno = 0;
      const int written = gzwrite(file, p, n);
      if (written < static_cast<int>(n)) {
        const int error = errno;
        OV_THROW_FORMAT(xFileWriteFailed,
                        "Failed to write data to the ouput file while compressing \"%s\": %s (%d)",
                        static_cast<const char*>(archiveFileName),
                        static_cast<const char*>(GetSystemErrorText(error)), error);
      }
      bytesWritten += n;
      p += n;
      length -= n;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TGzArchiver::ClosePart() {
  try {
    ClosePartHelper();
    // A full flush ends the deflate data on a byte boundary and resets the compressor's history,
    // so nothing after it refers back to this part.
    const int result = gzflush(static_cast<gzFile>(archiveFileHandle), Z_FULL_FLUSH);
    // Cleared before the result is tested, so the part counts as closed even when the flush
    // failed.
    isPartOpen = false;
    if (result != Z_OK) {
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d",
                      static_cast<const char*>(archiveFileName), result);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 TGzArchiver::Read(void* buffer, int64 length) {
  try {
    ReadHelper();
    if (length <= 0) return 0;
    // One call may return fewer bytes than asked for, so callers must loop until 0.
    const unsigned chunk = static_cast<unsigned>(length < kMaxGzChunk ? length : kMaxGzChunk);
    int code = 0;
    CStr text;
    const int n = ReadGz(static_cast<gzFile>(archiveFileHandle), buffer, chunk, code, text);
    if (n < 0) {
      const int error = errno;
      OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)",
                      static_cast<const char*>(archiveFileName), static_cast<const char*>(text),
                      error, code);
    }
    bytesRead += n;
    return n;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
