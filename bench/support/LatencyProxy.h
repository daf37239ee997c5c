// LatencyProxy: a TCP relay on 127.0.0.1 in front of the benchmark's store
// that holds every piece of a request and of an answer for half a given
// round trip before it passes it on, as the network to a distant store
// does. The store shares the machine with the benchmark; without the relay
// a client that waits for each answer before its next request pays nothing
// for it, where a real store charges a round trip per request.
//
// What it models: each byte reaches the other side half the round trip
// after it was sent; a new connection pays the round trip of TCP's
// handshake before its first request arrives (the relay answers the
// connect at once, so that first piece is held one round trip longer);
// each direction of a connection holds at most kWindowBytes in flight, as
// a TCP window does, so one connection moves at most that much per round
// trip. Bandwidth is the machine's own.
//
// The relay stands for the network, not for a program on the machine: its
// threads run under the real-time scheduler where the process may ask for
// it (else at the highest priority it may take). On a machine loaded with
// other work a thread of normal priority waited on the run queue four
// times as long as it ran, and every side's transfers crawled behind it.
// Several threads share the connections, each with its own.
//
// Thread rule: Start, port, connections, CpuSeconds and the destructor are for one
// thread; the relay runs on threads of its own, which the destructor stops
// and joins (open connections are closed).
#pragma once

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

class LatencyProxy {
 public:
  // Bytes one direction of a connection holds at most: the relay stops
  // reading from the sender until some are passed on. 4 MiB is what
  // Linux's receive buffer grows to by default.
  static constexpr size_t kWindowBytes = 4u << 20;
  // Threads of the relay: a few cores' worth of copying, for clients with
  // many connections at once.
  static constexpr int kThreads = 4;

