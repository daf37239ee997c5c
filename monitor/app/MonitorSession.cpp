/*
 * Keeps the monitor connected to the service by means of atomic flags shared between the GUI
 * thread and the connection thread. A think pass without a session finds the service and starts a
 * Hello on the connection thread, whose outcome is posted and comes back to a handler here.
 * Success takes the manager, makes the main window and starts polling; a loss lowers the flags so
 * that a later pass starts over. The thread's states are 0 for idle, 1 for Hello and 2 for
 * polling.
 */
#include "monitor/app/MonitorSession.h"

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/ServiceLocator.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/host/OVService.h"
#include "service/proxy/OVManagerProxy.h"

MonitorSession::MonitorSession(MonitorSessionUI* ui, OrvaneManagerEvents* sink)
    : ui_(ui), sink_(sink), connection_(this) {}

// The connection thread calls back into this object, so it is joined while the proxy and the flags
// it uses still exist.
MonitorSession::~MonitorSession() { StopConnection(); }

void MonitorSession::StopConnection() { connection_.StopAndWait(); }

// Standalone mode takes the port from the service object in this process, monitor mode from the
// installed service's status; otherwise the stored port stands, 10891 unless changed. A non-zero
// gatewayMode skips this and leaves transport address and password as they are.
void MonitorSession::ConnectToService() {
  if (serviceConnected.load() || connecting.load() || exitPending.load()) return;
  if (gatewayMode.load() == 0) {
    if (mode.load() == kModeStandalone) {
      if (OVService* service = OVService::GetInstance()) servicePort.store(service->GetPort());
    } else if (mode.load() == kModeMonitor) {
      if (!IsServiceInstalled()) OV_THROW(xServiceNotInstalled, "The Orvane Service is not installed on this computer.");
      ServiceStatus status;
      // A service still writing its first status: the next pass looks again.
      if (!FindServiceStatus(status)) return;
      if (status.code == OVService::kStatusListenFailed) {
        OV_THROW(xServiceNotRunning,
                 "The Orvane Service was not able to bind to receive communication.  Please see the system log for "
                 "more information.");
      }
      servicePort.store(status.port);
    }
    UseLocalService(servicePort.load());
    // A local Hello starts with an empty password. A typed one goes straight to
    // StartServiceConnection, since passing through here would wipe it.
    servicePassword = "";
  }
  StartServiceConnection();
}

void MonitorSession::UseLocalService(int port) { SetTransportAddress("127.0.0.1", port); }

void MonitorSession::StartServiceConnection() {
  if (exitPending.load()) return;
  connecting.store(true);
  if (!connection_.IsRunning()) connection_.StartAsyncThread();
  connection_.SetPassword(servicePassword);
  connection_.SetState(1);
}

void MonitorSession::SayHello(const char* password) { OVManagerProxy::SayHello(password); }

bool MonitorSession::PollForEvents() { return proxy_ != nullptr && ui_->PollForEvents(*proxy_); }

bool MonitorSession::IsStartDue() {
  if (!startPending.load() || proxy_ == nullptr || !proxy_->IsOnline(false, nullptr)) return false;
  // One start per request: the polls that pass before a busy event loop
  // runs it must not queue more, since a second start would run inside the
  // first one's error dialog and leave that dialog dead under its own.
  return startPending.exchange(false);
}

void MonitorSession::FailFatally(const OVException& error, const char* text) {
  OVException shown(error);
  shown.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::OnConnectToServiceException");
  // Holds back Think's connection attempts while the modal dialog runs its own event loop.
  errorDialogShowing.store(true);
  if (g_debugLevel >= 2) ReportError(2, &shown, "%s", text);
  ui_->ShowFatalConnectionError(shown, text);
  errorDialogShowing.store(false);
  ui_->ShutdownApp(true);
}

void MonitorSession::OnConnectToServiceException() {
  connecting.store(false);
  const OVException* last = connection_.GetLastException();
  if (last == nullptr) return;
  const OVException error(*last);
  // The transport refused the listener before sending anything: the
  // service's port is another account's now, and the next pass looks again.
  portHeldByOtherAccount.store(gatewayMode.load() == 0 && error.GetCode() == xServiceTransport &&
                               error.FindCode(xAccessDenied) != nullptr);
  // A wrong password only raises a flag, and the prompt waits for the next think pass. Transport
  // failures force the disconnect because a failed Hello may have no retained manager. Other
  // errors are fatal until a first connection has succeeded; after that, think passes keep trying.
  switch (error.GetCode()) {
    case xHelloMismatch:
      FailFatally(error, "Frontend and Service do not match.");
      return;
    case xSettingsPasswordInvalid:
      passwordNeeded.store(true);
      return;
    case xServiceTransport:
    case xConnectFailed:
    case xGatewayTransport:
      PostServiceDisconnected(true);
      return;
    default:
      if (!everConnected.load()) {
        FailFatally(error, "Unable to connect to background service.");
      } else if (g_debugLevel >= 5) {
        ReportError(2, &error, "Error communicating with service");
      }
      return;
  }
}

