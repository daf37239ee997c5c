/*
 * Tests TamberHTTP and its helpers from the inside out: digests, URL and header text, body sources
 * and socket options first, then whole requests against scripted loopback servers, proxies and the
 * local object store. Callbacks are plain functions with a void pointer, so a Sink collects what a
 * download delivers and a CountingSource feeds an upload; the tests then hold both against the
 * HTTPResult. Transport failures go to one process-wide counter that is never reset, so tests
 * compare it before and after a request. StoreTest needs the running store; its Swift tests must
 * log in before they make containers or objects, and TearDown deletes those in reverse order.
 */
#include "net/TamberHTTP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/TamberPort.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedDebugLevel.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/BandwidthLimiter.h"
#include "net/HTTPTransferContext.h"
#include "net/MD5Digest.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/ExpectFailure.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/TestData.h"

namespace {

using localhttp::Request;
using localhttp::Server;
using objectstore::UniqueBucketName;
using testenv::ReadWholeFile;
using testenv::ScopedEnv;
using nettest::ExpectFailure;
using testdata::PatternBytes;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

// ---- Small helpers ------------------------------------------------------------------

using testenv::ToStd;
// The digest must point at 16 raw bytes, the size of an MD5; the length is fixed here and not
// passed in.
std::string Hex(const unsigned char* digest) { return ToStd(HexEncode(digest, 16)); }

// The braces turn a list or pipeline, such as the openssl one in the TLS test, into one compound
// command for the shell. Shell syntax needs the semicolon before the closing brace.
testenv::CommandResult RunShell(const std::string& command) { return testenv::RunCommand("{ " + command + "; }"); }

// md5sum's digest of a file: the independent answer every digest is held to.
std::string Md5sum(const std::string& path) {
  // The path is quoted because it passes through a shell, where a blank or special character would
  // otherwise split or change it.
  auto r = RunShell("md5sum " + ShellQuote(path));
  EXPECT_EQ(r.exitCode, 0);
  // md5sum prints 32 hex digits, then blanks and the file name. With empty output substr(0, 32) is
  // just empty, so a failed run shows as a mismatch and does not throw.
  return r.output.substr(0, 32);
}
// Goes through a temporary file so that the bytes reach md5sum unchanged, zero bytes included; the
// folder lives until the digest has been read.
std::string Md5sumOfBytes(const std::string& bytes) {
  TempDir dir;
  WriteWholeFile(dir.file("bytes"), bytes);
  return Md5sum(dir.file("bytes"));
}

// Counts the calls of the transport-failure hook (the online check's seam).
std::atomic<int> g_transportFailures{0};
// A plain function, since the hook takes a function pointer. The counter is atomic because
// requests may run on several threads.
void CountTransportFailure() { ++g_transportFailures; }

// Holds the hook in place from before the first test until after the last, so a test need not
// install it and only looks at how far the counter moved.
class HookEnvironment : public ::testing::Environment {
 public:
  // From here on a request that fails in transport adds one to g_transportFailures; answers with
  // an error status and exceptions from a caller's own callback must not.
  void SetUp() override { SetHTTPTransportFailureHook(CountTransportFailure); }
  void TearDown() override { SetHTTPTransportFailureHook(nullptr); }
};
// Registration has to happen before the tests run, so it sits in the initializer of a
// namespace-scope variable. GoogleTest takes ownership of the object, which is why nothing here
// deletes it.
const auto* const g_hookEnvironment = ::testing::AddGlobalTestEnvironment(new HookEnvironment);

// ---- Sinks and sources for the callbacks ---------------------------------------------

struct Sink {
  // Only what the writer callback was given. The body of an error answer goes to HTTPResult
  // instead, so this stays empty for a status such as 500.
  std::string data;
  int writes = 0;
  // A copy of the info from the latest write, so that its lengths can be checked after the request
  // has ended.
  HTTPWriteInfo lastInfo;
  // Expected to be 1 even after redirects or a CONNECT tunnel, since the header callback is meant
  // for the final answer alone.
  int headerCalls = 0;
  int headerStatus = 0;
  // The size of the whole object: for a resumed download it comes from Content-Range and is larger
  // than the body that arrives.
  int64 headerTotal = 0;
  std::string headerText;
};

// Finds its Sink through info->writeData, whereas SinkHeader gets the same pointer as an argument
// of its own. Writes are appended, so the order of the calls is the order of the bytes.
void SinkWrite(const char* data, int length, const HTTPWriteInfo* info) {
  auto* sink = static_cast<Sink*>(info->writeData);
  sink->data.append(data, static_cast<size_t>(length));
  ++sink->writes;
  // Copies the struct, as the pointer belongs to the call and the test reads the values only
  // later.
  sink->lastInfo = *info;
}

// Overwrites the values of an earlier call, but headerCalls keeps counting, so a second header
// block cannot pass unnoticed.
void SinkHeader(int status, int64 totalLength, const CStr& headers, void* writeData) {
  auto* sink = static_cast<Sink*>(writeData);
  ++sink->headerCalls;
  sink->headerStatus = status;
  sink->headerTotal = totalLength;
  sink->headerText = ToStd(headers);
}

// A body in memory that counts how often the library asks to start again.
struct CountingSource {
  // The source's own copy of the body, so several cases can start from the same string, each with
  // pos at 0.
  std::string data;
  size_t pos = 0;
  int rewinds = 0;
};

// At the end of the data it reports success with a count of 0, and that is how an upload of
// unknown length finds its end. ShortRead below differs: it returns false, which counts as a
// failure.
bool CountingRead(char* buffer, int* outCount, int maxCount, void* readData) {
  auto* src = static_cast<CountingSource*>(readData);
  // Limited by the room in the buffer and by what is left. With 10 bytes of data, pos 8 and room
  // for 4, n is 2; the next call gives 0.
  const size_t n = std::min(static_cast<size_t>(maxCount), src->data.size() - src->pos);
  memcpy(buffer, src->data.data() + src->pos, n);
  src->pos += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Moves only the read position and counts the call. A redirected upload must come here exactly
// once, and the bytes that follow must be the same as the first time.
bool CountingRewind(void* rewindData) {
  auto* src = static_cast<CountingSource*>(rewindData);
  src->pos = 0;
  ++src->rewinds;
  return true;
}

CStr Lines(const std::string& text) { return CStr(text.c_str()); }

// ======================================================================================
// MD5Digest
// ======================================================================================

TEST(MD5Digest, Rfc1321Vectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // The test suite of RFC 1321. The 80-digit input is longer than MD5's 64-byte block, so it also
  // covers a digest that spans two blocks.
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    // Whole, and fed one byte at a time: the digest must not care.
    MD5Digest whole;
    whole.Update(c.input, static_cast<int64>(strlen(c.input)));
    // Reused for both digests below; each FinalHex must replace the text and not add to it, or the
    // second comparison would fail.
    CStr hex;
    whole.FinalHex(hex);
    EXPECT_STREQ(hex, c.digest) << c.input;
    MD5Digest bytes;
    // Stops at the terminating zero. For the empty input Update is never called, so that row also
    // covers a digest that was finished without being fed.
    for (const char* p = c.input; *p; ++p) bytes.Update(p, 1);
    bytes.FinalHex(hex);
    EXPECT_STREQ(hex, c.digest) << c.input;
  }
}

// One object runs through three digests in a row. Final ends the current digest but leaves the
// byte count running, so 3 bytes and then 1 give 4; only Reset brings the count to 0 and clears
// IsStarted.
TEST(MD5Digest, NeverFedIsTheEmptyDigestAndFinalStartsANewOne) {
  MD5Digest d;
  unsigned char out[16];
  d.Final(out);
  EXPECT_EQ(Hex(out), "d41d8cd98f00b204e9800998ecf8427e");

  // No Reset before this Update: the Final above must have left the object ready for a new digest,
  // with nothing of the empty one in it.
  d.Update("abc", 3);
  d.Final(out);
  EXPECT_EQ(Hex(out), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(d.GetByteCount(), 3);  // Final keeps the count
  d.Update("a", 1);                 // a new digest, the count goes on
  d.Final(out);
  EXPECT_EQ(Hex(out), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(d.GetByteCount(), 4);
  d.Reset();
  EXPECT_EQ(d.GetByteCount(), 0);
  EXPECT_FALSE(d.IsStarted());
}

TEST(MD5Digest, UpdateFromFileMatchesMd5sum) {
  TempDir dir;
  // Crosses the 65536-byte read blocks and ends inside one.
  WriteWholeFile(dir.file("data"), PatternBytes(3 * 65536 + 1234, 7));
  // The file has 3 * 65536 + 1234 = 197842 bytes: three full blocks and a tail of 1234. The count
  // checked below shows that the short last read was added at its real size.
  MD5Digest d;
  ASSERT_TRUE(d.UpdateFromFile(dir.file("data").c_str()));
  CStr hex;
  d.FinalHex(hex);
  EXPECT_EQ(ToStd(hex), Md5sum(dir.file("data")));
  EXPECT_EQ(d.GetByteCount(), 3 * 65536 + 1234);

  // A file that cannot be opened must give false and leave the count at 0, so a caller can tell it
  // from an empty file.
  MD5Digest missing;
  EXPECT_FALSE(missing.UpdateFromFile(dir.file("absent").c_str()));
  EXPECT_EQ(missing.GetByteCount(), 0);
}

// ======================================================================================
// Text and URL helpers
// ======================================================================================

TEST(HTTPText, ParseHTTPURL) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    bool ssl;
  };
  // A URL without a path gets "/", a port stays part of the host, and a query stays part of the
  // path, since both go into the request as they are.
  const Case kCases[] = {
      {"https://s3.example.com", true, "s3.example.com", "/", true},
      {"http://127.0.0.1:8080/v1/AUTH_test/c?format=xml", true, "127.0.0.1:8080",
       "/v1/AUTH_test/c?format=xml", false},
      {"https://h/", true, "h", "/", true},
      {"ftp://h/x", false, "", "", false},
      {"HTTP://h/x", false, "", "", false},  // the prefixes are compared with their case
      {"h/x", false, "", "", false},
  };
  for (const Case& c : kCases) {
    CStr host, path;
    // Starts from the opposite of the expected value, so a parser that forgets to set the flag
    // fails the row.
    bool ssl = !c.ssl;
    EXPECT_EQ(ParseHTTPURL(c.url, host, path, ssl), c.ok) << c.url;
    // After a refusal the output values are not checked: callers may rely only on the return value
    // then.
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
    EXPECT_EQ(ssl, c.ssl) << c.url;
  }
}

// Secrets may go over plain HTTP only to these hosts: a name that merely
// starts like one must not pass.
TEST(HTTPText, IsLoopbackHost) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The whole 127.x.x.x range counts, with or without a port, but only as four numbers: "127.1" is
  // refused. In the two rows with "@" the text before it is user information and the real host is
  // example.com, so they must be false. An empty or null host is false as well.
  const Case kCases[] = {
      {"127.0.0.1", true},           {"127.0.0.1:8443", true},     {"127.200.3.4:1", true},
      {"localhost", true},           {"LOCALHOST:80", true},       {"s5.s3.localhost:443", true},
      {"[::1]:8080", true},          {"128.0.0.1", false},         {"localhost.example.com", false},
      {"127.0.0.1.example.com", false}, {"127.1", false},          {"notlocalhost", false},
      {"[::2]:80", false},           {"", false},                  {nullptr, false},
      {"localhost:1@example.com", false}, {"127.0.0.1@example.com", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << (c.host ? c.host : "(null)");
}

TEST(HTTPText, ProxyTypes) {
  struct Case {
    const char* word;
    int type;
    int curlType;
  };
  // The numbers 0 to 5 are the client's own proxy types, each with its libcurl constant. A word in
  // the wrong case, an unknown word and an empty one fall back to 0, the plain HTTP proxy.
  const Case kCases[] = {
      {"http", 0, CURLPROXY_HTTP},         {"http10", 1, CURLPROXY_HTTP_1_0},
      {"socks4", 2, CURLPROXY_SOCKS4},     {"socks5", 3, CURLPROXY_SOCKS5},
      {"socks4a", 4, CURLPROXY_SOCKS4A},   {"socks5hn", 5, CURLPROXY_SOCKS5_HOSTNAME},
      {"SOCKS5", 0, CURLPROXY_HTTP},       {"https", 0, CURLPROXY_HTTP},
      {"", 0, CURLPROXY_HTTP},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseProxyType(c.word), c.type) << c.word;
    // Chains both conversions, so a row fails if either the number or its libcurl constant is
    // wrong.
    EXPECT_EQ(CurlProxyTypeFromProxyType(ParseProxyType(c.word)), c.curlType) << c.word;
  }
  // The same fallback holds for a null word and, below, for a number outside the table.
  EXPECT_EQ(ParseProxyType(nullptr), 0);
  EXPECT_EQ(CurlProxyTypeFromProxyType(99), CURLPROXY_HTTP);
}

TEST(HTTPText, GetHeaderValue) {
  // X-Original-Content-Length stands before Content-Length on purpose: a plain substring search
  // would find it first and give 7 where 5 is expected. The last line has no CR, so it is not a
  // complete header line.
  const char* headers =
      "HTTP/1.1 200 OK\r\nX-Original-Content-Length: 7\r\nContent-Length: 5\r\n"
      "x-storage-url: http://127.0.0.1/v1/AUTH_test\r\nX-Last: no-cr";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  };
  // The name is matched with its colon and, if given, its blank. That decides where the value
  // begins: "X-Storage-Url:" leaves the blank in the value, while the form with a trailing blank
  // drops it. Letter case does not matter.
  const Case kCases[] = {
      {"X-Storage-Url:", true, " http://127.0.0.1/v1/AUTH_test"},  // the blank stays
      {"X-STORAGE-URL: ", true, "http://127.0.0.1/v1/AUTH_test"},
      {"Content-Length: ", true, "5"},  // the header itself, not the one it ends
      {"X-Last: ", false, ""},          // no CR after the value
      {"X-Absent:", false, ""},
  };
  for (const Case& c : kCases) {
    // Filled beforehand, so a hit must replace the old text and not append to it. What it holds
    // after a miss is left open.
    CStr out("unchanged");
    EXPECT_EQ(GetHeaderValue(c.name, headers, out), c.found) << c.name;
    if (c.found) { EXPECT_STREQ(out, c.value) << c.name; }
  }
}

