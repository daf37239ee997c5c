/*
 * Carries out HTTP and HTTPS requests with libcurl and turns its failures into OVExceptions. The
 * Make wrappers prepare a body source and end in MakeRequest, which takes a handle, sets its
 * options, runs the transfer and judges the outcome; meanwhile the callbacks work on one
 * HTTPTransferContext on its stack. Handles may be kept in a locked idle list, so that a later
 * request finds an open connection. Process-wide state consists of the hooks, the answer source
 * and the CA bundle path, while the switch for unchecked reads belongs to a thread. URL, header
 * and loopback helpers stand beside the client.
 */
#include "net/TamberHTTP.h"

#include <curl/curl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/ConfigProxyServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/port/AtomicFile.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/SocketOwner.h"
#include "foundation/port/TamberPort.h"
#include "net/HTTPTransferContext.h"
#include "net/UncheckedObjectReads.h"

// ---- The built-in CA bundle ----------------------------------------------------
// The PEM bundle is part of the program's data; "cacert.pem" is written
// from it whenever the file is missing.
#ifndef ORVANE_CA_BUNDLE_FILE
#error "ORVANE_CA_BUNDLE_FILE must name the PEM bundle to build in"
#endif
// The assembler copies the bundle's bytes between two symbols, so the size is their difference,
// and the zero byte after the end symbol is not counted. pushsection and popsection put the
// compiler back in the section it was writing. The macro is pasted between string literals and so
// has to be a quoted string itself.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl orvane_ca_bundle_begin\n"
    ".hidden orvane_ca_bundle_begin\n"
    "orvane_ca_bundle_begin:\n"
    ".incbin \"" ORVANE_CA_BUNDLE_FILE "\"\n"
    ".globl orvane_ca_bundle_end\n"
    ".hidden orvane_ca_bundle_end\n"
    "orvane_ca_bundle_end:\n"
    ".byte 0\n"
    ".popsection\n");
// Declared as arrays because the symbol's address is the data; a pointer declaration would read
// the first bytes of the bundle as an address.
extern "C" const char orvane_ca_bundle_begin[];
extern "C" const char orvane_ca_bundle_end[];

