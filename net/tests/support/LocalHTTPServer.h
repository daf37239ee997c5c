// A small scripted HTTP server on 127.0.0.1 for the HTTP client's tests:
// answers exactly what a test writes, records what the client sent, and can
// fall silent to show stalls. One thread accepts connections and each is
// served on a thread of its own; a connection may carry several requests.
// The handler may run on several threads at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace localhttp {

struct Request {
  std::string method;
  std::string target;   // path and query as sent
  std::string headers;  // the header block without the request line
  std::string body;     // decoded when chunked
  int connection = 0;   // 1 for the first accepted connection

  // The value of a header (first match, name without regard to case), and
  // whether it was there at all.
  bool HasHeader(const std::string& name) const { return FindHeader(name, nullptr); }
  std::string Header(const std::string& name) const {
    std::string v;
    FindHeader(name, &v);
    return v;
  }
  bool FindHeader(const std::string& name, std::string* value) const {
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      const std::string line = headers.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        if (value != nullptr) {
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') ++v;
          *value = line.substr(v);
        }
        return true;
      }
      pos = end + 2;
    }
    return false;
  }
};

class Server;

// Answers one request on fd; returns false to close the connection.
using Handler = std::function<bool(int fd, const Request& request, Server& server)>;

class Server {
 public:
  // readBody false: the handler is called after the header block, before
  // the body is read (to answer while the client still sends).
  explicit Server(Handler handler, bool readBody = true)
      : Server(std::move(handler), [readBody](const Request&) { return readBody; }) {}
  // readBodyOf decides per request, from its head, whether its body is read
  // before the handler is called.
  Server(Handler handler, std::function<bool(const Request&)> readBodyOf)
      : handler_(std::move(handler)), readBodyOf_(std::move(readBodyOf)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop() {
    if (stopped_.exchange(true)) return;
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    close(listen_);
    if (stopPipe_[0] >= 0) close(stopPipe_[0]);
    if (stopPipe_[1] >= 0) close(stopPipe_[1]);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Sleeps up to ms milliseconds; false when the server is being stopped.
  bool Wait(int ms) {
    pollfd p{stopPipe_[0], POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  static void Send(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // A whole answer with a body and its Content-Length.
  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  }

  // Reads and drops whatever the client still sends, until it closes or the
  // server stops.
  void Drain(int fd) {
    char buffer[65536];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN)) return;
      if (recv(fd, buffer, sizeof(buffer), 0) <= 0) return;
    }
  }

 private:
  // Reads more bytes into buffer; false at the end or when stopping.
  bool ReadMore(int fd, std::string& buffer) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN)) return false;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool ReadRequest(int fd, std::string& buffer, Request& request) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    const std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.headers = head.substr(lineEnd + 2);
    if (!readBodyOf_(request)) return true;
    if (request.Header("Expect") == "100-continue") Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (strcasecmp(request.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        size_t le;
        while ((le = buffer.find("\r\n")) == std::string::npos) {
          if (!ReadMore(fd, buffer)) return false;
        }
        const size_t size = std::stoul(buffer.substr(0, le), nullptr, 16);
        buffer.erase(0, le + 2);
        while (buffer.size() < size + 2) {
          if (!ReadMore(fd, buffer)) return false;
        }
        request.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (request.HasHeader("Content-Length")) {
      const size_t size = std::stoul(request.Header("Content-Length"));
      while (buffer.size() < size) {
        if (!ReadMore(fd, buffer)) return false;
      }
      request.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    return true;
  }

  void Run() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      const int number = ++connections_;
      // Each connection on its own thread: a client may keep one open while
      // it opens the next.
      workers_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
    for (auto& worker : workers_) worker.join();
  }

  void Serve(int fd, int number) {
    std::string buffer;
    for (;;) {
      Request request;
      if (!ReadRequest(fd, buffer, request)) break;
      request.connection = number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (!handler_(fd, request, *this)) break;
    }
    close(fd);
  }

  Handler handler_;
  std::function<bool(const Request&)> readBodyOf_;
  int listen_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace localhttp
