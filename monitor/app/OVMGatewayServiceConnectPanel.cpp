/*
 * Finds the services that answer in the account's gateway channels and lets the user choose one. A
 * worker greets each open channel at intervals, replies arrive through the stream's message
 * handler and update services_, and a queued event or the one-second timer copies the result into
 * the virtual list. Start needs a connected gateway, as it registers the handler and sets off both
 * timer and worker. Choosing a row switches the connection to that service and notifies the
 * application.
 */
#include "monitor/app/OVMGatewayServiceConnectPanel.h"

#include <algorithm>
#include <chrono>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/ECCKeyManager.h"
#include "foundation/system/TamberTime.h"
#include "monitor/app/OVMGatewayConnector.h"
#include "monitor/app/OrvaneMonitorApp.h"

// Carries "the services changed" from the message handler to the GUI thread, where the list may be
// touched.
wxDEFINE_EVENT(EVT_OVM_GATEWAY_SERVICE_LIST, wxCommandEvent);

namespace {

// Signs with the account's only private key and answers through the
// connection, without waiting.
class ConnectionPeer : public GatewayMatchmakerPeer {
 public:
  // Both pointers are borrowed; a peer lives only for the handling of one message.
  ConnectionPeer(OVGatewayConnection* connection, ECCKeyManager* keys) : connection_(connection), keys_(keys) {}
  void Send(const OVGatewayAddress& to, uint16_t messageType, const CStr& contents) override {
    OVGatewayMessage message = OVGatewayStream::Compose(to, OVGatewayProtocolMatchmaker, messageType, contents);
    connection_->SendMessageW(message);
  }
  CStr Sign(const uint8_t* bytes, int length) override { return keys_->Sign(bytes, length, nullptr); }
  // The same clock that OnTimer passes to Prune, so the two times can be compared.
  int64 Now() override { return GetCurrentUnixTime(); }

 private:
  OVGatewayConnection* connection_;
  ECCKeyManager* keys_;
};

}  // namespace

// ---- The list box --------------------------------------------------------------

OVMGatewayServiceListBox::OVMGatewayServiceListBox(wxWindow* parent)
    : wxListView(parent, kId, wxDefaultPosition, parent->FromDIP(wxSize(500, 300)),
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL) {
  // These widths are only a start; OnSize replaces them with shares of the client width.
  AppendColumn("Client", wxLIST_FORMAT_LEFT, FromDIP(200));
  AppendColumn("IP Address", wxLIST_FORMAT_LEFT, FromDIP(100));
  AppendColumn("Host Name", wxLIST_FORMAT_LEFT, FromDIP(100));
  // A virtual list stores no text: it asks OnGetItemText for each row below this count, so the
  // count has to follow rows_.
  SetItemCount(rows_.ItemCount());
  Bind(wxEVT_SIZE, &OVMGatewayServiceListBox::OnSize, this);
}

void OVMGatewayServiceListBox::SetData(const std::vector<OVGatewayAvailableParty>& services) {
  // Shown again only when rows_ returns true. ShowRows may clear the selection, so doing it on
  // each timer tick would keep taking the user's choice away.
  if (rows_.SetData(services)) ShowRows();
}

void OVMGatewayServiceListBox::SetFilter(const wxString& text) {
  if (rows_.SetFilter(std::string(text.utf8_str()))) ShowRows();
}

void OVMGatewayServiceListBox::ShowRows() {
  SetItemCount(rows_.ItemCount());
  // One match is the obvious choice: it is selected at once.
  if (rows_.SelectsSingleRow()) {
    Select(0, true);
  } else {
    // After a change the same row number can mean another service, so an old selection must not
    // survive. The search goes on behind the row just cleared.
    for (long row = GetFirstSelected(); row != -1; row = GetNextSelected(row)) Select(row, false);
  }
  // The row count may be the same while the texts differ, so the rows are repainted explicitly.
  Refresh();
}

wxString OVMGatewayServiceListBox::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(rows_.RowText(static_cast<int>(item), static_cast<int>(column)));
}

int OVMGatewayServiceListBox::OnGetItemImage(long) const { return -1; }

wxItemAttr* OVMGatewayServiceListBox::OnGetItemAttr(long) const {
  // Grey marks the placeholder shown when no service is visible. The control does not own the
  // attribute it is given, so a member is returned and reused.
  rowAttr_.SetTextColour(rows_.HasVisibleRows() ? wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT)
                                                : wxColour(128, 128, 128));
  return &rowAttr_;
}

void OVMGatewayServiceListBox::OnSize(wxSizeEvent& event) {
  int width = GetClientSize().GetWidth();
  // The client area already leaves out a shown scroll bar.
  if (width > 0) {
    SetColumnWidth(0, width * 60 / 100);
    SetColumnWidth(1, width * 20 / 100);
    // The last column takes the remainder, so rounding down loses no pixel: a width of 333 gives
    // 199, 66 and 68.
    SetColumnWidth(2, width - width * 60 / 100 - width * 20 / 100);
  }
  // Lets the control's own size handling run as well.
  event.Skip();
}

