// The local HTTP server against real clients: curl for what it can send,
// raw sockets for pipelining, chunk framing, stalls and limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "drive/tests/support/DriveTestServer.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using drivetest::Connect;
using drivetest::Host;
using drivetest::Reader;
using drivetest::Response;
using drivetest::Pattern;
using drivetest::RunningServer;
using drivetest::SendAll;
using testenv::RunCommand;
using testenv::ShellQuote;

// Some cases write to a connection that the server may already have closed. By default the
// resulting SIGPIPE would kill the whole test process; ignored, the write returns an error that
// the test can report.
class IgnoreDavSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// The initializer registers the environment before main runs, and so before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const g_davSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreDavSigpipe);


// Compresses the text into a zlib stream, which is the format that the HTTP content coding
// "deflate" names.
std::string Deflate(const std::string& text) {
  // The worst-case size for this input, so the buffer is large enough even for text that does not
  // shrink.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, 0);
  // The size goes in as the capacity of the buffer and comes out as the number of bytes written.
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  // Drops the unused tail; otherwise zero bytes would follow the stream and be sent as part of the
  // body.
  out.resize(size);
  return out;
}

// ---- curl ----------------------------------------------------------------------

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
  }
  // Runs curl with the arguments; its standard output (the -w text after the
  // body when one is written).
  std::string Curl(const std::string& args) { return RunCommand("curl -s --max-time 60 " + args).output; }

  // GoogleTest builds a new fixture for each test, so every test has its own server, with no
  // connections or counts left from another.
  RunningServer running;
  testenv::TempDir temp;
};

TEST_F(CurlTest, AnswersByMethodAndPath) {
  const std::string bodyFile = temp.file("body");
  // The same 200000 bytes go through every body case, plain or compressed, so each of them must
  // return exactly this text.
  const std::string big = Pattern(200000);
  testenv::WriteWholeFile(bodyFile, big);
  const std::string deflated = temp.file("body.z");
  testenv::WriteWholeFile(deflated, Deflate(big));

  // One curl call and its whole expected output.
  struct Case {
    const char* name;
    std::string args;
    std::string expected;  // "<status>|<body>" as curl writes it with -w
  };
  // The leading @ makes curl read the body from the file, and --data-binary sends it without
  // stripping line ends.
  const std::string body = ShellQuote("@" + bodyFile);
  // Curl writes this after the body, so a single comparison covers both: "path=/a/b|200" is a body
  // with its status, and "|405" an empty body with status 405.
  const std::string w = " -w '|%{http_code}'";
  // The --path-as-is rows keep curl from tidying the path before it is sent, so the server sees
  // the bytes as written. Each pair of slashes becomes one: in /a///b the first two collapse, the
  // third stays, and the result is /a//b. The compressed rows expect the original text, since the
  // server must inflate the body before the handler reads it, also when the stream arrives in
  // chunks.
  const Case cases[] = {
      {"plain get", ShellQuote(running.Url("/a/b")) + w, "path=/a/b|200"},
      {"double slashes collapse", "--path-as-is " + ShellQuote(running.Url("//a//b")) + w, "path=/a/b|200"},
      {"a triple slash keeps two", "--path-as-is " + ShellQuote(running.Url("/a///b")) + w, "path=/a//b|200"},
      {"escapes decoded", ShellQuote(running.Url("/a%20b%C3%A9")) + w, "path=/a b\xC3\xA9|200"},
      {"streamed body (100-continue)", "--data-binary " + body + " " + ShellQuote(running.Url("/echo")) + w,
       big + "|200"},
      {"preloaded body", "--data-binary " + body + " " + ShellQuote(running.Url("/echo/preload")) + w, big + "|200"},
      {"chunked body", "-H 'Transfer-Encoding: chunked' --data-binary " + body + " " + ShellQuote(running.Url("/echo")) + w,
       big + "|200"},
      {"deflate body", "-H 'Content-Encoding: deflate' --data-binary " + ShellQuote("@" + deflated) + " " +
                           ShellQuote(running.Url("/echo")) + w,
       big + "|200"},
      {"chunked deflate body", "-H 'Content-Encoding: deflate' -H 'Transfer-Encoding: chunked' --data-binary " +
                                   ShellQuote("@" + deflated) + " " + ShellQuote(running.Url("/echo")) + w,
       big + "|200"},
      {"put streamed", "-T " + ShellQuote(bodyFile) + " " + ShellQuote(running.Url("/echo")) + w, big + "|200"},
      {"verb without handler", "-X DELETE " + ShellQuote(running.Url("/x")) + w, "|405"},
      {"unknown method", "-X get " + ShellQuote(running.Url("/x")) + w, "Unknown request method|405"},
      {"proppatch built in", "-X PROPPATCH " + ShellQuote(running.Url("/x")) + w, "|200"},
      {"unlock built in", "-X UNLOCK " + ShellQuote(running.Url("/x")) + w, "|204"},
      {"path not UTF-8", "--path-as-is " + ShellQuote(running.Url("/a%FFb")) + w,
       "Invalid Request: Path is not valid UTF-8|400"},
      {"path with a NUL", "--path-as-is " + ShellQuote(running.Url("/a%00b")) + w,
       "Invalid Request: Path contains a NUL byte|400"},
  };
  for (const Case& c : cases) {
    const std::string out = Curl(c.args);
    // A plain condition instead of EXPECT_EQ, so that a failure prints the first 200 bytes and not
    // two texts of 200000.
    EXPECT_TRUE(out == c.expected) << c.name << ": got " << out.substr(0, 200);
  }
}

