// The service's call reader: the body of an XML-RPC POST, read piece by
// piece into the parser, then dispatched to the service's entry methods.
//
// Input: the body as it arrives on the connection. Checked beyond the
// sanitizers: the answer does not depend on how the body is cut into the
// connection's pieces (one byte, an odd size, the reader's whole buffer).
#include <cstring>
#include <string>

#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRValue.h"
#include "service/api/OVServiceProxy.h"
#include "service/api/TXRDispatcher.h"

namespace {

// The entry methods, except those that would reach beyond the run (the
// file system through a selection's reader, the process's debug level).
class EntryMethods : public TXRCallable {
 public:
  explicit EntryMethods(OVServiceProxy& proxy) : proxy_(proxy) {}
  void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call, TXRMethodResponse* response) override {
    const CStr& method = call->GetMethodName();
    if (method.Equals("backupsel.Create") || method.Equals("SetDebugLevel")) {
      ReadEveryParam(call);
      return;
    }
    proxy_.HandleMethodCall(dispatcher, call, response);
  }

 private:
  // What a callable does with parameters it does not know: reads them by
  // name as values.
  static void ReadEveryParam(TXRMethodCall* call) {
    TXMLElement* params = call->GetXmlParamSource();
    if (params == nullptr) return;
    for (TXMLElement* p = params->children.GetFirst(); p != nullptr; p = params->children.GetNext(p)) {
      const char* name = p->GetAttribute("name", nullptr);
      if (name == nullptr) continue;
      delete call->GetParamValue(name);
    }
  }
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

// "ok " and the answer, or "fault " and the code.
std::string Answer(const std::string& body, size_t piece) {
  TXRDispatcher dispatcher;
  OVServiceProxy proxy(dispatcher);
  proxy.SetOnlineProbe([] { return false; });
  EntryMethods target(proxy);
  TXRCaller caller;
  caller.uid = 0;
  Reader reader{&body, 0, piece};
  try {
    const CStr text = dispatcher.HandleRequest(&target, &Reader::Read, &reader, caller);
    return "ok " + std::string(static_cast<const char*>(text), static_cast<size_t>(text.Len()));
  } catch (OVException& e) {
    TXRMethodResponse fault;
    fault.SetFaultFromException(e);  // the answer the connection would send
    return "fault " + std::to_string(e.GetCode());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string whole = Answer(body, 4095);
  for (size_t piece : {size_t(1), size_t(61)}) {
    const std::string cut = Answer(body, piece);
    FUZZ_CHECK(cut == whole, "pieces of %zu answer \"%.200s\", the whole buffer \"%.200s\"", piece, cut.c_str(),
               whole.c_str());
  }
  return 0;
}
