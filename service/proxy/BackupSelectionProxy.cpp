/*
 * Stands in for a backup selection and a backup enumeration that live in the service, turning each
 * method into one XML-RPC call through the process's transport. A create call yields an object
 * handle, later calls carry it, and the destructor sends the matching delete. Notifications of the
 * selection return nothing: what they change comes to the view as events in the answers that
 * ThinkBackground fetches and queues under responsesLock_, and ThinkForeground replays them into
 * the view given to Init. Notifications log a failure and keep it in lastFailure_, while the
 * enumeration's methods throw theirs to the caller.
 */
#include "service/proxy/BackupSelectionProxy.h"

#include <utility>

#include "backup/selection/CommonFolderInfo.h"
#include "backup/selection/RemoteSelectionView.h"
#include "config/BackupJobConfig.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"
#include "rpc/TXRValueArray.h"
#include "service/api/TXRHTTPTransport.h"

namespace {

// Passed with every call made here, the delete calls of the two destructors included, so a slow
// service can hold up a destructor as well.
constexpr int kCallTimeout = 60;

// Adds the caller's place to the exception whatever the debug level, and writes a report only
// above level 1. Perform relies on the first part: it copies the exception into lastFailure_ after
// this call, so the copy names the failing method even when nothing was logged.
void LogFailure(OVException& e, const char* file, int line, const char* function) {
  e.AddContext(file, line, function);
  if (g_debugLevel > 1) {
    TDebugLogLock logLock;
    ReportError(2, &e, "Error");
  }
}

// Closes the parameter list and sends the call, so every parameter must have been added before.
// The local shared_ptr holds a reference to the transport until Perform returns, even if another
// one is installed meanwhile.
void PerformOnTransport(TXRMethodCall& call, TXRMethodResponse& response) {
  call.EndParams();
  const std::shared_ptr<TXRTransport> transport = GetTransport();
  transport->Perform(&call, &response, kCallTimeout);
}

// Ends a call that has no meaning on this side of the connection with xNotSupported. Being
// noreturn, it needs no statement after it in the methods that use it.
[[noreturn]] void NotInProxy(const char* function) {
  throw OVException(xNotSupported, __FILE__, __LINE__, function, OVErrorCodeName(xNotSupported),
                    static_cast<const OVException*>(nullptr), "Should not be called in the proxy.");
}

}  // namespace

// ---- BackupSelectionProxy ----

std::unique_ptr<BackupSelectionProxy> BackupSelectionProxy::Create() {
  // There is no handle yet, so this call can't go through NewCall and Perform. An object is built
  // only from an answer that carries objectHandle, so no proxy exists after a failed create.
  TXRMethodCall call("backupsel.Create");
  TXRMethodResponse response;
  try {
    PerformOnTransport(call, response);
  } catch (OVException& e) {
    // Failures with the two transport codes travel on exactly as they were raised, without this
    // method in their context. Other failures get it. Perform makes no such distinction.
    if (e.GetCode() != xServiceTransport && e.GetCode() != xGatewayTransport)
      e.AddContext(__FILE__, __LINE__, "BackupSelectionProxy::Create");
    throw;
  }
  return std::unique_ptr<BackupSelectionProxy>(new BackupSelectionProxy(response.GetParamInt("objectHandle")));
}

// Runs with rethrow false because an exception leaving a destructor would end the process; a
// failed delete is only logged. Answers still queued are discarded without being replayed.
// ThinkBackground must have returned on its own thread before this runs, since it uses the handle,
// the queue and its lock.
BackupSelectionProxy::~BackupSelectionProxy() {
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.Delete");
  TXRMethodResponse response;
  Perform(*call, response, "BackupSelectionProxy::~BackupSelectionProxy", false);
}

// The call is returned with its parameter list still open, so the caller can append its own
// parameters after the handle.
std::unique_ptr<TXRMethodCall> BackupSelectionProxy::NewCall(const char* method) {
  auto call = std::make_unique<TXRMethodCall>(method);
  call->AddParamInt("objectHandle", objectHandle_);
  return call;
}

