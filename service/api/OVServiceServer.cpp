#include "service/api/OVServiceServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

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
  int got = 0;
  const bool more = static_cast<OVServiceClient*>(self)->GetSocketData(buffer, &got, maxLength, kBodyReadTimeoutSeconds);
  length = more ? got : 0;
  if (!more) static_cast<OVServiceClient*>(self)->bodyEnded_ = true;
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
  CStr answer;
  try {
    answer = owner_->GetDispatcher().HandleRequest(static_cast<OVServiceProxy*>(owner_), &ReadBody, this, caller);
  } catch (OVException& e) {
    // A parse failure stops reading: the rest of the body must not be
    // taken for a next request.
    closeAfterResponse_ = !bodyEnded_;
    TXRMethodResponse fault;
    fault.SetFaultFromException(e);
    answer = fault.GetOutput();
  }
  SendResponse(200, "text/xml", answer, answer.Len());
}
