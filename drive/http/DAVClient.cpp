/*
 * Serves HTTP/1.0 and HTTP/1.1 requests with WebDAV verbs over one accepted socket, plain or TLS.
 * After Attach, RecvIncomingRequest runs ServeOneRequest in a loop: ReadRequest fills
 * requestBuffer, ParseHeaders cuts the head into C strings inside that buffer, PrepareBody settles
 * how the body is framed, and ProcessRequest calls the verb's handler. Small bodies are preloaded
 * behind the head; others are pulled by the handler through GetSocketData, which undoes chunking
 * and deflate. readPosition, bodyConsumed and bodyEnded record how far the body was read, and the
 * connection serves another request only when the body was read to its end. Answers leave through
 * Send, which can hold a head back so that it goes out in one piece.
 */
#include "drive/http/DAVClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "drive/http/DAVServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"

const char* const DAVRequestKindNames[14] = {"UNKNOWN", "HEAD", "GET",  "PROPFIND", "PROPPATCH", "MKCOL",   "DELETE",
                                             "PUT",     "COPY", "MOVE", "LOCK",     "UNLOCK",    "OPTIONS", "POST"};

namespace {

// Answers and body reads wait this long for a stuck peer.
constexpr int kSendTimeoutSeconds = 45;
constexpr int kBodyReadTimeoutSeconds = 45;
// A chunk-size line (with its extensions) or a trailer longer than this is
// not framing any client sends; it is refused instead of buffered.
constexpr int kMaxChunkHeaderLength = 16384;
// When a connection closes with request bytes still unread, the kernel
// answers them with a reset that can destroy our answer in flight; reading
// them off for a moment first lets the answer arrive.
constexpr int kLingerMs = 1000;
// Second limit on the same draining: 262144 bytes, which is 64 full reads of the 4096-byte sink in
// CloseConnection. Whichever limit is reached first ends it, so a peer that keeps sending cannot
// hold the thread.
constexpr int kLingerBytes = 262144;

// GetChunkedSocketData points path and queryString here once the chunk reader has overwritten the
// head, so that both still point at valid text.
const char kChunkedMarker[] = "CHUNKED";

// Numbers the LOCK answers' tokens for the whole process.
std::atomic<int32> g_lockTokenCounter{0};

// Gives -1 for anything that is no hex digit, a NUL or CR included; ParseChunkHeader relies on
// that to stop at the end of the size.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first CR or LF in [p, end), or end.
char* FindLineEnd(char* p, char* end) {
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// URLDecodeInPlace that tells the decoded length, so that a decoded NUL
// byte can be told from the end of the text.
int DecodeInPlace(char* text, bool plusAsSpace) {
  if (text == nullptr) return 0;
  // Decoding in place works because out can't overtake in: an escape reads three bytes and writes
  // one.
  char* out = text;
  for (const char* in = text; *in != 0;) {
    if (*in == '%') {
      // An escape cut off by the end of the text ends the decoding, and its bytes are dropped:
      // "ab%4" becomes "ab".
      if (in[1] == 0 || in[2] == 0) break;
      // A digit that is not hex counts as 0, so "%4G" decodes to 0x40, '@'.
      const int high = HexValue(in[1]);
      const int low = HexValue(in[2]);
      *out++ = static_cast<char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
      in += 3;
    } else if (*in == '+' && plusAsSpace) {
      *out++ = ' ';
      ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
  // Counts decoded NUL bytes too: "/a%00b" gives 4 here while strlen of the result gives 2.
  // ParseHeaders compares the two to refuse such a path.
  return static_cast<int>(out - text);
}

}  // namespace

void URLDecodeInPlace(char* text, bool plusAsSpace) { DecodeInPlace(text, plusAsSpace); }

// Starts on the inline buffer with no server; until Attach sets one, ReadRequest returns false at
// once. The fields that belong to a single request are left to ResetRequest, so that the first
// request starts from the same values as later ones.
DAVClient::DAVClient()
    : requestBuffer(inlineBuffer),
      requestBufferLen(0),
      requestBufferSize(kInlineBufferSize),
      headLength(0),
      server(nullptr),
      peerAddress(),
      bufferingResponse(false),
      carriedBytesLength(0),
      connectionBytesReceived(0),
      connectionBytesSent(0) {
  inlineBuffer[0] = 0;
  std::memset(&inflateInfo.stream, 0, sizeof(inflateInfo.stream));
  inflateInfo.initialised = false;
  inflateInfo.incomingBufferLen = 0;
  inflateInfo.state = kInflateReading;
  ResetRequest();
}

// Releases what CloseConnection has not already released. Both leave null, -1 or the inline buffer
// behind, so running one after the other frees nothing twice. This path neither sends a TLS close
// nor drains the socket.
DAVClient::~DAVClient() {
  EndInflate();
  if (socketInfo.ssl != nullptr) {
    SSL_free(socketInfo.ssl);
    socketInfo.ssl = nullptr;
  }
  if (socketInfo.s >= 0) {
    close(socketInfo.s);
    socketInfo.s = -1;
  }
  if (requestBuffer != inlineBuffer) delete[] requestBuffer;
}

bool DAVClient::LogConnections() const { return server != nullptr && server->IsLoggingConnections(); }

// Prepares for the next request on the same connection. It leaves requestBuffer and
// requestBufferLen alone on purpose: after a kept connection they may already hold the start of
// that request, put there by KeepFollowingBytes.
void DAVClient::ResetRequest() {
  requestState = kReadingHead;
  path = nullptr;
  method = nullptr;
  queryString = nullptr;
  headers.clear();
  headLength = 0;
  readPosition = 0;
  chunkRemaining = 0;
  chunkDataPending = false;
  contentLength = 0;
  bodyConsumed = 0;
  chunked = false;
  chunkedBodyStarted = false;
  bodyEnded = false;
  deflate = false;
  parseFailureStatus = 400;
  requestKind = kDAVRequestOther;
  responseHeader.Empty();
  bufferingResponse = false;
  // Versions are kept as major times ten plus minor: 10 is HTTP/1.0 and 11 is HTTP/1.1.
  protocolVersion = 10;
  keepAlive = false;
  responseStarted = false;
  preloaded = false;
  // Bytes kept from the previous request have not been searched for a blank line yet, so the scan
  // has to begin at the front.
  headScanFrom = 0;
}

// ---- Socket I/O ------------------------------------------------------------

void DAVClient::SendRaw(const char* data, int length, int timeoutSeconds) {
  // The counters below move only after the send returns; a send that throws is not counted.
  sendwithtimeout(socketInfo, data, length, timeoutSeconds);
  connectionBytesSent += length;
  if (server != nullptr) server->CountTraffic(DAVServer::kTrafficSent, length);
}

int DAVClient::ReceiveBodyBytes(char* buffer, int maxLength, int timeoutSeconds) {
  // Waits in one-second slices so that a stopping server is not held by a
  // client that trickles its body, or stalls in it, for the whole time-out.
  const uint32 started = port::GetMillisecondTicks();
  for (;;) {
    // A negative result means that nothing came within this second, and the loop looks at the two
    // stop conditions. Zero, a closed connection, goes back to the caller, which treats it as the
    // end of the data.
    const int n = RecvRaw(buffer, maxLength, 1, false);
    if (n >= 0) return n;
    if (server != nullptr && server->IsStopping()) OV_THROW(xOperationAborted, "The server is stopping");
    // The unsigned subtraction stays right when the tick counter wraps: started at 4294967000 and
    // now at 500 gives 796. The time-out covers the wait for the next bytes, since the function
    // returns as soon as some arrive, not the whole body.
    if (static_cast<int64>(port::GetMillisecondTicks() - started) >= static_cast<int64>(timeoutSeconds) * 1000)
      OV_THROW_FORMAT(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeoutSeconds);
  }
}

// Receives for the head, for both body framings and for deflated bodies pass through here, so the
// traffic counters are kept in one place. Time-outs and closes (n of 0 or less) are not counted.
int DAVClient::RecvRaw(char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout) {
  const int n = recvwithtimeout(socketInfo, buffer, maxLength, timeoutSeconds, throwOnTimeout);
  if (n > 0) {
    connectionBytesReceived += n;
    if (server != nullptr) server->CountTraffic(DAVServer::kTrafficReceived, n);
  }
  return n;
}

uint16_t DAVClient::GetPeerPort() const { return ntohs(peerAddress.sin_port); }

// Returns 0 when there is no socket or the system can't name its local end.
uint16_t DAVClient::GetLocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (socketInfo.s < 0 || getsockname(socketInfo.s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// ---- Hooks -------------------------------------------------------------------

bool DAVClient::WantsRequestBody() {
  // False leaves the body on the socket for the handler to pull through GetSocketData; true makes
  // PrepareBody load it whole into requestBuffer. A PUT is streamed, and so is a form upload.
  // Comparing 19 characters matches just the media type, so the boundary parameter behind it does
  // not matter.
  if (requestKind == kDAVRequestPut) return false;
  if (requestKind == kDAVRequestPost) {
    const char* type = GetHeader("Content-Type", nullptr);
    if (type != nullptr && std::strncmp(type, "multipart/form-data", 19) == 0) return false;
  }
  return true;
}

// PrepareBody asks this before it reads a body or sends a 100. A replacement that returns false
// has to send its own answer first, because the connection is then closed without another one.
bool DAVClient::AdmitRequest() { return true; }

// Returning false here also closes the connection without a further answer, so a refusal such as
// 417 must be sent from inside the hook.
bool DAVClient::OnExpectContinue() { return true; }

// ---- Set-up and the request loop -----------------------------------------------

void DAVClient::Attach(DAVServer* owner, int socket, const sockaddr_in& peer, SSL_CTX* tls) {
  server = owner;
  socketInfo.s = socket;
  peerAddress = peer;
  if (tls != nullptr) {
    socketInfo.ssl = SSL_new(tls);
    if (socketInfo.ssl == nullptr || SSL_set_fd(socketInfo.ssl, socket) != 1) {
      // Never serve a TLS listener's connection in the clear.
      if (socketInfo.ssl != nullptr) SSL_free(socketInfo.ssl);
      socketInfo.ssl = nullptr;
      close(socket);
      socketInfo.s = -1;
      return;
    }
  }
  // Non-blocking mode lets the time-outs hold: SSL_accept and recv return at once when there is
  // nothing to do, and the waiting happens in poll, which has a limit.
  const int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

bool DAVClient::RunTLSHandshake() {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left by another
    // connection could make a plain "want read" look like a failure. errno is cleared for the same
    // reason, as the SYSCALL case reads it.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_accept(socketInfo.ssl);
    if (result == 1) return true;
    if (result == 0) return false;
    short direction = 0;
    switch (SSL_get_error(socketInfo.ssl, result)) {
      case SSL_ERROR_SYSCALL:
        // A signal interrupted the call; this continue restarts the outer loop and with it
        // SSL_accept.
        if (errno == EINTR) continue;
        return false;
      case SSL_ERROR_WANT_READ: direction = POLLIN; break;
      case SSL_ERROR_WANT_WRITE: direction = POLLOUT; break;
      default: return false;
    }
    pollfd p{socketInfo.s, direction, 0};
    // Waits for the direction that the handshake asked for, then tries again. The limit applies to
    // each wait, not to the handshake as a whole; a time-out or a poll error ends it.
    if (poll(&p, 1, kSendTimeoutSeconds * 1000) <= 0) return false;
  }
}

// Runs a connection from handshake to close. The buffer is emptied here once and not for each
// request, because between requests it may hold bytes of the next one. CloseConnection is reached
// after a failed handshake as well.
void DAVClient::RecvIncomingRequest() {
  requestBufferLen = 0;
  requestBuffer[0] = 0;
  bool handshakeFailed = false;
  if (socketInfo.ssl != nullptr && !RunTLSHandshake()) handshakeFailed = true;
  if (!handshakeFailed) {
    while (ServeOneRequest()) {
    }
  } else if (LogConnections()) {
    OV_DEBUG_PRINT(4, "RIR: TLS handshake failed");
  }
  CloseConnection();
}

void DAVClient::CloseConnection() {
  if (LogConnections()) OV_DEBUG_PRINT(4, "RIR: Closing client connection");
  EndInflate();
  if (socketInfo.ssl != nullptr) {
    // The TLS close message needs the write side of the socket, so it has to come before the
    // SHUT_WR below.
    SSL_shutdown(socketInfo.ssl);
    SSL_free(socketInfo.ssl);
    socketInfo.ssl = nullptr;
  }
  if (socketInfo.s >= 0) {
    // Closing just the write side tells the peer that the answer is complete, while the read side
    // stays open for the draining.
    shutdown(socketInfo.s, SHUT_WR);
    // Read off what the peer still sends, briefly, so that a close with
    // unread request bytes does not reset the answer we just sent.
    const uint32 started = port::GetMillisecondTicks();
    int drained = 0;
    char sink[4096];
    while (drained < kLingerBytes) {
      // The poll below gets what is left of the time: after 400 ms it may wait 600 more, so the
      // whole loop keeps to kLingerMs.
      const int elapsed = static_cast<int>(port::GetMillisecondTicks() - started);
      if (elapsed >= kLingerMs) break;
      pollfd p{socketInfo.s, POLLIN, 0};
      if (poll(&p, 1, kLingerMs - elapsed) <= 0) break;
      const ssize_t n = recv(socketInfo.s, sink, sizeof(sink), 0);
      // Zero means that the peer has closed too, and there is nothing left to drain. EINTR and
      // EAGAIN are no end of the stream, so the loop polls again.
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
      if (n > 0) drained += static_cast<int>(n);
    }
    shutdown(socketInfo.s, SHUT_RDWR);
    close(socketInfo.s);
    socketInfo.s = -1;
  }
  // Gives a grown buffer back and returns to the inline one, which also keeps the destructor from
  // deleting it a second time.
  if (requestBuffer != inlineBuffer) {
    delete[] requestBuffer;
    requestBuffer = inlineBuffer;
    requestBufferSize = kInlineBufferSize;
  }
  requestBufferLen = 0;
  requestBuffer[0] = 0;
}

// Returns true when another request may follow on this connection. False means close it, whatever
// the reason: the peer left, the request was refused, the handler failed, or one side does not
// want to go on.
bool DAVClient::ServeOneRequest() {
  ResetRequest();
  if (!ReadRequest()) return false;

  // HTTP/1.0 keeps the connection only when asked to, HTTP/1.1 unless asked
  // not to.
  const char* connection = GetHeader("Connection", "");
  if (protocolVersion == 11)
    keepAlive = std::strstr(connection, "close") == nullptr;
  else
    keepAlive = std::strstr(connection, "keep-alive") != nullptr || std::strstr(connection, "Keep-Alive") != nullptr;

  // An interim 100 sent by PrepareBody goes through SendResponseHead, which sets this flag. It is
  // cleared here because the real answer has not begun, and the 400 and 503 fallbacks depend on
  // knowing that.
  responseStarted = false;
  server->CountRequestStart();
  bool keep = false;
  try {
    keep = ProcessRequest();
  } catch (OVException& e) {
    // A body that breaks its framing is the client's fault: say so when no
    // answer has begun. Anything else was the handler's to answer.
    if (e.GetCode() == xInvalidHTTPRequest && !responseStarted) {
      SendTextResponse(400, CStr::FromFormat("%s: %s", "Invalid Request", static_cast<const char*>(e.GetErrorDetails())));
    } else if (LogConnections()) {
      OV_REPORT_ERROR(3, 2, &e, "RIR: Request failed");
    }
    // After a failure the position in the body is unknown, so the bytes that follow can't be taken
    // for a new request.
    keep = false;
  } catch (std::exception& e) {
    if (LogConnections()) OV_DEBUG_PRINT(2, "RIR: Request failed: %s", e.what());
    keep = false;
  }
  server->CountRequestEnd();
  // Ends the zlib stream that PrepareBody may have opened for this request, before ResetRequest
  // and the next PrepareBody set up the state anew.
  EndInflate();
  // Both are needed: keep says that the body was read to its end, keepAlive that the client wants
  // to go on.
  if (!keep || !keepAlive) return false;
  KeepFollowingBytes();
  return true;
}

void DAVClient::KeepFollowingBytes() {
  // The body has been read to its end; what the buffer holds beyond it is
  // the start of the next request. A preloaded body had them set aside so
  // that the body could end in its NUL.
  const int following = std::max(requestBufferLen - readPosition, 0);
  // The ranges may overlap, hence memmove. With 900 bytes held and readPosition at 700, the last
  // 200 move to the front.
  if (following > 0) std::memmove(requestBuffer, requestBuffer + readPosition, static_cast<size_t>(following));
  requestBufferLen = following;
  // For a preloaded body readPosition equals requestBufferLen, so nothing was moved above and the
  // carried bytes land at the start. They fit, because ReadRequest cut them out of this same
  // buffer.
  if (carriedBytes.NotEmpty() || carriedBytesLength > 0) {
    std::memcpy(requestBuffer + requestBufferLen, static_cast<const char*>(carriedBytes),
                static_cast<size_t>(carriedBytesLength));
    requestBufferLen += carriedBytesLength;
    carriedBytes.Empty();
    carriedBytesLength = 0;
  }
  requestBuffer[requestBufferLen] = 0;
}

bool DAVClient::GrowRequestBuffer() {
  if (requestBufferSize >= kMaxRequestLength) return false;
  // Grows by a third, but by at least 16384 bytes, and not beyond kMaxRequestLength. Under that
  // cap, 30000 becomes 46384 and 60000 becomes 80000.
  const int grown = std::min(requestBufferSize + std::max(requestBufferSize / 3, 16384), kMaxRequestLength);
  char* bigger = new char[static_cast<size_t>(grown)];
  // The one extra byte copies the closing NUL, which requestBufferLen does not count.
  std::memcpy(bigger, requestBuffer, static_cast<size_t>(requestBufferLen) + 1);
  if (requestBuffer != inlineBuffer) delete[] requestBuffer;
  requestBuffer = bigger;
  requestBufferSize = grown;
  return true;
}

int DAVClient::FindHeadEnd() {
  // Only the bytes that arrived since the last look are new; the scan goes
  // back two bytes so that a blank line split across receives is found.
  for (int i = std::max(headScanFrom, 0); i + 1 < requestBufferLen; ++i) {
    // Accepts LF LF as well as LF CR LF and returns the offset just behind the blank line. For
    // "GET / HTTP/1.0", CR LF, "A: b", CR LF, CR LF, the LF at 21 matches and the result is 24,
    // the full length.
    if (requestBuffer[i] != '\n') continue;
    if (requestBuffer[i + 1] == '\n') return i + 2;
    if (requestBuffer[i + 1] == '\r' && i + 2 < requestBufferLen && requestBuffer[i + 2] == '\n') return i + 3;
  }
  // With 100 bytes held the next scan starts at 98, so a buffer that ends in LF CR is matched once
  // the last LF arrives.
  headScanFrom = std::max(requestBufferLen - 2, 0);
  return -1;
}

bool DAVClient::IsHeadComplete() { return requestBufferLen > 3 && FindHeadEnd() > 0; }

// Returns true with a request ready for its handler. On false the connection is to be closed, and
// an answer, where one is due, has already been sent.
bool DAVClient::ReadRequest() {
  // Only an attached connection reads requests.
  if (server == nullptr) return false;
  DAVServer& owner = *server;
  for (;;) {
    // Looking at the buffer before receiving matters for a client that sends requests back to
    // back: the next one may be here in full, and waiting for more bytes would stall it.
    if (requestState == kReadingHead && IsHeadComplete()) {
      if (LogConnections()) OV_DEBUG_PRINT(5, "RIR: Got request: %s", requestBuffer);
      try {
        ParseHeaders();
      } catch (OVException& e) {
        if (LogConnections()) OV_REPORT_ERROR(3, 2, &e, "RIR: Failed to parse headers");
        // ParseHeaders sets parseFailureStatus before it throws, so the answer can be a 414 or 505
        // instead of the plain 400.
        SendTextResponse(parseFailureStatus, CStr::FromFormat("%s: %s", "Invalid Request",
                                                              static_cast<const char*>(e.GetErrorDetails())));
        return false;
      }
      if (LogConnections()) OV_DEBUG_PRINT(5, "RIR: Valid request: %s %s", method, GetPath());
      if (!PrepareBody()) return false;
      // When the body is to be preloaded, the state is now kReadingBody and control goes on to the
      // next test, since the body may have arrived together with its head.
      if (requestState == kRequestComplete) return true;
    }
    if (requestState == kReadingBody && static_cast<int64>(requestBufferLen - headLength) >= contentLength) {
      // The preloaded body ends in a NUL for its handler; bytes of a next
      // request behind it wait aside.
      const int end = headLength + static_cast<int>(contentLength);
      // With a head of 200 bytes, a body of 50 and 300 bytes held, end is 250 and 50 bytes are
      // carried. They must be copied before the NUL is written at end, which would overwrite the
      // first of them.
      carriedBytesLength = requestBufferLen - end;
      carriedBytes.Empty();
      if (carriedBytesLength > 0) carriedBytes.AppendBytes(requestBuffer + end, carriedBytesLength);
      requestBufferLen = end;
      requestBuffer[end] = 0;
      readPosition = end;
      // Marks the body as fully read, so that ProcessRequestCleanup lets the connection go on even
      // if the handler never looks at it.
      bodyConsumed = contentLength;
      requestState = kRequestComplete;
      return true;
    }

    // The length test comes first so that memchr stays within received bytes. Without a line feed
    // in that many bytes, the request line alone is over the limit.
    if (requestState == kReadingHead && requestBufferLen > kMaxRequestLineLength &&
        std::memchr(requestBuffer, '\n', static_cast<size_t>(kMaxRequestLineLength)) == nullptr) {
      if (LogConnections()) OV_DEBUG_PRINT(3, "Request line too long: more than %d", kMaxRequestLineLength);
      SendTextResponse(414, "Request line too long");
      return false;
    }
    // One byte of the buffer stays reserved for the closing NUL, hence the size minus one here and
    // in the receive below.
    if (requestBufferLen >= requestBufferSize - 1 && !GrowRequestBuffer()) {
      if (LogConnections())
        OV_DEBUG_PRINT(3, "Request too long: %d > %d", requestBufferLen, kMaxRequestLength);
      SendTextResponse(400, "Request too long");
      return false;
    }

    const uint32 started = port::GetMillisecondTicks();
    int n = -1;
    // Waits in slices of one second so that a stopping server is noticed soon. The request
    // time-out starts anew with each receive, and also covers the idle wait between two requests.
    for (;;) {
      try {
        n = RecvRaw(requestBuffer + requestBufferLen, requestBufferSize - 1 - requestBufferLen, 1, false);
      } catch (OVException& e) {
        if (LogConnections()) OV_REPORT_ERROR(4, 1, &e, "RIR: Client closed connection");
        return false;
      }
      if (n >= 0 || owner.IsStopping()) break;
      if (static_cast<int>(port::GetMillisecondTicks() - started) >= owner.GetRequestTimeoutMs()) break;
    }
    if (owner.IsStopping()) return false;
    // A time-out (-1) and a close by the peer (0) end the connection alike, without an answer.
    if (n <= 0) {
      if (LogConnections()) OV_DEBUG_PRINT(4, "RIR: Client closed connection");
      return false;
    }
    requestBufferLen += n;
    requestBuffer[requestBufferLen] = 0;
  }
}

// Settles the body framing and refuses what can't be served, answering before it returns false.
// The order counts: length checks, admission, inflate set-up, then the 100 that invites the client
// to send. A client whose request is refused earlier is not asked for its body.
bool DAVClient::PrepareBody() {
  const bool wantsBody = WantsRequestBody();
  const char* transferEncoding = GetHeader("Transfer-Encoding", nullptr);
  if (transferEncoding != nullptr && strcasecmp(transferEncoding, "chunked") == 0) {
    // Preloading needs the size in advance, which a chunked body doesn't give, so only handlers
    // that pull the body themselves can take one.
    if (wantsBody) {
      SendTextResponse(411, "Invalid transfer encoding");
      return false;
    }
    chunked = true;
    chunkRemaining = 0;
  } else {
    // Digits only: a length with anything else in it ("12abc", "-1", "1 2")
    // frames the body differently for different readers.
    const char* text = GetHeader("Content-Length", "0");
    int64 length = 0;
    bool valid = *text != 0;
    for (const char* p = text; *p != 0 && valid; ++p) {
      // Tested before the multiplication, so the value can pass the limit by one digit at most;
      // the check after the loops catches that last step.
      if (*p < '0' || *p > '9' || length > kMaxContentLength) {
        valid = false;
        break;
      }
      length = length * 10 + (*p - '0');
    }
    // Two lengths that differ frame the body one way for us and another for
    // whoever passed the request on: neither is taken.
    for (const Header& h : headers) {
      // Compares the text, not the number, so "5" and "05" count as different. Repeats with the
      // same text are accepted.
      if (strcasecmp(h.name, "Content-Length") == 0 && std::strcmp(h.value, text) != 0) valid = false;
    }
    if (!valid || length > kMaxContentLength) {
      SendTextResponse(400, "Invalid content length");
      return false;
    }
    contentLength = length;
  }
  readPosition = headLength;

  // A body of length 0 is not preloaded, so GetPreloadedBody gives null for it.
  const bool preload = wantsBody && contentLength > 0;
  // Head and body share one buffer that can't outgrow kMaxRequestLength. Refusing equality leaves
  // the last byte free for the NUL behind the body.
  if (preload && static_cast<int64>(headLength) + contentLength >= kMaxRequestLength) {
    SendTextResponse(413, "Request too long");
    return false;
  }

  if (!AdmitRequest()) return false;

  const char* contentEncoding = GetHeader("Content-Encoding", nullptr);
  deflate = contentEncoding != nullptr && strcasecmp(contentEncoding, "deflate") == 0;
  if (deflate) {
    std::memset(&inflateInfo.stream, 0, sizeof(inflateInfo.stream));
    // inflateInit expects the zlib format, a deflate stream with the zlib header and checksum
    // around it.
    if (inflateInit(&inflateInfo.stream) != Z_OK) {
      SendTextResponse(500, "Inflate not available");
      return false;
    }
    inflateInfo.initialised = true;
    inflateInfo.incomingBufferLen = 0;
    inflateInfo.state = kInflateReading;
  }
  bodyConsumed = 0;

  const char* expect = GetHeader("Expect", nullptr);
  // A client that sends this header holds its body back until told to go on, so without the 100
  // the body reads could sit waiting for bytes that don't come.
  if (expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
    if (!OnExpectContinue()) return false;
    SendResponse(100, nullptr, nullptr, 0);
  }
  if (preload) {
    preloaded = true;
    requestState = kReadingBody;
  } else {
    requestState = kRequestComplete;
  }
  return true;
}

// The flag makes repeated calls harmless: ServeOneRequest, CloseConnection and the destructor may
// all come by for the same stream.
void DAVClient::EndInflate() {
  if (inflateInfo.initialised) {
    inflateEnd(&inflateInfo.stream);
    inflateInfo.initialised = false;
  }
}

// ---- Head parsing ---------------------------------------------------------------

DAVRequestKind DAVClient::ParseMethod(const char* text) {
  static const struct {
    const char* name;
    DAVRequestKind kind;
  } kMethods[] = {{"GET", kDAVRequestGet},         {"HEAD", kDAVRequestHead},       {"PROPFIND", kDAVRequestPropFind},
                  {"PROPPATCH", kDAVRequestPropPatch}, {"MKCOL", kDAVRequestMkCol}, {"DELETE", kDAVRequestDelete},
                  {"PUT", kDAVRequestPut},         {"COPY", kDAVRequestCopy},       {"MOVE", kDAVRequestMove},
                  {"LOCK", kDAVRequestLock},       {"UNLOCK", kDAVRequestUnlock},   {"OPTIONS", kDAVRequestOptions},
                  {"POST", kDAVRequestPost}};
  if (text == nullptr) return kDAVRequestOther;
  // Method names are compared with case, so "get" is not GET and ends as kDAVRequestOther, which
  // ProcessRequest answers with 405.
  for (const auto& m : kMethods)
    if (std::strcmp(text, m.name) == 0) return m.kind;
  return kDAVRequestOther;
}

// Splits the head in place: separators are overwritten with NUL, and method, path, queryString and
// the headers become pointers into requestBuffer. Nothing is copied, so they last only as long as
// those bytes stay where they are. Throws on a malformed head; ReadRequest turns that into the
// answer.
void DAVClient::ParseHeaders() {
  headers.clear();
  // Whatever the head holds that cannot be read is the client's error.
  parseFailureStatus = 400;
  headScanFrom = 0;
  const int headEnd = FindHeadEnd();
  char* const buf = requestBuffer;
  char* const end = buf + (headEnd > 0 ? headEnd : requestBufferLen);
  // The head is parsed as C text in place; a NUL byte inside it would end
  // a name, value or the path early and hide what follows.
  if (std::memchr(buf, 0, static_cast<size_t>(end - buf)) != nullptr)
    OV_THROW(xInvalidHTTPRequest, "Invalid HTTP header: NUL byte in request head");

  char* lineEnd = FindLineEnd(buf, end);
  if (lineEnd == end) OV_THROW(xInvalidHTTPRequest, "End of request not found");
  // Remembered now because the NUL written below replaces the CR, and the header loop still has to
  // know whether a LF follows it.
  const bool requestLineCRLF = *lineEnd == '\r';
  // A CR ends a line only with its LF: readers that take a bare CR as a
  // line end would see other headers than we do.
  if (requestLineCRLF && (lineEnd + 1 >= end || lineEnd[1] != '\n'))
    OV_THROW(xInvalidHTTPRequest, "Invalid request line: bare CR");
  char* afterLine = lineEnd;
  *lineEnd = 0;
  ++afterLine;

  // The request line is its own C string by now, so this search and the next can't run on into the
  // headers.
  char* space = std::strchr(buf, ' ');
  if (space == nullptr) OV_THROW(xInvalidHTTPRequest, "End of path not found");
  *space = 0;
  method = buf;
  char* target = space + 1;
  // The target ends at the second space. In "GET /a b HTTP/1.1" the target is "/a" and the version
  // "b HTTP/1.1", which is refused below.
  char* targetEnd = std::strchr(target, ' ');
  if (targetEnd != nullptr) *targetEnd = 0;
  const int targetLength = static_cast<int>(std::strlen(target));
  if (targetLength > kMaxTargetLength) {
    parseFailureStatus = 414;
    OV_THROW_FORMAT(xInvalidHTTPRequest, "Path too long (%d) %d max path length", targetLength, kMaxTargetLength);
  }
  // Only origin-form ("/path?query"): an absolute URL would name a host the
  // admission checks never saw.
  if (*target != '/') OV_THROW(xInvalidHTTPRequest, "Path does not start with /");
  // HTTP/1.0 and HTTP/1.1 only. A line without a version is HTTP/0.9,
  // whose answer would have no status line and no headers.
  const char* version = targetEnd != nullptr ? targetEnd + 1 : "";
  if (strcasecmp(version, "http/1.1") == 0) {
    protocolVersion = 11;
  } else if (strcasecmp(version, "http/1.0") == 0) {
    protocolVersion = 10;
  } else if (strncasecmp(version, "http/", 5) == 0 && version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
             version[7] >= '0' && version[7] <= '9' && version[8] == 0 && version[5] != '1') {
    // "HTTP/2.0" is well formed but of another major version and gets 505; "HTTP/1.2" or plain
    // nonsense falls to the last branch and gets 400.
    parseFailureStatus = 505;
    OV_THROW(xInvalidHTTPRequest, "HTTP version not supported");
  } else {
    OV_THROW(xInvalidHTTPRequest, "Invalid HTTP version");
  }

  // "//" collapses to "/"; the scan goes on after each removal, so "///"
  // becomes "//".
  {
    char* out = target;
    for (char* in = target; *in != 0; ++in) {
      if (*in == '/' && in[1] == '/') {
        *out++ = '/';
        ++in;
        continue;
      }
      *out++ = *in;
    }
    *out = 0;
  }
  // The query is split off before decoding, so an escaped question mark stays in the name:
  // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1". The query stays encoded until
  // GetQueryParameter has cut out a value.
  char* question = std::strchr(target, '?');
  queryString = nullptr;
  if (question != nullptr) {
    *question = 0;
    queryString = question + 1;
  }
  // A plus sign is an ordinary character in a path; it stands for a space only in query values.
  const int decodedLength = DecodeInPlace(target, false);
  path = target;
  // Handlers take the path as C text and as UTF-8: a decoded NUL would cut
  // it short of what the client named, and bytes that are no UTF-8 would
  // name a different file after any conversion. Both are the client's
  // error.
  if (static_cast<int>(std::strlen(target)) != decodedLength) {
    parseFailureStatus = 400;
    OV_THROW(xInvalidHTTPRequest, "Path contains a NUL byte");
  }
  if (!IsValidUTF8(target)) {
    parseFailureStatus = 400;
    OV_THROW(xInvalidHTTPRequest, "Path is not valid UTF-8");
  }

  // Header lines: "name: value", each ending like the request line's
  // neighbours; the blank line must end the same way as the last header.
  char* p = afterLine;
  // After a CR LF request line p still stands on the LF; after a bare LF it is already at the
  // first header.
  if (requestLineCRLF && p < end && *p == '\n') ++p;
  // A line end at this point would mean a head without any header line, which is not accepted.
  if (p >= end || *p == '\r' || *p == '\n') OV_THROW(xInvalidHTTPRequest, "Invalid HTTP header: ");
  for (;;) {
    char* eol = FindLineEnd(p, end);
    if (eol >= end) OV_THROW_FORMAT(xInvalidHTTPRequest, "Invalid HTTP header value: %s: %s", p, "");
    // Number of bytes that end this line: 1 for LF, 2 for CR LF. The test for the blank line below
    // uses it too.
    int terminator = 1;
    if (*eol == '\r') {
      if (eol + 1 >= end || eol[1] != '\n') {
        *eol = 0;
        OV_THROW_FORMAT(xInvalidHTTPRequest, "Invalid HTTP header: %s", p);
      }
      terminator = 2;
    }
    // The line has no NUL at its end yet, so the search is bounded by eol; otherwise a line
    // without a colon would find that of a later line.
    char* colon = static_cast<char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
    if (colon == nullptr) {
      *eol = 0;
      OV_THROW_FORMAT(xInvalidHTTPRequest, "Invalid HTTP header: %s", p);
    }
    *colon = 0;
    *eol = 0;
    char* value = colon + 1;
    if (value[0] == ' ' && value[1] != 0) ++value;
    // A header without a value is not stored, so GetHeader answers for it as if it had not been
    // sent. One space after the colon was dropped above; further ones stay part of the value.
    if (*value != 0) headers.push_back(Header{p, value});
    p = eol + terminator;
    // A line that begins with a line end is the blank line that closes the head. It must be CR LF
    // after a CR LF header and LF after a LF header.
    if (p < end && (*p == '\r' || *p == '\n')) {
      if (terminator == 2 && p + 1 < end && p[0] == '\r' && p[1] == '\n') {
        p += 2;
        break;
      }
      if (terminator == 1 && *p == '\n') {
        ++p;
        break;
      }
      OV_THROW(xInvalidHTTPRequest, "Invalid HTTP header: mixed line ends");
    }
  }
  // p now stands behind the blank line, so this offset is also where the body begins.
  headLength = static_cast<int>(p - buf);
  requestKind = ParseMethod(method);
}

// ---- Request accessors -------------------------------------------------------------

const char* DAVClient::GetHeader(const char* name, const char* def) const {
  // Names match without regard to case, and the first header of a name wins when it was sent more
  // than once.
  if (name == nullptr) return def;
  for (const Header& h : headers)
    if (strcasecmp(h.name, name) == 0) return h.value;
  return def;
}

// Points into requestBuffer, right behind the head, and stays valid until the buffer is reused for
// the next request. The text ends in a NUL, but contentLength is the true size, since a body can
// contain NUL bytes itself.
const char* DAVClient::GetPreloadedBody() const {
  if (!preloaded || requestState != kRequestComplete) return nullptr;
  return requestBuffer + headLength;
}

namespace {

// Where the value of parameter pattern ("dir=") begins in query: the name
// must stand at the start or right after a '&', so "dir=" is not found
// inside "createdir=". Null when absent.
const char* FindQueryParameter(const char* query, const char* pattern) {
  if (query == nullptr || pattern == nullptr || *pattern == 0) return nullptr;
  const size_t length = std::strlen(pattern);
  // In "createdir=1&dir=2" the pattern "dir=" is first found at offset 6 behind an 'e' and passed
  // over, then at 12 behind the '&', which gives "2".
  for (const char* p = query; (p = std::strstr(p, pattern)) != nullptr; ++p) {
    if (p == query || p[-1] == '&') return p + length;
  }
  return nullptr;
}

}  // namespace

CStr DAVClient::GetQueryParameter(const char* pattern) const {
  const char* value = FindQueryParameter(queryString, pattern);
  if (value == nullptr) return CStr();
  // The value is cut at the '&' before it is decoded, so an escaped one survives:
  // "name=a%26b+c&x=1" gives "a&b c".
  const char* amp = std::strchr(value, '&');
  CStr raw;
  raw.AppendBytes(value, amp != nullptr ? static_cast<int>(amp - value) : static_cast<int>(std::strlen(value)));
  return URLDecode(raw, true);
}

int32 DAVClient::GetQueryInteger(const char* pattern, int32 def) const {
  const char* value = FindQueryParameter(queryString, pattern);
  if (value == nullptr) return def;
  bool negative = false;
  if (*value == '-') {
    negative = true;
    ++value;
  }
  int64 n = 0;
  // Reads digits up to the first other character: "12abc" gives 12, and a value without digits
  // gives 0. The default is only for an absent parameter.
  for (; *value >= '0' && *value <= '9'; ++value) {
    n = n * 10 + (*value - '0');
    // Holds n at 2147483648, one above INT_MAX, so that long input can't overflow and
    // "-2147483648" still comes out as INT_MIN. Without the minus sign the final clamp brings it
    // down to 2147483647.
    if (n > static_cast<int64>(INT_MAX) + 1) n = static_cast<int64>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  return static_cast<int32>(std::clamp<int64>(n, INT_MIN, INT_MAX));
}

// ---- Body readers -------------------------------------------------------------------

bool DAVClient::GetStandardSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds) {
  *outLength = 0;
  // This counts bytes as they came over the connection, before any inflating, as Content-Length
  // does.
  const int64 remaining = contentLength - bodyConsumed;
  // The body ends at its length: bytes beyond it belong to the next request.
  if (remaining <= 0 || maxLength <= 0) return false;
  const int want = static_cast<int>(std::min<int64>(maxLength, remaining));
  const int held = requestBufferLen - readPosition;
  // The receive that completed the head may have brought part of the body along. Those bytes must
  // be handed out before the socket is read, or the body would lose its beginning.
  if (held > 0) {
    const int take = std::min(held, want);
    std::memcpy(buffer, requestBuffer + readPosition, static_cast<size_t>(take));
    readPosition += take;
    bodyConsumed += take;
    *outLength = take;
    return true;
  }
  int n = 0;
  try {
    // Receives straight into the caller's buffer; as want is capped by what remains of the body,
    // no byte of a following request is taken.
    n = ReceiveBodyBytes(buffer, want, timeoutSeconds);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // The peer closed early. bodyConsumed stays below contentLength, so ProcessRequestCleanup will
  // not let the connection be reused.
  if (n < 1) return false;
  bodyConsumed += n;
  *outLength = n;
  return true;
}

// Reads one chunk header at readPosition, including the line end left over from the previous
// chunk. Returns 1 when it was taken and 0 when more bytes are needed. Before a 0 no member has
// been changed, so the caller can receive more and parse again from the same place.
int DAVClient::ParseChunkHeader() {
  char* const start = requestBuffer + readPosition;
  char* const end = requestBuffer + requestBufferLen;
  char* p = start;
  // The data of the previous chunk ends in CR LF.
  if (chunkDataPending) {
    if (end - p < 2) return 0;
    if (p[0] != '\r' || p[1] != '\n') OV_THROW(xInvalidHTTPRequest, "Invalid chunk: data not followed by CR LF");
    p += 2;
  }
  char* lf = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (lf == nullptr) {
    // An unfinished line can grow only up to this limit, then it is refused rather than waited
    // for.
    if (end - p >= kMaxChunkHeaderLength) OV_THROW(xInvalidHTTPRequest, "Invalid chunk: size line too long");
    return 0;
  }
  if (lf == p || lf[-1] != '\r') OV_THROW(xInvalidHTTPRequest, "Invalid chunk: size line not ended by CR LF");
  int64 size = 0;
  int digits = 0;
  char* q = p;
  for (; HexValue(*q) >= 0 && q < lf; ++q, ++digits) {
    // Checked before the shift: a size of at most INT64_MAX >> 4 can take one more hex digit
    // without overflowing. "1A" runs through 1 to 26.
    if (size > (INT64_MAX >> 4)) OV_THROW(xInvalidHTTPRequest, "Invalid chunk size: too large");
    size = (size << 4) | HexValue(*q);
  }
  // After the digits only blanks and extensions (";name=value") may follow.
  if (digits == 0 || (q < lf - 1 && *q != ';' && *q != ' ' && *q != '\t'))
    OV_THROW(xInvalidHTTPRequest, "Invalid chunk size");
  char* next = lf + 1;
  if (size == 0) {
    // The last chunk: trailer fields, if any, then the blank line.
    for (;;) {
      // Trailer lines are checked for their line ends and then dropped; none of them reaches the
      // headers.
      char* eol = static_cast<char*>(std::memchr(next, '\n', static_cast<size_t>(end - next)));
      if (eol == nullptr) {
        if (end - p >= kMaxChunkHeaderLength) OV_THROW(xInvalidHTTPRequest, "Invalid chunk: trailer too long");
        return 0;
      }
      if (eol == next || eol[-1] != '\r')
        OV_THROW(xInvalidHTTPRequest, "Invalid chunk: trailer line not ended by CR LF");
      // Only the CR stands before this LF, so the line is empty and the body is over. A body
      // without trailers, "0" CR LF CR LF, gets here in the first round.
      const bool blank = eol == next + 1;
      next = eol + 1;
      if (blank) break;
    }
    bodyEnded = true;
    chunkDataPending = false;
  } else {
    // Makes the next call expect the CR LF that follows this chunk's data.
    chunkDataPending = true;
  }
  chunkRemaining = size;
  readPosition = static_cast<int>(next - requestBuffer);
  return 1;
}

bool DAVClient::GetChunkedSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds) {
  *outLength = 0;
  if (!chunkedBodyStarted) {
    // The chunk reader needs the whole buffer: the head is given up, and
    // with it the path, the query and the headers.
    chunkedBodyStarted = true;
    const int held = requestBufferLen - readPosition;
    std::memmove(requestBuffer, requestBuffer + readPosition, static_cast<size_t>(held));
    requestBufferLen = held;
    requestBuffer[held] = 0;
    readPosition = 0;
    headLength = 0;
    path = kChunkedMarker;
    queryString = kChunkedMarker;
    headers.clear();
  }
  // bodyEnded keeps a further call from parsing the held bytes, which belong to the next request
  // by then.
  if (maxLength <= 0 || bodyEnded) return false;
  for (;;) {
    const int held = requestBufferLen - readPosition;
    if (chunkRemaining > 0 && held > 0) {
      // Takes the smallest of three: with 500 bytes held, room for 1024 and 300 left in the chunk,
      // 300 are copied. The rest is framing or the next chunk and waits for the following call.
      const int take = static_cast<int>(std::min<int64>(std::min(held, maxLength), chunkRemaining));
      std::memcpy(buffer, requestBuffer + readPosition, static_cast<size_t>(take));
      readPosition += take;
      chunkRemaining -= take;
      bodyConsumed += take;
      *outLength = take;
      return true;
    }
    if (chunkRemaining == 0 && ParseChunkHeader() == 1) {
      if (bodyEnded) {
        // The size of a chunked body is known only now; from here on contentLength holds the
        // number of bytes delivered.
        contentLength = bodyConsumed;
        return false;
      }
      // Data of the new chunk may already be in the buffer, so look there before receiving.
      continue;
    }
    // Receive more after the held bytes, the consumed ones given back first.
    if (readPosition > 0) {
      std::memmove(requestBuffer, requestBuffer + readPosition, static_cast<size_t>(held));
      requestBufferLen = held;
      readPosition = 0;
      requestBuffer[held] = 0;
    }
    // Held chunk data is handed out before this point, so a full buffer can only mean framing that
    // does not come to an end.
    if (requestBufferLen >= requestBufferSize - 1) OV_THROW(xInvalidHTTPRequest, "Invalid chunk: framing too long");
    // Bytes read past the last chunk stay held: they start the next request.
    int n = 0;
    try {
      n = ReceiveBodyBytes(requestBuffer + requestBufferLen, requestBufferSize - 1 - requestBufferLen, timeoutSeconds);
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
    // The peer closed within the body. bodyEnded stays false, and by that ProcessRequestCleanup
    // knows the body is incomplete.
    if (n < 1) return false;
    requestBufferLen += n;
    requestBuffer[requestBufferLen] = 0;
  }
}

// Delivers the body with its framing removed but still compressed if it was sent so. False means
// that there is no more data.
bool DAVClient::GetRawSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds) {
  if (chunked) return GetChunkedSocketData(buffer, outLength, maxLength, timeoutSeconds);
  return GetStandardSocketData(buffer, outLength, maxLength, timeoutSeconds);
}

bool DAVClient::GetUncompressedSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds) {
  *outLength = 0;
  if (!inflateInfo.initialised || inflateInfo.state == kInflateStreamEnded || maxLength <= 0) return false;
  z_stream& z = inflateInfo.stream;
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = static_cast<uInt>(maxLength);
  int produced = 0;
  // Goes on until at least one byte is produced, because a false return tells the caller that the
  // body is over. Inflate may well consume input, such as the stream header, without making any
  // output.
  while (produced == 0 && z.avail_out > 0 && inflateInfo.state != kInflateStreamEnded) {
    if (inflateInfo.state == kInflateReading && inflateInfo.incomingBufferLen < kInflateBufferLength) {
      int inLength = 0;
      if (GetRawSocketData(inflateInfo.incomingBuffer + inflateInfo.incomingBufferLen, &inLength,
                           kInflateBufferLength - inflateInfo.incomingBufferLen, timeoutSeconds))
        inflateInfo.incomingBufferLen += inLength;
      else
        inflateInfo.state = kInflateInputEnded;
    }
    // Set again in each round: leftover input is moved to the front of incomingBuffer below, so
    // the pointer inflate left behind is no longer right.
    z.next_in = reinterpret_cast<Bytef*>(inflateInfo.incomingBuffer);
    z.avail_in = static_cast<uInt>(inflateInfo.incomingBufferLen);
    const uInt outBefore = z.avail_out;
    const int result = inflate(&z, Z_NO_FLUSH);
    // Inflate reports what it left over: of 1000 bytes with 200 remaining in avail_in, 800 were
    // taken.
    const int taken = inflateInfo.incomingBufferLen - static_cast<int>(z.avail_in);
    const int made = static_cast<int>(outBefore - z.avail_out);
    produced += made;
    // Adds what inflating gained over the received bytes; it can be negative in a round that takes
    // more than it makes.
    if (server != nullptr) server->CountTraffic(DAVServer::kTrafficInflateGain, made - taken);
    if (result == Z_STREAM_END) {
      inflateInfo.state = kInflateStreamEnded;
    } else if (result == Z_BUF_ERROR) {
      // Z_BUF_ERROR only says that inflate could not get further with what it had. That is no
      // failure while more input can come, but it is one after the input has ended.
      if (inflateInfo.state == kInflateInputEnded)
        OV_THROW(xInsufficientData, "Incomplete incoming data stream");
    } else if (result != Z_OK) {
      OV_THROW_FORMAT(xInflateError, "Inflate returned error (%d): %s", result, z.msg != nullptr ? z.msg : "");
    }
    if (taken > 0) {
      std::memmove(inflateInfo.incomingBuffer, inflateInfo.incomingBuffer + taken,
                   static_cast<size_t>(inflateInfo.incomingBufferLen - taken));
      inflateInfo.incomingBufferLen -= taken;
    }
    // No input taken, none coming and nothing made: the stream is cut short.
    if (made == 0 && taken == 0 && inflateInfo.state == kInflateInputEnded)
      OV_THROW(xInsufficientData, "Incomplete incoming data stream");
  }
  *outLength = produced;
  return produced > 0;
}

bool DAVClient::GetSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds) {
  const uint32 started = port::GetMillisecondTicks();
  const bool result = deflate ? GetUncompressedSocketData(buffer, outLength, maxLength, timeoutSeconds)
                              : GetRawSocketData(buffer, outLength, maxLength, timeoutSeconds);
  const int elapsed = static_cast<int>(port::GetMillisecondTicks() - started);
  // This only reports a slow read and does not stop it; the extra second allows for the slices in
  // which ReceiveBodyBytes waits.
  if (elapsed > timeoutSeconds * 1000 + 1000 && LogConnections())
    OV_DEBUG_PRINT(3, "TC Fail: %s (%d)", deflate ? "GetSocketData (comp)" : "GetSocketData (raw)", elapsed);
  return result;
}

// Lets code that knows just a function and an untyped pointer read the body. The connection
// argument must be the DAVClient itself.
bool DAVClient::ReadRequestBodyCallback(char* buffer, int* outLength, int maxLength, void* connection) {
  return static_cast<DAVClient*>(connection)->GetSocketData(buffer, outLength, maxLength, kBodyReadTimeoutSeconds);
}

void DAVClient::DiscardRequestBody() {
  char sink[1024];
  int length = 0;
  // Reads the raw body, so a deflated one is thrown away without being inflated, and what lies
  // behind the end of the compressed stream is removed too.
  while (GetRawSocketData(sink, &length, sizeof(sink), kBodyReadTimeoutSeconds)) {
  }
}

// Reports whether the body was read to its end, the condition under which KeepFollowingBytes may
// treat the remaining bytes as a request. The rest of a chunked body is read off first; an unread
// body with a Content-Length is not, and closes the connection instead.
bool DAVClient::ProcessRequestCleanup() {
  if (keepAlive && chunked && !bodyEnded) {
    try {
      DiscardRequestBody();
    } catch (OVException& e) {
      OV_RETHROW(e);
    }
  }
  if (chunked) return bodyEnded;
  return bodyConsumed >= contentLength;
}

// ---- Dispatch ---------------------------------------------------------------------------

bool DAVClient::ProcessRequest() {
  try {
    switch (requestKind) {
      case kDAVRequestHead: OnHead(); break;
      case kDAVRequestGet: OnGet(); break;
      case kDAVRequestPropFind: OnPropFind(); break;
      case kDAVRequestPropPatch: OnPropPatch(); break;
      case kDAVRequestMkCol: OnMkCol(); break;
      case kDAVRequestDelete: OnDelete(); break;
      case kDAVRequestPut: OnPut(); break;
      case kDAVRequestCopy: OnCopy(); break;
      case kDAVRequestMove: OnMove(); break;
      case kDAVRequestLock: OnLock(); break;
      case kDAVRequestUnlock: OnUnlock(); break;
      case kDAVRequestOptions: OnOptions(); break;
      case kDAVRequestPost: OnPost(); break;
      case kDAVRequestOther: SendTextResponse(405, "Unknown request method"); break;
    }
  } catch (OVException& e) {
    // Only xNotConfigured is answered here. Other errors pass on to ServeOneRequest, skip the
    // cleanup below and so end the connection.
    if (e.GetCode() != xNotConfigured) OV_RETHROW(e);
    if (g_debugLevel >= 3) {
      TDebugLogLock lock;
      DebugPrint("Not configured in web client: %s", static_cast<const char*>(OVException::GetReportText(2, &e, nullptr)));
    }
    // Silence would leave the client waiting for an answer that never
    // comes; it learns that the service cannot serve it yet.
    if (!responseStarted) SendTextResponse(503, "Not configured");
  }
  return ProcessRequestCleanup();
}

// ---- Responses ----------------------------------------------------------------------------

const char* DAVClient::GetReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "HTTP Version not supported";
    // An unlisted status still gets some text, so the status line keeps its three parts.
    default: return "_";
  }
}

// Every answer passes through here. While bufferingResponse is set, text only collects in
// responseHeader; the first call after that sends the collected head together with its own text. A
// negative length means that text ends in a NUL and is measured.
void DAVClient::Send(const char* text, int length) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (bufferingResponse) {
    responseHeader.AppendBytes(text, length);
    return;
  }
  try {
    if (responseHeader.NotEmpty()) {
      responseHeader.AppendBytes(text, length);
      // The head is copied and the member emptied before sending, so that a later Send does not
      // put the same head in front of its text again.
      const CStr head = responseHeader;
      responseHeader.Empty();
      SendRaw(head, head.Len(), kSendTimeoutSeconds);
    } else if (length > 0) {
      SendRaw(text, length, kSendTimeoutSeconds);
    }
  } catch (OVException& e) {
    // The handler goes on; the next receive finds the peer gone.
    responseHeader.Empty();
    if (LogConnections()) OV_REPORT_ERROR(4, 1, &e, "DAVClient: Send string failed");
  }
}

