// The event side of the manager proxy: the poll, the reading of the events
// and the status, and their dispatch to the events sink.
#include <cstdlib>
#include <utility>
#include <vector>

#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/TamberLogger.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/OrvaneManagerEvents.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerMonitorData.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Brings the service's events and status to the monitor. PollForEvents makes one GetEvents call,
// turns the event elements of the reply into TProxiedEvent records through ParseServiceEvents and
// ReadEvent, and appends them to pending_; ReadStatus then copies the status struct into the
// monitor's data. DispatchPendingEvents later swaps pending_ out and gives each record to the
// matching sink method. The two sides meet in pending_, guarded by pendingLock_, and neither the
// network call nor a sink call runs under that lock. The status is written under its own lock,
// data->lock.
constexpr int kPollTimeout = 60;

// Null counts as "0", and strtol stops at the first character that is no digit: "42" gives 42,
// "12x" gives 12, "x" gives 0. A malformed number therefore never makes an event fail.
int EventDecimal(const char* text) { return static_cast<int>(std::strtol(text != nullptr ? text : "0", nullptr, 10)); }

int EventDecimalAttribute(const TXMLElement* element, const char* name, const char* fallback) {
  return EventDecimal(element->GetAttribute(name, fallback));
}

void Log(int level, const char* format, const char* text) {
  // The message appears from level + 1 on: Log(1, ...) prints at debug level 2 and up, Log(3, ...)
  // at 4 and up.
  if (g_debugLevel <= level) return;
  TDebugLogLock logLock;
  DebugPrint(format, text);
}

// The child that an event's reader needs; null when the service left it out.
const TXMLElement* Child(const TXMLElement* event, const char* name) { return TXMLElement::FindChild(event, name); }

// One event element as a pending event; null when it is to be skipped (an
// unknown type, or an event without the parts it must have).
std::unique_ptr<TProxiedEvent> ReadEvent(const TXMLElement* element) {
  const char* type = element->GetAttribute("type", "");
  const CStr kind(type);
  auto event = std::make_unique<TProxiedEvent>(type);
  if (kind.Equals("debugPrint") || kind.Equals("unmapDrive")) {
    event->text = element->GetText();
  } else if (kind.Equals("configurationChanged")) {
  } else if (kind.Equals("clearException")) {
    event->number = EventDecimal(element->GetText());
  } else if (kind.Equals("exception")) {
    const TXMLElement* typeChild = Child(element, "type");
    const TXMLElement* exceptionChild = Child(element, "exception");
    const TXMLElement* description = Child(element, "description");
    // Names the first absent part in the order type, exception, description, so an event with none
    // of them is logged as "type missing". The event is dropped then, because the code below reads
    // all three through their pointers.
    const char* missing = typeChild == nullptr        ? "Invalid exception from service; type missing."
                          : exceptionChild == nullptr ? "Invalid exception from service; exception missing."
                          : description == nullptr    ? "Invalid exception from service; description missing."
                                                      : nullptr;
    if (missing != nullptr) {
      Log(1, "%s", missing);
      return nullptr;
    }
    event->number = EventDecimal(typeChild->GetText());
    event->exception = std::make_unique<OVException>(TXRException::FromElement(exceptionChild));
    event->text = description->GetText();
  } else if (kind.Equals("backupFileList")) {
    const TXMLElement* list = Child(element, "backupFileList");
    if (list == nullptr) {
      Log(1, "%s", "Invalid backupFileList event from service; list missing.");
      return nullptr;
    }
    event->bucketID = EventDecimalAttribute(list, "bucketId", "0");
    event->backupJobID = EventDecimalAttribute(list, "backupJobId", "0");
    event->notifyParam = EventDecimalAttribute(list, "notifyParam", "0");
    // Both objects are made even when their child elements are absent, so the sink gets two
    // non-null pointers.
    event->searchData = std::make_unique<BackupThreadSearchData>(nullptr);
    if (const TXMLElement* found = Child(list, "backupThreadSearchData")) event->searchData->LoadFromXML(found);
    event->deletedFiles = std::make_unique<DeletedFileList>(event->bucketID, event->backupJobID);
    event->deletedFiles->LoadFromXML(Child(list, "deletedFileList"));
  } else if (kind.Equals("mapDrive")) {
    const TXMLElement* mapping = Child(element, "mapping");
    // Without its mapping the event is not dropped but goes on with the defaults of TProxiedEvent:
    // port 0, empty paths, no localhost mapping. The fileSync, refreshSyncFolderIcon and
    // moveToTrashOrDelete branches treat a missing child the same way.
    if (mapping != nullptr) {
      event->skipPrefix = mapping->GetAttribute("skipPrefix", "");
      event->port = EventDecimalAttribute(mapping, "port", "0");
      event->localPath = mapping->GetAttribute("localPath", "");
      // Set by the number 1 alone; "0", "2" and "true" (which converts to 0) give false.
      event->localhostMapping = EventDecimalAttribute(mapping, "localhostDriveMapping", "0") == 1;
    }
  } else if (kind.Equals("fileSync")) {
    if (const TXMLElement* sync = Child(element, "sync")) {
      event->syncPath = sync->GetAttribute("path", "");
      event->fse = EventDecimalAttribute(sync, "fse", "0");
      event->fso = EventDecimalAttribute(sync, "fso", "0");
    }
  } else if (kind.Equals("refreshSyncFolderIcon")) {
    if (const TXMLElement* sync = Child(element, "sync")) event->folderPath = sync->GetAttribute("path", "");
  } else if (kind.Equals("moveToTrashOrDelete")) {
    if (const TXMLElement* data = Child(element, "data")) event->text = data->GetAttribute("path", "");
  } else if (kind.Equals("showConfiguration")) {
    const TXMLElement* configuration = Child(element, "configuration");
    // The fallback here is 1, not 0, both when the child is absent and when it lacks "sc".
    event->number = configuration != nullptr ? EventDecimalAttribute(configuration, "sc", "1") : 1;
  } else {
    Log(3, "Unknown service event type received: %s", type);
    return nullptr;
  }
  return event;
}

