// The service's XML-RPC port over real loopback connections, with real
// clients: curl for the guard's answers (who may call, and how), Python's
// xmlrpc.client (tests/client/orvane_xmlrpc.py) for the entry methods, their
// faults and the event polls, and the program's own HTTP transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/Threads.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/OVServiceServer.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/tests/support/ScriptedManager.h"

namespace {

using testenv::CommandResult;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::RunCommand;
using testenv::ShellQuote;

// The build passes the source folder in as a macro, so the tests find the client module whatever
// folder they are started from.
const std::string kClientDir = std::string(ORVANE_SERVICE_SOURCE_DIR) + "/tests/client";

// Creates the folder with mkdtemp and opens it to other accounts, which the runs as nobody need.
// The caller has to remove it; a failed creation is reported through EXPECT_NE, which does not
// stop the function.
std::string MakePublicTempDir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place and needs a writable, terminated string; the characters
  // copied from pattern come without a terminator.
  buffer.push_back(0);
  const char* made = mkdtemp(buffer.data());
  EXPECT_NE(made, nullptr);
  // mkdtemp makes the folder with mode 0700, which would keep any other unprivileged account out
  // of the scripts and job files below it.
  chmod(buffer.data(), 0755);
  return buffer.data();
}

// An unknown account yields uid_t(-1), the value CanRunAsNobody() tests for before a test relies
// on the result.
uid_t NobodyUid() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

// A running endpoint: the real server on an ephemeral loopback port with a
// scripted manager, its token written into a runtime folder of its own.
class ApiEndpoint : public OVServiceHost, public OrvaneManagerDelegate {
 public:
  // runtime_ is declared before env_ and so is ready when env_ points XDG_RUNTIME_DIR at it. That
  // has to happen before WriteToken, because tokenFile() expects the token below this folder. The
  // port is known only after Listen, the token file's name contains the port, and Start comes
  // last, so the file exists before the first request is served.
  explicit ApiEndpoint(uid_t owner)
      : runtime_(MakePublicTempDir("orvane-api")), env_("XDG_RUNTIME_DIR", runtime_) {
    server_ = std::make_unique<OVServiceServer>(OVServiceAccess(owner));
    server_->SetService(this);
    // A fixed answer keeps the tests independent of the network state of the machine they run on.
    server_->SetOnlineProbe([] { return false; });
    // The manager gets pointers to the server and to this endpoint. The member script is declared
    // before server_, so it is already constructed here and is destroyed after the server.
    server_->SetManager(std::make_shared<ScriptedManager>(script, server_.get(), this));
    // Port 0 lets the kernel pick a free port, so endpoints running at the same time do not
    // collide; GetListenerPort then tells which one it was.
    server_->Listen("127.0.0.1", 0, nullptr, 0, 0);
    port_ = server_->GetListenerPort(0);
    server_->WriteToken(port_);
    server_->Start();
  }
  // Takes things down in the reverse order of their use: the manager is detached while the server
  // and this object still exist, then the server stops and is destroyed, and only then does the
  // folder with its token file go. env_ is destroyed after this body has run.
  ~ApiEndpoint() override {
    server_->SetManager(nullptr);
    server_->Stop();
    server_.reset();
    RunCommand("rm -rf " + ShellQuote(runtime_));
  }

  // The local shared_ptr keeps the old manager alive through its Shutdown and until the new one is
  // in place. The replacement is built from the same script, so scripted settings carry over to
  // it.
  void RecreateManager() override {
    std::shared_ptr<IOVManager> old = server_->GetManager();
    if (old) old->Shutdown();
    server_->SetManager(std::make_shared<ScriptedManager>(script, server_.get(), this));
  }
  CStr GetDefaultServerName() override { return ""; }

