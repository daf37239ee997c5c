/*
 * Turns outgoing messages into numbered frames and rebuilds messages from a received byte stream
 * that may be cut at any point. Sending goes from Compose to Frames, which writes the headers;
 * Read or Frame then yields the bytes. Receiving goes from OnReceiveData through Feed and
 * StartFrame to HandleFrame or FinishAppendedFrame, and a completed message passes through Deliver
 * to Dispatch, which queues responses and hands the rest to handlers. Bad input sends the parser
 * into Hunt until the next frame start. The parser's own state has no lock, so one thread at a
 * time may feed or reset it; partial messages and queued responses are shared under
 * responsesLock_.
 */
#include "service/gateway/OVGatewayStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/archive/TamberZipUtil.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/TamberText.h"

namespace {

constexpr uint8_t kMagicBytes[4] = {0xBE, 0xEF, 0x00, 0x00};
// Sent responses nobody waits for any more are remembered this long (by
// count): enough for every sender that can be waiting at once.
constexpr size_t kAbandonedRemembered = 256;

// The wire order is most significant byte first, whatever the machine's own order: 0x1234 goes out
// as 0x12, 0x34.
void Put16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v & 0xFF);
}
void Put32(uint8_t* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out + 2, static_cast<uint16_t>(v & 0xFFFF));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The casts come before the shifts because a uint8_t is promoted to a signed int, and a first byte
// of 0x80 or more shifted by 24 would not fit one.
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The text goes through "%s" so that a percent sign in it is printed rather than read as a format.
void Log(int level, const char* text) {
  if (g_debugLevel < level) return;
  TDebugLogLock logLock;
  DebugPrint("%s", text);
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

bool OVGatewayAddress::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. out is filled as the
// digits are read, so after a false return its leading bytes may already have changed and it must
// not be used.
bool OVGatewayAddress::FromHex(const char* text, OVGatewayAddress& out) {
  if (text == nullptr || strlen(text) != 32) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 16; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::string OVGatewayMessage::HeaderBytes() const {
  uint8_t header[kHeaderLength];
  WriteHeader(header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// The fields lie at fixed offsets and end at byte 36, with the address in bytes 12 to 27.
// ReadHeader reads the same offsets, so a change to either has to be made in both.
void OVGatewayMessage::WriteHeader(uint8_t* out) const {
  Put32(out, magic);
  Put16(out + 4, headerLength);
  Put16(out + 6, chunkLength);
  Put32(out + 8, composedLength);
  std::memcpy(out + 12, address.bytes.data(), address.bytes.size());
  out[28] = packetNumber;
  out[29] = protocol;
  Put16(out + 30, messageType);
  Put32(out + 32, messageID);
}

// Every frame but the last carries kMaxChunk bytes of contents, and the last carries what remains.
// i must be below the frame count: beyond it the unsigned subtraction could wrap round to a huge
// rest.
size_t OVGatewayFrames::Length(size_t i) const {
  const size_t offset = i * OVGatewayMessage::kMaxChunk;
  return OVGatewayMessage::kHeaderLength +
         std::min(static_cast<size_t>(OVGatewayMessage::kMaxChunk), message_->contents.size() - offset);
}

// Copies from position offset of frame i, counting header and contents as one run of bytes. Only
// the headers are stored per frame; the contents are read from the message at this moment, so it
// must still hold what was framed. With a 36-byte header, offset 30 and room 10, six header bytes
// are copied and then the first four of the contents.
size_t OVGatewayFrames::CopyFrame(size_t i, size_t offset, char* out, size_t room) const {
  const size_t total = Length(i);
  size_t copied = 0;
  if (offset < OVGatewayMessage::kHeaderLength) {
    copied = std::min(room, OVGatewayMessage::kHeaderLength - offset);
    std::memcpy(out, headers_[i].data() + offset, copied);
    offset += copied;
  }
  // Either the frame is used up or the header alone filled the room. Past this point offset is at
  // least the header length, so the subtraction below cannot wrap.
  if (offset >= total || copied == room) return copied;
  const size_t take = std::min(room - copied, total - offset);
  std::memcpy(out + copied,
              message_->contents.data() + i * OVGatewayMessage::kMaxChunk + (offset - OVGatewayMessage::kHeaderLength),
              take);
  return copied + take;
}

// Continues where the last call stopped, so a caller can drain the frames through a buffer of any
// size. A short count means that the frames ran out, and once they have, further calls return 0.
size_t OVGatewayFrames::Read(char* out, size_t room) {
  size_t copied = 0;
  while (copied < room && readFrame_ < headers_.size()) {
    const size_t n = CopyFrame(readFrame_, readOffset_, out + copied, room - copied);
    copied += n;
    readOffset_ += n;
    if (readOffset_ == Length(readFrame_)) {
      ++readFrame_;
      readOffset_ = 0;
    }
  }
  return copied;
}

// Takes the fields as they come without judging them: Feed has checked the magic before this, and
// StartFrame checks the lengths afterwards.
void OVGatewayMessage::ReadHeader(const uint8_t* h) {
  magic = Get32(h);
  headerLength = Get16(h + 4);
  chunkLength = Get16(h + 6);
  composedLength = Get32(h + 8);
  std::memcpy(address.bytes.data(), h + 12, 16);
  packetNumber = h[28];
  protocol = h[29];
  messageType = Get16(h + 30);
  messageID = Get32(h + 32);
}

OVGatewayStream::OVGatewayStream() = default;
OVGatewayStream::~OVGatewayStream() = default;

// Builds a message that still lacks its packet number and chunk length, which Frames fills in.
// Long XML-RPC contents are deflated and marked with the deflated protocol, which makes the
// receiving side's Deliver inflate them and restore the plain protocol.
OVGatewayMessage OVGatewayStream::Compose(const OVGatewayAddress& address, uint8_t protocol, uint16_t messageType,
                                          const CStr& contents) {
  OVGatewayMessage message;
  message.address = address;
  message.messageType = messageType;
  message.protocol = protocol;
  if (protocol == OVGatewayProtocolXmlRpc && static_cast<size_t>(contents.Len()) > kCompressAbove) {
    const CStr packed = DeflateCStr(contents);
    message.contents.assign(static_cast<const char*>(packed), static_cast<size_t>(packed.Len()));
    message.protocol = OVGatewayProtocolXmlRpcDeflated;
  } else {
    message.contents.assign(static_cast<const char*>(contents), static_cast<size_t>(contents.Len()));
  }
  // Counts the contents as they travel, so after compression this is the packed length, which is
  // what the receiver adds its chunks up to.
  message.composedLength = static_cast<uint32_t>(message.contents.size());
  return message;
}

// Writes the headers by changing message itself for each frame, so afterwards it carries the
// packet number and chunk length of its last frame. Empty contents give no frames at all.
OVGatewayFrames OVGatewayStream::Frames(OVGatewayMessage& message) {
  // The receiver recognises a whole message by composedLength alone, so contents changed after
  // Compose without updating it are refused here.
  if (message.composedLength != message.contents.size()) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVGatewayStream::Frame", OVErrorCodeName(xAssertFailed),
                      static_cast<const OVException*>(nullptr), "msg->composedLength == msg->contents.Len()");
  }
  OVGatewayFrames frames(message);
  const size_t size = message.contents.size();
  // Rounds up: contents of 2 * kMaxChunk + 1 bytes need three frames, while exactly 2 * kMaxChunk
  // need two.
  frames.headers_.resize((size + OVGatewayMessage::kMaxChunk - 1) / OVGatewayMessage::kMaxChunk);
  // Held over the whole loop so that a message's frames get consecutive numbers even when several
  // threads frame at once.
  std::lock_guard<std::mutex> guard(sendLock_);
  for (size_t i = 0; i < frames.headers_.size(); ++i) {
    const size_t offset = i * OVGatewayMessage::kMaxChunk;
    // Numbers run from 0 to 255 and start over. ResetNumbering leaves 255 here, so the first frame
    // after it is number 0.
    lastSentPacket_ = (lastSentPacket_ + 1) % 256;
    message.packetNumber = static_cast<uint8_t>(lastSentPacket_);
    message.chunkLength =
        static_cast<uint16_t>(std::min(static_cast<size_t>(OVGatewayMessage::kMaxChunk), size - offset));
    message.WriteHeader(frames.headers_[i].data());
  }
  return frames;
}

// The same frames as separate strings, each with its header and a copy of its part of the
// contents; Read does without these copies.
std::vector<std::string> OVGatewayStream::Frame(OVGatewayMessage& message) {
  const OVGatewayFrames frames = Frames(message);
  std::vector<std::string> out(frames.Count());
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t offset = i * OVGatewayMessage::kMaxChunk;
    out[i].reserve(frames.Length(i));
    out[i].append(reinterpret_cast<const char*>(frames.headers_[i].data()), OVGatewayMessage::kHeaderLength);
    out[i].append(message.contents, offset, frames.Length(i) - OVGatewayMessage::kHeaderLength);
  }
  return out;
}

// Returns both directions to the start of a run, where packet 0 is due. The receive state is
// changed without a lock, so this must not overlap with OnReceiveData.
void OVGatewayStream::ResetNumbering() {
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    lastSentPacket_ = 255;
  }
  lastReceivedPacket_ = 255;
  header_.clear();
  // Takes responsesLock_ itself, so it has to come before that lock is taken below; the mutex is
  // not recursive.
  DropFrameInProgress();
  hunting_ = false;
  window_.clear();
  std::lock_guard<std::mutex> guard(responsesLock_);
  responses_.clear();
  abandoned_.clear();
}

