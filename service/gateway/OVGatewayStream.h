// The message side of a relay-gateway connection: what travels through the
// gateway and how bytes become messages.
//
// A message goes out as frames of a 36-byte header (big-endian fields) and
// at most 65535 contents bytes each; the receive stream is parsed back into
// frames, chunked messages are reassembled, compressed XML-RPC is inflated,
// responses are queued for the senders that wait for them and everything
// else is offered to the registered handlers.
//
// Header: magic 0xBEEF0000 (4), headerLength 36 (2), chunkLength (2),
// composedLength (4), address (16), packetNumber (1), protocol (1),
// messageType (2), messageID (4).
//
// The stream comes from a server outside this program, so the parser holds
// no more than it must: a frame announcing a message over 64 MiB is refused
// before anything is kept of it, at most 32 unfinished messages announcing
// 64 MiB together are kept (the oldest go first), a compressed message inflates to
// at most 64 MiB, and a response whose sender has given up is dropped.
//
// Thread rule: OnReceiveData and the handler calls run on the receive
// thread; the response list, the handler table and the packet number of
// the sending side carry their own locks, so senders may compose, frame,
// wait for and take responses from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/strings/CStr.h"

// 16 opaque bytes naming a party or a channel; all zero names the gateway.
struct OVGatewayAddress {
  std::array<uint8_t, 16> bytes{};
  bool IsZero() const;
  bool operator==(const OVGatewayAddress& other) const { return bytes == other.bytes; }
  // From 32 hexadecimal digits (either case); false for anything else.
  static bool FromHex(const char* text, OVGatewayAddress& out);
};

enum OVGatewayProtocol : uint8_t {
  OVGatewayProtocolControl = 1,
  OVGatewayProtocolXmlRpc = 2,
  OVGatewayProtocolMatchmaker = 3,
  OVGatewayProtocolXmlRpcDeflated = 5,
};

enum OVGatewayMessageType : uint16_t {
  kGatewayRequest = 2,
  kGatewayResponse = 3,
  kGatewayHello = 8,
  kGatewayChallenge = 9,
  kGatewaySignature = 10,
  kGatewayVerification = 11,
};

// One message, or one received frame of it. Header fields in host order.
struct OVGatewayMessage {
  static constexpr uint32_t kMagic = 0xBEEF0000u;
  static constexpr int kHeaderLength = 36;
  static constexpr int kMaxChunk = 65535;

  uint32_t magic = kMagic;
  uint16_t headerLength = kHeaderLength;
  uint16_t chunkLength = 0;
  uint32_t composedLength = 0;
  OVGatewayAddress address;
  uint8_t packetNumber = 0;
  uint8_t protocol = 0;
  uint16_t messageType = 0;
  uint32_t messageID = 0;
  std::string contents;

  // The 36 header bytes in network order.
  std::string HeaderBytes() const;
  // The same bytes written at out, which has room for 36.
  void WriteHeader(uint8_t* out) const;
  // Reads the 36 bytes at header (network order) into the fields.
  void ReadHeader(const uint8_t* header);
};

// The wire bytes of one message's frames, each header followed by its
// chunk, copied out in pieces of any size: a sender puts a message on the
// wire straight from its contents, one frame per request or all frames into
// one stream, without building a copy of it. Made by OVGatewayStream::Frames.
// Keeps a pointer to the message: the message must outlive it and keep its
// contents unchanged. One thread at a time.
class OVGatewayFrames {
 public:
  size_t Count() const { return headers_.size(); }
  // Frame i's length on the wire: its header and its chunk.
  size_t Length(size_t i) const;
  // Copies at most room bytes of frame i (below Count()), from offset on,
  // to out; returns how many (0 once offset reaches the frame's end).
  size_t CopyFrame(size_t i, size_t offset, char* out, size_t room) const;
  // Copies the next bytes of the frames, one frame after the other, to out;
  // returns how many (0 at the end).
  size_t Read(char* out, size_t room);

 private:
  friend class OVGatewayStream;
  explicit OVGatewayFrames(const OVGatewayMessage& message) : message_(&message) {}

  const OVGatewayMessage* message_;
  std::vector<std::array<uint8_t, OVGatewayMessage::kHeaderLength>> headers_;
  size_t readFrame_ = 0;
  size_t readOffset_ = 0;
};

// Receives the messages that are neither responses nor refused, on the
// receive thread; the message stays the stream's.
class OVGatewayMessageHandler {
 public:
  virtual ~OVGatewayMessageHandler() = default;
  virtual void OnGatewayMessage(const OVGatewayMessage& message) = 0;
};

class OVGatewayStream {
 public:
  // The largest message (after compression and after inflating) taken in.
  static constexpr uint32_t kMaxMessageBytes = 64u * 1024 * 1024;
  // Unfinished chunked messages kept at once, and the bytes in them.
  static constexpr size_t kMaxPartialMessages = 32;
  static constexpr size_t kMaxPartialBytes = 64u * 1024 * 1024;
  // The most memory kept between messages for the next large one.
  static constexpr size_t kSpareRoomBytes = 16u * 1024 * 1024;
  // XML-RPC texts longer than this travel compressed.
  static constexpr size_t kCompressAbove = 512;
  static constexpr int kHandlerSlots = 16;

  OVGatewayStream();
  ~OVGatewayStream();
  OVGatewayStream(const OVGatewayStream&) = delete;
  OVGatewayStream& operator=(const OVGatewayStream&) = delete;

