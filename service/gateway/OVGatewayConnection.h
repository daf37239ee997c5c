// OVGatewayConnection: the client side of the relay gateway, through which
// a monitor reaches a service it cannot connect to directly. A receive
// thread keeps an HTTPS long poll open to the account's gateway server and
// feeds what arrives into the message stream (OVGatewayStream); other
// threads send messages, wait for their responses and join channels.
// TXRGatewayTransport carries the monitor's XML-RPC calls to a remote
// service through it; UseGatewayTransport makes it the process-wide
// transport.
//
// The gateway stays off until both the server count ("gatewaycount" of the
// server-side options, -1 when absent) names servers and the host pattern
// is set: without them Connect fails with 134 and nothing is contacted.
//
// Thread rule: every operation may be called from any thread except the
// receive thread's own handlers calling Connect or Stop. Failures:
// OVException 134 xGatewayTransport for the gateway, 89 for a malformed
// join answer, the HTTP client's codes for a failed send.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/CStr.h"
#include "net/TamberHTTP.h"
#include "rpc/TXRTransport.h"
#include "service/gateway/OVGatewayStream.h"

// A joined channel: its address as the gateway named it, its name, and its
// state (1, or 2 once a party is present).
struct OVGatewayChannel {
  OVGatewayAddress address;
  CStr name;
  int state = 0;
};

// Told when a run of the receive thread is established or lost. Called on
// the thread that connects (connected) or on the receive thread (lost); an
// exception thrown here is logged and the other observers are still told.
class OVGatewayConnectionObserver {
 public:
  virtual void OnConnectionLost() = 0;
  virtual void OnConnected() = 0;

 protected:
  ~OVGatewayConnectionObserver() = default;
};

class OVGatewayConnection {
 public:
  OVGatewayConnection();
  // Stops the receive thread and waits for it.
  virtual ~OVGatewayConnection();
  OVGatewayConnection(const OVGatewayConnection&) = delete;
  OVGatewayConnection& operator=(const OVGatewayConnection&) = delete;

  // The account whose gateway server is used, and its login ticket. A new
  // ticket reaches the gateway at the next connect after a failed one.
  void SetAccount(int accountID, const char* ticket);
  void SetProxy(const char* proxyURL);
  // The host name of gateway server n, with one %d for n. A new connection
  // takes the process-wide pattern.
  void SetHostPattern(const char* pattern);
  // The process-wide pattern ("Gateway" host switch); empty by default, and
  // the gateway then stays off: the matchmaking proves the monitor to the
  // service but not the service to the monitor, so nothing is relayed to a
  // gateway unless one was named on purpose. Any thread.
  static void SetDefaultHostPattern(const char* pattern);
  static CStr GetDefaultHostPattern();
  // Whether the gateway can be used at all: a pattern is set and
  // "gatewaycount" (through proxy) names servers. May fetch the server-side
  // options (seconds); not on the GUI thread.
  static bool IsGatewayConfigured(const char* proxy);
  // Where the number of servers comes from; by default the server-side
  // option "gatewaycount" (reloaded after 60 s), -1 when there is none.
  void SetServerCountSource(std::function<int()> source);

  CStr GetTicket();
  CStr GetGatewayHost();
  bool IsConnected() const { return connected_.load(); }
  // The activity id that the failures of the current run of connect
  // attempts carry; a new one is drawn when there is none. A successful
  // connect withdraws the reports of that id ("clearException") and starts
  // afresh.
  int GetActivityID();

  // Observers are not owned and must stay until removed; added and removed
  // from any thread, but not from inside an observer's call.
  void AddObserver(OVGatewayConnectionObserver* observer);
  void RemoveObserver(OVGatewayConnectionObserver* observer);
  // Tells every observer, in the order added; never throws.
  void OnConnected();
  void OnConnectionLost();

