/*
 * Collects operations into a report, converts the report to and from its XML-RPC struct form, and
 * writes the separate operation report document. Entries are made in AddEntry alone:
 * AddQueuedEntry calls it until the list is full, and DeserializeEntryFrom calls it once per
 * received struct. The member names written by the serializing methods are the ones the
 * deserializing methods compare with, so both sides must change together. WriteOperationReportXML
 * combines the live list of running operations with an optional queued report and changes neither
 * total in that report.
 */
#include "disk/OperationReport.h"

#include <algorithm>
#include <new>

#include "disk/OperationTypes.h"
#include "disk/PoolRecord.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Entries and their paths share blocks of this size, so a report of many
// operations costs a few allocations and is freed at once.
constexpr int kReportPoolBlockSize = 4000;

// The text buffer of the document is reserved per listed operation.
constexpr int kReservePerOperation = 500;

}  // namespace

OperationReport::OperationReport() : extraOperations(0), extraSize(0), pool_(kReportPoolBlockSize) {}

// Entries are plain records in the pool: nothing to run, the pool goes with
// the report.
OperationReport::~OperationReport() { RemoveAll(false); }

OperationReportEntry* OperationReport::AddEntry(int opType, int operationID, const char* path, int64 maxProgress,
                                                int elapsedTime, int64 totalProgress) {
  // Path texts of arbitrary length come from the same pool, so the entry has to ask for its own
  // alignment.
  void* memory = AllocAlignedFromPool(pool_, sizeof(OperationReportEntry), alignof(OperationReportEntry));
  // The empty braces zero the whole record. filesDone and filesTotal depend on this, as they are
  // not parameters here and SerializeEntryTo tests them against 0.
  auto* entry = new (memory) OperationReportEntry{};
  entry->opType = opType;
  entry->operationID = operationID;
  // The copy lets the entry outlive the caller's string; DeserializeEntryFrom passes a local one
  // that is gone when it returns.
  entry->path = DupTextInPool(pool_, path);
  entry->elapsedTime = elapsedTime;
  entry->totalProgress = totalProgress;
  entry->maxProgress = maxProgress;
  AddTail(entry);
  // The pool keeps ownership: the caller may fill in further fields but must not delete the entry.
  return entry;
}

void OperationReport::AddQueuedEntry(int opType, const char* path, int64 size) {
  // The count covers entries added in other ways too. Starting from an empty report, 43 calls of
  // 10 bytes each list 41 operations and leave extraOperations at 2 and extraSize at 20.
  if (GetCount() < kMaxListedQueued) {
    AddEntry(opType, 0, path, size, 0, 0);
    return;
  }
  ++extraOperations;
  extraSize += size;
}

void OperationReport::SerializeEntryTo(CStr& out, const OperationReportEntry& entry) {
  TXRSerializer writer(&out);
  writer.BeginStruct();
  writer.WriteIntMember("opType", entry.opType);
  writer.WriteLongMember("operationID", entry.operationID);
  writer.WriteStringMember("path", entry.path);
  writer.WriteIntMember("elapsedTime", entry.elapsedTime);
  writer.WriteInt64Member("totalProgress", entry.totalProgress);
  writer.WriteInt64Member("maxProgress", entry.maxProgress);
  // One nonzero count writes both, so a job at 0 of 12 files keeps its zero. When both are 0 the
  // members are left out, and DeserializeEntryFrom reads them back as 0.
  if (entry.filesDone != 0 || entry.filesTotal != 0) {
    writer.WriteInt64Member("filesDone", entry.filesDone);
    writer.WriteInt64Member("filesTotal", entry.filesTotal);
  }
  writer.EndStruct();
}

void OperationReport::SerializeTo(CStr& out) const {
  TXRSerializer writer(&out);
  writer.BeginStruct();
  writer.WriteIntMember("extraOperations", extraOperations);
  writer.WriteInt64Member("extraSize", extraSize);
  writer.BeginMember("entries");
  writer.BeginArray();
  // The cast is only for walking the list, whose iteration calls are not const; no entry is
  // changed.
  auto* self = const_cast<OperationReport*>(this);
  for (OperationReportEntry* entry = self->GetFirst(); entry != nullptr; entry = self->GetNext(entry)) {
    writer.BeginValue();
    // The entry is written by a second serializer on the same text, so this call must stay between
    // BeginValue and EndValue for the struct to land inside the array item.
    SerializeEntryTo(out, *entry);
    writer.EndValue();
  }
  writer.EndArray();
  writer.EndMember();
  writer.EndStruct();
}

// Members are accepted in any order. Received totals replace the present ones, while entries are
// added behind those already held. An exception partway leaves the entries read so far in the
// report.
void OperationReport::DeserializeFrom(const TXMLElement* element) {
  const TXMLElement* members = TXMLElement::FindChild(element, "struct");
  if (members == nullptr) OV_THROW(xNotSupported, nullptr);
  auto& list = const_cast<TXMLElement*>(members)->children;
  for (TXMLElement* member = list.GetFirst(); member != nullptr; member = list.GetNext(member)) {
    const TXMLElement* name = member->FindChild("name");
    const TXMLElement* value = member->FindChild("value");
    if (name == nullptr || value == nullptr) OV_THROW(xXMLParseFailed, nullptr);
    if (name->text.Equals("extraOperations")) {
      extraOperations = DeserializeInt(value);
    } else if (name->text.Equals("extraSize")) {
      extraSize = DeserializeInt64(value);
    } else if (name->text.Equals("entries")) {
      TXMLElement* data = TXRSerializer::FindArrayData(value);
      if (data == nullptr) OV_THROW(xXMLParseFailed, nullptr);
      for (TXMLElement* item = data->children.GetFirst(); item != nullptr; item = data->children.GetNext(item)) {
        const TXMLElement* entry = item->FindChild("struct");
        if (entry == nullptr) OV_THROW(xXMLParseFailed, nullptr);
        // The limit of 41 is not applied here, so a received report can hold more entries;
        // WriteOperationReportXML applies it when writing.
        DeserializeEntryFrom(entry);
      }
    }
  }
}

