// A program of another account on a loopback port, played in the test's
// own process: its listening socket is made by a thread that takes the
// account's effective uid for the one call (the kernel's credentials are per
// thread, and the raw system call changes only the caller's), so only root
// can make one. It records every byte it is sent and answers each request
// with one HTTP answer.
//
// Header only. One thread of the test uses it; its own thread accepts.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "service/tests/support/ServiceTestSupport.h"

namespace monitortest {

// A listener of account on 127.0.0.1:port that records every byte it is
// sent and answers each request with one HTTP answer carrying body.
class PortImpostor {
 public:
  PortImpostor(int port, uid_t account, std::string body) : body_(std::move(body)) {
    std::thread maker([&] {
      if (syscall(SYS_setresuid, -1, account, -1) != 0) return;
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      syscall(SYS_setresuid, -1, 0, -1);
    });
    maker.join();
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The killed service's port comes free at once; a moment's grace all
    // the same.
    listening_ = servicetest::WaitUntil(
        [&] { return bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0; },
        30, 100);
    if (listening_) thread_ = std::thread([this] { Run(); });
  }
  ~PortImpostor() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }
  int Connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
  }
  std::string Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      // The request is what comes until the client pauses or closes.
      std::string request;
      char buffer[4096];
      for (;;) {
        pollfd q{conn, POLLIN, 0};
        if (poll(&q, 1, 500) != 1) break;
        const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        ++connections_;
        received_ += request;
      }
      if (!request.empty()) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\n\r\n" + body_;
        send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(conn);
    }
  }

  std::string body_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  int connections_ = 0;
  std::string received_;
};

}  // namespace monitortest