void MonitorSession::OnConnectedToService() {
  portHeldByOtherAccount.store(false);
  serviceConnected.store(true);
  everConnected.store(true);
  if (!proxy_) proxy_ = std::make_unique<OVManagerProxy>(sink_);
  try {
    proxy_->Retain();
    managerRetained.store(true);
    if (!proxy_->IsConfigured()) {
      if (!ui_->EnsureServiceConfigured()) {
        connecting.store(false);
        return;
      }
    }
    if (!proxy_->IsConfigured()) {
      ui_->ShowConfigurationError();
      ui_->ShutdownApp(true);
      connecting.store(false);
      return;
    }
  } catch (OVException&) {
    // A session whose manager could not be taken is no session: dropping it
    // whole lets the next think pass say Hello again, as after a lost
    // connection, instead of sitting connected with nothing to poll.
    PostServiceDisconnected(true);
    connecting.store(false);
    return;
  }
  ui_->CreateMainWindow();
  // Polls use the main window's status record, so they start only after the window is made.
  connection_.SetState(2);
  if (!ui_->StartupApp()) ui_->ShutdownApp(true);
  connecting.store(false);
}

// The first report of a loss clears managerRetained, so a second, unforced one does nothing. A
// gatewayMode of 2 falls back to 1, while 0 stays 0.
void MonitorSession::PostServiceDisconnected(bool force) {
  if (!managerRetained.load() && !force) return;
  serviceConnected.store(false);
  managerRetained.store(false);
  disabledByOtherClient.store(0);
  if (gatewayMode.load() != 0) gatewayMode.store(1);
  if (connection_.IsRunning()) connection_.SetState(0);
  ui_->Post(SessionEvent::kConnectionLost);
}

// serviceConnected stays true, so Think does not reconnect by itself and take the manager back.
// That needs a reconnectRequested set after this point, which is why an older request is dropped
// here.
void MonitorSession::OnAnotherClientConnected() {
  managerRetained.store(false);
  reconnectRequested.store(false);
  disabledByOtherClient.store(1);
  if (connection_.IsRunning()) connection_.SetState(0);
  ui_->Post(SessionEvent::kClientReplaced);
}

void MonitorSession::RequestFastEventPolling() {
  connection_.SetPollInterval(kFastPollMs);
  fastPollTicks.store(5);
}

void MonitorSession::PromptForServicePassword() {
  CStr password;
  switch (ui_->PromptForPassword(password)) {
    case 1:
      servicePassword = password;
      StartServiceConnection();
      break;
    case 2:
      ui_->ClearConfig();
      StartServiceConnection();
      break;
    default:
      ui_->ShutdownApp(true);
      break;
  }
}

void MonitorSession::Think() {
  if (exitPending.load()) return;
  // Goes first: an accepted password sets connecting, so ConnectToService below returns at once
  // instead of blanking it.
  if (passwordNeeded.exchange(false)) PromptForServicePassword();
  if (!serviceConnected.load() && !errorDialogShowing.load()) {
    try {
      ConnectToService();
    } catch (OVException&) {
      // Not installed, not bound, no address yet: the next pass tries again.
    }
  }
  // fetch_sub returns the value before the subtraction: starting at 5, the passes see 5, 4, 3, 2,
  // 1, and the fifth restores the 5000 ms interval.
  if (fastPollTicks.load() > 0 && fastPollTicks.fetch_sub(1) == 1) connection_.SetPollInterval(kNormalPollMs);
  if (serviceConnected.load() && !managerRetained.load() && reconnectRequested.load()) {
    // ConnectToService returns at once while this flag is set. If the attempt throws, the flag
    // stays down and the next pass connects the ordinary way.
    serviceConnected.store(false);
    try {
      ConnectToService();
    } catch (OVException& e) {
      e.AddContext(__FILE__, __LINE__, "OrvaneMonitorApp::Think");
      if (g_debugLevel >= 3) ReportError(2, &e, "Error reconnecting");
    }
  }
}
