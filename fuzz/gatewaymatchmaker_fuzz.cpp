// A matchmaker message from a service as the monitor's service list takes
// it from the relay gateway: any contents, any message type.
//
// Input: the first byte picks the message type (9 challenge, 11 verification
// result, anything else as it is), the second the sending party; the rest is
// the contents. Checked beyond the sanitizers: only a type-9 message is ever
// answered, with exactly one signature of the 16 challenge bytes that
// verifies under the account's key, sent to the party that asked; only a
// verification result adds a service, and one party is listed once.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/security/ECCKeyManager.h"
#include "fuzz/support/FuzzSupport.h"
#include "monitor/app/GatewayServices.h"
#include "rpc/TXRStruct.h"

namespace {

constexpr char kPrivateKey[] = "1f2e3d4c5b6a79880716253443526170fedcba98765432100123456789abcdef";

class Peer : public GatewayMatchmakerPeer {
 public:
  Peer() { keys.AddPrivateKey(kPrivateKey); }
  void Send(const OVGatewayAddress& to, uint16_t messageType, const CStr& contents) override {
    sent.push_back({to, messageType, static_cast<const char*>(contents)});
  }
  CStr Sign(const uint8_t* bytes, int length) override {
    signedBytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return keys.Sign(bytes, length, nullptr);
  }
  int64 Now() override { return 1000; }

  struct Sent {
    OVGatewayAddress to;
    uint16_t type;
    std::string contents;
  };
  ECCKeyManager keys;
  std::vector<Sent> sent;
  std::string signedBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const uint16_t type = data[0] == 0   ? uint16_t{kGatewayChallenge}
                        : data[0] == 1 ? uint16_t{kGatewayVerification}
                                       : uint16_t{data[0]};
  OVGatewayAddress from;
  from.bytes.fill(data[1]);
  const std::string contents(reinterpret_cast<const char*>(data + 2), size - 2);
  OVGatewayMessage message = OVGatewayStream::Compose(from, OVGatewayProtocolMatchmaker, type, contents.c_str());
  message.contents = contents;
  GatewayServiceList list;
  Peer peer;
  bool added = false;
  try {
    added = list.OnMatchmakerMessage(message, peer);
    // The same result twice lists the party once.
    list.OnMatchmakerMessage(message, peer);
  } catch (OVException&) {
  }
  FUZZ_CHECK(!added || type == kGatewayVerification, "a message of type %d added a service", type);
  FUZZ_CHECK(list.Count() <= 1, "%zu services from one party", list.Count());
  if (type != kGatewayChallenge) {
    FUZZ_CHECK(peer.sent.empty(), "a message of type %d was answered", type);
    return 0;
  }
  FUZZ_CHECK(peer.sent.size() <= 2, "%zu answers to two challenges", peer.sent.size());
  for (const Peer::Sent& answer : peer.sent) {
    FUZZ_CHECK(answer.to == from && answer.type == kGatewaySignature, "an answer to the wrong party or of type %d",
               answer.type);
    TXRStruct reply;
    reply.DeserializeFrom(answer.contents.c_str());
    FUZZ_CHECK(peer.signedBytes.size() == 16, "%zu bytes signed", peer.signedBytes.size());
    FUZZ_CHECK(ECCVerify(peer.signedBytes.data(), 16, reply.GetString("signature"), ECCDerivePublicKey(kPrivateKey)),
               "a signature that does not verify");
  }
  return 0;
}
