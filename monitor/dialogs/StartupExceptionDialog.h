// "Error during Orvane startup": what the monitor shows when the service's
// start-up failed. A heading, a message, an optional web link, the links to
// more information about the error and to its full report, and the buttons
// "Exit" (wxID_CANCEL), "Retry" (wxID_RETRY) and "Restart First Time Setup"
// (wxID_OK), the last two when asked for.
//
// Ownership: the exception stays the caller's and must outlive the dialog;
// a details window copies its report when it opens.
// Thread rule: GUI thread only.
#pragma once

#include <string>

#include <wx/dialog.h>

class OVException;
class wxHyperlinkEvent;

class StartupExceptionDialog : public wxDialog {
 public:
  static constexpr int kDetailsLinkId = 10083;

  StartupExceptionDialog(wxWindow* parent, const std::string& heading, const std::string& message,
                         bool showRestart, const OVException* exception, const std::string& linkUrl,
                         const std::string& linkText, bool showRetry, bool showMoreInfo);

 private:
  void OnRetry(wxCommandEvent& event);
  void OnErrorDetails(wxHyperlinkEvent& event);

  const OVException* exception_;
};

// The server's error code of exception when it has one, else its x-name.
std::string GetExceptionHelpCode(const OVException& exception);

// The address of the more-information page about exception: the redirect
// page of the maker's site with the help code, encoded for a query.
std::string ExceptionHelpAddress(const OVException& exception);
