/*
 * Finds a form of a user name under which the service can connect to a network share, and offers
 * that search in a modal dialog for converting a mapped drive. Both work through a connector of
 * two callbacks, one to add and one to drop a connection. On OK the dialog reads its fields, drops
 * the existing connection, and runs the search. When that succeeds, it puts the name that worked
 * back into its field before closing, so the caller can read the login from the dialog afterwards.
 */
#include "monitor/dialogs/NetworkShareConversion.h"

#include <cctype>
#include <cstring>
#include <string>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberUsers.h"
#include "monitor/dialogs/NetworkSharePanels.h"
#include "service/proxy/OVManagerProxy.h"

// The callbacks capture the pointer by value, so the connector may be copied or moved freely while
// the manager lives.
NetworkShareConnector NetworkShareConnector::Of(OVManagerProxy* manager) {
  NetworkShareConnector connector;
  connector.addConnection = [manager](const char* path, const char* username, const char* password) {
    return manager->NetAddConnection(path, username, password);
  };
  connector.cancelConnection = [manager](const char* path) { return manager->NetCancelConnection(path); };
  return connector;
}

// username is both input and result: it changes only when another form of it succeeds, and after a
// failure it still holds what the caller passed. For \\nas\docs and "ann" the first attempt is
// "nas\ann", then the qualified name if there is one, then "ann" itself. Each attempt is a real
// connection request, so the order also decides which account ends up connected.
bool NetAddConnectionSmart(const NetworkShareConnector& connector, const char* path, CStr& username,
                           const char* password) {
  const CStr share(path != nullptr ? path : "");
  const char* secret = password != nullptr ? password : "";
  // Takes the name as a parameter and leaves username alone, so failed candidates leave no trace.
  auto attempt = [&](const CStr& name) { return connector.addConnection(share, name, secret); };

  // A name with '\' or '@' already says where the account belongs, so nothing is put in front of
  // it.
  const bool plainName = !username.IsEmpty() && std::strchr(username, '\\') == nullptr &&
                         std::strchr(username, '@') == nullptr;
  // The shortest path with a server and its separator, "\\s\", has 4 characters. The length test
  // also keeps the + 2 below inside the string.
  if (plainName && share.Len() > 3) {
    CStr worked;
    // The server's name and its separator: "server\" of \\server\share.
    const char* separator = std::strchr(static_cast<const char*>(share) + 2, '\\');
    if (separator != nullptr) {
      const char* server = static_cast<const char*>(share) + 2;
      // The + 1 takes the backslash along: in \\nas\docs the separator lies 3 characters after the
      // server's start, so 4 are copied, giving "nas\".
      std::string name(server, static_cast<size_t>(separator - server) + 1);
      name += static_cast<const char*>(username);
      const CStr machineName(name.c_str());
      if (attempt(machineName)) {
        OV_DEBUG_PRINT(5, "NetAddConnectionSmart succeeded after prepending machine name");
        worked = machineName;
      }
    }
    CStr qualified;
    // The order of the conditions matters: a success above skips this step, and attempt runs only
    // once GetQualifiedUsername has filled qualified.
    if (worked.IsEmpty() && GetQualifiedUsername(username, nullptr, qualified) && attempt(qualified)) {
      OV_DEBUG_PRINT(5, "NetAddConnectionSmart succeeded after asking Windows to qualify the username");
      worked = qualified;
    }
    if (!worked.IsEmpty()) {
      username = worked;
      return true;
    }
  }

  // Reached by names that are already qualified, by empty names, by short paths, and by plain
  // names whose longer forms all failed.
  if (attempt(username)) {
    OV_DEBUG_PRINT(5, "NetAddConnectionSmart succeeded with the parameters as passed in");
    return true;
  }

  // A typed name is never replaced by the current account; only an empty one goes on to the
  // attempts below.
  if (!username.IsEmpty()) return false;
  // The attempts with the current account still send the password that was passed in, which may be
  // empty.
  const CStr current = GetAccountNameForSID(GetCurrentUserSID(), false);
  CStr qualified;
  if (GetQualifiedUsername(current, nullptr, qualified) && attempt(qualified)) {
    OV_DEBUG_PRINT(5, "NetAddConnectionSmart succeeded using the fully-qualified, current username");
    username = qualified;
    return true;
  }
  // Also tried when the current name could not be qualified, since the condition above is then
  // simply false.
  if (attempt(current)) {
    OV_DEBUG_PRINT(5, "NetAddConnectionSmart succeeded using the non-qualified, current username");
    username = current;
    return true;
  }
  return false;
}

bool NetAddConnectionSmart(OVManagerProxy* manager, const char* path, CStr& username, const char* password) {
  return NetAddConnectionSmart(NetworkShareConnector::Of(manager), path, username, password);
}

ChangeNetworkShareDialog::ChangeNetworkShareDialog(char driveLetter, const char* uncPath, const char* userName,
                                                   const char* password, OVManagerProxy* manager)
    : ChangeNetworkShareDialog(driveLetter, uncPath, userName, password, NetworkShareConnector::Of(manager)) {}

