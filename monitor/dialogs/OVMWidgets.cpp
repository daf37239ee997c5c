/*
 * Supplies small widgets and helpers that other windows assemble into dialogs. The clickable text
 * and picture share one path: a mouse release is turned into a queued button event, which the
 * parent handles as it would one from a real button. The path validator splits its work in two: a
 * function without any window decides on the message, and the validator fetches the field's text,
 * shows that message and returns the focus. The multi-line dialog wraps its message anew at each
 * size change, and the accessibility helpers write and read names through GTK's accessible
 * objects.
 */
#include "monitor/dialogs/OVMWidgets.h"

#include <gtk/gtk.h>

#include <vector>

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "service/proxy/OVManagerProxy.h"

// ---- Static text and bitmap as buttons ----------------------------------------

namespace {

// The event is queued, not processed here, so the button handler runs from the event loop after
// the mouse handler has returned. QueueEvent takes ownership of the heap object, which must
// therefore not be deleted or touched afterwards. As a command event it climbs from the control to
// its parents until a handler takes it.
void QueueClick(wxWindow* control) {
  auto* click = new wxCommandEvent(wxEVT_BUTTON, control->GetId());
  click->SetEventObject(control);
  control->GetEventHandler()->QueueEvent(click);
}

}  // namespace

OVStaticText::OVStaticText(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& position,
                           const wxSize& size, long style, const wxString& name)
    : wxStaticText(parent, id, label, position, size, style, name) {
  Bind(wxEVT_LEFT_UP, &OVStaticText::OnLeftUp, this);
}

void OVStaticText::OnLeftUp(wxMouseEvent&) { QueueClick(this); }

OVStaticBitmap::OVStaticBitmap(wxWindow* parent, wxWindowID id, const wxBitmapBundle& bitmap, const wxPoint& position,
                               const wxSize& size, long style, const wxString& name)
    : wxStaticBitmap(parent, id, bitmap, position, size, style, name) {
  Bind(wxEVT_LEFT_UP, &OVStaticBitmap::OnLeftUp, this);
}

void OVStaticBitmap::OnLeftUp(wxMouseEvent&) { QueueClick(this); }

// Changes a local copy of the font, so nothing shows until SetFont hands it back. A value of 0 or
// less keeps that property: (12, 0, 0) changes the size alone.
void SetControlFont(wxWindow* control, int pointSize, int weight, int style) {
  wxFont font = control->GetFont();
  if (pointSize > 0) font.SetPointSize(pointSize);
  if (weight > 0) font.SetWeight(static_cast<wxFontWeight>(weight));
  if (style > 0) font.SetStyle(static_cast<wxFontStyle>(style));
  control->SetFont(font);
}

OVStaticText* CreateStaticText(wxWindow* parent, wxWindowID id, const wxString& label, int pointSize, int weight,
                               int wrapWidth) {
  auto* text = new OVStaticText(parent, id, label, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  // The font comes before the wrap because Wrap measures the text with the control's current font;
  // the other way round, the line breaks would fit the old size.
  SetControlFont(text, pointSize, weight, 0);
  if (wrapWidth > 0) text->Wrap(parent->FromDIP(wrapWidth));
  return text;
}

// ---- Transparent static text ------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(wxTransparentStaticText, wxStaticText);

wxTransparentStaticText::wxTransparentStaticText(wxWindow* parent, wxWindowID id, const wxString& label,
                                                 const wxPoint& position, const wxSize& size, long style,
                                                 const wxString& name)
    : wxStaticText(parent, id, label, position, size, style, name) {
  Bind(wxEVT_PAINT, &wxTransparentStaticText::OnPaint, this);
  Bind(wxEVT_ERASE_BACKGROUND, &wxTransparentStaticText::OnEraseBackground, this);
}

void wxTransparentStaticText::OnPaint(wxPaintEvent&) {
  // A paint handler has to create a wxPaintDC even if it draws little, since that is what
  // validates the damaged region.
  wxPaintDC dc(this);
  const wxRect area = GetClientRect();
  if ((options & kFillBackground) != 0) {
    dc.SetBrush(wxBrush(GetBackgroundColour()));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(area);
  }
  const wxColour formerColour = dc.GetTextForeground();
  const int formerMode = dc.GetBackgroundMode();
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetTextForeground(GetForegroundColour());
  dc.SetTextBackground(GetBackgroundColour());
  dc.SetFont(GetFont());
  // One line, from the top left corner, cut at the rectangle.
  wxString line = GetLabel();
  // BeforeFirst returns the whole string when there is no line break, so "a" stays "a" while
  // "a\nb" is drawn as "a".
  line = line.BeforeFirst('\n');
  dc.SetClippingRegion(area);
  dc.DrawText(line, area.GetTopLeft());
  dc.DestroyClippingRegion();
  dc.SetTextForeground(formerColour);
  dc.SetBackgroundMode(formerMode);
}

// Empty on purpose: because the event is not skipped, default erasing does not run and cover what
// lies behind the letters.
void wxTransparentStaticText::OnEraseBackground(wxEraseEvent&) {}

// ---- Hyperlink ---------------------------------------------------------------------

wxHyperLink::wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                         const wxPoint& position, const wxSize& size, long style, const wxString& name)
    : wxHyperlinkCtrl(parent, id, label, url, position, size, style, name) {
  SetVisitedColour(wxColour(0, 0, 255));
}

