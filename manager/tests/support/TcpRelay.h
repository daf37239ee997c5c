// A TCP relay on 127.0.0.1 in front of the local object store, which a
// test can take away and bring back on the same port: to the program the
// store is then out of reach, without stopping the store the other tests
// share. Without a target the relay is a stalled server: it accepts
// connections, reads what they send and never answers until it stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace managertest {

class TcpRelay {
 public:
  // target: "127.0.0.1:port", or "" for a stalled server.
  explicit TcpRelay(std::string target) : target_(std::move(target)) {}
  ~TcpRelay() { Stop(); }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens (on the port of the first start when started again); false
  // when the port cannot be had.
  bool Start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (listener_ >= 0) return true;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0) {
      close(fd);
      return false;
    }
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listener_ = fd;
    stopping_ = false;
    acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
    return true;
  }

  // Closes the listener and every connection; the port refuses from now on.
  void Stop() {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (listener_ < 0) return;
      stopping_ = true;
      shutdown(listener_, SHUT_RDWR);
    }
    acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    std::lock_guard<std::mutex> guard(lock_);
    close(listener_);
    listener_ = -1;
  }

  bool running() {
    std::lock_guard<std::mutex> guard(lock_);
    return listener_ >= 0;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted since the relay was made.
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop(int listener) {
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        close(client);
        return;
      }
      ++accepted_;
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }

  int ConnectTarget() const {
    const size_t colon = target_.rfind(':');
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(target_.substr(colon + 1))));
    inet_pton(AF_INET, target_.substr(0, colon).c_str(), &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Copies both ways until either side closes or the relay stops; a
  // stalled server only reads.
  void Serve(int client) {
    const int upstream = target_.empty() ? -1 : ConnectTarget();
    char buffer[65536];
    for (;;) {
      if (stopping_) break;
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      const int ready = poll(fds, upstream >= 0 ? 2 : 1, 50);
      if (ready < 0) break;
      if (ready == 0) continue;
      bool closed = false;
      for (int i = 0; i < (upstream >= 0 ? 2 : 1) && !closed; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n <= 0) {
          closed = true;
          break;
        }
        if (upstream < 0) continue;
        const int to = i == 0 ? upstream : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed || (upstream < 0 && !target_.empty())) break;
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }

  const std::string target_;
  std::mutex lock_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace managertest
