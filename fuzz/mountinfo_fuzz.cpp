// The mount table of /proc/self/mountinfo as the drive list reads it, and
// the udev label names of /dev/disk/by-label.
//
// Input: a mountinfo text. Checked beyond the sanitizers: every parsed
// entry's mount point is an absolute path; an entry written back in the
// kernel's form (its escapes) parses to the same entry; decoding never
// makes a text longer; listing the drives of the text never fails.
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/port/Volumes.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// The kernel's escapes of the bytes that would break a field.
std::string Encode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const port::MountInfoEntry& entry : port::ParseMountInfo(text)) {
    if (entry.mountPoint.empty() || entry.mountPoint[0] != '/') __builtin_trap();
    (void)port::IsSystemMount(entry);
    const std::string line = std::to_string(entry.mountId) + " " + std::to_string(entry.parentId) +
                             " " + std::to_string(entry.major) + ":" + std::to_string(entry.minor) +
                             " " + Encode(entry.root) + " " + Encode(entry.mountPoint) +
                             " rw shared:1 - " + Encode(entry.fsType) + " " + Encode(entry.source) +
                             " rw";
    port::MountInfoEntry again;
    if (!port::ParseMountInfoLine(line, again) || again.mountId != entry.mountId ||
        again.parentId != entry.parentId || again.major != entry.major ||
        again.minor != entry.minor || again.root != entry.root ||
        again.mountPoint != entry.mountPoint || again.fsType != entry.fsType ||
        again.source != entry.source)
      __builtin_trap();
  }

  if (port::DecodeMountInfoField(text).size() > size || port::DecodeUdevName(text).size() > size)
    __builtin_trap();

  // The whole path of the drive list, with no label folder.
  (void)port::ListMountedVolumesFrom(text, "/nonexistent-label-folder");
  return 0;
}
