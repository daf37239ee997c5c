// DAVClient: one accepted HTTP/1.1 connection of a DAVServer.
//
// On its worker thread the connection reads requests one after another
// (keep-alive), parses each head in place, hands the body to the handler
// preloaded or as a stream (plain, chunked, deflate-encoded), lets the
// admission hook refuse the request, dispatches it by method to a virtual
// verb handler and writes the answer. The base answers OPTIONS, LOCK, UNLOCK
// and PROPPATCH itself and every other verb with 405; subclasses override
// the handlers they serve.
//
// Framing rules the request loop keeps: a body ends at its Content-Length
// (digits only, at most 5 GiB, every Content-Length header alike) or at its
// last chunk (trailer fields allowed), and bytes after it (a pipelined next
// request) stay for the next request. A request the loop cannot take is
// answered 400 and the connection closed: a malformed head (a bare CR, a
// target that is not origin-form, no HTTP/1.0 or HTTP/1.1 version, a path
// that is not UTF-8 or holds a NUL byte after decoding), a head beyond the
// buffer limit, a malformed or conflicting Content-Length, malformed chunk
// framing. A request line longer than a target may be is answered 414, a
// version other than 1.x 505.
//
// Ownership: made by DAVServer::CreateClient, owned and deleted by the
// server's worker that serves it. Thread rule: one thread at a time (the
// accept thread until queued, then one worker); other connections' handlers
// may read GetPeerAddress and GetPath through the server's active list,
// under that list's lock.
#pragma once

#include <netinet/in.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "net/SocketTransfer.h"

class DAVServer;
typedef struct ssl_ctx_st SSL_CTX;

enum DAVRequestKind {
  kDAVRequestOther = 0,
  kDAVRequestHead = 1,
  kDAVRequestGet = 2,
  kDAVRequestPropFind = 3,
  kDAVRequestPropPatch = 4,
  kDAVRequestMkCol = 5,
  kDAVRequestDelete = 6,
  kDAVRequestPut = 7,
  kDAVRequestCopy = 8,
  kDAVRequestMove = 9,
  kDAVRequestLock = 10,
  kDAVRequestUnlock = 11,
  kDAVRequestOptions = 12,
  kDAVRequestPost = 13,
};

// Method names by DAVRequestKind, "UNKNOWN" first, for log messages.
extern const char* const DAVRequestKindNames[14];

// Decodes "%xy" escapes of text in place (either letter case; a foreign
// digit counts as 0; a '%' with fewer than two characters after it ends the
// text) and, when plusAsSpace, turns '+' into a space. Never throws.
void URLDecodeInPlace(char* text, bool plusAsSpace);

// What a LOCK request asks for: the answer's defaults until its body says
// otherwise.
struct DAVLockRequest {
  CStr lockType = "write";
  CStr lockScope = "exclusive";
  // Nobody keeps the lock; the owner only has to look like one.
  CStr owner = "http://localhost/orvane/lockowner";
  bool ownerIsHref = true;
};

// Reads a LOCK body (NUL-terminated; may be null): the first child of
// lockinfo\lockscope and of lockinfo\locktype by local name, the owner's
// href text or else its plain text. A body that is no XML leaves request
// as it was. Never throws but std::bad_alloc.
void ParseLockRequestBody(const char* body, DAVLockRequest* request);

class DAVClient : public TamberListLinks<DAVClient> {
 public:
  // The largest request target, and the largest head plus preloaded body.
  static constexpr int kMaxTargetLength = 51200;
  // A request line still without its end past this many bytes cannot carry
  // a target the server takes: answered 414 without waiting for the rest.
  static constexpr int kMaxRequestLineLength = kMaxTargetLength + 1024;
  static constexpr int kMaxRequestLength = 1048576;
  static constexpr int kInlineBufferSize = 16384;
  static constexpr int kInflateBufferLength = 16384;
  // The largest Content-Length taken: 5 GiB.
  static constexpr int64 kMaxContentLength = 5368709120LL;

  DAVClient();
  // Closes the socket and frees the TLS state when the request loop did not.
  virtual ~DAVClient();

  DAVClient(const DAVClient&) = delete;
  DAVClient& operator=(const DAVClient&) = delete;

  // ---- Socket I/O (virtual so that a test or fuzz harness can feed bytes) --

  // Sends all bytes with the time-out; counts them. Throws 6
  // xSendDisconnected, 55 xSocketTimeout.
  virtual void SendRaw(const char* data, int length, int timeoutSeconds);
  // One receive of at most maxLength bytes: the count, 0 when the peer
  // closed, -1 on time-out unless throwOnTimeout. Counts what arrived.
  // Throws 43 xRecvDisconnected, 55 xSocketTimeout (throwOnTimeout only).
  virtual int RecvRaw(char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout);

  // ---- Hooks of subclasses -----------------------------------------------

  // True when the body is to be read whole into the request buffer before
  // dispatch (GetPreloadedBody). Base: false for PUT and for a POST of
  // "multipart/form-data", true otherwise.
  virtual bool WantsRequestBody();