// ---- Validators ---------------------------------------------------------------------

std::string PathValidationMessage(int mode, const std::string& text,
                                  const std::function<bool(const char*)>& directoryExists) {
  std::string message;
  if (mode == 1) {
    if (!directoryExists(text.c_str())) message = "%s: Path does not exist.";
  } else if (mode == 2) {
    // Guards the +1 below, which skips the first character of the list on the assumption that it
    // is the colon. If the list were reordered, a different character would silently become
    // allowed.
    if (INVALID_PATH_CHARS[0] != ':') {
      throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMPathValidator::Validate", "xAssertFailed", nullptr,
                        "INVALID_PATH_CHARS[0] == ':'");
    }
    // With the colon skipped, "C:\data" passes, while "a?b" is refused with a message that starts
    // "a?b: Path cannot contain".
    if (text.find_first_of(INVALID_PATH_CHARS + 1) != std::string::npos) {
      message = "%s: Path cannot contain any of: :?*\"<>";
    }
  }
  // Only the first "%s" is replaced, and it stands at the start of either message, so a "%s" typed
  // by the user is left as it is. An empty message has none and is returned unchanged.
  const size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, text);
  return message;
}

OVMPathValidator::OVMPathValidator(int mode, OVManagerProxy* manager)
    : wxTextValidator(wxFILTER_NONE, nullptr), mode(mode), manager(manager) {}

// Clone relies on this copy: a window keeps a clone of the validator it is given, so mode and
// manager must travel along. The pointer is shared, and the manager has to outlive each clone.
OVMPathValidator::OVMPathValidator(const OVMPathValidator& other)
    : wxTextValidator(other), mode(other.mode), manager(other.manager) {}

bool OVMPathValidator::Validate(wxWindow* parent) {
  if (m_validatorWindow == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMPathValidator::Validate", "xAssertFailed", nullptr,
                      "m_validatorWindow != NULL");
  }
  wxTextEntry* field = GetTextEntry();
  const std::string text = field != nullptr ? std::string(field->GetValue().utf8_str()) : std::string();
  // Without a manager the lambda answers false, so mode 1 then refuses whatever was typed. The
  // service is asked in mode 1 alone; the other modes never call the lambda.
  const std::string message = PathValidationMessage(mode, text, [this](const char* path) {
    return manager != nullptr && manager->DirectoryExistsUTF8(path);
  });
  if (message.empty()) return true;
  wxMessageBox(wxString::FromUTF8(message), wxGetTranslation("Path Validation Error"), wxOK | wxICON_EXCLAMATION,
               parent);
  // Runs after the modal message box has closed, so the focus ends up in the refused field.
  // Returning false makes the enclosing validation fail.
  m_validatorWindow->SetFocus();
  return false;
}

