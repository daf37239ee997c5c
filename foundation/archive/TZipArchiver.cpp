/*
 * Stores each part as a zip entry of its own through minizip and reads the entries back as one
 * unbroken run of bytes. A table of file callbacks carries minizip's input and output to stdio
 * streams opened by the port layer. The one archive handle belongs to minizip's zip side when
 * writing and to its unzip side when reading, so the mode decides which functions may touch it.
 * Writing ends with CloseArchive, which reopens the finished file and checks each entry. Read
 * keeps its place between calls in the readEntry fields, isReadPartOpen and readAtEnd.
 */
#include "foundation/archive/TZipArchiver.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/port/TamberPort.h"

#include <unzip.h>
#include <zip.h>

namespace {

// One call of minizip takes an unsigned count; larger requests go in pieces.
constexpr int64 kMaxZipChunk = 1 << 30;

// Turns minizip's mode flags into an fopen mode; the order of the tests matters. Opening for
// reading sets both READ and EXISTING, so the read test must come first or the file would be
// opened "r+b" and need write permission. Creating sets READ, WRITE and CREATE, fails the read
// test because WRITE is also under the filter, and ends at "wb".
voidpf ZCALLBACK OpenZipFile(voidpf, const void* filename, int mode) {
  const char* fopenMode = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    fopenMode = "rb";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    fopenMode = "r+b";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    fopenMode = "wb";
  if (filename == nullptr || fopenMode == nullptr) return nullptr;
  const char* path = static_cast<const char*>(filename);
  // The second character tells "rb" from "r+b": plain reading uses FOpenUTF8, while both modes
  // that can write go through OpenPrivateStream.
  return fopenMode[0] == 'r' && fopenMode[1] != '+' ? FOpenUTF8(path, fopenMode) : port::OpenPrivateStream(path, fopenMode);
}

// A short count is passed on as it is; minizip asks ErrorZipFile to tell a read error from the end
// of the file.
uLong ZCALLBACK ReadZipFile(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK WriteZipFile(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<uLong>(std::fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK TellZipFile(voidpf, voidpf stream) {
  const int64 position = TellStream64(static_cast<FILE*>(stream));
  // The result type is unsigned, so a failure is passed on as the all-ones value.
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK SeekZipFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
  }
  return SeekStream64(static_cast<FILE*>(stream), static_cast<int64>(offset), whence) < 0 ? -1 : 0;
}

// fclose writes out the last buffered bytes, so its result must be passed on: zipClose turns a
// failure here into an error code that CloseArchive reports.
int ZCALLBACK CloseZipFile(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }

int ZCALLBACK ErrorZipFile(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

unzFile OpenForReading(const CStr& path) {
  zlib_filefunc64_def functions;
  FillZipFileFunctionsUTF8(&functions);
  // minizip also returns null when the file opens but holds no zip directory. With errno cleared,
  // callers do not report an older, unrelated error in that case.
  errno = 0;
  return unzOpen2_64(static_cast<const char*>(path), &functions);
}

// Words for minizip's result codes in verification messages.
const char* ZipResultText(int code) {
  switch (code) {
    case UNZ_CRCERROR: return "CRC-32 mismatch";
    case UNZ_BADZIPFILE: return "damaged entry";
    case UNZ_ERRNO: return "file read error";
    case Z_DATA_ERROR: return "invalid compressed data";
    case Z_MEM_ERROR: return "out of memory";
    case UNZ_PARAMERROR: return "bad parameter";
    case UNZ_INTERNALERROR: return "internal error";
    default: return "read error";
  }
}

// Reads the current entry to its end; UNZ_OK only when every byte of its
// stored size came and the CRC-32 matched. minizip compares the CRC only when
// the whole stored size was read, so a short entry needs the size test.
int CheckCurrentEntry(unzFile handle, char* buffer, unsigned bufferSize) {
  unz_file_info64 info;
  int result = unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) return result;
  result = unzOpenCurrentFile(handle);
  if (result != UNZ_OK) return result;
  uint64 done = 0;
  int n;
  while ((n = unzReadCurrentFile(handle, buffer, bufferSize)) > 0) done += static_cast<uint64>(n);
  // The entry is closed even after a failed read, to free its decompression state. A read error
  // takes precedence over the result of closing, which is where a CRC-32 mismatch is reported.
  const int closed = unzCloseCurrentFile(handle);
  if (n < 0) return n;
  if (closed != UNZ_OK) return closed;
  // For example, an entry listed with 4096 bytes whose stream ends after 4000 closes with UNZ_OK,
  // as the CRC was not compared; 4000 against 4096 then gives UNZ_BADZIPFILE.
  return done == info.uncompressed_size ? UNZ_OK : UNZ_BADZIPFILE;
}

}  // namespace

void FillZipFileFunctionsUTF8(zlib_filefunc64_def_s* functions) {
  functions->zopen64_file = OpenZipFile;
  functions->zread_file = ReadZipFile;
  functions->zwrite_file = WriteZipFile;
  functions->ztell64_file = TellZipFile;
  functions->zseek64_file = SeekZipFile;
  functions->zclose_file = CloseZipFile;
  functions->zerror_file = ErrorZipFile;
  // The callbacks ignore this pointer and keep no state of their own, so one filled table can
  // serve several archives.
  functions->opaque = nullptr;
}

TZipArchiver::TZipArchiver()
    : isReadPartOpen(false), readEntrySize(0), readEntryDone(0), readAtEnd(false) {}

TZipArchiver::~TZipArchiver() {
  if (archiveFileHandle == nullptr) return;
  // The mode must pick the closing function, since a handle from one half of minizip means nothing
  // to the other. Results are dropped and no verification follows.
  if (mode == ArchiveMode::Read) {
    if (isReadPartOpen) unzCloseCurrentFile(archiveFileHandle);
    unzClose(archiveFileHandle);
  } else {
    zipClose(archiveFileHandle, nullptr);
  }
}

int TZipArchiver::GetAutoPartSize(int64 fileSize) {
  // The quotient plus 1 allows for a last, partly filled part. For 1 GiB, 4096 gives 262145, 8192
  // gives 131073, 16384 gives 65537 and 32768 gives 32769, so 32768 is chosen. An empty file stays
  // at 4096, and the first test stops the doubling at 262144.
  int size = 4096;
  while (size <= 131072 && fileSize / size + 1 >= 65536) size *= 2;
  return size;
}

void TZipArchiver::OpenArchive(const CStr& path, ArchiveMode mode) {
  try {
    OpenNewArchiveHelper(path, mode);
    // CloseArchive clears this flag, so an object can open another archive after closing the last
    // one.
    OV_ASSERT(!isReadPartOpen);
    void* handle;
    if (mode == ArchiveMode::Read) {
      handle = OpenForReading(path);
    } else {
      zlib_filefunc64_def functions;
      FillZipFileFunctionsUTF8(&functions);
      errno = 0;
      handle = zipOpen2_64(static_cast<const char*>(path), APPEND_STATUS_CREATE, nullptr, &functions);
    }
    if (handle == nullptr) {
      const int error = errno;
      OV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)",
                      static_cast<const char*>(path),
                      static_cast<const char*>(GetSystemErrorText(error)), error);
    }
    if (mode == ArchiveMode::Read) {
      // Puts the handle on the first entry, which Read relies on when it opens its first one. On
      // failure the handle is closed here, because it is not yet in archiveFileHandle and nothing
      // else would release it.
      const int result = unzGoToFirstFile(handle);
      if (result != UNZ_OK) {
        unzClose(handle);
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)",
                        static_cast<const char*>(path), result);
      }
    }
    archiveFileHandle = handle;
    this->mode = mode;
    // Clears what an earlier archive read with this object left behind; a readAtEnd still set
    // would make the first Read answer 0.
    readEntrySize = 0;
    readEntryDone = 0;
    readAtEnd = false;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TZipArchiver::CloseArchive() {
  try {
    ArchiveMode closing;
    void* handle = BeginCloseArchive(closing);
    if (handle == nullptr) return;
    errno = 0;
    int result;
    if (closing == ArchiveMode::Read) {
      // A caller may stop in the middle of an entry, as TamberArk::UnArchive does when its size
      // limit is passed. The result is dropped, since an entry read only in part cannot be judged.
      if (isReadPartOpen) unzCloseCurrentFile(handle);
      isReadPartOpen = false;
      result = unzClose(handle);
    } else {
      // zipClose writes the central directory, without which the entries already in the file could
      // not be found.
      result = zipClose(handle, "DB");
    }
    // ZIP_OK and UNZ_OK are both 0, so one test serves both ways of closing.
    if (result != ZIP_OK) {
      const int error = errno;
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                      static_cast<const char*>(archiveFileName),
                      static_cast<const char*>(GetSystemErrorText(error)), error, result);
    }
    if (closing == ArchiveMode::Write) VerifyWrittenArchive(archiveFileName);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TZipArchiver::VerifyWrittenArchive(const CStr& path) {
  unzFile handle = OpenForReading(path);
  if (handle == nullptr) {
    const int error = errno;
    OV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                    static_cast<const char*>(path),
                    static_cast<const char*>(GetSystemErrorText(error)), error);
  }
  constexpr unsigned kBufferSize = 65536;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  int result = unzGoToFirstFile(handle);
  // Passing the last entry is the one good way out, with UNZ_END_OF_LIST_OF_FILE. A damaged entry
  // or a failed step to the next one leaves its own code in result, which becomes the message
  // below.
  while (result == UNZ_OK) {
    result = CheckCurrentEntry(handle, buffer.get(), kBufferSize);
    if (result == UNZ_OK) result = unzGoToNextFile(handle);
  }
  unzClose(handle);
  if (result != UNZ_END_OF_LIST_OF_FILE) {
    OV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                    static_cast<const char*>(path), ZipResultText(result), result);
  }
}

