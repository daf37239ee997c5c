// A DAVServer on 127.0.0.1 for the drive tests, with a connection that
// shows what the server made of each request, and a small raw-socket
// client for what curl cannot send (pipelining, chunk extensions, stalls).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "drive/http/DAVClient.h"
#include "drive/http/DAVServer.h"
#include "drive/http/LoopbackAdmission.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/PeerCredentials.h"
#include "foundation/tests/support/TestEnv.h"

namespace drivetest {

// Answers:
//  POST/PUT /echo...     200 with the request body as read through
//                        GetSocketData (streamed; preloaded for /echo/preload)
//  PUT /length           200, X-Content-Length, body left unread
//  GET /...              200, body "path=<path>"
//  any /guarded...       first the loopback admission checks
//  GET /whoami           200, body: the peer's uid from the kernel
//  GET /notconfigured    fails with xNotConfigured
// Every answer carries X-Path, X-Query and X-Dir (GetQueryParameter "dir=").
class EchoClient : public DAVClient {
 public:
  explicit EchoClient(std::atomic<int>* handled) : handled_(handled) {}

  bool WantsRequestBody() override {
    if (std::strncmp(GetPath(), "/echo/preload", 13) == 0) return true;
    if (GetRequestKind() == kDAVRequestPost || GetRequestKind() == kDAVRequestPut) return false;
    return DAVClient::WantsRequestBody();
  }

  bool AdmitRequest() override {
    if (std::strncmp(GetPath(), "/guarded", 8) == 0) return AdmitLoopbackRequest(*this);
    return true;
  }

  void OnGet() override {
    ++*handled_;
    if (std::strcmp(GetPath(), "/notconfigured") == 0) OV_THROW(xNotConfigured, "No configuration yet");
    std::string body = std::string("path=") + GetPath();
    if (std::strcmp(GetPath(), "/whoami") == 0 || std::strcmp(GetPath(), "/guarded/whoami") == 0) {
      uid_t uid = 0;
      int error = 0;
      body = port::GetLoopbackPeerUid(GetSocket(), &uid, &error) ? std::to_string(uid)
                                                                  : "error " + std::to_string(error);
    }
    Answer(body);
  }

  void OnPost() override { Echo(); }

  void OnPut() override {
    if (std::strcmp(GetPath(), "/length") == 0) {
      ++*handled_;
      const std::string extra = "X-Content-Length: " + std::to_string(GetContentLength()) + "\r\n";
      SendResponse(200, "text/plain", "", 0, extra.c_str());
      return;
    }
    Echo();
  }

 private:
  void Echo() {
    ++*handled_;
    // The chunk reader gives the head up: keep what the answer names first.
    const std::string path = GetPath();
    const std::string query = GetQueryString() != nullptr ? GetQueryString() : "";
    std::string body;
    if (const char* preloaded = GetPreloadedBody()) {
      body.assign(preloaded, static_cast<size_t>(GetContentLength()));
    } else {
      char piece[1000];
      int length = 0;
      while (GetSocketData(piece, &length, sizeof(piece), 10)) body.append(piece, static_cast<size_t>(length));
    }
    Answer(body, path, query);
  }

  void Answer(const std::string& body) {
    Answer(body, GetPath(), GetQueryString() != nullptr ? GetQueryString() : "");
  }

  void Answer(const std::string& body, const std::string& path, const std::string& query) {
    std::string extra = "X-Path: " + path + "\r\nX-Query: " + query + "\r\nX-Dir: " +
                        std::string(static_cast<const char*>(GetQueryParameter("dir="))) + "\r\n";
    SendResponse(200, "text/plain", body.data(), static_cast<int64>(body.size()), extra.c_str());
  }

  std::atomic<int>* handled_;
};

class EchoServer : public DAVServer {
 public:
  DAVClient* CreateClient() override { return new EchoClient(&handled); }
  ~EchoServer() override { Stop(); }
  std::atomic<int> handled{0};
};

// A started server on 127.0.0.1 at a free port.
struct RunningServer {
  explicit RunningServer(int requestTimeoutMs = 20000) {
    server = std::make_unique<EchoServer>();
    server->SetRequestTimeoutMs(requestTimeoutMs);
    server->Listen("127.0.0.1", 0, nullptr, 0, 0);
    server->Start();
    port = server->GetListenerPort(0);
  }
  ~RunningServer() {
    if (server) server->Stop();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::unique_ptr<EchoServer> server;
  uint16_t port = 0;
};

// ---- Raw-socket client ---------------------------------------------------------

inline int Connect(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline bool SendAll(int s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Response {
  int status = 0;  // 0: the connection closed (or stalled) before an answer
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Reads bytes that arrive within waitMs; "" when the peer closed.
class Reader {
 public:
  explicit Reader(int s, int waitMs = 30000) : s_(s), waitMs_(waitMs) {}

  // One answer; a 100 Continue before it is skipped (and remembered).
  Response Read() {
    for (;;) {
      Response r;
      size_t end;
      while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return r;
      r.head = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 4);
      r.status = std::atoi(r.head.c_str() + 9);
      if (r.status == 100) {
        sawContinue = true;
        continue;
      }
      const size_t length = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
      while (buffer_.size() < length)
        if (!Fill()) return Response{};
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
      return r;
    }
  }

  // True when the peer closes the connection (read returns 0) within the
  // wait, with nothing more sent.
  bool ClosedByPeer() {
    const size_t before = buffer_.size();
    while (Fill()) {
    }
    return closed_ && buffer_.size() == before;
  }

  bool sawContinue = false;

 private:
  bool Fill() {
    pollfd p{s_, POLLIN, 0};
    if (poll(&p, 1, waitMs_) <= 0) return false;
    char piece[65536];
    const ssize_t n = recv(s_, piece, sizeof(piece), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  int s_;
  int waitMs_;
  bool closed_ = false;
  std::string buffer_;
};

inline std::string Host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// size bytes of letters in a pattern that does not repeat in short runs.
inline std::string Pattern(size_t size) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// curl with arguments (already quoted for the shell), its files in folder:
// the status line's code (-1 when curl answered nothing), the headers into
// *headers and the body into *body when given.
inline int CurlStatus(const std::string& folder, const std::string& arguments, std::string* body = nullptr,
                      std::string* headers = nullptr) {
  const std::string headerFile = folder + "/headers";
  const std::string bodyFile = folder + "/body";
  unlink(headerFile.c_str());
  unlink(bodyFile.c_str());
  const testenv::CommandResult r =
      testenv::RunCommand("curl -s -o '" + bodyFile + "' -D '" + headerFile + "' -w '%{http_code}' " + arguments);
  if (body != nullptr) *body = testenv::ReadWholeFile(bodyFile);
  if (headers != nullptr) *headers = testenv::ReadWholeFile(headerFile);
  return r.output.empty() ? -1 : std::atoi(r.output.c_str());
}

}  // namespace drivetest