namespace {

// Atomic, so that a hook can be replaced while requests run. Users load it once into a local
// variable, test that and call it, so it cannot become null between the test and the call.
std::atomic<HTTPTransportFailureHook> g_transportFailureHook{nullptr};
std::atomic<HTTPSettingsPathHook> g_settingsPathHook{nullptr};

constexpr char kCABundleName[] = "cacert.pem";

// The process-wide CA bundle path and its lock; both live until exit.
TFastMutex& CALock() {
  // Built on first use, which C++ guards against concurrent callers, so it does not depend on the
  // order in which static objects are set up.
  static TFastMutex lock;
  return lock;
}
CStr& CachedCAPath() {
  // The reference is to shared text: hold CALock for as long as it is used.
  static CStr path;
  return path;
}

// Where "cacert.pem" belongs: beside a portable settings file; else beside
// the program when one lies there already; else in the program's folder
// under the common application-data folder.
CStr ChooseCAPath() {
  CStr settingsPath;
  if (HTTPSettingsPathHook hook = g_settingsPathHook.load()) settingsPath = hook();
  if (settingsPath.NotEmpty()) {
    CStr path;
    const int slash = settingsPath.ReverseFind('/');
    // "/opt/x/settings.ini" has its last slash at 6, so the first 7 characters are kept and the
    // result is "/opt/x/cacert.pem". Without a slash the bare file name remains, relative to the
    // working directory.
    if (slash >= 0) settingsPath.Left(slash + 1, path);
    path += kCABundleName;
    return path;
  }
  // The name is appended without a separator, so ProgramDirectory has to end in one; the
  // application-data folder below gets its "/" here.
  const std::string besideProgram = port::ProgramDirectory() + kCABundleName;
  // A missing file is not created beside the program: the choice then falls to the
  // application-data folder.
  if (FileExistsUTF8(besideProgram.c_str())) return CStr(besideProgram.c_str());
  const std::string dir = port::CommonAppDataDirectory();
  port::EnsureDirectory(dir, 0700);
  return CStr((dir + "/" + kCABundleName).c_str());
}

// Position of name in text, preferring an occurrence at the start of a
// line, so that "Content-Length:" is not found inside
// "X-Original-Content-Length:"; -1 when absent.
int FindHeaderName(const CStr& text, const char* name) {
  const int atLineStart = FindHeaderAtLineStart(text, name);
  return atLineStart >= 0 ? atLineStart : text.FindNoCaseFrom(name, 0);
}

[[noreturn]] void ThrowLibraryFailure(CURLcode code, const char* errorText, const char* host) {
  // The error buffer holds the details of this very failure, but libcurl may leave it empty; then
  // the general text for the code stands in.
  const char* text = (errorText != nullptr && errorText[0] != 0) ? errorText : curl_easy_strerror(code);
  switch (code) {
    // A proxy name that cannot be resolved shares this error, and the host in brackets is still
    // the one the request was meant for.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      OV_THROW_FORMAT(xDNSLookupFailed, "DNS lookup failed: %s [%s]", text, host);
    case CURLE_COULDNT_CONNECT:
      OV_THROW_FORMAT(xConnectFailed, "HTTP connection failed: %s [%s]", text, host);
    case CURLE_OPERATION_TIMEDOUT:
      OV_THROW_FORMAT(xSocketTimeout, "HTTP connection timed out: %s", text);
    case CURLE_SSL_CONNECT_ERROR:
      OV_THROW_FORMAT(xSSLConnectFailed, "HTTPS connection failed: %s [%s]", text, host);
    // A server that closes without sending a byte is treated like a broken receive.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
      OV_THROW_FORMAT(xRecvDisconnected, "HTTP receive disconnected: %s", text);
    case CURLE_SEND_ERROR:
      OV_THROW_FORMAT(xSendDisconnected, "HTTP send disconnected: %s", text);
    default:
      OV_THROW_FORMAT(xHTTPRequestFailed, "HTTP error (%d) %s: %s", static_cast<int>(code),
                      curl_easy_strerror(code), text);
  }
}

std::atomic<HTTPAnswerSource> g_answerSource{nullptr};

// One request answered by the answer source instead of the library, through
// the library's own callbacks, in the order the library calls them.
CURLcode PlayAnswer(HTTPAnswerSource source, HTTPTransferContext& context, int method, const char* url) {
  // The whole body is drawn before the answer is asked for, so the read callbacks leave their
  // traces in the context as in a real upload.
  if (method == TamberHTTP::kPut || method == TamberHTTP::kPost) {
    char buffer[CURL_MAX_WRITE_SIZE];
    for (;;) {
      const size_t n = (context.compress ? OnCURLReadDataToSendAndZ : OnCURLReadDataToSend)(
          buffer, 1, sizeof buffer, &context);
      // The abort value is no byte count and has to be tested before n is used as one. The
      // callback's own failure, if it stored one, is what MakeRequest then throws.
      if (n == CURL_READFUNC_ABORT) return CURLE_ABORTED_BY_CALLBACK;
      if (n == 0) break;
    }
  }
  CStr answer;
  // A source that declines looks to the caller like a server that refused the connection.
  if (!source(method, url, answer)) return CURLE_COULDNT_CONNECT;
  // The callbacks take the library's buffers, which they never write to.
  char* text = const_cast<char*>(static_cast<const char*>(answer));
  const int length = answer.Len();
  int at = 0;
  // Header blocks, each up to its blank line. An interim block (1xx, a
  // redirect) leaves no status behind; the next block follows, or nothing,
  // as after a redirect that is not followed.
  for (;;) {
    // Hands over one line at a time, including its line end. For "HTTP/1.1 200 OK\r\n\r\n" the
    // first piece has 17 bytes and the second has 2 and starts with '\r', which ends the block. A
    // line of just "\n" has length 1 and does not count as blank.
    for (bool blank = false; !blank;) {
      // An empty answer means that the server said nothing; one that ends inside a header block
      // was cut off.
      if (at >= length) return at == 0 ? CURLE_GOT_NOTHING : CURLE_PARTIAL_FILE;
      const void* lineEnd = std::memchr(text + at, '\n', static_cast<size_t>(length - at));
      if (lineEnd == nullptr) return CURLE_PARTIAL_FILE;
      const size_t n = static_cast<size_t>(static_cast<const char*>(lineEnd) - (text + at)) + 1;
      blank = n == 2 && text[at] == '\r';
      // As in libcurl's own contract, a return value other than the size given means that the
      // callback refused the data.
      if (OnCURLHeader(text + at, 1, n, &context) != n) return CURLE_WRITE_ERROR;
      at += static_cast<int>(n);
    }
    if (context.result->status != 0) break;
    if (at >= length) return CURLE_OK;
  }
  // A HEAD answer may announce a length but carries no body, so the length check below must not
  // run for it.
  if (method == TamberHTTP::kHead) return CURLE_OK;
  // With 10 bytes left and 4 announced, 4 are delivered and the result is OK. With 4 left and 10
  // announced, 4 are delivered and the last line reports a partial transfer. A negative announced
  // length takes all that is left.
  int64 bodyLength = length - at;
  const int64 announced = context.info.responseContentLength;
  if (announced >= 0 && announced < bodyLength) bodyLength = announced;
  for (int64 sent = 0; sent < bodyLength;) {
    // Pieces are no larger than libcurl's limit of 16384 bytes: a body of 40000 arrives as 16384,
    // 16384 and 7232.
    const size_t n = static_cast<size_t>(std::min<int64>(bodyLength - sent, CURL_MAX_WRITE_SIZE));
    if (OnCURLWriteReceivedData(text + at + sent, 1, n, &context) != n) return CURLE_WRITE_ERROR;
    sent += static_cast<int64>(n);
    // Called after each piece so that a caller can cancel in the middle of a body; a nonzero
    // return stops the transfer.
    if (OnCURLProgress(&context, 0, 0, 0, 0) != 0) return CURLE_ABORTED_BY_CALLBACK;
  }
  return announced > bodyLength ? CURLE_PARTIAL_FILE : CURLE_OK;
}

}  // namespace

void SetHTTPTransportFailureHook(HTTPTransportFailureHook hook) { g_transportFailureHook.store(hook); }
void SetHTTPSettingsPathHook(HTTPSettingsPathHook hook) { g_settingsPathHook.store(hook); }
// Null brings back real transfers. A request loads the source just before its transfer, so a
// change does not affect one that is already being answered.
void SetHTTPAnswerSource(HTTPAnswerSource source) { g_answerSource.store(source); }

