/*
 * Builds a small about box: a framed column with picture, program name, version and web link, and
 * an OK button below the frame. The constructor creates everything, so the dialog is ready to show
 * once it returns. No handler for OK is needed here, because wxDialog itself closes on a button
 * with the id wxID_OK.
 */
#include "monitor/dialogs/OVMAboutDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "manager/OrvaneManager.h"
#include "monitor/app/MonitorIcons.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/OVMWidgets.h"

// Puts the scheme in front of the host name that OrvaneManager supplies; the dialog uses the
// result both as the link's text and as its target.
std::string MakerWebSiteAddress() {
  return std::string("http://") + static_cast<const char*>(OrvaneManager::GetAccountSiteHost());
}

OVMAboutDialog::OVMAboutDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {
  CreateControls();
}

void OVMAboutDialog::CreateControls() {
  // The caller's size decides the place.
  Centre(wxBOTH);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
  // Everything in the frame takes the static box as parent, while the OK button below belongs to
  // the dialog.
  wxWindow* inside = box->GetStaticBox();
  const int flags = wxALIGN_CENTER_HORIZONTAL | wxALL;
  // The program's own picture, as in the tray.
  wxBitmapBundle picture;
  // Without an icon of that name the bundle stays empty and the dialog still opens, just without a
  // picture. 16 by 16 is the nominal size; the SVG is drawn anew for higher display scales.
  if (const char* svg = FindMonitorIcon("orvane-monitor")) picture = wxBitmapBundle::FromSVG(svg, wxSize(16, 16));
  box->Add(new wxStaticBitmap(inside, wxID_ANY, picture, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"), 0,
           flags, FromDIP(5));
  box->Add(new wxStaticText(inside, wxID_ANY, "Orvane Monitor", wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
           flags, FromDIP(5));
  box->Add(new wxStaticText(inside, wxID_ANY, kAboutVersionText, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
           flags, FromDIP(5));
  const wxString site = wxString::FromUTF8(MakerWebSiteAddress());
  auto* link = new wxHyperLink(inside, wxID_ANY, site, site);
  // The desktop's opener, as every link of the monitor.
  link->Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) { OpenUrlInBrowser(event.GetURL()); });
  box->Add(link, 0, flags, FromDIP(5));
  auto* outer = new wxBoxSizer(wxVERTICAL);
  // The frame takes all spare height through its proportion, while the OK button, with 0, keeps
  // its own.
  outer->Add(box, 100, wxEXPAND | wxALL, FromDIP(15));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  // Makes Enter press OK.
  ok->SetDefault();
  outer->Add(ok, 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
  // No Fit follows, so the window keeps the size the caller gave and the sizer spreads the
  // contents within it.
  SetSizer(outer);
}
