// The backup search results as the monitor reads them from the service: the
// search record ("backupThreadSearchData") and the vanished files
// ("deletedFileList") of the "backupFileList" event, and a folder's files
// with their check states (TFoundBackupFileList, an XML-RPC struct) of the
// selection dialog's "AddFiles" event.
//
// Input: a selector byte (0: search record, 1: deleted files, 2: found
// files), then one XML text whose root is the record's element (the value
// or struct element for the found files). Checked beyond the sanitizers:
// the readers fail only as documented (10 xXMLParseFailed; 87 xNotSupported
// for a found-file member of the wrong type), and what they take in is
// written in a form that reads back and then writes the same text again.
#include <memory>
#include <string>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "backup/selection/TFoundBackupFileList.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void CheckFailure(const OVException& e, bool typedMembers) {
  FUZZ_CHECK(e.code == xXMLParseFailed || (typedMembers && e.code == xNotSupported),
             "unexpected failure %d %s", e.code, static_cast<const char*>(e.errorDetails));
}

// A reader of the record's text: parses it, makes the record with args and
// hands the root to load; null when the text does not parse or load refuses
// it as documented.
template <class Record, class... Args>
auto ReaderOf(void (Record::*load)(const TXMLElement*), bool typedMembers, Args... args) {
  return [=](const CStr& text) -> std::unique_ptr<Record> {
    TXMLDocument document;
    if (document.Parse(text, false) != 1 || document.GetRoot() == nullptr) return nullptr;
    auto record = std::make_unique<Record>(args...);
    try {
      ((*record).*load)(document.GetRoot());
    } catch (const OVException& e) {
      CheckFailure(e, typedMembers);
      fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
      return nullptr;
    }
    return record;
  };
}

// A writer of the record's text between open and close.
template <class Record>
auto WriterOf(void (Record::*save)(CStr&) const, const char* open, const char* close) {
  return [=](const Record& record) {
    CStr text(open);
    (record.*save)(text);
    text += close;
    return text;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 3);
  const CStr input = fuzz::BytesToCStr(std::string(reinterpret_cast<const char*>(data), size));
  switch (selector) {
    case 0:
      fuzz::CheckRoundTrip("search record", input,
                           ReaderOf(&BackupThreadSearchData::LoadFromXML, false, nullptr),
                           WriterOf(&BackupThreadSearchData::SaveToXML, "", ""));
      break;
    case 1:
      fuzz::CheckRoundTrip("deleted-file list", input, ReaderOf(&DeletedFileList::LoadFromXML, false, 0, 0),
                           WriterOf(&DeletedFileList::SaveToXML, "", ""));
      break;
    default:
      fuzz::CheckRoundTrip("found-file list", input,
                           ReaderOf(&TFoundBackupFileList::DeserializeFrom, true),
                           WriterOf(&TFoundBackupFileList::SerializeTo, "<value>", "</value>"));
      break;
  }
  return 0;
}