void DAVClient::SendStatusLine(int status) {
  if (LogConnections()) OV_DEBUG_PRINT(5, "Sending response code: %d", status);
  Send(CStr::FromFormat("HTTP/1.1 %d %s\r\n", status, GetReasonPhrase(status)));
}

void DAVClient::SendHeader(const char* name, const char* value) {
  Send(CStr::FromFormat("%s: %s\r\n", name, value));
}

void DAVClient::SendContentLength(int64 length) { Send(CStr::FromFormat("Content-Length: %I64d\r\n", length)); }

void DAVClient::SendLastModified(int64 lastModified) {
  char date[kRFC1123DateSize];
  Send(CStr::FromFormat("Last-Modified: %s\r\n", FormatRFC1123Date(lastModified, date)));
}

// Does not write the blank line that ends the head, so callers can add headers of their own. A
// null contentType or a lastModified of 0 leaves that header out.
void DAVClient::SendStandardHeaders(const char* contentType, int64 length, int64 lastModified) {
  Send("Server: Orvane DAV\r\n");
  char date[kRFC1123DateSize];
  SendHeader("Date", FormatRFC1123Date(GetCurrentUnixTime(), date));
  if (contentType != nullptr) SendHeader("Content-Type", contentType);
  SendContentLength(length);
  if (lastModified != 0) SendLastModified(lastModified);
  // A page of another local origin may still point a script, style or
  // image element at this server (such loads are not refused at the door
  // when a browser sends no Sec-Fetch-Site): the browser must neither run
  // a file whose type it guessed nor hand the answer to that page.
  Send("X-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n");
}