// A piece may end anywhere, even inside a header or the magic: header_, window_ and receiving_
// carry the position over to the next call. A piece that ends with the hunt still on is logged as
// dropped.
void OVGatewayStream::OnReceiveData(const char* bytes, size_t length) {
  droppedInThisPiece_ = false;
  Feed(reinterpret_cast<const uint8_t*>(bytes), length);
  if (hunting_ && !droppedInThisPiece_) {
    droppedInThisPiece_ = true;
    Log(3, "Gateway corruption detected, data dropped");
  }
}

// Needs at least one byte in header_, since substr(1) throws on an empty string; Feed calls it
// with four or more. Leaves either a new header begun in header_ or the hunt switched on.
void OVGatewayStream::Corrupt(const char* why) {
  if (g_debugLevel >= 3) {
    TDebugLogLock logLock;
    DebugPrint("Gateway corruption detected: %s", why);
  }
  // The frame start may hide behind the first byte of what looked like a
  // header: look again from its second byte on, then on into the input.
  // What follows a start found there is less than a header, so the caller
  // goes on with its input: a stream of false starts costs no depth and no
  // copy of the input per start.
  const std::string tail = header_.substr(1);
  header_.clear();
  DropFrameInProgress();
  hunting_ = true;
  window_.clear();
  const size_t used = Hunt(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  // Hunt has put the four magic bytes in header_, and the rest of the tail belongs behind them.
  // With a tail of 35 bytes and a start at offset 10, used is 14 and header_ ends up with 4 + 21 =
  // 25 bytes.
  if (!hunting_) header_.append(tail, used);
}

// Looks for the magic and returns how many bytes it consumed. On success header_ holds the magic,
// hunting_ is off and the bytes after it are left to the caller; otherwise all n are consumed and
// window_ keeps at most three bytes that could begin a start.
size_t OVGatewayStream::Hunt(const uint8_t* p, size_t n) {
  const auto found = [this] {
    hunting_ = false;
    header_ = window_;
    window_.clear();
    Log(3, "Gateway corruption detected, stream resync successful");
  };
  size_t i = 0;
  // A start begun at the end of earlier input: each byte either goes on
  // with it or drops its first bytes until it begins a start again.
  while (!window_.empty() && i < n) {
    window_ += static_cast<char>(p[i++]);
    while (!window_.empty() && std::memcmp(window_.data(), kMagicBytes, window_.size()) != 0) window_.erase(0, 1);
    if (window_.size() == 4) {
      found();
      return i;
    }
  }
  while (i < n) {
    const void* hit = std::memchr(p + i, kMagicBytes[0], n - i);
    if (hit == nullptr) return n;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    // Near the end of the input fewer than four bytes may be left. If those match, they wait in
    // window_ for the next piece: an input ending in 0xBE 0xEF leaves these two there.
    const size_t have = std::min<size_t>(4, n - at);
    if (std::memcmp(p + at, kMagicBytes, have) == 0) {
      window_.assign(reinterpret_cast<const char*>(p + at), have);
      if (have < 4) return n;
      found();
      return at + 4;
    }
    i = at + 1;
  }
  return n;
}

// Each round does one step according to the state: hunt for a start, collect a header, or collect
// a chunk. Every step may use up the input, so nothing may assume that more bytes follow in the
// same call.
void OVGatewayStream::Feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (hunting_) {
      i += Hunt(p + i, n - i);
      continue;
    }
    if (receiving_ == nullptr) {
      // Spaces are skipped only between frames; once a header has begun, a byte of that value is
      // part of it.
      if (header_.empty()) {
        while (i < n && p[i] == ' ') ++i;
        if (i == n) return;
      }
      const size_t take = std::min(n - i, static_cast<size_t>(OVGatewayMessage::kHeaderLength) - header_.size());
      const size_t before = header_.size();
      header_.append(reinterpret_cast<const char*>(p + i), take);
      i += take;
      // The magic is judged once its four bytes are in; the hunt then
      // starts again from the second byte of what was read.
      if (before < 4 && header_.size() >= 4 && std::memcmp(header_.data(), kMagicBytes, 4) != 0) {
        Corrupt("bad magic");
        continue;
      }
      if (header_.size() < static_cast<size_t>(OVGatewayMessage::kHeaderLength)) continue;
      if (!StartFrame()) {
        Corrupt("frame over the size limit refused");
        continue;
      }
    } else {
      const size_t want = receiving_->chunkLength - chunkReceived_;
      const size_t take = std::min(n - i, want);
      // Bytes that go straight onto a partial message need the lock because PartialReplyLength
      // reads its size from other threads. A frame of its own is seen by the parser alone.
      if (appendingTo_ != nullptr) {
        std::lock_guard<std::mutex> guard(responsesLock_);
        appendingTo_->contents.append(reinterpret_cast<const char*>(p + i), take);
      } else {
        receiving_->contents.append(reinterpret_cast<const char*>(p + i), take);
      }
      chunkReceived_ += take;
      i += take;
    }
    // Tested right after the header as well, so a frame with an empty chunk is finished here
    // without waiting for another byte.
    if (receiving_ != nullptr && chunkReceived_ == receiving_->chunkLength) {
      header_.clear();
      if (appendingTo_ != nullptr) {
        FinishAppendedFrame();
      } else {
        HandleFrame(std::move(receiving_));
      }
    }
  }
}

