#include "service/api/OVServiceServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "drive/http/LoopbackAdmission.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PeerCredentials.h"
#include "rpc/TXRMethodResponse.h"

namespace {

// A read of the request body may stall this long before the call fails.
constexpr int kBodyReadTimeoutSeconds = 45;

// The length a request announces for its body: Content-Length, or for a
// chunked body X-Expected-Entity-Length; -1 when it announces none that
// reads as a number.
int64 AnnouncedBodyLength(const DAVClient& client) {
  if (!client.IsChunked()) return client.GetContentLength();
  const char* text = client.GetHeader("X-Expected-Entity-Length", nullptr);
  if (text == nullptr || *text == 0) return -1;
  int64 length = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return -1;
    if (length > (INT64_MAX - 9) / 10) return INT64_MAX;
    length = length * 10 + (*p - '0');
  }
  return length;
}

}  // namespace

OVServiceServer::OVServiceServer(OVServiceAccess access)
    : OVServiceProxy(OVServiceDispatcherHolder::dispatcher), access_(std::move(access)) {
  SetLoggingConnections(false);
  dispatcher.InstallDeferredDeleteHook();
}

OVServiceServer::~OVServiceServer() {
  // The workers use the proxy and the dispatcher: they end first.
  Stop();
  access_.RemoveToken();
}

DAVClient* OVServiceServer::CreateClient() { return new OVServiceClient(this); }

void OVServiceServer::WriteToken(int port) { access_.WriteToken(ServiceRuntimeDirectory(), port); }

void OVServiceServer::WriteToken(const char* directory, int port) { access_.WriteToken(directory, port); }

OVServiceClient::OVServiceClient(OVServiceServer* server) : owner_(server) {}

OVServiceClient::~OVServiceClient() = default;

bool OVServiceClient::AdmitRequest() {
  if (peerUid_ == -2) {
    uid_t uid = 0;
    int error = 0;
    peerUid_ = port::GetLoopbackPeerUid(GetSocket(), &uid, &error) ? static_cast<int64>(uid) : -1;
    // An answer goes out as head and body: without this the body waits for
    // the client's delayed acknowledgement of the head, 40 ms per call.
    const int on = 1;
    setsockopt(GetSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  if (!owner_->GetAccess().IsAllowedPeer(peerUid_)) {
    SendTextResponse(403, OVServiceServer::kOwnerOnlyText);
    return false;
  }
  if (!AdmitLoopbackRequest(*this)) return false;
  if (!owner_->GetAccess().IsAuthorized(GetHeader("Authorization", nullptr))) {
    static const std::string kChallenge =
        std::string("WWW-Authenticate: Basic realm=\"") + OVServiceServer::kRealm + "\"\r\n";
    SendResponse(401, "text/plain", "The service token is required", -1, kChallenge.c_str());
    return false;
  }
  if (GetRequestKind() == kDAVRequestPost) {
    // Only text/xml: a cross-site form can send text/plain, urlencoded or
    // multipart without asking first, never text/xml.
    const char* type = GetHeader("Content-Type", "");
    const size_t n = strlen("text/xml");
    if (strncasecmp(type, "text/xml", n) != 0 || (type[n] != 0 && type[n] != ';' && type[n] != ' ')) {
      SendTextResponse(415, "Content-Type must be text/xml");
      return false;
    }
    // Refused before a byte of it is read (and before 100-continue): the
    // connection closes with the body unread.
    if (AnnouncedBodyLength(*this) > owner_->GetMaxCallBodyLength()) {
      SendTextResponse(413, "The call is too large");
      return false;
    }
  }
  return true;
}

bool OVServiceClient::WantsRequestBody() { return false; }

bool OVServiceClient::ProcessRequest() {
  closeAfterResponse_ = false;
  const bool keepGoing = DAVClient::ProcessRequest();
  return keepGoing && !closeAfterResponse_;
}

void OVServiceClient::OnGet() { OnUnsupportedMethod(); }

bool OVServiceClient::ReadBody(char* buffer, int& length, int maxLength, void* self) {
  auto* client = static_cast<OVServiceClient*>(self);
  int got = 0;
  const bool more = client->GetSocketData(buffer, &got, maxLength, kBodyReadTimeoutSeconds);
  length = more ? got : 0;
  if (!more) client->bodyEnded_ = true;
  client->bodyRead_ += length;
  const int64 bound = client->owner_->GetMaxCallBodyLength();
  if (client->bodyRead_ > bound) {
    client->bodyTooLarge_ = true;
    OV_THROW_FORMAT(xFileTooLarge, "Call body longer than %I64d bytes", bound);
  }
  return more;
}


void OVServiceClient::OnPost() {
  if (strcmp(GetPath(), "/xmlrpc") != 0 || GetQueryString() != nullptr) {
    closeAfterResponse_ = true;  // the body stays unread
    SendTextResponse(404, "Resource not found");
    return;
  }
  if (IsChunked() && GetHeader("X-Expected-Entity-Length", nullptr) == nullptr) {
    closeAfterResponse_ = true;
    SendTextResponse(411, "Invalid transfer encoding");
    return;
  }
  TXRCaller caller;
  caller.uid = peerUid_;
  bodyEnded_ = false;
  bodyRead_ = 0;
  bodyTooLarge_ = false;
  CStr answer;
  try {
    answer = owner_->GetDispatcher().HandleRequest(static_cast<OVServiceProxy*>(owner_), &ReadBody, this, caller);
  } catch (OVException& e) {
    // A parse failure stops reading: the rest of the body must not be
    // taken for a next request.
    closeAfterResponse_ = !bodyEnded_;
    if (bodyTooLarge_) {
      closeAfterResponse_ = true;
      SendTextResponse(413, "The call is too large");
      return;
    }
    if (!bodyEnded_ && owner_->IsStopping()) {
      // The server stopped while the body was still coming: no answer
      // would be read in time, and no call was made.
      closeAfterResponse_ = true;
      return;
    }
    // The locations stay here: the client gets the codes and texts only.
    if (g_debugLevel >= 3) {
      const CStr report = OVException::GetReportText(2, &e, "XML-RPC call answered with a fault");
      OV_DEBUG_PRINT(3, "%s", static_cast<const char*>(report));
    }
    TXRMethodResponse fault;
    fault.SetFaultFromException(e);
    answer = fault.GetOutput();
  }
  SendResponse(200, "text/xml", answer, answer.Len());
}