// ---- Proxy types ------------------------------------------------------------------

// The settings' scheme table is the one list of names; its numbers are ours.
static_assert(int{kProxyHTTP} == int{kHTTPProxyHTTP} && int{kProxyHTTP10} == int{kHTTPProxyHTTP10} &&
              int{kProxySOCKS4} == int{kHTTPProxySOCKS4} && int{kProxySOCKS5} == int{kHTTPProxySOCKS5} &&
              int{kProxySOCKS4A} == int{kHTTPProxySOCKS4A} &&
              int{kProxySOCKS5Hostname} == int{kHTTPProxySOCKS5Hostname});
int ParseProxyType(const char* word) { return ProxyTypeFromScheme(word); }

// Plain HTTP and any unknown number share the default. SOCKS4A and SOCKS5_HOSTNAME leave name
// resolution to the proxy, whereas SOCKS4 and SOCKS5 have libcurl resolve the host first.
int CurlProxyTypeFromProxyType(int type) {
  switch (type) {
    case kHTTPProxyHTTP10: return CURLPROXY_HTTP_1_0;
    case kHTTPProxySOCKS4: return CURLPROXY_SOCKS4;
    case kHTTPProxySOCKS5: return CURLPROXY_SOCKS5;
    case kHTTPProxySOCKS4A: return CURLPROXY_SOCKS4A;
    case kHTTPProxySOCKS5Hostname: return CURLPROXY_SOCKS5_HOSTNAME;
    default: return CURLPROXY_HTTP;
  }
}

// ---- Text and URL helpers ----------------------------------------------------------