// The order in the body matters: driveText_ must be filled before SetTitle and CreateControls
// format it, and the initial texts are members because CreateControls reads them. Although
// CreateControls is virtual, a call from a constructor runs this class's version, not an override
// in a derived class.
ChangeNetworkShareDialog::ChangeNetworkShareDialog(char driveLetter, const char* uncPath, const char* userName,
                                                   const char* password, NetworkShareConnector connector)
    : wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxSize(450, 300), wxDEFAULT_DIALOG_STYLE, "dialog"),
      uncPath_(uncPath != nullptr ? uncPath : ""),
      initialUserName_(userName != nullptr ? userName : ""),
      initialPassword_(password != nullptr ? password : ""),
      connector_(std::move(connector)) {
  // 'x' gives "X:"; with the terminating zero that fills the three characters exactly.
  driveText_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(driveLetter)));
  driveText_[1] = ':';
  driveText_[2] = '\0';
  SetTitle(wxString::Format("Convert Mapped Drive %s", driveText_));
  Bind(wxEVT_BUTTON, &ChangeNetworkShareDialog::OnConnect, this, kConnectId);
  // Bound by id, so Enter in either editable field does the same as the OK button.
  Bind(wxEVT_TEXT_ENTER, &ChangeNetworkShareDialog::OnConnect, this, kFieldId);
  CreateControls();
}

void ChangeNetworkShareDialog::CreateControls() {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);
  auto* question = new wxStaticText(
      this, wxID_ANY,
      wxString::Format("Orvane no longer supports backing up from mapped drives. Would you like to convert the "
                       "mapped drive %s to a network share in your configuration?",
                       driveText_),
      wxDefaultPosition, wxDefaultSize, 0, "staticText");
  question->Wrap(FromDIP(375));
  sizer->Add(question, 0, wxALL, FromDIP(10));

  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(5));
  // The second column takes all spare width, so the fields grow and the labels keep their size.
  grid->AddGrowableCol(1);
  auto label = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  };
  const wxSize wide(FromDIP(300), -1);
  // The three fields share one id; only the two editable ones report Enter.
  label("Network UNC Path:");
  grid->Add(new wxTextCtrl(this, kFieldId, wxString::FromUTF8(static_cast<const char*>(uncPath_)),
                           wxDefaultPosition, wide, wxTE_READONLY, wxDefaultValidator, "text"),
            0, wxEXPAND);
  label("Username (Optional):");
  userNameField_ = new wxTextCtrl(this, kFieldId, wxString::FromUTF8(static_cast<const char*>(initialUserName_)),
                                  wxDefaultPosition, wide, wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
  grid->Add(userNameField_, 0, wxEXPAND);
  label("Password (Optional):");
  // Needs no width of its own: wxEXPAND stretches it to the column, which the two wide fields
  // above have already set.
  passwordField_ = new wxTextCtrl(this, kFieldId, wxString::FromUTF8(static_cast<const char*>(initialPassword_)),
                                  wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER | wxTE_PASSWORD,
                                  wxDefaultValidator, "text");
  grid->Add(passwordField_, 0, wxEXPAND);
  // An empty cell below the labels; without it the buttons would land in the label column.
  grid->Add(1, 1);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, kConnectId, "OK"), 0, wxALIGN_CENTER_VERTICAL);
  buttons->AddSpacer(FromDIP(10));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(buttons, 0, wxALIGN_RIGHT);
  sizer->Add(grid, 100, wxEXPAND | wxALL, FromDIP(10));
  // Shrinks or grows the window to its contents, replacing the size given to the constructor.
  Fit();
}

void ChangeNetworkShareDialog::GetUserName(CStr& out) const { out = WithoutTrailingSpaces(userNameField_->GetValue()); }

void ChangeNetworkShareDialog::GetPassword(CStr& out) const { out = WithoutTrailingSpaces(passwordField_->GetValue()); }

void ChangeNetworkShareDialog::OnConnect(wxCommandEvent&) {
  CStr userName;
  CStr password;
  GetUserName(userName);
  GetPassword(password);
  // A connection made earlier would pass the test whatever was typed.
  const int cancelled = connector_.cancelConnection(uncPath_);
  // A failed drop is logged and does not stop the test.
  if (cancelled != 0) {
    OV_DEBUG_PRINT(5, "NetCancelConnection of %s failed: %d", static_cast<const char*>(uncPath_), cancelled);
  }
  // userName is a local copy that may come back changed, for example from "ann" to "nas\ann".
  if (NetAddConnectionSmart(connector_, uncPath_, userName, password)) {
    // Must happen before EndModal, since callers read the name through GetUserName. ChangeValue
    // sets the text without sending a text event.
    userNameField_->ChangeValue(wxString::FromUTF8(static_cast<const char*>(userName)));
    EndModal(wxID_OK);
    return;
  }
  // No EndModal on this path, and the fields keep what was typed, so the user can correct it and
  // try again.
  wxMessageBox("Orvane cannot access the network share. Please check your username and password, then try again.",
               "Network Error", wxOK | wxICON_ERROR | wxCENTRE, this);
}
