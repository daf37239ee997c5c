/*
 * Turns an exception into texts and shows them in a modal dialog. ShowExceptionMessage has
 * ComposeExceptionMessage build the caption, heading, message and report from a scrubbed copy,
 * then passes them to ShowErrorDialog, which wraps an OVMErrorPanel in a dialog and waits until it
 * is closed. The panel draws the level's icon and, when a report is given, adds a collapsible pane
 * with a copy button. Opening or closing that pane resizes the whole dialog within the screen's
 * usable area.
 */
#include "monitor/dialogs/ErrorDialogs.h"

#include <algorithm>
#include <cstring>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/collpane.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/port/SystemInfo.h"
#include "monitor/app/StartupRecovery.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

constexpr int kWrapWidth = 400;

// Fits top to its contents with the report at its wanted size, or lower
// where the screen has not the room (a small screen, a large scale): the
// report scrolls instead, and the whole window stays on the screen.
void FitWithinDisplay(wxWindow* top, wxTextCtrl* details, const wxSize& wanted) {
  // Set back to the full size on each call, so a report that was once made lower can grow again
  // when there is room.
  details->SetMinSize(wanted);
  top->Fit();
  const int index = wxDisplay::GetFromWindow(top);
  // A window that lies on no display is measured against the first one.
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
  const int excess = top->GetSize().y - area.height;
  // A collapsed report takes no height, so making it lower would gain nothing.
  if (excess > 0 && details->IsShownOnScreen()) {
    // With a report of 300, a window of 700 and a screen area of 600, the excess is 100 and the
    // report gets 200. It does not go below 60 scaled units, even if the window then stays too
    // high.
    details->SetMinSize(wxSize(wanted.x, std::max(details->FromDIP(60), wanted.y - excess)));
    top->Fit();
    top->Centre(wxBOTH);
  }
  const wxRect frame = top->GetRect();
  // GetRight() is the last column inside the area, hence the + 1. For an area from 0 to 1919 and a
  // window 800 wide, x is at most 1120. The outer max is applied last, so a window larger than the
  // area keeps its top left corner visible.
  const int x = std::max(area.x, std::min(frame.x, area.GetRight() + 1 - frame.width));
  const int y = std::max(area.y, std::min(frame.y, area.GetBottom() + 1 - frame.height));
  if (x != frame.x || y != frame.y) top->Move(x, y);
}

}  // namespace

ExceptionMessageTexts ComposeExceptionMessage(int level, const OVException& exception, const char* heading,
                                              const char* messageOverride) {
  ExceptionMessageTexts texts;
  // Nothing of an HTTP exchange reaches the dialog or its report.
  const OVException scrubbed = ScrubbedException(exception);
  // Everything below reads e, the scrubbed copy; using the parameter instead would let the removed
  // HTTP texts back in.
  const OVException& e = scrubbed;
  const std::string name = static_cast<const char*>(e.GetCodeString());
  const std::string details = static_cast<const char*>(e.GetErrorDetails());
  // The override counts only when the exception has no details of its own. With neither details,
  // name nor override the message is empty.
  if (details.empty() && (messageOverride != nullptr || name.empty())) {
    texts.message = messageOverride != nullptr ? messageOverride : "";
  } else if (e.GetCode() == xConsistencyCheck) {
    // Here the details stand alone, without the name and the server's lines.
    texts.message = details;
  } else {
    texts.message = name + " - " + details;
    const std::string serverCode = static_cast<const char*>(e.GetServerCode());
    const std::string serverMessage = static_cast<const char*>(e.GetServerMessage());
    // One of the two server texts is enough to add the line. Code "503" and message "busy" append
    // "503: busy" on a line of its own.
    if (!serverCode.empty() || !serverMessage.empty()) texts.message += "\n" + serverCode + ": " + serverMessage;
  }
  // For these three codes a fixed heading replaces the caller's. Otherwise the caller's is used,
  // with null turned into an empty text because a std::string cannot be made from null.
  switch (e.GetCode()) {
    case xServiceTransport:
      texts.heading = "Orvane is unable to communicate with the service.  Please ensure that the service is running.";
      break;
    case xGatewayTransport:
      texts.heading = "Orvane is unable to communicate with the remote service.";
      break;
    case xBadObjectHandle:
      texts.heading = "Another client has connected to the Orvane Service.";
      break;
    default:
      texts.heading = heading != nullptr ? heading : "";
      break;
  }
  texts.caption = level == 0 ? "Orvane Info" : level == 1 ? "Orvane Warning" : level == 2 ? "Orvane Error" : "";
  // Comes last because the report takes in the message composed above.
  texts.details = static_cast<const char*>(OVException::GetReportText(level, &e, texts.message.c_str()));
  return texts;
}

