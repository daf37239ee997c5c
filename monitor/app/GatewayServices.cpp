/*
 * Keeps the services heard through the gateway, filters them into display rows, and runs the
 * repeated connect attempts of a login. A challenge from an address not yet listed is signed
 * through the peer and answered; the sender enters the list only with a later message whose
 * verified member is true, and further challenges from it just renew its time. Prune drops entries
 * that have been silent too long, and Snapshot hands out copies, so a reader works without the
 * lock. The connect rounds share one process-wide flag that keeps a repeated failure quiet until
 * an attempt succeeds or the user logs in.
 */
#include "monitor/app/GatewayServices.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"
#include "rpc/TXRStruct.h"

namespace {

// std::tolower is undefined for negative values other than EOF, so each char passes through
// unsigned char first.
std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

bool ContainsStructTag(const std::string& contents) {
  return Lower(contents).find("<struct>") != std::string::npos;
}

// Whether a failure of the round has been announced since the last success.
std::atomic<bool> g_failureAnnounced{false};

}  // namespace

// Matches by address alone, so a service that changes its name keeps its entry and its place. It
// takes lock_ itself; a caller already holding that non-recursive mutex would deadlock.
bool GatewayServiceList::Refresh(const OVGatewayAddress& address, const CStr& name, int64 now) {
  std::lock_guard<std::mutex> guard(lock_);
  for (OVGatewayAvailableParty& service : services_) {
    if (service.address == address) {
      service.name = name;
      service.lastSeen = now;
      return true;
    }
  }
  return false;
}

bool GatewayServiceList::OnMatchmakerMessage(const OVGatewayMessage& message, GatewayMatchmakerPeer& peer) {
  if (message.protocol != OVGatewayProtocolMatchmaker) {
    OV_THROW(xAssertFailed, "gatewayMessage->protocol == OVGatewayProtocolMatchmaker");
  }
  if (!ContainsStructTag(message.contents)) return false;
  TXRStruct contents;
  contents.DeserializeFrom(message.contents.c_str());
  if (message.messageType == kGatewayChallenge) {
    const CStr name = contents.GetString("name");
    // A listed service gets no new answer. Once Prune has dropped it, its next challenge is signed
    // again.
    if (Refresh(message.address, name, peer.Now())) return false;
    const CStr signThis = contents.GetString("signThis");
    // Must come before HexToBytes: 32 hex digits make exactly the 16 bytes that challenge holds.
    if (signThis.Len() != 32) OV_THROW(xAssertFailed, "signThis.Len() == 32");
    uint8_t challenge[16];
    HexToBytes(signThis, challenge);
    TXRStruct answer;
    answer.AddString("signature", peer.Sign(challenge, sizeof challenge));
    peer.Send(message.address, kGatewaySignature, answer.ToString());
    return false;
  }
  if (message.messageType != kGatewayVerification) return false;
  if (!contents.GetBool("verified")) {
    if (g_debugLevel >= 3) DebugPrint("Service rejected challenge response.");
    return false;
  }
  const CStr name = contents.GetString("name");
  const int64 now = peer.Now();
  if (Refresh(message.address, name, now)) return false;
  OVGatewayAvailableParty service;
  service.address = message.address;
  service.lastSeen = now;
  service.name = name;
  try {
    service.hostname = contents.GetString("hostname");
    service.ip = contents.GetString("ip");
  } catch (OVException&) {
    // Both are overwritten, so a message with a hostname but no ip shows "Unknown" for both.
    service.hostname = "Unknown";
    service.ip = "Unknown";
  }
  // Locked only from here on, because Refresh above takes the same mutex.
  std::lock_guard<std::mutex> guard(lock_);
  // Two results of one service may race on the receive thread's way here
  // only in theory (one thread delivers), but a second look costs nothing.
  for (const OVGatewayAvailableParty& known : services_) {
    if (known.address == service.address) return false;
  }
  services_.push_back(service);
  return true;
}

size_t GatewayServiceList::Prune(int64 now) {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t before = services_.size();
  // With now = 100 the limit is 70: a service last heard at 70 stays, one at 69 goes.
  std::erase_if(services_,
                [now](const OVGatewayAvailableParty& s) { return s.lastSeen < now - kExpirySeconds; });
  return before - services_.size();
}

std::vector<OVGatewayAvailableParty> GatewayServiceList::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  return services_;
}

size_t GatewayServiceList::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return services_.size();
}

bool GatewayServiceRows::SetData(const std::vector<OVGatewayAvailableParty>& services) {
  if (services.size() == services_.size()) {
    // Looking in one direction is enough: with equal counts and no address listed twice, finding
    // every new address among the held ones means both sets are equal.
    const bool same = std::all_of(services.begin(), services.end(), [&](const OVGatewayAvailableParty& s) {
      return std::any_of(services_.begin(), services_.end(),
                         [&](const OVGatewayAvailableParty& held) { return held.address == s.address; });
    });
    if (same) return false;
  }
  services_ = services;
  // The indexes point into the new records: the rows are new even when
  // their count and indexes happen to be the same.
  visible_.clear();
  const std::string filter = filter_;
  SetFilter(filter);
  return true;
}

bool GatewayServiceRows::SetFilter(const std::string& filter) {
  filter_ = filter;
  const std::string wanted = Lower(filter);
  std::vector<size_t> rows;
  for (size_t i = 0; i < services_.size(); ++i) {
    if (wanted.empty() || Lower(static_cast<const char*>(services_[i].name)).find(wanted) != std::string::npos) {
      rows.push_back(i);
    }
  }
  if (rows == visible_) return false;
  visible_ = std::move(rows);
  return true;
}

std::string GatewayServiceRows::RowText(int row, int column) const {
  if (visible_.empty()) return kPlaceholder;
  const OVGatewayAvailableParty* service = ServiceAt(row);
  if (service == nullptr) return "";
  switch (column) {
    case 0:
      return static_cast<const char*>(service->name);
    case 1:
      return static_cast<const char*>(service->ip);
    case 2:
      return static_cast<const char*>(service->hostname);
    default:
      return "";
  }
}

// The pointer leads into services_ and is good only until SetData replaces the records.
const OVGatewayAvailableParty* GatewayServiceRows::ServiceAt(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= visible_.size()) return nullptr;
  return &services_[visible_[static_cast<size_t>(row)]];
}

void GatewayConnectRound::OnUserLogin() { g_failureAnnounced.store(false); }

bool GatewayConnectRound::FailureAnnounced() { return g_failureAnnounced.load(); }

// Waits follow the first five attempts only, so a full round sleeps for 5 x 500 = 2500 ms. Only
// OVException counts as a failed attempt; any other exception leaves the round. lastFailure is not
// cleared on success, so after kConnected it may still hold the failure of an earlier attempt.
GatewayConnectRound::Outcome GatewayConnectRound::Run(const std::function<void()>& attempt,
                                                      const std::function<bool(int)>& wait,
                                                      std::unique_ptr<OVException>& lastFailure) {
  for (int tried = 1;; ++tried) {
    try {
      attempt();
      g_failureAnnounced.store(false);
      return Outcome::kConnected;
    } catch (OVException& e) {
      lastFailure = std::make_unique<OVException>(e);
      if (tried < kAttempts) {
        if (wait(kRetryDelayMs)) continue;
        // The window is going: nobody is left to tell.
        return Outcome::kFailedQuiet;
      }
      // exchange reads the old value and sets the flag in one step, so of two rounds failing at
      // the same moment only one gets kFailedAnnounce.
      return g_failureAnnounced.exchange(true) ? Outcome::kFailedQuiet : Outcome::kFailedAnnounce;
    }
  }
}
