/*
 * Stands in for the manager object that runs in the service: an operation is packed into an
 * XML-RPC call, sent over the process-wide transport, and its answer read back into plain values
 * or new objects. Retain fetches the handle that NewCall puts into later calls, so it has to come
 * before them. Ordinary operations run through Perform, which passes an OVException to
 * HandleProxyFailure; the policy the operation names decides whether the caller sees the failure
 * or gets a default. Directory listings and online checks bypass Perform and have their own
 * time-outs, retries or ways to hand back a failure.
 */
#include "service/proxy/OVManagerProxy.h"

#include <cstdlib>
#include <utility>

#include "backup/block/BackupRecords.h"
#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryList.h"
#include "disk/DirectoryListAnswer.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/OrvaneManagerEvents.h"
#include "net/ProductIdentity.h"
#include "net/TamberWebServices.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "service/api/OVServiceProxy.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerMonitorData.h"

namespace {

using Policy = OVManagerProxy::Policy;

// Both limits are in seconds. The second one serves the backup listing and the backup size query,
// which get one attempt each, unlike the listings that go through kListingTimeouts.
constexpr int kManagerCallTimeout = 60;
constexpr int kBackupListingTimeout = 300;
// A listing of a large remote folder may take the service a long while;
// each attempt gives it twice the time of the one before.
constexpr int kListingTimeouts[] = {300, 600, 1200};

// Numbers in attributes read as the C library reads them: leading digits
// with an optional sign, 0 when there are none.
int32 DecimalAttribute(const TXMLElement* element, const char* name) {
  // Examples: "12abc" gives 12, "-7" gives -7, and an empty or missing attribute gives 0. Base 10
  // is fixed, so "010" is 10 and not an octal 8.
  return static_cast<int32>(std::strtol(element->GetAttribute(name, "0"), nullptr, 10));
}

// The comparison is strict: level 1 reports from debug level 2 up, level 3 from 4 up. The text
// goes through "%s", so a percent sign in it is not taken for a format. The log lock is held until
// the report is written.
void ReportAtLevel(int level, int severity, const OVException* e, const char* text) {
  if (g_debugLevel <= level) return;
  TDebugLogLock logLock;
  ReportError(severity, e, "%s", text);
}

// A record as an XML document whose root names its kind, for the
// "configuration" parameter.
template <class Record>
CStr RecordDocument(const Record& record, const char* rootName) {
  // Record can be any type with SaveToXML(root, nullptr), here BucketConfig and BackupJobConfig.
  // The document lives only in this function; what leaves is its text. A root that cannot be made
  // throws, so callers of this helper must be ready for a failure before anything is sent.
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, rootName, nullptr, nullptr);
  if (root == nullptr) OV_THROW(xXMLCreationError, "Unable to create XML representation.");
  record.SaveToXML(root, nullptr);
  return document.WriteToString();
}

// Loads into a config that the unique_ptr owns, so when the loader throws, the half-filled config
// is freed and the caller gets the exception. GetActiveConfiguration calls the loader itself
// because it wants the opposite: to keep what was read.
std::unique_ptr<GlobalConfig> ReadSettings(const CStr& source) {
  auto config = std::make_unique<GlobalConfig>();
  CStr text(source);
  TamberConfigFile::LoadConfigFromBuffer(text, config.get(), nullptr, false, 0);
  return config;
}

// Reads a list answer: each child of the root becomes one Record, filled by the callable read and
// appended in document order. A root without children gives an empty list, not null, while an
// unreadable text or one without a root throws xXMLParseFailed. Callers pass the temporary result
// of GetParamString as text; it lives until this call returns, which is long enough because the
// text is parsed here.
template <class List, class Record, class Read>
std::unique_ptr<List> ParseOutXMLList(const char* text, Read read) {
  TXMLDocument document;
  if (document.Parse(text, true) != 1 || document.GetRoot() == nullptr) {
    throw OVException(xXMLParseFailed, __FILE__, __LINE__, "ParseOutXMLList", OVErrorCodeName(xXMLParseFailed),
                      static_cast<const OVException*>(nullptr),
                      static_cast<const char*>(OVFormatMessage("Unable to parse list: %s", document.GetErrorString())));
  }
  auto list = std::make_unique<List>();
  auto& children = document.GetRoot()->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child)) {
    // Owned here until the list takes it, so a throw from read does not leak the record.
    auto record = std::make_unique<Record>();
    read(*record, child);
    list->AddTail(record.release());
  }
  return list;
}

// Name("mgr.", "SetConfig") gives "mgr.SetConfig" for the wire, Name("OVManagerProxy::",
// "SetConfig") the location for failures.
CStr Name(const char* prefix, const char* function) { return CStr::FromFormat("%s%s", prefix, function); }

// Performs a listing call (its params ended). The service's own form of a
// listing answer is read straight into the listing: the generic tree of a
// large folder's answer (some thirty elements a file) cost the monitor more
// than everything else in a walk of the folder. Any other answer, a fault
// included, is read the generic way.
std::unique_ptr<DirectoryList> PerformListing(TXRMethodCall& call, int timeoutSeconds) {
  // Response and listing are new for each call of this function, so nothing read by a failed
  // attempt carries over into the next one. The reader below writes to the local listing by
  // reference and returns false when it does not recognise the answer, which leaves the work to
  // the generic path.
  TXRMethodResponse response;
  std::unique_ptr<DirectoryList> listing;
  response.SetDirectReader([&listing](const char* text) {
    listing = ReadDirectoryListAnswer(text);
    return listing != nullptr;
  });
  // The reference keeps the transport alive for this call even when the
  // slot is reset or handed to the gateway meanwhile.
  const std::shared_ptr<TXRTransport> transport = GetTransport();
  transport->Perform(&call, &response, timeoutSeconds);
  // When the reader did not take the answer, listing is replaced by a new object and filled from
  // "return". Here a fault of the service surfaces as an exception and not as an empty listing.
  if (!response.WasReadDirectly()) {
    listing = std::make_unique<DirectoryList>();
    response.GetParamObject("return", *listing);
  }
  return listing;
}

}  // namespace