// Sends a complete answer. A negative bodyLength means that body ends in a NUL and is measured,
// while a null body counts as length 0 whatever was passed.
void DAVClient::SendResponse(int status, const char* contentType, const char* body, int64 bodyLength,
                             const char* extraHeaders, int extraLength, int64 lastModified) {
  if (bodyLength < 0) bodyLength = body != nullptr ? static_cast<int64>(std::strlen(body)) : 0;
  if (body == nullptr) bodyLength = 0;
  SendResponseHead(status, contentType, bodyLength, extraHeaders, extraLength, lastModified);
  for (int64 sent = 0; sent < bodyLength;) {
    // Send takes an int, so a large body goes out in pieces of at most 1 << 30 bytes; one of 3 GiB
    // takes three.
    const int piece = static_cast<int>(std::min<int64>(bodyLength - sent, 1 << 30));
    Send(body + sent, piece);
    sent += piece;
  }
}

// Sends just the head, for handlers that then send contentLength bytes of body themselves.
void DAVClient::SendResponseHead(int status, const char* contentType, int64 contentLength, const char* extraHeaders,
                                 int extraLength, int64 lastModified) {
  // Set before anything is sent: from here on an error must not start a second answer on top of
  // this one.
  responseStarted = true;
  bufferingResponse = true;
  responseHeader.Reserve(400);
  SendStatusLine(status);
  SendStandardHeaders(contentType, contentLength, lastModified);
  if (extraHeaders != nullptr) Send(extraHeaders, extraLength);
  // Switched off before the blank line, so that this last Send releases the collected head and the
  // whole head goes out in a single send.
  bufferingResponse = false;
  Send("\r\n");
}

