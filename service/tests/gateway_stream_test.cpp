// The relay gateway's messages: how a message leaves as frames, and how
// any split of a receive stream, with junk between frames, comes back as
// the same messages; the limits on what a stream from outside may make the
// program hold; the host an account's parties meet on.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/archive/TamberZipUtil.h"
#include "foundation/tests/support/TestEnv.h"
#include "service/gateway/OVGatewayStream.h"

namespace {

// Drives the gateway's stream from both ends without a network: a sending stream cuts messages
// into framed strings, and a receiving one is fed those bytes, or frames built by hand, and passes
// finished messages to a collecting handler. Feeding works synchronously, so a test can look at
// the collected messages, the count of partial messages or the waiting responses as soon as the
// call returns. A stream carries its packet numbers and unfinished messages from one call to the
// next, so a test that expects numbering from 0 needs a fresh stream or a reset. Two tests take
// their expected result from python3 and are skipped where it is not found.
class Collector : public OVGatewayMessageHandler {
 public:
  void OnGatewayMessage(const OVGatewayMessage& message) override { received.push_back(message); }
  std::vector<OVGatewayMessage> received;
};

OVGatewayAddress Address(uint8_t seed) {
  OVGatewayAddress a;
  // The cast wraps modulo 256, so two different seeds differ in every byte of the address.
  // Address(4) begins 4, 11, 18.
  for (size_t i = 0; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return a;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, 0);
  // The i / 251 term breaks the 256-byte period that i * 31 alone would have, so a chunk put back
  // at the wrong place shows. With seed 1, byte 0 is 17 and byte 256 is 18.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed * 17 + i / 251) & 0xFF);
  return out;
}

// Goes by length, because the patterns hold zero bytes at which a plain C string would end. The
// size must fit an int.
CStr Bytes(const std::string& s) {
  CStr out;
  out.AppendBytes(s.data(), static_cast<int>(s.size()));
  return out;
}

std::string Join(const std::vector<std::string>& frames) {
  std::string out;
  for (const std::string& f : frames) out += f;
  return out;
}

// A receiving stream with a collector for every protocol used here.
struct Receiver {
  Receiver() {
    // One collector takes all three protocols, so its list shows the order of delivery across
    // them. A constructor cannot use ASSERT, which returns from the function, hence EXPECT.
    for (uint8_t p : {1, 2, 3}) EXPECT_TRUE(stream.AddMessageHandler(p, &collector));
  }
  // Each call stands for one arrival from the network. The bytes may end anywhere in a frame; the
  // stream keeps the unfinished rest for the next call.
  void Feed(const std::string& bytes) { stream.OnReceiveData(bytes.data(), bytes.size()); }
  OVGatewayStream stream;
  Collector collector;
};

TEST(GatewayStream, LargeMessageLeavesInChunksWithOneIdAndConsecutivePacketNumbers) {
  OVGatewayStream sender;
  OVGatewayMessage message = OVGatewayStream::Compose(Address(1), OVGatewayProtocolMatchmaker, kGatewayRequest,
                                                      Bytes(Pattern(150000, 1)));
  message.messageID = 77;
  const std::vector<std::string> frames = sender.Frame(message);
  ASSERT_EQ(frames.size(), 3u);
  // A full chunk is 65535 bytes, the most a 16-bit length can say: 150000 - 2 * 65535 leaves
  // 18930.
  const size_t chunks[] = {65535, 65535, 18930};
  for (size_t i = 0; i < frames.size(); ++i) {
    // The 36 bytes of header come on top of the chunk, so a full frame is 65571 bytes long.
    ASSERT_EQ(frames[i].size(), 36 + chunks[i]);
    OVGatewayMessage header;
    header.ReadHeader(reinterpret_cast<const uint8_t*>(frames[i].data()));
    EXPECT_EQ(header.magic, OVGatewayMessage::kMagic);
    EXPECT_EQ(header.chunkLength, chunks[i]);
    EXPECT_EQ(header.composedLength, 150000u);
    EXPECT_EQ(header.messageID, 77u);
    // Holds only because this sender is new and counts from 0.
    EXPECT_EQ(header.packetNumber, i);
    EXPECT_TRUE(header.address == Address(1));
  }
  // The next message goes on counting.
  OVGatewayMessage next = OVGatewayStream::Compose(Address(1), OVGatewayProtocolControl, kGatewayRequest, "join\nx");
  // Byte 28 of a frame is its packet number. The three frames above took 0, 1 and 2, so a message
  // with another protocol gets 3: the count belongs to the stream, not to the message.
  EXPECT_EQ(static_cast<uint8_t>(sender.Frame(next)[0][28]), 3);

  Receiver receiver;
  receiver.Feed(Join(frames));
  ASSERT_EQ(receiver.collector.received.size(), 1u);
  EXPECT_EQ(receiver.collector.received[0].contents, Pattern(150000, 1));
  EXPECT_EQ(receiver.stream.PartialCount(), 0u);
}

// A sender reads the frames straight from the message into buffers of
// whatever size its transport offers: all frames as one stream, or one
// frame per request from any offset on (a request sent again rewinds).
TEST(GatewayStream, FramesReadInPiecesOfAnySizeAreTheWholeFrames) {
  const std::string contents = Pattern(150000, 9);
  OVGatewayMessage message =
      OVGatewayStream::Compose(Address(6), OVGatewayProtocolMatchmaker, kGatewayRequest, Bytes(contents));
  message.messageID = 12;
  OVGatewayStream whole;
  // These reference frames come from a stream of their own, numbered 0 to 2. Each round below
  // makes a new sender for the same reason; a reused one would go on counting and its headers
  // would differ.
  const std::vector<std::string> expected = whole.Frame(message);
  ASSERT_EQ(expected.size(), 3u);
  // The sizes sit around the edges: one byte, the 36-byte header less one, exact and plus one, a
  // whole full frame of 65571 bytes and one more, and a buffer larger than all three frames
  // together.
  for (size_t room : {size_t{1}, size_t{35}, size_t{36}, size_t{37}, size_t{4096}, size_t{65571}, size_t{65572},
                      size_t{1} << 20}) {
    SCOPED_TRACE("room " + std::to_string(room));
    OVGatewayStream sender;
    OVGatewayFrames frames = sender.Frames(message);
    ASSERT_EQ(frames.Count(), expected.size());
    std::string buffer(room, '\0');
    for (size_t i = 0; i < frames.Count(); ++i) {
      ASSERT_EQ(frames.Length(i), expected[i].size());
      // Starts at the frame's first byte, inside the header, at the first content byte and at the
      // last byte.
      for (size_t from : {size_t{0}, size_t{17}, size_t{36}, expected[i].size() - 1}) {
        std::string body;
        // Ends only when CopyFrame returns 0, which it must do once the offset reaches the frame's
        // length. The offset moves by what was really copied, since a copy may fill less than the
        // room given.
        for (size_t offset = from;;) {
          const size_t n = frames.CopyFrame(i, offset, buffer.data(), room);
          if (n == 0) break;
          body.append(buffer, 0, n);
          offset += n;
        }
        EXPECT_EQ(body, expected[i].substr(from)) << "frame " << i << " from " << from;
      }
    }
    // Read keeps its own position across frames. The copies by offset above must not have moved
    // it, or the wire would not begin with frame 0.
    std::string wire;
    while (const size_t n = frames.Read(buffer.data(), room)) wire.append(buffer, 0, n);
    EXPECT_EQ(wire, Join(expected));
    Receiver receiver;
    receiver.Feed(wire);
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].contents, contents);
  }
}