// The filter acts on typed characters against 37 one-character entries: 26 letters, 10 digits and
// the hyphen. Capitals are not among them, so "A" is rejected rather than converted.
wxTextValidator CreateBucketNameValidator() {
  wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
  wxArrayString allowed;
  for (char c = 'a'; c <= 'z'; ++c) allowed.Add(wxString(c));
  for (char c = '0'; c <= '9'; ++c) allowed.Add(wxString(c));
  allowed.Add("-");
  validator.SetIncludes(allowed);
  return validator;
}

// ---- Multi-line text dialog -----------------------------------------------------------

OVMMultilineTextDialog::OVMMultilineTextDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxString& message, const wxString& value,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), message_(message) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  messageText_ = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  sizer->Add(messageText_, 0, wxEXPAND | wxALL, FromDIP(10));
  // The 20 matches the 10 DIP margin on either side: a width of 400 wraps at 380. A default size
  // has width -1 and falls back to 280.
  messageText_->Wrap(FromDIP(size.GetWidth() > 0 ? size.GetWidth() - 20 : 280));
  valueText_ = new wxTextCtrl(this, wxID_ANY, value, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE,
                              wxDefaultValidator, "text");
  // Proportion 1 gives the text field all spare height; the message and the button row, both with
  // 0, keep their own.
  sizer->Add(valueText_, 1, wxEXPAND | wxALL, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, FromDIP(5));
  ok->SetDefault();
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
  SetSizer(sizer);
  sizer->Layout();
  // Bound last, so that no size event reaches OnSize before messageText_ points to a control.
  Bind(wxEVT_SIZE, &OVMMultilineTextDialog::OnSize, this);
}

wxString OVMMultilineTextDialog::GetValue() const { return valueText_->GetValue(); }

void OVMMultilineTextDialog::OnSize(wxSizeEvent& event) {
  // Wrap undoes no earlier wrap: the text is set again first.
  messageText_->SetLabel(message_);
  // Kept at 1 or more because Wrap takes a negative width as "do not wrap", which a very narrow
  // window would otherwise produce.
  messageText_->Wrap(std::max(GetClientSize().GetWidth() - FromDIP(20), 1));
  messageText_->Refresh();
  if (GetSizer() != nullptr) GetSizer()->Layout();
  // Skipping lets the toolkit's own size handling run as well.
  event.Skip();
}

wxString ShowMultilineTextDialog(const char* message, const char* caption, const char* initialValue,
                                 wxWindow* parent, const wxPoint& position, const wxSize& size) {
  // The dialog lives on the stack and ShowModal blocks until it is closed, so its value is read
  // while the controls still exist. OK on an emptied field gives "" too, so the result alone does
  // not tell it from Cancel.
  OVMMultilineTextDialog dialog(parent, wxID_ANY, wxString::FromUTF8(caption), wxString::FromUTF8(message),
                                wxString::FromUTF8(initialValue), position, size, wxDEFAULT_DIALOG_STYLE,
                                "dialogBox");
  return dialog.ShowModal() == wxID_OK ? dialog.GetValue() : wxString();
}

namespace {

// The widgets of a window that assistive technology meets: the outer one
// and, for the toolkit's own drawn controls (trees, lists), the inner one
// that takes the focus.
std::vector<GtkWidget*> AccessibleWidgets(wxWindow* window) {
  std::vector<GtkWidget*> widgets;
  if (window == nullptr) return widgets;
  if (window->m_widget != nullptr) widgets.push_back(window->m_widget);
  // The inner widget may be the same as the outer one; the comparison keeps it from being listed
  // twice.
  if (window->m_wxwindow != nullptr && window->m_wxwindow != window->m_widget) widgets.push_back(window->m_wxwindow);
  return widgets;
}

}  // namespace

void SetAccessibleName(wxWindow* window, const wxString& name) {
  // Holds the UTF-8 bytes for the whole loop, as text.data() is used once per widget.
  const wxScopedCharBuffer text = name.utf8_str();
  for (GtkWidget* widget : AccessibleWidgets(window)) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_name(accessible, text.data());
  }
}

// Looks at the outer widget first and returns the first name that is not empty; a null window has
// no widgets and gives "".
wxString GetAccessibleName(wxWindow* window) {
  for (GtkWidget* widget : AccessibleWidgets(window)) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    const char* name = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
    if (name != nullptr && name[0] != 0) return wxString::FromUTF8(name);
  }
  return wxString();
}
