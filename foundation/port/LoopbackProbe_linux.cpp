#include "foundation/port/LoopbackProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace port {

namespace {

using Clock = std::chrono::steady_clock;

// The longest pause within an answer that has begun: a peer that keeps the
// connection open after its answer must not hold the caller for the whole
// time-out.
constexpr std::chrono::seconds kPauseWithinAnswer(2);

// Waits for events on fd until deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LoopbackProbeResult ProbeLoopbackPort(int port, const std::string& request, int timeoutSeconds, std::string* answer,
                                      size_t maxBytes) {
  if (answer != nullptr) answer->clear();
  if (port <= 0 || port > 65535) return LoopbackProbeResult::kNothingListens;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LoopbackProbeResult::kNothingListens;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  bool connected = rc == 0;
  if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
    int error = 0;
    socklen_t length = sizeof(error);
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!connected) {
    close(fd);
    return LoopbackProbeResult::kNothingListens;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  // A peer may answer (a refusal, say) before it has read the whole
  // request, so wait for the answer whatever the send did.
  size_t received = 0;
  Clock::time_point until = deadline;
  while (received < std::max<size_t>(maxBytes, 1) && WaitFor(fd, POLLIN, until)) {
    char buffer[1024];
    const size_t room = std::min(sizeof(buffer), std::max<size_t>(maxBytes, 1) - received);
    ssize_t n = recv(fd, buffer, room, 0);
    if (n > 0) {
      if (answer != nullptr) answer->append(buffer, static_cast<size_t>(n));
      received += static_cast<size_t>(n);
      until = std::min(deadline, Clock::now() + kPauseWithinAnswer);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  close(fd);
  return received > 0 ? LoopbackProbeResult::kAnswered : LoopbackProbeResult::kNoAnswer;
}

bool LoopbackPortAnswers(int port, const std::string& request, int timeoutSeconds) {
  return ProbeLoopbackPort(port, request, timeoutSeconds, nullptr, 1) == LoopbackProbeResult::kAnswered;
}

}  // namespace port