  OVServiceServer& server() { return *server_; }
  int port() const { return port_; }
  // Has to match the path WriteToken uses below XDG_RUNTIME_DIR. For port 40123 it is the runtime
  // folder followed by /orvane/service-40123.token.
  std::string tokenFile() const { return runtime_ + "/orvane/service-" + std::to_string(port_) + ".token"; }
  // Asks the server on each call, so after another WriteToken it returns the new token; a test
  // that needs the earlier one must keep a copy.
  std::string token() const { return static_cast<const char*>(server_->GetAccess().GetToken()); }
  std::string url(const std::string& path = "/xmlrpc") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Runs a Python script with the client module importable; arguments: the
  // port and the token file. asUser: run it as that account (runuser). The
  // checkout may lie in a folder that account cannot enter (a clone in a
  // private temporary folder): the account runs a copy of the client from
  // this endpoint's public folder, and from there.
  CommandResult Python(const std::string& script, const std::string& asUser = "", const std::string& extra = "") {
    // The counter gives each run its own script file, so one endpoint can run several scripts.
    const std::string file = runtime_ + "/script-" + std::to_string(++scripts_) + ".py";
    testenv::WriteWholeFile(file, script);
    // The mode is set explicitly because the umask could otherwise leave the script unreadable for
    // the account in asUser.
    chmod(file.c_str(), 0644);
    std::string command = "PYTHONPATH=" + ShellQuote(kClientDir) + " ";
    if (!asUser.empty()) {
      const std::string client = runtime_ + "/client";
      mkdir(client.c_str(), 0755);
      const std::string module = client + "/orvane_xmlrpc.py";
      testenv::WriteWholeFile(module, testenv::ReadWholeFile(kClientDir + "/orvane_xmlrpc.py"));
      chmod(module.c_str(), 0644);
      // This replaces the command begun above, including its PYTHONPATH, with one that points at
      // the copied module. The bytecode setting keeps Python from trying to write a cache into a
      // folder that belongs to the account running the tests.
      command = "cd " + ShellQuote(runtime_) + " && runuser -u " + asUser + " -- env PYTHONPATH=" + ShellQuote(client) +
                " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 ";
    } else {
      command += "python3 ";
    }
    // The script sees the port as argv[1], the token file as argv[2] and, only when extra is not
    // empty, extra as argv[3]. Standard error joins the output, so a Python traceback shows up in
    // the failed comparison instead of being lost.
    return RunCommand(command + ShellQuote(file) + " " + std::to_string(port_) + " " + ShellQuote(tokenFile()) +
                      (extra.empty() ? "" : " " + ShellQuote(extra)) + " 2>&1");
  }

  ManagerScript script;

 private:
  std::string runtime_;
  testenv::ScopedEnv env_;
  std::unique_ptr<OVServiceServer> server_;
  int port_ = 0;
  int scripts_ = 0;
};

// Builds a Hello the service accepts. A served Hello makes HasGreeted() true for the calling
// account, and the guard tests use that as their sign of whether a request reached a handler.
// EndParams has to come before the output is taken.
std::string HelloBody() {
  TXRMethodCall call("Hello");
  call.AddParam("name", "Orvane");
  call.AddParamInt("major", 3);
  call.AddParamInt("minor", 86);
  call.EndParams();
  return static_cast<const char*>(call.GetOutput());
}

// A file holding HelloBody(), beside the endpoint's scripts.
std::string HelloFile(ApiEndpoint& endpoint) {
  // The name is derived from the token file's, which puts the body inside the runtime folder, and
  // the endpoint's destructor removes it with the rest.
  const std::string file = endpoint.tokenFile() + ".hello.xml";
  testenv::WriteWholeFile(file, HelloBody());
  return file;
}

