// OperationReport: a snapshot of running (and queued) operations, as the
// monitor receives it in the XML-RPC status of "GetEvents" and from
// "mgr.GetActiveOperationReport" / "mgr.GetPendingOperationReport"; and the
// operation report XML document served by the local server.
//
// A report owns its entries and their paths, all carved from its own pool
// (blocks of at least 4000 bytes) and freed with the report. The receiver of
// a report owns it and deletes it. It is not updated after it is built.
//
// Thread rule: no lock (one thread builds it and hands it over).
// Failures: DeserializeFrom throws OVException 87 xNotSupported (value is
// not a struct) and 10 xXMLParseFailed; allocation failures throw
// std::bad_alloc.
#pragma once

#include "disk/ActiveOperation.h"
#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberBlockPool.h"
#include "foundation/containers/TamberList.h"
#include "rpc/TXRSerializable.h"

class TXMLElement;

// One operation of a report; lives in the report's pool.
struct OperationReportEntry {
  int opType;
  int operationID;     // 0 for a queued operation
  const char* path;    // in the report's pool; "" when the operation had none
  int elapsedTime;     // seconds since the start; 0 when queued
  int64 totalProgress;
  int64 maxProgress;   // a queued write: the file size
  // Files done and to do of an operation over many files (backups,
  // restores); both 0 for the others, and then not written.
  int64 filesDone;
  int64 filesTotal;

  OperationReportEntry* next[1];
  OperationReportEntry* previous[1];
};

class OperationReport : public TamberList<OperationReportEntry, TNullMutex>, public TXRDirectlySerializable {
 public:
  // Queued operations listed before the rest are only counted.
  static constexpr int kMaxListedQueued = 41;

  OperationReport();
  ~OperationReport() override;

  OperationReport(const OperationReport&) = delete;
  OperationReport& operator=(const OperationReport&) = delete;

  // A new entry (path copied; null counts as "") at the tail.
  OperationReportEntry* AddEntry(int opType, int operationID, const char* path, int64 maxProgress,
                                 int elapsedTime, int64 totalProgress);
  // One queued operation that is not running: listed (identifier 0, elapsed
  // 0, progress 0, maxProgress size) while the report holds at most 40
  // entries, else counted in extraOperations and extraSize.
  void AddQueuedEntry(int opType, const char* path, int64 size);

  // The struct form: "extraOperations" (int), "extraSize" (64-bit),
  // "entries" (array of structs "opType", "operationID", "path",
  // "elapsedTime", "totalProgress", "maxProgress", and "filesDone" and
  // "filesTotal" when either is not 0).
  void SerializeTo(CStr& out) const override;
  // Appends what a struct form holds; unknown members are ignored. Throws
  // 87 xNotSupported when the element has no "struct" child, 10
  // xXMLParseFailed for a member without name or value, "entries" that is
  // not an array, an item that is not a struct.
  void DeserializeFrom(const TXMLElement* element) override;

  static void SerializeEntryTo(CStr& out, const OperationReportEntry& entry);
  void DeserializeEntryFrom(const TXMLElement* structElement);

  int extraOperations;
  int64 extraSize;

 private:
  TamberBlockPool pool_;
};

// ---- The operation report XML document -----------------------------------
//
// "<?xml ...?><operationReport><activeOperations>" + one element per running
// operation + "</activeOperations>", then, for a disk behind the offline
// queue, "<queuedOperations>" + one element per listed queued operation and
// an "Extra" element for the ones only counted + "</queuedOperations>", then
// "</operationReport>". Paths are XML-encoded.

// Writes the document into out (replacing its text) and returns out. The
// running operations are walked under the list's lock; queued (or null:
// no queued section) is a report built with AddQueuedEntry.
CStr& WriteOperationReportXML(CStr& out, ActiveOperationList& active, const OperationReport* queued);
