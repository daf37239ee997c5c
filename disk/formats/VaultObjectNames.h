// VaultObjectNames: the names of every object a backup vault keeps on its
// online disk, and reading them back from a listing.
//
// The names are a storage format: vaults written by one installation are
// found and read by another, so every name binds character for character.
// %010 fields are decimal, zero-padded to at least 10 digits. The backup
// engine reaches these functions through BackupUtil; the disk's vault
// operations use them directly.
//
// Thread rule: pure functions, any thread.
#pragma once

#include "disk/BackupVaultRecords.h"
#include "foundation/TamberTypes.h"
#include "foundation/strings/CStr.h"

namespace VaultObjectNames {

// The listing prefix of all vault names.
inline constexpr const char* kVaultNamePrefix = "BACKUPS/NAMES/";

// Name-safe Base64 of the text's bytes: A-Z, a-z, 0-9, '[' for 62, ']' for
// 63, '_' as padding, so that the result holds neither '/' nor '.'.
CStr EncodeNameSafe(const char* text);

// "BACKUPS/NAMES/<vault>.<configGUID>.<machineID>.<name-safe computer
// name>", followed by ".<timeStamp>" when the time stamp is above 0.
CStr GetBackupNameObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                             const char* computerName, int64 timeStamp);

// "BACKUPS/<vault>/CHUNKS/%010I64d".
CStr GetChunkObjectName(const char* vaultGUID, int64 chunkID);
// "BACKUPS/<vault>/CHUNKS": what every chunk name of the vault begins with.
CStr GetChunkPrefix(const char* vaultGUID);

// The vault database copy ("DB") or, with gcJournal, the garbage-collection
// journal ("GC") of a backup id: "BACKUPS/<vault>/DB/%010d" for part 0,
// "BACKUPS/<vault>/DB/%010d/%010d" for a further part. Throws 89
// xAssertFailed "blockIndex > -1" for a negative part index.
CStr GetBackupDBObjectName(const char* vaultGUID, int32 backupID, bool gcJournal, int32 partIndex);

// Listing prefixes: "BACKUPS/<vault>/DB/%010d/" (the further parts of one
// copy) and "BACKUPS/<vault>/DB/" (all copies); "GC" with gcJournal.
CStr GetBackupDBPartPrefix(const char* vaultGUID, int32 backupID, bool gcJournal);
CStr GetBackupDBPrefix(const char* vaultGUID, bool gcJournal);

// The backup id of a database object name: the fourth '/'-separated part,
// read as a decimal number, of a name with 4 or 5 parts (the fifth part
// takes the rest). Throws 13 xInvalidFilename "Invalid backup db name: %s"
// for a name without '/' or with another number of parts.
int32 GetBackupID(const char* objectName);

// A new record (the caller deletes it) of a listed vault name object: the
// text after the last '/' split at '.' into at most 6 parts (empty parts
// kept, the last taking the rest): vault GUID, configGUID, machineID,
// name-safe Base64 of the computer name, then the time stamp (0 when
// absent). Throws 13 xInvalidFilename "Invalid backup name: %s" for a name
// without '/' or with fewer than 4 parts.
BackupVaultInfo* ParseBlockBackupName(const char* objectName);

// A new record (the caller deletes it) of a listed chunk object of vault:
// the index is the decimal text after the last '/'. Throws 13
// xInvalidFilename "Invalid chunk file: %s" for a name without '/' or whose
// last part is not a decimal number of at most 18 digits (such an object is
// no chunk this program wrote, and reading it as chunk 0 would make the
// vault's chunk operations act on the wrong object).
ChunkFileInfo* ParseChunkFileName(const char* vaultGUID, const char* objectName, int64 size);

// A vault GUID read from the store becomes part of local file names (the
// vault database, chunk files of a restore): it must stay one name inside
// the cache folder. Throws 13 xInvalidFilename "Invalid vault GUID for a
// local %s file: %s" (fileKind, the GUID) for an empty GUID, one holding
// '/' or '\', and "." or "..".
void RequireLocalFileName(const char* vaultGUID, const char* fileKind);

}  // namespace VaultObjectNames
