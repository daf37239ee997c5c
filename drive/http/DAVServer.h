// DAVServer: the program's own small HTTP server on loopback sockets.
//
// Up to five listeners; one accept thread ("DAVServer") takes connections
// and queues them; a worker pool ("DAVServerWorker", one to 50 threads)
// serves each queued connection from its first request to its close, so at
// most 50 connections are served at once and the others wait, accepted, in
// the pending list. The server knows no WebDAV or XML-RPC: the connection
// object that CreateClient makes (DAVClient or a subclass) reads requests
// and answers them.
//
// Thread rule: Listen, Start and Stop are the owner's, called from one
// thread. CountTraffic, the statistics and the list accessors are safe from
// any thread. The owner keeps the server alive until Stop has returned and
// deletes it afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/port/Threads.h"
#include "foundation/threads/TWorkerPool.h"
#include "foundation/threads/TamberLock.h"

class DAVClient;
typedef struct ssl_ctx_st SSL_CTX;

using DAVClientList = TamberList<DAVClient, TFastMutex>;

class DAVServer {
 public:
  static constexpr int kMaxListeners = 5;
  static constexpr int kMaxWorkers = 50;
  // How long Stop waits for the workers still serving connections.
  static constexpr unsigned kStopWaitMs = 30000;

  // Kinds of CountTraffic.
  enum TrafficKind { kTrafficReceived = 0, kTrafficSent = 1, kTrafficInflateGain = 2 };

  // No listener, nothing running; connection logging on.
  DAVServer();
  // Stops what still runs (Stop). Connections a timed-out Stop left behind
  // are deleted by their workers, which the worker pool waits for.
  virtual ~DAVServer();

  DAVServer(const DAVServer&) = delete;
  DAVServer& operator=(const DAVServer&) = delete;

  // Stops accepting (StopAcceptThread), waits at most kStopWaitMs for the
  // workers, closes every listener. Owner only.
  virtual void Stop();

  // A new, unattached connection object; the server's worker deletes it.
  // Subclasses return their own DAVClient subclass.
  virtual DAVClient* CreateClient();

  // Sets the stop flag and joins the accept thread when it runs. Owner only.
  virtual void StopAcceptThread();

  // Adds a listener on the dotted IPv4 address and port (0 picks a free
  // port; GetListenerPort tells which). tls may be null (plain HTTP); it is
  // not owned. Buffer sizes of 0 leave the system's defaults, sizes below
  // 16384 are never applied. Before or after Start. Owner only.
  // Throws 3 xCreateSocketFailed (five listeners exist, or no socket),
  // 45 xBindSocketFailed, 46 xListenSocketFailed; a failed call leaves the
  // listeners as they were.
  void Listen(const char* address, uint16_t port, SSL_CTX* tls, int sendBufferSize, int receiveBufferSize);

  // Starts the worker pool (one worker, at most kMaxWorkers) and the accept
  // thread. Owner only. Throws 3 xCreateSocketFailed when the accept thread
  // cannot be started.
  void Start();

  // Adds byteCount to one of the three byte counters. Any thread.
  void CountTraffic(TrafficKind kind, int64 byteCount);

  bool IsLoggingConnections() const { return logConnections.load(); }
  void SetLoggingConnections(bool on) { logConnections.store(on); }
  bool IsStopping() const { return stopFlag.load(); }

  // How long a connection waits for the bytes of a request head before it
  // closes (20000 ms unless changed). Before Start.
  void SetRequestTimeoutMs(int ms) { requestTimeoutMs = ms; }
  int GetRequestTimeoutMs() const { return requestTimeoutMs; }

  int GetListenerCount() const { return listenerCount.load(); }
  // The port of listener slot index (0 .. GetListenerCount() - 1), 0 for a
  // free slot.
  uint16_t GetListenerPort(int index) const;

  // Statistics, any thread.
  int64 GetBytesReceived();
  int64 GetBytesSent();
  int64 GetInflateGain();
  int32 GetRequestsServed() const { return requestsServed.load(); }
  int32 GetRequestsInProgress() const { return requestsInProgress.load(); }

  // Connections accepted and not yet taken by a worker, and those being
  // served. A walk over a list holds its lock (TamberList rules).
  DAVClientList& GetPendingClients() { return pendingClients; }
  DAVClientList& GetActiveClients() { return activeClients; }

  // Request counting around each dispatch (DAVClient's request loop).
  void CountRequestStart();
  void CountRequestEnd();

 private:
  struct Listener {
    int socket = -1;
    SSL_CTX* tls = nullptr;
    uint16_t port = 0;
  };

  static int AcceptThreadEntry(void* self);
  static int WorkerEntry(void* self);
  void AcceptLoop();
  void WorkerLoop();
  // Closes and frees every listener slot.
  void CloseListeners();

  std::atomic<bool> stopFlag;
  Listener listeners[kMaxListeners];
  TFastMutex listenerLock;
  std::atomic<int32> listenerCount;
  bool acceptThreadStarted;
  DAVClientList pendingClients;
  DAVClientList activeClients;
  TFastMutex statisticsLock;
  int64 bytesReceived;
  int64 bytesSent;
  int64 inflateGain;
  std::atomic<int32> requestsServed;
  std::atomic<int32> requestsInProgress;
  std::atomic<bool> logConnections;
  int requestTimeoutMs;
  ThreadHandle acceptThread;
  // Last: its destructor waits for workers that still use the lists above.
  TWorkerPool workerPool;
};
