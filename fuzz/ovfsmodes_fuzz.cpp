// The modes the mounted drive reports from a file's stored attribute pairs
// ("wattr", "mode"; another program may have written any bytes there), and
// what a caller may do under them.
//
// Input: a pair list ("key" NUL "value" NUL ...). Checked beyond the
// sanitizers: a file is a regular file the owner may read; nobody but the
// owner is ever given write; without others' reading nobody but the owner
// gets any bit; another account is refused writing whatever the pairs say.
#include <sys/stat.h>
#include <unistd.h>

#include "drive/ovfs/OVFSHandlers.h"
#include "foundation/strings/CStr.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CStr pairs;
  pairs.AppendBytes(data, static_cast<int>(size));
  constexpr uint32 kOwner = 1000;
  constexpr uint32 kOther = 1001;
  for (bool allowOthers : {false, true}) {
    const mode_t mode = OVFSHandlers::ModeFor(false, pairs, allowOthers);
    if (!S_ISREG(mode) || (mode & S_IRUSR) == 0) __builtin_trap();
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) __builtin_trap();
    if (!allowOthers && (mode & 077) != 0) __builtin_trap();
    if (OVFSHandlers::CallerMay(kOther, kOther, mode, kOwner, kOwner, W_OK)) __builtin_trap();
    if (!allowOthers && OVFSHandlers::CallerMay(kOther, kOther, mode, kOwner, kOwner, R_OK)) __builtin_trap();
    const mode_t folder = OVFSHandlers::ModeFor(true, pairs, allowOthers);
    if (!S_ISDIR(folder) || OVFSHandlers::CallerMay(kOther, kOther, folder, kOwner, kOwner, W_OK)) __builtin_trap();
  }
  return 0;
}