// The HTTP status curl got for one request.
int CurlStatus(const std::string& arguments, const std::string& prefix = "") {
  // The response body is thrown away and curl prints just the status. Without any HTTP response
  // curl prints 000, which becomes 0; empty output, as when the command could not start, becomes
  // -1. Neither equals a status the tests expect. prefix goes before curl and can run it under
  // another account.
  const CommandResult r =
      RunCommand(prefix + "curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + arguments);
  return r.output.empty() ? -1 : std::atoi(r.output.c_str());
}

// Root is needed both to switch accounts with runuser and to hand files to another owner.
bool CanRunAsNobody() { return geteuid() == 0 && testenv::HaveTool("runuser") && NobodyUid() != static_cast<uid_t>(-1); }

// ---- Who may call, and how -------------------------------------------------------------

// Every refused request is answered before any handler runs: the Hello it
// carries greets nobody.
TEST(ServiceHttpGuard, RefusalsComeBeforeAnyHandler) {
  // The endpoint belongs to the account running the tests, so the check of the peer's account
  // passes and each refusal below must come from the request itself.
  ApiEndpoint endpoint(geteuid());
  testenv::TempDir dir;
  const std::string body = dir.file("hello.xml");
  testenv::WriteWholeFile(body, HelloBody());
  const std::string port = std::to_string(endpoint.port());
  const std::string auth = "-u " + ShellQuote("orvane:" + endpoint.token());
  const std::string post = "--data-binary @" + ShellQuote(body) + " ";
  // Without this header curl labels posted data as application/x-www-form-urlencoded, which is one
  // of the refused types.
  const std::string xml = "-H 'Content-Type: text/xml' ";
  struct Case {
    const char* name;
    std::string arguments;
    std::string path;
    int status;
  };
  // Each case departs from an acceptable call in the one respect its name gives, so the status
  // shows which check answered: 401 for credentials, 403 for Host, Origin and fetch site, 415 for
  // the content type, 404 for the path, 405 for the method and 411 for a missing length. The type
  // text/xmlx is there because a comparison of only the first eight characters would accept it.
  const Case kCases[] = {
      {"no credentials", post + xml, "/xmlrpc", 401},
      {"wrong token", post + xml + "-u orvane:0123", "/xmlrpc", 401},
      {"token of another kind", post + xml + "-H 'Authorization: Bearer " + endpoint.token() + "'", "/xmlrpc", 401},
      {"foreign Host", post + xml + auth + " -H 'Host: evil.example:" + port + "'", "/xmlrpc", 403},
      {"Host without the port", post + xml + auth + " -H 'Host: 127.0.0.1'", "/xmlrpc", 403},
      {"Host with another port", post + xml + auth + " -H 'Host: localhost:1'", "/xmlrpc", 403},
      {"foreign Origin", post + xml + auth + " -H 'Origin: http://evil.example'", "/xmlrpc", 403},
      {"cross-site fetch", post + xml + auth + " -H 'Sec-Fetch-Site: cross-site'", "/xmlrpc", 403},
      {"fetch of a page on another local port", post + xml + auth + " -H 'Sec-Fetch-Site: same-site'", "/xmlrpc", 403},
      {"form post", post + auth + " -H 'Content-Type: application/x-www-form-urlencoded'", "/xmlrpc", 415},
      {"text/plain", post + auth + " -H 'Content-Type: text/plain'", "/xmlrpc", 415},
      {"text/xmlish", post + auth + " -H 'Content-Type: text/xmlx'", "/xmlrpc", 415},
      {"path in capitals", post + xml + auth, "/XMLRPC", 404},
      {"trailing slash", post + xml + auth, "/xmlrpc/", 404},
      {"query after the path", post + xml + auth, "/xmlrpc?x=1", 404},
      {"GET", auth + " -X GET", "/xmlrpc", 405},
      {"DELETE", auth + " -X DELETE", "/xmlrpc", 405},
      {"chunked without its length", post + xml + auth + " -H 'Transfer-Encoding: chunked'", "/xmlrpc", 411},
  };
  // The URL is quoted for the shell because one of the paths contains a question mark, which is a
  // pattern character there.
  for (const Case& c : kCases) {
    EXPECT_EQ(CurlStatus(c.arguments + " " + ShellQuote(endpoint.url(c.path))), c.status) << c.name;
  }
  // This has to be checked before the served cases below, since those greet the service under the
  // same account.
  EXPECT_FALSE(endpoint.server().HasGreeted(geteuid())) << "a refused request reached the handler";

  struct Served {
    const char* name;
    std::string arguments;
  };
  // The accepted counterparts of the refusals above: the same headers with values that name this
  // endpoint. The last case announces a length of 1 for a longer body and still gets 200, so the
  // header must be present but need not equal the real size.
  const Served kServed[] = {
      {"plain", post + xml + auth},
      {"charset parameter", post + auth + " -H 'Content-Type: text/xml; charset=utf-8'"},
      {"localhost with the port", post + xml + auth + " -H 'Host: localhost:" + port + "'"},
      {"loopback Origin", post + xml + auth + " -H 'Origin: http://127.0.0.1:" + port + "'"},
      {"same-origin fetch", post + xml + auth + " -H 'Sec-Fetch-Site: same-origin'"},
      {"chunked with its length", post + xml + auth + " -H 'Transfer-Encoding: chunked' -H 'X-Expected-Entity-Length: 1'"},
  };
  for (const Served& c : kServed) {
    EXPECT_EQ(CurlStatus(c.arguments + " " + ShellQuote(endpoint.url())), 200) << c.name;
  }
  // Shows that HasGreeted() does turn true once a Hello is served, without which the earlier
  // EXPECT_FALSE would prove nothing.
  EXPECT_TRUE(endpoint.server().HasGreeted(geteuid()));
}

// The kernel names the peer: another account is refused even with the
// token in hand.
TEST(ServiceHttpGuard, AnotherAccountIsRefusedEvenWithTheToken) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, runuser and the account nobody";
  ApiEndpoint endpoint(geteuid());
  // The body stands in the command line itself, so nobody needs no access to a file of the test's
  // account.
  const std::string arguments = "-H 'Content-Type: text/xml' --data-binary " + ShellQuote(HelloBody()) + " -u " +
                                ShellQuote("orvane:" + endpoint.token()) + " " + ShellQuote(endpoint.url());
  EXPECT_EQ(CurlStatus(arguments, "runuser -u nobody -- "), 403);
  EXPECT_FALSE(endpoint.server().HasGreeted(NobodyUid()));
  // Repeating the identical arguments without runuser shows that the 403 came from the account and
  // not from something wrong in the request.
  EXPECT_EQ(CurlStatus(arguments), 200) << "the same request from the owner";
}

