// TamberHTTP: the one way the program makes outgoing HTTP and HTTPS requests.
//
// A thin layer over libcurl's easy interface: MakeRequest performs one
// blocking request and fills an HTTPResult with the status, the answer's
// headers and body, byte counts and the MD5 digests of the bytes sent and
// received; the wrappers fix the method and the shape of the body. Bodies
// stream through callbacks (HTTPResult.h), optionally deflated on the way
// out. Proxies come only from the client's own setting, never from the
// environment. HTTPS peers are checked against the program's "cacert.pem"
// and the system's trusted certificates.
//
// Thread rule: MakeRequest may run on several threads at once on one client;
// each request has its own library handle. The settings are made by the
// owner before requests start.
//
// Failures: every request throws OVException. Transport failures of the
// library (table in TamberHTTP.cpp: codes 2, 4, 6, 43, 55, 56, 59) are first
// reported to the transport-failure hook, which marks the program offline; a
// failure raised inside a callback (the caller's own, or 7
// "xInsufficientData", 44 "xSendCutoff", 50 "xParseHeaderFailed", 79
// "xDeflateError") is rethrown with this location added and is not reported
// to the hook. A non-2xx answer is no failure: callers read result.status.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"

typedef void CURL;
class BandwidthLimiter;

// ---- Seams to the layers above ---------------------------------------------------
//
// The online check registers the hook that marks the program offline; every
// transport failure of any request calls it before the failure is thrown.
using HTTPTransportFailureHook = void (*)();
void SetHTTPTransportFailureHook(HTTPTransportFailureHook hook);
// The process's start options register where the settings file lies in
// portable mode ("" otherwise); "cacert.pem" is then kept beside it.
using HTTPSettingsPathHook = CStr (*)();
void SetHTTPSettingsPathHook(HTTPSettingsPathHook hook);

// A stand-in for the network, for the fuzz harnesses and their replay tests,
// which must reach no server; the program never sets one. While a source is
// set, MakeRequest opens no connection: the request's body is read from its
// source as it would be sent, then the source gives the raw answer (status
// line, header lines, blank line, body), which is taken in through the same
// callbacks as a real one. An interim block (1xx, a redirect) is followed
// directly by the next block, or ends the answer as a redirect that is not
// followed does; a HEAD answer has no body; the body is cut at its
// Content-Length, and one shorter than that fails as a cut-off transfer.
// A source that answers false fails the request as a refused connection.
// Null removes the source. Set while no request runs.
using HTTPAnswerSource = bool (*)(int method, const char* url, CStr& answer);
void SetHTTPAnswerSource(HTTPAnswerSource source);

// ---- Proxy types -----------------------------------------------------------------

enum HTTPProxyType {
  kHTTPProxyHTTP = 0,
  kHTTPProxyHTTP10 = 1,
  kHTTPProxySOCKS4 = 2,
  kHTTPProxySOCKS5 = 3,
  kHTTPProxySOCKS4A = 4,
  kHTTPProxySOCKS5Hostname = 5,
};

// "http" 0, "http10" 1, "socks4" 2, "socks5" 3, "socks4a" 4, "socks5hn" 5,
// compared case-sensitively; any other word (or null) gives 0.
int ParseProxyType(const char* word);
// The library's proxy type (curl_proxytype) of a proxy type; anything
// unknown is an HTTP proxy.
int CurlProxyTypeFromProxyType(int type);

// ---- Text and URL helpers ------------------------------------------------------

