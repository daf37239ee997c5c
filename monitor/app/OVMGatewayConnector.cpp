/*
 * Drives one window through three stages: login form, progress display and list of services. The
 * login form's request starts the worker in mode 0, its posted result either starts mode 1 or
 * returns the user to the password field, and a successful connect hands the joined channel
 * addresses to the service list. A failed connect leads back to the login form. Each worker run
 * leaves its results in members before posting, and the handlers ignore what still arrives once
 * closing_ is set.
 */
#include "monitor/app/OVMGatewayConnector.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/ConfigProxyServer.h"
#include "config/GenericConfiguration.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/system/TamberTime.h"
#include "monitor/app/GatewayServices.h"
#include "monitor/app/OVMGatewayServiceConnectPanel.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/app/WindowIcons.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMProxyDialog.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberWebServices.h"

// The login panel posts the first event and the worker the other three. The service list also
// posts EVT_OVM_GATEWAY_LOGIN_DONE, to make the connector reconnect with the ticket it already
// holds.
wxDEFINE_EVENT(EVT_OVM_GATEWAY_LOGIN, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_GATEWAY_LOGIN_DONE, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_GATEWAY_CONNECTED, wxCommandEvent);
wxDEFINE_EVENT(EVT_OVM_GATEWAY_CONNECT_FAILED, wxCommandEvent);

namespace {

// The account's name as the login screens call it.
constexpr const char* kUserNameLabel = "E-mail Address:";
constexpr const char* kUserNameWord = "e-mail address";

constexpr const char* kNetworkNotFoundText =
    "Orvane failed to detect an Internet connection.\n\nIf you are currently connected, this may be due to a "
    "firewall or network proxy.  If you use a firewall, please configure it to allow outgoing connections by the "
    "Orvane application.  If your network uses an HTTP proxy server, enter the proxy information below.  Clear all "
    "fields below if you do not have an HTTP proxy server.";

// Decodes as UTF-8 explicitly, because a plain conversion from char* would follow the current
// locale. Trimmed encodes the same way on the way back.
wxString GatewayText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }

CStr Trimmed(const wxString& text) {
  // Trim changes the string in place, so it works on a copy: true cuts the right end, false the
  // left. "  a b " becomes "a b", with the inner space kept.
  wxString copy = text;
  copy.Trim(true).Trim(false);
  return CStr(static_cast<const char*>(copy.utf8_str()));
}

// wxQueueEvent takes ownership of the new event and returns at once. The handler runs later from
// the GUI event loop, which is why the worker may use this too.
void Post(wxEvtHandler* target, const wxEventType& type) { wxQueueEvent(target, new wxCommandEvent(type, -1)); }

// Returns a reference to the application's own settings, so a proxy entered during the network
// check is the one Login reads later.
ConfigProxyServer& AppProxy() { return GetMonitorApp()->proxySettings(); }

}  // namespace

// ---- The login panel -------------------------------------------------------------

OVMLoginPanel::OVMLoginPanel(wxWindow* parent, GenericConfiguration* settings)
    : wxPanel(parent, wxID_ANY), settings_(settings) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, "Please enter your Orvane login information:"), 0, wxALL,
             FromDIP(10));
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  // Only the column with the fields takes extra width; the labels keep their natural size.
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, kUserNameLabel), 0, wxALIGN_CENTER_VERTICAL);
  // Enter in either field logs in, as the default button would.
  userNameField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PROCESS_ENTER, wxDefaultValidator, "userName");
  userNameField_->SetMinSize(wxSize(FromDIP(200), -1));
  grid->Add(userNameField_, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_CENTER_VERTICAL);
  passwordField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "password");
  grid->Add(passwordField_, 1, wxEXPAND);
  sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  rememberBox_ = new wxCheckBox(this, wxID_ANY, wxString::Format("Remember %s", kUserNameWord));
  row->Add(rememberBox_, 0, wxALIGN_CENTER_VERTICAL);
  row->AddStretchSpacer();
  loginButton_ = new wxButton(this, kLoginId, "Login");
  row->Add(loginButton_, 0, wxLEFT, FromDIP(10));
  row->Add(new wxButton(this, kCancelId, "Cancel"), 0, wxLEFT, FromDIP(10));
  sizer->Add(row, 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizer(sizer);

  // The button and Enter in both fields end in the same handler, so none of them gets past its
  // checks.
  Bind(wxEVT_BUTTON, &OVMLoginPanel::OnLogin, this, kLoginId);
  userNameField_->Bind(wxEVT_TEXT_ENTER, &OVMLoginPanel::OnLogin, this);
  passwordField_->Bind(wxEVT_TEXT_ENTER, &OVMLoginPanel::OnLogin, this);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent&) {
        // Cancel stores the values too, so a changed "Remember" box counts even when no login
        // follows.
        StoreEnteredValues();
        // The panel's own cancel id is turned into wxID_CANCEL. As a command event it travels up
        // from the panel to the frame, whose binding for that id ends the application.
        auto* cancel = new wxCommandEvent(wxEVT_BUTTON, wxID_CANCEL);
        cancel->SetEventObject(this);
        wxQueueEvent(this, cancel);
      },
      kCancelId);
}