// The process runs as root while the endpoint belongs to nobody, so the file gets the right owner
// only if WriteToken hands it over; a file left with its creator would belong to root and fail the
// st_uid check.
TEST(ServiceHttpGuard, TheTokenFileIsTheOwnersAlone) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, runuser and the account nobody";
  ApiEndpoint endpoint(NobodyUid());
  struct stat st;
  ASSERT_EQ(stat(endpoint.tokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, NobodyUid());
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testenv::ReadWholeFile(endpoint.tokenFile()), endpoint.token());
  EXPECT_EQ(endpoint.token().size(), 64u);
  // A second start writes a different token.
  const std::string first = endpoint.token();
  // Writing the token again stands for the second start. The file has to follow the new token, or
  // clients that read it would present the old one.
  endpoint.server().WriteToken(endpoint.port());
  EXPECT_NE(endpoint.token(), first);
  EXPECT_EQ(testenv::ReadWholeFile(endpoint.tokenFile()), endpoint.token());
}

// A request whose body is left unread (wrong path) or stops being read (a
// body that is no XML) closes its connection: the rest of that body is
// never taken for a next request, even when it reads like one.
TEST(ServiceHttpGuard, AnUnreadBodyIsNeverServedAsTheNextRequest) {
  // The script sends a request whose body is itself a complete, authorized Hello request. It then
  // reads until the server closes and counts the status lines; a second one would mean that the
  // inner request was answered. If the server kept the connection open, the ten-second timeout
  // would raise and the traceback would spoil the expected output.
  ApiEndpoint endpoint(geteuid());
  const CommandResult r = endpoint.Python(
      "import base64, socket, sys\n"
      "port = int(sys.argv[1])\n"
      "auth = base64.b64encode(('orvane:' + open(sys.argv[2]).read().strip()).encode())\n"
      "def request(path, body):\n"
      "    head = b'POST %s HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\nAuthorization: Basic %s\\r\\n'\\\n"
      "           b'Content-Type: text/xml\\r\\nContent-Length: %d\\r\\n\\r\\n' % (path, port, auth, len(body))\n"
      "    return head + body\n"
      "hello = open(sys.argv[3], 'rb').read()\n"
      "for path in (b'/XMLRPC', b'/xmlrpc'):\n"
      "    s = socket.create_connection(('127.0.0.1', port))\n"
      "    s.sendall(request(path, request(b'/xmlrpc', hello)))\n"
      "    s.settimeout(10)\n"
      "    answer = b''\n"
      "    while True:\n"
      "        piece = s.recv(65536)\n"
      "        if not piece:\n"
      "            break\n"
      "        answer += piece\n"
      "    print(path.decode(), answer.count(b'HTTP/1.1 '), answer.split(b' ')[1].decode())\n",
      "", HelloFile(endpoint));
  // Each line holds the path, the number of responses and the first status. The wrong path gets
  // 404 before its body matters; the right path gets 200 because XML-RPC reports a failed call as
  // a fault inside a successful HTTP response.
  EXPECT_EQ(r.output, "/XMLRPC 1 404\n/xmlrpc 1 200\n");
  EXPECT_FALSE(endpoint.server().HasGreeted(geteuid())) << "the Hello inside a body was served";
}

