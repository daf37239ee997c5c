// Vault object names as a listing of the vault delivers them: read for
// their backup id (database and journal names), as a vault name object and
// as a chunk name.
//
// Input: the object name (up to the first NUL). Checked beyond the
// sanitizers: only 13 xInvalidFilename is thrown, and only for a name
// without '/' or with other than 4 or 5 parts (backup id), with fewer than
// four '.'-separated parts after the last '/' (vault name), or whose last
// part is not 1 to 18 decimal digits (chunk); the names the vault writes
// read back as what they were written from, with the input's text (without
// '/' and '.') as the vault GUID.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "backup/jobs/BackupUtil.h"
#include "disk/formats/VaultObjectNames.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string name = parts.Next();
  size_t slashes = 0;
  for (char c : name) slashes += c == '/';
  try {
    const int32 id = BackupUtil::GetBackupID(name.c_str());
    fuzz::Note("backup id %d", id);
    FUZZ_CHECK(slashes >= 3, "a name with %zu '/' was read", slashes);
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "GetBackupID failed with %d", e.GetCode());
    FUZZ_CHECK(slashes < 3, "a name with %zu '/' was refused", slashes);
  }

  const size_t lastSlash = name.rfind('/');
  const std::string last = lastSlash == std::string::npos ? std::string() : name.substr(lastSlash + 1);
  size_t dots = 0;
  for (char c : last) dots += c == '.';
  try {
    std::unique_ptr<BackupVaultInfo> info(VaultObjectNames::ParseBlockBackupName(name.c_str()));
    FUZZ_CHECK(lastSlash != std::string::npos && dots >= 3, "a vault name with %zu '.' was read", dots);
    // Written again from what was read, it reads back the same.
    if (std::strlen(info->computerName) == static_cast<size_t>(info->computerName.Len())) {
      const CStr again = VaultObjectNames::GetBackupNameObjectName(info->backupGUID, info->configGUID, info->machineID,
                                                                   info->computerName, info->timeStamp);
      std::unique_ptr<BackupVaultInfo> back(VaultObjectNames::ParseBlockBackupName(again));
      FUZZ_CHECK(back->backupGUID.EqualsCStr(info->backupGUID) && back->configGUID.EqualsCStr(info->configGUID) &&
                     back->machineID.EqualsCStr(info->machineID) &&
                     back->computerName.EqualsCStr(info->computerName) &&
                     back->timeStamp == (info->timeStamp > 0 ? info->timeStamp : 0),
                 "%s did not read back", static_cast<const char*>(again));
    }
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "ParseBlockBackupName failed with %d", e.GetCode());
    FUZZ_CHECK(lastSlash == std::string::npos || dots < 3, "a vault name with %zu '.' was refused", dots);
  }

  const bool digitsOnly = !last.empty() && last.size() <= 18 && last.find_first_not_of("0123456789") == std::string::npos;
  try {
    std::unique_ptr<ChunkFileInfo> chunk(VaultObjectNames::ParseChunkFileName("v", name.c_str(), 1));
    FUZZ_CHECK(lastSlash != std::string::npos && digitsOnly, "a chunk name ending in %s was read", last.c_str());
    FUZZ_CHECK(chunk->chunkIndex >= 0, "chunk index %lld", static_cast<long long>(chunk->chunkIndex));
    const CStr written = VaultObjectNames::GetChunkObjectName("v", chunk->chunkIndex);
    std::unique_ptr<ChunkFileInfo> back(VaultObjectNames::ParseChunkFileName("v", written, 1));
    FUZZ_CHECK(back->chunkIndex == chunk->chunkIndex, "%s did not read back", static_cast<const char*>(written));
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xInvalidFilename, "ParseChunkFileName failed with %d", e.GetCode());
    FUZZ_CHECK(lastSlash == std::string::npos || !digitsOnly, "a chunk name ending in %s was refused", last.c_str());
  }

  std::string guid;
  for (char c : name) {
    if (c != '/' && c != '.') guid += c;
  }
  const int32 id = static_cast<int32>(std::hash<std::string>()(name) & 0x7fffffff);
  for (bool gc : {false, true}) {
    for (int32 part : {0, 1, 7}) {
      const CStr written = BackupUtil::GetBackupDBObjectName(guid.c_str(), id, gc, part);
      FUZZ_CHECK(BackupUtil::GetBackupID(written) == id, "%s did not read back as %d",
                 static_cast<const char*>(written), id);
    }
  }
  return 0;
}