TEST(GatewayStream, XmlRpcOver512BytesTravelsCompressedAsZlibReads) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 reads the zlib stream";
  testenv::TempDir dir;
  struct Case {
    size_t length;
    uint8_t protocol;
  };
  // The two sides of the limit: 512 bytes stay plain, and one byte more makes Compose deflate the
  // contents and change the protocol.
  const Case kCases[] = {{512, OVGatewayProtocolXmlRpc}, {513, OVGatewayProtocolXmlRpcDeflated}};
  for (const Case& c : kCases) {
    // The opening tags are 33 characters long, so 512 takes 479 letters of filling and 513 takes
    // 480.
    const std::string call = "<?xml version=\"1.0\"?><methodCall>" + std::string(c.length - 33, 'a');
    ASSERT_EQ(call.size(), c.length);
    OVGatewayMessage message =
        OVGatewayStream::Compose(Address(2), OVGatewayProtocolXmlRpc, kGatewayRequest, call.c_str());
    EXPECT_EQ(message.protocol, c.protocol) << c.length;
    if (c.protocol == OVGatewayProtocolXmlRpcDeflated) {
      // Only the contents are written, without the 36-byte header, so the file is the bare
      // compressed stream.
      testenv::WriteWholeFile(dir.file("frame"), message.contents);
      // By default zlib.decompress wants the zlib header and checksum, so raw deflate data would
      // make python3 fail with an exit code other than 0. The script uses write, not print, as a
      // line end added to the output would spoil the comparison.
      const testenv::CommandResult python = testenv::RunCommand(
          "python3 -c 'import sys, zlib; sys.stdout.write(zlib.decompress(open(sys.argv[1], \"rb\").read()).decode())' " +
          testenv::ShellQuote(dir.file("frame")));
      ASSERT_EQ(python.exitCode, 0) << python.output;
      EXPECT_EQ(python.output, call);
    }
    // The receiver hands it on as plain XML-RPC.
    OVGatewayStream sender;
    Receiver receiver;
    receiver.Feed(Join(sender.Frame(message)));
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].protocol, OVGatewayProtocolXmlRpc);
    EXPECT_EQ(receiver.collector.received[0].contents, call);
  }
}

