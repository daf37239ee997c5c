// The monitor's side of the relay gateway's matchmaking without windows:
// which services enter the list and when they leave it (on a clock the test
// moves), what the list shows of them, and when a round of failed connects
// is told to the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "monitor/app/GatewayServices.h"
#include "rpc/TXRStruct.h"

namespace {

using testenv::ExpectFailure;

// Each RecordingPeer signs with this key, and the test derives the public key from it to check the
// signature.
constexpr char kPrivateKey[] = "1f293c0111e18cc0acb566e59d2402d0ba0ed946b398132335a6cd76b0cbfd56";
// 32 hex digits give 16 bytes, and byte i is i * 0x11: byte 3 is 0x33, byte 15 is 0xff. The test
// rebuilds the bytes by that rule.
constexpr char kChallengeHex[] = "00112233445566778899aabbccddeeff";

// Fills the whole address with one number, so equal numbers mean the same party and different
// numbers different ones.
OVGatewayAddress Party(uint8_t n) {
  OVGatewayAddress address;
  address.bytes.fill(n);
  return address;
}

// A message as the list receives it, with Party(from) as the sender, to whom an answer must go.
OVGatewayMessage Matchmaker(uint8_t from, uint16_t type, const std::string& contents) {
  OVGatewayMessage message = OVGatewayStream::Compose(Party(from), OVGatewayProtocolMatchmaker, type, contents.c_str());
  return message;
}

// The default signThis is acceptable; a test passes its own to make the challenge bad. The name is
// put into the XML unescaped, so it must contain no markup characters.
std::string Challenge(const std::string& name, const std::string& signThis = kChallengeHex) {
  return "<struct><member><name>name</name><value><string>" + name +
         "</string></value></member><member><name>hostname</name><value><string>host</string></value></member>"
         "<member><name>ip</name><value><string>10.0.0.1</string></value></member><member><name>signThis</name>"
         "<value><string>" +
         signThis + "</string></value></member></struct>";
}

// The hostname is derived from the name, so "lab-server" gives "lab-server.lan". Without
// withAddress, hostname and ip are absent from the struct rather than empty.
std::string Verification(const std::string& name, bool verified, bool withAddress = true) {
  std::string text = "<struct><member><name>name</name><value><string>" + name +
                     "</string></value></member><member><name>verified</name><value><boolean>" +
                     (verified ? "1" : "0") + "</boolean></value></member>";
  if (withAddress) {
    text += "<member><name>hostname</name><value><string>" + name +
            ".lan</string></value></member><member><name>ip</name><value><string>192.168.1.9</string></value>"
            "</member>";
  }
  return text + "</struct>";
}

// Signs with a real key manager, keeps what is sent, reads a clock the test
// sets.
class RecordingPeer : public GatewayMatchmakerPeer {
 public:
  // Starts with exactly one private key. Adding a second makes signing fail with xSignError, which
  // the test of bad challenges uses.
  RecordingPeer() { keys.AddPrivateKey(kPrivateKey); }
  // Keeps its own copy of the contents, so the record stays valid after the call.
  void Send(const OVGatewayAddress& to, uint16_t messageType, const CStr& contents) override {
    sent.push_back({to, messageType, static_cast<const char*>(contents)});
  }
  CStr Sign(const uint8_t* bytes, int length) override { return keys.Sign(bytes, length, nullptr); }
  // The clock stands still until a test sets now, which makes every lastSeen predictable.
  int64 Now() override { return now; }

