// Helpers of the proxy tests: the recording XML-RPC peer (xmlrpc_recorder.py)
// and the process-wide transport pointed at a port with a token of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "manager/OrvaneManagerEvents.h"
#include "rpc/TXRSerializable.h"
#include "service/api/OVServiceServer.h"
#include "service/tests/support/ScriptedManager.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace proxytest {

// One request as the recorder saw it.
struct Recorded {
  std::string method;
  std::string body;
  std::string authorization;
};

// A parameter of a recorded call: its name and the kind of its value
// ("int", "boolean", "string", "int64" for a "_i8:" string, "array",
// "struct", ...).
struct SentParam {
  std::string name;
  std::string kind;
  std::string text;  // a scalar's text
  bool operator==(const SentParam& other) const { return name == other.name && kind == other.kind; }
};
std::vector<SentParam> ParamsOf(const std::string& body);
// "name:kind name:kind ..."
std::string Describe(const std::vector<SentParam>& params);

class Recorder {
 public:
  Recorder();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The answer to method ("default": to every method without its own):
  // a whole response text, or "CLOSE" or "HOLD" (see the script).
  void Answer(const std::string& method, const std::string& text);
  // The answer a "HOLD" sends once released.
  void AnswerHeld(const std::string& method, const std::string& text);
  void Release();
  void Forget(const std::string& method);
  std::vector<Recorded> Requests() const;
  void ClearRequests();

 private:
  testenv::TempDir dir_;
  std::unique_ptr<servicetest::ChildProcess> process_;
  int port_ = 0;
};

// A response with params (the text of the param elements).
std::string Response(const std::string& params);
// One param element with a value text ("<int>3</int>", or plain text).
std::string Param(const std::string& name, const std::string& value);
// A typed value text: Value("int", "3") is "<int>3</int>".
std::string Value(const std::string& kind, const std::string& text);
// The XML an object writes of itself, as a call carries it.
std::string Serialized(const TXRDirectlySerializable& object);
// A fault response carrying exception as the service sends it.
std::string FaultResponse(const OVException& exception);
// The function of an exception's last location: the proxy operation that
// rethrew it, when it added its own.
std::string LastFunction(const OVException& e);

// Points the process-wide transport at port for the object's life: a
// runtime folder of its own (XDG_RUNTIME_DIR) with a token for the port.
class TransportTarget {
 public:
  explicit TransportTarget(int port);
  ~TransportTarget();
  TransportTarget(const TransportTarget&) = delete;
  TransportTarget& operator=(const TransportTarget&) = delete;
  const std::string& runtime() const { return runtime_.path(); }
  // The token written for the port.
  const std::string& token() const { return token_; }
  std::string TokenFile() const;

 private:
  testenv::TempDir runtime_;
  testenv::ScopedEnv env_;
  int port_;
  std::string token_;
};

// The real service endpoint in this process on a loopback port, with the
// scripted manager behind it, its token in a runtime folder of its own and
// the process-wide transport pointed at it; greeted with "Hello".
class ServiceEndpoint : public OrvaneManagerDelegate {
 public:
  ServiceEndpoint();
  ~ServiceEndpoint() override;
  ServiceEndpoint(const ServiceEndpoint&) = delete;
  ServiceEndpoint& operator=(const ServiceEndpoint&) = delete;

  CStr GetDefaultServerName() override { return ""; }
  OVServiceServer& server() { return *server_; }
  int port() const { return port_; }
  std::string TokenFile() const;
  // Stops the endpoint as a killed service would end: the token file stays.
  void Kill();

  ManagerScript script;

 private:
  testenv::TempDir runtime_;
  testenv::ScopedEnv env_;
  std::unique_ptr<OVServiceServer> server_;
  int port_ = 0;
};

}  // namespace proxytest
