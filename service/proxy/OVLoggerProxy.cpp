/*
 * Turns requests for the service's logs into "logger." calls and rebuilds the log records from the
 * XML text in the replies. A proxy gets its handle from Create, sends it with each later call and
 * gives it back in the destructor. The loading operations share one path: Call sends the request,
 * ParseReturn turns the "return" text into a document, and the records are filled from its root
 * while that document is alive. They let failures through to the caller, whereas
 * GetLastModifiedTime and the destructor catch an OVException themselves.
 */
#include "service/proxy/OVLoggerProxy.h"

#include <cstdlib>
#include <cstring>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"

namespace {

constexpr int kLoggerCallTimeout = 60;

// One call on the process-wide transport; failures pass unchanged.
void Call(TXRMethodCall& call, TXRMethodResponse& response) {
  // Ends the parameter list, so callers add their parameters before they come here. The local
  // shared_ptr below keeps the transport alive until Perform returns, even if the process-wide one
  // is replaced meanwhile.
  call.EndParams();
  const std::shared_ptr<TXRTransport> transport = GetTransport();
  transport->Perform(&call, &response, kLoggerCallTimeout);
}

// The "return" text parsed into document; an unreadable one throws 10 with
// message (its %s the parser's text) and function as location.
void ParseReturn(TXRMethodResponse& response, TXMLDocument& document, const char* message, const char* function,
                 int line) {
  // A text that parses but has no root is refused as well, so callers use GetRoot() without a null
  // check. The line is handed in by the caller, which makes the location point at the operation
  // and not at this helper.
  const CStr text = response.GetParamString("return");
  if (document.Parse(text, true) != 1 || document.GetRoot() == nullptr) {
    throw OVException(xXMLParseFailed, __FILE__, line, function, OVErrorCodeName(xXMLParseFailed),
                      static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(OVFormatMessage(message, document.GetErrorString())));
  }
}

// Copies at most capacity bytes, cut where a character begins, so that a
// long non-ASCII name never ends in half a character.
void CopyCut(char* out, int capacity, const char* text) {
  // The buffer needs capacity + 1 bytes, because the final 0 may land at out[capacity]. With
  // capacity 4 and "abc" followed by the bytes C3 A9, n starts at 4; text[4] is A9, a continuation
  // byte, so n drops to 3 and only "abc" is copied.
  int n = static_cast<int>(strlen(text));
  if (n > capacity) {
    n = capacity;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, static_cast<size_t>(n));
  out[n] = 0;
}

// Reads 64 bits because sizes may exceed 32 bits and start times use the whole unsigned range:
// "4000000000" survives here and in the later cast to uint32. A missing attribute gives 0.
long long Decimal(const TXMLElement* element, const char* name) {
  return std::strtoll(element->GetAttribute(name, "0"), nullptr, 10);
}

}  // namespace

std::unique_ptr<OVLoggerProxy> OVLoggerProxy::Create() {
  TXRMethodCall call("logger.Create");
  TXRMethodResponse response;
  try {
    Call(call, response);
  } catch (OVException& e) {
    // Only a fault of the service: a lost connection is the transport's
    // to name.
    if (e.GetCode() != xServiceTransport && e.GetCode() != xGatewayTransport)
      e.AddContext(__FILE__, __LINE__, "OVLoggerProxy::Create");
    throw;
  }
  return std::unique_ptr<OVLoggerProxy>(new OVLoggerProxy(response.GetParamInt("objectHandle")));
}

OVLoggerProxy::~OVLoggerProxy() {
  TXRMethodCall call("logger.Delete");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  // An exception that leaves a destructor ends the process, so the failure stops here and is
  // reported only from debug level 2 up.
  try {
    Call(call, response);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "OVLoggerProxy::~OVLoggerProxy");
    if (g_debugLevel > 1) {
      TDebugLogLock logLock;
      ReportError(2, &e, "Error");
    }
  }
}