// Turns the collected header into the frame being received and decides where its chunk will land.
// On false no frame is under way and header_ is untouched, as Corrupt needs it to search for
// another start.
bool OVGatewayStream::StartFrame() {
  std::unique_ptr<OVGatewayMessage> frame =
      spareFrame_ != nullptr ? std::move(spareFrame_) : std::make_unique<OVGatewayMessage>();
  frame->contents.clear();
  frame->ReadHeader(reinterpret_cast<const uint8_t*>(header_.data()));
  // Nothing is kept of a message the stream could not hold whole.
  if (frame->composedLength > kMaxMessageBytes || frame->chunkLength > frame->composedLength) {
    spareFrame_ = std::move(frame);
    return false;
  }
  chunkReceived_ = 0;
  appendingTo_ = nullptr;
  // A later chunk of a message under way goes straight onto it, rather
  // than through a frame of its own, when nothing would refuse it once
  // whole: its packet number is due, it fits what the message announced,
  // and it is no channel notice (which is read from the frame).
  const bool due = frame->packetNumber >= (lastReceivedPacket_ + 1) % 256;
  const bool notice = frame->protocol == OVGatewayProtocolControl && frame->messageType == kGatewayRequest;
  if (due && !notice && frame->chunkLength > 0 && frame->chunkLength < frame->composedLength) {
    std::lock_guard<std::mutex> guard(responsesLock_);
    for (const auto& partial : partials_) {
      if (partial->messageID != frame->messageID || !(partial->address == frame->address)) continue;
      // When the chunk does not fit, appendingTo_ stays null and the frame is collected on its
      // own; HandleFrame then discards it along with the partial message.
      if (partial->contents.size() + frame->chunkLength <= partial->composedLength) {
        // The plain pointer stays good while the chunk arrives: the list owns the message through
        // a unique_ptr, and partial messages are erased only when a frame is finished.
        appendingTo_ = partial.get();
        appendStart_ = partial->contents.size();
      }
      break;
    }
  }
  if (appendingTo_ == nullptr) frame->contents.reserve(frame->chunkLength);
  receiving_ = std::move(frame);
  return true;
}