TEST(HTTPText, ParseETagHeader) {
  struct Case {
    const char* headers;
    bool found;
    const char* etag;
  };
  // The value is expected without quotes, and letter case is kept. In the third row the "-3" of a
  // multipart upload is cut off, so the first 32 characters remain.
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"0cc175b9c0f1b6a831c399e269772661\"\r\n", true,
       "0cc175b9c0f1b6a831c399e269772661"},
      {"HTTP/1.1 201 Created\r\nEtag: 0cc175b9c0f1b6a831c399e269772661\r\n", true,
       "0cc175b9c0f1b6a831c399e269772661"},
      {"HTTP/1.1 200 OK\r\netag:   \"0CC175B9C0F1B6A831C399E269772661-3\"\r\n", true,
       "0CC175B9C0F1B6A831C399E269772661"},
      // A short value ends with its line, never taking the next header along.
      {"HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nX-Next: 1\r\n", true, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, ""},
      // A metadata header whose name ends in ETag is not the object's ETag.
      {"HTTP/1.1 200 OK\r\nX-Amz-Meta-ETag: \"00000000000000000000000000000000\"\r\n", false, ""},
      {"HTTP/1.1 200 OK\r\nX-Object-Meta-Etag: 1\r\nETag: \"0cc175b9c0f1b6a831c399e269772661\"\r\n", true,
       "0cc175b9c0f1b6a831c399e269772661"},
  };
  for (const Case& c : kCases) {
    CStr out;
    EXPECT_EQ(ParseETagHeader(c.headers, out), c.found) << c.headers;
    if (c.found) { EXPECT_STREQ(out, c.etag) << c.headers; }
  }
}

TEST(HTTPText, ParseHeaders) {
  struct Case {
    const char* headers;
    int status;
    int64 contentLength;
    int64 totalLength;
  };
  // A length of -1 means that the headers did not say, while a 204 has no body and so gives 0. In
  // the 206 row the part is 100 bytes and the total after the slash 1000; without a range the
  // total equals the length. The value 6000000000 does not fit in 32 bits.
  const Case kCases[] = {
      {"HTTP/1.1 204 No Content\r\nDate: x\r\n", 204, 0, 0},
      {"HTTP/1.1 200 OK\r\nDate: x\r\n", 200, -1, -1},
      {"HTTP/1.1 404 Not Found\r\n", 404, -1, -1},
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/1000\r\n",
       206, 100, 1000},
      {"HTTP/1.1 200 OK\r\ncontent-length:   42\r\n", 200, 42, 42},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6000000000\r\n", 200, 6000000000LL, 6000000000LL},
      // A header whose name merely ends in Content-Length is not the length.
      {"HTTP/1.1 200 OK\r\nX-Original-Content-Length: 7\r\nContent-Length: 5\r\n", 200, 5, 5},
      // A '/' in a later line is not the range's total.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Range: bytes 0-4\r\nX-Path: /9\r\n", 200, 5, 5},
  };
  for (const Case& c : kCases) {
    // Start values that differ from the expected ones, so an output that ParseHeaders leaves
    // untouched shows up.
    int32 status = -1;
    int64 length = -2, total = -2;
    ParseHeaders(CStr(c.headers), status, length, total);
    EXPECT_EQ(status, c.status) << c.headers;
    EXPECT_EQ(length, c.contentLength) << c.headers;
    EXPECT_EQ(total, c.totalLength) << c.headers;
  }
  // Text without a status line is an exception and not a status of 0; ExpectFailure hands the
  // exception back so that its code and details can be checked.
  OVException e = ExpectFailure([] {
    int32 s;
    int64 l, t;
    ParseHeaders(CStr("garbage"), s, l, t);
  });
  EXPECT_EQ(e.GetCode(), xParseHeaderFailed);
  EXPECT_STREQ(e.GetErrorDetails(), "Failed to find result string");
}

// ---- The answer source (the stand-in for the network of the fuzz harnesses) ----------

namespace {

// Globals, because the answer source is a plain function without a data pointer of its own. A test
// sets them before each request and reads the URL afterwards.
std::string g_sourceAnswer;
std::string g_sourceURL;
// With false the source behaves like a host that refuses the connection, and the client must raise
// xConnectFailed.
bool g_sourceConnects = true;

// The method in the first argument is not used: the test decides which answer fits. The URL is
// kept so that the test can see how scheme, host and path were put together.
bool AnswerFromTest(int, const char* url, CStr& answer) {
  g_sourceURL = url;
  // Emptied first, because AppendBytes adds to what is there. The bytes are passed with their
  // length, so the answer need not be free of zero bytes.
  answer = CStr();
  answer.AppendBytes(g_sourceAnswer.data(), static_cast<int>(g_sourceAnswer.size()));
  return g_sourceConnects;
}

// Installs the source for one test and removes it however the test ends.
struct ScopedAnswerSource {
  ScopedAnswerSource() { SetHTTPAnswerSource(AnswerFromTest); }
  ~ScopedAnswerSource() { SetHTTPAnswerSource(nullptr); }
};

}  // namespace