void OVMLoginPanel::LoadRememberedValues() {
  // An empty setting stands for "nothing remembered": the field stays empty, the box unchecked,
  // and the focus is left alone.
  const CStr remembered = settings_->GetString("gateway.username", "");
  userNameField_->SetValue(GatewayText(remembered));
  rememberBox_->SetValue(!remembered.IsEmpty());
  if (!userNameField_->IsEmpty()) passwordField_->SetFocus();
}

void OVMLoginPanel::FocusPassword() {
  passwordField_->SetFocus();
  // With everything selected, the next key typed replaces the rejected password.
  passwordField_->SelectAll();
}

void OVMLoginPanel::StoreEnteredValues() {
  userName = Trimmed(userNameField_->GetValue());
  password = Trimmed(passwordField_->GetValue());
  // An unchecked box overwrites an earlier name with "", so the next start finds nothing to fill
  // in.
  settings_->SetString("gateway.username", rememberBox_->GetValue() ? static_cast<const char*>(userName) : "");
}

void OVMLoginPanel::OnLogin(wxCommandEvent&) {
  // A disabled panel (a login under way) takes no second one from Enter.
  if (!IsEnabled()) return;
  // Stored before the check: the trimmed values decide, so a field holding only blanks counts as
  // missing.
  StoreEnteredValues();
  if (userName.IsEmpty() || password.IsEmpty()) {
    ShowErrorDialog(this, "Missing Information", "Please enter all of your account information.",
                    "Please enter all of your account information.", nullptr, 2);
    return;
  }
  // The parent is the connector, which binds this event. It is queued, so this handler has
  // returned before the connector disables the panel.
  Post(GetParent(), EVT_OVM_GATEWAY_LOGIN);
}

// ---- The connector ---------------------------------------------------------------

ECCKeyManager& OVMGatewayConnector::KeyManager() {
  // Built on the first call, which the constructor makes on the GUI thread before a worker runs,
  // and kept until the process ends. Keys therefore outlive a single window.
  static ECCKeyManager keys;
  return keys;
}