  // Relays to the store at targetHost:targetPort (a numeric IPv4 address),
  // holding each piece roundTripMs / 2 in each direction.
  LatencyProxy(std::string targetHost, int targetPort, int roundTripMs)
      : host_(std::move(targetHost)), targetPort_(targetPort), oneWayNs_(static_cast<int64_t>(roundTripMs) * 500000) {}
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;
  ~LatencyProxy() {
    if (!threads_.empty()) {
      // Never read: stays readable, and every thread sees it.
      const uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) {
      }
      for (std::thread& thread : threads_) thread.join();
    }
    for (Loop& loop : loops_) {
      for (auto& c : loop.live) Close(loop, *c);
      if (loop.epoll >= 0) close(loop.epoll);
    }
    for (int fd : {listener_, wake_})
      if (fd >= 0) close(fd);
  }

  // Listens on a free port of 127.0.0.1 and starts the relay; false, with
  // the reason in error, when it cannot.
  bool Start(std::string* error) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 256) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      *error = std::string("the latency relay cannot listen: ") + std::strerror(errno);
      return false;
    }
    port_ = ntohs(address.sin_port);
    if (inet_pton(AF_INET, host_.c_str(), &target_.sin_addr) != 1) {
      *error = "the latency relay needs a numeric store address, not " + host_;
      return false;
    }
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(targetPort_));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loops_.resize(kThreads);
    for (Loop& loop : loops_) {
      loop.epoll = epoll_create1(EPOLL_CLOEXEC);
      if (loop.epoll < 0 || wake_ < 0) {
        *error = std::string("the latency relay cannot wait: ") + std::strerror(errno);
        return false;
      }
      // One thread is woken per new connection, which it then serves.
      Watch(loop, listener_, EPOLLIN | EPOLLEXCLUSIVE, &listenerTag_);
      Watch(loop, wake_, EPOLLIN, &wakeTag_);
    }
    for (Loop& loop : loops_) threads_.emplace_back([this, &loop] { Run(loop); });
    return true;
  }

  int port() const { return port_; }
  // Processor seconds the relay's threads have used: what a benchmark
  // takes off its own process's time, since the relay stands for the
  // network and not for the client it shares the process with.
  double CpuSeconds() {
    double seconds = 0;
    for (std::thread& thread : threads_) {
      clockid_t clock;
      timespec used;
      if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0 && clock_gettime(clock, &used) == 0)
        seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
    return seconds;
  }
  // Connections clients opened through the relay so far.
  long long connections() const { return connections_.load(); }

 private:
  struct Piece {
    int64_t due = 0;  // when it may go on (monotonic nanoseconds)
    std::vector<char> bytes;
    size_t sent = 0;
    bool end = false;  // the sender closed its side here
  };
  struct Connection;
  // What an epoll entry names: the relay's own descriptors, or one end of
  // a connection.
  struct Tag {
    Connection* connection = nullptr;
    int side = 0;  // 0 the client, 1 the store
  };
  // One direction: what side `from` sent, on its way to the other side.
  struct Direction {
    std::deque<Piece> pieces;
    size_t held = 0;
    int64_t lastDue = 0;
    bool ended = false;      // the sender's end was read
    bool delivered = false;  // and passed on
  };
  struct Connection {
    int fd[2] = {-1, -1};
    Tag tag[2];
    Direction toward[2];  // toward[i]: pieces on their way to side i
    bool connected = false;
    bool blocked[2] = {false, false};  // a write to side i waits for room
    uint32_t watched[2] = {0, 0};
    int64_t opened = 0;
    bool closed = false;
  };
  // One thread's share: its epoll set and the connections it serves.
  struct Loop {
    int epoll = -1;
    std::vector<std::unique_ptr<Connection>> live;
  };

  // An end taken out of the epoll set.
  static constexpr uint32_t kUnwatched = 0xFFFFFFFFu;

  static int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  static void Watch(Loop& loop, int fd, uint32_t events, Tag* tag) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &e);
  }

  // Real-time scheduling where allowed, else the highest priority allowed.
  static void RaisePriority() {
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    for (int nice = -20; nice < 0; nice += 5)
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) return;
  }

  // Reads from side i while its direction has room and it has not ended;
  // writes to side i while a write waits for room (or the store's connect
  // is under way).
  void UpdateInterest(Loop& loop, Connection& c) {
    for (int i = 0; i < 2; ++i) {
      if (c.fd[i] < 0 || c.watched[i] == kUnwatched) continue;
      uint32_t events = 0;
      const Direction& out = c.toward[1 - i];
      if (!out.ended && out.held < kWindowBytes && (i == 0 || c.connected)) events |= EPOLLIN;
      if (c.blocked[i] || (i == 1 && !c.connected)) events |= EPOLLOUT;
      if (events == c.watched[i]) continue;
      epoll_event e{};
      e.events = events;
      e.data.ptr = &c.tag[i];
      epoll_ctl(loop.epoll, EPOLL_CTL_MOD, c.fd[i], &e);
      c.watched[i] = events;
    }
  }

  // Takes both ends out of the loop's epoll set before closing them. A
  // close alone does not: the set forgets a socket only when its last
  // reference goes, and a child forked by the benchmark holds every
  // descriptor until its exec, so a socket closed in that window could
  // still report an event naming a connection already freed.
  static void Close(Loop& loop, Connection& c) {
    for (int i = 0; i < 2; ++i) {
      int& fd = c.fd[i];
      if (fd >= 0) {
        if (c.watched[i] != kUnwatched) epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
      }
      fd = -1;
      c.watched[i] = kUnwatched;
    }
    c.closed = true;
  }

  // Takes one waiting connection: the others wake the other threads.
  void Accept(Loop& loop) {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      const int store = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (store < 0) {
        close(client);
        continue;
      }
      const int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(store, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto c = std::make_unique<Connection>();
      c->fd[0] = client;
      c->fd[1] = store;
      c->opened = Now();
      for (int i = 0; i < 2; ++i) c->tag[i] = Tag{c.get(), i};
      const int result = connect(store, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
      if (result != 0 && errno != EINPROGRESS) {
        close(client);
        close(store);
        continue;
      }
      c->connected = result == 0;
      Watch(loop, client, 0, &c->tag[0]);
      Watch(loop, store, 0, &c->tag[1]);
      UpdateInterest(loop, *c);
      ++connections_;
      loop.live.push_back(std::move(c));
      return;
    }
  }

  // Reads what side i sent into the direction toward the other side.
  void ReadFrom(Loop& loop, Connection& c, int i) {
    Direction& d = c.toward[1 - i];
    char buffer[65536];
    while (!d.ended && d.held < kWindowBytes) {
      Piece piece;
      const ssize_t n = recv(c.fd[i], buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        Close(loop, c);
        return;
      }
      const int64_t now = Now();
      int64_t due = now + oneWayNs_;
      // The client's first request leaves after its handshake: a connect
      // answered at once here costs a round trip on a real network.
      if (i == 0) due = std::max(due, c.opened + 3 * oneWayNs_);
      due = std::max(due, d.lastDue);
      d.lastDue = due;
      piece.due = due;
      if (n == 0) {
        piece.end = true;
        d.ended = true;
      } else {
        piece.bytes.assign(buffer, buffer + n);
        d.held += static_cast<size_t>(n);
      }
      d.pieces.push_back(std::move(piece));
    }
  }

  // Passes on the pieces toward side i that are due; the earliest piece
  // still held, or INT64_MAX.
  int64_t Deliver(Loop& loop, Connection& c, int i, int64_t now) {
    Direction& d = c.toward[i];
    // The store's connect ends with an event of its own.
    if (i == 1 && !c.connected) return INT64_MAX;
    while (!d.pieces.empty()) {
      Piece& piece = d.pieces.front();
      if (piece.due > now) return piece.due;
      if (c.blocked[i]) return INT64_MAX;
      if (piece.end) {
        shutdown(c.fd[i], SHUT_WR);
        d.delivered = true;
        d.pieces.pop_front();
        continue;
      }
      const ssize_t n = send(c.fd[i], piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.blocked[i] = true;
        return INT64_MAX;
      }
      if (n < 0) {
        Close(loop, c);
        return INT64_MAX;
      }
      piece.sent += static_cast<size_t>(n);
      d.held -= static_cast<size_t>(n);
      if (piece.sent == piece.bytes.size()) d.pieces.pop_front();
    }
    return INT64_MAX;
  }

  void Run(Loop& loop) {
    RaisePriority();
    std::vector<epoll_event> events(256);
    int64_t next = INT64_MAX;
    for (;;) {
      const int64_t now = Now();
      timespec wait{};
      timespec* timeout = nullptr;
      if (next != INT64_MAX) {
        const int64_t left = std::max<int64_t>(next - now, 0);
        wait.tv_sec = static_cast<time_t>(left / 1000000000);
        wait.tv_nsec = static_cast<long>(left % 1000000000);
        timeout = &wait;
      }
      const int count = epoll_pwait2(loop.epoll, events.data(), static_cast<int>(events.size()), timeout, nullptr);
      if (count < 0 && errno != EINTR) return;
      for (int k = 0; k < count; ++k) {
        Tag* tag = static_cast<Tag*>(events[k].data.ptr);
        if (tag == &wakeTag_) return;
        if (tag == &listenerTag_) {
          Accept(loop);
          continue;
        }
        Connection& c = *tag->connection;
        if (c.closed) continue;
        const int i = tag->side;
        if ((events[k].events & EPOLLERR) != 0 && (i == 0 || c.connected)) {
          Close(loop, c);
          continue;
        }
        if (i == 1 && !c.connected && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
          int failure = 0;
          socklen_t length = sizeof failure;
          getsockopt(c.fd[1], SOL_SOCKET, SO_ERROR, &failure, &length);
          if (failure != 0) {
            Close(loop, c);
            continue;
          }
          c.connected = true;
        }
        if ((events[k].events & EPOLLOUT) != 0) c.blocked[i] = false;
        if ((events[k].events & (EPOLLIN | EPOLLHUP)) != 0 && (i == 0 || c.connected)) ReadFrom(loop, c, i);
        if ((events[k].events & EPOLLHUP) != 0 && !c.closed && (i == 0 || c.connected)) {
          // Hung up: after this side's end was read and its own was passed
          // on it has nothing more to give or take (the other direction may
          // still be on its way); before, the connection was reset.
          if (c.toward[i].delivered && c.toward[1 - i].ended) {
            epoll_ctl(loop.epoll, EPOLL_CTL_DEL, c.fd[i], nullptr);
            c.watched[i] = kUnwatched;
          } else {
            Close(loop, c);
          }
        }
      }
      // Pass on what is due, note the next piece's time, and let go of the
      // connections that ended.
      const int64_t after = Now();
      next = INT64_MAX;
      for (auto& owned : loop.live) {
        Connection& c = *owned;
        if (!c.closed) {
          for (int i = 0; i < 2 && !c.closed; ++i) next = std::min(next, Deliver(loop, c, i, after));
        }
        if (!c.closed && c.toward[0].delivered && c.toward[1].delivered) Close(loop, c);
        if (!c.closed) UpdateInterest(loop, c);
      }
      loop.live.erase(std::remove_if(loop.live.begin(), loop.live.end(),
                                     [](const std::unique_ptr<Connection>& c) { return c->closed; }),
                      loop.live.end());
    }
  }

  const std::string host_;
  const int targetPort_;
  const int64_t oneWayNs_;
  sockaddr_in target_{};
  int listener_ = -1;
  int wake_ = -1;
  int port_ = 0;
  Tag listenerTag_;
  Tag wakeTag_;
  std::atomic<long long> connections_{0};
  // Sized once in Start: the threads hold references into it.
  std::vector<Loop> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace benchsupport
