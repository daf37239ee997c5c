// The monitor's main window. For now an empty frame titled "Orvane Activity
// Monitor" that keeps its size and place in the settings store; its status
// rows, panels and menus come with the main window's own code.
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/frame.h>

class GenericConfiguration;

class OVMFrame : public wxFrame {
 public:
  OVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
           long style, const wxString& name, GenericConfiguration* settings);

  // Saves the window's state under "monitor" and lets the window go.
  void SaveStateAndRelease();
  // Asks before an exit that would stop running work; true to go on.
  bool PrepareToExit(bool force);

 private:
  void OnClose(wxCloseEvent& event);

  GenericConfiguration* settings_;
};