// Applies a policy to a failure that is being handled. The bare throw statements rethrow the
// current exception, so this may be called only from inside the catch block that caught e;
// elsewhere they would end the process. Callers catch by non-const reference, which lets
// AddContext add the location to the very object that is rethrown. After a return, the caller goes
// on with its default value; under kPropagate and kRethrow there is no return.
void HandleProxyFailure(OVException& e, const char* file, int line, const char* function,
                        OVManagerProxy::Policy policy) {
  switch (policy) {
    case Policy::kPropagate:
      throw;
    case Policy::kRethrow:
      e.AddContext(file, line, function);
      throw;
    case Policy::kLog:
      e.AddContext(file, line, function);
      ReportAtLevel(1, 2, &e, "Error");
      return;
    // The location is added before the test, so the rethrown exception carries it too. A service
    // or gateway transport failure goes on to the caller; a fault with any other code, such as
    // xXMLParseFailed, is only logged and the operation appears to have ended normally.
    case Policy::kTransportOnly:
      e.AddContext(file, line, function);
      if (e.GetCode() == xServiceTransport || e.GetCode() == xGatewayTransport) throw;
      ReportAtLevel(1, 2, &e, "Communication error");
      return;
    // Adds no location and reports only from debug level 4 up, for operations whose default value
    // is an acceptable answer.
    case Policy::kQuiet:
      ReportAtLevel(3, 1, &e, "XML-RPC error");
      return;
  }
}

OVManagerProxy::OVManagerProxy(OrvaneManagerEvents* sink) : sink_(sink) {}

// Uses kLog because an exception must not leave a destructor. The call is built directly, not by
// NewCall, so it has neither the "mgr." prefix nor an object handle.
OVManagerProxy::~OVManagerProxy() {
  TXRMethodCall call("ManagerRelease");
  Perform("ManagerRelease", Policy::kLog, call, kManagerCallTimeout, nullptr);
}

// Sends the client's name, protocol number, build number and password, where a null password
// travels as an empty text. It bypasses Perform and names no object, so it needs no handle, and
// failures reach the caller exactly as the transport threw them. The answer's content is not read.
void OVManagerProxy::SayHello(const char* password) {
  TXRMethodCall call("Hello");
  call.AddParam("name", ProductIdentity::kProductName);
  call.AddParamInt("major", OVServiceProxy::kProtocolMajor);
  call.AddParamInt("minor", ProductIdentity::kBuildNumber);
  call.AddParam("password", password != nullptr ? password : "");
  call.EndParams();
  TXRMethodResponse response;
  GetTransport()->Perform(&call, &response, kManagerCallTimeout);
}

// Sends one prepared call and lets read take the results out of the answer. It ends the parameter
// list itself, so callers must not have done so. True means that the call and the read both
// succeeded; false is returned only under the policies that swallow the failure. The function name
// serves the failure location alone and may differ from the name on the wire.
bool OVManagerProxy::Perform(const char* function, Policy policy, TXRMethodCall& call, int timeoutSeconds,
                             const std::function<void(TXRMethodResponse&)>& read) {
  TXRMethodResponse response;
  try {
    call.EndParams();
    // The reference keeps the transport alive for this call even when the
    // slot is reset or handed to the gateway meanwhile.
    const std::shared_ptr<TXRTransport> transport = GetTransport();
    transport->Perform(&call, &response, timeoutSeconds);
    // Inside the try on purpose: a missing or malformed result is treated by the same policy as a
    // failed call. Results that read stored before it threw stay stored, which is why some of the
    // callers' lambdas collect their values first.
    if (read) read(response);
    return true;
  } catch (OVException& e) {
    HandleProxyFailure(e, __FILE__, __LINE__, Name("OVManagerProxy::", function), policy);
    return false;
  }
}

// Starts a call to the retained object. The handle is read at this moment, so a call built before
// Retain stored a new handle still names the old one. The caller adds its own parameters after
// "objectHandle" and passes the call to Perform or to a listing function.
std::unique_ptr<TXRMethodCall> OVManagerProxy::NewCall(const char* wireName) {
  auto call = std::make_unique<TXRMethodCall>(Name("mgr.", wireName));
  call->AddParamInt("objectHandle", objectHandle_.load());
  return call;
}

// Has to succeed before calls made by NewCall can name the right object. It is built without
// NewCall, since the handle is what its answer brings. On a failure the exception is rethrown with
// its location and the stored handle stays as it was.
void OVManagerProxy::Retain() {
  TXRMethodCall call("ManagerRetain");
  Perform("Retain", Policy::kRethrow, call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { objectHandle_.store(r.GetParamInt("objectHandle")); });
}

// The common shapes: a call without result, and calls that read one
// "return" of a kind, with the default the policy returns.
#define OV_PROXY_VOID(function, policy, build)                              \
  do {                                                                      \
    std::unique_ptr<TXRMethodCall> call = NewCall(function);                \
    build;                                                                  \
    Perform(function, policy, *call, kManagerCallTimeout, nullptr);                \
  } while (0)

namespace {
// Picks the accessor for OV_PROXY_RETURN from the result type. The general template is only
// declared, so using the macro with a type other than bool, int or CStr fails to compile until a
// specialisation is added.
template <class T>
struct Reader;
template <>
struct Reader<bool> {
  static bool Read(TXRMethodResponse& r) { return r.GetParamBool("return"); }
};
template <>
struct Reader<int> {
  static int Read(TXRMethodResponse& r) { return r.GetParamInt("return"); }
};
template <>
struct Reader<CStr> {
  static CStr Read(TXRMethodResponse& r) { return r.GetParamString("return"); }
};
}  // namespace

// Expands to the whole body of an operation and returns from it, so statements after the macro
// never run. The build argument sees the new call as "call"; a comma in it must stand inside
// parentheses, or the preprocessor splits the argument. The fallback is what the caller gets when
// the policy swallows a failure. Under kPropagate and kRethrow it is never returned, because the
// exception leaves first.
#define OV_PROXY_RETURN(T, function, policy, fallback, build)                                              \
  do {                                                                                                     \
    std::unique_ptr<TXRMethodCall> call = NewCall(function);                                               \
    build;                                                                                                 \
    T result = fallback;                                                                                   \
    Perform(function, policy, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) { result = Reader<T>::Read(r); }); \
    return result;                                                                                         \
  } while (0)

