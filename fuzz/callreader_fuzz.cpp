// The service's call reader: the bodies of XML-RPC POSTs, read piece by
// piece into the parser, then dispatched to the service's entry methods and
// to the objects they hand out, as one monitor's session does.
//
// Input: the bodies of one session, separated by NUL bytes (fuzz::Parts).
// The session has said "Hello" before the first body, so every entry method
// reads its parameters. The text "HANDLE" in a body stands for the handle
// the latest call answered ("ManagerRetain", "logger.Create",
// "backupsel.Create", "bjo.Create"; 0 before any), so that later calls reach
// the object. Behind the proxy stands a manager of the harness that reads
// whatever parameters a "mgr." call brings and holds a configuration whose
// cache folder lies in the run's private folder; "ClearConfig" replaces it.
//
// Checked beyond the sanitizers: the outcome of every call (answer or fault
// code) does not depend on how its body is cut into the connection's pieces
// (one byte, an odd size, the reader's whole buffer).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "net/ProductIdentity.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRValue.h"
#include "service/api/IOVManager.h"
#include "service/api/OVServiceProxy.h"
#include "service/api/TXRDispatcher.h"

namespace {

// What a callable does with parameters it does not know: reads them by
// name as values.
void ReadEveryParam(TXRMethodCall* call) {
  TXMLElement* params = call->GetXmlParamSource();
  if (params == nullptr) return;
  for (TXMLElement* p = params->children.GetFirst(); p != nullptr; p = params->children.GetNext(p)) {
    const char* name = p->GetAttribute("name", nullptr);
    if (name == nullptr) continue;
    delete call->GetParamValue(name);
  }
}

// A configured manager that does no work: the proxy's questions answered
// from a configuration of the run's private folder.
class HarnessManager : public IOVManager {
 public:
  HarnessManager() {
    config_.cacheDirectory.SetValue((fuzz::RunPath("callreader-cache") + "/").c_str());
  }
  void HandleMethodCall(TXRDispatcher*, TXRMethodCall* call, TXRMethodResponse* response) override {
    ReadEveryParam(call);
    response->AddParamBool("return", true);
  }
  bool LoadConfig(const char*, bool, const char*) override { return true; }
  void Startup() override {}
  void Shutdown() override {}
  void Think(int64) override {}
  bool IsConfigured() override { return true; }
  bool IsActive() override { return false; }
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    return std::make_unique<GlobalConfig>(config_, false);
  }
  bool BackupConfig() override { return true; }
  void DeleteConfig() override {}
  bool GetNextBackupJobInfo(int64&, CStr&) override { return true; }
  std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int64&) override { return nullptr; }
  std::unique_ptr<OperationReport> GetActiveOperationReport(int) override {
    return std::make_unique<OperationReport>();
  }
  std::unique_ptr<OperationReport> GetPendingOperationReport(int) override {
    return std::make_unique<OperationReport>();
  }

 private:
  GlobalConfig config_;
};

class HarnessHost : public OVServiceHost {
 public:
  explicit HarnessHost(OVServiceProxy& proxy) : proxy_(proxy) {}
  void RecreateManager() override { proxy_.SetManager(std::make_shared<HarnessManager>()); }

 private:
  OVServiceProxy& proxy_;
};

// The entry methods, except one that would reach beyond the run (the
// process's debug level).
class EntryMethods : public TXRCallable {
 public:
  explicit EntryMethods(OVServiceProxy& proxy) : proxy_(proxy) {}
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override {
    if (call->GetMethodName().Equals("SetDebugLevel")) {
      ReadEveryParam(call);
      return;
    }
    proxy_.HandleMethodCall(dispatcher, call, response);
  }

 private:
  OVServiceProxy& proxy_;
};

struct Reader {
  const std::string* body;
  size_t at;
  size_t piece;
  static bool Read(char* buffer, int& length, int maxLength, void* self) {
    auto* r = static_cast<Reader*>(self);
    if (r->at >= r->body->size()) return false;
    size_t n = r->body->size() - r->at;
    if (n > r->piece) n = r->piece;
    if (n > static_cast<size_t>(maxLength)) n = static_cast<size_t>(maxLength);
    memcpy(buffer, r->body->data() + r->at, n);
    r->at += n;
    length = static_cast<int>(n);
    return true;
  }
};

