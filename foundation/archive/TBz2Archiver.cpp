/*
 * Stores each part as a complete bzip2 stream, one after another in a single file, and reads such
 * a chain back as one run of bytes. When writing, bzFileHandle is the stream of the open part, and
 * CloseArchive closes the file and then decompresses it again as a check. When reading, Read opens
 * a stream only when it needs one, so a null bzFileHandle means that it stands between streams.
 * libbz2 reads ahead in blocks and may take bytes of the next stream; these are carried over in
 * unusedBuffer and unusedCount.
 */
#include "foundation/archive/TBz2Archiver.h"

#include <bzlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/TamberPort.h"

// Read copies leftover bytes into the buffer without a length check of its own, so the buffer must
// hold the most that libbz2 can hand back.
static_assert(TBz2Archiver::kUnusedBufferSize == BZ_MAX_UNUSED);

namespace {

// BZ2_bzRead and BZ2_bzWrite take an int count.
constexpr int64 kMaxChunk = INT_MAX;

const char* BzResultText(int code) {
  switch (code) {
    case BZ_OK: return "stream not finished";
    case BZ_STREAM_END: return "stream end";
    case BZ_SEQUENCE_ERROR: return "sequence error";
    case BZ_PARAM_ERROR: return "bad parameter";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_DATA_ERROR: return "damaged data or CRC mismatch";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_IO_ERROR: return "file read error";
    case BZ_UNEXPECTED_EOF: return "unexpected end of file";
    case BZ_OUTBUFF_FULL: return "output buffer full";
    case BZ_CONFIG_ERROR: return "library configuration error";
    default: return "unknown error";
  }
}

// True when no byte follows; libbz2 itself looks ahead the same way. A read
// error is not an end: it would pass a cut-off archive as complete.
bool AtEndOfFile(FILE* file, bool& readError) {
  // C reports the end of a file only after a read has failed, so one byte is read and then pushed
  // back for the stream to find.
  const int c = std::fgetc(file);
  if (c == EOF) {
    readError = std::ferror(file) != 0;
    return !readError;
  }
  std::ungetc(c, file);
  readError = false;
  return false;
}

}  // namespace

TBz2Archiver::TBz2Archiver() : bzFileHandle(nullptr), unusedBuffer(nullptr), unusedCount(0) {}

TBz2Archiver::~TBz2Archiver() {
  int bzerror;
  // Reached with open handles only when the archive was not closed first. Errors are dropped here,
  // and an unfinished written stream is abandoned, not completed. The stream goes before the file,
  // because it works on that FILE.
  if (bzFileHandle != nullptr) {
    if (mode == ArchiveMode::Read)
      BZ2_bzReadClose(&bzerror, static_cast<BZFILE*>(bzFileHandle));
    else
      BZ2_bzWriteClose64(&bzerror, static_cast<BZFILE*>(bzFileHandle), 1, nullptr, nullptr, nullptr,
                         nullptr);
  }
  if (archiveFileHandle != nullptr) std::fclose(static_cast<FILE*>(archiveFileHandle));
  delete[] unusedBuffer;
}

int TBz2Archiver::GetAutoPartSize(int64 fileSize) {
  (void)fileSize;
  // At this size a source of 100000 bytes makes four parts: three of 32768 bytes and one of 1696.
  return 32768;
}

