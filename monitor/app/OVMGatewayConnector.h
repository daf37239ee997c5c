// The gateway login: the window through which the monitor reaches a service
// on another computer of the account. It makes sure the network can be
// reached (offering proxy settings when not), asks for the account's e-mail
// address and password (OVMLoginPanel), logs in and connects to the relay
// gateway on its own worker thread while a progress panel says what
// happens, and then shows the services found (OVMGatewayServiceConnectPanel).
// Cancel or closing the window ends the monitor.
//
// The password lives only in the login panel and the login request; it is
// never stored. "gateway.username" keeps the e-mail address alone, and only
// when "Remember" is checked.
//
// Thread rule: the windows are the GUI thread's. The worker talks to them
// only by posting EVT_OVM_GATEWAY_LOGIN_DONE, EVT_OVM_GATEWAY_CONNECTED and
// EVT_OVM_GATEWAY_CONNECT_FAILED; it is stopped and joined before it starts
// in the other mode and when the window goes.
#pragma once

#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>

#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "service/gateway/OVGatewayConnection.h"

class ECCKeyManager;
class GenericConfiguration;
class OVMGatewayServiceConnectPanel;
class wxButton;
class wxCheckBox;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

wxDECLARE_EVENT(EVT_OVM_GATEWAY_LOGIN, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_GATEWAY_LOGIN_DONE, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_GATEWAY_CONNECTED, wxCommandEvent);
wxDECLARE_EVENT(EVT_OVM_GATEWAY_CONNECT_FAILED, wxCommandEvent);

class OVMLoginPanel : public wxPanel {
 public:
  static constexpr int kLoginId = 10158;
  static constexpr int kCancelId = 10006;

  // settings is the monitor's store ("gateway.username"); not owned.
  OVMLoginPanel(wxWindow* parent, GenericConfiguration* settings);

  // The remembered e-mail address into the field; the box checked when
  // there is one, and then the focus in the password field.
  void LoadRememberedValues();
  // userName and password from the fields, trimmed at both ends;
  // "gateway.username" = userName when "Remember" is checked, else "".
  void StoreEnteredValues();

  wxButton* loginButton() { return loginButton_; }
  // After a failed attempt the password is what to type again.
  void FocusPassword();

  CStr userName;
  // A secret: never logged, never stored.
  CStr password;

 private:
  void OnLogin(wxCommandEvent& event);

  GenericConfiguration* settings_;
  wxTextCtrl* userNameField_ = nullptr;
  wxTextCtrl* passwordField_ = nullptr;
  wxCheckBox* rememberBox_ = nullptr;
  wxButton* loginButton_ = nullptr;
};

class OVMGatewayConnector : public wxFrame, public AsyncThread {
 public:
  // Builds the window and runs the network check; returns once the network
  // is reachable, or when the user chose "Exit" there (ExitRequested). The
  // connection is the application's and outlives the window.
  OVMGatewayConnector(wxWindow* parent, OVGatewayConnection* connection);
  // Stops the worker and waits for it.
  ~OVMGatewayConnector() override;

  // The user left the network check with "Exit": the application ends.
  bool ExitRequested() const { return exitRequested_; }

  // The process-wide key manager that the login fills with the account's
  // keys and the service list signs with (made by the first connector).
  static ECCKeyManager& KeyManager();

 protected:
  int ExecuteAsyncThread() override;

 private:
  void CheckNetwork();
  void Login();
  void ConnectGateway();
  void ShowProgress(const wxString& text);
  void HideProgress();
  void OnLoginRequested(wxCommandEvent& event);
  void OnLoginDone(wxCommandEvent& event);
  void OnConnected(wxCommandEvent& event);
  void OnConnectFailed(wxCommandEvent& event);
  void OnCancel();

  OVMLoginPanel* loginPanel_ = nullptr;
  OVMGatewayServiceConnectPanel* connectPanel_ = nullptr;
  wxPanel* progressPanel_ = nullptr;
  wxStaticText* statusText_ = nullptr;
  wxGauge* gauge_ = nullptr;
  OVGatewayConnection* connection_;
  // Written by the worker before it posts, read by the GUI thread after.
  std::vector<OVGatewayAddress> channelAddresses_;
  std::unique_ptr<OVException> lastConnectError_;
  CStr loginErrorText_;
  int mode_ = 0;  // 0 log in, 1 connect
  bool exitRequested_ = false;
  bool closing_ = false;
};
