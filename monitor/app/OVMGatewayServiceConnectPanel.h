// The gateway login's second page: the services of the account that answer
// on its channels, from which the user picks the one to drive.
//
// OVMGatewayServiceConnectPanel greets every occupied channel with "hello"
// every 5 seconds on its own thread, answers each service's challenge with
// the account key's signature (on the gateway's receive thread), lists the
// services that accept it (GatewayServiceList) and drops those not heard
// from for 30 seconds (each second, on the GUI thread). Choosing one makes
// the process-wide transport a gateway transport to it and tells the
// application (EVT_OVM_REMOTE_SERVICE_SELECTED).
//
// OVMGatewayServiceListBox shows them as a virtual list with a name filter;
// "Searching..." in grey while none is shown.
//
// Thread rule: the windows are the GUI thread's; the worker and the receive
// thread only post EVT_OVM_GATEWAY_SERVICE_LIST and EVT_OVM_GATEWAY_LOGIN_DONE.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "foundation/threads/AsyncThread.h"
#include "monitor/app/GatewayServices.h"
#include "service/gateway/OVGatewayConnection.h"

class ECCKeyManager;
class wxButton;
class wxTextCtrl;

wxDECLARE_EVENT(EVT_OVM_GATEWAY_SERVICE_LIST, wxCommandEvent);

class OVMGatewayServiceListBox : public wxListView {
 public:
  static constexpr int kId = 10156;

  explicit OVMGatewayServiceListBox(wxWindow* parent);

  // Takes the services (unless they are the ones shown) and filters them.
  void SetData(const std::vector<OVGatewayAvailableParty>& services);
  // Shows only the services whose name holds text, in any letter case.
  void SetFilter(const wxString& text);
  // The service in row, or null.
  const OVGatewayAvailableParty* ServiceAt(long row) const { return rows_.ServiceAt(static_cast<int>(row)); }
  // False while the placeholder row stands alone.
  bool HasVisibleRows() const { return rows_.HasVisibleRows(); }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;
  wxItemAttr* OnGetItemAttr(long item) const override;

 private:
  void ShowRows();
  void OnSize(wxSizeEvent& event);

  GatewayServiceRows rows_;
  mutable wxItemAttr rowAttr_;
};

class OVMGatewayConnector;

class OVMGatewayServiceConnectPanel : public wxPanel, public OVGatewayMessageHandler, public AsyncThread {
 public:
  static constexpr int kId = 10154;
  static constexpr int kTimerId = 10155;
  static constexpr int kSearchId = 10157;
  static constexpr int kHelloIntervalMs = 5000;

  // connection and connector are not owned and outlive the panel; keys is
  // the process-wide key manager. Nothing runs until Start.
  OVMGatewayServiceConnectPanel(wxWindow* parent, OVGatewayConnection* connection, OVMGatewayConnector* connector,
                                ECCKeyManager* keys);
  // Unregisters from the connection, stops the thread and the timer.
  ~OVMGatewayServiceConnectPanel() override;

  // The joined channels' addresses: registers for the matchmaker messages,
  // starts the one-second timer and the greeting thread. GUI thread.
  void Start(const std::vector<OVGatewayAddress>& addresses);

  wxButton* connectButton() { return connectButton_; }

  // OVGatewayMessageHandler, on the gateway's receive thread.
  void OnGatewayMessage(const OVGatewayMessage& message) override;

  void RequestStop() override;

 protected:
  int ExecuteAsyncThread() override;

 private:
  void OnTimer(wxTimerEvent& event);
  void OnServiceList(wxCommandEvent& event);
  void OnSearch(wxCommandEvent& event);
  void OnSelectionChanged(wxListEvent& event);
  void ConnectToSelected();

  OVGatewayConnection* connection_;
  OVMGatewayConnector* connector_;
  ECCKeyManager* keys_;
  std::mutex addressesLock_;  // the thread removes, the timer counts
  std::vector<OVGatewayAddress> channelAddresses_;
  GatewayServiceList services_;
  OVMGatewayServiceListBox* listBox_ = nullptr;
  wxTextCtrl* searchField_ = nullptr;
  wxButton* connectButton_ = nullptr;
  wxTimer timer_;
  bool registered_ = false;
  bool channelLostShown_ = false;
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool woken_ = false;
};
