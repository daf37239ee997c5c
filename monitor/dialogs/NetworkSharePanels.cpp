/*
 * Builds the panels for adding a network share and for changing the login of an existing one. Both
 * use the same two helpers, one that creates a text field and one that places it beside its label
 * in a two-column grid. The panels bind no events themselves; they only give their fields and
 * buttons ids for the owning dialog to listen on. Both panels' getters pass their text through one
 * trimming function.
 */
#include "monitor/dialogs/NetworkSharePanels.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

CStr WithoutTrailingSpaces(const wxString& text) {
  wxString trimmed = text;
  // Counts down to the number of characters to keep: "ann  " goes from 5 to 3, and a text of
  // spaces alone ends at 0. Trimming happens before the conversion, so it works on characters and
  // not on UTF-8 bytes.
  size_t end = trimmed.length();
  while (end > 0 && trimmed[end - 1] == ' ') --end;
  trimmed.Truncate(end);
  // utf8_str() may return a temporary buffer that lasts only to the end of this statement, so its
  // pointer must not be kept.
  return CStr(static_cast<const char*>(trimmed.utf8_str()));
}

namespace {

// A width of 0 leaves the size to the control, for fields that the grid stretches anyway.
// wxTE_PROCESS_ENTER is needed for the Enter event the dialog listens for.
wxTextCtrl* Field(wxWindow* parent, int id, bool password, int width) {
  return new wxTextCtrl(parent, id, wxString(), wxDefaultPosition,
                        width > 0 ? wxSize(parent->FromDIP(width), -1) : wxDefaultSize,
                        wxTE_PROCESS_ENTER | (password ? wxTE_PASSWORD : 0), wxDefaultValidator, "text");
}

// A right-aligned, vertically centred label and its field.
void AddRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, wxWindow* field, int proportion) {
  // parent must be the window that also holds the field, since the grid lays out both as siblings.
  grid->Add(new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
            wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  grid->Add(field, proportion, wxEXPAND);
}

}  // namespace

AddNetworkSharePanel::AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* intro = new wxStaticText(
      this, wxID_ANY,
      "Add any network shares you would like to back up. Simply provide the UNC path (\\\\server\\share) along "
      "with your network username and password.\n\nIf the file share does not require a username and password, "
      "you can leave those fields blank.",
      wxDefaultPosition, wxDefaultSize, 0, "staticText");
  intro->Wrap(WrapWidth());
  sizer->Add(intro, 0, wxALL, FromDIP(10));
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
  grid->AddGrowableCol(1);
  // Tab moves through controls in the order they are created, so path, user name and password come
  // before the button.
  path_ = Field(this, kFieldId, false, 300);
  username_ = Field(this, kFieldId, false, 0);
  password_ = Field(this, kFieldId, true, 0);
  AddRow(grid, this, "Network UNC Path:", path_, 0);
  AddRow(grid, this, "Username (Optional):", username_, 0);
  AddRow(grid, this, "Password (Optional):", password_, 0);
  // Fills the label cell of the last row, which puts the button under the fields.
  grid->AddSpacer(1);
  grid->Add(new wxButton(this, kAddId, "Add Network Share", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                         "button"),
            0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(grid, 100, wxEXPAND | wxALL, FromDIP(10));
  SetSizer(sizer);
}

// Clear() on a wxTextCtrl sends a text event, as SetValue would, so a handler for such events
// would run once per field.
void AddNetworkSharePanel::Clear() {
  path_->Clear();
  username_->Clear();
  password_->Clear();
}

UpdateNetworkSharePanel::UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller)
    : SelectionPanelBase(parent, controller) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Network Share Login");
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
  grid->AddGrowableCol(1);
  // The controls are children of the static box itself, not of the panel, so they are drawn and
  // stacked as part of it. Only this field states a width; the password field follows the column.
  username_ = Field(box->GetStaticBox(), kFieldId, false, 322);
  password_ = Field(box->GetStaticBox(), kFieldId, true, 0);
  AddRow(grid, box->GetStaticBox(), "Username:", username_, 100);
  AddRow(grid, box->GetStaticBox(), "Password:", password_, 100);
  grid->AddSpacer(1);
  grid->Add(new wxButton(box->GetStaticBox(), kTestLoginId, "Test Login", wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, "button"),
            0, wxALIGN_CENTER_VERTICAL);
  box->Add(grid, 100, wxEXPAND);
  sizer->Add(box, 100, wxEXPAND);
  SetSizer(sizer);
}

// ChangeValue sends no text event, so loading a login does not look like typing to the dialog.
void UpdateNetworkSharePanel::SetLogin(const char* username, const char* password) {
  username_->ChangeValue(wxString::FromUTF8(username != nullptr ? username : ""));
  password_->ChangeValue(wxString::FromUTF8(password != nullptr ? password : ""));
  // Comes after the texts are set, so IsModified then reports only what the user types from here
  // on.
  username_->DiscardEdits();
  password_->DiscardEdits();
}
