/*
 * Builds the object names of a backup vault and takes listed names apart again. Vault names are
 * fields joined by dots, while chunk and database names are paths with zero-padded numbers. Each
 * parser relies on the separators and field order its builder writes, so the two must change
 * together, and names already stored must stay readable. Parsers throw on a name of the wrong
 * shape, and records are returned only once completely filled.
 */
#include "disk/formats/VaultObjectNames.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace VaultObjectNames {

namespace {

const char* Kind(bool gcJournal) { return gcJournal ? "GC" : "DB"; }

// The leading decimal digits of text, modulo 2^32 so that an overlong
// number cannot overflow; 0 without digits.
int32 LeadingDecimal(const char* text) {
  // "0000000042" gives 42 and "4294967298" gives 2. Beyond 64 bits strtoull returns its maximum,
  // which becomes -1 here.
  return static_cast<int32>(static_cast<uint32>(std::strtoull(text, nullptr, 10)));
}

// The longest index text read: 18 digits always fit a 64-bit number.
constexpr size_t kMaxChunkIndexDigits = 18;

}  // namespace

CStr EncodeNameSafe(const char* text) {
  const int length = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
  return Base64EncodeToCStr(text != nullptr ? text : "", length, '_', '[', ']');
}

CStr GetBackupNameObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                             const char* computerName, int64 timeStamp) {
  CStr name;
  // Only the computer name is encoded, as it may contain dots or slashes. The other fields go in
  // unchanged, and a dot in one of them would shift every later field in ParseBlockBackupName.
  name.Format("%s%s.%s.%s.%s", kVaultNamePrefix, vaultGUID, configGUID, machineID,
              static_cast<const char*>(EncodeNameSafe(computerName)));
  if (timeStamp > 0) name.AppendFormat(".%I64d", timeStamp);
  return name;
}

CStr GetChunkObjectName(const char* vaultGUID, int64 chunkID) {
  // Padding makes name order equal numeric order up to 10 digits: chunk 42 is "0000000042". Longer
  // numbers are written in full.
  return CStr::FromFormat("BACKUPS/%s/CHUNKS/%010I64d", vaultGUID, chunkID);
}

CStr GetChunkPrefix(const char* vaultGUID) { return CStr::FromFormat("BACKUPS/%s/CHUNKS", vaultGUID); }

CStr GetBackupDBObjectName(const char* vaultGUID, int32 backupID, bool gcJournal, int32 partIndex) {
  const int32 blockIndex = partIndex;
  OV_ASSERT(blockIndex > -1);
  if (blockIndex == 0) return CStr::FromFormat("BACKUPS/%s/%s/%010d", vaultGUID, Kind(gcJournal), backupID);
  return CStr::FromFormat("BACKUPS/%s/%s/%010d/%010d", vaultGUID, Kind(gcJournal), backupID, blockIndex);
}

CStr GetBackupDBPartPrefix(const char* vaultGUID, int32 backupID, bool gcJournal) {
  // The final slash keeps part 0 out of the listing, because its name ends with the backup id
  // itself.
  return CStr::FromFormat("BACKUPS/%s/%s/%010d/", vaultGUID, Kind(gcJournal), backupID);
}

CStr GetBackupDBPrefix(const char* vaultGUID, bool gcJournal) {
  return CStr::FromFormat("BACKUPS/%s/%s/", vaultGUID, Kind(gcJournal));
}

int32 GetBackupID(const char* objectName) {
  const CStr name(objectName);
  if (name.Find('/') < 0) OV_THROW_FORMAT(xInvalidFilename, "Invalid backup db name: %s", objectName);
  CStr parts[5];
  const int count = name.SplitInto("/", parts, 5, true);
  if (count != 4 && count != 5) OV_THROW_FORMAT(xInvalidFilename, "Invalid backup db name: %s", objectName);
  // For "BACKUPS/V/DB/0000000007/0000000002" this is "0000000007", so a further part yields the
  // same id as part 0. The earlier parts are not compared, and DB and GC names read alike.
  return LeadingDecimal(parts[3]);
}

BackupVaultInfo* ParseBlockBackupName(const char* objectName) {
  const char* slash = std::strrchr(objectName, '/');
  if (slash == nullptr) OV_THROW_FORMAT(xInvalidFilename, "Invalid backup name: %s", objectName);
  CStr parts[6];
  // Six slots for five fields: text after a further dot lands in the sixth and stays out of the
  // time stamp.
  const int count = CStr(slash + 1).SplitInto(".", parts, 6, true);
  if (count < 4) OV_THROW_FORMAT(xInvalidFilename, "Invalid backup name: %s", objectName);
  auto info = std::make_unique<BackupVaultInfo>();
  info->backupGUID = parts[0];
  info->configGUID = parts[1];
  info->machineID = parts[2];
  info->computerName = Base64DecodeToCStr(parts[3]);
  info->timeStamp = count > 4 ? LeadingDecimal(parts[4]) : 0;
  return info.release();
}

ChunkFileInfo* ParseChunkFileName(const char* vaultGUID, const char* objectName, int64 size) {
  const char* slash = std::strrchr(objectName, '/');
  if (slash == nullptr) OV_THROW_FORMAT(xInvalidFilename, "Invalid chunk file: %s", objectName);
  const char* digits = slash + 1;
  const size_t length = std::strlen(digits);
  // Checked before converting, because strtoll would accept a sign, leading blanks or trailing
  // text. Padding is not required: "7" and "0000000007" both give 7.
  if (length == 0 || length > kMaxChunkIndexDigits || std::strspn(digits, "0123456789") != length) {
    OV_THROW_FORMAT(xInvalidFilename, "Invalid chunk file: %s", objectName);
  }
  auto info = std::make_unique<ChunkFileInfo>();
  info->vaultGUID = vaultGUID;
  info->chunkIndex = std::strtoll(digits, nullptr, 10);
  info->size = size;
  return info.release();
}

void RequireLocalFileName(const char* vaultGUID, const char* fileKind) {
  // The null test has to come first, as the string functions after it need a real string. Both
  // separators are refused on every platform; dots inside a longer name are allowed.
  if (vaultGUID == nullptr || vaultGUID[0] == 0 || std::strpbrk(vaultGUID, "/\\") != nullptr ||
      std::strcmp(vaultGUID, ".") == 0 || std::strcmp(vaultGUID, "..") == 0)
    OV_THROW_FORMAT(xInvalidFilename, "Invalid vault GUID for a local %s file: %s", fileKind,
                    vaultGUID != nullptr ? vaultGUID : "");
}

}  // namespace VaultObjectNames