  struct Sent {
    OVGatewayAddress to;
    uint16_t type;
    std::string contents;
  };
  ECCKeyManager keys;
  std::vector<Sent> sent;
  int64 now = 1000;
};

// One list and one peer serve the whole test, so each step depends on the entries left by those
// before it.
TEST(GatewayServiceListTest, OnlyServicesThatAcceptTheSignatureEnterTheList) {
  GatewayServiceList list;
  RecordingPeer peer;
  // A new service's challenge is signed and answered to its party.
  EXPECT_FALSE(list.OnMatchmakerMessage(Matchmaker(7, kGatewayChallenge, Challenge("Office")), peer));
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0].to, Party(7));
  EXPECT_EQ(peer.sent[0].type, kGatewaySignature);
  TXRStruct answer;
  answer.DeserializeFrom(peer.sent[0].contents.c_str());
  uint8_t challenge[16];
  // Computes the bytes independently of the list's hex decoding, so a decoding mistake would make
  // the verification below fail.
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_TRUE(ECCVerify(challenge, 16, answer.GetString("signature"), ECCDerivePublicKey(kPrivateKey)))
      << "the 16 challenge bytes are signed with the account's key";
  EXPECT_EQ(list.Count(), 0u) << "a challenge alone lists nothing";

  // Verification results, in order: each row says what the list holds then.
  struct Case {
    const char* name;
    uint8_t from;
    std::string contents;
    int64 now;
    // The return value tells of a new row only; refreshing a known service returns false.
    bool added;
    std::vector<std::string> names;
  };
  // The address identifies a service, not its name: party 7 answering as "Office (renamed)"
  // changes its row instead of adding one. A result that is no struct is passed over without an
  // exception.
  const Case kCases[] = {
      {"rejected", 7, Verification("Office", false), 1000, false, {}},
      {"verified", 7, Verification("Office", true), 1001, true, {"Office"}},
      {"verified again: refreshed, no second row", 7, Verification("Office (renamed)", true), 1010, false,
       {"Office (renamed)"}},
      {"another service", 8, Verification("lab-server", true), 1011, true, {"Office (renamed)", "lab-server"}},
      {"no struct: ignored", 9, "hello", 1012, false, {"Office (renamed)", "lab-server"}},
  };
  for (const Case& c : kCases) {
    peer.now = c.now;
    EXPECT_EQ(list.OnMatchmakerMessage(Matchmaker(c.from, kGatewayVerification, c.contents), peer), c.added) << c.name;
    std::vector<std::string> names;
    for (const OVGatewayAvailableParty& s : list.Snapshot()) names.emplace_back(static_cast<const char*>(s.name));
    EXPECT_EQ(names, c.names) << c.name;
  }
  const std::vector<OVGatewayAvailableParty> services = list.Snapshot();
  EXPECT_EQ(services[0].lastSeen, 1010) << "the second result refreshed lastSeen";
  EXPECT_STREQ(services[1].ip, "192.168.1.9");
  EXPECT_STREQ(services[1].hostname, "lab-server.lan");

  // A known service's challenge only refreshes it: nothing is signed.
  peer.sent.clear();
  // Party 8 was last seen at 1011, so a lastSeen of 1020 below can come only from this challenge.
  peer.now = 1020;
  EXPECT_FALSE(list.OnMatchmakerMessage(Matchmaker(8, kGatewayChallenge, Challenge("lab")), peer));
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_STREQ(list.Snapshot()[1].name, "lab");
  EXPECT_EQ(list.Snapshot()[1].lastSeen, 1020);

  // A service that sent no address is listed with "Unknown".
  EXPECT_TRUE(list.OnMatchmakerMessage(Matchmaker(10, kGatewayVerification, Verification("quiet", true, false)), peer));
  EXPECT_STREQ(list.Snapshot()[2].ip, "Unknown");
  EXPECT_STREQ(list.Snapshot()[2].hostname, "Unknown");
}