TEST_F(CurlTest, ContinueAnsweredBeforeTheBody) {
  const std::string bodyFile = temp.file("body");
  testenv::WriteWholeFile(bodyFile, Pattern(5000));
  // The Expect header is given explicitly, so the test does not depend on when curl would add it
  // by itself. The order of the redirections matters: standard error first goes to the captured
  // output, then standard output is discarded. The other way round, both would be discarded.
  const std::string out =
      RunCommand("curl -sv --max-time 60 -H 'Expect: 100-continue' --data-binary " + ShellQuote("@" + bodyFile) + " " +
                 ShellQuote(running.Url("/echo")) + " 2>&1 >/dev/null")
          .output;
  // With -v curl prints each header line it receives on standard error with "< " before it, so the
  // interim and the final status can both be found there.
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
}

TEST_F(CurlTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Curl writes the -w text once per transfer, and num_connects counts the new connections that
  // transfer needed. The first opens one and the next two reuse it, hence 1, 0, 0. Each URL has
  // its own -o, because one -o covers only one URL.
  const std::string out = Curl("-w '%{http_code}:%{num_connects} ' -o /dev/null " + ShellQuote(running.Url("/1")) +
                               " -o /dev/null " + ShellQuote(running.Url("/2")) + " -o /dev/null " +
                               ShellQuote(running.Url("/3")));
  EXPECT_EQ(out, "200:1 200:0 200:0 ");
}

TEST_F(CurlTest, StandardHeadersInOrder) {
  const std::string out = RunCommand("curl -s -D - -o /dev/null --max-time 60 " + ShellQuote(running.Url("/h"))).output;
  // Every search starts at the beginning of the text and includes the line end before the name, so
  // it matches only at the start of a header line. Neighbouring headers may share that line end.
  const size_t server = out.find("\r\nServer: Orvane DAV\r\n");
  const size_t date = out.find("\r\nDate: ");
  const size_t type = out.find("\r\nContent-Type: text/plain\r\n");
  // The body is "path=/h", which is 7 bytes.
  const size_t length = out.find("\r\nContent-Length: 7\r\n");
  const size_t extra = out.find("\r\nX-Path: /h\r\n");
  ASSERT_NE(server, std::string::npos) << out;
  EXPECT_TRUE(server < date && date < type && type < length && length < extra) << out;
  EXPECT_NE(out.find(" GMT\r\n"), std::string::npos) << out;
}