void OVGatewayStream::DropFrameInProgress() {
  if (appendingTo_ != nullptr) {
    // The message keeps only whole chunks.
    std::lock_guard<std::mutex> guard(responsesLock_);
    // If the message held 100 bytes and 40 of a 60-byte chunk had arrived, it goes back to 100.
    appendingTo_->contents.resize(appendStart_);
    appendingTo_ = nullptr;
  }
  receiving_.reset();
}

// Ends a chunk that was written directly onto its partial message. The packet number needs no
// second check, since StartFrame chose this way only for a number that was due.
void OVGatewayStream::FinishAppendedFrame() {
  OVGatewayMessage* partial = appendingTo_;
  appendingTo_ = nullptr;
  lastReceivedPacket_ = receiving_->packetNumber;
  spareFrame_ = std::move(receiving_);
  std::unique_ptr<OVGatewayMessage> message;
  {
    std::lock_guard<std::mutex> guard(responsesLock_);
    // More chunks are to come, so the message stays in the list. The size is already up to date
    // because Feed appended the bytes as they arrived.
    if (partial->contents.size() != partial->composedLength) return;
    auto match = std::find_if(partials_.begin(), partials_.end(),
                              [&](const auto& candidate) { return candidate.get() == partial; });
    partialBytes_ -= partial->composedLength;
    message = std::move(*match);
    partials_.erase(match);
  }
  // Called after the lock is released, because Dispatch takes responsesLock_ again for a response.
  Deliver(std::move(message));
}

