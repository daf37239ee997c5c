/*
 * Stores the files found in a folder and converts them to and from an XML-RPC struct. SerializeTo
 * writes one struct per file into the "files" array; DeserializeFrom walks that array and passes
 * each item to DeserializeStructElement, which appends it through AddFile. Reading adds to what
 * the list already holds, so a caller that wants only the new entries starts with an empty list.
 */
#include "backup/selection/TFoundBackupFileList.h"

#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"

TFoundBackupFileList::~TFoundBackupFileList() { RemoveAll(true); }

TFoundBackupFile* TFoundBackupFileList::AddFile(const char* filename, int64 size, int checkState) {
  auto* file = new TFoundBackupFile;
  // A null name is stored as an empty text.
  file->filename = filename != nullptr ? filename : "";
  file->size = size;
  file->checkState = checkState;
  AddTail(file);
  return file;
}

void TFoundBackupFileList::SerializeTo(CStr& out) const {
  TXRSerializer writer(&out);
  writer.BeginStruct();
  writer.BeginMember("files");
  writer.BeginArray();
  // The walk needs a list that is not const; the entries are only read.
  auto* self = const_cast<TFoundBackupFileList*>(this);
  for (TFoundBackupFile* file = self->GetFirst(); file != nullptr; file = self->GetNext(file)) {
    writer.BeginValue();
    writer.BeginStruct();
    writer.WriteStringMember("filename", file->filename);
    writer.WriteInt64Member("size", file->size);
    writer.WriteIntMember("checkState", file->checkState);
    writer.EndStruct();
    writer.EndValue();
  }
  writer.EndArray();
  writer.EndMember();
  writer.EndStruct();
}

void TFoundBackupFileList::DeserializeFrom(const TXMLElement* element) {
  // Callers hand either the value that holds the struct or the struct.
  const TXMLElement* structElement = TXMLElement::FindChild(element, "struct");
  // With no struct below it, the element is taken to be the struct itself, as when ReplayEvent
  // hands over the one it found in the event.
  if (structElement == nullptr) structElement = element;
  const TXMLElement* member = TXMLElement::FindChild(structElement, "member");
  if (member == nullptr) OV_THROW(xXMLParseFailed, "File list without member");
  const TXMLElement* value = member->FindChild("value");
  if (value == nullptr) OV_THROW(xXMLParseFailed, "File list member without value");
  TXMLElement* data = TXRSerializer::FindArrayData(value);
  if (data == nullptr) OV_THROW(xXMLParseFailed, "File list without array data");
  // Entries are appended one at a time, so when the third item is malformed the first two are
  // already in the list as the exception passes on.
  for (TXMLElement* item = data->children.GetFirst(); item != nullptr; item = data->children.GetNext(item)) {
    const TXMLElement* fileStruct = item->FindChild("struct");
    if (fileStruct == nullptr) OV_THROW(xXMLParseFailed, "File list entry without struct");
    DeserializeStructElement(fileStruct);
  }
}

// Takes the members in any order, by name. The starting values are what an absent member leaves:
// an empty name, size 0 and check state 0.
void TFoundBackupFileList::DeserializeStructElement(const TXMLElement* structElement) {
  CStr filename;
  int64 size = 0;
  int checkState = 0;
  auto& members = const_cast<TXMLElement*>(structElement)->children;
  for (TXMLElement* member = members.GetFirst(); member != nullptr; member = members.GetNext(member)) {
    const TXMLElement* name = member->FindChild("name");
    const TXMLElement* value = member->FindChild("value");
    if (name == nullptr || value == nullptr) OV_THROW(xXMLParseFailed, "File list member without name or value");
    if (name->text.Equals("filename")) {
      filename = DeserializeString(value);
    } else if (name->text.Equals("size")) {
      size = DeserializeInt64(value);
    } else if (name->text.Equals("checkState")) {
      checkState = DeserializeInt(value);
    }
  }
  // Reached only after every member has been read, so a member that throws leaves no half-filled
  // entry behind.
  AddFile(filename, size, checkState);
}
