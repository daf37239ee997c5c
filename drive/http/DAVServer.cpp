/*
 * Accepts TCP connections on the listening sockets and hands each to a pool of worker threads.
 * Listen fills listener slots, and Start launches the pool and then the accept thread, which wraps
 * each new socket in a client object, queues it and signals the pool. A worker takes the object
 * off the queue, lets it serve the connection to its end and deletes it. Listener slots and byte
 * counters have a mutex each, while the stop flag and request counts are atomics. Shutdown runs
 * the other way round: accept thread, workers, listeners.
 */
#include "drive/http/DAVServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "drive/http/DAVClient.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/threads/AsyncThread.h"
#include "net/HTTPTransferContext.h"

namespace {

// Connections arrive in bursts when a client opens several at once; a deep
// backlog keeps the kernel from refusing them while the accept thread works.
constexpr int kListenBacklog = 500;
// The accept wait is bounded so that the stop flag is seen within a second.
constexpr int kAcceptWaitMs = 1000;
constexpr int kNoListenerSleepMs = 100;
constexpr int kAcceptFailurePauseMs = 500;

}  // namespace

DAVServer::DAVServer()
    : stopFlag(false),
      listenerCount(0),
      acceptThreadStarted(false),
      bytesReceived(0),
      bytesSent(0),
      inflateGain(0),
      requestsServed(0),
      requestsInProgress(0),
      logConnections(true),
      requestTimeoutMs(20000),
      acceptThread(),
      workerPool("DAVServerWorker") {}

DAVServer::~DAVServer() {
  // Stop is virtual, but a subclass's part is gone here; the base stop is
  // what is left to do.
  DAVServer::Stop();
  // Workers that outlived Stop's wait still serve their connection; they
  // leave once it closes (the stop flag ends every read loop) and the pool's
  // destructor waits for them. Connections never taken by a worker are ours.
  workerPool.Stop(0);
  pendingClients.RemoveAll(true);
}

void DAVServer::Stop() {
  // The accept thread goes first: after its join nothing new is queued, and no poll still uses the
  // descriptors that CloseListeners closes.
  StopAcceptThread();
  workerPool.Stop(kStopWaitMs);
  CloseListeners();
}

// Runs on the accept thread, once per accepted connection. The object must come from new, because
// WorkerLoop frees it with delete.
DAVClient* DAVServer::CreateClient() { return new DAVClient(); }

void DAVServer::StopAcceptThread() {
  stopFlag.store(true);
  // Only a running thread is joined, so a second call, such as the destructor's after the owner's
  // Stop, passes straight through. The join can last about as long as one poll wait, 1000 ms.
  if (acceptThreadStarted) {
    port::JoinThread(acceptThread);
    acceptThreadStarted = false;
  }
}

void DAVServer::CloseListeners() {
  TAutoLock lock(&listenerLock);
  for (Listener& l : listeners) {
    if (l.socket >= 0) close(l.socket);
    l = Listener();
  }
  // With the count back at zero, a later Listen fills the slots again from index 0.
  listenerCount.store(0);
}

uint16_t DAVServer::GetListenerPort(int index) const {
  // The check is against the slot array, not the number in use: with two listeners, index 3 passes
  // and gives 0 from its empty slot.
  if (index < 0 || index >= kMaxListeners) return 0;
  return listeners[index].port;
}

void DAVServer::Listen(const char* address, uint16_t port, SSL_CTX* tls, int sendBufferSize, int receiveBufferSize) {
  TAutoLock lock(&listenerLock);
  const int index = listenerCount.load();
  if (index >= kMaxListeners) OV_THROW_FORMAT(xCreateSocketFailed, "Socket limit reached (%d)", index);

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) OV_THROW_FORMAT(xCreateSocketFailed, "Create socket for listen failed: %d", errno);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // A size of zero or less becomes 0. With 65536 for sending and 0 for receiving, the call below
  // passes 0 and 65536.
  uint32 sendSize = sendBufferSize > 0 ? static_cast<uint32>(sendBufferSize) : 0;
  uint32 receiveSize = receiveBufferSize > 0 ? static_cast<uint32>(receiveBufferSize) : 0;
  if (sendSize > 0 || receiveSize > 0) ApplySocketBufferSizes(s, receiveSize, sendSize);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int error = address == nullptr ? EINVAL : errno;
    close(s);
    OV_THROW_FORMAT(xBindSocketFailed, "Bind failed on %s:%d: %d", address != nullptr ? address : "", port, error);
  }
  if (listen(s, kListenBacklog) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(s);
    OV_THROW_FORMAT(xListenSocketFailed, "Listen failed: %d", error);
  }
  // Port 0 asks the system for a free port; record the one it gave.
  socklen_t length = sizeof(addr);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0) port = ntohs(addr.sin_port);

  // The slot is complete before the count rises, so a reader that sees the new count without the
  // lock also finds its port.
  listeners[index].socket = s;
  listeners[index].tls = tls;
  listeners[index].port = port;
  listenerCount.store(index + 1);
  OV_DEBUG_PRINT(4, "Server running on %s:%d (%s) [%d->%d]", address, static_cast<int>(port),
                 tls != nullptr ? "secure" : "non-secure", sendBufferSize, receiveBufferSize);
}