TEST(HTTPAnswerSource, AnswersThroughTheClientsOwnCallbacks) {
  struct Case {
    const char* name;
    int method;
    std::string answer;
    int status;     // 0: the request fails with code
    int code;
    const char* headers;
    const char* body;
  };
  // Rows with a status check the normal path, rows with 0 the failures. Of "hello" with
  // Content-Length 2 only "he" may remain, while a body shorter than its length is an error. The
  // 302 row ends with 500 and empty headers, because no final answer follows the redirect. An
  // empty answer is told apart by its own code, xRecvDisconnected.
  const Case kCases[] = {
      {"plain", TamberHTTP::kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n", "hello"},
      {"interim block first", TamberHTTP::kGet, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\nnone", 404,
       0, "HTTP/1.1 404 Not Found\r\n", "none"},
      {"body cut at its length", TamberHTTP::kGet, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "he"},
      {"no length", TamberHTTP::kGet, "HTTP/1.1 200 OK\r\n\r\nall of it", 200, 0, "HTTP/1.1 200 OK\r\n", "all of it"},
      {"HEAD has no body", TamberHTTP::kHead, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n", ""},
      {"redirect not followed", TamberHTTP::kGet, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 500, 0, "", ""},
      {"body shorter than its length", TamberHTTP::kGet, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhe", 0,
       xHTTPRequestFailed, nullptr, nullptr},
      {"header block cut off", TamberHTTP::kGet, "HTTP/1.1 200 OK\r\nX-A: 1", 0, xHTTPRequestFailed, nullptr, nullptr},
      {"nothing", TamberHTTP::kGet, "", 0, xRecvDisconnected, nullptr, nullptr},
  };
  ScopedAnswerSource source;
  // Set here and not taken for granted, as the flag is global and the test below changes it.
  g_sourceConnects = true;
  for (const Case& c : kCases) {
    g_sourceAnswer = c.answer;
    TamberHTTP http;
    HTTPResult result;
    // One lambda for both kinds of row, so that failing and succeeding cases send exactly the same
    // request.
    auto request = [&] {
      http.MakeRequest(result, true, c.method, "example.invalid", "/a?b=1", nullptr, 10, nullptr, nullptr, nullptr,
                       nullptr, 0, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
    };
    if (c.status == 0) {
      EXPECT_EQ(ExpectFailure(request).GetCode(), c.code) << c.name;
      continue;
    }
    request();
    // The second argument of MakeRequest was true, hence https; the query must come through
    // unchanged.
    EXPECT_EQ(g_sourceURL, "https://example.invalid/a?b=1") << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_STREQ(result.headers, c.headers) << c.name;
    EXPECT_STREQ(result.body, c.body) << c.name;
  }
}

TEST(HTTPAnswerSource, ReadsTheBodyAsSentAndRefusesLikeAClosedPort) {
  ScopedAnswerSource source;
  g_sourceConnects = true;
  g_sourceAnswer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  TamberHTTP http;
  HTTPResult result;
  // Port 9 is never contacted: the source answers in place of the network. The body is still read
  // by the client, which is what bytesSent (7 for "payload") and md5Sent show.
  http.MakePostRequest(result, false, "127.0.0.1:9", "/p", nullptr, CStr("payload"), 10);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.bytesSent, 7);
  unsigned char digest[16];
  CStr hex;
  // md5Sent holds raw bytes, so the expected digest is made as hex and turned back into 16 bytes
  // before the comparison.
  MD5Hex("payload", 7, hex);
  ASSERT_EQ(HexToBytes(hex, digest), 16);
  EXPECT_EQ(memcmp(result.md5Sent, digest, 16), 0);

  // Same client, same result object: only the source's return value changes, and it must lead to
  // the code a closed port gives.
  g_sourceConnects = false;
  EXPECT_EQ(ExpectFailure([&] { http.MakeGetRequest(result, false, "127.0.0.1:9", "/g", nullptr, 10); }).GetCode(),
            xConnectFailed);
  // The flag is global; left at false it would make requests in later tests fail if they use the
  // source.
  g_sourceConnects = true;
}

TEST(HTTPText, TraceMasksCredentials) {
  // Mixes the places where credentials occur: two query parameters among harmless ones, and
  // headers in different letter case, with the proxy and storage variants of the usual names.
  const CStr text(
      "OUT: GET /tambertools/x?loginticket=T1CK3T&bucketid=4&machinekey=K3Y HTTP/1.1\r\n"
      "Authorization: AWS test:tester:c2lnbmF0dXJl\r\n"
      "proxy-authorization: Basic YWxpY2U6cGFzcw==\r\n"
      "X-Storage-Token: AUTH_tk0123\r\nX-Auth-Token: AUTH_tk4567\r\nX-Auth-Key: testing\r\n"
      "X-Keep: visible\r\nX-Loginticket-Note: loginticket=plain");
  const std::string masked = ToStd(MaskTraceCredentials(text));
  // Each secret is searched for without its scheme word, and the Basic one without its padding, so
  // a value that was masked only in part is found too.
  for (const char* secret : {"T1CK3T", "K3Y", "c2lnbmF0dXJl", "YWxpY2U6cGFzcw", "AUTH_tk0123",
                             "AUTH_tk4567", "testing"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  }
  // The whole value is replaced, including "AWS" and the access key, but the line break stays, so
  // the trace keeps its lines. The next checks make sure that harmless neighbours are still
  // readable.
  EXPECT_NE(masked.find("Authorization: *****\r\n"), std::string::npos);
  EXPECT_NE(masked.find("bucketid=4"), std::string::npos);
  EXPECT_NE(masked.find("X-Keep: visible"), std::string::npos);
}

// ======================================================================================
// Body sources and socket options
// ======================================================================================

TEST(HTTPBodySources, MemorySourceReadsAndRewinds) {
  const char text[] = "0123456789";
  MemoryDataSource src;
  src.next = text;
  // Both counts start at the full 10 bytes. The reads below then give 4 bytes and, although 16
  // would fit, the remaining 6.
  src.remaining = src.length = 10;
  char buffer[16];
  int got = -1;
  ASSERT_TRUE(ReadMemoryDataToSend(buffer, &got, 4, &src));
  EXPECT_EQ(std::string(buffer, got), "0123");
  ASSERT_TRUE(ReadMemoryDataToSend(buffer, &got, 16, &src));
  EXPECT_EQ(std::string(buffer, got), "456789");
  // A memory source that has run dry answers false, not true with a count of 0.
  EXPECT_FALSE(ReadMemoryDataToSend(buffer, &got, 16, &src));
  // After the rewind the next read must begin at "0" again; a redirected or repeated upload
  // depends on that.
  EXPECT_TRUE(RewindMemoryData(&src));
  ASSERT_TRUE(ReadMemoryDataToSend(buffer, &got, 3, &src));
  EXPECT_EQ(std::string(buffer, got), "012");
}

TEST(HTTPSocketOptions, BufferSizesBelow16384AreNeverApplied) {
  struct Case {
    uint32 size;
    bool applied;
  };
  // 16383 is the largest size that must be ignored. The larger ones stay below 212992, the usual
  // Linux cap for such requests, so the kernel does not cut them and the doubled value can be
  // compared exactly.
  const Case kCases[] = {{8192, false}, {16383, false}, {65536, true}, {131072, true}};
  for (const Case& c : kCases) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Index 0 is the send buffer, index 1 the receive buffer. The sizes before the call are
    // measured, not assumed, because the system's defaults differ between machines.
    int before[2];
    socklen_t len = sizeof(int);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &before[0], &len);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before[1], &len);
    // Named variables and not constants, since the test reads them again after the call to see
    // that neither was changed.
    uint32 receive = c.size, sendSize = c.size;
    ApplySocketBufferSizes(s, receive, sendSize);
    int after[2];
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &after[0], &len);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after[1], &len);
    close(s);
    EXPECT_EQ(sendSize, c.size);  // the system took it at once
    EXPECT_EQ(receive, c.size);
    if (c.applied) {
      // Linux keeps twice the asked size for its own bookkeeping.
      EXPECT_EQ(after[0], static_cast<int>(c.size * 2)) << c.size;
      // For 65536 the system must report 131072, for 131072 it must report 262144.
      EXPECT_EQ(after[1], static_cast<int>(c.size * 2)) << c.size;
    } else {
      // A size under the limit leaves the kernel's own choice alone, exactly as measured before
      // the call.
      EXPECT_EQ(after[0], before[0]) << c.size;
      EXPECT_EQ(after[1], before[1]) << c.size;
    }
  }
}

// ======================================================================================
// Requests against local scripted servers
// ======================================================================================

// A server that answers every request with 200 and a body naming the
// request's target.
std::unique_ptr<Server> EchoServer() {
  // Returning true keeps the connection open for a further request. The tests that count
  // connections depend on this.
  return std::make_unique<Server>([](int fd, const Request& r, Server&) {
    Server::Send(fd, Server::Answer(200, "OK", "echo " + r.method + " " + r.target));
    // The body repeats method and target, so a caller can tell from the answer alone whether it
    // belongs to its request.
    return true;
  });
}

TEST(HTTPLocal, ExtraHeaderLinesAreSentEachOnItsOwn) {
  auto server = EchoServer();
  TamberHTTP http;
  HTTPResult result;
  // Empty lines between lines change nothing; more than ten lines all go out,
  // and a trailing line break never ends the header block early.
  std::string extra = "X-A: 1\r\n\r\n\r\nX-B: 2\n";
  // Adds ten lines to X-A and X-B, twelve in all, to pass the count of ten that the comment above
  // names.
  for (int i = 3; i <= 12; ++i) extra += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  const CStr headers = Lines(extra);
  http.MakePostRequest(result, false, server->host().c_str(), "/post", &headers, CStr("payload"), 10);
  ASSERT_EQ(result.status, 200);
  auto requests = server->requests();
  // Had an empty line ended the header block early, the rest would have reached the server as body
  // or as a second request; one request with the right body rules that out.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-A"), "1");
  EXPECT_EQ(requests[0].Header("X-B"), "2");
  for (int i = 3; i <= 12; ++i) EXPECT_EQ(requests[0].Header("X-H" + std::to_string(i)), std::to_string(i));
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Orvane HTTP/86");
  // The digest and the count cover the body only, not the header lines: "payload" has 7 bytes.
  EXPECT_EQ(Hex(result.md5Sent), Md5sumOfBytes("payload"));
  EXPECT_EQ(result.bytesSent, 7);
}

TEST(HTTPLocal, EmptyBodyWithoutReadCallback) {
  auto server = EchoServer();
  TamberHTTP http;
  HTTPResult result;
  // No read callback and a length of 0. The request must still announce Content-Length: 0, or a
  // server could wait for a body that never comes.
  http.MakeRequest(result, false, TamberHTTP::kPut, server->host().c_str(), "/empty", nullptr, 10,
                   nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false, nullptr, nullptr,
                   nullptr, nullptr, 0);
  EXPECT_EQ(result.status, 200);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].Header("Content-Length"), "0");
  // The MD5 of no bytes at all: the digest is set even when nothing was sent.
  EXPECT_EQ(Hex(result.md5Sent), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HTTPLocal, MethodsOfTheWrappers) {
  auto server = EchoServer();
  TamberHTTP http;
  // One result for all five calls on purpose: each request has to clear what the one before left
  // in it.
  HTTPResult result;
  struct Case {
    const char* method;
    std::function<void()> call;
  };
  // Kept in a variable because the lambdas take its c_str() later, when they are called.
  const std::string host = server->host();
  const Case kCases[] = {
      {"GET", [&] { http.MakeGetRequest(result, false, host.c_str(), "/g", nullptr, 10); }},
      {"HEAD", [&] { http.MakeHeadRequest(result, false, host.c_str(), "/h", nullptr); }},
      {"DELETE", [&] { http.MakeDeleteRequest(result, false, host.c_str(), "/d", nullptr); }},
      {"POST", [&] { http.MakePostRequest(result, false, host.c_str(), "/p", nullptr, CStr("x"), 10); }},
      {"PUT", [&] { http.MakePutRequest(result, false, host.c_str(), "/u", nullptr, CStr("y"), 10, false); }},
  };
  for (const Case& c : kCases) {
    c.call();
    EXPECT_EQ(result.status, 200) << c.method;
    EXPECT_EQ(server->requests().back().method, c.method);
    if (std::string(c.method) != "HEAD") {
      // "echo " and the blank after the method make 6 characters, so for GET the first 9 are
      // compared with "echo GET ".
      EXPECT_EQ(ToStd(result.body).substr(0, 6 + strlen(c.method)), std::string("echo ") + c.method + " ");
    } else {
      // The GET before this HEAD filled the body, so an empty one also shows that the old answer
      // was cleared.
      EXPECT_TRUE(result.body.IsEmpty());
    }
  }
}

