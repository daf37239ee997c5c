// The monitor's service-connection thread: says "Hello" when asked, then
// polls the service's events ("GetEvents") every poll interval, and tells
// its host of every outcome. It never touches a window: the host posts what
// it hears to the GUI thread.
//
// States: 0 idle (sleeps in one-second steps), 1 say Hello once, 2 poll;
// a stopped thread is idle, and starts again idle.
//
// Thread rule: SetState, SetPollInterval and SetPassword may be called from
// any thread; the host's callbacks run on the connection thread. The owner
// starts and stops it (AsyncThread). Throws only where said.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/TamberTypes.h"

// What the connection thread needs of the application; every call comes on
// the connection thread.
class ServiceConnectionHost {
 public:
  virtual ~ServiceConnectionHost() = default;
  // "Hello" with the settings password; throws OVException on failure.
  virtual void SayHello(const char* password) = 0;
  virtual void OnHelloSucceeded() = 0;
  // The failure is in the thread's GetLastException.
  virtual void OnHelloFailed() = 0;
  // One "GetEvents" poll; true when it brought events. Throws OVException.
  virtual bool PollForEvents() = 0;
  virtual void OnServiceEvents() = 0;
  // True when the service's work is still to be started and the service is
  // online now (asked afresh). Throws OVException.
  virtual bool IsStartDue() = 0;
  virtual void OnStartDue() = 0;
  // A poll met a revoked handle (110): another client took the manager.
  virtual void OnAnotherClientConnected() = 0;
  // A poll lost the connection (109, 134) or the service forgot the Hello
  // (112).
  virtual void OnConnectionLostWhilePolling() = 0;
  // Whether the manager is retained now (only for what is reported).
  virtual bool IsManagerRetained() = 0;
};

class OVMAsyncServiceConnection : public AsyncThread {
 public:
  // host is not owned and must outlive the thread.
  explicit OVMAsyncServiceConnection(ServiceConnectionHost* host);
  ~OVMAsyncServiceConnection() override;

  // Throws xFailed (1) "Attempt to set state when async service connection
  // not running." when the thread does not run. State 2 stamps the poll time.
  void SetState(int state);
  int GetState() const { return state_.load(); }
  // Sets the wait between polls and ends the current wait at once.
  void SetPollInterval(int milliseconds);
  int GetPollInterval() const { return pollInterval_.load(); }
  void SetPassword(const char* password);
  // The last Hello failure, owned by the thread; null before one.
  const OVException* GetLastException() const;
  // True while polling when the last poll started more than the wait plus
  // ten seconds ago.
  bool IsPollStalled() const;

  void RequestStop() override;

 protected:
  int ExecuteAsyncThread() override;

 private:
  void RunLoop();
  // Waits up to milliseconds or until woken or stopped.
  void Wait(int milliseconds);

  ServiceConnectionHost* host_;
  std::atomic<int> state_{0};
  std::atomic<int64> lastPollTime_{0};
  std::atomic<int> pollInterval_{1000};
  std::atomic<int> pollWait_{1000};

  mutable std::mutex lock_;  // guards password_, lastException_, woken_
  CStr password_;
  std::unique_ptr<OVException> lastException_;
  bool woken_ = false;
  std::condition_variable wake_;
};