void DAVClient::SendTextResponse(int status, const char* text) { SendResponse(status, "text/plain", text); }

// ---- Built-in verbs ------------------------------------------------------------------------

void DAVClient::OnUnsupportedMethod() { SendTextResponse(405, nullptr); }

void DAVClient::OnGet() { OnUnsupportedMethod(); }
void DAVClient::OnPropFind() { OnUnsupportedMethod(); }
void DAVClient::OnMkCol() { OnUnsupportedMethod(); }
void DAVClient::OnDelete() { OnUnsupportedMethod(); }
// A PUT body is not preloaded, so with this answer it stays unread, and unless it is empty the
// connection closes afterwards.
void DAVClient::OnPut() { OnUnsupportedMethod(); }
void DAVClient::OnCopy() { OnUnsupportedMethod(); }
void DAVClient::OnMove() { OnUnsupportedMethod(); }
void DAVClient::OnHead() { OnUnsupportedMethod(); }
void DAVClient::OnPost() { OnUnsupportedMethod(); }

// Accepts the request without looking at the properties in its body; nothing is stored.
void DAVClient::OnPropPatch() { SendResponse(200, nullptr, nullptr); }

// OnLock keeps no record of the tokens it hands out, so there is nothing to look up or release
// here.
void DAVClient::OnUnlock() { SendResponse(204, nullptr, nullptr); }

