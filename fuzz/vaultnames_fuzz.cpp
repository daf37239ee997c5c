// Vault database object names as a listing of the vault delivers them,
// read for their backup id.
//
// Input: the object name (up to the first NUL). Checked beyond the
// sanitizers: only 13 xInvalidFilename is thrown, and only for a name
// without '/' or with other than 4 or 5 parts; the names the vault writes
// for an id read back as that id, with the input's text (without '/') as
// the vault GUID.
#include <functional>
#include <string>

#include "backup/jobs/BackupUtil.h"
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

  std::string guid;
  for (char c : name) {
    if (c != '/') guid += c;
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
