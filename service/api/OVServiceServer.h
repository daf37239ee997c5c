// OVServiceServer: the service's XML-RPC endpoint on the loopback port. It
// is the local HTTP server (DAVServer) whose connections are
// OVServiceClients, and the service's default XML-RPC target and event
// queue (OVServiceProxy); it owns the dispatcher that both use.
//
// A request is served only when, before any handler runs:
//  - the kernel names the owner or root as the peer of the connection,
//  - Host is 127.0.0.1, localhost or [::1] with this port, no foreign Origin
//    comes with it and Sec-Fetch-Site, when sent, is "same-origin" or
//    "none" (403 otherwise: a web page must not reach the service, through
//    DNS rebinding or from another local port),
//  - the Basic credentials carry this start's token (401 otherwise),
//  - a POST says Content-Type text/xml (415 otherwise), which no cross-site
//    form can send.
// Then: POST "/xmlrpc" only (404 for another path, 405 for another
// method); a chunked body needs "X-Expected-Entity-Length" (411). A body
// longer than the bound (kMaxCallBodyLength) is answered 413 and the connection closed:
// before it is read when Content-Length or X-Expected-Entity-Length says
// so, as soon as the reader passes the bound otherwise (chunked or
// deflate-encoded). A stopping server ends the reading of a body within
// about a second. Faults are HTTP 200 with a text/xml fault body.
//
// Ownership: the service object owns the server; it calls WriteToken,
// Listen("127.0.0.1", port, ...), Start and, at the end, Stop. The
// destructor stops the server first, so that no worker still uses the
// proxy or the dispatcher. Thread rule: as DAVServer and OVServiceProxy.
#pragma once

#include <atomic>

#include "drive/http/DAVClient.h"
#include "drive/http/DAVServer.h"
#include "service/api/OVServiceAccess.h"
#include "service/api/OVServiceProxy.h"
#include "service/api/TXRDispatcher.h"

// Holds the dispatcher in a base that is built before, and destroyed after,
// the proxy that keeps a reference to it.
struct OVServiceDispatcherHolder {
  TXRDispatcher dispatcher;
};

class OVServiceServer : private OVServiceDispatcherHolder, public DAVServer, public OVServiceProxy {
 public:
  // The realm of the 401 challenge and the text of the 403 refusal: what
  // only this endpoint answers to a caller without the token, by which a
  // starting service knows another instance on its port.
  static constexpr const char* kRealm = "Orvane service";
  static constexpr const char* kOwnerOnlyText = "The service answers its owner only";

  // The largest call body read. The largest real call is the restore of a
  // list of files: 1,000,000 files with 35-character names in folders five
  // levels deep make a call of 238 MB (237,746,960 bytes); the bound leaves
  // room for more than twice that, and keeps a call that is no list of
  // files from making the service hold many gigabytes while it parses.
  static constexpr int64 kMaxCallBodyLength = int64(512) * 1024 * 1024;

  // Never throws; connection logging off (each poll would write lines).
  // Installs the dispatcher as the process's deferred-delete hook.
  explicit OVServiceServer(OVServiceAccess access);
  ~OVServiceServer() override;

  DAVClient* CreateClient() override;

  // Writes this start's token for port into ServiceRuntimeDirectory()
  // (OVServiceAccess::WriteToken); before Listen. Throws 15.
  void WriteToken(int port);
  // The same into directory (tests).
  void WriteToken(const char* directory, int port);

  const OVServiceAccess& GetAccess() const { return access_; }

  // The bound on a call's body (kMaxCallBodyLength unless changed; tests
  // lower it). Any thread; a call being read keeps the bound it began with
  // or takes the new one.
  void SetMaxCallBodyLength(int64 bytes) { maxCallBodyLength_.store(bytes); }
  int64 GetMaxCallBodyLength() const { return maxCallBodyLength_.load(); }
  TXRDispatcher& GetDispatcher() { return dispatcher; }

 private:
  OVServiceAccess access_;
  std::atomic<int64> maxCallBodyLength_{kMaxCallBodyLength};
};

class OVServiceClient : public DAVClient {
 public:

  explicit OVServiceClient(OVServiceServer* server);
  ~OVServiceClient() override;

  // The checks above; answers 401, 403 or 415 itself.
  bool AdmitRequest() override;
  // False: the dispatcher reads the body as it parses.
  bool WantsRequestBody() override;
  bool ProcessRequest() override;
  void OnGet() override;
  void OnPost() override;

 private:
  static bool ReadBody(char* buffer, int& length, int maxLength, void* self);

  OVServiceServer* owner_;
  // The peer's uid, asked of the kernel once per connection; -2 not yet.
  int64 peerUid_ = -2;
  // The body was left partly unread: the connection must not serve another
  // request from the bytes that follow.
  bool closeAfterResponse_ = false;
  // The body reader has seen the end of the current request's body.
  bool bodyEnded_ = false;
  // Body bytes (after inflating) handed to the dispatcher for this request.
  int64 bodyRead_ = 0;
  // The body passed kMaxCallBodyLength while it was read.
  bool bodyTooLarge_ = false;
};