// A harmless statement that fills the macros' build argument for operations that send nothing but
// the handle.
#define NO_PARAMS (void)0

// ---- Configuration, online disks and life cycle ----

bool OVManagerProxy::LoadConfig(const char* password, bool force, const char* overrideConfigFilename) {
  // A null override name is sent as an empty text, so the parameter is present in each request. A
  // failure reaches the caller unchanged; false is thus the service's own answer and not a sign of
  // a lost connection.
  OV_PROXY_RETURN(bool, "LoadConfig", Policy::kPropagate, false, {
    call->AddParam("password", password);
    call->AddParamBool("forceLoadOnProtectedKeyFailure", force);
    call->AddParam("overrideConfigFilename", overrideConfigFilename != nullptr ? overrideConfigFilename : "");
  });
}

void OVManagerProxy::SetConfig(std::unique_ptr<GlobalConfig> config) {
  // The settings are turned into text first and the object is freed before the call is sent, so
  // the caller has given it up even when the call fails. With kTransportOnly a fault raised by the
  // service is logged and not thrown.
  const CStr text = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, false);
  config.reset();
  OV_PROXY_VOID("SetConfig", Policy::kTransportOnly, call->AddParam("configuration", text));
}

void OVManagerProxy::Reconfigure(std::unique_ptr<GlobalConfig> config) {
  // Same steps as SetConfig, but kRethrow passes each OVException of the call on, so the caller
  // learns when the service rejects the new settings.
  const CStr text = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, false);
  config.reset();
  OV_PROXY_VOID("Reconfigure", Policy::kRethrow, call->AddParam("configuration", text));
}

void OVManagerProxy::SaveConfig(int allowUserInteraction) {
  OV_PROXY_VOID("SaveConfig", Policy::kTransportOnly, call->AddParamInt("allowUserInteraction", allowUserInteraction));
}

void OVManagerProxy::DeleteConfig() { OV_PROXY_VOID("DeleteConfig", Policy::kTransportOnly, NO_PARAMS); }

int OVManagerProxy::GetManagerState() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetManagerState");
  int state = 0;
  // Perform is told to propagate so that the failure can be caught here and logged once with a
  // text of its own. The result 0 therefore stands for a failed call as well as for a state of 0
  // reported by the service.
  try {
    Perform("GetManagerState", Policy::kPropagate, *call, kManagerCallTimeout,
            [&](TXRMethodResponse& r) { state = r.GetParamInt("return"); });
  } catch (OVException& e) {
    ReportAtLevel(1, 2, &e, "Unable to get manager state");
    return 0;
  }
  return state;
}

int OVManagerProxy::AddBucket(std::unique_ptr<BucketConfig> bucket) {
  std::unique_ptr<TXRMethodCall> call = NewCall("AddBucket");
  int bucketID = 0;
  try {
    CStr text;
    {
      // The inner scope frees the record as soon as its text exists, before the call is sent. The
      // pointer must not be null, since it is dereferenced without a test.
      std::unique_ptr<BucketConfig> written = std::move(bucket);
      text = RecordDocument(*written, "BucketConfig");
    }
    call->AddParam("configuration", text);
  } catch (OVException& e) {
    // kRethrow does not return, so a call that lacks its configuration never reaches Perform
    // below.
    HandleProxyFailure(e, __FILE__, __LINE__, "OVManagerProxy::AddBucket", Policy::kRethrow);
  }
  Perform("AddBucket", Policy::kRethrow, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { bucketID = r.GetParamInt("return"); });
  return bucketID;
}

int OVManagerProxy::AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) {
  std::unique_ptr<TXRMethodCall> call = NewCall("AddBackupJob");
  call->AddParamInt("bucketID", bucketID);
  int backupJobID = 0;
  // Writing the record happens outside Perform and needs its own handler to follow the same quiet
  // policy. The result 0 covers a record that could not be written, a failed call and an
  // unreadable answer; the caller cannot tell them apart.
  try {
    call->AddParam("configuration", RecordDocument(*job, "BackupJob"));
  } catch (OVException& e) {
    HandleProxyFailure(e, __FILE__, __LINE__, "OVManagerProxy::AddBackupJob", Policy::kQuiet);
    return 0;
  }
  Perform("AddBackupJob", Policy::kQuiet, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { backupJobID = r.GetParamInt("return"); });
  return backupJobID;
}

void OVManagerProxy::RemoveBackupJob(int bucketID, int backupJobID) {
  // A refusal by the service is only logged here, so a normal return does not prove that the job
  // was removed. Only transport failures are thrown. The same holds for the other operations that
  // use kTransportOnly.
  OV_PROXY_VOID("RemoveBackupJob", Policy::kTransportOnly, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("backupJobID", backupJobID);
  });
}

void OVManagerProxy::RemoveBucket(int bucketID) {
  OV_PROXY_VOID("RemoveBucket", Policy::kTransportOnly, call->AddParamInt("bucketID", bucketID));
}

void OVManagerProxy::Login(bool firstLogin) {
  // Login and Startup rethrow with their location, since the caller has to know that they did not
  // succeed; Shutdown only logs.
  OV_PROXY_VOID("Login", Policy::kRethrow, call->AddParamBool("firstLogin", firstLogin));
}

void OVManagerProxy::Startup() { OV_PROXY_VOID("Startup", Policy::kRethrow, NO_PARAMS); }
void OVManagerProxy::Shutdown() { OV_PROXY_VOID("Shutdown", Policy::kLog, NO_PARAMS); }
// Does nothing and sends nothing, so calling it costs no round trip.
void OVManagerProxy::Think(int64) {}

// The result has three forms: null when the call itself failed, an exception with code 0 when the
// service reported no error, and otherwise the service's exception rebuilt from its XML. Callers
// must test for null first and then look at the code.
std::unique_ptr<OVException> OVManagerProxy::CopyLastOnlineException() {
  std::unique_ptr<TXRMethodCall> call = NewCall("CopyLastOnlineException");
  std::unique_ptr<OVException> last;
  try {
    Perform("CopyLastOnlineException", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
      const CStr text = r.GetParamString("exception");
      last = std::make_unique<OVException>(text.IsEmpty() ? OVException(0) : TXRException::FromXML(text));
    });
  } catch (OVException& e) {
    ReportAtLevel(1, 2, &e, "Unable to copy last exception");
    return nullptr;
  }
  return last;
}

