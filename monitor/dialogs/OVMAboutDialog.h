// The about box: the program's picture, name, version and a link to the
// maker's web site ("http://" and the account site's host, which the
// "AccountSite" host switch may point elsewhere).
//
// Thread rule: GUI thread only.
#pragma once

#include <string>

#include <wx/dialog.h>

// The version line of the about box and of the error reports' banner.
inline constexpr const char kAboutVersionText[] = "Version: 3.16 Linux64";

// The maker's web site as the about box shows and opens it.
std::string MakerWebSiteAddress();

class OVMAboutDialog : public wxDialog {
 public:
  // The main window opens it modally: "About Orvane", 300 x 320, the
  // default dialog style, "dialogBox". It ends with wxID_OK.
  OVMAboutDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
                 long style, const wxString& name);

 private:
  void CreateControls();
};
