/*
 * Two modal dialogs that settle where a new online disk is stored and which Amazon account pays
 * for it. The first derives account type, location and disk type from its two combo boxes on
 * demand, and one handler keeps the flag and price panel in step with them. The second lists
 * accounts in a combo box whose rows own copies of the account records. Accounts added there are
 * held by the dialog until MoveAccountsTo passes them to a configuration, so a caller that wants
 * to keep them must call it before the dialog is destroyed.
 */
#include "monitor/wizards/WizardDialogs.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "config/ConfigRecords.h"
#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/AmazonAccountDialog.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/WizardManager.h"

namespace {

// Text of the first account row, whose client data is null instead of an account.
constexpr const char* kManagedAccount = "Orvane Managed Account";

}  // namespace

// ---- AccountTypeLocationSelectionDialog -------------------------------------

wxBEGIN_EVENT_TABLE(AccountTypeLocationSelectionDialog, wxDialog)
  EVT_COMBOBOX(AccountTypeLocationSelectionDialog::kStorageId, AccountTypeLocationSelectionDialog::OnSelectionChanged)
  EVT_COMBOBOX(AccountTypeLocationSelectionDialog::kLocationId, AccountTypeLocationSelectionDialog::OnSelectionChanged)
wxEND_EVENT_TABLE()

AccountTypeLocationSelectionDialog::AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id,
                                                                       const wxString& title, int amazonAccountType,
                                                                       int currentAccountType, int currentLocation,
                                                                       int currentDiskType, bool vendorStorageDisabled,
                                                                       const char* proxy)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialogBox"),
      amazonAccountType_(amazonAccountType),
      diskType_(currentDiskType),
      amazonIndex_(vendorStorageDisabled ? 0 : 1),
      proxy_(proxy != nullptr ? proxy : "") {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->Add(CreateStaticText(this, wxID_ANY,
                             "You can store your data using the Quintrel Nimbox service or the Amazon S3 service.", 8,
                             0, 400),
            0, wxALL, FromDIP(10));
  main->AddSpacer(FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  wxArrayString storages;
  // The order of these rows must agree with amazonIndex_: Amazon is row 1 after Nimbox, or row 0
  // when it stands alone.
  if (!vendorStorageDisabled) storages.Add("Quintrel Nimbox");
  storages.Add("Amazon S3");
  storage = new wxComboBox(this, kStorageId, "", wxDefaultPosition, wxDefaultSize, storages, wxCB_READONLY);
  row->Add(storage, 0, wxRIGHT, FromDIP(5));
  wxArrayString locations;
  locations.Add("United States");
  locations.Add("Europe");
  location = new wxComboBox(this, kLocationId, "", wxDefaultPosition, wxDefaultSize, locations, wxCB_READONLY);
  row->Add(location, 0, wxRIGHT, FromDIP(5));
  flag_ = new wxStaticBitmap(this, wxID_ANY, WizardPicture("us", 24));
  row->Add(flag_, 0, wxALIGN_CENTER_VERTICAL);
  main->Add(row, 0, wxLEFT | wxRIGHT, FromDIP(10));
  main->AddSpacer(FromDIP(10));
  // Reads a server-side setting with a fallback text. An empty proxy is passed as null.
  auto setting = [&](const char* name, const char* fallback) {
    return wxString::FromUTF8(static_cast<const char*>(
        ServerSideSettings::Get().GetSetting(name, fallback, proxy_.IsEmpty() ? nullptr : static_cast<const char*>(proxy_), -1)));
  };
  const wxString usColour = setting("amazonuscolor", "orange");
  const wxString euColour = setting("amazoneucolor", "orange");
  const wxString usText = setting("amazonusdesc", "Additional fees apply for bandwidth and requests");
  const wxString euText = setting("amazoneudesc", "Additional fees apply for bandwidth and requests");
  nimboxPanel = PricePanel({{true, "Your data will be stored in Quintrel datacenters in the United States"},
                            {true, "Available for users world-wide"},
                            {true, "$0.15 per gigabyte per month"},
                            {true, "No additional fees for bandwidth or requests"}});
  // The bullet of the last row is orange only when the setting is exactly "orange"; any other
  // value makes it green.
  usPanel = PricePanel({{true, "Your data will be stored in Amazon's datacenters in the United States"},
                        {true, "Available for users world-wide"},
                        {true, "$0.15 per gigabyte per month"},
                        {usColour != "orange", usText}});
  europePanel = PricePanel({{true, "Your data will be stored in Amazon's datacenters in Europe"},
                            {true, "Offers best performance for European users"},
                            {false, "$0.15 per gigabyte"},
                            {euColour != "orange", euText}});
  // All three panels share the sizer. Hidden windows take no room in a wx layout, so the one shown
  // appears in the same place each time.
  for (wxPanel* panel : {nimboxPanel, usPanel, europePanel}) main->Add(panel, 0, wxLEFT | wxRIGHT, FromDIP(10));
  main->AddSpacer(FromDIP(20));
  main->Add(new wxHyperLink(this, wxID_ANY, "Click here for full pricing information", RedirectUrl("awspricing")), 0,
            wxLEFT | wxRIGHT, FromDIP(10));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, FromDIP(10));
  SetSizer(main);
  // Account type 2 selects row 0. With vendor storage disabled that row is Amazon, so the dialog
  // then reports the Amazon account type.
  storage->SetSelection(currentAccountType == 2 ? 0 : amazonIndex_);
  location->SetSelection(currentLocation != 0 ? 1 : 0);
  Fit();
  usPanel->Hide();
  europePanel->Hide();
  Centre();
  // SetSelection sends no event, so the handler is called by hand to bring the flag, location box
  // and panels in line with the initial choice.
  wxCommandEvent once;
  OnSelectionChanged(once);
}