bool IsLoopbackHost(const char* host) {
  if (host == nullptr) return false;
  // "localhost:1@elsewhere" is user information before another host: the
  // HTTP library would go to "elsewhere".
  if (std::strchr(host, '@') != nullptr) return false;
  std::string name(host);
  // "[::1]:8080" has its bracket closed at 4, so the 3 characters from 1 are compared. The text
  // has to be exactly "::1"; longer spellings of the same address return false.
  if (!name.empty() && name[0] == '[') {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  // "localhost:8080" is cut to "localhost". An IPv6 address without brackets is cut at its first
  // colon, so a bare "::1" becomes empty and returns false.
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // One final dot is the absolute form of a DNS name, so "localhost." counts as "localhost".
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  // ".localhost" has 10 characters; asking for more than 10 requires at least one character before
  // the dot, as in "a.localhost".
  if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
  in_addr address{};
  // Only the dotted-quad form: inet_aton would also take "127.1" or hex.
  if (inet_pton(AF_INET, name.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  return false;
}

bool ParseHTTPURL(const char* url, CStr& outHost, CStr& outPath, bool& outIsSSL) {
  if (url == nullptr) return false;
  const char* rest;
  if (strncmp(url, "http://", 7) == 0) {
    outIsSSL = false;
    rest = url + 7;
  } else if (strncmp(url, "https://", 8) == 0) {
    outIsSSL = true;
    rest = url + 8;
  } else {
    return false;
  }
  const char* slash = strchr(rest, '/');
  if (slash == nullptr) {
    outHost = rest;
    outPath = "/";
  } else {
    // Emptied before the host is appended, so url must not point into outHost's own text.
    outHost = CStr();
    outHost.AppendBytes(rest, static_cast<int>(slash - rest));
    outPath = slash;
  }
  return true;
}

// Steps over matches in the middle of a line. In "X-ETag: a\r\nETag: b" a search for "ETag: "
// first hits 2, after a '-', goes on from 3 and returns 11, which follows the '\n'. A start at or
// past the end gives -1.
int FindHeaderAtLineStart(const CStr& text, const char* name, int from) {
  int pos = from;
  while (pos < text.Len() && (pos = text.FindNoCaseFrom(name, pos)) >= 0) {
    if (pos == 0 || text[pos - 1] == '\n') return pos;
    ++pos;
  }
  return -1;
}

// The value starts right behind name, so the caller's name should include the colon and the blank:
// "Content-Length: " gives "42" where "Content-Length:" gives " 42". out changes only on success.
bool GetHeaderValue(const char* name, const char* headers, CStr& out) {
  if (name == nullptr || headers == nullptr || name[0] == 0) return false;
  const CStr text(headers);
  const int pos = FindHeaderName(text, name);
  if (pos < 0) return false;
  const int start = pos + static_cast<int>(strlen(name));
  const int cr = text.Find('\r', start);
  // A value without a '\r' after it is taken as incomplete and reported as absent.
  if (cr < 0) return false;
  out = CStr();
  out.AppendBytes(static_cast<const char*>(text) + start, cr - start);
  return true;
}

bool ParseETagHeader(const char* headers, CStr& out) {
  if (headers == nullptr) return false;
  const CStr text(headers);
  // Only a line of its own: a metadata header ending in "-ETag" is not it.
  const int pos = FindHeaderAtLineStart(text, "ETag: ");
  if (pos < 0) return false;
  const char* p = static_cast<const char*>(text) + pos + 5;  // the blank after the colon
  while (*p == ' ' || *p == '"') ++p;
  // The value ends at the end of its line or its closing quote: a short value
  // never takes the next header with it.
  int n = 0;
  while (n < 32 && p[n] != 0 && p[n] != '\r' && p[n] != '\n' && p[n] != '"') ++n;
  // A value of "" in quotes gives n = 0 and still returns true, with out empty; callers that need
  // a tag have to test for that.
  out = CStr();
  out.AppendBytes(p, n);
  return true;
}

CStr GetCACertificatePath() {
  try {
    // Held through both the choice and the write, so threads of this process do not write the
    // bundle at the same time. The returned text is a copy made before the lock is let go.
    TAutoLock lock(&CALock());
    CStr& cached = CachedCAPath();
    // The file is looked for on each call, so a bundle deleted while the program runs is written
    // again before the next request.
    if (cached.NotEmpty() && FileExistsUTF8(cached)) return cached;
    cached = ChooseCAPath();
    if (!FileExistsUTF8(cached)) {
      // Written whole or not at all: the monitor and the service may both
      // come here at once, and neither may read a half-written bundle.
      const size_t size = static_cast<size_t>(orvane_ca_bundle_end - orvane_ca_bundle_begin);
      // EEXIST means that another process put the file there first, which serves as well. After
      // any other failure the cached path is emptied, so the caller gets "" and the next call
      // tries again.
      if (!port::CreateFileAtomically(cached, orvane_ca_bundle_begin, size, 0644) && errno != EEXIST)
        cached = CStr();
    }
    return cached;
  } catch (...) {
    // A failure here does not stop the request: MakeRequest takes an empty path as a sign to leave
    // libcurl's own CA file setting alone.
    return CStr();
  }
}

// ---- Unchecked reads -----------------------------------------------------------------

namespace {
// A count and not a flag, so that the end of an inner scope does not switch off an outer one. It
// belongs to the thread: a scope affects requests made on the thread that opened it.
thread_local int t_uncheckedObjectReads = 0;
}  // namespace

ScopedUncheckedObjectReads::ScopedUncheckedObjectReads() { ++t_uncheckedObjectReads; }
ScopedUncheckedObjectReads::~ScopedUncheckedObjectReads() { --t_uncheckedObjectReads; }
bool ScopedUncheckedObjectReads::Active() { return t_uncheckedObjectReads > 0; }

// Sets the count aside and restores it at the end. With two unchecked scopes open it goes from 2
// to 0; an unchecked scope opened inside raises it to 1 and back, and the destructor brings back
// 2. This works only if scopes end in reverse order on the same thread, as local objects do.
ScopedCheckedObjectReads::ScopedCheckedObjectReads() : suspended_(t_uncheckedObjectReads) {
  t_uncheckedObjectReads = 0;
}
ScopedCheckedObjectReads::~ScopedCheckedObjectReads() { t_uncheckedObjectReads = suspended_; }

// ---- The client ---------------------------------------------------------------------

TamberHTTP::TamberHTTP()
    : traceRequests(true),
      reuseConnection(false),
      expectContinue(true),
      verifyHost(true),
      digestReceived(true),
      socketSendBufferSize(0),
      socketReceiveBufferSize(0),
      bandwidthLimiters(nullptr) {
  snprintf(userAgent, sizeof(userAgent), "%s HTTP/%d", "Orvane", 86);
}

// Frees the idle handles. A handle that a running request holds is not in the list, so requests
// have to be finished before the client goes away.
TamberHTTP::~TamberHTTP() { SetReuseConnection(false); }

void TamberHTTP::SetProxyServer(const char* proxy) {
  TAutoLock lock(&proxyLock);
  proxyServer = proxy != nullptr ? proxy : "";
}

// Returns a copy made under the lock, so a later SetProxyServer does not change text that a
// request is using.
CStr TamberHTTP::GetProxyServer() const {
  TAutoLock lock(&proxyLock);
  return proxyServer;
}

void TamberHTTP::SetReuseConnection(bool on) {
  reuseConnection = on;
  if (!on) {
    // The list is swapped out under the lock and the handles are freed outside it, because closing
    // connections can take time. A request still running keeps its handle; ReleaseHandle then sees
    // that reuse is off and frees it.
    std::vector<CURL*> freed;
    {
      TAutoLock lock(&handleLock);
      freed.swap(idleHandles);
    }
    for (CURL* handle : freed) curl_easy_cleanup(handle);
  }
}

void TamberHTTP::SetSocketBufferSizes(unsigned receiveSize, unsigned sendSize) {
  socketReceiveBufferSize = receiveSize;
  socketSendBufferSize = sendSize;
}

// Just the pointer is kept, and the destructor does not delete it, so the pair has to outlive the
// requests that use it.
void TamberHTTP::SetBandwidthLimiter(BandwidthLimiter* pair) { bandwidthLimiters = pair; }

// libcurl's global set-up belongs at program start, before other threads use the library.
void TamberHTTP::GlobalInit() { curl_global_init(CURL_GLOBAL_ALL); }

// Comes after the last request and after the clients have freed their handles, since idle handles
// still belong to the library.
void TamberHTTP::GlobalCleanup() { curl_global_cleanup(); }

namespace {

// Both pointers lead to objects that MakeRequest keeps alive for the whole transfer.
struct ConnectionCheckData {
  HTTPTransferContext* context;
  const TamberHTTP::ConnectionCheck* check;
};

// The library's last word before a request goes out on a connection.
int OnCURLPrerequest(void* data, char* peerAddress, char* localAddress, int peerPort, int localPort) {
  // libcurl is C code, so no exception may leave this function; each one is stored in the context,
  // and MakeRequest throws it after the transfer has stopped.
  auto* d = static_cast<ConnectionCheckData*>(data);
  try {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    CStr reason;
    // Addresses that cannot be parsed refuse the connection without asking the check, which could
    // not judge them.
    if (!port::MakeSocketAddress(localAddress, localPort, &local) ||
        !port::MakeSocketAddress(peerAddress, peerPort, &peer)) {
      reason = CStr::FromFormat("The connection's addresses are unknown (%s, %s)", peerAddress != nullptr ? peerAddress : "",
                                localAddress != nullptr ? localAddress : "");
    } else if ((*d->check)(local, peer, reason)) {
      return CURL_PREREQFUNC_OK;
    }
    d->context->StoreFailure(OVException(xAccessDenied, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xAccessDenied",
                                         static_cast<const OVException*>(nullptr), reason),
                             nullptr, 0, nullptr);
  } catch (const OVException& e) {
    d->context->StoreFailure(e, __FILE__, __LINE__, "TamberHTTP::MakeRequest");
  } catch (...) {
    d->context->StoreFailure(OVException(xAccessDenied, __FILE__, __LINE__, "TamberHTTP::MakeRequest", "xAccessDenied",
                                         static_cast<const OVException*>(nullptr), "The connection check failed"),
                             nullptr, 0, nullptr);
  }
  // Reached on all paths except approval. libcurl reports just a general abort, but MakeRequest
  // looks at the stored failure first, so the caller sees the reason.
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

CURL* TamberHTTP::AcquireHandle() {
  CURL* handle = nullptr;
  if (reuseConnection) {
    TAutoLock lock(&handleLock);
    if (!idleHandles.empty()) {
      // Takes the handle released last, whose connection is the most likely to be still open.
      handle = idleHandles.back();
      idleHandles.pop_back();
    }
  }
  if (handle == nullptr) handle = curl_easy_init();
  if (handle == nullptr) OV_THROW(xHTTPRequestFailed, "HTTP library handle could not be created");
  return handle;
}

// keep is false when the request got no proper answer, so a handle in a doubtful state is freed.
// With reuse on, a reset handle goes back to the list; when the list is full it falls through to
// the clean-up at the end.
void TamberHTTP::ReleaseHandle(CURL* handle, bool keep) {
  if (handle == nullptr) return;
  if (reuseConnection && keep) {
    // A reset handle keeps the library's connection and DNS caches.
    curl_easy_reset(handle);
    {
      TAutoLock lock(&handleLock);
      if (idleHandles.size() < kIdleHandleLimit) {
        idleHandles.push_back(handle);
        return;
      }
    }
  }
  curl_easy_cleanup(handle);
}

// The one path for all methods: clear the result, take a handle, set its options, transfer, then
// check for failures. contentLength is the body size before compression, or -1 if unknown.
// Statuses such as 404 do not throw; they are left in result for the caller.
void TamberHTTP::MakeRequest(HTTPResult& result, bool useSSL, int method, const char* host,
                             const char* path, const CStr* extraHeaders, unsigned stallTimeout,
                             void* readData, void* writeData, HTTPWriteFn writeFn,
                             HTTPReadFn readFn, int64 contentLength, HTTPHeaderFn headerFn,
                             int maxSendSpeed, bool compress, HTTPRewindFn rewindFn,
                             void* rewindData, HTTPProgressFn progressFn, void* progressData,
                             int64 resumeFrom) {
  const CStr proxy = GetProxyServer();
  // The caller may pass a result that was used before, so old text and counts must not mix with
  // the new answer.
  result.headers.Empty();
  result.body.Empty();
  result.status = 0;
  result.bytesSent = 0;
  result.bytesReceived = 0;

  // Declared before res and so destroyed after it: the handle holds pointers into the context,
  // which has to exist until the handle has been reset or freed.
  HTTPTransferContext context;
  // The handle goes back (or is freed) and the header list is freed on every
  // way out of this call; the context ends its own compression stream.
  struct RequestResources {
    TamberHTTP* client;
    CURL* handle;
    curl_slist* headerList = nullptr;
    bool keepHandle = false;
    ~RequestResources() {
      // The handle goes first because libcurl does not copy the header list; the list may be freed
      // only once no handle points to it.
      client->ReleaseHandle(handle, keepHandle);
      if (headerList != nullptr) curl_slist_free_all(headerList);
    }
  } res{this, AcquireHandle()};
  CURL* handle = res.handle;

  context.result = &result;
  context.handle = handle;
  context.readData = readData;
  context.info.responseContentLength = 0;
  context.info.responseTotalLength = 0;
  context.info.writeData = writeData;
  context.limiters = bandwidthLimiters;
  context.writeFn = writeFn;
  context.readFn = readFn;
  // Both conditions are read once here, on the calling thread, so a scope that opens later does
  // not affect this request.
  context.digestReceived = digestReceived && !ScopedUncheckedObjectReads::Active();
  context.contentLength = contentLength;
  context.headerFn = headerFn;
  context.rewindFn = rewindFn;
  context.progressFn = progressFn;
  context.progressData = progressData;
  context.rewindData = rewindData;
  context.trace = traceRequests;
  context.compress = compress;
  context.socketSendBufferSize = socketSendBufferSize;
  context.socketReceiveBufferSize = socketReceiveBufferSize;

  // The length told to libcurl is kept apart from contentLength, which stays the uncompressed size
  // for the check at the end.
  int64 libraryLength = contentLength;
  if (compress) {
    if (deflateInit(&context.zstream, 9) != Z_OK)
      throw OVException(xDeflateError, __FILE__, __LINE__, OV_FUNCTION, "xDeflateError");
    // Set only after deflateInit has succeeded, so that a stream that was never started is not
    // ended.
    context.zstreamStarted = true;
    context.inputBuffer = new char[kDeflateInputBufferSize];
    libraryLength = -1;  // the compressed length is known only at the end
  }

  // Without this, libcurl may use signals for time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  // A sixth redirect fails the request, and the failure ends in the default case of
  // ThrowLibraryFailure.
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  // Only the protocols of this client, also where a redirect points.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnCURLWriteReceivedData);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, compress ? OnCURLReadDataToSendAndZ : OnCURLReadDataToSend);
  curl_easy_setopt(handle, CURLOPT_READDATA, &context);
  // libcurl calls this when it has to send the body again, for example after a redirect or when a
  // reused connection turns out to be dead.
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, OnCURLSeek);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &context);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnCURLHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, OnCURLSockOpt);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &context);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, OnCURLDebug);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &context);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnCURLProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
  // The progress callback is off by default in libcurl; without this line it would not run, and
  // callers could not cancel through it.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
  // Declared outside the if so that it still exists during the transfer, when libcurl follows the
  // pointer.
  ConnectionCheckData checkData{&context, &connectionCheck};
  if (connectionCheck) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, OnCURLPrerequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &checkData);
  }
  {
    TDebugLogLock lock;
    curl_easy_setopt(handle, CURLOPT_VERBOSE, (traceRequests && g_debugLevel > 4) ? 1L : 0L);
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, context.errorText);

  // Proxy: only the configured one. "" switches off the proxy that the
  // environment (http_proxy, all_proxy...) would otherwise supply, and a
  // configured proxy is used for every host whatever no_proxy says.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (proxy.NotEmpty()) {
    CStr address = proxy;
    int type = kHTTPProxyHTTP;
    const int schemeEnd = address.FindString("://");
    if (schemeEnd >= 0) {
      CStr scheme;
      address.Left(schemeEnd, scheme);
      type = ParseProxyType(scheme);
      address.DeleteLeft(schemeEnd + 3);
    }
    const int at = address.ReverseFind('@');
    CStr credentials;
    if (at >= 0) {
      address.Left(at, credentials);
      address.DeleteLeft(at + 1);
      // libcurl copies string options, so the local texts may end with this block. The header list
      // and the error buffer are not copied.
      curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, static_cast<const char*>(credentials));
      curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CurlProxyTypeFromProxyType(type)));
    curl_easy_setopt(handle, CURLOPT_PROXY, static_cast<const char*>(address));
    context.proxy = true;
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    context.proxy = false;
  }

  // Asks for the object from this byte offset on; 0 means the whole object and sends no range.
  if (resumeFrom != 0) curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeFrom));

  switch (method) {
    case kGet:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    case kPut:
      // In libcurl, an upload over HTTP is a PUT. With the length unknown, the size is left unset
      // and HTTP/1.1 sends the body in chunks.
      curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
      if (libraryLength != -1)
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(libraryLength));
      break;
    case kPost:
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      if (libraryLength != -1)
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(libraryLength));
      break;
    case kDelete:
      // Replaces just the method word of a plain request, so no body is sent and the answer is
      // read as for a GET.
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case kHead:
      // Makes the request a HEAD and also keeps libcurl from waiting for a body that the answer's
      // length announces.
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      break;
    default:
      OV_THROW_FORMAT(xAssertFailed, "Unknown HTTP method %d", method);
  }

  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent);

  // Header list: the caller's lines, each on its own (an empty line would
  // end the header block early), then what this request adds.
  auto addHeader = [&res](const char* line) {
    // The append copies the line. On failure it returns null and leaves the old list intact, so
    // the result is tested before it replaces headerList, which res still has to free.
    curl_slist* list = curl_slist_append(res.headerList, line);
    if (list == nullptr) OV_THROW(xFailed, "Out of memory building the header list");
    res.headerList = list;
  };
  if (extraHeaders != nullptr && extraHeaders->NotEmpty()) {
    const char* text = *extraHeaders;
    const int length = extraHeaders->Len();
    int start = 0;
    // Runs one step past the text so that a last line without a line end is added too. In "A:
    // 1\r\nB: 2" the '\r' at 4 adds "A: 1", the '\n' at 5 finds an empty line and adds nothing,
    // and i = 10 adds "B: 2".
    for (int i = 0; i <= length; ++i) {
      if (i == length || text[i] == '\r' || text[i] == '\n') {
        if (i > start) {
          CStr line;
          line.AppendBytes(text + start, i - start);
          addHeader(line);
        }
        start = i + 1;
      }
    }
  }
  if (compress) addHeader("Content-Encoding: deflate");
  // "Expect:" with nothing after it removes the header that libcurl might add by itself. Through a
  // proxy, or with expectContinue off, the body is sent without waiting for a 100 answer. A direct
  // PUT leaves the choice to libcurl, while a direct POST asks for the wait explicitly.
  if (method == kPost) {
    addHeader((context.proxy || !expectContinue) ? "Expect:" : "Expect: 100-continue");
  } else if (method == kPut && (context.proxy || !expectContinue)) {
    addHeader("Expect:");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, res.headerList);

  // Together these two options end a transfer that stays below 1 byte per second for stallTimeout
  // seconds, which arrives as xSocketTimeout. No limit is set on the total time, so a slow but
  // moving transfer goes on.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 30L);
  if (maxSendSpeed > 0)
    curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(maxSendSpeed));

  // Peers are checked against "cacert.pem" and the library's own view of the
  // system's trusted certificates (its CA folder).
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  const CStr caPath = GetCACertificatePath();
  // An empty path leaves libcurl's built-in choice of CA file in force; peer verification stays on
  // either way.
  if (caPath.NotEmpty()) curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(caPath));
  // 2 demands that the certificate names the host; 0 skips the comparison of names but not the
  // check of the certificate chain.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verifyHost ? 2L : 0L);

  // host and path go in as they are: the path has to be encoded already and begin with "/", and
  // host may carry a port.
  const CStr url = CStr::FromFormat("%s://%s%s", useSSL ? "https" : "http", host, path);
  curl_easy_setopt(handle, CURLOPT_URL, static_cast<const char*>(url));
  // Object names may hold "." and ".." segments; squashed, the request would
  // reach another object than the one it names (and was signed for).
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);

  // Loaded once, so that the test and the call see the same source.
  const HTTPAnswerSource answerSource = g_answerSource.load();
  const CURLcode code =
      answerSource != nullptr ? PlayAnswer(answerSource, context, method, url) : curl_easy_perform(handle);

  // No final status arrived. 500 makes the result a failure for callers that look only at the
  // status, and it also keeps the handle from being reused below.
  if (result.status == 0) result.status = 500;
  // The digests are finished before anything can throw, so the result also holds them after a
  // failed transfer.
  if (context.digestReceived) context.receivedDigest.Final(result.md5Received);
  context.sentDigest.Final(result.md5Sent);
  res.keepHandle = result.status != 500;

  // Comes before the test of code: when a callback stops the transfer, libcurl knows just that it
  // was aborted, while the stored failure says why. It is copied because the original belongs to
  // the context.
  if (context.storedFailure != nullptr) {
    OVException failure(*context.storedFailure);
    OV_RETHROW(failure);
  }
  if (code != CURLE_OK) {
    // Runs for failures reported by the library, not for HTTP error statuses or failures stored by
    // a callback.
    if (HTTPTransportFailureHook hook = g_transportFailureHook.load()) hook();
    ThrowLibraryFailure(code, context.errorText, host);
  }
  // A server can answer before it has read the whole body. With 1000 bytes announced, 600 sent and
  // status 200, the success is not believed. An error status may rightly come early and is left to
  // the caller, and a length of -1 gives nothing to compare.
  if (result.IsSuccess() && contentLength != -1 && result.bytesSent != contentLength)
    OV_THROW_HTTP(xSendCutoff, "Got headers with remaining data", result.status, result.headers,
                  result.body);
}