  // Chooses the account's server; empty when there is no gateway.
  void UpdateGatewayHost();
  // Starts the receive thread and waits until the gateway answers; joins
  // the known channels again. Nothing when already running. Throws 134
  // "Connection to gateway failed." when the run ends first.
  void Connect();
  // Ends the receive thread and waits for it.
  void Stop();

  // Joins (or re-joins) the named channel: its address. Throws 134 when
  // the gateway does not answer, 89 for a malformed answer.
  OVGatewayAddress JoinChannel(const char* name);
  // A copy of the channel of that name (or address); false when there is
  // none.
  bool FindChannelByName(const char* name, OVGatewayChannel& out);
  bool FindChannelByAddress(const OVGatewayAddress& address, OVGatewayChannel& out);

  // Sends message (its frames in one run). Throws 134 for a non-2xx
  // answer, the HTTP client's failures unchanged.
  void SendMessageW(OVGatewayMessage& message);
  // Sends with a new messageID and waits for the response; a response that
  // is still arriving in chunks extends the wait. Throws 134 "Message send
  // timed out." or "Connection to gateway lost."; the response is dropped
  // should it come later.
  void SendMessageW(OVGatewayMessage& message, OVGatewayMessage& response, int timeoutSeconds);

  OVGatewayStream& Stream() { return stream_; }

 private:
  void ReceiveLoop();
  static void OnReceiveBody(const char* data, int length, const HTTPWriteInfo* info);
  // The gateway has taken the poll once it answers it with a 2xx: only
  // then is the connection "connected" and may messages be sent.
  static void OnReceiveHeaders(int status, int64 totalLength, const CStr& headers, void* self);
  static void OnReceiveIdle(void* self);
  void EndRun();
  void TellObservers(bool connected);

  OVGatewayStream stream_;
  std::atomic<uint32_t> messageIdCounter_{1};
  std::mutex settingsLock_;  // guards the texts below
  CStr gatewayHost_;
  CStr hostPattern_;
  CStr ticket_;
  CStr proxy_;
  CStr sendQuery_;
  CStr receiveQuery_;
  int accountID_ = 0;
  std::function<int()> serverCount_;

  // From the gateway's 2xx answer to a run's first poll until the run ends.
  std::atomic<bool> connected_{false};
  // Whether the receive thread logs its next failure: the first of the
  // connection's life is logged even when its request never got going.
  std::atomic<bool> reportNextError_{true};
  // Set before each long poll, cleared by its first progress callback.
  std::atomic<bool> requestStarting_{false};
  std::atomic<int> activityID_{0};
  std::mutex observersLock_;
  std::vector<OVGatewayConnectionObserver*> observers_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::thread receiver_;
  std::mutex threadLock_;  // guards receiver_ (start and join)

  std::mutex sendLock_;  // one message's frames stay together on the wire
  TamberHTTP receiveHttp_;
  TamberHTTP sendHttp_;

  std::recursive_mutex channelsLock_;
  std::vector<OVGatewayChannel> channels_;
};

// The service's own connection: the same, with the C library's random
// generator seeded from the cryptographic source when it is made. The
// service never connects it; it stops it when it shuts down.
class OVServiceGatewayConnection : public OVGatewayConnection {
 public:
  OVServiceGatewayConnection();
};

class TXRGatewayTransport : public TXRTransport {
 public:
  // connection must outlive the transport.
  TXRGatewayTransport(OVGatewayConnection* connection, const OVGatewayAddress& remote)
      : connection_(connection), remote_(remote) {}
  // The call to the remote service through the gateway. Throws 109
  // "Remote service ID has not been set." for a zero address, 109
  // "Transport error during %s" around any failure of the gateway or of
  // reading the answer, and the rebuilt exception of a fault.
  void Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) override;

 private:
  OVGatewayConnection* connection_;
  OVGatewayAddress remote_;
};

// Makes the process-wide transport a gateway transport to remote; calls in
// flight finish on the transport they took.
void UseGatewayTransport(OVGatewayConnection* connection, const OVGatewayAddress& remote);