// ---- The panel -----------------------------------------------------------------

OVMGatewayServiceConnectPanel::OVMGatewayServiceConnectPanel(wxWindow* parent, OVGatewayConnection* connection,
                                                             OVMGatewayConnector* connector, ECCKeyManager* keys)
    : wxPanel(parent, kId),
      AsyncThread("GatewayServiceConnectPanel"),
      connection_(connection),
      connector_(connector),
      keys_(keys),
      timer_(this, kTimerId) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* heading = new wxStaticText(this, wxID_ANY, "Select a server to connect to:");
  heading->Wrap(FromDIP(300));
  sizer->Add(heading, 0, wxALL, FromDIP(10));
  listBox_ = new OVMGatewayServiceListBox(this);
  listBox_->SetMinSize(FromDIP(wxSize(500, 300)));
  sizer->Add(listBox_, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  sizer->Add(new wxStaticText(this, wxID_ANY, "Search:"), 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  searchField_ = new wxTextCtrl(this, kSearchId, wxEmptyString);
  sizer->Add(searchField_, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  connectButton_ = new wxButton(this, wxID_OK, "Connect");
  // Stays disabled until OnSelectionChanged sees a real service selected.
  connectButton_->Disable();
  buttons->Add(connectButton_, 0, wxALL, FromDIP(10));
  // Has no handler in this panel; the click travels up to the connector, which binds wxID_CANCEL.
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxTOP | wxBOTTOM | wxRIGHT, FromDIP(10));
  sizer->Add(buttons, 0, wxEXPAND);
  SetSizer(sizer);

  Bind(wxEVT_TIMER, &OVMGatewayServiceConnectPanel::OnTimer, this, kTimerId);
  Bind(EVT_OVM_GATEWAY_SERVICE_LIST, &OVMGatewayServiceConnectPanel::OnServiceList, this);
  Bind(wxEVT_TEXT, &OVMGatewayServiceConnectPanel::OnSearch, this, kSearchId);
  Bind(wxEVT_LIST_ITEM_SELECTED, &OVMGatewayServiceConnectPanel::OnSelectionChanged, this,
       OVMGatewayServiceListBox::kId);
  // Deselection is bound as well, since losing the choice has to disable Connect again.
  Bind(wxEVT_LIST_ITEM_DESELECTED, &OVMGatewayServiceConnectPanel::OnSelectionChanged, this,
       OVMGatewayServiceListBox::kId);
  Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { ConnectToSelected(); }, OVMGatewayServiceListBox::kId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ConnectToSelected(); }, wxID_OK);
}

OVMGatewayServiceConnectPanel::~OVMGatewayServiceConnectPanel() {
  // No message may reach the panel once it is going; the stream waits for a
  // handler call under way.
  if (registered_) connection_->Stream().RemoveMessageHandler(OVGatewayProtocolMatchmaker, this);
  // The worker uses this panel's locks and address list, so it must have ended before they are
  // destroyed.
  StopAndWait();
  timer_.Stop();
}

void OVMGatewayServiceConnectPanel::Start(const std::vector<OVGatewayAddress>& addresses) {
  {
    // The worker and the timer handler use the same list, the worker from its own thread.
    std::lock_guard<std::mutex> guard(addressesLock_);
    channelAddresses_ = addresses;
  }
  // The result is kept so that the destructor removes the handler only if it was added.
  registered_ = connection_->Stream().AddMessageHandler(OVGatewayProtocolMatchmaker, this);
  timer_.Start(1000);
  StartAsyncThread();
}

void OVMGatewayServiceConnectPanel::RequestStop() {
  // The stop flag has to be set before the wake-up; a worker woken earlier would see no stop and
  // begin another round.
  AsyncThread::RequestStop();
  std::lock_guard<std::mutex> guard(wakeLock_);
  // Set under the lock, so a stop that falls between the worker's loop check and its wait is not
  // lost: the wait finds woken_ already true.
  woken_ = true;
  wake_.notify_all();
}