// Any split of the stream, with spaces and junk between frames, gives back
// every message whole and in order.
TEST(GatewayStream, StreamInRandomSplitsWithJunkDeliversEveryMessage) {
  OVGatewayStream sender;
  std::vector<std::string> sent;
  std::string stream = "  ";
  // Lengths around the header (35, 36) and around a full chunk: 65535 fills one frame, 65536 needs
  // a second for its last byte. The 3000 bytes go as XML-RPC and, being over 512, cross the stream
  // compressed.
  const size_t sizes[] = {0, 1, 35, 36, 700, 65535, 65536, 150000, 3000};
  unsigned seed = 0;
  for (size_t size : sizes) {
    const uint8_t protocol = size == 3000 ? OVGatewayProtocolXmlRpc : OVGatewayProtocolMatchmaker;
    std::string contents = Pattern(size, ++seed);
    if (protocol == OVGatewayProtocolXmlRpc) contents = std::string(size, 'x');
    OVGatewayMessage message = OVGatewayStream::Compose(Address(3), protocol, kGatewayRequest, Bytes(contents));
    message.messageID = seed;
    const std::vector<std::string> frames = sender.Frame(message);
    // A message that gives no frames leaves nothing on the wire, so it must not be expected on the
    // other side either.
    if (frames.empty()) continue;
    sent.push_back(contents);
    // The filling depends on the seed: odd ones add letters, even ones spaces, and multiples of 3
    // a further mix. It follows every frame, so it also falls between the chunks of one message,
    // as with the two frames of the 65536-byte one.
    for (const std::string& frame : frames) stream += frame + (seed % 2 ? "xyz" : "  ") + (seed % 3 ? "" : " xyz ");
  }
  for (unsigned run = 1; run <= 20; ++run) {
    SCOPED_TRACE("split seed " + std::to_string(run));
    // Seeded with the run's number, so the split named in a failure's trace can be repeated.
    std::mt19937 random(run);
    Receiver receiver;
    for (size_t at = 0; at < stream.size();) {
      // Every fourth run cuts pieces of 1 to 7 bytes, so that a header spans several calls; the
      // others cut 1 to 9000. The + 1 keeps a piece from being empty, which would never end the
      // loop.
      const size_t piece = std::min(stream.size() - at, static_cast<size_t>(random() % (run % 4 == 0 ? 7 : 9000)) + 1);
      receiver.Feed(stream.substr(at, piece));
      at += piece;
    }
    ASSERT_EQ(receiver.collector.received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(receiver.collector.received[i].contents, sent[i]) << i;
  }
}

// Makes a header alone, with whatever lengths it is given. The caller appends the chunk, so the
// announced sizes need not agree with each other or with the bytes that follow, which Frame would
// not produce.
std::string Header(uint32_t composedLength, uint16_t chunkLength, uint8_t packet, uint32_t id,
                   uint16_t type = kGatewayRequest, uint8_t protocol = OVGatewayProtocolMatchmaker) {
  OVGatewayMessage m;
  m.composedLength = composedLength;
  m.chunkLength = chunkLength;
  m.packetNumber = packet;
  m.messageID = id;
  m.messageType = type;
  m.protocol = protocol;
  m.address = Address(4);
  return m.HeaderBytes();
}

// What a stream from outside may make the program hold.
TEST(GatewayStream, OversizedAnnouncementsAndTooManyPartsAreRefused) {
  {
    SCOPED_TRACE("a header announcing 3 GiB");
    Receiver receiver;
    // Once the header is refused, its ten bytes of chunk are mere junk to be skipped. The good
    // frame behind them shows that the stream finds its place again.
    receiver.Feed(Header(3u << 30, 10, 0, 1) + std::string(10, 'a') + Header(4, 4, 1, 2) + "good");
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].contents, "good");
    EXPECT_EQ(receiver.stream.PartialCount(), 0u);
  }
  {
    SCOPED_TRACE("a chunk larger than its message");
    Receiver receiver;
    // The chunk of 10 cannot belong to a message of 4, so the frame is refused by its header and
    // the next one still arrives.
    receiver.Feed(Header(4, 10, 0, 1) + std::string(10, 'a') + Header(4, 4, 1, 2) + "good");
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].contents, "good");
  }
  {
    SCOPED_TRACE("thirty-three unfinished messages");
    Receiver receiver;
    std::string stream;
    // Each message gets 4 of its 8 bytes and so stays open. The packet numbers rise with the ids,
    // or the frames would be dropped for their numbering and not for the limit.
    for (uint32_t id = 1; id <= 33; ++id) stream += Header(8, 4, static_cast<uint8_t>(id), id) + "half";
    receiver.Feed(stream);
    EXPECT_EQ(receiver.stream.PartialCount(), 32u);
    // The oldest went: its second half starts a new partial message; the
    // newest completes.
    receiver.Feed(Header(8, 4, 34, 1) + "rest" + Header(8, 4, 35, 33) + "rest");
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].messageID, 33u);
    EXPECT_EQ(receiver.collector.received[0].contents, "halfrest");
  }
  {
    SCOPED_TRACE("more than 64 MiB in unfinished messages");
    Receiver receiver;
    // One message of 40 MiB is acceptable; two together pass the 64 MiB limit, whose breach is
    // what makes the older one go.
    const uint32_t announced = 40u << 20;
    const std::string chunk(65535, 'c');
    // Meant to wrap: the loops send 1056 frames, and going from 255 to 0 counts as going forward.
    uint8_t packet = 0;
    for (uint32_t id = 1; id <= 2; ++id) {
      // Sends 528 chunks, 34602480 bytes, for each id. That is short of the announced 40 MiB, so
      // neither message completes, while both together are over 64 MiB.
      for (size_t sent = 0; sent + chunk.size() < (33u << 20); sent += chunk.size()) {
        receiver.Feed(Header(announced, 65535, packet++, id) + chunk);
      }
    }
    EXPECT_EQ(receiver.stream.PartialCount(), 1u) << "the older message went to make room";
  }
  {
    SCOPED_TRACE("a compressed message inflating past 64 MiB");
    Receiver receiver;
    // Zeros pack very tightly, so what crosses the stream is small and only the inflated size of
    // 65 MiB breaks the limit.
    std::string zeros(65u << 20, '\0');
    const CStr packed = DeflateCStr(Bytes(zeros));
    // Filled in by hand because the contents are already deflated. That leaves composedLength to
    // the test, and it must be the packed length, not the inflated one.
    OVGatewayMessage message;
    message.address = Address(5);
    message.protocol = OVGatewayProtocolXmlRpcDeflated;
    message.messageType = kGatewayRequest;
    message.contents.assign(static_cast<const char*>(packed), static_cast<size_t>(packed.Len()));
    message.composedLength = static_cast<uint32_t>(message.contents.size());
    OVGatewayStream sender;
    receiver.Feed(Join(sender.Frame(message)));
    EXPECT_TRUE(receiver.collector.received.empty());
    // The same receiver must go on working after the refusal. At 1000 bytes this call is
    // compressed too, so it takes the inflating path again.
    OVGatewayMessage fine = OVGatewayStream::Compose(Address(5), OVGatewayProtocolXmlRpc, kGatewayRequest,
                                                     CStr(std::string(1000, 'z').c_str()));
    receiver.Feed(Join(sender.Frame(fine)));
    ASSERT_EQ(receiver.collector.received.size(), 1u);
    EXPECT_EQ(receiver.collector.received[0].contents, std::string(1000, 'z'));
  }
}