  // Called once the head is parsed, before 100-continue, the body and any
  // verb handler. Returns false to refuse: the hook has then answered (say
  // 401, 403 or 415) and the connection closes without reading the body.
  // Base: admits everything. May throw OVException (closes the connection).
  virtual bool AdmitRequest();

  // Dispatches the parsed request to its verb handler and tells whether the
  // connection may serve another request. A handler failing with 74
  // xNotConfigured is answered 503 (when it had not begun an answer); other
  // failures pass on: the request loop answers 47 xInvalidHTTPRequest (a
  // body's broken framing) with 400 when no answer has begun, logs the rest
  // and closes the connection.
  virtual bool ProcessRequest();

  // Verb handlers. Base answers: 405 for GET, PROPFIND, MKCOL, DELETE, PUT,
  // COPY, MOVE, HEAD and POST; 200 for PROPPATCH; the fixed lock answer for
  // LOCK; 204 for UNLOCK; the capability answer for OPTIONS.
  virtual void OnGet();
  virtual void OnPropFind();
  virtual void OnPropPatch();
  virtual void OnMkCol();
  virtual void OnDelete();
  virtual void OnPut();
  virtual void OnCopy();
  virtual void OnMove();
  virtual void OnLock();
  virtual void OnUnlock();
  virtual void OnOptions();
  virtual void OnHead();
  virtual void OnPost();

  // Whether to answer "Expect: 100-continue" with 100 and read on; false
  // closes the connection without an answer. Base: true.
  virtual bool OnExpectContinue();

  // ---- Set-up and the request loop (the server's) --------------------------

  // Records server, accepted socket and peer; with tls (may be null) makes
  // the connection's TLS state; makes the socket non-blocking. Accept thread,
  // once. Never throws.
  void Attach(DAVServer* server, int socket, const sockaddr_in& peer, SSL_CTX* tls);

  // Serves requests until the connection ends, then closes the socket. The
  // worker's. Never throws.
  void RecvIncomingRequest();

  // Parses the head held in the request buffer, in place. Throws 47
  // xInvalidHTTPRequest. Public for the fuzz harness; the loop's otherwise.
  void ParseHeaders();

  // Exact, case-sensitive method names; anything else is kDAVRequestOther.
  static DAVRequestKind ParseMethod(const char* method);

  // ---- The parsed request (valid from the head's parse to the next one) ----

  DAVServer* GetServer() const { return server; }
  int GetSocket() const { return socketInfo.s; }
  const sockaddr_in& GetPeerAddress() const { return peerAddress; }
  // The peer's port, in host byte order.
  uint16_t GetPeerPort() const;
  // The local port the connection was accepted on (host order), 0 unknown.
  uint16_t GetLocalPort() const;

  DAVRequestKind GetRequestKind() const { return requestKind; }
  const char* GetMethod() const { return method != nullptr ? method : ""; }
  // The decoded path; "CHUNKED" once a chunked body is being read.
  const char* GetPath() const { return path != nullptr ? path : ""; }
  // The text after the first '?', not decoded; null when there is none.
  const char* GetQueryString() const { return queryString; }
  // 11 for HTTP/1.1, 10 otherwise.
  int GetProtocolVersion() const { return protocolVersion; }
  int64 GetContentLength() const { return contentLength; }
  int64 GetBodyConsumed() const { return bodyConsumed; }
  bool IsChunked() const { return chunked; }
  bool IsDeflate() const { return deflate; }
  bool IsKeepAlive() const { return keepAlive; }
  bool IsResponseStarted() const { return responseStarted; }
  // The value of the first header named name (any letter case), or def
  // (may be null). Headers given up once a chunked body is read: def.
  const char* GetHeader(const char* name, const char* def) const;
  int GetHeaderCount() const { return static_cast<int>(headers.size()); }
  // The preloaded body (WantsRequestBody true): GetContentLength() bytes
  // followed by a NUL byte; null when none was preloaded.
  const char* GetPreloadedBody() const;

  // The value of query parameter name (give it with its '=', "dir="):
  // matched only as a whole name at the start of the query or after '&',
  // up to the next '&', URL-decoded with '+' as a space; empty when absent.
  CStr GetQueryParameter(const char* pattern) const;
  // The decimal number after the parameter (0 without digits); def when the
  // parameter is absent.
  int32 GetQueryInteger(const char* pattern, int32 def) const;

  // ---- The request body ------------------------------------------------------