// A connection of its own to the endpoint, for requests no client sends.
class RawConnection {
 public:
  // A failure to create or connect the socket only leaves connected_ false, so a test has to check
  // connected() before it sends.
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  // False when the server stopped taking bytes (it answered and closed).
  bool Send(const std::string& bytes) {
    // send may take only part of the bytes, so the loop goes on from the first unsent one until
    // all are handed over.
    for (size_t sent = 0; sent < bytes.size();) {
      // Writing to a connection the peer has closed raises SIGPIPE, which would end the whole test
      // program; with this flag the call returns an error instead.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Everything the server sends until it closes (or a minute of silence).
  std::string ReadToClose() {
    std::string all;
    char buffer[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The minute applies to each wait, not to the whole answer, so a slow answer that keeps
      // arriving is read to its end. On a timeout, a close or an error, the text collected so far
      // is returned.
      if (poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The head of a call to endpoint with its credentials and extra header
// lines, up to and including the blank line.
std::string CallHead(ApiEndpoint& endpoint, const std::string& extra) {
  // Each line in extra has to end with its own CRLF, because the final CRLF added here is the
  // blank line that ends the head. An empty extra works too, since the Content-Type line already
  // ends with one.
  const std::string credentials = "orvane:" + endpoint.token();
  return "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) +
         "\r\nAuthorization: Basic " +
         static_cast<const char*>(Base64EncodeToCStr(credentials.data(), static_cast<int>(credentials.size()), '=',
                                                     '+', '/')) +
         "\r\nContent-Type: text/xml\r\n" + extra + "\r\n";
}

// Sends all of data as a single chunk: the size in hexadecimal, the data, then the zero-sized
// chunk that ends the body. Ten bytes are announced as "a". The data must not be empty, because a
// first chunk of size 0 would already end the body.
std::string Chunked(const std::string& data) {
  char size[32];
  snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n";
}

// compress writes the zlib format, which is what HTTP means by the coding "deflate". The buffer
// starts at the worst-case size from compressBound; compress then stores the real length in size,
// and the string is cut to it.
std::string Deflated(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, 0);
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  out.resize(size);
  return out;
}

// A call's body is bounded: a length over the bound is refused before the
// body is read, a body that passes it while it is read (chunked, or
// inflating past it) as soon as it does; either way the connection closes
// and no handler runs.
TEST(ServiceHttpGuard, CallBodiesAreBounded) {
  ApiEndpoint endpoint(geteuid());
  // Small enough to be passed with a short body. The endless text holds this many letters after
  // its opening tags, so it is longer than the bound in any case.
  constexpr int64 kBound = 4096;
  // Well-formed as far as it goes, so that only the bound can stop it.
  const std::string endless = "<?xml version=\"1.0\"?><methodCall><methodName>Hello</methodName><params><param>"
                              "<value><string>" + std::string(kBound, 'a');
  const std::string hello = HelloBody();
  struct Case {
    const char* name;
    int64 bound;
    std::string headers;
    std::string body;
    int status;
  };
  const int64 real = OVServiceServer::kMaxCallBodyLength;
  // The announced lengths are one above the bound, 4097 for 4096, and come without a body, so a
  // server that waited for it would not answer. The deflated case is the reverse: thousands of
  // equal letters shrink far below the bound, so its Content-Length passes and only the count of
  // inflated bytes can stop it. The last case sets the bound to exactly the body's size, which is
  // still allowed, and asks for a close so that ReadToClose ends without waiting out its minute.
  const Case kCases[] = {
      {"Content-Length over the bound, no body sent", kBound, "Content-Length: " + std::to_string(kBound + 1) + "\r\n",
       "", 413},
      {"Content-Length over the real bound", real, "Content-Length: " + std::to_string(real + 1) + "\r\n", "", 413},
      {"announced chunked length over the bound", kBound,
       "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: " + std::to_string(kBound + 1) + "\r\n", "", 413},
      {"chunked body passing the bound", kBound, "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: 10\r\n",
       Chunked(endless), 413},
      {"deflated body inflating past the bound", kBound,
       "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(Deflated(endless).size()) + "\r\n",
       Deflated(endless), 413},
      {"a call within the bound", static_cast<int64>(hello.size()),
       "Content-Length: " + std::to_string(hello.size()) + "\r\nConnection: close\r\n", hello, 200},
  };
  // The cases share one server, and HasGreeted() asks about the account rather than the
  // connection. The accepted call therefore has to stay last: a refused case after it would still
  // see its greeting.
  for (const Case& c : kCases) {
    endpoint.server().SetMaxCallBodyLength(c.bound);
    RawConnection connection(endpoint.port());
    ASSERT_TRUE(connection.connected()) << c.name;
    // The result of Send is ignored on purpose: the server may refuse and close while bytes are
    // still on their way, and the answer is what counts.
    connection.Send(CallHead(endpoint, c.headers) + c.body);
    const std::string answer = connection.ReadToClose();
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(endpoint.server().HasGreeted(geteuid()), c.status == 200) << c.name;
  }
}

// A client that stops sending in the middle of a call's body does not hold
// the service's stop: the read ends, the worker leaves and the connection
// closes without an answer, well within the stop's wait for its workers
// (a worker still busy after it is abandoned and stays in the active list).
TEST(ServiceHttpGuard, AStopEndsTheReadingOfACallsBody) {
  ApiEndpoint endpoint(geteuid());
  RawConnection connection(endpoint.port());
  ASSERT_TRUE(connection.connected());
  const std::string hello = HelloBody();
  // The head promises the whole body but only half of it follows, so the worker that reads it is
  // left waiting for the rest.
  ASSERT_TRUE(connection.Send(CallHead(endpoint, "Content-Length: " + std::to_string(hello.size()) + "\r\n") +
                              hello.substr(0, hello.size() / 2)));
  // The server picks the request up on a thread of its own, so the test waits until it counts as
  // in progress, at most 1200 times 50 ms, one minute. Stopping earlier could miss the state this
  // test is about.
  for (int i = 0; i < 1200 && endpoint.server().GetRequestsInProgress() == 0; ++i) port::SleepMilliseconds(50);
  ASSERT_EQ(endpoint.server().GetRequestsInProgress(), 1) << "the call never reached its body";
  // The endpoint's destructor calls Stop once more, so Stop has to accept being called on a server
  // that has already stopped.
  endpoint.server().Stop();
  EXPECT_EQ(endpoint.server().GetActiveClients().GetCount(), 0) << "the body's reader outlived the stop's wait";
  EXPECT_EQ(connection.ReadToClose(), "");
  EXPECT_FALSE(endpoint.server().HasGreeted(geteuid()));
}

// ---- Entry methods through Python's xmlrpc.client ------------------------------------------

const char kPythonPrologue[] =
    "import sys\n"
    "from orvane_xmlrpc import ServiceClient, ServiceFault\n"
    "c = ServiceClient(int(sys.argv[1]), token_file=sys.argv[2])\n"
    "def fault(f, *a, **k):\n"
    "    try:\n"
    "        f(*a, **k)\n"
    "        return 'no fault'\n"
    "    except ServiceFault as e:\n"
    "        return '%d %s' % (e.code, e.exception['message'])\n";

TEST(ServiceHttpEntryMethods, FaultsReachThePythonClient) {
  ApiEndpoint endpoint(geteuid());
  // The order of the calls matters. Ping is answered before any hello while GetEvents is not; a
  // wrong product name or major version is refused, but the older minor version 85 is accepted.
  // The second ManagerRetain makes the first handle unusable, so the call with h1 faults while the
  // same call with h2 returns 0.
  const CommandResult r = endpoint.Python(std::string(kPythonPrologue) +
                                          "print(c.call('Ping')['return'])\n"
                                          "print(fault(c.call, 'GetEvents'))\n"
                                          "print(fault(c.hello, name='Other'))\n"
                                          "print(fault(c.hello, major=2))\n"
                                          "c.hello(minor=85)\n"
                                          "h1 = c.call('ManagerRetain')['objectHandle']\n"
                                          "h2 = c.call('ManagerRetain')['objectHandle']\n"
                                          "print(fault(c.call, 'mgr.GetManagerState', objectHandle=h1))\n"
                                          "print(c.call('mgr.GetManagerState', objectHandle=h2)['return'])\n"
                                          "print(fault(c.call, 'NoSuchMethod'))\n");
  EXPECT_EQ(r.output,
            "pong\n"
            "112 Method call received but hello must come first: GetEvents\n"
            "120 Frontend/service product mismatch: Frontend: Other; Service: Orvane\n"
            "120 Frontend/service protocol version mismatch: Frontend: 2; Service: 3\n"
            "110 Unable to find target object methodCall (mgr.GetManagerState)\n"
            "0\n"
            "113 Method NoSuchMethod not recognized.\n");
}

TEST(ServiceHttpEntryMethods, AProtectedConfigurationAsksThePythonClientForItsPassword) {
  ApiEndpoint endpoint(geteuid());
  {
    // The server is already running, so the script is changed under its lock; the block releases
    // the lock before LoadConfig is called.
    std::lock_guard<std::mutex> guard(endpoint.script.lock);
    endpoint.script.configured = true;
    endpoint.script.config.securityFlags.SetValue(0x10);
    endpoint.script.config.loginAccount.password.SetValue("pw");
  }
  endpoint.server().GetManager()->LoadConfig("", false, nullptr);
  // Tries no password, one that differs only in case, and the right one. The first two get the
  // same fault, so the comparison is case-sensitive and the message does not tell a missing
  // password from a wrong one.
  const CommandResult r = endpoint.Python(std::string(kPythonPrologue) +
                                          "print(fault(c.hello))\n"
                                          "print(fault(c.hello, password='PW'))\n"
                                          "print(fault(c.hello, password='pw'))\n");
  EXPECT_EQ(r.output,
            "75 Password required to connect monitor\n"
            "75 Password required to connect monitor\n"
            "no fault\n");
}

// A fault carries the service's codes and texts, to Python's client and to
// the program's own transport alike, but none of its source locations (file
// paths, lines, functions): those go to the service's debug log.
TEST(ServiceHttpEntryMethods, FaultsCarryNoSourceLocations) {
  ApiEndpoint endpoint(geteuid());
  // Looks at the fault twice: the decoded exception must have its code and name but no frames, and
  // the raw fault string must contain neither a source file suffix nor the class name.
  const CommandResult r = endpoint.Python(std::string(kPythonPrologue) +
                                          "try:\n"
                                          "    c.hello(name='Other')\n"
                                          "except ServiceFault as e:\n"
                                          "    print(e.code, e.exception['codeString'], len(e.exception['frames']))\n"
                                          "    print('.cpp' in e.fault.faultString, 'OVServiceProxy' in e.fault.faultString)\n");
  EXPECT_EQ(r.output, "120 xHelloMismatch 0\nFalse False\n");

  TXRHTTPTransport transport("127.0.0.1", endpoint.port(), "/xmlrpc");
  TXRMethodCall call("Hello");
  call.AddParam("name", "Other");
  call.AddParamInt("major", 3);
  call.AddParamInt("minor", 86);
  call.EndParams();
  TXRMethodResponse response;
  // Perform throws for a fault, yet it fills in the response first, which is why the raw fault
  // string can be inspected afterwards.
  OVException e = ExpectFailure([&] { transport.Perform(&call, &response, 30); });
  EXPECT_EQ(e.GetCode(), xHelloMismatch);
  EXPECT_EQ(ErrorDetails(e), "Frontend/service product mismatch: Frontend: Other; Service: Orvane");
  EXPECT_TRUE(response.IsFault());
  const std::string fault = static_cast<const char*>(response.GetFaultString());
  for (const char* location : {".cpp", "OVServiceProxy::", "<frame"}) {
    EXPECT_EQ(fault.find(location), std::string::npos) << location << " in " << fault;
  }
}

// The test hands the transport no token. The transport has to find it in the file below
// XDG_RUNTIME_DIR, which the endpoint has set for this process.
TEST(ServiceHttpTransport, CallsCarryTheOwnersTokenAndSayWhenItIsMissing) {
  ApiEndpoint endpoint(geteuid());
  TXRHTTPTransport transport("127.0.0.1", endpoint.port(), "/xmlrpc");
  TXRMethodCall ping("Ping");
  ping.EndParams();
  TXRMethodResponse pong;
  transport.Perform(&ping, &pong, 30);
  EXPECT_STREQ(static_cast<const char*>(pong.GetParamString("return")), "pong");

  // The server still runs and its token is unchanged; only the file is gone. The same transport
  // object has just succeeded, so the failure that follows shows that it does not live on a token
  // kept from the earlier call.
  ASSERT_EQ(unlink(endpoint.tokenFile().c_str()), 0);
  TXRMethodResponse refused;
  const OVException e = ExpectFailure([&] { transport.Perform(&ping, &refused, 30); });
  EXPECT_EQ(e.GetCode(), xServiceTransport);
  EXPECT_NE(ErrorDetails(e).find("Service token unavailable"), std::string::npos) << ErrorDetails(e);
  EXPECT_NE(ErrorDetails(e).find(endpoint.tokenFile()), std::string::npos) << "the message names the file";
}

// ---- The reader of a selection is the caller --------------------------------------------------

TEST(ServiceHttpEntryMethods, AnUnprivilegedCallersOracleCountsOnlyWhatItMayRead) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, runuser and the account nobody";
  const std::string tree = MakePublicTempDir("orvane-tree");
  // Two files, one of them in a folder only its owner, root, can enter. The test later expects 1
  // for nobody and 2 for root, so the folders themselves are not part of the count.
  ASSERT_EQ(RunCommand("cd " + ShellQuote(tree) +
                       " && mkdir pub priv && echo a > pub/a.txt && echo b > priv/b.txt"
                       " && chmod 0644 pub/a.txt && chmod 0700 priv")
                .exitCode,
            0);
  BackupJobConfig job;
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(tree.c_str());
  folder->basePath.SetValue(("/x" + tree + "/").c_str());
  job.AddDirectory(folder);
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  folder->SaveToXML(root, nullptr);
  // The XML files lie in a folder of their own because anything added to the tree would change the
  // counts.
  const std::string calls = MakePublicTempDir("orvane-calls");
  const std::string jobFile = calls + "/job.xml";
  const std::string folderFile = calls + "/folder.xml";
  testenv::WriteWholeFile(jobFile, static_cast<const char*>(job.ToXML()));
  testenv::WriteWholeFile(folderFile, static_cast<const char*>(document.WriteToString()));
  chmod(jobFile.c_str(), 0644);
  chmod(folderFile.c_str(), 0644);

  // Creates the job from its configuration, starts the enumeration of the one folder and asks
  // every 10 ms whether it still runs, since the start call does not wait for the end. Only then
  // are the counts read and the job deleted.
  const std::string count =
      std::string(kPythonPrologue) +
      "import time\n"
      "c.hello()\n"
      "h = c.call('bjo.Create', configuration=open('" + jobFile + "').read())['objectHandle']\n"
      "c.call('bjo.StartBackupEnumeration', objectHandle=h, configuration=open('" + folderFile + "').read(), count=False)\n"
      "while c.call('bjo.BackupEnumerationActive', objectHandle=h)['return']:\n"
      "    time.sleep(0.01)\n"
      "print(c.call('bjo.GetEnumerationCounts', objectHandle=h)['count'])\n"
      "c.call('bjo.Delete', objectHandle=h)\n";
  {
    // The endpoint belongs to nobody, so nobody may call it, while the server process itself is
    // still root. A result of 1 therefore shows that the folder was read with the caller's rights
    // and not with those of the process. The block ends this endpoint before the next one sets
    // XDG_RUNTIME_DIR again.
    ApiEndpoint endpoint(NobodyUid());
    const CommandResult r = endpoint.Python(count, "nobody");
    EXPECT_EQ(r.output, "1\n") << "nobody cannot list priv/";
  }
  {
    ApiEndpoint endpoint(geteuid());
    const CommandResult r = endpoint.Python(count);
    EXPECT_EQ(r.output, "2\n") << "root reads everything";
  }
  RunCommand("rm -rf " + ShellQuote(tree) + " " + ShellQuote(calls));
}

// ---- Event polls -----------------------------------------------------------------------------

// 300 KB of debug lines, two equal drive mappings and one event larger than
// a poll: every poll stays under 131072 bytes unless it carries that one
// event alone, the order holds, and the mappings arrive once.
TEST(ServiceHttpEvents, PollsAreBoundedOrderedAndMergeEqualMappings) {
  // All events are queued before any client connects, so the first poll already meets the whole
  // backlog and the split into polls does not depend on timing.
  ApiEndpoint endpoint(geteuid());
  OVServiceProxy& proxy = endpoint.server();
  const std::string line(90, 'x');
  for (int i = 0; i < 3400; ++i) {
    char tag[16];
    snprintf(tag, sizeof(tag), "m%05d ", i);
    proxy.debugPrint((tag + line).c_str());
    // The mapping follows the debug line of the same index, so the first one belongs after m01000.
    // The one at 2000 is equal to it and has to merge into it; the large event comes after m01500
    // and, with 200004 bytes of text, exceeds a whole poll by itself.
    if (i == 1000 || i == 2000) proxy.mapDrive("/d", 8080, "/mnt/d", true);
    if (i == 1500) proxy.debugPrint(("big " + std::string(200000, 'y')).c_str());
  }
  // Sends GetEvents through the client's transport but reads the undecoded response, because the
  // limit applies to the size of the events text. For each poll it prints the byte and event
  // counts, then one line per event with its type and the start of its content. An empty events
  // value means that the queue is drained and ends the loop.
  const CommandResult r = endpoint.Python(std::string(kPythonPrologue) +
                                          "import re\n"
                                          "from orvane_xmlrpc import build_call\n"
                                          "c.hello()\n"
                                          "while True:\n"
                                          "    raw = c.transport.request(c.host, '/xmlrpc', build_call('GetEvents', {}))[0].decode()\n"
                                          "    m = re.search(r'<param name=\"events\"><value>(.*)</value></param>', raw, re.S)\n"
                                          "    events = m.group(1)\n"
                                          "    if not events:\n"
                                          "        break\n"
                                          "    found = re.findall(r'<event type=\"(\\w+)\">(m\\d{5}|big|<mapping)', events)\n"
                                          "    print('poll', len(events.encode()), len(found))\n"
                                          "    for t, what in found:\n"
                                          "        print(t, what)\n");
  std::istringstream lines(r.output);
  std::string word;
  std::string what;
  int polls = 0;
  int next = 0;
  int mappings = 0;
  bool big = false;
  int lastBytes = 0;
  std::string order;
  // Event lines have two words and poll lines three, so the third is read only after "poll"; in
  // that case what holds the byte count.
  while (lines >> word >> what) {
    if (word == "poll") {
      int count = 0;
      lines >> count;
      lastBytes = std::atoi(what.c_str());
      ++polls;
      // A poll may reach the limit only when it carries a single event, which here applies to the
      // large one.
      EXPECT_TRUE(lastBytes < 131072 || count == 1) << "poll " << polls << ": " << lastBytes << " bytes, " << count << " events";
      continue;
    }
    if (word == "mapDrive") {
      ++mappings;
      // next is the number of the debug line expected next, so 1001 means that the mapping arrived
      // directly after m01000.
      EXPECT_EQ(next, 1001) << "the mapping keeps its place";
    } else if (what == "big") {
      big = true;
      EXPECT_EQ(next, 1501);
    } else {
      // Rebuilds the five-digit tag by choosing the zeros from the size of the number: 42 gives
      // "m000" and "42", that is m00042. A lost, repeated or reordered line breaks the match.
      EXPECT_EQ(what, (next < 10 ? "m0000" : next < 100 ? "m000" : next < 1000 ? "m00" : "m0") + std::to_string(next));
      ++next;
    }
  }
  // Also catches events missing at the end and a script that failed early; the start of its output
  // is then shown.
  EXPECT_EQ(next, 3400) << r.output.substr(0, 300);
  EXPECT_EQ(mappings, 1);
  EXPECT_TRUE(big);
  // The text alone needs more: 1501 lines of 97 bytes before the large event fill at least two
  // polls, the event takes one, and the 1899 lines after it at least two again.
  EXPECT_GE(polls, 4);
}

}  // namespace
