// The message another computer posts on an online disk's change channel,
// as the remote change bridge reads it, and the messages this computer
// writes.
//
// Input: a selector byte, then either one received text (selector 0) or
// paths separated by NUL bytes to write (selector 1). Checked beyond the
// sanitizers: a read message never hands on more than the path limit, and
// every path handed on is a disk path; what is written stays within the
// limits and reads back as the paths given, archive paths and paths too
// long for any message left out.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/strings/TamberText.h"
#include "fuzz/support/FuzzSupport.h"
#include "sync/VigiloPathsMessage.h"

namespace {

void Read(const CStr& text) {
  PathsMessage parsed;
  if (!ParsePathsMessage(text, &parsed)) {
    FUZZ_CHECK(parsed.paths.GetCount() == 0, "a refused message handed on %d paths", parsed.paths.GetCount());
    return;
  }
  FUZZ_CHECK(parsed.paths.GetCount() <= kMaxPathsPerMessage, "%d paths handed on", parsed.paths.GetCount());
  FUZZ_CHECK(text.Len() <= kMaxPathsMessageBytes, "a text of %d bytes was read", text.Len());
  for (int i = 0; i < parsed.paths.GetCount(); ++i) {
    const CStr& path = *parsed.paths.GetAt(i);
    FUZZ_CHECK(IsDiskDirectoryPath(path), "\"%s\" handed on", static_cast<const char*>(path));
    FUZZ_CHECK(std::strstr(path, "/../") == nullptr, "\"%s\" climbs", static_cast<const char*>(path));
  }
}

void Write(fuzz::Parts& parts) {
  TamberStringArray paths(50, 25);
  std::vector<std::string> expected;
  while (!parts.AtEnd()) {
    const std::string path = parts.Next();
    // Bytes that are no UTF-8 go out converted, so they read back otherwise.
    if (!IsValidUTF8(path.c_str())) continue;
    paths.Add(path.c_str());
    // Only disk paths are sent.
    if (!IsDiskDirectoryPath(path.c_str())) continue;
    if (path.compare(0, std::strlen(kVersionArchivePrefix), kVersionArchivePrefix) == 0) continue;
    if (XMLEncode(path.c_str()).Len() + 64 > kMaxPathsMessageBytes) continue;
    expected.push_back(path);
  }
  std::vector<std::string> got;
  for (const CStr& message : BuildPathsMessages("fchg-0123456789abcdef0123456789abcdef", paths)) {
    FUZZ_CHECK(message.Len() <= kMaxPathsMessageBytes, "a message of %d bytes was written", message.Len());
    PathsMessage parsed;
    FUZZ_CHECK(ParsePathsMessage(message, &parsed), "a written message does not read: %s",
               static_cast<const char*>(message));
    for (int i = 0; i < parsed.paths.GetCount(); ++i) got.push_back(static_cast<const char*>(*parsed.paths.GetAt(i)));
  }
  FUZZ_CHECK(got == expected, "%d paths written, %d read back", static_cast<int>(expected.size()),
             static_cast<int>(got.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  if (selector == 0) {
    Read(fuzz::BytesToCStr(std::string(reinterpret_cast<const char*>(data), size)));
  } else {
    fuzz::Parts parts(data, size);
    Write(parts);
  }
  return 0;
}
