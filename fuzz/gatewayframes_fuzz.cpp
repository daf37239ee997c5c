// The parser of the relay gateway's receive stream.
//
// Input: the bytes of the stream, handed over in pieces whose sizes the
// first bytes choose. Checked beyond the sanitizers: the stream never holds
// more unfinished messages than its limit; the same bytes handed over in
// one piece give the same messages; and the input, taken as the contents of
// one message, framed (read out in pieces of the same sizes) and fed back
// in those pieces after junk made of the input's own bytes, comes back
// whole.
#include <string>
#include <vector>

#include "fuzz/support/FuzzSupport.h"
#include "service/gateway/OVGatewayStream.h"

namespace {

class Collector : public OVGatewayMessageHandler {
 public:
  void OnGatewayMessage(const OVGatewayMessage& message) override {
    received.push_back(std::to_string(message.messageID) + ":" + message.contents);
  }
  std::vector<std::string> received;
};

size_t PieceSize(const std::string& sizes, size_t k) {
  return static_cast<uint8_t>(sizes[k % sizes.size()]) + 1u;
}

void FeedInPieces(OVGatewayStream& stream, const std::string& bytes, const std::string& sizes) {
  size_t at = 0;
  size_t k = 0;
  while (at < bytes.size()) {
    const size_t piece = sizes.empty() ? bytes.size() : PieceSize(sizes, k++);
    const size_t n = std::min(piece, bytes.size() - at);
    stream.OnReceiveData(bytes.data() + at, n);
    at += n;
    FUZZ_CHECK(stream.PartialCount() <= OVGatewayStream::kMaxPartialMessages, "%zu partial messages",
               stream.PartialCount());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t split = std::min<size_t>(size, 8);
  const std::string sizes(reinterpret_cast<const char*>(data), split);
  const std::string input(reinterpret_cast<const char*>(data) + split, size - split);

  OVGatewayStream stream;
  Collector collector;
  for (uint8_t protocol = 1; protocol <= 5; ++protocol) stream.AddMessageHandler(protocol, &collector);
  FeedInPieces(stream, input, sizes);
  OVGatewayStream onePiece;
  Collector whole;
  for (uint8_t protocol = 1; protocol <= 5; ++protocol) onePiece.AddMessageHandler(protocol, &whole);
  FeedInPieces(onePiece, input, std::string());
  FUZZ_CHECK(whole.received == collector.received, "%zu messages from one piece, %zu from small pieces",
             whole.received.size(), collector.received.size());

  // The input as a message of its own, after junk that holds no frame start.
  if (input.find(std::string("\xBE\xEF\x00\x00", 4)) != std::string::npos) return 0;
  OVGatewayStream sender;
  OVGatewayStream receiver;
  Collector back;
  receiver.AddMessageHandler(OVGatewayProtocolMatchmaker, &back);
  CStr contents;
  contents.AppendBytes(input.data(), static_cast<int>(input.size()));
  OVGatewayMessage message = OVGatewayStream::Compose(OVGatewayAddress(), OVGatewayProtocolMatchmaker, 8, contents);
  message.messageID = 7;
  std::string wire = input.substr(0, 40);
  OVGatewayFrames frames = sender.Frames(message);
  char piece[256];
  for (size_t k = 0;; ++k) {
    const size_t n = frames.Read(piece, sizes.empty() ? sizeof piece : PieceSize(sizes, k));
    if (n == 0) break;
    wire.append(piece, n);
  }
  FeedInPieces(receiver, wire, sizes);
  if (input.empty()) return 0;
  FUZZ_CHECK(back.received.size() == 1 && back.received[0] == "7:" + input,
             "the framed input came back as %zu messages", back.received.size());
  return 0;
}
