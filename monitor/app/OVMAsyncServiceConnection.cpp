/*
 * Runs the connection thread as a small state machine: RunLoop reads state_ on each pass and
 * idles, says Hello once or polls. Other threads steer it through atomics and the flag woken_,
 * which ends a wait early; outcomes go to the host by callback. A Hello ends in the idle state, so
 * the host must ask for polling with SetState(2). ExecuteAsyncThread wraps the loop and starts it
 * again after an exception that got through.
 */
#include "monitor/app/OVMAsyncServiceConnection.h"

#include <chrono>
#include <ctime>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"

OVMAsyncServiceConnection::OVMAsyncServiceConnection(ServiceConnectionHost* host)
    : AsyncThread("OVMAsyncServiceConnection"), host_(host) {}

OVMAsyncServiceConnection::~OVMAsyncServiceConnection() { StopAndWait(); }

// The stop flag is set before the wake, so that a woken loop already sees it.
void OVMAsyncServiceConnection::RequestStop() {
  AsyncThread::RequestStop();
  std::lock_guard<std::mutex> hold(lock_);
  woken_ = true;
  wake_.notify_all();
}

// Does not end a running wait: an idle thread takes up the new state within its one-second step.
// The time is stamped before state 2 is stored, else IsPollStalled could see polling with an old
// stamp.
void OVMAsyncServiceConnection::SetState(int state) {
  if (!IsRunning()) OV_THROW(xFailed, "Attempt to set state when async service connection not running.");
  if (g_debugLevel >= 4) DebugPrint("Async service connection state %d -> %d", state_.load(), state);
  if (state == 2) lastPollTime_.store(static_cast<int64>(std::time(nullptr)));
  state_.store(state);
}

// The wake comes even when the value is unchanged, so a call during a wait between polls brings
// the next poll at once.
void OVMAsyncServiceConnection::SetPollInterval(int milliseconds) {
  pollInterval_.store(milliseconds);
  std::lock_guard<std::mutex> hold(lock_);
  woken_ = true;
  wake_.notify_all();
}

void OVMAsyncServiceConnection::SetPassword(const char* password) {
  std::lock_guard<std::mutex> hold(lock_);
  password_ = password != nullptr ? password : "";
}

// The object lives until the next failed Hello replaces it.
const OVException* OVMAsyncServiceConnection::GetLastException() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastException_.get();
}

// Measured against pollWait_, the wait in progress, not an interval set since. With 1000 ms the
// limit is 1 + 10 = 11, so polling counts as stalled from 12 seconds on.
bool OVMAsyncServiceConnection::IsPollStalled() const {
  if (state_.load() != 2) return false;
  const int64 since = static_cast<int64>(std::time(nullptr)) - lastPollTime_.load();
  return since > pollWait_.load() / 1000 + 10;
}

// The flag keeps a wake that came before the wait began. It is cleared afterwards, so several
// wakes in a row count as one.
void OVMAsyncServiceConnection::Wait(int milliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  wake_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return woken_ || IsStopRequested(); });
  woken_ = false;
}

int OVMAsyncServiceConnection::ExecuteAsyncThread() {
  if (g_debugLevel >= 4) DebugPrint("Async service connection started");
  while (!IsStopRequested()) {
    try {
      RunLoop();
    } catch (OVException& e) {
      // The pause keeps a failure that repeats from spinning the loop. The state is kept, so the
      // loop resumes where it was.
      ReportError(2, &e, "Uncaught OVException in async service connection");
      SleepUnlessStopping(1000);
    } catch (...) {
      if (g_debugLevel >= 2) ReportError(2, nullptr, "Uncaught exception in async service connection");
      SleepUnlessStopping(1000);
    }
  }
  // A thread started again (the session switching to a remote service)
  // must not poll the new transport before its owner asks for a Hello.
  state_.store(0);
  if (g_debugLevel >= 4) DebugPrint("Async service connection stopped");
  return 0;
}

void OVMAsyncServiceConnection::RunLoop() {
  while (!IsStopRequested()) {
    const int state = state_.load();
    if (state == 0) {
      Wait(1000);
    } else if (state == 1) {
      // Copied under the lock, so that a slow Hello does not hold up SetPassword or
      // GetLastException.
      CStr password;
      {
        std::lock_guard<std::mutex> hold(lock_);
        password = password_;
      }
      bool ok = true;
      try {
        host_->SayHello(password);
      } catch (OVException& e) {
        ok = false;
        {
          std::lock_guard<std::mutex> hold(lock_);
          lastException_ = std::make_unique<OVException>(e);
        }
        // Idle is stored before the callback: a state the host sets from within it must not be
        // overwritten.
        state_.store(0);
        host_->OnHelloFailed();
      }
      // The callback stands outside the try block, so that an exception of its own is not taken
      // for a failed Hello.
      if (ok) {
        state_.store(0);
        host_->OnHelloSucceeded();
      }
    } else if (state == 2) {
      // Stamped before the poll, so that a poll that hangs grows old and shows as stalled.
      lastPollTime_.store(static_cast<int64>(std::time(nullptr)));
      try {
        if (host_->PollForEvents()) host_->OnServiceEvents();
        if (host_->IsStartDue()) host_->OnStartDue();
      } catch (OVException& e) {
        // The state is left as it is in each case; leaving the polling is up to the host. An
        // OVException with another code ends only this pass.
        if (e.FindCode(xBadObjectHandle) != nullptr) {
          if (host_->IsManagerRetained() && g_debugLevel >= 2) {
            ReportError(2, &e, "Another client has connected to the service");
          }
          host_->OnAnotherClientConnected();
        } else if (e.GetCode() == xServiceTransport || e.GetCode() == xGatewayTransport ||
                   e.GetCode() == xMethodCallBeforeHello) {
          if (host_->IsManagerRetained() && g_debugLevel >= 2) {
            ReportError(2, &e, "Error communicating with service");
          }
          host_->OnConnectionLostWhilePolling();
        }
      }
      pollWait_.store(pollInterval_.load());
      Wait(pollWait_.load());
    } else {
      Wait(1000);
    }
  }
}