// Copies the "data" struct of a poll into the record (its lock held).
void ReadStatus(TXRStruct& status, OVManagerMonitorData& data, int64* lastLoggerModifiedTime) {
  data.isActive = status.GetBool("isActive");
  data.isConfigured = status.GetBool("isConfigured");
  data.isOnline = status.GetBool("isOnline");
  // Emptied before the lookup, so a reply without operationReports leaves no reports of an earlier
  // poll behind. The optional members further down work the other way: when one is absent, the old
  // value stands.
  data.operationReports.clear();
  data.pendingOperationReport.reset();
  if (status.Lookup("operationReports") != nullptr) {
    TXRValueArray* reports = status.GetArray("operationReports");
    for (int i = 0; i < reports->Count(); ++i) {
      TXRStruct* entry = reports->GetAt(i)->GetStruct();
      const int bucketID = entry->GetInt("bucketID");
      auto active = std::make_unique<OperationReport>();
      entry->LookupObjectValue("activeOperationReport", *active);
      data.operationReports.push_back(
          std::make_unique<OVManagerMonitorData::OperationReportPair>(bucketID, std::move(active)));
      // Each bucket gets an active report, but a pending one is kept just for the bucket in
      // pendingReportBucketID. With buckets 1, 2 and 3 in the reply and pendingReportBucketID 2,
      // the record ends with three active reports and the pending report of bucket 2; if no entry
      // matches, that one stays null.
      if (bucketID == data.pendingReportBucketID) {
        auto pending = std::make_unique<OperationReport>();
        entry->LookupObjectValue("pendingOperationReport", *pending);
        data.pendingOperationReport = std::move(pending);
      }
    }
  }
  if (status.Lookup("nextBackupJobName") != nullptr) data.nextBackupJobName = status.GetString("nextBackupJobName");
  if (status.Lookup("nextBackupJobSchedule") != nullptr)
    data.nextBackupJobSchedule = status.GetBool("nextBackupJobSchedule");
  if (status.Lookup("nextBackupJobTime") != nullptr) data.nextBackupJobTime = status.GetInt64("nextBackupJobTime");
  if (status.Lookup("serverTime") != nullptr) data.serverTime = status.GetInt64("serverTime");
  if (TXRStructMember* last = status.Lookup("lastBackupLogEntry")) {
    // Dropped before the new entry is read: should BackupLogFromStruct throw, the record holds
    // null and not an outdated entry.
    data.lastBackupLogEntry.reset();
    data.lastBackupLogEntry.reset(TamberLogger::BackupLogFromStruct(*last->value->GetStruct()));
  }
  // An unconfigured service has no log to report and leaves the time out;
  // the caller's time then stands, rather than every poll failing until
  // the service is set up.
  if (status.Lookup("lastLoggerModifiedTime") != nullptr)
    *lastLoggerModifiedTime = status.GetInt64("lastLoggerModifiedTime");
}

}  // namespace

// ReadStatus writes the log time as its last step. When the call or an earlier member of the
// status fails, the caller keeps the old time and its next poll sends that again.
bool OVManagerProxy::PollForEvents(int64* lastLoggerModifiedTime, OVManagerMonitorData* data) {
  TXRMethodCall call("GetEvents");
  call.AddParamInt("optionalManagerHandle", objectHandle_.load());
  call.AddParamInt64("lastLoggerModifiedTime", lastLoggerModifiedTime != nullptr ? *lastLoggerModifiedTime : 0);
  call.EndParams();
  TXRMethodResponse response;
  try {
    // The local shared_ptr keeps this transport alive for the whole call, even if the process-wide
    // one is reset meanwhile. GetTransport stands inside the try so that its own failure gets this
    // location too.
    const std::shared_ptr<TXRTransport> transport = GetTransport();
    transport->Perform(&call, &response, kPollTimeout);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVManagerProxy::PollForEvents");
    throw;
  }
  // Queued before the status is read, so an unreadable status, which throws below, does not cost
  // the events of this reply: they stay pending although the caller gets no return value.
  const bool pending = ParseServiceEvents(response.GetElementForParamByName("events"));
  if (data != nullptr && lastLoggerModifiedTime != nullptr && response.ContainsParam("data")) {
    std::lock_guard<std::recursive_mutex> guard(data->lock);
    try {
      // The struct passed to ReadStatus belongs to this value, which has to live until ReadStatus
      // returns.
      std::unique_ptr<TXRValue> value(response.GetParamValue("data"));
      ReadStatus(*value->GetStruct(), *data, lastLoggerModifiedTime);
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVManagerProxy::PollForEvents");
      throw;
    }
  }
  return pending;
}