int64 OVLoggerProxy::GetLastModifiedTime() {
  TXRMethodCall call("logger.GetLastModifiedTime");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  // The int is made unsigned before it is widened: -294967296 becomes 4000000000, while widening
  // alone would keep it negative. The read is inside the try, so an OVException from it also ends
  // in 0.
  try {
    Call(call, response);
    // The service sends the time as an unsigned 32-bit count in an int.
    return static_cast<int64>(static_cast<uint32>(response.GetParamInt("return")));
  } catch (OVException& e) {
    if (g_debugLevel > 3) {
      TDebugLogLock logLock;
      ReportError(1, &e, "XML-RPC error");
    }
    return 0;
  }
}

FoundFileList* OVLoggerProxy::EnumerateOperationLogFiles() {
  TXRMethodCall call("logger.EnumerateOperationLogFiles");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  Call(call, response);
  TXMLDocument document;
  ParseReturn(response, document, "Error parsing operation log: %s", "OVLoggerProxy::EnumerateOperationLogFiles",
              __LINE__);
  auto files = std::make_unique<FoundFileList>();
  auto& children = document.GetRoot()->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    // The unique_ptr holds the record until the list takes it, so a throw from LoadFromXML frees
    // it.
    auto file = std::make_unique<TFoundFile>();
    file->LoadFromXML(*child);
    files->AddTail(file.release());
  }
  return files.release();
}

OperationLog* OVLoggerProxy::LoadOperationLog(const char* fileName) {
  TXRMethodCall call("logger.LoadOperationLog");
  call.AddParamInt("objectHandle", objectHandle_);
  call.AddParam("filename", fileName);
  TXRMethodResponse response;
  Call(call, response);
  TXMLDocument document;
  ParseReturn(response, document, "Error parsing operation log: %s", "OVLoggerProxy::LoadOperationLog", __LINE__);
  auto log = std::make_unique<OperationLog>();
  log->DeserializeFrom(document.GetRoot());
  return log.release();
}

BackupLogList* OVLoggerProxy::LoadBackupLog() {
  TXRMethodCall call("logger.LoadBackupLog");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  Call(call, response);
  TXMLDocument document;
  ParseReturn(response, document, "Unable to parse backup log: %s", "OVLoggerProxy::LoadBackupLog", __LINE__);
  auto entries = std::make_unique<BackupLogList>();
  auto& children = document.GetRoot()->children;
  // Each child of the root becomes one entry, whatever its element name; a missing attribute reads
  // as 0 or as an empty text and does not reject the entry.
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    auto entry = std::make_unique<_BackupLog>();
    entry->backupID = static_cast<int32>(Decimal(child, "backupID"));
    entry->startTime = static_cast<uint32>(Decimal(child, "startTime"));
    entry->duration = static_cast<int32>(Decimal(child, "duration"));
    entry->totalFileCount = static_cast<int32>(Decimal(child, "totalFileCount"));
    entry->backupFileCount = static_cast<int32>(Decimal(child, "backupFileCount"));
    entry->errorCount = static_cast<int32>(Decimal(child, "errorCount"));
    entry->totalBackupSize = Decimal(child, "totalBackupSize");
    entry->backupFileSize = Decimal(child, "backupFileSize");
    CopyCut(entry->bucket, _BackupLog::kBucketBytes, child->GetAttribute("bucket", ""));
    CopyCut(entry->result, _BackupLog::kResultBytes, child->GetAttribute("result", ""));
    CopyCut(entry->jobName, _BackupLog::kJobNameBytes, child->GetAttribute("jobName", ""));
    entries->AddTail(entry.release());
  }
  return entries.release();
}

OperationLog* OVLoggerProxy::LoadBackupOperationLog(int backupJobID) {
  TXRMethodCall call("logger.LoadBackupOperationLog");
  call.AddParamInt("objectHandle", objectHandle_);
  call.AddParamInt("backupJobID", backupJobID);
  TXRMethodResponse response;
  Call(call, response);
  TXMLDocument document;
  ParseReturn(response, document, "Error parsing backup operation log: %s", "OVLoggerProxy::LoadBackupOperationLog",
              __LINE__);
  auto log = std::make_unique<OperationLog>();
  log->DeserializeFrom(document.GetRoot());
  return log.release();
}
