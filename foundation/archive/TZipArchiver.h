// TZipArchiver: the zip form of an archive (the vault constants' version 1).
//
// Each part is one deflated entry named by the decimal offset of its first
// byte in the source, ten digits with leading zeros ("0000004096"), with zero
// dates and attributes; the archive comment is "DB". Reading returns the
// entries' contents one after the other, each checked against its stored
// size and CRC-32. Paths are UTF-8 and opened through the port layer.
//
// Thread rule and calling order as TArchiverBase.
#pragma once

#include "foundation/archive/TArchiverBase.h"

struct zlib_filefunc64_def_s;

class TZipArchiver : public TArchiverBase {
 public:
  TZipArchiver();
  // Releases a handle that a caller left open without finishing the archive.
  ~TZipArchiver() override;

  // The smallest power of two from 4096 that cuts fileSize into fewer than
  // 65536 parts (more entries would need the zip64 directory), at most
  // 262144.
  int GetAutoPartSize(int64 fileSize) override;
  void OpenArchive(const CStr& path, ArchiveMode mode) override;
  void CloseArchive() override;
  void OpenPart() override;
  void Write(const void* data, int64 length) override;
  void ClosePart() override;
  int64 Read(void* buffer, int64 length) override;

 protected:
  // Opens the zip at path and reads every entry to its end, checking each
  // one's size and CRC-32. Throws 163 "Failed to verify newly created
  // archive ..." on any failure.
  static void VerifyWrittenArchive(const CStr& path);

 private:
  bool isReadPartOpen;
  // Reading: the open entry's stored size and the bytes read of it so far,
  // and whether the last entry has been passed.
  uint64 readEntrySize;
  uint64 readEntryDone;
  bool readAtEnd;
};

// Fills minizip's file functions so that zip files are opened through the
// port layer (FOpenUTF8 with "rb", "r+b" or "wb") with 64-bit positions.
void FillZipFileFunctionsUTF8(zlib_filefunc64_def_s* functions);