std::unique_ptr<GlobalConfig> OVManagerProxy::GetActiveConfiguration() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetActiveConfiguration");
  CStr text;
  // Only failures of the call propagate. The text is parsed after Perform has returned, outside
  // its policy, so a parse failure can be dropped below while a lost connection still throws.
  Perform("GetActiveConfiguration", Policy::kPropagate, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { text = r.GetParamString("return"); });
  auto config = std::make_unique<GlobalConfig>();
  try {
    TamberConfigFile::LoadConfigFromBuffer(text, config.get(), nullptr, false, 0);
  } catch (OVException&) {
    // What was read so far is the caller's to use.
  }
  return config;
}

std::unique_ptr<GlobalConfig> OVManagerProxy::GetEmptyConfiguration() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetEmptyConfiguration");
  std::unique_ptr<GlobalConfig> config;
  // The settings are read inside Perform's callback, so here a text that cannot be loaded throws,
  // in contrast to GetActiveConfiguration.
  Perform("GetEmptyConfiguration", Policy::kPropagate, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { config = ReadSettings(r.GetParamString("return")); });
  return config;
}

void OVManagerProxy::FlushLogs() { OV_PROXY_VOID("FlushLogs", Policy::kPropagate, NO_PARAMS); }

// Asks for the latest entry relative to the modification time the caller already knows. Null means
// either that the answer had no "backup" or that the call failed; in the first case
// lastModifiedTime is updated, in the second it keeps its value, so the next poll asks the same
// question again.
std::unique_ptr<_BackupLog> OVManagerProxy::GetLastBackupLogEntry(int& lastModifiedTime) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetLastBackupLogEntry");
  call->AddParamInt("lastModifiedTime", lastModifiedTime);
  std::unique_ptr<_BackupLog> entry;
  Perform("GetLastBackupLogEntry", Policy::kQuiet, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // Both results are read into locals first and stored together at the end. If the time were
    // stored at once and reading the entry then failed, the caller would hold the new time without
    // the entry that belongs to it.
    const int modified = r.GetParamInt("lastModifiedTime");
    std::unique_ptr<_BackupLog> read;
    if (r.ContainsParam("backup")) {
      // The value is owned here and freed at the end of the block, after the entry has been built
      // from its struct.
      std::unique_ptr<TXRValue> value(r.GetParamValue("backup"));
      read.reset(TamberLogger::BackupLogFromStruct(*value->GetStruct()));
    }
    lastModifiedTime = modified;
    entry = std::move(read);
  });
  return entry;
}

// ---- Operations, backups and restores ----

namespace {
// An answer without "return" is not an error: it gives an empty report. A "return" that is present
// but unreadable throws and falls under the policy of the calling operation.
std::unique_ptr<OperationReport> ReadReport(TXRMethodResponse& r) {
  auto report = std::make_unique<OperationReport>();
  if (r.ContainsParam("return")) r.GetParamObject("return", *report);
  return report;
}
}  // namespace

std::unique_ptr<OperationReport> OVManagerProxy::GetActiveOperationReport(int bucketID) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetActiveOperationReport");
  call->AddParamInt("bucketID", bucketID);
  std::unique_ptr<OperationReport> report;
  Perform("GetActiveOperationReport", Policy::kLog, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { report = ReadReport(r); });
  // Report is still null only if the call or its reading failed; an empty one takes its place, so
  // the caller needs no null check but cannot tell a failure from a disk without operations.
  // GetPendingOperationReport works the same way.
  return report ? std::move(report) : std::make_unique<OperationReport>();
}

std::unique_ptr<OperationReport> OVManagerProxy::GetPendingOperationReport(int bucketID) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetPendingOperationReport");
  call->AddParamInt("bucketID", bucketID);
  std::unique_ptr<OperationReport> report;
  Perform("GetPendingOperationReport", Policy::kLog, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { report = ReadReport(r); });
  return report ? std::move(report) : std::make_unique<OperationReport>();
}

void OVManagerProxy::CancelActiveOperation(int bucketID, int operationID) {
  // Every OVException reaches the caller here, while cancelling the queued operations below throws
  // transport failures only.
  OV_PROXY_VOID("CancelActiveOperation", Policy::kPropagate, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("operationID", operationID);
  });
}

void OVManagerProxy::CancelQueuedOperations(int bucketID) {
  OV_PROXY_VOID("CancelQueuedOperations", Policy::kTransportOnly, call->AddParamInt("bucketID", bucketID));
}

void OVManagerProxy::ExpireClearCache(int bucketID, int cacheType, bool clear) {
  // The one request covers both actions; the flag sent as "clear" tells the service which is
  // wanted.
  OV_PROXY_VOID("ExpireClearCache", Policy::kTransportOnly, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("cacheType", cacheType);
    call->AddParamBool("clear", clear);
  });
}

void OVManagerProxy::RunBackup(int bucketID, int backupJobID) {
  OV_PROXY_VOID("RunBackup", Policy::kTransportOnly, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("backupJobID", backupJobID);
  });
}

void OVManagerProxy::CancelBackupRestore(int bucketID, int backupJobID) {
  OV_PROXY_VOID("CancelBackupRestore", Policy::kTransportOnly, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("backupJobID", backupJobID);
  });
}

void OVManagerProxy::RunConsistencyCheck(int bucketID) {
  OV_PROXY_VOID("RunConsistencyCheck", Policy::kTransportOnly, call->AddParamInt("bucketID", bucketID));
}