TEST_F(CurlTest, OptionsAndLockAnswerForEveryPath) {
  std::string out = RunCommand("curl -s -D - -X OPTIONS --max-time 60 " + ShellQuote(running.Url("/any/where"))).output;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nDAV: 1, 2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nContent-Length: 0\r\n"), std::string::npos) << out;

  // The request uses the prefix D, a shared scope and an owner with escaped characters, so the
  // checks below can tell values taken from the request from fixed text.
  const std::string lockBody =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>me &amp; &lt;you&gt;</D:owner></D:lockinfo>";
  out = RunCommand("curl -s -D - -X LOCK --max-time 60 -H 'Depth: 0' --data-binary " + ShellQuote(lockBody) + " " +
                   ShellQuote(running.Url("/f")))
            .output;
  EXPECT_NE(out.find("<a:lockscope><a:shared/></a:lockscope>"), std::string::npos) << out;
  // The depth comes from the Depth header and the owner from the body. The owner is decoded and
  // escaped again: & and < must be escaped in XML text, while > may stand as it is, so "&gt;"
  // comes back as a bare ">".
  EXPECT_NE(out.find("<a:depth>0</a:depth><a:owner>me &amp; &lt;you></a:owner>"), std::string::npos) << out;
  // Only the start of the token is compared; what follows it is left open.
  EXPECT_NE(out.find("\r\nLock-Token: <opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a0"), std::string::npos) << out;
}

