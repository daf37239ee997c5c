// The one way the monitor shows an error: a modal dialog with the level's
// icon, a heading, a message, OK and a collapsible "Details" section with
// the full report and a button that copies it.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <string>

#include <wx/panel.h>

class OVException;
class wxTextCtrl;
class wxWindow;

// What ShowExceptionMessage shows for an exception: caption, heading,
// message and the report of the details section.
struct ExceptionMessageTexts {
  std::string caption;
  std::string heading;
  std::string message;
  std::string details;
};
ExceptionMessageTexts ComposeExceptionMessage(int level, const OVException& exception, const char* heading,
                                              const char* messageOverride);

// The dialog's content: heading (bold above the message when they differ),
// OK, and the details pane when details is not null.
class OVMErrorPanel : public wxPanel {
 public:
  OVMErrorPanel(wxWindow* parent, wxWindowID id, const char* heading, const char* message, const char* details,
                int level);

 private:
  void OnCopyToClipboard(wxCommandEvent& event);

  wxTextCtrl* detailsText_ = nullptr;
};

// Shows the modal error dialog and returns when it was closed. parent and
// details may be null.
void ShowErrorDialog(wxWindow* parent, const char* caption, const char* heading, const char* message,
                     const char* details, int level);

// Shows exception under heading (level 0 information, 1 warning, 2 error).
void ShowExceptionMessage(int level, const OVException& exception, const char* heading,
                          const char* messageOverride = nullptr);

// Puts text on the clipboard, or says "Failed to open clipboard".
void CopyTextToClipboard(const wxString& text);