// Each case must throw before anything is sent or listed. List and peer are new for every row, so
// no row depends on another.
TEST(GatewayServiceListTest, BadChallengesAreRefusedWithoutAnAnswer) {
  struct Case {
    const char* name;
    uint8_t protocol;
    std::string contents;
    bool twoKeys;
    int code;
  };
  // The short challenge has 30 digits, which make 15 bytes, one fewer than the 16 that are
  // accepted.
  const Case kCases[] = {
      {"challenge of 30 digits", OVGatewayProtocolMatchmaker, Challenge("x", "00112233445566778899aabbccddee"), false,
       xAssertFailed},
      {"no signThis", OVGatewayProtocolMatchmaker,
       "<struct><member><name>name</name><value><string>x</string></value></member></struct>", false, xKeyNotFound},
      {"unreadable struct", OVGatewayProtocolMatchmaker, "<struct><member>", false, xXMLParseFailed},
      {"two private keys", OVGatewayProtocolMatchmaker, Challenge("x"), true, xSignError},
      {"not the matchmaker", OVGatewayProtocolControl, Challenge("x"), false, xAssertFailed},
  };
  for (const Case& c : kCases) {
    GatewayServiceList list;
    RecordingPeer peer;
    if (c.twoKeys) peer.keys.AddPrivateKey("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    OVGatewayMessage message = Matchmaker(3, kGatewayChallenge, c.contents);
    // Matchmaker() composes with the matchmaker protocol, so the row's protocol has to be written
    // over it afterwards.
    message.protocol = c.protocol;
    const OVException e = ExpectFailure([&] { list.OnMatchmakerMessage(message, peer); });
    EXPECT_EQ(e.GetCode(), c.code) << c.name << ": " << static_cast<const char*>(e.GetErrorDetails());
    EXPECT_TRUE(peer.sent.empty()) << c.name;
    EXPECT_EQ(list.Count(), 0u) << c.name;
  }
}

// A service stays while its age is at most 30 and goes at 31. Service a, seen at 500, is still
// there at 530 and gone at 531; b, seen at 510, stays until 540 and is gone at 541.
TEST(GatewayServiceListTest, AServiceLeavesThirtySecondsAfterItsLastAnswer) {
  GatewayServiceList list;
  RecordingPeer peer;
  peer.now = 500;
  ASSERT_TRUE(list.OnMatchmakerMessage(Matchmaker(1, kGatewayVerification, Verification("a", true)), peer));
  peer.now = 510;
  ASSERT_TRUE(list.OnMatchmakerMessage(Matchmaker(2, kGatewayVerification, Verification("b", true)), peer));
  // Each tick: the clock, and which services are still listed after it.
  struct Tick {
    int64 now;
    std::vector<std::string> left;
  };
  const Tick kTicks[] = {{529, {"a", "b"}}, {530, {"a", "b"}}, {531, {"b"}}, {540, {"b"}}, {541, {}}};
  for (const Tick& t : kTicks) {
    // The clock is handed in here and not read from the peer, so peer.now may stay at 510 during
    // the ticks.
    list.Prune(t.now);
    std::vector<std::string> names;
    for (const OVGatewayAvailableParty& s : list.Snapshot()) names.emplace_back(static_cast<const char*>(s.name));
    EXPECT_EQ(names, t.left) << "at " << t.now;
  }
}

std::vector<OVGatewayAvailableParty> Services(const std::vector<std::pair<uint8_t, const char*>>& named) {
  std::vector<OVGatewayAvailableParty> out;
  for (const auto& [n, name] : named) {
    OVGatewayAvailableParty s;
    s.address = Party(n);
    s.name = name;
    s.ip = CStr::FromFormat("10.0.0.%d", n);
    s.hostname = CStr::FromFormat("host%d", n);
    out.push_back(s);
  }
  return out;
}

TEST(GatewayServiceRowsTest, TheListShowsSearchingOneChoiceOrTheFilteredServices) {
  struct Case {
    const char* name;
    std::vector<OVGatewayAvailableParty> services;
    std::string filter;
    // At least 1 even with nothing to show, because the "Searching..." placeholder counts as a
    // row.
    int itemCount;
    // True when exactly one service passes the filter. The placeholder is also a single row but
    // has no service behind it, so it must not be selected.
    bool selectsSingle;
    std::vector<std::string> row0;  // the three columns of row 0
    const char* chosen;             // the service behind row 0, or null
  };
  const std::vector<std::string> searching = {"Searching...", "Searching...", "Searching..."};
  // "LAB" matches "lab-server" regardless of case. Row 0 is then the second record, so text and
  // chosen service must both go through the filter and not use the row as an index into the data.
  const Case kCases[] = {
      {"no service answers", {}, "", 1, false, searching, nullptr},
      {"one service", Services({{4, "Office"}}), "", 1, true, {"Office", "10.0.0.4", "host4"}, "Office"},
      {"two services", Services({{4, "Office"}, {5, "lab-server"}}), "", 2, false, {"Office", "10.0.0.4", "host4"},
       "Office"},
      {"filter LAB takes the second record", Services({{4, "Office"}, {5, "lab-server"}}), "LAB", 1, true,
       {"lab-server", "10.0.0.5", "host5"}, "lab-server"},
      {"filter matching none", Services({{4, "Office"}}), "zzz", 1, false, searching, nullptr},
  };
  for (const Case& c : kCases) {
    GatewayServiceRows rows;
    // The filter is set before the data, so SetData has to apply a filter that is already there.
    rows.SetFilter(c.filter);
    rows.SetData(c.services);
    EXPECT_EQ(rows.ItemCount(), c.itemCount) << c.name;
    EXPECT_EQ(rows.SelectsSingleRow(), c.selectsSingle) << c.name;
    for (int column = 0; column < 3; ++column) EXPECT_EQ(rows.RowText(0, column), c.row0[column]) << c.name;
    const OVGatewayAvailableParty* chosen = rows.ServiceAt(0);
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.name;
    } else {
      ASSERT_NE(chosen, nullptr) << c.name;
      EXPECT_STREQ(chosen->name, c.chosen) << c.name;
    }
    // Row 5 lies beyond the end in every case. While the placeholder is shown any row reads
    // "Searching...", otherwise a row out of range reads as empty.
    EXPECT_EQ(rows.RowText(5, 0), c.services.empty() || c.chosen == nullptr ? "Searching..." : "") << c.name;
  }
}