void DrawMessageBoxIcon(wxBitmap& bitmap, int level) {
  const int generation = GetWindowsVersion();
  if (generation >= 1 && generation <= 4) return;
  wxArtID art;
  switch (level) {
    case 0:
      art = wxART_INFORMATION;
      break;
    case 1:
      art = wxART_WARNING;
      break;
    case 2:
      art = wxART_ERROR;
      break;
    default:
      // An unknown level leaves the bitmap untouched.
      return;
  }
  const double scale = bitmap.GetScaleFactor();
  const wxBitmapBundle icon = wxArtProvider::GetBitmapBundle(art, wxART_MESSAGE_BOX);
  if (!icon.IsOk()) return;
  // The icon is fetched in physical pixels: a default size of 32 by 32 at scale 1.5 gives 48 by
  // 48.
  const wxBitmap drawn = icon.GetBitmap(icon.GetDefaultSize() * scale);
  if (!drawn.IsOk()) return;
  wxMemoryDC dc(bitmap);
  dc.DrawBitmap(drawn, 0, 0, true);
  // Releases the bitmap from the drawing context, which wxWidgets requires before the bitmap is
  // used elsewhere, as the caller does next.
  dc.SelectObject(wxNullBitmap);
}

// The heading and message must not be null, since they are compared with strcmp; details may be
// null and then there is no pane.
OVMErrorPanel::OVMErrorPanel(wxWindow* parent, wxWindowID id, const char* heading, const char* message,
                             const char* details, int level)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  if (std::strcmp(heading, message) != 0) {
    headingText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(heading), 0, wxFONTWEIGHT_BOLD, kWrapWidth);
    messageText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(message), 0, 0, kWrapWidth);
  } else {
    headingText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(heading), 0, 0, kWrapWidth);
  }
  // Keeps the text column at the full wrap width even when the texts are short.
  headingText->SetMinSize(wxSize(FromDIP(kWrapWidth), -1));

  // The built-in picture, at the window's scale, with the theme's icon of
  // the level drawn over it.
  const double scale = GetDPIScaleFactor();
  wxImage image = ImageFromIconArray(BuiltinMessageIcon, kBuiltinMessageIconWords);
  // Only enlarged, never reduced. An image 32 pixels wide at scale 1.5 becomes 48 pixels, and as
  // the bitmap below is told the scale, it still takes 32 units in the layout.
  if (scale > 1.0) {
    image.Rescale(static_cast<int>(image.GetWidth() * scale), static_cast<int>(image.GetHeight() * scale),
                  wxIMAGE_QUALITY_HIGH);
  }
  wxBitmap picture(image, -1, scale);
  DrawMessageBoxIcon(picture, level);
  auto* bitmap = new wxStaticBitmap(this, wxID_ANY, picture, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(bitmap, 0, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(headingText, 0, wxALIGN_LEFT | wxEXPAND | wxALL, FromDIP(10));
  if (messageText != nullptr) {
    column->Add(messageText, 0, wxALIGN_LEFT | wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  }
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  // Not bound here: the click travels up to the enclosing wxDialog, which closes on wxID_OK.
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT, FromDIP(10));
  column->Add(buttons, 0, wxEXPAND);
  row->Add(column, 1);
  sizer->Add(row, 0);

  if (details != nullptr) {
    auto* pane = new wxCollapsiblePane(this, wxID_ANY, "Details", wxDefaultPosition, wxDefaultSize,
                                              wxTAB_TRAVERSAL | wxNO_BORDER, wxDefaultValidator, "collapsiblePane");
    // The contents must be children of this inner window, not of the pane itself, to be hidden and
    // shown with it.
    wxWindow* inside = pane->GetPane();
    auto* paneSizer = new wxBoxSizer(wxVERTICAL);
    // The report starts with the heading, so a copied report carries it too.
    detailsText = new wxTextCtrl(inside, wxID_ANY, wxString::FromUTF8(std::string(heading) + "\n\n" + details),
                                 wxDefaultPosition, inside->FromDIP(wxSize(400, 300)), wxTE_MULTILINE | wxTE_READONLY,
                                 wxDefaultValidator, "text");
    paneSizer->Add(detailsText, 1, wxEXPAND | wxALL, FromDIP(5));
    paneSizer->Add(new wxButton(inside, kCopyToClipboardId, "Copy to Clipboard"), 0, wxLEFT | wxRIGHT | wxBOTTOM,
                   FromDIP(5));
    inside->SetSizer(paneSizer);
    // The dialog grows and shrinks with the pane, within the screen.
    const wxSize wanted = detailsText->GetSize();
    pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this, wanted](wxCollapsiblePaneEvent&) {
      if (wxWindow* top = wxGetTopLevelParent(this)) FitWithinDisplay(top, detailsText, wanted);
    });
    sizer->Add(pane, 0, wxEXPAND | wxALL, FromDIP(5));
    Bind(wxEVT_BUTTON, &OVMErrorPanel::OnCopyToClipboard, this, kCopyToClipboardId);
  } else {
    sizer->AddSpacer(FromDIP(10));
  }
}

