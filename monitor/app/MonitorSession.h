// The monitor's session with the service, apart from any window: finding the
// service, the Hello and its failures, taking the manager, polling, a lost
// connection and a takeover by another client, and the settings password.
//
// The application object owns one session and is its MonitorSessionUI: the
// session asks it for what needs a window or the event loop (messages,
// prompts, the main window, shutting down) and posts it the connection
// thread's outcomes, which the application hands back to the session's
// handlers on the GUI thread.
//
// Thread rule: the handlers and ConnectToService run on the GUI thread;
// PostServiceDisconnected and OnAnotherClientConnected may also run on the
// connection thread, where they only change flags, set the thread's state and
// post. The flags are atomics for that reason.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "monitor/app/OVMAsyncServiceConnection.h"

class OVManagerProxy;
class OrvaneManagerEvents;

// The application's events that the session posts (each is handled on the
// GUI thread by handing it back to the session, except kThink and
// kClientReplaced, which the application handles itself).
enum class SessionEvent {
  kServiceConnected,
  kConnectException,
  kServiceEvents,
  kStartApp,
  kConnectionLost,
  kClientReplaced,
};

class MonitorSessionUI {
 public:
  virtual ~MonitorSessionUI() = default;
  // Posts ev to the GUI thread. Any thread.
  virtual void Post(SessionEvent ev) = 0;
  // Shows a connection failure that ends the monitor (modal).
  virtual void ShowFatalConnectionError(const OVException& error, const char* text) = 0;
  // Asks for the settings password: 1 OK (password set), 0 Cancel, 2 Clear.
  virtual int PromptForPassword(CStr& password) = 0;
  // The service's settings are cleared at the user's wish ("Clear..."):
  // false when that failed (the user was told).
  virtual bool ClearConfig() = 0;
  // Lets the user configure an unconfigured service; false stops the set-up.
  virtual bool EnsureServiceConfigured() = 0;
  virtual void ShowConfigurationError() = 0;
  virtual void CreateMainWindow() = 0;
  // Starts the service's work once connected; false ends the monitor.
  virtual bool StartupApp() = 0;
  // Ends the monitor (exit) or returns to the gateway login.
  virtual void ShutdownApp(bool exit) = 0;
  // One poll with the main window's status record when there is one. On
  // the connection thread.
  virtual bool PollForEvents(OVManagerProxy& proxy) = 0;
};

class MonitorSession : private ServiceConnectionHost {
 public:
  static constexpr int kModeMonitor = 2;
  static constexpr int kModeStandalone = 3;
  static constexpr int kModeTest = 5;
  static constexpr int kNormalPollMs = 5000;
  static constexpr int kFastPollMs = 500;

  // ui and sink are not owned and must outlive the session.
  MonitorSession(MonitorSessionUI* ui, OrvaneManagerEvents* sink);
  ~MonitorSession() override;

  // Finds the service and starts a Hello (think pass). Throws 107 when no
  // service is installed and 108 when it could not bind its port (monitor
  // mode only; the think pass drops both and tries again).
  void ConnectToService();
  void StartServiceConnection();

  // GUI-thread handlers of the posted events.
  void OnConnectToServiceException();
  void OnConnectedToService();

  // The session is gone (lost connection): idle thread, flags down, posts
  // kConnectionLost. Nothing unless the manager is retained or force.
  void PostServiceDisconnected(bool force);
  // Another client retained the manager: posts kClientReplaced.
  void OnAnotherClientConnected();
  // 500 ms polls for five think passes.
  void RequestFastEventPolling();
  // One think pass's share: the password prompt, the connection, the end of
  // fast polling, a requested reconnect.
  void Think();

  // Stops and joins the connection thread.
  void StopConnection();

  OVMAsyncServiceConnection& connection() { return connection_; }
  OVManagerProxy* proxy() { return proxy_.get(); }

  // Session flags, read by the windows.
  std::atomic<int> mode{kModeMonitor};
  std::atomic<int> servicePort{10891};
  std::atomic<int> gatewayMode{0};
  std::atomic<bool> exitPending{false};
  std::atomic<bool> serviceConnected{false};
  std::atomic<bool> everConnected{false};
  std::atomic<bool> managerRetained{false};
  std::atomic<int> disabledByOtherClient{0};
  std::atomic<bool> reconnectRequested{false};
  std::atomic<bool> connecting{false};
  std::atomic<bool> passwordNeeded{false};
  // The last Hello to the local service found its port held by a program
  // of another account (nothing was sent to it); cleared by the next
  // outcome of a Hello.
  std::atomic<bool> portHeldByOtherAccount{false};
  std::atomic<bool> errorDialogShowing{false};
  std::atomic<bool> startPending{false};
  std::atomic<int> fastPollTicks{0};
  CStr servicePassword;

 protected:
  // Points the process-wide transport at the local service's port.
  virtual void UseLocalService(int port);

 private:
  // ServiceConnectionHost, on the connection thread.
  void SayHello(const char* password) override;
  void OnHelloSucceeded() override { ui_->Post(SessionEvent::kServiceConnected); }
  void OnHelloFailed() override { ui_->Post(SessionEvent::kConnectException); }
  bool PollForEvents() override;
  void OnServiceEvents() override { ui_->Post(SessionEvent::kServiceEvents); }
  bool IsStartDue() override;
  void OnStartDue() override { ui_->Post(SessionEvent::kStartApp); }
  void OnConnectionLostWhilePolling() override { PostServiceDisconnected(false); }
  bool IsManagerRetained() override { return managerRetained.load(); }

  void PromptForServicePassword();
  void FailFatally(const OVException& error, const char* text);

  MonitorSessionUI* ui_;
  OrvaneManagerEvents* sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  OVMAsyncServiceConnection connection_;
};
