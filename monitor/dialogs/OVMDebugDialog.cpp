/*
 * Shows long text in a read-only window that can be copied, cleared and closed. The constructor
 * builds and wires all controls but hides Clear and the verbose box; an opener that wants them
 * shows them, and sets the text, the closing behaviour and the level callback through the public
 * members.
 */
#include "monitor/dialogs/OVMDebugDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "foundation/errors/TamberDebug.h"
#include "foundation/port/TamberPort.h"
#include "monitor/dialogs/ErrorDialogs.h"

bool OpenUrlInBrowser(const wxString& address) { return wxLaunchDefaultBrowser(address); }

OVMDebugDialog::OVMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxTE_MULTILINE | wxTE_READONLY);
  sizer->Add(logText, 100, wxEXPAND | wxALL, FromDIP(10));
  auto* grid = new wxFlexGridSizer(4, FromDIP(10), FromDIP(10));
  auto* copy = new wxButton(this, wxID_ANY, "Copy to Clipboard");
  clearButton = new wxButton(this, wxID_ANY, "Clear");
  verboseCheckBox = new wxCheckBox(this, wxID_ANY, "Verbose logging");
  grid->Add(copy);
  grid->Add(clearButton, 0, wxALIGN_RIGHT);
  grid->Add(verboseCheckBox, 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(new wxButton(this, wxID_OK, "&Close"), 0, wxALIGN_RIGHT);
  // Columns count from 0, so the Close button's column takes the spare width.
  grid->AddGrowableCol(3, 100);
  sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  verboseCheckBox->Hide();
  clearButton->Hide();
  SetMinSize(FromDIP(wxSize(490, 175)));
  Centre(wxBOTH);

  Bind(wxEVT_CLOSE_WINDOW, &OVMDebugDialog::OnClose, this);
  copy->Bind(wxEVT_BUTTON, &OVMDebugDialog::OnCopyToClipboard, this);
  clearButton->Bind(wxEVT_BUTTON, &OVMDebugDialog::OnClear, this);
  verboseCheckBox->Bind(wxEVT_CHECKBOX, &OVMDebugDialog::OnVerboseLogging, this);
}

// Destroy defers the deletion, which a plain delete would not, as this handler still runs on the
// window. Hide keeps the text for the next showing.
void OVMDebugDialog::OnClose(wxCloseEvent&) {
  if (destroyOnClose) {
    Destroy();
  } else {
    Hide();
  }
}

void OVMDebugDialog::OnCopyToClipboard(wxCommandEvent&) { CopyTextToClipboard(logText->GetValue()); }

void OVMDebugDialog::OnClear(wxCommandEvent&) {
  // Cancelling leaves both the log file and the view untouched.
  if (wxMessageBox("This will clear all debug log messages.", "Clear Debug Log", wxOK | wxCANCEL | wxCENTRE, this) != wxOK) {
    return;
  }
  UnlinkUTF8(GetDebugLogPath());
  logText->Clear();
}

void OVMDebugDialog::OnVerboseLogging(wxCommandEvent&) {
  // Level 3 still passes the "> 2" tests around ReportError; 5 adds messages tested with ">= 5".
  // Without a callback the box does nothing.
  if (setDebugLevel) setDebugLevel(verboseCheckBox->IsChecked() ? 5 : 3);
}
