// The journal of unsent copies in the drive's cache folder, read the way
// the cache takes unsent copies back at start.
//
// Input: the whole journal file. Checked beyond the sanitizers: every entry
// names a copy in the folder itself (never a path that leaves it) and an
// absolute remote path without NUL bytes, and what the writer makes of the
// entries reads back as the same entries.
#include <cstdlib>
#include <string>
#include <vector>

#include "drive/ovfs/OVFSUnsentJournal.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool understood = false;
  const std::vector<OVFSUnsentEntry> entries = OVFSUnsentJournal::Parse(text, &understood);
  if (!understood && !entries.empty()) std::abort();
  for (const OVFSUnsentEntry& e : entries) {
    if (!OVFSUnsentJournal::IsCopyName(e.localName)) std::abort();
    if (e.localName.find('/') != std::string::npos || e.localName.find("..") != std::string::npos) std::abort();
    if (e.remotePath.empty() || e.remotePath[0] != '/' || e.remotePath.find('\0') != std::string::npos) std::abort();
  }
  bool again = false;
  if (OVFSUnsentJournal::Parse(OVFSUnsentJournal::Format(entries), &again) != entries || !again) std::abort();
  return 0;
}