int OVMGatewayServiceConnectPanel::ExecuteAsyncThread() {
  while (!IsStopRequested()) {
    // The lock is taken anew for each step and the address copied, so it is not held while
    // sending. The bound is checked again each time because the list can change in between.
    for (size_t i = 0;;) {
      OVGatewayAddress address;
      {
        std::lock_guard<std::mutex> guard(addressesLock_);
        if (i >= channelAddresses_.size()) break;
        address = channelAddresses_[i];
      }
      OVGatewayChannel channel;
      if (!connection_->FindChannelByAddress(address, channel)) {
        std::lock_guard<std::mutex> guard(addressesLock_);
        // The index stays, because the next entry has moved into the gap: if B of A, B, C goes at
        // i = 1, C is now at 1.
        channelAddresses_.erase(channelAddresses_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // A channel in another state is kept without a greeting and looked at again in the next
      // round.
      if (channel.state == 2) {
        try {
          OVGatewayMessage hello =
              OVGatewayStream::Compose(address, OVGatewayProtocolMatchmaker, kGatewayHello, "hello");
          connection_->SendMessageW(hello);
        } catch (OVException& e) {
          // A failed greeting does not end the worker, which goes on with the next channel. The
          // event queued below finds the ticket still set, so the connector reconnects without
          // asking for the password.
          e.AddContext(__FILE__, __LINE__, "OVMGatewayServiceConnectPanel::ExecuteAsyncThread");
          if (g_debugLevel >= 3) ReportError(2, &e, "Error greeting the services");
          // The connector connects again.
          wxQueueEvent(connector_, new wxCommandEvent(EVT_OVM_GATEWAY_LOGIN_DONE, -1));
        }
      }
      ++i;
    }
    std::unique_lock<std::mutex> guard(wakeLock_);
    // The condition keeps a chance wake-up from cutting the interval short; only woken_ or the
    // timeout ends the wait.
    wake_.wait_for(guard, std::chrono::milliseconds(kHelloIntervalMs), [this] { return woken_; });
    woken_ = false;
  }
  return 0;
}

void OVMGatewayServiceConnectPanel::OnGatewayMessage(const OVGatewayMessage& message) {
  try {
    ConnectionPeer peer(connection_, keys_);
    // An event is queued only when the call returns true, and the list box itself is left to the
    // GUI thread.
    if (services_.OnMatchmakerMessage(message, peer)) {
      wxQueueEvent(this, new wxCommandEvent(EVT_OVM_GATEWAY_SERVICE_LIST, -1));
    }
  } catch (OVException& e) {
    // The exception ends here instead of reaching the stream that called the handler.
    e.AddContext(__FILE__, __LINE__, "OVMGatewayServiceConnectPanel::OnGatewayMessage");
    if (g_debugLevel >= 2) ReportError(2, &e, "Error");
  }
}

void OVMGatewayServiceConnectPanel::OnTimer(wxTimerEvent&) {
  bool channels = false;
  {
    // Only the answer is taken out of the lock, so the worker is not held up by the list update or
    // the message box.
    std::lock_guard<std::mutex> guard(addressesLock_);
    channels = !channelAddresses_.empty();
  }
  if (channels) {
    // Silence brings no event, so the timer has to do the pruning, before the snapshot is taken.
    services_.Prune(GetCurrentUnixTime());
    listBox_->SetData(services_.Snapshot());
    return;
  }
  listBox_->SetData({});
  // Said once: the timer goes on while the box is open, and a box per
  // second would bury the window.
  if (channelLostShown_) return;
  // Set before the box opens: a modal box runs its own event loop, and the next tick would
  // otherwise open a second one.
  channelLostShown_ = true;
  wxMessageBox("Channel lost.", "Message", wxOK | wxCENTRE, this);
}

void OVMGatewayServiceConnectPanel::OnServiceList(wxCommandEvent&) { listBox_->SetData(services_.Snapshot()); }

void OVMGatewayServiceConnectPanel::OnSearch(wxCommandEvent&) { listBox_->SetFilter(searchField_->GetValue()); }

void OVMGatewayServiceConnectPanel::OnSelectionChanged(wxListEvent&) {
  // Clearing the placeholder raises a deselect event and enters this handler again. The selected
  // count is then 0, so that call takes the last line and leaves Connect disabled.
  if (!listBox_->HasVisibleRows() && listBox_->GetSelectedItemCount() > 0) {
    // The placeholder row is no choice.
    listBox_->Select(0, false);
    connectButton_->Disable();
    return;
  }
  connectButton_->Enable(listBox_->GetFirstSelected() != -1);
}

void OVMGatewayServiceConnectPanel::ConnectToSelected() {
  const long row = listBox_->GetFirstSelected();
  if (row == -1) return;
  const OVGatewayAvailableParty* service = listBox_->ServiceAt(row);
  // A double click or Enter in the list gets here without the Connect button, so a row with no
  // service behind it is turned away here too.
  if (service == nullptr) return;
  if (OrvaneMonitorApp* app = GetMonitorApp()) app->SetRemoteServiceName(static_cast<const char*>(service->name));
  UseGatewayTransport(connection_, service->address);
  // Queued last, so the application's handler finds the name and the transport already set and
  // runs after this click has been dealt with.
  if (wxTheApp != nullptr) wxQueueEvent(wxTheApp, new wxCommandEvent(EVT_OVM_REMOTE_SERVICE_SELECTED, -1));
}