void TBz2Archiver::OpenArchive(const CStr& path, ArchiveMode mode) {
  try {
    OpenNewArchiveHelper(path, mode);
    FILE* file = mode == ArchiveMode::Read ? FOpenUTF8(path, "rb") : port::OpenPrivateStream(path, "wb");
    if (file == nullptr) {
      // Saved at once, because the calls that build the message may change errno.
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)",
                      static_cast<const char*>(path),
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }
    // Allocated at the first open for reading and kept for later archives until the destructor
    // frees it.
    if (mode == ArchiveMode::Read && unusedBuffer == nullptr)
      unusedBuffer = new char[kUnusedBufferSize];
    unusedCount = 0;
    bzFileHandle = nullptr;
    // Handle and mode are set only after the file has opened, so a failed open leaves the archiver
    // closed and OpenArchive can be called again.
    archiveFileHandle = file;
    this->mode = mode;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TBz2Archiver::CloseArchive() {
  try {
    ArchiveMode closing;
    // This also ends an open part through ClosePart, and by the time it returns the object's own
    // mode is Closed; closing tells which way the archive was open.
    FILE* file = static_cast<FILE*>(BeginCloseArchive(closing));
    if (file == nullptr) return;
    unusedCount = 0;
    if (bzFileHandle != nullptr) {
      BZFILE* stream = static_cast<BZFILE*>(bzFileHandle);
      // Cleared before the stream is closed, so that the destructor cannot close it a second time
      // if something below throws.
      bzFileHandle = nullptr;
      int bzerror = BZ_OK;
      // An open stream is normal here when the caller stopped reading before the end of a part.
      if (closing == ArchiveMode::Read) {
        BZ2_bzReadClose(&bzerror, stream);
      } else {
        BZ2_bzWriteClose64(&bzerror, stream, 1, nullptr, nullptr, nullptr, nullptr);
        // The object no longer holds the file, so each path that throws has to close it first.
        std::fclose(file);
        throw OVException(xAssertFailed, __FILE__, __LINE__, OV_FUNCTION, "xAssertFailed",
                          static_cast<const OVException*>(nullptr), "bzFileHandle left open");
      }
      if (bzerror != BZ_OK) {
        std::fclose(file);
        OV_ASSERT(BZ_OK == bzerror);
      }
    }
    // fclose can fail without setting errno; clearing it keeps an older error out of the message.
    errno = 0;
    // Bytes still buffered are written here, so a full disk may show itself only now.
    const int result = std::fclose(file);
    if (result != 0) {
      const int error = errno;
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d, %d)",
                      static_cast<const char*>(archiveFileName),
                      static_cast<const char*>(GetSystemErrorText(error)), error, result);
    }
    // Comes after fclose, because the check opens the file anew by name and needs the buffered
    // bytes to be in it.
    if (closing == ArchiveMode::Write) VerifyWrittenArchive(archiveFileName);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Decompresses the whole file and throws the output away. This proves that the streams are
// complete and their CRCs match; it does not compare them with the source.
void TBz2Archiver::VerifyWrittenArchive(const CStr& path) {
  FILE* file = FOpenUTF8(path, "rb");
  if (file == nullptr) {
    const int error = errno;
    OV_THROW_FORMAT(xFileOpenFailed,
                    "Failed to open newly created archive for verification \"%s\": %s (%d)",
                    static_cast<const char*>(path),
                    static_cast<const char*>(GetSystemErrorText(error)), error);
  }
  constexpr int kBufferSize = 1048576;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  // A buffer of its own, since unusedBuffer is null in an archiver that has only written.
  char carried[BZ_MAX_UNUSED];
  int carriedCount = 0;
  int streams = 0;
  int result = BZ_OK;
  // Every part is a stream of its own, each with its own CRCs; all of them
  // are read, not only the first.
  for (;;) {
    bool readError = false;
    // Carried bytes are asked about first, because the file can be at its end while streams are
    // still waiting. With three streams of 100 bytes, the first read takes all 300, and 200 are
    // carried over at the end of the file.
    if (carriedCount == 0 && AtEndOfFile(file, readError)) break;
    if (readError) {
      result = BZ_IO_ERROR;
      break;
    }
    int bzerror;
    BZFILE* stream = BZ2_bzReadOpen(&bzerror, file, 0, 0, carriedCount ? carried : nullptr,
                                    carriedCount);
    if (bzerror != BZ_OK) {
      std::fclose(file);
      OV_THROW_FORMAT(xFileOpenFailed,
                      "Failed to open newly created archive for verification \"%s\": %s (%d)",
                      static_cast<const char*>(path), BzResultText(bzerror), bzerror);
    }
    carriedCount = 0;
    do {
      BZ2_bzRead(&bzerror, stream, buffer.get(), kBufferSize);
    } while (bzerror == BZ_OK);
    // Kept apart, because the calls below overwrite bzerror.
    result = bzerror;
    if (bzerror == BZ_STREAM_END) {
      void* unused = nullptr;
      int unusedBytes = 0;
      BZ2_bzReadGetUnused(&bzerror, stream, &unused, &unusedBytes);
      if (bzerror == BZ_OK && unusedBytes > 0) {
        // The leftover bytes lie inside the stream's own memory, so they are copied before
        // BZ2_bzReadClose frees it.
        std::memcpy(carried, unused, static_cast<size_t>(unusedBytes));
        carriedCount = unusedBytes;
      }
      ++streams;
    }
    BZ2_bzReadClose(&bzerror, stream);
    if (result != BZ_STREAM_END) break;
  }
  std::fclose(file);
  // An empty file leaves the loop at once with BZ_OK. It is turned into an error, so closing an
  // archive that never had a part throws.
  if (streams == 0 && result == BZ_OK) result = BZ_UNEXPECTED_EOF;
  if (result != BZ_STREAM_END) {
    OV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                    static_cast<const char*>(path), BzResultText(result), result);
  }
}