// Builds one price list from pairs of bullet colour (true for green) and text. The grid has two
// columns, so each pair must add exactly one bitmap and one text to stay aligned. Both are
// children of the panel and are shown or hidden with it.
wxPanel* AccountTypeLocationSelectionDialog::PricePanel(const std::vector<std::pair<bool, wxString>>& rows) {
  auto* panel = new wxPanel(this);
  auto* grid = new wxFlexGridSizer(2, FromDIP(5), FromDIP(5));
  for (const auto& [green, text] : rows) {
    grid->Add(new wxStaticBitmap(panel, wxID_ANY, WizardPicture(green ? "bullet_green" : "bullet_orange", 16)), 0,
              wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticText(panel, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
  }
  panel->SetSizer(grid);
  return panel;
}

// Compares with amazonIndex_ and not a fixed row, since the Amazon row moves when Nimbox is
// absent. Amazon gives the type passed to the constructor; any other selection gives 2.
int AccountTypeLocationSelectionDialog::GetAccountType() const {
  return storage->GetSelection() == amazonIndex_ ? amazonAccountType_ : 2;
}

// The location box keeps its selection while hidden, so it counts only for Amazon: Europe chosen
// first and Nimbox afterwards gives 0, not 1.
int AccountTypeLocationSelectionDialog::GetLocation() const {
  return GetAccountType() != 2 && location->GetSelection() == 1 ? 1 : 0;
}

// Account type 2 goes with disk type 3, and account type 1 with disk type 2. Otherwise the disk
// type passed in is kept, except that 3 becomes 2: type 3 is returned only together with account
// type 2. With account type 0, a disk type of 0 stays 0.
int AccountTypeLocationSelectionDialog::GetOnlineDiskType() const {
  const int type = GetAccountType();
  if (type == 2) return 3;
  if (type == 1) return 2;
  return diskType_ == 3 ? 2 : diskType_;
}

// Serves both combo boxes and the constructor's first call. It works out the whole state from the
// selections, so it does not matter which box changed.
void AccountTypeLocationSelectionDialog::OnSelectionChanged(wxCommandEvent&) {
  const int type = GetAccountType();
  location->Show(type != 2);
  if (shown_ != nullptr) shown_->Hide();
  if (type == 2) {
    shown_ = nimboxPanel;
    flag_->Hide();
  } else {
    const bool europe = location->GetSelection() == 1;
    shown_ = europe ? europePanel : usPanel;
    flag_->SetBitmap(WizardPicture(europe ? "europeanunion" : "us", 24));
    flag_->Show();
  }
  shown_->Show();
  // Needed on the first call: the constructor hides the other two panels but not this one, so it
  // would stay visible beside an Amazon panel.
  nimboxPanel->Show(shown_ == nimboxPanel);
  // The panels and the location box may have changed visibility, so the controls are placed again
  // and the dialog is resized to them.
  Layout();
  Fit();
}

// ---- AmazonAccountDialog ----------------------------------------------------

wxBEGIN_EVENT_TABLE(AmazonAccountDialog, wxDialog)
  EVT_COMBOBOX(AmazonAccountDialog::kAccountId, AmazonAccountDialog::OnAccountSelected)
wxEND_EVENT_TABLE()

AmazonAccountDialog::AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxString& nickname, WizardManager* manager, const wxPoint& position,
                                         const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), manager_(manager) {
  // Runs the dialog for a new account and returns the result as owned by the caller, or null when
  // the user cancels. Being a callable member, it can be replaced before a row is selected.
  addAccount = [this]() -> std::unique_ptr<ConfigAmazonAccount> {
    AddModifyAmazonAccountDialog add(this, nullptr, manager_);
    add.SetTitle("Add Amazon Account");
    if (add.ShowModal() != wxID_OK || add.GetAccount() == nullptr) return nullptr;
    return std::unique_ptr<ConfigAmazonAccount>(add.GetAccount());
  };
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->Add(CreateStaticText(this, wxID_ANY,
                             "Choose the Amazon account for this online disk or add a new Amazon account.", 8, 0, 400),
            0, wxALL, FromDIP(10));
  main->AddSpacer(FromDIP(10));
  accounts = new wxComboBox(this, kAccountId, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
  main->Add(accounts, 0, wxLEFT | wxRIGHT | wxEXPAND, FromDIP(10));
  // Must follow the creation of the combo box, as it fills the rows and selects the one for
  // nickname.
  PopulateComboxBox(nickname);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxRIGHT, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  main->Add(buttons, 0, wxALL | wxALIGN_RIGHT, FromDIP(10));
  SetSizerAndFit(main);
  Centre();
}

AmazonAccountDialog::~AmazonAccountDialog() { FreeEntries(); }

// The rows hold plain pointers, which the combo box does not free, so they are deleted here before
// Clear drops the rows. Deleting the null of the managed row does nothing.
void AmazonAccountDialog::FreeEntries() {
  if (accounts == nullptr) return;
  for (unsigned i = 0; i < accounts->GetCount(); ++i) {
    delete static_cast<ConfigAmazonAccount*>(accounts->GetClientData(i));
    accounts->SetClientData(i, nullptr);
  }
  accounts->Clear();
}

// Rebuilds the list in a fixed order: managed account, stored accounts, accounts added in this
// dialog, and the row for adding one. It then selects nickname, or row 0 when that is empty.
// Pointers from GetSelectedAccount are invalid after this call.
void AmazonAccountDialog::PopulateComboxBox(const wxString& nickname) {
  FreeEntries();
  // The cast picks the overload for untyped data; a bare nullptr would also fit the one taking a
  // wxClientData pointer.
  accounts->Append(kManagedAccount, static_cast<void*>(nullptr));
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (config != nullptr) {
      auto& list = config->amazonAccounts;
      for (ConfigAmazonAccount* stored = list.GetFirst(); stored != nullptr; stored = list.GetNext(stored)) {
        // The configuration is released at the end of the try block, so each row gets its own copy
        // of the account.
        accounts->Append(wxString::FromUTF8(static_cast<const char*>(stored->nickname.GetValue())),
                         new ConfigAmazonAccount(*stored, true));
      }
    }
  } catch (OVException& e) {
    // The error is shown and the list is still completed, so the managed account and the row for
    // adding one remain available.
    e.AddContext(__FILE__, __LINE__, "AmazonAccountDialog::PopulateComboxBox");
    OV_REPORT_ERROR(3, 2, &e, "Error obtaining configuration");
    ShowExceptionMessage(2, e, "Error obtaining configuration");
  }
  // These are not in the configuration read above until the caller stores them, so every rebuild
  // has to append them again.
  for (const auto& account : added_) {
    accounts->Append(wxString::FromUTF8(static_cast<const char*>(account->nickname.GetValue())),
                     new ConfigAmazonAccount(*account, true));
  }
  auto* add = new ConfigAmazonAccount();
  // The access key "add" marks this row as a command; OnAccountSelected recognises it by that
  // value and not by its position or text.
  add->accessKey.SetValue("add");
  accounts->Append("Add an S3 Account...", add);
  if (nickname.empty()) {
    accounts->SetSelection(0);
    return;
  }
  for (unsigned i = 0; i < accounts->GetCount(); ++i) {
    // Letter case is ignored and the first match wins, so a stored account comes before an added
    // one with the same nickname.
    if (accounts->GetString(i).IsSameAs(nickname, false)) {
      accounts->SetSelection(static_cast<int>(i));
      return;
    }
  }
  // An unknown nickname leaves nothing selected instead of falling back to the managed account.
  accounts->SetSelection(wxNOT_FOUND);
}

// Null means either the managed account or no selection. Any other result belongs to its row, so a
// caller must copy what it needs before the list is rebuilt or the dialog destroyed.
ConfigAmazonAccount* AmazonAccountDialog::GetSelectedAccount() const {
  const int selected = accounts->GetSelection();
  return selected == wxNOT_FOUND ? nullptr : static_cast<ConfigAmazonAccount*>(accounts->GetClientData(selected));
}

// Hands the added accounts over to config and forgets them, so a second call appends nothing. The
// rows keep their own copies and stay usable.
void AmazonAccountDialog::MoveAccountsTo(GlobalConfig& config) {
  for (auto& account : added_) config.amazonAccounts.Append(account.release());
  added_.clear();
}

void AmazonAccountDialog::OnAccountSelected(wxCommandEvent&) {
  ConfigAmazonAccount* selected = GetSelectedAccount();
  // Ordinary accounts and the managed row need no action; only the row marked "add" goes further.
  if (selected == nullptr || selected->accessKey.GetValue() != "add") return;
  std::unique_ptr<ConfigAmazonAccount> created = addAccount();
  if (created == nullptr) {
    // Without a new account the selection returns to the managed account, so the "add" row is not
    // left as the chosen account.
    accounts->SetSelection(0);
    return;
  }
  // Read before the move below, which leaves created null. The rebuild then uses the nickname to
  // select the new account.
  const wxString nickname = wxString::FromUTF8(static_cast<const char*>(created->nickname.GetValue()));
  added_.push_back(std::move(created));
  PopulateComboxBox(nickname);
}
