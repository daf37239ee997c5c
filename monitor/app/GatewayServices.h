// The monitor's side of the relay gateway's matchmaking, apart from any
// window: the services heard on the account's channels (GatewayServiceList),
// the rows the service list shows of them (GatewayServiceRows), and the
// rounds of connect attempts of the gateway login (GatewayConnectRound).
//
// A service answers the monitor's "hello" with a challenge; the monitor signs
// it with the account's private key; the service reports whether it accepted
// the signature, and only a service that did enters the list. A service not
// heard from for 30 seconds leaves it.
//
// Thread rule: GatewayServiceList is locked (the gateway's receive thread
// adds and refreshes, the GUI thread prunes and reads copies);
// GatewayServiceRows and GatewayConnectRound belong to one thread each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "service/gateway/OVGatewayStream.h"

// One service heard through the gateway. "Unknown" stands for a host name
// or address the service did not send.
struct OVGatewayAvailableParty {
  OVGatewayAddress address;
  CStr name;
  CStr hostname;
  CStr ip;
  int64 lastSeen = 0;  // seconds
};

// What answering the services needs of the world.
class GatewayMatchmakerPeer {
 public:
  virtual ~GatewayMatchmakerPeer() = default;
  // Sends contents to a party with the matchmaker protocol, without
  // waiting. Throws what the connection throws.
  virtual void Send(const OVGatewayAddress& to, uint16_t messageType, const CStr& contents) = 0;
  // The signature (standard base64) of the bytes with the account's only
  // private key. Throws 137 xSignError when there is not exactly one.
  virtual CStr Sign(const uint8_t* bytes, int length) = 0;
  virtual int64 Now() = 0;
};

class GatewayServiceList {
 public:
  // A service is dropped once its last answer lies more than this far back.
  static constexpr int64 kExpirySeconds = 30;

  // One matchmaker message from the gateway (message.protocol must be 3,
  // else 89 "gatewayMessage->protocol == OVGatewayProtocolMatchmaker").
  // A challenge from a known service refreshes it; from another, it is
  // signed and the signature sent back. A positive verification result adds
  // the service (or refreshes a known one). Returns true when a service was
  // added. Throws 105/115/10 for a struct lacking a member or unreadable, 89
  // "signThis.Len() == 32", and what the peer throws; nothing is changed
  // then. Any thread.
  bool OnMatchmakerMessage(const OVGatewayMessage& message, GatewayMatchmakerPeer& peer);

  // Drops every service whose lastSeen < now - 30; how many went.
  size_t Prune(int64 now);
  // Copies of the services, in the order they were added.
  std::vector<OVGatewayAvailableParty> Snapshot();
  size_t Count();

 private:
  // Refreshes a known service's name and lastSeen; false when unknown.
  bool Refresh(const OVGatewayAddress& address, const CStr& name, int64 now);

  std::mutex lock_;
  std::vector<OVGatewayAvailableParty> services_;
};

// The rows of the service list: the services whose name holds the filter
// (in any letter case), or one placeholder row "Searching..." when none
// does. GUI thread.
class GatewayServiceRows {
 public:
  static constexpr const char* kPlaceholder = "Searching...";

  // Takes the services unless they are the same ones as now (same count,
  // every address held), then applies the filter again. Returns whether the
  // visible rows changed.
  bool SetData(const std::vector<OVGatewayAvailableParty>& services);
  // Stores the filter and recomputes the visible rows; true when they
  // changed (in count or in any index).
  bool SetFilter(const std::string& filter);

  // The number of rows the list shows: the visible ones, or 1 (placeholder).
  int ItemCount() const { return visible_.empty() ? 1 : static_cast<int>(visible_.size()); }
  bool HasVisibleRows() const { return !visible_.empty(); }
  // Exactly one row visible: the list selects it.
  bool SelectsSingleRow() const { return visible_.size() == 1; }
  // Column 0 name, 1 ip, 2 host name; "Searching..." in every column of the
  // placeholder; "" for a row out of range.
  std::string RowText(int row, int column) const;
  // The service shown in row, or null (placeholder, out of range).
  const OVGatewayAvailableParty* ServiceAt(int row) const;
  size_t ServiceCount() const { return services_.size(); }

 private:
  std::vector<OVGatewayAvailableParty> services_;
  std::string filter_;
  std::vector<size_t> visible_;
};

// One round of connect attempts of the gateway login: up to six attempts,
// 500 ms apart, after which the round gives up with the last failure.
// Whether a round that gives up is announced: always when the user started
// it (a new login), once per run of failures when the service list asked
// for it (a "hello" that could not be sent), so that a gateway that stays
// away does not raise a message every five seconds.
class GatewayConnectRound {
 public:
  static constexpr int kAttempts = 6;
  static constexpr int kRetryDelayMs = 500;

  enum class Outcome { kConnected, kFailedAnnounce, kFailedQuiet };

  // A new login by the user: its failure will be announced.
  static void OnUserLogin();
  // attempt: one connect and join; throws OVException on failure. wait:
  // sleeps between attempts and returns false when the round should stop
  // (the worker is asked to stop). lastFailure receives the last failure.
  static Outcome Run(const std::function<void()>& attempt, const std::function<bool(int)>& wait,
                     std::unique_ptr<OVException>& lastFailure);
  // For checks: whether a failure is announced since the last success.
  static bool FailureAnnounced();
};