// Builds its head without bufferingResponse, so each line goes out in a send of its own. The
// length of 0 and the closing blank line complete the answer.
void DAVClient::OnOptions() {
  SendStatusLine(200);
  SendStandardHeaders("text/html", 0, 0);
  SendHeader("MS-Author-Via", "DAV");
  SendHeader("DASL", "<DAV:sql>");
  SendHeader("DAV", "1, 2");
  SendHeader("Public",
             "OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, UNLOCK, SEARCH");
  SendHeader("Allow", "OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, UNLOCK");
  Send("\r\n");
}

// Fills in only what the body names. With an empty body, one that does not parse, or missing
// elements, the fields keep the values the caller's DAVLockRequest came with.
void ParseLockRequestBody(const char* body, DAVLockRequest* request) {
  if (body == nullptr || *body == 0) return;
  TXMLDocument doc;
  if (doc.Parse(body, true) != 1) return;
  // Drops the namespace prefix, which each client picks for itself: "D:exclusive" gives
  // "exclusive".
  auto localName = [](const TXMLElement* e) -> CStr {
    const char* name = e->name.text;
    const char* colon = std::strchr(name, ':');
    return CStr(colon != nullptr ? colon + 1 : name);
  };
  if (TXMLElement* scope = doc.FindElementByPath("DAV:lockinfo\\DAV:lockscope")) {
    // The value is the name of the first child element, not text: a scope element that contains
    // "D:shared" gives "shared".
    TXMLElement* first = scope->children.GetHead();
    if (first != nullptr) request->lockScope = localName(first);
  }
  if (TXMLElement* type = doc.FindElementByPath("DAV:lockinfo\\DAV:locktype")) {
    TXMLElement* first = type->children.GetHead();
    if (first != nullptr) request->lockType = localName(first);
  }
  TXMLElement* href = doc.FindElementByPath("DAV:lockinfo\\DAV:owner\\DAV:href");
  TXMLElement* ownerElement = doc.FindElementByPath("DAV:lockinfo\\DAV:owner");
  // An owner given as a href wins over plain text. ownerIsHref records which it was, so that
  // OnLock can wrap it the same way in its answer.
  if (href != nullptr && *href->GetText() != 0) {
    request->owner = href->GetText();
    request->ownerIsHref = true;
  } else if (ownerElement != nullptr && *ownerElement->GetText() != 0) {
    request->owner = ownerElement->GetText();
    request->ownerIsHref = false;
  }
}

