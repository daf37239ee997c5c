// The modes the mounted drive reports from a file's stored attribute pairs
// ("wattr", "mode"; another program may have written any bytes there), and
// what each kind of caller may do under them: root, the drive's owner, a
// member of the owner's group and another account, asking for every mix of
// reading, writing and executing.
//
// Input: a pair list ("key" NUL "value" NUL ...). Checked beyond the
// sanitizers: a file is a regular file the owner may read; nobody but the
// owner is ever given write; without others' reading nobody but the owner
// and root gets any bit; root may do everything but execute a file nobody
// may execute; the owner is answered by the owner's bits alone.
#include <sys/stat.h>
#include <unistd.h>

#include "drive/ovfs/OVFSHandlers.h"
#include "foundation/strings/CStr.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

constexpr uint32 kOwner = 1000;
constexpr uint32 kOwnerGroup = 1000;

struct Caller {
  const char* name;
  uint32 uid;
  uint32 gid;
};
constexpr Caller kCallers[] = {
    {"root", 0, 0},
    {"the owner", kOwner, kOwnerGroup},
    {"a member of the owner's group", 1002, kOwnerGroup},
    {"another account", 1001, 1001},
};

// What the mode's permission bits give for want (R_OK, W_OK, X_OK bits).
bool BitsAllow(unsigned bits, int want) {
  return ((want & R_OK) == 0 || (bits & 4) != 0) && ((want & W_OK) == 0 || (bits & 2) != 0) &&
         ((want & X_OK) == 0 || (bits & 1) != 0);
}

void CheckCallers(mode_t mode, bool allowOthers) {
  for (const Caller& caller : kCallers) {
    for (int want = 1; want <= (R_OK | W_OK | X_OK); ++want) {
      const bool may = OVFSHandlers::CallerMay(caller.uid, caller.gid, mode, kOwner, kOwnerGroup, want);
      if (caller.uid == 0) {
        const bool nobodyExecutes = !S_ISDIR(mode) && (mode & 0111) == 0;
        FUZZ_CHECK(may == !((want & X_OK) != 0 && nobodyExecutes), "root asking %d of mode %o: %d", want,
                   static_cast<unsigned>(mode), may);
      } else if (caller.uid == kOwner) {
        FUZZ_CHECK(may == BitsAllow((mode >> 6) & 7, want), "the owner asking %d of mode %o: %d", want,
                   static_cast<unsigned>(mode), may);
      } else {
        FUZZ_CHECK(!may || (want & W_OK) == 0, "%s may write under mode %o", caller.name,
                   static_cast<unsigned>(mode));
        FUZZ_CHECK(!may || allowOthers, "%s is given %d without others allowed (mode %o)", caller.name, want,
                   static_cast<unsigned>(mode));
        const unsigned bits = caller.gid == kOwnerGroup ? (mode >> 3) & 7 : mode & 7;
        FUZZ_CHECK(may == BitsAllow(bits, want), "%s asking %d of mode %o: %d", caller.name, want,
                   static_cast<unsigned>(mode), may);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CStr pairs;
  pairs.AppendBytes(data, static_cast<int>(size));
  for (bool allowOthers : {false, true}) {
    const mode_t mode = OVFSHandlers::ModeFor(false, pairs, allowOthers);
    FUZZ_CHECK(S_ISREG(mode) && (mode & S_IRUSR) != 0, "file mode %o", static_cast<unsigned>(mode));
    FUZZ_CHECK((mode & (S_IWGRP | S_IWOTH)) == 0, "file mode %o gives others write", static_cast<unsigned>(mode));
    FUZZ_CHECK(allowOthers || (mode & 077) == 0, "file mode %o without others allowed", static_cast<unsigned>(mode));
    CheckCallers(mode, allowOthers);
    const mode_t folder = OVFSHandlers::ModeFor(true, pairs, allowOthers);
    FUZZ_CHECK(S_ISDIR(folder), "folder mode %o", static_cast<unsigned>(folder));
    CheckCallers(folder, allowOthers);
  }
  return 0;
}
