// The metadata stream a backup carries beside each file's data.
//
// Input: one stream. Checked beyond the sanitizers: a stream that reads is
// written and read back to the same metadata, and a refused stream leaves
// nothing behind.
#include <cerrno>
#include <string>

#include "foundation/port/BackupStream.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool SameMetadata(const port::EntryMetadata& a, const port::EntryMetadata& b) {
  if (a.hasSecurity != b.hasSecurity || a.hasMode != b.hasMode || a.mode != b.mode || a.hasOwner != b.hasOwner ||
      a.uid != b.uid || a.gid != b.gid || a.hasTimes != b.hasTimes || a.accessSeconds != b.accessSeconds ||
      a.accessNanoseconds != b.accessNanoseconds || a.writeSeconds != b.writeSeconds ||
      a.writeNanoseconds != b.writeNanoseconds || a.isLink != b.isLink || a.linkTarget != b.linkTarget ||
      a.attributes.size() != b.attributes.size())
    return false;
  for (size_t i = 0; i < a.attributes.size(); ++i) {
    if (a.attributes[i].name != b.attributes[i].name || a.attributes[i].value != b.attributes[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  port::EntryMetadata metadata;
  errno = 0;
  if (!port::DecodeMetadata(reinterpret_cast<const char*>(data), size, metadata)) {
    FUZZ_CHECK(errno == EBADMSG, "a refused stream sets errno %d", errno);
    FUZZ_CHECK(SameMetadata(metadata, port::EntryMetadata()), "a refused stream leaves metadata behind");
    return 0;
  }
  for (const auto& attribute : metadata.attributes) port::IsSecurityAttributeName(attribute.name.c_str());
  std::string written;
  port::EncodeMetadata(metadata, written);
  port::EntryMetadata back;
  FUZZ_CHECK(port::DecodeMetadata(written.data(), written.size(), back), "written metadata does not read");
  FUZZ_CHECK(SameMetadata(metadata, back), "written metadata reads differently");
  return 0;
}