// With rethrow true a failure gets function as context and is thrown, and lastFailure_ is left
// alone. With rethrow false the old failure is cleared first, the new one is logged and stored,
// and false is returned, so after such a call lastFailure_ tells about that call alone.
// lastFailure_ has no lock: a call made from another thread, as ThinkBackground's may be, must
// pass true.
bool BackupSelectionProxy::Perform(TXRMethodCall& call, TXRMethodResponse& response, const char* function,
                                   bool rethrow) {
  // Only the view's thread makes calls that log their failures.
  if (!rethrow) lastFailure_.reset();
  try {
    PerformOnTransport(call, response);
    return true;
  } catch (OVException& e) {
    if (rethrow) {
      e.AddContext(__FILE__, __LINE__, function);
      throw;
    }
    LogFailure(e, __FILE__, __LINE__, function);
    lastFailure_ = std::make_unique<OVException>(e);
    return false;
  }
}

void BackupSelectionProxy::OnFile(const char*, TFoundFile*, int, bool*) { NotInProxy("BackupSelectionProxy::OnFile"); }
void BackupSelectionProxy::OnDirectory(const char*, TFoundFile*, int, bool*) {
  NotInProxy("BackupSelectionProxy::OnDirectory");
}
void BackupSelectionProxy::OnSkippedEntry(const char*, bool, int, int, bool*) {
  NotInProxy("BackupSelectionProxy::OnSkippedEntry");
}

// Takes over job and mountPaths only on success; when this throws, the caller must still delete
// both. The view is stored before the call and stays set after a failure. Mount paths travel as
// one string, so "/mnt/a" and "/mnt/b" are sent as "/mnt/a|/mnt/b"; a null list or user name is
// sent as an empty string.
void BackupSelectionProxy::Init(IBackupSelectionView* view, BackupJobConfig* job, TamberStringArray* mountPaths,
                                const char* systemUsername) {
  view_ = view;
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.Init");
  call->AddParam("configuration", job->ToXML());
  call->AddParam("mountPaths", mountPaths != nullptr ? mountPaths->Join("|") : CStr());
  call->AddParam("systemUsername", systemUsername != nullptr ? systemUsername : "");
  TXRMethodResponse response;
  Perform(*call, response, "BackupSelectionProxy::Init", true);
  // Ours once the service has them; after a failure they stay the caller's.
  delete job;
  delete mountPaths;
}

// Builds a new job from the XML in the answer, so later changes to it don't reach the service's
// selection. A failed call and an unusable answer both reach the caller as an exception.
BackupJobConfig* BackupSelectionProxy::CreateBackupJobConfig() {
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.CreateBackupJobConfig");
  TXRMethodResponse response;
  Perform(*call, response, "BackupSelectionProxy::CreateBackupJobConfig", true);
  try {
    return BackupJobConfig::CreateFromXML(response.GetParamString("configuration"), nullptr, 0);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BackupSelectionProxy::CreateBackupJobConfig");
    throw;
  }
}

// Body of a notification: build runs with the new call in scope under the name call, and a failure
// ends up in lastFailure_ instead of being thrown. In build, commas must stand inside parentheses,
// since braces don't keep the preprocessor from splitting the argument there. The do/while makes
// the whole a single statement.
#define OV_SELECTION_NOTIFY(method, function, build)       \
  do {                                                     \
    std::unique_ptr<TXRMethodCall> call = NewCall(method); \
    build;                                                 \
    TXRMethodResponse response;                            \
    Perform(*call, response, function, false);             \
  } while (0)

void BackupSelectionProxy::ExpandPlaceholderParent(int nodeID) {
  OV_SELECTION_NOTIFY("backupsel.ExpandPlaceholderParent", "BackupSelectionProxy::ExpandPlaceholderParent",
                      call->AddParamInt("nodeID", nodeID));
}

void BackupSelectionProxy::ExpandPath(const char* path) {
  OV_SELECTION_NOTIFY("backupsel.ExpandPath", "BackupSelectionProxy::ExpandPath", call->AddParam("path", path));
}

