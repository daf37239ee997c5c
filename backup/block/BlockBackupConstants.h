// BlockBackupConstants: the constants a vault is written with: the boundary
// parameters of each file (chosen by its extension), and the archive format
// and size limit of the vault database copies.
//
// The vault database records which version a vault uses ("constantsversion"
// 1, 2 or 3). All three versions cut files identically; they differ only in
// the database archive format. The numbers bind: other installations cut
// the same bytes at the same places and de-duplicate against our blocks.
//
// Thread rule: read-only after construction; any thread may read. Nothing
// here throws.
#pragma once

#include "foundation/containers/TamberArray.h"
#include "foundation/TamberTypes.h"

class BlockBackupConstants {
 public:
  // The vault database's archive formats.
  static constexpr int32 kDbCompressionZip = 0;
  static constexpr int32 kDbCompressionGzip = 1;
  static constexpr int32 kDbCompressionBzip2 = 2;

  // minimum, main divisor and maximum for a file with this extension (UTF-8,
  // without the dot; "" for none).
  virtual void GetBoundaryParameters(const char* extension, int32& minimum, int32& mainDivisor,
                                     int32& maximum) const = 0;
  virtual int32 GetDbCompressionMethod() const = 0;
  // The largest local vault database the archive format supports, in bytes.
  virtual int64 GetMaxDbSizeSupported() const = 0;

  virtual ~BlockBackupConstants() = default;

  // The extension a file is cut by: the text after the last '.' of its name
  // (the directory part of a path is skipped); "" when the name holds no
  // '.'. Points into name.
  static const char* GetFileExtension(const char* name);
};

class BlockBackupConstantsV1 : public BlockBackupConstants {
 public:
  // Files whose content is already compressed: large blocks, since they
  // rarely share stretches with other files.
  // 231,936: the same ratio of minimum to main divisor as the default set.
  static constexpr int32 kListedMinimum = 0x38A00;
  static constexpr int32 kListedMainDivisor = 0x42800;
  static constexpr int32 kListedMaximum = 0x158E00;
  // Every other file, and a file without an extension.
  static constexpr int32 kDefaultMinimum = 0x39FB;
  static constexpr int32 kDefaultMainDivisor = 0x4418;
  static constexpr int32 kDefaultMaximum = 0x16126;

  // Fills and sorts the extension list.
  BlockBackupConstantsV1();

  // A binary search of the list, without regard to ASCII case.
  void GetBoundaryParameters(const char* extension, int32& minimum, int32& mainDivisor,
                             int32& maximum) const override;
  int32 GetDbCompressionMethod() const override { return kDbCompressionZip; }
  int64 GetMaxDbSizeSupported() const override { return 2147483648ll; }

  // True when the extension is in the list of already-compressed kinds.
  bool IsListedExtension(const char* extension) const;

 private:
  // Static texts, sorted without regard to ASCII case.
  TamberBasicArray<const char*> extensions;
};

class BlockBackupConstantsV2 : public BlockBackupConstantsV1 {
 public:
  int32 GetDbCompressionMethod() const override { return kDbCompressionGzip; }
  int64 GetMaxDbSizeSupported() const override { return 2199023255552ll; }
};

class BlockBackupConstantsV3 : public BlockBackupConstantsV1 {
 public:
  int32 GetDbCompressionMethod() const override { return kDbCompressionBzip2; }
  int64 GetMaxDbSizeSupported() const override { return 2199023255552ll; }
};