// SetData and SetFilter return whether the rows changed. Services are compared as a set of
// addresses, so neither order nor names count.
TEST(GatewayServiceRowsTest, TheSameServicesLeaveTheRowsAlone) {
  GatewayServiceRows rows;
  EXPECT_TRUE(rows.SetData(Services({{1, "a"}, {2, "b"}})));
  // The same addresses in another order, renamed: nothing to redraw.
  EXPECT_FALSE(rows.SetData(Services({{2, "b2"}, {1, "a2"}})));
  // Still "a", neither "b2" nor "a2": data judged to be the same is not taken over at all.
  EXPECT_EQ(rows.RowText(0, 0), "a");
  EXPECT_TRUE(rows.SetData(Services({{1, "a"}, {3, "c"}})));
  EXPECT_EQ(rows.RowText(1, 0), "c");
  EXPECT_FALSE(rows.SetFilter("")) << "the same rows";
  EXPECT_TRUE(rows.SetFilter("C"));
  EXPECT_EQ(rows.ItemCount(), 1);
}

// Whether a failure was already told is kept in GatewayConnectRound itself, not in an object, so
// it lasts from one round to the next and the order of the rows matters.
TEST(GatewayConnectRoundTest, EveryRoundTheUserStartsIsToldOnce) {
  // Rounds in order: whether the user logged in before it, how many
  // attempts fail before one succeeds (6: all), and what the round says.
  using Outcome = GatewayConnectRound::Outcome;
  struct Round {
    const char* name;
    bool userLogin;
    int failures;
    Outcome outcome;
    // Waits fall between attempts only: six failed attempts have five waits, and none follows the
    // last.
    int waits;
  };
  // The first row logs in, which clears whatever an earlier test left. After a told failure,
  // either a login or a successful connect makes the next failure announced again; the third row
  // has neither and stays quiet.
  const Round kRounds[] = {
      {"second attempt connects", true, 1, Outcome::kConnected, 1},
      {"six failures", true, 6, Outcome::kFailedAnnounce, 5},
      {"the service list's reconnect fails too", false, 6, Outcome::kFailedQuiet, 5},
      {"logging in again is told again", true, 6, Outcome::kFailedAnnounce, 5},
      {"a success clears", false, 0, Outcome::kConnected, 0},
      {"and the next failure is told", false, 6, Outcome::kFailedAnnounce, 5},
  };
  for (const Round& r : kRounds) {
    if (r.userLogin) GatewayConnectRound::OnUserLogin();
    int attempts = 0;
    int waits = 0;
    std::unique_ptr<OVException> last;
    // Run takes the attempt, which reports failure by throwing, the wait, which returns whether to
    // go on, and the place for the last exception.
    const Outcome outcome = GatewayConnectRound::Run(
        [&] {
          // The counter is read before it is raised: with one failure, attempt 0 throws and
          // attempt 1 connects.
          if (attempts++ < r.failures) OV_THROW(xGatewayTransport, "Connection to gateway failed.");
        },
        [&](int ms) {
          EXPECT_EQ(ms, 500);
          ++waits;
          return true;
        },
        last);
    EXPECT_EQ(outcome, r.outcome) << r.name;
    EXPECT_EQ(waits, r.waits) << r.name;
    // One success after the failures, capped at six attempts: 1 failure gives 2 attempts, and 6
    // failures give 6 rather than 7.
    EXPECT_EQ(attempts, std::min(r.failures + 1, 6)) << r.name;
    if (r.failures >= 6) {
      ASSERT_NE(last, nullptr) << r.name;
      EXPECT_EQ(last->GetCode(), xGatewayTransport) << r.name;
    }
  }
  // A round stopped between attempts (the window goes) tells nobody.
  GatewayConnectRound::OnUserLogin();
  std::unique_ptr<OVException> last;
  // The wait returns false after the first failure, which ends the round quietly although the
  // login had made a failure due to be told.
  EXPECT_EQ(GatewayConnectRound::Run([] { OV_THROW(xGatewayTransport, "down"); }, [](int) { return false; }, last),
            Outcome::kFailedQuiet);
  // The stopped round must not use up the announcement, so the next complete failure will still be
  // told.
  EXPECT_FALSE(GatewayConnectRound::FailureAnnounced());
}

}  // namespace