// Takes a frame collected on its own: refuses an outdated number, reports a channel notice, and
// then delivers the message or joins the chunk to its partial message. Chunks belong together when
// both messageID and address match.
void OVGatewayStream::HandleFrame(std::unique_ptr<OVGatewayMessage> frame) {
  const int expected = (lastReceivedPacket_ + 1) % 256;
  // Only lower numbers are refused, so a gap is accepted: after packet 7, numbers 8 and 12 pass
  // while 3 is dropped and leaves lastReceivedPacket_ as it was.
  if (frame->packetNumber < expected) {
    if (g_debugLevel >= 3) {
      TDebugLogLock logLock;
      DebugPrint("Rejected gateway message: packetNumber=%d != expected=%d", frame->packetNumber, expected);
    }
    spareFrame_ = std::move(frame);
    return;
  }
  lastReceivedPacket_ = frame->packetNumber;

  // The callback gets state 2 when the contents begin with '>' and 1 otherwise. The frame then
  // goes on like any other, so handlers of the control protocol see it too.
  if (frame->protocol == OVGatewayProtocolControl && frame->messageType == kGatewayRequest &&
      EndsWith(frame->contents, "one") && onChannelNotice) {
    onChannelNotice(frame->address, !frame->contents.empty() && frame->contents[0] == '>' ? 2 : 1);
  }

  std::unique_ptr<OVGatewayMessage> message;
  // The whole message came in one frame, so the partial list and its lock are not needed.
  if (frame->contents.size() == frame->composedLength) {
    message = std::move(frame);
  } else {
    std::lock_guard<std::mutex> guard(responsesLock_);
    auto match = std::find_if(partials_.begin(), partials_.end(), [&](const auto& partial) {
      return partial->messageID == frame->messageID && partial->address == frame->address;
    });
    if (match != partials_.end()) {
      OVGatewayMessage& partial = **match;
      if (partial.contents.size() + frame->contents.size() > partial.composedLength) {
        // More than it announced: no whole message can come of it.
        partialBytes_ -= partial.composedLength;
        partials_.erase(match);
        spareFrame_ = std::move(frame);
        return;
      }
      partial.contents += frame->contents;
      spareFrame_ = std::move(frame);
      if (partial.contents.size() == partial.composedLength) {
        partialBytes_ -= partial.composedLength;
        message = std::move(*match);
        partials_.erase(match);
      }
    } else {
      // A partial message holds room for what it announced (at most the
      // message limit), counted against the limit of all partial messages:
      // the chunks then land in place instead of in ever larger copies.
      partialBytes_ += frame->composedLength;
      // Recycles a large enough buffer: the first chunk is copied into it and the swap gives it to
      // the frame, which saves an allocation of the announced size.
      if (spareRoom_.capacity() >= frame->composedLength) {
        spareRoom_.assign(frame->contents);
        frame->contents.swap(spareRoom_);
        spareRoom_ = std::string();
      } else {
        frame->contents.reserve(frame->composedLength);
      }
      partials_.push_back(std::move(frame));
    }
    // The oldest partial messages give way first, as new ones are added at the back. partialBytes_
    // counts announced lengths, not received ones, so each removal subtracts composedLength.
    while (!partials_.empty() && (partials_.size() > kMaxPartialMessages || partialBytes_ > kMaxPartialBytes)) {
      partialBytes_ -= partials_.front()->composedLength;
      partials_.pop_front();
    }
    if (message == nullptr) return;
  }
  Deliver(std::move(message));
}