// Tries a listing up to three times, with 300, 600 and 1200 seconds, so a caller may wait up to
// about 2100 seconds in all. It retries after any OVException, a fault of the service included,
// not only after a time-out. The same call object is sent again each time, so this suits only
// requests that may be repeated without effect, such as reading a listing.
std::unique_ptr<DirectoryList> OVManagerProxy::ListingWithRetries(const char* function, TXRMethodCall& call) {
  // Done once, before the loop: the parameter list is closed a single time and then reused by the
  // attempts.
  call.EndParams();
  const int attempts = static_cast<int>(std::size(kListingTimeouts));
  for (int attempt = 0;; ++attempt) {
    try {
      return PerformListing(call, kListingTimeouts[attempt]);
    } catch (OVException& e) {
      // With three attempts, attempt 0 and 1 go round again and their exceptions are dropped;
      // attempt 2 gets past this line. The handler below then rethrows with the location added, so
      // the loop cannot run past the end of kListingTimeouts.
      if (attempt + 1 < attempts) continue;
      HandleProxyFailure(e, __FILE__, __LINE__, Name("OVManagerProxy::", function), Policy::kRethrow);
    }
  }
}

std::unique_ptr<DirectoryList> OVManagerProxy::GetDirectoryListing(int bucketID, const char* path) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetDirectoryListing");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("path", path);
  return ListingWithRetries("GetDirectoryListing", *call);
}

std::unique_ptr<BackupVaultInfoList> OVManagerProxy::GetBackupVaultList(int bucketID) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetBackupVaultList");
  call->AddParamInt("bucketID", bucketID);
  std::unique_ptr<BackupVaultInfoList> list;
  Perform("GetBackupVaultList", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // A missing attribute gives an empty text, or 0 for the time stamp, and the entry is kept.
    // Because the list is assigned only after parsing has finished, and failures propagate, the
    // caller never receives a partial or null list.
    list = ParseOutXMLList<BackupVaultInfoList, BackupVaultInfo>(
        r.GetParamString("return"), [](BackupVaultInfo& v, const TXMLElement* e) {
          v.backupGUID = e->GetAttribute("backupGUID", "");
          v.configGUID = e->GetAttribute("configGUID", "");
          v.machineID = e->GetAttribute("machineID", "");
          v.computerName = e->GetAttribute("computerName", "");
          v.timeStamp = DecimalAttribute(e, "timeStamp");
        });
  });
  return list;
}

std::unique_ptr<BackupInfoList> OVManagerProxy::GetBackupList(int bucketID, const char* backupGUID) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetBackupList");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("backupGUID", backupGUID);
  std::unique_ptr<BackupInfoList> list;
  Perform("GetBackupList", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // Same reading as for the vault list: a missing number becomes 0 and an answer without entries
    // gives an empty list.
    list = ParseOutXMLList<BackupInfoList, BackupInfo>(r.GetParamString("return"),
                                                      [](BackupInfo& b, const TXMLElement* e) {
                                                        b.backupID = DecimalAttribute(e, "backupID");
                                                        b.startTime = DecimalAttribute(e, "startTime");
                                                      });
  });
  return list;
}

int OVManagerProxy::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) {
  // Failures propagate, so a returned 0 comes from the service itself and is not the fallback.
  OV_PROXY_RETURN(int, "OpenBackupVaultForRestore", Policy::kPropagate, 0, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParam("backupGUID", backupGUID);
    call->AddParamBool("openIfNotPresent", openIfNotPresent);
  });
}

std::unique_ptr<DirectoryList> OVManagerProxy::GetBackupDirectoryListing(int bucketID, const char* backupGUID,
                                                                         int backupID, const char* path,
                                                                         bool includeDirectories, bool includeFiles) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetBackupDirectoryListing");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("backupGUID", backupGUID);
  call->AddParamInt("backupID", backupID);
  call->AddParam("path", path);
  call->AddParamBool("includeDirectories", includeDirectories);
  call->AddParamBool("includeFiles", includeFiles);
  // PerformListing does not close the parameter list as Perform does, so it has to happen here.
  // There is one attempt with the 300 second limit, and a failure reaches the caller without an
  // added location.
  call->EndParams();
  return PerformListing(*call, kBackupListingTimeout);
}

void OVManagerProxy::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                            bool includeSubdirs, int& fileCount, int64& totalSize) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetBackupDirectorySize");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("backupGUID", backupGUID);
  call->AddParamInt("backupID", backupID);
  call->AddParam("path", path);
  call->AddParamBool("includeSubdirs", includeSubdirs);
  // Uses the longer 300 second limit in place of the usual 60. The two outputs are meant to be
  // used only after a normal return; a failure throws.
  Perform("GetBackupDirectorySize", Policy::kPropagate, *call, kBackupListingTimeout, [&](TXRMethodResponse& r) {
    fileCount = r.GetParamInt("fileCount");
    totalSize = r.GetParamInt64("totalSize");
  });
}

// Goes through the same retries as GetDirectoryListing; the only addition to the request is the
// snapshot time, sent as a 64-bit number.
std::unique_ptr<DirectoryList> OVManagerProxy::GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                           int64 snapshotTime) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetSnapshotDirectoryListing");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("path", path);
  call->AddParamInt64("snapshotTime", snapshotTime);
  return ListingWithRetries("GetSnapshotDirectoryListing", *call);
}

void OVManagerProxy::StartBlockBackupRestore(int bucketID, const char* backupGUID,
                                             std::unique_ptr<RestoreFileList> files) {
  // The wire name is "mgr.StartBlockRestore", shorter than the method's name; the method's own
  // name goes to Perform below and appears in failure locations. Changing the string here would
  // change the protocol.
  std::unique_ptr<TXRMethodCall> call = NewCall("StartBlockRestore");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("backupGUID", backupGUID);
  call->AddParamObject("rfList", *files);
  // The list is already written into the call, so it is freed before the call is sent. It must not
  // be null, and the caller cannot reuse it for another try if the call fails.
  files.reset();
  Perform("StartBlockBackupRestore", Policy::kTransportOnly, *call, kManagerCallTimeout, nullptr);
}

void OVManagerProxy::StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> files) {
  std::unique_ptr<TXRMethodCall> call = NewCall("StartLegacyRestore");
  call->AddParamInt("bucketID", bucketID);
  call->AddParamObject("rfList", *files);
  files.reset();
  Perform("StartLegacyRestore", Policy::kTransportOnly, *call, kManagerCallTimeout, nullptr);
}