// "http://" gives isSSL false, "https://" true; any other start gives false.
// The host runs to the first '/' after the prefix, the path is the rest from
// that '/'; without one the path is "/".
bool ParseHTTPURL(const char* url, CStr& outHost, CStr& outPath, bool& outIsSSL);
// Whether host ("name[:port]", "[v6]:port") names this machine's loopback
// interface: 127.0.0.0/8, ::1, "localhost" or a name under ".localhost"
// (which the HTTP library resolves to loopback itself, never through DNS).
// Secrets may travel over plain HTTP only to such a host: nothing leaves the
// machine.
bool IsLoopbackHost(const char* host);
// Offset of the first line of text, from offset from on, that begins with
// name, letter case ignored: header names are case-insensitive, and HTTP/2
// answers and many proxies send them in lower case. A name inside another
// header ("X-Original-Content-Length:") or inside a value is never taken.
// -1 when no line begins with it.
int FindHeaderAtLineStart(const CStr& text, const char* name, int from = 0);
// The text after name (case-insensitive; at the start of a line when one
// has it there, else its first place anywhere) up to the next CR,
// unchanged; false when the name or the CR is missing.
bool GetHeaderValue(const char* name, const char* headers, CStr& out);
// The 32 characters after "ETag: " at the start of a line (any letter
// case), blanks and double quotes skipped; fewer when the text ends. False
// without such a header.
bool ParseETagHeader(const char* headers, CStr& out);
// The CA bundle file that HTTPS peers are checked against, written from the
// built-in bundle when missing; "" when none could be provided. Serialised on
// a process-wide lock; never throws.
CStr GetCACertificatePath();

class TamberHTTP {
 public:
  enum Method { kGet = 0, kPut = 1, kPost = 2, kDelete = 3, kHead = 4 };

  TamberHTTP();
  // Frees the cached handles (SetReuseConnection(false)).
  ~TamberHTTP();
  TamberHTTP(const TamberHTTP&) = delete;
  TamberHTTP& operator=(const TamberHTTP&) = delete;