// ---- Wrappers ---------------------------------------------------------------------------

void TamberHTTP::MakeDeleteRequest(HTTPResult& result, bool useSSL, const char* host,
                                   const char* path, const CStr* extraHeaders) {
  // A delete may stall for 20 seconds, and a HEAD below for 10; the callers cannot choose these
  // limits.
  MakeRequest(result, useSSL, kDelete, host, path, extraHeaders, 20, nullptr, nullptr, nullptr,
              nullptr, 0, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void TamberHTTP::MakeHeadRequest(HTTPResult& result, bool useSSL, const char* host,
                                 const char* path, const CStr* extraHeaders) {
  MakeRequest(result, useSSL, kHead, host, path, extraHeaders, 10, nullptr, nullptr, nullptr,
              nullptr, 0, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void TamberHTTP::MakeGetRequest(HTTPResult& result, bool useSSL, const char* host,
                                const char* path, const CStr* extraHeaders, unsigned stallTimeout) {
  MakeRequest(result, useSSL, kGet, host, path, extraHeaders, stallTimeout, nullptr, nullptr,
              nullptr, nullptr, 0, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void TamberHTTP::MakeGetRequestWithCallbacks(HTTPResult& result, bool useSSL, const char* host,
                                             const char* path, const CStr* extraHeaders,
                                             int64 resumeFrom, HTTPWriteFn writeFn,
                                             HTTPHeaderFn headerFn, void* writeData,
                                             HTTPProgressFn progressFn, void* progressData,
                                             unsigned stallTimeout) {
  // writeData goes in without a read source. contentLength is 0 because a GET sends no body, so
  // the cut-off check at the end of MakeRequest passes.
  MakeRequest(result, useSSL, kGet, host, path, extraHeaders, stallTimeout, nullptr, writeData,
              writeFn, nullptr, 0, headerFn, 0, false, nullptr, nullptr, progressFn, progressData,
              resumeFrom);
}

void TamberHTTP::MakePostRequest(HTTPResult& result, bool useSSL, const char* host,
                                 const char* path, const CStr* extraHeaders, const CStr& body,
                                 unsigned stallTimeout) {
  MakePostRequestFromString(result, useSSL, host, path, extraHeaders, body, nullptr, nullptr,
                            nullptr, stallTimeout, nullptr, nullptr);
}

void TamberHTTP::MakePostRequestFromString(HTTPResult& result, bool useSSL, const char* host,
                                           const char* path, const CStr* extraHeaders,
                                           const CStr& body, HTTPWriteFn writeFn,
                                           HTTPHeaderFn headerFn, void* writeData,
                                           unsigned stallTimeout, HTTPProgressFn progressFn,
                                           void* progressData) {
  const CStr text(body);  // the caller's string may change while we send
  MemoryDataSource source;
  // Points into the local copy. This works because MakeRequest returns only when the transfer is
  // over, so text and source outlive their use.
  source.next = text;
  source.remaining = source.length = text.Len();
  // The same source serves for reading and for rewinding, so the body can start again when libcurl
  // has to repeat the request.
  MakeRequest(result, useSSL, kPost, host, path, extraHeaders, stallTimeout, &source, writeData,
              writeFn, ReadMemoryDataToSend, text.Len(), headerFn, 0, false, RewindMemoryData,
              &source, progressFn, progressData, 0);
}

void TamberHTTP::MakePostRequestFromBuffer(HTTPResult& result, bool useSSL, const char* host,
                                           const char* path, const CStr* extraHeaders,
                                           const char* buffer, int start, int end,
                                           unsigned stallTimeout) {
  // A null buffer is accepted only for an empty range. end is exclusive: start 10 and end 25 send
  // the 15 bytes from buffer + 10. The bytes are not copied, so they must stay unchanged until the
  // call returns.
  OV_ASSERT(buffer != nullptr || end == start);
  OV_ASSERT(start >= 0 && end >= start);
  MemoryDataSource source;
  source.next = buffer + start;
  source.remaining = source.length = end - start;
  MakeRequest(result, useSSL, kPost, host, path, extraHeaders, stallTimeout, &source, nullptr,
              nullptr, ReadMemoryDataToSend, end - start, nullptr, 0, false, RewindMemoryData,
              &source, nullptr, nullptr, 0);
}

void TamberHTTP::MakePostRequestFromCallback(HTTPResult& result, bool useSSL, const char* host,
                                             const char* path, const CStr* extraHeaders,
                                             int64 contentLength, HTTPReadFn readFn,
                                             void* readData, HTTPRewindFn rewindFn,
                                             void* rewindData, unsigned stallTimeout) {
  // contentLength has to match what readFn delivers, or be -1 if unknown; a shorter body with a
  // success status throws xSendCutoff.
  MakeRequest(result, useSSL, kPost, host, path, extraHeaders, stallTimeout, readData, nullptr,
              nullptr, readFn, contentLength, nullptr, 0, false, rewindFn, rewindData, nullptr,
              nullptr, 0);
}

void TamberHTTP::MakePostRequestFromReader(HTTPResult& result, bool useSSL, const char* host,
                                           const char* path, const CStr* extraHeaders,
                                           int64 contentLength, HTTPReadFn readFn, FILE* file,
                                           unsigned stallTimeout) {
  MakeRequest(result, useSSL, kPost, host, path, extraHeaders, stallTimeout, file, nullptr,
              nullptr, readFn, contentLength, nullptr, 0, false, nullptr, nullptr, nullptr,
              nullptr, 0);
}

void TamberHTTP::MakePostRequestFromFile(HTTPResult& result, bool useSSL, const char* host,
                                         const char* path, const CStr* extraHeaders, FILE* file,
                                         unsigned stallTimeout) {
  // The length is taken before sending starts, so the file should not change meanwhile. It is not
  // closed here and remains the caller's.
  MakePostRequestFromReader(result, useSSL, host, path, extraHeaders, GetStreamSize(file),
                            ReadFileDataToSend, file, stallTimeout);
}

void TamberHTTP::MakePutRequest(HTTPResult& result, bool useSSL, const char* host,
                                const char* path, const CStr* extraHeaders, const CStr& body,
                                unsigned stallTimeout, bool compress) {
  const CStr text(body);
  MemoryDataSource source;
  source.next = text;
  source.remaining = source.length = text.Len();
  // The plain length is passed even with compress set; MakeRequest then hides it from libcurl and
  // uses it just for its final check. No rewind function is given here, unlike in the POST from a
  // string.
  MakeRequest(result, useSSL, kPut, host, path, extraHeaders, stallTimeout, &source, nullptr,
              nullptr, ReadMemoryDataToSend, text.Len(), nullptr, 0, compress, nullptr, nullptr,
              nullptr, nullptr, 0);
}

void TamberHTTP::MakePutRequestFromCallback(HTTPResult& result, bool useSSL, const char* host,
                                            const char* path, const CStr* extraHeaders,
                                            int64 contentLength, HTTPReadFn readFn,
                                            void* readData, int maxSendSpeed,
                                            unsigned stallTimeout, bool compress,
                                            HTTPProgressFn progressFn, void* progressData) {
  // maxSendSpeed is in bytes per second, and 0 or less means no limit.
  MakeRequest(result, useSSL, kPut, host, path, extraHeaders, stallTimeout, readData, nullptr,
              nullptr, readFn, contentLength, nullptr, maxSendSpeed, compress, nullptr, nullptr,
              progressFn, progressData, 0);
}