// The method a body names, as the dispatcher will read it ("" when the body
// does not parse).
std::string MethodOf(const std::string& body) {
  TXMLDocument document;
  if (document.Parse(body.c_str(), false) != 1 || document.GetRoot() == nullptr) return std::string();
  TXMLElement* name = document.GetRoot()->FindChild("methodName");
  return name != nullptr ? std::string(static_cast<const char*>(name->GetText())) : std::string();
}

// A selection or an oracle lists the file system in threads of its own
// once asked to: in a run of millions of inputs only their creation and
// deletion are taken, the rest read as unknown parameters.
bool ListsTheFileSystem(const std::string& method) {
  for (const char* prefix : {"backupsel.", "bjo."}) {
    const size_t length = std::strlen(prefix);
    if (method.compare(0, length, prefix) != 0) continue;
    const std::string rest = method.substr(length);
    return rest != "Create" && rest != "Delete";
  }
  return false;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One session over the bodies, each read in pieces of piece bytes: per call
// "ok" or "fault <code>".
std::vector<std::string> Session(const std::vector<std::string>& bodies, size_t piece) {
  TXRDispatcher dispatcher;
  OVServiceProxy proxy(dispatcher);
  proxy.SetOnlineProbe([] { return false; });
  HarnessHost host(proxy);
  proxy.SetService(&host);
  proxy.SetManager(std::make_shared<HarnessManager>());
  EntryMethods target(proxy);
  TXRCaller caller;
  caller.uid = 0;

  const std::string hello = std::string("<?xml version=\"1.0\"?><methodCall><methodName>Hello</methodName><params>") +
                            "<param name=\"name\"><value><string>" + ProductIdentity::kProductName +
                            "</string></value></param><param name=\"major\"><value><int>" +
                            std::to_string(OVServiceProxy::kProtocolMajor) +
                            "</int></value></param><param name=\"minor\"><value><int>" +
                            std::to_string(ProductIdentity::kBuildNumber) + "</int></value></param></params></methodCall>";
  std::vector<std::string> outcomes;
  int handle = 0;
  bool greeted = false;
  for (const std::string& given : bodies) {
    const std::string body = greeted ? Replace(given, "HANDLE", std::to_string(handle)) : hello;
    if (ListsTheFileSystem(MethodOf(body))) {
      outcomes.push_back("skipped");
      continue;
    }
    Reader reader{&body, 0, piece};
    try {
      const CStr text = dispatcher.HandleRequest(&target, &Reader::Read, &reader, caller);
      TXRMethodResponse answer;
      answer.Deserialize(text);
      if (answer.ContainsParam("objectHandle")) handle = answer.GetParamInt("objectHandle");
      outcomes.push_back("ok");
    } catch (OVException& e) {
      TXRMethodResponse fault;
      fault.SetFaultFromException(e);  // the answer the connection would send
      outcomes.push_back("fault " + std::to_string(e.GetCode()));
    }
    greeted = true;
  }
  // The objects the session made go with its table; the proxy's events
  // queue is emptied with the proxy.
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  // The greeting first (a placeholder the session replaces), then the
  // input's bodies; a session is kept short so each input stays quick.
  std::vector<std::string> bodies{std::string()};
  while (!parts.AtEnd() && bodies.size() <= 16) bodies.push_back(parts.Next());
  const std::vector<std::string> whole = Session(bodies, 4095);
  if (fuzz::Verbose()) {
    for (size_t i = 0; i < whole.size(); ++i) fuzz::Note("call %zu: %s", i, whole[i].c_str());
  }
  for (size_t piece : {size_t(1), size_t(61)}) {
    const std::vector<std::string> cut = Session(bodies, piece);
    for (size_t i = 0; i < whole.size(); ++i) {
      FUZZ_CHECK(cut[i] == whole[i], "call %zu in pieces of %zu: \"%s\", in the whole buffer: \"%s\"", i, piece,
                 cut[i].c_str(), whole[i].c_str());
    }
  }
  return 0;
}