void OVMErrorPanel::OnCopyToClipboard(wxCommandEvent&) {
  if (detailsText != nullptr) CopyTextToClipboard(detailsText->GetValue());
}

void CopyTextToClipboard(const wxString& text) {
  if (wxTheClipboard->Open()) {
    // The clipboard takes ownership of the data object, so it must not be deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(text));
    // Close belongs to a successful Open; as long as the clipboard stays open, other programs
    // cannot use it.
    wxTheClipboard->Close();
  } else {
    wxMessageBox("Failed to open clipboard", "Clipboard Error", wxOK | wxICON_ERROR);
  }
}

void ShowErrorDialog(wxWindow* parent, const char* caption, const char* heading, const char* message,
                     const char* details, int level) {
  wxDialog dialog(parent, wxID_ANY, wxString::FromUTF8(caption), wxDefaultPosition, wxSize(400, 300),
                  wxDEFAULT_DIALOG_STYLE, "dialog");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new OVMErrorPanel(&dialog, wxID_ANY, heading, message, details, level), 1, wxEXPAND);
  // Fits the dialog to the panel with its pane still collapsed, which replaces the 400 by 300
  // above.
  dialog.SetSizerAndFit(sizer);
  dialog.Centre(wxBOTH);
  dialog.ShowModal();
}

void ShowExceptionMessage(int level, const OVException& exception, const char* heading, const char* messageOverride) {
  const ExceptionMessageTexts texts = ComposeExceptionMessage(level, exception, heading, messageOverride);
  // The pointers lead into texts, which outlives the call because ShowErrorDialog returns only
  // after the dialog is closed.
  ShowErrorDialog(nullptr, texts.caption.c_str(), texts.heading.c_str(), texts.message.c_str(), texts.details.c_str(),
                  level);
}
