// The one way the monitor shows an error: a modal dialog with the level's
// icon, a heading, a message, OK and a collapsible "Details" section with
// the full report and a button that copies it.
//
// Thread rule: GUI thread only. Never throws.
#pragma once

#include <string>

#include <wx/panel.h>

class OVException;
class OVStaticText;
class wxBitmap;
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
// The texts are taken from the exception with its HTTP headers and bodies
// (which may carry credentials) scrubbed; the heading is replaced for a lost
// service (109), a lost remote service (134) and a taken-over service (110),
// judged by the outermost exception only. Captions: level 0 "Orvane Info",
// 1 "Orvane Warning", 2 "Orvane Error", any other "".
ExceptionMessageTexts ComposeExceptionMessage(int level, const OVException& exception, const char* heading,
                                              const char* messageOverride);

// Draws the desktop theme's dialog icon of level (0 information, 1 warning,
// 2 error; nothing for any other) over bitmap from its top left corner, at
// the bitmap's scale. Leaves the bitmap as it is on the old systems whose
// generation (GetWindowsVersion) is 1 to 4.
void DrawMessageBoxIcon(wxBitmap& bitmap, int level);

// The dialog's content: the level's picture, heading (bold above the
// message when they differ, alone in normal weight when equal), OK, and the
// collapsed "Details" pane with the report and "Copy to Clipboard" (10031)
// when details is not null.
class OVMErrorPanel : public wxPanel {
 public:
  static constexpr int kCopyToClipboardId = 10031;

  OVMErrorPanel(wxWindow* parent, wxWindowID id, const char* heading, const char* message, const char* details,
                int level);

  OVStaticText* headingText = nullptr;
  OVStaticText* messageText = nullptr;  // null when heading and message are equal
  wxTextCtrl* detailsText = nullptr;    // null without details

 private:
  void OnCopyToClipboard(wxCommandEvent& event);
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