// Answers as if the lock were granted, echoing the requested type, scope and owner. No lock is
// recorded, so a second LOCK on the same path succeeds as well.
void DAVClient::OnLock() {
  // fetch_add returns the value before the addition, so the first token has number 1. Being
  // atomic, it gives connections on different threads different numbers.
  const int32 number = g_lockTokenCounter.fetch_add(1) + 1;
  // Padding to eight digits fills the last group to twelve characters: number 1 ends in
  // "00a000000001". Tokens of one process differ only in this number, which starts again when the
  // process does.
  const CStr token = CStr::FromFormat("opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0%08d", number);
  DAVLockRequest request;
  const char* body = GetPreloadedBody();
  if (body != nullptr && contentLength > 0) ParseLockRequestBody(body, &request);
  const CStr& lockType = request.lockType;
  const CStr& lockScope = request.lockScope;
  const CStr& owner = request.owner;
  const bool ownerIsHref = request.ownerIsHref;

  CStr answer = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\">";
  answer += "<a:lockdiscovery><a:activelock><a:locktype><a:";
  // Type, scope, owner, depth and timeout come from the client and are encoded, so that they can't
  // break the XML of the answer.
  answer += XMLEncode(lockType);
  answer += "/></a:locktype><a:lockscope><a:";
  answer += XMLEncode(lockScope);
  answer += "/></a:lockscope><a:depth>";
  answer += XMLEncode(GetHeader("Depth", "Infinity"));
  answer += "</a:depth><a:owner>";
  if (ownerIsHref) answer += "<a:href>";
  answer += XMLEncode(owner);
  if (ownerIsHref) answer += "</a:href>";
  answer += "</a:owner>";
  // The client's wish is repeated as it came; without the header the element is left out.
  if (const char* timeout = GetHeader("Timeout", nullptr)) {
    answer += "<a:timeout>";
    answer += XMLEncode(timeout);
    answer += "</a:timeout>";
  }
  answer += "<a:locktoken><a:href>";
  answer += token;
  answer += "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>";
  // The token goes out twice, in this header and in the body above, and both must be the same.
  const CStr lockHeader = CStr::FromFormat("Lock-Token: <%s>\r\n", static_cast<const char*>(token));
  SendResponse(200, "text/xml; charset=\"utf-8\"", answer, answer.Len(), lockHeader);
}