void BackupSelectionProxy::OnSelectedNodeChanged(int nodeID, bool refreshFileList) {
  OV_SELECTION_NOTIFY("backupsel.OnSelectedNodeChanged", "BackupSelectionProxy::OnSelectedNodeChanged", {
    call->AddParamInt("nodeID", nodeID);
    // The service reads the parameter under this spelling.
    call->AddParamBool("resfreshFileList", refreshFileList);
  });
}

void BackupSelectionProxy::OnNodeChecked(int nodeID) {
  OV_SELECTION_NOTIFY("backupsel.OnNodeChecked", "BackupSelectionProxy::OnNodeChecked",
                      call->AddParamInt("nodeID", nodeID));
}

void BackupSelectionProxy::OnFileChecked(const char* filename) {
  OV_SELECTION_NOTIFY("backupsel.OnFileChecked", "BackupSelectionProxy::OnFileChecked",
                      call->AddParam("filename", filename));
}

void BackupSelectionProxy::OnFileTypeChecked(const char* typeName) {
  // The type name travels as "filename", the same parameter name OnFileChecked uses; only the
  // method name tells the two calls apart.
  OV_SELECTION_NOTIFY("backupsel.OnFileTypeChecked", "BackupSelectionProxy::OnFileTypeChecked",
                      call->AddParam("filename", typeName));
}

void BackupSelectionProxy::OnBackupOptionsChanged(int nodeID, int includeType, bool includeSubdirs) {
  OV_SELECTION_NOTIFY("backupsel.OnBackupOptionsChanged", "BackupSelectionProxy::OnBackupOptionsChanged", {
    call->AddParamInt("nodeID", nodeID);
    call->AddParamInt("includeType", includeType);
    call->AddParamBool("includeSubdirs", includeSubdirs);
  });
}

// The wildcard lists go as TXRValue objects, the form GetBackupAdvancedOptions reads back with
// ToStringArray, and not as joined text like the mount paths of Init.
void BackupSelectionProxy::OnBackupAdvancedOptionsChanged(int nodeID, const char* remotePath,
                                                          const TamberStringArray& folderWildcards,
                                                          const TamberStringArray& fileWildcards,
                                                          bool backupUnchanged) {
  OV_SELECTION_NOTIFY("backupsel.OnBackupAdvancedOptionsChanged",
                      "BackupSelectionProxy::OnBackupAdvancedOptionsChanged", {
                        call->AddParamInt("nodeID", nodeID);
                        call->AddParam("path", remotePath);
                        call->AddParamValue("folderWildcards", TXRValue(folderWildcards));
                        call->AddParamValue("fileWildcards", TXRValue(fileWildcards));
                        call->AddParamBool("backupUnchanged", backupUnchanged);
                      });
}

void BackupSelectionProxy::OnFolderExcludedChanged(int nodeID, bool excluded) {
  OV_SELECTION_NOTIFY("backupsel.OnFolderExcludedChanged", "BackupSelectionProxy::OnFolderExcludedChanged", {
    call->AddParamInt("nodeID", nodeID);
    call->AddParamBool("excluded", excluded);
  });
}

void BackupSelectionProxy::AddNetworkShare(const char* path, const char* username, const char* password) {
  OV_SELECTION_NOTIFY("backupsel.AddNetworkShare", "BackupSelectionProxy::AddNetworkShare", {
    call->AddParam("path", path);
    call->AddParam("username", username);
    call->AddParam("password", password);
  });
}

void BackupSelectionProxy::UpdateNetworkShare(const char* path, const char* username, const char* password) {
  OV_SELECTION_NOTIFY("backupsel.UpdateNetworkShare", "BackupSelectionProxy::UpdateNetworkShare", {
    call->AddParam("path", path);
    call->AddParam("username", username);
    call->AddParam("password", password);
  });
}

// Fetches the service's pending events without touching the view, so it can run away from the
// view's thread. The lock is taken only after the answer has arrived; ThinkForeground therefore
// never waits for the network. Failures are thrown to the caller.
void BackupSelectionProxy::ThinkBackground() {
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.Think");
  auto response = std::make_unique<TXRMethodResponse>();
  Perform(*call, *response, "BackupSelectionProxy::ThinkBackground", true);
  // Answers without events are dropped here, so PendingResponseCount counts only those that have
  // something to replay.
  if (!response->ContainsParam("events")) return;
  std::lock_guard<std::mutex> guard(responsesLock_);
  responses_.push_back(std::move(response));
}

