#include "monitor/app/OVMFrame.h"

#include "monitor/app/WindowState.h"

OVMFrame::OVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                   const wxSize& size, long style, const wxString& name, GenericConfiguration* settings)
    : wxFrame(parent, id, title, position, size, style, name), settings_(settings) {
  SetMinClientSize(FromDIP(wxSize(400, 250)));
  if (settings_ != nullptr) LoadWindowState(*settings_, "monitor", this);
  Bind(wxEVT_CLOSE_WINDOW, &OVMFrame::OnClose, this);
}

void OVMFrame::OnClose(wxCloseEvent& event) {
  // The window is the tray's: closing it hides it, exiting is the tray's.
  if (event.CanVeto()) {
    event.Veto();
    Hide();
    return;
  }
  Destroy();
}

void OVMFrame::SaveStateAndRelease() {
  if (settings_ != nullptr) SaveWindowState(*settings_, "monitor", this);
  settings_ = nullptr;
}

bool OVMFrame::PrepareToExit(bool) {
  if (settings_ != nullptr) SaveWindowState(*settings_, "monitor", this);
  return true;
}
