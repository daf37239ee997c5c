// Small building blocks of the monitor's windows: a static text and bitmap
// that act like buttons, a static text of a chosen size, weight and wrap, a
// static text drawn over its parent's background, the monitor's hyperlink,
// the path and online-disk-name validators and a dialog that asks for
// several lines of text.
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>
#include <string>

#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/valtext.h>

class OVManagerProxy;
class wxTextCtrl;

// A static text that a click makes a button click of its id: the click is
// queued to the text and reaches the parent like any command event.
class OVStaticText : public wxStaticText {
 public:
  OVStaticText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& position = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "staticText");

 private:
  void OnLeftUp(wxMouseEvent& event);
};

// The same for a picture.
class OVStaticBitmap : public wxStaticBitmap {
 public:
  OVStaticBitmap(wxWindow* parent, wxWindowID id, const wxBitmapBundle& bitmap,
                 const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0,
                 const wxString& name = "staticBitmap");

 private:
  void OnLeftUp(wxMouseEvent& event);
};

// An OVStaticText named "staticText" with SetControlFont(pointSize, weight)
// and, when wrapWidth > 0, wrapped at that many DIPs.
OVStaticText* CreateStaticText(wxWindow* parent, wxWindowID id, const wxString& label, int pointSize, int weight,
                               int wrapWidth);

// Gives control a copy of its font with the point size, weight and style
// changed where each is above 0 (the toolkit's constants: weight 92 bold).
void SetControlFont(wxWindow* control, int pointSize, int weight, int style);

// Gives window the name that screen readers announce for it: the label a
// person sees beside it (trees, lists and check boxes without a label of
// their own have none otherwise). GUI thread.
void SetAccessibleName(wxWindow* window, const wxString& name);
// The name SetAccessibleName gave, "" when none; for tests.
wxString GetAccessibleName(wxWindow* window);

// A static text that paints only its letters, so that whatever the parent
// drew stays visible behind them; with bit 0 of the option word set it
// fills its rectangle with its background colour first.
class wxTransparentStaticText : public wxStaticText {
 public:
  wxTransparentStaticText() = default;
  wxTransparentStaticText(wxWindow* parent, wxWindowID id, const wxString& label,
                          const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                          long style = 0, const wxString& name = "staticText");

  static constexpr long kFillBackground = 1;
  long options = 0;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnEraseBackground(wxEraseEvent& event);

  wxDECLARE_DYNAMIC_CLASS(wxTransparentStaticText);
};

// The toolkit's hyperlink whose visited colour is its normal blue, so that
// a followed link looks as before.
class wxHyperLink : public wxHyperlinkCtrl {
 public:
  wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
              const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = wxHL_DEFAULT_STYLE, const wxString& name = wxHyperlinkCtrlNameStr);
};

// The characters a path may not hold; the first, the colon, is allowed
// (a drive letter's) and the rest are refused in mode 2.
inline constexpr const char INVALID_PATH_CHARS[] = ":?*\"<>";

// What OVMPathValidator refuses text with, "" when it takes it. Mode 1: the
// folder must exist where the service runs (directoryExists asks the
// service); mode 2: the text may not hold any of INVALID_PATH_CHARS after
// the first; other modes take everything. The text has "%s" replaced by
// the field's text.
std::string PathValidationMessage(int mode, const std::string& text,
                                  const std::function<bool(const char*)>& directoryExists);

class OVMPathValidator : public wxTextValidator {
 public:
  OVMPathValidator(int mode, OVManagerProxy* manager);
  OVMPathValidator(const OVMPathValidator& other);

  wxObject* Clone() const override { return new OVMPathValidator(*this); }
  // Refuses with "Path Validation Error" and puts the focus back in the
  // field. Throws xAssertFailed when attached to no window. Mode 1 lets a
  // failing service call through.
  bool Validate(wxWindow* parent) override;

  int mode;
  OVManagerProxy* manager;  // not owned
};

// The characters a new online disk's name may be typed with: 'a' to 'z',
// '0' to '9' and '-'.
wxTextValidator CreateBucketNameValidator();

// The message, a multi-line text field with value, OK and Cancel.
class OVMMultilineTextDialog : public wxDialog {
 public:
  OVMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& message,
                         const wxString& value, const wxPoint& position, const wxSize& size, long style,
                         const wxString& name);
  wxString GetValue() const;

 private:
  void OnSize(wxSizeEvent& event);

  wxStaticText* messageText_ = nullptr;
  wxTextCtrl* valueText_ = nullptr;
  wxString message_;
};

// Asks for a text in an OVMMultilineTextDialog (texts UTF-8): the typed
// text after OK, "" after Cancel or the close box.
wxString ShowMultilineTextDialog(const char* message, const char* caption, const char* initialValue,
                                 wxWindow* parent, const wxPoint& position, const wxSize& size);