// The values are gathered in locals first, because AddEntry wants them together and the members
// may come in any order. A malformed member therefore throws before a half-filled entry joins the
// list. If a member is repeated, the last one wins.
void OperationReport::DeserializeEntryFrom(const TXMLElement* structElement) {
  // Every writer writes all six members (and the two file counts of a
  // many-file operation); one that is missing reads as 0 or an empty path.
  int opType = 0;
  int operationID = 0;
  CStr path;
  int elapsedTime = 0;
  int64 totalProgress = 0;
  int64 maxProgress = 0;
  int64 filesDone = 0;
  int64 filesTotal = 0;
  auto& list = const_cast<TXMLElement*>(structElement)->children;
  for (TXMLElement* member = list.GetFirst(); member != nullptr; member = list.GetNext(member)) {
    const TXMLElement* name = member->FindChild("name");
    const TXMLElement* value = member->FindChild("value");
    if (name == nullptr || value == nullptr) OV_THROW(xXMLParseFailed, nullptr);
    if (name->text.Equals("opType"))
      opType = DeserializeInt(value);
    else if (name->text.Equals("operationID"))
      operationID = DeserializeLong(value);
    else if (name->text.Equals("path"))
      path = DeserializeString(value);
    else if (name->text.Equals("elapsedTime"))
      elapsedTime = DeserializeInt(value);
    else if (name->text.Equals("totalProgress"))
      totalProgress = DeserializeInt64(value);
    else if (name->text.Equals("maxProgress"))
      maxProgress = DeserializeInt64(value);
    else if (name->text.Equals("filesDone"))
      filesDone = DeserializeInt64(value);
    else if (name->text.Equals("filesTotal"))
      filesTotal = DeserializeInt64(value);
  }
  OperationReportEntry* entry = AddEntry(opType, operationID, path, maxProgress, elapsedTime, totalProgress);
  entry->filesDone = filesDone;
  entry->filesTotal = filesTotal;
}

CStr& WriteOperationReportXML(CStr& out, ActiveOperationList& active, const OperationReport* queued) {
  int listed = active.GetCount();
  // The extra 1 leaves room for the "Extra" element. With 2 running and 50 queued operations, 2 +
  // 41 + 1 = 44 elements reserve 22000 bytes. This is an estimate of the text size, not a limit.
  if (queued != nullptr) listed += std::min(queued->GetCount(), OperationReport::kMaxListedQueued) + 1;
  out.Empty();
  out.Reserve(listed * kReservePerOperation);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>";
  for (ActiveOperation* op = active.GetFirst(); op != nullptr; op = active.GetNext(op)) {
    // An unknown type gives the name "None", and the same name opens and closes the element, so
    // the tags match for any number.
    const char* name = GetOperationTypeInfo(op->opType).name;
    // The temporary from XMLEncode lives until the call ends, which keeps the pointer to its text
    // valid. The two progress values are loaded separately and may belong to slightly different
    // moments.
    out.AppendFormat(
        "<%s id=\"%d\"><path>%s</path><elapsedTime>%d</elapsedTime><progress>%I64d</progress>"
        "<maxprogress>%I64d</maxprogress></%s>",
        name, op->operationID, static_cast<const char*>(XMLEncode(op->path)), op->GetElapsedTime(),
        op->totalProgress.load(), op->maxProgress.load(), name);
  }
  out += "</activeOperations>";
  if (queued != nullptr) {
    out += "<queuedOperations>";
    // At most the first 41 are listed; whatever a report holds beyond them
    // is counted with the operations it left out already.
    int extraOperations = queued->extraOperations;
    // Counting goes on in local copies, so writing the same report again gives the same totals.
    int64 extraSize = queued->extraSize;
    int index = 0;
    auto* report = const_cast<OperationReport*>(queued);
    for (OperationReportEntry* entry = report->GetFirst(); entry != nullptr; entry = report->GetNext(entry)) {
      // Indexes 0 to 40 are listed. A report with 43 entries and extraOperations 5 gives 41
      // elements and an "Extra" count of 7.
      if (index++ >= OperationReport::kMaxListedQueued) {
        ++extraOperations;
        extraSize += entry->maxProgress;
        continue;
      }
      const char* name = GetOperationTypeInfo(entry->opType).name;
      out.AppendFormat("<%s><path>%s</path><size>%I64d</size></%s>", name,
                       static_cast<const char*>(XMLEncode(entry->path)), entry->maxProgress, name);
    }
    // In this element "path" carries the number of unlisted operations and "size" their summed
    // sizes.
    if (extraOperations > 0)
      out.AppendFormat("<Extra><path>%d</path><size>%I64d</size></Extra>", extraOperations, extraSize);
    out += "</queuedOperations>";
  }
  out += "</operationReport>";
  return out;
}
