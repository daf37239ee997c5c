// The XML-RPC forms the monitor and the manager exchange about online disks:
// a directory listing (DirectoryList) and an operation report
// (OperationReport), each read from one value element; and a whole listing
// answer as the monitor reads it straight into a listing
// (ReadDirectoryListAnswer).
//
// Input: a selector byte (0: listing, 1: report, 2: listing answer), then
// one XML text: for 0 and 1 its root element is the value element, for 2 it
// is a method response. Checked beyond the sanitizers: what a reader takes
// in is written in a form that parses, reads back to the same record and
// writes the same text again; an answer the direct reader takes is read by
// the generic reader too, to the same entries.
#include <memory>
#include <string>

#include "disk/DirectoryList.h"
#include "disk/DirectoryListAnswer.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "rpc/TXRMethodResponse.h"

namespace {

// The writer's text of a record read from text; empty when the text is not
// accepted (an XML parse failure or a documented reader failure).
template <class Record>
std::unique_ptr<Record> ReadRecord(const CStr& text) {
  TXMLDocument document;
  if (document.Parse(text, false) != 1 || document.GetRoot() == nullptr) return nullptr;
  auto record = std::make_unique<Record>();
  try {
    record->DeserializeFrom(document.GetRoot());
  } catch (OVException& e) {
    FUZZ_CHECK(e.GetCode() == xXMLParseFailed || e.GetCode() == xNotSupported, "unexpected failure %d %s",
               e.GetCode(), static_cast<const char*>(e.GetErrorDetails()));
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
    return nullptr;
  }
  return record;
}

template <class Record>
CStr Written(const Record& record) {
  CStr text("<value>");
  record.SerializeTo(text);
  text += "</value>";
  return text;
}

template <class Record>
void CheckRoundTrip(const std::string& input) {
  std::unique_ptr<Record> first = ReadRecord<Record>(fuzz::BytesToCStr(input));
  if (first == nullptr) return;
  const CStr written = Written(*first);
  std::unique_ptr<Record> second = ReadRecord<Record>(written);
  FUZZ_CHECK(second != nullptr, "written form is not read back: %s", static_cast<const char*>(written));
  FUZZ_CHECK(second->GetCount() == first->GetCount(), "entry count %d became %d", first->GetCount(),
             second->GetCount());
  const CStr again = Written(*second);
  FUZZ_CHECK(again.EqualsCStr(written), "written twice differently:\n%s\n%s", static_cast<const char*>(written),
             static_cast<const char*>(again));
}

// Every field of every entry, in order.
std::string Fields(DirectoryList& list) {
  std::string out;
  for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    out += e->path;
    out += '\0';
    out += e->isDirectory ? 'd' : 'f';
    out += std::to_string(e->fileSize) + ':' + std::to_string(e->modifiedTime) + ':' + std::to_string(e->blockSize);
    out.append(static_cast<const char*>(e->attributes), static_cast<size_t>(e->attributes.Len()));
    out += '\n';
  }
  return out;
}

void CheckDirectAnswer(const std::string& input) {
  const CStr text = fuzz::BytesToCStr(input);
  std::unique_ptr<DirectoryList> direct = ReadDirectoryListAnswer(text);
  if (direct == nullptr) return;
  TXRMethodResponse response;
  auto generic = std::make_unique<DirectoryList>();
  try {
    response.Deserialize(text);
    FUZZ_CHECK(!response.IsFault(), "a fault was read as a listing");
    response.GetParamObject("return", *generic);
  } catch (OVException& e) {
    FUZZ_CHECK(false, "the direct reader took an answer the generic reader refuses: %s",
               static_cast<const char*>(e.GetChainText()));
  }
  FUZZ_CHECK(Fields(*direct) == Fields(*generic), "the readers differ (%d and %d entries)", direct->GetCount(),
             generic->GetCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 3);
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (selector == 0)
    CheckRoundTrip<DirectoryList>(input);
  else if (selector == 1)
    CheckRoundTrip<OperationReport>(input);
  else
    CheckDirectAnswer(input);
  return 0;
}