OVMGatewayConnector::OVMGatewayConnector(wxWindow* parent, OVGatewayConnection* connection)
    : wxFrame(parent, wxID_ANY, "Orvane Management", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxRESIZE_BORDER, "gatewayConnector"),
      AsyncThread("OVMGatewayConnector"),
      connection_(connection) {
  OrvaneMonitorApp* app = GetMonitorApp();
  ECCKeyManager& keys = KeyManager();
  loginPanel_ = new OVMLoginPanel(this, &app->settings());
  connectPanel_ = new OVMGatewayServiceConnectPanel(this, connection, this, &keys);
  progressPanel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(300, 200)));
  auto* progress = new wxBoxSizer(wxVERTICAL);
  progress->Add(new wxStaticLine(progressPanel_), 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  statusText_ = new wxStaticText(progressPanel_, wxID_ANY, wxEmptyString);
  statusText_->Wrap(FromDIP(300));
  progress->Add(statusText_, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  progress->AddSpacer(FromDIP(5));
  gauge_ = new wxGauge(progressPanel_, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
  progress->Add(gauge_, 0, wxEXPAND | wxALL, FromDIP(10));
  progressPanel_->SetSizer(progress);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  // All three panels share one sizer. Hidden ones take no room, so each Fit sizes the window for
  // the panels shown at that moment.
  sizer->Add(loginPanel_, 1, wxEXPAND);
  sizer->Add(connectPanel_, 1, wxEXPAND);
  sizer->Add(progressPanel_, 0, wxEXPAND);
  SetSizer(sizer);
  connectPanel_->Hide();
  progressPanel_->Hide();
  SetDefaultItem(loginPanel_->loginButton());
  Fit();
  // Taken after Fit, so the user cannot shrink the window below the login layout.
  SetMinSize(GetSize());
  Centre(wxBOTH);
  SetMonitorWindowIcons(this);

  Bind(EVT_OVM_GATEWAY_LOGIN, &OVMGatewayConnector::OnLoginRequested, this);
  Bind(EVT_OVM_GATEWAY_LOGIN_DONE, &OVMGatewayConnector::OnLoginDone, this);
  Bind(EVT_OVM_GATEWAY_CONNECTED, &OVMGatewayConnector::OnConnected, this);
  Bind(EVT_OVM_GATEWAY_CONNECT_FAILED, &OVMGatewayConnector::OnConnectFailed, this);
  // Serves both cancel paths: the login panel's translated event and the service list's own
  // wxID_CANCEL button both reach the frame by propagation.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });

  loginPanel_->LoadRememberedValues();
  const CStr proxy = app->settings().GetString("gateway.proxy", "");
  // Has to precede CheckNetwork, which takes the proxy for its first test from these settings.
  AppProxy().SetFromProxyURL(proxy);
  TamberOnlineCheck::Instance().SetProxyServer(proxy);
  CheckNetwork();
}

// The wait belongs in this destructor, because the worker runs this class's ExecuteAsyncThread and
// uses its members, which are gone by the time the base destructors run.
OVMGatewayConnector::~OVMGatewayConnector() { StopAndWait(); }

void OVMGatewayConnector::CheckNetwork() {
  OrvaneMonitorApp* app = GetMonitorApp();
  // Each pass tests the proxy now in the settings. The loop ends when the test succeeds or the
  // user cancels; OK brings another test with the values entered.
  for (;;) {
    const CStr proxy = AppProxy().GetProxyURL();
    bool online = false;
    {
      // The inner block destroys this application-modal dialog before the proxy dialog opens, as
      // it would otherwise keep other windows disabled.
      wxProgressDialog checking("Checking Network", "Checking Network Connectivity...", 100, nullptr,
                                wxPD_APP_MODAL | wxPD_AUTO_HIDE);
      checking.Update(10);
      OVException* failure = nullptr;
      online = TamberOnlineCheck::TestConnection(proxy, &failure);
      // Only the yes or no counts here, so the reported exception is dropped; deleting null does
      // nothing.
      delete failure;
      checking.Update(100);
    }
    if (online) {
      TamberOnlineCheck::Instance().SetProxyServer(proxy);
      return;
    }
    OVMProxyDialog dialog(this, "Network Not Found", kNetworkNotFoundText);
    dialog.proxyURL = proxy;
    const int result = dialog.ShowModal();
    if (result == wxID_OK) {
      const CStr entered = dialog.proxyURL;
      // The next pass reads the proxy back from here. It is also saved before it has been tested,
      // so the entry remains in the settings even if the user then exits.
      AppProxy().SetFromProxyURL(entered);
      app->settings().SetString("gateway.proxy", entered);
    } else if (result == wxID_CANCEL) {
      // Only a mark: the constructor still finishes normally, and its caller has to ask
      // ExitRequested.
      exitRequested_ = true;
      return;
    }
  }
}

void OVMGatewayConnector::ShowProgress(const wxString& text) {
  statusText_->SetLabel(text);
  // Wrap works by putting line breaks into the label, so it is needed again after each SetLabel.
  statusText_->Wrap(FromDIP(300));
  gauge_->Pulse();
  progressPanel_->Show();
  // Disabling the panel is also what makes OnLogin refuse a second request while this one runs.
  loginPanel_->Disable();
  Fit();
}

void OVMGatewayConnector::HideProgress() {
  progressPanel_->Hide();
  // Must come before FocusPassword, since a disabled control cannot take the focus.
  loginPanel_->Enable();
  Fit();
  // The disabled panel lost the focus: Enter and typing go to the password
  // again.
  loginPanel_->FocusPassword();
}

void OVMGatewayConnector::OnLoginRequested(wxCommandEvent&) {
  ShowProgress("Verifying Account Information...");
  // The user asks anew: a connect that fails now is told, whatever an
  // earlier round said.
  GatewayConnectRound::OnUserLogin();
  // Set before the thread starts, because ExecuteAsyncThread picks its task from it.
  mode_ = 0;
  StartAsyncThread();
}

void OVMGatewayConnector::OnLoginDone(wxCommandEvent&) {
  // Destroy deletes the frame later, so a result queued before the cancel can still arrive here.
  if (closing_) return;
  // Login marks a failure by clearing the ticket. When the service list posts this event, the
  // ticket from the earlier login is still there, and the code goes straight on to connecting.
  if (connection_->GetTicket().IsEmpty()) {
    HideProgress();
    ShowErrorDialog(this, "Login Error", "Unable to log in", "Unable to log in", loginErrorText_, 2);
    return;
  }
  ShowProgress("Connecting to Gateway...");
  // The worker may still be on its way out after posting. It has to be joined before mode_ changes
  // and the thread is started again.
  StopAndWait();
  mode_ = 1;
  StartAsyncThread();
}

void OVMGatewayConnector::OnConnected(wxCommandEvent&) {
  if (closing_) return;
  // Only the progress panel goes; the login panel stays disabled until HideProgress enables it
  // after a failed connect.
  progressPanel_->Hide();
  connectPanel_->Start(channelAddresses_);
  loginPanel_->Hide();
  connectPanel_->Show();
  SetDefaultItem(connectPanel_->connectButton());
  Fit();
  SetMinSize(GetSize());
  // The list is larger than the login: it stays on the screen.
  Centre(wxBOTH);
}

void OVMGatewayConnector::OnConnectFailed(wxCommandEvent&) {
  if (closing_) return;
  HideProgress();
  // The login is the way back in: shown again when the service list was
  // up (its greetings could not be sent and the reconnect failed).
  if (!loginPanel_->IsShown()) {
    // Its greetings would ask for one reconnect after another behind the
    // login; the next connect starts it again.
    connectPanel_->StopAndWait();
    connectPanel_->Hide();
    loginPanel_->Show();
    SetDefaultItem(loginPanel_->loginButton());
    Fit();
  }
  // Without a recorded exception there is nothing to report, and the return to the login form is
  // all the user sees.
  if (!lastConnectError_) return;
  // The error dialog's own heading for a gateway failure speaks of a remote
  // service the user has not reached yet: this screen's heading stays.
  const ExceptionMessageTexts texts =
      ComposeExceptionMessage(2, *lastConnectError_, "Error connecting to gateway", nullptr);
  ShowErrorDialog(this, texts.caption.c_str(), "Error connecting to gateway", texts.message.c_str(),
                  texts.details.c_str(), 2);
}

void OVMGatewayConnector::OnCancel() {
  if (closing_) return;
  // Set first, so that a second cancel or close does not shut the application down again.
  closing_ = true;
  Destroy();
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->ShutdownApp(true);
}

int OVMGatewayConnector::ExecuteAsyncThread() {
  if (mode_ == 0) {
    Login();
  } else {
    ConnectGateway();
  }
  return 0;
}

void OVMGatewayConnector::Login() {
  // A default text for the case that the request supplies none; the call below receives its
  // address and can replace it.
  loginErrorText_ = "The username or password was incorrect. Please try again.";
  OrvaneMonitorApp* app = GetMonitorApp();
  const CStr proxyURL = AppProxy().GetProxyURL();
  int32 accountID = 0;
  const CStr ticket = OVWebServices::GetLoginTicket(
      OVWebServices::GetAccountServiceHost(), loginPanel_->userName, loginPanel_->password, &AppProxy(),
      GetCurrentUnixTime(), false, nullptr, nullptr, false, 0, &KeyManager(), nullptr, &loginErrorText_, nullptr,
      &accountID, nullptr, nullptr);
  (void)app;
  // Clearing the account also removes the ticket of an earlier login, so OnLoginDone cannot
  // mistake it for a new success. Either branch must finish before the post.
  if (ticket.IsEmpty()) {
    connection_->SetAccount(0, "");
  } else {
    // The gateway connection gets the same proxy the login request has just used.
    connection_->SetProxy(proxyURL);
    connection_->SetAccount(accountID, ticket);
  }
  Post(this, EVT_OVM_GATEWAY_LOGIN_DONE);
}

void OVMGatewayConnector::ConnectGateway() {
  // The array is owned here and read once, so every run of the connect step below joins channels
  // for the same keys.
  std::unique_ptr<TamberStringArray> keys(KeyManager().GetPublicKeys());
  std::vector<OVGatewayAddress> joined;
  const GatewayConnectRound::Outcome outcome = GatewayConnectRound::Run(
      [&] {
        connection_->Connect();
        // The step may run more than once. If it broke off at the third of three keys, a repeat
        // without this line would end with 2 + 3 = 5 addresses, two of them left over.
        joined.clear();
        for (int i = 0; i < keys->GetCount(); ++i) {
          joined.push_back(connection_->JoinChannel(CStr::FromFormat("acct:%s", static_cast<const char*>(*keys->GetAt(i)))));
        }
      },
      [this](int ms) {
        // The result tells the round whether to go on: false means a stop was requested, so a
        // closing window is not kept waiting by further attempts.
        SleepUnlessStopping(ms);
        return !IsStopRequested();
      },
      lastConnectError_);
  switch (outcome) {
    case GatewayConnectRound::Outcome::kConnected:
      // Copied only after full success, so the service list is not started with the channels of a
      // broken attempt.
      channelAddresses_ = joined;
      Post(this, EVT_OVM_GATEWAY_CONNECTED);
      break;
    case GatewayConnectRound::Outcome::kFailedAnnounce:
      Post(this, EVT_OVM_GATEWAY_CONNECT_FAILED);
      break;
    // Nothing is posted, so no error dialog appears for this outcome.
    case GatewayConnectRound::Outcome::kFailedQuiet:
      break;
  }
}