bool OVManagerProxy::ParseServiceEvents(const TXMLElement* events) {
  // The elements are read into a local list first, so pendingLock_ is held for the append alone
  // and parsing holds up no dispatch.
  std::vector<std::unique_ptr<TProxiedEvent>> read;
  if (events != nullptr) {
    auto& children = const_cast<TXMLElement*>(events)->children;
    for (const TXMLElement* child = children.GetFirst(); child != nullptr;
         child = children.GetNext(const_cast<TXMLElement*>(child))) {
      // A broken event costs only itself: the events after it are still
      // the service's and still due.
      try {
        std::unique_ptr<TProxiedEvent> event = ReadEvent(child);
        if (event) read.push_back(std::move(event));
      } catch (OVException& e) {
        e.AddContext(__FILE__, __LINE__, "OVManagerProxy::ParseServiceEvents");
        if (g_debugLevel > 1) {
          TDebugLogLock logLock;
          ReportError(2, &e, "Invalid event from service skipped");
        }
      }
    }
  }
  std::lock_guard<std::mutex> guard(pendingLock_);
  for (std::unique_ptr<TProxiedEvent>& event : read) pending_.push_back(std::move(event));
  // Speaks of the whole list, not of this reply: with null events it is still true while earlier
  // ones wait.
  return !pending_.empty();
}

// Events that a running pass has already swapped out are not counted.
int OVManagerProxy::PendingEventCount() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return static_cast<int>(pending_.size());
}

void OVManagerProxy::DispatchPendingEvents() {
  std::deque<std::unique_ptr<TProxiedEvent>> pass;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    // A pass started from inside a sink call (a modal dialog's own event
    // loop) leaves the events to the pass that is running.
    if (dispatching_) return;
    dispatching_ = true;
    // Takes the list in one step and leaves pending_ empty. If A and B are pending and C is queued
    // while A is in the sink, this pass delivers A and B, and C waits for the next.
    pass.swap(pending_);
  }
  // The sink runs without the list's lock: a sink that opens a modal
  // dialog must not stop the connection thread from queuing what it polls.
  bool configurationDelivered = false;
  for (std::unique_ptr<TProxiedEvent>& event : pass) {
    try {
      Dispatch(*event, configurationDelivered);
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVManagerProxy::DispatchPendingEvents");
      if (g_debugLevel > 1) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error");
      }
    }
  }
  // Destroys the delivered events, with the exception objects they still own, before the lock is
  // taken and another pass can start.
  pass.clear();
  std::lock_guard<std::mutex> guard(pendingLock_);
  dispatching_ = false;
}

void OVManagerProxy::Dispatch(TProxiedEvent& event, bool& configurationDelivered) {
  const CStr& type = event.type;
  if (type.Equals("debugPrint")) {
    sink_->debugPrint(event.text);
  } else if (type.Equals("configurationChanged")) {
    if (!configurationDelivered) {
      // Set before the call, so a sink that throws here is not called again for the next such
      // event. Three configurationChanged events in one pass give one call, at the place of the
      // first.
      configurationDelivered = true;
      sink_->configurationChanged();
    }
  } else if (type.Equals("clearException")) {
    sink_->clearException(event.number);
  } else if (type.Equals("exception")) {
    // The event keeps the exception object and deletes it when the pass ends, so the sink must not
    // hold on to the pointer.
    sink_->exception(event.number, event.exception.get(), event.text);
  } else if (type.Equals("backupFileList")) {
    // The sink owns both from the call on.
    sink_->backupFileList(event.searchData.release(), event.deletedFiles.release(), event.bucketID,
                          event.backupJobID, event.notifyParam);
  } else if (type.Equals("mapDrive")) {
    sink_->mapDrive(event.skipPrefix, event.port, event.localPath, event.localhostMapping);
  } else if (type.Equals("unmapDrive")) {
    sink_->unmapDrive(event.text);
  } else if (type.Equals("fileSync")) {
    sink_->fileSync(event.syncPath, event.fse, event.fso);
  } else if (type.Equals("refreshSyncFolderIcon")) {
    sink_->refreshSyncFolderIcon(event.folderPath);
  } else if (type.Equals("moveToTrashOrDelete")) {
    sink_->moveToTrashOrDelete(event.text);
  } else if (type.Equals("showConfiguration")) {
    sink_->showConfiguration(event.number);
  } else {
    // A type newly accepted by ReadEvent needs a branch here as well, or its events end in this
    // log line.
    Log(3, "Unknown service event type pending: %s", type);
  }
}
