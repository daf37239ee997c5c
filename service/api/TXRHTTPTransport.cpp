#include "service/api/TXRHTTPTransport.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "net/HTTPResult.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceAccess.h"

namespace {

std::atomic<int> g_serviceTransportErrorId{0};

struct TransportSlot {
  std::mutex lock;
  CStr host;
  int port = 0;
  std::shared_ptr<TXRTransport> transport;
};

// Built on first use and never destroyed, so that a proxy's call from a
// static destructor still finds it.
TransportSlot& Slot() {
  static TransportSlot* slot = new TransportSlot();
  return *slot;
}

// The most an answer's Content-Length reserves at once: a larger answer
// grows as it comes, so that a header alone never makes a huge allocation.
constexpr int64 kMaxAnswerReserve = 64 * 1024 * 1024;

// Collects a 2xx answer in one block reserved from its Content-Length, so
// that a large answer (a poll full of events) is not copied as it grows.
void CollectAnswer(const char* data, int length, const HTTPWriteInfo* info) {
  auto* text = static_cast<CStr*>(info->writeData);
  const int64 needed = static_cast<int64>(text->Len()) + length;
  if (needed >= 0x7fffff00) OV_THROW(xFileTooLarge, "Answer body too large to keep in memory");
  if (text->GetData()->capacity < needed) {
    const int64 announced = std::min(info->responseContentLength, kMaxAnswerReserve);
    text->Reserve(static_cast<int>(std::min<int64>(std::max(announced, needed * 2), 0x7fffff00)));
  }
  text->AppendBytes(data, length);
}

}  // namespace

void SetServiceTransportErrorId(int id) { g_serviceTransportErrorId.store(id); }
int GetServiceTransportErrorId() { return g_serviceTransportErrorId.load(); }

TXRHTTPTransport::TXRHTTPTransport(const char* host, int port, const char* path)
    : address_(CStr::FromFormat("%s:%d", host, port)), path_(path), port_(port) {
  client_.SetReuseConnection(true);
  // XML-RPC traffic carries the token and the settings: never into the log.
  client_.traceRequests = false;
  // A loopback peer answers at once; the extra round trip buys nothing.
  client_.expectContinue = false;
  // Nobody reads the answer's digest; hashing a 10 MiB poll costs more
  // than parsing it.
  client_.digestReceived = false;
  // The token, the settings password and every answer's trust hang on who
  // listens: each connection is checked before a request goes out on it.
  client_.connectionCheck = IsServiceListener;
}

TXRHTTPTransport::~TXRHTTPTransport() = default;

void TXRHTTPTransport::Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) {
  CStr token;
  CStr reason;
  if (!ReadServiceToken(port_, token, reason)) {
    OVException failure(xServiceTransport, __FILE__, __LINE__, "TXRHTTPTransport::Perform",
                        OVErrorCodeName(xServiceTransport), nullptr,
                        static_cast<const char*>(CStr::FromFormat("Service token unavailable: %s", static_cast<const char*>(reason))));
    failure.SetExceptionActivityID(GetServiceTransportErrorId());
    throw failure;
  }
  const CStr credentials = CStr::FromFormat("orvane:%s", static_cast<const char*>(token));
  CStr headers("Content-Type: text/xml\r\nAuthorization: Basic ");
  headers += Base64EncodeToCStr(static_cast<const char*>(credentials), credentials.Len(), '=', '+', '/');
  headers += "\r\n";

  HTTPResult result;
  CStr answer;  // a 2xx answer; any other stays in result.body
  try {
    client_.MakePostRequestFromString(result, false, address_, path_, &headers, call->GetOutput(), CollectAnswer,
                                      nullptr, &answer,
                                      static_cast<unsigned>(timeoutSeconds > 0 ? timeoutSeconds : 60), nullptr,
                                      nullptr);
  } catch (OVException& e) {
    OVException failure(xServiceTransport, __FILE__, __LINE__, "TXRHTTPTransport::Perform",
                        OVErrorCodeName(xServiceTransport), &e,
                        static_cast<const char*>(CStr::FromFormat("Transport error during %s",
                                                                  static_cast<const char*>(call->GetMethodName()))));
    failure.SetExceptionActivityID(GetServiceTransportErrorId());
    throw failure;
  }
  if (result.status == 401 || result.status == 403) {
    // Refused before any handler: the answer is not a method response.
    OVException failure(xServiceTransport, __FILE__, __LINE__, "TXRHTTPTransport::Perform",
                        OVErrorCodeName(xServiceTransport), nullptr,
                        static_cast<const char*>(CStr::FromFormat("The service refused %s (HTTP %d)",
                                                                  static_cast<const char*>(call->GetMethodName()),
                                                                  static_cast<int>(result.status))));
    failure.SetExceptionActivityID(GetServiceTransportErrorId());
    throw failure;
  }
  response->Deserialize(result.IsSuccess() ? answer : result.body);
  if (response->IsFault()) {
    const CStr& faultString = response->GetFaultString();
    if (faultString.IsEmpty()) throw OVException(0);
    throw TXRException::FromXML(faultString);
  }
}

std::shared_ptr<TXRTransport> GetTransport() {
  TransportSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (!slot.transport) {
    if (slot.host.IsEmpty()) OV_THROW(xServiceTransport, "Internal error: service address is empty.");
    slot.transport = std::make_shared<TXRHTTPTransport>(slot.host, slot.port, "/xmlrpc");
  }
  return slot.transport;
}

void SetTransportAddress(const char* host, int port) {
  TransportSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.host = host;
  slot.port = port;
}

void ResetTransport() {
  std::shared_ptr<TXRTransport> released;  // destroyed outside the lock
  TransportSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  released = std::move(slot.transport);
  slot.host = "";
}

void SetTransport(std::shared_ptr<TXRTransport> transport) {
  std::shared_ptr<TXRTransport> released;
  TransportSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  released = std::exchange(slot.transport, std::move(transport));
}
