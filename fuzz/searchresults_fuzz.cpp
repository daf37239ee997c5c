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
// written in a form that reads back and then writes the same text again;
// every file of a search record names folders of its own string table.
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

// Parses text and hands the root to load; null when the text does not parse
// or load refuses it as documented.
template <class Record, class Make, class Load>
std::unique_ptr<Record> Read(const CStr& text, Make make, Load load, bool typedMembers) {
  TXMLDocument document;
  if (document.Parse(text, false) != 1 || document.GetRoot() == nullptr) return nullptr;
  std::unique_ptr<Record> record = make();
  try {
    load(*record, document.GetRoot());
  } catch (const OVException& e) {
    CheckFailure(e, typedMembers);
    fuzz::Note("refused: %s", static_cast<const char*>(e.GetChainText()));
    return nullptr;
  }
  return record;
}

std::unique_ptr<BackupThreadSearchData> ReadSearchData(const CStr& text) {
  auto record = Read<BackupThreadSearchData>(
      text, [] { return std::make_unique<BackupThreadSearchData>(nullptr); },
      [](BackupThreadSearchData& data, const TXMLElement* root) { data.LoadFromXML(root); }, false);
  if (record != nullptr) {
    for (BackupFile* f = record->fileList.GetFirst(); f != nullptr; f = record->fileList.GetNext(f)) {
      FUZZ_CHECK(f->localPath != nullptr && f->remotePath != nullptr && f->filename != nullptr,
                 "a file without its texts");
    }
  }
  return record;
}

CStr WriteSearchData(const BackupThreadSearchData& data) {
  CStr text;
  data.SaveToXML(text);
  return text;
}

std::unique_ptr<DeletedFileList> ReadDeleted(const CStr& text) {
  return Read<DeletedFileList>(
      text, [] { return std::make_unique<DeletedFileList>(0, 0); },
      [](DeletedFileList& list, const TXMLElement* root) { list.LoadFromXML(root); }, false);
}

CStr WriteDeleted(const DeletedFileList& list) {
  CStr text;
  list.SaveToXML(text);
  return text;
}

std::unique_ptr<TFoundBackupFileList> ReadFound(const CStr& text) {
  return Read<TFoundBackupFileList>(
      text, [] { return std::make_unique<TFoundBackupFileList>(); },
      [](TFoundBackupFileList& list, const TXMLElement* root) { list.DeserializeFrom(root); }, true);
}

CStr WriteFound(const TFoundBackupFileList& list) {
  CStr text("<value>");
  list.SerializeTo(text);
  text += "</value>";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 3);
  const CStr input = fuzz::BytesToCStr(std::string(reinterpret_cast<const char*>(data), size));
  switch (selector) {
    case 0:
      fuzz::CheckRoundTrip("search record", input, ReadSearchData, WriteSearchData);
      break;
    case 1:
      fuzz::CheckRoundTrip("deleted-file list", input, ReadDeleted, WriteDeleted);
      break;
    default:
      fuzz::CheckRoundTrip("found-file list", input, ReadFound, WriteFound);
      break;
  }
  return 0;
}