bool OVManagerProxy::StartBackupSearch(int bucketID, int backupJobID, int notifyParam) {
  // False can mean that the service declined or that the call failed, since kQuiet swallows the
  // failure. This also applies to the cleanup, garbage collection and optimization requests below,
  // so false alone does not tell a caller the reason.
  OV_PROXY_RETURN(bool, "StartBackupSearch", Policy::kQuiet, false, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParamInt("backupJobID", backupJobID);
    call->AddParamInt("notifyParam", notifyParam);
  });
}

bool OVManagerProxy::StartBackupCleanup(std::unique_ptr<DeletedFileList> files) {
  CStr text;
  // The list travels as XML text inside an ordinary string parameter, unlike the restore lists,
  // which are sent as objects. It is freed before the call goes out.
  files->SaveToXML(text);
  files.reset();
  OV_PROXY_RETURN(bool, "StartBackupCleanup", Policy::kQuiet, false, call->AddParam("list", text));
}

bool OVManagerProxy::StartBackupGarbageCollection(int bucketID) {
  OV_PROXY_RETURN(bool, "StartBackupGarbageCollection", Policy::kQuiet, false, call->AddParamInt("bucketID", bucketID));
}

bool OVManagerProxy::StartBackupOptimization(int bucketID) {
  OV_PROXY_RETURN(bool, "StartBackupOptimization", Policy::kQuiet, false, call->AddParamInt("bucketID", bucketID));
}

// A null time is allowed, in which case "time" is not read from the answer at all. False means
// that the service said so or that the call failed; only in the second case is name sure to be
// unchanged.
bool OVManagerProxy::GetNextBackupJobInfo(int64* time, CStr& name) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetNextBackupJobInfo");
  bool result = false;
  Perform("GetNextBackupJobInfo", Policy::kQuiet, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // Everything is read before anything is stored: a failed read leaves
    // the caller's values as they were.
    const int64 when = time != nullptr ? r.GetParamInt("time") : 0;
    CStr readName = r.GetParamString("name");
    const bool value = r.GetParamBool("return");
    if (time != nullptr) *time = when;
    name = readName;
    result = value;
  });
  return result;
}

void OVManagerProxy::RestartKeyManagerForBucketByID(int bucketID) {
  // Propagates a failure without a location, so the caller sees exactly what the transport or the
  // service threw.
  OV_PROXY_VOID("RestartKeyManagerForBucketByID", Policy::kPropagate, call->AddParamInt("bucketID", bucketID));
}

// ---- Drives, local files and the service's computer ----

void OVManagerProxy::StartDrives() { OV_PROXY_VOID("StartDrives", Policy::kPropagate, NO_PARAMS); }
void OVManagerProxy::ShutdownDrives() { OV_PROXY_VOID("ShutdownDrives", Policy::kPropagate, NO_PARAMS); }
void OVManagerProxy::RemapDrive(int bucketID) {
  OV_PROXY_VOID("RemapDrive", Policy::kPropagate, call->AddParamInt("bucketID", bucketID));
}
void OVManagerProxy::EnableAllBackups(bool enable) {
  OV_PROXY_VOID("EnableAllBackups", Policy::kTransportOnly, call->AddParamBool("enable", enable));
}
bool OVManagerProxy::IsAllBackupsEnabled() {
  // The fallback is true: when the service cannot be asked, backups count as enabled.
  // IsSyncEnabled below does the same, while IsConfigured falls back to false and IsActive throws.
  OV_PROXY_RETURN(bool, "IsAllBackupsEnabled", Policy::kQuiet, true, NO_PARAMS);
}
void OVManagerProxy::EnableSync(bool enable) {
  OV_PROXY_VOID("EnableSync", Policy::kTransportOnly, call->AddParamBool("enable", enable));
}
bool OVManagerProxy::IsSyncEnabled() { OV_PROXY_RETURN(bool, "IsSyncEnabled", Policy::kQuiet, true, NO_PARAMS); }
bool OVManagerProxy::IsActive() { OV_PROXY_RETURN(bool, "IsActive", Policy::kPropagate, false, NO_PARAMS); }
bool OVManagerProxy::IsConfigured() { OV_PROXY_RETURN(bool, "IsConfigured", Policy::kQuiet, false, NO_PARAMS); }

void OVManagerProxy::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                   bool encryptFilenames, bool deleteOld) {
  // Note the wire name "delete" for deleteOld. The call waits for its answer no longer than the
  // usual 60 seconds, and its failures reach the caller.
  OV_PROXY_VOID("UpgradeBucket", Policy::kPropagate, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParam("name", name);
    call->AddParamBool("highSecurity", highSecurity);
    call->AddParam("password", password);
    call->AddParamBool("encryptFilenames", encryptFilenames);
    call->AddParamBool("delete", deleteOld);
  });
}

namespace {
// Lets the platform and version queries accept an answer that has no "return" and read it as 0.
// Since they use kLog, 0 is also their result when the call fails, so callers should take 0 as
// "not known".
int OptionalReturn(TXRMethodResponse& r) { return r.ContainsParam("return") ? r.GetParamInt("return") : 0; }
}  // namespace

int OVManagerProxy::GetPlatform() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetPlatform");
  int value = 0;
  Perform("GetPlatform", Policy::kLog, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) { value = OptionalReturn(r); });
  return value;
}

int OVManagerProxy::GetWindowsVersion() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetWindowsVersion");
  int value = 0;
  Perform("GetWindowsVersion", Policy::kLog, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { value = OptionalReturn(r); });
  return value;
}

int OVManagerProxy::GetMacVersion() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetMacVersion");
  int value = 0;
  Perform("GetMacVersion", Policy::kLog, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) { value = OptionalReturn(r); });
  return value;
}

int OVManagerProxy::GetAvailableDrives() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetAvailableDrives");
  int mask = 0;
  Perform("GetAvailableDrives", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // Separates two kinds of failure: a call that fails throws through Perform, while an answer
    // whose "return" cannot be read is logged here and gives the mask 0. Without this inner
    // handler, both would propagate.
    try {
      mask = r.GetParamInt("return");
    } catch (OVException& e) {
      HandleProxyFailure(e, __FILE__, __LINE__, "OVManagerProxy::GetAvailableDrives", Policy::kLog);
      mask = 0;
    }
  });
  return mask;
}