// Undoes the compression made by Compose, so handlers registered for plain XML-RPC get both kinds.
// The inflated size is limited to kMaxMessageBytes, and a message whose inflation throws an
// OVException is logged at debug level 3 and dropped.
void OVGatewayStream::Deliver(std::unique_ptr<OVGatewayMessage> message) {
  if (message->protocol == OVGatewayProtocolXmlRpcDeflated) {
    try {
      CStr packed;
      packed.AppendBytes(message->contents.data(), static_cast<int>(message->contents.size()));
      const CStr plain = InflateCStr(packed, static_cast<int>(kMaxMessageBytes));
      message->contents.assign(static_cast<const char*>(plain), static_cast<size_t>(plain.Len()));
      message->composedLength = static_cast<uint32_t>(message->contents.size());
      message->protocol = OVGatewayProtocolXmlRpc;
    } catch (OVException& e) {
      if (g_debugLevel >= 3) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error decompressing gateway message.");
      }
      return;
    }
  }
  Dispatch(std::move(message));
}

// Responses are queued for the thread that waits for them; everything else is handled at once on
// the feeding thread, so a slow handler holds up reception.
void OVGatewayStream::Dispatch(std::unique_ptr<OVGatewayMessage> message) {
  if (message->messageType == kGatewayResponse) {
    std::lock_guard<std::mutex> guard(responsesLock_);
    // Nobody will take a response whose sender gave up: it would stay for
    // the connection's life.
    if (std::find(abandoned_.begin(), abandoned_.end(), message->messageID) != abandoned_.end()) return;
    responses_.push_back(std::move(message));
    // The waiters' condition compares this counter, so a notification without the increment would
    // leave them asleep.
    ++wakeups_;
    responsesChanged_.notify_all();
    return;
  }
  // Recursive, so a handler may add or remove handlers during its own call; the slots are changed
  // in place, which keeps this loop valid.
  std::lock_guard<std::recursive_mutex> guard(handlersLock_);
  for (const Slot& slot : handlers_) {
    if (slot.handler == nullptr || slot.protocol != message->protocol) continue;
    // An OVException from one handler is logged and the remaining handlers still get the message.
    try {
      slot.handler->OnGatewayMessage(*message);
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OVGatewayConnection::HandleReceivedMessage");
      if (g_debugLevel >= 2) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error");
      }
    }
  }
  // The buffer may be taken away here, so a handler that needs the contents later must copy them
  // during its call.
  KeepRoom(message->contents);
}

// Keeps one buffer for the next partial message: the larger of the old and the new, unless the new
// one exceeds kSpareRoomBytes and would tie up too much memory.
void OVGatewayStream::KeepRoom(std::string& contents) {
  if (contents.capacity() > kSpareRoomBytes || contents.capacity() <= spareRoom_.capacity()) return;
  spareRoom_ = std::move(contents);
  spareRoom_.clear();
}

