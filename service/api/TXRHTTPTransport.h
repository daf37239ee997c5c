// TXRHTTPTransport: the transport to the service's loopback XML-RPC port,
// and the one process-wide transport that every proxy of the monitor shares.
//
// Each call is one HTTP/1.1 POST of the call's text to host:port and path
// with "Content-Type: text/xml" and, as Basic credentials, the service's
// token read from the owner's token file (OVServiceAccess.h) at every call,
// so that a restarted service with a new token is reached without a reset.
// No request goes out on a connection whose server is not the service of
// this account or root's (IsServiceListener, OVServiceAccess.h): such a
// call fails with 109 and the refusal, 97 "xAccessDenied", inside.
//
// The process-wide slot holds its transport by shared pointer: GetTransport
// hands out a reference, so a call in flight keeps its transport alive while
// another thread resets or replaces the slot. The slot's lock is held only
// to take or replace the pointer, never during a call.
#pragma once

#include <memory>

#include "foundation/strings/CStr.h"
#include "net/TamberHTTP.h"
#include "rpc/TXRTransport.h"

class TXRHTTPTransport : public TXRTransport {
 public:
  // host is a loopback host text ("127.0.0.1"); path "/xmlrpc" for the
  // service. tokenPort: the port whose token file is read (usually port).
  TXRHTTPTransport(const char* host, int port, const char* path);
  ~TXRHTTPTransport() override;

  // Performs the call. Any thread, several at once (each request gets its
  // own connection when the kept one is busy). Throws 109 xServiceTransport
  // "Transport error during %s" (method name) with the HTTP failure inside
  // and the activity id ServiceTransportErrorId; 109 "Service token
  // unavailable: %s" (the reason) when the token file cannot be read; 10
  // for a reply that is not a method response; the rebuilt exception of a
  // fault (whatever the HTTP status).
  void Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) override;

  const CStr& GetAddress() const { return address_; }

 private:
  CStr address_;
  CStr path_;
  int port_;
  TamberHTTP client_;
};

// The activity id stamped on transport failures (0 until the monitor sets
// one). Any thread.
void SetServiceTransportErrorId(int id);
int GetServiceTransportErrorId();

// The process-wide transport, made on first use from the address set by
// SetTransportAddress. Throws 109 "Internal error: service address is
// empty." without an address. Any thread.
std::shared_ptr<TXRTransport> GetTransport();
// Stores the address for the next transport made; a cached one is kept
// until ResetTransport.
void SetTransportAddress(const char* host, int port);
// Empties the slot and forgets the address; calls in flight finish on the
// transport they hold.
void ResetTransport();
// Puts transport in the slot (the relay-gateway transport); null empties it.
void SetTransport(std::shared_ptr<TXRTransport> transport);
