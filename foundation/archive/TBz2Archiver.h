// TBz2Archiver: the bzip2 form of an archive (the vault constants' version 3).
//
// Each part is a bzip2 stream of its own (block size 1, that is 100 000
// bytes, work factor 30), the streams following one another in one file, as
// `bzip2 -d` also reads them. Reading returns the streams' contents in order
// and refuses a stream that is damaged, fails its CRC or is cut short.
// Paths are UTF-8 and opened through the port layer.
//
// Thread rule and calling order as TArchiverBase.
#pragma once

#include "foundation/archive/TArchiverBase.h"

class TBz2Archiver : public TArchiverBase {
 public:
  // libbz2's BZ_MAX_UNUSED: the most input bytes one stream can read beyond
  // its end, which the next stream starts with.
  static constexpr int kUnusedBufferSize = 5000;

  TBz2Archiver();
  // Frees the carry-over buffer and releases a stream or file that a caller
  // left open without finishing the archive.
  ~TBz2Archiver() override;

  // 32768.
  int GetAutoPartSize(int64 fileSize) override;
  void OpenArchive(const CStr& path, ArchiveMode mode) override;
  void CloseArchive() override;
  void OpenPart() override;
  void Write(const void* data, int64 length) override;
  void ClosePart() override;
  int64 Read(void* buffer, int64 length) override;

 protected:
  // Reads every bzip2 stream of the file at path to its end. Throws 15 when
  // it cannot be opened and 163 "Failed to verify newly created archive ..."
  // when it holds no stream or any stream is damaged or cut short.
  static void VerifyWrittenArchive(const CStr& path);

 private:
  void* bzFileHandle;
  char* unusedBuffer;
  int unusedCount;
};