// Replays queued answers in the order they arrived until the queue is empty, including those that
// come in meanwhile. Each one is taken out under the lock and replayed after its release, so
// ThinkBackground can add more during a long replay and view code may call back into this proxy
// without a deadlock.
void BackupSelectionProxy::ThinkForeground() {
  for (;;) {
    std::unique_ptr<TXRMethodResponse> response;
    {
      std::lock_guard<std::mutex> guard(responsesLock_);
      if (responses_.empty()) return;
      response = std::move(responses_.front());
      responses_.pop_front();
    }
    // Without a view the answer is discarded, not kept for later, so events fetched before Init
    // are lost once this runs.
    if (view_ == nullptr) continue;
    try {
      RemoteSelectionView::ReplayEvents(response->GetElementForParamByName("events"), *view_);
    } catch (OVException& e) {
      // The rest of this response is dropped; the next one is whole.
      LogFailure(e, __FILE__, __LINE__, "BackupSelectionProxy::ThinkForeground");
    }
  }
}

// The two lists are appended to, not replaced: with one folder wildcard already in the caller's
// array and two in the answer, it ends with three. On failure nothing is thrown and the outputs
// stay as they were, so lastFailure_ is the only sign of it.
void BackupSelectionProxy::GetBackupAdvancedOptions(int nodeID, CStr& remotePath, TamberStringArray& folderWildcards,
                                                    TamberStringArray& fileWildcards, bool& backupUnchanged) {
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.GetBackupAdvancedOptions");
  call->AddParamInt("nodeID", nodeID);
  TXRMethodResponse response;
  if (!Perform(*call, response, "BackupSelectionProxy::GetBackupAdvancedOptions", false)) return;
  try {
    // Read whole before anything is stored, so that a broken answer leaves
    // the outputs as they were.
    const CStr path = response.GetParamString("path");
    TamberStringArray folders(50, 25);
    TamberStringArray files(50, 25);
    // Each value returned by GetParamValue is owned here, and the temporary unique_ptr frees it
    // once its strings have been read, also when ToStringArray throws.
    std::unique_ptr<TXRValue>(response.GetParamValue("folderWildcards"))->ToStringArray(folders);
    std::unique_ptr<TXRValue>(response.GetParamValue("fileWildcards"))->ToStringArray(files);
    const bool unchanged = response.GetParamBool("backupUnchanged");
    remotePath = path;
    folderWildcards.AddAll(folders);
    fileWildcards.AddAll(files);
    backupUnchanged = unchanged;
  } catch (OVException& e) {
    LogFailure(e, __FILE__, __LINE__, "BackupSelectionProxy::GetBackupAdvancedOptions");
    // An answer that can't be read counts as a failed call. Perform had already cleared
    // lastFailure_ on its way to success, so it must be set again here.
    lastFailure_ = std::make_unique<OVException>(e);
  }
}

// Throws when the call fails, but an unusable answer is only logged, and the folders read up to
// then are returned. If the third of five entries lacks its path, the list holds two; if "folders"
// itself is missing, it is empty. The caller owns the list.
CommonFolderList* BackupSelectionProxy::GetPlatformCommonFoldersList(const char* user) {
  std::unique_ptr<TXRMethodCall> call = NewCall("backupsel.GetPlatformCommonFoldersList");
  call->AddParam("username", user != nullptr ? user : "");
  TXRMethodResponse response;
  Perform(*call, response, "BackupSelectionProxy::GetPlatformCommonFoldersList", true);
  auto folders = std::make_unique<CommonFolderList>();
  try {
    // Owns the whole value; the entries below are pointers into it, so it must outlive the loop.
    std::unique_ptr<TXRValue> value(response.GetParamValue("folders"));
    TXRValueArray* entries = value->GetArray();
    for (int i = 0; i < entries->Count(); ++i) {
      TXRStruct* entry = entries->GetAt(i)->GetStruct();
      const CStr path = entry->GetString("path");
      const CStr displayName = entry->GetString("displayName");
      const int ftype = entry->GetInt("ftype");
      folders->Add(new CommonFolderInfo(path, displayName, ftype));
    }
  } catch (OVException& e) {
    LogFailure(e, __FILE__, __LINE__, "BackupSelectionProxy::GetPlatformCommonFoldersList");
  }
  return folders.release();
}