// Junk full of false frame starts, in one large piece or split anywhere,
// is skipped up to the real frame: a stream of starts that each announce
// too much must cost the parser neither depth nor a copy per start.
TEST(GatewayStream, FalseFrameStartsAreSkippedInOnePieceOrAnySplit) {
  // The length is given because the literal holds zero bytes.
  const std::string kStart("\xBE\xEF\x00\x00", 4);
  std::string repeated;
  for (int i = 0; i < 65536; ++i) repeated += kStart;
  struct Case {
    const char* name;
    std::string junk;
    // Whether to try each possible cut in two. The first case would have over 262144 of them, so
    // it goes only whole and in sevens.
    bool everySplit;
  };
  // The second junk ends with the first byte of a start right before the real frame, so a broken
  // match must be looked at again from that byte. In the third, another start lies at byte 8,
  // within the 36 bytes the first one claims as its header.
  const Case kCases[] = {
      {"256 KiB of frame starts", repeated + std::string(64, 'x'), false},
      {"starts cut short", std::string("\xBE\xBE\xEF\xBE\xEF\x00\xBE\xEF\x00\x01\xBE", 11), true},
      {"a start inside a refused header", kStart + std::string(4, 'a') + kStart + std::string(60, 'b'), true},
  };
  for (const Case& c : kCases) {
    const std::string stream = c.junk + Header(4, 4, 0, 1) + "good" + Header(4, 4, 1, 2) + "more";
    // Each split lists piece sizes, and its last size repeats until the stream ends: {7} feeds
    // sevens throughout.
    std::vector<std::vector<size_t>> splits = {{stream.size()}, {7}};
    if (c.everySplit) {
      // The second size is more than what remains and is cut down below: with a stream of 91
      // bytes, at = 5 feeds 5 and then 86.
      for (size_t at = 1; at < stream.size(); ++at) splits.push_back({at, stream.size()});
    }
    for (const std::vector<size_t>& split : splits) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(split[0]));
      Receiver receiver;
      for (size_t at = 0, k = 0; at < stream.size(); ++k) {
        const size_t piece = std::min(split[std::min(k, split.size() - 1)], stream.size() - at);
        receiver.Feed(stream.substr(at, piece));
        at += piece;
      }
      std::vector<std::string> got;
      for (const OVGatewayMessage& m : receiver.collector.received) got.push_back(m.contents);
      EXPECT_EQ(got, (std::vector<std::string>{"good", "more"}));
      // No false start may have opened a partial message.
      EXPECT_EQ(receiver.stream.PartialCount(), 0u);
    }
  }
}

