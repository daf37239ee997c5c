// A TCP proxy on 127.0.0.1 in front of a server of the local object store
// that breaks answers off: connection i (in the order the client opens
// them) is reset once cuts[i] bytes of its first answer's body have gone to
// the client; the connections after the listed ones pass everything. For
// the tests of reads that resume after a broken connection against the real
// store. In front of its TLS endpoint, where the proxy cannot see where an
// answer's body starts, kStreamBytes counts every byte the server sent on
// the connection instead (the handshake and the answer's head too).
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

namespace nettest {

class CuttingProxy {
 public:
  // upstream: "127.0.0.1:port". onCut (may be empty) runs on the proxy's
  // thread after a cut, before the proxy relays the client's next
  // connection. A connection to be cut is relayed on the thread that
  // accepts, so the next one waits for it.
  enum class Counting { kFirstAnswerBody, kStreamBytes };

  CuttingProxy(const std::string& upstream, std::vector<size_t> cuts, std::function<void()> onCut = nullptr,
               Counting counting = Counting::kFirstAnswerBody)
      : cuts_(std::move(cuts)), onCut_(std::move(onCut)), counting_(counting) {
    const size_t colon = upstream.rfind(':');
    upstreamPort_ = static_cast<uint16_t>(std::stoi(upstream.substr(colon + 1)));
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~CuttingProxy() {
    stop_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) close(listener_);
  }

  bool ok() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many connections were cut so far.
  int Cuts() const { return cutCount_.load(); }

 private:
  void Accept() {
    size_t index = 0;
    for (;;) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 100) < 0 || stop_) return;
      if ((waiting.revents & POLLIN) == 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const size_t cut = index < cuts_.size() ? cuts_[index] : SIZE_MAX;
      ++index;
      // A cut connection's onCut has run before the next one is relayed.
      if (cut != SIZE_MAX) {
        Relay(client, cut);
      } else {
        relays_.emplace_back([this, client] { Relay(client, SIZE_MAX); });
      }
    }
  }

  void Relay(int client, size_t cut) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Little taken in ahead of the client: the server stays near the cut.
    const int window = 65536;
    if (server >= 0) setsockopt(server, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstreamPort_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) close(server);
      close(client);
      return;
    }
    std::string head;  // the first answer's head while it is still coming
    bool inBody = counting_ == Counting::kStreamBytes;
    size_t bodySent = 0;
    bool cutNow = false;
    char buffer[16384];
    while (!stop_ && !cutNow) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 100) < 0) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !SendAll(server, buffer, static_cast<size_t>(n))) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        size_t pass = static_cast<size_t>(n);
        if (cut != SIZE_MAX) {
          size_t headPart = 0;
          if (!inBody) {
            const size_t before = head.size();
            head.append(buffer, pass);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
              headPart = pass;
            } else {
              inBody = true;
              headPart = end + 4 - before;
            }
          }
          if (inBody) {
            const size_t body = pass - headPart;
            const size_t room = cut - bodySent;
            if (body >= room) {
              pass = headPart + room;
              cutNow = true;
            }
            bodySent += pass - headPart;
          }
        }
        if (!SendAll(client, buffer, pass)) break;
      }
    }
    if (cutNow) {
      // A reset, not an orderly end: the client sees the connection torn.
      linger reset{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(client);
    close(server);
    if (cutNow) {
      ++cutCount_;
      if (onCut_) onCut_();
    }
  }

  static bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  std::vector<size_t> cuts_;
  std::function<void()> onCut_;
  Counting counting_;
  uint16_t upstreamPort_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cutCount_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

}  // namespace nettest