void DAVServer::Start() {
  // Cleared before the accept thread exists. A flag left set by an earlier Stop would end
  // AcceptLoop at once.
  stopFlag.store(false);
  workerPool.Start(1, kMaxWorkers, &DAVServer::WorkerEntry, this);
  const int error = StartThreadHelper("DAVServer", &acceptThread, nullptr, &DAVServer::AcceptThreadEntry, this);
  if (error != 0) OV_THROW_FORMAT(xCreateSocketFailed, "Accept thread not started: %d", error);
  // Set only after the thread has started, so StopAcceptThread never joins one that failed to
  // start.
  acceptThreadStarted = true;
}

void DAVServer::CountTraffic(TrafficKind kind, int64 byteCount) {
  TAutoLock lock(&statisticsLock);
  switch (kind) {
    case kTrafficReceived: bytesReceived += byteCount; break;
    case kTrafficSent: bytesSent += byteCount; break;
    case kTrafficInflateGain: inflateGain += byteCount; break;
  }
}

int64 DAVServer::GetBytesReceived() {
  TAutoLock lock(&statisticsLock);
  return bytesReceived;
}

int64 DAVServer::GetBytesSent() {
  TAutoLock lock(&statisticsLock);
  return bytesSent;
}

int64 DAVServer::GetInflateGain() {
  TAutoLock lock(&statisticsLock);
  return inflateGain;
}

void DAVServer::CountRequestStart() {
  // Counts requests begun, not finished. Each call needs a matching CountRequestEnd, or the
  // in-progress figure stays too high.
  requestsServed.fetch_add(1);
  requestsInProgress.fetch_add(1);
}

void DAVServer::CountRequestEnd() { requestsInProgress.fetch_sub(1); }

int DAVServer::AcceptThreadEntry(void* self) {
  static_cast<DAVServer*>(self)->AcceptLoop();
  return 0;
}

int DAVServer::WorkerEntry(void* self) {
  static_cast<DAVServer*>(self)->WorkerLoop();
  return 0;
}

void DAVServer::AcceptLoop() {
  while (!stopFlag.load()) {
    pollfd fds[kMaxListeners];
    SSL_CTX* contexts[kMaxListeners];
    nfds_t count = 0;
    {
      TAutoLock lock(&listenerLock);
      const int used = listenerCount.load();
      for (const Listener& l : listeners) {
        if (static_cast<int>(count) >= used) break;
        // The slots are copied so that poll can wait without holding listenerLock, which Listen
        // needs. A listener added meanwhile is watched from the next round.
        fds[count] = pollfd{l.socket, POLLIN, 0};
        contexts[count] = l.tls;
        ++count;
      }
    }
    if (count == 0) {
      port::SleepMilliseconds(kNoListenerSleepMs);
      continue;
    }
    // poll rather than select: select cannot watch a descriptor above 1023,
    // which a busy process easily reaches.
    const int ready = poll(fds, count, kAcceptWaitMs);
    // A timeout (0) and a failure such as an interrupting signal (-1) both lead back to the stop
    // flag test.
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count && !stopFlag.load(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      const int s = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (s < 0) {
        if (logConnections.load()) OV_DEBUG_PRINT(3, "RAL: Accept failed (%d)", errno);
        // When descriptors run out, the connection stays in the backlog and poll reports it again
        // at once; without this pause the loop would spin.
        port::SleepMilliseconds(kAcceptFailurePauseMs);
        continue;
      }
      if (logConnections.load()) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        OV_DEBUG_PRINT(4, "RAL: Client connected: %s:%d", text, static_cast<int>(ntohs(peer.sin_port)));
      }
      DAVClient* client = nullptr;
      try {
        client = CreateClient();
      } catch (OVException& e) {
        OV_REPORT_ERROR(3, 2, &e, "RAL: Connection object not made");
      }
      if (client == nullptr) {
        // No client object owns the socket yet, so it is closed here, and the loop goes on with
        // the next listener.
        close(s);
        continue;
      }
      // Attached before it is queued, because a worker may take the client as soon as it is in the
      // list. The signal comes last, so a woken worker finds it there.
      client->Attach(this, s, peer, contexts[i]);
      pendingClients.AddTail(client);
      workerPool.Signal();
    }
  }
}

void DAVServer::WorkerLoop() {
  while (workerPool.WaitForWork()) {
    DAVClient* client = pendingClients.RemoveHead();
    // A wake-up may find the list empty when another worker was quicker.
    if (client == nullptr) continue;
    activeClients.AddTail(client);
    client->RecvIncomingRequest();
    // Taken off the list before the delete, so that a walk over the active clients never meets a
    // freed object.
    activeClients.Remove(client);
    delete client;
  }
}
