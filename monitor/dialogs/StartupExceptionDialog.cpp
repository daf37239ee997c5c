/*
 * Builds the start-up error dialog in its constructor and answers its buttons and links. The
 * caller learns the choice from ShowModal: Exit and Restart end the dialog through wxDialog's own
 * handling of wxID_CANCEL and wxID_OK, Retry through OnRetry. Link clicks are shared out by id
 * between two handlers, one for the report window and one for the browser. The report is made when
 * its link is clicked, from the exception pointer kept since construction.
 */
#include "monitor/dialogs/StartupExceptionDialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"
#include "manager/OrvaneManager.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

wxString ExceptionText(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

std::string GetExceptionHelpCode(const OVException& exception) {
  const std::string server = static_cast<const char*>(exception.GetServerCode());
  return server.empty() ? std::string(static_cast<const char*>(exception.GetCodeString())) : server;
}

std::string ExceptionHelpAddress(const OVException& exception) {
  // The server's code comes from an answer of the server: encoded, it stays
  // one query value whatever it holds.
  return std::string("http://") + static_cast<const char*>(OrvaneManager::GetAccountSiteHost()) +
         "/redir.ashx?urlindex=" +
         static_cast<const char*>(URLEncode(GetExceptionHelpCode(exception).c_str(), false, true, kURLSafeCharacters));
}

StartupExceptionDialog::StartupExceptionDialog(wxWindow* parent, const std::string& heading,
                                               const std::string& message, bool showRestart,
                                               const OVException* exception, const std::string& linkUrl,
                                               const std::string& linkText, bool showRetry, bool showMoreInfo)
    : wxDialog(parent, wxID_ANY, "Error during Orvane startup", wxDefaultPosition, wxSize(500, 300),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      exception_(exception) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  auto* content = new wxBoxSizer(wxVERTICAL);

  auto* headingText = new wxStaticText(this, wxID_ANY, ExceptionText(heading));
  wxFont font = headingText->GetFont();
  font.SetPointSize(12);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  headingText->SetFont(font);
  content->Add(headingText);
  content->AddSpacer(FromDIP(10));
  auto* messageText = new wxStaticText(this, wxID_ANY, ExceptionText(message));
  // 475 plus the border of 10 on both sides makes 495, which fits the nominal width of 500.
  messageText->Wrap(FromDIP(475));
  content->Add(messageText);
  content->AddSpacer(FromDIP(10));
  if (!linkUrl.empty()) {
    // Without a link text the address itself is shown.
    content->Add(new wxHyperLink(this, wxID_ANY, ExceptionText(linkText.empty() ? linkUrl : linkText), ExceptionText(linkUrl)));
    content->AddSpacer(FromDIP(10));
  }
  // Without an exception neither of these links is made, and showMoreInfo has no effect.
  if (exception != nullptr) {
    if (showMoreInfo) {
      content->Add(new wxHyperLink(this, wxID_ANY, "Click here for more information about this error",
                                       ExceptionText(ExceptionHelpAddress(*exception))));
      content->AddSpacer(FromDIP(20));
    }
    // The address is never opened: the click shows the report instead. The
    // toolkit's link needs one to draw as a link.
    content->Add(new wxHyperLink(this, kDetailsLinkId, "Click here for detailed error information", "about:blank"));
  }
  content->AddSpacer(FromDIP(20));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"));
  if (showRetry) buttons->Add(new wxButton(this, wxID_RETRY, "Retry"), 0, wxLEFT, FromDIP(5));
  if (showRestart) buttons->Add(new wxButton(this, wxID_OK, "Restart First Time Setup"), 0, wxLEFT, FromDIP(5));
  content->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL);
  top->Add(content, 100, wxALIGN_CENTER_HORIZONTAL | wxALL, FromDIP(10));

  // The window keeps its size unless its texts need more (a long message,
  // a larger font or scale): then it grows rather than cut them.
  SetSize(FromDIP(wxSize(500, 300)));
  const wxSize needed = GetBestSize();
  const wxSize size = GetSize();
  // Each axis grows on its own: a need of 620 by 280 against 500 by 300 gives 620 by 300. Centring
  // comes afterwards, since it depends on the final size.
  if (needed.x > size.x || needed.y > size.y) SetSize(wxSize(std::max(needed.x, size.x), std::max(needed.y, size.y)));
  CentreOnParent(wxBOTH);

  // wxDialog closes by itself for OK and Cancel but not for wxID_RETRY, hence this handler.
  Bind(wxEVT_BUTTON, &StartupExceptionDialog::OnRetry, this, wxID_RETRY);
  Bind(wxEVT_HYPERLINK, &StartupExceptionDialog::OnErrorDetails, this, kDetailsLinkId);
  // Every other link opens its address in the desktop's browser.
  Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent& event) {
    // Handlers bound later are tried first, so this one sees the details link before
    // OnErrorDetails does. Skip passes the event on to it; without that, the click would open the
    // link's blank address and show no report.
    if (event.GetId() == kDetailsLinkId) {
      event.Skip();
      return;
    }
    OpenUrlInBrowser(event.GetURL());
  });
}

void StartupExceptionDialog::OnRetry(wxCommandEvent&) { EndModal(wxID_RETRY); }

void StartupExceptionDialog::OnErrorDetails(wxHyperlinkEvent&) {
  if (exception_ == nullptr) return;
  auto* details = new OVMDebugDialog(this, wxID_ANY, "Error Details", wxDefaultPosition, wxDefaultSize,
                                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  // The window is shown modeless and no pointer to it is kept here, so nothing else in this dialog
  // would destroy it when the user closes it.
  details->destroyOnClose = true;
  details->logText->AppendText(
      wxString::FromUTF8(static_cast<const char*>(OVException::GetReportText(2, exception_, "Startup error details"))));
  details->Show();
}