bool OVManagerProxy::NetAddConnection(const char* path, const char* username, const char* password) {
  OV_PROXY_RETURN(bool, "NetAddConnection", Policy::kPropagate, false, {
    call->AddParam("path", path);
    call->AddParam("username", username);
    call->AddParam("password", password);
  });
}

int OVManagerProxy::NetCancelConnection(const char* path) {
  OV_PROXY_RETURN(int, "NetCancelConnection", Policy::kPropagate, 0, call->AddParam("path", path));
}

bool OVManagerProxy::ImpersonateNetworkUser(const char* username, const char* password) {
  OV_PROXY_RETURN(bool, "ImpersonateNetworkUser", Policy::kPropagate, false, {
    call->AddParam("username", username);
    call->AddParam("password", password);
  });
}

void OVManagerProxy::RevertNetworkUserToSelf() {
  // The string is the name the service is addressed with and is not the method's name; the latter
  // goes to Perform for the log. A failure is logged only, so the caller may use this while
  // cleaning up.
  std::unique_ptr<TXRMethodCall> call = NewCall("kMMgrRevertNetworkUserToSelf");
  Perform("RevertNetworkUserToSelf", Policy::kLog, *call, kManagerCallTimeout, nullptr);
}

bool OVManagerProxy::DirectoryExistsUTF8(const char* path) {
  // Answers for the computer the service runs on. A failure throws, so false is the service's
  // answer and does not stand for an unreachable service.
  OV_PROXY_RETURN(bool, "DirectoryExistsUTF8", Policy::kPropagate, false, call->AddParam("path", path));
}

bool OVManagerProxy::IsDirectoryWriteableUTF8(const char* path) {
  OV_PROXY_RETURN(bool, "IsDirectoryWriteableUTF8", Policy::kPropagate, false, call->AddParam("path", path));
}

bool OVManagerProxy::HasBackupPrivilege() {
  OV_PROXY_RETURN(bool, "HasBackupPrivilege", Policy::kPropagate, false, NO_PARAMS);
}

bool OVManagerProxy::TestLorvexConnection() {
  OV_PROXY_RETURN(bool, "TestLorvexConnection", Policy::kPropagate, false, NO_PARAMS);
}

std::unique_ptr<DirectoryList> OVManagerProxy::GetLocalDirectoryListing(const char* path, bool includeFiles) {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetLocalDirectoryListing");
  call->AddParam("path", path);
  call->AddParamBool("includeFiles", includeFiles);
  // Closed here because PerformListing expects a finished call. A local folder gets a single
  // attempt with the 60 second limit, without the retries used for remote folders.
  call->EndParams();
  return PerformListing(*call, kManagerCallTimeout);
}

bool OVManagerProxy::CreateLocalDirectory(const char* path) {
  OV_PROXY_RETURN(bool, "CreateLocalDirectory", Policy::kPropagate, false, call->AddParam("path", path));
}

CStr OVManagerProxy::GetWebAccessURLByBucketID(int bucketID) {
  // An empty text is the result when the call fails, so callers must check for it before using the
  // address.
  OV_PROXY_RETURN(CStr, "GetWebAccessURLByBucketID", Policy::kQuiet, CStr(), call->AddParamInt("bucketID", bucketID));
}

// ---- Online checks, online disks and accounts ----

namespace {
// The online checks hand a failure to the caller instead of throwing it.
bool OnlineCheck(std::unique_ptr<TXRMethodCall> call,
                 std::unique_ptr<OVException>* lastException) {
  // Stands before the try, so only failures from the exchange and from reading the answer are
  // turned into a false result.
  call->EndParams();
  try {
    TXRMethodResponse response;
    const std::shared_ptr<TXRTransport> transport = GetTransport();
    transport->Perform(call.get(), &response, kManagerCallTimeout);
    const bool online = response.GetParamBool("return");
    // The service's text replaces whatever the caller's pointer held, and an empty text clears it,
    // so an old error does not survive a good check. If reading it throws, the handler below
    // returns false even though the online flag had been read. A null pointer means that the
    // caller does not want the reason.
    if (lastException != nullptr) {
      const CStr text = response.GetParamString("lastException");
      lastException->reset(text.IsEmpty() ? nullptr : new OVException(TXRException::FromXML(text)));
    }
    return online;
  } catch (OVException& e) {
    // A copy is needed because the caught exception is destroyed when this handler ends; the
    // caller owns the clone.
    if (lastException != nullptr) lastException->reset(e.Clone());
    return false;
  }
}
}  // namespace

bool OVManagerProxy::RunSingleOnlineCheck(const char* packedProxyString, std::unique_ptr<OVException>* lastException) {
  // A null string is refused before any call is made. This exception is thrown directly and not
  // stored in lastException, since it reports misuse by the caller and not a connection problem.
  if (packedProxyString == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVManagerProxy::RunSingleOnlineCheck",
                      OVErrorCodeName(xAssertFailed), static_cast<const OVException*>(nullptr), "packedProxyString");
  }
  std::unique_ptr<TXRMethodCall> call = NewCall("RunSingleOnlineCheck");
  call->AddParam("configuration", packedProxyString);
  return OnlineCheck(std::move(call), lastException);
}

bool OVManagerProxy::IsOnline(bool useCache, std::unique_ptr<OVException>* lastException) {
  std::unique_ptr<TXRMethodCall> call = NewCall("IsOnline");
  // The flag leaves it to the service whether a remembered result may answer. A false result with
  // lastException set may come from a failed call to the service as well as from the service's own
  // check.
  call->AddParamBool("useCache", useCache);
  return OnlineCheck(std::move(call), lastException);
}

void OVManagerProxy::UpdateNetworkDrives() { OV_PROXY_VOID("UpdateNetworkDrives", Policy::kLog, NO_PARAMS); }

bool OVManagerProxy::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
  // Failures are rethrown with their location, so false is left to mean that the service answered
  // and did not accept the keys.
  OV_PROXY_RETURN(bool, "CheckAmazonS3Credentials", Policy::kRethrow, false, {
    call->AddParam("accessKey", accessKey);
    call->AddParam("secretKey", secretKey);
  });
}