TEST_F(CurlTest, QueryParametersMatchWholeNames) {
  // The queries where another name ends in "dir" come first on purpose: createdir=x and xdir=1
  // must not be taken for dir. In a value, %2F becomes a slash and + a space, so b%2Fc+d gives
  // "b/c d". An absent parameter and an empty one both give an empty string.
  struct Case {
    const char* query;
    const char* dir;
  } const cases[] = {
      {"?dir=a", "a"},
      {"?createdir=x&dir=b%2Fc+d", "b/c d"},
      {"?createdir=x", ""},
      {"?xdir=1&dir=", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string out = RunCommand("curl -s -D - -o /dev/null --max-time 60 " +
                                       ShellQuote(running.Url(std::string("/q") + c.query)))
                                .output;
    // The line end after the value makes the match exact, so an empty dir expects nothing between
    // "X-Dir: " and the end of the line.
    EXPECT_NE(out.find(std::string("\r\nX-Dir: ") + c.dir + "\r\n"), std::string::npos) << c.query << "\n" << out;
  }
}

// ---- raw sockets ------------------------------------------------------------------

class RawTest : public ::testing::Test {
 protected:
  RunningServer running;
};

// Each case sends its bytes in one piece and expects these answers, in order
// (status and body), and whether the server closes the connection after.
TEST_F(RawTest, FramingTable) {
  // The Host line including its own line end, so that h + "\r\n" completes a head.
  const std::string h = Host(running.port);
  struct Answer {
    int status;
    std::string body;
  };
  // A case with several answers also proves where the server put the boundary between requests: if
  // it took one byte too many or too few from a body, the request after it could not be answered
  // correctly.
  struct Case {
    const char* name;
    std::string send;
    std::vector<Answer> answers;
    // True where the server must end the connection: after a refusal that leaves the start of the
    // next request uncertain, after HTTP/1.0 without keep-alive, or when an announced body never
    // came.
    bool closes;
  };
  // The slash counts too: 1 + 51199 gives 51200 bytes, the longest target accepted, and the next
  // line makes it one byte longer.
  const std::string target51200 = "/" + std::string(51199, 't');
  const std::string target51201 = "/" + std::string(51200, 't');
  const std::string line100k = "/" + std::string(100 * 1024, 'l');
  // This one header alone is longer than 1 MiB (1048576 bytes).
  const std::string longHeader = "X-Long: " + std::string(1100000, 'h') + "\r\n";
  // Several rows sit on a limit. The chunk size 10000000000000000 is hexadecimal for 2 to the
  // 64th, one more than 64 bits can hold. In "2\r\nhello" the data is "he", and "ll" stands where
  // CR LF must be. 5368709120 is 5 * 1024 * 1024 * 1024 and accepted; one more is refused. The
  // preloaded body of 1048576 bytes is refused on its announced length, as only 1000 bytes are
  // sent. Equal repeated lengths are accepted, differing ones are not.
  const Case cases[] = {
      {"pipelined pair", "GET /one HTTP/1.1\r\n" + h + "\r\nGET /two HTTP/1.1\r\n" + h + "\r\n",
       {{200, "path=/one"}, {200, "path=/two"}}, false},
      {"body stops at its length, the next request follows",
       "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhelloGET /after HTTP/1.1\r\n" + h + "\r\n",
       {{200, "hello"}, {200, "path=/after"}}, false},
      {"preloaded body, the next request follows",
       "POST /echo/preload HTTP/1.1\r\n" + h + "Content-Length: 3\r\n\r\nabcGET /after HTTP/1.1\r\n" + h + "\r\n",
       {{200, "abc"}, {200, "path=/after"}}, false},
      {"chunk extensions and trailer, the next request follows",
       "POST /echo HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x=\"y\"\r\n world\r\n0;end\r\n"
           "X-Trailer: 1\r\n\r\nGET /after HTTP/1.1\r\n" + h + "\r\n",
       {{200, "hello world"}, {200, "path=/after"}}, false},
      {"bad chunk size", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       {{400, "Invalid Request: Invalid chunk size"}}, true},
      {"chunk data without its CR LF",
       "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       {{400, "Invalid Request: Invalid chunk: data not followed by CR LF"}}, true},
      {"chunk size too large", "POST /echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       {{400, "Invalid Request: Invalid chunk size: too large"}}, true},
      {"target of 51200 bytes", "GET " + target51200 + " HTTP/1.1\r\n" + h + "\r\n",
       {{200, "path=" + target51200}}, false},
      {"target of 51201 bytes", "GET " + target51201 + " HTTP/1.1\r\n" + h + "\r\n",
       {{414, "Invalid Request: Path too long (51201) 51200 max path length"}}, true},
      // Refused once the line has run past what a target may be.
      {"request line of 100 KB", "GET " + line100k + " HTTP/1.1\r\n" + h + "\r\n", {{414, "Request line too long"}},
       true},
      {"request line of 100 KB still without its end", "GET " + line100k, {{414, "Request line too long"}}, true},
      {"head beyond the limit", "GET / HTTP/1.1\r\n" + h + longHeader + "\r\n", {{400, "Request too long"}}, true},
      {"preloaded body beyond the request limit",
       "POST /echo/preload HTTP/1.1\r\n" + h + "Content-Length: 1048576\r\n\r\n" + std::string(1000, 'p'),
       {{413, "Request too long"}}, true},
      {"content length of 5 GiB", "PUT /length HTTP/1.1\r\n" + h + "Content-Length: 5368709120\r\n\r\n",
       {{200, ""}}, true},
      {"content length above 5 GiB", "PUT /length HTTP/1.1\r\n" + h + "Content-Length: 5368709121\r\n\r\n",
       {{400, "Invalid content length"}}, true},
      {"content length not a number", "PUT /length HTTP/1.1\r\n" + h + "Content-Length: 12abc\r\n\r\n",
       {{400, "Invalid content length"}}, true},
      {"negative content length", "PUT /length HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n",
       {{400, "Invalid content length"}}, true},
      {"two content lengths that differ",
       "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello",
       {{400, "Invalid content length"}}, true},
      {"the same content length twice",
       "POST /echo HTTP/1.1\r\n" + h + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
       {{200, "hello"}}, false},
      {"chunked body where a preloaded one is wanted",
       "POST /echo/preload HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{411, "Invalid transfer encoding"}}, true},
      {"no version (HTTP/0.9)", "GET /old\r\n" + h + "\r\n", {{400, "Invalid Request: Invalid HTTP version"}}, true},
      {"HTTP/0.9 simple request", "GET /old\r\n\r\n", {{400, "Invalid Request: Invalid HTTP version"}}, true},
      {"HTTP/1.0, closed after", "GET /old HTTP/1.0\r\n" + h + "\r\n", {{200, "path=/old"}}, true},
      {"HTTP/2.0", "GET /new HTTP/2.0\r\n" + h + "\r\n", {{505, "Invalid Request: HTTP version not supported"}}, true},
      {"version that is no version", "GET /x HTTP/1.1x\r\n" + h + "\r\n",
       {{400, "Invalid Request: Invalid HTTP version"}}, true},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n" + h + "\r\nGET /b HTTP/1.0\r\n" + h + "\r\n",
       {{200, "path=/a"}, {200, "path=/b"}}, true},
      {"no header line", "GET / HTTP/1.1\r\n\r\n", {{400, "Invalid Request: Invalid HTTP header: "}}, true},
      {"LF header then CR LF blank line", "GET / HTTP/1.1\r\nHost: x\n\r\n",
       {{400, "Invalid Request: Invalid HTTP header: mixed line ends"}}, true},
      {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n" + h + "\r\n",
       {{400, "Invalid Request: Invalid request line: bare CR"}}, true},
      {"bare CR in a header", "GET / HTTP/1.1\r\n" + h + "X-A: a\rb\r\n\r\n",
       {{400, "Invalid Request: Invalid HTTP header: X-A: a"}}, true},
      {"bare CR in a Destination", "MOVE /a HTTP/1.1\r\n" + h + "Destination: http://x/b\rc\r\n\r\n",
       {{400, "Invalid Request: Invalid HTTP header: Destination: http://x/b"}}, true},
      {"bare CR ending the head", "GET / HTTP/1.1\r\n" + h + "\r\r\n\r\n",
       {{400, "Invalid Request: Invalid HTTP header: mixed line ends"}}, true},
      {"LF line ends", "GET /lf HTTP/1.1\n" + std::string("Host: x\n\n"), {{200, "path=/lf"}}, false},
      {"handler not configured yet", "GET /notconfigured HTTP/1.1\r\n" + h + "\r\n", {{503, "Not configured"}}, false},
      {"path not starting with a slash", "GET x HTTP/1.1\r\n" + h + "\r\n",
       {{400, "Invalid Request: Path does not start with /"}}, true},
      {"absolute-form target", "GET http://127.0.0.1/x HTTP/1.1\r\n" + h + "\r\n",
       {{400, "Invalid Request: Path does not start with /"}}, true},
      {"asterisk-form target", "OPTIONS * HTTP/1.1\r\n" + h + "\r\n",
       {{400, "Invalid Request: Path does not start with /"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own connection, so a case that ends with a close cannot disturb the next
    // one.
    const int s = Connect(running.port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, c.send));
    // Answers to pipelined requests can arrive together, so one reader takes all answers of the
    // connection in turn.
    Reader reader(s);
    for (const Answer& a : c.answers) {
      const Response r = reader.Read();
      EXPECT_EQ(r.status, a.status);
      // Only the first 300 bytes are compared, which keeps a failure readable for the target of
      // 51200 bytes.
      EXPECT_EQ(r.body.substr(0, 300), a.body.substr(0, 300));
      // Refusals too: no answer may be run as script or read by another site.
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Header("Cross-Origin-Resource-Policy"), "same-origin");
    }
    if (c.closes) {
      // Nothing may follow the last expected answer, so leftover bytes of a refused request must
      // not be answered as a further request.
      EXPECT_TRUE(reader.ClosedByPeer());
    } else {
      // Still open: one more request is answered on the same connection.
      ASSERT_TRUE(SendAll(s, "GET /more HTTP/1.1\r\n" + h + "\r\n"));
      EXPECT_EQ(reader.Read().body, "path=/more");
    }
    close(s);
  }
  EXPECT_GE(running.server->GetRequestsServed(), 10);
  // Each way out of a request, refusals included, must take it off this count again; one that
  // forgot would leave it above zero here.
  EXPECT_EQ(running.server->GetRequestsInProgress(), 0);
}

// Three requests with three kinds of framing (chunked, a length, no body) follow each other on one
// connection, and each must be found wherever the received pieces happen to end.
TEST_F(RawTest, PipelinedRequestsSentByteByByte) {
  const std::string h = Host(running.port);
  const std::string both = "POST /echo HTTP/1.1\r\n" + h +
                           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nPOST /echo/preload HTTP/1.1\r\n" + h +
                           "Content-Length: 2\r\n\r\nxyGET /z HTTP/1.1\r\n" + h + "\r\n";
  const int s = Connect(running.port);
  ASSERT_GE(s, 0);
  // One send per byte, so a received piece can end anywhere, for example between a CR and its LF
  // or inside a chunk size. Everything is sent before the first answer is read.
  for (char c : both) ASSERT_TRUE(SendAll(s, std::string(1, c)));
  Reader reader(s);
  EXPECT_EQ(reader.Read().body, "abc");
  EXPECT_EQ(reader.Read().body, "xy");
  EXPECT_EQ(reader.Read().body, "path=/z");
  close(s);
}

TEST_F(RawTest, DeflateBodyAndOneCutShort) {
  const std::string h = Host(running.port);
  const std::string whole = Deflate(Pattern(10000));
  int s = Connect(running.port);
  ASSERT_TRUE(SendAll(s, "POST /echo HTTP/1.1\r\n" + h + "Content-Encoding: deflate\r\nContent-Length: " +
                             std::to_string(whole.size()) + "\r\n\r\n" + whole));
  EXPECT_EQ(Reader(s).Read().body, Pattern(10000));
  close(s);
  // The gain is the inflated size minus the size on the wire. The server is new for this test, so
  // the one request above accounts for all of it.
  EXPECT_EQ(running.server->GetInflateGain(), static_cast<int64>(10000 - whole.size()));

  // The Content-Length below is 40 as well, so the request itself is complete and only the
  // compressed stream inside it lacks its end.
  const std::string z = whole.substr(0, 40);
  s = Connect(running.port);
  ASSERT_TRUE(SendAll(s, "POST /echo HTTP/1.1\r\n" + h + "Content-Encoding: deflate\r\nContent-Length: " +
                             std::to_string(z.size()) + "\r\n\r\n" + z));
  Reader reader(s);
  // The handler's read fails with the cut-short stream and it does not
  // answer; the connection ends.
  EXPECT_EQ(reader.Read().status, 0);
  close(s);
}

TEST(DAVServerTest, StalledHeadIsTimedOut) {
  RunningServer running(2000);
  const int s = Connect(running.port);
  // The blank line that ends a head is never sent, so the request stays incomplete. The client
  // neither sends more nor closes, which leaves it to the server to end the connection.
  ASSERT_TRUE(SendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n"));
  // The reader's 60000 is far above the 2000 given to the server, so the server gives up first.
  Reader reader(s, 60000);
  EXPECT_TRUE(reader.ClosedByPeer());
  close(s);
}

TEST(DAVServerTest, FiftyFirstConnectionWaitsForAFreeWorker) {
  RunningServer running;
  const std::string h = Host(running.port);
  // Connections that stay open after their answer; a worker remains bound to its connection
  // between requests, so these keep all workers busy.
  std::vector<int> held;
  for (int i = 0; i < DAVServer::kMaxWorkers; ++i) {
    const int s = Connect(running.port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, "GET /held HTTP/1.1\r\n" + h + "\r\n"));
    // Reading the answer proves that a worker has taken this connection before the next one is
    // opened.
    ASSERT_EQ(Reader(s).Read().status, 200) << "connection " << i;
    held.push_back(s);
  }
  const int last = Connect(running.port);
  ASSERT_TRUE(SendAll(last, "GET /last HTTP/1.1\r\n" + h + "\r\n"));
  // Accepted and queued, not served, while every worker holds a connection.
  for (int i = 0; i < 600 && running.server->GetPendingClients().GetCount() != 1; ++i) port::SleepMilliseconds(50);
  // The loop above gives the server up to 600 * 50 ms, that is 30 seconds, to queue the connection
  // and goes on as soon as it has. This check then tells success from a wait that ran out.
  EXPECT_EQ(running.server->GetPendingClients().GetCount(), 1);
  EXPECT_EQ(running.server->GetActiveClients().GetCount(), DAVServer::kMaxWorkers);
  // A poll with a timeout of 0 returns at once, and 0 means that no byte and no close has arrived
  // on the waiting connection.
  pollfd p{last, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // Closing one held connection frees its worker, which must then pick up the waiting one. The
  // socket leaves the list so that it is not used or closed again below.
  close(held.back());
  held.pop_back();
  EXPECT_EQ(Reader(last).Read().body, "path=/last");

  // One more waits in the queue when the server stops: the stop ends the
  // held connections, and the queued one is closed unserved, not leaked.
  const int queued = Connect(running.port);
  // All workers are busy again: the remaining held connections and last, which stays open after
  // its answer, make up kMaxWorkers.
  ASSERT_TRUE(SendAll(queued, "GET /queued HTTP/1.1\r\n" + h + "\r\n"));
  for (int i = 0; i < 600 && running.server->GetPendingClients().GetCount() != 1; ++i) port::SleepMilliseconds(50);
  EXPECT_EQ(running.server->GetPendingClients().GetCount(), 1);
  // Destroys the server while all these client sockets are still open, so every close seen below
  // comes from the server's side.
  running.server.reset();
  EXPECT_TRUE(Reader(queued).ClosedByPeer());
  for (int s : held) EXPECT_TRUE(Reader(s).ClosedByPeer());
  close(queued);
  close(last);
  for (int s : held) close(s);
}

// The listener is added only after Start, so the running server must notice it and begin to accept
// on it.
TEST(DAVServerTest, StartedWithoutListenerServesOneAddedLater) {
  drivetest::EchoServer server;
  server.Start();
  // Port 0 lets the system choose a free port, which GetListenerPort then returns; tests running
  // side by side cannot collide on a fixed number.
  server.Listen("127.0.0.1", 0, nullptr, 0, 0);
  const int s = Connect(server.GetListenerPort(0));
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendAll(s, "GET /late HTTP/1.1\r\n" + Host(server.GetListenerPort(0)) + "\r\n"));
  EXPECT_EQ(Reader(s).Read().body, "path=/late");
  close(s);
  server.Stop();
}

TEST(DAVServerTest, ListenerLimitAndStatistics) {
  drivetest::EchoServer server;
  // Fills every listener slot, so the next Listen must fail on the limit and not on the port,
  // since port 0 always asks for a free one.
  for (int i = 0; i < DAVServer::kMaxListeners; ++i) server.Listen("127.0.0.1", 0, nullptr, 0, 0);
  try {
    server.Listen("127.0.0.1", 0, nullptr, 0, 0);
    // Reached only if Listen did not throw. It records the failure without leaving the test, so
    // the remaining checks still run.
    ADD_FAILURE() << "a sixth listener was added";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xCreateSocketFailed);
    EXPECT_STREQ(e.GetErrorDetails(), "Socket limit reached (5)");
  }
  try {
    // A second server with no listeners of its own, so the limit reached above plays no part and
    // only the taken port can make Listen fail.
    drivetest::EchoServer other;
    other.Listen("127.0.0.1", server.GetListenerPort(0), nullptr, 0, 0);
    ADD_FAILURE() << "a taken port was bound";
  } catch (OVException& e) {
    EXPECT_EQ(e.GetCode(), xBindSocketFailed);
  }
  // Started after the refused sixth listener, which must have left the first five usable.
  server.Start();
  // Every one of the five listeners serves.
  for (int i = 0; i < DAVServer::kMaxListeners; ++i) {
    const int s = Connect(server.GetListenerPort(i));
    ASSERT_TRUE(SendAll(s, "GET /l HTTP/1.1\r\n" + Host(server.GetListenerPort(i)) + "\r\n"));
    EXPECT_EQ(Reader(s).Read().status, 200) << "listener " << i;
    close(s);
  }
  // One request was sent to each of the five listeners, and the count covers them together.
  EXPECT_EQ(server.GetRequestsServed(), 5);
  // A floor, not an exact size: "GET /l HTTP/1.1" with its line end is 17 bytes, and the Host line
  // takes each request past 20.
  EXPECT_GT(server.GetBytesReceived(), 5 * 20);
  EXPECT_GT(server.GetBytesSent(), 5 * 100);
  server.Stop();
  // Stop also removes the listeners, so none is left in the count.
  EXPECT_EQ(server.GetListenerCount(), 0);
}

}  // namespace