void TBz2Archiver::OpenPart() {
  try {
    OpenPartHelper();
    int bzerror;
    // The arguments ask for 100k blocks, the smallest libbz2 has, no diagnostic output, and its
    // default work factor of 30. A part of 32768 bytes fits in one such block.
    BZFILE* stream = BZ2_bzWriteOpen(&bzerror, static_cast<FILE*>(archiveFileHandle), 1, 0, 30);
    if (bzerror != BZ_OK || stream == nullptr) {
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\" (%d)",
                      static_cast<const char*>(archiveFileName), bzerror);
    }
    bzFileHandle = stream;
    isPartOpen = true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TBz2Archiver::Write(const void* data, int64 length) {
  try {
    WriteHelper();
    OV_ASSERT(bzFileHandle);
    // BZ2_bzWrite takes a pointer to non-const but only reads the data.
    char* p = static_cast<char*>(const_cast<void*>(data));
    while (length > 0) {
      // A length of 3000000000 goes out as 2147483647 and then 852516353 bytes. A length of zero
      // or less writes nothing.
      const int n = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
      int bzerror;
      BZ2_bzWrite(&bzerror, static_cast<BZFILE*>(bzFileHandle), p, n);
      if (bzerror != BZ_OK) {
        OV_THROW_FORMAT(xFileWriteFailed,
                        "Failed to write data to the ouput file while compressing \"%s\" (%d)",
                        static_cast<const char*>(archiveFileName), bzerror);
      }
      // Counted after each accepted chunk, so a failure leaves out the chunk that failed.
      bytesWritten += n;
      p += n;
      length -= n;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TBz2Archiver::ClosePart() {
  try {
    ClosePartHelper();
    OV_ASSERT(bzFileHandle);
    int bzerror;
    errno = 0;
    BZ2_bzWriteClose64(&bzerror, static_cast<BZFILE*>(bzFileHandle), 0, nullptr, nullptr, nullptr,
                       nullptr);
    const int error = errno;
    // The part counts as closed before the result is judged, so after a failure neither
    // CloseArchive nor the destructor tries to end it again.
    bzFileHandle = nullptr;
    isPartOpen = false;
    if (bzerror != BZ_OK) {
      OV_THROW_FORMAT(xFileWriteFailed,
                      "Failed to finalize part in compressed archive \"%s\": %s (%d, %d)",
                      static_cast<const char*>(archiveFileName),
                      static_cast<const char*>(GetSystemErrorText(error)), error, bzerror);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 TBz2Archiver::Read(void* buffer, int64 length) {
  try {
    ReadHelper();
    // Answered without touching the archive, so 0 marks the end only when length was positive.
    if (length <= 0) return 0;
    FILE* file = static_cast<FILE*>(archiveFileHandle);
    const int chunk = static_cast<int>(length < kMaxChunk ? length : kMaxChunk);
    // A stream can end exactly where the caller's buffer is full; its end
    // then comes with no bytes, and the next stream is read at once rather
    // than answering 0, which would mean the end of the whole archive.
    for (;;) {
      if (bzFileHandle == nullptr) {
        bool readError = false;
        // As in the verification, the file's end counts only when no carried bytes are left.
        if (unusedCount == 0 && AtEndOfFile(file, readError)) return 0;
        if (readError) {
          OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)",
                          static_cast<const char*>(archiveFileName), BZ_IO_ERROR, 0);
        }
        int bzerror;
        BZFILE* stream = BZ2_bzReadOpen(&bzerror, file, 0, 0,
                                        unusedCount ? unusedBuffer : nullptr, unusedCount);
        if (bzerror != BZ_OK || stream == nullptr) {
          OV_THROW_FORMAT(xFileOpenFailed, "Failed to open part in archive \"%s\" (%d)",
                          static_cast<const char*>(archiveFileName), bzerror);
        }
        // The stream has copied the carried bytes into its own buffer.
        unusedCount = 0;
        bzFileHandle = stream;
      }
      BZFILE* stream = static_cast<BZFILE*>(bzFileHandle);
      int bzerror;
      // Stops at the end of a stream even when the buffer has room. Two parts of 32768 bytes read
      // with a buffer of 100000 give 32768, 32768 and then 0, so a short count is not the end.
      const int n = BZ2_bzRead(&bzerror, stream, buffer, chunk);
      if (bzerror != BZ_OK && bzerror != BZ_STREAM_END) {
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)",
                        static_cast<const char*>(archiveFileName), bzerror, n);
      }
      const bool streamEnded = bzerror == BZ_STREAM_END;
      if (streamEnded) {
        void* unused = nullptr;
        int unusedBytes = 0;
        // Has to come before BZ2_bzReadClose, which frees the memory that unused points into.
        BZ2_bzReadGetUnused(&bzerror, stream, &unused, &unusedBytes);
        OV_ASSERT(BZ_OK == bzerror);
        if (unusedBytes > 0) {
          OV_ASSERT(unusedBuffer);
          std::memcpy(unusedBuffer, unused, static_cast<size_t>(unusedBytes));
        }
        unusedCount = unusedBytes;
        // The null handle makes the next pass, or the next call, open the following stream.
        bzFileHandle = nullptr;
        BZ2_bzReadClose(&bzerror, stream);
        OV_ASSERT(BZ_OK == bzerror);
      }
      if (n > 0) {
        bytesRead += n;
        return n;
      }
      // No bytes and no stream end would repeat without progress, so it is treated as damage.
      // After a stream end, as with an empty part, the loop goes on to the next stream.
      if (!streamEnded) {
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)",
                        static_cast<const char*>(archiveFileName), bzerror, n);
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