TEST(HTTPLocal, RedirectsLeaveOnlyTheFinalAnswer) {
  // Each code runs with a server and a client of its own, so nothing is carried over from the code
  // before.
  for (int redirect : {301, 302, 303, 307, 308}) {
    Server server([redirect](int fd, const Request& r, Server&) {
      if (r.target == "/start") {
        // The hop has a body and a header that the final answer lacks. If either turned up in the
        // result or the sink, the redirect's answer would have leaked through.
        Server::Send(fd, Server::Answer(redirect, "Moved", "moved", "Location: /final\r\nX-Hop: 1\r\n"));
      } else {
        Server::Send(fd, Server::Answer(200, "OK", "final-body", "X-Final: yes\r\n"));
      }
      return true;
    });
    TamberHTTP http;
    HTTPResult result;
    Sink sink;
    http.MakeGetRequestWithCallbacks(result, false, server.host().c_str(), "/start", nullptr, 0,
                                     SinkWrite, SinkHeader, &sink, nullptr, nullptr, 10);
    EXPECT_EQ(result.status, 200) << redirect;
    EXPECT_EQ(sink.headerCalls, 1) << redirect;
    EXPECT_EQ(sink.headerStatus, 200) << redirect;
    EXPECT_EQ(sink.data, "final-body") << redirect;
    EXPECT_EQ(ToStd(result.headers).find("X-Hop"), std::string::npos) << redirect;
    EXPECT_NE(ToStd(result.headers).find("X-Final: yes\r\n"), std::string::npos) << redirect;
    // rfind with position 0 asks whether the text starts with this line, so the header block must
    // begin with the final status.
    EXPECT_EQ(ToStd(result.headers).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << redirect;
    // "final-body" has 10 bytes; with the 5 of "moved" it would be 15.
    EXPECT_EQ(result.bytesReceived, 10);
    // With a writer in place a successful body goes there only and is not kept a second time in
    // the result.
    EXPECT_TRUE(result.body.IsEmpty()) << redirect;
    // Without a writer the body is the final answer's alone.
    http.MakeGetRequest(result, false, server.host().c_str(), "/start", nullptr, 10);
    EXPECT_STREQ(result.body, "final-body") << redirect;
    EXPECT_EQ(Hex(result.md5Received), Md5sumOfBytes("final-body")) << redirect;
  }
}

TEST(HTTPLocal, ErrorAnswerBodyGoesToTheResultNotTheWriter) {
  Server server([](int fd, const Request&, Server&) {
    Server::Send(fd, Server::Answer(500, "Internal Server Error", "<Error><Code>Boom</Code></Error>"));
    return true;
  });
  TamberHTTP http;
  HTTPResult result;
  Sink sink;
  // A writer is given, yet the status decides where the body goes. The error text must not end up
  // in what might be a file being downloaded.
  http.MakeGetRequestWithCallbacks(result, false, server.host().c_str(), "/x", nullptr, 0, SinkWrite,
                                   SinkHeader, &sink, nullptr, nullptr, 10);
  EXPECT_EQ(result.status, 500);
  EXPECT_FALSE(result.IsSuccess());
  EXPECT_STREQ(result.body, "<Error><Code>Boom</Code></Error>");
  EXPECT_EQ(sink.writes, 0);
  // Counts what a successful transfer delivers, so it stays 0 here, while md5Received below does
  // cover the error text.
  EXPECT_EQ(result.bytesReceived, 0);
  EXPECT_EQ(sink.headerCalls, 1);
  EXPECT_EQ(Hex(result.md5Received), Md5sumOfBytes("<Error><Code>Boom</Code></Error>"));
}

TEST(HTTPLocal, ExpectContinueOnlyWithoutProxy) {
  Server server([](int fd, const Request&, Server&) {
    Server::Send(fd, Server::Answer(200, "OK", "via-proxy"));
    return true;
  });
  struct Case {
    bool viaProxy;
    bool expectContinue;
    bool wantExpect;
  };
  // The third row is the point: the flag is on, but with a proxy no Expect header may go out.
  const Case kCases[] = {{false, true, true}, {false, false, false}, {true, true, false}};
  for (const Case& c : kCases) {
    TamberHTTP http;
    http.expectContinue = c.expectContinue;
    // The "proxy" answers itself, so the target host is never reached.
    const std::string host = c.viaProxy ? "origin.invalid" : server.host();
    // Set before the request, and only in that row; origin.invalid could not be resolved, so the
    // request can succeed only through the proxy.
    if (c.viaProxy) http.SetProxyServer(("http://" + server.host()).c_str());
    HTTPResult result;
    http.MakePostRequest(result, false, host.c_str(), "/post", nullptr, CStr("body"), 10);
    ASSERT_EQ(result.status, 200);
    const Request r = server.requests().back();
    // Compares two booleans, so a missing header and one that should not be there both fail.
    EXPECT_EQ(r.Header("Expect") == "100-continue", c.wantExpect) << c.viaProxy << c.expectContinue;
    // A request to an HTTP proxy carries the full URL in its first line, not just the path.
    if (c.viaProxy) { EXPECT_EQ(r.target, "http://origin.invalid/post"); }
    EXPECT_EQ(r.body, "body");
  }
}

TEST(HTTPLocal, ConnectionReuseKeepsTheHandleExceptAfter500) {
  Server server([](int fd, const Request& r, Server&) {
    Server::Send(fd, r.target == "/fail" ? Server::Answer(500, "Error", "e") : Server::Answer(200, "OK", "ok"));
    return true;
  });
  TamberHTTP http;
  http.SetReuseConnection(true);
  HTTPResult result;
  // /a opens the first connection, and /b and /fail go over it too. As the 500 makes the client
  // drop the handle, /c has to open the second one.
  http.MakeGetRequest(result, false, server.host().c_str(), "/a", nullptr, 10);
  http.MakeGetRequest(result, false, server.host().c_str(), "/b", nullptr, 10);
  EXPECT_EQ(server.connections(), 1);
  http.MakeGetRequest(result, false, server.host().c_str(), "/fail", nullptr, 10);
  EXPECT_EQ(result.status, 500);
  http.MakeGetRequest(result, false, server.host().c_str(), "/c", nullptr, 10);
  EXPECT_EQ(server.connections(), 2);  // the handle of the 500 answer was not kept

  TamberHTTP fresh;  // reuse off: a connection per request
  fresh.MakeGetRequest(result, false, server.host().c_str(), "/d", nullptr, 10);
  fresh.MakeGetRequest(result, false, server.host().c_str(), "/e", nullptr, 10);
  // The two before and one each for /d and /e: reuse is off unless it is switched on.
  EXPECT_EQ(server.connections(), 4);
}

TEST(HTTPLocal, ConcurrentRequestsOnOneClient) {
  auto server = EchoServer();
  TamberHTTP http;
  http.SetReuseConnection(true);
  // The threads only count successes, and the one assertion comes after the join: 6 threads with
  // 15 requests each give 90.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, as the loop changes it while the thread already runs; the rest is
    // shared by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        HTTPResult result;
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        http.MakeGetRequest(result, false, server->host().c_str(), path.c_str(), nullptr, 10);
        // The path names thread and request, so an answer that reached the wrong thread would not
        // be counted.
        if (result.status == 200 && ToStd(result.body) == "echo GET " + path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 90);
  // The idle handles were taken and given back: each thread keeps finding
  // an open connection, so there are no more connections than requests that
  // ran at the same time.
  EXPECT_LE(server->connections(), 6);
}

TEST(HTTPLocal, TraceIsLoggedWithoutCredentials) {
  auto server = EchoServer();
  TamberHTTP http;
  HTTPResult result;
  const CStr headers("Authorization: AWS test:tester:U2RypcO9R5irosM7sDDu\r\nX-Auth-Token: AUTH_tkSECRET\r\n");
  {
    // The level holds only inside these braces: tracing ends with the request, before the log is
    // read.
    const testenv::ScopedDebugLevel level(5);
    http.MakeGetRequest(result, false, server->host().c_str(),
                        "/tambertools/x?loginticket=TICKETSECRET&bucketid=3&machinekey=MACHINESECRET",
                        &headers, 10);
  }
  ASSERT_EQ(result.status, 200);
  // Reads the whole log, which may hold lines of other tests. The secret strings of this test
  // therefore appear in no other one.
  const std::string log = ReadWholeFile(GetDebugLogPath());
  EXPECT_NE(log.find("HTTP OUT: GET /tambertools/x?loginticket=*****&bucketid=3&machinekey=*****"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Authorization: *****"), std::string::npos);
  EXPECT_NE(log.find("HTTP IN: HTTP/1.1 200 OK"), std::string::npos);
  for (const char* secret : {"U2RypcO9R5irosM7sDDu", "AUTH_tkSECRET", "TICKETSECRET", "MACHINESECRET"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(HTTPLocal, BandwidthLimitersCountBothDirections) {
  auto server = EchoServer();
  // A pair: index 0 counts what is sent, index 1 what is received. It is declared before the
  // client that gets its address, so it is destroyed after it.
  BandwidthLimiter pair[2];
  pair[0].SetLimit(100000000, false, 0, 0);
  pair[1].SetLimit(100000000, false, 0, 0);
  TamberHTTP http;
  http.SetBandwidthLimiter(pair);
  HTTPResult result;
  // Pattern bytes can be zero, so the body is put together with AppendBytes and a length; a C
  // string would end at the first zero.
  const std::string body = PatternBytes(300000, 3);
  http.MakePostRequest(result, false, server->host().c_str(), "/up", nullptr,
                       [&] { CStr s; s.AppendBytes(body.data(), static_cast<int>(body.size())); return s; }(), 10);
  ASSERT_EQ(result.status, 200);
  // At least and not exactly, so the test does not depend on whether protocol bytes are counted as
  // well.
  EXPECT_GE(pair[0].GetWindowTotal(), 300000);
  EXPECT_GE(pair[1].GetWindowTotal(), result.body.Len());
  // Keeps the comparison above from passing as 0 against 0.
  EXPECT_GT(result.body.Len(), 0);
}

// ---- Failures raised inside callbacks, and transport failures -----------------------

void ThrowAborted(const char*, int, const HTTPWriteInfo*) {
  // File name, line and function are made up so that the test can recognise this frame as the
  // first one of the exception it gets back.
  throw OVException(xOperationAborted, "caller.cpp", 7, "Caller::Write", "xOperationAborted",
                    static_cast<const OVException*>(nullptr), "cancelled by the caller");
}
void ThrowAbortedProgress(void*) {
  throw OVException(xOperationAborted, "caller.cpp", 9, "Caller::Progress", "xOperationAborted",
                    static_cast<const OVException*>(nullptr), "cancelled");
}

// The exceptions start inside callbacks that run in the middle of a transfer. They must come out
// of the request with code and first frame unchanged and with later locations added behind it. As
// the caller stopped the transfer and the network did not, the failure counter may not move.
TEST(HTTPLocal, CallerFailuresComeBackWithLocationAndDoNotMarkOffline) {
  Server server([](int fd, const Request&, Server&) {
    // A body of 100000 bytes, so that there is data for the writer to receive before the transfer
    // could end.
    Server::Send(fd, Server::Answer(200, "OK", std::string(100000, 'x')));
    return true;
  });
  struct Case {
    const char* name;
    HTTPWriteFn writeFn;
    HTTPProgressFn progressFn;
  };
  // The second row writes normally into the sink, so that only the progress callback can be what
  // stops it.
  const Case kCases[] = {{"writeFn", ThrowAborted, nullptr}, {"progressFn", SinkWrite, ThrowAbortedProgress}};
  for (const Case& c : kCases) {
    const int failuresBefore = g_transportFailures.load();
    TamberHTTP http;
    HTTPResult result;
    Sink sink;
    OVException e = ExpectFailure([&] {
      http.MakeGetRequestWithCallbacks(result, false, server.host().c_str(), "/x", nullptr, 0, c.writeFn,
                                       nullptr, &sink, c.progressFn, nullptr, 10);
    });
    EXPECT_EQ(e.GetCode(), xOperationAborted) << c.name;
    EXPECT_STREQ(e.GetFirstFrame().file, "caller.cpp") << c.name;
    int frames = 0;
    // Counts the frames behind the first, which was already checked.
    for (const OVStackFrame* f = e.GetFirstFrame().next; f != nullptr; f = f->next) ++frames;
    EXPECT_GE(frames, 2) << c.name;  // the callback's and MakeRequest's locations
    EXPECT_EQ(g_transportFailures.load(), failuresBefore) << c.name;
  }
}

// Gives as many 'z' bytes as are left and then false. The counter lives with the caller, so the
// source cannot be used again without setting it anew.
bool ShortRead(char* buffer, int* outCount, int maxCount, void* readData) {
  int& left = *static_cast<int*>(readData);
  if (left == 0) return false;
  const int n = std::min(maxCount, left);
  memset(buffer, 'z', static_cast<size_t>(n));
  left -= n;
  *outCount = n;
  return true;
}

// Announces 1000 bytes from a source that holds 300. That must be reported as xInsufficientData,
// the caller's fault, whether or not the body is compressed.
TEST(HTTPLocal, ReadCallbackThatRunsDryIsInsufficientData) {
  Server server([](int fd, const Request&, Server& s) {
    // With readBody false the handler runs before the body has been read, so it takes the incoming
    // bytes off the connection itself.
    s.Drain(fd);
    (void)fd;
    return false;
  }, /*readBody=*/false);
  for (bool compress : {false, true}) {
    TamberHTTP http;
    HTTPResult result;
    // Declared inside the loop: the first pass uses it up to 0, and the second needs the full 300
    // again.
    int left = 300;
    OVException e = ExpectFailure([&] {
      http.MakePutRequestFromCallback(result, false, server.host().c_str(), "/short", nullptr, 1000, ShortRead,
                                      &left, 0, 10, compress, nullptr, nullptr);
    });
    EXPECT_EQ(e.GetCode(), xInsufficientData) << compress;
    // Only the uncompressed path gives the progress, 300 of 1000; the compressed one reports the
    // bare message.
    EXPECT_STREQ(e.GetErrorDetails(), compress ? "Failed to get data for sending"
                                               : "Failed to get data for sending [300/1000]");
  }
}

// A body source that gives 4 KiB every 20 ms, so that an early answer of the
// server arrives while the body still goes out.
bool SlowRead(char* buffer, int* outCount, int maxCount, void*) {
  // The pace matters: 4 MiB in pieces of 4096 bytes are 1024 calls, over 20 seconds at 20 ms each.
  // An answer that is sent at once therefore arrives long before the body is through.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int n = std::min(maxCount, 4096);
  memset(buffer, 's', static_cast<size_t>(n));
  *outCount = n;
  return true;
}

TEST(HTTPLocal, AnswerWhileStillSendingIsSendCutoff) {
  Server server([](int fd, const Request&, Server& s) {
    // Answers without having read the body, then takes in what still arrives, so that the client
    // sees the early answer and not a broken connection.
    Server::Send(fd, Server::Answer(200, "OK", ""));
    s.Drain(fd);
    return false;
  }, /*readBody=*/false);
  TamberHTTP http;
  // With Expect the client would hold the body back until the server's go-ahead, and the 200 would
  // come before sending and not during it.
  http.expectContinue = false;
  HTTPResult result;
  OVException e = ExpectFailure([&] {
    http.MakePutRequestFromCallback(result, false, server.host().c_str(), "/early", nullptr, 4 << 20, SlowRead,
                                    nullptr, 0, 30, false, nullptr, nullptr);
  });
  EXPECT_EQ(e.GetCode(), xSendCutoff);
  EXPECT_NE(ToStd(e.GetErrorDetails()).find("Got headers while sending data"), std::string::npos);
  // The early status travels with the exception, so a caller can still see what the server said.
  EXPECT_EQ(e.GetResultCode(), 200);
  // Fewer than 4194304 bytes: the transfer was stopped and not carried on to its end.
  EXPECT_LT(result.bytesSent, 4 << 20);
}

TEST(HTTPLocal, StalledAnswerTimesOut) {
  // The server sends the headers and 10 bytes of a 1 MB body, then nothing.
  Server server([](int fd, const Request&, Server& s) {
    Server::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789");
    // Keeps the connection open without sending, far longer than the client's limit of 2 seconds.
    // Closing it would be a different failure.
    s.Wait(60000);
    return false;
  });
  const int failuresBefore = g_transportFailures.load();
  TamberHTTP http;
  HTTPResult result;
  OVException e = ExpectFailure([&] { http.MakeGetRequest(result, false, server.host().c_str(), "/stall", nullptr, 2); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);
  EXPECT_TRUE(e.IsRetryable());
  // What had arrived before the stall stays in the result although the request threw: the status,
  // and the 10 bytes below.
  EXPECT_EQ(result.status, 200);
  EXPECT_STREQ(result.body, "0123456789");
  EXPECT_EQ(g_transportFailures.load(), failuresBefore + 1);  // the program was marked offline
}

TEST(HTTPLocal, ServerThatNeverAnswersLeaves500) {
  Server server([](int, const Request&, Server& s) {
    s.Wait(60000);
    return false;
  });
  TamberHTTP http;
  HTTPResult result;
  OVException e = ExpectFailure([&] { http.MakeGetRequest(result, false, server.host().c_str(), "/silent", nullptr, 1); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);
  // No status line ever came, so this 500 is the client's own value and not a server's; the empty
  // headers tell the two apart.
  EXPECT_EQ(result.status, 500);
  EXPECT_TRUE(result.headers.IsEmpty());
}

TEST(HTTPLocal, ClosedPortIsConnectFailed) {
  // Lives until the end of the test, as the port must still refuse connections when the request is
  // made.
  const testenv::RefusedPort refused;
  const std::string host = "127.0.0.1:" + std::to_string(refused.port());
  const int failuresBefore = g_transportFailures.load();
  TamberHTTP http;
  HTTPResult result;
  OVException e = ExpectFailure([&] { http.MakeGetRequest(result, false, host.c_str(), "/", nullptr, 10); });
  EXPECT_EQ(e.GetCode(), xConnectFailed);
  EXPECT_STREQ(e.GetCodeString(), "xConnectFailed");
  EXPECT_NE(ToStd(e.GetErrorDetails()).find("HTTP connection failed: "), std::string::npos);
  // The details name host and port in brackets, so a log line shows which address could not be
  // reached.
  EXPECT_NE(ToStd(e.GetErrorDetails()).find("[" + host + "]"), std::string::npos);
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(g_transportFailures.load(), failuresBefore + 1);
}

// ---- The CA bundle file -------------------------------------------------------------

std::string g_portableSettingsPath;
// The hook is a plain function, so the path comes from a global that must be set before the hook
// is installed.
CStr PortableSettingsPath() { return CStr(g_portableSettingsPath.c_str()); }

TEST(HTTPCABundle, KeptBesideAPortableSettingsFile) {
  const std::string usual = ToStd(GetCACertificatePath());
  ASSERT_FALSE(usual.empty());
  // "/cacert.pem" has 11 characters, so this compares the end of the path, separator included.
  EXPECT_EQ(usual.substr(usual.size() - 11), "/cacert.pem");
  // Removes whatever the file holds, perhaps the store's certificate from another test, so that
  // the last call has to write the built-in bundle afresh.
  ASSERT_EQ(UnlinkUTF8(usual.c_str()), 0);

  TempDir portable;
  g_portableSettingsPath = portable.file("orvane-settings.xml");
  SetHTTPSettingsPathHook(PortableSettingsPath);
  const std::string besideSettings = ToStd(GetCACertificatePath());
  // Taken out again before the checks, so a failed assertion that ends the test cannot leave the
  // hook behind for later ones.
  SetHTTPSettingsPathHook(nullptr);
  EXPECT_EQ(besideSettings, portable.file("cacert.pem"));
  const std::string bundle = ReadWholeFile(besideSettings);
  // The file must have been written by the call, not just named: it starts with a certificate and
  // is larger than a single short one.
  EXPECT_EQ(bundle.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_GT(bundle.size(), 1000u);

  // Back to the usual place once the portable file is gone; written again.
  ASSERT_EQ(UnlinkUTF8(besideSettings.c_str()), 0);
  EXPECT_EQ(ToStd(GetCACertificatePath()), usual);
  // Both places get the same bundle, byte for byte.
  EXPECT_EQ(ReadWholeFile(usual), bundle);
}

// ---- Proxies ---------------------------------------------------------------------------

// A SOCKS5 proxy that insists on user name and password (RFC 1928, 1929),
// records what it was asked, and then answers HTTP itself on the tunnel.
class FakeSocks5Proxy {
 public:
  // The port field stays 0, so the system picks a free port, which getsockname then reads back.
  // Listening begins before the thread starts, so a client may connect as soon as the constructor
  // is done.
  FakeSocks5Proxy() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_, 4);
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown wakes an accept that still waits because no client ever came; without it join would
  // hang. The descriptor is closed only after the thread has ended.
  ~FakeSocks5Proxy() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  // Written by the serving thread before it sends the HTTP answer, and read by the test once that
  // answer has arrived.
  std::string user, password, targetHost;
  int addressType = 0, targetPort = 0;

 private:
  // recv may deliver fewer bytes than asked for, so this repeats until n are there. False means
  // that the peer closed or an error came up; n of 0 is true at once.
  static bool ReadN(int fd, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = recv(fd, out + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // Serves exactly one connection and then ends. If a step gets too few bytes, the nested
  // conditions skip the rest and the connection is closed, which the client sees as a failed
  // handshake.
  void Serve() {
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // Large enough without further checks: each variable part has a length of one byte, so at most
    // 255 bytes follow the two in front.
    unsigned char b[512];
    // Greeting: version, methods; choose user/password (2).
    if (ReadN(fd, b, 2) && ReadN(fd, b + 2, b[1])) {
      // Version 5, method 2. It is chosen whatever the client offered, so a client without
      // credentials cannot get past this point.
      const unsigned char choose[2] = {5, 2};
      send(fd, choose, 2, MSG_NOSIGNAL);
      // Sub-negotiation: 1, ulen, user, plen, password.
      if (ReadN(fd, b, 2) && ReadN(fd, b + 2, b[1])) {
        user.assign(reinterpret_cast<char*>(b + 2), b[1]);
        // The password's length is read on its own, since it comes after a name of variable
        // length. For "u" and "p" the client sends 1, 1, 'u', 1, 'p'.
        if (ReadN(fd, b, 1) && ReadN(fd, b + 1, b[0])) {
          password.assign(reinterpret_cast<char*>(b + 1), b[0]);
          // Status 0 accepts any name and password; it is the test that compares them.
          const unsigned char ok[2] = {1, 0};
          send(fd, ok, 2, MSG_NOSIGNAL);
          // Request: 5, CONNECT, 0, atyp, address, port.
          if (ReadN(fd, b, 4)) {
            // Type 3 is a host name with a length byte in front, type 1 an IPv4 address. It shows
            // whether the client left the name to the proxy or resolved it itself.
            addressType = b[3];
            if (addressType == 3 && ReadN(fd, b, 1) && ReadN(fd, b + 1, b[0])) {
              targetHost.assign(reinterpret_cast<char*>(b + 1), b[0]);
            } else if (addressType == 1) {
              // The address is read only to get it out of the way, as the port comes right after
              // it.
              ReadN(fd, b, 4);
            }
            unsigned char portBytes[2];
            ReadN(fd, portBytes, 2);
            // Most significant byte first: 8080 arrives as 31 and 144, and 31 * 256 + 144 = 8080.
            targetPort = portBytes[0] * 256 + portBytes[1];
            // Version 5, success, a reserved zero, then an IPv4 address and port in their fixed
            // size of 6 bytes. The client must take all 10 bytes off the connection before HTTP
            // begins.
            const unsigned char reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
            send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
            // Read one byte at a time up to the empty line that ends the headers; a GET has no
            // body after it.
            std::string request;
            char c;
            while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) request += c;
            Server::Send(fd, Server::Answer(200, "OK", "through-socks", "Connection: close\r\n"));
          }
        }
      }
    }
    close(fd);
  }
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPProxy, Socks5WithHostNamesAndCredentials) {
  FakeSocks5Proxy proxy;
  TamberHTTP http;
  http.SetProxyServer(("socks5hn://u:p@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  HTTPResult result;
  // Names under .invalid never resolve, so the request can succeed only if the name went to the
  // proxy unresolved.
  http.MakeGetRequest(result, false, "storage.invalid:8080", "/x", nullptr, 10);
  EXPECT_EQ(result.status, 200);
  EXPECT_STREQ(result.body, "through-socks");
  EXPECT_EQ(proxy.user, "u");
  EXPECT_EQ(proxy.password, "p");
  EXPECT_EQ(proxy.addressType, 3);  // the proxy resolves the name
  EXPECT_EQ(proxy.targetHost, "storage.invalid");
  EXPECT_EQ(proxy.targetPort, 8080);
}

TEST(HTTPProxy, MissingOrUnknownSchemeIsAnHTTPProxy) {
  Server fake([](int fd, const Request& r, Server&) {
    Server::Send(fd, Server::Answer(200, "OK", "via-proxy " + r.target));
    return true;
  });
  for (std::string scheme : {"", "bogus://", "http://"}) {
    TamberHTTP http;
    http.SetProxyServer((scheme + fake.host()).c_str());
    // The address is given back as it was entered, even with a scheme the client does not know.
    EXPECT_STREQ(http.GetProxyServer(), (scheme + fake.host()).c_str());
    HTTPResult result;
    http.MakeGetRequest(result, false, "origin.invalid", "/p", nullptr, 10);
    EXPECT_EQ(result.status, 200) << scheme;
    // The full URL in the request line shows that the client really spoke to an HTTP proxy,
    // whichever scheme was given.
    EXPECT_STREQ(result.body, "via-proxy http://origin.invalid/p") << scheme;
  }
}

// ======================================================================================
// Requests against the local object store
// ======================================================================================

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &objectstore::GetObjectStoreEnv();
    // A fatal failure in SetUp keeps the test body from running, so without the store a test stops
    // here with the reason and not at some later request.
    ASSERT_TRUE(env_->loaded) << env_->error;
    // Done anew for each test, because other tests delete the bundle file or have the built-in one
    // written back.
    InstallStoreCA();
  }

  void TearDown() override {
    // Backwards, because a container is registered before its objects and the store deletes only
    // an empty one.
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) {
      HTTPResult r;
      // Cleaning up must go on after a failure. An object that was never stored just gets an error
      // answer, which is ignored too.
      try {
        http_.MakeDeleteRequest(r, false, storageHost_.c_str(), it->c_str(), &tokenHeader_);
      } catch (const OVException&) {
      }
    }
  }

  // "cacert.pem" of the program holds the store's certificate, so that
  // HTTPS requests to the store verify.
  void InstallStoreCA() {
    const CStr caPath = GetCACertificatePath();
    ASSERT_TRUE(caPath.NotEmpty());
    WriteWholeFile(ToStd(caPath), ReadWholeFile(env_->CAFile()));
  }

  // Swift auth v1.0 through TamberHTTP: the token and the storage URL.
  void SwiftLogin() {
    // ssl is used twice: first it comes from the login address, then from the storage address that
    // the login answers with.
    CStr host, path;
    bool ssl;
    ASSERT_TRUE(ParseHTTPURL(env_->SwiftAuthURL().c_str(), host, path, ssl));
    const CStr headers(("X-Auth-User: " + env_->SwiftUser() + "\r\nX-Auth-Key: " + env_->SwiftKey()).c_str());
    HTTPResult result;
    http_.MakeGetRequest(result, ssl, host, path, &headers, 20);
    ASSERT_EQ(result.status, 200) << result.body;
    CStr token, url;
    ASSERT_TRUE(GetHeaderValue("X-Auth-Token: ", result.headers, token));
    ASSERT_TRUE(GetHeaderValue("X-Storage-Url: ", result.headers, url));
    CStr urlHost, urlPath;
    ASSERT_TRUE(ParseHTTPURL(url, urlHost, urlPath, ssl));
    storageHost_ = ToStd(urlHost);
    accountPath_ = ToStd(urlPath);
    // From here on storageHost_, accountPath_ and tokenHeader_ are set. MakeContainer and Download
    // rely on them, so a Swift test calls SwiftLogin first.
    tokenHeader_ = CStr(("X-Auth-Token: " + ToStd(token) + "\r\n").c_str());
  }

  // A new container of this test; deleted (with its objects) at the end.
  std::string MakeContainer() {
    const std::string path = accountPath_ + "/" + UniqueBucketName();
    HTTPResult result;
    http_.MakePutRequest(result, false, storageHost_.c_str(), path.c_str(), &tokenHeader_, CStr(), 20, false);
    // 201 means created, 202 that the container was there already. The check is not fatal, so the
    // path is still registered for deletion.
    EXPECT_TRUE(result.status == 201 || result.status == 202) << result.status << result.body;
    cleanup_.push_back(path);
    return path;
  }
  std::string ObjectPath(const std::string& container, const std::string& name) {
    // The name goes into the path as it is, so the caller has to percent-encode it, as in
    // "data%20file.bin".
    const std::string path = container + "/" + name;
    // Registered before the upload, so the object is removed even if the test stops right after
    // storing it.
    cleanup_.push_back(path);  // objects go before their container
    return path;
  }

  // GETs an object through the callbacks into a string.
  Sink Download(const std::string& path, HTTPResult& result, int64 resumeFrom = 0) {
    // Lives on this stack frame while the request runs, and is handed back by value once the
    // callbacks are done.
    Sink sink;
    http_.MakeGetRequestWithCallbacks(result, false, storageHost_.c_str(), path.c_str(), &tokenHeader_,
                                      resumeFrom, SinkWrite, SinkHeader, &sink, nullptr, nullptr, 30);
    return sink;
  }

  // The S3 signature version 2 header of a request.
  static std::string SignV2(const std::string& secret, const std::string& stringToSign) {
    unsigned char digest[20];
    // The text comes first, the key second. The 20 bytes of HMAC-SHA1 become 28 Base64 characters,
    // the last of them "=".
    ComputeHMACSHA1(stringToSign.c_str(), secret.c_str(), digest);
    return ToStd(Base64EncodeToCStr(digest, 20, '=', '+', '/'));
  }
  static std::string NowRFC1123() {
    char date[kRFC1123DateSize];
    // The text is turned into a string here, before the local buffer goes away.
    return FormatRFC1123Date(GetCurrentUnixTime(), date);
  }
  std::string S3Headers(const std::string& verb, const std::string& resource,
                        const std::string& contentType = "", const std::string& amzLines = "",
                        const std::string& secret = "") {
    // Taken once: the date that is signed must be the very text that is sent, and a second call
    // could fall into the next second.
    const std::string date = NowRFC1123();
    // The empty line stands for Content-MD5, which is not sent. A GET of /b/k without a type is
    // signed as "GET", two empty lines, the date and "/b/k". amzLines is only signed here, so the
    // caller adds the matching header itself.
    const std::string toSign = verb + "\n\n" + contentType + "\n" + date + "\n" + amzLines + resource;
    // An empty secret means the store's real one; a test passes another to provoke a refusal.
    const std::string signature = SignV2(secret.empty() ? env_->S3SecretKey() : secret, toSign);
    std::string headers = "Date: " + date + "\r\nAuthorization: AWS " + env_->S3AccessKey() + ":" + signature + "\r\n";
    if (!contentType.empty()) headers += "Content-Type: " + contentType + "\r\n";
    return headers;
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  TamberHTTP http_;
  std::string storageHost_, accountPath_;
  CStr tokenHeader_;
  // Paths in the order of their creation; TearDown depends on that order.
  std::vector<std::string> cleanup_;
};

TEST_F(StoreTest, SwiftUploadAndDownloadDigestsMatchMd5sum) {
  SwiftLogin();
  const std::string container = MakeContainer();
  TempDir dir;
  // 3145851 bytes, so the transfer takes many read and write calls and ends in the middle of a
  // block.
  const std::string data = PatternBytes(3 * 1024 * 1024 + 123, 11);
  WriteWholeFile(dir.file("data"), data);
  const std::string md5 = Md5sum(dir.file("data"));

  const std::string object = ObjectPath(container, "data%20file.bin");
  HTTPResult put;
  FILE* file = fopen(dir.file("data").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // The source reads from the file's current position, here the start, and the file stays the
  // caller's to close.
  http_.MakePutRequestFromCallback(put, false, storageHost_.c_str(), object.c_str(), &tokenHeader_,
                                   static_cast<int64>(data.size()), ReadFileDataToSend, file, 0, 60, false,
                                   nullptr, nullptr);
  // Closed before the assertion, which would leave the function when it fails.
  fclose(file);
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(put.bytesSent, static_cast<int64>(data.size()));
  // The same digest is expected from four sides: the bytes as sent, the store's ETag, the bytes as
  // received, and the data the sink collected.
  EXPECT_EQ(Hex(put.md5Sent), md5);
  CStr etag;
  ASSERT_TRUE(ParseETagHeader(put.headers, etag));  // Swift's "Etag:" spelling
  EXPECT_EQ(ToStd(etag), md5);

  HTTPResult get;
  Sink sink = Download(object, get);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(Hex(get.md5Received), md5);
  EXPECT_EQ(get.bytesReceived, static_cast<int64>(data.size()));
  EXPECT_EQ(Md5sumOfBytes(sink.data), md5);
  // The body went to the writer, so the result must not hold 3 MiB a second time.
  EXPECT_TRUE(get.body.IsEmpty());
  EXPECT_EQ(sink.headerCalls, 1);
  EXPECT_EQ(sink.headerTotal, static_cast<int64>(data.size()));
  EXPECT_EQ(sink.lastInfo.responseContentLength, static_cast<int64>(data.size()));

  HTTPResult head;
  http_.MakeHeadRequest(head, false, storageHost_.c_str(), object.c_str(), &tokenHeader_);
  EXPECT_EQ(head.status, 200);
  CStr length;
  // A HEAD answer has no body but still names the size the object would have.
  ASSERT_TRUE(GetHeaderValue("Content-Length: ", head.headers, length));
  EXPECT_EQ(ToStd(length), std::to_string(data.size()));
}

TEST_F(StoreTest, S3SignedPutAndGet) {
  const std::string bucket = "/" + UniqueBucketName();
  const std::string host = env_->S3Host();
  HTTPResult result;
  CStr headers(S3Headers("PUT", bucket).c_str());
  http_.MakePutRequest(result, false, host.c_str(), bucket.c_str(), &headers, CStr(), 20, false);
  ASSERT_EQ(result.status, 200) << result.body;

  const std::string data = PatternBytes(200000, 5);
  const std::string md5 = Md5sumOfBytes(data);
  // The key is signed in its percent-encoded form, exactly as it goes into the request.
  const std::string key = bucket + "/dir/a%20b.bin";
  // Signed as "name:value" and a line feed, without a blank; the header sent in the next line has
  // a blank and CRLF. If the two did not describe the same value, the store would refuse the
  // signature.
  headers = S3Headers("PUT", key, "application/octet-stream", "x-amz-meta-color:blue\n").c_str();
  headers += "x-amz-meta-color: blue\r\n";
  CStr body;
  body.AppendBytes(data.data(), static_cast<int>(data.size()));
  http_.MakePutRequest(result, false, host.c_str(), key.c_str(), &headers, body, 20, false);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(Hex(result.md5Sent), md5);
  CStr etag;
  ASSERT_TRUE(ParseETagHeader(result.headers, etag));  // quoted in S3
  EXPECT_EQ(ToStd(etag), md5);

  headers = S3Headers("GET", key).c_str();
  http_.MakeGetRequest(result, false, host.c_str(), key.c_str(), &headers, 20);
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(ToStd(result.body), data);
  EXPECT_EQ(Hex(result.md5Received), md5);
  CStr color;
  EXPECT_TRUE(GetHeaderValue("x-amz-meta-color: ", result.headers, color));
  EXPECT_STREQ(color, "blue");

  // A wrong secret is an answer, not a failure of the client.
  headers = S3Headers("GET", key, "", "", "not-the-secret").c_str();
  // The request returns normally with 403 and the store's XML in the body; an exception here would
  // fail the test.
  http_.MakeGetRequest(result, false, host.c_str(), key.c_str(), &headers, 20);
  EXPECT_EQ(result.status, 403);
  EXPECT_NE(ToStd(result.body).find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);

  // The object first, as a bucket can be deleted only when it is empty. This test makes its own
  // paths and does not register them for TearDown.
  for (const std::string& path : {key, bucket}) {
    headers = S3Headers("DELETE", path).c_str();
    http_.MakeDeleteRequest(result, false, host.c_str(), path.c_str(), &headers);
    EXPECT_EQ(result.status, 204) << path << result.body;
  }
}

TEST_F(StoreTest, ResumeOffsetFetchesTheTail) {
  SwiftLogin();
  const std::string container = MakeContainer();
  const std::string data = PatternBytes(1000000, 13);
  const std::string object = ObjectPath(container, "resume.bin");
  HTTPResult result;
  CStr body;
  body.AppendBytes(data.data(), static_cast<int>(data.size()));
  http_.MakePutRequest(result, false, storageHost_.c_str(), object.c_str(), &tokenHeader_, body, 60, false);
  ASSERT_EQ(result.status, 201);

  struct Case {
    int64 offset;
  };
  // The second byte, somewhere in the middle, and the last byte: the tails are 999999, 345679 and
  // 1 bytes long.
  const Case kCases[] = {{1}, {654321}, {999999}};
  for (const Case& c : kCases) {
    Sink sink = Download(object, result, c.offset);
    // 206 and not 200: the store must have honoured the range, otherwise the whole object would
    // come.
    ASSERT_EQ(result.status, 206) << c.offset;
    const std::string tail = data.substr(static_cast<size_t>(c.offset));
    EXPECT_EQ(sink.data, tail) << c.offset;
    EXPECT_EQ(result.bytesReceived, static_cast<int64>(tail.size()));
    // The digest covers the tail alone, so it cannot be compared with the ETag of the whole
    // object.
    EXPECT_EQ(Hex(result.md5Received), Md5sumOfBytes(tail));
    EXPECT_EQ(sink.headerTotal, 1000000);  // from Content-Range
    // Both lengths matter to a resumed download: for offset 654321 this one is 345679, while the
    // total below stays at 1000000.
    EXPECT_EQ(sink.lastInfo.responseContentLength, static_cast<int64>(tail.size()));
    EXPECT_EQ(sink.lastInfo.responseTotalLength, 1000000);
  }
}

// Inflates a zlib stream with Python and gives the MD5 of the result.
std::string InflatedMd5(const std::string& compressed) {
  TempDir dir;
  WriteWholeFile(dir.file("z"), compressed);
  // The file name is passed as an argument and not put into the Python text. zlib.decompress
  // raises an error for an incomplete or damaged stream, which shows as a non-zero exit code.
  auto r = RunShell("python3 -c 'import hashlib,sys,zlib; print(hashlib.md5(zlib.decompress(open(sys.argv[1],\"rb\").read())).hexdigest())' " +
               ShellQuote(dir.file("z")));
  EXPECT_EQ(r.exitCode, 0);
  return r.output.substr(0, 32);
}

TEST_F(StoreTest, CompressedUploadStoresADeflateStream) {
  SwiftLogin();
  const std::string container = MakeContainer();
  // Compressible text with some noise, longer than many 16 KiB input blocks.
  std::string data;
  // The seed is fixed, and the standard defines the sequence of mt19937, so the text is the same
  // in each run.
  std::mt19937 gen(17);
  while (data.size() < 700000) data += "line " + std::to_string(gen() % 1000) + " of the compressed body\n";
  TempDir dir;
  WriteWholeFile(dir.file("plain"), data);
  const std::string md5 = Md5sum(dir.file("plain"));

  struct Case {
    const char* name;
    int64 contentLength;  // -1: the source ends the body
  };
  // With -1 the body ends when CountingRead gives a count of 0; with the known length it ends
  // after that many bytes of input, before compression.
  const Case kCases[] = {{"known-length", static_cast<int64>(data.size())}, {"unknown-length", -1}};
  for (const Case& c : kCases) {
    const std::string object = ObjectPath(container, c.name);
    HTTPResult put;
    // A new source for each case, with its own copy and position 0.
    CountingSource src{data};
    http_.MakePutRequestFromCallback(put, false, storageHost_.c_str(), object.c_str(), &tokenHeader_,
                                     c.contentLength, CountingRead, &src, 0, 60, true, nullptr, nullptr);
    ASSERT_EQ(put.status, 201) << c.name << put.body;
    EXPECT_EQ(Hex(put.md5Sent), md5) << c.name;  // of the bytes before compression
    // Counts the bytes taken from the source and not the fewer ones on the wire, so it fits the
    // length the caller knows.
    EXPECT_EQ(put.bytesSent, static_cast<int64>(data.size())) << c.name;

    HTTPResult get;
    Sink sink = Download(object, get);
    ASSERT_EQ(get.status, 200);
    // Shows that the object was stored compressed and that the client handed it over without
    // inflating it.
    EXPECT_LT(sink.data.size(), data.size() / 3) << c.name;
    CStr encoding;
    EXPECT_TRUE(GetHeaderValue("Content-Encoding: ", get.headers, encoding)) << c.name;
    EXPECT_STREQ(encoding, "deflate");
    EXPECT_EQ(static_cast<unsigned char>(sink.data[0]), 0x78) << c.name;  // the zlib header
    // Inflating gives back the original text, so the stream was complete.
    EXPECT_EQ(InflatedMd5(sink.data), md5) << c.name;
  }
}

TEST_F(StoreTest, StreamingUploadStartsAgainWhenRedirected) {
  SwiftLogin();
  const std::string container = MakeContainer();
  // A front server that takes the whole body and then sends the client to
  // the store: the library must send the body a second time.
  const std::string storeHost = storageHost_;
  Server front([storeHost](int fd, const Request& r, Server&) {
    // The target is kept in the new address, so the upload ends at the same object path. A 307
    // also keeps the method, so the PUT is repeated with its body.
    Server::Send(fd, Server::Answer(307, "Temporary Redirect", "",
                                    "Location: http://" + storeHost + r.target + "\r\n"));
    return true;
  });
  const std::string data = PatternBytes(2 * 1024 * 1024 + 77, 19);
  const std::string md5 = Md5sumOfBytes(data);

  struct Case {
    const char* name;
    bool compress;
  };
  const Case kCases[] = {{"plain", false}, {"deflated", true}};
  for (const Case& c : kCases) {
    const std::string object = ObjectPath(container, c.name);
    CountingSource src{data};
    HTTPResult result;
    // MakeRequest is called directly, since it takes the rewind callback and its data. The token
    // line has to go along to the second host too, or the store would not answer 201.
    http_.MakeRequest(result, false, TamberHTTP::kPut, front.host().c_str(), object.c_str(), &tokenHeader_, 60,
                      &src, nullptr, nullptr, CountingRead, static_cast<int64>(data.size()), nullptr, 0,
                      c.compress, CountingRewind, &src, nullptr, nullptr, 0);
    ASSERT_EQ(result.status, 201) << c.name << result.body;
    EXPECT_EQ(src.rewinds, 1) << c.name;
    // 2097229 bytes and not twice as many: the count, like the digest, begins again with the
    // second sending.
    EXPECT_EQ(result.bytesSent, static_cast<int64>(data.size())) << c.name;
    // The digest describes the body as it reached the store.
    EXPECT_EQ(Hex(result.md5Sent), md5) << c.name;
    // The deflated object has an ETag of its compressed bytes, which would not match the digest of
    // the source.
    if (!c.compress) {
      CStr etag;
      ASSERT_TRUE(ParseETagHeader(result.headers, etag));
      EXPECT_EQ(ToStd(etag), md5);
    }
    HTTPResult get;
    Sink sink = Download(object, get);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(c.compress ? InflatedMd5(sink.data) : Md5sumOfBytes(sink.data), md5) << c.name;
  }

  // A body that cannot start again fails the transfer in the library.
  const int failuresBefore = g_transportFailures.load();
  // The request below hands over no rewind callback, so once the front server has taken the whole
  // body the client has no way to produce it again.
  CountingSource src{data};
  HTTPResult result;
  const std::string object = ObjectPath(container, "not-rewindable");
  OVException e = ExpectFailure([&] {
    http_.MakePutRequestFromCallback(result, false, front.host().c_str(), object.c_str(), &tokenHeader_,
                                     static_cast<int64>(data.size()), CountingRead, &src, 0, 60, false, nullptr,
                                     nullptr);
  });
  EXPECT_EQ(e.GetCode(), xHTTPRequestFailed);
  // 65 is libcurl's code for a body that could not be rewound.
  EXPECT_NE(ToStd(e.GetErrorDetails()).find("HTTP error (65)"), std::string::npos) << e.GetErrorDetails();
  EXPECT_EQ(g_transportFailures.load(), failuresBefore + 1);
}

// ---- TLS ----------------------------------------------------------------------------------

TEST_F(StoreTest, HTTPSVerifiesAgainstTheCABundleFile) {
  const std::string tlsHost = env_->TLSHost();  // localhost:<port>
  TamberHTTP http;
  HTTPResult result;
  // Works because SetUp put the store's certificate into the bundle file.
  http.MakeGetRequest(result, true, tlsHost.c_str(), "/healthcheck", nullptr, 20);
  EXPECT_EQ(result.status, 200);
  EXPECT_STREQ(result.body, "OK");

  // Without the store's certificate in the bundle file the peer fails.
  const CStr caPath = GetCACertificatePath();
  // Without the file the next request writes the built-in bundle, which does not know the store.
  // Connections are not reused by default, so the certificate really is checked again.
  ASSERT_EQ(UnlinkUTF8(caPath), 0);
  const int failuresBefore = g_transportFailures.load();
  OVException e = ExpectFailure([&] { http.MakeGetRequest(result, true, tlsHost.c_str(), "/healthcheck", nullptr, 20); });
  EXPECT_EQ(e.GetCode(), xHTTPRequestFailed);
  // 60 is libcurl's code for a peer whose certificate could not be verified.
  EXPECT_NE(ToStd(e.GetErrorDetails()).find("HTTP error (60)"), std::string::npos) << e.GetErrorDetails();
  EXPECT_EQ(g_transportFailures.load(), failuresBefore + 1);
  // The request wrote the built-in bundle again.
  const std::string bundle = ReadWholeFile(ToStd(caPath));
  EXPECT_EQ(bundle.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(bundle.find(ReadWholeFile(env_->CAFile())), std::string::npos);
  // Lets openssl read the bundle as a whole and print each certificate's subject. The pipeline's
  // exit code is that of grep, which is 0 only when at least one line matched.
  EXPECT_EQ(RunShell("openssl crl2pkcs7 -nocrl -certfile " + ShellQuote(ToStd(caPath)) +
                " | openssl pkcs7 -print_certs -noout | grep -c '^subject='").exitCode, 0);

  // With the certificate back in the file the same client must succeed again, so the failure has
  // left nothing behind in it.
  InstallStoreCA();
  http.MakeGetRequest(result, true, tlsHost.c_str(), "/healthcheck", nullptr, 20);
  EXPECT_STREQ(result.body, "OK");
}

TEST_F(StoreTest, UnreachableProxyIsConnectFailed) {
  const testenv::RefusedPort refused;
  TamberHTTP http;
  http.SetProxyServer(("http://u:p@127.0.0.1:" + std::to_string(refused.port())).c_str());
  HTTPResult result;
  // The target itself is up and would answer; so the failure can only come from the proxy, whose
  // port refuses.
  OVException e = ExpectFailure([&] { http.MakeGetRequest(result, true, env_->TLSHost().c_str(), "/healthcheck", nullptr, 10); });
  EXPECT_EQ(e.GetCode(), xConnectFailed);
}

// ---- The environment's proxy is never used ------------------------------------------------

TEST_F(StoreTest, ProxyFromTheEnvironmentIsIgnored) {
  // Answers whatever it is asked, so a request that strays here is visible twice: in the body and
  // in the number of connections.
  Server trap([](int fd, const Request&, Server&) {
    Server::Send(fd, Server::Answer(200, "OK", "via-proxy"));
    return true;
  });
  const std::string trapURL = "http://" + trap.host();
  // Both spellings of each variable, since programs differ in which one they read. They are set
  // before the client is made and hold until the test ends.
  ScopedEnv e1("http_proxy", trapURL), e2("HTTP_PROXY", trapURL), e3("https_proxy", trapURL),
      e4("HTTPS_PROXY", trapURL), e5("all_proxy", trapURL), e6("ALL_PROXY", trapURL);
  TamberHTTP http;
  HTTPResult result;
  http.MakeGetRequest(result, false, env_->S3Host().c_str(), "/healthcheck", nullptr, 10);
  EXPECT_EQ(result.status, 200);
  EXPECT_STREQ(result.body, "OK");
  http.MakeGetRequest(result, true, env_->TLSHost().c_str(), "/healthcheck", nullptr, 10);
  EXPECT_STREQ(result.body, "OK");
  EXPECT_EQ(trap.connections(), 0);

  // And a configured proxy is used even for hosts that no_proxy names.
  ScopedEnv n1("no_proxy", "*"), n2("NO_PROXY", "127.0.0.1,localhost");
  http.SetProxyServer(trap.host().c_str());
  http.MakeGetRequest(result, false, env_->S3Host().c_str(), "/healthcheck", nullptr, 10);
  EXPECT_STREQ(result.body, "via-proxy");
  EXPECT_EQ(trap.connections(), 1);
}

// ---- tinyproxy with credentials -------------------------------------------------------------

// tinyproxy on a loopback port with basic authentication, run in the
// foreground for the life of the object.
class Tinyproxy {
 public:
  Tinyproxy(const std::string& user, const std::string& password, int connectPort) {
    // Binding port 0 makes the system name a free port. The socket is closed again at once,
    // because tinyproxy opens the port itself from the number in its configuration.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    port_ = ntohs(addr.sin_port);
    // Written before the fork, as the child reads it at once. ConnectPort limits CONNECT to the
    // one port the test needs.
    WriteWholeFile(dir_.file("tinyproxy.conf"),
                   "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                   "BasicAuth " + user + " " + password + "\nConnectPort " + std::to_string(connectPort) +
                   "\nMaxClients 20\nLogLevel Connect\n");
    pid_ = fork();
    if (pid_ == 0) {
      // The child's output goes to the file that log() reads, so a failed start can be explained
      // in the test's message.
      const int out = open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the
      // destructor's signal reaches it.
      execlp("tinyproxy", "tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf").c_str(), static_cast<char*>(nullptr));
      // Reached only if the program could not be started. _exit leaves without running the test
      // program's own clean-up in the child.
      _exit(127);
    }
    // Ready when it accepts connections.
    for (int i = 0; i < 200 && !ready_; ++i) {
      // A new socket for each try; addr still holds the chosen port. 200 tries with 25 ms between
      // them give the proxy about 5 seconds, after which ready() stays false.
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      ready_ = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      close(c);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Waits for the process after the signal, so it is gone before the member dir_ removes the
  // folder with its log and configuration.
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // Read anew with each call, so it shows what the proxy has logged up to that moment.
  std::string log() const { return ReadWholeFile(dir_.file("log")); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

TEST_F(StoreTest, ProxyWithCredentialsThroughTinyproxy) {
  if (!testenv::HaveTool("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup-debian.sh)";
  const std::string tlsHost = env_->TLSHost();
  // The TLS address has the form "localhost:port"; the number after the colon is the only port the
  // proxy may open a tunnel to.
  Tinyproxy proxy("alice", "pa55word", std::stoi(tlsHost.substr(tlsHost.find(':') + 1)));
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());

  TamberHTTP http;
  http.SetProxyServer(("http://alice:pa55word@" + address).c_str());
  HTTPResult result;
  // Plain HTTP: the proxy forwards the request.
  http.MakeGetRequest(result, false, env_->S3Host().c_str(), "/healthcheck", nullptr, 10);
  EXPECT_EQ(result.status, 200);
  EXPECT_STREQ(result.body, "OK");
  // HTTPS: a CONNECT tunnel whose "Connection established" block is dropped.
  Sink sink;
  http.MakeGetRequestWithCallbacks(result, true, tlsHost.c_str(), "/healthcheck", nullptr, 0, SinkWrite,
                                   SinkHeader, &sink, nullptr, nullptr, 10);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(sink.data, "OK");
  // The proxy's answer to CONNECT is a header block as well; the callback must see only the
  // store's.
  EXPECT_EQ(sink.headerCalls, 1);
  EXPECT_EQ(ToStd(result.headers).find("established"), std::string::npos) << result.headers;
  const std::string log = proxy.log();
  // Plain HTTP is logged as a GET with the full URL, HTTPS only as a CONNECT to host and port.
  // This shows that both requests went through the proxy and not straight to the store.
  EXPECT_NE(log.find("GET http://" + env_->S3Host() + "/healthcheck"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT " + tlsHost), std::string::npos) << log;

  // Wrong credentials: the proxy refuses, and that is an answer, not a
  // transport failure.
  TamberHTTP wrong;
  // A second client, so the right credentials of the first cannot play a part.
  wrong.SetProxyServer(("http://alice:wrong@" + address).c_str());
  // Not wrapped in ExpectFailure: an exception here would end the test as a failure.
  wrong.MakeGetRequest(result, false, env_->S3Host().c_str(), "/healthcheck", nullptr, 10);
  EXPECT_FALSE(result.IsSuccess());
  EXPECT_NE(ToStd(result.body), "OK");
}

}  // namespace