  // A new message; an XML-RPC text over 512 bytes is compressed (protocol 5).
  static OVGatewayMessage Compose(const OVGatewayAddress& address, uint8_t protocol, uint16_t messageType,
                                  const CStr& contents);

  // The frames of message, to be read onto the wire from the message
  // itself: frame i carries contents bytes [i * 65535, i * 65535 +
  // chunkLength). Packet numbers continue from the last sent one; the
  // message keeps the last frame's packetNumber and chunkLength. Empty
  // contents give no frame. Throws 89 when composedLength is not the
  // contents' length. Any thread (the numbering is locked; a sender keeps
  // one message's frames together on the wire itself).
  OVGatewayFrames Frames(OVGatewayMessage& message);
  // The same frames each copied whole into a string of its own.
  std::vector<std::string> Frame(OVGatewayMessage& message);

  // After a connect: both packet numbers start again, the parser forgets a
  // half-read frame, and the responses and given-up message ids of the
  // previous run go, since the message ids start again too: the previous
  // run's id 2 given up would otherwise drop the new run's first answer.
  // Not while the receive thread runs.
  void ResetNumbering();

  // The parser of the receive stream: any split of the bytes gives the
  // same messages. Spaces between frames are skipped; bytes that are not a
  // frame are skipped up to the next frame start. Receive thread only.
  void OnReceiveData(const char* bytes, size_t length);

  // Channel notices (protocol 1, type 2, contents ending in "one"): the
  // channel's address and its new state (2 when the contents begin with
  // '>', else 1). Set before data arrives.
  std::function<void(const OVGatewayAddress&, int)> onChannelNotice;

  // Adds the pair unless present; false when all 16 slots are taken.
  bool AddMessageHandler(uint8_t protocol, OVGatewayMessageHandler* handler);
  // Frees the pair's slot; false when it is not there. Waits for a running
  // call of the handler table, so that a removed handler is not called
  // afterwards (a handler may remove itself from inside its call).
  bool RemoveMessageHandler(uint8_t protocol, OVGatewayMessageHandler* handler);

  // The response to messageID (type 3), taken out of the list; false when
  // it has not arrived.
  bool PopResponse(uint32_t messageID, OVGatewayMessage& response);
  // Contents bytes received so far of an unfinished response to messageID.
  size_t PartialReplyLength(uint32_t messageID);
  // The sender of messageID has given up: its response, now or when it
  // comes, is dropped.
  void AbandonResponse(uint32_t messageID);
  // Waits until a response arrives, Wake is called, or timeout passes.
  void WaitForResponses(int milliseconds);
  void Wake();

  // For checks: what the stream holds.
  size_t PartialCount();
  size_t ResponseCount();

 private:
  void Feed(const uint8_t* p, size_t n);
  // Skips bytes up to the next frame start; returns how many of the n it
  // took, the start included once it is found.
  size_t Hunt(const uint8_t* p, size_t n);
  // The frame's header is complete in header_: true when it is taken.
  bool StartFrame();
  // Forgets what looked like a frame and hunts for the next frame start,
  // beginning inside the header it read.
  void Corrupt(const char* why);
  void HandleFrame(std::unique_ptr<OVGatewayMessage> frame);
  // A whole message: inflated when it travelled compressed, then handed on.
  void Deliver(std::unique_ptr<OVGatewayMessage> message);
  void Dispatch(std::unique_ptr<OVGatewayMessage> message);
  // The frame in progress went straight onto a message under way.
  void FinishAppendedFrame();
  // Forgets the frame in progress, and its bytes on a message under way.
  void DropFrameInProgress();
  void KeepRoom(std::string& contents);

  // Parser state (receive thread).
  std::string header_;
  std::unique_ptr<OVGatewayMessage> receiving_;
  size_t chunkReceived_ = 0;  // of receiving_'s chunk
  // The partial message receiving_'s chunk goes straight onto (one of
  // partials_, which only this thread changes), and its length before.
  OVGatewayMessage* appendingTo_ = nullptr;
  size_t appendStart_ = 0;
  bool hunting_ = false;
  // The bytes at the end of the input so far that begin a frame start
  // (at most three), while hunting.
  std::string window_;
  bool droppedInThisPiece_ = false;
  int lastReceivedPacket_ = 255;
  // Records kept for the next frame and the next large message, so that a
  // steady stream of large messages does not fault in fresh memory for
  // every one: a frame whose chunk has been copied on, and the room of the
  // last message the handlers had (kept up to kSpareRoomBytes).
  std::unique_ptr<OVGatewayMessage> spareFrame_;
  std::string spareRoom_;

  std::mutex sendLock_;
  int lastSentPacket_ = 255;

  std::deque<std::unique_ptr<OVGatewayMessage>> partials_;
  size_t partialBytes_ = 0;

  std::mutex responsesLock_;
  std::condition_variable responsesChanged_;
  std::deque<std::unique_ptr<OVGatewayMessage>> responses_;
  std::deque<uint32_t> abandoned_;
  uint64_t wakeups_ = 0;

  std::recursive_mutex handlersLock_;
  struct Slot {
    uint8_t protocol = 0;
    OVGatewayMessageHandler* handler = nullptr;
  };
  std::array<Slot, kHandlerSlots> handlers_{};
};

// The gateway server of an account: the one-at-a-time hash of the
// account's id (4 bytes, little-endian) modulo count, so that every party
// of one account meets on one server; -1 when count is -1 (no gateway).
int GatewayHostIndex(int accountID, int count);