  // "scheme://user:password@host:port", every part but the host optional;
  // null or "" means no proxy.
  void SetProxyServer(const char* proxy);
  CStr GetProxyServer() const;
  // Keep library handles, and with them their open connections, between
  // requests: up to kIdleHandleLimit, one for each request that ran at the
  // same time, so that parallel transfers on one client each find a
  // connection open. Turning it off frees the cached handles.
  void SetReuseConnection(bool on);
  // Socket buffer sizes of new connections; 0 leaves the system's default,
  // sizes below 16384 are never applied.
  void SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize);
  // The pair of limiters (upload first, download second), not owned; null
  // means no limits.
  void SetBandwidthLimiter(BandwidthLimiter* pair);

  // The library's global set-up and clean-up; called by the process entry
  // while no other thread uses the library.
  static void GlobalInit();
  static void GlobalCleanup();

  // Performs one request (see the top of this file for failures).
  //  useSSL: https, else http. method: Method. host: name[:port]. path: from
  //  '/', with any query. extraHeaders: lines separated by CR LF, or null.
  //  stallTimeout: seconds in which at least one byte must move (0: none).
  //  readFn/readData: the body source; contentLength its length (-1:
  //  unknown, sent chunked). writeFn/writeData: the sink of a 2xx body
  //  (without it the body goes into result.body). headerFn: once per final
  //  answer. maxSendSpeed: bytes per second when above 0. compress: send the
  //  body deflated ("Content-Encoding: deflate"). rewindFn/rewindData: start
  //  the body again (null: the body cannot be sent twice). progressFn: may
  //  cancel by throwing. resumeFrom: first byte of a download, 0 for all.
  void MakeRequest(HTTPResult& result, bool useSSL, int method, const char* host, const char* path,
                   const CStr* extraHeaders, unsigned stallTimeout, void* readData, void* writeData,
                   HTTPWriteFn writeFn, HTTPReadFn readFn, int64 contentLength,
                   HTTPHeaderFn headerFn, int maxSendSpeed, bool compress, HTTPRewindFn rewindFn,
                   void* rewindData, HTTPProgressFn progressFn, void* progressData,
                   int64 resumeFrom);

  // ---- Wrappers: MakeRequest with the method and body shape fixed ----------------

  // DELETE, stall time-out 20 s.
  void MakeDeleteRequest(HTTPResult& result, bool useSSL, const char* host, const char* path,
                         const CStr* extraHeaders);
  // HEAD, stall time-out 10 s.
  void MakeHeadRequest(HTTPResult& result, bool useSSL, const char* host, const char* path,
                       const CStr* extraHeaders);
  // GET with the body into result.body.
  void MakeGetRequest(HTTPResult& result, bool useSSL, const char* host, const char* path,
                      const CStr* extraHeaders, unsigned stallTimeout);
  void MakeGetRequestWithCallbacks(HTTPResult& result, bool useSSL, const char* host,
                                   const char* path, const CStr* extraHeaders, int64 resumeFrom,
                                   HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* writeData,
                                   HTTPProgressFn progressFn, void* progressData,
                                   unsigned stallTimeout);
  // POST of a text, rewindable.
  void MakePostRequest(HTTPResult& result, bool useSSL, const char* host, const char* path,
                       const CStr* extraHeaders, const CStr& body, unsigned stallTimeout);
  void MakePostRequestFromString(HTTPResult& result, bool useSSL, const char* host,
                                 const char* path, const CStr* extraHeaders, const CStr& body,
                                 HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* writeData,
                                 unsigned stallTimeout, HTTPProgressFn progressFn,
                                 void* progressData);
  // POST of the bytes [start, end) of buffer, rewindable.
  void MakePostRequestFromBuffer(HTTPResult& result, bool useSSL, const char* host,
                                 const char* path, const CStr* extraHeaders, const char* buffer,
                                 int start, int end, unsigned stallTimeout);
  void MakePostRequestFromCallback(HTTPResult& result, bool useSSL, const char* host,
                                   const char* path, const CStr* extraHeaders,
                                   int64 contentLength, HTTPReadFn readFn, void* readData,
                                   HTTPRewindFn rewindFn, void* rewindData,
                                   unsigned stallTimeout);
  // POST from an open file through readFn (readData = file); not rewindable.
  void MakePostRequestFromReader(HTTPResult& result, bool useSSL, const char* host,
                                 const char* path, const CStr* extraHeaders, int64 contentLength,
                                 HTTPReadFn readFn, FILE* file, unsigned stallTimeout);
  // POST of a whole open file (its size from GetStreamSize).
  void MakePostRequestFromFile(HTTPResult& result, bool useSSL, const char* host,
                               const char* path, const CStr* extraHeaders, FILE* file,
                               unsigned stallTimeout);
  // PUT of a text; not rewindable.
  void MakePutRequest(HTTPResult& result, bool useSSL, const char* host, const char* path,
                      const CStr* extraHeaders, const CStr& body, unsigned stallTimeout,
                      bool compress);
  // PUT from a callback; not rewindable.
  void MakePutRequestFromCallback(HTTPResult& result, bool useSSL, const char* host,
                                  const char* path, const CStr* extraHeaders,
                                  int64 contentLength, HTTPReadFn readFn, void* readData,
                                  int maxSendSpeed, unsigned stallTimeout, bool compress,
                                  HTTPProgressFn progressFn, void* progressData);

  // Set directly by the owners before requests start.
  bool traceRequests;    // protocol trace into the debug log (level 5)
  // Use SetReuseConnection to change. Atomic: a read sets it while other
  // threads' requests on the same client look at it.
  std::atomic<bool> reuseConnection;
  bool expectContinue;   // POST without proxy asks for "Expect: 100-continue"
  bool verifyHost;       // check the certificate's host name on HTTPS
  // MD5 of every answer body into HTTPResult::md5Received. A client whose
  // reads keep a digest of their own (over several ranged answers) turns it
  // off: a second pass over every downloaded byte costs a core's worth of
  // time in a restore. md5Received is then all zeros.
  bool digestReceived;
  // Asked before each request goes out on its connection, new or kept, with
  // the connection's local and peer address (on the request's thread). A
  // refusal (false, with its reason) ends the request before a byte of it is
  // sent: it fails with 97 "xAccessDenied" and the reason, and the
  // connection is dropped. Empty: no check.
  using ConnectionCheck =
      std::function<bool(const sockaddr_storage& local, const sockaddr_storage& peer, CStr& reason)>;
  ConnectionCheck connectionCheck;

 private:
  CURL* AcquireHandle();
  void ReleaseHandle(CURL* handle, bool keep);

  uint32 socketSendBufferSize;
  uint32 socketReceiveBufferSize;
  char userAgent[128];
  BandwidthLimiter* bandwidthLimiters;
  static constexpr size_t kIdleHandleLimit = 16;
  TFastMutex handleLock;
  std::vector<CURL*> idleHandles;
  CStr proxyServer;
  mutable TFastMutex proxyLock;
};