void TZipArchiver::OpenPart() {
  try {
    OpenPartHelper();
    CStr name;
    // bytesWritten is still the offset of this part's first byte, because the name is made before
    // anything is written to it. With parts of 32768 bytes the third is "0000065536". Ten digits
    // is a minimum width, so offsets from 10000000000 on give longer names.
    name.Format("%010I64d", bytesWritten);
    // Zero dates and attributes: entries are named by offset, not by file.
    zip_fileinfo info = {};
    // The negative window size asks for raw deflate data without zlib's header, the form zip
    // entries hold. The null password leaves the entry unencrypted.
    const int result = zipOpenNewFileInZip3(archiveFileHandle, name, &info, nullptr, 0, nullptr, 0,
                                            nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
                                            -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0);
    if (result != ZIP_OK) {
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d",
                      static_cast<const char*>(archiveFileName), result);
    }
    // Set only once the entry exists, so a failed open leaves no part marked as open.
    isPartOpen = true;
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TZipArchiver::Write(const void* data, int64 length) {
  try {
    WriteHelper();
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const unsigned n = static_cast<unsigned>(length < kMaxZipChunk ? length : kMaxZipChunk);
      const int result = zipWriteInFileInZip(archiveFileHandle, p, n);
      if (result != ZIP_OK) {
        OV_THROW_FORMAT(xFileWriteFailed,
                        "Failed to write data to the ouput file while compressing \"%s\": %d",
                        static_cast<const char*>(archiveFileName), result);
      }
      // Counts source bytes, not compressed ones: the next part takes its name from this total,
      // and TamberArk::Archive compares it with the file size.
      bytesWritten += n;
      p += n;
      length -= n;
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void TZipArchiver::ClosePart() {
  try {
    ClosePartHelper();
    // Puts out the rest of the deflate data and records the entry's CRC-32 and sizes, so write
    // errors can still appear here.
    const int result = zipCloseFileInZip(archiveFileHandle);
    isPartOpen = false;
    if (result != ZIP_OK) {
      OV_THROW_FORMAT(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d",
                      static_cast<const char*>(archiveFileName), result);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

int64 TZipArchiver::Read(void* buffer, int64 length) {
  try {
    ReadHelper();
    // After the last entry the handle still stands on that entry, so without readAtEnd a further
    // call would open it again and return its bytes twice.
    if (length <= 0 || readAtEnd) return 0;
    const unsigned chunk = static_cast<unsigned>(length < kMaxZipChunk ? length : kMaxZipChunk);
    // Returns data from one entry at a time and passes over empty entries, so for a positive
    // length 0 means the end of the archive. With entries of 4096 and 100 bytes and a 1 MiB
    // buffer, the first call returns 4096, the second closes and checks that entry and returns 100
    // from the next, and the third returns 0.
    for (;;) {
      if (!isReadPartOpen) {
        unz_file_info64 info;
        int result =
            unzGetCurrentFileInfo64(archiveFileHandle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (result == UNZ_OK) result = unzOpenCurrentFile(archiveFileHandle);
        if (result != UNZ_OK) {
          OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)",
                          static_cast<const char*>(archiveFileName), result);
        }
        isReadPartOpen = true;
        readEntrySize = info.uncompressed_size;
        readEntryDone = 0;
      }
      const int n = unzReadCurrentFile(archiveFileHandle, buffer, chunk);
      // The entry stays marked as open on this path, so CloseArchive or the destructor closes it.
      if (n < 0) {
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)",
                        static_cast<const char*>(archiveFileName), n);
      }
      if (n > 0) {
        readEntryDone += static_cast<uint64>(n);
        bytesRead += n;
        return n;
      }
      // The entry is at its end. A database put together from entries that
      // are short or fail their CRC-32 would be restored as if it were whole,
      // so both are checked before moving on.
      isReadPartOpen = false;
      // isReadPartOpen is already cleared, so if a check fails here CloseArchive does not close
      // the same entry again.
      int result = unzCloseCurrentFile(archiveFileHandle);
      if (result == UNZ_OK && readEntryDone != readEntrySize) result = UNZ_BADZIPFILE;
      if (result != UNZ_OK) {
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)",
                        static_cast<const char*>(archiveFileName), result);
      }
      result = unzGoToNextFile(archiveFileHandle);
      if (result == UNZ_END_OF_LIST_OF_FILE) {
        readAtEnd = true;
        return 0;
      }
      if (result != UNZ_OK) {
        OV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)",
                        static_cast<const char*>(archiveFileName), result);
      }
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
