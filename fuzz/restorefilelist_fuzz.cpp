// The restore file list as the service reads it from a monitor's "rfList":
// RestoreFileList::DeserializeFrom over any XML document.
//
// Input: the XML text. Checked beyond the sanitizers: a list is taken whole
// or not at all (a refusal leaves no entry), every entry taken keeps its
// targets inside its folders (safe names, absolute folders without "." or
// ".." parts), and what is read and written again reads back to the same
// entries.
#include <string>
#include <vector>

#include "backup/block/RestoreFileList.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

std::vector<std::string> Describe(RestoreFileList& list) {
  std::vector<std::string> out;
  for (RestoreFileInfo* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    CStr line = CStr::FromFormat("%s|%s|%s|%s|%I64d|%d|%d|%d|%I64d", static_cast<const char*>(e->remotePath),
                                 static_cast<const char*>(e->remoteFileName), static_cast<const char*>(e->localPath),
                                 static_cast<const char*>(e->localFileName), e->lastModified,
                                 e->hasResourceFork ? 1 : 0, e->isLocalRestore ? 1 : 0, e->isDir ? 1 : 0,
                                 e->fileSize);
    out.emplace_back(static_cast<const char*>(line), static_cast<size_t>(line.Len()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TXMLDocument document;
  if (document.Parse(text.c_str(), false) != 1) return 0;
  RestoreFileList list;
  try {
    list.DeserializeFrom(document.GetRoot());
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xXMLParseFailed, "a refusal with code %d", e.GetCode());
    FUZZ_CHECK(list.GetCount() == 0 && list.totalSize == 0, "a refused list kept %d entries", list.GetCount());
    return 0;
  }
  for (RestoreFileInfo* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    FUZZ_CHECK(IsSafeDirectoryPath(e->localPath), "an unsafe folder: %s",
               static_cast<const char*>(e->localPath));
    FUZZ_CHECK(e->isDir ? e->localFileName.IsEmpty() : IsSafeLocalName(e->localFileName), "an unsafe name: %s",
               static_cast<const char*>(e->localFileName));
  }

  CStr written("<value>");
  list.SerializeTo(written);
  written += "</value>";
  TXMLDocument again;
  FUZZ_CHECK(again.Parse(written, false) == 1, "the written list does not parse: %s",
             static_cast<const char*>(written));
  RestoreFileList back;
  back.DeserializeFrom(again.GetRoot());
  // Names are written through the XML escaping, which repairs bytes that
  // are not UTF-8 and control characters: only lists of clean text must
  // come back byte for byte.
  bool clean = true;
  for (RestoreFileInfo* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    for (const CStr* t : {&e->remotePath, &e->remoteFileName, &e->localPath, &e->localFileName}) {
      for (int i = 0; i < t->Len(); ++i) {
        const unsigned char c = static_cast<unsigned char>((*t)[i]);
        if (c < 0x20 || c >= 0x80) clean = false;
      }
    }
  }
  if (clean && list.GetCount() > 0) {
    FUZZ_CHECK(Describe(list) == Describe(back), "the entries changed on the way through the writer: %s",
               static_cast<const char*>(written));
  }
  return 0;
}
