#include "net/SocketTransfer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/Threads.h"

namespace {

// A call that blocked far longer than it should have is worth a line in the
// debug log: it shows a stuck peer or a starved worker.
void LogIfSlow(uint32 startTick, uint32 slowLimit, const char* where, const char* call) {
  const uint32 elapsed = port::GetMillisecondTicks() - startTick;
  if (elapsed > slowLimit && g_debugLevel > 2) {
    TDebugLogLock lock;
    DebugPrint("TC Fail: %s (%d) - %s", where, static_cast<int>(elapsed), call);
  }
}

// What the TLS session needs before the call can go on: POLLIN or POLLOUT,
// 0 to retry at once (an interrupted system call), -1 for a real failure.
short TLSWaitDirection(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    case SSL_ERROR_SYSCALL: return errno == EINTR ? 0 : -1;
    default: return -1;
  }
}

// Waits for the direction on the socket; the poll result (0: time-out).
// poll, unlike select, has no limit on the descriptor's number.
int WaitFor(int s, short direction, int timeoutSeconds) {
  pollfd p{s, direction, 0};
  return poll(&p, 1, timeoutSeconds * 1000);
}

}  // namespace

int recvwithtimeout(SocketInfo& si, char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout) {
  const uint32 slowLimit = static_cast<uint32>(timeoutSeconds) * 1000 + 1000;
  for (;;) {
    int n;
    short wait = -1;  // -1: not blocked
    int error = 0;
    const uint32 started = port::GetMillisecondTicks();
    if (si.ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      n = SSL_read(si.ssl, buffer, maxLength);
      error = errno;
      LogIfSlow(started, slowLimit, "recvwithtimeout (ssl)", "ret = SSL_read(si->ssl, buffer, maxlen);");
      if (n < 0) wait = TLSWaitDirection(si.ssl, n);
    } else {
      n = static_cast<int>(recv(si.s, buffer, static_cast<size_t>(maxLength), 0));
      error = errno;
      LogIfSlow(started, slowLimit, "recvwithtimeout (nonssl)", "ret = recv(si->s, buffer, maxlen, 0);");
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) wait = POLLIN;
      if (n < 0 && error == EINTR) wait = 0;
    }
    if (n < 0 && wait < 0)
      OV_THROW_FORMAT(xRecvDisconnected, "Disconnected while waiting for data (%d)", error);
    if (n >= 0) return n;
    if (wait == 0) continue;

    const uint32 waitStarted = port::GetMillisecondTicks();
    const int ready = WaitFor(si.s, wait, timeoutSeconds);
    LogIfSlow(waitStarted, slowLimit, "recvwithtimeout (select)",
              "ret = select(FD_SETSIZE, &set, NULL, NULL, &tv);");
    if (ready == 0) {
      if (!throwOnTimeout) return -1;
      OV_THROW_FORMAT(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeoutSeconds);
    }
    // Ready, or an interrupted wait: try again.
  }
}

void sendwithtimeout(SocketInfo& si, const char* data, int length, int timeoutSeconds) {
  while (length > 0) {
    int n;
    short wait = -1;
    int error = 0;
    if (si.ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      n = SSL_write(si.ssl, data, length);
      error = errno;
      if (n < 0) wait = TLSWaitDirection(si.ssl, n);
    } else {
      n = static_cast<int>(send(si.s, data, static_cast<size_t>(length), MSG_NOSIGNAL));
      error = errno;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) wait = POLLOUT;
      if (n < 0 && error == EINTR) wait = 0;
    }
    if (n == 0 || (n < 0 && wait < 0))
      OV_THROW_FORMAT(xSendDisconnected, "Disconnected while sending (%d)", error);
    if (n < 0) {
      if (wait == 0) continue;
      // Wait only for what the call needs: a socket that also has data to
      // read must not end the wait, or a peer that sends but never reads
      // would keep this loop spinning past its time-out.
      const int ready = WaitFor(si.s, wait, timeoutSeconds);
      if (ready == 0) OV_THROW(xSocketTimeout, "Connection timeout while sending data");
      if (ready < 0 && errno != EINTR) OV_THROW_FORMAT(xSendDisconnected, "Send Select Error: %d", errno);
      continue;
    }
    data += n;
    length -= n;
  }
}