TEST(GatewayStream, PacketNumbersMustNotGoBack) {
  Receiver receiver;
  // The first number may be any. 255 to 0 is a step forward and the gap from 1 to 7 is allowed,
  // but 5 after 7 is dropped. The refused number does not become the last one seen, and 8 is
  // taken.
  const int kSequence[] = {254, 255, 0, 1, 7, 5, 8};
  // Each frame is a whole message of one byte, the last digit of its packet number, so 254 shows
  // as 4 and the result reads as the list of frames taken.
  for (int number : kSequence) receiver.Feed(Header(1, 1, static_cast<uint8_t>(number), 0) + std::to_string(number % 10));
  std::string got;
  for (const OVGatewayMessage& m : receiver.collector.received) got += m.contents;
  EXPECT_EQ(got, "45017" "8");
}

// The later chunks of a message land on it as they arrive; only whole,
// due chunks may stay there.
TEST(GatewayStream, ChunksOfAMessageUnderWayKeepOnlyWholeDueChunks) {
  // A marker among the steps, compared by value and never fed to the stream.
  const std::string kReset = "(new connection)";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> expected;
  };
  // In the first case "abcd" outlives the reset, but the cut-off "ef" must go, or the chunk sent
  // again would land two bytes late. In the second, "XXXX" must leave its place to "ijkl". In the
  // last, 4 + 6 bytes exceed the announced 8, which costs message 5 but not message 7.
  const Case kCases[] = {
      {"a chunk cut off by a new connection",
       {Header(12, 4, 0, 5) + "abcd", Header(12, 4, 1, 5) + "ef", kReset, Header(12, 4, 0, 5) + "efgh",
        Header(12, 4, 1, 5) + "ijkl"},
       {"abcdefghijkl"}},
      {"a chunk whose packet number went back",
       {Header(12, 4, 0, 5) + "abcd", Header(12, 4, 1, 5) + "efgh", Header(12, 4, 0, 5) + "XXXX",
        Header(12, 4, 2, 5) + "ijkl"},
       {"abcdefghijkl"}},
      {"two messages interleaved",
       {Header(8, 4, 0, 5) + "ab12", Header(8, 4, 1, 6) + "cd34", Header(8, 4, 2, 5) + "ef56",
        Header(8, 4, 3, 6) + "gh78"},
       {"ab12ef56", "cd34gh78"}},
      {"a chunk past what the message announced",
       {Header(8, 4, 0, 5) + "abcd", Header(8, 6, 1, 5) + "efghij", Header(8, 4, 2, 7) + "mnop",
        Header(8, 4, 3, 7) + "qrst"},
       {"mnopqrst"}},
  };
  for (const Case& c : kCases) {
    // Single bytes and threes make a chunk arrive in parts; 1000 is more than any step, so each
    // frame comes whole.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Receiver receiver;
      for (const std::string& step : c.steps) {
        if (step == kReset) {
          // Forgets the last packet number, so that 0 is taken again, and the half-read frame, but
          // keeps the chunks that arrived whole.
          receiver.stream.ResetNumbering();
          continue;
        }
        for (size_t at = 0; at < step.size(); at += piece) receiver.Feed(step.substr(at, piece));
      }
      std::vector<std::string> got;
      for (const OVGatewayMessage& m : receiver.collector.received) got.push_back(m.contents);
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(GatewayStream, ResponsesWaitWholeForTheirSenderAndThoseNobodyWaitsForAreDropped) {
  Receiver receiver;
  receiver.Feed(Header(8, 4, 0, 5, kGatewayResponse) + "firs");
  OVGatewayMessage response;
  // Half a response is not handed out, though its 4 bytes already show as progress in
  // PartialReplyLength.
  EXPECT_FALSE(receiver.stream.PopResponse(5, response));
  EXPECT_EQ(receiver.stream.PartialReplyLength(5), 4u);
  receiver.Feed(Header(8, 4, 1, 5, kGatewayResponse) + "tTwo");
  ASSERT_TRUE(receiver.stream.PopResponse(5, response));
  EXPECT_EQ(response.contents, "firstTwo");
  EXPECT_TRUE(receiver.collector.received.empty()) << "responses are not offered to the handlers";

  // Given up before it arrives: the id is remembered and the late answer is dropped on arrival.
  // The count of 0 also shows that taking response 5 removed it.
  receiver.stream.AbandonResponse(6);
  receiver.Feed(Header(4, 4, 2, 6, kGatewayResponse) + "late");
  EXPECT_EQ(receiver.stream.ResponseCount(), 0u);
  receiver.Feed(Header(4, 4, 3, 9, kGatewayResponse) + "kept");
  // Given up after it arrived: the waiting answer itself is removed.
  receiver.stream.AbandonResponse(9);
  EXPECT_EQ(receiver.stream.ResponseCount(), 0u);
  // Left untaken on purpose, so that the reset below has a response to clear.
  receiver.Feed(Header(4, 4, 4, 10, kGatewayResponse) + "mine");
  EXPECT_EQ(receiver.stream.ResponseCount(), 1u);

  // A new connection numbers its messages from the start again: what the
  // last run gave up on or never took names ids of the new run.
  receiver.stream.ResetNumbering();
  EXPECT_EQ(receiver.stream.ResponseCount(), 0u) << "the last run's answer to 10 would pass for the new run's";
  receiver.Feed(Header(3, 3, 0, 6, kGatewayResponse) + "new");
  ASSERT_TRUE(receiver.stream.PopResponse(6, response)) << "dropped as given up in the last run";
  EXPECT_EQ(response.contents, "new");
}

TEST(GatewayStream, ChannelNoticesSetTheChannelState) {
  Receiver receiver;
  std::vector<int> states;
  // Called from within Feed, so the states are complete when the loop ends. A text starting with
  // \">\" gives 2 and one with \"<\" gives 1; \"nobody\" must not call it at all.
  receiver.stream.onChannelNotice = [&](const OVGatewayAddress& address, int state) {
    EXPECT_TRUE(address == Address(4));
    states.push_back(state);
  };
  for (const std::string& text : {std::string(">someone"), std::string("<someone"), std::string("nobody")}) {
    // Static because it is declared inside the loop: it counts on through 0, 1 and 2 where a plain
    // local would start again at 0 for each notice.
    static uint8_t packet = 0;
    receiver.Feed(Header(static_cast<uint32_t>(text.size()), static_cast<uint16_t>(text.size()), packet++, 0,
                         kGatewayRequest, OVGatewayProtocolControl) +
                  text);
  }
  EXPECT_EQ(states, (std::vector<int>{2, 1}));
}

// The server of an account is the one-at-a-time hash of its id, as
// Python computes it.
TEST(GatewayStream, HostIndexIsTheOneAtATimeHashOfTheAccount) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 computes the hash";
  struct Case {
    int account;
    int count;
  };
  // Besides ordinary ids: a count of 1, which leaves only index 0, a negative id, and a count of
  // 0, for which the whole hash comes back undivided.
  const Case kCases[] = {{7, 4}, {7, 1}, {123456, 7}, {-5, 3}, {99, 0}};
  // Python's integers do not overflow, so each sum and left shift is masked to act like 32-bit
  // unsigned arithmetic.
  std::string script =
      "def h(data, n):\n"
      "    v = 0\n"
      "    for b in data:\n"
      "        v = (v + b) & 0xFFFFFFFF\n"
      "        v = (v + (v << 10)) & 0xFFFFFFFF\n"
      "        v ^= v >> 6\n"
      "    v = (v + (v << 3)) & 0xFFFFFFFF\n"
      "    v ^= v >> 11\n"
      "    v = (v + (v << 15)) & 0xFFFFFFFF\n"
      "    return v % n if n else v\n";
  for (const Case& c : kCases) {
    // The id is hashed as its four bytes, lowest first. The mask gives a negative id its two's
    // complement form: -5 becomes FB FF FF FF.
    script += "print(h((" + std::to_string(c.account) + " & 0xFFFFFFFF).to_bytes(4, 'little'), " +
              std::to_string(c.count) + "))\n";
  }
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("hash.py"), script);
  const testenv::CommandResult python = testenv::RunCommand("python3 " + testenv::ShellQuote(dir.file("hash.py")));
  ASSERT_EQ(python.exitCode, 0) << python.output;
  std::string ours;
  // With a count of 0 the full 32-bit hash may have its top bit set; the cast prints it as the
  // unsigned number Python prints.
  for (const Case& c : kCases) ours += std::to_string(static_cast<unsigned>(GatewayHostIndex(c.account, c.count))) + "\n";
  EXPECT_EQ(ours, python.output);
  EXPECT_EQ(GatewayHostIndex(7, -1), -1) << "no gateway without a count";
}

}  // namespace
