// The service status file as the monitor reads it: a file another process
// wrote (or left half-written, or someone replaced) in the runtime folder.
//
// Input: the file's bytes. Checked beyond the sanitizers: reading the same
// file twice gives the same answer, and a status that was read, written back
// the way the service writes it, reads back with the same code and port.
#include <string>

#include "foundation/strings/TamberText.h"
#include "fuzz/support/FuzzSupport.h"
#include "service/host/OVService.h"

namespace {

struct Status {
  bool ok = false;
  int64 modified = 0;
  int code = -1;
  CStr text;
  int port = -1;
};

Status Read(const std::string& path) {
  Status s;
  s.ok = OVService::ReadStatusFile(path, s.modified, s.code, s.text, s.port);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::WriteRunFile("status", std::string(reinterpret_cast<const char*>(data), size));
  const Status first = Read(path);
  const Status second = Read(path);
  FUZZ_CHECK(first.ok == second.ok && first.code == second.code && first.port == second.port &&
                 first.text == second.text,
             "two reads of one file differ");
  if (!first.ok) return 0;

  CStr rewritten;
  rewritten.Format("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>%d</code>\n"
                   "\t<text>%s</text>\n\t<port>%d</port>\n</serviceStatus>\n",
                   first.code, (const char*)XMLEncode(first.text), first.port);
  const Status again = Read(fuzz::WriteRunFile("status", std::string(rewritten)));
  // A text that XML cannot carry (a control character) may fail the second
  // read; what was read must not change.
  if (again.ok) {
    FUZZ_CHECK(again.code == first.code && again.port == first.port, "code or port changed on the way back");
  }
  return 0;
}
