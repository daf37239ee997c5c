// A resizable window with a read-only text view: the monitor's debug log
// window (kept, hidden when closed) and one-off viewers of a long text
// (destroyed when closed).
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>

#include <wx/dialog.h>
#include <wx/string.h>

class wxButton;
class wxCheckBox;
class wxTextCtrl;

// Opens address in the user's default browser (the desktop's opener);
// false when that could not be started.
bool OpenUrlInBrowser(const wxString& address);

class OVMDebugDialog : public wxDialog {
 public:
  OVMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
                 long style, const wxString& name);

  wxTextCtrl* logText = nullptr;
  wxCheckBox* verboseCheckBox = nullptr;  // hidden after construction
  wxButton* clearButton = nullptr;        // hidden after construction
  // When true a close request destroys the window; else it only hides it.
  bool destroyOnClose = false;
  // Sets the debug level of the monitor and the service ("Verbose logging").
  std::function<void(int)> setDebugLevel;

 private:
  void OnClose(wxCloseEvent& event);
  void OnCopyToClipboard(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
  void OnVerboseLogging(wxCommandEvent& event);
};