  // The next piece of the body, inflated when deflate-encoded: true with
  // *outLength bytes (at least 1) in buffer, false once the body has ended.
  // Throws 43 xRecvDisconnected, 55 xSocketTimeout, 47 xInvalidHTTPRequest
  // (malformed chunk framing), 7 xInsufficientData (cut-short deflate
  // stream), 78 xInflateError.
  bool GetSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds);
  // The same without inflating.
  bool GetRawSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds);
  // The read callback of streaming writers: GetSocketData of connection
  // (a DAVClient*) with a 45-second time-out.
  static bool ReadRequestBodyCallback(char* buffer, int* outLength, int maxLength, void* connection);
  // Reads and drops the rest of the body. Throws as GetRawSocketData.
  void DiscardRequestBody();
  // After the handler: drops the rest of a chunked body on a keep-alive
  // connection; true when the body was read to its end.
  bool ProcessRequestCleanup();

  // ---- Responses -------------------------------------------------------------

  // The whole answer: status line, standard headers, extraHeaders (complete
  // lines ending in "\r\n"), blank line, body. bodyLength -1: the text's
  // length; extraLength -1 likewise; lastModified 0: no such header. A send
  // failure is logged, not thrown.
  void SendResponse(int status, const char* contentType, const char* body, int64 bodyLength = -1,
                    const char* extraHeaders = nullptr, int extraLength = -1, int64 lastModified = 0);
  // The head alone, announcing contentLength body bytes that the caller
  // then sends itself (SendRaw), or none at all for HEAD. Never throws.
  void SendResponseHead(int status, const char* contentType, int64 contentLength, const char* extraHeaders = nullptr,
                        int extraLength = -1, int64 lastModified = 0);
  // SendResponse with "text/plain" and text (may be null) as body.
  void SendTextResponse(int status, const char* text);
  void SendStatusLine(int status);
  void SendStandardHeaders(const char* contentType, int64 contentLength, int64 lastModified);
  void SendHeader(const char* name, const char* value);
  void SendContentLength(int64 contentLength);
  void SendLastModified(int64 lastModified);
  // Writes text (length -1: its length): buffered while a head is being
  // collected, else sent at once with a 45-second time-out. Never throws.
  void Send(const char* text, int length = -1);
  // The reason phrase of status; "_" for one not in the table.
  static const char* GetReasonPhrase(int status);
  // 405 with an empty text/plain body.
  void OnUnsupportedMethod();

 protected:
  // Body readers behind GetRawSocketData and GetSocketData.
  bool GetStandardSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds);
  bool GetChunkedSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds);
  bool GetUncompressedSocketData(char* buffer, int* outLength, int maxLength, int timeoutSeconds);
  // One receive of body bytes: the count, 0 when the peer closed. Waits up
  // to timeoutSeconds in slices, watching the server's stop flag. Throws 43
  // xRecvDisconnected, 55 xSocketTimeout, 37 xOperationAborted (the server
  // is stopping).
  int ReceiveBodyBytes(char* buffer, int maxLength, int timeoutSeconds);

  // Buffer state, exposed to subclasses that read the raw request.
  char* requestBuffer;
  int requestBufferLen;
  int requestBufferSize;
  int headLength;

 private:
  struct Header {
    const char* name;
    const char* value;
  };
  enum RequestState { kReadingHead = 0, kReadingBody = 1, kRequestComplete = 2 };
  enum InflateState { kInflateReading = 0, kInflateInputEnded = 1, kInflateStreamEnded = 2 };

  // One request: read, admit, dispatch. False when the connection ends.
  bool ServeOneRequest();
  // Reads until the head (and a preloaded body) is complete; false when the
  // connection is to close (already answered where an answer is due).
  bool ReadRequest();
  // The head's checks after parsing; false when the connection is to close.
  bool PrepareBody();
  // The offset just after the head's blank line, -1 while incomplete.
  int FindHeadEnd();
  bool IsHeadComplete();
  // Makes room for at least one more byte; false at the size limit.
  bool GrowRequestBuffer();
  // Moves the bytes held after the current request to the buffer's start.
  void KeepFollowingBytes();
  void ResetRequest();
  void CloseConnection();
  bool RunTLSHandshake();
  void EndInflate();
  // Reads one chunk-size line (and the previous chunk's CR LF, or the last
  // chunk's trailer) from the held bytes: 1 parsed, 0 incomplete. Throws 47.
  int ParseChunkHeader();
  // The connection-level debug messages are the server's choice.
  bool LogConnections() const;

  DAVServer* server;
  sockaddr_in peerAddress;
  int requestState;
  const char* path;
  const char* method;
  const char* queryString;
  std::vector<Header> headers;
  // Where the unread bytes held in the buffer start: body bytes while the
  // body is read, the next request's once it has ended.
  int readPosition;
  // Where FindHeadEnd goes on looking.
  int headScanFrom;
  int64 chunkRemaining;
  // A chunk's data has been read and its closing CR LF is still due.
  bool chunkDataPending;
  int64 contentLength;
  int64 bodyConsumed;
  bool chunked;
  bool chunkedBodyStarted;
  bool bodyEnded;
  bool deflate;
  // Status the head's parse failure is answered with (400, 414 or 505).
  int parseFailureStatus;
  DAVRequestKind requestKind;
  CStr responseHeader;
  bool bufferingResponse;
  int protocolVersion;
  bool keepAlive;
  bool responseStarted;
  bool preloaded;
  // Bytes of a following request held while a preloaded body must end in NUL.
  CStr carriedBytes;
  int carriedBytesLength;
  char inlineBuffer[kInlineBufferSize];
  int64 connectionBytesReceived;
  int64 connectionBytesSent;
  struct {
    z_stream stream;
    bool initialised;
    char incomingBuffer[kInflateBufferLength];
    int incomingBufferLen;
    int state;
  } inflateInfo;
  SocketInfo socketInfo;
};