// Adding the same pair again succeeds without using a second slot, so one removal is enough. False
// means that no slot is free.
bool OVGatewayStream::AddMessageHandler(uint8_t protocol, OVGatewayMessageHandler* handler) {
  std::lock_guard<std::recursive_mutex> guard(handlersLock_);
  for (const Slot& slot : handlers_) {
    if (slot.handler == handler && slot.protocol == protocol) return true;
  }
  for (Slot& slot : handlers_) {
    if (slot.handler == nullptr) {
      slot.protocol = protocol;
      slot.handler = handler;
      return true;
    }
  }
  return false;
}

// Dispatch holds the same lock while it calls handlers, so a removal from another thread waits for
// a running call, and the handler is not called for this protocol after it returns.
bool OVGatewayStream::RemoveMessageHandler(uint8_t protocol, OVGatewayMessageHandler* handler) {
  std::lock_guard<std::recursive_mutex> guard(handlersLock_);
  for (Slot& slot : handlers_) {
    if (slot.handler == handler && slot.protocol == protocol) {
      slot = Slot();
      return true;
    }
  }
  return false;
}

// Does not wait. The response is moved out and leaves the queue, so one caller gets it; with equal
// IDs the one that arrived first is taken.
bool OVGatewayStream::PopResponse(uint32_t messageID, OVGatewayMessage& response) {
  std::lock_guard<std::mutex> guard(responsesLock_);
  auto match = std::find_if(responses_.begin(), responses_.end(),
                            [&](const auto& r) { return r->messageID == messageID; });
  if (match == responses_.end()) return false;
  response = std::move(**match);
  responses_.erase(match);
  return true;
}

// Includes the bytes of a chunk still arriving, so a growing value shows a waiting sender that its
// response is on the way. 0 means that no such partial response exists.
size_t OVGatewayStream::PartialReplyLength(uint32_t messageID) {
  std::lock_guard<std::mutex> guard(responsesLock_);
  for (const auto& partial : partials_) {
    if (partial->messageID == messageID && partial->messageType == kGatewayResponse) return partial->contents.size();
  }
  return 0;
}

// Removing and remembering happen under one lock: a response either came before and is erased
// here, or comes later and is refused by Dispatch.
void OVGatewayStream::AbandonResponse(uint32_t messageID) {
  std::lock_guard<std::mutex> guard(responsesLock_);
  responses_.erase(std::remove_if(responses_.begin(), responses_.end(),
                                  [&](const auto& r) { return r->messageID == messageID; }),
                   responses_.end());
  abandoned_.push_back(messageID);
  // The oldest ID is forgotten first: the 257th pushes out the first.
  if (abandoned_.size() > kAbandonedRemembered) abandoned_.pop_front();
}

// Returns after the time limit or any wakeup, which may be for another sender's response or a call
// of Wake, so the caller must look again with PopResponse. The counter keeps a spurious wakeup
// from ending the wait early.
void OVGatewayStream::WaitForResponses(int milliseconds) {
  std::unique_lock<std::mutex> guard(responsesLock_);
  const uint64_t seen = wakeups_;
  responsesChanged_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return wakeups_ != seen; });
}

// Ends the current waits without a response, so that waiting threads can look at their other
// conditions.
void OVGatewayStream::Wake() {
  std::lock_guard<std::mutex> guard(responsesLock_);
  ++wakeups_;
  responsesChanged_.notify_all();
}

size_t OVGatewayStream::PartialCount() {
  std::lock_guard<std::mutex> guard(responsesLock_);
  return partials_.size();
}

size_t OVGatewayStream::ResponseCount() {
  std::lock_guard<std::mutex> guard(responsesLock_);
  return responses_.size();
}

// Splits the ID by shifts, low byte first, so an account hashes the same on machines of either
// byte order: 258 gives the bytes 2, 1, 0, 0. A count of -1, meaning no servers are configured, is
// passed on as -1.
int GatewayHostIndex(int accountID, int count) {
  if (count == -1) return -1;
  const uint32_t id = static_cast<uint32_t>(accountID);
  const uint8_t bytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 24)};
  return static_cast<int>(HashBytes(bytes, 4, static_cast<unsigned>(count)));
}