int BackupSelectionProxy::PendingResponseCount() {
  std::lock_guard<std::mutex> guard(responsesLock_);
  return static_cast<int>(responses_.size());
}

// ---- BackupJobOracleProxy ----

BackupJobOracleProxy::BackupJobOracleProxy(BackupJobConfig* job) {
  // The job is needed only as text and is deleted before the call, so it is gone even when the
  // service refuses the create. This differs from Init, which leaves its arguments to the caller
  // on failure.
  const CStr text = job->ToXML();
  delete job;
  TXRMethodCall call("bjo.Create");
  call.AddParam("configuration", text);
  TXRMethodResponse response;
  try {
    PerformOnTransport(call, response);
    // If reading the handle or the call throws, the object was never constructed and its
    // destructor doesn't run, so no bjo.Delete is sent with an unset handle.
    objectHandle_ = response.GetParamInt("objectHandle");
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BackupJobOracleProxy::BackupJobOracleProxy");
    throw;
  }
}

// A failure is caught and logged, since it must not leave a destructor.
BackupJobOracleProxy::~BackupJobOracleProxy() {
  TXRMethodCall call("bjo.Delete");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  try {
    PerformOnTransport(call, response);
  } catch (OVException& e) {
    LogFailure(e, __FILE__, __LINE__, "BackupJobOracleProxy::~BackupJobOracleProxy");
  }
}

namespace {
// One oracle call with its failure rethrown under function.
void OracleCall(TXRMethodCall& call, TXRMethodResponse& response, const char* function) {
  try {
    PerformOnTransport(call, response);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, function);
    throw;
  }
}
}  // namespace

// Sends the folder's settings as an XML document of their own under a "document" root. The
// directory is only read and stays the caller's. The results are not returned here: the caller
// polls BackupEnumerationActive and GetEnumerationCounts.
void BackupJobOracleProxy::StartBackupEnumeration(const BackupDirectoryConfig* directory, bool countTypes) {
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  if (root == nullptr) OV_THROW(xXMLCreationError, "Unable to create XML representation.");
  directory->SaveToXML(root, nullptr);
  TXRMethodCall call("bjo.StartBackupEnumeration");
  call.AddParamInt("objectHandle", objectHandle_);
  call.AddParam("configuration", document.WriteToString());
  call.AddParamBool("count", countTypes);
  TXRMethodResponse response;
  OracleCall(call, response, "BackupJobOracleProxy::StartBackupEnumeration");
}

void BackupJobOracleProxy::CancelBackupEnumeration() {
  TXRMethodCall call("bjo.CancelBackupEnumeration");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  OracleCall(call, response, "BackupJobOracleProxy::CancelBackupEnumeration");
}

// count is stored before size is read, so after an exception count may already hold the new value
// while size still has the old one.
void BackupJobOracleProxy::GetEnumerationCounts(int& count, int64& size) {
  TXRMethodCall call("bjo.GetEnumerationCounts");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  OracleCall(call, response, "BackupJobOracleProxy::GetEnumerationCounts");
  try {
    count = response.GetParamInt("count");
    size = response.GetParamInt64("size");
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BackupJobOracleProxy::GetEnumerationCounts");
    throw;
  }
}

bool BackupJobOracleProxy::BackupEnumerationActive() {
  TXRMethodCall call("bjo.BackupEnumerationActive");
  call.AddParamInt("objectHandle", objectHandle_);
  TXRMethodResponse response;
  OracleCall(call, response, "BackupJobOracleProxy::BackupEnumerationActive");
  try {
    return response.GetParamBool("return");
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BackupJobOracleProxy::BackupEnumerationActive");
    throw;
  }
}

// The file is compiled in a group with others: its macros end here.
#undef OV_SELECTION_NOTIFY