bool OVManagerProxy::CheckBucketPassword(const BucketConfig& bucket, const char* password) {
  std::unique_ptr<TXRMethodCall> call = NewCall("CheckBucketPassword");
  try {
    call->AddParam("configuration", RecordDocument(bucket, "BucketConfig"));
  } catch (OVException& e) {
    // Rethrows, so a call without its "configuration" is never sent. The same handling is found in
    // AddBucket; here the record stays the caller's, because it is only read.
    HandleProxyFailure(e, __FILE__, __LINE__, "OVManagerProxy::CheckBucketPassword", Policy::kRethrow);
  }
  call->AddParam("password", password);
  bool result = false;
  Perform("CheckBucketPassword", Policy::kRethrow, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { result = r.GetParamBool("return"); });
  return result;
}

std::unique_ptr<BucketConfig> OVManagerProxy::CreateBucket(int bucketType, int accountType, const char* name,
                                                           int location, const char* accessKey) {
  std::unique_ptr<TXRMethodCall> call = NewCall("CreateBucket");
  call->AddParamInt("bucketType", bucketType);
  call->AddParamInt("accountType", accountType);
  call->AddParam("name", name);
  call->AddParamInt("location", location);
  call->AddParam("accessKey", accessKey);
  std::unique_ptr<BucketConfig> bucket;
  Perform("CreateBucket", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    TXMLDocument document;
    const CStr text = r.GetParamString("return");
    // The service always sends a document; anything else is refused rather
    // than read as an online disk with every value at its default.
    if (document.Parse(text, true) != 1 || document.GetRoot() == nullptr) {
      OV_THROW_FORMAT(xXMLParseFailed, "Unable to parse online disk: %s", document.GetErrorString());
    }
    // Created only once the document is known to have a root. On a failure the exception
    // propagates, so the caller gets either a loaded record or no return at all, never null.
    bucket = std::make_unique<BucketConfig>();
    bucket->LoadFromXML(document.GetRoot(), nullptr, 0);
  });
  return bucket;
}

bool OVManagerProxy::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                          bool encryptFilenames, const TamberStringArray* legacyKeys) {
  // Null passwords and keys are left out of the request, not sent as empty values, so the service
  // can tell "not given" from "empty". The encryptFilenames flag is sent in either case.
  OV_PROXY_RETURN(bool, "ChangeBucketPassword", Policy::kPropagate, false, {
    call->AddParamInt("bucketID", bucketID);
    if (oldPassword != nullptr) call->AddParam("oldPassword", oldPassword);
    if (password != nullptr) call->AddParam("password", password);
    call->AddParamBool("encryptFilenames", encryptFilenames);
    if (legacyKeys != nullptr) call->AddParamValue("legacyKeys", TXRValue(*legacyKeys));
  });
}

std::unique_ptr<FoundBucketInfoList> OVManagerProxy::GetBucketList() {
  std::unique_ptr<TXRMethodCall> call = NewCall("GetBucketList");
  std::unique_ptr<FoundBucketInfoList> list;
  Perform("GetBucketList", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    // Each element fills its record through the record's own ParseFromXML, in place of the
    // attribute reads used by the two backup lists.
    list = ParseOutXMLList<FoundBucketInfoList, FoundBucketInfo>(
        r.GetParamString("return"), [](FoundBucketInfo& f, const TXMLElement* e) { f.ParseFromXML(e); });
  });
  return list;
}

void OVManagerProxy::DeleteBucket(int accountType, const char* name, const char* accessKey) {
  OV_PROXY_VOID("DeleteBucket", Policy::kPropagate, {
    call->AddParamInt("accountType", accountType);
    call->AddParam("name", name);
    call->AddParam("accessKey", accessKey);
  });
}

void OVManagerProxy::DeleteBackupVault(int bucketID, const char* backupGUID) {
  OV_PROXY_VOID("DeleteBackupVault", Policy::kPropagate, {
    call->AddParamInt("bucketID", bucketID);
    call->AddParam("backupGUID", backupGUID);
  });
}

void OVManagerProxy::CreateBackupVault(int bucketID) {
  OV_PROXY_VOID("CreateBackupVault", Policy::kPropagate, call->AddParamInt("bucketID", bucketID));
}

bool OVManagerProxy::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                           BackupStats& stats) {
  std::unique_ptr<TXRMethodCall> call = NewCall("AsyncQueryBackupStats");
  call->AddParamInt("bucketID", bucketID);
  call->AddParam("backupGUID", backupGUID);
  call->AddParamBool("startNewQuery", startNewQuery);
  bool result = false;
  // The statistics go straight into the caller's object and the flag is read after them. With
  // kPropagate the function returns only when both reads succeeded, so stats should be used only
  // after a normal return.
  Perform("AsyncQueryBackupStats", Policy::kPropagate, *call, kManagerCallTimeout, [&](TXRMethodResponse& r) {
    r.GetParamObject("stats", stats);
    result = r.GetParamBool("return");
  });
  return result;
}

bool OVManagerProxy::UpdateSubAccount(const char* password) {
  OV_PROXY_RETURN(bool, "UpdateSubAccount", Policy::kPropagate, false, call->AddParam("password", password));
}

bool OVManagerProxy::IsSubAccountPasswordUpdatable() {
  OV_PROXY_RETURN(bool, "IsSubAccountPasswordUpdatable", Policy::kPropagate, false, NO_PARAMS);
}

// A fault of the service is logged and not thrown; the caller hears only of transport failures.
void OVManagerProxy::BackupConfig() { OV_PROXY_VOID("BackupConfig", Policy::kTransportOnly, NO_PARAMS); }

bool OVManagerProxy::IsServiceConfigured() {
  // The same call as IsConfigured, without its quiet default: the caller
  // must tell an unconfigured service from an unreachable one.
  std::unique_ptr<TXRMethodCall> call = NewCall("IsConfigured");
  bool configured = false;
  // The name given here is not the one on the wire. Under kPropagate it is not added to the
  // exception, so a failure arrives unchanged.
  Perform("IsServiceConfigured", Policy::kPropagate, *call, kManagerCallTimeout,
          [&](TXRMethodResponse& r) { configured = r.GetParamBool("return"); });
  return configured;
}

// The file is compiled in a group with others: its macros end here.
#undef OV_PROXY_VOID
#undef OV_PROXY_RETURN
#undef NO_PARAMS
