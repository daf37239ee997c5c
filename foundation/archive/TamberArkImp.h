// TamberArk: compressing one local file into an archive of parts, and
// expanding an archive of any of the three kinds back into a file.
//
// The backup engine keeps a vault's database this way: TamberArk::Archive
// with the archiver its vault constants name (TZipArchiver, TGzArchiver or
// TBz2Archiver) before an upload, TamberArk::UnArchive on a downloaded copy.
// Both functions keep no state beyond their call and may run on several
// threads at once on different files. A failure throws OVException and
// leaves no output file behind.
#pragma once

#include <cerrno>
#include <cstdio>
#include <memory>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PrivateFiles.h"
#include "foundation/archive/TArchiverBase.h"
#include "foundation/archive/TBz2Archiver.h"
#include "foundation/archive/TGzArchiver.h"
#include "foundation/archive/TZipArchiver.h"
#include "foundation/files/TamberPath.h"
#include "foundation/TamberTypes.h"
#include "foundation/port/TamberPort.h"

namespace TamberArk {

// The piece size of single-part archives and of expansion.
inline constexpr int kPieceBytes = 1048576;
// UnArchive's bound meaning "no bound".
inline constexpr int64 kNoExpansionLimit = -1;

// Compresses the file at srcFilename into a new archive at destFilename
// with Archiver. partSize is PartSize::Auto (the archiver's choice from the
// file size), PartSize::SinglePart, or a size of 1 byte or more; every part
// but the last holds exactly that many source bytes. bytesCounter grows by
// every byte read (the caller's progress). Throws 89 "xAssertFailed" for
// empty paths or a part size below PartSize::Auto or of 0, 15
// "xFileOpenFailed" when the source cannot be opened, 76 "xFileReadFailed"
// when it cannot be read whole or changes size meanwhile, and whatever the
// archiver throws; the archive file is then deleted.
template <class Archiver>
void Archive(const CStr& srcFilename, const CStr& destFilename, int64& bytesCounter, int partSize) {
  OV_ASSERT(srcFilename.NotEmpty() && destFilename.NotEmpty());
  OV_ASSERT(partSize >= PartSize::Auto);
  // Nothing could ever be read in parts of 0 bytes.
  OV_ASSERT(partSize != 0);
  Archiver archiver;
  FILE* source = nullptr;
  try {
    try {
      source = FOpenUTF8(srcFilename, "rb");
      if (source == nullptr) {
        const int error = errno;
        OV_THROW_FORMAT(xFileOpenFailed, "Failed to open local file for reading \"%s\": %s (%d)",
                        static_cast<const char*>(srcFilename),
                        static_cast<const char*>(GetSystemErrorText(error)), error);
      }
      const int64 fileSize = GetStreamSize(source);
      const bool singlePart = partSize == PartSize::SinglePart;
      const int readSize = partSize == PartSize::Auto ? archiver.GetAutoPartSize(fileSize)
                           : singlePart               ? kPieceBytes
                                                      : partSize;
      std::unique_ptr<char[]> buffer(new char[readSize]);
      archiver.OpenArchive(destFilename, ArchiveMode::Write);
      if (singlePart) archiver.OpenPart();
      int64 total = 0;
      while (!std::feof(source)) {
        const size_t n = std::fread(buffer.get(), 1, static_cast<size_t>(readSize), source);
        if (n > 0) {
          if (!singlePart) archiver.OpenPart();
          archiver.Write(buffer.get(), static_cast<int64>(n));
          if (!singlePart) archiver.ClosePart();
          total += static_cast<int64>(n);
          bytesCounter += static_cast<int64>(n);
        } else if (std::ferror(source)) {
          const int error = errno;
          OV_THROW_FORMAT(xFileReadFailed,
                          "Failed to read local file while compressing it \"%s\": %s (%d)",
                          static_cast<const char*>(srcFilename),
                          static_cast<const char*>(GetSystemErrorText(error)), error);
        }
      }
      if (singlePart) archiver.ClosePart();
      if (total != fileSize || archiver.GetBytesWritten() != fileSize) {
        OV_THROW_FORMAT(xFileReadFailed,
                        "Failed to read entire file while compressing it \"%s\": %I64d / %I64d)",
                        static_cast<const char*>(srcFilename), total, fileSize);
      }
      std::fclose(source);
      source = nullptr;
      archiver.CloseArchive();
    } catch (OVException& e) {
      if (source != nullptr) {
        std::fclose(source);
        source = nullptr;
      }
      // The archive is deleted below; a failure to finish it adds nothing.
      try {
        archiver.CloseArchive();
      } catch (OVException&) {
      }
      OV_RETHROW(e);
    }
  } catch (OVException& e) {
    UnlinkUTF8(destFilename);
    OV_RETHROW(e);
  } catch (...) {
    if (source != nullptr) std::fclose(source);
    UnlinkUTF8(destFilename);
    throw;
  }
}

// Expands the archive at archivePath into a new file at destinationPath. The
// kind is told by the first bytes: 1F 8B gzip, "PK" zip, "BZh" bzip2. Every
// part is read and checked (CRCs, sizes, complete streams). Throws 15
// "xFileOpenFailed" when the destination cannot be created, 163
// "xFileDecompressFailed" for an unknown kind or a damaged or cut-off
// archive, 16 "xFileWriteFailed" when the destination cannot be written, 49
// "xFileTooLarge" when the expanded bytes would pass maxExpandedBytes (0 or
// more; kNoExpansionLimit for none): archives come from the store, and a few
// hundred bytes of bzip2 expand to gibibytes. The destination file is then
// deleted; no more than maxExpandedBytes ever reach it.
inline void UnArchive(const CStr& archivePath, const CStr& destinationPath,
                      int64 maxExpandedBytes = kNoExpansionLimit) {
  FILE* destination = nullptr;
  std::unique_ptr<TArchiverBase> archiver;
  try {
    try {
      destination = port::OpenPrivateStream(destinationPath, "wb");
      if (destination == nullptr) {
        const int error = errno;
        OV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database for write %s: %s (%d)",
                        static_cast<const char*>(destinationPath),
                        static_cast<const char*>(GetSystemErrorText(error)), error);
      }
      unsigned char header[4];
      ReadHeader(archivePath, header, sizeof header);
      if (header[0] == 0x1F && header[1] == 0x8B) {
        archiver = std::make_unique<TGzArchiver>();
      } else if (header[0] == 'P' && header[1] == 'K') {
        archiver = std::make_unique<TZipArchiver>();
      } else if (header[0] == 'B' && header[1] == 'Z' && header[2] == 'h') {
        archiver = std::make_unique<TBz2Archiver>();
      } else {
        OV_THROW_FORMAT(xFileDecompressFailed,
                        "Failed to read compressed local backup database (unknown compression "
                        "type): %s",
                        static_cast<const char*>(archivePath));
      }
      archiver->OpenArchive(archivePath, ArchiveMode::Read);
      std::unique_ptr<char[]> buffer(new char[kPieceBytes]);
      int64 expanded = 0;
      for (;;) {
        const int64 n = archiver->Read(buffer.get(), kPieceBytes);
        if (n == 0) break;
        expanded += n;
        if (maxExpandedBytes >= 0 && expanded > maxExpandedBytes) {
          OV_THROW_FORMAT(xFileTooLarge,
                          "The compressed local backup database %s expands to more than %I64d bytes",
                          static_cast<const char*>(archivePath), maxExpandedBytes);
        }
        if (std::fwrite(buffer.get(), 1, static_cast<size_t>(n), destination) !=
            static_cast<size_t>(n)) {
          const int error = errno;
          OV_THROW_FORMAT(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)",
                          static_cast<const char*>(destinationPath),
                          static_cast<const char*>(GetSystemErrorText(error)), error);
        }
      }
      archiver->CloseArchive();
      // The last buffered bytes reach the disk only here; a database cut
      // short by a full disk must not pass as restored.
      FILE* closing = destination;
      destination = nullptr;
      if (std::fclose(closing) != 0) {
        const int error = errno;
        OV_THROW_FORMAT(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)",
                        static_cast<const char*>(destinationPath),
                        static_cast<const char*>(GetSystemErrorText(error)), error);
      }
    } catch (OVException& e) {
      if (archiver) {
        try {
          archiver->CloseArchive();
        } catch (OVException&) {
        }
      }
      if (destination != nullptr) {
        std::fclose(destination);
        destination = nullptr;
      }
      OV_RETHROW(e);
    }
  } catch (OVException& e) {
    UnlinkUTF8(destinationPath);
    OV_RETHROW(e);
  } catch (...) {
    if (destination != nullptr) std::fclose(destination);
    UnlinkUTF8(destinationPath);
    throw;
  }
}

}  // namespace TamberArk
