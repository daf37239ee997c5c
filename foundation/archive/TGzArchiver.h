// TGzArchiver: the gzip form of an archive (the vault constants' version 2).
//
// The whole file is one gzip stream (RFC 1952) at zlib's default level; each
// part ends with a full flush, so that the stream can be decoded again from
// every part boundary. Reading returns the expanded stream and refuses a
// stream that is damaged, fails its CRC-32 or length check, or is cut short.
// Paths are UTF-8 whose UTF-16 form fits 1024 units (terminator included);
// the archive file is created with permission 0600.
//
// Thread rule and calling order as TArchiverBase.
#pragma once

#include "foundation/archive/TArchiverBase.h"

class TGzArchiver : public TArchiverBase {
 public:
  TGzArchiver();
  // Releases a handle that a caller left open without finishing the archive.
  ~TGzArchiver() override;

  void OpenArchive(const CStr& path, ArchiveMode mode) override;
  void CloseArchive() override;
  void OpenPart() override;
  void Write(const void* data, int64 length) override;
  void ClosePart() override;
  int64 Read(void* buffer, int64 length) override;

 protected:
  // Reads the gzip file at path to its end. Throws 15 when it cannot be
  // opened and 163 "Failed to verify newly created archive ..." when it is
  // damaged or cut short.
  static void VerifyWrittenArchive(const CStr& path);
};
