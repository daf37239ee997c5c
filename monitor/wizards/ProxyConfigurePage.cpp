/*
 * Lets the user enter a proxy when no connection was found, and repeats the network test on the
 * way out. The wizard's proxyText holds the settings between visits as a proxy URL, and a
 * ConfigProxyServer converts between that URL and the separate fields. On Next the fields go into
 * proxyText first; then the page-changing handler passes it to the online check and the active
 * configuration, and last the test is run.
 */
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "config/ConfigProxyServer.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMDebugDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberOnlineCheck.h"

namespace {

// The combo box's entries and the proxy type each stands for.
constexpr struct {
  // A row's position is also its index in the combo box, so both transfer methods rely on the box
  // being filled in this order.
  const char* label;
  int type;
} kProxyTypes[] = {{"HTTP/1.1", kProxyHTTP},       {"HTTP/1.0", kProxyHTTP10}, {"SOCKS4", kProxySOCKS4},
                   {"SOCKS4A", kProxySOCKS4A},     {"SOCKS5", kProxySOCKS5},
                   {"SOCKS5 (send hostnames)", kProxySOCKS5Hostname}};

}  // namespace

wxBEGIN_EVENT_TABLE(ProxyConfigurePage, OVMSetupWizardPage)
  EVT_HYPERLINK(ProxyConfigurePage::kErrorDetailsId, ProxyConfigurePage::OnShowErrorDetails)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, ProxyConfigurePage::OnWizardPageChanging)
wxEND_EVENT_TABLE()

ProxyConfigurePage::ProxyConfigurePage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

void ProxyConfigurePage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(new wxStaticText(this, wxID_ANY, "Orvane failed to detect an Internet connection."));
  contentSizer_->Add(
      new wxStaticText(this, wxID_ANY, "If you are currently connected, this may be due to a firewall or network proxy."));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(new wxStaticText(
      this, wxID_ANY, "If you use a firewall, please configure it to allow outgoing connections by the Orvane application."));
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(
      new wxStaticText(this, wxID_ANY, "If your network uses an HTTP proxy server, enter the proxy information below."));
  contentSizer_->AddSpacer(FromDIP(5));
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Proxy Server Configuration");
  box->SetMinSize(FromDIP(wxSize(450, -1)));
  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  grid->AddGrowableCol(1);
  // The controls inside the frame are children of the static box, not of the page, as wxWidgets
  // recommends for a wxStaticBoxSizer.
  wxWindow* parent = box->GetStaticBox();
  auto label = [&](const char* text) {
    grid->Add(new wxStaticText(parent, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  };
  // Fills the third cell of a row. The grid places items in the order they are added, so without
  // the empty filler the next label would move up into this row.
  auto third = [&](bool optional) {
    if (optional) {
      grid->Add(new wxStaticText(parent, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
    } else {
      grid->Add(1, 1);
    }
  };
  wxArrayString labels;
  for (const auto& entry : kProxyTypes) labels.Add(entry.label);
  label("Proxy Server Type:");
  type_ = new wxComboBox(parent, wxID_ANY, "HTTP/1.1", wxDefaultPosition, wxDefaultSize, labels, wxCB_READONLY,
                         wxDefaultValidator, "proxyType");
  type_->SetSelection(0);
  grid->Add(type_, 0, wxEXPAND);
  third(false);
  label("Proxy Server:");
  server_ = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "proxyServer");
  grid->Add(server_, 0, wxEXPAND);
  third(false);
  label("Proxy Username:");
  userName_ = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "userName");
  grid->Add(userName_, 0, wxEXPAND);
  third(true);
  label("Proxy Password:");
  password_ = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD, wxDefaultValidator,
                             "password");
  grid->Add(password_, 0, wxEXPAND);
  third(true);
  box->Add(grid, 0, wxALL | wxEXPAND, FromDIP(5));
  contentSizer_->Add(box);
  contentSizer_->AddSpacer(FromDIP(20));
  // The empty address leaves the click to OnShowErrorDetails, which the event table ties to
  // kErrorDetailsId; the help link below carries its own address instead.
  detailsLink_ = new wxHyperLink(this, kErrorDetailsId, "Show connection error details", "");
  contentSizer_->Add(detailsLink_);
  contentSizer_->AddSpacer(FromDIP(5));
  helpLink_ = new wxHyperLink(this, wxID_ANY, "Read more about this error and how to correct it...",
                              RedirectUrl("connectionhelp"));
  contentSizer_->Add(helpLink_);
}

bool ProxyConfigurePage::TransferDataToWindow() {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetFromProxyURL(wizard_->proxyText);
  // Without a proxy in proxyText the controls are left as they are, with HTTP/1.1 selected on a
  // first visit.
  if (!proxy.enabled.GetValue()) return true;
  server_->SetValue(wxString::FromUTF8(proxy.proxyServer.GetValue()));
  userName_->SetValue(wxString::FromUTF8(proxy.userName.GetValue()));
  password_->SetValue(wxString::FromUTF8(proxy.password.GetValue()));
  for (size_t i = 0; i < std::size(kProxyTypes); ++i) {
    if (kProxyTypes[i].type == static_cast<int>(proxy.proxyType.GetValue())) type_->SetSelection(static_cast<int>(i));
  }
  return true;
}

bool ProxyConfigurePage::TransferDataFromWindow() {
  ConfigProxyServer proxy("proxyServer");
  proxy.proxyServer.SetValue(server_->GetValue().utf8_str().data());
  proxy.userName.SetValue(userName_->GetValue().utf8_str().data());
  proxy.password.SetValue(password_->GetValue().utf8_str().data());
  // The server field alone decides: a user name or password without a server counts as no proxy.
  proxy.enabled.SetValue(!server_->GetValue().empty());
  const int selected = type_->GetSelection();
  // GetSelection gives -1 when nothing is chosen, which must not be used as an index; HTTP/1.1 is
  // taken then.
  proxy.proxyType.SetValue(static_cast<ProxyType>(selected >= 0 ? kProxyTypes[selected].type : kProxyHTTP));
  wizard_->proxyText = proxy.GetProxyURL();
  return true;
}

// Going back applies nothing. The handler itself vetoes nothing either: an OVException while
// applying the proxy is shown, and the test at the end still runs, before the wizard decides the
// next page.
void ProxyConfigurePage::OnWizardPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    TamberOnlineCheck::Instance().SetProxyServer(wizard_->proxyText);
    // With a null configuration only the online check gets the proxy. Reconfigure is handed the
    // object itself, so config must not be used after it, and an unmodified configuration is not
    // sent.
    if (config != nullptr) {
      config->proxyServer.SetFromProxyURL(wizard_->proxyText);
      if (config->IsModified()) manager_->Reconfigure(std::move(config));
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(3, 2, &e, "Error configuring proxy settings");
    ShowExceptionMessage(2, e, "Error configuring proxy settings");
  }
  wizard_->TestNetworkConnection();
}

void ProxyConfigurePage::OnShowErrorDetails(wxHyperlinkEvent&) {
  // The dialog is shown without blocking and no pointer to it is kept, so it is made on the heap
  // and told to destroy itself when closed. With no report, nothing is added to its log.
  auto* dialog = new OVMDebugDialog(this, wxID_ANY, "Connection Test Failed", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  dialog->destroyOnClose = true;
  if (!wizard_->connectionErrorReport.IsEmpty()) {
    dialog->logText->AppendText(wxString::FromUTF8(wizard_->connectionErrorReport));
  }
  dialog->Show();
}
